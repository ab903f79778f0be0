/*
 * Builds the list of models the agent can offer by combining the catalog, the credential lookup
 * and the saved settings. list_agent_model_options loads the settings first, then gathers two id
 * sets, providers with a usable credential and custom profiles with a credential or a local
 * endpoint, and hands both to the catalog source, which makes the options. One clock reading
 * serves all the expiry checks, so the whole list is judged at the same moment. The JSON function
 * turns the finished options into an array.
 */
#include "foundation/settings/agent_model_options.h"

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

namespace {

std::string_view catalog_custom_prefix() { return "quillmark-custom:"; }

bool is_catalog_custom(std::string_view id) {
    return id == kCustomProviderId || id.starts_with(catalog_custom_prefix());
}

}  // namespace

bool is_profile_verified_and_unexpired(const ProviderCredentialState& c, core::SystemTime now) {
    if (c.kind != ProviderCredentialState::Kind::ApiKey && c.kind != ProviderCredentialState::Kind::SignIn) return false;
    if (!c.verified) return false;
    // An expiry equal to now already counts as expired.
    return !c.expires_at || *c.expires_at > now;
}

bool check_endpoint_url_scheme(std::string_view url) {
    const std::string_view t = core::trim(url);
    std::string lower(t.substr(0, std::min<std::size_t>(t.size(), 8)));
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    return core::url_host_is_local_network(t);
}

std::expected<std::vector<AgentModelOption>, std::string> list_agent_model_options(
    AgentModelCatalogSource& catalog_source, ProviderCredentialLookup& credentials, const core::Clock& clock) {
    const Settings settings = QM_TRY(load_settings());
    std::vector<CatalogProvider> catalog;
    if (auto c = catalog_source.model_catalog(); c) {
        catalog = std::move(*c);
    } else {
        base::append_diagnostic_log_line("[agent-models] catalog_unavailable error=" + c.error());
    }
    const core::SystemTime now = clock.now();
    std::set<std::string> configured_providers;
    for (const auto& provider : catalog) {
        // Custom entries of the catalog stay out of the provider set, because custom profiles are
        // gathered from the settings below.
        if (is_catalog_custom(provider.id)) continue;
        auto cred = credentials.provider_credential(provider.id);
        // A failed lookup counts like a missing credential, so one provider's error drops that
        // provider and the rest go on.
        if (cred && *cred && is_profile_verified_and_unexpired(**cred, now)) configured_providers.insert(provider.id);
    }
    std::set<std::string> configured_profiles;
    for (const auto& [id, name] : list_custom_model_profiles(settings)) {
        const auto view = custom_model_profile_for_provider(settings, id);
        if (!view) continue;
        const CustomLlmProfile profile = snapshot_active_custom_profile(*view);
        auto cred = credentials.custom_profile_credential(profile);
        const bool usable = cred && *cred && is_profile_verified_and_unexpired(**cred, now);
        // The blank test comes first, as the endpoint is dereferenced right after it.
        const bool local = !detail::is_blank(profile.endpoint) && check_endpoint_url_scheme(*profile.endpoint);
        if (usable || local) configured_profiles.insert(id);
    }
    // The full catalog goes along, including providers without a credential; the id set tells
    // which ones to include.
    return catalog_source.agent_model_options(catalog, configured_providers, configured_profiles, settings);
}

nlohmann::ordered_json agent_model_options_json(const std::vector<AgentModelOption>& options) {
    core::Json out = core::Json::array();
    for (const auto& o : options) {
        core::Json j = core::Json::object();
        j["ui_provider_id"] = o.ui_provider_id;
        j["host_provider_id"] = o.host_provider_id;
        // An absent value is written as null, so the key is present in each object.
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
