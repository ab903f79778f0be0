// The commands of the home page's reminder feed: its list and marking an item
// done.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::reminders {

void register_reminders_commands(commands::CommandTable& table);

}  // namespace qm::reminders
