// What the application hands the desktop shell before it runs: the setup
// stage, the start-up failure dialog, and the shutdown work of the services
// that setup starts.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/app/background_work.h"
#include "foundation/commands/command_table.h"
#include "app/window/shutdown_coordinator.h"
#include "app/window/window.h"

namespace qm::app {

// Fills the hooks of `options` and registers the `background_tasks` and
// `analysis_jobs` shutdown work (the latter reads `options.state`).
void configure_desktop_application(window::DesktopOptions& options);

// What the end of the background work waits for: whether an analysis job
// or a workbench run is still running, or the listing's failure text.
struct RunningWork {
    std::function<std::expected<bool, std::string>()> analysis_job_running;
    std::function<std::expected<bool, std::string>()> workbench_run_running;
};
// Over the business database of `state`; empty listers while it is not
// registered (the shutdown may come before the setup got that far).
RunningWork running_work_of(commands::ManagedState* state);

// The services `background_tasks` stops before it waits; each left empty is
// not registered.
struct BackgroundStops {
    // Device sync: its rounds, its listener and the requests in flight.
    std::function<std::expected<void, std::string>()> device_sync;
    // The LAN team channel: its announcement and listener.
    std::function<void()> team_channel;
};
// Over the runtimes of `state`.
BackgroundStops background_stops_of(commands::ManagedState* state);

// `background_tasks`: stops device sync, then the team channel, then waits
// until no analysis job and no workbench run is running, so that the
// analysis worker can still record how the cancelled ones ended, and stops
// the background work setup started. The wait has no limit of its own: the
// shutdown's time limit ends it. Device sync that does not stop, or a
// failed listing, stops the work at once and answers its text.
std::expected<void, std::string> stop_background_tasks_on_shutdown(const RunningWork& running,
                                                                   const BackgroundStops& stops, BackgroundWork& work,
                                                                   const window::ShutdownCategoryEnv& env = {});

}  // namespace qm::app
