// The front-end commands of the recycle bin: list, case archive, restore
// and purge.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::recycle_bin {

void register_recycle_bin_commands(commands::CommandTable& table);

}  // namespace qm::recycle_bin
