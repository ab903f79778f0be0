/*
 * Pins down what the result reader accepts, what the writer emits and how a raw agent answer is
 * cleaned before it is read. In the reading and agent tables an empty expected error means the
 * input must succeed; otherwise only the start of the message is compared. Reading tests use the
 * text reader and agent tests use parse_contract_review_output, so a repeated key fails in the
 * first and passes in the second. The tests share nothing but one constant document.
 */
#include "casework/contract_review/review_result.h"

#include <gtest/gtest.h>

namespace qm::contract_review {
namespace {

// One verdict and one risk with just its two required fields, so whatever else a test finds in the
// result came from defaults.
constexpr std::string_view kMinimal = R"({"conclusion":{"verdict":"可签"},"risks":[{"level":"P1","title":"付款"}]})";

TEST(ReviewResult, ReadsDefaultsAndRefusesWrongTypes) {
    auto empty_conclusion = review_result_from_text(R"({"conclusion":{}})");
    ASSERT_TRUE(empty_conclusion) << empty_conclusion.error();
    // The reader is content without a verdict; the blank-verdict case in the agent table shows the
    // stricter rule.
    EXPECT_EQ(empty_conclusion->conclusion, ReviewConclusion{});
    EXPECT_TRUE(empty_conclusion->risks.empty());

    auto minimal = review_result_from_text(kMinimal);
    ASSERT_TRUE(minimal);
    // This default comes from the member initializer in ReviewRisk, not from an empty string.
    EXPECT_EQ(minimal->risks[0].action, "comment");
    EXPECT_EQ(minimal->risks[0].paragraph_index, std::nullopt);
    // The positional forms: values in field order, defaults after them.
    auto positional = review_result_from_text(
        R"({"conclusion":{},"risks":[["P1","付款"]],"host_checks":{"items":[[],["amount_pair",3]]}})");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->risks[0], (ReviewRisk{.level = "P1", .title = "付款"}));
    // The empty array yields a default check; in the second one, 3 lands in paragraph_index
    // because that is the second field.
    EXPECT_EQ(positional->host_checks.items, (std::vector<HostCheck>{{}, {.kind = "amount_pair", .paragraph_index = 3}}));

    // Null passes for the two optional members and fails for the plain string clause_ref. Unknown
    // keys are ignored both at the top and inside a risk. Arrays may not outrun the fields: 12
    // values against the 11 fields of a risk, or 7 against the 6 of a check, end in "trailing
    // characters".
    struct Case {
        std::string_view text;
        std::string_view error_start;  // empty: reads
    } cases[] = {
        {R"({"risks":[]})", "missing field `conclusion`"},
        {R"({"conclusion":{},"risks":[{"title":"x"}]})", "missing field `level`"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","paragraph_index":"3"}]})", "invalid type"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","paragraph_index":-1}]})", "invalid value"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","paragraph_index":3.0}]})", "invalid type"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","paragraph_index":null}]})", ""},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","clause_ref":null}]})", "invalid type: null"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","basis_check":null}]})", ""},
        {R"({"conclusion":{},"type_packs":[{"id":"sale","label":"买卖","version":"1"}]})", "missing field `source`"},
        {R"({"conclusion":{},"extra":{"deep":1},"risks":[{"level":"P2","title":"x","more":[1]}]})", ""},
        {R"({"conclusion":{},"host_checks":{"summary":"a","summary":"b"}})", "duplicate field `summary`"},
        {R"({"conclusion":[]})", "invalid type"},
        {R"({"conclusion":{},"risks":[{}]})", "missing field `level`"},
        {R"({"conclusion":{},"risks":[{"level":"P1","title":"x","title":"y"}]})", "duplicate field `title`"},
        {R"({"conclusion":{},"risks":[["P1","付款"]]})", ""},
        {R"({"conclusion":{},"risks":[["P1"]]})", "invalid length 1"},
        {R"({"conclusion":{},"risks":[["P1","x","",null,"","","","","","comment",null,"extra"]]})", "trailing characters"},
        {R"({"conclusion":{},"host_checks":{"items":[[],{}]}})", ""},
        {R"({"conclusion":{},"host_checks":{"items":[["a",1,"","","","",""]]}})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = review_result_from_text(c.text);
        if (c.error_start.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r) << c.text << " → " << r.error();
        } else {
            // This has to be an ASSERT: the next line calls error(), which is undefined while r
            // holds a value.
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " → " << r.error();
        }
    }
}

TEST(ReviewResult, LevelLabelsAndTrackedChanges) {
    // The " p1 " row shows trimming on both fields and case folding on the level; the "Revise" row
    // shows that the action gets no folding. The "P3" row has the right action but is not tracked,
    // because its anchor is only spaces.
    struct Case {
        std::string_view level, action, anchor;
        std::string_view label;
        bool tracked;
    } cases[] = {
        {"P1", "revise", "甲方", "P1", true},      {" p1 ", " revise ", "甲方", "P1", true},
        {"P0", "Revise", "甲方", "P0", false},     {"P3", "revise", "  ", "P2", false},
        {"高", "comment", "甲方", "P2", false},     {"", "", "甲方", "P2", false},
    };
    for (const auto& c : cases) {
        ReviewRisk risk;
        risk.level = c.level;
        risk.action = c.action;
        risk.anchor_text = c.anchor;
        EXPECT_EQ(risk_level_label(risk), c.label) << c.level;
        EXPECT_EQ(wants_tracked_change(risk), c.tracked) << c.action << "/" << c.anchor;
    }
}

TEST(ReviewResult, WritesOnlyWhatIsThere) {
    ContractReviewResult result = *review_result_from_text(kMinimal);
    // Three spaces count as no summary, so host_checks must be missing from the text expected
    // below.
    result.host_checks.summary = "   ";
    // Comparing the whole text fixes the key order too, and shows that empty strings, the empty
    // list and the null index are written out.
    EXPECT_EQ(review_result_compact_text(result),
              R"({"contract_type":"","conclusion":{"verdict":"可签","preconditions":[],"summary":""},"risks":[{"level":"P1",)"
              R"("title":"付款","clause_ref":"","paragraph_index":null,"anchor_text":"","consequence":"","basis":"",)"
              R"("suggestion":"","recommended_text":"","action":"comment"}]})");

    result.host_checks.summary.clear();
    result.host_checks.items.push_back(HostCheck{"amount_pair", 2, "a", "第3段", "f", "请核对原文"});
    result.type_packs.push_back(TypePackUse{"sale", "买卖合同", "1", "合同标题"});
    // From here the optional parts are filled as well, so the round trip at the end covers the
    // keys that the compact text above leaves out.
    result.risks[0].paragraph_index = 4;
    result.risks[0].basis_check = BasisCheck{"2027-01-01", "法条库", {{"《民法典》第五百条", "现行", "民法典", "…"}}, ""};
    std::string pretty = review_result_pretty_text(result);
    // The line break and exactly two spaces before the key show it sitting at the first
    // indentation level of the pretty form.
    EXPECT_NE(pretty.find("\n  \"host_checks\": {"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("\"type_packs\""), std::string::npos);
    auto back = review_result_from_text(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, result) << "the stored form reads back unchanged";
}

TEST(AgentOutput, CleaningAndHostKeys) {
    // In the "a```b" row the fence inside the verdict is the last one, so the cut takes the
    // closing braces with it and parsing fails. In the row with {注意} the span starts at the brace
    // in the prose, which is not valid JSON. The "```JSON" and surrounding-prose rows pass because
    // the brace span drops the extra text.
    struct Case {
        std::string answer;
        std::string_view error_start;  // empty: accepted
    } cases[] = {
        {"想一想</think>\n```json\n" + std::string(kMinimal) + "\n```", ""},
        {"a</think>b</think>" + std::string(kMinimal), ""},
        {R"(a</think>{"conclusion":{"verdict":"b</think>c"}})", ""},
        {"```JSON\n" + std::string(kMinimal) + "\n```", ""},
        {"以下是结果：" + std::string(kMinimal) + " 请查收。", ""},
        {"先看{注意}再看" + std::string(kMinimal), "结构化审查成果解析失败:"},
        {R"({"conclusion":{"verdict":"a```b"}})", "结构化审查成果解析失败:"},
        {"我无法完成审查。", "结构化审查成果解析失败:"},
        {R"({"conclusion":{"verdict":"  "}})", "结构化审查成果缺少结论，任务未完成"},
        {R"({"risks":[]})", "结构化审查成果解析失败:missing field `conclusion`"},
        {R"({"conclusion":{"verdict":"可"},"risks":["x"]})", "结构化审查成果解析失败:"},
        {R"({"conclusion":{"verdict":"可"},"risks":[{"level":"P0","title":"缺条款","paragraph_index":null,"anchor_text":"","action":"comment"}]})", ""},
    };
    for (const auto& c : cases) {
        auto r = parse_contract_review_output(c.answer);
        if (c.error_start.empty()) {
            EXPECT_TRUE(r) << c.answer << " → " << r.error();
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.answer << " → " << r.error();
        }
    }
    // The search stops at the first close tag, right after "a", so the one inside the verdict
    // string survives.
    EXPECT_EQ(parse_contract_review_output(R"(a</think>{"conclusion":{"verdict":"b</think>c"}})")->conclusion.verdict,
              "b</think>c")
        << "only the first reasoning close counts";

    // Each host key here has a wrong type. Left in place, the string under host_checks, the number
    // under type_packs or the string in the risk would make decoding fail, so success shows they
    // were removed beforehand.
    auto stripped = parse_contract_review_output(
        R"({"conclusion":{"verdict":"可"},"host_checks":"乱写","type_packs":5,"basis_check":1,)"
        R"("risks":[{"level":"P1","title":"t","basis_check":"x"}]})");
    ASSERT_TRUE(stripped) << stripped.error();
    EXPECT_TRUE(stripped->host_checks.empty());
    EXPECT_TRUE(stripped->type_packs.empty());
    EXPECT_FALSE(stripped->risks[0].basis_check);

    // The answer is parsed to a value before decoding, and there the later of two equal keys wins.
    auto repeated = parse_contract_review_output(R"({"conclusion":{"verdict":"旧","verdict":"新"}})");
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->conclusion.verdict, "新");
}

}  // namespace
}  // namespace qm::contract_review
