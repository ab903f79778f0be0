// The settings commands in the command table: the settings record and its
// view, the v5 provider choices, the reviewer name, the independent agent's
// risk acknowledgement, the custom model profiles, the knowledge-base
// location and the agent model options.
#pragma once

#include <functional>

#include "foundation/commands/command_table.h"

namespace qm::settings {

using commands::CommandTable;

// Told when the lawyer picks a model in use that was verified before
// (another custom profile, a profile's model, or a provider's model saved
// with the settings), so that work waiting for a model goes on as it does
// when a provider is activated.
// Managed state under this type; without it a choice only changes settings.
struct ModelChoiceObserver {
    std::function<void()> chosen;
};

// Registers every settings command with its catalogue mode. Commands that reach other subsystems
// take them from managed state, registered under the interface type:
//   remove_custom_llm_profile  qm::settings::CredentialRevoker
//   save_settings, activate_custom_llm_profile, select_custom_llm_model
//                              qm::settings::ModelChoiceObserver (optional)
//   list_agent_model_options   qm::settings::AgentModelCatalogSource,
//                              qm::settings::ProviderCredentialLookup
void register_settings_commands(CommandTable& table);

}  // namespace qm::settings
