/*
 * Writes one audit row per call and answers whether a case can take a write. The two functions
 * share only the database: the first hides its failures from the caller, while the second hands
 * them back as text, so a caller can tell an unreadable database from an inactive case.
 */
#include "foundation/db/mcp_write_audit.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::db {

void record_mcp_write_audit(const V5Database& database, const McpWriteAuditRow& row) {
    // The lambda gives QM_TRY a result to return through: a failure at any step leaves the lambda
    // early, skips the commit and lands in `written`, while the outer function returns nothing.
    auto written = [&]() -> DbResult<void> {
        auto txn = QM_TRY(begin_immediate_transaction(database.pool()));
        auto stmt = QM_TRY(txn.conn().prepare(
            "INSERT INTO mcp_write_audit_events (id, data_space_id, case_file_id, op, relative_path, bytes, sha256, "
            "outcome, reason_code, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
        QM_TRY(stmt.bind(1, core::new_uuid_v4()));
        QM_TRY(stmt.bind(2, row.data_space_id));
        QM_TRY(stmt.bind(3, row.case_file_id));
        QM_TRY(stmt.bind(4, row.op));
        QM_TRY(stmt.bind(5, row.relative_path));
        QM_TRY(stmt.bind(6, row.bytes));
        QM_TRY(stmt.bind(7, row.sha256));
        QM_TRY(stmt.bind(8, row.outcome));
        QM_TRY(stmt.bind(9, row.reason_code));
        QM_TRY(stmt.bind(10, core::now_rfc3339()));
        QM_TRY(stmt.run());
        return txn.commit();
    }();
    if (!written) base::append_diagnostic_log_line("[mcp-write] 审计行写入失败：" + written.error().text());
}

std::expected<bool, std::string> require_active_case(const V5Database& database, std::string_view data_space_id,
                                                     std::string_view case_file_id) {
    auto conn = database.acquire();
    // Each failing step gives the same fixed text, so the driver's message does not reach the
    // caller.
    if (!conn) return std::unexpected(std::string("读取案件失败"));
    auto stmt = conn->get().prepare(
        "SELECT count(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL");
    if (!stmt) return std::unexpected(std::string("读取案件失败"));
    if (auto b = stmt->bind_all(case_file_id, data_space_id); !b) return std::unexpected(std::string("读取案件失败"));
    auto step = stmt->step();
    if (!step) return std::unexpected(std::string("读取案件失败"));
    // An archived case, a case of another data space and an unknown id all count 0, hence false
    // and not an error.
    return *step && stmt->column_int64(0) > 0;
}

}  // namespace qm::db
