// The memory page's commands: the memories, the candidates and the daily
// reminder, all on the business database of the managed state.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::assistant_memory {

void register_assistant_memory_commands(commands::CommandTable& table);

}  // namespace qm::assistant_memory
