// The business database: its pools, the once-per-file integrity check, write
// transactions and the start-up open.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/base/paths.h"
#include "foundation/core/cancel.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::db {

// The error of the opens, the integrity check and the start-up bootstrap:
// a fixed prefix followed directly by the inner text. Callers tell failures
// apart by substrings of text().
struct V5BootstrapError {
    enum class Kind {
        PathValidation,          // "v5 路径校验失败：…"
        Database,                // "v5 数据库失败：…"
        Migration,               // "v5 migrations 失败：…"
        SkillsBootstrap,         // "v5 内置技能 bootstrap 失败：…"
        ProcedureTypeBootstrap,  // "v5 程序类型 bootstrap 失败：…"
        Integrity,               // "v5 数据库完整性检查失败：…"
        InstallationId,          // "installation_id 不是 UUID v4：…"
        SchemaDamage,            // "v5 数据库 schema 损坏：…"
    };
    Kind kind;
    std::string inner;

    std::string text() const;
    static V5BootstrapError database(const DbError& e) { return {Kind::Database, e.text()}; }
};

// The business pool as the program holds it: a cheap handle, copies share
// the one pool.
class V5Database {
public:
    explicit V5Database(Pool pool) : pool_(std::make_shared<Pool>(std::move(pool))) {}
    Pool& pool() const { return *pool_; }
    DbResult<PooledConnection> acquire(const core::CancelToken& cancel = uncancelled()) const {
        return pool_->acquire(cancel);
    }

private:
    std::shared_ptr<Pool> pool_;
};

// Read-write, created when missing; WAL, foreign keys on, synchronous FULL
// (sent in that order); 30 s busy timeout; 100 cached statements.
ConnectOptions business_connect_options(const std::filesystem::path& database_path);
// Read-only, never created; foreign keys on; 30 s busy timeout.
ConnectOptions read_only_connect_options(const std::filesystem::path& database_path);
// At most 5 (read-only: 3) connections, none kept, 30 s acquire timeout,
// 600 s idle, 1,800 s lifetime, tested before they are handed out; the SQL
// functions registered on every new connection.
PoolOptions business_pool_options();
PoolOptions read_only_pool_options();

// Opens a pool on the business database; the SQL functions are registered on
// every new connection whatever `options.setup` says.
DbResult<V5Database> open_business_pool(ConnectOptions connect, PoolOptions options = business_pool_options());

// The waits of the opens below; the defaults are the production values.
struct OpenLimits {
    std::chrono::milliseconds busy_timeout{30'000};
    std::chrono::milliseconds acquire_timeout{30'000};
};

// A fresh read-only pool on the layout's database file, integrity-checked.
// The file is never created: a missing one is SchemaDamage
// "v5 read-only database is missing".
std::expected<Pool, V5BootstrapError> open_business_database_read_only(const base::V5Paths& paths,
                                                                        const OpenLimits& limits = {});

// Runs "PRAGMA quick_check" on `pool` unless it has already passed for this
// path in this process. Only the exact text "ok" passes; a failure is not
// remembered, so the next caller runs the check again. Concurrent callers for
// one path run it once. Paths are compared component by component.
std::expected<void, V5BootstrapError> check_integrity_once(const std::filesystem::path& database_path, Pool& pool);

// The first column of the quick check's first row, as text.
DbResult<std::string> run_quick_check(Pool& pool);

// Replaces the quick check process-wide while it lives, so tests can supply
// its answer. Not for production code.
class ScopedQuickCheckRunner {
public:
    using Runner = std::function<DbResult<std::string>(Pool&)>;
    explicit ScopedQuickCheckRunner(Runner runner);
    ~ScopedQuickCheckRunner();
    ScopedQuickCheckRunner(const ScopedQuickCheckRunner&) = delete;
    ScopedQuickCheckRunner& operator=(const ScopedQuickCheckRunner&) = delete;

private:
    Runner previous_;
};

// One pooled connection on which "BEGIN IMMEDIATE" succeeded. commit() ends
// it; dropped without a commit it is rolled back before the connection is
// used again.
class WriteTxn {
public:
    WriteTxn(WriteTxn&&) noexcept;
    WriteTxn& operator=(WriteTxn&&) noexcept;
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    ~WriteTxn();

    Connection& conn() { return conn_.get(); }
    Connection& operator*() { return conn_.get(); }
    Connection* operator->() { return &conn_.get(); }

    // "COMMIT"; on success the connection goes back to the pool, or, while
    // statements made from it are still held, when this object is dropped.
    // After a failed commit the transaction is still this object's to drop.
    DbResult<void> commit();

private:
    friend DbResult<WriteTxn> begin_immediate_transaction(Pool&, const core::CancelToken&);
    friend DbResult<WriteTxn> begin_immediate_transaction_on(Pool&, ConnectionKey, const core::CancelToken&);
    friend DbResult<WriteTxn> begin_unsynced_transaction(Pool&, const core::CancelToken&);
    WriteTxn(PooledConnection&& conn, std::thread::id owner);
    void finish();
    void restore_full_sync();

    PooledConnection conn_;
    std::thread::id owner_;
    bool active_ = false;
    bool unsynced_ = false;
};

// Every write transaction starts here. The driver error is returned as it is
// ("database is locked" after the busy timeout, the pool's timeout text, ...).
// Opening a second one on a thread that already holds one is a bug (it would
// wait for its own lock): an assertion in debug builds, a logged error otherwise.
DbResult<WriteTxn> begin_immediate_transaction(Pool& pool,
                                               const core::CancelToken& cancel = uncancelled());
inline DbResult<WriteTxn> begin_immediate_transaction(const V5Database& db,
                                                      const core::CancelToken& cancel = uncancelled()) {
    return begin_immediate_transaction(db.pool(), cancel);
}
// As begin_immediate_transaction, on the connection named by `preferred`
// when it is idle (a writer that keeps its connection keeps its page cache).
DbResult<WriteTxn> begin_immediate_transaction_on(Pool& pool, ConnectionKey preferred,
                                                  const core::CancelToken& cancel = uncancelled());
// As begin_immediate_transaction, but its commit is not flushed to the disk
// on its own: it survives the process being killed at once, and reaches the
// disk with the next flushed commit of the database, since the write-ahead
// log is written and flushed in order. Only for a step whose loss in a power
// cut is harmless as long as no flushed step has followed it.
DbResult<WriteTxn> begin_unsynced_transaction(Pool& pool, const core::CancelToken& cancel = uncancelled());
inline DbResult<WriteTxn> begin_unsynced_transaction(const V5Database& db,
                                                     const core::CancelToken& cancel = uncancelled()) {
    return begin_unsynced_transaction(db.pool(), cancel);
}
bool current_thread_holds_write_transaction();

// The start-up's recoveries (what a background worker takes back from an
// earlier process before its first round) take turns here, one at a time.
// Each is a write transaction, and a write transaction holds its connection
// while it waits for the write lock: side by side they would make the pool
// open a connection for each, and the pool keeps an opened connection (its
// parsed schema and page cache) for its whole idle time. One after another
// they share one. Work that waits here must not wait for another worker's
// turn.
void run_in_startup_lane(const std::function<void()>& work);

// A database whose main file is missing or empty while its "-wal" beside it
// still holds data: SQLite would start an empty database and drop that WAL.
// The refusal names both files and the folder; nothing is created or removed.
std::expected<void, std::string> refuse_wal_without_its_database(const std::filesystem::path& database_path);

// Makes the business database usable at start-up: prepares and checks the
// folders, refuses a WAL left without its main file, opens the business pool, then (once the schema steps have run)
// checks the file's integrity. On failure the pool opened so far is closed.
std::expected<V5Database, V5BootstrapError> open_v5_pool(const base::V5Paths& paths, const OpenLimits& limits = {});

}  // namespace qm::db
