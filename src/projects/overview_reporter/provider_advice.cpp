// One Chinese sentence for a provider's refusal: what is wrong and what to
// do, instead of the provider's raw error.
#include <cstdint>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "agent/agent_run/steering.h"
#include "runs/live_session/failure_class.h"
#include "projects/overview_reporter/provider_advice.h"
#include "projects/overview_reporter/reporter_model.h"

namespace qm::overview_reporter {

namespace {

// The Zhipu GLM service's API hosts.
constexpr std::string_view kZhipuDomains[] = {"bigmodel.cn", "z.ai"};

std::string lower(std::string_view s) { return core::ascii_lower(s); }

std::string url_host(std::string_view url) {
    std::string_view s = core::trim_unicode_whitespace(url);
    if (auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
    // The path, query and fragment go before the '@' search, so an '@' inside a path is not taken
    // for the end of userinfo.
    if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
    // Userinfo goes before the port: in "user:pw@host:443" the first ':' belongs to the userinfo,
    // and cutting there would leave "user".
    if (auto p = s.find('@'); p != std::string_view::npos) s = s.substr(p + 1);
    if (auto p = s.find(':'); p != std::string_view::npos) s = s.substr(0, p);
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ']' || s.back() == '.')) s.remove_suffix(1);
    return lower(s);
}

// Matches the domain itself or a subdomain on a label boundary. "open.bigmodel.cn" has 16
// characters and "bigmodel.cn" 11, so index 16 - 11 - 1 = 4 must be the dot, and it is; "notz.ai"
// fails against "z.ai" because index 2 is 't'. The size test comes first and keeps the subtraction
// from wrapping below zero.
bool host_matches(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// Translates by name, so the two enums need not share an order. Unknown leaves the switch and
// becomes Unspecified.
live_session::ProviderFamily live_family(ProviderFamily family) {
    switch (family) {
        case ProviderFamily::Zhipu: return live_session::ProviderFamily::Zhipu;
        case ProviderFamily::ChatGptSubscription: return live_session::ProviderFamily::ChatGptSubscription;
        case ProviderFamily::Other: return live_session::ProviderFamily::Other;
        case ProviderFamily::Unknown: break;
    }
    return live_session::ProviderFamily::Unspecified;
}

}  // namespace

ProviderFamily classify_provider_family(const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& custom_base_url) {
    const std::string id = provider_id ? std::string(core::trim_unicode_whitespace(*provider_id)) : std::string();
    if (id.empty()) return ProviderFamily::Unknown;
    if (id == "zai" || id == "zai-coding-cn") return ProviderFamily::Zhipu;
    if (id == "openai-codex") return ProviderFamily::ChatGptSubscription;
    // Only this id has its base URL examined, since a user-defined endpoint can point at a Zhipu
    // host. Without a URL the family stays Unknown; with any other host it is Other.
    if (id == "quillmark-custom") {
        if (!custom_base_url || core::is_blank(*custom_base_url)) return ProviderFamily::Unknown;
        const std::string host = url_host(*custom_base_url);
        for (auto d : kZhipuDomains)
            if (host_matches(host, d)) return ProviderFamily::Zhipu;
        return ProviderFamily::Other;
    }
    return ProviderFamily::Other;
}

// The plan classes are numbered as the refusal advice has always counted
// them: 0 balance, 1 expired, 2 usage limit, 3 model excluded, 4 fair use,
// 5 key mismatch.
std::optional<int> classify_zhipu_plan_code(std::string_view code, ProviderFamily family) {
    using L = live_session::ProviderPlanLimit;
    const auto limit = live_session::classify_provider_plan_code(code, live_family(family));
    if (!limit) return std::nullopt;
    // The numbers are spelled out case by case, so reordering the live_session enum cannot shift
    // them.
    switch (*limit) {
        case L::BalanceExhausted: return 0;
        case L::PlanExpired: return 1;
        case L::PlanUsageLimit: return 2;
        case L::PlanModelExcluded: return 3;
        case L::FairUseLimit: return 4;
        case L::PlanKeyMismatch: return 5;
    }
    return std::nullopt;
}

std::optional<std::string> provider_error_user_message(uint16_t status, std::string_view code, ProviderFamily family) {
    return live_session::provider_error_user_message(status, code, live_family(family));
}

// Goes by the error code, not the HTTP status. The last code is the one headless_run_failure sets
// for a runtime that exited, so both spellings must change together.
bool is_transient(const ReporterRunError& e) {
    return e.code == "pi_catalog_unavailable" || e.code == "pi_runtime_provenance_unavailable" ||
           e.code == "case_overview_sidecar_process_exit";
}

// The message of a failed run that the board's own failures decide: the
// refill round's exit gate and the report-written guard arrive only as words
// in the run's text (a refill gate failure may reach here from the runtime's
// side), so they are told by those words.
namespace {
std::optional<std::string> board_failure_message(std::string_view text) {
    // Tested first, so a text holding both markers is told as a refill failure. The whole text is
    // kept here, while the next case returns only the fixed sentence.
    if (text.find(kRefillFailedCode) != std::string_view::npos) return fmt::format("看板补填未成功：{}", text);
    if (text.find(agent_run::kProjectionNotSubmittedText) != std::string_view::npos)
        return std::string(agent_run::kProjectionNotSubmittedText);
    return std::nullopt;
}
}  // namespace

// Status and code depend only on runtime_exited; the message is chosen separately, in the order
// board failure, provider advice, raw text.
ReporterRunError headless_run_failure(std::string_view text, bool runtime_exited, uint16_t refusal_status,
                                      std::string_view refusal_code, const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url) {
    ReporterRunError out{502, "case_overview_headless_session_failed", ""};
    if (runtime_exited) out = ReporterRunError{503, "case_overview_sidecar_process_exit", ""};
    std::optional<std::string> advice;
    // Both a status and a code are needed before advice is sought. When advice exists for a 429,
    // the message carries it with "HTTP 429" appended; otherwise the raw text is used.
    if (refusal_status != 0 && !refusal_code.empty())
        if (auto a = provider_error_user_message(refusal_status, refusal_code,
                                                 classify_provider_family(provider_id, custom_base_url)))
            advice = fmt::format("{}（模型供应商返回 HTTP {}）", *a, refusal_status);
    if (auto board = board_failure_message(text))
        out.message = std::move(*board);
    else
        out.message = fmt::format("案件总览分析未产出可用报告：{}", advice ? *advice : std::string(text));
    return out;
}

ReporterRunError headless_run_failure(const agent_run::AgentLlmError& error,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url) {
    // Only a provider rejection passes its status and code on. Other kinds send 0 and an empty
    // code, which skips the advice branch.
    const bool refused = error.kind == agent_run::AgentLlmError::Kind::ProviderRejected;
    return headless_run_failure(error.text(), error.runtime_exited, refused ? error.status : 0,
                                refused ? error.code : std::string(), provider_id, custom_base_url);
}

}  // namespace qm::overview_reporter
