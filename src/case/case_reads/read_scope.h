// The read scope of a case for read-only tools: the case exists in the
// caller's data space and is not archived. Nothing here writes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qm::db {
class V5Database;
}

namespace qm::case_reads {

// The read context of one call: the business pool and the caller's data space.
struct ReadContext {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id;
};

// True when the trimmed id names an active case of the data space; an empty
// id is false without a query. The error is the database error text.
std::expected<bool, std::string> is_active_case(const ReadContext& ctx, std::string_view case_id);

// Nothing on success, else the text to hand to the agent.
std::expected<void, std::string> require_active_case_id(const ReadContext& ctx, std::string_view case_id);

}  // namespace qm::case_reads
