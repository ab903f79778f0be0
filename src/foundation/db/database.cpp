#include "foundation/db/database.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/base/variant.h"
#include "foundation/db/migrate.h"
#include "foundation/db/repairs.h"
#include "foundation/db/schema_snapshot.h"
#include "foundation/db/sql_functions.h"

namespace qm::db {

namespace fs = std::filesystem;

// --- V5BootstrapError --------------------------------------------------------------

std::string V5BootstrapError::text() const {
    std::string_view prefix;
    switch (kind) {
        case Kind::PathValidation: prefix = "v5 路径校验失败："; break;
        case Kind::Database: prefix = "v5 数据库失败："; break;
        case Kind::Migration: prefix = "v5 migrations 失败："; break;
        case Kind::SkillsBootstrap: prefix = "v5 内置技能 bootstrap 失败："; break;
        case Kind::ProcedureTypeBootstrap: prefix = "v5 程序类型 bootstrap 失败："; break;
        case Kind::Integrity: prefix = "v5 数据库完整性检查失败："; break;
        case Kind::InstallationId: prefix = "installation_id 不是 UUID v4："; break;
        case Kind::SchemaDamage: prefix = "v5 数据库 schema 损坏："; break;
    }
    std::string out(prefix);
    out += inner;
    return out;
}

// --- connection settings -------------------------------------------------------------

ConnectOptions business_connect_options(const fs::path& database_path) {
    ConnectOptions o;
    o.path = database_path;
    o.mode = OpenMode{.read_only = false, .create = true};
    o.busy_timeout = std::chrono::milliseconds(30'000);
    o.pragmas = {{"journal_mode", "WAL"}, {"foreign_keys", "ON"}, {"synchronous", "FULL"}};
    o.statement_cache_capacity = 100;
    return o;
}

ConnectOptions read_only_connect_options(const fs::path& database_path) {
    ConnectOptions o;
    o.path = database_path;
    o.mode = OpenMode{.read_only = true, .create = false};
    o.busy_timeout = std::chrono::milliseconds(30'000);
    o.pragmas = {{"foreign_keys", "ON"}};
    o.statement_cache_capacity = 100;
    return o;
}

PoolOptions business_pool_options() {
    PoolOptions o;
    o.max_connections = 5;
    o.min_connections = 0;
    o.acquire_timeout = std::chrono::seconds(30);
    o.idle_timeout = std::chrono::seconds(600);
    o.max_lifetime = std::chrono::seconds(1800);
    o.test_before_acquire = true;
    o.setup = register_sqlite_functions;
    return o;
}

PoolOptions read_only_pool_options() {
    PoolOptions o = business_pool_options();
    o.max_connections = 3;
    return o;
}

DbResult<V5Database> open_business_pool(ConnectOptions connect, PoolOptions options) {
    options.setup = register_sqlite_functions;
    auto pool = Pool::open(std::move(connect), std::move(options));
    if (!pool) return std::unexpected(std::move(pool).error());
    return V5Database(std::move(*pool));
}

// --- integrity check -------------------------------------------------------------------

namespace {

// A path as the registry compares it: its components, without empty ones
// (repeated or trailing separators) and ".", with a leading "/" for an
// absolute path. Nothing else is normalised ("..", links and case stay).
std::vector<std::string> registry_key(const fs::path& path) {
    std::vector<std::string> parts;
    const std::string& s = path.native();
    if (!s.empty() && s.front() == '/') parts.emplace_back("/");
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t j = std::min(s.find('/', i), s.size());
        const std::string_view part(s.data() + i, j - i);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

struct IntegrityCell {
    std::mutex init;                // one check of this path at a time
    std::atomic<bool> passed{false};
};

struct IntegrityRegistry {
    std::mutex mu;
    std::map<std::vector<std::string>, std::shared_ptr<IntegrityCell>> cells;
};

// Process-wide and never destroyed, so no check can outlive it at exit.
IntegrityRegistry& integrity_registry() {
    static auto* registry = new IntegrityRegistry();
    return *registry;
}

std::mutex& quick_check_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}

ScopedQuickCheckRunner::Runner& quick_check_override() {
    static auto* runner = new ScopedQuickCheckRunner::Runner();
    return *runner;
}

DbResult<std::string> quick_check_text(Pool& pool) {
    ScopedQuickCheckRunner::Runner runner;
    {
        std::lock_guard<std::mutex> lk(quick_check_mutex());
        runner = quick_check_override();
    }
    return runner ? runner(pool) : run_quick_check(pool);
}

}  // namespace

namespace detail {
// The start-up repairs check the file with the same (replaceable) quick check.
DbResult<std::string> bootstrap_quick_check(Pool& pool) { return quick_check_text(pool); }
}  // namespace detail

DbResult<std::string> run_quick_check(Pool& pool) {
    auto conn = QM_TRY(pool.acquire());
    auto stmt = QM_TRY(conn->prepare_uncached("PRAGMA quick_check"));
    QM_TRY(stmt.step_row());
    return stmt.column_text(0);
}

ScopedQuickCheckRunner::ScopedQuickCheckRunner(Runner runner) {
    std::lock_guard<std::mutex> lk(quick_check_mutex());
    previous_ = std::exchange(quick_check_override(), std::move(runner));
}

ScopedQuickCheckRunner::~ScopedQuickCheckRunner() {
    std::lock_guard<std::mutex> lk(quick_check_mutex());
    quick_check_override() = std::move(previous_);
}

std::expected<void, V5BootstrapError> check_integrity_once(const fs::path& database_path, Pool& pool) {
    std::shared_ptr<IntegrityCell> cell;
    {
        auto& registry = integrity_registry();
        std::lock_guard<std::mutex> lk(registry.mu);
        auto& slot = registry.cells[registry_key(database_path)];
        if (!slot) slot = std::make_shared<IntegrityCell>();
        cell = slot;
    }
    if (cell->passed.load(std::memory_order_acquire)) return {};

    std::lock_guard<std::mutex> init(cell->init);
    if (cell->passed.load(std::memory_order_acquire)) return {};
    auto text = quick_check_text(pool);
    if (!text) return std::unexpected(V5BootstrapError::database(text.error()));
    if (*text != "ok") return std::unexpected(V5BootstrapError{V5BootstrapError::Kind::Integrity, *text});
    cell->passed.store(true, std::memory_order_release);
    return {};
}

// --- read-only open --------------------------------------------------------------------

namespace {

std::expected<void, V5BootstrapError> path_failure(const base::V5PathError& e) {
    return std::unexpected(V5BootstrapError{V5BootstrapError::Kind::PathValidation, e.text()});
}

}  // namespace

std::expected<Pool, V5BootstrapError> open_business_database_read_only(const base::V5Paths& paths,
                                                                        const OpenLimits& limits) {
    using Kind = V5BootstrapError::Kind;
    if (auto made = base::ensure_v5_directories(paths); !made) {
        return std::unexpected(V5BootstrapError{Kind::PathValidation, made.error().text()});
    }
    auto running = base::current_app_variant();
    if (!running) return std::unexpected(V5BootstrapError{Kind::PathValidation, running.error().text()});
    if (auto layout = base::verify_credential_paths_layout(paths, *running); !layout) {
        return std::unexpected(V5BootstrapError{Kind::PathValidation, layout.error().text()});
    }

    std::error_code ec;
    if (!fs::is_regular_file(paths.database_path, ec)) {
        return std::unexpected(V5BootstrapError{Kind::SchemaDamage, "v5 read-only database is missing"});
    }

    ConnectOptions connect = read_only_connect_options(paths.database_path);
    connect.busy_timeout = limits.busy_timeout;
    PoolOptions options = read_only_pool_options();
    options.acquire_timeout = limits.acquire_timeout;
    auto pool = Pool::open(std::move(connect), std::move(options));
    if (!pool) return std::unexpected(V5BootstrapError::database(pool.error()));

    if (auto checked = check_integrity_once(paths.database_path, *pool); !checked) {
        return std::unexpected(std::move(checked).error());
    }
    return std::move(*pool);
}

// --- write transactions ----------------------------------------------------------------

namespace {

// Which threads hold a write transaction, for the nested-transaction check.
// Each thread counts its own in a thread-local counter, so that the usual
// transaction (begun and ended on one thread) takes no lock. A transaction
// ended on another thread than the one that began it is noted here and
// taken off the beginner's counter the next time that thread looks.
struct WriteTxnEndedElsewhere {
    std::mutex mu;
    std::unordered_map<std::thread::id, int> count;
    std::atomic<bool> any{false};
};

WriteTxnEndedElsewhere& write_txns_ended_elsewhere() {
    static auto* ended = new WriteTxnEndedElsewhere();
    return *ended;
}

thread_local int t_write_txns_held = 0;

// The calling thread's count, after what other threads ended for it.
int write_txns_held_here() {
    auto& e = write_txns_ended_elsewhere();
    if (e.any.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lk(e.mu);
        if (auto it = e.count.find(std::this_thread::get_id()); it != e.count.end()) {
            t_write_txns_held = std::max(0, t_write_txns_held - it->second);
            e.count.erase(it);
            e.any.store(!e.count.empty(), std::memory_order_release);
        }
    }
    return t_write_txns_held;
}

void note_write_txn_begun() { ++t_write_txns_held; }

void note_write_txn_ended(std::thread::id id) {
    if (id == std::this_thread::get_id()) {
        if (t_write_txns_held > 0) --t_write_txns_held;
        return;
    }
    auto& e = write_txns_ended_elsewhere();
    std::lock_guard<std::mutex> lk(e.mu);
    ++e.count[id];
    e.any.store(true, std::memory_order_release);
}

}  // namespace

bool current_thread_holds_write_transaction() { return write_txns_held_here() > 0; }

WriteTxn::WriteTxn(PooledConnection&& conn, std::thread::id owner)
    : conn_(std::move(conn)), owner_(owner), active_(true) {}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : conn_(std::move(other.conn_)),
      owner_(other.owner_),
      active_(std::exchange(other.active_, false)),
      unsynced_(std::exchange(other.unsynced_, false)) {}

WriteTxn& WriteTxn::operator=(WriteTxn&& other) noexcept {
    if (this != &other) {
        finish();
        conn_ = std::move(other.conn_);
        owner_ = other.owner_;
        active_ = std::exchange(other.active_, false);
        unsynced_ = std::exchange(other.unsynced_, false);
    }
    return *this;
}

WriteTxn::~WriteTxn() { finish(); }

// Rolls back unless committed, then returns the connection.
void WriteTxn::finish() {
    if (!active_) return;
    active_ = false;
    Connection& c = conn_.get();
    if (c.in_transaction()) {
        if (auto rolled = c.exec("ROLLBACK"); !rolled) {
            // The pool closes a connection it cannot bring back to autocommit.
            base::append_diagnostic_log_line(fmt::format("[db] 写事务回滚失败：{}", rolled.error().text()));
        }
    }
    restore_full_sync();
    conn_.release();
    note_write_txn_ended(owner_);
}

DbResult<void> WriteTxn::commit() {
    if (!active_) return std::unexpected(DbError::other("the write transaction has already ended"));
    QM_TRY(conn_.get().run_txn_statement(Connection::TxnStatement::Commit));
    active_ = false;
    note_write_txn_ended(owner_);
    restore_full_sync();
    // A statement of this transaction still in the caller's hands would make
    // the pool close the connection (it may not be lent while another thread
    // could touch it): then it goes back when this object is dropped, after
    // the statements made from it, as usual.
    if (conn_.get().outstanding_statement_count() == 0) conn_.release();
    return {};
}

namespace {

// The second transaction would wait for the write lock its own thread holds
// until the busy timeout ends it.
void warn_of_second_write_transaction() {
    if (!current_thread_holds_write_transaction()) return;
    assert(!"a second write transaction was opened on a thread that already holds one");
    base::append_diagnostic_log_line(
        "[db] 同一线程在持有写事务时又开启了第二个写事务，它将等待第一个事务的写锁直至超时");
}

}  // namespace

DbResult<WriteTxn> begin_immediate_transaction(Pool& pool, const core::CancelToken& cancel) {
    return begin_immediate_transaction_on(pool, ConnectionKey{}, cancel);
}

DbResult<WriteTxn> begin_immediate_transaction_on(Pool& pool, ConnectionKey preferred,
                                                  const core::CancelToken& cancel) {
    const auto self = std::this_thread::get_id();
    warn_of_second_write_transaction();
    auto conn = QM_TRY(pool.acquire_preferring(preferred, cancel));
    QM_TRY(conn->run_txn_statement(Connection::TxnStatement::BeginImmediate));
    if (!conn->in_transaction()) {
        return std::unexpected(DbError::other("BEGIN IMMEDIATE did not open a transaction"));
    }
    note_write_txn_begun();
    return WriteTxn(std::move(conn), self);
}

// A connection goes back to the pool flushing every commit, as it was opened.
void WriteTxn::restore_full_sync() {
    if (!std::exchange(unsynced_, false)) return;
    if (auto full = conn_.get().exec("PRAGMA synchronous = FULL"); !full)
        base::append_diagnostic_log_line(fmt::format("[db] 恢复提交落盘设置失败：{}", full.error().text()));
}

DbResult<WriteTxn> begin_unsynced_transaction(Pool& pool, const core::CancelToken& cancel) {
    const auto self = std::this_thread::get_id();
    warn_of_second_write_transaction();
    auto conn = QM_TRY(pool.acquire_preferring(ConnectionKey{}, cancel));
    // The setting cannot change inside a transaction: it is set first, and
    // put back whether the transaction commits or not.
    QM_TRY(conn->exec("PRAGMA synchronous = NORMAL"));
    auto began = conn->run_txn_statement(Connection::TxnStatement::BeginImmediate);
    if (!began || !conn->in_transaction()) {
        if (auto full = conn->exec("PRAGMA synchronous = FULL"); !full)
            base::append_diagnostic_log_line(fmt::format("[db] 恢复提交落盘设置失败：{}", full.error().text()));
        if (!began) return std::unexpected(began.error());
        return std::unexpected(DbError::other("BEGIN IMMEDIATE did not open a transaction"));
    }
    note_write_txn_begun();
    WriteTxn txn(std::move(conn), self);
    txn.unsynced_ = true;
    return txn;
}

// --- the start-up's recoveries, one at a time ---------------------------------------------

void run_in_startup_lane(const std::function<void()>& work) {
    // Never destroyed: a worker may still take its turn while the process ends.
    static auto* lane = new std::mutex();
    std::lock_guard<std::mutex> turn(*lane);
    if (work) work();
}

// --- a WAL without its main file ------------------------------------------------------

std::expected<void, std::string> refuse_wal_without_its_database(const fs::path& database_path) {
    struct stat wal {};
    const fs::path wal_path = database_path.string() + "-wal";
    if (::lstat(wal_path.c_str(), &wal) != 0 || !S_ISREG(wal.st_mode) || wal.st_size == 0) return {};
    struct stat main {};
    if (::lstat(database_path.c_str(), &main) == 0 && (!S_ISREG(main.st_mode) || main.st_size > 0)) return {};
    const std::string name = database_path.filename().string();
    return std::unexpected(fmt::format(
        "{0} 缺失或为空,但 {0}-wal 里还有数据(目录:{1});为免丢掉这些数据,没有新建数据库", name,
        database_path.parent_path().string()));
}

// --- start-up open -----------------------------------------------------------------

namespace {

struct BootstrapContext {
    const base::V5Paths& paths;
    const OpenLimits& limits;
    std::optional<V5Database> database;
};

using BootstrapStep = std::expected<void, V5BootstrapError> (*)(BootstrapContext&);

std::expected<void, V5BootstrapError> prepare_folders(BootstrapContext& ctx) {
    if (auto made = base::ensure_v5_directories(ctx.paths); !made) return path_failure(made.error());
    if (auto layout = base::verify_credential_paths_layout(ctx.paths, ctx.paths.variant); !layout) {
        return path_failure(layout.error());
    }
    return {};
}

// Before anything decides whether the database is new: a main file that was
// moved, emptied or deleted while its WAL stayed would otherwise be
// recreated empty over the data that only the WAL still holds.
// A database made by an older build may still be 0644; SQLite gives a new
// -wal and -shm the main file's mode, so all three are made the user's
// alone (only when they are ours; anything else is left to the open).
// Files made by an older build or another tool may be readable by others;
// ours are repaired to owner-only. One that cannot be is reported and the
// start goes on: the folder above is owner-only already.
std::expected<void, V5BootstrapError> tighten_database_files(BootstrapContext& ctx) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = ctx.paths.database_path.string() + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!base::inspect_owner_only_file(file)) {
            base::append_diagnostic_log_line(fmt::format("[db] 数据库文件权限未能收紧为仅本人可读写: {}", file.string()));
        }
    }
    return {};
}

std::expected<void, V5BootstrapError> refuse_orphaned_wal(BootstrapContext& ctx) {
    if (auto kept = refuse_wal_without_its_database(ctx.paths.database_path); !kept) {
        return std::unexpected(V5BootstrapError{V5BootstrapError::Kind::Database, kept.error()});
    }
    return {};
}

std::expected<void, V5BootstrapError> open_pool(BootstrapContext& ctx) {
    ConnectOptions connect = business_connect_options(ctx.paths.database_path);
    connect.busy_timeout = ctx.limits.busy_timeout;
    PoolOptions options = business_pool_options();
    options.acquire_timeout = ctx.limits.acquire_timeout;
    auto db = open_business_pool(std::move(connect), std::move(options));
    if (!db) return std::unexpected(V5BootstrapError::database(db.error()));
    ctx.database.emplace(std::move(*db));
    return {};
}

// A new, empty file gets the chain's result in one transaction; the chain
// then only confirms its ledger and finds nothing to repair. Any other file
// runs the whole chain: the migrations, then the repairs (the case-file
// repair's second call, after the whole list, normally finds the target shape).
std::expected<void, V5BootstrapError> migrate_schema(BootstrapContext& ctx) {
    QM_TRY(apply_schema_snapshot_if_empty(ctx.database->pool(), embedded_schema_snapshot()));
    return run_schema_chain(ctx.database->pool());
}

std::expected<void, V5BootstrapError> seed_procedure_types(BootstrapContext& ctx) {
    return seed_administrative_procedure_types(ctx.database->pool());
}

std::expected<void, V5BootstrapError> check_integrity(BootstrapContext& ctx) {
    return check_integrity_once(ctx.paths.database_path, ctx.database->pool());
}

// Each step starts only after the previous one succeeded; what a step
// committed before a later one fails stays in the file, and the next start
// goes on from there.
constexpr BootstrapStep kBootstrapSteps[] = {
    prepare_folders,
    refuse_orphaned_wal,
    tighten_database_files,
    open_pool,
    migrate_schema,
    seed_procedure_types,
    check_integrity,
};

}  // namespace

std::expected<V5Database, V5BootstrapError> open_v5_pool(const base::V5Paths& paths, const OpenLimits& limits) {
    BootstrapContext ctx{paths, limits, std::nullopt};
    for (BootstrapStep step : kBootstrapSteps) {
        if (auto done = step(ctx); !done) return std::unexpected(std::move(done).error());  // the pool closes here
    }
    return std::move(*ctx.database);
}

}  // namespace qm::db
