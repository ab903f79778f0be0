// The team channel's commands in the command table (prefix `team_`). They
// take from managed state the team's network runtime
// (`qm::collaboration::team::TeamNetRuntime`), the database and the sync
// trigger.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::collaboration::team {

void register_team_commands(commands::CommandTable& table);

}  // namespace qm::collaboration::team
