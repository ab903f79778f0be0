/*
 * Keeps a Base out of use while its deletion is recorded as open, and removes the local rows once
 * the deletion has succeeded. Both sides meet in the bankruptcy_base_deletions table:
 * ensure_base_available refuses on the state and cleanup_pending columns, and cleanup_deleted_base
 * clears cleanup_pending when its work is committed. Database errors go to the diagnostic log in
 * detail. The guard's callers get a fixed text instead, while a failed clean-up leaves its message
 * in the row.
 */
#include "bankruptcy/base_deletion.h"

#include "base/diagnostic_log.h"
#include "core/time.h"

namespace qm::bankruptcy {

namespace {

// Splits a failure in two: the database detail goes to the log under the given op, and the caller
// gets only the fixed text.
std::string fail(std::string_view op, const std::string& detail) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=base_deletion." + std::string(op) +
                                     " error_class=database detail=" + detail);
    return std::string(kDeletionStoreFailureText);
}

}  // namespace

std::expected<bool, std::string> base_deletion_table_exists(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail("schema_exists", conn.error().text()));
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='bankruptcy_base_deletions')");
    if (!q) return std::unexpected(fail("schema_exists", q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(fail("schema_exists", row.error().text()));
    // SELECT EXISTS yields a row holding 0 or 1 even when nothing matches, so the column value
    // decides, not the presence of a row.
    return *row && q->column_int64(0) != 0;
}

// Success means the Base may be used. A database error also refuses, so an unreadable journal
// never counts as permission.
std::expected<void, std::string> ensure_base_available(db::Pool& pool, const std::string& installation_id,
                                                       const std::string&, const std::string& base_token) {
    if (base_token.empty()) return {};
    auto exists = base_deletion_table_exists(pool);
    if (!exists) return std::unexpected(exists.error());
    // Without the table no deletion can have been recorded, so the Base passes; querying it anyway
    // would turn this case into an error.
    if (!*exists) return {};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail("ensure_base_available", conn.error().text()));
    // A row with state 'succeeded' and cleanup_pending=1 still blocks; once cleanup_pending is 0
    // the same row lets the Base through. 'running' and 'unknown' block whatever the flag says.
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM bankruptcy_base_deletions WHERE installation_id=? AND base_token=? AND "
        "(state IN ('running','unknown') OR cleanup_pending=1))",
        installation_id, base_token);
    if (!q) return std::unexpected(fail("ensure_base_available", q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(fail("ensure_base_available", row.error().text()));
    if (*row && q->column_int64(0) != 0) return std::unexpected(std::string(kDeletionPendingText));
    return {};
}

// The functions here do not take this lock themselves; holding it is up to the caller.
std::mutex& base_deletion_lock() {
    // Allocated once and never freed, so the mutex stays valid for code that still runs during
    // static destruction at exit.
    static auto* lock = new std::mutex;
    return *lock;
}

std::string log_delete_source_failure(const std::string& reason) {
    std::string text = base::redacted_ref(reason);
    base::append_diagnostic_log_line("[bankruptcy] delete_source_failed reason=" + text);
    return text;
}

// Can be called again for the same operation: the row is selected only while cleanup_pending is 1,
// so a repeat after success finds nothing to do.
void cleanup_deleted_base(db::Pool& pool, const std::string& installation_id, const std::string& operation_id) {
    const auto cleanup = [&]() -> db::DbResult<void> {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(txn.error());
        // The token is copied out so that the query can end with the inner block, before the
        // deletes and the commit run on the same connection.
        std::optional<std::string> token;
        {
            auto q = txn->conn().query(
                "SELECT base_token FROM bankruptcy_base_deletions WHERE installation_id=? AND operation_id=? AND "
                "state='succeeded' AND cleanup_pending=1",
                installation_id, operation_id);
            if (!q) return std::unexpected(q.error());
            auto row = q->step();
            if (!row) return std::unexpected(row.error());
            if (*row) token = q->column_text(0);
        }
        // No matching row means the operation is not recorded as succeeded or is already cleaned
        // up; nothing has been changed, so there is nothing to commit.
        if (!token) return {};
        for (const char* sql : {"DELETE FROM bankruptcy_joined_bases WHERE installation_id=? AND base_token=?",
                                "DELETE FROM bankruptcy_project_bases WHERE installation_id=? AND base_token=?",
                                "DELETE FROM bankruptcy_read_cache WHERE installation_id=? AND base_token=?"})
            if (auto done = txn->conn().execute(sql, installation_id, *token); !done)
                return std::unexpected(done.error());
        // The generation is kept per installation, not per Base, so this step also moves it for
        // the installation's other Bases.
        if (auto done = txn->conn().execute(
                "UPDATE bankruptcy_read_cache_identity SET generation=generation+1 WHERE installation_id=?",
                installation_id);
            !done)
            return std::unexpected(done.error());
        // Cleared in the same transaction as the deletes, so the guard opens only if the local
        // rows are gone too.
        if (auto done = txn->conn().execute(
                "UPDATE bankruptcy_base_deletions SET cleanup_pending=0,updated_at=? WHERE installation_id=? AND "
                "operation_id=?",
                core::now_rfc3339(), installation_id, operation_id);
            !done)
            return std::unexpected(done.error());
        return txn->commit();
    };
    if (auto done = cleanup(); !done) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=base_deletion.cleanup error_class=database detail=" + done.error().text());
        // The message is written outside the failed transaction, which would otherwise take it
        // along. cleanup_pending is left alone, so the Base stays blocked, and a failure of this
        // update is ignored.
        if (auto conn = pool.acquire())
            (void)conn->get().execute(
                "UPDATE bankruptcy_base_deletions SET message=? WHERE installation_id=? AND operation_id=?",
                std::string("飞书表已删除，本机收尾尚未完成；下次进入将自动重试，不会再次删除飞书表。"), installation_id,
                operation_id);
    }
}

}  // namespace qm::bankruptcy
