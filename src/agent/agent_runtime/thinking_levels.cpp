// Thinking levels: what a model accepts, how a request is brought onto it,
// and the levels of the user's own OpenAI-compatible provider.
#include <array>

#include <nlohmann/json.hpp>

#include "agent/agent_runtime/catalog.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/thinking_levels.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace st = settings;

namespace {

constexpr std::array<std::string_view, 7> kLadder = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 6> kRecognised = {"off", "minimal", "low", "medium", "high", "xhigh"};
const std::vector<std::string> kCustomDefault = {"off", "low", "medium", "high"};
const std::vector<std::string> kCatalogDefault = {"off", "minimal", "low", "medium", "high"};

bool contains(const std::vector<std::string>& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

std::string custom_profile_key(const st::Settings& settings) {
    return "quillmark-custom:" + st::custom_llm_active_id_or_default(settings);
}

const st::AgentModelEntry* find_custom_model_entry(const st::Settings& settings, std::string_view backend,
                                                   std::string_view model_id) {
    if (backend != "custom") return nullptr;
    const std::string_view id = core::trim_unicode_whitespace(model_id);
    for (const auto& e : settings.custom_llm_models)
        if (e.id == id) return &e;
    return nullptr;
}

std::optional<st::BoxProfile> box_profile_for_model(const st::Settings& settings, std::string_view backend,
                                                    std::string_view model_id) {
    if (backend != "custom" || !settings.custom_llm_box_profile) return std::nullopt;
    auto probe = st::parse_custom_provider_probe(*settings.custom_llm_box_profile);
    if (!probe) return std::nullopt;
    if (!probe->probed_model_id.empty() && probe->probed_model_id != core::trim_unicode_whitespace(model_id))
        return std::nullopt;
    return std::move(probe->profile);
}

// The stored level of the provider key for the model id (as given, then normalised).
std::optional<std::string> stored_level(const st::Settings& settings, std::string_view provider_key,
                                        std::string_view model_id) {
    auto p = settings.pi_model_thinking_levels.find(std::string(provider_key));
    if (p == settings.pi_model_thinking_levels.end()) return std::nullopt;
    if (auto m = p->second.find(std::string(model_id)); m != p->second.end()) return m->second;
    const std::string normalised = st::normalize_model_id(provider_key, model_id);
    if (normalised != model_id)
        if (auto m = p->second.find(normalised); m != p->second.end()) return m->second;
    if (provider_key == "deepseek" && normalised == "deepseek-flash") {
        for (const char* alias : {"deepseek-v4-flash", "deepseek-v4-flash-vision-exp"})
            if (auto m = p->second.find(alias); m != p->second.end()) return m->second;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> normalize_thinking_levels(const std::vector<std::string>& efforts) {
    std::vector<std::string> kept;
    for (const auto& e : efforts) {
        auto canonical = ap::normalize_thinking_level(e);
        if (!canonical) continue;
        if (std::find(kRecognised.begin(), kRecognised.end(), *canonical) == kRecognised.end()) continue;
        if (!contains(kept, *canonical)) kept.push_back(*canonical);
    }
    std::vector<std::string> out;
    for (std::string_view rung : kRecognised)
        if (contains(kept, rung)) out.emplace_back(rung);
    return out;
}

std::optional<ModelThinkingLevels> thinking_levels_from_capability(const st::BoxProfile& profile) {
    if (profile.reasoning) {
        if (!*profile.reasoning) return ModelThinkingLevels{{}, false, true};
        return ModelThinkingLevels{kCustomDefault, true, false};
    }
    if (!profile.thinking.effort_values.empty()) {
        auto levels = normalize_thinking_levels(profile.thinking.effort_values);
        if (!levels.empty()) return ModelThinkingLevels{std::move(levels), true, true};
        return ModelThinkingLevels{kCustomDefault, true, false};
    }
    return ModelThinkingLevels{{}, false, true};
}

std::vector<std::string> supported_thinking_levels(const ap::PiModelSummary& model) {
    if (!model.thinking_levels.empty()) return model.thinking_levels;
    if (model.reasoning) return kCatalogDefault;
    return {"off"};
}

std::string clamp_thinking_level(const ap::PiModelSummary& model, std::string_view requested) {
    const auto supported = supported_thinking_levels(model);
    if (contains(supported, requested)) return std::string(requested);
    auto pos = std::find(kLadder.begin(), kLadder.end(), requested);
    const int i = pos == kLadder.end() ? 3 : static_cast<int>(pos - kLadder.begin());
    for (int j = i - 1; j >= 0; --j)
        if (contains(supported, kLadder[static_cast<std::size_t>(j)])) return std::string(kLadder[static_cast<std::size_t>(j)]);
    for (int j = i; j < static_cast<int>(kLadder.size()); ++j)
        if (contains(supported, kLadder[static_cast<std::size_t>(j)])) return std::string(kLadder[static_cast<std::size_t>(j)]);
    return supported.empty() ? "off" : supported.front();
}

std::string lowest_thinking_level(const ap::PiModelSummary& model) {
    const auto supported = supported_thinking_levels(model);
    for (std::string_view rung : kLadder)
        if (contains(supported, rung)) return std::string(rung);
    return "off";
}

std::string configured_thinking_level(const st::Settings& settings, std::string_view provider_key,
                                      const ap::PiModelSummary& model) {
    if (auto stored = stored_level(settings, provider_key, model.id)) return *stored;
    return model.reasoning ? "medium" : "off";
}

std::string effective_thinking_level(const ThinkingLevelRequest& request, const st::Settings& settings,
                                     std::string_view provider_key, const ap::PiModelSummary& model) {
    switch (request.kind) {
        case ThinkingLevelRequest::Kind::Configured:
            return clamp_thinking_level(model, configured_thinking_level(settings, provider_key, model));
        case ThinkingLevelRequest::Kind::Lowest: return lowest_thinking_level(model);
        case ThinkingLevelRequest::Kind::Explicit: return clamp_thinking_level(model, request.level);
    }
    return "off";
}

std::optional<std::string> stored_custom_profile_thinking_level(const st::Settings& settings,
                                                                std::string_view profile_id, std::string_view model_id) {
    auto p = settings.pi_model_thinking_levels.find("quillmark-custom:" + std::string(profile_id));
    if (p == settings.pi_model_thinking_levels.end()) return std::nullopt;
    auto m = p->second.find(std::string(core::trim_unicode_whitespace(model_id)));
    if (m == p->second.end()) return std::nullopt;
    for (std::string_view ok : {"off", "low", "medium", "high"})
        if (m->second == ok) return m->second;
    return std::nullopt;
}

CustomModelThinkingLevels custom_model_thinking_levels(const st::Settings& settings, std::string_view backend,
                                                       std::string_view model_id) {
    const std::string id(core::trim_unicode_whitespace(model_id));
    if (const auto* entry = find_custom_model_entry(settings, backend, id)) {
        if (entry->box_profile) {
            if (auto probe = st::parse_custom_provider_probe(*entry->box_profile);
                probe && !probe->profile.derived && (probe->probed_model_id.empty() || probe->probed_model_id == id)) {
                if (auto r = thinking_levels_from_capability(probe->profile))
                    return {r->thinking_levels, r->reasoning, r->thinking_levels_declared, false};
            }
        }
        if (!entry->thinking_levels.empty())
            return {entry->thinking_levels, true, entry->thinking_levels_declared, !entry->thinking_levels_declared};
        if (entry->reasoning) {
            if (*entry->reasoning) return {kCustomDefault, true, false, true};
            return {{}, false, true, false};
        }
    }
    if (auto profile = box_profile_for_model(settings, backend, id)) {
        if (auto r = thinking_levels_from_capability(*profile))
            return {r->thinking_levels, r->reasoning, r->thinking_levels_declared,
                    profile->derived && r->reasoning && !r->thinking_levels_declared};
    }
    if (model_id_suggests_reasoning(id)) return {kCustomDefault, true, false, true};
    return {{}, false, true, true};
}

std::optional<std::string> custom_profile_thinking_level(const st::Settings& settings,
                                                         const ThinkingLevelRequest& request, std::string_view model_id) {
    if (request.kind != ThinkingLevelRequest::Kind::Configured) return std::nullopt;
    auto stored = stored_custom_profile_thinking_level(settings, st::custom_llm_active_id_or_default(settings), model_id);
    if (!stored) return std::nullopt;
    if (auto profile = active_custom_llm_profile(settings); profile && !profile->derived) return std::nullopt;
    if (!custom_model_thinking_levels(settings, "custom", model_id).thinking_levels_auto) return std::nullopt;
    if (*stored == "off") return std::nullopt;
    return stored;
}

std::optional<std::string> custom_model_thinking_level(const st::Settings& settings, const ap::PiModelSummary& model,
                                                       const ThinkingLevelRequest& request) {
    if (auto level = custom_profile_thinking_level(settings, request, model.id)) return level;
    if (!model.reasoning) return std::nullopt;
    const auto profile = active_custom_llm_profile(settings);
    const bool usable = profile && !profile->derived && !profile->thinking.levels.empty();
    if (!usable || request.kind == ThinkingLevelRequest::Kind::Lowest)
        return effective_thinking_level(request, settings, st::kCustomProviderId, model);
    const std::string level = request.kind == ThinkingLevelRequest::Kind::Explicit
                                  ? request.level
                                  : configured_thinking_level(settings, st::kCustomProviderId, model);
    const auto translated = ap::profile_effective_level(thinking_profile_of(*profile), level);
    return clamp_thinking_level(model, translated.value_or(level));
}

bool uses_custom_llm_profile_model(const st::Settings& settings) {
    return core::trim_copy(settings.pi_provider_id.value_or("")) == st::kCustomProviderId &&
           core::trim_copy(settings.pi_model_id.value_or("")).empty();
}

namespace {

bool is_custom_ui_provider_id(std::string_view id) {
    return id == st::kCustomProviderId || id.starts_with("quillmark-custom:");
}

// The probe of a custom model entry's own box profile, when it is for this model.
std::optional<st::BoxProfile> entry_box_profile(const st::AgentModelEntry& entry, std::string_view model_id) {
    if (!entry.box_profile) return std::nullopt;
    auto probe = st::parse_custom_provider_probe(*entry.box_profile);
    if (!probe) return std::nullopt;
    const std::string_view probed = core::trim_unicode_whitespace(probe->probed_model_id);
    if (!probed.empty() && probed != core::trim_unicode_whitespace(model_id)) return std::nullopt;
    return std::move(probe->profile);
}

st::AgentModelOption custom_option(const std::string& profile_id, const std::string& profile_name,
                                   const st::Settings& view, const std::string& model_id, bool configured) {
    st::AgentModelOption o;
    o.ui_provider_id = "quillmark-custom:" + profile_id;
    o.host_provider_id = std::string(st::kCustomProviderId);
    o.custom_profile_id = profile_id;
    o.provider_name = profile_name;
    o.model_id = model_id;
    o.model_name = model_id;
    const st::AgentModelEntry* entry = find_custom_model_entry(view, "custom", model_id);
    if (entry) {
        const std::string_view name = core::trim_unicode_whitespace(entry->name);
        if (!name.empty()) o.model_name = std::string(name);
    }
    const auto levels = custom_model_thinking_levels(view, "custom", model_id);
    o.reasoning = levels.reasoning;
    o.thinking_levels = levels.thinking_levels_auto ? kCustomDefault : levels.thinking_levels;
    o.thinking_levels_declared = levels.thinking_levels_declared;
    o.thinking_levels_auto = levels.thinking_levels_auto;
    if (levels.thinking_levels_auto) {
        o.effective_thinking_level = stored_custom_profile_thinking_level(view, profile_id, model_id);
    } else {
        std::optional<st::BoxProfile> profile = entry ? entry_box_profile(*entry, model_id) : std::nullopt;
        if (!profile) profile = box_profile_for_model(view, "custom", model_id);
        if (profile && !profile->derived && !profile->thinking.levels.empty()) {
            if (auto stored = stored_level(view, st::kCustomProviderId, model_id))
                o.effective_thinking_level = ap::profile_effective_level(thinking_profile_of(*profile), *stored);
        }
    }
    o.configured = configured;
    return o;
}

}  // namespace

std::vector<st::AgentModelOption> build_agent_model_options(const std::vector<st::CatalogProvider>& catalog,
                                                            const std::set<std::string>& included_providers,
                                                            const std::set<std::string>& configured_profiles,
                                                            const st::Settings& settings) {
    std::vector<st::AgentModelOption> out;
    for (const auto& provider : catalog) {
        if (is_custom_ui_provider_id(provider.id) || !included_providers.contains(provider.id)) continue;
        for (const auto& model : provider.models) {
            ap::PiModelSummary summary;
            summary.id = model.id;
            summary.name = model.name;
            summary.reasoning = model.reasoning;
            summary.thinking_levels = model.thinking_levels;
            st::AgentModelOption o;
            o.ui_provider_id = provider.id;
            o.host_provider_id = provider.id;
            o.provider_name = provider.name;
            o.model_id = model.id;
            o.model_name = model.name;
            o.reasoning = model.reasoning;
            o.thinking_levels = model.thinking_levels;
            if (model.reasoning && o.thinking_levels.empty()) o.thinking_levels = kCatalogDefault;
            o.thinking_levels_declared = !model.thinking_levels.empty() || !model.reasoning;
            o.thinking_levels_auto = false;
            if (model.reasoning)
                o.effective_thinking_level =
                    clamp_thinking_level(summary, configured_thinking_level(settings, provider.id, summary));
            o.configured = true;
            out.push_back(std::move(o));
        }
    }
    for (const auto& [id, name] : st::list_custom_model_profiles(settings)) {
        const auto view = st::custom_model_profile_for_provider(settings, id);
        if (!view || !view->custom_llm_endpoint || core::trim_unicode_whitespace(*view->custom_llm_endpoint).empty())
            continue;
        std::vector<std::string> ids;
        for (const auto& entry : view->custom_llm_models) ids.push_back(entry.id);
        if (view->custom_llm_model) {
            const std::string current(core::trim_unicode_whitespace(*view->custom_llm_model));
            if (!current.empty() && !contains(ids, current)) ids.push_back(current);
        }
        const bool configured = configured_profiles.contains(id);
        for (const auto& model_id : ids) out.push_back(custom_option(id, name, *view, model_id, configured));
    }
    return out;
}

std::expected<std::vector<st::CatalogProvider>, std::string> RuntimeModelCatalogSource::model_catalog() {
    auto catalog = fetch_pi_provider_catalog();
    if (!catalog) return std::unexpected(catalog.error().text());
    std::vector<st::CatalogProvider> out;
    for (const auto& p : *catalog) {
        st::CatalogProvider provider{p.id, p.name, {}};
        for (const auto& m : p.models) provider.models.push_back({m.id, m.name, m.reasoning, m.thinking_levels});
        out.push_back(std::move(provider));
    }
    return out;
}

std::vector<st::AgentModelOption> RuntimeModelCatalogSource::agent_model_options(
    const std::vector<st::CatalogProvider>& catalog, const std::set<std::string>& included_providers,
    const std::set<std::string>& configured_profiles, const st::Settings& settings) {
    return build_agent_model_options(catalog, included_providers, configured_profiles, settings);
}

ap::PiModelSummary custom_model_summary(std::string_view model_id, const st::Settings& settings,
                                        std::string_view backend) {
    ap::PiModelSummary m = build_runtime_model_descriptor(model_id, settings);
    const auto levels = custom_model_thinking_levels(settings, backend, model_id);
    m.reasoning = levels.reasoning;
    m.thinking_levels = levels.thinking_levels;
    if (const auto* entry = find_custom_model_entry(settings, backend, model_id)) {
        const std::string_view name = core::trim_unicode_whitespace(entry->name);
        if (!name.empty()) m.name = std::string(name);
    }
    return m;
}

}  // namespace qm::agent_runtime
