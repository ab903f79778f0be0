/*
 * Carries one enterprise request to the service and turns the answer into a receipt or a failure
 * code. execute_qcc_call checks the request, the route and the lease before it sends anything,
 * then looks for a tool error, reads the text content, parses it and hands it to
 * build_qcc_receipt. Failures from the transport and from the tool are both reduced to an error
 * kind, which qcc_connector_error maps to the outcome. The receipt goes into the adapter's store
 * before the data reference is returned. The remaining functions build receipts for refused
 * lookups and manage the exhaustion locks of key slots.
 */
#include "tools/company_data/qcc_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "foundation/base/diagnostic_log.h"
#include "models/connector_calls/projection.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_slots.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::company_data {
namespace {

using connectors::AdapterOutcome;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Wholly an optionally signed decimal integer that fits 64 bits.
std::optional<std::int64_t> integer_text(std::string_view text) {
    std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    std::string_view digits = t;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // One sign at most is accepted: "-" has no digits left and "+-5" still has a sign among them,
    // so both give nullopt.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars reads a leading minus but not a plus, so " +0 " must reach it as "0".
    std::string s(t.front() == '+' ? t.substr(1) : t);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Digits alone do not prove the range: a number beyond 64 bits sets ec here and counts as no
    // integer.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Floats are refused even when whole, so 0.0 is not a zero count. Strings go through integer_text,
// so "0" is.
std::optional<std::int64_t> json_integer(const Json& value) {
    // is_number_integer is also true for unsigned values, so these are set apart and checked
    // against INT64_MAX before the cast could turn them negative.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (value.is_string()) return integer_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// The first of the two keys that reads as an integer decides alone. With "x" and " +0 " the second
// makes the element empty; with 3 and 0 the first keeps it.
bool counts_as_empty(const Json& element) {
    if (!element.is_object()) return false;
    for (const char* key : {"条目数", "本维度条目数"}) {
        auto it = element.find(key);
        if (it == element.end()) continue;
        if (auto n = json_integer(*it)) return *n == 0;
    }
    return false;
}

// Looks one level deep only: an array nested inside another object does not count.
bool has_non_empty_array(const Json& payload) {
    if (!payload.is_object()) return false;
    return std::any_of(payload.begin(), payload.end(), [](const Json& v) { return v.is_array() && !v.empty(); });
}

Json unavailable(std::string_view reason_code, std::string_view fallback_reason, std::string_view reason,
                 std::string_view guidance) {
    return Json{{"fallback_reason", std::string(fallback_reason)},
                {"guidance", std::string(guidance)},
                {"provider", "qcc"},
                {"reason", std::string(reason)},
                {"reason_code", std::string(reason_code)},
                {"status", "unavailable"},
                {"yuandian_unavailable", true}};
}

}  // namespace

// ---------------------------------------------------------------- reading answers

std::optional<QccFailureClass> classify_qcc_error_text(std::optional<std::int64_t> code, std::string_view text) {
    // The code and the text are both searched, because the code may be absent while the message
    // still names it. An empty optional equals no number, so the comparisons need no check of
    // their own.
    if (code == 200001 || contains(text, "200001") || contains(text, "身份凭证")) return QccErrorKind::auth_failed;
    // Must come before the credit test: 300012 also lies within 300000..300999 and would otherwise
    // be reported as exhausted credits.
    if (code == 300012 || contains(text, "300012")) return QccErrorKind::server_not_enabled;
    const std::string lower = ascii_lower(text);
    if (code == 300008 || contains(text, "300008") || (code && *code >= 300000 && *code <= 300999) ||
        contains(text, "积分") || contains(text, "余额") || contains(lower, "credit") || contains(lower, "quota"))
        return QccErrorKind::credits_exhausted;
    return std::nullopt;
}

// The first key present decides, even when its value is unusable:
// {"code":null,"error_code":200001} gives nullopt, while {"code":"200001"} gives 200001.
std::optional<std::int64_t> qcc_error_code_of(std::string_view text) {
    auto parsed = core::parse_json(core::trim_unicode_whitespace(text));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    for (const char* key : {"code", "error_code", "errorCode"}) {
        auto it = parsed->find(key);
        if (it == parsed->end()) continue;
        if (it->is_number_integer()) return json_integer(*it);
        if (it->is_string()) return integer_text(it->get_ref<const std::string&>());
        return std::nullopt;
    }
    return std::nullopt;
}

std::string mcp_content_text(const Json& result) {
    if (!result.is_object()) return {};
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return {};
    std::string out;
    // A flag rather than out.empty(), so an empty first text keeps its line: "" and "a" join to
    // "\na". Entries without text add no line feed.
    bool first = true;
    for (const Json& entry : *content) {
        auto text = mcp_entry_text(entry);
        if (!text) continue;
        if (!first) out += '\n';
        out += *text;
        first = false;
    }
    return out;
}

// An empty string and nullopt differ here: an error without any text is still an error, and
// execute_qcc_call treats it as one.
std::optional<std::string> mcp_tool_error_text(const Json& result) {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find("isError");
    if (it == result.end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
    return mcp_content_text(result);
}

// Parsing ignores surrounding whitespace, but the fallback keeps the text untrimmed. A JSON array
// is no object and is wrapped as text too.
Json parse_qcc_payload(std::string_view text) {
    auto parsed = core::parse_json(core::trim_unicode_whitespace(text));
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return Json{{"文本", std::string(text)}};
}

QccEntityMatch qcc_entity_match(const Json& payload) {
    if (!payload.is_object()) return QccEntityMatch::resolved;
    // The key's presence is enough, whatever its value; {"无匹配项":null} is a miss.
    if (payload.contains("无匹配项")) return QccEntityMatch::no_match;
    auto it = payload.find("匹配结果");
    if (it != payload.end() && it->is_string()) {
        const auto t = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
        if (t == "无匹配项") return QccEntityMatch::no_match;
        if (t == "多候选") return QccEntityMatch::several;
    }
    return QccEntityMatch::resolved;
}

Json build_qcc_receipt(Json payload, bool zero_records_flag) {
    // Read before the payload is reshaped: {"匹配结果":"无匹配项"} has one key and is folded into list_key
    // and list below, where the match could no longer be found.
    const QccEntityMatch match = qcc_entity_match(payload);
    if (payload.is_object()) {
        std::uint64_t omitted = 0;
        for (auto& [key, value] : payload.items()) {
            if (!value.is_array()) continue;
            // Rebuilds each top-level array without its zero-count elements. The key stays even
            // when the array ends up empty, so the reader still sees which list was asked for.
            Json kept = Json::array();
            for (auto& element : value) {
                if (counts_as_empty(element)) {
                    ++omitted;
                    continue;
                }
                kept.push_back(std::move(element));
            }
            value = std::move(kept);
        }
        // Added before the size test, so a lone list that lost elements has two keys and is not
        // folded: {"立案":[{"条目数":0}]} becomes {"立案":[],"无记录因子已省略":1}.
        if (omitted > 0) payload["无记录因子已省略"] = omitted;
        if (payload.size() == 1 && payload.begin().key() != "list") {
            // Key and value are taken out first, because assigning payload destroys the object
            // they live in.
            std::string key = payload.begin().key();
            Json value = std::move(payload.begin().value());
            payload = Json{{"list_key", key}, {"list", std::move(value)}};
        }
    }
    Json receipt = {{"code", 200}, {"source", "qcc"}};
    // An unresolved company goes first: claiming no public records about a company that was never
    // identified would mislead. The zero note is tested on the filtered payload, so a list holding
    // nothing but zero counts earns it.
    if (match != QccEntityMatch::resolved) {
        receipt["entity_unresolved"] = true;
        receipt["guidance"] =
            "企查查没能唯一确定这家企业（无匹配项或多候选）。请先用 enterprise_search（mode=candidates）取得候选；"
            "多候选时把候选完整列给用户选择，不要自动挑第一个、不要自己补全名称；拿到完整登记名或 18 位统一社会信用代码后再查。";
    } else if (zero_records_flag && !has_non_empty_array(payload)) {
        receipt["qcc_note"] = "企查查 0 条：可表述为「未发现公开记录」，不要写成没有风险";
    }
    receipt["data"] = std::move(payload);
    return receipt;
}

bool qcc_zero_records_flag(const Json& arguments) {
    const auto dataset = trimmed_arg(arguments, "dataset");
    if (!dataset) return false;
    // The exclusive datasets are asked first; the aliases count only when that finds no row.
    if (const auto* row = find_qcc_exclusive_dataset(*dataset)) return row->list;
    if (const auto* alias = find_qcc_dataset_alias(*dataset)) return alias->list;
    return false;
}

// ---------------------------------------------------------------- receipts

Json qcc_failure_receipt(QccFailureClass failure, std::string_view guidance) {
    return unavailable(qcc_error_code(failure), qcc_error_kind_name(failure), qcc_error_reason(failure), guidance);
}

// Any reason other than the two tested here gets the missing-anchor code, while fallback_reason
// still carries the reason as passed.
Json qcc_only_unavailable_receipt(std::string_view reason) {
    constexpr std::string_view kAnchorGuidance =
        "请先用 enterprise_search（mode=candidates）取得完整登记名或 18 位统一社会信用代码（多候选时让用户选），"
        "再用 name 或 tyshxydm 调用本工具；拿不到就把这一维度列入「本次未核验」。";
    if (reason == "yuandian_id_only")
        return unavailable("qcc_only_yuandian_id_only", reason,
                           "该维度仅企查查提供，而企查查只认完整登记名或 18 位统一社会信用代码，不认元典企业 id",
                           kAnchorGuidance);
    if (reason == "page_beyond_first")
        return unavailable("qcc_only_page_beyond_first", reason, "该维度仅企查查提供，不支持翻页（一次最多返回前 30 条）",
                           "请直接使用第一次查询回执里的结果，并如实说明只核到前 30 条；不要再调用本工具翻页。");
    return unavailable("qcc_only_no_anchor", reason,
                       "缺少主体：需要 name（完整登记名）或 tyshxydm（18 位统一社会信用代码）", kAnchorGuidance);
}

Json qcc_not_configured_receipt() {
    return unavailable("qcc_only_not_configured", "qcc_not_configured", "没有可用的企查查 Key，该维度仅企查查提供",
                       "这条未核到：该维度仅企查查提供，没有元典可替代，而软件里还没有可用的企查查 Key（用户可在「设置 → "
                       "外部服务」添加）。请在结论里把依赖这次查询的内容列入「本次未核验」；不要重复调用同一查询，也不要改用元典。");
}

std::string receipt_text(const Json& receipt) { return core::canonical_json_text(receipt); }

// ---------------------------------------------------------------- slot locks

core::SystemTime lock_qcc_slot(std::string_view slot, std::int64_t revision, const core::Clock& clock) {
    return credentials::mark_qcc_slot_exhausted(slot, revision, clock);
}

bool is_qcc_slot_locked(std::string_view slot, std::int64_t revision, const core::Clock& clock) {
    return credentials::is_slot_exhausted(kQccCredentialId, slot, revision, clock);
}

// Takes no revision, unlike locking and asking, which name both the slot and the revision.
void clear_qcc_slot_locks(std::string_view slot) { credentials::forget_slot_exhaustion(kQccCredentialId, slot); }

core::SystemTime next_qcc_credit_reset(core::SystemTime now) {
    using namespace std::chrono_literals;
    // 02:00 at UTC+8 is 18:00 UTC of the day before.
    const auto shifted = now + 8h;
    // The day is cut in shifted time, then moved back. For 17:59 UTC on 1 January the shifted day
    // is 2 January, and its 02:00 is 18:00 UTC on 1 January.
    const auto day = std::chrono::floor<std::chrono::days>(shifted);
    const auto today_two = day + 2h - 8h;
    // The result is strictly later than now: exactly at the reset, the next one is 24 hours away.
    return now < today_two ? today_two : today_two + 24h;
}

// ---------------------------------------------------------------- the adapter

AdapterOutcome qcc_connector_error(QccFailureClass failure) {
    const std::string code(qcc_error_code(failure));
    // The codes are constants of the table: a bad one is a fault of this program.
    if (!connector_calls::validate_provider_result_field(code))
        throw core::LocatedError("static qcc connector error code is valid");
    if (failure == QccErrorKind::rate_limited) return connectors::adapter_rate_limited(code);
    return connectors::adapter_failed(code, qcc_error_retryable(failure));
}

AdapterOutcome execute_qcc_call(const QccExecutionRequest& request, credentials::SecretLease* lease,
                                const std::optional<credentials::SecretLeaseBinding>& presented, const QccAdapter& adapter,
                                const core::CancelToken& cancel) {
    using connectors::adapter_failed;
    // Everything down to the opened lease is checked before any traffic, and a derived write is
    // refused before its arguments are even routed.
    if (request.derived_write) return adapter_failed("qcc_write_capability_forbidden", false);
    auto routed = route_enterprise_tool(request.tool_name, request.arguments);
    auto* route = std::get_if<EnterpriseRoute>(&routed);
    if (!route) return qcc_connector_error(QccErrorKind::rejected);
    if (!lease) return adapter_failed("qcc_secret_lease_required", false);
    // The binding must name this service's credential before the lease is tried with it.
    if (!presented || presented->provider_or_connector_id != kQccCredentialId)
        return adapter_failed("qcc_secret_lease_invalid", false);
    auto secret = credentials::validate_secret_lease(*lease, *presented,
                                                     adapter.clock ? *adapter.clock : core::system_clock_instance());
    // Two layers: the outer one says whether the lease opened, the inner one whether its secret
    // could be had as text.
    if (!secret) return adapter_failed("qcc_secret_lease_invalid", false);
    if (!*secret) return adapter_failed("qcc_secret_utf8_invalid", false);
    std::string key = std::move(**secret);

    mcp_client::McpHeaders headers;
    qcc_authorization_header(headers, key);
    // Just the routed tool and the search key go out; the agent's own arguments are not forwarded.
    const Json params = {{"name", route->tool}, {"arguments", {{"searchKey", route->search_key}}}};
    // Trimmed, since an echo from the service would not carry the blanks around the stored key.
    const std::vector<std::string> secrets{std::string(core::trim_unicode_whitespace(key)), headers["Authorization"]};
    auto answer = mcp_client::call_mcp_once(qcc_server_url(adapter.endpoint, route->server), "tools/call", params,
                                            headers, secrets, cancel, adapter.call_limit);
    // Wipes key through its reference capture, so it has to be the last use of the key. The error
    // is made first because it still takes the key as an argument.
    auto failed = [&](QccErrorKind kind, std::optional<std::int64_t> code, std::string_view message) {
        (void)new_qcc_call_error(kind, code, message, key, route->server, route->tool);
        credentials::wipe_secret_string(key);
        return qcc_connector_error(kind);
    };
    if (!answer) {
        QccCallError e = qcc_call_error_from_mcp(answer.error(), key, route->server, route->tool);
        credentials::wipe_secret_string(key);
        return qcc_connector_error(e.kind);
    }
    // A tool error arrives inside a successful answer. Without this test its text would be built
    // into a receipt as if it were company data.
    if (auto error_text = mcp_tool_error_text(*answer)) {
        const auto code = qcc_error_code_of(*error_text);
        return failed(classify_qcc_error_text(code, *error_text).value_or(QccErrorKind::rejected), code, *error_text);
    }
    const std::string text = mcp_content_text(*answer);
    // Blank text would otherwise be wrapped as a payload and, for a list dataset, be reported as
    // zero records.
    if (core::is_blank(text)) return failed(QccErrorKind::invalid_response, std::nullopt, "企查查返回了空内容");
    credentials::wipe_secret_string(key);

    const Json receipt = build_qcc_receipt(parse_qcc_payload(text), qcc_zero_records_flag(request.arguments));
    if (!adapter.results) return connectors::adapter_failed(std::string(kQccResultStorePoisoned), false);
    adapter.results->put(request.invocation_id, receipt_text(receipt));
    std::string data_ref = "qcc." + core::new_uuid_v4();
    if (!connector_calls::validate_data_ref(data_ref)) return adapter_failed("qcc_data_ref_invalid", false);
    return connectors::AdapterSuccess{std::move(data_ref)};
}

}  // namespace qm::company_data
