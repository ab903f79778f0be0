// The session view a run keeps: the binding of an event or a read to its
// run epoch, the checks of untrusted text, the projection deltas applied
// exactly once, the compactions that fold a session's messages, and the
// store's side of one live session.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/run_events.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::agent_store {

struct PiSessionProjectionError {
    enum class Kind { Database, Serialization, InvalidRuntimeProvenance, InvalidInput, Stale, ReplayConflict,
                      RevisionConflict, BoundaryExists, NotFound };
    Kind kind = Kind::Database;
    std::string detail;
    int64_t expected = 0, actual = 0;
    std::string text() const;
};

struct ProjectionBinding {
    std::string run_id, session_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    int64_t run_epoch = 0, session_revision = 0, scope_revision = 0;
};

// Well formed, the session's latest epoch, and equal to that epoch's row.
std::expected<void, PiSessionProjectionError> verify_projection_binding(db::Connection& conn,
                                                                        const ProjectionBinding& binding);
std::expected<void, PiSessionProjectionError> check_session_revision(db::Connection& conn,
                                                                     const ProjectionBinding& binding);
bool is_safe_identifier(std::string_view text);
bool is_safe_summary_text(std::string_view text);
std::string cap_summary_text(std::string_view text);

struct DeltaMessage {
    std::string role, content;
};
struct DeltaToolReceipt {
    std::string turn_id, tool_call_id, tool_name, outcome, result_sha256;
    std::optional<ToolExecutionDisplay> display;
};
struct DeltaArtifactRef {
    std::string artifact_id;
    int64_t artifact_version = 0;
    std::string content_sha256;
};
struct ProjectionDelta {
    std::string event_id;
    std::optional<DeltaMessage> message;
    std::vector<DeltaToolReceipt> tool_receipts;
    std::vector<DeltaArtifactRef> artifact_refs;
};
struct ProjectionCommit {
    bool replayed = false;
    int64_t committed_revision = 0;
};
struct SnapshotCapabilities {
    bool readable = false;
    std::set<std::string> names;
    bool grants(std::string_view tool) const;
};

std::expected<void, PiSessionProjectionError> validate_projection_delta(const ProjectionDelta& delta);
db::DbResult<SnapshotCapabilities> load_snapshot_capabilities(db::Connection& conn, std::string_view snapshot_id);
// Applies one projection-delta event exactly once, inside the caller's
// write transaction; the binding's `session_revision` is its base.
std::expected<ProjectionCommit, PiSessionProjectionError> apply_projection_delta(db::Connection& txn,
                                                                                 const ProjectionBinding& binding,
                                                                                 const ProjectionDelta& delta);
// The session view at the binding's `session_revision`, as compact JSON's value.
std::expected<Json, PiSessionProjectionError> load_session_projection(db::Connection& conn,
                                                                     const ProjectionBinding& binding);
// Stores the view `document` of the session at `at.session_revision`, with
// its hash, as produced by the event (`cause_event_id` on `cause_base_revision`).
std::expected<void, PiSessionProjectionError> insert_session_projection(db::Connection& txn, const ProjectionBinding& at,
                                                                        const Json& document, int64_t cause_base_revision,
                                                                        std::string_view cause_event_id);

// A compaction the runtime reports: a summary that folds the session's
// messages up to `folded_through_revision`.
struct CompactionProposal {
    std::string event_id, summary;
    int64_t folded_through_revision = 0;
    int32_t summary_schema_version = 1;
};
enum class CommitOutcomeKind { committed, replayed, boundary_not_advanced };
struct CommitOutcome {
    CommitOutcomeKind kind = CommitOutcomeKind::committed;
    int64_t revision = 0;
};
// The hash that identifies the proposal in its receipt (the summary as received).
std::expected<std::string, PiSessionProjectionError> compaction_payload_hash(const CompactionProposal& proposal);
// Applies a compaction exactly once, inside the caller's write transaction;
// the expectation's `session_revision` is its base.
std::expected<CommitOutcome, PiSessionProjectionError> commit_compaction(db::Connection& txn,
                                                                         const ProjectionBinding& expectation,
                                                                         const CompactionProposal& proposal);

// The store's side of one live session: its expectation, kept under the
// session's lock and moved on after each commit.
struct LiveProjectionSession {
    LiveProjectionSession(db::V5Database db, ProjectionBinding e, bool scoped = false)
        : database(std::move(db)), expectation(std::move(e)), scoped_history(scoped) {}
    std::mutex mu;
    db::V5Database database;
    ProjectionBinding expectation;  // guarded by `mu`
    // The history is kept by the runtime alone: nothing is written here.
    bool scoped_history = false;
};
// Commits a compaction the live session's runtime reported, in a write
// transaction of its own; the new (or unchanged) session revision, or the
// failure's text.
std::expected<uint64_t, std::string> commit_live_compaction(LiveProjectionSession& session, std::string_view event_id,
                                                            std::string_view summary, uint64_t folded_through);
// The conversation handed to a resumed run, or the refusal.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> bound_resume_history(
    const std::vector<std::pair<std::string, std::string>>& messages);

}  // namespace qm::agent_store
