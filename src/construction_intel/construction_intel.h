// Construction-project opportunities: the watch settings and their commands.
#pragma once

#include "commands/command_table.h"
#include "construction_intel/construction_opportunity_commands.h"

namespace qm::construction_intel {

void register_construction_intel_commands(commands::CommandTable& table);

}  // namespace qm::construction_intel
