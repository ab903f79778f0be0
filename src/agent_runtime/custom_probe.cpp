// The checks of a provider's answer and the capability probe of the user's
// own OpenAI-compatible endpoint, kept in the settings of its profile.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_models/agent_models.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/custom_probe.h"
#include "agent_runtime/launcher.h"
#include "agent_runtime/internal.h"
#include "core/http.h"
#include "core/json.h"
#include "core/time.h"
#include "credentials/model_catalog_refresh.h"
#include "core/utf8.h"
#include "settings/settings_store.h"

namespace qm::agent_runtime {

namespace st = settings;

// Sorts an HTTP status for both requests of the probe. Any 2xx counts as a usable answer, while
// 404 and 405 carry no failure text, because a server without a model list may still serve chat.
// The 401/403 and 429 cases get fixed texts, and the rest quote the start of the body, cut to 200,
// so that a long error page does not fill the message.
ProbeStatus classify_probe_status(int status, std::string_view body) {
    if (status >= 200 && status <= 299) return {true, true, {}};
    if (status == 401 || status == 403) return {false, false, "API Key 无效或已过期"};
    if (status == 404 || status == 405) return {true, false, {}};
    if (status == 429) return {false, false, "LLM Provider 拒绝 HTTP 429/rate_limit（可重试）"};
    return {false, false, fmt::format("HTTP {} · {}", status, core::prefix_scalars(body, 200))};
}

std::string describe_request_error(std::string_view endpoint, std::string_view error_text) {
    return credentials::network_error_message(endpoint, error_text);
}

// Warns only when the endpoint answered and no tool call was seen. An endpoint that was not
// reached gets no warning here, since its failure text already explains the result.
std::optional<std::string> tool_capability_warning(bool reached, bool tools_seen, std::string_view model_id) {
    if (!reached || tools_seen) return std::nullopt;
    return fmt::format(
        "已连通，但这次没探测到工具调用能力。案件分析依赖该能力，用模型 {} 跑可能会失败或效果不佳；仍可以直接试，失败时会给出模型的原始报错。",
        model_id);
}

namespace {

// Both flags start false and are only ever raised, so one matching event anywhere in the stream is
// enough and later events cannot take it back.
struct StreamFindings {
    bool tool_call = false;
    bool usage = false;
};

// What a streamed chat answer showed: a tool call, a usage record.
StreamFindings read_stream(std::string_view body) {
    StreamFindings f;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        // A last line without a newline is still read. For "a\nb", of size 3, the second pass
        // finds no newline, takes end = 3 and sets pos = 4, which ends the loop.
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = core::trim_unicode_whitespace(body.substr(pos, end - pos));
        pos = end + 1;
        // Blank separators and other stream fields are skipped. A body sent as plain JSON without
        // "data:" lines therefore yields no findings.
        if (!line.starts_with("data:")) continue;
        line = core::trim_unicode_whitespace(line.substr(5));
        if (line == "[DONE]") continue;
        // An event that does not parse is passed over instead of ending the scan, so what the
        // other events showed is kept.
        auto event = core::parse_json(line);
        if (!event || !event->is_object()) continue;
        // Read before the choices, because the event that carries the usage may have none and
        // would be left by the check below. A "usage" of null, as sent on ordinary chunks, does
        // not count.
        if (auto u = event->find("usage"); u != event->end() && u->is_object()) f.usage = true;
        auto choices = event->find("choices");
        if (choices == event->end() || !choices->is_array()) continue;
        for (const auto& c : *choices) {
            if (!c.is_object()) continue;
            auto delta = c.find("delta");
            // Falls back to "message" for servers that put a whole message, not an increment, in
            // the event.
            if (delta == c.end() || !delta->is_object()) delta = c.find("message");
            if (delta == c.end() || !delta->is_object()) continue;
            // An empty "tool_calls" array is not a call, so it must not raise the flag.
            if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array() && !calls->empty())
                f.tool_call = true;
        }
    }
    return f;
}

// Builds the same small tool request in two strengths. With strict_and_usage it also asks for the
// strict schema and for usage in the stream; without it those two keys are absent, not false, so
// that a server that rejects unknown keys can accept the request.
Json probe_chat_body(std::string_view model_id, bool strict_and_usage) {
    Json function = {{"name", "quillmark_probe"},
                     {"description", "连通性探测：请调用本工具并传 ok=true。"},
                     {"parameters",
                      {{"type", "object"},
                       {"properties", {{"ok", {{"type", "boolean"}}}}},
                       {"required", {"ok"}},
                       {"additionalProperties", false}}}};
    // Has to be set before the body is built, since that moves `function` away.
    if (strict_and_usage) function["strict"] = true;
    Json body = {{"model", std::string(model_id)},
                 {"messages",
                  {{{"role", "system"}, {"content", "这是一次 QuillMark 接口能力探测。请调用 quillmark_probe 工具。"}},
                   {{"role", "user"}, {"content", "调用 quillmark_probe，参数 ok=true。"}}}},
                 {"tools", {{{"type", "function"}, {"function", std::move(function)}}}},
                 {"stream", true},
                 {"max_tokens", 64}};
    if (strict_and_usage) body["stream_options"] = {{"include_usage", true}};
    return body;
}

}  // namespace

// Asks for the model list first, then tries a chat request. A failed or refused list does not stop
// the probe or set a failure; the chat answer decides that. Nothing is saved here: the result goes
// to persist_custom_probe_result, which checks it against the settings again.
CustomProbeResult probe_custom_llm_capabilities(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view profile_id) {
    CustomProbeResult r;
    r.profile_id = std::string(profile_id);
    // The result keeps the endpoint as entered, only trimmed, while the requests go to the
    // normalized `base`. Saving compares endpoints with same_openai_compat_endpoint, not as raw
    // text.
    r.endpoint = std::string(core::trim_unicode_whitespace(endpoint));
    r.model_id = std::string(core::trim_unicode_whitespace(model_id));
    r.probed_at = core::now_rfc3339();
    const std::string base = st::normalize_openai_compat_endpoint(endpoint);
    if (base.empty()) {
        r.failure = "Ru Zezaduv 的模型 endpoint 为空";
        return r;
    }
    // One client, and so one timeout setting, serves the list request and both chat attempts.
    auto client = core::http_client_builder_for_url(base).timeout(launcher_options().models_list_timeout).build();
    if (!client) {
        r.failure = fmt::format("HTTP 客户端创建失败: {}", client.error().text());
        return r;
    }
    auto send = [&](core::HttpRequest request) {
        // Without a key no Authorization header is sent at all, which suits local servers that
        // need none.
        if (!api_key.empty()) request.header("Authorization", fmt::format("Bearer {}", api_key));
        auto response = client->send(request, core::CancelToken::never());
        // Overwrites the header values of this request copy, the bearer value among them, and so
        // must come after the send.
        for (auto& [name, value] : request.headers) std::fill(value.begin(), value.end(), '\0');
        return response;
    };

    // The model list: the models offered and the served model's profile.
    const std::string models_url = st::models_endpoint_url(base);
    if (auto listed = send(core::HttpRequest::get(models_url).header("Accept", "application/json")); listed) {
        const ProbeStatus status = classify_probe_status(listed->status, listed->body);
        if (status.ok && status.listing_available) {
            r.reached = true;
            // A profile marked as a mismatch sets neither the context window nor the box profile,
            // but the model list below is still collected.
            if (auto derived = st::derive_box_profile_from_models(listed->body, r.model_id); derived && !derived->mismatch) {
                r.context_window = derived->profile.context_window;
                r.box_profile = st::box_profile_probe_to_json(derived->profile, r.endpoint, r.model_id);
            }
            if (auto doc = core::parse_json(listed->body); doc && doc->is_object()) {
                if (auto data = doc->find("data"); data != doc->end() && data->is_array()) {
                    for (const auto& entry : *data) {
                        auto id = st::model_entry_id(entry);
                        if (!id) continue;
                        st::AgentModelEntry m;
                        m.id = *id;
                        m.name = *id;
                        // A window above 32 bits is left unset instead of being cut down:
                        // 4294967296 would turn into 0.
                        if (auto w = st::context_window_from_model_entry(entry); w && *w <= 0xFFFFFFFFULL)
                            m.context_window = static_cast<std::uint32_t>(*w);
                        r.models.push_back(std::move(m));
                    }
                }
            }
        }
    }

    // One streamed request with a tool: tool calling, strict schemas and
    // usage in the stream. An endpoint that refuses the strict schema or
    // the stream options is asked again without them.
    const std::string chat_url = base + "/chat/completions";
    // The full request goes first. If it gets 400 and the plain one then gets 200, tool support is
    // taken from the second stream, and strict schema and stream usage are both false.
    for (bool full : {true, false}) {
        auto request = core::HttpRequest::make("POST", chat_url, core::to_json_text(probe_chat_body(r.model_id, full)));
        request.header("Content-Type", "application/json").header("Accept", "text/event-stream");
        auto answer = send(std::move(request));
        // A request that got no HTTP answer ends the probe at once, since dropping optional keys
        // would not help.
        if (!answer) {
            r.failure = describe_request_error(chat_url, answer.error().text());
            return r;
        }
        if (answer->status >= 200 && answer->status <= 299) {
            r.reached = true;
            // Removes the refusal text that the full attempt may have left.
            r.failure.clear();
            const StreamFindings f = read_stream(answer->body);
            r.supports_tools = f.tool_call;
            // A 2xx alone does not prove strict support, as a server may ignore the key; the tool
            // call must also have arrived on the full attempt.
            r.supports_strict_schema = full && f.tool_call;
            r.supports_stream_usage = full && f.usage;
            return r;
        }
        r.failure = classify_probe_status(answer->status, answer->body).failure;
        // Only 400 and 422 suggest that the request's form was refused. Other statuses, such as
        // 401 or 429, would meet the plain request as well, so they end the probe.
        if (answer->status != 400 && answer->status != 422) return r;
    }
    return r;
}

// Writes a probe into the settings only if they still describe what was probed. The write lock is
// taken before the read and held through the save, so that a change made in between is not
// overwritten.
std::expected<void, std::string> persist_custom_probe_result(const CustomProbeResult& probe) {
    auto guard = st::lock_settings_write();
    if (!guard) return std::unexpected(std::string(st::kSettingsLockPoisoned));
    st::Settings s = QM_TRY(st::read_settings_file());
    // The user may have switched backend, profile, endpoint or model while the probe ran. Each of
    // these four checks then drops the outdated result and reports success, not an error.
    if (st::effective_cloud_llm_backend(s) != "custom") return {};
    if (st::custom_llm_active_id_or_default(s) != probe.profile_id) return {};
    if (!st::same_openai_compat_endpoint(st::custom_llm_endpoint_for(s, "custom"), probe.endpoint)) return {};
    if (st::custom_llm_model_for(s, "custom") != core::trim_unicode_whitespace(probe.model_id)) return {};
    s.custom_llm_supports_tools = probe.supports_tools;
    s.custom_llm_supports_strict_schema = probe.supports_strict_schema;
    s.custom_llm_supports_stream_usage = probe.supports_stream_usage;
    // A missing or oversized window clears the stored one, so that a value from an earlier probe
    // does not outlive it.
    if (probe.context_window && *probe.context_window <= 0xFFFFFFFFULL)
        s.custom_llm_context_window = static_cast<std::uint32_t>(*probe.context_window);
    else
        s.custom_llm_context_window.reset();
    s.custom_llm_capabilities_probed_at = probe.probed_at;
    s.custom_llm_box_profile = probe.box_profile;
    // An empty list, as when the endpoint offers none, keeps the models already stored.
    if (!probe.models.empty()) s.custom_llm_models = probe.models;
    // The whole save, so that the settings document a run reads learns the
    // probe too; the catalogue and the profiles are left as they are.
    return st::save_typed_v5_settings(s, /*skip_catalogue_reconcile=*/true, /*skip_profile_restore=*/true);
}

}  // namespace qm::agent_runtime
