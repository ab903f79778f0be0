// Device sync in the running program: the runtime composed at setup over
// the business database, the credential broker, the data layout and the
// system's mDNS daemon; its start-up restore; its stop at shutdown.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::app {

// Manages the runtime and hands it the start-up restore.
void install_device_sync(commands::ManagedState& state, const db::V5Database& database,
                         std::shared_ptr<credentials::CredentialBroker> broker, const base::V5Paths& paths,
                         const std::string& installation_id);

// Closes the runtime: no device-sync command runs afterwards.
std::expected<void, std::string> stop_device_sync_on_shutdown(commands::ManagedState* state,
                                                              std::chrono::milliseconds limit);

}  // namespace qm::app
