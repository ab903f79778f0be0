// The audit of every write an outside agent causes through the program, and
// the check the case-bound writes run first. Rows never hold a document
// body, an absolute path or the channel's token; they go with their case
// when it is purged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::db {

class V5Database;

struct McpWriteAuditRow {
    std::string data_space_id;
    std::string case_file_id;
    std::string op;
    std::optional<std::string> relative_path;  // relative to the case's material folder
    std::optional<std::int64_t> bytes;
    std::optional<std::string> sha256;  // lower-case hexadecimal
    std::string outcome;                // "succeeded", "refused" or "failed"
    std::optional<std::string> reason_code;
};

// Inserts the row in a transaction of its own; a failure is only logged, so
// the answer to the agent never depends on it.
void record_mcp_write_audit(const V5Database& database, const McpWriteAuditRow& row);

// True when the case exists in the data space and is not archived; a failed
// read is the text "读取案件失败", never a missing case.
std::expected<bool, std::string> require_active_case(const V5Database& database, std::string_view data_space_id,
                                                     std::string_view case_file_id);

}  // namespace qm::db
