// What a save of a workbench document answers: the outcome of the save
// (stored, kept as a conflict candidate, or refused without writing), the
// lawyer's sentence and the code of each refusal, the form of a request id,
// and the scope check that writers run before they write into a workspace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/snapshot.h"

namespace qm::workbench {

// The largest body a document version may have: 20 MiB, inclusive.
inline constexpr int64_t kMaxDocumentBodyBytes = 20'971'520;

// The answer of a save. Refusals are answers too: only `Saved` and
// `StaleConflict` leave anything written.
struct SaveWorkbenchDocumentVersionOutcome {
    // In this order; the order is also the numbering of save_conflict_message.
    enum class Kind {
        Saved,
        StaleConflict,
        WorkspaceRevisionConflict,
        WorkspaceArchivedRejected,
        DocumentArchivedRejected,
        BodyTooLargeRejected,
        ConflictCandidateLimitRejected,
        IdempotencyConflict,
        ScopeRejected,
    };
    Kind kind = Kind::ScopeRejected;
    int64_t version = 0, revision = 0;                   // Saved
    int64_t expected_revision = 0, actual_revision = 0;  // StaleConflict (document), WorkspaceRevisionConflict
    std::optional<WorkbenchDocumentConflictCandidateView> candidate;  // StaleConflict

    static SaveWorkbenchDocumentVersionOutcome saved(int64_t version, int64_t revision);
    static SaveWorkbenchDocumentVersionOutcome stale(int64_t expected, int64_t actual,
                                                     WorkbenchDocumentConflictCandidateView candidate);
    static SaveWorkbenchDocumentVersionOutcome workspace_revision_conflict(int64_t expected, int64_t actual);
    static SaveWorkbenchDocumentVersionOutcome of(Kind kind);

    // {"kind": …} first, then the kind's keys: "version", "revision" for
    // "saved"; "expectedRevision", "actualRevision" (and "candidate" for
    // "stale_conflict"); nothing more for the refusals.
    core::Json to_json() const;
};

// "saved", "stale_conflict", … "scope_rejected".
std::string_view save_outcome_kind_text(SaveWorkbenchDocumentVersionOutcome::Kind kind);

// The lawyer's sentence for an outcome, naming what was not written
// (`subject`, such as "修改" or "文稿"); the stale-conflict sentence names
// nothing, and `Saved` stands for a save that failed without a reason.
std::string save_conflict_message(SaveWorkbenchDocumentVersionOutcome::Kind kind, std::string_view subject);

// A refused save as a caller reports it: the sentence and its snake_case
// code ("workspace_archived", "scope_rejected", …; "save_rejected" for Saved).
struct SaveRejection {
    std::string message, code;
};
SaveRejection describe_save_rejection(std::string_view subject, SaveWorkbenchDocumentVersionOutcome::Kind kind);

// A request id of a save or a conflict decision: 1 to 160 bytes, no
// surrounding white space, no control character (U+0000–U+001F,
// U+007F–U+009F). "/", "\" and ".." are allowed.
bool is_well_formed_request_id(std::string_view request_id);

// The scope a writer believes a workspace has.
struct ExpectedWorkspaceScope {
    std::string scope_kind;  // "case", "case_series" or "standalone"
    std::optional<std::string> case_id, case_series_id;
};

// The workspace's current revision when it exists in the data space, is not
// archived and has exactly the expected scope. Otherwise the refusal: code
// "scope_rejected" or "workspace_archived" (archived wins over a scope
// difference) with the subject's sentence, or "workspace_read_failed" when
// the row cannot be read, whose sentence hides the database's detail.
std::expected<int64_t, SaveRejection> load_workspace_scope(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           const ExpectedWorkspaceScope& expected,
                                                           std::string_view subject);
std::expected<int64_t, SaveRejection> load_workspace_scope(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           const ExpectedWorkspaceScope& expected,
                                                           std::string_view subject);

}  // namespace qm::workbench
