#include "foundation/db/pool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/db/database.h"
#include "foundation/db/sql_functions.h"
#include "foundation/db/db_test_support.h"
#include "process_test_support.h"

#include <fmt/format.h>
#include <fstream>
#include <optional>

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exec_on;
using testing::open_test_pool;
using testing::TempDir;

// Sets just the size and the acquire timeout; the rest keeps the defaults from PoolOptions. So a
// lone caller that finds nothing idle still pauses for the default grow_after of 20 ms before the
// pool grows, and a caller nobody serves gives up after 2 s instead of 30 s.
PoolOptions short_options(std::size_t max) {
    PoolOptions o;
    o.max_connections = max;
    o.acquire_timeout = 2s;
    return o;
}

ConnectOptions file_options(const TempDir& dir) {
    ConnectOptions c;
    c.path = dir / "pool.db";
    return c;
}

std::string pragma_text(Connection& c, const std::string& name) {
    auto st = c.prepare("PRAGMA " + name);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step_row());
    return st->column_text(0);
}

TEST(DbPool, OpensOneConnectionAtOnceAndKeepsIt) {
    TempDir dir;
    auto pool = Pool::open(file_options(dir), short_options(5));
    ASSERT_TRUE(pool);
    // min_connections is 0 here, so this one connection comes from the opening itself and not from
    // a minimum being filled.
    EXPECT_EQ(pool->size(), 1u);
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "pool.db"));
}

TEST(DbPool, UnopenableFileFailsAtOnceWithCode14) {
    TempDir dir;
    ConnectOptions c;
    // SQLite creates a missing file but not a missing folder, so the open fails with
    // SQLITE_CANTOPEN, which is code 14.
    c.path = dir / "no-such-folder/pool.db";
    PoolOptions o = short_options(5);
    // Twice the 5 s limit checked below, so a pool that kept retrying until its acquire timeout
    // would fail the test.
    o.acquire_timeout = 10s;
    const auto start = std::chrono::steady_clock::now();
    auto pool = Pool::open(c, o);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), "error returned from database: (code: 14) unable to open database file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DbPool, SixthAcquireTimesOutWhileFiveAreHeld) {
    TempDir dir;
    PoolOptions o = short_options(5);
    o.acquire_timeout = 60ms;
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;
    // The first acquire takes the connection left by opening. Each of the next four finds nothing
    // idle and waits out the 20 ms grow_after before opening its own, which still fits in the 60
    // ms acquire timeout because every call has its own limit.
    for (int i = 0; i < 5; ++i) held.push_back(std::move(pool->acquire().value()));
    const auto start = std::chrono::steady_clock::now();
    auto sixth = pool->acquire();
    ASSERT_FALSE(sixth);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_EQ(sixth.error().text(), "pool timed out while waiting for an open connection");
    // A caller that timed out has to leave the queue, or a connection returned later would be
    // meant for someone who is gone.
    EXPECT_EQ(pool->waiter_count(), 0u);
    // Destroying the last element returns its connection to the pool.
    held.pop_back();
    EXPECT_TRUE(pool->acquire());  // the freed place serves the next caller
}

TEST(DbPool, WaitersAreServedInArrivalOrder) {
    TempDir dir;
    // With a single place the pool cannot grow, so all three threads have to queue for the one
    // connection.
    auto pool = Pool::open(file_options(dir), short_options(1));
    ASSERT_TRUE(pool);
    auto holder = pool->acquire();
    ASSERT_TRUE(holder);

    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            auto c = pool->acquire();
            ASSERT_TRUE(c);
            // Locals are destroyed in reverse order: the lock goes first, then the connection. The
            // push is therefore finished before the next waiter can be served, and the vector
            // records the order of hand-out.
            std::lock_guard<std::mutex> lk(mu);
            order.push_back(i);
        });
        // The next one starts only once this one is queued.
        ASSERT_TRUE(eventually([&] { return pool->waiter_count() == static_cast<std::size_t>(i + 1); }));
    }
    // One release serves all three threads, since each returns the connection when its lambda ends
    // and so passes it to the next in line.
    holder->release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(DbPool, NewcomerDoesNotOvertakeAQueuedWaiter) {
    TempDir dir;
    auto pool = Pool::open(file_options(dir), short_options(1));
    auto holder = pool->acquire();
    std::atomic<bool> waiter_got{false};
    std::thread waiter([&] {
        auto c = pool->acquire();
        waiter_got = c.has_value();
    });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    holder->release();  // handed straight to the waiter, never parked idle
    waiter.join();
    EXPECT_TRUE(waiter_got);
}

// One connection is lent and no other is open; a second caller asks.
// Opening costs far more than a lent connection usually stays out, so the
// caller first waits a while for one to come back.
TEST(DbPool, SecondCallerWaitsForALentConnectionBeforeOpeningOne) {
    // What happens while the second acquire is waiting. With Nothing, the call is made on the
    // test's own thread, which is also the holder.
    enum class Then { Nothing, HolderReturns, CallerCancels };
    struct Case {
        const char* name;
        std::chrono::milliseconds grow_after;
        std::chrono::milliseconds acquire_timeout;
        Then then;
        // Empty when the acquire should succeed; gets_the_lent_one is compared only in that case.
        std::optional<DbError::Kind> error;
        std::size_t size_after;
        bool gets_the_lent_one;
    };
    // The limits are set far apart so that one event can end each wait. With 30 s and 60 s, only
    // the return or the cancel comes in time; with 1 ms against 60 s the growth wait runs out
    // first; with 30 s against 50 ms the acquire timeout does, and the size stays 1 because
    // nothing was opened.
    const Case cases[] = {
        {"a connection returned during the wait is handed over", 30s, 60s, Then::HolderReturns, std::nullopt, 1,
         true},
        // The caller is the holder itself: nothing can come back, yet it
        // still gets a connection of its own.
        {"the holder asking again opens one after the wait", 1ms, 60s, Then::Nothing, std::nullopt, 2, false},
        {"without a wait the holder opens one at once", 0ms, 60s, Then::Nothing, std::nullopt, 2, false},
        {"a cancelled wait ends without opening", 30s, 60s, Then::CallerCancels, DbError::Kind::Cancelled, 1,
         false},
        {"the wait never outlasts the acquire timeout", 30s, 50ms, Then::Nothing, DbError::Kind::PoolTimedOut, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PoolOptions o = short_options(5);
        o.grow_after = c.grow_after;
        o.acquire_timeout = c.acquire_timeout;
        auto pool = Pool::open(file_options(dir), o);
        ASSERT_TRUE(pool);
        auto held = pool->acquire();
        ASSERT_TRUE(held);
        // Taken while the connection is held. The key is a plain value, so it can still be
        // compared after the connection has gone back and been lent again.
        const ConnectionKey lent = key_of(held->get());
        core::CancelToken token;
        // Starts empty because the result exists only once acquire has answered; the join makes
        // the caller thread's write visible here.
        std::optional<DbResult<PooledConnection>> result;
        if (c.then == Then::Nothing) {
            result.emplace(pool->acquire(token));
        } else {
            std::thread caller([&] { result.emplace(pool->acquire(token)); });
            // Releasing before the caller is queued would let it find an idle connection, and the
            // hand-over during a wait would go untested.
            ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
            if (c.then == Then::HolderReturns) held->release();
            if (c.then == Then::CallerCancels) token.cancel();
            caller.join();
        }
        if (c.error) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind, *c.error);
        } else {
            ASSERT_TRUE(*result);
            EXPECT_EQ(key_of((*result)->get()) == lent, c.gets_the_lent_one);
        }
        EXPECT_EQ(pool->waiter_count(), 0u);
        EXPECT_EQ(pool->size(), c.size_after);
    }
}

// Two callers waiting is a demand the lent connection alone will not meet:
// the first opens one at once, the second takes the lent one when it returns.
TEST(DbPool, ASecondWaitingCallerMakesTheFirstOpenAtOnce) {
    TempDir dir;
    PoolOptions o = short_options(5);
    // Both limits are far longer than the test should take, so the first caller's quick answer has
    // to come from the second caller's arrival.
    o.grow_after = 30s;
    o.acquire_timeout = 60s;
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    const ConnectionKey lent = key_of(held->get());
    std::optional<DbResult<PooledConnection>> first, second;
    std::thread a([&] { first.emplace(pool->acquire()); });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    std::thread b([&] { second.emplace(pool->acquire()); });
    a.join();  // it does not wait for the holder
    ASSERT_TRUE(*first);
    EXPECT_FALSE(key_of((*first)->get()) == lent);
    // The first caller has been served, so the one still counted is the second, waiting alone for
    // the lent connection.
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    held->release();
    b.join();
    ASSERT_TRUE(*second);
    EXPECT_TRUE(key_of((*second)->get()) == lent);
    // The lent connection and the one opened for the first caller. The second caller reused the
    // returned one, so there is no third.
    EXPECT_EQ(pool->size(), 2u);
}

TEST(DbPool, CancelledWaitEndsPromptly) {
    TempDir dir;
    PoolOptions o = short_options(1);
    // Long enough that the cancel, not the timeout, ends the wait; the error kind checked below
    // tells the two apart.
    o.acquire_timeout = 30s;
    auto pool = Pool::open(file_options(dir), o);
    auto holder = pool->acquire();
    core::CancelToken token;
    std::optional<DbResult<PooledConnection>> result;
    std::thread waiter([&] { result.emplace(pool->acquire(token)); });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    token.cancel();
    waiter.join();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, DbError::Kind::Cancelled);
    EXPECT_EQ(pool->waiter_count(), 0u);
}

TEST(DbPool, CloseWakesWaitersAndRefusesLaterCallers) {
    TempDir dir;
    PoolOptions o = short_options(1);
    o.acquire_timeout = 30s;
    auto pool = Pool::open(file_options(dir), o);
    // Stays lent across the close, so the pool still has one connection to close when it comes
    // back.
    auto holder = pool->acquire();
    std::optional<DbResult<PooledConnection>> result;
    std::thread waiter([&] { result.emplace(pool->acquire()); });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    pool->close();
    waiter.join();
    EXPECT_EQ(result->error().kind, DbError::Kind::PoolClosed);
    EXPECT_EQ(pool->acquire().error().kind, DbError::Kind::PoolClosed);
    holder->release();  // closed on return
    EXPECT_EQ(pool->size(), 0u);
}

// The error SQLite gives when another connection holds the lock, used as the answer of a setup
// step that should be tried again.
DbError busy() { return DbError::sqlite(SQLITE_BUSY, "database is locked"); }

TEST(DbPool, BusySetupIsRetriedWithAGrowingPause) {
    TempDir dir;
    std::atomic<int> attempts{0};
    PoolOptions o = short_options(1);
    o.setup = [&](Connection&) -> DbResult<void> {
        // Attempts 1, 2 and 3 fail and the fourth succeeds, which leaves three pauses between
        // them.
        if (++attempts <= 3) return std::unexpected(busy());
        return {};
    };
    const auto start = std::chrono::steady_clock::now();
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    EXPECT_EQ(attempts, 4);
    // The pause doubles each time, so the three add up to at least 70 ms. There is no upper bound
    // because a busy machine may stretch them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms + 20ms + 40ms);
}

TEST(DbPool, SetupThatStaysBusyEndsInTheTimeoutText) {
    TempDir dir;
    std::atomic<int> attempts{0};
    PoolOptions o = short_options(1);
    o.acquire_timeout = 200ms;
    o.setup = [&](Connection&) -> DbResult<void> {
        ++attempts;
        // SQLITE_LOCKED is a different code from SQLITE_BUSY, yet it is retried in the same way.
        return std::unexpected(DbError::sqlite(SQLITE_LOCKED, "database table is locked"));
    };
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_FALSE(pool);
    // The caller sees the pool's own timeout text here, not the lock message of the last attempt.
    EXPECT_EQ(pool.error().text(), "pool timed out while waiting for an open connection");
    // 10, 20, 40, then capped at a fifth of 200 ms: about seven attempts, not a spin.
    EXPECT_GE(attempts, 4);
    // With those pauses the attempts start at about 0, 10, 30, 70, 110, 150 and 190 ms. The bounds
    // leave room for a slow machine that fits in fewer, while a loop without pauses would go far
    // beyond 12.
    EXPECT_LE(attempts, 12);
}

// Waiting does not mend a file that is not a database, damaged, unreadable
// or full: the first failure is the answer, with the driver's text.
TEST(DbPool, SetupFailureOtherThanBusyFailsAtOnceWithTheDriversText) {
    // SQLITE_IOERR_FSYNC is an extended code: 10 for the I/O error plus 4 shifted left by 8 bits,
    // which makes 1034. The expected text is built from the same number, so the code must reach
    // the caller without being cut down to 10.
    const std::pair<int, const char*> codes[] = {
        {SQLITE_NOTADB, "file is not a database"},     {SQLITE_CORRUPT, "database disk image is malformed"},
        {SQLITE_CANTOPEN, "unable to open database file"}, {SQLITE_PERM, "access permission denied"},
        {SQLITE_READONLY, "attempt to write a readonly database"}, {SQLITE_IOERR_FSYNC, "disk I/O error"},
        {SQLITE_FULL, "database or disk is full"},
    };
    for (const auto& [code, message] : codes) {
        TempDir dir;
        std::atomic<int> attempts{0};
        PoolOptions o = short_options(1);
        o.acquire_timeout = 10s;
        // The two structured bindings are copied into the lambda under their own names, while the
        // attempt counter is captured by reference and so has to outlive the pool.
        o.setup = [&, code = code, message = message](Connection&) -> DbResult<void> {
            ++attempts;
            return std::unexpected(DbError::sqlite(code, message));
        };
        const auto start = std::chrono::steady_clock::now();
        auto pool = Pool::open(file_options(dir), o);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().text(), fmt::format("error returned from database: (code: {}) {}", code, message));
        // Exactly one run of the setup step shows that the error was not retried.
        EXPECT_EQ(attempts, 1) << message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << message;
    }
}

TEST(DbPool, FileThatIsNotADatabaseFailsAtOnce) {
    TempDir dir;
    { std::ofstream(dir / "pool.db") << std::string(4096, 'x'); }
    // SQLite does not read the file header when it opens a file, only when a statement first needs
    // it. The 4096 bytes of 'x' are therefore noticed after the open, while the new connection is
    // being prepared.
    ConnectOptions c = business_connect_options(dir / "pool.db");
    PoolOptions o = business_pool_options();  // the production 30 s wait
    const auto start = std::chrono::steady_clock::now();
    auto pool = Pool::open(c, o);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().text(), "error returned from database: (code: 26) file is not a database");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DbPool, RefusingPoolAnswersShuttingDownToWaitersAndNewcomersButTakesBackLentOnes) {
    TempDir dir;
    PoolOptions o = short_options(1);
    // The refusal has to wake the waiter; with this limit a timeout could not be mistaken for it.
    o.acquire_timeout = 30s;
    auto pool = Pool::open(file_options(dir), o);
    auto holder = pool->acquire();
    ASSERT_TRUE(holder);
    std::optional<DbResult<PooledConnection>> result;
    std::thread waiter([&] { result.emplace(pool->acquire()); });
    ASSERT_TRUE(eventually([&] { return pool->waiter_count() == 1; }));
    pool->refuse_new_connections();
    waiter.join();
    EXPECT_EQ(result->error().kind, DbError::Kind::ShuttingDown);
    EXPECT_EQ(pool->acquire().error().text(), "the database is closing because the program is shutting down");
    // The holder still finishes its work; its connection comes back.
    EXPECT_TRUE(holder.value()->exec("CREATE TABLE t (x)"));
    holder->release();
    // Unlike after close(), a connection returned to a refusing pool is kept idle, where a later
    // checkpoint can use it.
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_TRUE(pool->is_refusing());
}

// After the checkpoint the main file alone holds every committed row, and
// the WAL is empty. Closing every pool ends a process, so this runs in a
// child of its own: the pools of the other tests of this process stay open.
TEST(DbPool, ShutdownCheckpointMovesTheWalIntoTheMainFile) {
    qm::testing::expect_in_own_process([] {
        TempDir dir;
        const auto path = dir / "quillmark.db";
        auto db = open_test_pool(path);
        ASSERT_TRUE(db);
        exec_on(*db, "CREATE TABLE drafts (x TEXT); INSERT INTO drafts VALUES ('a'), ('b'), ('c')");
        // Shows that the WAL has content before the checkpoint; without this, an empty WAL at the
        // end would prove nothing.
        ASSERT_GT(std::filesystem::file_size(path.string() + "-wal"), 0u);

        // Refusing comes first so that no new caller can write between the checkpoint and the
        // close. The checkpoint itself still has to work in this state.
        refuse_new_connections_in_every_pool();
        EXPECT_EQ(db->acquire().error().kind, DbError::Kind::ShuttingDown);
        // Run directly on this pool because checkpoint_and_close_every_pool returns nothing, so
        // its outcome could not be examined.
        auto outcome = db->pool().checkpoint_wal(2s);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_TRUE(outcome->complete);
        checkpoint_and_close_every_pool(2s);
        EXPECT_TRUE(db->pool().is_closed());
        // SQLite normally deletes the WAL when the last connection closes, so a missing file is as
        // good as an empty one. The overload with an error code reports that case instead of
        // throwing.
        std::error_code ec;
        const auto wal_size = std::filesystem::file_size(path.string() + "-wal", ec);
        EXPECT_TRUE(ec || wal_size == 0);

        // A copy of the main file alone has the rows.
        std::filesystem::copy_file(path, dir / "copy.db");
        // Read through plain SQLite calls, with no WAL beside the copy, so the count can come only
        // from the main file.
        sqlite3* copy = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir / "copy.db").c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT count(*) FROM drafts", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(st, 0), 3);
        // The statement has to be finalized first, since sqlite3_close refuses to close a
        // connection that still has one.
        sqlite3_finalize(st);
        sqlite3_close(copy);
    });
}

// A reader that keeps its snapshot blocks the truncation: the checkpoint
// waits at most the given time and reports itself incomplete.
TEST(DbPool, ShutdownCheckpointWaitsAtMostItsBusyTimeForAReader) {
    TempDir dir;
    const auto path = dir / "quillmark.db";
    auto db = open_test_pool(path);
    ASSERT_TRUE(db);
    exec_on(*db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    auto reader = db->acquire();
    ASSERT_TRUE(reader);
    // BEGIN alone takes no snapshot in SQLite; the SELECT starts the read that pins one.
    ASSERT_TRUE(reader.value()->exec("BEGIN; SELECT * FROM t"));
    auto writer = db->acquire();
    // WAL mode lets this commit while the reader is open. The new row lies after the reader's
    // snapshot, so the WAL cannot be emptied until the reader ends.
    ASSERT_TRUE(writer.value()->exec("INSERT INTO t VALUES (2)"));
    writer->release();
    db->pool().refuse_new_connections();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = db->pool().checkpoint_wal(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(outcome->complete);
    // The lower bound is 50 ms under the 300 ms asked for, to allow for coarse sleeps; the upper
    // one shows that the longer default busy timeout was not used.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    // The reader's transaction has survived the attempted checkpoint and can still end normally.
    ASSERT_TRUE(reader.value()->exec("COMMIT"));
}

// Whatever the umask, a new database and the files SQLite makes beside it
// are the user's alone.
TEST(DbPool, NewDatabaseWalAndShmAreOwnerOnly) {
    TempDir dir;
    // With this mask a file created with the usual 0666 would end up as 0644, so the 0600 expected
    // below cannot come from the environment. The mask belongs to the whole process and is
    // therefore put back before the first check that could leave the test.
    const mode_t old = ::umask(022);
    const auto path = dir / "quillmark.db";
    auto db = open_test_pool(path);
    ::umask(old);
    ASSERT_TRUE(db);
    exec_on(*db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    // The pool is still open at this point, which matters because SQLite removes the -wal and -shm
    // files when the last connection closes.
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

TEST(DbPool, ConnectionReturnedInsideATransactionIsRolledBack) {
    TempDir dir;
    // With one place, each block gets the same connection back. In a larger pool the final count
    // might be read on another connection, which would not show whether this one was rolled back.
    auto pool = Pool::open(file_options(dir), short_options(1));
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c.value()->exec("CREATE TABLE t(x)"));
    }
    {
        // Goes out of scope with its transaction still open, so the return to the pool has to undo
        // the insert. The table stays, as it was created outside any transaction.
        auto c = pool->acquire();
        ASSERT_TRUE(c.value()->exec("BEGIN; INSERT INTO t VALUES (1)"));
    }
    auto c = pool->acquire();
    EXPECT_FALSE(c.value()->in_transaction());
    auto n = c.value()->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(n->step_row());
    EXPECT_EQ(n->column_int64(0), 0);
}

// A caller may ask for the connection it used last; without it, or when it
// is lent out or gone, the most recently returned idle one is lent as before.
TEST(DbPool, AcquirePreferringLendsTheNamedIdleConnectionElseTheMostRecentOne) {
    TempDir dir;
    auto pool = Pool::open(file_options(dir), short_options(3));
    ASSERT_TRUE(pool);
    std::vector<ConnectionKey> keys;
    {
        std::vector<PooledConnection> held;
        // All three are held at once, which forces three different connections instead of one lent
        // three times.
        for (int i = 0; i < 3; ++i) held.push_back(std::move(pool->acquire().value()));
        for (auto& c : held) keys.push_back(key_of(c.get()));
        for (auto& c : held) c.release();  // keys[2] is the most recently returned
    }
    ASSERT_EQ(pool->idle_count(), 3u);
    struct Case {
        const char* what;
        ConnectionKey preferred;
        ConnectionKey lent;
    };
    // The last two keys match nothing in the pool: one holds a null handle, the other the address
    // of the test's own folder object. Both should fall back to the most recently returned
    // connection, keys[2].
    const Case cases[] = {
        {"the oldest idle one, by name", keys[0], keys[0]},
        {"a middle one, by name", keys[1], keys[1]},
        {"no preference", ConnectionKey{}, keys[2]},
        {"a key of no connection of this pool", ConnectionKey{&dir}, keys[2]},
    };
    for (const auto& c : cases) {
        auto lent = pool->acquire_preferring(c.preferred);
        ASSERT_TRUE(lent) << c.what;
        EXPECT_EQ(key_of(lent->get()), c.lent) << c.what;
        lent->release();
        // Back on top of the stack, so the order of the next case is known again.
        std::vector<PooledConnection> order;
        // Borrows all three by name and returns them as 0, 1, 2. Without this, the case that lends
        // keys[1] would leave it on top, and the "no preference" case after it would get keys[1]
        // instead of keys[2].
        for (const auto& k : {keys[0], keys[1], keys[2]}) order.push_back(std::move(pool->acquire_preferring(k).value()));
        for (auto& o : order) o.release();
    }
    // The named one is lent out: another idle one is lent, the named one stays with its holder.
    auto first = pool->acquire_preferring(keys[0]);
    auto second = pool->acquire_preferring(keys[0]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(key_of(first->get()), keys[0]);
    // Lent at once from the idle ones, without waiting for the named connection and without
    // opening another, so the size stays 3.
    EXPECT_EQ(key_of(second->get()), keys[2]);
    EXPECT_EQ(pool->size(), 3u);
}

TEST(DbPool, PreferredConnectionPastItsLifetimeIsReplacedNotLent) {
    TempDir dir;
    std::atomic<int> opened{0};
    PoolOptions o = short_options(1);
    o.max_lifetime = 1ms;
    // Runs once for each new connection here, which makes it a counter of openings.
    o.setup = [&](Connection&) -> DbResult<void> {
        ++opened;
        return {};
    };
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    const int before = opened;
    ConnectionKey old;
    {
        auto c = pool->acquire();
        ASSERT_TRUE(c);
        old = key_of(c->get());
    }
    std::this_thread::sleep_for(2ms);
    auto again = pool->acquire_preferring(old);
    ASSERT_TRUE(again);
    // Counts openings rather than comparing keys, because a new connection may be given the
    // address of the one just closed.
    EXPECT_GT(opened, before);
    EXPECT_EQ(pool->size(), 1u);
}

TEST(DbPool, WriteTransactionOnTheNamedConnectionCommitsThere) {
    TempDir dir;
    auto pool = Pool::open(file_options(dir), short_options(2));
    ASSERT_TRUE(pool);
    ConnectionKey writer;
    {
        auto a = pool->acquire();
        // Taken while the first is still held, so the two are different connections.
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a.value()->exec("CREATE TABLE t(x)"));
        writer = key_of(a->get());
        a->release();
        b->release();  // returned last, so a plain acquire would lend it
    }
    // A plain acquire would lend the other connection, so the key check below passes only if the
    // preference reaches the pool.
    auto txn = begin_immediate_transaction_on(*pool, writer);
    ASSERT_TRUE(txn);
    EXPECT_EQ(key_of(txn->conn()), writer);
    ASSERT_TRUE(txn->conn().exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(txn->commit());
    auto c = pool->acquire();
    // The row is committed, so it can be read on whichever of the two connections was lent.
    auto n = c.value()->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(n->step_row());
    EXPECT_EQ(n->column_int64(0), 1);
}

TEST(DbPool, ConnectionsPastTheirLifetimeAreReplaced) {
    TempDir dir;
    std::atomic<int> opened{0};
    PoolOptions o = short_options(1);
    o.max_lifetime = 1ms;
    o.setup = [&](Connection&) -> DbResult<void> {
        ++opened;
        return {};
    };
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(pool->acquire());
    // One opening by Pool::open and at least one replacement. More are allowed, since a 1 ms
    // lifetime can run out again at any moment.
    EXPECT_GE(opened, 2);
}

TEST(DbPool, IdleConnectionsAreClosedAfterTheIdleTime) {
    TempDir dir;
    PoolOptions o = short_options(3);
    o.idle_timeout = 20ms;
    auto pool = Pool::open(file_options(dir), o);
    ASSERT_TRUE(pool);
    // Nobody calls the pool's acquire during this wait, so it closes the connection by itself. It
    // can go down to 0 because min_connections is 0.
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; }));
    EXPECT_TRUE(pool->acquire());  // and a new one opens on demand
}

TEST(DbPool, DetachedConnectionFreesItsPlace) {
    TempDir dir;
    auto pool = Pool::open(file_options(dir), short_options(1));
    auto c = pool->acquire();
    // detach can be called only on an rvalue, hence the move; the lent object gives up its
    // connection for good.
    Connection own = std::move(*c).detach();
    EXPECT_EQ(pool->size(), 0u);
    // The pool allows one connection, so this succeeds only if the detached one, still open in
    // `own`, no longer counts.
    EXPECT_TRUE(pool->acquire());
    EXPECT_TRUE(own.exec("SELECT 1"));
}

TEST(DbPool, BusinessConnectionsGetWalForeignKeysFullSyncAndBusyTimeout) {
    TempDir dir;
    ConnectOptions c = business_connect_options(dir / "q.db");
    // Differs from the default of 30000 ms, so reading 1234 back shows that the option reached the
    // connection.
    c.busy_timeout = 1234ms;
    auto db = open_business_pool(c, short_options(2));
    ASSERT_TRUE(db);
    // Two connections, so the second is certainly a new one.
    auto a = db->acquire();
    auto b = db->acquire();
    ASSERT_TRUE(a && b);
    for (Connection* conn : {&a->get(), &b->get()}) {
        EXPECT_EQ(pragma_text(*conn, "journal_mode"), "wal");
        EXPECT_EQ(pragma_text(*conn, "foreign_keys"), "1");
        // SQLite reports synchronous as a number, and 2 stands for FULL.
        EXPECT_EQ(pragma_text(*conn, "synchronous"), "2");
        EXPECT_EQ(pragma_text(*conn, "busy_timeout"), "1234");
        // SQL functions are registered per connection in SQLite, so both connections have to be
        // asked.
        auto f = conn->prepare("SELECT quillmark_sha256_hex('')");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->step_row());
        EXPECT_EQ(f->column_text(0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
}

TEST(DbPool, ReadOnlyConnectionsGetForeignKeysAndRefuseWrites) {
    TempDir dir;
    {
        // Creates the file and the table first, because a read-only connection can create neither.
        // This pool closes at the end of the block.
        auto db = open_business_pool(business_connect_options(dir / "q.db"), short_options(1));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->acquire().value()->exec("CREATE TABLE t(x)"));
    }
    PoolOptions o = read_only_pool_options();
    o.acquire_timeout = 2s;
    o.setup = register_sqlite_functions;
    auto pool = Pool::open(read_only_connect_options(dir / "q.db"), o);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->options().max_connections, 3u);
    auto c = pool->acquire();
    EXPECT_EQ(pragma_text(c->get(), "foreign_keys"), "1");
    auto write = c.value()->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(write);
    // The table exists, so the error comes from the read-only mode and not from a missing table.
    EXPECT_TRUE(write.error().is_sqlite(SQLITE_READONLY));
}

TEST(DbPoolDefaults, AreTheProductionLimits) {
    const PoolOptions b = business_pool_options();
    EXPECT_EQ(b.max_connections, 5u);
    EXPECT_EQ(b.min_connections, 0u);
    EXPECT_EQ(b.acquire_timeout, 30s);
    EXPECT_EQ(b.idle_timeout, 600s);
    EXPECT_EQ(b.max_lifetime, 1800s);
    EXPECT_TRUE(b.test_before_acquire);
    EXPECT_EQ(read_only_pool_options().max_connections, 3u);
    // Only builds the options; nothing is opened, so the path need not exist.
    const ConnectOptions c = business_connect_options("/x/quillmark.db");
    EXPECT_EQ(c.busy_timeout, 30000ms);
    EXPECT_EQ(c.statement_cache_capacity, 100u);
    EXPECT_EQ(c.pragmas, (std::vector<std::pair<std::string, std::string>>{
                             {"journal_mode", "WAL"}, {"foreign_keys", "ON"}, {"synchronous", "FULL"}}));
    const ConnectOptions r = read_only_connect_options("/x/quillmark.db");
    EXPECT_TRUE(r.mode.read_only);
    // No journal_mode here: WAL mode is stored in the database file itself, and a read-only
    // connection could not change it.
    EXPECT_EQ(r.pragmas, (std::vector<std::pair<std::string, std::string>>{{"foreign_keys", "ON"}}));
}

}  // namespace
}  // namespace qm::db
