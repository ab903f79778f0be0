// Sub-agent delegation: starting a child run within its parent's
// capabilities and credit, settling and closing it, and failing the
// delegated runs a previous process left open.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/runs.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::agent_store {

// Callers branch on `kind`; `detail` holds the cause without the prefix that text() puts before
// it. It stays empty for ParentNotFound and CapabilityExpands.
struct DelegationError {
    enum class Kind { Database, Serialization, RequestInvalid, ParentNotFound, CapabilityExpands, RuntimeValidationFailed };
    Kind kind = Kind::Database;
    std::string detail;
    static DelegationError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static DelegationError request_invalid(std::string t) { return {Kind::RequestInvalid, std::move(t)}; }
    static DelegationError runtime(std::string t) { return {Kind::RuntimeValidationFailed, std::move(t)}; }
    std::string text() const;
};

// The requested capabilities must be a strict subset of the parent's. The request and delegation
// ids are not looked up, only required to be non-blank and handed back in the result.
struct DelegationStartRequest {
    std::string request_id, delegation_id, parent_run_id, agent, task;
    std::vector<std::string> requested_capabilities;
    uint32_t depth = 1, manifest_max_depth = 1;
};
// Task, session, run and capability snapshot are new for this child, while the skill-set snapshot
// is the parent's own.
struct DelegatedChildRun {
    std::string request_id, delegation_id, parent_run_id, task_id, session_id, run_id, capability_snapshot_id,
        skill_set_snapshot_id;
};

// An empty `verify` selects the check of the sealed skill-set snapshot.
std::expected<DelegatedChildRun, DelegationError> start_delegated_child_run(db::Pool& pool,
                                                                            const DelegationStartRequest& request,
                                                                            const SkillSetVerifier& verify = {});
// `completed` false settles the child as failed; cancelling goes through the close functions.
std::expected<void, DelegationError> complete_delegated_child_run(db::Pool& pool, std::string_view child_run_id,
                                                                  std::string_view parent_run_id, bool completed);

// The mode must match the parent: `cancel` for a paused or cancelled one, `fail` for a failed one.
enum class DelegatedCloseMode { cancel, fail };
// `envelope` must be the parsed envelope of `child_run_id`, as the task to close is taken from it.
std::expected<void, DelegationError> close_delegated_child_run(db::Connection& txn, std::string_view child_run_id,
                                                               const AgentRunEnvelope& envelope,
                                                               DelegatedCloseMode mode);
// Returns how many children were closed; zero when none is in flight.
std::expected<uint64_t, DelegationError> close_delegated_children_of_parent(db::Connection& txn,
                                                                            std::string_view parent_run_id,
                                                                            DelegatedCloseMode mode);
// The envelope is known to be valid JSON of a delegated invocation, but may still fail to parse as
// an envelope.
struct InflightDelegatedRun {
    std::string id, envelope_json, state;
};
// Covers all parents, so callers filter by the parent named in the envelope.
db::DbResult<std::vector<InflightDelegatedRun>> list_inflight_delegated_runs(db::Connection& conn);
// Fails every delegated run left open; returns the number closed.
std::expected<uint64_t, DelegationError> reconcile_delegated_runs(db::Pool& pool);

}  // namespace qm::agent_store
