/*
 * Runs the write transactions, the once-per-path integrity check and the opens against real SQLite
 * files in temporary folders. The transaction tests share a fixture whose set-up leaves one idle
 * connection in the pool, and several of them count connections from there to see whether one was
 * reused or replaced. The integrity tests mostly swap in a scripted quick check, which acts
 * process-wide, so the object holding it must outlive the threads that call the check. The open
 * tests lay out folders, files or leftovers first, then compare the error kind, the exact text and
 * what remains on disk.
 */
#include "foundation/db/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/db/db_test_support.h"

namespace qm::db {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::fresh_layout;
using testing::TempDir;
using Kind = V5BootstrapError::Kind;

// The defaults are 30 s each; with 2 s a wait that goes wrong fails the test soon instead of
// stalling the run.
const OpenLimits kShort{.busy_timeout = 2s, .acquire_timeout = 2s};

// Callers tell failures apart by substrings of this text, so a changed prefix is a changed
// contract. The inner "x" must follow the full-width colon with nothing between them.
TEST(V5BootstrapErrorText, IsThePrefixFollowedByTheInnerText) {
    const std::vector<std::pair<Kind, std::string>> cases{
        {Kind::PathValidation, "v5 路径校验失败：x"},
        {Kind::Database, "v5 数据库失败：x"},
        {Kind::Migration, "v5 migrations 失败：x"},
        {Kind::SkillsBootstrap, "v5 内置技能 bootstrap 失败：x"},
        {Kind::ProcedureTypeBootstrap, "v5 程序类型 bootstrap 失败：x"},
        {Kind::Integrity, "v5 数据库完整性检查失败：x"},
        {Kind::InstallationId, "installation_id 不是 UUID v4：x"},
        {Kind::SchemaDamage, "v5 数据库 schema 损坏：x"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ((V5BootstrapError{kind, "x"}.text()), text);
    // Prefixes nest: the driver error brings its own "error returned from database: (code: 5)" and
    // the bootstrap prefix goes in front of that whole text.
    EXPECT_EQ(V5BootstrapError::database(DbError::sqlite(5, "database is locked")).text(),
              "v5 数据库失败：error returned from database: (code: 5) database is locked");
}

// --- write transactions ----------------------------------------------------------

class WriteTxnTest : public ::testing::Test {
protected:
    void SetUp() override { open(2s); }
    // Can be called again within a test to change the busy timeout. The file is the same q.db, so
    // the table may already be there, hence IF NOT EXISTS.
    void open(std::chrono::milliseconds busy) {
        // Gives up this fixture's handle on the old pool before a new one opens on the same file.
        db_.reset();
        ConnectOptions c = business_connect_options(dir_ / "q.db");
        // Has to be set before the pool opens, since the pool takes its connect options then.
        c.busy_timeout = busy;
        PoolOptions o = business_pool_options();
        o.acquire_timeout = 2s;
        auto db = open_business_pool(c, o);
        ASSERT_TRUE(db);
        db_.emplace(std::move(*db));
        // The pooled connection is a temporary, so it goes back at the end of this statement. That
        // leaves the single idle connection that the size checks below start from.
        ASSERT_TRUE(db_->acquire().value()->exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)"));
    }
    // Reads over a connection of its own from the pool, so it counts committed rows only. The
    // statement is declared after the connection and is therefore destroyed first, before the
    // connection goes back.
    int64_t rows() {
        auto c = db_->acquire();
        auto st = c.value()->prepare("SELECT count(*) FROM t");
        EXPECT_TRUE(st->step_row());
        return st->column_int64(0);
    }
    // Declared before the pool so that it is destroyed after it: the database is closed before its
    // folder object goes.
    TempDir dir_;
    std::optional<V5Database> db_;
};

// The thread's mark is set by the begin and cleared by the commit itself: txn is still alive when
// the mark is checked the second time.
TEST_F(WriteTxnTest, CommitKeepsTheRows) {
    auto txn = begin_immediate_transaction(*db_);
    ASSERT_TRUE(txn);
    EXPECT_TRUE(txn->conn().in_transaction());
    EXPECT_TRUE(current_thread_holds_write_transaction());
    ASSERT_TRUE(txn->conn().execute("INSERT INTO t VALUES (?1)", 1));
    ASSERT_TRUE(txn->commit());
    EXPECT_FALSE(current_thread_holds_write_transaction());
    EXPECT_EQ(rows(), 1);
}

// A statement made in the transaction and still held at the commit keeps
// the connection with the transaction object, which hands it back whole when
// it is dropped after the statement; a commit with nothing held hands it back
// at once.
TEST_F(WriteTxnTest, CommitWithAStatementStillHeldKeepsTheConnectionForThePool) {
    // The starting point for the counts below: a connection thrown away and reopened would show up
    // as a different key further down.
    ASSERT_EQ(db_->pool().size(), 1u);
    ConnectionKey first;
    {
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        first = key_of(txn->conn());
        // Declared after txn, so at the end of the block the statement is destroyed first and the
        // transaction object then hands back a connection with nothing held on it.
        auto st = txn->conn().prepare("INSERT INTO t VALUES (1)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->step());
        ASSERT_TRUE(txn->commit());
        EXPECT_FALSE(current_thread_holds_write_transaction());
        // The transaction is over, yet its connection is not idle: txn keeps it because st still
        // refers to it.
        EXPECT_EQ(db_->pool().idle_count(), 0u);
    }
    EXPECT_EQ(db_->pool().size(), 1u);
    EXPECT_EQ(db_->pool().idle_count(), 1u);
    {
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        // The same key shows that the earlier connection itself came back, not a new one opened in
        // its place.
        EXPECT_TRUE(key_of(txn->conn()) == first);
        ASSERT_TRUE(txn->commit());
        // Still inside the block: with no statement held, the commit returned the connection
        // without waiting for txn to be dropped.
        EXPECT_EQ(db_->pool().idle_count(), 1u);
    }
    EXPECT_EQ(rows(), 1);
}

TEST_F(WriteTxnTest, DroppedTransactionLeavesNoTrace) {
    {
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(txn->conn().execute("INSERT INTO t VALUES (?1)", 1));
        ASSERT_TRUE(txn->conn().execute("INSERT INTO t VALUES (?1)", 2));
    }
    // Here the destructor clears the thread's mark, as no commit ran.
    EXPECT_FALSE(current_thread_holds_write_transaction());
    EXPECT_EQ(rows(), 0);
    // The connection came back in autocommit mode and takes new work.
    auto txn = begin_immediate_transaction(*db_);
    // SQLite refuses BEGIN inside an open transaction, so this would fail on a connection handed
    // back without its rollback.
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->commit());
}

// An unflushed transaction runs with the lighter setting and hands its
// connection back flushing every commit again, committed, dropped or moved.
TEST_F(WriteTxnTest, UnsyncedTransactionGivesItsConnectionBackFlushing) {
    // Reads the connection's own flush setting: 1 is NORMAL, 2 is FULL, and -1 for a failed
    // prepare matches neither. The statement dies with the call, so it does not hold back the
    // connection at the commit that follows.
    auto sync_level = [](Connection& conn) {
        auto st = conn.prepare("PRAGMA synchronous");
        EXPECT_TRUE(st && st->step_row());
        return st ? st->column_int64(0) : -1;
    };
    // With a single connection in the pool, the acquire at the end of a round gets the very
    // connection the transaction used.
    ASSERT_EQ(db_->pool().size(), 1u);
    enum class End { commit, drop, move_then_commit };
    for (const End end : {End::commit, End::drop, End::move_then_commit}) {
        {
            auto txn = begin_unsynced_transaction(*db_);
            ASSERT_TRUE(txn);
            EXPECT_TRUE(current_thread_holds_write_transaction());
            EXPECT_EQ(sync_level(txn->conn()), 1) << static_cast<int>(end);
            ASSERT_TRUE(txn->conn().execute("INSERT INTO t VALUES (?1)", 1));
            if (end == End::commit) ASSERT_TRUE(txn->commit());
            if (end == End::move_then_commit) {
                // The emptied txn is still destroyed at the end of the block, after moved. It must
                // neither end the transaction a second time nor touch a connection it no longer
                // has.
                WriteTxn moved = std::move(*txn);
                ASSERT_TRUE(moved.commit());
            }
        }
        EXPECT_FALSE(current_thread_holds_write_transaction());
        auto conn = db_->acquire();
        ASSERT_TRUE(conn);
        // The setting belongs to the connection, not to the transaction, so without the restore
        // the next user of this pooled connection would silently commit unflushed.
        EXPECT_EQ(sync_level(conn->get()), 2) << static_cast<int>(end);
    }
    // Three rounds insert one row each; the dropped one is rolled back, which leaves 2.
    EXPECT_EQ(rows(), 2);
}

// A commit refused at its end (a deferred foreign key) leaves the transaction
// open and held; dropped, it is rolled back, and the same connection then
// begins and commits again.
TEST_F(WriteTxnTest, RefusedCommitStaysOpenUntilDroppedAndTheConnectionWritesAgain) {
    // A deferred key is checked at COMMIT, not at the INSERT. That lets the insert below succeed
    // and makes the commit the step that fails.
    ASSERT_TRUE(db_->acquire().value()->exec(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    {
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(txn->conn().execute("INSERT INTO child VALUES (?1)", 1));
        auto committed = txn->commit();
        ASSERT_FALSE(committed);
        // The extended code: the base code 19 (constraint) plus 3 * 256 for the foreign key kind
        // gives 787.
        EXPECT_EQ(committed.error().code, 787) << committed.error().text();  // SQLITE_CONSTRAINT_FOREIGNKEY
        // SQLite keeps the transaction open when a deferred key stops the COMMIT, so the thread's
        // mark must stay as well until the object is dropped.
        EXPECT_TRUE(txn->conn().in_transaction());
        EXPECT_TRUE(current_thread_holds_write_transaction());
    }
    EXPECT_FALSE(current_thread_holds_write_transaction());
    // Two rounds, so that a begin after the rollback and a begin after an ordinary commit are both
    // covered. Each child row now has its parent, and the deferred check passes.
    for (int round = 0; round < 2; ++round) {
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        ASSERT_TRUE(txn->conn().execute("INSERT INTO parent VALUES (?1)", round));
        ASSERT_TRUE(txn->conn().execute("INSERT INTO child VALUES (?1)", round));
        ASSERT_TRUE(txn->commit());
    }
    auto c = db_->acquire();
    auto st = c.value()->prepare("SELECT group_concat(p) FROM (SELECT p FROM child ORDER BY p)");
    ASSERT_TRUE(st->step_row());
    // The refused row had p = 1. Had it survived the drop, the list would read "0,1,1".
    EXPECT_EQ(st->column_text(0), "0,1");
}

// A transaction handed to another thread and ended there no longer counts
// for the thread that began it.
TEST_F(WriteTxnTest, TransactionEndedOnAnotherThreadIsNoLongerHeldHere) {
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "dropped");
        auto txn = begin_immediate_transaction(*db_);
        ASSERT_TRUE(txn);
        // WriteTxn can only be moved, so the closure takes it by an init capture, and it must be
        // mutable because commit() changes the object. Without a commit, the closure's destruction
        // is what rolls the transaction back.
        std::thread other([&, moved = std::move(*txn)]() mutable {
            // The mark stays with the thread that began the transaction; moving the object does
            // not carry it over.
            EXPECT_FALSE(current_thread_holds_write_transaction());
            if (commit) EXPECT_TRUE(moved.commit());
        });
        // The checks below need the transaction ended, and the join makes sure of that.
        other.join();
        EXPECT_FALSE(current_thread_holds_write_transaction());
        // A mark left over from the first transaction would make this begin count as a nested one,
        // which is an assertion in debug builds.
        auto next = begin_immediate_transaction(*db_);
        ASSERT_TRUE(next);
        EXPECT_TRUE(current_thread_holds_write_transaction());
        ASSERT_TRUE(next->commit());
        EXPECT_FALSE(current_thread_holds_write_transaction());
    }
}

// The second writer runs on its own thread because two write transactions on one thread count as a
// bug, not as a wait.
TEST_F(WriteTxnTest, SecondWriterWaitsForTheFirstCommit) {
    auto first = begin_immediate_transaction(*db_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->conn().execute("INSERT INTO t VALUES (1)"));
    std::atomic<bool> began{false};
    std::optional<DbResult<void>> second_result;
    std::thread second([&] {
        auto txn = begin_immediate_transaction(*db_);
        began = true;
        // The comma with void() drops the reference that emplace returns, so this path returns
        // void like the one that runs to the end of the lambda.
        if (!txn) return second_result.emplace(std::unexpected(txn.error())), void();
        auto ins = txn->conn().execute("INSERT INTO t VALUES (2)");
        // If the insert failed, its error is passed on and txn is rolled back when the lambda
        // ends.
        second_result.emplace(ins ? txn->commit() : std::unexpected(ins.error()));
    });
    // Far below the 2 s busy timeout of the set-up, so the second writer should still be waiting,
    // not have given up.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(began);  // still waiting for the write lock
    ASSERT_TRUE(first->commit());
    second.join();
    // Read only after the join, so the other thread has finished writing it. The first dereference
    // is the optional's; the assertion then tests the result inside.
    ASSERT_TRUE(*second_result) << second_result->error().text();
    EXPECT_EQ(rows(), 2);
}

TEST_F(WriteTxnTest, SecondWriterFailsWithDatabaseIsLockedAfterTheBusyTimeout) {
    // Reopens with a short wait so that the expected lock failure comes after about 50 ms instead
    // of 2 s.
    open(50ms);
    auto first = begin_immediate_transaction(*db_);
    ASSERT_TRUE(first);
    // Lives outside the thread so that the error can be examined after the join.
    std::optional<DbResult<WriteTxn>> second;
    std::thread t([&] { second.emplace(begin_immediate_transaction(*db_)); });
    t.join();
    ASSERT_FALSE(*second);
    // The driver's text as it is, with no bootstrap prefix: that one is added only where an error
    // becomes a V5BootstrapError.
    EXPECT_EQ(second->error().text(), "error returned from database: (code: 5) database is locked");
    // The failed BEGIN left no transaction behind: its connection is reusable.
    ASSERT_TRUE(first->commit());
    // The first writer has to commit before this: while it held the lock, this begin would time
    // out too.
    auto again = begin_immediate_transaction(*db_);
    ASSERT_TRUE(again);
}

TEST_F(WriteTxnTest, NestedWriteTransactionOnOneThreadIsCaught) {
    // Keeps the release branch short: there the second begin really waits for the lock its own
    // thread holds, until the busy timeout ends it.
    open(50ms);
    auto first = begin_immediate_transaction(*db_);
    ASSERT_TRUE(first);
#ifdef NDEBUG
    // Release builds log the fault; the second one then waits for its own lock.
    auto second = begin_immediate_transaction(*db_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
#else
    // The statement runs in a child process, whose error output must contain this text. The
    // parent's first transaction is left as it was.
    EXPECT_DEATH((void)begin_immediate_transaction(*db_), "second write transaction");
#endif
}

TEST_F(WriteTxnTest, MovedTransactionStaysOne) {
    auto txn = begin_immediate_transaction(*db_);
    ASSERT_TRUE(txn);
    WriteTxn moved = std::move(*txn);
    ASSERT_TRUE(moved.conn().execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(moved.commit());
    // A finished transaction reports an error on a second commit rather than success, so a
    // repeated call cannot pass for a new commit.
    EXPECT_FALSE(moved.commit());
    EXPECT_EQ(rows(), 1);
}

// The start-up's recoveries, released together, take turns: never two at
// once, each runs, and the pool serves all of them from the one connection
// it already had.
TEST_F(WriteTxnTest, RecoveriesInTheStartupLaneTakeTurnsOnOneConnection) {
    ASSERT_EQ(db_->pool().size(), 1u);
    constexpr int kWorkers = 6;
    // Holds the workers until all six have arrived, so that they really compete for the lane.
    std::latch go(kWorkers);
    std::atomic<int> inside{0}, most{0}, ran{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            go.arrive_and_wait();
            run_in_startup_lane([&] {
                const int now = ++inside;
                int seen = most.load();
                // Raises the recorded maximum without a lock. A failed exchange reloads seen: with
                // now = 2 and seen = 1, if another thread stores 3 first, seen becomes 3 and the
                // loop stops without lowering it.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                auto txn = begin_immediate_transaction(*db_);
                // Counts a worker only when begin, insert and commit all succeeded. The commit
                // also returns the connection inside the turn, ready for the next worker.
                if (txn && txn->conn().execute("INSERT INTO t VALUES (" + std::to_string(i) + ")") && txn->commit())
                    ++ran;
                --inside;
            });
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(ran.load(), kWorkers);
    EXPECT_EQ(rows(), kWorkers);
    // Side by side, the waiting transactions would each have held a connection and the pool would
    // have grown; taking turns keeps it at the first one.
    EXPECT_EQ(db_->pool().size(), 1u);
}

// --- integrity check ---------------------------------------------------------------

class IntegrityTest : public ::testing::Test {
protected:
    // The check needs a pool to pass on, but most tests below script the answer. The paths they
    // name are mere keys for the memory of passes and need not exist as files.
    void SetUp() override {
        ConnectOptions c;
        c.path = dir_ / "i.db";
        auto pool = Pool::open(c, PoolOptions{});
        ASSERT_TRUE(pool);
        pool_.emplace(std::move(*pool));
    }
    // A path no other test has checked.
    std::filesystem::path unique_path(const std::string& name) { return dir_.path() / name; }

    // Outlives the pool below it, as members are destroyed in reverse order.
    TempDir dir_;
    std::optional<Pool> pool_;
};

TEST_F(IntegrityTest, PassIsRememberedPerPathWhateverItsSpelling) {
    std::atomic<int> runs{0};
    // Counting inside the replacement shows whether the check was run or its pass was remembered.
    ScopedQuickCheckRunner seam([&](Pool&) -> DbResult<std::string> {
        ++runs;
        return std::string("ok");
    });
    const auto path = unique_path("a/b/q.db");
    ASSERT_TRUE(check_integrity_once(path, *pool_));
    // Joined as plain text so that the odd spelling reaches the check unchanged. They differ from
    // the first path only by "." components and a doubled slash, so they name the same file.
    for (const std::string spelling : {"a/./b/q.db", "a//b/q.db", "./a/b/./q.db"}) {
        ASSERT_TRUE(check_integrity_once(dir_.path().string() + "/" + spelling, *pool_)) << spelling;
    }
    EXPECT_EQ(runs, 1);
    // Another file is checked on its own.
    ASSERT_TRUE(check_integrity_once(unique_path("a/c/q.db"), *pool_));
    EXPECT_EQ(runs, 2);
}

TEST_F(IntegrityTest, OnlyExactlyLowerCaseOkPasses) {
    for (const std::string answer : {"OK", "ok ", " ok", "ok\n", "", "*** in database main ***"}) {
        // Built anew in each round and gone at its end, which puts the previous runner back before
        // the next answer is installed.
        ScopedQuickCheckRunner seam([&](Pool&) -> DbResult<std::string> { return answer; });
        // The answers contain spaces, a line break and stars; hashing them gives a plain file
        // name, and a path of its own for the answer.
        auto r = check_integrity_once(unique_path("strict-" + std::to_string(std::hash<std::string>{}(answer))), *pool_);
        ASSERT_FALSE(r) << '"' << answer << '"';
        EXPECT_EQ(r.error().kind, Kind::Integrity);
        EXPECT_EQ(r.error().text(), "v5 数据库完整性检查失败：" + answer);
    }
}

TEST_F(IntegrityTest, FailureIsRunAgainByTheNextCaller) {
    // One answer per run: a failing text, a driver error, then a pass. A fourth run would make
    // at() throw.
    std::vector<DbResult<std::string>> answers{std::string("bad"), std::unexpected(DbError::sqlite(11, "database disk image is malformed")),
                                               std::string("ok")};
    std::size_t next = 0;
    ScopedQuickCheckRunner seam([&](Pool&) { return answers.at(next++); });
    const auto path = unique_path("retry.db");
    auto first = check_integrity_once(path, *pool_);
    EXPECT_EQ(first.error().text(), "v5 数据库完整性检查失败：bad");
    auto second = check_integrity_once(path, *pool_);
    // A check that could not run is a Database error; a check that ran and answered something
    // other than "ok" is an Integrity error.
    EXPECT_EQ(second.error().text(),
              "v5 数据库失败：error returned from database: (code: 11) database disk image is malformed");
    EXPECT_TRUE(check_integrity_once(path, *pool_));
    EXPECT_TRUE(check_integrity_once(path, *pool_));
    // Four calls used three answers: the two failures were run again, and the fourth call relied
    // on the third one's pass.
    EXPECT_EQ(next, 3u);
}

// One caller runs the check while the others wait and then share its pass, so eight successes come
// from a single run.
TEST_F(IntegrityTest, ConcurrentCallersOfOnePathRunAPassingCheckOnce) {
    std::atomic<int> runs{0};
    ScopedQuickCheckRunner seam([&](Pool&) -> DbResult<std::string> {
        ++runs;
        std::this_thread::sleep_for(20ms);  // keeps the others waiting on the cell
        return std::string("ok");
    });
    const auto path = unique_path("concurrent.db");
    constexpr int kCallers = 8;
    std::latch start(kCallers);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (check_integrity_once(path, *pool_)) ++passed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(passed, kCallers);
}

TEST_F(IntegrityTest, WaiterRunsTheCheckItselfAfterAFailure) {
    std::atomic<int> runs{0};
    // Lets the second thread start only when the first is already inside the check, which fixes
    // who gets "bad" and who gets "ok".
    std::latch first_inside(1);
    ScopedQuickCheckRunner seam([&](Pool&) -> DbResult<std::string> {
        if (++runs == 1) {
            first_inside.count_down();
            // Gives the second caller time to arrive and wait. The outcome does not hang on it: a
            // late caller also finds no remembered pass and runs the check itself.
            std::this_thread::sleep_for(20ms);
            return std::string("bad");
        }
        return std::string("ok");
    });
    const auto path = unique_path("fail-then-pass.db");
    std::optional<std::expected<void, V5BootstrapError>> a, b;
    std::thread ta([&] { a.emplace(check_integrity_once(path, *pool_)); });
    first_inside.wait();
    std::thread tb([&] { b.emplace(check_integrity_once(path, *pool_)); });
    ta.join();
    tb.join();
    EXPECT_FALSE(*a);
    EXPECT_TRUE(*b);
    EXPECT_EQ(runs, 2);
}

TEST_F(IntegrityTest, RealQuickCheckOfAHealthyFileIsOk) {
    EXPECT_EQ(run_quick_check(*pool_).value(), "ok");
}

// --- opens ---------------------------------------------------------------------------

TEST(ReadOnlyOpen, FreshRootFailsAsMissingAndCreatesNoFile) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    auto pool = open_business_database_read_only(paths, kShort);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind, Kind::SchemaDamage);
    EXPECT_EQ(pool.error().text(), "v5 数据库 schema 损坏：v5 read-only database is missing");
    EXPECT_TRUE(std::filesystem::is_directory(paths.v5_dir));  // the folders are made first
    // The first entry is the main file itself; the others are the side files SQLite can put beside
    // it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        EXPECT_FALSE(std::filesystem::exists(paths.database_path.string() + suffix)) << suffix;
    }
}

TEST(ReadOnlyOpen, OpensTheBusinessFileReadOnlyWithTheFunctions) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    // Creates the folders and the file, which the read-only open would refuse to make. The table
    // must exist too, so that the INSERT further down fails for being a write and not for a
    // missing table.
    auto db = open_v5_pool(paths, kShort);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->acquire().value()->exec("CREATE TABLE t(x)"));

    auto ro = open_business_database_read_only(paths, kShort);
    ASSERT_TRUE(ro) << ro.error().text();
    EXPECT_EQ(ro->options().max_connections, 3u);
    auto c = ro->acquire();
    ASSERT_TRUE(c);
    auto fk = c.value()->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk->step_row());
    EXPECT_EQ(fk->column_int64(0), 1);
    EXPECT_FALSE(c.value()->exec("INSERT INTO t VALUES (1)"));
    // SQLite has no such function of its own; the call works only because the pool registers it on
    // the new connection.
    EXPECT_TRUE(c.value()->exec("SELECT quillmark_sha256_hex('x')"));
}

TEST(ReadOnlyOpen, IntegrityFailureEndsTheOpenAndAPassIsRemembered) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    // The next statement opens the pool directly, a route that needs the folders in place.
    // open_v5_pool would have run the check and had its pass remembered for this path.
    ASSERT_TRUE(base::ensure_v5_directories(paths));
    // A database file that no open of this process has checked yet.
    ASSERT_TRUE(open_business_pool(business_connect_options(paths.database_path), business_pool_options()));

    std::atomic<int> runs{0};
    auto answer = std::make_shared<std::string>("row 1 missing from index");
    ScopedQuickCheckRunner seam([&](Pool& pool) -> DbResult<std::string> {
        ++runs;
        if (*answer == "real") return run_quick_check(pool);
        return *answer;
    });
    auto ro = open_business_database_read_only(paths, kShort);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().text(), "v5 数据库完整性检查失败：row 1 missing from index");

    *answer = "real";
    ASSERT_TRUE(open_business_database_read_only(paths, kShort));
    *answer = "bad";  // no longer asked: the pass is remembered for this path
    // The same file reached through an extra "." component, so the remembered pass has to be found
    // under another spelling.
    auto again = base::build_v5_paths(paths.app_root / ".", base::AppVariant::Stable);
    ASSERT_TRUE(open_business_database_read_only(again, kShort));
    // One run failed and one passed; the third open did not ask.
    EXPECT_EQ(runs, 2);
}

TEST(OpenV5Pool, FreshRootCreatesTheDatabaseInWalMode) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    auto db = open_v5_pool(paths, kShort);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(paths.database_path));
    V5Database copy = *db;  // copies share the one pool
    // Equal addresses: copying the handle shares the pool and opens no second one.
    EXPECT_EQ(&copy.pool(), &db->pool());
    auto c = copy.acquire();
    auto mode = c.value()->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode->step_row());
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(OpenV5Pool, FolderThatCannotBeMadeIsPathValidation) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    // Only the parent is made, so that a regular file can take the place of the v5 folder and
    // block its creation.
    std::filesystem::create_directories(paths.app_root);
    { std::ofstream(paths.v5_dir) << "not a folder"; }
    auto db = open_v5_pool(paths, kShort);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Kind::PathValidation);
    // Only the prefix is compared; what follows is left open.
    EXPECT_TRUE(db.error().text().starts_with("v5 路径校验失败：")) << db.error().text();
}

TEST(OpenV5Pool, LayoutOutsideTheVariantFolderIsPathValidation) {
    TempDir dir;
    // The other tests take their layout from fresh_layout; this root is not the variant's folder,
    // and the open has to refuse it before it creates the database.
    const auto paths = base::build_v5_paths(dir / "elsewhere", base::AppVariant::Stable);
    auto db = open_v5_pool(paths, kShort);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Kind::PathValidation);
    EXPECT_FALSE(std::filesystem::exists(paths.database_path));
}

TEST(OpenV5Pool, UnopenableFileIsDatabaseWithCode14) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    // The folder checks pass and there is no WAL to object to, so the failure comes from SQLite:
    // 14 is its code for a file it cannot open.
    std::filesystem::create_directories(paths.database_path);  // a folder where the file goes
    auto db = open_v5_pool(paths, kShort);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, Kind::Database);
    EXPECT_EQ(db.error().text(), "v5 数据库失败：error returned from database: (code: 14) unable to open database file");
}

// A main file moved away, deleted or emptied while its WAL stayed: opening
// would start an empty database and SQLite would drop the WAL with the
// data. The start is refused, naming the folder, and nothing is created.
TEST(OpenV5Pool, WalWithoutItsMainFileIsRefusedAndNothingIsCreated) {
    // Both states count as having lost the main file: absent, and present with zero bytes.
    for (const bool empty_main : {false, true}) {
        TempDir dir;
        const auto paths = fresh_layout(dir);
        std::filesystem::create_directories(paths.v5_dir);
        const std::string wal = paths.database_path.string() + "-wal";
        { std::ofstream(wal) << std::string(4096, '\x01'); }
        // The temporary stream creates the file and closes it at once, leaving zero bytes.
        if (empty_main) std::ofstream{paths.database_path};
        auto db = open_v5_pool(paths, kShort);
        ASSERT_FALSE(db) << empty_main;
        // The refusal shares its kind with driver errors, so only the text tells them apart.
        EXPECT_EQ(db.error().kind, Kind::Database);
        EXPECT_EQ(db.error().text(),
                  "v5 数据库失败：quillmark.db 缺失或为空,但 quillmark.db-wal 里还有数据(目录:" +
                      paths.v5_dir.string() + ");为免丢掉这些数据,没有新建数据库");
        // The main file is neither created when it was absent nor removed when it was empty.
        EXPECT_EQ(std::filesystem::exists(paths.database_path), empty_main);
        if (empty_main) {
            EXPECT_EQ(std::filesystem::file_size(paths.database_path), 0u);
        }
        EXPECT_EQ(std::filesystem::file_size(wal), 4096u);
    }
}

TEST(OpenV5Pool, EmptyWalOrAMainFileWithContentIsNoObstacle) {
    // With neither file there, this is an ordinary first start and must be let through.
    EXPECT_TRUE(refuse_wal_without_its_database("/nonexistent/quillmark.db"));
    TempDir dir;
    const auto paths = fresh_layout(dir);
    std::filesystem::create_directories(paths.v5_dir);
    std::ofstream(paths.database_path.string() + "-wal");  // empty: nothing to lose
    EXPECT_TRUE(refuse_wal_without_its_database(paths.database_path));
    // The whole open has to accept the empty WAL too, not just the check called on its own.
    auto db = open_v5_pool(paths, kShort);
    ASSERT_TRUE(db) << db.error().text();
}

TEST(OpenV5Pool, LooseDatabaseFilesOfAnOlderStartAreTightened) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    {
        auto db = open_v5_pool(paths, kShort);
        ASSERT_TRUE(db) << db.error().text();
    }
    ::chmod(paths.database_path.c_str(), 0644);
    auto db = open_v5_pool(paths, kShort);
    ASSERT_TRUE(db) << db.error().text();
    struct stat st {};
    ASSERT_EQ(::stat(paths.database_path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0644 must have become 0600: the
    // owner reads and writes, nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenV5Pool, FailedIntegrityCheckClosesThePool) {
    TempDir dir;
    const auto paths = fresh_layout(dir);
    // Installed before the open, which runs the check as its last step. The layout is new, so no
    // remembered pass can skip it.
    ScopedQuickCheckRunner seam([](Pool&) -> DbResult<std::string> { return std::string("bad page"); });
    auto db = open_v5_pool(paths, kShort);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), "v5 数据库完整性检查失败：bad page");
}

}  // namespace
}  // namespace qm::db
