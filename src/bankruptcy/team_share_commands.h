// The front-end commands of a local project's team work: the collaboration
// switches and the material inbox.
#pragma once

#include "commands/command_table.h"

namespace qm::bankruptcy {

void register_team_share_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
