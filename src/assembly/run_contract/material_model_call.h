// One call of the material-processing model: the settings as they are now,
// the direct profile of the run settings and the material model's
// credential, a system prompt from the prompt store and one user message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {

// The request of such a call from the saved settings: the profile's request
// options, output-token cap and temperature. `with_custom_profile`: the
// stored profile of the user's own endpoint goes with it when that endpoint
// is the agent's provider.
llm_gateway::ChatCompletionRequest material_model_chat_request(const settings::V5Settings& saved,
                                                               std::string_view system_prompt_id,
                                                               std::string_view user_message,
                                                               bool with_custom_profile = false);

// The reply text, or the failure's text.
std::expected<std::string, std::string> complete_material_model_chat(std::string_view system_prompt_id,
                                                                      std::string_view user_message,
                                                                      bool with_custom_profile = false);

}  // namespace qm::run_contract
