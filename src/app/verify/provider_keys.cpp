/*
 * Checks a typed model provider key by sending one small HTTP request and turning the outcome into
 * ok or a Chinese sentence, and lists the chat models an endpoint offers. Each check trims the
 * key, refuses locally what cannot work, builds the URL and hands the request to send. DeepSeek
 * and MiniMax share a bearer GET, while the OpenAI-compatible check posts a tiny chat. Refusals of
 * these checks go through refuse with the key as typed, because the working copy is wiped before
 * the answer arrives. Listing models takes its own path: fetch the list, translate errors, then
 * filter the ids.
 */
#include "app/verify/provider_keys.h"

#include <nlohmann/json.hpp>

#include "foundation/base/redaction.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "app/verify/provider_verification.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/settings/box_profile.h"

namespace qm::verify {

using Json = nlohmann::ordered_json;

namespace {

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The typed key (as received) never reaches the page.
KeyVerifyResult refuse(std::string_view message, std::string_view typed_key) {
    // Some messages quote the server's body, which may echo the key, so the redaction is applied
    // here once for all refusals, including those with fixed wording.
    return {false, base::redact_and_sanitize_error_text(message, typed_key)};
}

// The cut counts Unicode scalars, not bytes, so a multi-byte character is never split: 300 Chinese
// characters become 200, which is 600 bytes.
std::string excerpt(std::string_view body) { return std::string(core::prefix_scalars(body, 200)); }

// Either response or failure is filled. An HTTP error status such as 500 still counts as a
// response, and the caller judges it.
struct Exchange {
    std::optional<core::HttpResponse> response;
    std::string failure;  // set when nothing was answered
};

// Takes the request by value because it destroys the header values after sending. With local_hint
// a network failure is worded by network_error_message for network_url; otherwise it gets the
// plain prefix.
Exchange send(core::HttpClientBuilder builder, std::chrono::milliseconds timeout, core::HttpRequest request,
              std::string_view network_url, bool local_hint) {
    Exchange out;
    // Redirects are not followed, so the bearer header goes to the requested URL alone and a 3xx
    // reaches the caller as an ordinary status.
    auto client = builder.timeout(timeout).redirect(core::RedirectPolicy::none()).build();
    if (!client) {
        out.failure = "HTTP 客户端创建失败: " + client.error().text();
        return out;
    }
    request.header("Accept", "application/json");
    auto response = client->send(request, core::CancelToken::never());
    // The Authorization value holds the key. Wiping comes after the send, which still needs it,
    // and before the result is looked at, so success and failure are both covered.
    for (auto& [name, value] : request.headers) credentials::wipe_secret_string(value);
    if (!response) {
        out.failure = local_hint ? credentials::network_error_message(network_url, response.error().text())
                                 : "网络错误: " + response.error().text();
        return out;
    }
    out.response = std::move(*response);
    return out;
}

// A missing endpoint and one made only of whitespace both select the fallback.
std::string vendor_base(std::optional<std::string_view> endpoint, std::string_view fallback) {
    std::string base = endpoint ? core::trim_copy(*endpoint) : std::string();
    if (base.empty()) base = std::string(fallback);
    return base;
}

// The suffix must not be empty: every string ends with the empty string, so the loop would not
// stop.
void strip_suffix_repeats(std::string& s, std::string_view suffix) {
    while (s.ends_with(suffix)) s.erase(s.size() - suffix.size());
}

}  // namespace

// The ordered JSON type keeps insertion order, so "ok" is written before "message".
Json key_verify_result_json(const KeyVerifyResult& r) { return Json{{"ok", r.ok}, {"message", r.message}}; }

namespace {

// One GET with the key as a bearer token: 2xx proves it, 401/403 refuse it
// with `refused_text`; the key copy is wiped before the request is sent.
KeyVerifyResult check_key_with_bearer_get(const std::string& url, std::string& key, std::string_view api_key,
                                          const ProviderKeyOptions& options, std::string_view refused_text) {
    auto request = core::HttpRequest::get(url);
    request.header("Authorization", "Bearer " + key);
    // The key is the caller's own string, passed by reference, so the caller must not use it after
    // this call. Redaction below relies on api_key instead.
    credentials::wipe_secret_string(key);
    auto ex = send(core::HttpClientBuilder(), options.vendor_timeout, std::move(request), url, false);
    if (!ex.response) return refuse(ex.failure, api_key);
    const int n = ex.response->status;
    // Only the status counts; the body of a 2xx answer is not read.
    if (n >= 200 && n <= 299) return {true, ""};
    if (n == 401 || n == 403) return refuse(std::string(refused_text), api_key);
    return refuse("HTTP " + std::to_string(n) + " · " + excerpt(ex.response->body), api_key);
}

}  // namespace

KeyVerifyResult verify_deepseek_key(std::string_view api_key, std::optional<std::string_view> endpoint,
                                    const ProviderKeyOptions& options) {
    std::string key = core::trim_copy(api_key);
    if (key.empty()) return refuse("API Key 为空", api_key);
    // The bare prefix "sk-" is long enough to pass, so in that case the provider has to give the
    // verdict.
    if (key.size() < 3 || !key.starts_with(kDeepSeekKeyPrefix)) {
        return refuse("格式不像 DeepSeek API key(应以 " + std::string(kDeepSeekKeyPrefix) + " 开头)", api_key);
    }
    // Slashes are stripped before the path is added, so a base ending in "//" still gives a single
    // slash before user/balance.
    const std::string url = strip_trailing_slashes(vendor_base(endpoint, options.deepseek_base)) + "/user/balance";
    return check_key_with_bearer_get(url, key, api_key, options, "API Key 无效或已过期");
}

std::string minimax_models_url(std::string_view base_text) {
    std::string base(base_text);
    // The order of these steps matters. A trailing slash would hide the suffixes, so it goes
    // first; the chat path goes before "/v1", since it has to be matched whole. For example
    // ".../v1/text/chatcompletion_v2/" loses its slash, then the chat path, and ends as
    // ".../v1/models". The last strip handles a slash that stood before a removed "/v1".
    base = strip_trailing_slashes(std::move(base));
    strip_suffix_repeats(base, "/v1/text/chatcompletion_v2");
    strip_suffix_repeats(base, "/v1");
    base = strip_trailing_slashes(std::move(base));
    return base + "/v1/models";
}

KeyVerifyResult verify_minimax_key(std::string_view api_key, std::optional<std::string_view> endpoint,
                                   const ProviderKeyOptions& options) {
    std::string key = core::trim_copy(api_key);
    if (key.empty()) return refuse("API Key 为空", api_key);
    // The length is taken after trimming: seven bytes are refused without a request, eight are
    // sent.
    if (key.size() < 8) return refuse("API Key 太短", api_key);
    const std::string url = minimax_models_url(vendor_base(endpoint, options.minimax_base));
    return check_key_with_bearer_get(url, key, api_key, options, "API Key 无效或已过期(401/403)");
}

// The order of the checks decides which sentence the user sees when several fields are missing:
// key first, then model, then address.
KeyVerifyResult verify_openai_compat_key(std::string_view api_key, std::string_view endpoint, std::string_view model,
                                         const ProviderKeyOptions& options) {
    std::string key = core::trim_copy(api_key);
    const std::string typed_endpoint = core::trim_copy(endpoint);
    const auto shape = core::parse_url_shape(typed_endpoint);
    // An address that cannot be parsed, or that has another scheme, counts as not local and
    // therefore needs a key.
    const bool local = shape && (shape->scheme == "http" || shape->scheme == "https") &&
                       core::is_local_network_host(shape->host);
    if (key.empty() && !local) return refuse("API Key 为空", api_key);
    const std::string model_id = core::trim_copy(model);
    if (model_id.empty()) return refuse("模型名为空(请在下方填具体型号,如 glm-4.6)", api_key);
    const std::string url = settings::normalize_chat_completions_endpoint(typed_endpoint);
    if (url.empty()) return refuse("接口地址为空", api_key);
    const Json body{{"model", model_id},
                    {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})},
                    {"max_tokens", 16},
                    {"stream", false}};
    auto request = core::HttpRequest::make("POST", url, body.dump());
    request.header("Content-Type", "application/json");
    // Noted before the wipe below because key can no longer tell afterwards, and the 401/403
    // wording depends on it.
    const bool keyed = !key.empty();
    // Without a key the header is left out altogether instead of sending an empty bearer value.
    if (keyed) request.header("Authorization", "Bearer " + key);
    credentials::wipe_secret_string(key);
    // The client and the network hint are chosen from the endpoint as typed, while the request
    // itself goes to the normalized URL.
    auto ex = send(core::http_client_builder_for_url(endpoint), options.compat_timeout, std::move(request), endpoint,
                   true);
    if (!ex.response) return refuse(ex.failure, api_key);
    const int n = ex.response->status;
    if (n >= 200 && n <= 299) return {true, ""};
    if (n == 401 || n == 403) {
        if (keyed) return refuse("API Key 无效或已过期(401/403)", api_key);
        return refuse("接口要求 API Key（401/403）。家里盒子若已关鉴权仍失败，请检查地址；中转站请填 Key。", api_key);
    }
    if (n == 400 || n == 404) {
        return refuse("接口地址或模型名可能不对(" + std::to_string(n) + "),可在设置里修改后重试 · " +
                          excerpt(ex.response->body),
                      api_key);
    }
    return refuse("HTTP " + std::to_string(n) + " · " + excerpt(ex.response->body), api_key);
}

std::expected<std::vector<std::string>, std::string> parse_model_ids(std::string_view body, bool chat_only) {
    Json root;
    try {
        root = Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("模型列表不是 JSON: ") + e.what());
    }
    const Json* list = nullptr;
    if (root.is_object()) {
        // A "data" member that is not an array does not end the search:
        // {"data":"no","models":["m1"]} still yields m1. The pointer refers into root, which lives
        // until the function returns.
        if (auto it = root.find("data"); it != root.end() && it->is_array()) list = &*it;
        else if (auto m = root.find("models"); m != root.end() && m->is_array()) list = &*m;
    }
    if (!list) return std::unexpected(std::string("模型列表缺少 data 数组"));
    std::vector<std::string> ids;
    bool skipped_non_chat = false;
    for (const auto& entry : *list) {
        std::string id;
        if (entry.is_object()) {
            auto it = entry.find("id");
            if (it == entry.end() || !it->is_string()) continue;
            id = core::trim_copy(it->get<std::string>());
        } else if (entry.is_string()) {
            id = core::trim_copy(entry.get<std::string>());
        } else {
            continue;
        }
        // Ids are compared after trimming and the first one keeps its place, so " a ", "b", "a"
        // gives a, b.
        if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        // Bare string entries carry no fields to judge by and are kept even with chat_only.
        if (chat_only && entry.is_object() && !credentials::is_chat_model(entry, id)) {
            skipped_non_chat = true;
            continue;
        }
        ids.push_back(std::move(id));
    }
    if (!ids.empty()) return ids;
    // An empty result has two reasons, and the flag separates a list of other model kinds from a
    // list with nothing usable in it.
    if (skipped_non_chat) return std::unexpected(std::string("接口上只有 OCR / 转写 / 向量等非对话模型，没有可选的对话模型"));
    return std::unexpected(std::string("接口返回了空的模型列表"));
}

namespace {

std::string model_list_error_message(const credentials::ModelListError& e, std::string_view endpoint) {
    using Kind = credentials::ModelListError::Kind;
    switch (e.kind) {
        case Kind::EmptyUrl: return "接口地址为空";
        case Kind::Client: return "HTTP 客户端创建失败: " + e.detail;
        case Kind::Unauthorized: return "接口要求 API Key（401/403）。填好 Key 后会自动列出型号。";
        case Kind::Http: return "HTTP " + std::to_string(e.status) + " · " + e.body_excerpt;
        case Kind::Network: {
            // The detail may already carry the prefix that network_error_message puts in front, so
            // it is removed first to keep it from appearing twice.
            std::string text = e.detail;
            const std::string prefix = "网络错误: ";
            if (text.starts_with(prefix)) text.erase(0, prefix.size());
            return credentials::network_error_message(endpoint, text);
        }
        case Kind::NoChatModels:
        case Kind::NotModelList: return "接口返回的模型列表里没有可用的聊天模型";
    }
    return "接口地址为空";
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_openai_compat_models(std::string_view endpoint,
                                                                              std::optional<std::string_view> api_key) {
    const std::string t = core::trim_copy(endpoint);
    if (t.empty()) return std::unexpected(std::string("请先填写接口地址"));
    // Validation runs before the fetch, so a refused address, such as one with a query, is never
    // contacted.
    if (auto valid = validate_custom_endpoint(t); !valid) return std::unexpected(valid.error());
    auto body = credentials::fetch_model_list(t, api_key);
    if (!body) {
        std::string message = model_list_error_message(body.error(), t);
        // Without a key there is nothing to redact, so the message goes out as it is.
        if (api_key) message = base::redact_and_sanitize_error_text(message, *api_key);
        return std::unexpected(std::move(message));
    }
    return parse_model_ids(*body, true);
}

}  // namespace qm::verify
