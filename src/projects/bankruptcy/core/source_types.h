// The records that cross between the Base source reads and the rest of the
// program: a joined Base's connection, the kinds of its business tables, one
// table's read status and the result of reading a whole source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/feishu_base/feishu_errors.h"
#include "projects/bankruptcy/core/feishu_client.h"

namespace qm::bankruptcy {

enum class TableKind : std::uint8_t { Projects = 0, Tasks = 1, Archives = 2, ArchiveRequests = 3, Drafts = 4, Dispatches = 5 };

inline constexpr TableKind kAllTableKinds[] = {TableKind::Projects, TableKind::Tasks,  TableKind::Archives,
                                               TableKind::ArchiveRequests, TableKind::Drafts, TableKind::Dispatches};

std::string_view table_kind_json(TableKind kind);  // "projects", "archiveRequests", …
std::string_view table_kind_name(TableKind kind);  // "Projects", "ArchiveRequests", … (log lines, digest)

// One field of a Base table, in the tool's order.
struct FeishuTableField {
    std::string field_id;
    std::string name;
    std::string type;
    std::optional<std::string> link_table;
    bool is_primary = false;
    bool operator==(const FeishuTableField&) const = default;
};

// A joined Base as the lawyer configured it.
struct Connection {
    std::string base_url;
    std::map<TableKind, std::string> table_names;
    std::optional<std::uint16_t> due_soon_days;
};

// One table's read: its status as the front end shows it, with the table id,
// the fields and the records (each exactly as the tool wrote it).
struct SourceTableRead {
    TableKind kind = TableKind::Projects;
    std::string table_name;
    ReadStatus status = ReadStatus::NotRead;
    std::optional<std::string> read_at;
    std::optional<std::uint64_t> record_count;
    std::vector<std::string> missing_fields;
    std::optional<std::string> message;
    std::string table_id;
    std::vector<FeishuTableField> fields;
    std::vector<Json> records;
};

struct BaseSourceRead {
    std::string account_fingerprint;
    std::string digest;
    std::string base_url;  // canonical: https://host/base/<token>
    std::vector<SourceTableRead> tables;
};

// The link that opens one record of a source table in Feishu.
struct SourceRecord {
    TableKind table_kind = TableKind::Projects;
    std::string table_id;
    std::string record_id;
    std::string url;
    bool operator==(const SourceRecord&) const = default;
};

// The read of the first table of that kind, or null.
const SourceTableRead* find_table_read(const BaseSourceRead& read, TableKind kind);
// Whether a table was read (with or without records).
bool table_was_read(const SourceTableRead* table);

// The status members of one table, in the front end's order.
Json source_status_json(const SourceTableRead& table);
Json source_record_json(const SourceRecord& record);

}  // namespace qm::bankruptcy
