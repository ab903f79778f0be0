/*
 * Exercises the process-wide timer queue with real delays of a few milliseconds. Each test
 * schedules a last callback that sets a OneShot and waits for it before checking results. Since
 * one thread runs callbacks by deadline, that last one also shows that earlier timers have had
 * their turn.
 */
#include "foundation/core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/core/sync.h"

namespace qm::core {
namespace {

TEST(TimerQueue, RunsDueCallbacksInOrderAndSkipsCancelledOnes) {
    auto order = std::make_shared<std::vector<int>>();
    auto done = std::make_shared<OneShot<bool>>();
    std::mutex mu;
    auto& q = TimerQueue::shared();
    q.schedule_after(std::chrono::milliseconds(30), [&, order] {
        std::lock_guard g(mu);
        order->push_back(2);
    });
    const auto cancelled = q.schedule_after(std::chrono::milliseconds(10), [&, order] {
        std::lock_guard g(mu);
        order->push_back(99);
    });
    // Scheduled third but due first, so the expected 1 before 2 proves order by deadline, not by
    // time of scheduling.
    q.schedule_after(std::chrono::milliseconds(5), [&, order] {
        std::lock_guard g(mu);
        order->push_back(1);
    });
    q.schedule_after(std::chrono::milliseconds(60), [done] { done->set(true); });
    EXPECT_TRUE(q.cancel(cancelled));
    // The first cancel erased the entry, so the second finds nothing pending or running.
    EXPECT_FALSE(q.cancel(cancelled));
    ASSERT_TRUE(done->wait(CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    std::lock_guard g(mu);
    EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

TEST(TimerQueue, ADroppedScopedTimerNeverFires) {
    // Shared ownership keeps the flag alive for the callback whether or not the timer is dropped
    // in time.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    { ScopedTimer t(std::chrono::milliseconds(20), [fired] { fired->store(true); }); }
    auto done = std::make_shared<OneShot<bool>>();
    TimerQueue::shared().schedule_after(std::chrono::milliseconds(60), [done] { done->set(true); });
    ASSERT_TRUE(done->wait(CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(fired->load());
}

// The queue's thread waits for the earliest deadline; cancelling that timer
// while it waits must not leave the wait reading the erased entry (caught
// under AddressSanitizer).
TEST(TimerQueue, CancellingTheTimerTheQueueWaitsForLeavesItWorking) {
    auto& q = TimerQueue::shared();
    for (int round = 0; round < 20; ++round) {
        const auto far = q.schedule_after(std::chrono::milliseconds(1), [] {});
        const auto waited = q.schedule_after(std::chrono::milliseconds(50), [] {});
        // Gives the 1 ms timer time to run, so the queue's thread has moved on to waiting for the
        // 50 ms one.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_TRUE(q.cancel(waited));
        (void)far;
    }
    // Proves that the thread still serves new timers after twenty cancelled waits.
    auto done = std::make_shared<OneShot<bool>>();
    q.schedule_after(std::chrono::milliseconds(5), [done] { done->set(true); });
    ASSERT_TRUE(done->wait(CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qm::core
