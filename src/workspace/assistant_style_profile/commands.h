#pragma once

#include "foundation/commands/command_table.h"

namespace qm::assistant_style_profile {

// get_assistant_style_profile, update_assistant_style_profile and
// clear_assistant_style_profile; they use the managed `database` and `paths`.
void register_assistant_style_profile_commands(commands::CommandTable& table);

}  // namespace qm::assistant_style_profile
