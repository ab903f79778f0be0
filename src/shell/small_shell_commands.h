// Small commands the shell answers itself: the lawyer profiles and the
// conversation skin.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace qm::shell {

using core::Json;

using commands::CommandTable;


// The process-wide conversation skin: "xiuxian" or "" (not saved; a restart
// clears it). The prompt assembly reads it for every run.
void set_conversation_skin(std::optional<std::string_view> skin);
std::string conversation_skin();

// list_lawyer_profiles (asynchronous, state `database`),
// set_conversation_skin_v5 (synchronous).
void register_small_shell_commands(CommandTable& table);

}  // namespace qm::shell
