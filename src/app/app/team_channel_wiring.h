// The LAN team channel in the running program: the runtime composed at
// setup over the business database, the credential broker, the
// installation id and the system's mDNS daemon; its background start for a
// member; its stop at shutdown; the team event log behind the diligence and
// workbench events.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "channels/team/team_artifact_adoption.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::app {

void install_team_channel(commands::ManagedState& state, const db::V5Database& database,
                          std::shared_ptr<credentials::CredentialBroker> broker, const std::string& installation_id);

// What the workbench document save answered an adopted or joined version,
// as the team's artifacts read it: each refusal of its own kind; a save that
// failed in the store is logged and refused.
collaboration::team::ArtifactDocumentSaveOutcome team_artifact_save_outcome(
    const std::expected<workbench::SaveWorkbenchDocumentVersionOutcome, std::string>& saved);

// Withdraws the announcement, closes the listener and forgets what the
// team event log keeps in memory for the team it served.
void stop_team_channel_on_shutdown(commands::ManagedState* state);

}  // namespace qm::app
