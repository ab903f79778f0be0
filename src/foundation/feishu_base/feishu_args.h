// What the Feishu command-line tool is told to do: the query and operation
// kinds and the exact argument vector of each (every element one argument,
// no shell, no quoting).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::feishu_base {

using CliArgs = std::vector<std::string>;

struct FeishuQuery {
    enum class Kind : std::uint8_t {
        AuthStatusVerified = 0,
        AuthStatus = 1,
        CurrentUser = 2,
        SearchContacts = 3,
        ListBaseMembers = 4,
        ResolveLink = 5,
        ListTables = 6,
        ListFields = 7,
        ReadRecordPage = 8,
    };
    Kind kind = Kind::AuthStatus;
    std::optional<std::string> query;     // SearchContacts
    std::optional<std::string> user_ids;  // SearchContacts
    std::string base_token;               // kinds 4, 6, 7, 8
    std::string link;                     // ResolveLink
    std::string table_id;                 // kinds 7, 8
    std::uint64_t offset = 0;             // ReadRecordPage
    std::vector<std::string> field_ids;   // ReadRecordPage
    std::string output;                   // ReadRecordPage: the record file's name
    std::optional<std::string> record_id; // ReadRecordPage: that record alone

    static FeishuQuery of(Kind kind) {
        FeishuQuery q;
        q.kind = kind;
        return q;
    }
};

struct FeishuOperation {
    enum class Kind : std::uint8_t {
        CreateBase = 0,
        CreateField = 1,
        WriteRecords = 2,
        AddMemberByEmail = 3,
        AddMemberByOpenId = 4,
        FindRecords = 5,
        ListWorkflows = 6,
        ReadRecords = 7,
        CreateRecords = 8,
        CreateBoundRecords = 9,
        CreateCreditorRecords = 10,
        UpdateCreditorRecords = 11,
        UpdateRecords = 12,
        UpdateCollabRecords = 13,
        CreateTable = 14,
        ConfigureReviewView = 15,
        UploadAttachment = 16,
        DownloadAttachment = 17,
    };
    Kind kind = Kind::CreateBase;
    std::string name;         // CreateBase: Base name; CreateTable: table name
    std::string fields_json;  // CreateBase: the project table's fields; CreateTable: field definitions
    std::string base_token;
    std::string table_id;
    std::string json;                 // field definition, records, …
    bool flag = false;                // WriteRecords: update; AddMember*: edit
    std::string member;               // e-mail address or open_id
    std::uint64_t offset = 0;
    std::string condition_field, condition_value;  // FindRecords
    std::vector<std::string> field_ids;
    std::string output;                    // record file or download name
    std::optional<std::string> filter_json;  // ReadRecords
    std::optional<std::string> record_id;    // ReadRecords, attachments
    std::uint8_t view_step = 0;              // ConfigureReviewView
    std::string field_id;                    // UploadAttachment
    std::string local_path;                  // UploadAttachment
    std::string file_token;                  // DownloadAttachment
    std::uint64_t size_limit = 0;            // DownloadAttachment (not an argument)
};

// The tables a confirmed write scope names: its Base, the two table names it
// allows to be created, its project and collaboration data tables, and the
// submissions table of a bound collaboration.
struct ConfirmedTables {
    std::string base_token;
    std::array<std::string, 2> creatable_table_names;
    std::optional<std::string> project_table_id;
    std::optional<std::string> collab_table_id;
    std::optional<std::string> submissions_table_id;
};

CliArgs build_query_args(const FeishuQuery& query);
CliArgs build_operation_args(const FeishuOperation& operation);
// The Base a query touches, for the deletion guard.
std::optional<std::string> query_base_token(const FeishuQuery& query);
// The text placed after "--file": a leading "-" is made "./-…".
std::string guard_file_argument(const std::string& path);

// Whether an operation targets one of the tables the scope names.
bool operation_in_confirmed_tables(const ConfirmedTables& scope, const FeishuOperation& operation);
// A write of the creditor master table (`CreateCreditorRecords` or
// `UpdateCreditorRecords`) to exactly this Base and table.
bool is_creditor_write_to(const FeishuOperation& operation, std::string_view base_token, std::string_view table_id);

// The other invocations, told here so that every vector stands in one place.
CliArgs user_info_probe_args();    // the user probe of the tenant check
CliArgs tenant_query_probe_args();  // the application's tenant ("--as" "bot")
CliArgs drive_files_list_args(const std::optional<std::string>& folder_token,
                              const std::optional<std::string>& page_token);
CliArgs delete_base_args(const std::string& base_token);

}  // namespace qm::feishu_base
