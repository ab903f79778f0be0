// The judgement of the checks that watch a bound session while it runs, and
// the stop of the running turns of a list of sessions.
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "casework/independent_pi/runtime.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = TaskAccessOutcome::Kind;

// One call of the judgement. Milliseconds let a case lie just past the limit, and an empty `stop`
// means the run goes on.
struct Cycle {
    milliseconds at;  // since the watch began
    Kind kind;
    std::optional<std::string> stop;  // what the judgement answers
};
struct JudgeCase {
    const char* name;
    std::vector<Cycle> cycles;
};

// The last case shows the reset: the series from 0 s is cleared by the pass at 255 s, so the one
// starting at 400 s still goes on at 700 s, exactly 300 s later, and stops at 701 s. Without the
// reset, 400 s would already be too late.
TEST(TaskAccessJudgement, UnreadableCyclesStopOnlyBeyondFiveMinutesAndRevocationsAtOnce) {
    const std::string late = "无法核对专项会话绑定。（已连续超过 5 分钟无法核对，已停止运行）";
    const JudgeCase cases[] = {
        {"passes go on", {{seconds(0), Kind::Passed, {}}, {seconds(900), Kind::Passed, {}}}},
        {"a revocation stops at once", {{seconds(0), Kind::Revoked, "专项会话绑定丢失。"}}},
        {"a revocation stops during an unreadable series",
         {{seconds(0), Kind::Unreadable, {}}, {seconds(15), Kind::Revoked, "专项会话绑定丢失。"}}},
        {"exactly 300 s goes on", {{seconds(10), Kind::Unreadable, {}}, {seconds(310), Kind::Unreadable, {}}}},
        {"300 s and a fraction stops",
         {{seconds(10), Kind::Unreadable, {}}, {seconds(310) + milliseconds(1), Kind::Unreadable, late}}},
        {"a pass starts the count again",
         {{seconds(0), Kind::Unreadable, {}},
          {seconds(240), Kind::Unreadable, {}},
          {seconds(255), Kind::Passed, {}},
          {seconds(400), Kind::Unreadable, {}},
          {seconds(700), Kind::Unreadable, {}},
          {seconds(701), Kind::Unreadable, late}}},
    };
    // Instants are computed rather than waited for, since the judgement takes `now` as an
    // argument.
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    for (const auto& c : cases) {
        // Declared per case so that a series does not leak into the next one, yet kept across the
        // cycles of a case as a watch loop would.
        std::optional<std::chrono::steady_clock::time_point> first;
        for (const auto& cycle : c.cycles) {
            // The unreadable reason is the text `late` begins with, so the suffix added at the
            // limit is checked too.
            const std::string reason =
                cycle.kind == Kind::Revoked ? "专项会话绑定丢失。" : std::string(kBankruptcyBindingUnverifiable);
            const auto stop = judge_task_access_outcome(first, TaskAccessOutcome{cycle.kind, reason}, t0 + cycle.at);
            EXPECT_EQ(stop, cycle.stop) << c.name << " at " << cycle.at.count() << " ms";
        }
    }
}

TEST(TaskAccessJudgement, AnUnreadableCycleThatGoesOnIsLoggedWithItsWholeSeconds) {
    std::optional<std::chrono::steady_clock::time_point> first;
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(5);
    const auto outcome = TaskAccessOutcome::unreadable("无法核对专项会话绑定。");
    ASSERT_FALSE(judge_task_access_outcome(first, outcome, t0));
    // 45.9 s is cut to 45, not rounded to 46. The earlier call at `t0` only starts the series and
    // logs 0 seconds.
    ASSERT_FALSE(judge_task_access_outcome(first, outcome, t0 + milliseconds(45'900)));
    bool logged = false;
    // The log may hold other lines as well, so one match anywhere is enough; comparing line ends
    // leaves room for a prefix before the message.
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.ends_with("[bankruptcy] task_runtime_access_unreadable error_class=transient "
                                          "elapsed_secs=45 message=无法核对专项会话绑定。");
    EXPECT_TRUE(logged);
}

TEST(RunningTaskSessions, OnlyTheListedRunningTurnsAreStopped) {
    IndependentPiRuntime runtime;
    const auto running = std::make_shared<ActiveRun>();
    const auto other = std::make_shared<ActiveRun>();
    running->request_id = "r1";
    other->request_id = "r2";
    runtime.active_runs.emplace("listed", running);
    runtime.active_runs.emplace("other", other);
    // "idle" has no entry in the registry and "listed" is named twice: the call has to cope with
    // both, cancel the listed run and leave the other one alone.
    stop_running_task_sessions(runtime, {"idle", "listed", "listed"});
    EXPECT_TRUE(running->stop.is_cancelled());
    EXPECT_FALSE(other->stop.is_cancelled());
}

}  // namespace
}  // namespace qm::independent_pi
