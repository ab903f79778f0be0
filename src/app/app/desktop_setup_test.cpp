/*
 * Checks the order and the endings of the background shutdown without real waiting. The first
 * tests feed it hand-made listers, stops and clocks, and compare the number of sleeps or a
 * recorded list of steps with a table of cases. The last one takes the program's own stop
 * functions, wraps them so that they note their turn, and looks at a real team runtime on a fake
 * network from inside the wait.
 */
#include "app/app/desktop_setup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "channels/collaboration/device_sync_test_support.h"
#include "channels/team/team_events.h"
#include "channels/team/team_runtime.h"
#include "channels/team/team_store.h"
#include "channels/team/team_test_support.h"
#include "foundation/core/ids.h"

namespace qm::app {
namespace {

// A clock whose sleeps only count; each sleep is one poll of the wait.
class PollClock final : public window::ShutdownClock {
public:
    // The wait sleeps but doesn't read the time, so a constant is enough here.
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
    // The two poll counts run side by side on the same clock, so the expected sleeps are the
    // larger of the two, not their sum: 2 and 4 give 4, 3 and 1 give 3. A failing listing ends the
    // wait in its first pass, hence 0 sleeps although something is set to run.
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
        // Set when a listing would still say "running" after the work was stopped. Checking
        // `stopped` at the end can't show this, because it is true in every case, early stop or
        // not.
        bool stopped_while_running = false;
        work.started("analysis_worker", [&] { stopped = true; });
        PollClock clock;
        RunningWork running;
        running.analysis_job_running = [&]() -> std::expected<bool, std::string> {
            if (c.failing && std::string_view(c.failing) == "jobs") return std::unexpected(std::string(c.answer));
            // The sleep count serves as the time. With job_polls at 2 the job runs at counts 0 and
            // 1 and is gone at 2. A poll that forgot to sleep would never move this on, and the
            // test would hang.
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
        // The empty stops mean that neither device sync nor the team channel is there, so the
        // function goes straight to the wait.
        auto done = stop_background_tasks_on_shutdown(running, {}, work, env);
        if (c.answer.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.answer);
        }
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(stopped_while_running);
        // stop_all must also clear the list of started work, not just call its stop function.
        EXPECT_TRUE(work.running().empty());
    }
}

// A state with nothing registered stands for a shutdown that comes before setup has opened the
// database. The stop functions are still filled in and must cope with the missing runtimes, while
// the empty listers let the wait end at once. No clock is passed, so the real one is used but not
// slept on.
TEST(BackgroundTasksOnShutdown, WithoutTheDatabaseTheWorkStopsAtOnce) {
    BackgroundWork work;
    bool stopped = false;
    work.started("probe", [&] { stopped = true; });
    commands::ManagedState state;
    EXPECT_TRUE(stop_background_tasks_on_shutdown(running_work_of(&state), background_stops_of(&state), work));
    EXPECT_TRUE(stopped);
}

// Device sync stops first, then the team channel, and only then does the
// wait for jobs and runs begin; device sync that does not stop ends the
// category with its text before the team channel or the wait.
TEST(BackgroundTasksOnShutdown, DeviceSyncThenTheTeamChannelThenTheWait) {
    struct Case {
        const char* name;
        std::optional<std::string> device_sync_failure;
        std::vector<std::string> order;
    };
    // In the first case the job is still running at the first look, and "runs?" is asked all the
    // same, since a pass asks both before it decides. One sleep and a second pass follow, and then
    // the work stops. In the second case neither the team channel nor a listing appears, yet
    // "stop_all" does.
    const std::vector<Case> cases = {
        {"both stop", std::nullopt,
         {"device_sync", "team_channel", "jobs?", "runs?", "sleep", "jobs?", "runs?", "stop_all"}},
        {"device sync does not stop in time", std::string("设备同步周期任务未能在时限内停止"),
         {"device_sync", "stop_all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> order;
        BackgroundWork work;
        work.started("analysis_worker", [&] { order.push_back("stop_all"); });
        // The clock writes into the same list as the listers and stops, so a sleep gets its place
        // in the order and not just a count. It holds a reference, so `order` has to be declared
        // before it.
        class RecordingClock final : public window::ShutdownClock {
        public:
            explicit RecordingClock(std::vector<std::string>& order) : order_(order) {}
            std::chrono::steady_clock::time_point now() override { return {}; }
            void sleep_for(std::chrono::milliseconds) override { order_.push_back("sleep"); }

        private:
            std::vector<std::string>& order_;
        } clock(order);
        RunningWork running;
        int job_looks = 0;
        running.analysis_job_running = [&]() -> std::expected<bool, std::string> {
            order.push_back("jobs?");
            return ++job_looks == 1;  // one job still running at the first look
        };
        running.workbench_run_running = [&]() -> std::expected<bool, std::string> {
            order.push_back("runs?");
            return false;
        };
        BackgroundStops stops;
        stops.device_sync = [&]() -> std::expected<void, std::string> {
            order.push_back("device_sync");
            if (c.device_sync_failure) return std::unexpected(*c.device_sync_failure);
            return {};
        };
        stops.team_channel = [&] { order.push_back("team_channel"); };
        window::ShutdownCategoryEnv env;
        env.clock = &clock;
        auto done = stop_background_tasks_on_shutdown(running, stops, work, env);
        if (c.device_sync_failure) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.device_sync_failure);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_EQ(order, c.order);
    }
}

// The program's own team channel: it stops after device sync and before
// the wait, and by the time the wait looks at the running work its listener
// is closed, its announcement withdrawn and what the team event log kept
// for its team forgotten; another team's memory stays.
TEST(BackgroundTasksOnShutdown, TheTeamChannelStopsAndForgetsItsTeamBeforeTheWait) {
    namespace team = collaboration::team;
    team::testing::Installation in;
    // Fresh ids keep this team apart from others in the test process: the calls that note a
    // rejected event take no database or runtime, so what they remember is not tied to this
    // installation.
    const team::TeamMembership m = team::testing::leader_membership(core::new_uuid_v4(), "device-1");
    ASSERT_TRUE(team::save_team_membership(in.db(), m));
    auto net = std::make_shared<collaboration::testing::FakeMdnsNetwork>();
    auto runtime = std::make_shared<team::TeamNetRuntime>(
        team::TeamNetContext{in.db(), in.broker, "device-1", std::make_shared<collaboration::testing::FakeMdns>(net),
                             [] { return std::vector<std::uint32_t>{0x7f000001}; }, nullptr});
    ASSERT_TRUE(runtime->ensure_transport());
    // Confirmed before the shutdown, so that "listener closed" later can only mean that it was
    // open and has been stopped.
    ASSERT_TRUE(runtime->transport_running());
    commands::ManagedState state;
    state.manage(runtime);
    const std::string other_team = core::new_uuid_v4(), project = core::new_uuid_v4();
    // The call answers true when the event is new to the log's memory. Both teams are noted once
    // here, so repeating the same arguments later tells whether the memory was kept (false) or
    // forgotten (true).
    ASSERT_TRUE(team::note_rejected_team_event(m.team_id, project, "member-2", "device-2", 3));
    ASSERT_TRUE(team::note_rejected_team_event(other_team, project, "member-2", "device-2", 3));

    std::vector<std::string> order;
    BackgroundWork work;
    work.started("analysis_worker", [&] { order.push_back("stop_all"); });
    BackgroundStops stops = background_stops_of(&state);
    ASSERT_TRUE(stops.device_sync && stops.team_channel);
    // The original function is copied into the wrapper before the member is overwritten. Capturing
    // `stops` and calling its member instead would make the wrapper call itself without end.
    stops.device_sync = [&, stop = stops.device_sync] {
        order.push_back("device_sync");
        return stop();
    };
    stops.team_channel = [&, stop = stops.team_channel] {
        order.push_back("team_channel");
        stop();
    };
    RunningWork running;
    running.analysis_job_running = [&]() -> std::expected<bool, std::string> {
        order.push_back("jobs?");
        order.push_back(runtime->transport_running() ? "listening" : "listener closed");
        {
            // The entries belong to the fake network that the runtime also uses, so they are read
            // under its mutex.
            std::lock_guard lock(net->mu);
            order.push_back(net->entries.empty() ? "announcement withdrawn" : "announced");
        }
        // Asking also notes the event again, so the answer holds only for the first look. Both
        // listers say no at once, which keeps the wait to a single pass.
        order.push_back(team::note_rejected_team_event(m.team_id, project, "member-2", "device-2", 3)
                            ? "team forgotten"
                            : "team remembered");
        order.push_back(team::note_rejected_team_event(other_team, project, "member-2", "device-2", 3)
                            ? "other team forgotten"
                            : "other team remembered");
        return false;
    };
    running.workbench_run_running = [&]() -> std::expected<bool, std::string> {
        order.push_back("runs?");
        return false;
    };
    auto done = stop_background_tasks_on_shutdown(running, stops, work);
    ASSERT_TRUE(done) << done.error();
    // The four findings stand between "jobs?" and "runs?" because they are taken inside the job
    // listing, the first thing the wait does. Their values therefore show the state the channel
    // had left before any waiting began.
    EXPECT_EQ(order, (std::vector<std::string>{"device_sync", "team_channel", "jobs?", "listener closed",
                                               "announcement withdrawn", "team forgotten", "other team remembered",
                                               "runs?", "stop_all"}));
}

}  // namespace
}  // namespace qm::app
