// The command that creates a standalone AI workspace, registered by the
// program at start-up.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::workbench {

void register_ai_workspace_commands(commands::CommandTable& table);

}  // namespace qm::workbench
