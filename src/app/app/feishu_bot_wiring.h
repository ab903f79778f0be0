// The Feishu bot in the running program: one bot for the whole run, its
// settings, vault and log reached through the program's own stores, its
// restore at start-up, and the settings page's commands.
#pragma once

#include <memory>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::app {

// Managed from now on; in the stable variant a bot that ran when the
// program last ended is started again in the background.
void install_feishu_bot(commands::ManagedState& state, const db::V5Database& database,
                        std::shared_ptr<credentials::CredentialBroker> broker, const base::V5Paths& paths);

void register_feishu_bot_commands(commands::CommandTable& table);

}  // namespace qm::app
