// Construction-project opportunities: the watch settings, the store, the
// refresh from the trading site, the ranked list and its briefing.
#pragma once

#include "foundation/commands/command_table.h"
#include "enforcement/construction_intel/construction_opportunity_commands.h"
#include "enforcement/construction_intel/radar.h"

namespace qm::construction_intel {

void register_construction_intel_commands(commands::CommandTable& table);

}  // namespace qm::construction_intel
