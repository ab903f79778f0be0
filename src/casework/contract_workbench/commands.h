// The contract workbench commands: preparing, stopping and discarding a
// contract task's workspace, and the list of contract-type packs.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::contract_workbench {

void register_contract_workbench_commands(commands::CommandTable& table);

}  // namespace qm::contract_workbench
