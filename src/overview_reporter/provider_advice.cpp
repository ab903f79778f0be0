// One Chinese sentence for a provider's refusal: what is wrong and what to
// do, instead of the provider's raw error.
#include <cstdint>

#include <fmt/format.h>

#include "core/utf8.h"
#include "overview_reporter/overview_reporter.h"

namespace qm::overview_reporter {

namespace {

// The Zhipu GLM service's API hosts.
constexpr std::string_view kZhipuDomains[] = {"bigmodel.cn", "z.ai"};
// Spliced into the message for an exhausted ChatGPT subscription in provider_error_user_message().
constexpr std::string_view kChatGptUsagePage = "https://chatgpt.com/codex/settings/usage";

std::string lower(std::string_view s) { return core::ascii_lower(s); }

std::string url_host(std::string_view url) {
    std::string_view s = core::trim_unicode_whitespace(url);
    if (auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
    // The path and query go first: an '@' or ':' inside them would otherwise be taken for user
    // info or a port by the next two cuts.
    if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
    if (auto p = s.find('@'); p != std::string_view::npos) s = s.substr(p + 1);
    if (auto p = s.find(':'); p != std::string_view::npos) s = s.substr(0, p);
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    while (!s.empty() && (s.back() == ']' || s.back() == '.')) s.remove_suffix(1);
    return lower(s);
}

// Accepts the domain itself and its subdomains. The dot check keeps look-alikes out: in "api.z.ai"
// the character before "z.ai" is '.', in "notz.ai" it is 't', so the latter is refused.
bool host_matches(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

// Reads a provider code as a decimal number from 0 to 65535, with one leading '+' allowed. Textual
// codes such as "model_not_found" give nullopt, which callers take as "not a numbered code".
std::optional<uint16_t> parse_code(std::string_view code) {
    std::string_view s = core::trim_unicode_whitespace(code);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit means v is at most 65535 before the next step, so v * 10 + 9
        // stays far inside 32 bits however long the input is.
        if (v > 0xffff) return std::nullopt;
    }
    return static_cast<uint16_t>(v);
}

// Decides whether a refusal is about money or allowance. 402 says so by itself; 400 and 403 have
// other causes as well and need a keyword in the code; 429 counts with a keyword or a fitting plan
// class.
bool quota_exhausted(uint16_t status, std::string_view code, std::optional<int> plan) {
    const std::string c = lower(code);
    bool keyword = false;
    for (std::string_view k : {"insufficient", "quota", "balance", "billing", "credit", "余额", "额度"})
        keyword = keyword || c.find(k) != std::string::npos;
    if (status == 402) return true;
    if (status == 400 || status == 403) return keyword;
    // Class 4, excessive use frequency, is left out because it is not a matter of balance. For a
    // 429 the caller has already answered classes 1 to 5, so from there only class 0 makes a
    // difference here.
    if (status == 429) return keyword || (plan && (*plan == 0 || *plan == 1 || *plan == 2 || *plan == 3 || *plan == 5));
    return false;
}

}  // namespace

// The id is compared exactly after trimming, case included. The base URL is looked at only for
// "quillmark-custom"; without a usable URL the answer is Unknown rather than Other, and
// classify_zhipu_plan_code() still tries plan codes for Unknown.
ProviderFamily classify_provider_family(const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& custom_base_url) {
    const std::string id = provider_id ? std::string(core::trim_unicode_whitespace(*provider_id)) : std::string();
    if (id.empty()) return ProviderFamily::Unknown;
    if (id == "zai" || id == "zai-coding-cn") return ProviderFamily::Zhipu;
    if (id == "openai-codex") return ProviderFamily::ChatGptSubscription;
    if (id == "quillmark-custom") {
        if (!custom_base_url || core::is_blank(*custom_base_url)) return ProviderFamily::Unknown;
        const std::string host = url_host(*custom_base_url);
        for (auto d : kZhipuDomains)
            if (host_matches(host, d)) return ProviderFamily::Zhipu;
        return ProviderFamily::Other;
    }
    return ProviderFamily::Other;
}

// Maps a numeric code to a class from 0 to 5; classes 1 to 5 are indexes into kClass in
// provider_error_user_message(), so the two must change together. Families known to be something
// else get nullopt, since the same number may mean another thing there.
std::optional<int> classify_zhipu_plan_code(std::string_view code, ProviderFamily family) {
    if (family != ProviderFamily::Zhipu && family != ProviderFamily::Unknown) return std::nullopt;
    const auto v = parse_code(code);
    if (!v) return std::nullopt;
    switch (*v) {
        // Class 0 needs a provider known to be Zhipu; under Unknown the code is left unclassified.
        // It has no sentence in kClass and leads to the balance message instead.
        case 1113: return family == ProviderFamily::Zhipu ? std::optional<int>(0) : std::nullopt;
        case 1308:
        case 1310: return 2;
        case 1309: return 1;
        case 1311: return 3;
        case 1313: return 4;
        case 1314:
        case 1315: return 5;
        default: break;
    }
    if (*v >= 1316 && *v <= 1321) return 2;
    return std::nullopt;
}

// Goes from the most specific answer to the least: plan class, exhausted quota, then the bare
// status. For Zhipu, 429 with "1308" gives class 2 and its sentence. Nullopt means there is no
// advice for this status.
std::optional<std::string> provider_error_user_message(uint16_t status, std::string_view code, ProviderFamily family) {
    const auto plan = classify_zhipu_plan_code(code, family);
    // The guard keeps class 0 away from the empty first entry of kClass, which is there so that
    // class numbers can index the array directly.
    if (status == 429 && plan && *plan >= 1 && *plan <= 5) {
        static constexpr const char* kClass[] = {
            "",
            "GLM Coding Plan 套餐已到期：请到智谱官网续订套餐后再试，等待不会恢复",
            "智谱套餐用量已达上限：等额度重置（智谱控制台可看重置时间）或升级套餐后再试",
            "当前智谱套餐不含这个模型：请换成套餐内的模型，或到智谱官网升级套餐",
            "智谱判定使用频率超出公平使用策略：请到智谱控制台「编程套餐总览」申请解除限制",
            "这把智谱 Key 的套餐类型不对或已失效：请到智谱官网换用对应产品的 API Key",
        };
        return std::string(kClass[*plan]);
    }
    // Has to come before the switch: a 403 or 429 caused by an empty balance would otherwise be
    // reported as missing permission or a temporary rate limit.
    if (quota_exhausted(status, code, plan)) {
        if (family == ProviderFamily::ChatGptSubscription)
            return "ChatGPT 订阅额度已用完：请到 " + std::string(kChatGptUsagePage) + " 查看用量后再试";
        return std::string("账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试");
    }
    switch (status) {
        case 401: return std::string("API Key 无效或已失效：请到「设置 → AI」重新填写并点验证");
        case 403:
            return std::string("供应商拒绝访问：这把 Key 没有该模型的权限、模型未开通或所在地区受限，请到供应商控制台核对");
        case 404:
            if (lower(code) == "model_not_found") return std::string("模型 ID 不存在或已下线：请到「设置 → AI」检查模型名");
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

// Compares codes only, not the message. The process-exit code is the one headless_run_failure()
// sets when the text reports an unexpected sidecar exit.
bool is_transient(const ReporterRunError& e) {
    return e.code == "pi_catalog_unavailable" || e.code == "pi_runtime_provenance_unavailable" ||
           e.code == "case_overview_sidecar_process_exit";
}

// Builds the error of a failed run. Its code depends on how the text begins, its message on the
// markers in the text or on provider advice. A status of 0 or an empty refusal code means no
// advice is looked up.
ReporterRunError headless_run_failure(std::string_view text, uint16_t refusal_status, std::string_view refusal_code,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url) {
    ReporterRunError out{502, "case_overview_headless_session_failed", ""};
    if (text.starts_with("回答未完成:Pi Sidecar 在已有部分输出后意外退出（exit code ") ||
        text.starts_with("回答未完成:Pi Sidecar 在完成前意外退出（exit code "))
        out = ReporterRunError{503, "case_overview_sidecar_process_exit", ""};
    std::optional<std::string> advice;
    if (refusal_status != 0 && !refusal_code.empty())
        if (auto a = provider_error_user_message(refusal_status, refusal_code,
                                                 classify_provider_family(provider_id, custom_base_url)))
            advice = fmt::format("{}（模型供应商返回 HTTP {}）", *a, refusal_status);
    // The two projection outcomes are tested before the advice is used, so a run whose text
    // carries either marker reports that and drops the provider advice.
    if (text.find("case_overview_projection_refill_failed") != std::string_view::npos)
        out.message = fmt::format("vu补填未成功：{}", text);
    else if (text.find("报告已写出，但vu数据没有提交完成") != std::string_view::npos)
        out.message = "报告已写出，但vu数据没有提交完成";
    else
        out.message = fmt::format("案件总览分析未产出可用报告：{}", advice ? *advice : std::string(text));
    return out;
}

// Unpacks an agent error for the overload above. A status and code from an error that is not a
// provider rejection are replaced by 0 and "", which switches the advice off.
ReporterRunError headless_run_failure(const agent_run::AgentLlmError& error,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url) {
    const bool refused = error.kind == agent_run::AgentLlmError::Kind::ProviderRejected;
    return headless_run_failure(error.text(), refused ? error.status : 0, refused ? error.code : std::string(),
                                provider_id, custom_base_url);
}

}  // namespace qm::overview_reporter
