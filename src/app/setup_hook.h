// The setup hook: every step that prepares the program's state before the
// event loop starts, timed and logged, with its refusals. The shell runs it
// once on its main thread; a refusal answers the user-facing cause, which
// the shell shows in the start-up failure dialog before ending with code 1.
#pragma once

#include <expected>
#include <string>

#include "commands/command_table.h"

namespace qm::app {

// Fills `state` with what commands need (paths, settings, the business
// database, ...). Nothing registered before a refusal is undone.
std::expected<void, std::string> run_setup_hook(commands::ManagedState& state);

}  // namespace qm::app
