// Thinking levels: their normal and coarse forms, and the levels of the
// user's custom-model profile applied to a run's model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/requests.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

std::optional<std::string> normalize_thinking_level(std::string_view level);
std::string coarse_thinking_level(std::string_view level);
int coarse_level_rank(std::string_view level);

// What the level lookups read of the user's custom-model profile (the caller
// fills it from the settings' profile).
struct ThinkingProfile {
    std::map<std::string, Json> levels;  // level key → the chat-template arguments of that level
    std::optional<std::string> default_level;
    bool derived = false;
    std::optional<bool> reasoning;
};
std::map<std::string, std::string> thinking_level_aliases(const ThinkingProfile& profile);
std::optional<std::string> resolve_profile_level_key(const ThinkingProfile& profile,
                                                     const std::optional<std::string>& requested);
std::optional<Json> profile_level_kwargs(const ThinkingProfile& profile, const std::optional<std::string>& requested);
std::optional<std::string> profile_effective_level(const ThinkingProfile& profile,
                                                   const std::optional<std::string>& requested);
// Sets the model object's thinking level and "chatTemplateKwargs" for the
// run's level.
void apply_model_reasoning_options(PiModelRef& model, const std::optional<std::string>& level,
                                   const ThinkingProfile* profile);

}  // namespace qm::agent_protocol
