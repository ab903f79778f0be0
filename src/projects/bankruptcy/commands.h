// The bankruptcy gateway's front-end commands.
#pragma once

#include "projects/bankruptcy/core/setup.h"
#include "foundation/commands/command_table.h"

namespace qm::bankruptcy {

void register_bankruptcy_commands(commands::CommandTable& table);
// The local workbench's commands (part of the above).
void register_local_workbench_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
