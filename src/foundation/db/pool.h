// A pool of SQLite connections on one database file. Waiting callers are
// served strictly in arrival order; every new connection gets its busy
// timeout, its pragmas and the pool's setup step before anyone may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/db/connection.h"

namespace qm::db {

// How each connection of a pool is opened.
struct ConnectOptions {
    std::filesystem::path path;
    OpenMode mode;
    std::chrono::milliseconds busy_timeout{30'000};
    // Sent in this order on every new connection, each as "PRAGMA name = value".
    std::vector<std::pair<std::string, std::string>> pragmas;
    std::size_t statement_cache_capacity = 100;
};

struct PoolOptions {
    std::size_t max_connections = 5;
    // Idle connections are never closed below this many (none are pre-opened).
    std::size_t min_connections = 0;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    // An idle connection makes a round trip before it is handed out.
    bool test_before_acquire = true;
    // When no connection is idle, a lone caller first waits this long for
    // one to come back before it opens a new one (zero: it opens at once).
    // A short read gives its connection back within microseconds, while
    // opening one costs the whole schema's parse and keeps its memory for
    // the idle time. As soon as a second caller waits, the earlier one opens
    // at once, so a lasting demand grows the pool as fast as before. A
    // caller that itself holds every lent connection still gets a new one
    // after this wait, and no wait outlasts the acquire timeout.
    std::chrono::milliseconds grow_after{20};
    // Runs on each new connection after its pragmas, before it enters the pool.
    std::function<DbResult<void>(Connection&)> setup;
};

namespace detail {
struct PoolState;
}

// Names one connection, so that a caller can ask for the same one again
// (its page cache is still warm when nobody else wrote since). A key whose
// connection has been closed simply finds nothing.
struct ConnectionKey {
    const void* handle = nullptr;
    bool operator==(const ConnectionKey&) const = default;
};
inline ConnectionKey key_of(const Connection& conn) { return ConnectionKey{conn.handle()}; }

// The token of a call that passes none. One for the process, so that such a
// call does not copy (and count a reference to) a fresh never-cancelled token.
const core::CancelToken& uncancelled();

// A connection lent by the pool; it goes back (rolled back if a transaction
// is still open) when this is dropped.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& get() { return *conn_; }
    const Connection& get() const { return *conn_; }
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return &*conn_; }

    // Takes the connection out of the pool for good; its place is freed.
    Connection detach() &&;
    // Returns the connection now (as dropping would).
    void release();

private:
    friend struct detail::PoolState;
    PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection&& conn,
                     std::chrono::steady_clock::time_point created);

    std::shared_ptr<detail::PoolState> pool_;
    std::optional<Connection> conn_;
    std::chrono::steady_clock::time_point created_{};
};

class Pool {
public:
    // Opens the pool and one connection at once (then returned to the pool),
    // so a file that cannot be opened fails here.
    static DbResult<Pool> open(ConnectOptions connect, PoolOptions options);

    Pool(Pool&&) noexcept;
    Pool& operator=(Pool&&) noexcept;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();  // closes the pool

    // Waits up to the acquire timeout, behind every caller that began waiting
    // earlier. Fails with PoolTimedOut, PoolClosed, Cancelled, or the error
    // of opening a new connection.
    DbResult<PooledConnection> acquire(const core::CancelToken& cancel = uncancelled());
    // As acquire, but when the connection named by `preferred` is idle and
    // nobody waits, that one is lent rather than the most recently returned.
    // It is tested before hand-out like any other.
    DbResult<PooledConnection> acquire_preferring(ConnectionKey preferred,
                                                  const core::CancelToken& cancel = uncancelled());

    // Closes idle connections now and the others as they come back; waiters
    // and later callers get PoolClosed.
    void close();
    // For the end of the process: waiters and later callers get ShuttingDown;
    // connections already lent stay with their holders until they return.
    void refuse_new_connections();
    bool is_refusing() const;

    struct CheckpointOutcome {
        bool complete = false;  // the whole WAL reached the main file and was emptied
        int64_t wal_frames = -1;
        int64_t checkpointed_frames = -1;
    };
    // "PRAGMA wal_checkpoint(TRUNCATE)" on this pool's file, waiting at most
    // `busy_wait` for readers and writers still at work. Works while the
    // pool refuses new callers (it uses an idle connection or its own).
    DbResult<CheckpointOutcome> checkpoint_wal(std::chrono::milliseconds busy_wait);
    bool is_closed() const;

    std::size_t size() const;          // connections open or being opened
    std::size_t idle_count() const;
    std::size_t waiter_count() const;  // callers waiting for a connection
    const ConnectOptions& connect_options() const;
    const PoolOptions& options() const;

private:
    explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PoolState> state_;
};

// The end of the process, for every pool still open in it (business, vault
// and any other). First every pool refuses new connections; once the
// background work has been told to stop, each read-write pool checkpoints
// its WAL into the main file (busy waits of at most `busy_wait` together;
// an incomplete checkpoint is logged) and then every pool closes, so that
// the main file alone holds everything that was committed.
void refuse_new_connections_in_every_pool();
void checkpoint_and_close_every_pool(std::chrono::milliseconds busy_wait);

}  // namespace qm::db
