// Registers `ticktick_call` with the command table.
#pragma once

#include "commands/command_table.h"
#include "ticktick/ticktick.h"

namespace qm::ticktick {

void register_ticktick_commands(commands::CommandTable& table);

// What a call or a background sync works with, from the managed state: the
// database, the installation and service bases of start-up, the log.
TickTickServices ticktick_services_of(const commands::ManagedState& state);
// The same from the two pieces (either may be null: built-in bases, no database).
TickTickServices ticktick_services(const TickTickSetup* setup, db::V5Database* database);

}  // namespace qm::ticktick
