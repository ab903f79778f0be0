// The pieces the document save, the conflict decision and the assistant
// answer save share inside their write transactions: the workspace fence
// and scope shape, the rows of the save ledgers, and the edited version of
// a case overview report. Ids are bound as the caller gave them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/snapshot.h"

namespace qm::commands {
class EventHub;
}

namespace qm::workbench::saves_internal {

// `workbench_workspaces` as the save checks read it.
struct WorkspaceScopeRow {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
    int64_t revision = 0;
    std::optional<std::string> archived_at;
};
db::DbResult<std::optional<WorkspaceScopeRow>> read_workspace_scope_row(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view workspace_id);

// Sets `updated_at` to itself where the workspace is active at the expected
// revision: one changed row proves that under the write lock without
// changing the workspace. Gives the number of rows it touched.
db::DbResult<int64_t> touch_workspace_fence(db::Connection& conn, std::string_view data_space_id,
                                            std::string_view workspace_id, int64_t expected_revision);

// The owner a workspace row claims: none, its case, or its case series;
// Invalid for any other combination of kind and owner columns.
enum class WorkspaceOwner { Standalone, Case, CaseSeries, Invalid };
WorkspaceOwner workspace_owner(const WorkspaceScopeRow& row);
// Active workspaces of that case (or series) in the data space whose case
// (or series) is active too; exactly one is the valid state.
db::DbResult<int64_t> count_active_case_workspaces(db::Connection& conn, std::string_view data_space_id,
                                                   std::string_view case_id);
db::DbResult<int64_t> count_active_series_workspaces(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view case_series_id);

// The write fence of a save or a decision and, when it holds, the check
// that the workspace's owner shape is valid and unique. None when the write
// may go on, else why not; read failures are the texts given by the caller
// for the fence and for the read after a missed fence, followed directly by
// the database's text.
struct WorkspaceFenceRefusal {
    enum class Kind { ScopeRejected, WorkspaceArchived, WorkspaceRevisionConflict };
    Kind kind = Kind::ScopeRejected;
    int64_t actual_revision = 0;  // WorkspaceRevisionConflict
};
std::expected<std::optional<WorkspaceFenceRefusal>, std::string> fence_workspace_for_write(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, int64_t expected_revision,
    std::string_view fence_failure, std::string_view missed_read_failure);

// `workbench_documents` as the save checks read it, by id and data space.
struct DocumentBoundaryRow {
    std::string workspace_id;
    int64_t revision = 0;
    std::optional<std::string> archived_at;
};
db::DbResult<std::optional<DocumentBoundaryRow>> read_document_boundary(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view document_id);

// A candidate of the document by its id; and the one made from the same
// base revision and body, whatever request made it.
db::DbResult<std::optional<WorkbenchDocumentConflictCandidateView>> read_candidate(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view document_id, std::string_view candidate_id);
db::DbResult<std::optional<WorkbenchDocumentConflictCandidateView>> find_candidate_of_base(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view document_id, int64_t base_revision, std::string_view payload_sha256);

// Binds a request to the candidate it was answered with.
struct StaleSaveAlias {
    std::string_view data_space_id, workspace_id, principal_id, request_id, payload_sha256;
    int64_t base_workspace_revision = 0;
};
std::expected<void, std::string> persist_stale_save_alias(db::Connection& conn, const StaleSaveAlias& alias,
                                                          const WorkbenchDocumentConflictCandidateView& candidate);

// Supersedes every pending candidate of the document made against an
// older revision than `saved_revision`, one "discard" decision each.
std::expected<void, std::string> supersede_open_candidates(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view document_id,
                                                           std::string_view principal_id,
                                                           int64_t base_workspace_revision, int64_t saved_revision);

// When the document carries a case's overview report, appends the lawyer's
// 'edited' report version for the saved document version (with the replaced
// version's catalog and read coverage) and advances the report head;
// nothing for any other document. Every failure is the save's error.
std::expected<void, std::string> record_edited_overview_version(db::Connection& conn, std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id, int64_t saved_version,
                                                                std::string_view payload_sha256);

// After the commit of a new version: when the document is the report
// document of a case overview, "case-overview-changed" for that case. A
// failed lookup is the log line "[artifact-save] notify skipped
// reason=overview_case_lookup"; without `app` nothing is sent.
void notify_overview_report_saved(db::Pool& pool, commands::EventHub* app, std::string_view data_space_id,
                                  std::string_view workspace_id, std::string_view document_id);

}  // namespace qm::workbench::saves_internal
