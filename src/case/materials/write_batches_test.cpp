/*
 * Runs write batches against a real database file and compares the fates told to callers with the
 * rows left in the table. Steps are small inserts that can succeed, fail after writing, or break
 * only at the commit. One group of tests forces several threads into a single transaction and
 * checks what is undone; the other submits steps without waiting and checks their order and the
 * fates they hear. Scopes around a local batches object matter, since its destructor waits for the
 * workers.
 */
#include "case/materials/write_batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/db_test_support.h"

namespace qm::materials {
namespace {

using Fate = MaterialWriteBatches::Fate;

// Holds one database, one write lock and one batches object per test, along with the helpers that
// make steps and force them together.
class WriteBatchesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::testing::open_test_pool(dir.path() / "batches.db");
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        // The reference is checked at the commit because it is deferred, so a row with a missing
        // parent can be inserted without an error and fail the whole transaction later.
        db::testing::exec_on(*database,
                             "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                             "CREATE TABLE rows (n INTEGER NOT NULL, parent INTEGER REFERENCES parents(id) "
                             "DEFERRABLE INITIALLY DEFERRED)");
    }
    // Lists the numbers in the order they were inserted. group_concat gives NULL for an empty
    // table, which becomes an empty string here.
    std::string rows() {
        auto conn = database->acquire();
        auto st = conn.value()->prepare("SELECT group_concat(n, ',') FROM (SELECT n FROM rows ORDER BY rowid)");
        (void)st->step();
        return st->column_optional_text(0).value_or("");
    }
    // With `then_fail` the row is written before the step answers false, so there is something to
    // undo. With `orphan` the row names parent 999, which no test creates, and the step itself
    // still answers true.
    static MaterialWriteBatches::Step insert(int n, bool then_fail = false, bool orphan = false) {
        return [n, then_fail, orphan](db::Connection& c) {
            auto r = orphan ? c.execute("INSERT INTO rows (n, parent) VALUES (?, 999)", int64_t(n))
                            : c.execute("INSERT INTO rows (n) VALUES (?)", int64_t(n));
            return r.has_value() && !then_fail;
        };
    }

    // Runs `steps` so that they share one transaction: the first holds it
    // open until every other one is queued behind it.
    std::vector<Fate> run_together(const std::vector<MaterialWriteBatches::Step>& steps) {
        std::vector<Fate> fates(steps.size());
        std::atomic<bool> first_running{false};
        // Stays inside its step until the others are in the queue; for four steps it waits until
        // three are queued. The deadline of 5 seconds keeps a broken queue from hanging the test.
        const MaterialWriteBatches::Step first = [&](db::Connection& c) {
            first_running = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (batches.queued() < steps.size() - 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return steps[0](c);
        };
        std::vector<std::thread> threads;
        // Set once a step's run has returned: a step can be queued, taken
        // and finished before this thread looks at the queue again.
        std::vector<std::atomic<bool>> returned(steps.size());
        threads.emplace_back([&] { fates[0] = batches.run(database->pool(), lock, first).fate; });
        while (!first_running) std::this_thread::yield();
        for (std::size_t i = 1; i < steps.size(); ++i) {
            // One at a time, so that the queue keeps their order.
            const std::size_t before = batches.queued();
            // With two steps `before` is 0, and the queue can be back at 0 when the first step has
            // gone on and taken the second, so the count alone would spin forever.
            threads.emplace_back([&, i] {
                fates[i] = batches.run(database->pool(), lock, steps[i]).fate;
                returned[i] = true;
            });
            while (batches.queued() == before && !returned[i]) std::this_thread::yield();
        }
        // The threads refer to locals of this function, so they must all end before it returns.
        for (auto& t : threads) t.join();
        return fates;
    }

    // Members are destroyed in reverse order: the batches object first, while the lock and the
    // database it was given still exist, and the directory last, after the database in it.
    qm::testing::TempDir dir;
    std::optional<db::V5Database> database;
    core::FifoMutex lock;
    MaterialWriteBatches batches;
};

// The table varies which step fails. The case where the first one fails shows that the transaction
// goes on without the step that opened it, leaving "1,2".
TEST_F(WriteBatchesTest, AFailedStepInASharedTransactionUndoesOnlyItsOwnWrites) {
    struct Case {
        const char* name;
        std::vector<bool> fails;
        std::vector<Fate> fates;
        std::string rows;
    };
    const auto C = Fate::Committed, F = Fate::StepFailed;
    for (const auto& c : std::vector<Case>{
             {"none fails", {false, false, false, false}, {C, C, C, C}, "0,1,2,3"},
             {"a middle one", {false, false, true, false}, {C, C, F, C}, "0,1,3"},
             {"the one holding the transaction", {true, false, false}, {F, C, C}, "1,2"},
             {"all", {true, true}, {F, F}, ""},
         }) {
        // The cases share one database, so each starts from an empty table.
        db::testing::exec_on(*database, "DELETE FROM rows");
        std::vector<MaterialWriteBatches::Step> steps;
        for (std::size_t i = 0; i < c.fails.size(); ++i) steps.push_back(insert(int(i), c.fails[i]));
        EXPECT_EQ(run_together(steps), c.fates) << c.name;
        EXPECT_EQ(rows(), c.rows) << c.name;
    }
}

TEST_F(WriteBatchesTest, ACommitThatFailsLeavesNothingOfAnyStepAndTheNextTransactionWorks) {
    // The deferred reference is checked at the commit only.
    const auto fates = run_together({insert(0), insert(1, false, true), insert(2)});
    // Only the second step broke the reference, but a failed commit takes its neighbours with it;
    // none is StepFailed, as each had answered true.
    EXPECT_EQ(fates, (std::vector<Fate>{Fate::NotCommitted, Fate::NotCommitted, Fate::NotCommitted}));
    EXPECT_EQ(rows(), "");
    // Uses the same batches object again, which shows that the failed transaction left neither the
    // write lock nor the running state behind.
    auto again = batches.run(database->pool(), lock, insert(3));
    EXPECT_EQ(again.fate, Fate::Committed) << again.error;
    EXPECT_EQ(rows(), "3");
}

TEST_F(WriteBatchesTest, AStepWaitsForTheWriteLockAndATransactionThatCannotBeginFailsEveryStep) {
    // Taken by the test itself, so the batch gets stuck before it can begin its transaction.
    auto held = lock.lock(core::CancelToken::never());
    ASSERT_TRUE(held);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(batches.run(database->pool(), lock, insert(1)).fate, Fate::Committed);
        done = true;
    });
    // Gives the other thread time to reach the lock; if the step ran without waiting, `done` would
    // most likely be set by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // nothing is written while another holds the lock
    held->unlock();
    t.join();
    EXPECT_EQ(rows(), "1");

    // Another connection holds the database's write lock past the busy timeout.
    auto other = database->acquire();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other.value()->exec("BEGIN IMMEDIATE"));
    // The write lock of the pipeline is free this time, so it is the beginning of the database
    // transaction that fails, and the step is never run.
    auto refused = batches.run(database->pool(), lock, insert(2));
    EXPECT_EQ(refused.fate, Fate::NotCommitted);
    EXPECT_FALSE(refused.error.empty());
    // Ends the open transaction before the connection is released, so the pool does not get it
    // back with the database's write lock held.
    ASSERT_TRUE(other.value()->exec("ROLLBACK"));
    other->release();
    EXPECT_EQ(rows(), "1");
}

// Follows five steps through one batches object: three submitted, one run by a waiting caller and
// one more submitted. They may share transactions or not; the expected results are the same.
TEST_F(WriteBatchesTest, SubmittedStepsAreWrittenInCallOrderAndEachHearsItsFate) {
    std::mutex mu;
    std::vector<std::string> steps_run, fates;
    auto step = [&](int n, bool fails) -> MaterialWriteBatches::Step {
        // `n` and `fails` are copied because the step may run after the factory has returned. The
        // mutex is needed since steps can run on a worker or on the calling thread.
        return [&, n, fails](db::Connection& c) {
            {
                std::lock_guard g(mu);
                steps_run.push_back(std::to_string(n));
            }
            return insert(n, fails)(c);
        };
    };
    auto told = [&](int n) {
        return [&, n](const MaterialWriteBatches::Answer& a) {
            std::lock_guard g(mu);
            fates.push_back(std::to_string(n) + (a.fate == Fate::Committed    ? " committed"
                                                 : a.fate == Fate::StepFailed ? " failed"
                                                                              : " not committed"));
        };
    };
    {
        MaterialWriteBatches own;
        // Only the step with n equal to 1 fails, and it must not disturb 0 and 2.
        for (int n = 0; n < 3; ++n) own.submit(database->pool(), lock, step(n, n == 1), told(n));
        // A caller that waits queues behind them and comes back committed.
        EXPECT_EQ(own.run(database->pool(), lock, step(3, false)).fate, Fate::Committed);
        own.submit(database->pool(), lock, step(4, false), told(4));
    }  // going away, it waits for the transaction it started
    EXPECT_EQ(steps_run, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // Step 3 is missing here because `run` returns its fate to the caller and has no callback to
    // tell.
    EXPECT_EQ(fates, (std::vector<std::string>{"0 committed", "1 failed", "2 committed", "4 committed"}));
    EXPECT_EQ(rows(), "0,2,3,4");
}

// Shows that a failed commit reaches the callback of a submitted step and does not stop later
// submissions.
TEST_F(WriteBatchesTest, ASubmittedStepWhoseCommitFailsHearsItAndTheNextOneIsWritten) {
    std::vector<Fate> fates;
    std::mutex mu;
    auto told = [&](const MaterialWriteBatches::Answer& a) {
        std::lock_guard g(mu);
        fates.push_back(a.fate);
    };
    {
        MaterialWriteBatches own;
        own.submit(database->pool(), lock, insert(0, false, true), told);  // its commit fails
        // Taken once the first has heard its fate: the next transaction's.
        while (true) {
            {
                std::lock_guard g(mu);
                if (!fates.empty()) break;
            }
            std::this_thread::yield();
        }
        // Submitted any earlier, this step could join the open transaction and be undone with the
        // first, giving two NotCommitted fates and no row.
        own.submit(database->pool(), lock, insert(1), told);
    }
    // Read without the mutex, as the destructor above has already waited for the workers that call
    // `told`.
    EXPECT_EQ(fates, (std::vector<Fate>{Fate::NotCommitted, Fate::Committed}));
    EXPECT_EQ(rows(), "1");
}

}  // namespace
}  // namespace qm::materials
