#include "bankruptcy/base_deletion.h"

#include "base/diagnostic_log.h"

namespace qm::bankruptcy {

namespace {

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
    return *row && q->column_int64(0) != 0;
}

std::expected<void, std::string> ensure_base_available(db::Pool& pool, const std::string& installation_id,
                                                       const std::string&, const std::string& base_token) {
    if (base_token.empty()) return {};
    auto exists = base_deletion_table_exists(pool);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail("ensure_base_available", conn.error().text()));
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

}  // namespace qm::bankruptcy
