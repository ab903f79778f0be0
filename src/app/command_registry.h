// Every module's commands, registered into the one command table.
#pragma once

#include "shell/command_table.h"

namespace qm::app {

void register_all_commands(shell::CommandTable& table);

}  // namespace qm::app
