/*
 * Turns the text a connector answered for one capability into a receipt of identity matches,
 * candidates and findings, or into a failure with a code and a message.
 * classify_connector_response drives this: it parses the text, turns answers that report a refusal
 * or an outage into failures, collects the enterprises found anywhere in the JSON and then fills
 * the receipt as the capability demands. An enterprise search may also be answered by a plain text
 * report, which is read for a credit code and a heading. Each entry carries a source reference
 * holding the hash of the answer. Receipts are also written as JSON and read back, and reading
 * refuses the whole receipt if one part has the wrong shape.
 */
#include "enforcement/execution_leads/lead_receipts.h"

#include <array>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::execution_leads {

namespace {

using core::Json;

// An absent text becomes null, so the member is still written; read_opt takes null as absent when
// the receipt is read back.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The first listed member whose value is a text with something left after
// trimming; the trimmed text.
std::optional<std::string> member_text(const Json& object, std::initializer_list<std::string_view> names) {
    return core::json_first_trimmed_text_member(object, names, core::is_unicode_whitespace, core::JsonBlank::skipped);
}
// The order of the names is their precedence: with a blank "name" and a filled "企业名称" the latter
// is taken.
std::optional<std::string> entity_name(const Json& o) {
    return member_text(o, {"name", "enterpriseName", "企业名称", "公司名称", "名称"});
}
// Only texts count, so an enterprise whose "id" is a number has no id here unless a later name
// holds a text, and is then known by its credit code.
std::optional<std::string> entity_id(const Json& o) {
    return member_text(o, {"id", "eid", "enterpriseId", "企业id", "企业ID"});
}
std::optional<std::string> entity_credit_code(const Json& o) {
    return member_text(o, {"unifiedSocialCreditCode", "creditCode", "socialCreditCode", "uscc", "credit_code",
                           "tyshxydm", "统一社会信用代码"});
}
std::optional<std::string> entity_address(const Json& o) {
    return member_text(o, {"registeredAddress", "regLocation", "registered_address", "address", "注册地址", "地址"});
}

// Compact text with object members in ascending byte order of their names,
// non-ASCII characters as they are.
std::string sorted_compact(const Json& value) {
    // Parsing into nlohmann::json, whose objects are sorted maps, is what orders the names. The
    // replace handler matters because dump would otherwise throw on invalid UTF-8. Non-ASCII
    // characters stay unescaped, which lets the callers search the result for Chinese labels as
    // plain bytes.
    return nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).dump();
}

// Depth first, pre-order; an object is tested itself before its members,
// which are visited in ascending byte order of their names.
void collect_entities(const Json& value, std::vector<const Json*>& out) {
    if (value.is_array()) {
        for (const auto& e : value) collect_entities(e, out);
    } else if (value.is_object()) {
        // An enterprise needs a name and either an id or a credit code.
        // classify_connector_response relies on this when it dereferences the name without a
        // check. The pointers refer into the given value, which must outlive the list and stay
        // unchanged.
        if (entity_name(value) && (entity_id(value) || entity_credit_code(value))) out.push_back(&value);
        // The names are sorted separately because the value may keep its members in another order.
        // The order has effects: the caller keeps only the first 32 enterprises, and the first of
        // several with the same key wins.
        std::vector<std::string> names;
        for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) collect_entities(value.at(n), out);
    }
}

struct SignalLabel {
    std::string_view label, code;
};
// A label counts wherever it occurs in the enterprise's text, as a member name or within a value.
// The codes are added to a candidate in the order of this table.
constexpr std::array<SignalLabel, 9> kSignals = {{{"股权冻结", "equity_freeze"},
                                                  {"股权出质", "equity_pledge"},
                                                  {"法定代表人", "legal_representative"},
                                                  {"对外投资", "recent_outbound_investment"},
                                                  {"减资", "recent_capital_reduction"},
                                                  {"中标", "tender_award_receivable"},
                                                  {"担保", "guarantee"},
                                                  {"原告", "winning_claim_receivable"},
                                                  {"持股", "direct_shareholding"}}};

// All codes of kSignals are listed here too, so a candidate with at least one signal found by
// label is in the high band. The array size must match the entries: a larger size would leave
// empty texts at the end, and an empty code would then count as known.
constexpr std::array<std::string_view, 19> kKnownSignals = {
    "direct_shareholding", "control", "legal_representative", "senior_management", "same_controller",
    "recent_equity_transfer", "recent_capital_reduction", "recent_legal_representative_change",
    "recent_deregistration_or_abnormality", "recent_outbound_investment", "equity_freeze", "equity_pledge",
    "guarantee", "tender_award_receivable", "operating_revenue", "winning_claim_receivable", "third_party_payment",
    "shared_address_plus_asset_signal", "shared_owner_plus_asset_signal"};

// The array has room for four labels and count says how many are in use. An empty label would be
// found in every text, so the unused place of "direct_lock" must stay outside its count of 3.
struct ChannelLabels {
    std::string_view channel;
    std::array<std::string_view, 4> labels;
    size_t count;
};
// Findings are added in the order of this table, at most one for each channel.
constexpr std::array<ChannelLabels, 4> kChannels = {{{"direct_lock", {"股权冻结", "股权出质", "持股", ""}, 3},
                                                     {"investigation", {"工商变更", "减资", "注销", "经营异常"}, 4},
                                                     {"receivable", {"中标", "原告", "应收", "付款"}, 4},
                                                     {"association", {"对外投资", "关联企业", "股东", "法定代表人"}, 4}}};

constexpr std::string_view kIdentityMatch = "由已确认的企业 ID 查询";
constexpr std::string_view kCompetitionRisk = "尚未核验在先查封、质押、优先权及其他债权人竞合。";

// Expects at least one label, as the sentence would otherwise name no signal; the caller calls it
// only after a hit. The labels 股权冻结 and 持股 give "…待核验信号：股权冻结、持股。".
GatewayFinding channel_finding(std::string_view channel, const std::vector<std::string_view>& labels,
                               const std::string& source) {
    std::string fact = "企业聚合公开记录出现待核验信号：";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i) fact += "、";
        fact += labels[i];
    }
    fact += "。";
    // The values are given by position and nearly all are texts, so two swapped ones would still
    // compile. Their order must follow the fields of GatewayFinding.
    return GatewayFinding{std::string(channel),
                          fact,
                          source,
                          std::string(kIdentityMatch),
                          "medium",
                          "聚合信号不等于法院已查控或财产可立即执行，须补查明细与权属。",
                          std::string(kCompetitionRisk),
                          std::string("按来源补查明细并准备合法调查/协执路径。"),
                          std::nullopt};
}

// Used when the answer has content but none of the channel labels, so that the records are not
// lost without a trace. It is rated "low" and, unlike a channel finding, carries a risk note.
GatewayFinding fallback_finding(const std::string& source) {
    return GatewayFinding{"investigation",
                          "企业聚合 Connector 返回公开记录，但当前结构化字段不足以形成财产结论，需按来源继续核验。",
                          source,
                          std::string(kIdentityMatch),
                          "low",
                          "返回记录尚不能证明权属、价值或可执行状态。",
                          std::string(kCompetitionRisk),
                          std::string("打开来源明细，确认记录类型后再决定调查或协执动作。"),
                          std::string("不得据此表述为已发现可供执行财产。")};
}

// An empty text passes: this checks the type only, not that something is in it.
bool is_text(const Json& j, std::string_view key) {
    auto it = j.find(std::string(key));
    return it != j.end() && it->is_string();
}
// An absent or null member gives no value and is no fault; another type clears ok. The flag is
// never set back to true, so several reads can share it and the caller tests it once after the
// last.
std::optional<std::string> read_opt(const Json& j, std::string_view key, bool& ok) {
    const Json* member = core::json_member(j, key, core::JsonNull::absent);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return member->get<std::string>();
}
// Read only after is_text has passed the member.
std::string text_of(const Json& j, std::string_view key) { return core::json_text_member_or(j, key); }

ExecutionLeadGatewayFailure failure(std::string_view capability, std::string code, std::string message) {
    return ExecutionLeadGatewayFailure{std::string(capability), std::move(code), std::move(message)};
}

}  // namespace

// Absent optional members are left out here, whereas receipt_json writes them as null for
// candidates and findings. read_opt accepts both forms.
Json identity_match_json(const GatewayIdentityMatch& m) {
    Json j = Json::object();
    j["externalEntityId"] = m.external_entity_id;
    j["displayName"] = m.display_name;
    j["identityReference"] = m.identity_reference;
    if (m.credit_code) j["creditCode"] = *m.credit_code;
    if (m.registered_address) j["registeredAddress"] = *m.registered_address;
    return j;
}

Json receipt_json(const ExecutionLeadGatewayReceipt& r) {
    Json j = Json::object();
    j["capability"] = r.capability;
    j["providerId"] = r.provider_id;
    j["observedAt"] = r.observed_at;
    j["sourceReference"] = r.source_reference;
    // The three lists are created before their loops so that an empty one is written as [] and not
    // omitted; receipt_from_json refuses a receipt that lacks one of them.
    j["identityMatches"] = Json::array();
    for (const auto& m : r.identity_matches) j["identityMatches"].push_back(identity_match_json(m));
    j["candidates"] = Json::array();
    for (const auto& c : r.candidates) {
        Json o = Json::object();
        o["identityKey"] = c.identity_key;
        o["displayName"] = c.display_name;
        o["subjectKind"] = c.subject_kind;
        o["externalEntityId"] = opt_text(c.external_entity_id);
        o["valueSignals"] = c.value_signals;
        o["sourceReference"] = c.source_reference;
        j["candidates"].push_back(std::move(o));
    }
    j["findings"] = Json::array();
    for (const auto& f : r.findings) {
        Json o = Json::object();
        o["channel"] = f.channel;
        o["factText"] = f.fact_text;
        o["sourceReference"] = f.source_reference;
        o["identityMatch"] = f.identity_match;
        o["evidenceStrength"] = f.evidence_strength;
        o["executabilityRisk"] = f.executability_risk;
        o["competitionRisk"] = f.competition_risk;
        o["suggestedAction"] = opt_text(f.suggested_action);
        o["riskNote"] = opt_text(f.risk_note);
        j["findings"].push_back(std::move(o));
    }
    j["noResult"] = r.no_result;
    return j;
}

std::optional<GatewayIdentityMatch> identity_match_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    for (auto k : {"externalEntityId", "displayName", "identityReference"})
        if (!is_text(j, k)) return std::nullopt;
    bool ok = true;
    // Both optional reads report into the same flag, so the match is built first and dropped
    // afterwards if either member had a wrong type.
    GatewayIdentityMatch m{text_of(j, "externalEntityId"), text_of(j, "displayName"), text_of(j, "identityReference"),
                           read_opt(j, "creditCode", ok), read_opt(j, "registeredAddress", ok)};
    if (!ok) return std::nullopt;
    return m;
}

// Required members are checked before anything is read, and one malformed entry in a list refuses
// the whole receipt instead of being skipped. A caller thus never gets a receipt with entries
// silently missing.
std::optional<ExecutionLeadGatewayReceipt> receipt_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    for (auto k : {"capability", "providerId", "observedAt", "sourceReference"})
        if (!is_text(j, k)) return std::nullopt;
    // contains comes before at, which throws for a missing member.
    for (auto k : {"identityMatches", "candidates", "findings"})
        if (!j.contains(k) || !j.at(k).is_array()) return std::nullopt;
    if (!j.contains("noResult") || !j.at("noResult").is_boolean()) return std::nullopt;
    ExecutionLeadGatewayReceipt r;
    r.capability = text_of(j, "capability");
    r.provider_id = text_of(j, "providerId");
    r.observed_at = text_of(j, "observedAt");
    r.source_reference = text_of(j, "sourceReference");
    r.no_result = j.at("noResult").get<bool>();
    for (const auto& m : j.at("identityMatches")) {
        auto read = identity_match_from_json(m);
        if (!read) return std::nullopt;
        r.identity_matches.push_back(std::move(*read));
    }
    for (const auto& c : j.at("candidates")) {
        if (!c.is_object()) return std::nullopt;
        for (auto k : {"identityKey", "displayName", "subjectKind", "sourceReference"})
            if (!is_text(c, k)) return std::nullopt;
        if (!c.contains("valueSignals") || !c.at("valueSignals").is_array()) return std::nullopt;
        bool ok = true;
        // The signals start empty and are filled by the loop below, where each must be a text. The
        // band is not stored with them.
        GatewayCandidate g{text_of(c, "identityKey"), text_of(c, "displayName"), text_of(c, "subjectKind"),
                           read_opt(c, "externalEntityId", ok), {}, text_of(c, "sourceReference")};
        for (const auto& s : c.at("valueSignals")) {
            if (!s.is_string()) return std::nullopt;
            g.value_signals.push_back(s.get<std::string>());
        }
        if (!ok) return std::nullopt;
        r.candidates.push_back(std::move(g));
    }
    for (const auto& f : j.at("findings")) {
        if (!f.is_object()) return std::nullopt;
        for (auto k : {"channel", "factText", "sourceReference", "identityMatch", "evidenceStrength",
                       "executabilityRisk", "competitionRisk"})
            if (!is_text(f, k)) return std::nullopt;
        bool ok = true;
        // The last two reads may clear ok, which is tested before the finding is added to the
        // receipt.
        GatewayFinding g{text_of(f, "channel"),          text_of(f, "factText"),
                         text_of(f, "sourceReference"),  text_of(f, "identityMatch"),
                         text_of(f, "evidenceStrength"), text_of(f, "executabilityRisk"),
                         text_of(f, "competitionRisk"),  read_opt(f, "suggestedAction", ok),
                         read_opt(f, "riskNote", ok)};
        if (!ok) return std::nullopt;
        r.findings.push_back(std::move(g));
    }
    return r;
}

// The hash is taken over the exact answer text, so the same answer to the same capability gives
// the same reference and a changed byte gives another:
// "connector:builtin.qcc:<capability>:sha256:<hex>".
std::string connector_source_reference(bool qcc, std::string_view capability, std::string_view answer_text) {
    return std::string("connector:") + (qcc ? "builtin.qcc" : "builtin.yuandian") + ":" + std::string(capability) +
           ":sha256:" + core::sha256_hex(answer_text);
}

// Decides whether an answer says anything beyond its wrapping. A number counts even when it is 0,
// whereas false, null, blank texts and lists or objects holding nothing else do not.
bool has_substantive_content(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return true;
    if (value.is_string()) return !core::is_blank(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const auto& e : value)
            if (has_substantive_content(e)) return true;
        return false;
    }
    if (value.is_object()) {
        // These members describe how the answer came about and not the enterprise. They are
        // skipped at every depth, since nested objects come through here as well.
        static const std::set<std::string, std::less<>> kIgnored = {
            "_quillmark_execution_summary", "source", "provider", "fallback_from", "fallback_reason",
            "fallback_notice", "entity_unresolved", "qcc_note", "guidance"};
        // "code" is skipped only in an object whose own source is "qcc".
        // {"source":"qcc","code":200,"data":[]} therefore has no content, but the same object
        // without the source has, because of the number.
        auto source = value.find("source");
        const bool qcc = source != value.end() && source->is_string() && *source == "qcc";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (kIgnored.contains(it.key())) continue;
            if (qcc && it.key() == "code") continue;
            if (has_substantive_content(it.value())) return true;
        }
        return false;
    }
    return false;
}

// Gives the match, or a message saying which of the two parts is missing. The credit code is
// looked for first, so a report lacking both is reported for the code.
std::variant<GatewayIdentityMatch, std::string> parse_local_enterprise_report(std::string_view text,
                                                                              std::string_view source_reference) {
    // The gap may hold at most eight characters; the pattern works on bytes,
    // so it admits up to four bytes a character and the count follows.
    static const std::regex kCode("统一社会信用代码[^0-9A-Z]{0,32}([0-9A-Z]{18})");
    const std::string s(text);
    std::optional<std::string> code;
    // A label whose gap is too long does not end the search; the next match in the text is tried.
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kCode); it != std::sregex_iterator(); ++it) {
        const std::string label = "统一社会信用代码";
        const auto& m = *it;
        // Positions are in bytes. The label takes 24 bytes, so for a match at 0 followed by one
        // full-width colon the code starts at 27 and the gap is 27 - 24 = 3 bytes.
        const std::string gap = s.substr(m.position(0) + label.size(), m.position(1) - m.position(0) - label.size());
        size_t chars = 0;
        // Continuation bytes of UTF-8 have the form 10xxxxxx, so counting the others counts
        // characters. Nine full-width characters are 27 bytes, which the pattern lets through and
        // the limit of eight then refuses.
        for (unsigned char c : gap)
            if ((c & 0xC0) != 0x80) ++chars;
        if (chars <= 8) {
            code = m.str(1);
            break;
        }
    }
    if (!code)
        return std::string(
            "本地报告缺信用代码：未在本地知识库返回的正文里找到「统一社会信用代码」+18 位码，无法确定企业身份");
    std::optional<std::string> name;
    size_t start = 0;
    // start may equal the size, which gives one last empty line when the text ends in a line
    // break. The loop ends at the line that has no line break after it.
    while (start <= s.size()) {
        size_t end = s.find('\n', start);
        std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Removes what is left of a CRLF line end, so that it does not become part of the name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // The heading must be a single # followed by a space or tab. "## 概况" fails as its second
        // character is another #, and "#甲公司" fails for the missing space.
        if (i < line.size() && line[i] == '#' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) {
            // A heading with nothing after the # is passed over and the search goes on to the next
            // line.
            const std::string rest = core::trim_copy(std::string_view(line).substr(i + 1), core::is_space_or_tab);
            if (!rest.empty()) {
                name = rest;
                break;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!name) return std::string("本地报告缺企业名称：找到了统一社会信用代码，但正文里没有可用作企业名称的一级标题");
    // The report has no id of its own, so the credit code serves as the external id as well as the
    // credit code.
    return GatewayIdentityMatch{*code, *name, std::string(source_reference), *code, std::nullopt};
}

// One known code is enough for "high", however many unknown ones stand beside it. An empty list is
// "low".
std::string value_band_for_signals(const std::vector<std::string>& codes) {
    for (const auto& c : codes)
        for (auto k : kKnownSignals)
            if (c == k) return "high";
    return "low";
}

// Only white space at the ends is ignored; a space inside the name or a different letter case
// makes two names differ.
bool lead_names_match(std::string_view a, std::string_view b) {
    return core::trim_unicode_whitespace(a) == core::trim_unicode_whitespace(b);
}

std::string host_tool_error_code(const host_tools::HostToolError& error) {
    using K = host_tools::HostToolError::Kind;
    // Coded errors pass on the tool's own code, the other kinds map to a fixed one. There is no
    // default branch, so a compiler can warn when a new kind is not handled; the return after the
    // switch covers a value outside the enumerators.
    switch (error.kind) {
        case K::InvalidArguments:
        case K::InvalidArgumentsWithHint: return "invalid_arguments";
        case K::CodedWithHint:
        case K::Coded: return error.tool_code;
        case K::CaseScopeMissing: return "case_scope_missing";
        case K::CredentialMissing: return "credential_missing";
        case K::ExternalProvider: return "external_provider_failed";
        case K::Database: return "database_failed";
        case K::KnowledgeBase: return "knowledge_base_failed";
        case K::Io: return "io_failed";
        case K::Internal: return "runtime_failed";
    }
    return "runtime_failed";
}

GatewayOutcome classify_connector_response(std::string_view capability, std::string_view text,
                                           const core::Clock& clock) {
    // Taken once at the start, so either way of building a receipt below records the same time of
    // observation.
    const std::string observed_at = core::now_rfc3339(clock);
    auto parsed = core::parse_json(text);
    if (!parsed) {
        // Text that is not JSON is acceptable only for an enterprise search, where it may be a
        // local report. For the other capabilities it is a failure.
        if (capability != kEnterpriseSearch)
            return failure(capability, "connector_response_invalid", "企业 Connector 返回无法解析的 JSON");
        // A plain text answer names no source, so the reference and the provider are fixed to
        // "builtin.yuandian".
        const std::string ref = connector_source_reference(false, capability, text);
        auto report = parse_local_enterprise_report(text, ref);
        if (auto* message = std::get_if<std::string>(&report))
            return failure(capability, "connector_response_invalid", *message);
        ExecutionLeadGatewayReceipt r{std::string(capability), "builtin.yuandian", observed_at, ref, {}, {}, {}, false};
        r.identity_matches.push_back(std::get<GatewayIdentityMatch>(report));
        return r;
    }
    const Json& answer = *parsed;
    bool qcc = false;
    // The order of these checks decides which failure is reported when several markers are set:
    // authorization, then an outage, then an enterprise that was not resolved. An answer that is a
    // list has no markers and goes straight on to the collecting.
    if (answer.is_object()) {
        auto status = answer.find("status");
        if (status != answer.end() && status->is_string() && *status == "authorization_required")
            return failure(capability, "authorization_required", "元典积分阈值要求用户确认，本轮未发起外部调用");
        auto down = answer.find("yuandian_unavailable");
        // Only a real boolean true counts; a text "true" or the number 1 is ignored. The message
        // is chosen by "provider" here, while the receipt's provider further down follows
        // "source".
        if (down != answer.end() && down->is_boolean() && down->get<bool>()) {
            auto provider = answer.find("provider");
            const bool by_qcc = provider != answer.end() && provider->is_string() && *provider == "qcc";
            return failure(capability, "connector_service_state_unknown",
                           by_qcc ? "企查查本次没有返回结果（积分、Key 或网络问题），这条线索未核到"
                                  : "元典本次没有返回结果（多为网络问题），这条线索未核到");
        }
        auto source = answer.find("source");
        qcc = source != answer.end() && source->is_string() && *source == "qcc";
        auto unresolved = answer.find("entity_unresolved");
        // An unresolved enterprise ends the other capabilities with a failure. For a search it
        // does so only if data has the member "无匹配项"; otherwise the answer goes on, so that
        // several possible enterprises become identity matches to choose from.
        if (unresolved != answer.end() && unresolved->is_boolean() && unresolved->get<bool>()) {
            bool no_match = false;
            auto data = answer.find("data");
            if (data != answer.end() && data->is_object() && data->contains("无匹配项")) no_match = true;
            if (capability != kEnterpriseSearch || no_match)
                return failure(capability, "entity_unresolved",
                               std::string(qcc ? "企查查" : "元典") +
                                   "没能唯一确定这家企业（无匹配项或多候选），这条线索未核到");
        }
    }
    // Must follow the reading of "source", as the reference contains the provider.
    const std::string ref = connector_source_reference(qcc, capability, text);
    ExecutionLeadGatewayReceipt r{std::string(capability), qcc ? "builtin.qcc" : "builtin.yuandian", observed_at, ref,
                                  {}, {}, {}, false};
    std::vector<const Json*> entities;
    collect_entities(answer, entities);
    // The limit applies before duplicates are dropped. With 40 found, the last 8 are discarded
    // even if some of the first 32 turn out to be the same enterprise.
    if (entities.size() > 32) entities.resize(32);
    std::set<std::string> seen;
    for (const Json* e : entities) {
        // The id is preferred and the credit code stands in for it. collect_entities took only
        // enterprises with one of the two, so the key is not empty.
        const std::string key = entity_id(*e).value_or(entity_credit_code(*e).value_or(""));
        if (!seen.insert(key).second) continue;
        if (capability == kEnterpriseSearch) {
            r.identity_matches.push_back(
                GatewayIdentityMatch{key, *entity_name(*e), ref, entity_credit_code(*e), entity_address(*e)});
        } else {
            // The prefix keeps equal ids of the two providers apart in the identity key, for
            // example "qcc:e-1", while the external id stays as the provider gave it.
            GatewayCandidate c{std::string(qcc ? "qcc:" : "yuandian:") + key, *entity_name(*e), "enterprise", key, {},
                               ref};
            // The text covers everything nested in the enterprise, so a label found in an inner
            // object counts for the outer one as well.
            const std::string object_text = sorted_compact(*e);
            for (const auto& s : kSignals)
                if (object_text.find(s.label) != std::string::npos) c.value_signals.emplace_back(s.code);
            r.candidates.push_back(std::move(c));
        }
    }
    if (capability == kAggregationSummary) {
        // Findings are made only when there is content. An answer that holds nothing but empty
        // lists and the ignored members gives a receipt with noResult set and no finding.
        r.no_result = !has_substantive_content(answer);
        if (!r.no_result) {
            // Here the labels are searched in the whole answer and not in one enterprise, so a
            // channel can be hit even when no candidate was found.
            const std::string whole = sorted_compact(answer);
            for (const auto& ch : kChannels) {
                std::vector<std::string_view> hit;
                for (size_t i = 0; i < ch.count; ++i)
                    if (whole.find(ch.labels[i]) != std::string::npos) hit.push_back(ch.labels[i]);
                if (!hit.empty()) r.findings.push_back(channel_finding(ch.channel, hit, ref));
            }
            // Ensures that an answer with content has at least one finding.
            if (r.findings.empty()) r.findings.push_back(fallback_finding(ref));
        }
    } else if (capability == kEnterpriseSearch) {
        if (r.identity_matches.empty()) {
            auto report = parse_local_enterprise_report(text, ref);
            if (auto* m = std::get_if<GatewayIdentityMatch>(&report)) r.identity_matches.push_back(*m);
        }
        // For a search only an identity counts: an answer with other content but no enterprise in
        // it is still no result.
        r.no_result = r.identity_matches.empty();
    } else {
        // For the remaining capabilities content alone decides, so a receipt may have no
        // candidates and still not be marked as without result.
        r.no_result = !has_substantive_content(answer);
    }
    return r;
}

}  // namespace qm::execution_leads
