// The workbench's commands, registered by the program at start-up.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::workbench {

void register_workbench_commands(commands::CommandTable& table);

}  // namespace qm::workbench
