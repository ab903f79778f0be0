#include "app/app/desktop_setup.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::app {
namespace {

// A clock whose sleeps only count; each sleep is one poll of the wait.
class PollClock final : public window::ShutdownClock {
public:
    std::chrono::steady_clock::time_point now() override { return {}; }
    void sleep_for(std::chrono::milliseconds) override { ++sleeps; }
    int sleeps = 0;
};

// The background work ends only once the last analysis job and the last
// workbench run have left "running" (the analysis worker records how a
// cancelled job ended); a failed listing ends the wait with its text and
// still stops the work.
TEST(BackgroundTasksOnShutdown, StopTheWorkOnlyOnceNoJobAndNoRunIsRunning) {
    struct Case {
        const char* name;
        int job_polls, run_polls;       // polls during which one still runs
        const char* failing;            // which listing fails, if any
        std::string answer;             // "" for success
        int sleeps;
    };
    const std::vector<Case> cases = {
        {"nothing running", 0, 0, nullptr, "", 0},
        {"a job ends first, then a run", 2, 4, nullptr, "", 4},
        {"a run ends first, then a job", 3, 1, nullptr, "", 3},
        {"the job listing fails", 1, 0, "jobs", "active_analysis_job_query_failed", 0},
        {"the run listing fails", 0, 1, "runs", "active_agent_run_query_failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundWork work;
        bool stopped = false;
        bool stopped_while_running = false;
        work.started("analysis_worker", [&] { stopped = true; });
        PollClock clock;
        RunningWork running;
        running.analysis_job_running = [&]() -> std::expected<bool, std::string> {
            if (c.failing && std::string_view(c.failing) == "jobs") return std::unexpected(std::string(c.answer));
            const bool yes = clock.sleeps < c.job_polls;
            if (stopped && yes) stopped_while_running = true;
            return yes;
        };
        running.workbench_run_running = [&]() -> std::expected<bool, std::string> {
            if (c.failing && std::string_view(c.failing) == "runs") return std::unexpected(std::string(c.answer));
            const bool yes = clock.sleeps < c.run_polls;
            if (stopped && yes) stopped_while_running = true;
            return yes;
        };
        window::ShutdownCategoryEnv env;
        env.clock = &clock;
        auto done = stop_background_tasks_on_shutdown(running, work, env);
        if (c.answer.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.answer);
        }
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(stopped_while_running);
        EXPECT_TRUE(work.running().empty());
    }
}

TEST(BackgroundTasksOnShutdown, WithoutTheDatabaseTheWorkStopsAtOnce) {
    BackgroundWork work;
    bool stopped = false;
    work.started("probe", [&] { stopped = true; });
    commands::ManagedState state;
    EXPECT_TRUE(stop_background_tasks_on_shutdown(running_work_of(&state), work));
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace qm::app
