// The case memory export command.
#pragma once

#include "commands/command_table.h"

namespace qm::host_services {

void register_case_memory_commands(commands::CommandTable& table);

}  // namespace qm::host_services
