// The commands of the collaboration tables of a joined project Base (part
// of the bankruptcy commands).
#pragma once

#include "commands/command_table.h"

namespace qm::bankruptcy {

void register_collaboration_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
