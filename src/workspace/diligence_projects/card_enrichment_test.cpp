/*
 * Checks the steps around the model call that fills an index card, by fixed inputs and expected
 * outputs, with no database and no model. The order is that of the work itself: the text is
 * sampled, wrapped as material input and put into the user message, then the reply is parsed into
 * a card, or a failure is turned into a tagged text. That tag is the state carried from one
 * attempt to the next, so the failure cases pass in the previous text. The last test counts the
 * cards still without enrichment and words the notice about them.
 */
#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

// The unit may take several bytes, so n counts characters here while the string's size counts
// bytes. The sampling budgets are in characters, which the Chinese units bring out.
std::string chars(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(CardEnrichmentInput, ShortTextsStayWholeAndLongOnesAreSampledAtHeadMiddleAndTail) {
    EXPECT_EQ(sample_long_text("短文本", 9'000), "短文本");
    // The budget is raised to 800: 800 characters stay whole, 801 do not.
    EXPECT_EQ(sample_long_text(chars("字", 800), 10), chars("字", 800));
    // The blocks cover characters 0 to 3,999, 4,000 to 5,999 and 6,000 to 9,999. A middle of 2,700
    // centred in 10,000 runs from 3,650 to 6,350, so it takes 350 of the first block, all 2,000 of
    // the second and 350 of the third.
    const std::string text = chars("甲", 4'000) + chars("乙", 2'000) + chars("丙", 4'000);
    const std::string sample = sample_long_text(text, 9'000);
    // Head 3,600, middle 2,700 from the middle of the text, tail 2,700.
    EXPECT_EQ(sample, chars("甲", 3'600) + "\n\n…(中间抽样)…\n\n" + chars("甲", 350) + chars("乙", 2'000) +
                          chars("丙", 350) + "\n\n…(结尾抽样)…\n\n" + chars("丙", 2'700));
    // A small budget keeps the floors: head 320 (40 %), tail 240, middle 240.
    const std::string small = sample_long_text(chars("a", 2'000), 800);
    // With one repeated letter this shows the three lengths but not the positions they were taken
    // from; the case above covers those.
    EXPECT_EQ(small, chars("a", 320) + "\n\n…(中间抽样)…\n\n" + chars("a", 240) + "\n\n…(结尾抽样)…\n\n" + chars("a", 240));
}

TEST(CardEnrichmentInput, TheFormFollowsTheFileNameAndTheMessageNamesPathAndForm) {
    struct Case {
        std::string path, form;
    } cases[] = {
        {"财务/2025年报表.XLSX", "tabular_digest"}, {"财务/科目余额.csv", "tabular_digest"},
        {"a.tsv", "tabular_digest"},                {"旧表.xls", "tabular_digest"},
        {"合同/采购合同.pdf", "sampled_text"},       {"xlsx", "sampled_text"},
        {"报表.xlsx.pdf", "sampled_text"},
    };
    // The ending is matched without regard to case and must be the last one after a dot: "xlsx"
    // alone has no ending, and "报表.xlsx.pdf" counts as a PDF.
    for (const auto& c : cases) EXPECT_EQ(build_material_input(c.path, "正文").form, c.form) << c.path;
    // A spreadsheet is shown as its digest, titled by its file name.
    EXPECT_TRUE(build_material_input("财务/2025年报表.XLSX", "科目\t金额").body.starts_with("# 表格材料摘要: 2025年报表.XLSX\n"));
    const auto input = build_material_input("合同/采购合同.pdf", "第一条 采购标的");
    EXPECT_EQ(index_card_user_message("合同/采购合同.pdf", input),
              "文件相对路径：合同/采购合同.pdf\n输入形态：sampled_text\n\n材料正文：\n第一条 采购标的");
}

TEST(CardEnrichmentReply, FencesReasoningAndSurroundingTextAreSetAside) {
    // The body packs several normalisations into one reply: a padded subject, importance given as
    // 高, a blank duplicate_of that must become unset, and an integer confidence that must read as
    // 1.0.
    const std::string body = R"({"subject":" 甲公司 ","material_type":"corp_basic","summary":"营业执照","importance":"高",
        "key_fields":["统一社会信用代码", 1],"duplicate_of":"  ","confidence":1})";
    for (const std::string& reply : {"<think>先看材料……</think>\n```json\n" + body + "\n```",
                                     "好的，结果如下：" + body + " 以上。", "```\n" + body + "```", body}) {
        auto card = parse_index_card_reply(reply);
        ASSERT_TRUE(card) << card.error();
        EXPECT_EQ(card->subject, "甲公司");
        EXPECT_EQ(card->material_type, "corp_basic");
        EXPECT_EQ(card->summary, "营业执照");
        EXPECT_EQ(card->importance, "high");
        // The list is kept as JSON text and written out again without the space, and its members
        // may be of mixed types.
        EXPECT_EQ(card->key_fields_json, R"(["统一社会信用代码",1])");
        EXPECT_EQ(card->duplicate_of, std::nullopt);
        EXPECT_EQ(card->confidence, 1.0);
    }
    // The array form, in the order of the fields.
    auto listed = parse_index_card_reply(R"(["乙公司", "litigation", "判决书", null, "low"])");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->subject, "乙公司");
    EXPECT_EQ(listed->material_type, "litigation");
    EXPECT_EQ(listed->importance, "low");
    EXPECT_EQ(listed->key_fields_json, std::nullopt);
    EXPECT_EQ(listed->confidence, std::nullopt);
}

// A value of the right type but outside its range does not fail the reply. An unknown material
// type falls back to "other", while an unknown importance or a confidence outside 0 to 1 is
// dropped. The match is case-sensitive, so "Litigation" becomes "other" and "High" is unset.
TEST(CardEnrichmentReply, ValuesAreNormalisedOneByOne) {
    struct Case {
        std::string json;
        std::optional<std::string> material_type, importance;
        std::optional<double> confidence;
    } cases[] = {
        {R"({"material_type":"Litigation"})", "other", std::nullopt, std::nullopt},
        {R"({"material_type":"litigation"})", "litigation", std::nullopt, std::nullopt},
        {R"({"material_type":"  "})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"importance":"High"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"importance":"中"})", std::nullopt, "medium", std::nullopt},
        {R"({"importance":" medium "})", std::nullopt, "medium", std::nullopt},
        {R"({"confidence":1.5})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"confidence":-0.1})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"confidence":0})", std::nullopt, std::nullopt, 0.0},
        {R"({"confidence":0.75, "other":"ignored"})", std::nullopt, std::nullopt, 0.75},
        {R"({"subject":null,"summary":null,"confidence":null})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto card = parse_index_card_reply(c.json);
        ASSERT_TRUE(card) << c.json << ": " << card.error();
        EXPECT_EQ(card->material_type, c.material_type) << c.json;
        EXPECT_EQ(card->importance, c.importance) << c.json;
        EXPECT_EQ(card->confidence, c.confidence) << c.json;
        EXPECT_EQ(card->summary, std::nullopt) << c.json;
    }
}

TEST(CardEnrichmentReply, AValueOfAnotherTypeOrNoJsonFailsWithTheRawReply) {
    // The inputs fail for different reasons: a number given as text, a number in a text field,
    // valid JSON that is neither object nor array, no JSON at all, and a trailing comma.
    for (const std::string reply : {R"({"confidence":"0.9"})", R"({"subject":5})", R"("只是一句话")",
                                    "抱歉，我无法判断这份材料。", R"({"subject": "甲公司",})"}) {
        auto card = parse_index_card_reply(reply);
        ASSERT_FALSE(card) << reply;
        EXPECT_TRUE(card.error().ends_with("; raw = " + reply)) << card.error();
        // Something must stand before the raw reply, so that the error also gives a cause.
        EXPECT_GT(card.error().size(), ("; raw = " + reply).size()) << card.error();
    }
}

// The count comes from the previous tag and the kind of failure from the new message. A previous
// text with no readable count is taken as one attempt, giving 2, while a permanent one starts
// again at 1. A parse failure turns permanent on the third attempt, but network failures go on
// from 5 to 6. The count stops at 4294967295 instead of wrapping to 0.
TEST(CardEnrichmentFailure, TheTagCountsTransientFailuresAndEndsRepeatedParseFailures) {
    using O = std::optional<std::string>;
    struct Case {
        O previous;
        std::string message, stored;
    } cases[] = {
        {std::nullopt, "Network: 连接超时", "[transient:1] Network: 连接超时"},
        {O(""), "Network: 连接超时", "[transient:1] Network: 连接超时"},
        {O("[transient:5] Network: 连接超时"), "Network: 连接超时", "[transient:6] Network: 连接超时"},
        {O("[transient:2] expected value"), "json parse error", "[permanent] 解析失败超过 3 次：json parse error"},
        {O("[transient:1] x"), "JSON 解析失败", "[transient:2] JSON 解析失败"},
        {O("[transient:2] x"), "回复无法解析", "[permanent] 解析失败超过 3 次：回复无法解析"},
        {O("[permanent] 旧的失败"), "Network: 断开", "[transient:1] Network: 断开"},
        {O("没有标签的旧文字"), "Network: 断开", "[transient:2] Network: 断开"},
        {O("[transient:x] 坏的计数"), "Network: 断开", "[transient:2] Network: 断开"},
        {O("[transient:4294967295] 很多次"), "Network: 断开", "[transient:4294967295] Network: 断开"},
        {std::nullopt, "受管材料正文为空", "[transient:1] 受管材料正文为空"},
        {std::nullopt, "   ", "[transient:1] 索引卡模型调用失败"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_enrichment_failure(c.previous, c.message), c.stored)
            << c.previous.value_or("(none)") << " / " << c.message;
    // A failure no retry mends is permanent by the caller's word, not by its text.
    const Case permanent[] = {
        {std::nullopt, "受管材料正文为空", "[permanent] 受管材料正文为空"},
        {O("[transient:1] x"), "受管材料正文为空", "[permanent] 受管材料正文为空"},
        {O("[transient:2] x"), "别的说法", "[permanent] 别的说法"},
    };
    // The third argument overrides both the count and the message, so even a first failure becomes
    // permanent and the old count is dropped.
    for (const auto& c : permanent)
        EXPECT_EQ(classify_enrichment_failure(c.previous, c.message, true), c.stored)
            << c.previous.value_or("(none)") << " / " << c.message;
    // A reading error is itself stored with its tag, and the tag reads back.
    const std::string stored = classify_enrichment_failure(std::nullopt, "Network: 连接超时");
    EXPECT_EQ(classify_enrichment_error(stored).kind, EnrichmentErrorKind::transient);
    EXPECT_EQ(classify_enrichment_error(stored).attempt, 1u);
}

TEST(CardsWithoutIndexCard, OnlyUnlockedCardsWithoutTheEnrichedTagCountAndTheNoticeNamesThem) {
    auto candidate = [](std::optional<std::string> tag, bool locked) {
        IndexMatchCandidate c;
        c.card_id = "c";
        c.model_version = std::move(tag);
        c.user_locked = locked;
        return c;
    };
    EXPECT_EQ(count_items_without_index_card({}), 0);
    const std::vector<IndexMatchCandidate> candidates = {
        candidate("diligence-index-card-v1", false),         candidate(" diligence-index-card-v1\n", false),
        candidate("deterministic-material-index-v1", true),  candidate("deterministic-material-index-v1", false),
        candidate(std::nullopt, false),                      candidate("", false),
        candidate("Diligence-Index-Card-V1", false),
    };
    // Seven candidates less the two with the enriched tag, one of them padded with white space,
    // and the locked one leave four. The tag in other letter case is not recognised, so that card
    // counts.
    EXPECT_EQ(count_items_without_index_card(candidates), 4);
    EXPECT_EQ(missing_index_card_notice(0), std::nullopt);
    EXPECT_EQ(missing_index_card_notice(-1), std::nullopt);
    EXPECT_EQ(missing_index_card_notice(3), "3 份材料尚未完成索引卡，候选可能不全");
}

}  // namespace
}  // namespace qm::diligence_projects
