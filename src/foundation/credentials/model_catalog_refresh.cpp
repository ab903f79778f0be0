/*
 * Asks a provider's endpoint for its model list, parses the JSON answer into agent model entries
 * and merges these into the saved settings. A probe fetches the body, parses it and, when no entry
 * comes out, looks at the body once more to choose the error. The directory refresh probes the
 * eligible profiles one after another, and takes the settings write lock only afterwards, when it
 * reads the settings again and merges. Because a profile may have changed during the probes, a
 * list is stored only if the profile still has the endpoint that was asked. Failures travel as
 * ModelListError values, which are turned into text at the edge.
 */
#include "foundation/credentials/model_catalog_refresh.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/http.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/thinking_profile.h"

namespace qm::credentials {

using core::Json;

namespace {

// Works byte by byte. The cast to unsigned char is required because tolower is undefined for
// negative values, which bytes above 127 become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

constexpr std::string_view kLanHint = kLocalNetworkHint;

// A kind that is not listed keeps the general wording. The detail in brackets is added in every
// case, so an unlisted kind can still be told apart.
std::string network_text(const ModelListError& e) {
    std::string_view kind_text = "网络请求失败";
    if (e.network_kind == "dns") kind_text = "域名解析失败，请检查地址拼写和本机网络";
    else if (e.network_kind == "tls") kind_text = "HTTPS 证书或握手失败，请检查地址是否写对";
    else if (e.network_kind == "proxy") kind_text = "经代理连接失败，请检查设置里的代理地址";
    else if (e.network_kind == "timeout") kind_text = "连接超时，服务商 12 秒内没有回应";
    else if (e.network_kind == "connect") kind_text = "连不上这个地址，请检查地址、端口和本机网络";
    else if (e.network_kind == "connection_reset") kind_text = "连接被对方中断，请稍后再试";
    std::string out = std::string(kind_text) + "（" + e.detail + "）。";
    if (e.local_network) out += kLanHint;
    return out;
}

// Accepts both list shapes, with "data" tried first; a "data" that is not an array still lets
// "models" count. The result points into root, so root must outlive it. A body that failed to
// parse is not an object and ends as null here, which is why the callers need no separate parse
// check.
const Json* model_array(const Json& root) {
    if (!root.is_object()) return nullptr;
    if (auto it = root.find("data"); it != root.end() && it->is_array()) return &*it;
    if (auto it = root.find("models"); it != root.end() && it->is_array()) return &*it;
    return nullptr;
}

std::optional<bool> bool_member(const Json& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Accepts an integer stored as signed as long as it is not negative, such as the schema_version 1
// that derived_description assigns from an int. Negative numbers, fractions and numbers written as
// strings give nothing.
std::optional<std::uint64_t> unsigned_member(const Json& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_number_unsigned()) {
        if (it != obj.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

std::optional<float> float_member(const Json& obj, const char* name) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return static_cast<float>(it->get<double>());
}

// Follows a path through nested objects and returns a pointer into root, or null once a step is
// missing or is not an object. For "/architecture/input_modalities" the first turn drops the slash
// and looks up "architecture", and the second goes on with "/input_modalities". The first
// character is dropped unseen, so a path must start with a slash. Array indexes and escapes are
// not handled.
const Json* pointer(const Json& root, const char* ptr) {
    const Json* cur = &root;
    std::string_view p(ptr);
    while (!p.empty()) {
        p.remove_prefix(1);
        const std::size_t slash = p.find('/');
        const std::string key(p.substr(0, slash));
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
    }
    return cur;
}

// "text" / "text"+"image" from an all-string array holding "text".
std::optional<std::vector<std::string>> modalities_from(const Json* arr) {
    // Other modalities are tolerated but dropped, and the order of the input does not matter:
    // ["image", "audio", "Text"] gives "text", "image". A single entry that is not a string
    // rejects the whole array.
    if (!arr || !arr->is_array()) return std::nullopt;
    bool text = false, image = false;
    for (const auto& v : *arr) {
        if (!v.is_string()) return std::nullopt;
        const std::string m = lower(core::trim_copy(v.get<std::string>()));
        text = text || m == "text";
        image = image || m == "image";
    }
    if (!text) return std::nullopt;
    if (image) return std::vector<std::string>{"text", "image"};
    return std::vector<std::string>{"text"};
}

// A top-level array decides alone, even when modalities_from rejects it. The nested one is looked
// at only if the top level has no such array.
std::optional<std::vector<std::string>> element_modalities(const Json& element) {
    if (auto it = element.find("input_modalities"); it != element.end() && it->is_array())
        return modalities_from(&*it);
    if (const Json* arch = pointer(element, "/architecture/input_modalities"); arch && arch->is_array())
        return modalities_from(arch);
    return std::nullopt;
}

// Reads a profile supplied by the provider. A missing schema_version counts as 0 and is refused
// like any version other than 1; the remaining members are optional and stay unset when absent or
// of the wrong type.
std::optional<ModelDescription> description_from_box_profile(const Json& profile, std::string model_id) {
    if (!profile.is_object()) return std::nullopt;
    if (auto v = unsigned_member(profile, "schema_version"); v.value_or(0) != 1) return std::nullopt;
    ModelDescription d;
    d.model_id = std::move(model_id);
    // The whole profile is kept as text, so members that are not read below still reach the stored
    // entry.
    d.profile_json = profile.dump();
    if (auto n = core::json_text_member(profile, "display_name")) d.display_name = *n;
    d.context_window = unsigned_member(profile, "context_window");
    d.recommended_client_window = unsigned_member(profile, "recommended_client_window");
    d.max_output_tokens = unsigned_member(profile, "max_output_tokens");
    // Unlike modalities_from, this skips entries that are not strings and keeps the others as they
    // are written.
    if (auto it = profile.find("input_modalities"); it != profile.end() && it->is_array()) {
        std::vector<std::string> mods;
        for (const auto& m : *it)
            if (m.is_string()) mods.push_back(m.get<std::string>());
        d.input_modalities = mods;
    }
    d.supports_reasoning = bool_member(profile, "reasoning");
    if (auto it = profile.find("thinking"); it != profile.end() && it->is_object()) {
        // Set before the levels are read, so a thinking object without usable levels still marks a
        // reasoning model. parse_model_list then falls back to the default levels.
        d.has_thinking = true;
        if (auto thinking = settings::read_thinking_profile(*it); thinking && thinking->levels) {
            // The level names are the keys of the object; their values are not needed here.
            for (auto l = thinking->levels->begin(); l != thinking->levels->end(); ++l) {
                std::string name = lower(core::trim_copy(l.key()));
                if (!name.empty()) d.thinking_levels.push_back(std::move(name));
            }
        }
    }
    if (auto it = profile.find("tool_calling"); it != profile.end() && it->is_object()) {
        d.supports_tools = bool_member(*it, "supported");
        d.tools_verified = bool_member(*it, "verified");
    }
    if (auto it = profile.find("sampling"); it != profile.end() && it->is_object()) {
        d.temperature = float_member(*it, "temperature");
        d.min_temperature = float_member(*it, "min_temperature");
    }
    return d;
}

// Builds a description from the plain metadata of a list element, for models without a box
// profile. It gives nothing if the element states no limit, no modality and no reasoning flag.
std::optional<ModelDescription> derived_description(const Json& element, std::string model_id) {
    ModelDescription d;
    d.model_id = std::move(model_id);
    d.derived = true;
    // The order of the names is their priority, but a value outside 1024 to 10,000,000 does not
    // end the search: max_input_tokens 0 followed by context_length 131072 gives 131072.
    for (const char* name : {"max_input_tokens", "max_model_len", "context_length", "context_window",
                             "max_context_length", "n_ctx"}) {
        auto v = unsigned_member(element, name);
        if (v && *v >= 1024 && *v <= 10'000'000) {
            d.context_window = v;
            break;
        }
    }
    // Zero counts as not stated, and the upper bound is the largest 32-bit value, so fit32 will
    // not have to drop the number later.
    auto output_ok = [](std::optional<std::uint64_t> v) { return v && *v != 0 && *v <= 4'294'967'295ull; };
    for (const char* name : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
        if (auto v = unsigned_member(element, name); output_ok(v)) {
            d.max_output_tokens = v;
            break;
        }
    }
    // The nested limit is a fallback, used only when none of the direct names gave a usable one.
    if (!d.max_output_tokens) {
        if (const Json* tp = pointer(element, "/top_provider"); tp) {
            if (auto v = unsigned_member(*tp, "max_completion_tokens"); output_ok(v)) d.max_output_tokens = v;
        }
    }
    d.input_modalities = element_modalities(element);
    // The boolean is weaker evidence than a modality list and is used only without one. False
    // still says something: the model takes text only, which differs from unknown.
    if (!d.input_modalities) {
        if (auto images = bool_member(element, "supports_images")) {
            d.input_modalities = *images ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
        }
    }
    d.supports_reasoning = bool_member(element, "supports_reasoning");
    std::vector<std::string> efforts;
    if (auto it = element.find("supported_reasoning_efforts"); it != element.end() && it->is_array()) {
        for (const auto& e : *it)
            if (e.is_string()) efforts.push_back(e.get<std::string>());
    }
    // The reasoning efforts do not count here, so an element that states nothing but efforts
    // yields no description.
    if (!d.context_window && !d.max_output_tokens && !d.input_modalities && !d.supports_reasoning) return std::nullopt;

    // Written as a box profile of its own, in the profile's field order.
    Json p = Json::object();
    // With version 1 and this shape, description_from_box_profile can read the text back. Facts
    // the element does not state are written as null.
    p["schema_version"] = 1;
    p["display_name"] = nullptr;
    p["engine"] = "openai-compatible-metadata";
    p["context_window"] = d.context_window ? Json(*d.context_window) : Json(nullptr);
    p["usable_context_ratio"] = d.context_window ? Json(0.75) : Json(nullptr);
    p["recommended_client_window"] = nullptr;
    p["compaction"] = Json{{"reserve_tokens", nullptr}, {"keep_recent_tokens", nullptr}};
    p["max_output_tokens"] = d.max_output_tokens ? Json(*d.max_output_tokens) : Json(nullptr);
    // Unknown modalities are left out instead of written as null, and the reasoning flag below is
    // treated the same way.
    if (d.input_modalities) p["input_modalities"] = *d.input_modalities;
    p["roles"] = Json{{"developer", nullptr}, {"system", nullptr}};
    p["thinking"] = Json{{"format", nullptr},         {"effort_values", efforts},   {"levels", Json::object()},
                         {"default_level", nullptr},  {"response_field", nullptr}, {"replay_field", nullptr}};
    p["sampling"] = Json{{"temperature", nullptr},
                         {"top_p", nullptr},
                         {"top_k", nullptr},
                         {"min_temperature", nullptr},
                         {"avoid_greedy", nullptr}};
    if (d.supports_reasoning) p["reasoning"] = *d.supports_reasoning;
    p["derived"] = true;
    d.profile_json = p.dump();
    return d;
}

// A value too large for 32 bits becomes unknown. A bare cast would wrap it, turning 4,294,967,296
// into 0.
std::optional<std::uint32_t> fit32(std::optional<std::uint64_t> v) {
    if (!v || *v > 4'294'967'295ull) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Used for a model that is known to reason but names no levels; such entries have
// thinking_levels_declared set to false.
const std::vector<std::string> kDefaultLevels = {"off", "low", "medium", "high"};

}  // namespace

// ---------------------------------------------------------------- failure texts

std::string model_list_failure_text(const ModelListError& e) {
    switch (e.kind) {
        case ModelListError::Kind::EmptyUrl: return "请先填写接口地址。";
        case ModelListError::Kind::Client: return "本机网络组件创建失败，请重启软件后再试。";
        case ModelListError::Kind::Unauthorized: return "Key 不对或没有权限（服务商返回 401/403）。";
        case ModelListError::Kind::Http: {
            std::string out = "服务商返回 HTTP " + std::to_string(e.status);
            // With 404 or 405 a server did answer but offers no list at this path, so the text
            // suggests adding models by hand. Other statuses point to the address instead.
            out += (e.status == 404 || e.status == 405)
                       ? "：这个地址下没有型号清单接口，可在「使用的模型」里手动添加型号。"
                       : "，请检查接口地址是否写对（一般以 /v1 结尾）。";
            // Trimmed first, so that a body of nothing but whitespace does not leave a label with
            // no text after it.
            const std::string excerpt = core::trim_copy(e.body_excerpt);
            if (!excerpt.empty()) out += "回包开头：" + excerpt;
            return out;
        }
        case ModelListError::Kind::Network: return network_text(e);
        case ModelListError::Kind::NoChatModels:
            return "接口连通了，但没拉到型号：模型列表里没有可用的对话模型（只有 OCR / 转写 / 向量等？）。";
        case ModelListError::Kind::NotModelList:
            return "接口有回应，但回的不是型号清单，没拉到型号：请检查接口地址是否写对（一般以 /v1 结尾）。";
    }
    // Catches a kind that has no case above.
    return "网络请求失败";
}

// Gives a short stable name such as "http_404" or "network_dns". It uses neither the detail nor
// the body excerpt, so server text does not get into it.
std::string model_list_failure_class(const ModelListError& e) {
    switch (e.kind) {
        case ModelListError::Kind::EmptyUrl: return "empty_url";
        case ModelListError::Kind::Client: return "client";
        case ModelListError::Kind::Unauthorized: return "unauthorized";
        case ModelListError::Kind::Http: return "http_" + std::to_string(e.status);
        case ModelListError::Kind::Network: return "network_" + e.network_kind;
        case ModelListError::Kind::NoChatModels: return "no_chat_models";
        case ModelListError::Kind::NotModelList: return "not_model_list";
    }
    return "other";
}

std::string model_list_refresh_text(const ModelListError& e) {
    switch (e.kind) {
        case ModelListError::Kind::EmptyUrl: return "接口地址为空";
        case ModelListError::Kind::Client: return "HTTP 客户端创建失败: " + e.detail;
        case ModelListError::Kind::Unauthorized: return "接口要求 API Key（401/403）。填好 Key 后会自动列出型号。";
        case ModelListError::Kind::Http: return "HTTP " + std::to_string(e.status) + " · " + e.body_excerpt;
        case ModelListError::Kind::Network: {
            // No prefix is added because fetch_model_list has already put one in front of the
            // detail.
            std::string out = e.detail;
            if (e.local_network) out += kLanHint;
            return out;
        }
        case ModelListError::Kind::NoChatModels:
        case ModelListError::Kind::NotModelList: return "接口返回的模型列表里没有可用的聊天模型";
    }
    return e.detail;
}

// ---------------------------------------------------------------- endpoints

bool same_openai_compat_endpoint(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // A missing endpoint is compared as an empty one.
    return settings::same_openai_compat_endpoint(a.value_or(""), b.value_or(""));
}

// ---------------------------------------------------------------- the parser

bool is_chat_model(const Json& element, std::string_view id) {
    // A model passes unless something speaks against it: first its type members, then its output
    // modalities, then its id. This set is matched against the whole trimmed, lowercased value, so
    // "Embeddings" is refused here while "text-embedding" is not.
    static const std::set<std::string, std::less<>> kNonChat = {
        "embedding", "embeddings", "embed", "ocr",   "rerank", "reranker", "image",         "image_generation",
        "audio",     "speech",     "tts",   "asr",   "transcription",      "video"};
    for (const char* name : {"type", "task", "mode", "kind"}) {
        if (auto v = core::json_text_member(element, name); v && kNonChat.contains(lower(core::trim_copy(*v))))
            return false;
    }
    // A missing or empty list says nothing and is passed over. A non-empty one must contain
    // "text", and failing in either place is enough to refuse the model.
    for (const char* ptr : {"/output_modalities", "/architecture/output_modalities"}) {
        const Json* arr = pointer(element, ptr);
        if (!arr || !arr->is_array() || arr->empty()) continue;
        bool text = false;
        for (const auto& v : *arr)
            if (v.is_string() && lower(v.get<std::string>()) == "text") text = true;
        if (!text) return false;
    }
    // Most words are looked for anywhere in the id, so "text-embedding-x" is refused. "tts" counts
    // only at the start or end with its hyphen: "tts-1" is refused, "my-tts-chat" is kept.
    const std::string l = lower(id);
    for (std::string_view bad : {"embedding", "rerank", "whisper", "dall-e", "stable-diffusion"}) {
        if (l.find(bad) != std::string::npos) return false;
    }
    return !(l.starts_with("tts-") || l.ends_with("-tts"));
}

// Tries three sources in turn: a box profile under the wanted id, then metadata derived from the
// element with that id, and last the only box profile in the list, even though it belongs to
// another id. The body is parsed anew on each call.
std::optional<ModelDescription> find_model_description(std::string_view body, std::string_view model_id) {
    const Json root = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    const Json* list = model_array(root);
    if (!list) return std::nullopt;
    const std::string wanted = core::trim_copy(model_id);
    // The pointers lead into root, which stays unchanged until the function returns.
    std::vector<std::pair<std::string, const Json*>> boxes;
    for (const auto& el : *list) {
        if (!el.is_object()) continue;
        auto id = core::json_text_member(el, "id");
        if (!id || core::trim_copy(*id).empty()) continue;
        auto bp = el.find("box_profile");
        if (bp == el.end() || !bp->is_object()) continue;
        // Only readable profiles are collected, since the last fallback depends on their number:
        // one valid profile beside one with schema_version 2 still counts as a single one.
        if (!description_from_box_profile(*bp, core::trim_copy(*id))) continue;
        boxes.emplace_back(core::trim_copy(*id), &*bp);
    }
    for (const auto& [id, profile] : boxes) {
        if (id == wanted) return description_from_box_profile(*profile, id);
    }
    for (const auto& el : *list) {
        if (!el.is_object()) continue;
        auto id = core::json_text_member(el, "id");
        if (!id || core::trim_copy(*id) != wanted) continue;
        if (auto d = derived_description(el, wanted)) return d;
        // Only the first element with the wanted id is tried; a later duplicate is not.
        break;
    }
    // The result keeps its own model_id and is flagged, so a caller can tell that it describes a
    // different id. With two or more profiles there is no way to choose, and nothing is returned.
    if (boxes.size() == 1) {
        auto d = description_from_box_profile(*boxes.front().second, boxes.front().first);
        if (d) d->only_box_profile = true;
        return d;
    }
    return std::nullopt;
}

// Turns a response body into entries in list order. Unparsable bodies and bodies without a list
// give an empty result, which probe_model_list then sorts into the two error kinds.
std::vector<settings::AgentModelEntry> parse_model_list(std::string_view body, std::string_view endpoint) {
    std::vector<settings::AgentModelEntry> out;
    const Json root = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    const Json* list = model_array(root);
    if (!list) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& el : *list) {
        // The limit counts accepted entries, not list elements, so embeddings and duplicates use
        // up no places. It also bounds the work, because each accepted id makes
        // find_model_description parse the whole body again.
        if (out.size() >= 200) break;
        std::string id;
        const Json* meta = nullptr;
        // An element may be just the id as a string. It then has no metadata, meta stays null, and
        // the metadata lookups below are skipped.
        if (el.is_string()) {
            id = core::trim_copy(el.get<std::string>());
        } else if (el.is_object()) {
            auto s = core::json_text_member(el, "id");
            if (!s) continue;
            id = core::trim_copy(*s);
            meta = &el;
        } else {
            continue;
        }
        if (id.empty() || seen.contains(id)) continue;
        if (meta && !is_chat_model(*meta, id)) continue;
        // Recorded only after the filter, so a refused element does not block a later one with the
        // same id.
        seen.insert(id);

        std::optional<ModelDescription> d = find_model_description(body, id);
        // Discards the fallback that belongs to another id. Otherwise the limits of the one
        // described model would be copied to every undescribed model in the list.
        if (d && d->model_id != id) d.reset();

        settings::AgentModelEntry e;
        e.id = id;
        // Keeps three states apart. True gives the default levels, marked as not declared; false
        // gives no levels, marked as declared, so the empty list is a statement; unknown leaves
        // both open.
        auto reasoning_from_flag = [&](std::optional<bool> flag) {
            if (flag == true) {
                e.reasoning = true;
                e.thinking_levels = kDefaultLevels;
                e.thinking_levels_declared = false;
            } else if (flag == false) {
                e.reasoning = false;
                e.thinking_levels_declared = true;
            } else {
                e.reasoning = std::nullopt;
                e.thinking_levels_declared = false;
            }
        };
        if (d && d->derived) {
            reasoning_from_flag(d->supports_reasoning);
        } else if (d) {
            // For a box profile the thinking object decides, and the profile's own reasoning flag
            // is not consulted. No such object means that the model does not reason.
            if (!d->has_thinking) {
                e.reasoning = false;
                e.thinking_levels_declared = true;
            } else if (!d->thinking_levels.empty()) {
                e.reasoning = true;
                e.thinking_levels = d->thinking_levels;
                e.thinking_levels_declared = true;
            } else {
                // The profile says that the model thinks but names no levels, so the defaults
                // stand in and are marked as not declared.
                e.reasoning = true;
                e.thinking_levels = kDefaultLevels;
                e.thinking_levels_declared = false;
            }
        } else {
            reasoning_from_flag(meta ? bool_member(*meta, "supports_reasoning") : std::nullopt);
        }
        // Entries have no separate state for unknown modalities; they end up as an empty list.
        if (d) {
            e.input_modalities = d->input_modalities.value_or(std::vector<std::string>{});
        } else if (meta) {
            e.input_modalities = element_modalities(*meta).value_or(std::vector<std::string>{});
        }
        // Blank names count as missing, so the search moves on from the description to "name",
        // then "display_name", and finally the id, which is never empty here.
        auto non_empty = [](std::optional<std::string> s) -> std::optional<std::string> {
            if (!s) return std::nullopt;
            std::string t = core::trim_copy(*s);
            if (t.empty()) return std::nullopt;
            return t;
        };
        e.display_name = d ? non_empty(d->display_name) : std::nullopt;
        if (!e.display_name && meta) e.display_name = non_empty(core::json_text_member(*meta, "name"));
        if (!e.display_name && meta) e.display_name = non_empty(core::json_text_member(*meta, "display_name"));
        e.name = e.display_name.value_or(id);
        // The description's flag goes first. A derived one never carries it, so the element's own
        // supports_tool_call decides in that case.
        e.supports_tools = d && d->supports_tools ? d->supports_tools
                                                  : (meta ? bool_member(*meta, "supports_tool_call") : std::nullopt);
        e.tools_verified = d ? d->tools_verified : std::nullopt;
        if (d) {
            // The usable window is the smaller of the real and the recommended one, or whichever
            // is known. With 131072 and 98304, context_window becomes 98304 while
            // raw_context_window keeps 131072.
            std::optional<std::uint64_t> raw = d->context_window, rec = d->recommended_client_window, ctx;
            if (raw && rec) ctx = std::min(*raw, *rec);
            else ctx = raw ? raw : rec;
            // Derived windows are capped for use but not in the raw value: 2,000,000 gives a
            // context_window of 1,000,000 and a raw_context_window of 2,000,000.
            if (ctx && d->derived) ctx = std::min<std::uint64_t>(*ctx, 1'000'000);
            e.context_window = fit32(ctx);
            e.raw_context_window = fit32(raw);
            if (d->max_output_tokens && *d->max_output_tokens != 0) e.max_output_tokens = fit32(d->max_output_tokens);
            e.temperature = d->temperature;
            e.min_temperature = d->min_temperature;
            e.derived = d->derived;
            Json probe = Json::object();
            // The endpoint and id are stored beside the profile, so the text itself records which
            // address and model it was obtained for.
            probe["probed_endpoint"] = settings::normalize_openai_compat_endpoint(endpoint);
            probe["probed_model_id"] = id;
            // Parsed again so that the profile is nested as an object and not as a quoted string.
            probe["profile"] = Json::parse(d->profile_json, nullptr, false);
            e.box_profile = probe.dump();
        }
        e.loaded = meta ? bool_member(*meta, "loaded") : std::nullopt;
        out.push_back(std::move(e));
    }
    return out;
}

// True means that the body did hold a list, even an empty one, but no entry could be used. False
// means that the body is not a model list at all. It is meaningful only after parse_model_list has
// returned nothing.
bool classify_empty_model_list(std::string_view body) {
    const Json root = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return false;
    for (const char* name : {"data", "models"}) {
        if (auto it = root.find(name); it != root.end() && it->is_array()) return true;
    }
    return false;
}

// ---------------------------------------------------------------- the request

std::string network_error_message(std::string_view url, std::string_view error_text) {
    std::string out = "网络错误: " + std::string(error_text);
    const std::string_view t = core::trim_unicode_whitespace(url);
    // The hint is added only for plain http to a local network host; https addresses and addresses
    // that cannot be parsed get the bare message.
    const auto shape = core::parse_url_shape(t);
    if (shape && shape->scheme == "http" && core::is_local_network_host(shape->host)) {
        out += " ";
        out += kLocalNetworkHint;
    }
    return out;
}

// Returns the body of a 2xx answer unparsed and maps everything else to an error kind. An endpoint
// that yields no URL fails before a client is built.
std::expected<std::string, ModelListError> fetch_model_list(std::string_view endpoint,
                                                            std::optional<std::string_view> key,
                                                            const ModelListRequestOptions& options) {
    const std::string url = settings::models_endpoint_url(endpoint);
    if (url.empty()) return std::unexpected(ModelListError{});
    auto builder = core::http_client_builder_for_url(url);
    // The key is never sent on to another host.
    builder.timeout(options.timeout).redirect(core::RedirectPolicy::same_origin());
    auto client = builder.build();
    if (!client) {
        ModelListError e;
        e.kind = ModelListError::Kind::Client;
        e.detail = client.error().text();
        return std::unexpected(std::move(e));
    }
    core::HttpRequest request = core::HttpRequest::get(url);
    request.header("Accept", "application/json");
    if (key) {
        // A blank key sends no Authorization header at all, so servers that need no key can still
        // answer.
        const std::string k = core::trim_copy(*key);
        if (!k.empty()) request.header("Authorization", "Bearer " + k);
    }
    auto response = client->send(request, core::CancelToken::never());
    // Done before the response is looked at, so the error returns below are covered too. The
    // request has lost its header values after this and must not be sent again.
    for (auto& [name, value] : request.headers) wipe_secret_string(value);
    if (!response) {
        ModelListError e;
        e.kind = ModelListError::Kind::Network;
        e.network_kind = std::string(core::http_error_kind(response.error()));
        e.detail = "网络错误: " + response.error().text();
        e.local_network = core::url_host_is_local_network(endpoint);
        return std::unexpected(std::move(e));
    }
    // Checked before the general range test, which would otherwise report these as plain HTTP
    // errors without the advice about the key.
    if (response->status == 401 || response->status == 403) {
        return std::unexpected(ModelListError::of(ModelListError::Kind::Unauthorized));
    }
    if (response->status < 200 || response->status > 299) {
        ModelListError e;
        e.kind = ModelListError::Kind::Http;
        e.status = response->status;
        e.body_excerpt = std::string(core::prefix_scalars(response->body, 200));
        return std::unexpected(std::move(e));
    }
    // The body is a member of the response, so it would be copied without the explicit move.
    return std::move(response->body);
}

// A successful result is never empty: a list without usable entries becomes an error, so callers
// can treat success as something to store.
std::expected<std::vector<settings::AgentModelEntry>, ModelListError> probe_model_list(
    std::string_view endpoint, std::optional<std::string_view> key, const ModelListRequestOptions& options) {
    auto body = fetch_model_list(endpoint, key, options);
    if (!body) return std::unexpected(std::move(body.error()));
    auto models = parse_model_list(*body, endpoint);
    if (models.empty()) {
        return std::unexpected(ModelListError::of(classify_empty_model_list(*body) ? ModelListError::Kind::NoChatModels
                                                                                  : ModelListError::Kind::NotModelList));
    }
    return models;
}

Json agent_model_entries_json(const std::vector<settings::AgentModelEntry>& entries) {
    Json out = Json::array();
    // Missing values are written as null, so every entry has the same set of keys.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    // JSON cannot express infinity or NaN, so such temperatures become null as well.
    auto opt_float = [](const std::optional<float>& v) {
        return v && std::isfinite(*v) ? Json(static_cast<double>(*v)) : Json(nullptr);
    };
    for (const auto& e : entries) {
        Json j = Json::object();
        j["id"] = e.id;
        j["name"] = e.name;
        j["reasoning"] = opt(e.reasoning);
        j["thinking_levels"] = e.thinking_levels;
        j["thinking_levels_declared"] = e.thinking_levels_declared;
        j["input_modalities"] = e.input_modalities;
        // This is a string holding JSON text, so a reader has to parse it once more.
        j["box_profile"] = opt(e.box_profile);
        j["display_name"] = opt(e.display_name);
        j["context_window"] = opt(e.context_window);
        j["raw_context_window"] = opt(e.raw_context_window);
        j["max_output_tokens"] = opt(e.max_output_tokens);
        j["supports_tools"] = opt(e.supports_tools);
        j["tools_verified"] = opt(e.tools_verified);
        j["derived"] = e.derived;
        j["loaded"] = opt(e.loaded);
        j["temperature"] = opt_float(e.temperature);
        j["min_temperature"] = opt_float(e.min_temperature);
        out.push_back(std::move(j));
    }
    return out;
}

// ---------------------------------------------------------------- profiles

std::optional<settings::CustomLlmProfile> find_custom_profile(const settings::Settings& s, std::string_view id) {
    const std::string wanted = core::trim_copy(id);
    // The active profile is taken from the live settings fields and not from the saved list, so a
    // saved copy under the same id is passed over.
    if (wanted == settings::custom_llm_active_id_or_default(s)) return settings::snapshot_active_custom_profile(s);
    for (const auto& p : s.custom_llm_saved) {
        if (p.id == wanted) return p;
    }
    return std::nullopt;
}

// The counterpart of find_custom_profile: the active profile goes into the live fields, others
// replace their saved entry. An id found in neither place leaves the settings unchanged.
void store_custom_profile(settings::Settings& s, const settings::CustomLlmProfile& profile) {
    if (profile.id == settings::custom_llm_active_id_or_default(s)) {
        // Without an explicit id the active one is a default. The reset keeps it that way, so
        // storing a profile does not turn the default into a recorded choice.
        const bool had_id = s.custom_llm_active_id.has_value();
        settings::apply_custom_profile(s, profile);
        if (!had_id) s.custom_llm_active_id.reset();
        return;
    }
    for (auto& p : s.custom_llm_saved) {
        if (p.id == profile.id) {
            p = profile;
            return;
        }
    }
}

// ---------------------------------------------------------------- the refresh

void merge_refreshed_models(settings::Settings& s, const std::vector<ModelDirectoryRefreshItem>& items) {
    const std::string active_id = settings::custom_llm_active_id_or_default(s);
    for (const auto& item : items) {
        // A failed or empty answer never erases a list.
        if (item.failed || item.models.empty()) continue;
        if (item.profile_id == active_id) {
            // The endpoint may have been edited while the probe ran. A list from the old address
            // would then describe the wrong server, so it is dropped.
            if (same_openai_compat_endpoint(s.custom_llm_endpoint.value_or(""), item.endpoint)) {
                s.custom_llm_models = item.models;
            }
            // The active profile's list goes only into the live fields, even if the saved list
            // holds the same id.
            continue;
        }
        for (auto& saved : s.custom_llm_saved) {
            if (saved.id != item.profile_id) continue;
            if (same_openai_compat_endpoint(saved.endpoint.value_or(""), item.endpoint)) saved.models = item.models;
            break;
        }
    }
    // Emptied on every merge, whether or not an item was applied.
    s.agent_model_hidden.clear();
}

std::expected<void, std::string> apply_model_directory_refresh(const std::vector<ModelDirectoryRefreshItem>& items) {
    // Read afresh under the lock, so what the lawyer saved meanwhile stays.
    auto guard = settings::lock_settings_write();
    // The guard lives until the function returns, so reading, merging and saving happen under one
    // hold of the lock. Saving the settings loaded before the probes would undo changes made in
    // between.
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto current = settings::read_settings_file();
    if (!current) return std::unexpected(std::move(current.error()));
    merge_refreshed_models(*current, items);
    if (auto saved = settings::save_typed_v5_settings(*current, true, true); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return {};
}

// Probes each eligible profile in turn and returns one channel report for each. A failed probe
// becomes a report with ok set to false and does not stop the others; only a failure to load or
// save the settings fails the call.
std::expected<Json, std::string> refresh_agent_model_directory(const CustomModelSecretLease& lease,
                                                               const ModelListRequestOptions& options) {
    auto loaded = settings::load_settings();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // This snapshot only decides what to probe and fills the reports. The merge works on settings
    // read afresh.
    const settings::Settings& s = *loaded;
    const std::string active_id = settings::custom_llm_active_id_or_default(s);
    std::vector<ModelDirectoryRefreshItem> items;
    Json channels = Json::array();
    for (const auto& [id, name] : settings::list_custom_model_profiles(s)) {
        auto profile = find_custom_profile(s, id);
        if (!profile) continue;
        const std::string endpoint = core::trim_copy(profile->endpoint.value_or(""));
        if (endpoint.empty()) continue;
        // A profile is probed if it was verified once, already has models, or is the active one
        // while the custom backend is in use. Half-filled drafts are thus left alone.
        const bool eligible = !core::trim_copy(profile->verified_at.value_or("")).empty() || !profile->models.empty() ||
                              (id == active_id && settings::effective_cloud_llm_backend(s) == "custom");
        if (!eligible) continue;

        std::optional<std::string> key;
        if (lease) {
            auto leased = lease(id);
            // A failed lease does not end the probe, since the endpoint may answer without a key.
            // Only the error class is logged, not the error text.
            if (leased) {
                key = std::move(*leased);
            } else {
                base::append_diagnostic_log_line("[agent-models] refresh_lease_unavailable error_type=" +
                                                 std::string(base::classify_error_class(leased.error())));
            }
        }
        // A blank key has to count as none, or used_key would be true and the advice to enter a
        // key would be missing after a 401.
        if (key && core::trim_copy(*key).empty()) {
            wipe_secret_string(*key);
            key.reset();
        }
        // The view points into key, so the key may be wiped only after the probe has returned.
        auto models = probe_model_list(endpoint, key ? std::optional<std::string_view>(*key) : std::nullopt, options);
        const bool used_key = key.has_value();
        if (key) wipe_secret_string(*key);
        Json channel = Json::object();
        channel["profile_id"] = id;
        channel["provider_name"] = name;
        if (models) {
            channel["ok"] = true;
            channel["model_count"] = models->size();
            channel["message"] = "已更新，共 " + std::to_string(models->size()) + " 个模型";
            // The models are moved away here, so their count has to be read before this line.
            items.push_back({id, endpoint, false, std::move(*models)});
        } else {
            std::string message = model_list_refresh_text(models.error());
            if (!used_key && models.error().kind == ModelListError::Kind::Unauthorized) {
                message += "这条还没有已验证的密钥，请先到「设置 → AI」给它填密钥并验证一次。";
            }
            // The merge skips failed items, but recording them still makes the list non-empty, so
            // the merge below runs.
            items.push_back({id, endpoint, true, {}});
            channel["ok"] = false;
            // The stored list survives a failure, so the report gives its size and not 0.
            channel["model_count"] = profile->models.size();
            channel["message"] = std::move(message);
        }
        channels.push_back(std::move(channel));
    }

    // With nothing probed the settings file is not touched. If the save fails, the caller gets
    // that error in place of the channel reports.
    if (!items.empty()) {
        if (auto applied = apply_model_directory_refresh(items); !applied) return std::unexpected(applied.error());
    }
    Json out = Json::object();
    out["channels"] = std::move(channels);
    return out;
}

}  // namespace qm::credentials
