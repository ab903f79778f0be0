/*
 * Connects the application's services to the desktop shell's start and shutdown. Configuring only
 * installs callbacks; the database, the run hub and the job port are looked up in the shared
 * managed state when a shutdown callback runs, because setup registers them later. The background
 * category turns that state into two sets of functions, one that stops services and one that asks
 * what is still running, and then works on those alone, which lets the tests replace them.
 */
#include "app/app/desktop_setup.h"

#include <expected>
#include <string>

#include "app/app/device_sync_wiring.h"
#include "app/app/team_channel_wiring.h"
#include "case/analysis_jobs/job_shutdown.h"
#include "app/app/setup_hook.h"
#include "app/app/startup_failure.h"
#include "foundation/db/database.h"
#include "runs/live_session/hub.h"
#include "runs/live_session/shutdown.h"

namespace qm::app {

// The listers keep a bare pointer to the database, so the managed state must hold it until the
// wait is over. A listing error is replaced by a fixed code, and its own text is dropped.
RunningWork running_work_of(commands::ManagedState* state) {
    RunningWork running;
    const auto* database = state ? state->get<db::V5Database>() : nullptr;
    if (database == nullptr) return running;
    running.analysis_job_running = [database]() -> std::expected<bool, std::string> {
        auto jobs = analysis_jobs::list_running_analysis_jobs(database->pool());
        if (!jobs) return std::unexpected(std::string("active_analysis_job_query_failed"));
        return !jobs->empty();
    };
    running.workbench_run_running = [database]() -> std::expected<bool, std::string> {
        auto runs = live_session::list_running_workbench_runs(*database);
        if (!runs) return std::unexpected(std::string("active_agent_run_query_failed"));
        return !runs->empty();
    };
    return running;
}

BackgroundStops background_stops_of(commands::ManagedState* state) {
    BackgroundStops stops;
    // Device sync's listener, its rounds and inbound requests settle first.
    stops.device_sync = [state] { return stop_device_sync_on_shutdown(state, std::chrono::seconds(5)); };
    stops.team_channel = [state] { stop_team_channel_on_shutdown(state); };
    return stops;
}

std::expected<void, std::string> stop_background_tasks_on_shutdown(const RunningWork& running,
                                                                   const BackgroundStops& stops, BackgroundWork& work,
                                                                   const window::ShutdownCategoryEnv& env) {
    window::ShutdownClock& clock = env.clock ? *env.clock : window::steady_shutdown_clock();
    if (stops.device_sync) {
        if (auto stopped = stops.device_sync(); !stopped) {
            // Each way out of this function passes through stop_all, so an error answer doesn't
            // leave the background work running.
            work.stop_all();
            return stopped;
        }
    }
    if (stops.team_channel) stops.team_channel();
    // An empty lister counts as "not running". Without a database both are empty, and the loop
    // below ends on its first pass without sleeping.
    auto still_running = [](const std::function<std::expected<bool, std::string>()>& listing)
        -> std::expected<bool, std::string> { return listing ? listing() : false; };
    for (;;) {
        auto jobs = still_running(running.analysis_job_running);
        if (!jobs) {
            work.stop_all();
            return std::unexpected(std::move(jobs.error()));
        }
        auto runs = still_running(running.workbench_run_running);
        if (!runs) {
            work.stop_all();
            return std::unexpected(std::move(runs.error()));
        }
        // Both listings must say no in the same pass. With a job gone after two polls and a run
        // after four, the loop sleeps four times.
        if (!*jobs && !*runs) break;
        clock.sleep_for(env.settle_poll);
    }
    work.stop_all();
    return {};
}

void configure_desktop_application(window::DesktopOptions& options) {
    options.setup = [](commands::ManagedState& state) { return run_setup_hook(state); };
    options.show_startup_failure = [](std::string_view text) { show_startup_failure_dialog(text); };

    auto& coordinator = window::shutdown_coordinator();
    // The pointer is copied so that the callbacks don't refer to `options` later. options.state
    // must therefore be set before this call; a later change to it is not seen.
    commands::ManagedState* state = options.state;
    coordinator.register_category("background_tasks", [state] {
        return stop_background_tasks_on_shutdown(running_work_of(state), background_stops_of(state),
                                                 background_work());
    });
    coordinator.register_category("pi_runtime_sidecars", [state] {
        auto* database = state ? state->get<db::V5Database>() : nullptr;
        auto* hub = state ? state->get<live_session::WorkbenchRunHub>() : nullptr;
        // The coordinator stops waiting at its time limit; the stop of the
        // background work, which comes right after it, ends this wait too,
        // so no thread is left polling for a run that never ends.
        return live_session::cancel_workbench_runs_on_shutdown(database, hub, core::process_shutdown_token());
    });
    coordinator.register_category("analysis_jobs", [state] {
        auto* jobs = state ? state->get<analysis_jobs::AnalysisJobShutdownPort>() : nullptr;
        return window::cancel_analysis_jobs_on_shutdown(jobs);
    });
}

}  // namespace qm::app
