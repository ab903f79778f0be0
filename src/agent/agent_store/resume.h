// Resuming a paused run in a new epoch of its session: the paused source
// proven intact, the workbench's resume identity, and the claim of a live
// resume.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/session_projection.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::agent_store {

// Run, session and epoch form one paused source: the run and the session
// paused, the epoch the session's latest, and the session's head checkpoint
// written in that epoch at the session's current revision.
db::DbResult<bool> is_paused_resume_source(db::Connection& conn, std::string_view run_id, std::string_view session_id,
                                           int64_t run_epoch);

// The durable identity of a paused workbench run, as the workbench's resume
// flow builds it. The flow's own identifiers and counter are only checked
// for their bounds here.
struct DurableResumeIdentity {
    std::string session_id, run_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    std::array<std::string, 4> flow_identifiers;
    int64_t run_epoch = 0, session_revision = 0, scope_revision = 0, flow_counter = 0;
};
std::expected<void, std::string> check_resume_identity(const DurableResumeIdentity& identity);

struct WorkbenchResumeSource {
    ProjectionBinding expectation;
    CommittedCheckpoint checkpoint;
    Json projection;
    std::vector<std::pair<std::string, std::string>> history;  // role, content
};
struct ResumeSourceError {
    enum class Kind { Refused, Database };
    Kind kind = Kind::Refused;
    std::string text;
    // Refused because the run is a turn of a task page (the execution page
    // and the like), which is asked again there rather than continued.
    bool page_turn = false;
};
// Everything the workbench needs to continue a paused run, proven intact;
// reads only.
std::expected<WorkbenchResumeSource, ResumeSourceError> load_workbench_resume_source(const db::V5Database& database,
                                                                                     const DurableResumeIdentity& identity);

// What the live session bridge asks for when it resumes from a checkpoint.
struct LiveResumeRequest {
    std::string data_space_id, session_id, task_id;
    AgentRunEnvelope validated_envelope;  // its run id is the resumed run's
    std::string turn;                     // the resumed turn, the continuation's body
    int64_t expected_next_run_epoch = 0;
    ProjectionBinding expectation;        // the live session's, at its base revision
    int64_t checkpoint_revision = 0;
};
// The store's part of a live resume: proves the paused source against the
// live session, then queues the resumption and claims it for the bridge,
// which opens the new epoch with it. The failure's text.
std::expected<ClaimedContinuation, std::string> claim_live_resume(const db::V5Database& database,
                                                                  const std::filesystem::path& master_key_path,
                                                                  const LiveResumeRequest& request);

}  // namespace qm::agent_store
