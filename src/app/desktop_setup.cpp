/*
 * Wires the application's start and stop work into the desktop shell: hooks go into the options,
 * and shutdown callbacks go to the coordinator under a category name. Set `options.state` before
 * the call, because its pointer is copied here.
 */
#include "app/desktop_setup.h"

#include <expected>
#include <string>

#include "analysis_jobs/job_shutdown.h"
#include "app/background_work.h"
#include "app/setup_hook.h"
#include "app/startup_failure.h"
#include "db/database.h"
#include "live_session/hub.h"
#include "live_session/shutdown.h"
#include "window/shutdown_coordinator.h"

namespace qm::app {

void configure_desktop_application(window::DesktopOptions& options) {
    options.setup = [](commands::ManagedState& state) { return run_setup_hook(state); };
    options.show_startup_failure = [](std::string_view text) { show_startup_failure_dialog(text); };

    auto& coordinator = window::shutdown_coordinator();
    // Returns success once stop_all comes back, so this category has no error to report.
    coordinator.register_category("background_tasks", [] {
        background_work().stop_all();
        return std::expected<void, std::string>();
    });
    commands::ManagedState* state = options.state;
    // Services are looked up when the callback runs, not now, so setup may add them later. Without
    // a state or a service, a null pointer is passed on.
    coordinator.register_category("pi_runtime_sidecars", [state] {
        auto* database = state ? state->get<db::V5Database>() : nullptr;
        auto* hub = state ? state->get<live_session::WorkbenchRunHub>() : nullptr;
        return live_session::cancel_workbench_runs_on_shutdown(database, hub, core::CancelToken::never());
    });
    coordinator.register_category("analysis_jobs", [state] {
        auto* jobs = state ? state->get<analysis_jobs::AnalysisJobShutdownPort>() : nullptr;
        return window::cancel_analysis_jobs_on_shutdown(jobs);
    });
}

}  // namespace qm::app
