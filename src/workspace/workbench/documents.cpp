/*
 * Keeps each document twice over: as append-only rows in the version table, and as one document
 * row that carries a copy of the newest body, so that a plain load reads a single row. Both save
 * functions go through store_next_version, which checks the author, the document, the workspace
 * and the revision before it writes. A write is several statements on the caller's connection, and
 * an error can come after the first of them has run. The loads compare scope after reading the
 * row, and the functions at the end turn structured errors into the text a command can answer
 * with.
 */
#include "workspace/workbench/documents.h"

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::workbench {

namespace {

using Error = WorkbenchRepositoryError;

// load_workbench_document_row reads these columns by position, 0 for id to 9 for updated_at, so a
// column added or moved here has to be added or moved there too.
constexpr std::string_view kSelectDocumentRow =
    "SELECT id, data_space_id, workspace_id, title, current_version, current_body, revision, archived_at, "
    "created_at, updated_at FROM workbench_documents WHERE id = ?";

// Takes its strings by value and moves them on, so a caller that is done with a value can hand it
// over without a copy. The subject kind is fixed, which makes subject_id a document id.
WorkbenchAuditEvent document_event(std::string data_space_id, std::string workspace_id, std::string document_id,
                                   std::string principal_id, std::string action, core::Json detail) {
    WorkbenchAuditEvent e;
    e.data_space_id = std::move(data_space_id);
    e.workspace_id = std::move(workspace_id);
    e.subject_kind = "document";
    e.subject_id = std::move(document_id);
    e.action = std::move(action);
    e.detail = std::move(detail);
    e.principal_id = std::move(principal_id);
    return e;
}

// A material recognition draft is saved like any document, but its audit
// detail says that the save touched neither the case facts nor started a
// re-derivation.
WorkbenchResult<bool> is_material_recognition_draft(db::Connection& txn, std::string_view data_space_id,
                                                    std::string_view document_id) {
    // EXISTS gives exactly one row holding 0 or 1, so an ordinary document comes back as false and
    // not as a missing row.
    auto stmt = QM_TRY(from_db(txn.query(
        "SELECT EXISTS (SELECT 1 FROM material_workspace_documents WHERE data_space_id = ? AND document_id = ?)",
        data_space_id, document_id)));
    QM_TRY(from_db(stmt.step_row()));
    return QM_TRY(from_db(stmt.get<int64_t>(0))) != 0;
}

}  // namespace

// An unknown id is an empty optional and not an error, which leaves the choice of error to the
// caller; the error side carries database failures.
WorkbenchResult<std::optional<WorkbenchDocumentRow>> load_workbench_document_row(db::Connection& conn,
                                                                                 std::string_view document_id) {
    auto stmt = QM_TRY(from_db(conn.query(kSelectDocumentRow, std::string(document_id))));
    if (!QM_TRY(from_db(stmt.step()))) return std::optional<WorkbenchDocumentRow>{};
    WorkbenchDocumentRow row;
    row.id = QM_TRY(from_db(stmt.get<std::string>(0)));
    row.data_space_id = QM_TRY(from_db(stmt.get<std::string>(1)));
    row.workspace_id = QM_TRY(from_db(stmt.get<std::string>(2)));
    row.title = QM_TRY(from_db(stmt.get<std::string>(3)));
    row.current_version = QM_TRY(from_db(stmt.get<int64_t>(4)));
    row.current_body = QM_TRY(from_db(stmt.get<std::string>(5)));
    row.revision = QM_TRY(from_db(stmt.get<int64_t>(6)));
    // NULL here means the document is live, so the column is read as an optional and not as a
    // string.
    row.archived_at = QM_TRY(from_db(stmt.get<std::optional<std::string>>(7)));
    row.created_at = QM_TRY(from_db(stmt.get<std::string>(8)));
    row.updated_at = QM_TRY(from_db(stmt.get<std::string>(9)));
    return row;
}

// Parses the stored text into checked ids and times. One malformed id or timestamp fails the whole
// conversion, so a caller never gets a half-filled document.
WorkbenchResult<WorkbenchDocument> document_from_row(const WorkbenchDocumentRow& row) {
    WorkbenchDocument d;
    d.id = QM_TRY(parse_uuid_text(row.id));
    d.data_space_id = QM_TRY(parse_uuid_text(row.data_space_id));
    d.workspace_id = QM_TRY(parse_uuid_text(row.workspace_id));
    if (row.archived_at) d.archived_at = QM_TRY(parse_rfc3339_time(*row.archived_at));
    d.created_at = QM_TRY(parse_rfc3339_time(row.created_at));
    d.updated_at = QM_TRY(parse_rfc3339_time(row.updated_at));
    d.title = row.title;
    d.current_version = row.current_version;
    d.current_body = row.current_body;
    d.revision = row.revision;
    return d;
}

WorkbenchResult<WorkbenchDocument> create_workbench_document(db::Connection& txn,
                                                             const CreateWorkbenchDocumentInput& input) {
    return create_workbench_document_with_id(txn, core::new_uuid_v4(), input);
}

// The id is written as given, with no parse here, while document_from_row parses it again on later
// loads, so the caller has to pass a well-formed one.
WorkbenchResult<WorkbenchDocument> create_workbench_document_with_id(db::Connection& txn, std::string_view id_text,
                                                                     const CreateWorkbenchDocumentInput& input) {
    const std::string id(id_text);
    // Refused before the database is touched. Tabs and ideographic spaces count as blank too, but
    // a title with other text keeps its outer spaces.
    if (core::is_blank(input.title)) return std::unexpected(Error::invalid("文稿标题不能为空"));
    // Checked ahead of the workspace, so when both are unknown the error names the principal.
    QM_TRY(verify_workbench_principal(txn, input.data_space_id, input.principal_id));
    auto workspace = QM_TRY(load_workbench_workspace(txn, input.workspace_id));
    if (!workspace) return std::unexpected(Error::not_found());
    // The workspace was looked up by id alone, so a foreign one is told apart from one that does
    // not exist.
    if (workspace->data_space_id != input.data_space_id) return std::unexpected(Error::cross_data_space());
    if (workspace->archived_at) return std::unexpected(Error::archived());

    // One clock reading serves both time columns and the returned object, so created_at equals
    // updated_at on a new document.
    const core::SystemTime now = core::system_clock_instance().now();
    const std::string now_text = core::format_rfc3339(now);
    // Version 0 has no row in the version table; the first save makes version 1. Revision 1 is the
    // number that first save must pass as its expected revision.
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, current_body, "
        "revision, archived_at, created_at, updated_at) VALUES (?, ?, ?, ?, 0, '', 1, NULL, ?, ?)",
        id, input.data_space_id, input.workspace_id, input.title, now_text, now_text)));
    // The document row is already in place at this point, so a failure here leaves it pending in
    // the transaction until the caller drops it.
    QM_TRY(record_workbench_audit_event(txn, document_event(input.data_space_id, input.workspace_id, id,
                                                            input.principal_id, "created", core::Json::object())));
    // Built from the input and not read back. The body and archived_at keep their empty defaults,
    // which match the '' and NULL just inserted.
    WorkbenchDocument d;
    d.id = id;
    d.data_space_id = input.data_space_id;
    d.workspace_id = input.workspace_id;
    d.title = input.title;
    d.current_version = 0;
    d.revision = 1;
    d.created_at = d.updated_at = now;
    return d;
}

namespace {

// What a save checks of the document it replaces. The stored body is left
// out: a save never needs the text it replaces, and reading it would copy a
// large document once more for nothing.
struct DocumentHeadRow {
    std::string id, data_space_id, workspace_id;
    int64_t current_version = 0, revision = 1;
    std::optional<std::string> archived_at;
};

WorkbenchResult<std::optional<DocumentHeadRow>> load_document_head(db::Connection& conn,
                                                                   std::string_view document_id) {
    // This column list has its own order, 0 to 5, which differs from that of kSelectDocumentRow:
    // current_version is column 3 here and column 4 there.
    auto stmt = QM_TRY(from_db(conn.query(
        "SELECT id, data_space_id, workspace_id, current_version, revision, archived_at FROM workbench_documents "
        "WHERE id = ?",
        document_id)));
    if (!QM_TRY(from_db(stmt.step()))) return std::optional<DocumentHeadRow>{};
    DocumentHeadRow row;
    row.id = QM_TRY(from_db(stmt.get<std::string>(0)));
    row.data_space_id = QM_TRY(from_db(stmt.get<std::string>(1)));
    row.workspace_id = QM_TRY(from_db(stmt.get<std::string>(2)));
    row.current_version = QM_TRY(from_db(stmt.get<int64_t>(3)));
    row.revision = QM_TRY(from_db(stmt.get<int64_t>(4)));
    row.archived_at = QM_TRY(from_db(stmt.get<std::optional<std::string>>(5)));
    return row;
}

// The parts of a save that the caller does not know beforehand: the id as stored, the number given
// and the time taken.
struct StoredVersion {
    std::string document_id;
    int64_t version = 0;
    core::SystemTime created_at;
};

// The body is bound in place, never copied.
WorkbenchResult<StoredVersion> store_next_version(db::Connection& txn, std::string_view data_space_id,
                                                  std::string_view document_id, int64_t expected_revision,
                                                  std::string_view body, std::string_view author_principal_id,
                                                  const std::optional<std::string>& source_run_id,
                                                  const std::optional<std::string>& source_session_id) {
    // The checks from here on run in a fixed order that decides which error wins. With an unknown
    // author and an unknown document, the author is reported.
    QM_TRY(verify_workbench_principal(txn, data_space_id, author_principal_id));
    auto row = QM_TRY(load_document_head(txn, document_id));
    if (!row) return std::unexpected(Error::not_found());
    // Compared before the archived state, so an archived document of another data space answers
    // with the cross-space error.
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    if (row->archived_at) return std::unexpected(Error::archived());
    // The workspace comes from the stored row, because a save names just the document.
    const std::string workspace_id = QM_TRY(parse_uuid_text(row->workspace_id));
    auto workspace = QM_TRY(load_workbench_workspace(txn, workspace_id));
    // The document exists and points to a workspace that does not, so this is damaged data and not
    // a wrong id from the caller.
    if (!workspace) return std::unexpected(Error::corrupt("文稿所属 workspace 缺失"));
    // Archiving a workspace blocks saves to its documents even when they are live themselves.
    if (workspace->archived_at) return std::unexpected(Error::archived());
    // The revisions must be equal, so a number that is ahead conflicts as well: expected 5 against
    // a stored 1 is refused like expected 1 against 2. Coming last, this check lets a stale save
    // of an archived document report the archiving.
    if (expected_revision != row->revision)
        return std::unexpected(Error::revision_conflict(expected_revision, row->revision));

    StoredVersion v;
    v.document_id = row->id;
    // Version and revision are separate counters. The first save of a new document goes from
    // version 0 to 1 and from revision 1 to 2.
    v.version = row->current_version + 1;
    v.created_at = core::system_clock_instance().now();
    const std::string now_text = core::format_rfc3339(v.created_at);

    // The version row goes in first. If its number is already taken, the database refuses the
    // insert and the document row stays as it was.
    QM_TRY(from_db(txn.execute(
        "INSERT INTO workbench_document_versions (document_id, version, body, author_principal_id, source_run_id, "
        "source_session_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        row->id, v.version, body, author_principal_id, source_run_id, source_session_id, now_text)));
    // Repeats the revision check inside the statement, so the row changes only if it still holds
    // the revision read above. The body is bound a second time to keep current_body equal to the
    // newest version row.
    const int64_t changed = QM_TRY(from_db(txn.execute(
        "UPDATE workbench_documents SET current_body = ?, current_version = ?, revision = revision + 1, "
        "updated_at = ? WHERE id = ? AND revision = ?",
        body, v.version, now_text, row->id, expected_revision)));
    // The revision matched a moment ago in the same transaction, so a count other than one is
    // reported as corruption and not as a conflict. The new version row is already inserted by
    // then.
    if (changed != 1) return std::unexpected(Error::corrupt("文稿 compare-and-set 更新失败"));

    const bool draft = QM_TRY(is_material_recognition_draft(txn, data_space_id, row->id));
    // The keys are set in alphabetical order, the order the tests expect in the stored text. An
    // ordinary document leaves out the two draft keys. A draft saved first at revision 1 records
    // revision 2 and version 1.
    core::Json detail = core::Json::object();
    if (draft) detail["case_facts_updated"] = false;
    detail["document_kind"] = draft ? "material_recognition_draft" : "workbench_document";
    if (draft) detail["rederive_status"] = "not_connected";
    // Equal to the stored revision, since the update matched a row at expected_revision and added
    // one.
    detail["revision"] = expected_revision + 1;
    detail["version"] = v.version;
    QM_TRY(record_workbench_audit_event(txn, document_event(std::string(data_space_id), workspace_id, row->id,
                                                            std::string(author_principal_id), "version_saved",
                                                            std::move(detail))));
    return v;
}

}  // namespace

// Copies the body into the result once the save has succeeded, so a refused save costs no copy of
// the text.
WorkbenchResult<WorkbenchDocumentVersion> save_workbench_document_version(
    db::Connection& txn, const SaveWorkbenchDocumentVersionInput& input) {
    auto stored = QM_TRY(store_next_version(txn, input.data_space_id, input.document_id, input.expected_revision,
                                            input.body, input.author_principal_id, input.source_run_id,
                                            input.source_session_id));
    WorkbenchDocumentVersion v;
    v.document_id = std::move(stored.document_id);
    v.version = stored.version;
    v.body = input.body;
    v.author_principal_id = input.author_principal_id;
    v.source_run_id = input.source_run_id;
    v.source_session_id = input.source_session_id;
    v.created_at = stored.created_at;
    return v;
}

// The body view must stay valid until the call returns, since it is bound to two statements.
// Refusals are the same as for the other save, because the checks are shared.
WorkbenchResult<int64_t> save_workbench_document_body(db::Connection& txn, std::string_view data_space_id,
                                                      std::string_view document_id, int64_t expected_revision,
                                                      std::string_view body, std::string_view author_principal_id,
                                                      const std::optional<std::string>& source_run_id,
                                                      const std::optional<std::string>& source_session_id) {
    auto stored = QM_TRY(store_next_version(txn, data_space_id, document_id, expected_revision, body,
                                            author_principal_id, source_run_id, source_session_id));
    return stored.version;
}

// Takes its own connection and holds it until the document is built, so it does not see what a
// caller has written in a transaction still open elsewhere.
WorkbenchResult<WorkbenchDocument> load_workbench_document(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view document_id) {
    auto conn = QM_TRY(from_db(pool.acquire()));
    return load_workbench_document(*conn, data_space_id, document_id);
}

// The scope is checked before the conversion, so a foreign row is refused without its ids and
// times being parsed.
WorkbenchResult<WorkbenchDocument> load_workbench_document(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view document_id) {
    auto row = QM_TRY(load_workbench_document_row(conn, document_id));
    if (!row) return std::unexpected(Error::not_found());
    if (row->data_space_id != data_space_id) return std::unexpected(Error::cross_data_space());
    return document_from_row(*row);
}

// The answer holds for the moment of the read. A workspace archived afterwards is still caught on
// writing, because create and save check it again inside their transaction.
std::expected<WritableWorkspace, std::string> require_writable_workspace(db::Pool& pool,
                                                                         std::string_view data_space_id,
                                                                         std::string_view workspace_id) {
    WritableWorkspace ids;
    // The parsed ids are used in the query and handed back, and an upper-case id comes out in
    // lower case. Callers should go on with the returned ids, since later checks compare text
    // exactly.
    ids.data_space_id = QM_TRY(parse_uuid_field(data_space_id, "data_space_id"));
    ids.workspace_id = QM_TRY(parse_uuid_field(workspace_id, "workspace_id"));
    // The outer optional says whether a row was found and the inner one whether it is archived:
    // empty for no row, a value holding nothing for a live workspace, a value holding a time for
    // an archived one. The lambda lets database errors leave through QM_TRY as such, to be turned
    // into text in one place, and gives the connection back when it ends.
    auto read = [&]() -> db::DbResult<std::optional<std::optional<std::string>>> {
        auto conn = QM_TRY(pool.acquire());
        // The data space is part of the condition, so a foreign workspace gives no row and the
        // same answer as a missing one, unlike in the loads above.
        auto stmt = QM_TRY(conn->query(
            "SELECT data_space_id, archived_at FROM workbench_workspaces WHERE id = ? AND data_space_id = ? LIMIT 1",
            ids.workspace_id, ids.data_space_id));
        if (!QM_TRY(stmt.step())) return std::optional<std::optional<std::string>>{};
        return QM_TRY(stmt.get<std::optional<std::string>>(1));
    };
    auto archived_at = read();
    if (!archived_at) return std::unexpected("读取工作台失败:" + archived_at.error().text());
    if (!*archived_at) return std::unexpected(std::string("工作台不存在或不属于当前 DataSpace"));
    if (**archived_at) return std::unexpected(std::string("工作台已在回收站,不能改动其中的文稿"));
    return ids;
}

namespace {

// Source is a pool or a connection; overload resolution picks the matching
// load_workbench_document, so both public forms share these checks.
template <typename Source>
std::expected<WorkbenchDocument, std::string> workspace_document_from(Source& source, std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id) {
    // Just the document id is parsed. The other two ids are compared as plain text with the stored
    // ones, so they have to arrive in stored form, as require_writable_workspace returns them.
    const std::string id = QM_TRY(parse_uuid_field(document_id, "document_id"));
    auto document = load_workbench_document(source, data_space_id, id);
    // The error kind is lost here; from this point callers have the text alone.
    if (!document) return std::unexpected(document.error().text());
    // The load has settled the data space, so this catches a document of a sibling workspace in
    // the same one.
    if (document->workspace_id != workspace_id) return std::unexpected(std::string("文稿不属于当前工作台"));
    // The document is a named object, so without the move its body would be copied into the
    // result.
    return std::move(*document);
}

}  // namespace

std::expected<WorkbenchDocument, std::string> load_workspace_document(db::Pool& pool, std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id) {
    return workspace_document_from(pool, data_space_id, workspace_id, document_id);
}

std::expected<WorkbenchDocument, std::string> load_workspace_document(db::Connection& conn,
                                                                      std::string_view data_space_id,
                                                                      std::string_view workspace_id,
                                                                      std::string_view document_id) {
    return workspace_document_from(conn, data_space_id, workspace_id, document_id);
}

}  // namespace qm::workbench
