// The front-end commands of publishing a local project to its team Base.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::bankruptcy {

void register_transfer_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
