// The commands of the home page's case board, its calendar entries and the
// lawyer's own calendar reminders.
#pragma once

#include "commands/command_table.h"

namespace qm::host_services {

void register_home_board_commands(commands::CommandTable& table);

}  // namespace qm::host_services
