/*
 * Tests the close guard at three levels. The fixture cases call the guard directly and play the
 * timer themselves through timeout(), so they need no thread and no waiting. The timer case runs
 * the real detached thread with a short window and collects what the hooks report under a mutex.
 * The last case sends the page's two commands through a command table to the process-wide guard,
 * which outlives the test and is therefore put back to Idle before and after.
 */
#include "app/window/close_guard.h"

#include "foundation/commands/command_table.h"
#include "app/window/window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace qm::window {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each case, so attempt numbers start at 1 again and the count
// of vetoes at 0.
struct GuardFixture : ::testing::Test {
    int quit_cleared = 0;
    AppCloseGuard guard{[this] { ++quit_cleared; }};
};

TEST_F(GuardFixture, FirstCloseOpensAttemptOneAndSilenceStartsTheShutdown) {
    EXPECT_EQ(guard.begin().error(), kCloseGuardAttemptMissing);
    EXPECT_EQ(guard.start(), 1u);
    EXPECT_EQ(guard.state(), CloseGuardState::Requested);
    EXPECT_EQ(guard.timeout(1), CloseGuardOutcome::Shutdown);
    EXPECT_EQ(guard.state(), CloseGuardState::Idle);
    // Commands after the attempt ended leave the guard as it is.
    EXPECT_EQ(guard.begin().error(), kCloseGuardAttemptMissing);
    EXPECT_EQ(guard.resolve(1, true).error(), kCloseGuardAttemptStale);
    EXPECT_EQ(guard.state(), CloseGuardState::Idle);
}

// Neither answer ends the attempt by itself: it stays open until timeout(), which treats both like
// silence.
TEST_F(GuardFixture, AcknowledgedOrAllowedAttemptsStillEndInTheShutdown) {
    const auto a = guard.start();
    EXPECT_EQ(guard.begin().value(), a);
    EXPECT_EQ(guard.state(), CloseGuardState::Acknowledged);
    EXPECT_EQ(guard.timeout(a), CloseGuardOutcome::Shutdown);

    const auto b = guard.start();
    EXPECT_TRUE(guard.resolve(b, true).has_value());
    EXPECT_EQ(guard.state(), CloseGuardState::Allowed);
    EXPECT_EQ(guard.timeout(b), CloseGuardOutcome::Shutdown);
    EXPECT_EQ(quit_cleared, 0);
}

// The veto is followed by both calls that could move the state on, an allow and an
// acknowledgement; the timer must still find Rejected and cancel.
TEST_F(GuardFixture, VetoKeepsRunningClearsQuitAndCannotBeUndone) {
    const auto a = guard.start();
    ASSERT_TRUE(guard.begin().has_value());
    EXPECT_TRUE(guard.resolve(a, false).has_value());
    EXPECT_EQ(quit_cleared, 1);
    // Allowing after rejecting the same attempt leaves it rejected; begin
    // answers the number but does not change it.
    EXPECT_TRUE(guard.resolve(a, true).has_value());
    EXPECT_EQ(guard.begin().value(), a);
    EXPECT_EQ(guard.state(), CloseGuardState::Rejected);
    EXPECT_EQ(guard.timeout(a), CloseGuardOutcome::Cancelled);
    EXPECT_EQ(guard.begin().error(), kCloseGuardAttemptMissing);
}

TEST_F(GuardFixture, NewerAttemptMakesTheOldOneStaleAndOnlyItsTimerActs) {
    const auto n = guard.start();
    const auto m = guard.start();
    EXPECT_EQ(m, n + 1);
    EXPECT_EQ(guard.resolve(n, true).error(), kCloseGuardAttemptStale);
    // An allow, stale or not, does not run the callback.
    EXPECT_EQ(quit_cleared, 0);
    // A stale veto still ends the tray's quit.
    EXPECT_EQ(guard.resolve(n, false).error(), kCloseGuardAttemptStale);
    EXPECT_EQ(quit_cleared, 1);
    EXPECT_EQ(guard.state(), CloseGuardState::Requested);
    // The first timer finds attempt 2 open instead of its own 1 and must leave the state alone, or
    // the newer attempt would lose its end.
    EXPECT_EQ(guard.timeout(n), CloseGuardOutcome::Superseded);
    EXPECT_EQ(guard.state(), CloseGuardState::Requested);
    EXPECT_EQ(guard.timeout(m), CloseGuardOutcome::Shutdown);
}

TEST_F(GuardFixture, HidingToTheTrayForgetsThePendingAttempt) {
    const auto a = guard.start();
    guard.clear();
    // The number still matches here; it is the Idle state that makes the timer do nothing.
    EXPECT_EQ(guard.timeout(a), CloseGuardOutcome::Superseded);
    EXPECT_EQ(guard.begin().error(), kCloseGuardAttemptMissing);
}

TEST_F(GuardFixture, AttemptNumbersWrapToOneNeverZero) {
    // The counter is raised before use: max - 1 gives max, then the next step overflows to 0 and
    // is replaced by 1.
    guard.set_counter_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(guard.start(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(guard.start(), 1u);
}

// The timer end to end, with a short window: a veto within it is logged and
// cancels the close; silence starts the shutdown; the page hears of each
// attempt.
TEST(CloseGuardTimer, VetoWithinTheWindowCancelsAndSilenceShutsDown) {
    // Built without a callback, so the veto below also takes resolve() through the case with
    // nothing to clear.
    AppCloseGuard guard;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
    std::vector<std::uint64_t> told;
    int shutdowns = 0;
    CloseGuardHooks hooks;
    hooks.window = 50ms;
    hooks.notify_page = [&](std::uint64_t id) {
        std::lock_guard lock(mu);
        told.push_back(id);
    };
    hooks.begin_shutdown = [&] {
        std::lock_guard lock(mu);
        ++shutdowns;
        cv.notify_all();
    };
    hooks.log = [&](std::string line) {
        std::lock_guard lock(mu);
        log.push_back(std::move(line));
        cv.notify_all();
    };

    const auto a = start_app_close_guard(guard, hooks);
    // Has to land within the 50 ms window: once the timer has ended the attempt, this answer is
    // stale and the assertion fails.
    ASSERT_TRUE(guard.resolve(a, false).has_value());
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !log.empty(); }));
        EXPECT_EQ(log.front(), "[lifecycle] close guard status=rejected shutdown=cancelled");
        EXPECT_EQ(shutdowns, 0);
    }
    const auto b = start_app_close_guard(guard, hooks);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return shutdowns == 1; }));
        // Both numbers are in place by now, as notify_page runs on this thread before each timer
        // starts.
        EXPECT_EQ(told, (std::vector<std::uint64_t>{a, b}));
    }
}

// The page's two commands over the process-wide guard.
TEST(CloseGuardCommands, AnswerTheGuardsCodesAndAVetoEndsTheTraysQuit) {
    commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_window_commands(table);
    commands::ManagedState state;
    const auto call = [&](const char* name, const std::string& args) {
        return commands::call_command(table, state,
                                   commands::CommandRequest{name, commands::CommandPayload::json(core::Json::parse(args)), {}});
    };
    app_close_guard().clear();
    auto missing = call("begin_app_close_guard", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error()->text(), kCloseGuardAttemptMissing);

    const auto id = app_close_guard().start();
    set_quit_requested(true);
    // The doubled braces are fmt's escape for literal ones. With id + 1 the answer is stale, yet
    // its veto must still clear the flag set above.
    auto refused = call("resolve_app_close_guard", fmt::format(R"({{"attemptId": {}, "allowClose": false}})", id + 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), kCloseGuardAttemptStale);
    EXPECT_FALSE(quit_requested());

    ASSERT_TRUE(call("begin_app_close_guard", "{}").ok());
    EXPECT_TRUE(call("resolve_app_close_guard", fmt::format(R"({{"attemptId": {}, "allowClose": true}})", id)).ok());
    EXPECT_EQ(app_close_guard().state(), CloseGuardState::Allowed);
    // Without attemptId the command fails while reading its arguments, before the guard is asked.
    EXPECT_FALSE(call("resolve_app_close_guard", R"({"allowClose": true})").ok());
    app_close_guard().clear();
}

}  // namespace
}  // namespace qm::window
