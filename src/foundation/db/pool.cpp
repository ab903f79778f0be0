#include "foundation/db/pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/panic.h"

namespace qm::db {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace detail {

struct IdleConnection {
    Connection conn;
    Clock::time_point created;
    Clock::time_point idle_since;
};

// One caller waiting for a connection. It is granted either a connection
// handed over directly by a returning holder, or a free place in which it
// opens a new one itself; the place only once `may_open_at` has passed, so
// that a connection coming back soon is taken instead. Granting happens
// under the pool's mutex and pops the waiter from the queue, so a waiter
// still in the queue is ungranted. The queue is in `may_open_at` order too:
// every waiter waits the same time, and only the front one's is cut short.
struct Waiter {
    std::condition_variable cv;
    std::optional<IdleConnection> handed;
    bool permit = false;
    Clock::time_point may_open_at;
};

struct PoolState : std::enable_shared_from_this<PoolState> {
    ConnectOptions connect;
    PoolOptions options;

    mutable std::mutex mu;
    // Most recently returned last: a stack, so that taking and returning
    // the same connection allocates nothing.
    std::vector<IdleConnection> idle;
    std::deque<Waiter*> waiters;      // arrival order
    std::size_t size = 0;             // open or being opened
    bool closed = false;
    bool shutting_down = false;  // refuses new callers; lent connections still return

    std::condition_variable reaper_cv;
    // When the reaper wakes next on its own (max: it waits to be told).
    Clock::time_point reaper_wakes = Clock::time_point::max();
    std::thread reaper;
    std::once_flag reaper_joined;

    DbResult<PooledConnection> acquire(const core::CancelToken& cancel, ConnectionKey preferred = {});
    DbResult<PooledConnection> finish_acquire(std::optional<IdleConnection>& slot,
                                              std::optional<Clock::time_point> deadline,
                                              const core::CancelToken& cancel);
    DbResult<IdleConnection> open_new(Clock::time_point deadline, const core::CancelToken& cancel);
    DbResult<void> setup_connection(Connection& conn) const;
    bool expired(const IdleConnection& c, Clock::time_point now) const;
    void release(Connection&& conn, Clock::time_point created);
    void forget_one();
    void free_place_locked();
    void close();
    void refuse_new();
    DbResult<Pool::CheckpointOutcome> checkpoint_wal(milliseconds busy_wait);
    void reap_loop();
};

bool PoolState::expired(const IdleConnection& c, Clock::time_point now) const {
    return now - c.created >= options.max_lifetime || now - c.idle_since >= options.idle_timeout;
}

// Free places go to the waiters at the front of the queue that have
// waited long enough to open a connection of their own.
void PoolState::free_place_locked() {
    if (closed || shutting_down) return;
    const auto now = Clock::now();
    while (!waiters.empty() && size < options.max_connections && waiters.front()->may_open_at <= now) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        ++size;
        w->permit = true;
        w->cv.notify_one();
    }
}

void PoolState::forget_one() {
    std::lock_guard<std::mutex> lk(mu);
    --size;
    free_place_locked();
}

DbResult<PooledConnection> PoolState::acquire(const core::CancelToken& cancel, ConnectionKey preferred) {
    // An idle connection is lent at once; the deadline is only needed by a
    // caller that waits or opens a connection.
    std::optional<Clock::time_point> deadline;
    std::optional<IdleConnection> slot;
    {
        std::unique_lock<std::mutex> lk(mu);
        if (closed) return std::unexpected(DbError::pool_closed());
        if (shutting_down) return std::unexpected(DbError::shutting_down());
        if (cancel.is_cancelled()) return std::unexpected(DbError::cancelled());
        bool may_open = false;
        // Nobody may pass a caller that is already waiting.
        if (waiters.empty()) {
            if (!idle.empty()) {
                auto it = idle.end() - 1;
                if (preferred.handle != nullptr) {
                    auto named = std::find_if(idle.begin(), idle.end(), [&](const IdleConnection& c) {
                        return key_of(c.conn) == preferred;
                    });
                    if (named != idle.end()) it = named;
                }
                slot.emplace(std::move(*it));
                idle.erase(it);
            } else if (size < options.max_connections &&
                       (size == 0 || options.grow_after <= milliseconds::zero())) {
                // Nothing is lent that could come back: open at once.
                ++size;
                may_open = true;
            }
        }
        if (!slot && !may_open) {
            // A second caller waiting means more are asking than are coming
            // back: the one waiting longest opens a new connection now, and
            // only the newest waits for a lent one to return.
            if (!waiters.empty() && size < options.max_connections) {
                waiters.front()->may_open_at = Clock::now();
                free_place_locked();
            }
            Waiter w;
            deadline = core::CancelToken::deadline_after(options.acquire_timeout);
            w.may_open_at = std::min(core::CancelToken::deadline_after(options.grow_after), *deadline);
            waiters.push_back(&w);
            const auto ready = [&] { return w.handed || w.permit || closed || shutting_down; };
            auto r = cancel.wait_until(lk, w.cv, w.may_open_at, ready);
            if (r == core::WaitResult::TimedOut && w.may_open_at < *deadline) {
                // Nothing came back in time: take a free place if there is
                // one (in queue order), else keep waiting for a connection.
                free_place_locked();
                r = cancel.wait_until(lk, w.cv, *deadline, ready);
            }
            if (r != core::WaitResult::Ready) {
                waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
                return std::unexpected(r == core::WaitResult::Cancelled ? DbError::cancelled()
                                                                         : DbError::pool_timed_out());
            }
            if (w.handed) {
                slot = std::move(w.handed);
            } else if (!w.permit) {
                // close() or the shutdown emptied the queue
                return std::unexpected(closed ? DbError::pool_closed() : DbError::shutting_down());
            }
        }
    }
    return finish_acquire(slot, deadline, cancel);
}

// The caller now owns one place in the pool: either an idle connection or
// the right to open a new one.
DbResult<PooledConnection> PoolState::finish_acquire(std::optional<IdleConnection>& slot,
                                                     std::optional<Clock::time_point> deadline,
                                                     const core::CancelToken& cancel) {
    if (slot) {
        bool usable = !expired(*slot, Clock::now());
        if (usable && options.test_before_acquire) usable = slot->conn.ping().has_value();
        if (usable) {
            return PooledConnection(shared_from_this(), std::move(slot->conn), slot->created);
        }
        slot.reset();  // closed; a fresh one takes its place
    }
    if (!deadline) deadline = core::CancelToken::deadline_after(options.acquire_timeout);
    auto fresh = open_new(*deadline, cancel);
    if (!fresh) {
        forget_one();
        return std::unexpected(std::move(fresh).error());
    }
    return PooledConnection(shared_from_this(), std::move(fresh->conn), fresh->created);
}

DbResult<void> PoolState::setup_connection(Connection& conn) const {
    if (auto r = conn.set_busy_timeout(connect.busy_timeout); !r) return r;
    for (const auto& [name, value] : connect.pragmas) {
        if (auto r = conn.exec("PRAGMA " + name + " = " + value); !r) return r;
    }
    if (options.setup) return options.setup(conn);
    return {};
}

// Opens a connection and sets it up. A file that cannot be opened fails at
// once (waiting will not create a folder); a setup that finds the file busy
// is retried with a growing pause until the acquire deadline.
DbResult<IdleConnection> PoolState::open_new(Clock::time_point deadline, const core::CancelToken& cancel) {
    const auto first = Clock::now();
    const auto cap = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - first) / 5);
    milliseconds pause(10);
    bool logged = false;
    for (;;) {
        if (cancel.is_cancelled()) return std::unexpected(DbError::cancelled());
        auto conn = Connection::open(connect.path, connect.mode, connect.statement_cache_capacity);
        if (!conn) return std::unexpected(std::move(conn).error());
        auto ready = setup_connection(*conn);
        if (ready) {
            const auto now = Clock::now();
            return IdleConnection{std::move(*conn), now, now};
        }
        // Only a busy or locked file can get better by waiting; a file that
        // is not a database, damaged, unreadable or full fails now, with
        // the driver's own text.
        if (!ready.error().is_busy()) {
            base::append_diagnostic_log_line(
                fmt::format("[db] 数据库连接初始化失败：{}", ready.error().text()));
            return std::unexpected(std::move(ready).error());
        }
        if (!logged) {
            base::append_diagnostic_log_line(
                fmt::format("[db] 数据库连接初始化失败，将重试：{}", ready.error().text()));
            logged = true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            DbError err = DbError::pool_timed_out();
            err.message = ready.error().text();  // kept for diagnostics; not part of the text
            return std::unexpected(std::move(err));
        }
        const auto wait = std::min<Clock::duration>({pause, cap, deadline - now});
        if (!core::sleep_until(now + wait, cancel)) return std::unexpected(DbError::cancelled());
        pause = std::min(pause * 2, cap);
    }
}

// A connection the pool does not keep is left in `conn`, for the caller to
// close outside the pool's lock.
void PoolState::release(Connection&& conn, Clock::time_point created) {
    // A transaction left open (a dropped holder) is rolled back before reuse;
    // a connection that cannot be brought back to a clean state is closed.
    bool reusable = conn.outstanding_statement_count() == 0;
    if (reusable && conn.in_transaction()) {
        reusable = conn.exec("ROLLBACK").has_value() && !conn.in_transaction();
    }
    const auto now = Clock::now();
    if (now - created >= options.max_lifetime) reusable = false;

    std::unique_lock<std::mutex> lk(mu);
    if (closed || !reusable) {
        --size;
        free_place_locked();
        return;
    }
    if (!waiters.empty()) {
        Waiter* w = waiters.front();
        waiters.pop_front();
        w->handed.emplace(IdleConnection{std::move(conn), created, now});
        w->cv.notify_one();
        return;
    }
    idle.emplace_back(std::move(conn), created, now);
    // The reaper is woken only when this connection falls due before the
    // time it already waits for: waking it on every return would cost every
    // transaction a context switch.
    const auto due = std::min(created + options.max_lifetime, now + options.idle_timeout);
    if (due < reaper_wakes) {
        reaper_wakes = due;
        reaper_cv.notify_one();
    }
}

void PoolState::close() {
    std::vector<IdleConnection> doomed;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (!closed) {
            closed = true;
            doomed.swap(idle);
            size -= doomed.size();
            for (Waiter* w : waiters) w->cv.notify_one();
            waiters.clear();
        }
        reaper_cv.notify_all();
    }
    doomed.clear();
    std::call_once(reaper_joined, [this] {
        if (reaper.joinable() && reaper.get_id() != std::this_thread::get_id()) reaper.join();
        else if (reaper.joinable()) reaper.detach();
    });
}

void PoolState::refuse_new() {
    std::lock_guard<std::mutex> lk(mu);
    if (closed || shutting_down) return;
    shutting_down = true;
    for (Waiter* w : waiters) w->cv.notify_one();
    waiters.clear();
}

DbResult<Pool::CheckpointOutcome> PoolState::checkpoint_wal(milliseconds busy_wait) {
    std::optional<IdleConnection> borrowed;
    {
        std::lock_guard<std::mutex> lk(mu);
        if (closed) return std::unexpected(DbError::pool_closed());
        if (!idle.empty()) {
            borrowed.emplace(std::move(idle.back()));
            idle.pop_back();
        }
    }
    // A borrowed idle connection is closed afterwards: the pool is ending.
    struct Giveback {
        PoolState* pool;
        bool held;
        ~Giveback() {
            if (held) pool->forget_one();
        }
    } giveback{this, borrowed.has_value()};
    std::optional<Connection> own;
    Connection* conn = borrowed ? &borrowed->conn : nullptr;
    if (!conn) {
        auto opened = Connection::open(connect.path, OpenMode{.read_only = false, .create = false}, 0);
        if (!opened) return std::unexpected(std::move(opened).error());
        own.emplace(std::move(*opened));
        conn = &*own;
    }
    QM_TRY(conn->set_busy_timeout(std::max(busy_wait, milliseconds(0))));
    auto stmt = QM_TRY(conn->prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)"));
    QM_TRY(stmt.step_row());
    Pool::CheckpointOutcome out;
    out.complete = stmt.column_int64(0) == 0;
    out.wal_frames = stmt.column_int64(1);
    out.checkpointed_frames = stmt.column_int64(2);
    return out;
}

// Closes idle connections past their idle time or lifetime, keeping at least
// the fewest connections the options ask for.
void PoolState::reap_loop() {
    std::unique_lock<std::mutex> lk(mu);
    while (!closed) {
        const auto now = Clock::now();
        std::vector<IdleConnection> doomed;
        // From the most recently returned to the longest idle.
        for (std::size_t i = idle.size(); i-- > 0;) {
            const auto& c = idle[i];
            const bool too_old = now - c.created >= options.max_lifetime;
            const bool too_idle = now - c.idle_since >= options.idle_timeout && size > options.min_connections;
            if (too_old || too_idle) {
                doomed.push_back(std::move(idle[i]));
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                --size;
                free_place_locked();
            }
        }
        auto next = Clock::time_point::max();
        for (const auto& c : idle) {
            next = std::min({next, c.created + options.max_lifetime, c.idle_since + options.idle_timeout});
        }
        if (!doomed.empty()) {
            lk.unlock();
            doomed.clear();
            lk.lock();
            continue;
        }
        reaper_wakes = next;
        if (next == Clock::time_point::max()) {
            reaper_cv.wait(lk);
        } else {
            reaper_cv.wait_until(lk, next);
        }
        reaper_wakes = Clock::time_point::min();  // awake: nobody needs to wake it
    }
}

// Every pool of the process, for its end. Weak: a pool that is gone is
// simply skipped (and pruned when the next one registers).
struct PoolRegistry {
    std::mutex mu;
    std::vector<std::weak_ptr<PoolState>> pools;
};

PoolRegistry& pool_registry() {
    static auto* registry = new PoolRegistry();  // never destroyed: used until _exit
    return *registry;
}

void register_pool(const std::shared_ptr<PoolState>& state) {
    auto& r = pool_registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::erase_if(r.pools, [](const std::weak_ptr<PoolState>& p) { return p.expired(); });
    r.pools.push_back(state);
}

std::vector<std::shared_ptr<PoolState>> live_pools() {
    auto& r = pool_registry();
    std::lock_guard<std::mutex> lk(r.mu);
    std::vector<std::shared_ptr<PoolState>> out;
    for (const auto& p : r.pools) {
        if (auto s = p.lock()) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace detail

const core::CancelToken& uncancelled() {
    static const auto* const token = new core::CancelToken(core::CancelToken::never());  // kept until _exit
    return *token;
}

// --- PooledConnection --------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection&& conn,
                                   Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {
    other.conn_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
        other.conn_.reset();
        created_ = other.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
    if (!conn_ || !pool_) return;
    const auto pool = std::move(pool_);
    pool->release(std::move(*conn_), created_);
    conn_.reset();  // closes a connection the pool did not keep, outside its lock
}

Connection PooledConnection::detach() && {
    Connection conn = std::move(*conn_);
    conn_.reset();
    if (auto pool = std::move(pool_)) pool->forget_one();
    return conn;
}

// --- Pool --------------------------------------------------------------------

DbResult<Pool> Pool::open(ConnectOptions connect, PoolOptions options) {
    if (options.max_connections == 0) return std::unexpected(DbError::other("a pool needs at least one connection"));
    auto state = std::make_shared<detail::PoolState>();
    state->connect = std::move(connect);
    state->options = std::move(options);
    try {
        // The reaper holds only a raw pointer: the pool joins it on close,
        // before the state can go away.
        state->reaper = std::thread([s = state.get()] {
            pthread_setname_np(pthread_self(), "qm-db-reaper");
            core::run_guarded("db pool reaper", [s] { s->reap_loop(); });
        });
    } catch (const std::system_error& e) {
        // Without the reaper, expired idle connections are still replaced when taken.
        base::append_diagnostic_log_line(fmt::format("[db] 无法启动连接回收线程：{}", e.what()));
    }
    detail::register_pool(state);
    Pool pool(std::move(state));
    auto first = pool.acquire();
    if (!first) return std::unexpected(std::move(first).error());
    first->release();
    return pool;
}

Pool::Pool(Pool&&) noexcept = default;

Pool& Pool::operator=(Pool&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

Pool::~Pool() { close(); }

DbResult<PooledConnection> Pool::acquire(const core::CancelToken& cancel) { return state_->acquire(cancel); }

DbResult<PooledConnection> Pool::acquire_preferring(ConnectionKey preferred, const core::CancelToken& cancel) {
    return state_->acquire(cancel, preferred);
}

void Pool::close() {
    if (state_) state_->close();
}

void Pool::refuse_new_connections() { state_->refuse_new(); }

bool Pool::is_refusing() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->shutting_down;
}

DbResult<Pool::CheckpointOutcome> Pool::checkpoint_wal(milliseconds busy_wait) {
    return state_->checkpoint_wal(busy_wait);
}

bool Pool::is_closed() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->closed;
}

std::size_t Pool::size() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->size;
}

std::size_t Pool::idle_count() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->idle.size();
}

std::size_t Pool::waiter_count() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->waiters.size();
}

const ConnectOptions& Pool::connect_options() const { return state_->connect; }

void refuse_new_connections_in_every_pool() {
    for (const auto& pool : detail::live_pools()) pool->refuse_new();
}

void checkpoint_and_close_every_pool(milliseconds busy_wait) {
    const auto deadline = Clock::now() + busy_wait;
    for (const auto& pool : detail::live_pools()) {
        bool writable = false;
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            writable = !pool->closed && !pool->connect.mode.read_only;
        }
        if (writable) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            auto outcome = pool->checkpoint_wal(std::max(left, milliseconds(0)));
            if (!outcome) {
                base::append_diagnostic_log_line(fmt::format("[db] 退出前 WAL 检查点失败 path={} error={}",
                                                             pool->connect.path.string(), outcome.error().text()));
            } else if (!outcome->complete) {
                base::append_diagnostic_log_line(fmt::format(
                    "[db] 退出前 WAL 检查点未完成(仍有连接在读写) path={} wal_frames={} checkpointed_frames={}",
                    pool->connect.path.string(), outcome->wal_frames, outcome->checkpointed_frames));
            }
        }
        pool->close();
    }
}
const PoolOptions& Pool::options() const { return state_->options; }

}  // namespace qm::db
