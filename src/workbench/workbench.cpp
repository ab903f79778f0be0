/*
 * Creates workspaces and appends their audit rows, all on a connection the caller passes in, and
 * words the errors both steps can give. Creation checks the title, then the principal, then
 * inserts the workspace and hands an event to the audit function on the same connection. Nothing
 * here begins or commits a transaction, so the caller must hold one if the two rows are to stand
 * or fall together. Failures come back as values, with database errors wrapped by one helper.
 */
#include "workbench/workbench.h"

#include "core/ids.h"
#include "core/utf8.h"
#include "core/time.h"

namespace qm::workbench {

namespace {

WorkbenchRepositoryError db_error(const db::DbError& e) { return WorkbenchRepositoryError::database(e); }

}  // namespace

// Only some kinds use the extra members: `detail` is appended for database, restore, input and
// corruption errors, while a revision conflict prints both numbers. The return after the switch is
// reached only by a value outside the enumeration.
std::string WorkbenchRepositoryError::text() const {
    switch (kind) {
        case Kind::database: return "workbench 数据库操作失败:" + detail;
        case Kind::not_found: return "workbench 对象不存在";
        case Kind::cross_data_space: return "拒绝跨 DataSpace 访问 workbench 对象";
        case Kind::revision_conflict:
            return "乐观并发冲突:expected_revision=" + std::to_string(expected) + ",当前 revision=" + std::to_string(current);
        case Kind::archived: return "workbench 对象已归档,拒绝写入";
        case Kind::not_restorable: return "workbench 对象无法恢复:" + detail;
        case Kind::invalid_input: return "workbench 非法输入:" + detail;
        case Kind::corrupt: return "workbench 数据损坏:" + detail;
    }
    return "workbench 数据库操作失败:" + detail;
}

// These strings are what the scope_kind column and the audit detail store, so changing one would
// split new rows from those already written.
std::string_view WorkspaceScope::kind_text() const {
    switch (kind) {
        case Kind::Case: return "case";
        case Kind::CaseSeries: return "case_series";
        case Kind::Standalone: return "standalone";
    }
    return "standalone";
}

// An unknown principal is reported as invalid input, one that belongs elsewhere as
// cross_data_space, so callers can tell the two apart.
WorkbenchResult<void> ensure_principal_in_data_space(db::Connection& conn, std::string_view principal_id,
                                                     std::string_view data_space_id) {
    auto stmt = conn.prepare("SELECT data_space_id FROM execution_principals WHERE id = ?");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    if (auto b = stmt->bind(1, principal_id); !b) return std::unexpected(db_error(b.error()));
    auto step = stmt->step();
    if (!step) return std::unexpected(db_error(step.error()));
    if (!*step) return std::unexpected(WorkbenchRepositoryError::invalid("principal 不存在"));
    const std::string stored = stmt->column_text(0);
    stmt->reset();
    if (stored != data_space_id) return std::unexpected(WorkbenchRepositoryError::of(WorkbenchRepositoryError::Kind::cross_data_space));
    return {};
}

WorkbenchResult<WorkbenchWorkspace> create_workbench_workspace(db::Connection& txn, std::string_view title,
                                                              std::string_view data_space_id,
                                                              std::string_view principal_id,
                                                              const WorkspaceScope& scope) {
    // Trimming serves only this check; the title is stored as given. Blanks alone are refused,
    // while " 张三案 " keeps its outer spaces.
    if (core::trim_unicode_whitespace(title).empty())
        return std::unexpected(WorkbenchRepositoryError::invalid("workspace 标题不能为空"));
    if (auto ok = ensure_principal_in_data_space(txn, principal_id, data_space_id); !ok)
        return std::unexpected(ok.error());

    WorkbenchWorkspace w;
    w.id = core::new_uuid_v4();
    w.data_space_id = std::string(data_space_id);
    w.scope = scope;
    w.title = std::string(title);
    w.created_at = w.updated_at = core::now_rfc3339();
    // Eight values are bound for ten columns, because revision 1 and the NULL archived_at are
    // literals. The returned record's revision is not assigned here, so its default has to agree
    // with that 1.
    auto stmt = txn.prepare(
        "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, case_series_id, title, revision, "
        "archived_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, NULL, ?, ?)");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    // At most one of the two ids is set: a case scope leaves the series NULL, a series scope
    // leaves the case NULL, and a standalone scope leaves both NULL.
    const std::optional<std::string> case_id =
        scope.kind == WorkspaceScope::Kind::Case ? std::optional<std::string>(scope.id) : std::nullopt;
    const std::optional<std::string> series_id =
        scope.kind == WorkspaceScope::Kind::CaseSeries ? std::optional<std::string>(scope.id) : std::nullopt;
    // All the binds run, left to right, while the list is built; the loop then reports the first
    // that failed.
    for (auto r : {stmt->bind(1, w.id), stmt->bind(2, w.data_space_id), stmt->bind(3, scope.kind_text()),
                   stmt->bind(4, case_id), stmt->bind(5, series_id), stmt->bind(6, w.title), stmt->bind(7, w.created_at),
                   stmt->bind(8, w.updated_at)})
        if (!r) return std::unexpected(db_error(r.error()));
    if (auto step = stmt->step(); !step) return std::unexpected(db_error(step.error()));
    stmt->reset();

    WorkbenchAuditEvent created;
    created.data_space_id = w.data_space_id;
    created.workspace_id = w.id;
    created.subject_kind = "workspace";
    created.subject_id = w.id;
    created.action = "created";
    created.detail = core::Json::object();
    created.detail["scope_kind"] = std::string(scope.kind_text());
    created.principal_id = std::string(principal_id);
    // By now the workspace row is inserted. If the event fails, the error is returned without
    // undoing that row, which is left to the caller's rollback.
    if (auto ok = record_workbench_audit_event(txn, created); !ok) return std::unexpected(ok.error());
    return w;
}

WorkbenchResult<void> record_workbench_audit_event(db::Connection& conn, const WorkbenchAuditEvent& event) {
    auto stmt = conn.prepare(
        "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
        "detail_json, principal_id, occurred_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return std::unexpected(db_error(stmt.error()));
    const std::string detail = event.detail.dump();
    // The time is read here and not taken from the event, so occurred_at can be slightly later
    // than the workspace's created_at.
    const std::string now = core::now_rfc3339();
    for (auto r : {stmt->bind(1, event.data_space_id), stmt->bind(2, event.workspace_id), stmt->bind(3, event.subject_kind),
                   stmt->bind(4, event.subject_id), stmt->bind(5, event.action), stmt->bind(6, detail),
                   stmt->bind(7, event.principal_id), stmt->bind(8, now)})
        if (!r) return std::unexpected(db_error(r.error()));
    if (auto step = stmt->step(); !step) return std::unexpected(db_error(step.error()));
    stmt->reset();
    return {};
}

}  // namespace qm::workbench
