/*
 * Exercises the primitives of sync.h: a wake signal, a single-value cell, a versioned cell, a
 * first-come semaphore and mutex, and a mutex that refuses entry after a failed holder. Most cases
 * block on one thread and end the wait from another, then compare the outcome with the expected
 * error kind. Deadlines of 10s only keep a broken wait from hanging the run, while those of 2ms
 * are meant to expire. Where queue order matters, the tests poll the number of waiters instead of
 * trusting sleeps.
 */
#include "foundation/core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Cancels `t` from another thread after a short moment, joined on scope exit.
struct CancelSoon {
    // The thread works on its own copy of the token, so the tests rely on copies sharing one
    // cancelled state.
    explicit CancelSoon(CancelToken t) : th([t] {
        std::this_thread::sleep_for(3ms);
        t.cancel();
    }) {}
    ~CancelSoon() { th.join(); }
    std::thread th;
};

// Polls until `p` holds, for at most 5s. ASSERT_LT returns from this helper alone, so after a
// timeout the calling test is marked failed but still runs on.
template <class Pred>
void wait_for_condition(Pred p) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!p()) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition never held";
        std::this_thread::yield();
    }
}

TEST(WakeSignal, RemembersANotificationGivenBeforeTheWait) {
    WakeSignal s;
    s.notify();
    s.notify();  // several count as one
    // The first wait uses up the stored notification, both calls together, so the second finds
    // nothing and runs into its 2ms limit.
    EXPECT_EQ(s.wait_for(10s, CancelToken::never()), WakeResult::Notified);
    EXPECT_EQ(s.wait_for(2ms, CancelToken::never()), WakeResult::TimedOut);
    s.notify();
    // `take()` consumes the signal just as a wait does, but answers at once.
    EXPECT_TRUE(s.take());
    EXPECT_FALSE(s.take());
}

TEST(WakeSignal, WakesAWaiterAndHonoursCancellation) {
    WakeSignal s;
    std::thread n([&] {
        std::this_thread::sleep_for(2ms);
        s.notify();
    });
    EXPECT_EQ(s.wait_for(10s, CancelToken::never()), WakeResult::Notified);
    n.join();

    CancelToken t;
    CancelSoon c(t);
    // The wait above consumed the only notification, so cancelling is what ends this one; the hour
    // is far beyond the 3ms after which `c` cancels.
    EXPECT_EQ(s.wait_for(std::chrono::hours(1), t), WakeResult::Cancelled);
}

TEST(OneShot, DeliversOnceToEveryWaiter) {
    OneShot<std::string> cell;
    std::vector<std::thread> waiters;
    std::atomic<int> got{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // `wait` leaves the value in the cell, which is why four threads and the later
            // `try_get` can all read it. Either token may end the wait; the first never fires.
            auto v = cell.wait(CancelToken::never(), CancelToken::deadline_after(10s));
            if (v && *v == "done") ++got;
        });
    EXPECT_TRUE(cell.set("done"));
    // The first value wins: a second `set` is refused and must leave "done" in place, as the last
    // line checks.
    EXPECT_FALSE(cell.set("again"));
    for (auto& w : waiters) w.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(cell.try_get(), "done");
}

TEST(OneShot, EndsWaitsWithClosedCancelledOrTimedOut) {
    {
        OneShot<int> cell;
        std::thread c([&] {
            std::this_thread::sleep_for(2ms);
            cell.close();
        });
        EXPECT_EQ(cell.wait(CancelToken::never()).error(), WaitError::Closed);
        c.join();
        // Closing an empty cell is final, so a value that arrives later is refused.
        EXPECT_FALSE(cell.set(1));
    }
    {
        OneShot<int> cell;
        CancelToken t;
        CancelSoon c(t);
        EXPECT_EQ(cell.wait(t).error(), WaitError::Cancelled);
    }
    OneShot<int> cell;
    EXPECT_EQ(cell.wait(CancelToken::never(), CancelToken::deadline_after(2ms)).error(), WaitError::TimedOut);
}

TEST(OneShot, TakeMovesAMoveOnlyValueOut) {
    OneShot<std::unique_ptr<int>> cell;
    cell.set(std::make_unique<int>(7));
    // A unique_ptr cannot be copied, so this compiles only if the value is moved out of the cell.
    auto v = cell.take(CancelToken::never());
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, 7);
    // Once the value is taken the cell reports Closed. With a token that never fires, a wait for
    // another value would hang here.
    EXPECT_EQ(cell.take(CancelToken::never()).error(), WaitError::Closed);
}

TEST(WatchCell, WaitsForANewerVersionThanSeen) {
    WatchCell<int> cell(1);
    auto first = cell.get();
    EXPECT_EQ(first.version, 0u);
    EXPECT_EQ(cell.set(2), 1u);
    // A change made before the wait is seen at once.
    auto s = cell.wait_changed(first.version, CancelToken::never(), CancelToken::deadline_after(10s));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, 2);
    // The version passed in is already the current one, so nothing is newer and the wait runs out.
    EXPECT_EQ(cell.wait_changed(s->version, CancelToken::never(), CancelToken::deadline_after(2ms)).error(),
              WaitError::TimedOut);

    std::thread w([&] {
        std::this_thread::sleep_for(2ms);
        // The callback's result says whether it changed the value, and only true raises the
        // version.
        cell.modify([](int& v) { v = 5; return true; });
    });
    auto later = cell.wait_for_value([](int v) { return v == 5; }, CancelToken::never(),
                                     CancelToken::deadline_after(10s));
    w.join();
    ASSERT_TRUE(later);
    // The initial value has version 0, `set(2)` made it 1 and `modify` made it 2.
    EXPECT_EQ(later->version, 2u);
    EXPECT_FALSE(cell.modify([](int&) { return false; }));
    EXPECT_EQ(cell.version(), 2u);

    CancelToken t;
    {
        CancelSoon c(t);
        EXPECT_EQ(cell.wait_changed(2, t).error(), WaitError::Cancelled);
    }
    cell.close();
    EXPECT_EQ(cell.wait_changed(2, CancelToken::never()).error(), WaitError::Closed);
    EXPECT_TRUE(cell.wait_changed(1, CancelToken::never()));  // a newer version still comes first
}

// Starts one thread per index, each entering the queue only after the
// previous one is queued, so the arrival order is 0, 1, 2, ...
template <class Body>
std::vector<std::thread> start_in_arrival_order(int n, const std::function<std::size_t()>& waiting, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // `i` and `body` are copied because the threads outlive this call. What `body` itself
        // captures by reference must live until the caller has joined them.
        threads.emplace_back([i, body] { body(i); });
        // The count reaches i + 1 only if nobody is served in the meantime, so callers keep the
        // permits or the lock unavailable until this function returns.
        wait_for_condition([&] { return waiting() == static_cast<std::size_t>(i + 1); });
    }
    return threads;
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
    Semaphore sem(0);
    std::mutex m;
    std::vector<int> order;
    auto threads = start_in_arrival_order(6, [&] { return sem.waiting(); }, [&](int i) {
        auto p = sem.acquire(CancelToken::never(), CancelToken::deadline_after(10s));
        ASSERT_TRUE(p);
        std::lock_guard g(m);
        order.push_back(i);
        // Dropping the permit here would return it and serve the next waiter early, and `order`
        // could grow past the exact size the main thread polls for. `forget()` makes one release
        // serve one thread.
        p->forget();
    });
    for (int i = 0; i < 6; ++i) {
        sem.release();
        wait_for_condition([&] {
            std::lock_guard g(m);
            return order.size() == static_cast<std::size_t>(i + 1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Semaphore, ALargeRequestAtTheHeadIsNotOvertaken) {
    Semaphore sem(1);
    std::atomic<bool> big_done{false}, small_done{false};
    CancelToken big_cancel;
    std::thread big([&] {
        // Three permits are asked for and only one exists, so this request stays at the head until
        // it is cancelled.
        auto p = sem.acquire_many(3, big_cancel);
        EXPECT_EQ(p.error(), WaitError::Cancelled);
        big_done = true;
    });
    wait_for_condition([&] { return sem.waiting() == 1; });
    std::thread small([&] {
        auto p = sem.acquire(CancelToken::never(), CancelToken::deadline_after(10s));
        EXPECT_TRUE(p);
        small_done = true;
    });
    wait_for_condition([&] { return sem.waiting() == 2; });
    EXPECT_FALSE(sem.try_acquire().has_value());  // a permit is free, but others queue first
    // Gives the small request time to slip past the head, should the queue wrongly allow it.
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(small_done);
    // The head gives up: the one behind it now fits and goes.
    big_cancel.cancel();
    big.join();
    small.join();
    EXPECT_TRUE(small_done);
    // The cancelled request took nothing and the small one gave its permit back when `p` went out
    // of scope.
    EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitsReturnOnDropAndCloseRefusesWaiters) {
    Semaphore sem(2);
    {
        auto a = sem.try_acquire(2);
        ASSERT_TRUE(a);
        EXPECT_EQ(sem.available(), 0u);
        EXPECT_EQ(sem.acquire(CancelToken::never(), CancelToken::deadline_after(2ms)).error(), WaitError::TimedOut);
    }
    EXPECT_EQ(sem.available(), 2u);
    // Holding both permits forces `w` to queue, so that `close()` has a waiter to turn away.
    auto held = sem.try_acquire(2);
    std::thread w([&] { EXPECT_EQ(sem.acquire(CancelToken::never()).error(), WaitError::Closed); });
    wait_for_condition([&] { return sem.waiting() == 1; });
    sem.close();
    w.join();
    EXPECT_EQ(sem.acquire(CancelToken::never()).error(), WaitError::Closed);
}

TEST(FifoMutex, HandsTheLockOverInArrivalOrder) {
    FifoMutex mu;
    auto first = mu.lock(CancelToken::never());
    ASSERT_TRUE(first);
    EXPECT_FALSE(mu.try_lock().has_value());
    std::mutex m;
    std::vector<int> order;
    auto threads = start_in_arrival_order(5, [&] { return mu.waiting(); }, [&](int i) {
        auto g = mu.lock(CancelToken::never(), CancelToken::deadline_after(10s));
        ASSERT_TRUE(g);
        std::lock_guard lg(m);
        // `lg` is destroyed before `g`, so the entry is complete before the lock passes on. Each
        // guard's release wakes the next thread, and the single unlock below sets off the whole
        // chain.
        order.push_back(i);
    });
    first->unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(FifoMutex, LockWaitsEndOnCancelOrDeadline) {
    FifoLocked<int> cell(0);
    auto held = cell.lock(CancelToken::never());
    ASSERT_TRUE(held);
    **held = 4;
    CancelToken t;
    {
        CancelSoon c(t);
        EXPECT_EQ(cell.lock(t).error(), WaitError::Cancelled);
    }
    EXPECT_EQ(cell.lock(CancelToken::never(), CancelToken::deadline_after(2ms)).error(), WaitError::TimedOut);
    // Overwriting the expected with an error destroys the guard inside it, and that gives up the
    // lock.
    held = std::unexpected(WaitError::Closed);  // releases
    auto again = cell.lock(CancelToken::never(), CancelToken::deadline_after(10s));
    ASSERT_TRUE(again);
    EXPECT_EQ(**again, 4);
}

TEST(PoisonableMutex, AHolderThatThrowsPoisonsTheLock) {
    PoisonableMutex<std::vector<int>> mu;
    {
        auto g = mu.lock();
        ASSERT_TRUE(g);
        (*g)->push_back(1);
    }
    EXPECT_FALSE(mu.is_poisoned());
    try {
        auto g = mu.lock();
        (*g)->push_back(2);
        // Unwinding destroys `g` while the exception is in flight, which is what poisons the lock;
        // the first block left its guard normally and did not.
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mu.is_poisoned());
    auto refused = mu.lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "poisoned lock: another task failed inside");
    // Refusing released the lock, and the value can still be reached.
    auto g = mu.lock_ignoring_poison();
    // The 2 pushed by the failed holder is still there: poisoning marks the value as suspect but
    // does not roll it back.
    EXPECT_EQ(*g, (std::vector<int>{1, 2}));
}

TEST(PoisonableMutex, ExplicitMarkAndClear) {
    PoisonableMutex<int> mu(3);
    {
        auto g = mu.lock();
        ASSERT_TRUE(g);
        g->mark_poisoned();
    }
    EXPECT_FALSE(mu.lock().has_value());
    mu.clear_poison();
    auto g = mu.lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 3);
}

TEST(PoisonableMutex, AGuardTakenDuringUnwindingIsNotPoisonedByIt) {
    PoisonableMutex<int> mu;
    struct UsesLockInDestructor {
        PoisonableMutex<int>* m;
        // This guard is both taken and dropped while an exception is already in flight. Testing
        // merely for an active exception on release would poison the lock, although this holder
        // did not fail.
        ~UsesLockInDestructor() { auto g = m->lock_ignoring_poison(); ++*g; }
    };
    try {
        UsesLockInDestructor u{&mu};
        throw std::runtime_error("x");
    } catch (...) {
    }
    EXPECT_FALSE(mu.is_poisoned());
}

}  // namespace
}  // namespace qm::core
