// The hearing commands on the command table.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::hearing {

void register_hearing_commands(commands::CommandTable& table);

}  // namespace qm::hearing
