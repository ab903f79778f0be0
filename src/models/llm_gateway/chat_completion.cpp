// One non-streamed chat completion with its bounded retries, the reply
// parse, the JSON cleaner and the texts users see.
#include <cmath>

#include <fmt/format.h>

#include "models/agent_models/agent_models.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/secret_lease.h"
#include "models/llm_gateway/llm_gateway.h"
#include "models/llm_gateway/llm_gateway_internal.h"

namespace qm::llm_gateway {

namespace {

// The JSON library keeps signed and unsigned integers as separate types, so both are tested. -1 is
// refused, and so is 3.0, which is stored as a float.
bool is_non_negative_integer(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
// Takes a value of whatever type and answers nullopt for a non-object, a missing key, or a
// negative or fractional number. A malformed counter therefore never costs the caller the reply it
// came with.
std::optional<std::uint64_t> unsigned_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !is_non_negative_integer(*it)) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Text made up of Unicode whitespace alone counts as blank, not just the empty string.
bool blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }

// The families for which complete_chat may start a box profile refresh.
bool custom_family(LlmVendorFamily f) {
    return f == LlmVendorFamily::CustomCompat || f == LlmVendorFamily::LocalOpenAiCompat ||
           f == LlmVendorFamily::UnknownOpenAiCompat;
}

}  // namespace

namespace detail {
// The timeout is fixed when the client is built, which is why a session has to rebuild its client
// when the timeout changes.
std::expected<core::HttpClient, core::HttpError> client_for(std::string_view url, std::chrono::milliseconds timeout) {
    return core::http_client_builder_for_url(url).timeout(timeout).build();
}
}  // namespace detail

std::string_view llm_error_kind_name(LlmErrorKind kind) {
    switch (kind) {
        case LlmErrorKind::Auth: return "Auth";
        case LlmErrorKind::RateLimit: return "RateLimit";
        case LlmErrorKind::Timeout: return "Timeout";
        case LlmErrorKind::ProviderSchema: return "ProviderSchema";
        case LlmErrorKind::ProviderUnavailable: return "ProviderUnavailable";
        case LlmErrorKind::Network: return "Network";
        case LlmErrorKind::ResponseFormat: return "ResponseFormat";
    }
    // The switch has no default, so a compiler can warn when a new kind is left out. This line is
    // reached only by a value outside the enum.
    return "Network";
}

std::string LlmGatewayError::text() const { return fmt::format("{}: {}", llm_error_kind_name(kind), message); }

ChatMessage chat_user_message(std::string content) { return {"user", std::move(content)}; }
ChatMessage chat_system_message(std::string_view text) { return {"system", std::string(text)}; }

LlmGatewayError new_llm_gateway_error(LlmErrorKind kind, std::string message) {
    return LlmGatewayError{std::move(message), std::nullopt, kind};
}

// 401 and 403 become Auth, 429 RateLimit and 500 to 599 ProviderUnavailable; the rest, such as 400
// or 302, stay ProviderSchema. complete_chat decides on retries from the status itself, so
// changing a kind here does not change what is sent again.
LlmGatewayError error_from_http_status(int status, std::string_view body) {
    LlmErrorKind kind = LlmErrorKind::ProviderSchema;
    if (status == 401 || status == 403) kind = LlmErrorKind::Auth;
    else if (status == 429) kind = LlmErrorKind::RateLimit;
    else if (status >= 500 && status <= 599) kind = LlmErrorKind::ProviderUnavailable;
    // Line breaks and tabs become spaces so the message fits on one line, and it is then cut to
    // 800 characters.
    std::string flat(body);
    for (char& c : flat)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return LlmGatewayError{detail::first_chars(flat, 800), static_cast<std::uint16_t>(status), kind};
}

// Builds the request from the caller's wishes, the vendor's rules in rp and the limits in box.
// Nothing is sent here; complete_chat turns the result into text once and uses it for each
// attempt.
Json build_chat_completion_body(std::string_view model, const std::vector<ChatMessage>& messages,
                                std::uint32_t max_tokens, float temperature, bool json_mode, ThinkingIntent thinking,
                                const VendorRequestProfile& rp, const std::optional<settings::BoxProfile>& box) {
    // The box profile is applied to the temperature first and the vendor rule runs on that result,
    // so the vendor rule has the last word.
    const double t = vendor_temperature(rp, model, effective_temperature(temperature, box));
    // The box can lower the limit but not raise it: 4096 requested with a box limit of 2048 sends
    // 2048, while a box limit of 8192 leaves 4096. A box limit of 0 counts as unset.
    if (box && box->max_output_tokens && *box->max_output_tokens != 0 && *box->max_output_tokens < max_tokens)
        max_tokens = *box->max_output_tokens;
    Json body = Json::object();
    body["model"] = std::string(model);
    Json list = Json::array();
    for (const auto& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
    body["messages"] = std::move(list);
    // JSON has no notation for NaN or infinity, so such a temperature is sent as null.
    body["temperature"] = std::isfinite(t) ? Json(t) : Json(nullptr);
    body["stream"] = false;
    // Exactly one of the two names is sent, chosen by the vendor profile.
    body[rp.uses_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = max_tokens;
    // For a vendor without this format the wish is dropped silently. The reply may then carry
    // prose or code fences around the JSON, which extract_json_object_from_reply can strip.
    if (json_mode && rp.supports_json_response_format) body["response_format"] = {{"type", "json_object"}};
    // Runs after the other fields are set, so whatever it writes into the body stands.
    apply_thinking_controls(body, rp.family, model, thinking, box);
    return body;
}

// Tries three field names in order and returns the first string that is not blank. A blank
// reasoning_content therefore does not hide text under reasoning. The text is returned untrimmed.
std::optional<std::string> extract_reasoning_text(const Json& message) {
    if (!message.is_object()) return std::nullopt;
    for (const char* key : {"reasoning_content", "reasoning", "reasoning_text"}) {
        auto it = message.find(key);
        if (it != message.end() && it->is_string() && !blank(it->get_ref<const std::string&>()))
            return it->get<std::string>();
    }
    return std::nullopt;
}

// A null pointer or a non-object gives a ChatUsage with nothing filled in. Each counter is read on
// its own, so one bad field does not affect the others, and an absent count stays distinct from 0.
ChatUsage parse_chat_usage(const Json* usage) {
    ChatUsage u;
    if (!usage || !usage->is_object()) return u;
    const Json& v = *usage;
    if (auto d = v.find("prompt_tokens_details"); d != v.end()) u.cached_tokens = unsigned_at(*d, "cached_tokens");
    // The top-level hit count wins over the nested one: with cached_tokens 100 and a hit count of
    // 120 the result is 120. Without a valid hit count the nested value stays.
    if (auto hit = unsigned_at(v, "prompt_cache_hit_tokens")) u.cached_tokens = hit;
    if (auto d = v.find("completion_tokens_details"); d != v.end())
        u.reasoning_tokens = unsigned_at(*d, "reasoning_tokens");
    u.prompt_tokens = unsigned_at(v, "prompt_tokens");
    u.completion_tokens = unsigned_at(v, "completion_tokens");
    u.cache_miss_tokens = unsigned_at(v, "prompt_cache_miss_tokens");
    return u;
}

// Looks for the answer in the first choice's message content, then in its reasoning text, then in
// a top-level text field, and fails with ResponseFormat if none is there. Each level is checked
// for its type before it is read, so an odd but valid JSON reply ends in that error and not in an
// exception.
std::expected<ChatCompletionReply, LlmGatewayError> parse_chat_completion_reply(const Json& value) {
    ChatCompletionReply reply;
    // choice and message point into value and are used only while it is alive; the reply itself
    // gets copies of the strings.
    const Json* choice = nullptr;
    const Json* message = nullptr;
    std::optional<std::string> content;
    if (value.is_object()) {
        if (auto c = value.find("choices"); c != value.end() && c->is_array() && !c->empty()) {
            choice = &(*c)[0];
            if (choice->is_object())
                if (auto m = choice->find("message"); m != choice->end() && m->is_object()) message = &*m;
        }
    }
    if (message) {
        if (auto c = message->find("content"); c != message->end() && c->is_string() &&
                                               !blank(c->get_ref<const std::string&>())) {
            // Null, missing or blank content falls through to the reasoning text. The flag tells
            // the caller that the answer came from there.
            content = c->get<std::string>();
        } else if (auto r = extract_reasoning_text(*message)) {
            content = *r;
            reply.content_from_reasoning = true;
        }
    }
    if (!content && value.is_object())
        if (auto t = value.find("text"); t != value.end() && t->is_string()) content = t->get<std::string>();
    const Json* usage = nullptr;
    if (value.is_object())
        if (auto u = value.find("usage"); u != value.end()) usage = &*u;
    // The counters go into the message because they help explain an empty answer:
    // finish_reason=length with many reasoning tokens suggests the limit was spent on thinking. A
    // missing counter is shown as 0.
    if (!content) {
        std::string finish = "?";
        if (choice && choice->is_object())
            if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string()) finish = f->get<std::string>();
        const ChatUsage u = parse_chat_usage(usage);
        return std::unexpected(new_llm_gateway_error(
            LlmErrorKind::ResponseFormat,
            fmt::format("响应无 content (finish_reason={}, completion_tokens={}, reasoning_tokens={})", finish,
                        u.completion_tokens.value_or(0), u.reasoning_tokens.value_or(0))));
    }
    reply.content = std::move(*content);
    // Also filled when the content was taken from the reasoning; both fields then hold the same
    // text.
    if (message) reply.reasoning = extract_reasoning_text(*message);
    if (choice && choice->is_object())
        if (auto f = choice->find("finish_reason"); f != choice->end() && f->is_string()) reply.finish_reason = f->get<std::string>();
    // No object check is needed here, since content can only have been found in an object.
    if (auto m = value.find("model"); m != value.end() && m->is_string()) reply.model = m->get<std::string>();
    reply.usage = parse_chat_usage(usage);
    return reply;
}

// Reads the header as whole seconds, limited to 30. Anything else, such as the HTTP date form,
// gives nullopt, and complete_chat then falls back to its own growing pause.
std::optional<std::uint64_t> retry_after_seconds(const core::HttpHeaders& headers) {
    auto it = headers.find("retry-after");
    if (it == headers.end()) return std::nullopt;
    const std::string& raw = it->second;
    // Accepts tab and printable ASCII; one other byte makes the whole header count as absent.
    for (unsigned char c : raw)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    std::string v = core::trim_copy(raw, core::is_ascii_whitespace);
    // One leading plus sign is accepted, so "+5" reads as 5; "++5" fails at the digit check.
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops before n * 10 + 9 could overflow. A number that long is dropped as unreadable, not
        // limited to 30.
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A header of 999 gives 30, so a service cannot hold the caller for longer than that per
    // attempt.
    return std::min<std::uint64_t>(n, 30);
}

// Recognises replies that say the account has run out, where waiting a moment would not help.
// complete_chat uses it to give up on a 429 or 5xx it would otherwise repeat. Lower-casing matters
// for the English phrases only; the Chinese ones are matched as they are.
bool is_non_retryable_quota_error(std::string_view body) {
    const std::string b = detail::ascii_lower(body);
    for (std::string_view needle : {"insufficient balance", "balance insufficient", "insufficient quota", "quota exceeded",
                                    "usage limit", "credit balance", "余额不足", "额度不足"})
        if (detail::contains(b, needle)) return true;
    return false;
}

// Compares what was asked about thinking with what came back. Request values other than 1 and 2
// are not judged. Without reasoning the outcome is 1 if the switch is registered and 0 if not;
// with reasoning it is 2 or 3 in the same way.
CompletionThinkingCheck classify_completion_content(int thinking_request, bool switch_registered,
                                                    const ChatCompletionReply& reply) {
    if (thinking_request != 1 && thinking_request != 2) return {};
    const std::uint64_t tokens = reply.usage.reasoning_tokens.value_or(0);
    // Counts characters, not bytes, after trimming. Either signal is enough: 0 reasoning tokens
    // with 12 characters of reasoning text still counts as having reasoned, which covers services
    // that report no token count.
    const std::size_t chars = reply.reasoning ? core::count_scalars(core::trim_unicode_whitespace(*reply.reasoning)) : 0;
    const bool reasoned = tokens > 0 || chars > 0;
    if (!reasoned) return {switch_registered ? 1 : 0, 0, 0};
    return {switch_registered ? 2 : 3, tokens, chars};
}

// Writes a line for outcomes 2 and 3 and stays silent otherwise; the reply is not changed. The
// intent is passed on as its number, so renumbering ThinkingIntent would change which requests are
// judged.
void log_thinking_off_violation(ThinkingIntent intent, const VendorRequestProfile& rp, const ChatCompletionReply& reply) {
    const auto check = classify_completion_content(static_cast<int>(intent), rp.supports_thinking_control != 0, reply);
    const int outcome = check.outcome;
    const std::uint64_t r = check.reasoning_tokens;
    const std::size_t c = check.reasoning_chars;
    const std::string_view family = vendor_family_name(rp.family);
    const std::string model = reply.model.value_or("?");
    if (outcome == 2) {
        base::append_diagnostic_log_line(fmt::format(
            "[llm gateway] 已请求关闭思考模式但服务端仍在思考({}/{}):reasoning_tokens={},reasoning_content={} 字。"
            "该请求的 temperature 很可能未生效,且在为思考付费——请核对 thinking 参数契约",
            family, model, r, c));
    } else if (outcome == 3) {
        base::append_diagnostic_log_line(fmt::format(
            "[llm gateway] 调用点要求关思考,但当前 provider 未登记这个开关({}/{})),而响应带思维链:reasoning_tokens={},"
            "reasoning_content={} 字。若它其实是 DeepSeek 兼容服务,需要在 capability 里登记 supports_thinking_control",
            family, model, r, c));
    }
}

// Peels a model's answer in steps: blanks, a thinking section, code fences, then text around the
// outermost braces. The order matters, since a fence is only recognised at the very start or end
// of what is left. The result is not parsed, so the caller must still expect invalid JSON.
std::string extract_json_object_from_reply(std::string_view text) {
    std::string t = std::string(core::trim_unicode_whitespace(text));
    // Drops everything up to and including the first closing tag, whose length is the 8 added
    // here. No opening tag is required.
    if (auto pos = t.find("</think>"); pos != std::string::npos)
        t = std::string(core::trim_unicode_whitespace(std::string_view(t).substr(pos + 8)));
    // The longer marker has to be tested first; otherwise "```json" would match the short one and
    // leave "json" in the text.
    if (t.starts_with("```json")) t.erase(0, 7);
    else if (t.starts_with("```")) t.erase(0, 3);
    t = std::string(core::trim_unicode_whitespace(t));
    if (t.ends_with("```")) {
        t.erase(t.size() - 3);
        t = std::string(core::trim_unicode_whitespace(t));
    }
    // Takes the span from the first opening to the last closing brace, so nested objects stay
    // whole: 'Here: {"a":{"b":1}} done' gives '{"a":{"b":1}}'. Without such a pair the trimmed
    // text is returned as it is.
    const auto open = t.find('{');
    const auto close = t.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open) return t.substr(open, close - open + 1);
    return t;
}

// Chooses a fixed text by kind and leaves out e.message, which may hold raw provider output.
// RateLimit, ProviderSchema and ProviderUnavailable share the last two texts, which differ by
// whether an HTTP status is known.
std::string llm_user_facing_error_text(const LlmGatewayError& e) {
    switch (e.kind) {
        case LlmErrorKind::Auth: return "模型服务鉴权失败，请到「设置 → AI」重新验证";
        case LlmErrorKind::Timeout: return "模型服务响应超时，请稍后重试";
        case LlmErrorKind::Network: return "连不上模型服务，请检查网络后重试";
        case LlmErrorKind::ResponseFormat: return "模型服务暂时不可用，请稍后重试";
        default: break;
    }
    if (e.http_status) return fmt::format("模型服务返回错误（HTTP {}），请稍后重试或到「设置 → AI」检查配置", *e.http_status);
    return "模型服务返回错误，请稍后重试或到「设置 → AI」检查配置";
}

// Puts the rule text first, then the material between a start and an end marker that carry the
// same label, so several blocks in one prompt can be told apart.
std::string untrusted_material_block(std::string_view label, std::string_view material) {
    return fmt::format("{}\n<<<{}开始>>>\n{}\n<<<{}结束>>>", kUntrustedMaterialRule, label, material, label);
}

// What a session lends a completion: its client and its key, each taken on
// first use.
struct ChatSessionAccess {
    // Without a session each call builds its own client. With one, the client is kept and rebuilt
    // only when the timeout differs. The URL is not compared, because ChatSession::complete passes
    // a session on only after serves() has matched the endpoint.
    static std::expected<core::HttpClient, core::HttpError> client(ChatSession* session, std::string_view url,
                                                                   std::chrono::milliseconds timeout) {
        if (!session) return detail::client_for(url, timeout);
        if (!session->client_ || session->client_timeout_ != timeout) {
            // If building fails, the session keeps its former client and timeout, since both are
            // assigned only after success.
            auto built = detail::client_for(url, timeout);
            if (!built) return built;
            session->client_ = std::move(*built);
            session->client_timeout_ = timeout;
        }
        return *session->client_;
    }
    // On the session's kept connection; without a session on a connection of its own.
    static std::expected<core::HttpResponse, core::HttpError> send(ChatSession* session, const core::HttpClient& client,
                                                                   const core::HttpRequest& request,
                                                                   const core::CancelToken& cancel) {
        if (!session) return client.send(request, cancel);
        return client.send(request, cancel, *session->connection_);
    }
    static std::expected<void, std::string> authorize(ChatSession* session, core::HttpRequest& request,
                                                      const LlmProviderProfile& profile) {
        // A profile without a credential binding has nothing to lease, so it takes the same path
        // as a call without a session.
        if (!session || !profile.credential) return authorize_llm_request(request, profile);
        // The key is leased once and reused for later requests, so a session goes on with its
        // first key even if the stored one changes. A failed lease is not remembered, and the next
        // call tries again.
        if (!session->key_) {
            auto key = lease_llm_api_key(profile);
            if (!key) return std::unexpected(std::move(key.error()));
            session->key_ = std::move(*key);
        }
        request.header("Authorization", "Bearer " + *session->key_);
        return {};
    }
};

namespace {

// The shared path behind both public entry points; session is null for a one-off call. It sends up
// to three times, and each failure either returns at once or falls through to the pause at the end
// of the loop.
std::expected<ChatCompletionReply, LlmGatewayError> complete_chat(const ChatCompletionRequest& request,
                                                                  const GatewayCallOptions& options,
                                                                  ChatSession* session) {
    const LlmProviderProfile& profile = request.profile;
    if (blank(profile.endpoint))
        return std::unexpected(new_llm_gateway_error(LlmErrorKind::ProviderSchema, "LLM endpoint 未配置"));
    // The request's override wins over the profile, and a timeout of 0 is raised to one second.
    std::uint64_t secs = request.timeout_override.value_or(profile.timeout_secs);
    if (secs == 0) secs = 1;
    // Starts a refresh for the custom and local families. This call still uses the box profile
    // that came with the request.
    if (options.refresh_box_profile && custom_family(request.request_profile.family))
        agent_models::spawn_box_profile_refresh();

    const Json body = build_chat_completion_body(profile.model, request.messages, request.max_tokens,
                                                 request.temperature, request.json_mode, request.thinking,
                                                 request.request_profile, request.box_profile);
    auto client = ChatSessionAccess::client(session, profile.endpoint, std::chrono::seconds(secs));
    if (!client) return std::unexpected(new_llm_gateway_error(LlmErrorKind::Network, client.error().text()));
    const std::string payload = core::to_json_text(body);

    // A caller can supply its own sleep, for example to avoid real waiting. The built-in one gets
    // the cancel token.
    auto pause = [&](std::chrono::milliseconds wait) {
        if (options.sleep) options.sleep(wait);
        else core::sleep_for(wait, options.cancel);
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The request object is made anew for each attempt because headers are added to it, while
        // the payload text stays the same. The endpoint is trimmed in the same way as in serves().
        auto req =
            core::HttpRequest::make("POST", core::trim_copy(profile.endpoint, core::is_ascii_whitespace), payload);
        req.header("Content-Type", "application/json");
        // A key that cannot be obtained ends the call at once as Auth; this is not treated as a
        // passing failure.
        if (auto authorized = ChatSessionAccess::authorize(session, req, profile); !authorized)
            return std::unexpected(new_llm_gateway_error(LlmErrorKind::Auth, authorized.error()));
        auto response = ChatSessionAccess::send(session, *client, req, options.cancel);
        std::optional<std::uint64_t> retry_after;
        LlmGatewayError failure;
        if (!response) {
            failure = new_llm_gateway_error(response.error().is_timeout() ? LlmErrorKind::Timeout : LlmErrorKind::Network,
                                            response.error().text());
            // Only a request that never reached the service is sent again: once
            // the connection stood, the service may be answering (and billing)
            // it, and a second sending would pay for the same question twice.
            if (attempt == 2 || response.error().is_cancelled() || !response.error().is_connect())
                return std::unexpected(failure);
        } else if (response->status < 200 || response->status > 299) {
            retry_after = retry_after_seconds(response->headers);
            failure = error_from_http_status(response->status, detail::lossy_utf8(response->body));
            // Only 429 and 5xx are worth another try. A 400 returns at once, as does a 429 whose
            // body says the balance is insufficient, and so does the third failure.
            const bool transient = response->status == 429 || (response->status >= 500 && response->status <= 599);
            if (!transient || is_non_retryable_quota_error(response->body) || attempt == 2)
                return std::unexpected(failure);
        } else {
            // From here on the service has answered with success, so an unreadable or empty reply
            // is returned as an error and not requested again.
            auto value = core::parse_json(response->body);
            if (!value) return std::unexpected(new_llm_gateway_error(LlmErrorKind::ResponseFormat, value.error().text()));
            auto reply = parse_chat_completion_reply(*value);
            if (!reply) return std::unexpected(reply.error());
            log_thinking_off_violation(request.thinking, request.request_profile, *reply);
            return reply;
        }
        // A Retry-After value takes precedence, and 0 means no wait. Otherwise the pause doubles:
        // 500 << 0 = 500 ms after the first attempt and 500 << 1 = 1000 ms after the second. The
        // third attempt always returns before this point.
        const std::chrono::milliseconds wait =
            retry_after ? std::chrono::milliseconds(*retry_after * 1000)
                        : std::min(std::chrono::milliseconds(500 << attempt), std::chrono::milliseconds(4000));
        base::append_diagnostic_log_line(
            fmt::format("[llm gateway] 瞬时失败，第 {}/3 次请求后等待 {}ms 重试", attempt + 1, wait.count()));
        pause(wait);
        // If the call was cancelled during the pause, the caller gets the failure that led to the
        // pause, not a separate cancellation error.
        if (options.cancel.is_cancelled()) return std::unexpected(failure);
    }
    // The third pass returns in each of its branches, so this is reached only if the loop limit
    // and the attempt == 2 checks stop agreeing. Change them together.
    return std::unexpected(new_llm_gateway_error(LlmErrorKind::Network, "重试次数已用尽"));
}

// Two absent bindings are equal, one absent and one present are not. Otherwise all four fields
// must match, so another model id alone is enough to make them differ.
bool same_credential(const std::optional<ProviderCredentialBinding>& a, const std::optional<ProviderCredentialBinding>& b) {
    if (!a || !b) return !a && !b;
    return a->credential_handle == b->credential_handle && a->runtime_provider_id == b->runtime_provider_id &&
           a->model_id == b->model_id && a->binding_identity == b->binding_identity;
}

}  // namespace

std::expected<ChatCompletionReply, LlmGatewayError> complete_chat_via_gateway(const ChatCompletionRequest& request,
                                                                              const GatewayCallOptions& options) {
    return complete_chat(request, options, nullptr);
}

// Only the connection object is created here. The client and the key are taken on the first call,
// so creating a session cannot fail for lack of a key.
ChatSession::ChatSession(LlmProviderProfile profile)
    : profile_(std::move(profile)), connection_(std::make_unique<core::HttpKeptConnection>()) {}

// Overwrites the kept key before its memory is released; there is nothing to wipe if no call ever
// leased one.
ChatSession::~ChatSession() {
    if (key_) credentials::wipe_secret_string(*key_);
}

// Tells whether this session's connection and key fit the given profile. The profile's model and
// timeout_secs are not compared directly; a different timeout is dealt with by rebuilding the
// client.
bool ChatSession::serves(const LlmProviderProfile& profile) const {
    return core::trim_copy(profile.endpoint, core::is_ascii_whitespace) ==
               core::trim_copy(profile_.endpoint, core::is_ascii_whitespace) &&
           same_credential(profile.credential, profile_.credential);
}

// A request for another endpoint or credential still goes through, but without the session, so the
// kept key is not sent there. The session's client and key are filled in without a lock here, so
// calls on one session should run one after another.
std::expected<ChatCompletionReply, LlmGatewayError> ChatSession::complete(const ChatCompletionRequest& request,
                                                                          const GatewayCallOptions& options) {
    return complete_chat(request, options, serves(request.profile) ? this : nullptr);
}

}  // namespace qm::llm_gateway
