/*
 * Reads, writes and derives the profile that describes a served model, and normalizes the endpoint
 * addresses used with it. JSON goes through read_profile into a BoxProfile and back out through
 * profile_json, and null reads as absent. A model-list response is searched by
 * derive_box_profile_from_models, and derive_box_profile_result adds fallbacks for the served id
 * and the context window. The staleness and matching functions let a caller decide whether a
 * stored probe still applies. The functions keep no state between calls; a model mismatch
 * additionally writes a diagnostic line.
 */
#include "foundation/settings/box_profile.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/thinking_profile.h"

namespace qm::settings {

namespace {

using core::Json;

// ---------------------------------------------------------------- reading

// Each reader leaves `out` as none when the key is missing or null and
// fails (false) on a value of the wrong type or range.
bool read_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    const Json* member = core::json_member(obj, key, core::JsonNull::absent);
    if (member == nullptr) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}

bool read_bool(const Json& obj, const char* key, std::optional<bool>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// A non-negative JSON integer (parsed texts hold them unsigned, built values
// may hold them signed).
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

template <class U>
bool read_unsigned(const Json& obj, const char* key, std::optional<U>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    const auto v = non_negative_integer(*it);
    // The range check precedes the cast, so 4294967296 for a 32-bit field fails instead of
    // wrapping to 0.
    if (!v || *v > std::numeric_limits<U>::max()) return false;
    out = static_cast<U>(*v);
    return true;
}

bool read_i64(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // The library's is_number_integer is also true for unsigned numbers, so these are taken first;
    // a value above 9223372036854775807 would otherwise turn negative.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool read_float(const Json& obj, const char* key, std::optional<double>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

// On failure out keeps the strings read so far, so callers must discard it: ["text", 3] returns
// false with "text" already added.
bool read_text_list(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    for (const Json& v : value) {
        if (!v.is_string()) return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

// A nested record: missing or null reads with every field absent.
const Json* nested(const Json& obj, const char* key, bool& ok) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // A wrong type clears ok, and nothing here sets it again, so the error outlives the later
    // sections and reaches the caller's final return.
    if (!it->is_object()) ok = false;
    return it->is_object() ? &*it : nullptr;
}

// Fills p as it goes, so after a false result p holds a partial profile that must be thrown away,
// as parse_box_profile does. The nested sections chain on ok, which keeps an earlier failure from
// being overwritten by a later success.
bool read_profile(const Json& v, BoxProfile& p) {
    if (!v.is_object()) return false;
    std::optional<std::uint32_t> schema;
    if (!read_unsigned(v, "schema_version", schema)) return false;
    p.schema_version = schema.value_or(0);
    bool ok = read_text(v, "display_name", p.display_name) && read_text(v, "engine", p.engine) &&
              read_unsigned(v, "context_window", p.context_window) &&
              read_float(v, "usable_context_ratio", p.usable_context_ratio) &&
              read_unsigned(v, "recommended_client_window", p.recommended_client_window) &&
              read_unsigned(v, "max_output_tokens", p.max_output_tokens) && read_bool(v, "reasoning", p.reasoning);
    if (!ok) return false;
    if (const auto it = v.find("input_modalities"); it != v.end() && !it->is_null()) {
        std::vector<std::string> list;
        if (!read_text_list(*it, list)) return false;
        p.input_modalities = std::move(list);
    }
    if (const auto it = v.find("derived"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return false;
        p.derived = it->get<bool>();
    }
    if (const Json* c = nested(v, "compaction", ok)) {
        ok = ok && read_unsigned(*c, "reserve_tokens", p.compaction.reserve_tokens) &&
             read_unsigned(*c, "keep_recent_tokens", p.compaction.keep_recent_tokens);
    }
    if (const Json* r = nested(v, "roles", ok)) {
        ok = ok && read_bool(*r, "developer", p.roles.developer) && read_bool(*r, "system", p.roles.system);
    }
    if (const Json* t = nested(v, "thinking", ok)) {
        auto thinking = read_thinking_profile(*t);
        if (!thinking) return false;
        p.thinking.format = std::move(thinking->format);
        p.thinking.effort_values = std::move(thinking->effort_values);
        // Levels are kept as JSON text, one string per name, and profile_json parses them back
        // when writing, so the shape of a level is not lost.
        if (thinking->levels)
            for (auto l = thinking->levels->begin(); l != thinking->levels->end(); ++l)
                p.thinking.levels[l.key()] = core::to_json_text(l.value());
        p.thinking.default_level = std::move(thinking->default_level);
        p.thinking.response_field = std::move(thinking->response_field);
        p.thinking.replay_field = std::move(thinking->replay_field);
    }
    if (const Json* s = nested(v, "sampling", ok)) {
        ok = ok && read_float(*s, "temperature", p.sampling.temperature) && read_float(*s, "top_p", p.sampling.top_p) &&
             read_i64(*s, "top_k", p.sampling.top_k) && read_float(*s, "min_temperature", p.sampling.min_temperature) &&
             read_bool(*s, "avoid_greedy", p.sampling.avoid_greedy);
    }
    if (const Json* tc = nested(v, "tool_calling", ok)) {
        // An empty object still sets tool_calling, with its three fields absent, whereas a missing
        // or null one leaves it unset. profile_json keeps that difference.
        BoxToolCalling calling;
        ok = ok && read_bool(*tc, "supported", calling.supported) && read_bool(*tc, "verified", calling.verified) &&
             read_text(*tc, "format", calling.format);
        p.tool_calling = calling;
    }
    return ok;
}

// ---------------------------------------------------------------- writing

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// JSON has no NaN or infinity, so a non-finite number is written as null and reads back as absent.
Json opt_float(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

// Most absent fields are written as null, but input_modalities, tool_calling, reasoning and
// derived are left out altogether when unset. The readers take both forms as absent, so either one
// reads back the same.
Json profile_json(const BoxProfile& p) {
    Json out = Json::object();
    out["schema_version"] = p.schema_version;
    out["display_name"] = opt(p.display_name);
    out["engine"] = opt(p.engine);
    out["context_window"] = opt(p.context_window);
    out["usable_context_ratio"] = opt_float(p.usable_context_ratio);
    out["recommended_client_window"] = opt(p.recommended_client_window);
    out["compaction"] = Json{{"reserve_tokens", opt(p.compaction.reserve_tokens)},
                             {"keep_recent_tokens", opt(p.compaction.keep_recent_tokens)}};
    out["max_output_tokens"] = opt(p.max_output_tokens);
    if (p.input_modalities) out["input_modalities"] = *p.input_modalities;
    out["roles"] = Json{{"developer", opt(p.roles.developer)}, {"system", opt(p.roles.system)}};
    Json levels = Json::object();
    for (const auto& [name, text] : p.thinking.levels) {
        auto parsed = core::parse_json(text);
        // Stored text that does not parse becomes null, so one bad level does not stop the others
        // from being written.
        levels[name] = parsed ? *parsed : Json(nullptr);
    }
    out["thinking"] = Json{{"format", opt(p.thinking.format)},
                           {"effort_values", p.thinking.effort_values},
                           {"levels", levels},
                           {"default_level", opt(p.thinking.default_level)},
                           {"response_field", opt(p.thinking.response_field)},
                           {"replay_field", opt(p.thinking.replay_field)}};
    out["sampling"] = Json{{"temperature", opt_float(p.sampling.temperature)},
                           {"top_p", opt_float(p.sampling.top_p)},
                           {"top_k", opt(p.sampling.top_k)},
                           {"min_temperature", opt_float(p.sampling.min_temperature)},
                           {"avoid_greedy", opt(p.sampling.avoid_greedy)}};
    if (p.tool_calling) {
        out["tool_calling"] = Json{{"supported", opt(p.tool_calling->supported)},
                                   {"verified", opt(p.tool_calling->verified)},
                                   {"format", opt(p.tool_calling->format)}};
    }
    if (p.reasoning) out["reasoning"] = *p.reasoning;
    if (p.derived) out["derived"] = true;
    return out;
}

// ---------------------------------------------------------------- model lists

const Json* model_list(const Json& body) {
    if (!body.is_object()) return nullptr;
    // "data" is tried first; when it is missing or not an array, "models" gets its turn, so
    // {"data": null, "models": [...]} yields the second. The returned pointer refers into body,
    // which must outlive its use.
    for (const char* key : {"data", "models"}) {
        const auto it = body.find(key);
        if (it != body.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

// A non-negative JSON integer other than 0; floats and negative numbers do not count.
std::optional<std::uint64_t> positive_integer_field(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    const auto v = non_negative_integer(*it);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> text_list_at(const Json& v) {
    std::vector<std::string> out;
    if (!read_text_list(v, out)) return std::nullopt;
    return out;
}

// Builds a profile from the loose fields that a model-list entry may carry. Where several fields
// can supply a value, they are tried in a fixed order, and one of the wrong type counts as
// missing.
std::optional<BoxProfile> profile_from_metadata(const Json& entry) {
    BoxProfile p;
    p.context_window = context_window_from_model_entry(entry);
    std::optional<std::uint64_t> output;
    if (const Json* tp = entry.contains("top_provider") && entry["top_provider"].is_object() ? &entry["top_provider"]
                                                                                               : nullptr) {
        output = positive_integer_field(*tp, "max_completion_tokens");
    }
    // The nested "top_provider" limit is preferred, then these keys in order. With
    // max_completion_tokens 0 and max_tokens 8192, the zero is skipped and 8192 is taken.
    for (const char* key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
        if (output) break;
        output = positive_integer_field(entry, key);
    }
    // A limit above 4294967295 is dropped rather than cut to 32 bits, and no further key is tried.
    if (output && *output <= std::numeric_limits<std::uint32_t>::max()) p.max_output_tokens = static_cast<std::uint32_t>(*output);
    // An empty array counts as an answer and ends the search, while a value of the wrong type
    // gives none and lets the next source be tried.
    if (const auto it = entry.find("input_modalities"); it != entry.end()) p.input_modalities = text_list_at(*it);
    if (!p.input_modalities) {
        const auto arch = entry.find("architecture");
        if (arch != entry.end() && arch->is_object()) {
            if (const auto it = arch->find("input_modalities"); it != arch->end()) p.input_modalities = text_list_at(*it);
        }
    }
    if (!p.input_modalities) {
        const auto it = entry.find("supports_images");
        if (it != entry.end() && it->is_boolean()) {
            p.input_modalities = it->get<bool>() ? std::vector<std::string>{"text", "image"}
                                                 : std::vector<std::string>{"text"};
        }
    }
    if (const auto it = entry.find("supports_reasoning"); it != entry.end() && it->is_boolean()) {
        p.reasoning = it->get<bool>();
    }
    if (const auto it = entry.find("supported_reasoning_efforts"); it != entry.end()) {
        if (auto efforts = text_list_at(*it); efforts && !efforts->empty()) p.thinking.effort_values = *efforts;
    }
    // Reasoning efforts do not count here: an entry that carries only those gives no profile.
    if (!p.context_window && !p.max_output_tokens && !p.input_modalities && !p.reasoning) return std::nullopt;
    p.engine = std::string(kDerivedProfileEngine);
    if (p.context_window) p.usable_context_ratio = 0.75;
    p.derived = true;
    return p;
}

// Limits only the window reported in the result for a derived profile: 1048576 is reported as
// 1000000, while the profile's own JSON keeps 1048576.
constexpr std::uint64_t kDerivedContextCap = 1'000'000;

}  // namespace

std::optional<BoxProfile> parse_box_profile(const BoxJson& value) {
    if (!value.is_object()) return std::nullopt;
    const auto schema = value.find("schema_version");
    // The version must be the integer 1; 1.0 and "1" are both refused. Checking it before the
    // other fields means a profile of another schema is never interpreted by these rules.
    if (schema == value.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return std::nullopt;
    BoxProfile p;
    if (!read_profile(value, p) || p.schema_version != 1) return std::nullopt;
    return p;
}

std::string box_profile_to_json(const BoxProfile& profile) { return core::to_json_text(profile_json(profile)); }

// Writes the wrapped form that parse_custom_provider_probe reads back. The endpoint loses its
// trailing slashes and a "/chat/completions" tail, and the model id its outer whitespace.
std::string box_profile_probe_to_json(const BoxProfile& profile, std::string_view endpoint, std::string_view model_id) {
    Json out = Json::object();
    out["probed_endpoint"] = normalize_openai_compat_endpoint(endpoint);
    out["probed_model_id"] = std::string(core::trim_unicode_whitespace(model_id));
    out["profile"] = profile_json(profile);
    return core::to_json_text(out);
}

std::optional<BoxProfileProbe> parse_custom_provider_probe(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::nullopt;
    const Json& v = *parsed;
    // Two shapes are accepted, told apart by these keys: a wrapper that names the probed endpoint,
    // and a bare profile. A wrapper whose profile is invalid gives none; it is not tried again as
    // a bare profile.
    if (v.is_object() && v.contains("profile") && v.contains("probed_endpoint")) {
        auto profile = parse_box_profile(v["profile"]);
        if (!profile) return std::nullopt;
        BoxProfileProbe probe;
        probe.profile = std::move(*profile);
        if (v["probed_endpoint"].is_string()) {
            // The std::string is built within the same statement, since the trimmed view points
            // into the temporary that get returns.
            probe.probed_endpoint = std::string(core::trim_unicode_whitespace(v["probed_endpoint"].get<std::string>()));
        }
        if (v.contains("probed_model_id") && v["probed_model_id"].is_string()) {
            probe.probed_model_id = std::string(core::trim_unicode_whitespace(v["probed_model_id"].get<std::string>()));
        }
        return probe;
    }
    auto profile = parse_box_profile(v);
    if (!profile) return std::nullopt;
    return BoxProfileProbe{{}, {}, std::move(*profile)};
}

std::optional<std::uint64_t> context_window_from_model_entry(const BoxJson& entry) {
    if (!entry.is_object()) return std::nullopt;
    for (const char* key :
         {"max_input_tokens", "max_model_len", "context_length", "context_window", "max_context_length", "n_ctx"}) {
        // A value outside 1024 to 10001024 is passed over and the next key is tried:
        // max_input_tokens 512 with context_length 131072 gives 131072. Between two acceptable
        // values the key order decides.
        const auto v = positive_integer_field(entry, key);
        if (v && *v >= 1024 && *v <= 10'001'024) return v;
    }
    return std::nullopt;
}

std::optional<std::string> model_entry_id(const BoxJson& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("id");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    // get_ref refers to the string held in entry, so the view stays valid below; a copy made by
    // get would be gone after this statement.
    const std::string_view id = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// A missing id, a missing profile and a profile that fails to parse all give none, so
// derive_box_profile_from_models can go on to the entry's plain metadata.
std::optional<std::pair<std::string, BoxProfile>> model_entry_box_profile(const BoxJson& entry) {
    auto id = model_entry_id(entry);
    if (!id) return std::nullopt;
    const auto it = entry.find("box_profile");
    if (it == entry.end()) return std::nullopt;
    auto profile = parse_box_profile(*it);
    if (!profile) return std::nullopt;
    return std::make_pair(std::move(*id), std::move(*profile));
}

// Falls back to the first id listed: with "a" and "b" served, a configured "b" gives "b", while
// "c" or a blank gives "a". Ids are compared exactly, after trimming.
std::optional<std::string> served_model_id_from_list(std::string_view body, std::string_view configured_model_id) {
    auto parsed = core::parse_json(body);
    if (!parsed) return std::nullopt;
    const Json* list = model_list(*parsed);
    if (!list) return std::nullopt;
    std::vector<std::string> ids;
    for (const Json& entry : *list) {
        if (auto id = model_entry_id(entry)) ids.push_back(std::move(*id));
    }
    if (ids.empty()) return std::nullopt;
    const std::string_view configured = core::trim_unicode_whitespace(configured_model_id);
    if (!configured.empty()) {
        for (const std::string& id : ids) {
            if (id == configured) return id;
        }
    }
    return ids.front();
}

// Three sources are tried in order: a box_profile under the configured id, the plain metadata of
// the entry with that id, and last a box_profile that is the only valid one in the list, whatever
// its id. Several profiles without a match give none, since nothing tells which one to use.
std::optional<DerivedBoxProfile> derive_box_profile_from_models(std::string_view body,
                                                                std::string_view configured_model_id) {
    auto parsed = core::parse_json(body);
    if (!parsed) return std::nullopt;
    const Json* list = model_list(*parsed);
    if (!list) return std::nullopt;
    const std::string configured(core::trim_unicode_whitespace(configured_model_id));

    std::vector<std::pair<std::string, BoxProfile>> served;
    for (const Json& entry : *list) {
        if (auto p = model_entry_box_profile(entry)) served.push_back(std::move(*p));
    }
    for (const auto& [id, profile] : served) {
        if (!configured.empty() && id == configured) return DerivedBoxProfile{profile, id, configured, false};
    }
    if (!configured.empty()) {
        for (const Json& entry : *list) {
            if (model_entry_id(entry) != configured) continue;
            if (auto p = profile_from_metadata(entry)) return DerivedBoxProfile{std::move(*p), configured, configured, false};
            // Only the first entry with the configured id is examined, even if a duplicate with
            // more metadata follows.
            break;
        }
    }
    if (served.size() == 1) {
        // A configured id equal to the served one would have returned above, so any configured id
        // here is a mismatch: with "a" configured and "b" served, the caller gets the profile of
        // "b" and the flag. With no configured id there is nothing to mismatch.
        return DerivedBoxProfile{served.front().second, served.front().first, configured, !configured.empty()};
    }
    return std::nullopt;
}

BoxProfileResult derive_box_profile_result(std::string_view body, std::string_view configured_model_id) {
    BoxProfileResult result;
    const std::string configured(core::trim_unicode_whitespace(configured_model_id));
    auto derived = derive_box_profile_from_models(body, configured);
    if (derived) {
        if (derived->mismatch) {
            base::append_diagnostic_log_line(fmt::format("[box-profile] profile_model_mismatch configured={} served={}",
                                                         derived->configured_model_id, derived->served_model_id));
        }
        if (auto cw = derived->profile.context_window) {
            result.context_window = derived->profile.derived && *cw >= kDerivedContextCap ? kDerivedContextCap : *cw;
        }
        result.profile_json = box_profile_to_json(derived->profile);
        result.served_model_id = derived->served_model_id;
    } else {
        result.served_model_id = served_model_id_from_list(body, configured);
    }
    // This also runs when a profile was found but states no window. The entry with the configured
    // id is asked first; a sole entry in the list then answers even if its id differs.
    if (!result.context_window) {
        auto parsed = core::parse_json(body);
        const Json* list = parsed ? model_list(*parsed) : nullptr;
        if (list) {
            for (const Json& entry : *list) {
                if (!configured.empty() && model_entry_id(entry) == configured) {
                    result.context_window = context_window_from_model_entry(entry);
                    break;
                }
            }
            if (!result.context_window && list->size() == 1) {
                result.context_window = context_window_from_model_entry(list->front());
            }
        }
    }
    return result;
}

// "host/v1/chat/completions/" becomes "host/v1". Slashes are stripped twice because removing the
// tail can expose more, as in "host/v1//chat/completions". Unlike
// normalize_chat_completions_endpoint, this adds no "/v1", so "host" stays "host".
std::string normalize_openai_compat_endpoint(std::string_view endpoint) {
    std::string_view e = core::trim_unicode_whitespace(endpoint);
    while (e.ends_with('/')) e.remove_suffix(1);
    if (e.ends_with("/chat/completions")) e.remove_suffix(std::string_view("/chat/completions").size());
    while (e.ends_with('/')) e.remove_suffix(1);
    return std::string(e);
}

bool same_openai_compat_endpoint(std::string_view a, std::string_view b) {
    // Compared as the chat-completions URLs they lead to: an origin, the
    // origin with "/v1" and the full URL are one endpoint.
    return normalize_chat_completions_endpoint(a) == normalize_chat_completions_endpoint(b);
}

std::string models_endpoint_url(std::string_view base_url) {
    std::string_view b = core::trim_unicode_whitespace(base_url);
    while (b.ends_with('/')) b.remove_suffix(1);
    if (b.empty()) return {};
    if (b.ends_with("/models")) return std::string(b);
    std::string chat = normalize_chat_completions_endpoint(b);
    // A non-empty result of normalize_chat_completions_endpoint ends in this tail, so its length
    // can be cut off unchecked; the early return above takes blank and slash-only input. "host"
    // becomes "host/v1/chat/completions" and then "host/v1/models".
    chat.erase(chat.size() - std::string_view("/chat/completions").size());
    return chat + "/models";
}

bool is_box_profile_probe_stale(std::string_view probed_at, core::SystemTime now) {
    const std::string_view text = core::trim_unicode_whitespace(probed_at);
    if (text.empty()) return true;
    const auto at = core::parse_rfc3339(text);
    if (!at) return true;
    const auto age = now - *at;
    // A negative age means the probe time lies ahead of now, and that counts as stale. So does an
    // age of exactly kBoxProfileFreshFor.
    return age < std::chrono::nanoseconds(0) || age >= kBoxProfileFreshFor;
}

bool box_profile_probe_matches(std::string_view active_custom_id, std::string_view endpoint,
                               std::string_view model_id, const BoxProfileRefreshContext& context) {
    // Only the passed model id is trimmed. context.model_id is compared as it stands, so the
    // context must hold it already trimmed.
    return active_custom_id == context.active_custom_id && same_openai_compat_endpoint(endpoint, context.endpoint) &&
           core::trim_unicode_whitespace(model_id) == context.model_id;
}

std::string custom_llm_endpoint_for(const Settings& settings, std::string_view provider_id) {
    // Callers name the backend ("custom") or the provider id; both mean the
    // user's own endpoint.
    if ((provider_id != "custom" && !is_custom_provider(provider_id)) || !settings.custom_llm_endpoint) return {};
    return *settings.custom_llm_endpoint;
}

// Accepts just the backend name, unlike custom_llm_endpoint_for, which takes custom provider ids
// too.
std::string custom_llm_model_for(const Settings& settings, std::string_view backend) {
    if (backend != "custom") return {};
    if (auto v = non_empty_clone(settings.custom_llm_model)) return *v;
    // The agent's chosen model stands in for a blank custom model.
    if (settings.pi_model_id) return std::string(core::trim_unicode_whitespace(*settings.pi_model_id));
    return {};
}

// The plain custom id gives way to the reference that follows "pi." in the credential's provider
// id; 3 is the length of that prefix. If the rest is not a custom reference, the provider id is
// returned unchanged.
std::string resolve_custom_provider_id(std::string_view provider_id, std::string_view credential_provider_id) {
    if (provider_id != kCustomProviderId) return std::string(provider_id);
    if (!credential_provider_id.starts_with("pi.")) return std::string(provider_id);
    const std::string_view rest = credential_provider_id.substr(3);
    if (!is_custom_provider_ref(rest)) return std::string(provider_id);
    return std::string(rest);
}

// Appends what is missing to reach the chat-completions path: "host/v1" gains "/chat/completions"
// and "host/api" gains "/v1/chat/completions". Text that already ends in the path is returned as
// it is, so a second pass changes nothing. Blank input gives an empty string.
std::string normalize_chat_completions_endpoint(std::string_view endpoint) {
    std::string e(core::trim_unicode_whitespace(endpoint));
    while (!e.empty() && e.back() == '/') e.pop_back();
    if (e.empty()) return e;
    if (e.ends_with("/chat/completions")) return e;
    const auto slash = e.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(e) : std::string_view(e).substr(slash + 1);
    // A version segment is "v" followed by digits alone, so "v1" and "v12" count while "v" and
    // "v1beta" do not.
    bool versioned = last.size() >= 2 && last[0] == 'v';
    for (std::size_t i = 1; versioned && i < last.size(); ++i) versioned = last[i] >= '0' && last[i] <= '9';
    // "https://host" has "host" as its last segment and gets the full path.
    const bool after_path = versioned && slash != std::string::npos && slash > 0 && e[slash - 1] != '/';
    // A segment right after "//" is the host, so even a host named "v1" does not count as a
    // version and gets the full path.
    e.append(after_path ? "/chat/completions" : "/v1/chat/completions");
    return e;
}

std::optional<std::string> custom_provider_config_fingerprint(std::string_view provider_id, const Settings& settings) {
    if (!is_custom_provider_ref(provider_id)) return std::nullopt;
    // A reference to a saved profile takes that profile's endpoint.
    std::optional<Settings> profile_settings;
    // The size test tells a reference to a saved profile from the plain id, and the + 1 steps over
    // the separator. If no such profile is found, the given settings are used.
    if (provider_id.size() > kCustomProviderId.size()) {
        profile_settings = custom_model_profile_for_provider(settings, provider_id.substr(kCustomProviderId.size() + 1));
    }
    const Settings& s = profile_settings ? *profile_settings : settings;
    // The endpoint is normalized first, so "host" and "host/v1" give the same fingerprint; with no
    // endpoint just the prefix remains.
    return "openai-completions:" + normalize_chat_completions_endpoint(s.custom_llm_endpoint.value_or(""));
}

// credential and activation are embedded as JSON values, not as quoted text, so a null passed for
// either appears as null.
std::string capability_verification_outcome_to_json(bool ok, std::string_view message, std::uint64_t latency_ms,
                                                    const BoxJson& credential, const BoxJson& activation) {
    Json out = Json::object();
    out["ok"] = ok;
    out["message"] = std::string(message);
    out["latencyMs"] = latency_ms;
    out["credential"] = credential;
    out["activation"] = activation;
    return core::to_json_text(out);
}

}  // namespace qm::settings
