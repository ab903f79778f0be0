// The settings commands in the command table: the settings record and its
// view, the v5 provider choices, the reviewer name, the independent agent's
// risk acknowledgement, the custom model profiles, the knowledge-base
// location and the agent model options.
#pragma once

#include "commands/command_table.h"

namespace qm::settings {

using commands::CommandTable;

// Registers every settings command with its catalogue mode. Commands that reach other subsystems
// take them from managed state, registered under the interface type:
//   remove_custom_llm_profile  qm::settings::CredentialRevoker
//   list_agent_model_options   qm::settings::AgentModelCatalogSource,
//                              qm::settings::ProviderCredentialLookup
void register_settings_commands(CommandTable& table);

}  // namespace qm::settings
