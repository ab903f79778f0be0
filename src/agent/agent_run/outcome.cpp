// Run outcomes: the error values, the provider-code clean-up and
// classification, and the checks that refuse an unusable final reply.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/failure_texts.h"
#include "agent/agent_run/store_ports.h"
#include "agent/agent_run/tool_results.h"
#include "foundation/base/redaction.h"
#include "foundation/base/runtime_trace.h"
#include "foundation/core/utf8.h"

namespace qm::agent_run {
namespace {

using core::ascii_lower;
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
// ASCII only and independent of the locale: bytes of a multi-byte UTF-8 character fail every
// range, so provider codes containing them are refused.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Puts message in as it stands, without redaction; agent_llm_error_user_message is the function
// that cleans this text for display. A cancelled run drops its message.
std::string AgentLlmError::text() const {
    switch (kind) {
        case Kind::RuntimeUnavailable: return "Agent Runtime 不可用:" + message;
        case Kind::Unreachable: return "LLM 不可达:" + message;
        case Kind::ProviderRejected:
            return fmt::format("LLM Provider 拒绝 HTTP {}/{}（retryable={}）：{}", status, code,
                               retryable ? "true" : "false", message);
        case Kind::StreamParse: return "LLM 流式响应解析失败:" + message;
        case Kind::Incomplete: return "回答未完成:" + message;
        case Kind::Cancelled: return "用户取消";
    }
    return message;
}

// Differs from the plain label in two categories only, whose trace spelling has no underscore:
// provider_4xx becomes provider4xx.
std::string_view runtime_failure_category_trace_text(RuntimeFailureCategory c) {
    switch (c) {
        case RuntimeFailureCategory::provider_4xx: return "provider4xx";
        case RuntimeFailureCategory::provider_5xx: return "provider5xx";
        default: return runtime_failure_category_label(c);
    }
}

std::string_view runtime_failure_category_label(RuntimeFailureCategory c) {
    // The enumerator's numeric value is the index, so this order must follow the enum's
    // declaration. A new category needs its label at the same position, since operator[] does no
    // bounds check.
    static constexpr std::array<std::string_view, 18> kLabels = {
        "authentication", "quota", "rate_limit", "model_not_found", "context_limit", "provider_4xx",
        "provider_5xx", "dns", "tls", "timeout", "connection_reset", "runtime_unavailable", "process_exit",
        "protocol", "tool", "cancelled", "execution", "empty_response"};
    return kLabels[static_cast<std::size_t>(c)];
}

// Returns the code unchanged or replaces it whole; it is never trimmed or partly masked. For
// status 429, "rate_limit" is kept, while "rate limit" fails on its space and becomes
// "provider_http_429". An empty code takes the same fallback, so the result is never empty.
std::string sanitize_provider_error_code(std::uint16_t status, std::string_view code) {
    bool ok = !code.empty() && code.size() <= 128 && is_alnum(code.front());
    for (char c : code)
        if (!(is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_')) ok = false;
    // A code passes only if redaction leaves it identical; a partly masked code is not used.
    if (ok && base::redact_secret_tokens(code) != code) ok = false;
    if (ok && base::matches_secret_marker(code)) ok = false;
    if (ok) return std::string(code);
    return fmt::format("provider_http_{}", status);
}

// The status decides first, and the code is read only when the status alone is not telling. Status
// 429 with code "insufficient_quota" is therefore rate_limit, while status 400 with that code is
// quota.
RuntimeFailureCategory classify_provider_error(std::uint16_t status, std::string_view code) {
    if (status == 401 || status == 403) return RuntimeFailureCategory::authentication;
    if (status == 402) return RuntimeFailureCategory::quota;
    if (status == 429) return RuntimeFailureCategory::rate_limit;
    if (status >= 500 && status <= 599) return RuntimeFailureCategory::provider_5xx;
    // Matching runs on the cleaned code, so a refused one turns into "provider_http_400" or the
    // like, matches no word below and ends as provider_4xx.
    const std::string c = ascii_lower(sanitize_provider_error_code(status, code));
    if (contains(c, "quota") || contains(c, "balance") || contains(c, "insufficient_credit"))
        return RuntimeFailureCategory::quota;
    if (contains(c, "model_not_found")) return RuntimeFailureCategory::model_not_found;
    if (contains(c, "context_length") || contains(c, "context_window") || contains(c, "too_many_tokens"))
        return RuntimeFailureCategory::context_limit;
    return RuntimeFailureCategory::provider_4xx;
}

// When a rejection is present its own status and code are classified and the code argument is
// ignored; otherwise that argument is returned unchanged.
std::string failure_category_label(const std::optional<ap::PiProviderRejectionV1>& rejection, std::string_view code) {
    if (rejection)
        return std::string(runtime_failure_category_label(classify_provider_error(rejection->status, rejection->code)));
    return std::string(code);
}

namespace {
// The first rules of the runtime failure classification: enough to tell an
// authentication failure and an unavailable model from the rest.
std::optional<RuntimeFailureCategory> classify_runtime_failure(std::string_view code, std::string_view message) {
    // The earlier rules look at the code alone, since words such as "tool" or "parse" may occur in
    // any message; the later ones also search the message through the joined text. The first match
    // wins, so a code "tool_cancelled" is tool, not cancelled.
    const std::string c = ascii_lower(code);
    const std::string a = ascii_lower(std::string(code) + " " + std::string(message));
    using C = RuntimeFailureCategory;
    if (c == "empty_final_response") return C::empty_response;
    if (contains(c, "process_exit")) return C::process_exit;
    if (contains(c, "protocol") || contains(c, "parse")) return C::protocol;
    if (contains(c, "tool")) return C::tool;
    if (contains(c, "provider_first_event_timeout") || contains(message, "Provider 首事件超时")) return C::timeout;
    // Must stay ahead of the next rule, which takes every remaining runtime_guard code as
    // runtime_unavailable.
    if (contains(c, "runtime_guard") && (contains(message, "超时") || contains(a, "timeout"))) return C::timeout;
    if (contains(c, "spawn") || contains(c, "process_io") || contains(c, "handshake") || contains(c, "runtime_guard"))
        return C::runtime_unavailable;
    if (contains(message, "用户取消") || contains(a, "cancel")) return C::cancelled;
    if (contains(a, "401") || contains(a, "403") || contains(a, "api key") || contains(a, "unauthorized") ||
        contains(a, "forbidden"))
        return C::authentication;
    if (contains(a, "402") || contains(a, "quota") || contains(a, "balance") || contains(a, "insufficient credit"))
        return C::quota;
    if (contains(a, "429") || contains(a, "rate limit")) return C::rate_limit;
    if (contains(a, "model_not_found") || contains(a, "model not found")) return C::model_not_found;
    // No category is a normal result: runtime_error_text then uses its general wording.
    return std::nullopt;
}
}  // namespace

// Only two categories get advice on what to change in the settings, and their texts leave out the
// code. An empty category compares unequal to both, so it falls through to the general text with
// code and message.
std::string runtime_error_text(std::string_view code, std::string_view message) {
    const auto category = classify_runtime_failure(code, message);
    if (category == RuntimeFailureCategory::authentication)
        return fmt::format("Pi Provider 认证失败：{}。请前往「设置 → AI」重新配置凭据后重试。", message);
    if (category == RuntimeFailureCategory::model_not_found)
        return fmt::format("Pi Provider 当前模型不可用：{}。请前往「设置 → AI」重新选择模型后重试。", message);
    return fmt::format("Pi Sidecar {}:{}", code, message);
}

// For a rejection the provider's own message is left out and the code is cleaned; status 400 with
// code "bad key!" shows "HTTP 400/provider_http_400". Other kinds show their full text after log
// sanitizing.
std::string agent_llm_error_user_message(const AgentLlmError& error) {
    if (error.kind == AgentLlmError::Kind::ProviderRejected)
        return fmt::format("LLM Provider 拒绝 HTTP {}/{}（{}）", error.status,
                           sanitize_provider_error_code(error.status, error.code),
                           error.retryable ? "可重试" : "不可重试");
    return base::sanitize_log_message(error.text());
}

std::string verification_error_user_message(const AgentLlmError& error) {
    // Only this exact code skips the clean-up, so what gets printed is a known literal; any other
    // code still goes through agent_llm_error_user_message.
    if (error.kind == AgentLlmError::Kind::ProviderRejected && error.code == "invalid_api_key")
        return fmt::format("LLM Provider 拒绝 HTTP {}/{}（{}）", error.status, error.code,
                           error.retryable ? "可重试" : "不可重试");
    return agent_llm_error_user_message(error);
}

std::optional<ReplyFailure> final_reply_failure(bool allow_empty_reply, std::string_view reply,
                                                std::string_view stop_reason, bool question_pending) {
    // Checked before the exemptions: a reply cut off at the length limit fails even when empty
    // replies are allowed or a question is pending.
    if (stop_reason == "length") return ReplyFailure{"output_length", "Ru Zezaduv 达到模型输出长度上限"};
    if (allow_empty_reply || question_pending) return std::nullopt;
    // A reply of nothing but whitespace, Unicode spaces included, counts as empty.
    if (core::trim_unicode_whitespace(reply).empty())
        return ReplyFailure{"empty_response", "Ru Zezaduv 没有返回可用正文"};
    return std::nullopt;
}

namespace {
// Goes by the tool's name: two exact names, otherwise a prefix. "save_draft" delivers;
// "update_settings" does not, because the update prefix covers only "update_case_".
bool is_delivering_tool(std::string_view name) {
    if (name == "inspect_court_delivery" || name == "enforcement_person_lookup") return true;
    static constexpr std::array<std::string_view, 14> kPrefixes = {
        "save_", "write_", "edit_", "create_", "archive_", "rename_", "copy_",
        "move_", "promote_", "generate_", "submit_", "apply_", "record_", "update_case_"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](auto p) { return name.starts_with(p); });
}
}  // namespace

// Refuses a run that used tools, then stopped normally on a turn with no text and no tool call,
// having delivered nothing. With one successful "read_file" result and such a last turn it fails;
// a successful "save_draft" beside it clears the run.
std::optional<ReplyFailure> empty_final_response_failure(bool allow_empty_reply, std::string_view stop_reason,
                                                         bool question_pending,
                                                         const std::optional<LastTurnFigures>& last_turn,
                                                         const std::vector<RunToolResult>& tool_results) {
    if (allow_empty_reply || stop_reason != "stop" || question_pending) return std::nullopt;
    // Without figures for the last turn nothing can be concluded, so no failure is reported.
    if (!last_turn || last_turn->reply_chars != 0 || last_turn->tool_calls != 0) return std::nullopt;
    if (tool_results.empty()) return std::nullopt;
    // One successful delivery is enough; a failed call to a delivering tool does not count.
    for (const auto& r : tool_results)
        if (r.success && is_delivering_tool(r.tool)) return std::nullopt;
    // classify_runtime_failure compares against this exact code to yield empty_response, so the
    // two strings must change together.
    return ReplyFailure{"empty_final_response",
                        "模型这一轮没有给出回复就结束了，多半是服务商繁忙（empty_final_response）"};
}

// A missing parent and an expanded capability set have fixed texts that drop detail.
std::string DelegationError::text() const {
    switch (kind) {
        case Kind::Database: return "delegation database error:" + detail;
        case Kind::Serialization: return "delegation serialization error:" + detail;
        case Kind::InvalidRequest: return "delegation request invalid:" + detail;
        case Kind::ParentNotFound: return "delegation parent not found";
        case Kind::ExpandsParent: return "delegation capability/skill set expands parent";
        case Kind::RuntimeValidation: return "delegation runtime validation failed:" + detail;
    }
    return detail;
}

}  // namespace qm::agent_run
