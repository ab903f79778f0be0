// Finding the custom backend's model and its stored box profile for the
// subsystems that size requests by it. The refresh that learns the profile
// is box_profile_refresh.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_models {

// For provider "custom": `custom_llm_model` trimmed when not empty, else
// `pi_model_id` trimmed when set, else ""; "" for every other provider.
std::string effective_custom_model_id(const settings::Settings& settings, std::string_view provider_id);

// The agent's provider: `pi_provider_id` when not empty, else the custom
// provider's id when the backend is custom, else "".
std::string effective_pi_provider_id(const settings::Settings& settings);

// For the custom provider: the stored profile when it was probed at the
// current endpoint for `model_id`; none otherwise.
std::optional<settings::BoxProfile> resolve_custom_llm_profile(const settings::Settings& settings,
                                                               std::string_view provider_id,
                                                               std::string_view model_id);

// resolve_custom_llm_profile for the agent's provider and the chosen model.
std::optional<settings::BoxProfile> custom_profile_for_selection(const settings::Settings& settings,
                                                                 std::string_view model_id);

}  // namespace qm::agent_models
