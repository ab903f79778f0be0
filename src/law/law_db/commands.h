// The law database's commands: its location on the settings page.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::law_db {

void register_law_db_commands(commands::CommandTable& table);

}  // namespace qm::law_db
