/*
 * Loads, creates, archives and restores workspaces, and tells whether one counts as a general chat
 * workspace. Each change checks its preconditions, writes the row and then adds an audit event,
 * all on the caller's transaction. If a step fails after the row was written, the error goes back
 * with the write still pending, so the caller must roll back. Archive and restore take the
 * revision the caller last saw and raise it by one, which stops two writers from overwriting each
 * other.
 */
#include "workspace/workbench/workspaces.h"

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/audit.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// The workspace is its own subject here, so its id fills both `workspace_id` and `subject_id`.
WorkbenchAuditEvent workspace_event(std::string_view data_space_id, std::string_view workspace_id,
                                    std::string_view principal_id, std::string action, core::Json detail) {
    WorkbenchAuditEvent e;
    e.data_space_id = std::string(data_space_id);
    e.workspace_id = std::string(workspace_id);
    e.subject_kind = "workspace";
    e.subject_id = std::string(workspace_id);
    e.action = std::move(action);
    e.detail = std::move(detail);
    e.principal_id = std::string(principal_id);
    return e;
}

// The one active row of this id, data space and state, for the restore's
// checks of the bound case or case series.
WorkbenchResult<bool> exactly_one_active(db::Connection& txn, std::string_view table, const std::string& id,
                                         std::string_view data_space_id) {
    // A table name can't be a bound parameter, so it is joined into the SQL; callers in this file
    // pass fixed names. The id and data space are bound.
    auto stmt = QM_TRY(from_db(txn.query("SELECT count(*) FROM " + std::string(table) +
                                             " WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                                         id, std::string(data_space_id))));
    QM_TRY(from_db(stmt.step_row()));
    // A missing row, an archived one and one of another data space all count as 0 and give false.
    return QM_TRY(from_db(stmt.get<int64_t>(0))) == 1;
}

}  // namespace

// Finds the row by id alone, archived or not and in whatever data space. Callers check both
// themselves, as the restore does.
WorkbenchResult<std::optional<WorkbenchWorkspaceRow>> load_workbench_workspace(db::Connection& conn,
                                                                                std::string_view workspace_id) {
    // The columns are read by position below, so the order of this list and the indexes 0 to 9
    // must change together.
    auto stmt = QM_TRY(from_db(conn.query(
        "SELECT id, data_space_id, scope_kind, case_id, case_series_id, title, revision, archived_at, created_at, "
        "updated_at FROM workbench_workspaces WHERE id = ?",
        std::string(workspace_id))));
    // An unknown id is an empty optional, not an error; archive and restore turn it into
    // not_found.
    if (!QM_TRY(from_db(stmt.step()))) return std::optional<WorkbenchWorkspaceRow>{};
    WorkbenchWorkspaceRow row;
    row.id = QM_TRY(from_db(stmt.get<std::string>(0)));
    row.data_space_id = QM_TRY(from_db(stmt.get<std::string>(1)));
    row.scope_kind = QM_TRY(from_db(stmt.get<std::string>(2)));
    row.case_id = QM_TRY(from_db(stmt.get<std::optional<std::string>>(3)));
    row.case_series_id = QM_TRY(from_db(stmt.get<std::optional<std::string>>(4)));
    row.title = QM_TRY(from_db(stmt.get<std::string>(5)));
    row.revision = QM_TRY(from_db(stmt.get<int64_t>(6)));
    row.archived_at = QM_TRY(from_db(stmt.get<std::optional<std::string>>(7)));
    row.created_at = QM_TRY(from_db(stmt.get<std::string>(8)));
    row.updated_at = QM_TRY(from_db(stmt.get<std::string>(9)));
    return row;
}

WorkbenchResult<WorkbenchWorkspace> create_workbench_workspace(db::Connection& txn, std::string_view title,
                                                              std::string_view data_space_id,
                                                              std::string_view principal_id,
                                                              const WorkspaceScope& scope) {
    // Both checks come before the first write, so a blank title or a principal of another data
    // space leaves the transaction untouched.
    if (core::is_blank(title)) return std::unexpected(Error::invalid("workspace 标题不能为空"));
    QM_TRY(ensure_principal_in_data_space(txn, principal_id, data_space_id));

    const std::string id = core::new_uuid_v4();
    // Read once, so that the stored text and the returned record come from the same moment and
    // `created_at` equals `updated_at`.
    const core::SystemTime now = core::system_clock_instance().now();
    const std::string now_text = core::format_rfc3339(now);
    // At most one of the two bindings is set: a case scope fills case_id, a series scope fills
    // case_series_id, and otherwise both are stored as NULL.
    const std::optional<std::string> case_id =
        scope.kind == WorkspaceScope::Kind::Case ? std::optional<std::string>(scope.id) : std::nullopt;
    const std::optional<std::string> series_id =
        scope.kind == WorkspaceScope::Kind::CaseSeries ? std::optional<std::string>(scope.id) : std::nullopt;
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, case_series_id, title, revision, "
        "archived_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, NULL, ?, ?)",
        id, std::string(data_space_id), std::string(scope.kind_text()), case_id, series_id, std::string(title),
        now_text, now_text)));
    // Written in the same transaction as the row, so the workspace and its "created" event are
    // committed or rolled back together.
    QM_TRY(record_workbench_audit_event(
        txn, workspace_event(data_space_id, id, principal_id, "created",
                             core::Json{{"scope_kind", std::string(scope.kind_text())}})));

    WorkbenchWorkspace w;
    w.id = id;
    w.data_space_id = std::string(data_space_id);
    w.scope = scope;
    w.title = std::string(title);
    w.revision = 1;
    w.created_at = w.updated_at = now;
    return w;
}

WorkbenchResult<void> archive_workbench_workspace(db::Connection& txn, std::string_view workspace_id,
                                                  int64_t expected_revision) {
    // The checks run from the most basic to the most specific, so an archived workspace answers
    // "archived" even when the caller's revision is also out of date.
    auto row = QM_TRY(load_workbench_workspace(txn, workspace_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->archived_at) return std::unexpected(Error::archived());
    if (row->revision != expected_revision)
        return std::unexpected(Error::revision_conflict(expected_revision, row->revision));
    const std::string now = core::now_rfc3339();
    // The conditions are repeated in the UPDATE, so the change applies only if the row is still as
    // it was read. With expected revision 3 the row goes to 4, and the audit detail records 4.
    const int64_t changed = QM_TRY(from_db(txn.execute(
        "UPDATE workbench_workspaces SET archived_at = ?, updated_at = ?, revision = revision + 1 "
        "WHERE id = ? AND revision = ? AND archived_at IS NULL",
        now, now, std::string(workspace_id), expected_revision)));
    // No row matched although the checks passed, so it changed in between. The conflict reports
    // the revision read earlier.
    if (changed != 1) return std::unexpected(Error::revision_conflict(expected_revision, row->revision));

    const std::string data_space_id = QM_TRY(parse_uuid_text(row->data_space_id));
    // The caller names no principal for an archive, so the event is put down to the first
    // principal of the workspace's data space.
    const std::string principal_id = QM_TRY(first_principal_of_data_space(txn, data_space_id));
    return record_workbench_audit_event(
        txn, workspace_event(data_space_id, row->id, principal_id, "archived",
                             core::Json{{"revision", expected_revision + 1}}));
}

WorkbenchResult<void> restore_workbench_workspace(db::Connection& txn, std::string_view data_space_id,
                                                  std::string_view principal_id, std::string_view workspace_id,
                                                  int64_t expected_revision) {
    // Checked before the workspace is loaded, so a principal outside the data space learns nothing
    // about whether the id exists.
    QM_TRY(ensure_principal_in_data_space(txn, principal_id, data_space_id));
    auto row = QM_TRY(load_workbench_workspace(txn, workspace_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    if (!row->archived_at) return std::unexpected(Error::restore_conflict("workspace 当前未归档"));
    if (row->revision != expected_revision)
        return std::unexpected(Error::revision_conflict(expected_revision, row->revision));

    // A workspace comes back only if what it is bound to is active too. A missing binding means a
    // corrupt row, while a missing or archived case or series is a restore conflict the user can
    // resolve. A standalone workspace has nothing to check.
    if (row->scope_kind == "case") {
        if (!row->case_id) return std::unexpected(Error::corrupt("case workspace 缺少 CaseFile 绑定"));
        if (!QM_TRY(exactly_one_active(txn, "case_files", *row->case_id, data_space_id)))
            return std::unexpected(Error::restore_conflict("所属案件不存在或仍在回收站"));
    } else if (row->scope_kind == "case_series") {
        if (!row->case_series_id) return std::unexpected(Error::corrupt("case-series workspace 缺少 CaseSeries 绑定"));
        if (!QM_TRY(exactly_one_active(txn, "case_series", *row->case_series_id, data_space_id)))
            return std::unexpected(Error::restore_conflict("所属关联组不存在或仍在回收站"));
    } else if (row->scope_kind != "standalone") {
        return std::unexpected(Error::corrupt("workspace scope_kind 非法"));
    }
    if (row->scope_kind != "standalone") {
        // A case or case series keeps at most one active workspace.
        auto stmt = QM_TRY(from_db(txn.query(
            "SELECT count(*) FROM workbench_workspaces WHERE data_space_id = ? AND id <> ? AND archived_at IS NULL "
            "AND scope_kind = ? AND COALESCE(case_id, '') = ? AND COALESCE(case_series_id, '') = ?",
            std::string(data_space_id), row->id, row->scope_kind, row->case_id.value_or(""),
            row->case_series_id.value_or(""))));
        QM_TRY(from_db(stmt.step_row()));
        if (QM_TRY(from_db(stmt.get<int64_t>(0))) > 0)
            return std::unexpected(Error::restore_conflict("该业务范围已存在活动工作台"));
    }

    // The mirror of the archive's UPDATE: it applies only while the row is still archived at the
    // expected revision, and it raises the revision instead of going back to the earlier one.
    const int64_t changed = QM_TRY(from_db(txn.execute(
        "UPDATE workbench_workspaces SET archived_at = NULL, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND data_space_id = ? AND revision = ? AND archived_at IS NOT NULL",
        core::now_rfc3339(), row->id, std::string(data_space_id), expected_revision)));
    if (changed != 1) return std::unexpected(Error::revision_conflict(expected_revision, row->revision));
    return record_workbench_audit_event(
        txn, workspace_event(data_space_id, row->id, principal_id, "restored",
                             core::Json{{"revision", expected_revision + 1}}));
}

// An SQL condition to embed in other queries. The query must give workbench_workspaces the alias
// `workspace`; the outer parentheses let the condition follow an AND. It accepts active workspaces
// of purpose 'user' that are either standalone with no binding or bound to an active consultation
// case of the same data space. A litigation case's workspace therefore doesn't match.
const std::string_view kGeneralChatWorkspaceCondition =
    "(workspace.workspace_purpose = 'user' AND workspace.archived_at IS NULL AND ("
    "(workspace.scope_kind = 'standalone' AND workspace.case_id IS NULL AND workspace.case_series_id IS NULL) "
    "OR (workspace.scope_kind = 'case' AND workspace.case_id IS NOT NULL AND workspace.case_series_id IS NULL "
    "AND EXISTS (SELECT 1 FROM case_files AS consultation WHERE consultation.id = workspace.case_id "
    "AND consultation.data_space_id = workspace.data_space_id AND consultation.archived_at IS NULL "
    "AND consultation.matter_kind = 'consultation'))))";

db::DbResult<bool> is_general_chat_workspace(db::Connection& conn, std::string_view data_space_id,
                                             std::string_view workspace_id) {
    // The embedded condition has no placeholders of its own, so the two bound values are the
    // workspace id and the data space id, in that order.
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM workbench_workspaces AS workspace WHERE workspace.id = ? "
                            "AND workspace.data_space_id = ? AND " +
                            std::string(kGeneralChatWorkspaceCondition) + ")";
    auto stmt = conn.query(sql, std::string(workspace_id), std::string(data_space_id));
    if (!stmt) return std::unexpected(std::move(stmt).error());
    // SELECT EXISTS yields one row with 0 or 1, so an unknown id or a workspace of another data
    // space gives false and not an error.
    if (auto row = stmt->step_row(); !row) return std::unexpected(std::move(row).error());
    auto value = stmt->get<int64_t>(0);
    if (!value) return std::unexpected(std::move(value).error());
    return *value != 0;
}

db::DbResult<bool> is_general_chat_workspace(db::Pool& pool, std::string_view data_space_id,
                                             std::string_view workspace_id) {
    // For callers without a connection of their own: one is taken from the pool and held until the
    // answer is there. A failure to get one is returned as the error.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::move(conn).error());
    return is_general_chat_workspace(**conn, data_space_id, workspace_id);
}

}  // namespace qm::workbench
