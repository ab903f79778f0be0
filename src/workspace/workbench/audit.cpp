/*
 * Writes audit rows and looks up the principals that workbench writes are attributed to.
 * Everything runs on the connection the caller passes in, and nothing here begins or commits a
 * transaction. Database errors are wrapped as Database, while a principal that does not fit gets a
 * kind of its own.
 */
#include "workspace/workbench/audit.h"

#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "workspace/workbench/records.h"

namespace qm::workbench {

WorkbenchResult<void> record_workbench_audit_event(db::Connection& txn, const WorkbenchAuditEvent& event) {
    // Keys in byte order whatever order the writer built the detail in, so
    // the stored text of one detail is always the same.
    const std::string detail = core::canonical_json_text(event.detail);
    // The subject kind is not checked here: one the table's CHECK refuses comes back as a Database
    // error. The caller must then give up its transaction, or the change would be kept without its
    // entry.
    auto inserted = txn.execute(
        "INSERT INTO workbench_audit_events (data_space_id, workspace_id, subject_kind, subject_id, action, "
        "detail_json, principal_id, occurred_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        event.data_space_id, event.workspace_id, event.subject_kind, event.subject_id, event.action, detail,
        event.principal_id, core::now_rfc3339());
    if (!inserted) return std::unexpected(WorkbenchRepositoryError::database(inserted.error()));
    return {};
}

WorkbenchResult<void> verify_workbench_principal(db::Connection& conn, std::string_view data_space_id,
                                                 std::string_view principal_id) {
    // Looks up by id alone and compares the data space afterwards, so that an unknown principal
    // and one of another data space get different errors.
    auto stmt = QM_TRY(from_db(conn.query("SELECT data_space_id FROM execution_principals WHERE id = ?",
                                          std::string(principal_id))));
    const bool found = QM_TRY(from_db(stmt.step()));
    if (!found) return std::unexpected(WorkbenchRepositoryError::invalid("principal 不存在"));
    const std::string stored = QM_TRY(from_db(stmt.get<std::string>(0)));
    if (stored != data_space_id) return std::unexpected(WorkbenchRepositoryError::cross_data_space());
    return {};
}

WorkbenchResult<std::string> first_principal_of_data_space(db::Connection& conn, std::string_view data_space_id) {
    // The id settles equal times, so repeated calls choose the same principal.
    auto stmt = QM_TRY(from_db(conn.query(
        "SELECT id FROM execution_principals WHERE data_space_id = ? ORDER BY created_at, id LIMIT 1",
        std::string(data_space_id))));
    const bool found = QM_TRY(from_db(stmt.step()));
    if (!found) return std::unexpected(WorkbenchRepositoryError::corrupt("DataSpace 缺少本地 principal"));
    const std::string id = QM_TRY(from_db(stmt.get<std::string>(0)));
    return parse_uuid_text(id);
}

}  // namespace qm::workbench
