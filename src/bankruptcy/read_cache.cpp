#include "bankruptcy/read_cache.h"

#include "base/diagnostic_log.h"


namespace qm::bankruptcy {

namespace {

void report(const char* stage, const std::string& detail) {
    base::append_diagnostic_log_line(std::string("[bankruptcy] read_cache_account_cleanup_failed message=") + stage +
                                     ": " + detail);
}

}  // namespace

void bind_read_cache_account(db::Pool& pool, const std::string& installation_id,
                             const std::string& account_fingerprint) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return report("account_begin", txn.error().text());
    auto up = txn->conn().execute(
        "INSERT INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint) VALUES (?,?) "
        "ON CONFLICT(installation_id) DO UPDATE SET account_fingerprint=excluded.account_fingerprint",
        installation_id, account_fingerprint);
    if (!up) return report("account_update", up.error().text());
    auto purge = txn->conn().execute(
        "DELETE FROM bankruptcy_read_cache WHERE installation_id=? AND account_fingerprint<>?", installation_id,
        account_fingerprint);
    if (!purge) return report("account_purge", purge.error().text());
    if (auto c = txn->commit(); !c) return report("account_commit", c.error().text());
}

}  // namespace qm::bankruptcy
