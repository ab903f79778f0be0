/*
 * Keeps the SQLite journal of Base deletions and decides from it whether a Base may still be used.
 * store_result writes the outcome of a deletion into its row; a succeeded row then stays pending
 * until cleanup_deleted_base has removed the local registrations in one transaction.
 * recover_local_cleanup settles rows left over from an interrupted run and repeats pending
 * clean-ups. An in-process mark for the Base token goes along with the rows and is released only
 * when the deletion failed or the clean-up committed. Database errors are logged in detail, while
 * callers get a fixed sentence. The confirmation checks at the end work on plain values and touch
 * no database.
 */
#include "projects/bankruptcy/core/base_deletion.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/error.h"

namespace qm::bankruptcy {

namespace {

// Splits a database error in two: the detail goes to the log under the operation's name, the
// caller receives only the fixed store sentence. One failure therefore leaves two log lines, this
// one and the delete_source_failed line.
std::string fail(std::string_view op, const std::string& detail) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=base_deletion." + std::string(op) +
                                     " error_class=database detail=" + detail);
    return log_delete_source_failure(std::string(kDeletionStoreFailureText));
}

}  // namespace

// False is a normal answer here, not an error: callers take a missing table to mean that no
// deletion is journalled.
std::expected<bool, std::string> base_deletion_table_exists(db::Pool& pool) {
    // Every Feishu call asks, and the schema table is read whole to answer.
    // Once a database file has the table it keeps it (the schema only grows),
    // so each file is asked until it has it; in-memory ones every time.
    static auto* seen_mu = new std::mutex;
    // Paths of database files known to have the table, guarded by seen_mu. Both objects are
    // allocated once and never freed, so they stay usable while other statics are being destroyed
    // at exit.
    static auto* seen = new std::set<std::string>;
    const std::string file = pool.connect_options().path.string();
    // Names such as ":memory:" do not identify one database: two separate databases can share the
    // name, so a remembered yes for one could be wrong for the other.
    const bool memo = !file.empty() && file != ":memory:" && !file.starts_with("file:");
    if (memo) {
        std::lock_guard lock(*seen_mu);
        if (seen->contains(file)) return true;
    }
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fail("schema_exists", conn.error().text()));
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='bankruptcy_base_deletions')");
    if (!q) return std::unexpected(fail("schema_exists", q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(fail("schema_exists", row.error().text()));
    // SELECT EXISTS yields one row holding 0 or 1, so the column decides and not the presence of a
    // row.
    const bool exists = *row && q->column_int64(0) != 0;
    if (exists && memo) {
        // The lock was not held during the query, so two threads may both get here for the same
        // file; inserting a path twice leaves the set unchanged. Only a yes is stored, because a
        // no can still change.
        std::lock_guard lock(*seen_mu);
        seen->insert(file);
    }
    return exists;
}

// Refuses a Base that has at least one unsettled row in this installation. A succeeded row with
// cleanup_pending=1 blocks, the same row with 0 does not, and neither does a failed row with 0. A
// journal that cannot be read also refuses, since nothing then shows that the Base is free.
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
    if (*row && q->column_int64(0) != 0)
        return std::unexpected(log_delete_source_failure(std::string(kDeletionPendingText)));
    return {};
}

// The mutex is not recursive. recover_local_cleanup locks it itself, so a thread that already
// holds it must not call that function.
std::mutex& base_deletion_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Returns the same redacted text it logs, so what the caller passes on and what the log shows
// agree.
std::string log_delete_source_failure(const std::string& reason) {
    std::string text = base::redact_secrets(reason);
    base::append_diagnostic_log_line("[bankruptcy] delete_source_failed reason=" + text);
    return text;
}

// Reads by position. The first four columns are all text, so a query with two of them swapped
// would fill the wrong fields without an error.
db::DbResult<DeleteOperation> delete_operation_of_row(db::Statement& q) {
    DeleteOperation op;
    op.operation_id = QM_TRY(q.get<std::string>(0));
    op.base_token = QM_TRY(q.get<std::string>(1));
    op.account_fingerprint = QM_TRY(q.get<std::string>(2));
    op.state = QM_TRY(q.get<std::string>(3));
    // The task id and the message may be NULL in the table, hence the optionals; the other columns
    // must hold a value.
    op.task_id = QM_TRY(q.get<std::optional<std::string>>(4));
    op.message = QM_TRY(q.get<std::optional<std::string>>(5));
    op.cleanup_pending = QM_TRY(q.get<std::int64_t>(6)) != 0;
    return op;
}

namespace {

std::string refuse(std::string_view sentence) { return log_delete_source_failure(std::string(sentence)); }

std::string store_failure(std::string_view op, const std::string& detail) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=base_deletion." + std::string(op) +
                                     " error_class=database detail=" + detail);
    return refuse(kDeletionStoreFailureText);
}

// Keeps three outcomes apart: a database error, nullopt for no such row, and the row. The
// installation is part of the key, so an operation id of another installation counts as not found.
db::DbResult<std::optional<DeleteOperation>> read_operation(db::Connection& conn, const std::string& installation_id,
                                                            const std::string& operation_id) {
    auto q = QM_TRY(conn.query(
        "SELECT operation_id,base_token,account_fingerprint,state,task_id,message,cleanup_pending FROM "
        "bankruptcy_base_deletions WHERE installation_id=? AND operation_id=?",
        installation_id, operation_id));
    if (!QM_TRY(q.step())) return std::nullopt;
    return QM_TRY(delete_operation_of_row(q));
}

}  // namespace

core::Json delete_operation_json(const DeleteOperation& operation) {
    core::Json j = core::Json::object();
    // An absent value is written as null instead of being left out, so the object has the same
    // keys for every operation.
    const auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    j["operationId"] = operation.operation_id;
    j["baseToken"] = operation.base_token;
    j["accountFingerprint"] = operation.account_fingerprint;
    j["state"] = operation.state;
    j["taskId"] = opt(operation.task_id);
    j["message"] = opt(operation.message);
    j["cleanupPending"] = operation.cleanup_pending;
    return j;
}

// Folds the three outcomes of read_operation into two: a missing row becomes an error with a
// sentence of its own, distinct from the store failure.
std::expected<DeleteOperation, std::string> load_delete_operation(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& operation_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(store_failure("operation", conn.error().text()));
    auto op = read_operation(conn->get(), installation_id, operation_id);
    if (!op) return std::unexpected(store_failure("operation", op.error().text()));
    if (!*op) return std::unexpected(refuse("删除操作不存在。"));
    // The first star opens the expected, the second the optional inside it; both were checked
    // above.
    return std::move(**op);
}

std::expected<void, std::string> store_result(db::Pool& pool, const std::string& installation_id,
                                              const std::string& operation_id, const std::string& state,
                                              const std::string& receipt_json,
                                              const std::optional<std::string>& task_id,
                                              const std::optional<std::string>& message) {
    {
        // The block ends the use of this connection before load_delete_operation below takes one
        // from the same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(store_failure("store_result", conn.error().text()));
        // The pending flag is derived from the state: "succeeded" stores 1, any other state 0. The
        // values are bound in the order of the question marks, so a new column must be added at
        // the same place in both lists.
        if (auto done = conn->get().execute(
                "UPDATE bankruptcy_base_deletions SET state=?,task_id=COALESCE(?,task_id),receipt_json=?,message=?,"
                "cleanup_pending=?,updated_at=? WHERE installation_id=? AND operation_id=?",
                state, task_id, receipt_json, message, std::int64_t{state == "succeeded" ? 1 : 0},
                core::now_rfc3339(), installation_id, operation_id);
            !done)
            return std::unexpected(store_failure("store_result", done.error().text()));
    }
    // Only a failed deletion frees the Base here. After "succeeded" the mark stays until the
    // clean-up commits, and after "unknown" the Base may already be gone. The caller gave just the
    // operation id, so the token is read back from the row; if that read fails, the mark stays.
    if (state != "failed") return {};
    auto op = load_delete_operation(pool, installation_id, operation_id);
    if (!op) return std::unexpected(op.error());
    unmark_base_deleting(op->base_token);
    return {};
}

void cleanup_deleted_base(db::Pool& pool, const std::string& installation_id, const std::string& operation_id) {
    // Set only after the commit. It tells a clean-up that took place from a row that needed none,
    // as the lambda returns true for both.
    std::optional<std::string> token;
    // Each failing step logs its own line; the transaction is dropped unfinished.
    const auto cleanup = [&]() -> bool {
        auto op = load_delete_operation(pool, installation_id, operation_id);
        if (!op) return false;
        // A row in another state, or one already settled, is no failure: nothing is deleted and
        // its message stays as it was.
        if (op->state != "succeeded" || !op->cleanup_pending) return true;
        const auto failed = [](const db::DbError& e) {
            base::append_diagnostic_log_line(
                "[bankruptcy] operation_failed op=base_deletion.cleanup error_class=database detail=" + e.text());
            return false;
        };
        // An immediate transaction takes SQLite's write lock at the start, so no other writer can
        // change the legacy connection between reading it and deleting it below.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return failed(txn.error());
        db::Connection& c = txn->conn();
        for (const char* sql : {"DELETE FROM bankruptcy_joined_bases WHERE installation_id=? AND base_token=?",
                                "DELETE FROM bankruptcy_project_bases WHERE installation_id=? AND base_token=?",
                                "DELETE FROM bankruptcy_sync_targets WHERE installation_id=? AND base_token=?"})
            if (auto done = c.execute(sql, installation_id, op->base_token); !done) return failed(done.error());
        // The config text is copied out and the statement closed before the same connection may
        // delete that row.
        std::optional<std::string> legacy;
        {
            auto q = c.query("SELECT config_json FROM bankruptcy_connections WHERE installation_id=?", installation_id);
            if (!q) return failed(q.error());
            auto row = q->step();
            if (!row) return failed(row.error());
            if (*row) legacy = q->column_text(0);
        }
        if (legacy) {
            // Only the record's link matters here: a row that names the Base
            // goes even when its table bindings would no longer pass.
            auto connection = core::decode_json_text<Connection>(*legacy);
            // A record that does not decode, or a link without a token, gives nullopt, and the row
            // is kept because nothing shows that it names this Base.
            auto legacy_token = connection ? base_token_from_url(connection->base_url) : std::nullopt;
            // The delete also compares the config text just read, so it can only hit the record
            // that was judged.
            if (legacy_token && *legacy_token == op->base_token)
                if (auto done = c.execute("DELETE FROM bankruptcy_connections WHERE installation_id=? AND config_json=?",
                                          installation_id, *legacy);
                    !done)
                    return failed(done.error());
        }
        // Three groups go: reads of this Base, reads stored without a Base token, and
        // project_bases reads of whichever Base. A "workspace" read stored under another token is
        // not matched.
        if (auto done = c.execute(
                "DELETE FROM bankruptcy_read_cache WHERE installation_id=? AND (base_token=? OR base_token='' OR "
                "kind='project_bases')",
                installation_id, op->base_token);
            !done)
            return failed(done.error());
        // The generation rises for every account of the installation, since the deletes above are
        // not limited to one account either.
        if (auto done = c.execute(
                "UPDATE bankruptcy_read_cache_identity SET generation=generation+1 WHERE installation_id=?",
                installation_id);
            !done)
            return failed(done.error());
        // The pending flag is cleared in the same transaction as the deletes, so registrations and
        // flag change together or not at all. Clearing it separately could leave registrations
        // behind that no later run would look for.
        if (auto done = c.execute(
                "UPDATE bankruptcy_base_deletions SET cleanup_pending=0,message=NULL,updated_at=? WHERE "
                "installation_id=? AND operation_id=? AND state='succeeded'",
                core::now_rfc3339(), installation_id, operation_id);
            !done)
            return failed(done.error());
        if (auto done = txn->commit(); !done) return failed(done.error());
        token = op->base_token;
        return true;
    };
    // The message is written by a statement of its own, after the transaction has been dropped;
    // inside it, the message would be rolled back too. Its result is ignored because
    // cleanup_pending=1 alone brings about the retry, and the message only informs.
    if (!cleanup()) {
        base::append_diagnostic_log_line("[bankruptcy] delete_local_cleanup_pending");
        if (auto conn = pool.acquire())
            (void)conn->get().execute(
                "UPDATE bankruptcy_base_deletions SET message=? WHERE installation_id=? AND operation_id=? AND "
                "state='succeeded' AND cleanup_pending=1",
                std::string(kCleanupPendingText), installation_id, operation_id);
        return;
    }
    // The cached reads are dropped before the mark is released, so the mark still stands while old
    // reads of the Base exist.
    if (token) {
        invalidate_bankruptcy_source_cache(*token);
        unmark_base_deleting(*token);
    }
}

// Works in three steps: running rows become unknown, the Bases of unsettled rows are marked, and
// pending clean-ups are repeated. Only the first two can make the call fail; a clean-up that fails
// again just leaves its row pending.
std::expected<void, std::string> recover_local_cleanup(db::Pool& pool, const std::string& installation_id) {
    // A deletion command in progress holds the lock: its journal is its own
    // until it ends, and what it leaves running is then of unknown outcome.
    std::lock_guard lock(base_deletion_lock());
    auto exists = base_deletion_table_exists(pool);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return {};
    // Hides the file's own fail within this function and returns a ready std::unexpected, so each
    // step can return it directly.
    const auto fail = [](const db::DbError& e) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=base_deletion.recover_local_cleanup error_class=database detail=" +
            e.text());
        return std::unexpected(refuse(kDeletionStoreFailureText));
    };
    std::vector<std::string> tokens, operations;
    {
        auto conn = pool.acquire();
        if (!conn) return fail(conn.error());
        db::Connection& c = conn->get();
        // Must come before the token query, which looks for "unknown" and not for "running". A row
        // left running by a stopped process becomes unknown here and is then found and marked
        // below.
        if (auto done = c.execute(
                "UPDATE bankruptcy_base_deletions SET state='unknown',message='删除过程被中断，请查询原删除任务；不能重复"
                "删除。',updated_at=? WHERE installation_id=? AND state='running'",
                core::now_rfc3339(), installation_id);
            !done)
            return fail(done.error());
        // Runs a query with the installation id as its one parameter and appends the first column
        // of each row to out.
        const auto column = [&](const char* sql, std::vector<std::string>& out) -> db::DbResult<void> {
            auto q = QM_TRY(c.query(sql, installation_id));
            while (QM_TRY(q.step())) out.push_back(QM_TRY(q.get<std::string>(0)));
            return {};
        };
        if (auto done = column("SELECT DISTINCT base_token FROM bankruptcy_base_deletions WHERE installation_id=? AND "
                               "(state='unknown' OR cleanup_pending=1)",
                               tokens);
            !done)
            return fail(done.error());
        // Marks live in the process and are lost with it, so they are rebuilt from the journal.
        // This has to precede the clean-ups, which release the mark on success; marking afterwards
        // would block a Base that is already settled.
        for (const std::string& t : tokens) mark_base_deleting(t);
        if (auto done = column("SELECT operation_id FROM bankruptcy_base_deletions WHERE installation_id=? AND "
                               "state='succeeded' AND cleanup_pending=1",
                               operations);
            !done)
            return fail(done.error());
    }
    // Runs after the block above has given its connection back, since each clean-up takes its own
    // from the pool. base_deletion_lock is still held, which is fine because cleanup_deleted_base
    // does not lock it.
    for (const std::string& op : operations) cleanup_deleted_base(pool, installation_id, op);
    return {};
}

std::expected<DeletePreview, std::string> delete_preview_from_json(std::string_view text) {
    auto preview = core::decode_json_text<DeletePreview>(text);
    // The decoder's error goes to the log only; the caller gets the same sentence for every
    // malformed preview.
    if (!preview) {
        log_json_failure("base_deletion.confirm", preview.error());
        return std::unexpected(refuse("删除预览无效，请重新预览。"));
    }
    return std::move(*preview);
}

// Expiry is judged before the title, so an expired preview is reported as expired even when the
// typed text is wrong too.
std::expected<void, std::string> validate_confirmation(const DeletePreview& preview, std::string_view typed,
                                                       core::SystemTime now) {
    auto expiry = core::parse_rfc3339_detailed(preview.expires_at);
    if (!expiry) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=base_deletion.validate_confirmation error_class=format detail=" +
            expiry.error().text());
        return std::unexpected(refuse("删除预览有效期无效，请重新预览。"));
    }
    // Compares in UTC, so an expiry written with an offset works as well. The expiry instant
    // itself already counts as expired.
    if (!(now < expiry->utc)) return std::unexpected(refuse("删除预览已过期，请重新预览。"));
    // Only the ends are trimmed, and the rest must match byte for byte, including case. Blank text
    // is excluded on both sides; otherwise blank input would confirm a preview that has a blank
    // allowed title.
    const std::string_view wanted = core::trim_unicode_whitespace(typed);
    const bool matches = !wanted.empty() && std::ranges::any_of(preview.allowed_titles, [&](const std::string& t) {
        const std::string_view allowed = core::trim_unicode_whitespace(t);
        return !allowed.empty() && allowed == wanted;
    });
    if (!matches) return std::unexpected(refuse("输入的表标题或项目名不一致。"));
    return {};
}

// Both owner tests are needed. Owner against open_id catches a signed-in user who does not own the
// Base; owner against the preview catches a new owner who is signed in and would pass the first
// test.
std::expected<void, std::string> ensure_preview_unchanged(const DeletePreview& preview, const DeleteLiveFacts& live) {
    if (live.in_wiki || live.owner_id != live.open_id || live.account_fingerprint != preview.account_fingerprint ||
        live.owner_id != preview.owner_id || live.title != preview.title)
        return std::unexpected(refuse("飞书账号、所有者、表位置或标题已变化，请重新预览。"));
    return {};
}

}  // namespace qm::bankruptcy
