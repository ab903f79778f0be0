// The front-end commands that open a local project's team Base to
// colleagues and settle grants whose result was lost.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::bankruptcy {

void register_member_invite_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
