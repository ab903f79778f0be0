/*
 * Decides which custom model and provider the settings select and whether the stored box profile
 * applies to them. custom_profile_for_selection gets the provider from effective_pi_provider_id
 * and passes it to resolve_custom_llm_profile, which gives the profile only if provider, endpoint
 * and model all fit.
 */
#include "models/agent_models/custom_model_selection.h"

#include "foundation/core/utf8.h"

namespace qm::agent_models {

namespace st = qm::settings;

std::string effective_custom_model_id(const st::Settings& settings, std::string_view provider_id) {
    // One rule for "the custom model": the refresh captures it and the commit
    // compares it, so the two must never read different settings.
    return st::custom_llm_model_for(settings, provider_id);
}

std::string effective_pi_provider_id(const st::Settings& settings) {
    if (settings.pi_provider_id) {
        // An id made only of whitespace counts as unset and falls through to the backend check.
        const std::string_view p = core::trim_unicode_whitespace(*settings.pi_provider_id);
        if (!p.empty()) return std::string(p);
    }
    if (st::effective_cloud_llm_backend(settings) == "custom") return std::string(st::kCustomProviderId);
    return {};
}

std::optional<st::BoxProfile> resolve_custom_llm_profile(const st::Settings& settings, std::string_view provider_id,
                                                         std::string_view model_id) {
    if (!st::is_custom_provider(provider_id) || !settings.custom_llm_box_profile) return std::nullopt;
    auto probe = st::parse_custom_provider_probe(*settings.custom_llm_box_profile);
    // A stored text that does not parse is treated like no profile at all.
    if (!probe) return std::nullopt;
    const std::string endpoint = settings.custom_llm_endpoint.value_or("");
    // Compared as endpoints, not as text, so a trailing slash in the settings does not hide the
    // profile.
    if (!st::same_openai_compat_endpoint(probe->probed_endpoint, endpoint)) return std::nullopt;
    if (probe->probed_model_id != core::trim_unicode_whitespace(model_id)) return std::nullopt;
    return std::move(probe->profile);
}

std::optional<st::BoxProfile> custom_profile_for_selection(const st::Settings& settings, std::string_view model_id) {
    return resolve_custom_llm_profile(settings, effective_pi_provider_id(settings), model_id);
}

}  // namespace qm::agent_models
