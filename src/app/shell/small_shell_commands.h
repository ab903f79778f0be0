// Small commands the shell answers itself: the lawyer profiles.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"

namespace qm::shell {

using core::Json;

using commands::CommandTable;

// list_lawyer_profiles (asynchronous, state `database`).
void register_small_shell_commands(CommandTable& table);

}  // namespace qm::shell
