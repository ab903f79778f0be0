// The front-end commands of the lead card of an enforcement case: award
// hits, identity decisions and cancelling a lead research run.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::execution_leads {

void register_execution_leads_commands(commands::CommandTable& table);

}  // namespace qm::execution_leads
