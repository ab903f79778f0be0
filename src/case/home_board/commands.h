// The commands of the home page's case board, its calendar entries and the
// lawyer's own calendar reminders.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::home_board {

void register_home_board_commands(commands::CommandTable& table);

}  // namespace qm::home_board
