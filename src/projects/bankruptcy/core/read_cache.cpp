/*
 * Keeps display copies of what was read from Feishu in SQLite and decides when a copy may be
 * stored or must go. A read first takes a generation with begin_read_cache_epoch and later hands
 * it to save_read_cache_entry, which writes only if the identity row still holds that generation
 * and the same account. Invalidation raises the generation and deletes rows, while binding an
 * account changes the fingerprint and deletes other accounts' rows; either way a read already
 * under way loses its right to save. Database failures are logged by stage, and the save,
 * invalidate and bind functions return nothing, so callers carry on without the cache.
 */
#include "projects/bankruptcy/core/read_cache.h"

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

std::string_view cache_kind_stored(CacheKind kind) {
    switch (kind) {
        case CacheKind::Workspace: return "workspace";
        case CacheKind::Collaboration: return "collaboration";
        case CacheKind::ProjectCollaboration: return "project_collaboration";
        case CacheKind::ProjectBases: return "project_bases";
    }
    // Reached only by a value outside the four enumerators, because each case above returns.
    return "workspace";
}

// Matches the camelCase spelling exactly, which differs from the stored one: "projectBases" gives
// ProjectBases, while the stored form "project_bases" gives nullopt.
std::optional<CacheKind> cache_kind_from_json(std::string_view name) {
    if (name == "workspace") return CacheKind::Workspace;
    if (name == "collaboration") return CacheKind::Collaboration;
    if (name == "projectCollaboration") return CacheKind::ProjectCollaboration;
    if (name == "projectBases") return CacheKind::ProjectBases;
    return std::nullopt;
}

// The stage goes to the log only; the returned sentence is the same for every stage, and callers
// with no error channel drop it.
std::string report_read_cache_failure(std::string_view stage) {
    base::append_diagnostic_log_line("[bankruptcy] read_cache_failed stage=" + std::string(stage) +
                                     " error_class=database");
    return "无法读取破产工作台本机快照，请稍后重试。";
}

// False means the tables are not there, which callers treat as a quiet reason to do nothing; an
// error means the question could not be answered and is already logged here.
std::expected<bool, std::string> read_cache_schema_exists(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(report_read_cache_failure("schema"));
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='bankruptcy_read_cache_identity')");
    if (!q) return std::unexpected(report_read_cache_failure("schema"));
    auto row = q->step();
    // SELECT EXISTS yields one row whether or not the table is found, so a missing row is a
    // failure and not a "no".
    if (!row || !*row) return std::unexpected(report_read_cache_failure("schema"));
    return q->column_int64(0) != 0;
}

std::optional<std::int64_t> begin_read_cache_epoch(db::Pool& pool, const std::string& installation_id) {
    auto exists = read_cache_schema_exists(pool);
    // A failed check has logged itself, so both cases end without a further line.
    if (!exists || !*exists) return std::nullopt;
    auto conn = pool.acquire();
    if (!conn) {
        report_read_cache_failure("begin_identity");
        return std::nullopt;
    }
    // Creates the identity row on first use so that the SELECT below has something to find; an
    // existing row keeps its account and generation.
    if (!conn->get().execute("INSERT OR IGNORE INTO bankruptcy_read_cache_identity(installation_id) VALUES (?)",
                             installation_id)) {
        report_read_cache_failure("begin_identity");
        return std::nullopt;
    }
    auto q = conn->get().query("SELECT generation FROM bankruptcy_read_cache_identity WHERE installation_id=?",
                               installation_id);
    if (!q) {
        report_read_cache_failure("begin_epoch");
        return std::nullopt;
    }
    auto row = q->step();
    if (!row || !*row) {
        report_read_cache_failure("begin_epoch");
        return std::nullopt;
    }
    return q->column_int64(0);
}

// The seven selected values become the new row, and the last three parameters are the guard.
// Example: a read takes generation 4, an invalidation moves the row to 5, and the save then
// selects nothing for generation=4 and changes 0 rows. Guard and write share one statement, so no
// invalidation can slip in between. For an existing key only payload and time are replaced.
void save_read_cache_entry(db::Pool& pool, const std::string& installation_id, const std::string& account_fingerprint,
                           const std::string& base_token, CacheKind kind, const std::string& scope_id,
                           const core::Json& payload, std::optional<std::int64_t> generation) {
    if (!generation) return;
    std::string text;
    try {
        text = payload.dump();
    } catch (...) {
        base::append_diagnostic_log_line("[bankruptcy] read_cache_skipped reason=serialization");
        return;
    }
    // The limit counts bytes of serialized text and is inclusive: 8388608 bytes are stored,
    // 8388609 are skipped. A skipped save leaves any earlier row for the key in place.
    if (text.size() > kReadCachePayloadLimit) {
        base::append_diagnostic_log_line("[bankruptcy] read_cache_skipped reason=payload_too_large");
        return;
    }
    auto conn = pool.acquire();
    if (!conn) {
        report_read_cache_failure("save");
        return;
    }
    // One guarded statement: stored only while the identity row still
    // names this account and the generation taken before the read.
    auto changed = conn->get().execute(
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,scope_id,payload_json,"
        "read_at) SELECT ?,?,?,?,?,?,? FROM bankruptcy_read_cache_identity i WHERE i.installation_id=? AND "
        "i.account_fingerprint=? AND i.generation=? ON CONFLICT(installation_id,account_fingerprint,base_token,kind,"
        "scope_id) DO UPDATE SET payload_json=excluded.payload_json,read_at=excluded.read_at",
        installation_id, account_fingerprint, base_token, std::string(cache_kind_stored(kind)), scope_id, text,
        core::now_rfc3339(), installation_id, account_fingerprint, *generation);
    if (!changed) {
        report_read_cache_failure("save");
        return;
    }
    // Zero rows is a normal outcome, not a database error: the identity row is absent, names
    // another account or has moved to another generation.
    if (*changed == 0) base::append_diagnostic_log_line("[bankruptcy] read_cache_skipped reason=scope_changed");
}

// Without a base token all rows of the installation go. With one, rows of that Base go, along with
// rows stored under an empty token and all project_bases rows, whichever Base they carry.
void invalidate_bankruptcy_read_cache_rows(db::Pool& pool, const std::string& installation_id,
                                           const std::optional<std::string>& base_token) {
    auto failed = [](std::string_view stage) {
        report_read_cache_failure(stage);
        base::append_diagnostic_log_line("[bankruptcy] read_cache_invalidation_failed");
    };
    auto exists = read_cache_schema_exists(pool);
    // The schema check has already logged its stage, so only the second line is added here instead
    // of calling the lambda.
    if (!exists) return (void)base::append_diagnostic_log_line("[bankruptcy] read_cache_invalidation_failed");
    if (!*exists) return;
    // The generation bump and the delete commit together; with the delete alone, an older read
    // could put its stale copy back afterwards.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return failed("invalidate_begin");
    if (!txn->conn().execute("UPDATE bankruptcy_read_cache_identity SET generation=generation+1 WHERE installation_id=?",
                             installation_id))
        return failed("invalidate_epoch");
    if (!txn->conn().execute("DELETE FROM bankruptcy_read_cache WHERE installation_id=? AND (? IS NULL OR "
                             "base_token=? OR base_token='' OR kind='project_bases')",
                             installation_id, base_token, base_token))
        return failed("invalidate_rows");
    if (!txn->commit()) return failed("invalidate_commit");
}

void invalidate_bankruptcy_read_cache(db::Pool& pool, const std::string& installation_id,
                                      const std::string& base_token) {
    // Source reads are dropped before the generation rises. In the reverse order, a reader could
    // take the new generation, be served an old source read and store it as current.
    invalidate_bankruptcy_source_cache(base_token);
    invalidate_bankruptcy_read_cache_rows(pool, installation_id, base_token);
}

void bind_read_cache_account(db::Pool& pool, const std::string& installation_id,
                             const std::string& account_fingerprint) {
    auto failed = [](std::string_view stage) {
        const std::string sentence = report_read_cache_failure(stage);
        base::append_diagnostic_log_line("[bankruptcy] read_cache_account_cleanup_failed message=" + sentence);
    };
    auto exists = read_cache_schema_exists(pool);
    if (!exists)
        return (void)base::append_diagnostic_log_line("[bankruptcy] read_cache_account_cleanup_failed message=" +
                                                      exists.error());
    if (!*exists) return;
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return failed("account_begin");
    // The upsert sets only the fingerprint, so an existing generation stays as it is; saves for
    // the previous account are stopped by the fingerprint condition instead.
    if (!txn->conn().execute(
            "INSERT INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint) VALUES (?,?) "
            "ON CONFLICT(installation_id) DO UPDATE SET account_fingerprint=excluded.account_fingerprint",
            installation_id, account_fingerprint))
        return failed("account_update");
    // Binding the same account again deletes none of its own rows.
    if (!txn->conn().execute("DELETE FROM bankruptcy_read_cache WHERE installation_id=? AND account_fingerprint<>?",
                             installation_id, account_fingerprint))
        return failed("account_purge");
    if (!txn->commit()) return failed("account_commit");
}

// A matching fingerprint changes nothing in the cache. An unverified identity clears all rows of
// the installation, since no account can be named; a different account is bound, which purges the
// rows of the others. Both return an error, so the result is not shown.
std::expected<void, std::string> verify_display_identity(db::Pool& pool, const std::string& installation_id,
                                                         const FeishuCliContext& context,
                                                         const std::string& expected_fingerprint) {
    auto folder = create_protected_read_dir();
    // Without the folder no identity check took place, so the cache is left alone.
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user(folder->path(), context, false, false);
    if (!user) {
        reset_account_read_state(account_key(context));
        invalidate_bankruptcy_read_cache_rows(pool, installation_id, std::nullopt);
        base::append_diagnostic_log_line("[bankruptcy] display_result_rejected reason=identity_unverified");
        return std::unexpected(user.error().text());
    }
    if (user->account_fingerprint == expected_fingerprint) return {};
    reset_account_read_state(account_key(context));
    bind_read_cache_account(pool, installation_id, user->account_fingerprint);
    base::append_diagnostic_log_line("[bankruptcy] display_result_rejected reason=account_changed");
    return std::unexpected(std::string("飞书账号已变化，请重新读取。"));
}

std::expected<std::string, std::string> check_identity_and_bind(const FeishuCliContext& context, db::Pool* pool,
                                                                const std::string& installation_id) {
    auto user = check_feishu_identity_with_retry(context);
    // The diag ("timeout_secs=45", …) is for the log only.
    if (!user) return std::unexpected(user.error().text());
    // A null pool means check only. A failed bind is logged inside the call and does not stop the
    // fingerprint from being returned.
    if (pool != nullptr) bind_read_cache_account(*pool, installation_id, user->account_fingerprint);
    return user->account_fingerprint;
}

}  // namespace qm::bankruptcy
