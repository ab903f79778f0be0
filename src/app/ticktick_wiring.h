// TickTick's background work: the 60 s tick loop, the tick a window's focus
// starts and the case round a to-do change starts.
#pragma once

#include "commands/command_table.h"

namespace qm::app {

// After the database and the TickTick setup are managed state.
void install_ticktick_sync(commands::ManagedState& state);

}  // namespace qm::app
