// The commands that draw the workbench: the snapshot of a workspace, the
// same with another item selected, and the lookup of a case's workspace.
#pragma once

#include "commands/command_table.h"

namespace qm::workbench {

void register_workbench_snapshot_commands(commands::CommandTable& table);

}  // namespace qm::workbench
