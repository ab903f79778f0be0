// Legal-context checkpoints: the summary a session carries across a pause,
// its checks, and the one writer of a session's head checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/session_projection.h"
#include "foundation/db/connection.h"

namespace qm::agent_store {

struct StableContextRef {
    std::string kind;  // "message", "tool_receipt" or "artifact"
    std::string id;
    std::optional<std::string> run_id;
    std::optional<int64_t> run_epoch, run_event_sequence;
    std::optional<std::string> turn_id;
    std::optional<int64_t> version;
    std::string fingerprint;
};
struct CheckpointItem {
    std::string id, text;
    std::vector<StableContextRef> refs;
};
struct CheckpointConflict {
    std::string id, description;
    std::vector<StableContextRef> refs;
};
struct PendingActionRef {
    std::string task_id, action_kind;
};
struct LegalContextCheckpoint {
    uint32_t schema_version = 1;
    std::string objective;
    std::vector<CheckpointItem> confirmed_items, unresolved_items;
    std::vector<CheckpointConflict> conflicts;
    std::vector<StableContextRef> stable_refs;
    std::optional<std::string> pi_activity_event_ref;
    std::vector<PendingActionRef> pending_actions;
    int64_t scope_revision = 0;
    std::string runtime_provenance_id, capability_snapshot_id;
};

enum class CheckpointRejection { UnsupportedSchema, BindingMismatch, NoPersistableActivity, UnsafeContent };
std::string_view checkpoint_rejection_text(CheckpointRejection r);

struct CheckpointError {
    enum class Kind { Database, Serialization, Validation, BindingFailed, RevisionConflict, StableReferenceStale,
                      NotFound, Corrupt };
    Kind kind = Kind::Database;
    std::string detail;
    CheckpointRejection rejection = CheckpointRejection::UnsafeContent;
    int64_t expected = 0, actual = 0;
    std::string text() const;
};

std::string legal_context_checkpoint_to_json(const LegalContextCheckpoint& c);
std::expected<LegalContextCheckpoint, std::string> parse_legal_context_checkpoint(std::string_view text);
std::size_t checkpoint_text_chars(const LegalContextCheckpoint& c);
std::expected<void, CheckpointRejection> validate_legal_context_checkpoint(const LegalContextCheckpoint& c,
                                                                           std::string_view runtime_provenance_id,
                                                                           std::string_view capability_snapshot_id,
                                                                           int64_t scope_revision);
std::expected<void, CheckpointError> verify_checkpoint_stable_refs(db::Connection& conn, std::string_view session_id,
                                                                   const LegalContextCheckpoint& c);

struct CommittedCheckpoint {
    LegalContextCheckpoint checkpoint;
    int64_t checkpoint_revision = 0, session_revision = 0;
};
// The one writer: moves the head by compare-and-set from `expected_revision`
// (0: the session has none) inside the caller's write transaction.
std::expected<CommittedCheckpoint, CheckpointError> commit_legal_context_checkpoint(
    db::Connection& txn, const ProjectionBinding& binding, int64_t expected_revision,
    const LegalContextCheckpoint& checkpoint);
// The newest checkpoint of the session, proven intact and still bound to
// the live session (`session_revision` of the expectation: its base).
std::expected<CommittedCheckpoint, CheckpointError> load_latest_legal_context_checkpoint(
    db::Connection& conn, const ProjectionBinding& expectation);

}  // namespace qm::agent_store
