/*
 * Builds the list of models the agent can be set to use, from the provider catalogue and from the
 * custom profiles in the settings. list_agent_model_options loads the settings, fetches the
 * catalogue and boils the credentials down to two sets of ids; assemble_agent_model_options then
 * works from those sets alone. Catalogue models appear only when their provider is configured,
 * while custom ones appear either way and carry a flag. Both kinds get their thinking level
 * through the same lowering rule, and the finished list can be turned into JSON.
 */
#include "settings/agent_model_options.h"

#include <algorithm>
#include <array>

#include "base/diagnostic_log.h"
#include "core/http.h"
#include "core/json.h"
#include "settings/settings_internal.h"
#include "settings/settings_store.h"

namespace qm::settings {

namespace {

// Runs from weakest to strongest, and effective_level depends on it: it walks towards the front to
// find a lower level, and takes "medium" by its position, index 3. Inserting a level before it
// means changing that number too.
constexpr std::array<std::string_view, 7> kThinkingLadder = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
// Assumed for a reasoning model that names no levels. The two strongest are left out, so a
// configured "max" is lowered to "high" for such a model.
const std::vector<std::string> kDefaultReasoningLevels = {"off", "minimal", "low", "medium", "high"};

std::string_view catalog_custom_prefix() { return "quillmark-custom:"; }

// Catalogue entries with these ids are passed over, because custom models are listed from the
// settings profiles instead.
bool is_catalog_custom(std::string_view id) {
    return id == kCustomProviderId || id.starts_with(catalog_custom_prefix());
}

// The configured level (or "medium"), kept when offered, else lowered along
// the ladder to the nearest offered level ("off" when there is none).
std::string effective_level(const Settings& settings, std::string_view provider, std::string_view model,
                            const std::vector<std::string>& offered) {
    // Stays in force when the settings hold nothing for the provider or nothing for this model.
    std::string wanted = "medium";
    if (auto p = settings.pi_model_thinking_levels.find(std::string(provider));
        p != settings.pi_model_thinking_levels.end()) {
        if (auto m = p->second.find(std::string(model)); m != p->second.end()) wanted = m->second;
    }
    auto is_offered = [&](std::string_view level) {
        return std::find(offered.begin(), offered.end(), level) != offered.end();
    };
    // Tested before the ladder, so a level the ladder does not know is still kept if the model
    // offers it.
    if (is_offered(wanted)) return wanted;
    auto pos = std::find(kThinkingLadder.begin(), kThinkingLadder.end(), wanted);
    if (pos == kThinkingLadder.end()) pos = kThinkingLadder.begin() + 3;  // an unknown level counts as "medium"
    // Only ever goes down. With "xhigh" wanted and "low" and "high" offered it stops at "high";
    // with "low" wanted and only "medium" and "high" offered it runs out and the answer is "off".
    while (pos != kThinkingLadder.begin()) {
        --pos;
        if (is_offered(*pos)) return std::string(*pos);
    }
    return "off";
}

// Blank names are skipped, not shown as empty. The id is the last resort and is returned
// untrimmed.
std::string display_name_of(const AgentModelEntry& entry) {
    if (!detail::is_blank(entry.display_name)) return detail::trimmed(*entry.display_name);
    if (!detail::trim(entry.name).empty()) return detail::trimmed(entry.name);
    return entry.id;
}

// All custom profiles share one host provider id; the profile id, also built into the UI provider
// id, tells them apart.
AgentModelOption custom_option(const std::string& profile_id, const std::string& profile_name,
                               const AgentModelEntry& entry, bool configured, const Settings& settings) {
    AgentModelOption o;
    o.ui_provider_id = std::string(catalog_custom_prefix()) + profile_id;
    o.host_provider_id = std::string(kCustomProviderId);
    o.custom_profile_id = profile_id;
    o.provider_name = profile_name;
    o.model_id = entry.id;
    o.model_name = display_name_of(entry);
    // An explicit flag wins; without one, having levels means reasoning. A flag of false with
    // levels listed keeps the levels but sets no effective level.
    o.reasoning = entry.reasoning.value_or(!entry.thinking_levels.empty());
    if (!entry.thinking_levels.empty()) {
        o.thinking_levels = entry.thinking_levels;
        o.thinking_levels_declared = entry.thinking_levels_declared;
        o.thinking_levels_auto = !entry.thinking_levels_declared;
    } else if (o.reasoning) {
        o.thinking_levels = kDefaultReasoningLevels;
        o.thinking_levels_declared = false;
        o.thinking_levels_auto = true;
    } else {
        // No levels and no reasoning: the empty list is the entry's real answer and not an
        // assumption, so it counts as declared.
        o.thinking_levels_declared = true;
    }
    // Looked up under the shared custom provider id, not the profile's, so two profiles listing
    // the same model id share one configured level.
    if (o.reasoning) o.effective_thinking_level = effective_level(settings, kCustomProviderId, entry.id, o.thinking_levels);
    o.configured = configured;
    return o;
}

}  // namespace

// A credential without an expiry does not run out; one that expires exactly now is already
// expired.
bool is_profile_verified_and_unexpired(const ProviderCredentialState& c, core::SystemTime now) {
    if (c.kind != ProviderCredentialState::Kind::ApiKey && c.kind != ProviderCredentialState::Kind::SignIn) return false;
    if (!c.verified) return false;
    return !c.expires_at || *c.expires_at > now;
}

// Asks for more than the scheme: the host must also be on the local network, so a public https
// address gives false. list_agent_model_options uses this to accept a profile without a
// credential.
bool check_endpoint_url_scheme(std::string_view url) {
    const std::string_view t = detail::trim(url);
    std::string lower(t.substr(0, std::min<std::size_t>(t.size(), 8)));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    return core::url_host_is_local_network(t);
}

std::vector<AgentModelOption> assemble_agent_model_options(const std::vector<CatalogProvider>& catalog,
                                                           const std::set<std::string>& configured_providers,
                                                           const std::set<std::string>& configured_profiles,
                                                           const Settings& settings) {
    std::vector<AgentModelOption> out;
    for (const auto& provider : catalog) {
        if (is_catalog_custom(provider.id) || !configured_providers.contains(provider.id)) continue;
        for (const auto& model : provider.models) {
            AgentModelOption o;
            o.ui_provider_id = provider.id;
            o.host_provider_id = provider.id;
            o.provider_name = provider.name;
            o.model_id = model.id;
            o.model_name = model.name.empty() ? model.id : model.name;
            o.reasoning = model.reasoning;
            o.thinking_levels = model.thinking_levels;
            if (model.reasoning && o.thinking_levels.empty()) o.thinking_levels = kDefaultReasoningLevels;
            // Reads the catalogue's own levels, not the option's, since the line above may have
            // filled in the defaults. A reasoning model without levels thus shows the default
            // levels but counts as undeclared.
            o.thinking_levels_declared = !model.thinking_levels.empty() || !model.reasoning;
            o.thinking_levels_auto = false;
            if (model.reasoning) o.effective_thinking_level = effective_level(settings, provider.id, model.id, o.thinking_levels);
            o.configured = true;
            out.push_back(std::move(o));
        }
    }
    for (const auto& [id, name] : list_custom_model_profiles(settings)) {
        const auto view = custom_model_profile_for_provider(settings, id);
        // A profile with no endpoint is left out entirely; one that has an endpoint but is not
        // configured is still listed, with the flag false.
        if (!view || detail::is_blank(view->custom_llm_endpoint)) continue;
        const bool configured = configured_profiles.contains(id);
        std::vector<std::string> listed;
        for (const auto& entry : view->custom_llm_models) {
            out.push_back(custom_option(id, name, entry, configured, settings));
            listed.push_back(entry.id);
        }
        // The profile's selected model may be missing from its own list. It is then added with
        // nothing but its id set, so that the current choice can still be shown; the check against
        // the listed ids prevents a duplicate.
        if (const OptText current = non_empty_clone(view->custom_llm_model);
            current && std::find(listed.begin(), listed.end(), *current) == listed.end()) {
            AgentModelEntry entry;
            entry.id = *current;
            out.push_back(custom_option(id, name, entry, configured, settings));
        }
    }
    return out;
}

// Unreadable settings end the call with an error, but a failed catalogue is only logged: the list
// then holds just the custom profiles.
std::expected<std::vector<AgentModelOption>, std::string> list_agent_model_options(
    AgentModelCatalogSource& catalog_source, ProviderCredentialLookup& credentials, const core::Clock& clock) {
    const Settings settings = QM_TRY(load_settings());
    std::vector<CatalogProvider> catalog;
    if (auto c = catalog_source.model_catalog(); c) {
        catalog = std::move(*c);
    } else {
        base::append_diagnostic_log_line("[agent-models] catalog_unavailable error=" + c.error());
    }
    // Read once, so every credential is judged against the same moment.
    const core::SystemTime now = clock.now();
    std::set<std::string> configured_providers;
    for (const auto& provider : catalog) {
        if (is_catalog_custom(provider.id)) continue;
        auto cred = credentials.provider_credential(provider.id);
        // A failed lookup and an absent credential are treated alike: the provider is not
        // configured, and its models are left out.
        if (cred && *cred && is_profile_verified_and_unexpired(**cred, now)) configured_providers.insert(provider.id);
    }
    std::set<std::string> configured_profiles;
    for (const auto& [id, name] : list_custom_model_profiles(settings)) {
        const auto view = custom_model_profile_for_provider(settings, id);
        if (!view) continue;
        const CustomLlmProfile profile = snapshot_active_custom_profile(*view);
        auto cred = credentials.custom_profile_credential(profile);
        const bool usable = cred && *cred && is_profile_verified_and_unexpired(**cred, now);
        const bool local = !detail::is_blank(profile.endpoint) && check_endpoint_url_scheme(*profile.endpoint);
        // Either is enough. A model server on the local network often needs no key, so its profile
        // counts as configured even when the credential lookup fails.
        if (usable || local) configured_profiles.insert(id);
    }
    return assemble_agent_model_options(catalog, configured_providers, configured_profiles, settings);
}

// Missing optional values are written as null instead of being left out, so every object has the
// same keys.
nlohmann::ordered_json agent_model_options_json(const std::vector<AgentModelOption>& options) {
    core::Json out = core::Json::array();
    for (const auto& o : options) {
        core::Json j = core::Json::object();
        j["ui_provider_id"] = o.ui_provider_id;
        j["host_provider_id"] = o.host_provider_id;
        j["custom_profile_id"] = o.custom_profile_id ? core::Json(*o.custom_profile_id) : core::Json(nullptr);
        j["provider_name"] = o.provider_name;
        j["model_id"] = o.model_id;
        j["model_name"] = o.model_name;
        j["reasoning"] = o.reasoning;
        j["thinking_levels"] = o.thinking_levels;
        j["thinking_levels_declared"] = o.thinking_levels_declared;
        j["thinking_levels_auto"] = o.thinking_levels_auto;
        j["effective_thinking_level"] =
            o.effective_thinking_level ? core::Json(*o.effective_thinking_level) : core::Json(nullptr);
        j["configured"] = o.configured;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace qm::settings
