// The thinking levels offered for a model, the level a run uses, and the
// agent model menu.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/runtime_records.h"
#include "foundation/settings/agent_model_options.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

// The thinking levels offered for a model: from what the endpoint declares,
// the levels a model accepts, a requested level brought onto them, and the
// levels of the user's own provider.
struct ModelThinkingLevels {
    std::vector<std::string> thinking_levels;
    bool reasoning = false;
    bool thinking_levels_declared = false;
    bool operator==(const ModelThinkingLevels&) const = default;
};
// Explicit reasoning first, then the reasoning efforts the endpoint reports.
std::optional<ModelThinkingLevels> thinking_levels_from_capability(const settings::BoxProfile& profile);
// The recognised levels among `efforts`, each once, in ladder order.
std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& efforts);

std::vector<std::string> supported_thinking_levels(const agent_protocol::PiModelSummary& model);
std::string clamp_thinking_level(const agent_protocol::PiModelSummary& model, std::string_view requested);
std::string lowest_thinking_level(const agent_protocol::PiModelSummary& model);
std::string configured_thinking_level(const settings::Settings& settings, std::string_view provider_key,
                                      const agent_protocol::PiModelSummary& model);

struct ThinkingLevelRequest {
    enum class Kind { Configured, Lowest, Explicit };
    Kind kind = Kind::Configured;
    std::string level;  // for Explicit
};
std::string effective_thinking_level(const ThinkingLevelRequest& request, const settings::Settings& settings,
                                     std::string_view provider_key, const agent_protocol::PiModelSummary& model);
std::optional<std::string> stored_custom_profile_thinking_level(const settings::Settings& settings,
                                                                std::string_view profile_id, std::string_view model_id);

struct CustomModelThinkingLevels {
    std::vector<std::string> thinking_levels;
    bool reasoning = false;
    bool thinking_levels_declared = false;
    bool thinking_levels_auto = false;
    bool operator==(const CustomModelThinkingLevels&) const = default;
};
CustomModelThinkingLevels custom_model_thinking_levels(const settings::Settings& settings, std::string_view backend,
                                                       std::string_view model_id);
std::optional<std::string> custom_profile_thinking_level(const settings::Settings& settings,
                                                         const ThinkingLevelRequest& request, std::string_view model_id);
// None: the run sends no thinking level.
std::optional<std::string> custom_model_thinking_level(const settings::Settings& settings,
                                                       const agent_protocol::PiModelSummary& model,
                                                       const ThinkingLevelRequest& request);
bool uses_custom_llm_profile_model(const settings::Settings& settings);
// The agent model menu: the catalog's models of the included providers, then
// the models of every custom profile with an endpoint. Never fails.
std::vector<settings::AgentModelOption> build_agent_model_options(const std::vector<settings::CatalogProvider>& catalog,
                                                                  const std::set<std::string>& included_providers,
                                                                  const std::set<std::string>& configured_profiles,
                                                                  const settings::Settings& settings);
// The custom model in the catalog's shape, with its own levels and name.
agent_protocol::PiModelSummary custom_model_summary(std::string_view model_id, const settings::Settings& settings,
                                                    std::string_view backend);

}  // namespace qm::agent_runtime
