// The research flow's front-end commands.
#pragma once

#include "commands/command_table.h"

namespace qm::legal_research {

void register_legal_research_commands(commands::CommandTable& table);

}  // namespace qm::legal_research
