// What the application hands the desktop shell before it runs: the setup
// stage, the start-up failure dialog, and the shutdown work of the services
// that setup starts.
#pragma once

#include "window/window.h"

namespace qm::app {

// Fills the hooks of `options` and registers the `background_tasks` and
// `analysis_jobs` shutdown work (the latter reads `options.state`).
void configure_desktop_application(window::DesktopOptions& options);

}  // namespace qm::app
