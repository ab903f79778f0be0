// The five commands by which the front end edits a workspace's virtual
// folders and places its items in them.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::workbench {

void register_workbench_folder_commands(commands::CommandTable& table);

}  // namespace qm::workbench
