// Registers `ticktick_call` with the command table.
#pragma once

#include "foundation/commands/command_table.h"
#include "foundation/base/paths.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

void register_ticktick_commands(commands::CommandTable& table);

// What a call or a background sync works with, from the managed state: the
// database, the installation and service bases of start-up, the log.
TickTickServices ticktick_services_of(const commands::ManagedState& state);
// The same from its pieces (each may be null). The service bases are read
// from the settings' `service_endpoints` at each call, so a changed
// address takes effect without a restart.
TickTickServices ticktick_services(const TickTickSetup* setup, db::V5Database* database, const base::V5Paths* paths);

}  // namespace qm::ticktick
