// The LAN team channel in the running program: the runtime composed at
// setup over the business database, the credential broker, the
// installation id and the system's mDNS daemon; its background start for a
// member; its stop at shutdown; the team event log behind the diligence and
// workbench events.
#pragma once

#include <memory>
#include <string>

#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::app {

void install_team_channel(commands::ManagedState& state, const db::V5Database& database,
                          std::shared_ptr<credentials::CredentialBroker> broker, const std::string& installation_id);

// Withdraws the announcement and closes the listener.
void stop_team_channel_on_shutdown(commands::ManagedState* state);

}  // namespace qm::app
