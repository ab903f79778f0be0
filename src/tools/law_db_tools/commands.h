// The law library screen's quick search and article view, and the lookup of
// cached judgments by case number.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::law_db_tools {

void register_law_db_tools_commands(commands::CommandTable& table);

}  // namespace qm::law_db_tools
