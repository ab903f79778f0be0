// Helpers shared by the files of the agent runtime store.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_store/agent_store.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::agent_store::detail {

inline bool blank(std::string_view s) { return core::is_blank(s); }
inline std::string now() { return core::now_rfc3339(); }
inline RuntimeRepositoryError db_error(const db::DbError& e) { return RuntimeRepositoryError::database(e); }

// A JSON string as standard JSON writes it: raw UTF-8, short escapes, "/"
// left alone. Invalid UTF-8 is a serialization failure, never replaced.
std::expected<std::string, std::string> json_string_strict(std::string_view s);
// Compact JSON of a value, strict about UTF-8.
std::expected<std::string, std::string> dump_strict(const Json& value);

// The task of an invocation, for those kinds that name one.
std::optional<std::string> invocation_task_id(const case_domain::RunInvocation& inv);
bool is_delegated(const AgentRunEnvelope& e);

// The receipt of a protocol event whose projection revision still stands:
// how the session moved when the event was committed, and what it carried.
struct EventReceipt {
    int64_t base_revision = 0, committed_revision = 0;
    std::string payload_hash, event_kind;
    int64_t message_count = 0, tool_receipt_count = 0, artifact_ref_count = 0, compaction_count = 0;
};
db::DbResult<std::optional<EventReceipt>> find_event_receipt(db::Connection& txn, std::string_view session_id,
                                                             int64_t run_epoch, std::string_view event_id);

}  // namespace qm::agent_store::detail
