// Every module's commands, registered into the one command table.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::app {

void register_all_commands(commands::CommandTable& table);

}  // namespace qm::app
