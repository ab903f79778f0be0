// The user's own OpenAI-compatible provider: the effective values from the
// settings and its probed box profile, and its model as the runtime gets it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "models/agent_protocol/thinking_levels.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

// What the user's own OpenAI-compatible provider runs on: the effective
// values read from the settings and its probed box profile, and the two
// descriptions of its model handed to the runtime.
enum class ImageSupport { Unset, No, Yes };
ImageSupport profile_modalities_include_image(const settings::BoxProfile& profile);
// Exactly ["text"] is No, exactly ["text", "image"] is Yes, anything else Unset.
ImageSupport custom_modalities_include_image(const settings::Settings& settings);

// The custom provider's profile probed at `endpoint`; none for another provider.
std::optional<settings::BoxProfile> resolve_custom_llm_profile(const settings::Settings& settings,
                                                               std::string_view provider_id, std::string_view endpoint);
// Under the custom backend: the profile of the agent's provider at the stored endpoint.
std::optional<settings::BoxProfile> active_custom_llm_profile(const settings::Settings& settings);
std::optional<std::uint32_t> custom_context_window_setting(const settings::Settings& settings);

enum class TokenBudgetSource { Profile, Setting, Default };
struct TokenBudget {
    std::uint64_t tokens = 0;
    TokenBudgetSource source = TokenBudgetSource::Default;
};
TokenBudget input_token_budget(const settings::Settings& settings, std::uint64_t default_tokens);
std::uint64_t context_window_limit(const settings::Settings& settings, std::uint64_t default_tokens);
// Whether the custom provider's model in force takes images: its active
// profile's input kinds or the setting's, whichever decides; Unset when
// neither says.
ImageSupport custom_llm_image_support(const settings::Settings& settings);
bool custom_llm_accepts_images(const settings::Settings& settings);
// The custom provider at an http(s) address on this computer or the local
// network may be called without a key when none is stored.
bool custom_provider_allows_keyless(std::string_view provider_id, std::string_view endpoint);

bool model_id_suggests_reasoning(std::string_view model_id);
bool decide_model_reasoning(const std::optional<settings::BoxProfile>& profile, std::string_view model_id);
std::optional<std::string> profile_thinking_replay_field(const settings::BoxProfile& profile);
// The profile's level keys: ladder levels in ladder order, then the others.
std::vector<std::string> profile_thinking_levels(const settings::BoxProfile& profile);
agent_protocol::ThinkingProfile thinking_profile_of(const settings::BoxProfile& profile);

// What a probe of the custom endpoint stored; all true when nothing was probed.
struct ProbedCustomLlmCapabilities {
    bool supports_tools = true, supports_strict_schema = true, supports_stream_usage = true;
    std::optional<std::uint32_t> context_window;
    std::string probed_at;
    std::optional<std::string> box_profile;
};
ProbedCustomLlmCapabilities probed_custom_llm_capabilities(const settings::Settings& settings);

// The catalog entry of the custom model.
agent_protocol::PiModelSummary build_runtime_model_descriptor(std::string_view model_id,
                                                              const std::optional<settings::Settings>& settings);

struct CustomModelConnection {
    std::string endpoint, model_id;
};
struct CustomModelRequest {
    std::uint32_t max_tokens = 0;
    float temperature = 0.0F;
    bool auth_header = true;
    std::uint64_t context_window = 0;
    std::optional<std::vector<std::string>> frozen_input;
};
// The model object of a run or direct-chat request for the custom provider;
// its error is the reason the run does not start.
std::expected<agent_protocol::PiModelRef, std::string> build_custom_model_object(
    const CustomModelConnection& connection, const CustomModelRequest& request,
    const std::optional<settings::Settings>& settings);

}  // namespace qm::agent_runtime
