#include "agent/agent_run/prestart.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <functional>

#include "agent/agent_run/run_test_support.h"

namespace qm::agent_run {
namespace {

using testing::ChildRuntimeStarter;
using testing::ScriptedStarter;

RuntimeLaunch launch_of(std::string program, std::vector<std::pair<std::string, std::string>> env = {}) {
    RuntimeLaunch l;
    l.program = std::move(program);
    l.env = std::move(env);
    return l;
}

// The run's first start of the launch gets the process started ahead, which
// had been written nothing; a second start is the run starter's own.
TEST(PrestartedRuntime, TheRunTakesOverTheProcessOfItsLaunchOnce) {
    auto early = std::make_shared<ScriptedStarter>();
    auto late = std::make_shared<ScriptedStarter>();
    const RuntimeLaunch launch = launch_of("/opt/runtime", {{"HTTPS_PROXY", "http://127.0.0.1:9"}});
    auto ahead = std::make_shared<PrestartedRuntime>(early, launch);
    ASSERT_TRUE(early->launched);
    EXPECT_EQ(*early->launched, launch);
    EXPECT_TRUE(ahead->waiting());
    EXPECT_TRUE(early->shared->written.empty());

    auto starter = PrestartedRuntime::starter_for_run(ahead, late);
    auto first = starter->start(launch);
    ASSERT_TRUE(first);
    EXPECT_FALSE(late->launched);
    EXPECT_FALSE(ahead->waiting());
    ASSERT_TRUE((*first)->write("{\"type\":\"start\"}\n"));
    EXPECT_EQ(early->shared->written, std::vector<std::string>{"{\"type\":\"start\"}"});
    EXPECT_FALSE(early->shared->killed);

    auto second = starter->start(launch);
    ASSERT_TRUE(second);
    EXPECT_TRUE(late->launched);
    ahead->discard();  // nothing is left to end: the run's process lives on
    EXPECT_FALSE(early->shared->killed);
}

// Whenever the process started ahead cannot serve the run, the run starts
// its own and the one started ahead ends unused.
TEST(PrestartedRuntime, AProcessTheRunCannotUseEndsUnused) {
    struct Case {
        const char* name;
        RuntimeLaunch asked;
        std::function<void(PrestartedRuntime&, ScriptedStarter&)> before;
    };
    const RuntimeLaunch launch = launch_of("/opt/runtime");
    const std::vector<Case> cases = {
        {"another program", launch_of("/opt/other-runtime"), nullptr},
        {"another environment", launch_of("/opt/runtime", {{"NO_PROXY", "localhost"}}), nullptr},
        {"it ended while waiting", launch,
         [](PrestartedRuntime&, ScriptedStarter& s) {
             std::lock_guard g(s.shared->mu);
             s.shared->exit_code = 1;
         }},
        {"discarded (a failed health probe)", launch, [](PrestartedRuntime& p, ScriptedStarter&) { p.discard(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto early = std::make_shared<ScriptedStarter>();
        auto late = std::make_shared<ScriptedStarter>();
        auto ahead = std::make_shared<PrestartedRuntime>(early, launch);
        if (c.before) c.before(*ahead, *early);
        auto started = PrestartedRuntime::starter_for_run(ahead, late)->start(c.asked);
        ASSERT_TRUE(started);
        ASSERT_TRUE(late->launched);
        EXPECT_EQ(*late->launched, c.asked);
        EXPECT_FALSE(ahead->waiting());
        EXPECT_TRUE(early->shared->killed);
        EXPECT_TRUE(early->shared->written.empty());
    }
}

// A start that failed ahead leaves the run to start (and fail) on its own.
TEST(PrestartedRuntime, AFailedEarlyStartLeavesTheRunItsOwnStart) {
    auto late = std::make_shared<ScriptedStarter>();
    auto ahead = std::make_shared<PrestartedRuntime>(std::make_shared<ChildRuntimeStarter>(),
                                                     launch_of("/nonexistent/quillmark-runtime"));
    EXPECT_FALSE(ahead->waiting());
    auto started = PrestartedRuntime::starter_for_run(ahead, late)->start(launch_of("/nonexistent/quillmark-runtime"));
    ASSERT_TRUE(started);
    EXPECT_TRUE(late->launched);
}

// A real child that no run takes is killed and reaped when the last holder
// goes: the run's request that held its starter, or the caller's share.
TEST(PrestartedRuntime, AnUntakenChildDiesWithItsLastHolder) {
    for (const bool through_run_starter : {false, true}) {
        SCOPED_TRACE(through_run_starter ? "held by the run's starter" : "held by the caller");
        auto child = std::make_shared<ChildRuntimeStarter>();
        auto ahead = std::make_shared<PrestartedRuntime>(child, launch_of("/bin/cat"));
        ASSERT_TRUE(ahead->waiting());
        const pid_t pid = child->last_pid;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, 0), 0);
        std::shared_ptr<RuntimeStarter> starter;
        if (through_run_starter) starter = PrestartedRuntime::starter_for_run(ahead, child);
        ahead.reset();
        if (through_run_starter) {
            ASSERT_EQ(::kill(pid, 0), 0);  // the run may still take it
            starter.reset();
        }
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace
}  // namespace qm::agent_run
