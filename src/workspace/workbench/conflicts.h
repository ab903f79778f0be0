// The lawyer's decision on a conflict candidate, the body of a stale save
// that was kept instead of overwriting newer text: "merge" makes it the
// document's next version, "discard" closes it and leaves the document as
// it is. Either decision is one append-only row, written in one
// "BEGIN IMMEDIATE" transaction with the merged version; the candidate row
// itself never changes. The request id makes a repeat answer the first
// outcome instead of deciding twice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench {

struct ResolveWorkbenchDocumentConflictOutcome {
    enum class Kind {
        Merged,
        Discarded,
        WorkspaceRevisionConflict,
        DocumentRevisionConflict,
        WorkspaceArchivedRejected,
        DocumentArchivedRejected,
        CandidateAlreadyResolved,
        IdempotencyConflict,
        ScopeRejected,
    };
    Kind kind = Kind::ScopeRejected;
    int64_t version = 0, revision = 0;                   // Merged (both), Discarded (revision)
    int64_t expected_revision = 0, actual_revision = 0;  // the two revision conflicts

    static ResolveWorkbenchDocumentConflictOutcome of(Kind kind, int64_t a = 0, int64_t b = 0);
    // "kind" first, then "version" and "revision" (merged), "revision"
    // (discarded), "expectedRevision" and "actualRevision" (the conflicts).
    core::Json to_json() const;
    bool operator==(const ResolveWorkbenchDocumentConflictOutcome&) const = default;
};

struct ConflictDecision {
    std::string_view data_space_id, workspace_id, document_id, candidate_id, request_id, action;
    int64_t expected_workspace_revision = 0, expected_revision = 0;
};

// The decision in its transaction, then, after a merge, the notices of a
// saved document ("case-overview-changed" for a case overview report
// document, "case-data-changed" for the workspace). Malformed ids and
// storage failures are error texts; every other refusal is an outcome and
// writes nothing.
std::expected<ResolveWorkbenchDocumentConflictOutcome, std::string> resolve_workbench_document_conflict(
    db::Pool& pool, commands::EventHub* app, const ConflictDecision& decision);

}  // namespace qm::workbench
