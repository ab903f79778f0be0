/*
 * Keeps a Settings value consistent as it is read, shown, edited and saved, by converting it to
 * and from JSON, replacing retired values and deciding what unset fields mean. For custom models
 * the active profile lives in the flat custom_llm_ fields, while the others wait as whole records
 * in custom_llm_saved. Switching profiles therefore means copying the flat fields out into a
 * record and copying another record in. Blank text mostly counts as unset, so comparisons and
 * lookups go through shared trimming helpers. The rewriting functions change the Settings passed
 * to them in place, and the reconciling ones also need the earlier value to see what changed.
 */
#include "foundation/settings/settings_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_json.h"

namespace qm::settings {

namespace detail {

// Absent, empty and whitespace-only text are treated alike, which lets the accessors below fall
// back to a default for a field the user merely cleared.
bool is_blank(const OptText& text) { return !text || core::trim(*text).empty(); }

}  // namespace detail

using detail::is_blank;

// ---------------------------------------------------------------- JSON

std::string settings_to_json_text(const Settings& settings, bool pretty) {
    const core::Json value = core::encode_json(settings);
    return pretty ? core::to_json_text_pretty(value) : core::to_json_text(value);
}

// A decoding failure is flattened to its text, so callers get a message and not a structured
// error.
std::expected<Settings, std::string> settings_from_json_text(std::string_view text) {
    auto decoded = core::decode_json_text<Settings>(text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

// A failed read yields a default-constructed Settings and drops the error text, so a caller that
// wants to report the failure must look at `read` itself.
Settings settings_or_default(const std::expected<Settings, std::string>& read) {
    return read ? *read : Settings{};
}

// ---------------------------------------------------------------- accessors

OptText non_empty_clone(const OptText& text) {
    if (is_blank(text)) return std::nullopt;
    return core::trim_copy(*text);
}

// Anything but "fallback_direct" after trimming, including an unset value, gives "pi". Both
// results are string literals, so the view stays valid after the setting is overwritten, which
// normalize_agent_runtime relies on.
std::string_view runtime_route_text(const OptText& agent_runtime) {
    if (agent_runtime && core::trim(*agent_runtime) == "fallback_direct") return "fallback_direct";
    return "pi";
}

// The older value "reradivi" reads as "custom" even before rewrite_reradivi_backend has run. An
// unset or unrecognised backend reads as "deepseek".
std::string_view effective_cloud_llm_backend(const Settings& settings) {
    if (settings.cloud_llm_backend) {
        const std::string_view b = core::trim(*settings.cloud_llm_backend);
        if (b == "custom" || b == "reradivi") return "custom";
    }
    return "deepseek";
}

// An unset active id reads as "default", so the active profile can be found by id even when
// nothing was ever stored for it.
std::string custom_llm_active_id_or_default(const Settings& settings) {
    return is_blank(settings.custom_llm_active_id) ? "default" : core::trim_copy(*settings.custom_llm_active_id);
}

std::string custom_llm_active_name_or_default(const Settings& settings) {
    return is_blank(settings.custom_llm_active_name) ? "自定义" : core::trim_copy(*settings.custom_llm_active_name);
}

// The default profile uses the bare provider id and the others get a suffix: " a1b2c3d4 " becomes
// the provider id followed by ".a1b2c3d4", while "" and "default" add nothing.
std::string custom_profile_provider_id(std::string_view profile_id) {
    const std::string_view id = core::trim(profile_id);
    if (id.empty() || id == "default") return std::string(kCustomProviderId);
    return fmt::format("{}.{}", kCustomProviderId, id);
}

bool is_custom_provider(std::string_view provider_id) { return core::trim(provider_id) == kCustomProviderId; }

// Accepts both forms made by custom_profile_provider_id. The size check asks for at least one
// character beyond the id and its dot. Unlike is_custom_provider, the argument is compared
// untrimmed.
bool is_custom_provider_ref(std::string_view provider_id) {
    if (provider_id == kCustomProviderId) return true;
    return provider_id.size() > kCustomProviderId.size() + 1 && provider_id.starts_with("quillmark-custom.");
}

// The active profile comes first and is listed even when its fields are unset, so the result has
// at least one entry. Saved profiles follow in stored order.
std::vector<std::pair<std::string, std::string>> list_custom_model_profiles(const Settings& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back(custom_llm_active_id_or_default(settings), custom_llm_active_name_or_default(settings));
    for (const auto& p : settings.custom_llm_saved) out.emplace_back(p.id, p.name);
    return out;
}

// ---------------------------------------------------------------- rewrites

bool normalize_agent_runtime(Settings& settings) {
    // Returns true when the setting was rewritten. The comparison uses the raw stored text, so an
    // unset value or " pi " counts as a change and is stored as "pi", while an exact "pi" is left
    // alone.
    const std::string_view route = runtime_route_text(settings.agent_runtime);
    if (settings.agent_runtime && *settings.agent_runtime == route) return false;
    settings.agent_runtime = std::string(route);
    return true;
}

void rewrite_reradivi_backend(Settings& settings) {
    if (settings.cloud_llm_backend && core::trim(*settings.cloud_llm_backend) == "reradivi") {
        settings.cloud_llm_backend = "custom";
    }
}

void rewrite_retired_cloud_backend(Settings& settings) {
    if (!settings.cloud_llm_backend) return;
    const std::string_view b = core::trim(*settings.cloud_llm_backend);
    // `b` points into the string being replaced, so it must not be used after this assignment.
    if (b == "glm" || b == "mimo" || b == "kimi" || b == "minimax") settings.cloud_llm_backend = "deepseek";
}

// Both ids are compared exactly, without trimming, and a model id is replaced only under the
// "deepseek" provider. The same model name under another provider passes through unchanged.
std::string normalize_model_id(std::string_view provider_id, std::string_view model_id) {
    if (provider_id == "deepseek" &&
        (model_id == "deepseek-v4-flash" || model_id == "deepseek-v4-flash-vision-exp")) {
        return "deepseek-flash";
    }
    return std::string(model_id);
}

// Model ids are held in three places: the current selection, the model remembered per provider,
// and the keys of the thinking levels. All three are moved to the new id so that a level still
// matches its model.
void normalize_pi_model_ids(Settings& settings) {
    if (settings.pi_model_id) {
        std::string next = normalize_model_id(settings.pi_provider_id.value_or(""), *settings.pi_model_id);
        if (next != *settings.pi_model_id) settings.pi_model_id = std::move(next);
    }
    if (auto it = settings.pi_provider_models.find("deepseek"); it != settings.pi_provider_models.end()) {
        it->second = normalize_model_id("deepseek", it->second);
    }
    if (auto it = settings.pi_model_thinking_levels.find("deepseek"); it != settings.pi_model_thinking_levels.end()) {
        auto& levels = it->second;
        for (const char* retired : {"deepseek-v4-flash", "deepseek-v4-flash-vision-exp"}) {
            auto found = levels.find(retired);
            if (found == levels.end()) continue;
            // The level is taken out before the erase destroys the entry that holds it.
            std::string level = std::move(found->second);
            levels.erase(found);
            // try_emplace keeps a level already stored under the new id. If the two retired ids
            // hold "high" and "low" in list order and the new id has none, "high" is kept and
            // "low" is dropped.
            levels.try_emplace("deepseek-flash", std::move(level));
        }
    }
}

// Works on a copy, so the defaults do not reach the caller's settings and unset fields stay
// distinguishable there. Only absent fields are filled: a present but blank string is kept. The
// runtime is the exception, since it is always replaced by its normalised route.
Settings settings_with_effective_defaults(const Settings& settings) {
    Settings view = settings;
    view.agent_runtime = std::string(runtime_route_text(settings.agent_runtime));
    if (!view.local_server_auto_start) view.local_server_auto_start = true;
    if (!view.ollama_endpoint) view.ollama_endpoint = "http://127.0.0.1:8899";
    if (!view.ollama_model) view.ollama_model = "MiniCPM-V-4_6-Q8_0.gguf";
    if (!view.feishu_reminder_enabled) view.feishu_reminder_enabled = false;
    if (!view.feishu_reminder_time) view.feishu_reminder_time = "09:00";
    if (!view.feishu_reminder_days) view.feishu_reminder_days = 7;
    if (!view.feishu_daily_report_time) view.feishu_daily_report_time = "08:00";
    return view;
}

namespace {

// Trimmed, blank counting as none; the two differ when exactly one is none
// or both are present and unequal.
bool differs_trimmed(const OptText& a, const OptText& b) {
    const OptText x = non_empty_clone(a);
    const OptText y = non_empty_clone(b);
    return x != y;
}

}  // namespace

// A verification holds for one endpoint and model pair, so a change to either drops its timestamp
// in `next`, even one supplied with the edit. The two services are judged separately, and
// differences in surrounding whitespace do not count.
void reset_asr_verification_on_change(Settings& next, const Settings& stored) {
    if (differs_trimmed(next.reradivi_asr_endpoint, stored.reradivi_asr_endpoint) ||
        differs_trimmed(next.reradivi_asr_model, stored.reradivi_asr_model)) {
        next.reradivi_asr_verified_at.reset();
    }
    if (differs_trimmed(next.cloud_asr_endpoint, stored.cloud_asr_endpoint) ||
        differs_trimmed(next.cloud_asr_model, stored.cloud_asr_model)) {
        next.cloud_asr_verified_at.reset();
    }
}

namespace {

// Trims and then drops every trailing slash, so " host/v1// " and "host/v1" compare equal. Letter
// case is kept and still matters.
std::string comparable_endpoint(std::string_view endpoint) {
    std::string_view e = core::trim(endpoint);
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    return std::string(e);
}

// The context window of a stored probe record made for `endpoint` and
// `model`; none when the text is not such a record. The outer optional
// tells whether the record matched at all.
std::optional<std::optional<std::uint32_t>> parse_probe_record(std::string_view text, const OptText& endpoint,
                                                               std::string_view model) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const core::Json& v = *parsed;
    const auto profile = v.find("profile");
    const auto probed_endpoint = v.find("probed_endpoint");
    const auto probed_model = v.find("probed_model_id");
    if (profile == v.end() || !profile->is_object()) return std::nullopt;
    if (probed_model == v.end() || !probed_model->is_string()) return std::nullopt;
    if (core::trim(probed_model->get_ref<const std::string&>()) != core::trim(model)) return std::nullopt;
    // A record without a textual endpoint is accepted on its model id alone. Only an endpoint that
    // is present and different rules it out.
    if (probed_endpoint != v.end() && probed_endpoint->is_string()) {
        if (comparable_endpoint(probed_endpoint->get_ref<const std::string&>()) !=
            comparable_endpoint(endpoint.value_or(""))) {
            return std::nullopt;
        }
    }
    // From here the record has matched, so an unusable window gives an inner none and not a
    // mismatch. For example, 4294967296 is one above the 32-bit limit and fails both branches, and
    // a negative or non-integer value also leaves the window unset.
    std::optional<std::uint32_t> window;
    const auto cw = profile->find("context_window");
    if (cw != profile->end() && cw->is_number_unsigned() && cw->get<std::uint64_t>() <= UINT32_MAX) {
        window = static_cast<std::uint32_t>(cw->get<std::uint64_t>());
    } else if (cw != profile->end() && cw->is_number_integer() && cw->get<std::int64_t>() >= 0 &&
               cw->get<std::int64_t>() <= static_cast<std::int64_t>(UINT32_MAX)) {
        window = static_cast<std::uint32_t>(cw->get<std::int64_t>());
    }
    return window;
}

// Clears what was learned by probing a model. The endpoint, the model and custom_llm_verified_at
// are left alone.
void clear_custom_capabilities(Settings& s) {
    s.custom_llm_supports_tools.reset();
    s.custom_llm_supports_strict_schema.reset();
    s.custom_llm_supports_stream_usage.reset();
    s.custom_llm_context_window.reset();
    s.custom_llm_capabilities_probed_at.reset();
    s.custom_llm_box_profile.reset();
}

}  // namespace

// `earlier` must be the settings before the edit. A new endpoint discards the capabilities and the
// model list together, and the model is then not compared. A new model on the same endpoint
// discards the capabilities but may recover some from the list.
void reconcile_custom_capabilities(Settings& next, const Settings& earlier) {
    if (differs_trimmed(next.custom_llm_endpoint, earlier.custom_llm_endpoint)) {
        clear_custom_capabilities(next);
        next.custom_llm_models.clear();
        return;
    }
    if (!differs_trimmed(next.custom_llm_model, earlier.custom_llm_model)) return;
    clear_custom_capabilities(next);
    const OptText model = non_empty_clone(next.custom_llm_model);
    if (!model) return;
    // The list may hold a probe record for the newly chosen model. An entry whose record does not
    // match the model and endpoint is skipped and the search goes on. A match restores only the
    // record and the context window, so the support flags and the probe time stay unset.
    for (const auto& entry : next.custom_llm_models) {
        if (entry.id != *model || !entry.box_profile) continue;
        auto probe = parse_probe_record(*entry.box_profile, next.custom_llm_endpoint, *model);
        if (!probe) continue;
        next.custom_llm_box_profile = *entry.box_profile;
        next.custom_llm_context_window = *probe;
        return;
    }
}

// A blank incoming root does not erase a known one. A non-blank root is kept exactly as given,
// untrimmed, and when both are blank `next_root` is left as it was.
void keep_local_kb_root(OptText& next_root, const OptText& previous_root) {
    if (!is_blank(next_root)) return;
    if (!is_blank(previous_root)) next_root = core::trim_copy(*previous_root);
}

// ---------------------------------------------------------------- acknowledgements and names

bool is_valid_independent_acknowledgement(const IndependentPiAcknowledgement& ack) {
    return ack.revision == kCurrentRiskRevision && !core::trim(ack.acknowledged_at).empty();
}

std::string normalize_reviewer_name(std::string_view name) {
    // Whitespace is collapsed before the limit of 80 is applied, so long runs of spaces do not use
    // up the allowance.
    std::string cut(core::prefix_scalars(core::collapse_unicode_whitespace(name), 80));
    if (cut.empty()) return std::string(kUnsignedReviewerPlaceholder);
    return cut;
}

// The placeholder is for display and is stored as none. A name typed exactly like the placeholder
// is therefore also stored as none.
OptText normalize_stored_reviewer_name(std::string_view name) {
    std::string normal = normalize_reviewer_name(name);
    if (normal == kUnsignedReviewerPlaceholder) return std::nullopt;
    return normal;
}

// ---------------------------------------------------------------- custom model profiles

namespace {

// Step shared by activation and removal: aim the agent at the custom
// provider's current model, or at none.
void sync_agent_model_to_active_profile(Settings& s) {
    const OptText model = non_empty_clone(s.custom_llm_model);
    if (model) {
        s.pi_model_id = *model;
        s.pi_provider_models[std::string(kCustomProviderId)] = *model;
    } else {
        s.pi_model_id.reset();
        s.pi_provider_models.erase(std::string(kCustomProviderId));
    }
}

}  // namespace

std::string new_custom_profile_id(const Settings& settings) {
    const std::string active = custom_llm_active_id_or_default(settings);
    // Draws the first eight characters of a fresh UUID until they clash with neither the reserved
    // names, the active id nor a saved id. Uniqueness matters because activation and renaming take
    // the first match, while removal erases every match.
    for (;;) {
        std::string candidate = core::new_uuid_v4().substr(0, 8);
        if (candidate == "default" || candidate == "reradivi" || candidate == active) continue;
        const bool taken = std::any_of(settings.custom_llm_saved.begin(), settings.custom_llm_saved.end(),
                                       [&](const CustomLlmProfile& p) { return p.id == candidate; });
        if (!taken) return candidate;
    }
}

// Only appends to the saved list. The active profile and the agent's selection stay as they are
// until activate_custom_profile is called with the returned id.
std::string add_custom_profile(Settings& settings, std::string_view name) {
    CustomLlmProfile profile;
    profile.id = new_custom_profile_id(settings);
    profile.name = core::trim_copy(name);
    // The number counts the active profile and the one being added on top of those saved: with one
    // already saved, the new profile is named "自定义 3".
    if (profile.name.empty()) profile.name = fmt::format("自定义 {}", settings.custom_llm_saved.size() + 2);
    std::string id = profile.id;
    settings.custom_llm_saved.push_back(std::move(profile));
    return id;
}

// Swaps the wanted profile with the active one. An unknown id returns an error before anything is
// changed.
std::expected<void, std::string> activate_custom_profile(Settings& settings, std::string_view id) {
    const std::string wanted = core::trim_copy(id);
    if (wanted != custom_llm_active_id_or_default(settings)) {
        auto& saved = settings.custom_llm_saved;
        auto it = std::find_if(saved.begin(), saved.end(), [&](const CustomLlmProfile& p) { return p.id == wanted; });
        if (it == saved.end()) return std::unexpected(std::string(kProfileNotFound));
        // The order matters: the chosen record is moved out before its slot is erased, and the
        // active fields are saved before apply_custom_profile overwrites them. The outgoing
        // profile goes to the back of the list.
        CustomLlmProfile chosen = std::move(*it);
        saved.erase(it);
        saved.push_back(snapshot_active_custom_profile(settings));
        apply_custom_profile(settings, chosen);
    }
    // Runs for an already active profile too, so activating it again still points the backend,
    // provider and model at it.
    settings.cloud_llm_backend = "custom";
    settings.pi_provider_id = std::string(kCustomProviderId);
    sync_agent_model_to_active_profile(settings);
    return {};
}

std::expected<void, std::string> rename_custom_profile(Settings& settings, std::string_view id,
                                                       std::string_view name) {
    const std::string new_name = core::trim_copy(name);
    // The name is checked first, so an empty name is reported even when the id is unknown as well.
    if (new_name.empty()) return std::unexpected(std::string(kProfileNameEmpty));
    const std::string wanted = core::trim_copy(id);
    if (wanted == custom_llm_active_id_or_default(settings)) {
        settings.custom_llm_active_name = new_name;
        return {};
    }
    for (auto& p : settings.custom_llm_saved) {
        if (p.id == wanted) {
            p.name = new_name;
            return {};
        }
    }
    return std::unexpected(std::string(kProfileNotFound));
}

std::expected<void, std::string> remove_custom_profile(Settings& settings, std::string_view id) {
    const std::string wanted = core::trim_copy(id);
    auto& saved = settings.custom_llm_saved;
    // Removing a saved profile touches neither the active fields nor the agent's selection.
    if (wanted != custom_llm_active_id_or_default(settings)) {
        const auto before = saved.size();
        std::erase_if(saved, [&](const CustomLlmProfile& p) { return p.id == wanted; });
        if (saved.size() == before) return std::unexpected(std::string(kProfileNotFound));
        return {};
    }
    // Tells whether the agent is really using the custom provider. If it runs on another one,
    // removing a profile must not replace its current model.
    const bool on_custom = effective_cloud_llm_backend(settings) == "custom" && settings.pi_provider_id &&
                           core::trim(*settings.pi_provider_id) == kCustomProviderId;
    // The first saved profile takes the place of the removed one and leaves the list, so it is not
    // held in both places.
    if (!saved.empty()) {
        CustomLlmProfile next = std::move(saved.front());
        saved.erase(saved.begin());
        apply_custom_profile(settings, next);
        if (on_custom) sync_agent_model_to_active_profile(settings);
        return {};
    }
    // With nothing left to promote, an empty default profile is installed, so there is still an
    // active profile and its endpoint and model become unset.
    CustomLlmProfile blank;
    blank.id = "default";
    blank.name = "自定义";
    apply_custom_profile(settings, blank);
    if (on_custom) settings.pi_model_id.reset();
    settings.pi_provider_models.erase(std::string(kCustomProviderId));
    return {};
}

// Must mirror apply_custom_profile field for field: a profile field missing here is lost when its
// profile is switched out. The id and name are stored with their defaults filled in, so the record
// can be found later under "default".
CustomLlmProfile snapshot_active_custom_profile(const Settings& s) {
    CustomLlmProfile p;
    p.id = custom_llm_active_id_or_default(s);
    p.name = custom_llm_active_name_or_default(s);
    p.endpoint = s.custom_llm_endpoint;
    p.model = s.custom_llm_model;
    p.input_modalities = s.custom_llm_input_modalities;
    p.verified_at = s.custom_llm_verified_at;
    p.supports_tools = s.custom_llm_supports_tools;
    p.supports_strict_schema = s.custom_llm_supports_strict_schema;
    p.supports_stream_usage = s.custom_llm_supports_stream_usage;
    p.context_window = s.custom_llm_context_window;
    p.capabilities_probed_at = s.custom_llm_capabilities_probed_at;
    p.box_profile = s.custom_llm_box_profile;
    p.models = s.custom_llm_models;
    return p;
}

// Copies unset values too, so nothing from the previous profile shows through. It writes only the
// flat fields; the saved list, the backend and the agent's selection are left to the caller.
void apply_custom_profile(Settings& s, const CustomLlmProfile& p) {
    s.custom_llm_active_id = p.id;
    s.custom_llm_active_name = p.name;
    s.custom_llm_endpoint = p.endpoint;
    s.custom_llm_model = p.model;
    s.custom_llm_input_modalities = p.input_modalities;
    s.custom_llm_verified_at = p.verified_at;
    s.custom_llm_supports_tools = p.supports_tools;
    s.custom_llm_supports_strict_schema = p.supports_strict_schema;
    s.custom_llm_supports_stream_usage = p.supports_stream_usage;
    s.custom_llm_context_window = p.context_window;
    s.custom_llm_capabilities_probed_at = p.capabilities_probed_at;
    s.custom_llm_box_profile = p.box_profile;
    s.custom_llm_models = p.models;
}

// Returns a whole Settings copy with the requested profile in the active fields, so code that
// reads those fields can use a saved profile without activating it. The saved list in the copy is
// unchanged, and an unknown id gives none.
std::optional<Settings> custom_model_profile_for_provider(const Settings& settings, std::string_view id) {
    const std::string wanted = core::trim_copy(id);
    if (wanted == custom_llm_active_id_or_default(settings)) return settings;
    for (const auto& p : settings.custom_llm_saved) {
        if (p.id != wanted) continue;
        Settings copy = settings;
        apply_custom_profile(copy, p);
        return copy;
    }
    return std::nullopt;
}

std::expected<void, std::string> validate_custom_input_modalities(const Settings& settings) {
    const auto& m = settings.custom_llm_input_modalities;
    if (!m) return {};
    // The lists are compared whole, so order and length count: {"image", "text"}, {"image"} and an
    // empty list are all refused, while an unset value is accepted above.
    if (*m == std::vector<std::string>{"text"} || *m == std::vector<std::string>{"text", "image"}) return {};
    return std::unexpected(std::string(kInvalidInputModalities));
}

}  // namespace qm::settings
