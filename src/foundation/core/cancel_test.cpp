/*
 * Tests cancellation tokens from single-threaded callback rules up to waits raced by a second
 * thread. Callbacks run synchronously inside cancel, so the single-threaded tests can check their
 * effects as soon as it returns. The threaded tests use short sleeps to let the other side get
 * going and long timeouts that only a failure would reach.
 */
#include "foundation/core/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm::core {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CallbacksRunOnceAndLateRegistrationRunsAtOnce) {
    CancelToken t;
    int calls = 0;
    auto reg = t.on_cancel([&] { ++calls; });
    EXPECT_FALSE(t.is_cancelled());
    t.cancel();
    // The second call finds the flag already set and returns before touching the callback list.
    t.cancel();
    EXPECT_TRUE(t.is_cancelled());
    EXPECT_EQ(calls, 1);

    int late = 0;
    // on_cancel runs a late callback itself and returns an empty registration; on_cancel_if_live
    // only reports nullopt and leaves the callback unrun.
    auto reg2 = t.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_FALSE(reg2.active());
    EXPECT_FALSE(t.on_cancel_if_live([] {}).has_value());
}

TEST(CancelToken, DroppedRegistrationIsNotCalled) {
    CancelToken t;
    int calls = 0;
    {
        auto reg = t.on_cancel([&] { ++calls; });
    }
    // Adds 10 rather than 1, so a wrong total tells which callback ran. After the move only target
    // can unregister it.
    auto moved = t.on_cancel([&] { calls += 10; });
    CancelRegistration target = std::move(moved);
    target.reset();
    t.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancelToken, CopiesShareStateAndNeverIsNeverCancelled) {
    CancelToken t;
    CancelToken copy = t;
    copy.cancel();
    EXPECT_TRUE(t.is_cancelled());

    CancelToken n = CancelToken::never();
    // The shared state behind never() is not cancellable, so cancel returns without setting the
    // flag.
    n.cancel();
    EXPECT_FALSE(n.is_cancelled());
    EXPECT_FALSE(CancelToken::never().is_cancelled());
    EXPECT_FALSE(n.can_be_cancelled());
    EXPECT_TRUE(n.same_state(CancelToken::never()));
}

TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
    CancelToken parent;
    CancelToken a = parent.child();
    CancelToken b = parent.child();
    CancelToken grandchild = a.child();
    // Cancelled first, to show that a child affects neither its parent nor its sibling. When the
    // parent is cancelled later, its link to b finds b already cancelled and does nothing.
    b.cancel();
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(a.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());

    // Registering the link on a cancelled parent runs it at once, so the child is already
    // cancelled when child() returns.
    CancelToken late = parent.child();  // of an already cancelled parent
    EXPECT_TRUE(late.is_cancelled());
}

TEST(CancelToken, ManyShortLivedChildrenDoNotAccumulate) {
    CancelToken parent;
    for (int i = 0; i < 1000; ++i) {
        // The parent's callback holds the child only weakly, so the state dies with c at the end
        // of each round, and its parent link unregisters itself then.
        CancelToken c = parent.child();
        (void)c;
    }
    // Cancelling the parent now runs no stale child links (nothing to observe
    // but the absence of a crash under sanitizers) and stays cheap.
    parent.cancel();
    SUCCEED();
}

TEST(CancelToken, UnregisteringWaitsForARunningCallback) {
    CancelToken t;
    std::atomic<bool> entered{false}, release{false}, finished{false};
    auto reg = t.on_cancel([&] {
        entered = true;
        while (!release) std::this_thread::yield();
        finished = true;
    });
    std::thread canceller([&] { t.cancel(); });
    while (!entered) std::this_thread::yield();
    // The callback is known to be running by now and cannot end before release is set. The delay
    // gives reset time to start waiting, so a reset that returned early would find finished still
    // false.
    std::thread releaser([&] {
        std::this_thread::sleep_for(5ms);
        release = true;
    });
    reg.reset();  // must not return while the callback still runs
    EXPECT_TRUE(finished);
    canceller.join();
    releaser.join();
}

TEST(CancelToken, CallbackMayDropItsOwnRegistration) {
    CancelToken t;
    CancelRegistration reg;
    // The callback runs on the cancelling thread, and reset recognises that thread and skips the
    // wait; otherwise it would wait for itself forever.
    reg = t.on_cancel([&] { reg.reset(); });
    t.cancel();
    EXPECT_FALSE(reg.active());
}

// One row per way a wait can end. When both flags are set, the helper thread sets the predicate
// first and cancels afterwards.
struct WaitCase {
    const char* name;
    bool set_flag;
    bool cancel;
    std::chrono::milliseconds timeout;
    WaitResult expected;
};

class CancelWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CancelWait, WaitUntilReportsWhatEndedTheWait) {
    const WaitCase& c = GetParam();
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    CancelToken t;
    std::thread other([&] {
        std::this_thread::sleep_for(2ms);
        if (c.set_flag) {
            std::lock_guard g(m);
            flag = true;
            cv.notify_all();
        }
        if (c.cancel) t.cancel();
    });
    std::unique_lock lk(m);
    // The predicate is tested before the token, so in the row with both events the result is Ready
    // even if the cancel has landed by the time the waiter wakes.
    const auto r = t.wait_until(lk, cv, CancelToken::deadline_after(c.timeout), [&] { return flag; });
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    other.join();
    EXPECT_EQ(r, c.expected) << c.name;
}

// The 10 second timeouts are far beyond the helper's 2 ms delay, so those rows end by their event;
// only the 10 ms row is meant to run out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelWait,
    ::testing::Values(WaitCase{"ready", true, false, 10s, WaitResult::Ready},
                      WaitCase{"cancelled", false, true, 10s, WaitResult::Cancelled},
                      WaitCase{"timed out", false, false, 10ms, WaitResult::TimedOut},
                      WaitCase{"ready wins over a later cancel", true, true, 10s, WaitResult::Ready}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "timed out"
        // becomes "timed_out".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(CancelWait, AlreadyCancelledTokenReturnsAtOnceButReadyWins) {
    std::mutex m;
    std::condition_variable cv;
    CancelToken t;
    t.cancel();
    std::unique_lock lk(m);
    EXPECT_EQ(t.wait(lk, cv, [] { return false; }), WaitResult::Cancelled);
    EXPECT_EQ(t.wait(lk, cv, [] { return true; }), WaitResult::Ready);
}

// A cancel that lands between the waiter's predicate check and its wait must
// never be lost: hammer that window.
TEST(CancelWait, RacingCancelIsNeverLost) {
    for (int i = 0; i < 2000; ++i) {
        std::mutex m;
        std::condition_variable cv;
        CancelToken t;
        std::thread c([&] { t.cancel(); });
        std::unique_lock lk(m);
        // If the cancel comes before registration, the wait returns at once; if after, the
        // callback blocks on m until the waiter releases it inside cv.wait. This wait has no
        // deadline, so a lost cancel would show as a hang, not a failed check.
        EXPECT_EQ(t.wait(lk, cv, [] { return false; }), WaitResult::Cancelled);
        lk.unlock();
        c.join();
    }
}

TEST(Sleep, ReturnsFalseWhenCancelledTrueWhenElapsed) {
    EXPECT_TRUE(sleep_for(1ms, CancelToken()));
    // A zero duration gives a deadline of now, which counts as elapsed, so the result is true.
    EXPECT_TRUE(sleep_for(0ms, CancelToken::never()));
    CancelToken t;
    std::thread c([&] {
        std::this_thread::sleep_for(2ms);
        t.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_for(std::chrono::hours(1), t));
    // The bound only has to be far below the hour asked for, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    c.join();
    EXPECT_FALSE(sleep_for(1ms, t));
}

TEST(Deadline, SaturatesAtMax) {
    // Converted to the clock's finer ticks this value would overflow; deadline_after compares in
    // floating-point seconds first and returns the maximum.
    EXPECT_EQ(CancelToken::deadline_after(std::chrono::hours::max()), std::chrono::steady_clock::time_point::max());
    // A negative duration is treated as zero and gives the current time, which cannot be later
    // than the clock read below.
    const auto past = CancelToken::deadline_after(-5ms);
    EXPECT_LE(past, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace qm::core
