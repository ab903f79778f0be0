// The provider profile that the settings select and the request shape of
// its vendor family.
#include <cmath>

#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"
#include "foundation/settings/box_profile.h"

namespace qm::llm_gateway {

namespace {

constexpr std::string_view kLocalDefaultEndpoint = "http://127.0.0.1:8899";
constexpr std::string_view kLocalDefaultModel = "MiniCPM-V-4_6-Q8_0.gguf";

// Strips surrounding whitespace and then all trailing slashes, so callers can append a path that
// begins with a slash without doubling it. A base ending in "//" loses both.
std::string origin(std::string_view base) {
    std::string b = core::trim_copy(base, core::is_ascii_whitespace);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

struct Descriptor {
    std::string endpoint;
    std::string model;
};

// Endpoint and model for a provider when the settings give nothing more specific. "custom" has no
// entry here, so its endpoint and model must come from the settings or from the last fallback.
std::optional<Descriptor> builtin_descriptor(std::string_view provider, const LlmServiceBases& bases) {
    if (provider == "glm") return Descriptor{origin(bases.bigmodel) + "/api/paas/v4/chat/completions", "glm-4.6"};
    if (provider == "mimo") return Descriptor{origin(bases.mimo_token_plan) + "/v1/chat/completions", "mimo-v2.5"};
    if (provider == "kimi") return Descriptor{origin(bases.kimi) + "/coding/v1/chat/completions", "kimi-for-coding"};
    return std::nullopt;
}

std::string deepseek_endpoint(const LlmServiceBases& bases) { return detail::normalize_chat_endpoint(bases.deepseek); }

}  // namespace

namespace detail {


bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::string normalize_chat_endpoint(std::string_view endpoint) {
    return settings::normalize_chat_completions_endpoint(endpoint);
}

}  // namespace detail

// A null pointer gives the built-in bases. For MiniMax, GLM and MiMo one setting replaces two
// bases at once, so those are read with an empty fallback and assigned only when something was
// set; otherwise both built-in values stay, and they may differ from each other.
LlmServiceBases llm_service_bases(const settings::V5Settings* s) {
    LlmServiceBases b;
    if (!s) return b;
    using E = settings::V5ServiceEndpoints;
    b.deepseek = settings::endpoint_or(*s, &E::deepseek_base_url, b.deepseek);
    const std::string minimax = settings::endpoint_or(*s, &E::minimax_base_url, "");
    if (!minimax.empty()) b.minimax_cn = b.minimax_intl = minimax;
    const std::string glm = settings::endpoint_or(*s, &E::glm_base_url, "");
    if (!glm.empty()) b.bigmodel = b.bigmodel_account = glm;
    const std::string mimo = settings::endpoint_or(*s, &E::mimo_base_url, "");
    if (!mimo.empty()) b.mimo_token_plan = b.xiaomi_api = mimo;
    b.kimi = settings::endpoint_or(*s, &E::kimi_base_url, b.kimi);
    b.zai = settings::endpoint_or(*s, &E::zai_base_url, b.zai);
    return b;
}

// Settings that cannot be loaded are not an error here; the built-in bases are used instead.
LlmServiceBases current_llm_service_bases() {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return {};
    return llm_service_bases(&typed->settings);
}

std::string_view vendor_family_name(LlmVendorFamily f) {
    switch (f) {
        case LlmVendorFamily::DeepSeek: return "DeepSeek";
        case LlmVendorFamily::MiniMaxNative: return "MiniMaxNative";
        case LlmVendorFamily::GlmCompat: return "GlmCompat";
        case LlmVendorFamily::MimoCompat: return "MimoCompat";
        case LlmVendorFamily::KimiCompat: return "KimiCompat";
        case LlmVendorFamily::CustomCompat: return "CustomCompat";
        case LlmVendorFamily::LocalOpenAiCompat: return "LocalOpenAiCompat";
        case LlmVendorFamily::UnknownOpenAiCompat: return "UnknownOpenAiCompat";
    }
    // Reached only by a value outside the enumeration. The switch has no default case, which lets
    // a compiler warn when a new family lacks a name.
    return "UnknownOpenAiCompat";
}

// Several runtime ids can share one gateway provider, so the mapping loses detail: "zai" and
// "zai-coding-cn" both give "glm". Code that needs the difference, such as the endpoint choice,
// must look at the runtime id again. An empty result also means that no credential gets bound.
std::optional<std::string> llm_provider_for_runtime_provider(std::string_view id) {
    if (id == "zai" || id == "zai-coding-cn") return "glm";
    if (id == "xiaomi") return "mimo";
    if (id == "minimax" || id == "minimax-cn") return "minimax";
    if (id == "deepseek") return "deepseek";
    if (id == "kimi-coding") return "kimi";
    if (id == settings::kCustomProviderId) return "custom";
    return std::nullopt;
}

// The runtime provider decides when it has a mapping, so "kimi-coding" gives "kimi". A blank or
// unmapped id falls back to the cloud backend setting.
std::string resolve_llm_provider_id(const settings::Settings& s) {
    if (auto pi = core::trimmed_or_none(s.pi_provider_id, core::is_ascii_whitespace))
        if (auto p = llm_provider_for_runtime_provider(*pi)) return *p;
    return std::string(settings::effective_cloud_llm_backend(s));
}

// Returns the stored id even when it has no mapping, unlike resolve_llm_provider_id. Without a
// stored id only the custom backend yields one; the result is otherwise empty.
std::string effective_pi_provider_id(const settings::Settings& s) {
    if (auto pi = core::trimmed_or_none(s.pi_provider_id, core::is_ascii_whitespace)) return *pi;
    if (settings::effective_cloud_llm_backend(s) == "custom") return std::string(settings::kCustomProviderId);
    return {};
}

// Covers the runtime ids whose address differs from the built-in descriptor. "zai-coding-cn" uses
// the same base as plain GLM but the path /api/coding/paas/v4 instead of /api/paas/v4, and
// "xiaomi" uses another base than MiMo's descriptor.
std::optional<std::string> runtime_provider_fixed_endpoint(std::string_view id, const LlmServiceBases& bases) {
    if (id == "zai") return origin(bases.zai) + "/api/coding/paas/v4/chat/completions";
    if (id == "zai-coding-cn") return origin(bases.bigmodel) + "/api/coding/paas/v4/chat/completions";
    if (id == "xiaomi") return origin(bases.xiaomi_api) + "/v1/chat/completions";
    return std::nullopt;
}

// Builds the binding that resolve_gateway_model_access later works from. The active profile id
// counts only when the runtime id is the generic custom one; otherwise the handle comes from the
// runtime id, as "pi.deepseek" does from "deepseek".
ProviderCredentialBinding custom_profile_credential_source(std::string_view runtime_provider_id,
                                                           std::string_view model_id,
                                                           std::optional<std::string> binding_identity,
                                                           std::string_view active_custom_profile_id) {
    const std::string key = runtime_provider_id == settings::kCustomProviderId
                                ? settings::custom_profile_provider_id(active_custom_profile_id)
                                : std::string(runtime_provider_id);
    ProviderCredentialBinding b;
    b.credential_handle = "pi." + key;
    // The two accepted kinds are the ones llm_api_key_from_secret can turn into a key, so the
    // lists need to change together.
    b.source = credentials::new_credential_source(
        credentials::CredentialOwnerScope::provider(b.credential_handle), b.credential_handle,
        {credentials::CredentialKind::api_key, credentials::CredentialKind::pi_credential_bundle},
        credentials::LeaseConsumer::model_provider);
    b.runtime_provider_id = std::string(runtime_provider_id);
    b.model_id = std::string(model_id);
    b.binding_identity = std::move(binding_identity);
    // The opener is copied now, but no database is opened until the cell's first get(). Copies of
    // the binding share this cell and with it one context.
    b.context = std::make_shared<GatewayAccessCell>(detail::default_gateway_access_opener());
    return b;
}

// The order of the branches is the precedence: a "local" setting wins over any cloud choice, then
// come MiniMax and the group of GLM, MiMo, Kimi and custom. Whatever is left, an unknown provider
// included, ends as DeepSeek.
LlmProviderProfile resolve_llm_provider_profile(const settings::Settings& s, const LlmServiceBases& bases) {
    const std::string provider = resolve_llm_provider_id(s);
    const std::optional<std::string> pi = core::trimmed_or_none(s.pi_provider_id, core::is_ascii_whitespace);
    std::optional<std::string> runtime_model;
    if (auto m = core::trimmed_or_none(s.pi_model_id, core::is_ascii_whitespace)) runtime_model = settings::normalize_model_id(pi.value_or(""), *m);
    const std::optional<std::string> pi_maps = pi ? llm_provider_for_runtime_provider(*pi) : std::nullopt;
    const bool binding_allowed = pi_maps.has_value();
    // A credential is bound only when the runtime provider has a mapping and a runtime model is
    // stored. With "xiaomi" and no model, the profile still gets an endpoint and the model
    // mimo-v2.5 but no credential, so prepare_direct_llm_client answers NotReady. The first test
    // also protects the reads of pi and pi_maps, which are empty without a mapping.
    auto binding = [&](std::optional<std::string> identity) -> std::optional<ProviderCredentialBinding> {
        if (!binding_allowed || !runtime_model || *pi_maps != provider) return std::nullopt;
        return custom_profile_credential_source(*pi, *runtime_model, std::move(identity),
                                                settings::custom_llm_active_id_or_default(s));
    };

    LlmProviderProfile p;
    // Returns before any binding is made, so a local profile never carries a credential and its
    // requests go out without an Authorization header.
    if (settings::non_empty_clone(s.llm_provider).value_or("") == "local") {
        std::string endpoint = s.ollama_endpoint ? *s.ollama_endpoint : std::string(kLocalDefaultEndpoint);
        // The path is added only when it is not there yet, with one slash between: a setting that
        // ends in ":8899" and one that ends in ":8899/" give the same endpoint.
        if (!endpoint.ends_with("/v1/chat/completions"))
            endpoint += endpoint.ends_with("/") ? "v1/chat/completions" : "/v1/chat/completions";
        p.endpoint = std::move(endpoint);
        p.model = s.ollama_model ? *s.ollama_model : std::string(kLocalDefaultModel);
        p.timeout_secs = 180;
        p.default_temperature = 0;
        return p;
    }
    if (provider == "minimax") {
        // Only the exact id "minimax-cn" selects the Chinese base; an unset id takes the
        // international one. When the settings override MiniMax, both bases are equal and the
        // choice has no effect.
        const std::string& base = pi.value_or("") == "minimax-cn" ? bases.minimax_cn : bases.minimax_intl;
        p.endpoint = origin(base) + "/v1/text/chatcompletion_v2";
        p.model = runtime_model.value_or("MiniMax-M2.7");
        p.credential = binding(std::nullopt);
        p.timeout_secs = 120;
        p.default_temperature = 0.3f;
        return p;
    }
    if (provider == "glm" || provider == "mimo" || provider == "kimi" || provider == "custom") {
        std::string source;
        const auto descriptor = builtin_descriptor(provider, bases);
        // The user's own endpoint comes first, then the address fixed by the runtime id, then the
        // built-in descriptor. So "zai" gets the coding path, while a GLM backend chosen without a
        // runtime id gets the general one. A custom provider without an endpoint finds none of
        // these and passes an empty source on.
        if (provider == "custom" && core::trimmed_or_none(s.custom_llm_endpoint, core::is_ascii_whitespace)) {
            source = *core::trimmed_or_none(s.custom_llm_endpoint, core::is_ascii_whitespace);
        } else if (auto fixed = binding_allowed ? runtime_provider_fixed_endpoint(*pi, bases) : std::nullopt) {
            // Reading pi in this condition is allowed because binding_allowed implies that it is
            // set.
            source = *fixed;
        } else if (descriptor) {
            source = descriptor->endpoint;
        }
        p.endpoint = detail::normalize_chat_endpoint(source);
        // Same idea as for the endpoint: the stored runtime model first, then the custom model
        // setting, then the descriptor. The last fallback can be reached only by "custom", since
        // the other three providers have a descriptor.
        if (runtime_model) {
            p.model = *runtime_model;
        } else if (auto m = provider == "custom" ? core::trimmed_or_none(s.custom_llm_model, core::is_ascii_whitespace) : std::nullopt) {
            p.model = *m;
        } else if (descriptor) {
            p.model = descriptor->model;
        } else {
            p.model = "gpt-3.5-turbo";
        }
        std::optional<std::string> identity;
        // Built from the normalized endpoint, because this is the address the requests go to.
        // custom_llm_config_signature must produce the same text, or an activation recorded under
        // that signature would not match this binding.
        if (pi.value_or("") == settings::kCustomProviderId) identity = "openai-completions:" + p.endpoint;
        p.credential = binding(identity);
        p.timeout_secs = 90;
        p.default_temperature = 0.3f;
        // The custom backend may be chosen without a runtime id, and then stands under the generic
        // custom id. For the others without an id the name is empty, which makes
        // custom_box_profile return nothing.
        const std::string box_provider =
            pi ? *pi : (provider == "custom" ? std::string(settings::kCustomProviderId) : std::string());
        // The profile's minimum can raise the default but not lower it: a minimum of 0.5 gives
        // 0.5, and a minimum of 0.1 leaves 0.3.
        if (auto box = custom_box_profile(s, box_provider, p.model); box && box->sampling.min_temperature)
            p.default_temperature = std::max(0.3f, static_cast<float>(*box->sampling.min_temperature));
        return p;
    }
    p.endpoint = deepseek_endpoint(bases);
    p.model = runtime_model.value_or("deepseek-flash");
    p.credential = binding(std::nullopt);
    p.timeout_secs = 60;
    p.default_temperature = 0;
    return p;
}

// Only custom providers have a signature. The endpoint is the one thing that enters it, so a
// different model leaves it unchanged while a different address does not.
std::optional<std::string> custom_llm_config_signature(std::string_view provider_id, const settings::Settings& s) {
    if (!settings::is_custom_provider_ref(provider_id)) return std::nullopt;
    // Signed as a direct call sees the endpoint once the custom provider is
    // the one chosen, whatever the stored choice is while it is verified.
    settings::Settings chosen = s;
    // Changed on a copy, so the caller's settings keep their stored provider. With this id the
    // provider resolves to "custom".
    chosen.pi_provider_id = std::string(settings::kCustomProviderId);
    return "openai-completions:" + resolve_llm_provider_profile(chosen, current_llm_service_bases()).endpoint;
}

// Does not depend on the user's provider choice and always carries a binding, unlike the DeepSeek
// fallback of resolve_llm_provider_profile, which can come without one. The "default" argument has
// no effect here, as it is read only for the custom id.
LlmProviderProfile default_deepseek_profile(const LlmServiceBases& bases) {
    LlmProviderProfile p;
    p.endpoint = deepseek_endpoint(bases);
    p.model = "deepseek-flash";
    p.credential = custom_profile_credential_source("deepseek", "deepseek-flash", std::nullopt, "default");
    p.timeout_secs = 60;
    p.default_temperature = 0;
    return p;
}

// Looks for the name anywhere in the endpoint or the model, ignoring case, so a DeepSeek model
// served from another host counts too.
bool profile_mentions_deepseek(const LlmProviderProfile& p) {
    return detail::contains(detail::ascii_lower(p.endpoint), "deepseek") ||
           detail::contains(detail::ascii_lower(p.model), "deepseek");
}

// The host must match exactly: a name that merely begins with "localhost" is refused, and so is
// 127.0.0.2. The IPv6 address is accepted with and without brackets. Text that does not parse as a
// URL gives false.
bool is_loopback_http_url(std::string_view text) {
    auto shape = core::parse_url_shape(text);
    if (!shape || (shape->scheme != "http" && shape->scheme != "https")) return false;
    return shape->host == "localhost" || shape->host == "127.0.0.1" || shape->host == "::1" || shape->host == "[::1]";
}

// The DeepSeek test comes first, so a DeepSeek model on a loopback address gets 384000 and not
// 32768.
std::uint32_t max_completion_tokens(const LlmProviderProfile& p) {
    if (profile_mentions_deepseek(p)) return 384000;
    if (is_loopback_http_url(p.endpoint)) return 32768;
    return 64000;
}

// Applies the profile's sampling limits to a requested temperature. Without a profile, or with its
// sampling left at the defaults, the value passes through. Otherwise the result is never below the
// minimum: 0.1 with a minimum of 0.2 becomes 0.2.
float effective_temperature(float t, const std::optional<settings::BoxProfile>& box) {
    if (!box) return t;
    const settings::BoxSampling& s = box->sampling;
    if (s == settings::BoxSampling{}) return t;
    const float m = static_cast<float>(s.min_temperature.value_or(0));
    if (t == 0.0f && s.avoid_greedy.value_or(false)) {
        // Replaces a greedy zero. A positive minimum is preferred over the profile's own
        // temperature: minimum 0.2 and temperature 0.7 give 0.2, while no minimum and temperature
        // 0.7 give 0.7. With neither, zero stays.
        t = (m > 0 || !s.temperature) ? m : static_cast<float>(*s.temperature);
    }
    return std::max(m, t);
}

// For the Kimi family the requested temperature is ignored and the model name alone decides the
// value. The others keep theirs, rounded to two decimals.
double vendor_temperature(const VendorRequestProfile& profile, std::string_view model, float t) {
    double v = t;
    if (profile.family == LlmVendorFamily::KimiCompat) {
        const std::string m = detail::ascii_lower(model);
        v = (m == "k3" || m == "k3-256k") ? 0.6 : 1.0;
    }
    // A float 0.3 widened to double is about 0.3000000119; rounding to hundredths gives the double
    // nearest 0.3, so the request body does not show the extra digits.
    return std::round(v * 100.0) / 100.0;
}

// A known provider id settles the family at once, whatever the endpoint says. With an empty or
// unknown id the endpoint and model text are searched instead; resolve_request_shape_flags relies
// on this when it clears the id.
LlmVendorFamily classify_llm_vendor(std::string_view provider_id, std::string_view endpoint_text,
                                    std::string_view model_text) {
    const std::string id = detail::ascii_lower(core::trim_copy(provider_id, core::is_ascii_whitespace));
    if (id == "deepseek") return LlmVendorFamily::DeepSeek;
    if (id == "minimax") return LlmVendorFamily::MiniMaxNative;
    if (id == "glm") return LlmVendorFamily::GlmCompat;
    if (id == "mimo") return LlmVendorFamily::MimoCompat;
    if (id == "kimi") return LlmVendorFamily::KimiCompat;
    if (id == "custom") return LlmVendorFamily::CustomCompat;
    const std::string endpoint = detail::ascii_lower(endpoint_text);
    const std::string model = detail::ascii_lower(model_text);
    using detail::contains;
    // The first match wins, so vendor names are tried before the loopback test: a model named
    // "glm-4.6" on localhost is GlmCompat, not LocalOpenAiCompat.
    if (contains(endpoint, "deepseek") || contains(model, "deepseek")) return LlmVendorFamily::DeepSeek;
    if (contains(endpoint, "chatcompletion_v2") || contains(endpoint, "minimax")) return LlmVendorFamily::MiniMaxNative;
    if (contains(endpoint, "bigmodel.cn") || contains(model, "glm")) return LlmVendorFamily::GlmCompat;
    if (contains(endpoint, "xiaomimimo") || contains(model, "mimo")) return LlmVendorFamily::MimoCompat;
    if (contains(endpoint, "api.kimi.com/coding") || contains(model, "kimi-for-coding")) return LlmVendorFamily::KimiCompat;
    if (contains(endpoint, "127.0.0.1") || contains(endpoint, "localhost")) return LlmVendorFamily::LocalOpenAiCompat;
    return LlmVendorFamily::UnknownOpenAiCompat;
}

VendorRequestProfile vendor_request_profile(std::string_view provider_id, std::string_view endpoint,
                                            std::string_view model) {
    VendorRequestProfile p;
    p.family = classify_llm_vendor(provider_id, endpoint, model);
    // Takes eight values for nine fields, because flag6 is fixed at zero. The seventh argument is
    // therefore the thinking control and the eighth the max_completion_tokens switch. In the
    // MiniMax row, 1,0,1,1,0,1,0,1 turns tools and stream usage on and strict schema and the JSON
    // response format off.
    auto set = [&](std::uint8_t f0, std::uint8_t f1, std::uint8_t f2, std::uint8_t f3, std::uint8_t f4,
                   std::uint8_t f5, std::uint8_t f7, std::uint8_t f8) {
        p.supports_tools = f0;
        p.supports_strict_schema = f1;
        p.requires_reasoning_content_on_assistant_messages = f2;
        p.flag3 = f3;
        p.supports_json_response_format = f4;
        p.supports_stream_usage = f5;
        p.flag6 = 0;
        p.supports_thinking_control = f7;
        p.uses_max_completion_tokens = f8;
    };
    switch (p.family) {
        case LlmVendorFamily::DeepSeek: set(1, 1, 1, 1, 1, 1, 1, 0); break;
        case LlmVendorFamily::MiniMaxNative: set(1, 0, 1, 1, 0, 1, 0, 1); break;
        case LlmVendorFamily::GlmCompat:
        case LlmVendorFamily::MimoCompat: set(1, 0, 0, 0, 1, 0, 0, 0); break;
        case LlmVendorFamily::KimiCompat: set(1, 0, 1, 0, 1, 0, 0, 0); break;
        // Custom, local and unknown endpoints start with everything off.
        // build_chat_request_options and resolve_request_shape_flags then fill in tools, strict
        // schema and stream usage; the other flags stay off.
        default: set(0, 0, 0, 0, 0, 0, 0, 0); break;
    }
    return p;
}

// Keeps the provider id, so the user's own endpoint is CustomCompat here whatever its address. The
// stored capability flags count only for a custom backend that has been probed; until then all
// three are assumed to be supported.
VendorRequestProfile build_chat_request_options(const settings::Settings& s, const LlmProviderProfile& profile) {
    VendorRequestProfile p = vendor_request_profile(resolve_llm_provider_id(s), profile.endpoint, profile.model);
    if (!vendor_family_has_fixed_shape(p.family)) {
        bool tools = true, strict = true, usage = true;
        // Only checks that the stamp is more than whitespace; its content is not parsed.
        const bool probed = s.custom_llm_capabilities_probed_at &&
                            !core::trim_copy(*s.custom_llm_capabilities_probed_at, core::is_ascii_whitespace).empty();
        if (settings::effective_cloud_llm_backend(s) == "custom" && probed) {
            tools = s.custom_llm_supports_tools.value_or(true);
            strict = s.custom_llm_supports_strict_schema.value_or(true);
            usage = s.custom_llm_supports_stream_usage.value_or(true);
        }
        p.supports_tools = tools;
        p.supports_strict_schema = strict;
        p.supports_stream_usage = usage;
    }
    return p;
}

// True for the families whose flags come whole from the table in vendor_request_profile. For the
// other three the settings decide, so a new family without a row of its own belongs in this list.
bool vendor_family_has_fixed_shape(LlmVendorFamily family) {
    return family != LlmVendorFamily::CustomCompat && family != LlmVendorFamily::LocalOpenAiCompat &&
           family != LlmVendorFamily::UnknownOpenAiCompat;
}

// Differs from build_chat_request_options in two ways. A custom endpoint is classified by its
// text, so one whose address contains "deepseek" gets the DeepSeek flags here and CustomCompat
// there. And the stored capability flags are used without asking whether a probe took place.
VendorRequestProfile resolve_request_shape_flags(const settings::Settings& s, const LlmProviderProfile& profile) {
    std::string provider = resolve_llm_provider_id(s);
    // The user's own endpoint speaks its vendor's dialect.
    if (provider == "custom") provider.clear();
    VendorRequestProfile p = vendor_request_profile(provider, profile.endpoint, profile.model);
    if (!vendor_family_has_fixed_shape(p.family)) {
        // A capability that was never stored counts as supported.
        p.supports_tools = s.custom_llm_supports_tools.value_or(true);
        p.supports_strict_schema = s.custom_llm_supports_strict_schema.value_or(true);
        p.supports_stream_usage = s.custom_llm_supports_stream_usage.value_or(true);
    }
    return p;
}

// The exclusions must run first, since a later substring could also match the same name. "glm-4.6"
// has the switch, "glm-4-flash" does not, and a plain "glm-4" matches nothing and gives false.
bool glm_model_has_thinking_switch(std::string_view model_text) {
    const std::string m = detail::ascii_lower(model_text);
    using detail::contains;
    if (contains(m, "glm-4-flash") || contains(m, "glm-3")) return false;
    if (contains(m, "glm-5") || contains(m, "glm-4.5") || contains(m, "glm-4.6") || contains(m, "glm-4.7") ||
        contains(m, "thinking"))
        return true;
    return contains(m, "reason");
}

// These names also contain "glm-5", so they pass glm_model_has_thinking_switch and reach the
// special case in apply_thinking_controls.
bool glm_model_lacks_thinking_off(std::string_view model) {
    return detail::contains(detail::ascii_lower(model), "glm-5.3-flash");
}

// Finds the JSON value a profile stores for a level; an empty level means the profile's default.
// The name must match exactly, with no move to a neighbouring level. No thinking settings, no
// default, an unknown name and JSON that does not parse all give nothing, and the caller then
// leaves the body alone.
std::optional<Json> box_profile_thinking_value(const settings::BoxProfile& box, std::string_view level) {
    const settings::BoxThinking& t = box.thinking;
    if (t == settings::BoxThinking{}) return std::nullopt;
    std::string name(level);
    if (name.empty()) {
        if (!t.default_level) return std::nullopt;
        name = *t.default_level;
    }
    auto it = t.levels.find(name);
    if (it == t.levels.end()) return std::nullopt;
    auto v = core::parse_json(it->second);
    if (!v) return std::nullopt;
    return std::move(*v);
}

namespace {
// The empty name for Provider is what makes box_profile_thinking_value take the profile's default
// level. Both off values share one name.
std::string_view intent_level_name(ThinkingIntent intent) {
    switch (intent) {
        case ThinkingIntent::Provider: return "";
        case ThinkingIntent::Off:
        case ThinkingIntent::Off2: return "off";
        case ThinkingIntent::Low: return "low";
        case ThinkingIntent::Medium: return "medium";
        case ThinkingIntent::High: return "high";
    }
    return "";
}
}  // namespace

// Writes the thinking fields into the request body. The Provider intent is neither on nor off, so
// without a governing profile it adds nothing and the vendor's own default holds. Families other
// than DeepSeek and GLM are then left untouched as well.
void apply_thinking_controls(Json& body, LlmVendorFamily family, std::string_view model, ThinkingIntent intent,
                             const std::optional<settings::BoxProfile>& box) {
    // A profile that is not derived governs alone: the function returns even when it has no value
    // for the level, so vendor fields are never mixed with chat_template_kwargs. A derived profile
    // is passed over and the vendor rules below apply.
    if (box && !box->derived) {
        if (auto v = box_profile_thinking_value(*box, intent_level_name(intent))) body["chat_template_kwargs"] = *v;
        return;
    }
    const bool off = intent == ThinkingIntent::Off || intent == ThinkingIntent::Off2;
    const bool on = intent == ThinkingIntent::Low || intent == ThinkingIntent::Medium || intent == ThinkingIntent::High;
    if (family == LlmVendorFamily::DeepSeek) {
        if (off) body["thinking"] = {{"type", "disabled"}};
        if (on) {
            body["thinking"] = {{"type", "enabled"}};
            // DeepSeek takes the level next to the switch, so High sends "enabled" together with
            // the effort "high".
            body["reasoning_effort"] = std::string(intent_level_name(intent));
        }
    } else if (family == LlmVendorFamily::GlmCompat && glm_model_has_thinking_switch(model)) {
        if (off) {
            if (glm_model_lacks_thinking_off(model)) {
                // This model is not given a "disabled" value. Any thinking field already in the
                // body is removed, and the lowest effort used here stands in for off.
                body.erase("thinking");
                body["reasoning_effort"] = "low";
            } else {
                body["thinking"] = {{"type", "disabled"}};
            }
        }
        // GLM gets only a switch: Low, Medium and High all produce the same body, and the level
        // itself is not sent.
        if (on) body["thinking"] = {{"type", "enabled"}, {"clear_thinking", false}};
    }
}

// Keeps the order and any duplicates of the input: indices 0, 2 and 5 give "off", "low" and
// "xhigh".
std::vector<std::string> thinking_level_names(const std::vector<std::size_t>& indices) {
    static constexpr std::string_view kNames[] = {"off", "minimal", "low", "medium", "high", "xhigh"};
    std::vector<std::string> out;
    for (std::size_t i : indices) {
        // The limit is the last index of kNames, so a new name there needs a new limit here.
        if (i > 5) std::abort();  // a programming fault: there is no such level
        out.emplace_back(kNames[i]);
    }
    return out;
}

}  // namespace qm::llm_gateway
