// The user's own OpenAI-compatible provider: its effective settings, the
// probed box profile in force, and the model descriptions the runtime gets.
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "models/agent_models/agent_models.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/custom_model.h"
#include "agent/agent_runtime/run_credentials.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::agent_runtime {

namespace ap = agent_protocol;
namespace st = settings;
namespace gw = llm_gateway;

namespace {

// Widest window a 32-bit context_window field can carry. build_runtime_model_descriptor replaces a
// larger figure with 131072, and build_custom_model_object refuses the request.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kDerivedWindowCap = 1'000'000;
const std::vector<std::string> kDefaultLevels = {"off", "low", "medium", "high"};

// Only a derived profile is capped; a declared window passes through however large it is. Derived
// 2,000,000 becomes 1,000,000, while derived 999,999 stays as it is.
std::uint64_t cap_derived(const st::BoxProfile& p, std::uint64_t window) {
    return p.derived && window > 999'999 ? kDerivedWindowCap : window;
}

// The smaller of the two windows when both are set, else whichever is set.
std::optional<std::uint64_t> profile_window(const st::BoxProfile& p) {
    // Stays empty when the profile states neither window, so a caller must test the result before
    // reading it. The cap comes after the choice: a derived profile with 2,000,000 and a
    // recommended 1,500,000 first picks 1,500,000, then yields 1,000,000.
    std::optional<std::uint64_t> w;
    if (p.recommended_client_window && p.context_window)
        w = std::min(*p.recommended_client_window, *p.context_window);
    else if (p.recommended_client_window)
        w = p.recommended_client_window;
    else
        w = p.context_window;
    if (w) w = cap_derived(p, *w);
    return w;
}

// The families whose capability flags come from the user's probe. For other families the flags
// from vendor_request_profile stand.
bool is_open_family(gw::LlmVendorFamily f) {
    return f == gw::LlmVendorFamily::CustomCompat || f == gw::LlmVendorFamily::LocalOpenAiCompat ||
           f == gw::LlmVendorFamily::UnknownOpenAiCompat;
}

// With no probe on record, probed_custom_llm_capabilities answers true for the three flags, so an
// open endpoint then gets all of them switched on, whatever the vendor profile said.
void apply_custom_llm_capabilities(gw::VendorRequestProfile& profile, const st::Settings& settings) {
    if (!is_open_family(profile.family)) return;
    const auto probed = probed_custom_llm_capabilities(settings);
    profile.supports_tools = probed.supports_tools;
    profile.supports_strict_schema = probed.supports_strict_schema;
    profile.supports_stream_usage = probed.supports_stream_usage;
}

// The order matters: trailing slashes must go before the suffix test, or "/v1/chat/completions/"
// would not match it. An endpoint that is nothing but the suffix comes out empty, which
// build_custom_model_object refuses.
std::string strip_chat_completions(std::string_view endpoint) {
    std::string base(core::trim_unicode_whitespace(endpoint));
    while (!base.empty() && base.back() == '/') base.pop_back();
    constexpr std::string_view kSuffix = "/chat/completions";
    if (base.ends_with(kSuffix)) base.erase(base.size() - kSuffix.size());
    return base;
}

}  // namespace

// ---------------------------------------------------------------- effective settings

ImageSupport profile_modalities_include_image(const st::BoxProfile& profile) {
    // A missing list says nothing, but a list that is present and lacks "image" is a definite No.
    if (!profile.input_modalities) return ImageSupport::Unset;
    const auto& m = *profile.input_modalities;
    return std::find(m.begin(), m.end(), "image") != m.end() ? ImageSupport::Yes : ImageSupport::No;
}

ImageSupport custom_modalities_include_image(const st::Settings& settings) {
    if (!settings.custom_llm_input_modalities) return ImageSupport::Unset;
    const auto& m = *settings.custom_llm_input_modalities;
    if (m == std::vector<std::string>{"text"}) return ImageSupport::No;
    if (m == std::vector<std::string>{"text", "image"}) return ImageSupport::Yes;
    // The comparison is by exact sequence, so ["image", "text"] also ends up here and leaves the
    // decision to the profile.
    return ImageSupport::Unset;
}

// Reads the profile out of the stored probe text. Another provider, no stored text, text that does
// not parse or a probe of a different endpoint each give no profile, and callers then fall back to
// the settings or defaults.
std::optional<st::BoxProfile> resolve_custom_llm_profile(const st::Settings& settings, std::string_view provider_id,
                                                         std::string_view endpoint) {
    if (!st::is_custom_provider(provider_id) || !settings.custom_llm_box_profile) return std::nullopt;
    auto probe = st::parse_custom_provider_probe(*settings.custom_llm_box_profile);
    if (!probe) return std::nullopt;
    // A probe stored without its endpoint was made at the stored endpoint.
    const std::string probed = !probe->probed_endpoint.empty() ? probe->probed_endpoint
                                                               : settings.custom_llm_endpoint.value_or("");
    // A profile holds limits measured at one server, so it must drop out once the endpoint
    // changes. The comparison is not by plain text: an endpoint with "/chat/completions" appended
    // still matches a probe stored without it.
    if (!st::same_openai_compat_endpoint(probed, endpoint)) return std::nullopt;
    return std::move(probe->profile);
}

std::optional<st::BoxProfile> active_custom_llm_profile(const st::Settings& settings) {
    // The stored profile stays in the settings when another backend is chosen, so this check keeps
    // its limits from reaching that backend.
    if (st::effective_cloud_llm_backend(settings) != "custom") return std::nullopt;
    return resolve_custom_llm_profile(settings, agent_models::effective_pi_provider_id(settings),
                                      settings.custom_llm_endpoint.value_or(""));
}

std::optional<std::uint32_t> custom_context_window_setting(const st::Settings& settings) {
    if (st::effective_cloud_llm_backend(settings) != "custom") return std::nullopt;
    return settings.custom_llm_context_window;
}

// How much input a run may use, with the level that decided it. The profile's context_window comes
// first, then three quarters of the window setting, then a default. The recommended window plays
// no part here, unlike in context_window_limit.
TokenBudget input_token_budget(const st::Settings& settings, std::uint64_t default_tokens) {
    if (auto p = active_custom_llm_profile(settings); p && p->context_window) {
        const std::uint64_t w = cap_derived(*p, *p->context_window);
        const double r = p->usable_context_ratio.value_or(1.0);
        // A ratio that is not finite or lies outside (0, 1] is not clamped: the whole profile is
        // passed over. A window of 100,000 with ratio 1.5 and no window setting ends at the custom
        // default of 120,000.
        if (std::isfinite(r) && r > 0.0 && r <= 1.0) {
            const double scaled = std::round(static_cast<double>(w) * r);
            // As a double this literal is 2^64, and converting a double that large to a 64-bit
            // integer is undefined, so the value saturates instead.
            const std::uint64_t s = scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(scaled);
            // A very large window can round up on its way through double, so the smaller value is
            // taken to keep the budget within the window.
            std::uint64_t budget = std::min(w, s);
            // A derived profile gets a second, lower limit: a window of 2,000,000 is capped to
            // 1,000,000 above and leaves here as 200,000.
            if (p->derived) budget = std::min<std::uint64_t>(budget, 200'000);
            return {budget, TokenBudgetSource::Profile};
        }
    }
    // Widened before multiplying, because three times a window above 1,431,655,765 would wrap in
    // 32 bits. 131,072 gives 98,304.
    if (auto c = custom_context_window_setting(settings))
        return {static_cast<std::uint64_t>(*c) * 3 / 4, TokenBudgetSource::Setting};
    // Under the custom backend the caller's default_tokens is ignored in favour of 120,000; other
    // backends get the caller's figure.
    return {st::effective_cloud_llm_backend(settings) == "custom" ? 120'000 : default_tokens,
            TokenBudgetSource::Default};
}

// The whole window rather than a budget: no ratio, no three-quarter share and no 200,000 limit. A
// profile whose ratio is out of range still supplies its window here.
std::uint64_t context_window_limit(const st::Settings& settings, std::uint64_t default_tokens) {
    // One of the two windows must be set before profile_window's result is dereferenced.
    if (auto p = active_custom_llm_profile(settings); p && (p->recommended_client_window || p->context_window))
        return *profile_window(*p);
    if (auto c = custom_context_window_setting(settings)) return *c;
    return default_tokens;
}

ImageSupport custom_llm_image_support(const st::Settings& settings) {
    const ImageSupport s = custom_modalities_include_image(settings);
    const auto profile = active_custom_llm_profile(settings);
    if (!profile) return s;
    const ImageSupport p = profile_modalities_include_image(*profile);
    // Precedence turns on where the profile came from. The user's setting overrides a derived
    // profile, while a declared profile overrides the setting; either way the other one answers
    // when the first is Unset. With a setting of ["text"] and a profile of ["text", "image"],
    // derived gives No and declared gives Yes.
    if (profile->derived) return s != ImageSupport::Unset ? s : p;
    return p != ImageSupport::Unset ? p : s;
}

bool custom_llm_accepts_images(const st::Settings& settings) {
    // Unset counts as not accepting images, so code that must tell "unknown" from "no" has to call
    // custom_llm_image_support.
    return custom_llm_image_support(settings) == ImageSupport::Yes;
}

// ---------------------------------------------------------------- reasoning and levels

bool model_id_suggests_reasoning(std::string_view model_id) {
    if (gw::glm_model_has_thinking_switch(model_id)) return true;
    // The words below are lower case, so the id is folded first: "my-Thinking-model" matches
    // "thinking" and "Qwen2.5" matches "qwen".
    const std::string id = core::ascii_lower(model_id);
    for (std::string_view word : {"thinking", "reason", "-pro", "qwen", "flash-next"})
        if (id.find(word) != std::string::npos) return true;
    // These two are matched whole, so other ids of the same vendor, such as "deepseek-chat", do
    // not count.
    return id == "deepseek-flash" || id == "deepseek-v4-flash";
}

// The first rule that applies decides. Stated levels mean yes; a declared profile without levels
// means no, even for an id like "qwen"; a derived profile's own flag comes next. The id is
// consulted only when there is no profile, or a derived one that says nothing.
bool decide_model_reasoning(const std::optional<st::BoxProfile>& profile, std::string_view model_id) {
    if (profile && !profile->thinking.levels.empty()) return true;
    if (profile && !profile->derived) return false;
    if (profile && profile->reasoning) return *profile->reasoning;
    return model_id_suggests_reasoning(model_id);
}

std::optional<std::string> profile_thinking_replay_field(const st::BoxProfile& profile) {
    if (!profile.thinking.replay_field) return std::nullopt;
    const std::string_view f = core::trim_unicode_whitespace(*profile.thinking.replay_field);
    // A field name of nothing but whitespace counts as absent.
    if (f.empty()) return std::nullopt;
    return std::string(f);
}

std::vector<std::string> profile_thinking_levels(const st::BoxProfile& profile) {
    static constexpr std::array<std::string_view, 7> kLadder = {"off",  "minimal", "low", "medium",
                                                                "high", "xhigh",   "max"};
    std::vector<std::string> out;
    // Walking the ladder on the outside gives ladder order whatever order the profile stores: keys
    // "low" and "off" come out as "off", "low". Keys that normalise to the same rung produce one
    // entry, under the rung's name.
    for (std::string_view rung : kLadder)
        for (const auto& [key, value] : profile.thinking.levels)
            if (ap::normalize_thinking_level(key).value_or("") == rung &&
                std::find(out.begin(), out.end(), rung) == out.end())
                out.emplace_back(rung);
    // Keys that normalize_thinking_level does not recognise are kept as written, after the ladder
    // levels.
    for (const auto& [key, value] : profile.thinking.levels)
        if (!ap::normalize_thinking_level(key) && std::find(out.begin(), out.end(), key) == out.end())
            out.push_back(key);
    return out;
}

ap::ThinkingProfile thinking_profile_of(const st::BoxProfile& profile) {
    ap::ThinkingProfile t;
    for (const auto& [key, text] : profile.thinking.levels) {
        // Each level's value is stored as JSON text. Text that does not parse is carried on as a
        // JSON string, so the level is not lost.
        auto value = core::parse_json(text);
        t.levels[key] = value ? std::move(*value) : Json(text);
    }
    t.default_level = profile.thinking.default_level;
    t.derived = profile.derived;
    t.reasoning = profile.reasoning;
    return t;
}

ProbedCustomLlmCapabilities probed_custom_llm_capabilities(const st::Settings& settings) {
    ProbedCustomLlmCapabilities out;
    const std::string probed_at(core::trim_unicode_whitespace(settings.custom_llm_capabilities_probed_at.value_or("")));
    // The stored flags count only under the custom backend and with a non-blank probe time;
    // otherwise the defaults of true stand, even over a stored false. A flag the probe left unset
    // also reads as true.
    if (st::effective_cloud_llm_backend(settings) == "custom" && !probed_at.empty()) {
        out.supports_tools = settings.custom_llm_supports_tools.value_or(true);
        out.supports_strict_schema = settings.custom_llm_supports_strict_schema.value_or(true);
        out.supports_stream_usage = settings.custom_llm_supports_stream_usage.value_or(true);
    }
    // These three are copied whether or not the flags were taken, so they can be filled in for a
    // backend that is not in force.
    out.context_window = settings.custom_llm_context_window;
    out.probed_at = probed_at;
    out.box_profile = settings.custom_llm_box_profile;
    return out;
}

// ---------------------------------------------------------------- the two descriptions

ap::PiModelSummary build_runtime_model_descriptor(std::string_view model_id,
                                                  const std::optional<st::Settings>& settings) {
    ap::PiModelSummary m;
    m.id = std::string(model_id);
    m.name = std::string(model_id);
    m.api = "openai-completions";
    // These figures stand when there are no settings; otherwise the window is recomputed below and
    // the output cap may be replaced by the profile's.
    m.context_window = 131072;
    m.max_tokens = 16384;
    m.input = {"text"};
    std::optional<st::BoxProfile> profile;
    if (!settings) {
        m.reasoning = model_id_suggests_reasoning(model_id);
    } else {
        profile = active_custom_llm_profile(*settings);
        m.reasoning = decide_model_reasoning(profile, model_id);
        std::optional<std::uint64_t> window;
        if (profile) {
            // The same choice as profile_window: 65,536 with a recommended 32,768 gives 32,768.
            if (profile->recommended_client_window && profile->context_window)
                window = std::min(*profile->recommended_client_window, *profile->context_window);
            else if (profile->recommended_client_window)
                window = profile->recommended_client_window;
            else
                window = profile->context_window;
            if (window) window = cap_derived(*profile, *window);
        }
        // Reached when the profile has no window or one too wide for 32 bits. In the first case
        // context_window_limit tries the setting, then 131072. In the second it returns the same
        // oversized figure, which becomes 131072, so the cast below cannot truncate.
        if (!window || *window > kU32Max) {
            const std::uint64_t limit = context_window_limit(*settings, 131072);
            window = limit > kU32Max ? 131072 : limit;
        }
        m.context_window = static_cast<std::uint32_t>(*window);
        if (profile && profile->max_output_tokens) m.max_tokens = *profile->max_output_tokens;
        if (custom_llm_accepts_images(*settings)) m.input = {"text", "image"};
    }
    if (m.reasoning) {
        // Levels are listed only for a reasoning model. A derived profile that states its
        // reasoning flag gets an empty list even if it has levels; one that reasons merely because
        // of its id and has no levels gets the four defaults.
        if (!profile)
            m.thinking_levels = kDefaultLevels;
        else if (profile->derived && profile->reasoning)
            m.thinking_levels.clear();
        else if (!profile->thinking.levels.empty())
            m.thinking_levels = profile_thinking_levels(*profile);
        else
            m.thinking_levels = kDefaultLevels;
    }
    return m;
}

std::expected<ap::PiModelRef, std::string> build_custom_model_object(const CustomModelConnection& connection,
                                                                     const CustomModelRequest& request,
                                                                     const std::optional<st::Settings>& settings) {
    // Exactly these two lists are accepted, in this order of kinds: ["image", "text"] is refused.
    if (request.frozen_input && *request.frozen_input != std::vector<std::string>{"text"} &&
        *request.frozen_input != std::vector<std::string>{"text", "image"})
        return std::unexpected("Ru Zezaduv 冻结 input modalities 无效");
    // Must come before the narrowing cast, which would turn 4,294,967,296 into 0.
    if (request.context_window > kU32Max) return std::unexpected("Ru Zezaduv context window 超出协议上限");
    if (request.context_window == 0) return std::unexpected("Ru Zezaduv context window 无法容纳输出预算");
    const auto window = static_cast<std::uint32_t>(request.context_window);

    gw::VendorRequestProfile vendor = gw::vendor_request_profile("", connection.endpoint, connection.model_id);
    std::optional<st::BoxProfile> profile;
    if (settings) {
        apply_custom_llm_capabilities(vendor, *settings);
        // Matched against the endpoint this request will call, not the one in the settings, so a
        // connection elsewhere does not inherit the probed limits.
        profile = resolve_custom_llm_profile(*settings, st::kCustomProviderId, connection.endpoint);
    } else if (is_open_family(vendor.family)) {
        // Nothing probed: every capability counts as present.
        vendor.supports_tools = vendor.supports_strict_schema = vendor.supports_stream_usage = 1;
    }
    const bool reasoning = decide_model_reasoning(profile, connection.model_id);

    std::string base = strip_chat_completions(connection.endpoint);
    // On the official DeepSeek endpoint a base ending in "/v1" ends in "/beta" instead. This needs
    // the stripped base, since the full endpoint may still end in "/chat/completions".
    if (vendor.family == gw::LlmVendorFamily::DeepSeek && is_deepseek_official_endpoint(connection.endpoint) &&
        base.ends_with("/v1"))
        base = base.substr(0, base.size() - 3) + "/beta";
    if (base.empty()) return std::unexpected("Ru Zezaduv 的模型 endpoint 为空");

    Json compat = Json::object();
    compat["maxTokensField"] = vendor.uses_max_completion_tokens ? "max_completion_tokens" : "max_tokens";
    compat["supportsUsageInStreaming"] = vendor.supports_stream_usage != 0;
    compat["requiresReasoningContentOnAssistantMessages"] = vendor.requires_reasoning_content_on_assistant_messages != 0;
    // Off unless the profile explicitly grants it.
    compat["supportsDeveloperRole"] = profile && profile->roles.developer.value_or(false);
    if (reasoning) {
        compat["thinkingFormat"] = "chat-template";
        // Overrides the vendor's answer set above: a reasoning model always needs the field.
        compat["requiresReasoningContentOnAssistantMessages"] = true;
        if (profile) {
            // The key is written only for a derived profile and is otherwise left out, rather than
            // set to true.
            if (profile->derived) compat["supportsReasoningEffort"] = false;
            if (auto kwargs = ap::profile_level_kwargs(thinking_profile_of(*profile), std::nullopt))
                compat["chatTemplateKwargs"] = std::move(*kwargs);
        }
    }

    ap::PiCustomModel custom;
    custom.base_url = std::move(base);
    custom.auth_header = request.auth_header;
    custom.reasoning = reasoning;
    custom.context_window = window;
    // The profile acts on the requested temperature first, and the vendor's rule then works on
    // that result.
    const float temperature = gw::effective_temperature(request.temperature, profile);
    custom.temperature = ap::WireFloat{static_cast<float>(gw::vendor_temperature(vendor, connection.model_id, temperature))};

    std::uint32_t m = request.max_tokens;
    // The profile can only lower the caller's figure, and a cap of 0 is ignored: 20,000 with a cap
    // of 8,192 gives 8,192.
    if (profile && profile->max_output_tokens && *profile->max_output_tokens != 0 && *profile->max_output_tokens < m)
        m = *profile->max_output_tokens;
    // An output cap above the window falls to half of it, which leaves room for input: 20,000 in a
    // window of 16,000 becomes 8,000.
    custom.max_tokens = m <= window ? m : window / 2;

    if (profile && profile->compaction.reserve_tokens.value_or(0) != 0 &&
        profile->compaction.keep_recent_tokens.value_or(0) != 0) {
        // The reserve must be smaller than the profile's own window, not the request's; if it is
        // not, or no window is known, compaction stays unset.
        if (auto w = profile_window(*profile); w && *w > *profile->compaction.reserve_tokens)
            custom.compaction = ap::PiCompactionSettings{*profile->compaction.reserve_tokens,
                                                         *profile->compaction.keep_recent_tokens};
    }
    if (profile) custom.thinking_replay_field = profile_thinking_replay_field(*profile);

    // A frozen answer wins over the settings and the profile, so later changes to either do not
    // alter this request. Its contents were checked at the top.
    if (request.frozen_input) {
        custom.input = request.frozen_input;
    } else {
        const ImageSupport from_settings = settings ? custom_modalities_include_image(*settings) : ImageSupport::Unset;
        ImageSupport answer;
        if (profile && profile->derived) {
            const ImageSupport p = profile_modalities_include_image(*profile);
            // Differs from custom_llm_image_support: when the setting is silent, a derived
            // profile's No is weakened to Unset and only its Yes counts.
            answer = from_settings != ImageSupport::Unset ? from_settings
                                                          : (p == ImageSupport::Yes ? ImageSupport::Yes : ImageSupport::Unset);
        } else {
            const ImageSupport p = profile ? profile_modalities_include_image(*profile) : ImageSupport::Unset;
            answer = p != ImageSupport::Unset ? p : from_settings;
        }
        // Unset matches neither line and leaves input empty, so the model object does not claim
        // text-only.
        if (answer == ImageSupport::Yes) custom.input = std::vector<std::string>{"text", "image"};
        if (answer == ImageSupport::No) custom.input = std::vector<std::string>{"text"};
    }
    custom.compat = ap::SortedJson{std::move(compat)};

    ap::PiModelRef model;
    model.provider_id = std::string(st::kCustomProviderId);
    model.model_id = connection.model_id;
    model.quillmark_custom = std::move(custom);
    return model;
}

}  // namespace qm::agent_runtime
