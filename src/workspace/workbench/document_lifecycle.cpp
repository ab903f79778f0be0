/*
 * Renames and archives workspace documents, writing the row change and its audit event in one
 * transaction. The two commands that take a pool first pass the writable-workspace gate, load the
 * document and resolve the principal, and only then begin an immediate transaction.
 * archive_workbench_document instead works inside a transaction its caller opens and commits. An
 * error returns before the commit, so the update and the event are stored together or not at all.
 * Repository errors stay typed inside and become text at the command boundary.
 */
#include "workspace/workbench/document_lifecycle.h"

#include <vector>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspace_rules.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// Turns a typed repository result into the commands' text result, so that QM_TRY can return its
// error directly. A void result has no value to move out, hence the compile-time branch.
template <class T>
std::expected<T, std::string> as_text(WorkbenchResult<T> r) {
    if (!r) return std::unexpected(r.error().text());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

std::expected<void, std::string> fail(const Error& e) { return std::unexpected(e.text()); }

// The title rule shared with workspaces and conversations, with the
// document's own answer.
std::expected<std::string, std::string> checked_title(std::string_view raw) {
    // The title handed back is the one to store and count, not the raw input: " 起诉状 " comes back
    // as "起诉状".
    auto title = title_within_rule(raw);
    if (!title) return std::unexpected(Error::invalid("文稿标题无效（须为 1–80 个字符且不含控制字符）").text());
    return std::move(*title);
}

}  // namespace

namespace {

// Takes the list by value, so a caller that passes its own variable still has it afterwards. None
// and several give the same answer, and front() relies on the size check before it. The id must
// also parse as a UUID.
std::expected<std::string, std::string> single_principal_of(db::DbResult<std::vector<std::string>> ids) {
    if (!ids) return std::unexpected(std::string("读取 execution principal 失败"));
    if (ids->size() != 1) return std::unexpected(std::string("当前 DataSpace principal 不唯一或缺失,宿主命令 fail-closed"));
    return parse_uuid_field(ids->front(), "principal_id");
}

}  // namespace

std::expected<std::string, std::string> resolve_single_principal(db::Pool& pool, std::string_view data_space_id) {
    return single_principal_of(db::read_data_space_principals(pool, data_space_id));
}

std::expected<std::string, std::string> resolve_single_principal(db::Connection& conn, std::string_view data_space_id) {
    auto ids = db::read_data_space_principals(conn, data_space_id);
    // Used only for its checks, on a copy of the list; the id returned below is moved out of the
    // original and so keeps its stored spelling.
    QM_TRY(single_principal_of(ids));
    return std::move(ids->front());
}

// Reads the document before the transaction and checks everything again inside it, because another
// writer can act between the two. The revision from the first read decides whether that happened.
std::expected<void, std::string> rename_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view document_id, std::string_view title) {
    const WritableWorkspace ids = QM_TRY(require_writable_workspace(pool, data_space_id, workspace_id));
    const WorkbenchDocument document =
        QM_TRY(load_workspace_document(pool, ids.data_space_id, ids.workspace_id, document_id));
    // Read before the write lock is held. If this is 1 and another change commits revision 2
    // before the transaction begins, the check below answers a conflict between 1 and 2 and does
    // not overwrite that change.
    const int64_t expected = document.revision;
    const std::string principal = QM_TRY(resolve_single_principal(pool, ids.data_space_id));
    // The write lock is taken here, so the rows checked below cannot change before the update.
    // From this point all work goes through `c`; a call on the pool would need a second connection
    // while this one is held.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始重命名文稿事务失败:" + txn.error().text());
    db::Connection& c = txn->conn();

    // Comes after the gate and the document load, so a blank title for a document in an archived
    // workspace is answered with the workspace's error.
    const std::string stored_title = QM_TRY(checked_title(title));
    // The principal was resolved before the lock, so it is verified again on this connection.
    QM_TRY(as_text(verify_workbench_principal(c, ids.data_space_id, principal)));
    auto row = QM_TRY(as_text(load_workbench_document_row(c, document.id)));
    if (!row) return fail(Error::not_found());
    if (row->data_space_id != ids.data_space_id || row->workspace_id != ids.workspace_id)
        return fail(Error::cross_data_space());
    // Tested before the revision, so a document archived since the first read is reported as
    // archived and not as a conflict.
    if (row->archived_at) return fail(Error::archived());
    // The gate ran outside the transaction; the workspace may have been archived or removed since,
    // so it is loaded again.
    auto workspace = QM_TRY(as_text(load_workbench_workspace(c, ids.workspace_id)));
    if (!workspace) return fail(Error::not_found());
    if (workspace->data_space_id != ids.data_space_id) return fail(Error::cross_data_space());
    if (workspace->archived_at) return fail(Error::archived());
    if (row->revision != expected) return fail(Error::revision_conflict(expected, row->revision));

    const std::string now = core::now_rfc3339();
    // The WHERE clause repeats the conditions checked above. Because it pins the old revision,
    // `revision + 1` in SQL and `expected + 1` below are the same number.
    auto changed = c.execute(
        "UPDATE workbench_documents SET title = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND "
        "workspace_id = ? AND data_space_id = ? AND revision = ? AND archived_at IS NULL",
        stored_title, now, document.id, ids.workspace_id, ids.data_space_id, expected);
    if (!changed) return fail(Error::database(changed.error()));
    // Zero rows means a condition no longer held, and it is answered as a conflict.
    if (*changed != 1) return fail(Error::revision_conflict(expected, row->revision));

    WorkbenchAuditEvent e;
    e.data_space_id = ids.data_space_id;
    e.workspace_id = ids.workspace_id;
    e.subject_kind = "document";
    e.subject_id = document.id;
    e.action = "renamed";
    // Counts Unicode scalars, not bytes: three Chinese characters give 3. The event holds the
    // length and new revision, not the title itself.
    e.detail = core::Json{{"title_chars", core::count_scalars(stored_title)}, {"revision", expected + 1}};
    e.principal_id = principal;
    // Recorded before the commit, so a failed event also stops the rename.
    QM_TRY(as_text(record_workbench_audit_event(c, e)));

    // Rebuilds the row as it now stands and converts it the way a loaded one would be. Only the
    // error matters: a row that does not convert is refused while the update can still be dropped.
    WorkbenchDocumentRow renamed = *row;
    renamed.title = stored_title;
    renamed.revision = expected + 1;
    renamed.updated_at = now;
    QM_TRY(as_text(document_from_row(renamed)));
    if (auto done = txn->commit(); !done) return std::unexpected("提交重命名文稿失败:" + done.error().text());
    return {};
}

// Checks run from principal to document, scope, archive state and revision, and the first failure
// decides the answer. An already archived document is therefore reported as such even when the
// expected revision is stale.
WorkbenchResult<void> archive_workbench_document(db::Connection& txn, std::string_view data_space_id,
                                                 std::string_view principal_id, std::string_view document_id,
                                                 int64_t expected_revision) {
    QM_TRY(verify_workbench_principal(txn, data_space_id, principal_id));
    auto row = QM_TRY(load_workbench_document_row(txn, document_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    if (row->archived_at) return std::unexpected(Error::archived());
    if (row->revision != expected_revision)
        return std::unexpected(Error::revision_conflict(expected_revision, row->revision));
    const std::string workspace_id = QM_TRY(parse_uuid_text(row->workspace_id));
    // The workspace must still be there, but a document of an archived workspace is archived all the same.
    auto workspace = QM_TRY(load_workbench_workspace(txn, workspace_id));
    // A missing workspace is called corruption and not "not found", because the document row still
    // refers to it.
    if (!workspace) return std::unexpected(Error::corrupt("文稿所属 workspace 缺失"));
    if (workspace->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());

    const std::string now = core::now_rfc3339();
    // Raising the revision makes a rename or archive that still holds the old number fail. Both
    // time columns get the same `now`.
    const int64_t changed = QM_TRY(from_db(txn.execute(
        "UPDATE workbench_documents SET archived_at = ?, updated_at = ?, revision = revision + 1 WHERE id = ? AND "
        "data_space_id = ? AND revision = ? AND archived_at IS NULL",
        now, now, row->id, std::string(data_space_id), expected_revision)));
    if (changed != 1) return std::unexpected(Error::revision_conflict(expected_revision, row->revision));

    WorkbenchAuditEvent e;
    e.data_space_id = std::string(data_space_id);
    e.workspace_id = workspace_id;
    e.subject_kind = "document";
    e.subject_id = row->id;
    e.action = "archived";
    e.detail = core::Json{{"revision", expected_revision + 1}};
    e.principal_id = std::string(principal_id);
    // The update has already run in the caller's transaction, so if this fails the caller must not
    // commit.
    return record_workbench_audit_event(txn, e);
}

std::expected<void, std::string> archive_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                            std::string_view workspace_id,
                                                            std::string_view document_id) {
    const WritableWorkspace ids = QM_TRY(require_writable_workspace(pool, data_space_id, workspace_id));
    // The loaded document is dropped; the call is here for its error. A wrong or foreign document
    // id is refused before the principal is looked up and before the write lock is taken.
    QM_TRY(load_workspace_document(pool, ids.data_space_id, ids.workspace_id, document_id));
    const std::string principal = QM_TRY(resolve_single_principal(pool, ids.data_space_id));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected("开始删除文稿事务失败:" + txn.error().text());

    // Read again under the write lock, on the transaction's connection: the
    // revision seen here is the one the update requires.
    const WorkbenchDocument document =
        QM_TRY(load_workspace_document(txn->conn(), ids.data_space_id, ids.workspace_id, document_id));
    // Gives the command's own wording; without it, the call below would answer the general
    // archived text.
    if (document.archived_at) return std::unexpected(std::string("该文稿已在回收站"));
    QM_TRY(as_text(archive_workbench_document(txn->conn(), ids.data_space_id, principal, document.id, document.revision)));
    if (auto done = txn->commit(); !done) return std::unexpected("提交删除文稿失败:" + done.error().text());
    return {};
}

}  // namespace qm::workbench
