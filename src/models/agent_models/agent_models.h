// The models the agent runs on: the custom profile chosen, the box profile
// refreshed from the provider's model list, and the provider sign-in that
// the agent runtime asks the user to finish.
#pragma once

#include "models/agent_models/box_profile_refresh.h"
#include "models/agent_models/box_profile_refresh_commit.h"
#include "models/agent_models/custom_model_selection.h"
#include "models/agent_models/provider_signin_bridge.h"
#include "foundation/commands/command_table.h"

namespace qm::agent_models {

void register_agent_models_commands(commands::CommandTable& table);

}  // namespace qm::agent_models
