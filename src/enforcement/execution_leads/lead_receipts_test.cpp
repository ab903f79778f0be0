/*
 * Checks how connector answers become a receipt or a coded failure, that a stored receipt reads
 * back unchanged, and the small rules on names, arguments and error codes. The classification
 * tests pass an answer text to classify_connector_response and open the outcome with failure_of or
 * receipt_of, which give null for the other alternative. The tests share no state, so their order
 * does not matter.
 */
#include "enforcement/execution_leads/lead_receipts.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "enforcement/execution_leads/lead_research.h"

namespace qm::execution_leads {
namespace {

using core::Json;

// The pointer looks into the outcome, so the outcome must be a named variable that outlives it; a
// temporary would bind to the const reference and leave the pointer dangling.
const ExecutionLeadGatewayFailure* failure_of(const GatewayOutcome& o) { return std::get_if<ExecutionLeadGatewayFailure>(&o); }
const ExecutionLeadGatewayReceipt* receipt_of(const GatewayOutcome& o) { return std::get_if<ExecutionLeadGatewayReceipt>(&o); }

// The first row carries two flags and expects the authorization code, so that gate must stay ahead
// of the unavailable one. Rows two and three differ just in the key: the unavailable message
// follows "provider", while the unresolved message of row four follows "source". Text that is no
// JSON fails at once for the summary, but for a search it is read as a local report, hence the
// last two rows.
TEST(LeadClassification, GatesComeInTheirOrder) {
    const struct {
        std::string_view capability, text, code, message;
    } cases[] = {
        {kEnterpriseSearch, R"({"status":"authorization_required","yuandian_unavailable":true})",
         "authorization_required", "元典积分阈值要求用户确认，本轮未发起外部调用"},
        {kAggregationSummary, R"({"yuandian_unavailable":true,"provider":"qcc"})", "connector_service_state_unknown",
         "企查查本次没有返回结果（积分、Key 或网络问题），这条线索未核到"},
        {kAggregationSummary, R"({"yuandian_unavailable":true,"source":"qcc"})", "connector_service_state_unknown",
         "元典本次没有返回结果（多为网络问题），这条线索未核到"},
        {kEnterpriseSearch, R"({"entity_unresolved":true,"source":"qcc","data":{"无匹配项":[]}})", "entity_unresolved",
         "企查查没能唯一确定这家企业（无匹配项或多候选），这条线索未核到"},
        {kAggregationSummary, R"({"entity_unresolved":true})", "entity_unresolved",
         "元典没能唯一确定这家企业（无匹配项或多候选），这条线索未核到"},
        {kAggregationSummary, "not json", "connector_response_invalid", "企业 Connector 返回无法解析的 JSON"},
        {kEnterpriseSearch, "统一社会信用代码：91110000MA01ABCD2X\n## 只有二级标题", "connector_response_invalid",
         "本地报告缺企业名称：找到了统一社会信用代码，但正文里没有可用作企业名称的一级标题"},
        {kEnterpriseSearch, "# 某公司\n没有代码", "connector_response_invalid",
         "本地报告缺信用代码：未在本地知识库返回的正文里找到「统一社会信用代码」+18 位码，无法确定企业身份"},
    };
    for (const auto& c : cases) {
        auto out = classify_connector_response(c.capability, c.text);
        const auto* f = failure_of(out);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->code, c.code) << c.text;
        EXPECT_EQ(f->message, c.message) << c.text;
        EXPECT_EQ(f->capability, c.capability);
    }
}

// Four entries leave two matches. The first has both an id, 42, and a credit code and is keyed by
// the code; the third repeats that code and is dropped though its name differs; the last has no
// identifier to key it by.
TEST(LeadClassification, TheEntityWalkKeepsTheFirstOfEachKeyAndLooksAtThirtyTwo) {
    // Several possible enterprises of an unresolved search are still matches.
    const std::string text =
        R"({"entity_unresolved":true,"data":[{"name":" 甲公司 ","id":42,"creditCode":"91110000MA01ABCD2X","address":"北京"},)"
        R"({"名称":"乙公司","企业id":"E2"},{"name":"甲公司（重复）","creditCode":"91110000MA01ABCD2X"},{"name":"无标识"}]})";
    auto out = classify_connector_response(kEnterpriseSearch, text);
    const auto* r = receipt_of(out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->identity_matches.size(), 2u);
    EXPECT_EQ(r->identity_matches[0].external_entity_id, "91110000MA01ABCD2X");
    EXPECT_EQ(r->identity_matches[0].display_name, "甲公司");
    EXPECT_EQ(r->identity_matches[0].registered_address, std::optional<std::string>("北京"));
    EXPECT_EQ(r->identity_matches[1].external_entity_id, "E2");
    EXPECT_FALSE(r->identity_matches[1].credit_code);
    // The digest covers the answer text as received, so parsing it and writing it out again before
    // hashing could change the reference.
    EXPECT_EQ(r->source_reference, "connector:builtin.yuandian:enterprise_search:sha256:" + core::sha256_hex(text));
    EXPECT_FALSE(r->no_result);

    // Forty distinct enterprises go in and 32 come out, with E0 still first and its key prefixed
    // by the provider.
    Json many = Json::array();
    for (int i = 0; i < 40; ++i) many.push_back(Json{{"name", "公司" + std::to_string(i)}, {"id", "E" + std::to_string(i)}});
    auto walked = classify_connector_response(kAggregationSummary, Json{{"related", many}, {"source", "qcc"}}.dump());
    ASSERT_TRUE(receipt_of(walked));
    EXPECT_EQ(receipt_of(walked)->candidates.size(), 32u);
    EXPECT_EQ(receipt_of(walked)->candidates[0].identity_key, "qcc:E0");
    EXPECT_EQ(receipt_of(walked)->provider_id, "builtin.qcc");
}

// The first enterprise earns both signals from its own role and note and lands in the high band;
// the second has neither and is low. The channels do not follow the text, where the investigation
// signal stands first.
TEST(LeadClassification, SignalsChannelsAndTheFallbackFinding) {
    const std::string text =
        R"({"data":{"abnormal":"经营异常 1 条","award":"中标 2 项",)"
        R"("related":[{"name":"乙公司","id":"E-YI","role":"法定代表人","note":"持股 60%"},{"name":"丁公司","id":"E-DING"}]}})";
    auto out = classify_connector_response(kAggregationSummary, text);
    const auto* r = receipt_of(out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->candidates.size(), 2u);
    EXPECT_EQ(r->candidates[0].value_signals, (std::vector<std::string>{"legal_representative", "direct_shareholding"}));
    EXPECT_EQ(value_band_for_signals(r->candidates[0].value_signals), "high");
    EXPECT_EQ(value_band_for_signals(r->candidates[1].value_signals), "low");
    std::vector<std::string> channels;
    for (const auto& f : r->findings) channels.push_back(f.channel);
    EXPECT_EQ(channels, (std::vector<std::string>{"direct_lock", "investigation", "receivable", "association"}));
    EXPECT_EQ(r->findings[1].fact_text, "企业聚合公开记录出现待核验信号：经营异常。");

    auto association = classify_connector_response(kAggregationSummary, R"({"x":"股东 与 法定代表人"})");
    ASSERT_EQ(receipt_of(association)->findings.size(), 1u);
    EXPECT_EQ(receipt_of(association)->findings[0].fact_text, "企业聚合公开记录出现待核验信号：股东、法定代表人。");

    // An answer with content but no known signal still gives one finding, weak and with a warning
    // attached.
    auto plain = classify_connector_response(kAggregationSummary, R"({"x":"普通记录"})");
    ASSERT_EQ(receipt_of(plain)->findings.size(), 1u);
    EXPECT_EQ(receipt_of(plain)->findings[0].evidence_strength, "low");
    EXPECT_EQ(receipt_of(plain)->findings[0].risk_note, std::optional<std::string>("不得据此表述为已发现可供执行财产。"));

    // Keys that merely describe the answer, such as its source or status code, do not count as
    // content, so these give an empty receipt and not a failure.
    for (std::string_view empty : {R"({"source":"x","provider":"y","guidance":"z"})", R"({"source":"qcc","code":200})"}) {
        auto none = classify_connector_response(kAggregationSummary, empty);
        EXPECT_TRUE(receipt_of(none)->no_result) << empty;
        EXPECT_TRUE(receipt_of(none)->findings.empty()) << empty;
    }
}

TEST(LeadClassification, ALocalReportNamesOneEnterprise) {
    auto out = classify_connector_response(kEnterpriseSearch, "# 甲公司 \n\n统一社会信用代码： 91110000MA01ABCD2X\n");
    const auto* r = receipt_of(out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->identity_matches.size(), 1u);
    EXPECT_EQ(r->identity_matches[0].display_name, "甲公司");
    EXPECT_EQ(r->identity_matches[0].credit_code, std::optional<std::string>("91110000MA01ABCD2X"));
    EXPECT_EQ(r->provider_id, "builtin.yuandian");
    EXPECT_FALSE(r->no_result);

    // Up to eight characters, not bytes, may stand between the label and the code.
    const struct {
        const char* text;
        bool found;
    } gaps[] = {{"# 乙公司\n统一社会信用代码（注册号）：91110000MA01ABCD2X", true},
                {"# 乙公司\n统一社会信用代码（九个字的说明文）91110000MA01ABCD2X", false}};
    // The first gap is six characters but eighteen bytes in UTF-8, so counting bytes would refuse
    // it; the second is nine characters, one too many.
    for (const auto& g : gaps) {
        auto read = parse_local_enterprise_report(g.text, "ref");
        EXPECT_EQ(std::holds_alternative<GatewayIdentityMatch>(read), g.found) << g.text;
    }
}

TEST(LeadReceipts, TheStoredFormReadsBackAndRequiresItsKeys) {
    // The match has no credit code and the candidate no external id, so both ways of storing an
    // absent text are covered: left out and null.
    ExecutionLeadGatewayReceipt r{"enterprise_aggregation_summary", "builtin.yuandian", "2026-01-01T00:00:00+00:00", "ref",
                                  {GatewayIdentityMatch{"e", "甲", "ref", std::nullopt, std::nullopt}},
                                  {GatewayCandidate{"yuandian:e2", "乙", "enterprise", std::nullopt, {"guarantee"}, "ref"}},
                                  {GatewayFinding{"investigation", "f", "ref", "m", "low", "x", "y", std::nullopt, std::nullopt}},
                                  false};
    const Json j = receipt_json(r);
    EXPECT_EQ(j.dump().find("creditCode"), std::string::npos);
    EXPECT_TRUE(j["candidates"][0]["externalEntityId"].is_null());
    EXPECT_TRUE(j["findings"][0]["suggestedAction"].is_null());
    EXPECT_EQ(receipt_from_json(j), std::optional(r));
    Json extra = j;
    extra["unknown"] = 1;
    EXPECT_TRUE(receipt_from_json(extra));
    Json no_flag = j;
    no_flag.erase("noResult");
    EXPECT_FALSE(receipt_from_json(no_flag));
    // A key missing inside one entry voids the whole receipt, not just that entry.
    Json no_ref = j;
    no_ref["identityMatches"][0].erase("identityReference");
    EXPECT_FALSE(receipt_from_json(no_ref));
}

TEST(LeadRules, NamesArgumentsAndErrorCodes) {
    EXPECT_TRUE(lead_names_match(" 甲公司\t", "甲公司"));
    EXPECT_FALSE(lead_names_match("甲 公司", "甲公司"));
    EXPECT_FALSE(lead_names_match("Abc", "abc"));
    EXPECT_EQ(summary_arguments("91110000MA01ABCD2X").dump(), R"({"tyshxydm":"91110000MA01ABCD2X","dataset":"aggregation_summary"})");
    // Lower-case letters, seventeen characters, nineteen characters: each id misses the credit
    // code form on one point and so goes under "id".
    for (std::string_view id : {"91110000ma01ABCD2X", "91110000MA01ABCD2", "91110000MA01ABCD2XY"})
        EXPECT_TRUE(summary_arguments(id).contains("id")) << id;
    EXPECT_EQ(search_arguments(" 甲公司 ").dump(), R"({"name":" 甲公司 ","top_k":10})");
    // A coded error keeps its own code; the other two kinds get a fixed one that does not depend
    // on their text.
    EXPECT_EQ(host_tool_error_code(host_tools::HostToolError::external_provider("503")), "external_provider_failed");
    EXPECT_EQ(host_tool_error_code(host_tools::HostToolError::coded("quota", "m")), "quota");
    EXPECT_EQ(host_tool_error_code(host_tools::HostToolError::internal("m")), "runtime_failed");
}

}  // namespace
}  // namespace qm::execution_leads
