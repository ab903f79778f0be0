/*
 * Puts this module's commands, the provider sign-in ones, into the table.
 */
#include "models/agent_models/agent_models.h"

namespace qm::agent_models {

void register_agent_models_commands(commands::CommandTable& table) { register_provider_signin_commands(table); }

}  // namespace qm::agent_models
