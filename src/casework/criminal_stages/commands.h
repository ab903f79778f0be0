// The criminal case commands: the case page's view of the criminal record.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::criminal_stages {

void register_criminal_stages_commands(commands::CommandTable& table);

}  // namespace qm::criminal_stages
