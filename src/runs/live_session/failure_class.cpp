// The one stable class of a failed turn: a snake_case reason code for the
// diagnostic log and the failed run's diagnostic event. Pure functions of
// their inputs.
#include <charconv>

#include <fmt/format.h>

#include "agent/agent_store/run_events.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"
#include "runs/live_session/failure_class.h"
#include "runs/live_session/live_session.h"

namespace qm::live_session {
namespace {

// Turns the error of a failed turn into a stable reason code, advice for the user, a log line and
// a diagnostic event. classify_run_failure branches on the error's kind: provider rejections are
// judged by status and code, failed operations by phrases found in their text.
// classify_run_failure_with_details adds the tool and the first reason for the tool failure fuse,
// and build_run_failure_event turns that into an event. The event and the log line both take the
// code's text from run_failure_class_name. The phrases must stay equal to the wording of the
// messages they look for, or a failure becomes unclassified.
bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// N is deduced from the array, so a phrase can be added to a list without keeping a count.
// Matching is by substring and case-sensitive.
template <std::size_t N>
bool has_any(std::string_view text, const std::string_view (&needles)[N]) {
    for (auto n : needles)
        if (has(text, n)) return true;
    return false;
}

// Unlike std::isdigit, this is defined for negative char values, which UTF-8 bytes can have, and
// does not depend on the locale.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Some "os error " followed by exactly the digits 5 or 13.
bool has_access_denied_os_error(std::string_view text) {
    constexpr std::string_view marker = "os error ";
    // A number that does not fit does not end the search: a text with "os error 2" and later "os
    // error 13" still gives true.
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        std::size_t b = at + marker.size(), e = b;
        while (e < text.size() && ascii_digit(text[e])) ++e;
        // All the digits are taken before comparing, so "os error 50" is read as 50 and not
        // mistaken for 5.
        const auto digits = text.substr(b, e - b);
        if (digits == "5" || digits == "13") return true;
    }
    return false;
}

// Only a fully parsed zero after the first marker counts as a zero exit. A missing marker, no
// digits, a number too large for 64 bits and a negative code such as -1 all give
// SidecarUnexpectedExit.
RunFailureClass classify_sidecar_exit(std::string_view text) {
    constexpr std::string_view marker = "exit code ";
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return RunFailureClass::SidecarUnexpectedExit;
    auto rest = text.substr(at + marker.size());
    std::size_t n = 0;
    while (n < rest.size() && (ascii_digit(rest[n]) || rest[n] == '-')) ++n;
    auto run = rest.substr(0, n);
    if (!run.empty() && run.front() == '+') run.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    // The collected run may hold a minus sign in the middle, where from_chars stops. For "0-1" it
    // reads 0 but leaves end short of the run, so the text does not pass as exit code 0.
    const bool parsed = !run.empty() && ec == std::errc() && end == run.data() + run.size();
    return parsed && value == 0 ? RunFailureClass::SidecarExitZero : RunFailureClass::SidecarUnexpectedExit;
}

// The first matching phrase wins, so the order of the checks is part of the result. A text with
// both "Ru Zezaduv 启动失败" and "拒绝访问" is RuntimeBlockedBySecurity, because that check stands above
// the list for RuntimeUnavailable. A text that matches nothing gives nullopt instead of a guessed
// class.
std::optional<RunFailureClass> classify_operation_text(std::string_view t) {
    using C = RunFailureClass;
    if (has(t, "同一工具连续失败")) return C::ToolFailureFuse;
    if (has(t, "Pi 主路径重复调用保护已停止本轮")) return C::RepeatedToolCallFuse;
    if (has(t, "Pi 主路径稳定性保险丝已停止本轮")) return C::TurnLimitFuse;
    if (has(t, "模型反复检索未写出报告") || has(t, "overview_idle_spin")) return C::OverviewIdleSpin;
    if (has(t, "user_input_request_persist_failed")) return C::UserInputRequestPersistFailed;
    if (has(t, "系统拒绝启动内置 AI 引擎")) return C::RuntimeBlockedBySecurity;
    // Words for denied access count only together with the runtime's name; alone they could come
    // from any file or tool the turn touched.
    if (has(t, "Ru Zezaduv") && (has(t, "拒绝访问") || has(t, "Access is denied") || has(t, "Permission denied") ||
                                 has_access_denied_os_error(t)))
        return C::RuntimeBlockedBySecurity;
    if (has(t, "Provider 首事件超时")) return C::ProviderFirstEventTimeout;
    if (has(t, "同一消息边界已存在 compaction")) return C::DuplicateCompactionBoundary;
    static constexpr std::string_view runtime_down[] = {"握手超时", "Ru Zezaduv catalog 不可用",
                                                        "Ru Zezaduv 健康检查失败", "Ru Zezaduv 启动失败",
                                                        "Ru Zezaduv 连接失败（"};
    if (has_any(t, runtime_down)) return C::RuntimeUnavailable;
    if (has(t, "当前运行模型与 Host 冻结的已验证配置不匹配") ||
        has(t, "Host 冻结的已验证运行凭据已失效或 revision 已变化"))
        return C::RuntimeCredentialStale;
    static constexpr std::string_view session_state[] = {
        "Pi start history revision", "Pi start compaction summary", "Pi start input revision",
        "Pi start operation 必须携带真实", "Pi start 缺少已持久化的当前用户输入",
        "Pi start 当前 projection 尾部不是用户输入", "Material Pi Skill 冻结 binding 无效"};
    if (has_any(t, session_state)) return C::SessionStateInvalid;
    if (has(t, "达到模型输出长度上限")) return C::ModelOutputTruncated;
    if (has(t, "empty_final_response")) return C::EmptyFinalResponse;
    // Stands before the connection phrases, so that "error sending request" with a certificate
    // problem in the same text is classed by the certificate.
    if (has(t, "certificate verification")) return C::ProviderCertificateFailed;
    static constexpr std::string_view connection[] = {"Connection error", "socket connection was closed unexpectedly",
                                                      "error sending request", "Unable to connect"};
    if (has_any(t, connection)) return C::ProviderConnectionFailed;
    // Comes last, so a known cause named in the exit message takes precedence over the exit
    // itself.
    if (has(t, "Pi Sidecar") && has(t, "意外退出")) return classify_sidecar_exit(t);
    return std::nullopt;
}

}  // namespace

// The value matters only for ProviderHttp, where 503 gives provider_http_503. The switch has no
// default, so a compiler that warns about unhandled enumerators can point out a class added
// without a name. The names end up in logs and events, so renaming one changes the recorded code.
std::string run_failure_class_name(RunFailureClass c, std::uint16_t value) {
    switch (c) {
        case RunFailureClass::ProviderHttp: return "provider_http_" + std::to_string(value);
        case RunFailureClass::ProviderQuotaExhausted: return "provider_quota_exhausted";
        case RunFailureClass::RuntimeUnavailable: return "runtime_unavailable";
        case RunFailureClass::ProviderConnectionFailed: return "provider_connection_failed";
        case RunFailureClass::ProviderFirstEventTimeout: return "provider_first_event_timeout";
        case RunFailureClass::ProviderCertificateFailed: return "provider_certificate_failed";
        case RunFailureClass::ModelOutputTruncated: return "model_output_truncated";
        case RunFailureClass::DuplicateCompactionBoundary: return "duplicate_compaction_boundary";
        case RunFailureClass::RunSettlementStalled: return "run_settlement_stalled";
        case RunFailureClass::HostPersistenceFailed: return "host_persistence_failed";
        case RunFailureClass::UserInputRequestPersistFailed: return "user_input_request_persist_failed";
        case RunFailureClass::TurnLimitFuse: return "turn_limit_fuse";
        case RunFailureClass::OverviewIdleSpin: return "overview_idle_spin";
        case RunFailureClass::RepeatedToolCallFuse: return "repeated_tool_call_fuse";
        case RunFailureClass::ToolFailureFuse: return "tool_failure_fuse";
        case RunFailureClass::RuntimeBlockedBySecurity: return "runtime_blocked_by_security";
        case RunFailureClass::RuntimeCredentialStale: return "runtime_credential_stale";
        case RunFailureClass::SessionStateInvalid: return "session_state_invalid";
        case RunFailureClass::EmptyFinalResponse: return "empty_final_response";
        case RunFailureClass::SidecarExitZero: return "sidecar_exit_zero";
        case RunFailureClass::SidecarUnexpectedExit: return "sidecar_unexpected_exit";
    }
    return "unclassified";
}

std::optional<ProviderPlanLimit> classify_provider_plan_code(std::string_view code, ProviderFamily family) {
    auto t = core::trim_unicode_whitespace(code);
    // from_chars accepts no leading plus sign, so one is removed first; " +1308 " is then read as
    // 1308.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be a number that fits 16 bits: "1308x" leaves characters over and 70000
    // is out of range, and both give nullopt.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // For these two families a number never counts as a plan code, even if it equals one below.
    // Unspecified passes and gets every code but 1113, which needs Zhipu.
    if (family == ProviderFamily::ChatGptSubscription || family == ProviderFamily::Other) return std::nullopt;
    using L = ProviderPlanLimit;
    switch (n) {
        case 1113: return family == ProviderFamily::Zhipu ? std::optional(L::BalanceExhausted) : std::nullopt;
        case 1308:
        case 1310: return L::PlanUsageLimit;
        case 1309: return L::PlanExpired;
        case 1311: return L::PlanModelExcluded;
        case 1313: return L::FairUseLimit;
        case 1314:
        case 1315: return L::PlanKeyMismatch;
        default: break;
    }
    if (n >= 1316 && n <= 1321) return L::PlanUsageLimit;
    return std::nullopt;
}

bool is_provider_quota_exhausted(std::uint16_t status, std::string_view code, ProviderFamily family) {
    static constexpr std::string_view words[] = {"insufficient", "quota", "balance", "billing", "credit", "余额", "额度"};
    // The code is lowercased and the words are not, so Latin words in the list must be written in
    // lower case. A substring is enough: "Insufficient_Quota" matches.
    const bool worded = has_any(core::ascii_lower(code), words);
    switch (status) {
        // 402 counts whatever the code says. 400 and 403 have many other causes, so they count
        // only when the code contains one of the words.
        case 402: return true;
        case 400:
        case 403: return worded;
        case 429: {
            if (worded) return true;
            auto limit = classify_provider_plan_code(code, family);
            // A fair-use limit restricts how often requests come and does not mean that the
            // allowance is spent, so it is left out. With 429, code 1308 gives true, while 1313 or
            // an unknown code gives false.
            return limit && *limit != ProviderPlanLimit::FairUseLimit;
        }
        default: return false;
    }
}

// Goes from the narrowest advice to the broadest: plan limit, spent quota, then the bare status. A
// result of nullopt means there is no advice for this status.
std::optional<std::string> provider_error_user_message(std::uint16_t status, std::string_view code,
                                                       ProviderFamily family) {
    using L = ProviderPlanLimit;
    // Must precede the quota check, which also accepts most plan limits with 429 and would answer
    // with the general top-up message. BalanceExhausted is let through on purpose, because for it
    // that message is the right one.
    if (status == 429)
        if (auto limit = classify_provider_plan_code(code, family); limit && *limit != L::BalanceExhausted) {
            switch (*limit) {
                case L::PlanExpired: return std::string("GLM Coding Plan 套餐已到期：请到智谱官网续订套餐后再试，等待不会恢复");
                case L::PlanUsageLimit:
                    return std::string("智谱套餐用量已达上限：等额度重置（智谱控制台可看重置时间）或升级套餐后再试");
                case L::PlanModelExcluded: return std::string("当前智谱套餐不含这个模型：请换成套餐内的模型，或到智谱官网升级套餐");
                case L::FairUseLimit:
                    return std::string("智谱判定使用频率超出公平使用策略：请到智谱控制台「编程套餐总览」申请解除限制");
                case L::PlanKeyMismatch:
                    return std::string("这把智谱 Key 的套餐类型不对或已失效：请到智谱官网换用对应产品的 API Key");
                // Excluded by the condition above; the case is here so that the switch names every
                // limit.
                case L::BalanceExhausted: break;
            }
        }
    if (is_provider_quota_exhausted(status, code, family)) {
        if (family == ProviderFamily::ChatGptSubscription)
            return "ChatGPT 订阅额度已用完：请到 " + std::string(kChatGptUsagePage) + " 查看用量后再试";
        return std::string("账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试");
    }
    // Reached only when quota is ruled out, so 403 can be explained here by rights, model access
    // or region.
    switch (status) {
        case 401: return std::string("API Key 无效或已失效：请到「设置 → AI」重新填写并点验证");
        case 403:
            return std::string("供应商拒绝访问：这把 Key 没有该模型的权限、模型未开通或所在地区受限，请到供应商控制台核对");
        case 404:
            if (core::ascii_lower(code) == "model_not_found")
                return std::string("模型 ID 不存在或已下线：请到「设置 → AI」检查模型名");
            return std::string(
                "接口地址或路径不对，或模型 ID 不存在：请检查接口地址是否填到 /v1 为止，并到「设置 → AI」核对模型名");
        case 426:
            return std::string(
                "模型服务商要求先升级客户端：原样重试不会恢复，请到服务商处确认可用的客户端版本，或换用其他服务商的模型");
        case 429: return std::string("请求过于频繁，供应商临时限流：稍等一两分钟再试；持续出现说明并发或当日额度到顶");
        default: break;
    }
    if (status >= 500 && status <= 599) return std::string("模型供应商服务端暂时不可用：稍后重试即可，不是本机配置问题");
    return std::nullopt;
}

// The number beside the class is the HTTP status for provider rejections and 0 otherwise. Invalid
// input is left unclassified on purpose, as are operation texts without a known phrase.
std::optional<std::pair<RunFailureClass, std::uint16_t>> classify_run_failure(const LiveSessionError& error) {
    using K = LiveSessionError::Kind;
    switch (error.kind) {
        case K::Unavailable: return std::pair{RunFailureClass::RuntimeUnavailable, std::uint16_t{0}};
        case K::InvalidInput: return std::nullopt;
        case K::ProviderRejected:
            // Asked before the range check, since 402 also lies between 400 and 599 and would
            // otherwise become provider_http_402.
            if (is_provider_quota_exhausted(error.status, error.provider_code, ProviderFamily::Unspecified))
                return std::pair{RunFailureClass::ProviderQuotaExhausted, error.status};
            if (error.status >= 400 && error.status <= 599) return std::pair{RunFailureClass::ProviderHttp, error.status};
            return std::nullopt;
        case K::OperationFailed:
            if (auto c = classify_operation_text(error.text_value)) return std::pair{*c, std::uint16_t{0}};
            return std::nullopt;
    }
    return std::nullopt;
}

// Accepts 1 to 160 ASCII letters, digits and the signs - . : _ only. Spaces, slashes and non-ASCII
// text fail, so a piece of free text or a path does not pass as a tool name.
bool is_valid_tool_ref(std::string_view text) {
    if (text != core::trim_unicode_whitespace(text) || text.empty() || text.size() > 160) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '-' || c == '.' ||
                        c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> excerpt_failure_reason(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Cleaning comes before cutting, because a cut could leave half of something the cleaning
    // recognises only as a whole. The trimmed view points into this string, so it must outlive the
    // view.
    const std::string clean = base::sanitize_log_message(text);
    const auto t = core::trim_unicode_whitespace(clean);
    // A text that opens with a brace is taken for structured data, not a readable reason, and
    // gives none.
    if (t.empty() || t.front() == '{') return std::nullopt;
    // The limit is 500 Unicode scalars and not bytes, so no multi-byte character is split. The
    // ellipsis is added on top, and only if something was cut off.
    std::string out(core::prefix_scalars(t, 500));
    if (out.size() < t.size()) out += "…";
    return out;
}

// For "tool=read_file；首次原因：超时" the tool is read_file and the first reason 超时. The two parts are
// looked up independently, so a missing or malformed one leaves the other intact.
ToolFuseDetails parse_tool_fuse_details(std::string_view text) {
    ToolFuseDetails d;
    if (auto at = text.find("tool="); at != std::string_view::npos) {
        auto rest = text.substr(at + 5);
        std::size_t end = 0;
        while (end < rest.size()) {
            if (rest.substr(end).starts_with("；")) break;
            // Moves on by whole characters, because the semicolon and some Unicode whitespace take
            // several bytes and a step by single bytes could land inside a character.
            auto step = core::decode_utf8_at(rest, end);
            if (core::is_unicode_whitespace(step.scalar)) break;
            end += step.length;
        }
        auto ref = core::trim_unicode_whitespace(rest.substr(0, end));
        if (is_valid_tool_ref(ref)) d.tool_ref = std::string(ref);
    }
    constexpr std::string_view marker = "；首次原因：";
    if (auto at = text.find(marker); at != std::string_view::npos)
        d.first_reason = excerpt_failure_reason(text.substr(at + marker.size()));
    return d;
}

std::optional<RunFailureClassification> classify_run_failure_with_details(const LiveSessionError& error) {
    auto c = classify_run_failure(error);
    if (!c) return std::nullopt;
    RunFailureClassification out{c->first, c->second, std::nullopt, std::nullopt};
    // The error's text is parsed only for this fuse; for every other class both detail fields stay
    // empty.
    if (c->first == RunFailureClass::ToolFailureFuse && error.kind == LiveSessionError::Kind::OperationFailed) {
        auto d = parse_tool_fuse_details(error.text_value);
        out.tool_ref = std::move(d.tool_ref);
        out.first_reason = std::move(d.first_reason);
    }
    return out;
}

std::string format_run_failure_log_line(std::string_view run_id,
                                        std::optional<std::pair<RunFailureClass, std::uint16_t>> failure_class,
                                        std::uint64_t elapsed_ms, std::string_view detail) {
    // The detail is cleaned first and then cut to 240 characters. The run appears only as a short
    // digest, so a log line does not reveal the full run id.
    const std::string clean = base::sanitize_log_message(detail);
    std::string shown(core::prefix_scalars(clean, 240));
    if (shown.size() < clean.size()) shown += "…";
    return fmt::format("[run-failure] run_ref={} reason_code={} elapsed_ms={} detail={}", base::short_digest8(run_id),
                       failure_class ? run_failure_class_name(failure_class->first, failure_class->second)
                                     : std::string("unclassified"),
                       elapsed_ms, shown);
}

agent_store::NewRunEvent build_run_failure_event(std::string_view session_id, const RunFailureClassification& c) {
    agent_store::payload::AgentStep step;
    // The class name goes into the step kind, for instance run_failed:provider_http_429.
    step.step_kind = "run_failed:" + run_failure_class_name(c.failure_class, c.value);
    if (c.failure_class == RunFailureClass::ToolFailureFuse) {
        // Both details are checked again, since a caller can fill the classification without going
        // through the parser. A malformed tool name is left out, and the event is still built.
        if (c.tool_ref && is_valid_tool_ref(*c.tool_ref)) step.first_tool = c.tool_ref;
        // A second pass does not shorten the reason further: 500 characters plus the ellipsis are
        // cut to the same 500 and get the ellipsis back, provided that cleaning leaves the text
        // unchanged.
        if (c.first_reason) step.first_reason = excerpt_failure_reason(*c.first_reason);
    }
    agent_store::NewRunEvent e;
    e.payload = std::move(step);
    e.session_id = std::string(session_id);
    e.persistence = agent_store::RunEventPersistence::diagnostic;
    return e;
}

}  // namespace qm::live_session
