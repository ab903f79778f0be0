/*
 * Holds the SQL steps that document saves share: checking that a workspace may be written, reading
 * documents and conflict candidates, and recording what became of stale saves. Each function works
 * on the caller's connection and neither begins nor commits a transaction, so the caller decides
 * what succeeds or fails together. A write is meant to pass fence_workspace_for_write first, which
 * combines the fence update, the scope row and the uniqueness counts below. Reads report a missing
 * row as an empty optional and keep errors for database failures.
 */
#include <vector>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "workspace/workbench/saves_internal.h"

namespace qm::workbench::saves_internal {

namespace {

// Both read the columns of WorkbenchDocumentConflictCandidateView in order.
constexpr std::string_view kCandidateById =
    "SELECT id, workspace_id, document_id, principal_id, request_id, base_revision, actual_revision, proposed_body, "
    "created_at, status FROM workbench_document_conflict_candidates WHERE id = ? AND data_space_id = ? AND "
    "workspace_id = ? AND document_id = ?";
// Finds a candidate by content: the same text proposed for the same document from the same base
// revision has the same hash, whoever sent it and under whatever request id.
constexpr std::string_view kCandidateOfBase =
    "SELECT id, workspace_id, document_id, principal_id, request_id, base_revision, actual_revision, proposed_body, "
    "created_at, status FROM workbench_document_conflict_candidates WHERE data_space_id = ? AND workspace_id = ? AND "
    "document_id = ? AND base_revision = ? AND payload_sha256 = ? LIMIT 1";

// Reads by column position, so the order here must match both SELECT lists above. A column that
// cannot be read fails the whole candidate.
db::DbResult<WorkbenchDocumentConflictCandidateView> candidate_from(const db::Statement& s) {
    WorkbenchDocumentConflictCandidateView c;
    c.id = QM_TRY(s.get<std::string>(0));
    c.workspace_id = QM_TRY(s.get<std::string>(1));
    c.document_id = QM_TRY(s.get<std::string>(2));
    c.principal_id = QM_TRY(s.get<std::string>(3));
    c.request_id = QM_TRY(s.get<std::string>(4));
    c.base_revision = QM_TRY(s.get<int64_t>(5));
    c.actual_revision = QM_TRY(s.get<int64_t>(6));
    c.proposed_body = QM_TRY(s.get<std::string>(7));
    c.created_at = QM_TRY(s.get<std::string>(8));
    c.status = QM_TRY(s.get<std::string>(9));
    return c;
}

}  // namespace

// Archived workspaces are returned too, with archived_at set, so that a caller can tell an
// archived workspace from an unknown one. A workspace of another data space reads as absent.
db::DbResult<std::optional<WorkspaceScopeRow>> read_workspace_scope_row(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view workspace_id) {
    auto s = QM_TRY(conn.query(
        "SELECT scope_kind, case_id, case_series_id, revision, archived_at FROM workbench_workspaces WHERE id = ? AND "
        "data_space_id = ?",
        workspace_id, data_space_id));
    if (!QM_TRY(s.step())) return std::nullopt;
    WorkspaceScopeRow row;
    row.scope_kind = QM_TRY(s.get<std::string>(0));
    row.case_id = QM_TRY(s.get<std::optional<std::string>>(1));
    row.case_series_id = QM_TRY(s.get<std::optional<std::string>>(2));
    row.revision = QM_TRY(s.get<int64_t>(3));
    row.archived_at = QM_TRY(s.get<std::optional<std::string>>(4));
    return row;
}

// Sets updated_at to its own value, so the row keeps its content while the UPDATE still tests all
// the conditions and takes the write lock for the rest of the transaction. The result is the
// number of rows matched: 1 when the workspace is live and at the expected revision, otherwise 0,
// without saying which condition failed.
db::DbResult<int64_t> touch_workspace_fence(db::Connection& conn, std::string_view data_space_id,
                                            std::string_view workspace_id, int64_t expected_revision) {
    return conn.execute(
        "UPDATE workbench_workspaces SET updated_at = updated_at WHERE id = ? AND data_space_id = ? AND archived_at IS "
        "NULL AND revision = ?",
        workspace_id, data_space_id, expected_revision);
}

// The scope kind and the two owner ids have to agree. A row of kind "case" with a case id and no
// series id is Case; the same row with both ids, or with neither, is Invalid, as is an unknown
// kind.
WorkspaceOwner workspace_owner(const WorkspaceScopeRow& row) {
    if (row.scope_kind == "standalone" && !row.case_id && !row.case_series_id) return WorkspaceOwner::Standalone;
    if (row.scope_kind == "case" && row.case_id && !row.case_series_id) return WorkspaceOwner::Case;
    if (row.scope_kind == "case_series" && row.case_series_id && !row.case_id) return WorkspaceOwner::CaseSeries;
    return WorkspaceOwner::Invalid;
}

// Counts live workspaces of a case that is itself live. An archived or missing case file drops out
// of the join and gives 0, even when the workspace exists.
db::DbResult<int64_t> count_active_case_workspaces(db::Connection& conn, std::string_view data_space_id,
                                                   std::string_view case_id) {
    auto s = QM_TRY(conn.query(
        "SELECT count(*) FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id AND c.data_space_id = "
        "w.data_space_id AND c.archived_at IS NULL WHERE w.data_space_id = ? AND w.scope_kind = 'case' AND w.case_id = "
        "? AND w.archived_at IS NULL",
        data_space_id, case_id));
    // An aggregate without GROUP BY gives one row even when nothing matches, so a missing row here
    // is an error and not a zero.
    QM_TRY(s.step_row());
    return s.get<int64_t>(0);
}

// The same count for a case series: both the workspace and the series must be unarchived and lie
// in the same data space.
db::DbResult<int64_t> count_active_series_workspaces(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view case_series_id) {
    auto s = QM_TRY(conn.query(
        "SELECT count(*) FROM workbench_workspaces w JOIN case_series g ON g.id = w.case_series_id AND g.data_space_id "
        "= w.data_space_id AND g.archived_at IS NULL WHERE w.data_space_id = ? AND w.scope_kind = 'case_series' AND "
        "w.case_series_id = ? AND w.archived_at IS NULL",
        data_space_id, case_series_id));
    QM_TRY(s.step_row());
    return s.get<int64_t>(0);
}

// The result has three outcomes: an error when the database failed, a refusal when the workspace
// may not be written, and nullopt when the write may go on. The two text arguments let each caller
// word the errors of the fence and of the follow-up read in its own way.
std::expected<std::optional<WorkspaceFenceRefusal>, std::string> fence_workspace_for_write(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, int64_t expected_revision,
    std::string_view fence_failure, std::string_view missed_read_failure) {
    using Refusal = WorkspaceFenceRefusal;
    auto fail = [](std::string_view prefix, const db::DbError& e) {
        return std::unexpected(std::string(prefix) + e.text());
    };
    auto fenced = touch_workspace_fence(conn, data_space_id, workspace_id, expected_revision);
    if (!fenced) return fail(fence_failure, fenced.error());
    // The fence missed, so the row is read again only to find the reason. Archived is tested
    // before the revision, so a workspace that is both archived and changed is reported as
    // archived.
    if (*fenced != 1) {
        auto row = read_workspace_scope_row(conn, data_space_id, workspace_id);
        if (!row) return fail(missed_read_failure, row.error());
        if (!*row) return Refusal{};
        if ((*row)->archived_at) return Refusal{Refusal::Kind::WorkspaceArchived};
        // Passes the stored revision back: a caller that expected 3 while the row holds 5 gets a
        // conflict carrying 5.
        if ((*row)->revision != expected_revision)
            return Refusal{Refusal::Kind::WorkspaceRevisionConflict, (*row)->revision};
        // The row now looks writable although the fence matched nothing. It is still refused with
        // the default kind, since no fence is held.
        return Refusal{};
    }
    // The fence proves that the workspace is live and current but says nothing of its owner, so
    // the scope row is read for that. A row that has vanished since counts as a database error,
    // not as a refusal.
    auto row = read_workspace_scope_row(conn, data_space_id, workspace_id);
    if (!row) return fail("复核当前工作台失败:", row.error());
    if (!*row) return fail("复核当前工作台失败:", db::DbError::row_not_found());
    switch (workspace_owner(**row)) {
        case WorkspaceOwner::Standalone: return std::nullopt;
        case WorkspaceOwner::Case: {
            // The id can be dereferenced because workspace_owner answers Case only when it is
            // present; the same holds for the series id below.
            auto n = count_active_case_workspaces(conn, data_space_id, *(*row)->case_id);
            if (!n) return fail("复核案件工作台唯一性失败:", n.error());
            // Exactly one is required. A count of 0 means that the case is archived or gone, 2
            // that two live workspaces claim it, and both lead to the refusal at the end.
            if (*n == 1) return std::nullopt;
            break;
        }
        case WorkspaceOwner::CaseSeries: {
            auto n = count_active_series_workspaces(conn, data_space_id, *(*row)->case_series_id);
            if (!n) return fail("复核组工作台唯一性失败:", n.error());
            if (*n == 1) return std::nullopt;
            break;
        }
        case WorkspaceOwner::Invalid: break;
    }
    // Reached by an invalid owner and by a count other than 1; both get the default refusal kind.
    return Refusal{};
}

// The lookup does not filter by workspace but returns the one the document belongs to, and it
// includes archived documents. Comparing the workspace and checking archived_at is left to the
// caller.
db::DbResult<std::optional<DocumentBoundaryRow>> read_document_boundary(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view document_id) {
    auto s = QM_TRY(conn.query(
        "SELECT workspace_id, revision, archived_at FROM workbench_documents WHERE id = ? AND data_space_id = ?",
        document_id, data_space_id));
    if (!QM_TRY(s.step())) return std::nullopt;
    DocumentBoundaryRow row;
    row.workspace_id = QM_TRY(s.get<std::string>(0));
    row.revision = QM_TRY(s.get<int64_t>(1));
    row.archived_at = QM_TRY(s.get<std::optional<std::string>>(2));
    return row;
}

// All four ids must match, so a candidate of another document or workspace reads as absent even
// when its own id is right.
db::DbResult<std::optional<WorkbenchDocumentConflictCandidateView>> read_candidate(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view document_id, std::string_view candidate_id) {
    auto s = QM_TRY(conn.query(kCandidateById, candidate_id, data_space_id, workspace_id, document_id));
    if (!QM_TRY(s.step())) return std::nullopt;
    return candidate_from(s);
}

// Lets a caller find an existing candidate for the same text and base instead of storing a second
// one. The candidate's status is not filtered, so one that is no longer pending can be returned.
db::DbResult<std::optional<WorkbenchDocumentConflictCandidateView>> find_candidate_of_base(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    std::string_view document_id, int64_t base_revision, std::string_view payload_sha256) {
    auto s = QM_TRY(
        conn.query(kCandidateOfBase, data_space_id, workspace_id, document_id, base_revision, payload_sha256));
    if (!QM_TRY(s.step())) return std::nullopt;
    return candidate_from(s);
}

// Ties one more request id to a candidate that exists already. The document and its base revision
// come from the candidate, the workspace, principal, request and hash from the alias, so the row
// agrees with the candidate it points to.
std::expected<void, std::string> persist_stale_save_alias(db::Connection& conn, const StaleSaveAlias& alias,
                                                          const WorkbenchDocumentConflictCandidateView& candidate) {
    auto done = conn.execute(
        "INSERT INTO workbench_document_stale_save_operations (id, data_space_id, workspace_id, document_id, "
        "principal_id, request_id, payload_sha256, base_workspace_revision, base_document_revision, "
        "conflict_candidate_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        core::new_uuid_v4(), alias.data_space_id, alias.workspace_id, candidate.document_id, alias.principal_id,
        alias.request_id, alias.payload_sha256, alias.base_workspace_revision, candidate.base_revision, candidate.id,
        core::now_rfc3339());
    if (!done) return std::unexpected("持久化工作台 stale 保存结果别名失败:" + done.error().text());
    return {};
}

// Closes the candidates that a later save has overtaken by writing a discard resolution for each.
// The candidate rows are not changed here; the resolution row is what marks them as settled for
// the query below.
std::expected<void, std::string> supersede_open_candidates(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view document_id,
                                                           std::string_view principal_id,
                                                           int64_t base_workspace_revision, int64_t saved_revision) {
    // All ids are collected before the first insert, because the query looks at the resolutions
    // table that the loop below writes to.
    auto read = [&]() -> db::DbResult<std::vector<std::string>> {
        // Only candidates recorded against an older document revision qualify. After a save to
        // revision 3, one with actual_revision 2 is closed and one with 3 stays open. Those with a
        // resolution are skipped, so a second run does not settle them twice.
        auto s = QM_TRY(conn.query(
            "SELECT c.id FROM workbench_document_conflict_candidates c WHERE c.data_space_id = ? AND c.workspace_id = ? "
            "AND c.document_id = ? AND c.status = 'pending' AND c.actual_revision < ? AND NOT EXISTS (SELECT 1 FROM "
            "workbench_document_conflict_resolutions r WHERE r.conflict_candidate_id = c.id)",
            data_space_id, workspace_id, document_id, saved_revision));
        std::vector<std::string> ids;
        while (QM_TRY(s.step())) ids.push_back(QM_TRY(s.get<std::string>(0)));
        return ids;
    };
    auto ids = read();
    if (!ids) return std::unexpected("读取已被后续保存取代的冲突候选失败:" + ids.error().text());
    // Taken once, so all the resolutions of one save carry the same time.
    const std::string now = core::now_rfc3339();
    for (const std::string& id : *ids) {
        // No user made this request, so its id is built from the candidate's id, which keeps it
        // different for each candidate. The resolved version is NULL because a discard creates
        // none, and the saved revision serves as both base and resolved revision.
        auto done = conn.execute(
            "INSERT INTO workbench_document_conflict_resolutions (id, data_space_id, workspace_id, document_id, "
            "conflict_candidate_id, principal_id, request_id, action, base_workspace_revision, base_document_revision, "
            "resolved_document_version, resolved_document_revision, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'discard', "
            "?, ?, NULL, ?, ?)",
            core::new_uuid_v4(), data_space_id, workspace_id, document_id, id, principal_id, "host-supersede-" + id,
            base_workspace_revision, saved_revision, saved_revision, now);
        // Stops at the first failure. Rows inserted earlier in the loop stay unless the caller
        // rolls its transaction back.
        if (!done) return std::unexpected("落盘已被后续保存取代的冲突候选失败:" + done.error().text());
    }
    return {};
}

}  // namespace qm::workbench::saves_internal
