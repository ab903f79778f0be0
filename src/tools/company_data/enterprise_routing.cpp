/*
 * Turns an enterprise tool call into a server, tool and search key, or into a refusal that names
 * where the call stands. Two constant tables drive the choice: a dataset in the first is refused
 * as unavailable, while one in the second or in neither is refused towards yuandian. The chosen
 * server name and the endpoint then form the request URL. When a call fails, its transport error
 * is sorted into a kind, and the kind indexes one table of names, codes and reasons. The failure
 * record is built last, and the key is taken out of the message before it is stored.
 */
#include "tools/company_data/enterprise_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/v5_settings.h"
#include "law/yuandian/yuandian.h"

namespace qm::company_data {
namespace {

using namespace std::string_view_literals;

// Names for the `list` column of both tables, where a bare true or false at the end of a row would
// be hard to read. Routing copies only server and tool from a row, so this flag does not change a
// route.
constexpr bool kList = true;
constexpr bool kOne = false;

// The sizes are compared first because std::equal takes its length from `a` alone and would read
// past the end of a shorter `b`. Only A to Z are folded, so the result does not depend on the
// locale and the bytes of multi-byte UTF-8 characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A fixed set instead of std::isspace, which depends on the locale and is undefined for a negative
// char, as a UTF-8 byte can be.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    // An empty needle is found at every position, the end included, so the loop below would never
    // finish.
    if (needle.empty()) return;
    // The search resumes after the inserted text. With the needle "RED" and the replacement
    // "[REDACTED]", resuming at `at` would find the needle inside the marker again and again.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
        text.replace(at, needle.size(), with);
}

}  // namespace

// ---------------------------------------------------------------- datasets

const std::vector<QccExclusiveDataset>& qcc_exclusive_datasets() {
    // Built once, on first use. The rows are constant and their views point at string literals, so
    // pointers handed out by the find function stay valid. The order matters: the tests compare
    // the rows by index with the legal-data connector's own list, so a new row needs the same
    // place in both.
    static const std::vector<QccExclusiveDataset> rows{
        {"shareholders", "股东信息", "company", "get_shareholder_info", kList},
        {"actual_controller", "实际控制人", "company", "get_actual_controller", kOne},
        {"beneficial_owners", "受益所有人", "company", "get_beneficial_owners", kOne},
        {"key_personnel", "主要人员", "company", "get_key_personnel", kList},
        {"branches", "分支机构", "company", "get_branches", kList},
        {"high_consumption_restriction", "限制高消费", "risk", "get_high_consumption_restriction", kList},
        {"case_filing", "立案信息", "risk", "get_case_filing_info", kList},
        {"terminated_cases", "终本案件", "risk", "get_terminated_cases", kList},
        {"exit_restriction", "限制出境", "risk", "get_exit_restriction", kOne},
        {"judicial_auction", "司法拍卖", "risk", "get_judicial_auction", kList},
        {"bankruptcy_reorganization", "破产重整", "risk", "get_bankruptcy_reorganization", kList},
        {"related_risk_scan", "关联方风险扫描", "risk", "get_company_related_risk_scan", kOne},
        {"chattel_mortgage", "动产抵押", "risk", "get_chattel_mortgage_info", kList},
        {"land_mortgage", "土地抵押", "risk", "get_land_mortgage_info", kList},
        {"ipr_pledge", "知识产权出质", "ipr", "get_ipr_pledge", kList},
        {"financial_data", "财务数据", "company", "get_financial_data", kOne},
        {"recruitment", "招聘信息", "operation", "get_recruitment_info", kList},
        {"taxpayer_qualification", "纳税人资质", "operation", "get_taxpayer_qualification", kOne},
        {"credit_evaluation", "信用评级", "operation", "get_credit_evaluation", kOne},
        {"contact_info", "联系方式", "company", "get_contact_info", kOne},
        {"qualifications", "资质证书", "operation", "get_qualifications", kList},
        {"administrative_license", "行政许可", "operation", "get_administrative_license", kList},
        {"bidding_info", "招投标", "operation", "get_bidding_info", kList},
        {"news_sentiment", "新闻舆情", "operation", "get_news_sentiment", kList},
    };
    return rows;
}

const std::vector<QccDatasetAlias>& qcc_dataset_aliases() {
    // Two names may lead to one tool, as base_info and company_detail do. A name must not also
    // stand in the exclusive table, because routing looks there first and would never reach the
    // alias.
    static const std::vector<QccDatasetAlias> rows{
        {"base_info", "company", "get_company_registration_info", kOne},
        {"company_detail", "company", "get_company_registration_info", kOne},
        {"change_info", "company", "get_change_records", kList},
        {"annual_report", "company", "get_annual_reports", kOne},
        {"out_invest", "company", "get_external_investments", kList},
        {"writ_list", "risk", "get_judicial_documents", kOne},
        {"executions", "risk", "get_dishonest_info", kOne},
        {"executed_person", "risk", "get_judgment_debtor_info", kOne},
        {"court_notice", "risk", "get_court_notice", kOne},
        {"court_session_notice", "risk", "get_hearing_notice", kOne},
        {"frozen_equity", "risk", "get_equity_freeze", kOne},
        {"pledge", "risk", "get_equity_pledge_info", kOne},
        {"guaranty", "risk", "get_guarantee_info", kOne},
        {"punishment", "risk", "get_administrative_penalty", kOne},
        {"abnormal_operation", "risk", "get_business_exception", kOne},
        {"serious_illegal", "risk", "get_serious_violation", kOne},
        {"corporate_tax", "risk", "get_tax_arrears_notice", kOne},
        {"aggregation_summary", "risk", "get_company_risk_scan", kOne},
        {"patent", "ipr", "get_patent_info", kOne},
        {"brand", "ipr", "get_trademark_info", kOne},
        {"soft_right", "ipr", "get_software_copyright_info", kOne},
        {"works_right", "ipr", "get_copyright_work_info", kOne},
        {"icp", "ipr", "get_internet_service_info", kOne},
    };
    return rows;
}

// The match is exact and case-sensitive, so "Shareholders" finds nothing. The pointer refers to
// the static table and is not the caller's to free; null means the dataset is not in it.
const QccExclusiveDataset* find_qcc_exclusive_dataset(std::string_view dataset) {
    for (const auto& row : qcc_exclusive_datasets())
        if (row.dataset == dataset) return &row;
    return nullptr;
}

const QccDatasetAlias* find_qcc_dataset_alias(std::string_view dataset) {
    for (const auto& row : qcc_dataset_aliases())
        if (row.dataset == dataset) return &row;
    return nullptr;
}

// ---------------------------------------------------------------- the connector

connectors::ConnectorManifest qcc_builtin_connector_manifest() {
    using namespace connectors;
    // Both tools declare the same effects, since each sends a request out and needs the credential
    // required by the manifest below.
    auto tool = [](std::string_view id, std::string_view title, std::string_view description, Json schema) {
        return build_free_summary_tool(id, title, description, effect::network_egress | effect::uses_credential,
                                       std::move(schema));
    };
    std::vector<ConnectorTool> tools;
    tools.push_back(tool("enterprise_search", "企查查企业检索",
                         "企查查：按企业名称检索主体（由 Host 路由，不直接暴露给模型）。", yuandian::enterprise_search_schema()));
    // Taking the schemas from yuandian keeps one argument shape for both services, so the same
    // call can go to either without being rewritten.
    tools.push_back(tool("enterprise_dataset", "企查查企业数据",
                         "企查查：按企业名称或统一社会信用代码读取企业某一维度（由 Host 路由，不直接暴露给模型）。",
                         yuandian::enterprise_dataset_schema()));
    return build_builtin_connector_manifest(kQccConnectorId, "企查查企业数据", std::move(tools),
                                            {credential_requirement(kQccCredentialId)}, std::nullopt);
}

// ---------------------------------------------------------------- routing

std::optional<std::string> trimmed_arg(const Json& args, std::string_view key) {
    return core::json_trimmed_text_member(args, key);
}

// A name does not count here, although route_enterprise_tool accepts one as its search key.
bool has_enterprise_anchor(const Json& args) {
    return trimmed_arg(args, "id").has_value() || trimmed_arg(args, "tyshxydm").has_value();
}

namespace {

// Only an integer above 1 counts. A missing page, a fraction, a negative number or a string such
// as "2" is treated as the first page, so the call is still routed.
bool page_beyond_first(const Json& args) {
    if (!args.is_object()) return false;
    auto it = args.find("page");
    if (it == args.end()) return false;
    // Testing for unsigned first keeps a value above the signed 64-bit range from being read as a
    // negative number, which would pass as the first page.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() > 1;
    return false;
}

EnterpriseRouteRefusal refuse(RefusalRoute route, std::string reason) { return {route, std::move(reason)}; }

}  // namespace

// Handles the search tool first, then looks the dataset up in the exclusive table and after that
// in the alias table. Each refusal carries a short reason, and the order of the checks decides
// which one is given when several apply.
EnterpriseRouting route_enterprise_tool(std::string_view tool_name, const Json& args) {
    if (tool_name == "enterprise_search") {
        auto name = trimmed_arg(args, "name");
        if (!name) return refuse(RefusalRoute::yuandian, "no_anchor");
        const auto mode = trimmed_arg(args, "mode");
        EnterpriseRoute r;
        r.server = "company";
        // The mode is compared exactly after trimming: " profile " picks the registration tool,
        // while "Profile" or no mode falls back to the query tool.
        r.tool = (mode && *mode == "profile") ? "get_company_registration_info" : "get_company_by_query";
        r.search_key = std::move(*name);
        return r;
    }
    if (tool_name != "enterprise_dataset") return refuse(RefusalRoute::yuandian, "not_enterprise_tool");
    // A missing or blank dataset matches neither table and ends as no_qcc_mapping.
    const std::string dataset = trimmed_arg(args, "dataset").value_or("");
    // The tyshxydm value wins over the name when both are given; a blank one counts as absent, so
    // the name is then used.
    auto key = trimmed_arg(args, "tyshxydm");
    if (!key) key = trimmed_arg(args, "name");
    // An id is never used as a search key here. It only changes the reason, telling a call that
    // has just an id apart from one that identifies no company at all.
    const bool id_given = trimmed_arg(args, "id").has_value();
    if (const auto* row = find_qcc_exclusive_dataset(dataset)) {
        // Here the key is checked before the page, so a call with page 2 and no key reports the
        // missing key.
        if (!key) return refuse(RefusalRoute::unavailable, id_given ? "yuandian_id_only" : "no_anchor");
        if (page_beyond_first(args)) return refuse(RefusalRoute::unavailable, "page_beyond_first");
        return EnterpriseRoute{std::move(*key), std::string(row->server), std::string(row->tool), true};
    }
    if (const auto* alias = find_qcc_dataset_alias(dataset)) {
        // Here the page is checked first, so page 3 without a key gives page_beyond_first, the
        // reverse of the exclusive branch.
        if (page_beyond_first(args)) return refuse(RefusalRoute::yuandian, "page_beyond_first");
        if (!key) return refuse(RefusalRoute::yuandian, id_given ? "yuandian_id_only" : "no_anchor");
        return EnterpriseRoute{std::move(*key), std::string(alias->server), std::string(alias->tool), false};
    }
    return refuse(RefusalRoute::yuandian, "no_qcc_mapping");
}

// ---------------------------------------------------------------- endpoint

std::string qcc_mcp_endpoint(const settings::V5Settings* settings) {
    if (!settings) return std::string(kQccBuiltinBase);
    // Trailing slashes are dropped because qcc_server_url puts its own slash after the endpoint; a
    // base ending in "/mcp/" would otherwise give "/mcp//company/stream".
    std::string base = settings::endpoint_or(*settings, &settings::V5ServiceEndpoints::qichacha_base_url, kQccBuiltinBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string qcc_server_url(std::string_view endpoint, std::string_view server) {
    return fmt::format("{}/{}/stream", endpoint, server);
}

void qcc_authorization_header(mcp_client::McpHeaders& headers, std::string_view key) {
    std::string_view k = core::trim_unicode_whitespace(key);
    // The scheme is removed only when whitespace follows it, in any letter case. "Bearerabc" is
    // therefore kept whole as a key, and a lone "Bearer" has no seventh character to test, which
    // the size check guards.
    if (k.size() > 6 && ascii_iequal(k.substr(0, 6), "bearer") && is_ascii_space(k[6])) {
        // "Bearer   abc" leaves "   abc" here, and the loop then drops the remaining spaces to
        // give "abc".
        k.remove_prefix(6);
        while (!k.empty() && is_ascii_space(k.front())) k.remove_prefix(1);
    }
    // Assigning through the index replaces an Authorization value already in the map.
    headers["Authorization"] = fmt::format("Bearer {}", k);
}

// ---------------------------------------------------------------- failures

namespace {

struct KindRow {
    std::string_view name, code, reason;
};
constexpr std::string_view kNoResult = "企查查本次没有返回结果（多为网络或服务异常）";
// Row i belongs to the enumerator with value i, so the rows must keep the order of QccErrorKind. A
// new kind needs its row at the same position and a higher count; a row left out at the end would
// compile and yield empty texts.
constexpr KindRow kKinds[kQccErrorKindCount] = {
    {"auth_failed", "qcc_unauthorized", "企查查 Key 无效或已失效"},
    {"credits_exhausted", "qcc_credits_exhausted", "企查查今日积分已用完"},
    {"server_not_enabled", "qcc_server_not_enabled", "企查查未开通这项数据服务"},
    {"rate_limited", "qcc_rate_limited", "企查查请求过于频繁"},
    {"server_error", "qcc_service_unavailable", kNoResult},
    {"network", "qcc_network_failure", kNoResult},
    {"timeout", "qcc_timeout", kNoResult},
    {"rejected", "qcc_provider_rejected", "企查查本次返回异常"},
    {"invalid_response", "qcc_response_invalid", "企查查本次返回异常"},
};

}  // namespace

// This and the next two functions index the table without a range check, so `kind` must be one of
// the declared enumerators.
std::string_view qcc_error_kind_name(QccErrorKind kind) { return kKinds[static_cast<int>(kind)].name; }
std::string_view qcc_error_code(QccErrorKind kind) { return kKinds[static_cast<int>(kind)].code; }
std::string_view qcc_error_reason(QccErrorKind kind) { return kKinds[static_cast<int>(kind)].reason; }

// The reverse of qcc_error_code. It works because the nine codes differ, even where kinds share
// the same reason text.
std::optional<QccErrorKind> qcc_failure_class_from_code(std::string_view code) {
    for (int i = 0; i < kQccErrorKindCount; ++i)
        if (kKinds[i].code == code) return static_cast<QccErrorKind>(i);
    return std::nullopt;
}

bool qcc_error_retryable(QccErrorKind kind) {
    return kind == QccErrorKind::rate_limited || kind == QccErrorKind::server_error ||
           kind == QccErrorKind::network || kind == QccErrorKind::timeout;
}

std::string redact_call_secrets(std::string_view text, std::string_view secret, std::string_view second) {
    std::string out(text);
    for (std::string_view s : {secret, second}) {
        // An empty secret, such as the default second argument, has nothing to hide and is
        // skipped.
        if (s.empty()) continue;
        replace_all(out, s, "[REDACTED]");
        // A secret "Bearer abc" is also searched for as "abc", since a message may quote the key
        // without its scheme. The size check leaves out a secret that is only the prefix.
        if (s.starts_with("Bearer ") && s.size() > 7) replace_all(out, s.substr(7), "[REDACTED]");
    }
    // The secrets are replaced before the cut. Cutting first could split a secret at the limit,
    // and the part left over would no longer match.
    return base::redact_secrets(core::prefix_scalars(out, 2000));
}

QccCallError new_qcc_call_error(QccErrorKind kind, std::optional<std::int64_t> code, std::string_view message,
                                std::string_view key, std::string_view server, std::string_view tool) {
    // The message is left out of the log line, since it is still unredacted at this point. A dash
    // stands for a missing code.
    base::append_diagnostic_log_line(fmt::format("[qcc] call_failed server={} tool={} kind={} code={}", server, tool,
                                                 qcc_error_kind_name(kind),
                                                 code ? std::to_string(*code) : std::string("-")));
    const std::string trimmed(core::trim_unicode_whitespace(key));
    // With an empty key this stays empty too; a bare "Bearer " would otherwise be treated as a
    // secret and replaced wherever the message contains it.
    const std::string bearer = trimmed.empty() ? std::string() : "Bearer " + trimmed;
    return QccCallError{kind, code, redact_call_secrets(message, trimmed, bearer)};
}

// Gives no value when neither the code nor the text settles the kind; the callers below then
// choose their own fallback.
std::optional<QccErrorKind> classify_qcc_error_text(std::optional<std::int64_t> code, std::string_view text);

QccErrorKind classify_mcp_call_error(const mcp_client::McpCallError& error) {
    using E = mcp_client::McpCallError;
    return std::visit(
        [](const auto& e) -> QccErrorKind {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::JsonRpcError>) {
                return classify_qcc_error_text(e.code, e.message).value_or(QccErrorKind::rejected);
            } else if constexpr (std::is_same_v<T, E::HttpStatus>) {
                // These three statuses settle the kind without looking at the body.
                if (e.status == 401 || e.status == 403) return QccErrorKind::auth_failed;
                if (e.status == 402) return QccErrorKind::credits_exhausted;
                // The body is read before the remaining statuses because it can be more exact: a
                // 429 whose body carries code 300012 becomes server_not_enabled, not rate_limited.
                if (auto k = classify_qcc_error_text(std::nullopt, e.body)) return *k;
                if (e.status == 429) return QccErrorKind::rate_limited;
                if (e.status >= 500 && e.status <= 599) return QccErrorKind::server_error;
                return QccErrorKind::rejected;
            } else if constexpr (std::is_same_v<T, E::TransportError>) {
                return QccErrorKind::network;
            } else if constexpr (std::is_same_v<T, E::DeadlinePassed>) {
                return QccErrorKind::timeout;
            } else {
                // Takes each remaining alternative, including BadReply, so a new error type added
                // to the variant would land here silently.
                return QccErrorKind::invalid_response;
            }
        },
        error.value);
}

QccCallError qcc_call_error_from_mcp(const mcp_client::McpCallError& error, std::string_view key,
                                     std::string_view server, std::string_view tool) {
    using E = mcp_client::McpCallError;
    // The variant holds one alternative at a time, so at most one of the two assignments runs.
    // Transport errors and deadlines leave the code empty.
    std::optional<std::int64_t> code;
    if (const auto* rpc = std::get_if<E::JsonRpcError>(&error.value)) code = rpc->code;
    if (const auto* http = std::get_if<E::HttpStatus>(&error.value)) code = http->status;
    return new_qcc_call_error(classify_mcp_call_error(error), code, error.text(), key, server, tool);
}

std::string qcc_verification_message(const QccCallError& error) {
    // The code brings its own brackets, so a failure without one leaves no empty pair in the
    // sentence.
    const std::string c = error.code ? fmt::format("（{}）", *error.code) : std::string();
    switch (error.kind) {
        case QccErrorKind::auth_failed: return fmt::format("企查查 API Key 无效或已失效{}，请检查后重新填写", c);
        case QccErrorKind::network:
        case QccErrorKind::timeout: return fmt::format("连不上企查查{}，请检查网络后重试", c);
        // The message was redacted when the record was made; here it is only shortened to 200
        // characters for display.
        default: return fmt::format("企查查验证失败{}：{}", c, core::prefix_scalars(error.message, 200));
    }
}

namespace {}  // namespace

std::optional<std::string> mcp_entry_name(const Json& entry) { return core::json_text_member(entry, "name"); }
std::optional<std::string> mcp_entry_text(const Json& entry) { return core::json_text_member(entry, "text"); }

}  // namespace qm::company_data
