// Reading a joined Base source: find each configured table by name, learn
// its fields, read its mapped columns page by page through record files and
// prove each page belongs to the table, that the table did not change
// between pages and that every record is there exactly once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/source_types.h"

namespace qm::bankruptcy {

// The list inside a tool answer: the answer itself, or the first of the
// named members that is an array.
std::expected<Json, FeishuCliError> cli_json_list(const Json& answer, std::initializer_list<const char*> names);
// The fields of a field-list answer; two fields with one name are refused.
std::expected<std::vector<FeishuTableField>, FeishuCliError> parse_feishu_table_fields(const Json& answer);

// (name, table id) of one entry of a table list, when both are usable.
std::optional<std::pair<std::string, std::string>> table_directory_entry(const Json& entry);
std::optional<std::string> record_id_of(const Json& record);

// SHA-256 (hex) over what a source read shows; independent of the order of
// fields and records.
std::string source_read_digest(const std::string& user_id, const std::string& base_link,
                               const std::vector<SourceTableRead>& tables);
// The record's link: the Base link with table= and record= appended.
SourceRecord build_source_record(const std::string& base_url, const SourceTableRead& table,
                                 const std::string& record_id);

// One table, all four stages; every failure becomes the table's status.
SourceTableRead read_source_table(const FeishuCliContext& context, const Connection& connection,
                                  const Json& table_list, const std::string& base_token, TableKind kind, bool probe);
// The attachment columns and the columns that place an attachment (its
// project and task links, the submitters, the confirmation time and the
// review result); every table read takes them besides its mapped columns.
bool is_inbox_column(const FeishuTableField& field);

// Whether a line between NDJSON records is blank: it holds nothing but ASCII
// white space other than the vertical tab.
bool is_blank_ndjson_line(std::string_view line);
// What a paged read answers when a page cannot be trusted, and the columns
// (name, field id) whose field id each page's summary must still name.
struct PageReadChecks {
    std::string summary_invalid, source_mismatch, paging_missing, version_changed, scope_unverifiable,
        too_large, record_invalid, record_id_invalid, record_repeated, count_mismatch, offset_invalid, incomplete;
    std::vector<std::pair<std::string, std::string>> columns;
    std::string column_changed;
    // The page files are named this, the page number (from 0) and
    // ".ndjson" / ".manifest.json"; empty: the table id and "-".
    std::string page_file_prefix;
    // The manifest's source is checked first and its record count only
    // after the page's lines, which then decide between a bad line and a
    // wrong count; otherwise the count is checked first.
    bool count_after_lines = false;
};
// The source page read's texts, with no columns to check.
const PageReadChecks& source_page_checks();
// The attachment read's texts and its page files "inbox-0", "inbox-1", ...;
// the caller adds its columns.
PageReadChecks attachment_page_checks();
// The records of the columns `ids` of one table, page by page, each page
// proved complete and of the same version as the first. With `record_id`
// the read is of that record alone: one page, and no other record in it.
std::expected<std::vector<Json>, FeishuCliError> read_table_pages(
    const FeishuCliContext& context, const std::filesystem::path& read_folder, const std::string& base_token,
    const std::string& table_id, const std::vector<std::string>& ids,
    const PageReadChecks& checks = source_page_checks(), const std::optional<std::string>& record_id = std::nullopt);
// Paging over a table whose id and fields are known.
std::expected<SourceTableRead, FeishuCliError> read_source_table_records(
    const FeishuCliContext& context, const std::filesystem::path& read_folder, const std::string& base_token,
    const std::string& table_name, const std::string& table_id, const std::vector<FeishuTableField>& fields,
    TableKind kind, bool probe);

// The table's field-list answer, once per context that carries a memo.
std::expected<Json, FeishuCliError> read_table_field_list(const FeishuCliContext& context,
                                                          const std::filesystem::path& read_folder,
                                                          const std::string& base_token, const std::string& table_id);
// The table's field list as the tool answers it now, past the kept answers
// and the memo: for a read that checks whether the fields have changed.
std::expected<Json, FeishuCliError> read_current_table_field_list(const FeishuCliContext& context,
                                                                  const std::filesystem::path& read_folder,
                                                                  const std::string& base_token,
                                                                  const std::string& table_id);

std::expected<BaseSourceRead, FeishuCliError> read_feishu_base_source(const FeishuCliContext& context,
                                                                      const Connection& connection,
                                                                      const std::vector<TableKind>& kinds,
                                                                      const std::optional<CurrentFeishuUser>& user,
                                                                      bool probe, bool from_cache);
// The project and task tables, straight from Feishu, for the verified user.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_for_current_user(const FeishuCliContext& context,
                                                                                  const Connection& connection);
// The project and task tables straight from Feishu, for the user in display
// form (a direct Base link gives its token without asking the tool).
std::expected<BaseSourceRead, FeishuCliError> read_feishu_project_and_task_tables(const FeishuCliContext& context,
                                                                                  const Connection& connection);
// All six tables straight from Feishu for the verified user, refused while
// the Base is being deleted or when a deletion began and ended during the read.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_guarded(const FeishuCliContext& context,
                                                                         const Connection& connection, bool refresh);
// All six tables through the account's 20 s cache; concurrent reads of one
// source run the tool once.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_cached(const FeishuCliContext& context,
                                                                        const Connection& connection, bool probe);

}  // namespace qm::bankruptcy
