// Registers `ticktick_call` with the command table.
#pragma once

#include "commands/command_table.h"

namespace qm::ticktick {

void register_ticktick_commands(commands::CommandTable& table);

}  // namespace qm::ticktick
