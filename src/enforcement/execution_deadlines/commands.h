// The command that marks an execution deadline of the reminder feed done.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::execution_deadlines {

void register_execution_deadlines_commands(commands::CommandTable& table);

}  // namespace qm::execution_deadlines
