// TickTick's background work: the 60 s tick loop and the reminder loop, the
// tick a window's focus starts and the rounds a to-do or reminder change starts.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::app {

// After the database and the TickTick setup are managed state.
void install_ticktick_sync(commands::ManagedState& state);

}  // namespace qm::app
