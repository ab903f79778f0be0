// The case memory export command.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::case_memory {

void register_case_memory_commands(commands::CommandTable& table);

}  // namespace qm::case_memory
