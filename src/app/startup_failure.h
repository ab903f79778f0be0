// The start-up failure dialog: the refusal's text, a hint picked from it,
// the data folder and the log file; OK opens the log folder.
#pragma once

#include <string_view>

namespace qm::app {

// Logs the refusal, writes a crash record and shows the dialog; returns when
// the user has answered. The caller then ends the process with code 1.
void show_startup_failure_dialog(std::string_view error_text);

}  // namespace qm::app
