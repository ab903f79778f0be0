// The commands that write a case's repayments, progress and work records.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::execution_ledgers {

void register_execution_ledgers_commands(commands::CommandTable& table);

}  // namespace qm::execution_ledgers
