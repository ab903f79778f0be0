/*
 * Feeds hand-written records to the checks on model output and compares the exact messages and the
 * list of ids at fault. Sentence numbers are zero-based positions in one shared sentence list, and
 * a block table groups those numbers. The cases run from the division into parts, through item
 * wording and length, to time entries and block lookup. Several faults are often put into one
 * input, so the order of the messages and the single listing of a repeated offender are tested as
 * well.
 */
#include "documents/timeline_chart/model_output.h"

#include <gtest/gtest.h>

namespace qm::timeline_chart {
namespace {

using core::Json;
using Texts = std::vector<std::string>;

// The position in this list is the sentence number used throughout the tests, so inserting or
// reordering a sentence shifts the expected messages. The date forms matter too: sentence 0 spells
// a date with 年月日, sentence 3 uses dots, and sentence 4 names no day.
const std::vector<std::string> kSentences = {
    "原告诉称，2021年3月5日双方签订买卖合同。",  // 0 claim
    "原告于2021年4月1日交付货物。",              // 1 claim
    "被告辩称，货物质量不合格。",                // 2 defence
    "经审理查明，被告于2021.3.5签订合同。",      // 3 findings
    "被告至今未付款。",                          // 4 findings
};
// Ranges are half open: claim {0, 2} holds sentences 0 and 1, and sentence 3 belongs to findings
// although defence ends with 3.
const Json kBlocks = Json{{"claim", {0, 2}}, {"defence", {2, 3}}, {"findings", {3, 5}}};

// The id is passed as Json because the tests use both numbers and strings as ids, and the checks
// must hand them back in the same type.
Json part(Json id, const std::string& name, Json sids) { return Json{{"id", id}, {"name", name}, {"sids", sids}}; }

TEST(ModelOutput, PartsOverTheLimitAndAcrossBlocks) {
    // Empty parts also leave every sentence uncovered, so only the first message is compared here,
    // the one about nine parts against a limit of eight.
    Json nine = Json::array();
    for (int k = 0; k < 9; ++k) nine.push_back(part(k, "部分" + std::to_string(k), Json::array()));
    const ValueCheck many = check_parts(kSentences, nine, 8, &kBlocks, nullptr);
    EXPECT_EQ(many.errors.front(), "划分出 9 个部分，超过 8 个的上限；让人从十几个里挑，比不划分还累");

    // Part 1 joins claim sentences 0 and 1 with findings sentence 3. Part 2 holds only sentence 2,
    // which is absent from the facts list below. Part 3 is correct, and together they cover all
    // five sentences, so no coverage message is added.
    const Json across = Json::array({part(1, "起诉与查明", {0, 1, 3}), part(2, "答辩", {2}), part(3, "欠款", {4})});
    const std::vector<std::int64_t> facts{0, 1, 3, 4};
    const ValueCheck blocks = check_parts(kSentences, across, 8, &kBlocks, &facts);
    EXPECT_EQ(blocks.errors, (Texts{"部分 1 跨了 ['claim', 'findings'] 多个叙述块 —— 诉称、辩称、查明、理由各有天然的界，跨块切出来的部分名不副实",
                                    "部分 2 里没有任何事项句（全是程序性文字或法律评价）—— 这样的部分摆进候选清单，律师勾了也画不出东西。改法：并进相邻的有事实的部分，或者整段不进清单"}));
    EXPECT_EQ(blocks.bad, Json::array({1, 2}));
}

TEST(ModelOutput, PartsMustCoverEverySentenceOnceUnderDistinctNames) {
    // Part a lists sentence 1 twice and is reported as sharing it with itself. The names differ
    // only by a space and still count as equal. Sentences 3 and 4 are in no part.
    const Json parts = Json::array({part("a", "合同 履行", {0, 1, 1}), part("b", "合同履行", {2, 9})});
    const ValueCheck r = check_parts(kSentences, parts, 8, nullptr, nullptr);
    EXPECT_EQ(r.errors, (Texts{"句 1 同时属于部分 a 与 a；勾选两个部分会把同一件事画两遍",
                               "部分 b 与部分 a 同名 '合同履行'；同名的部分无法勾选", "部分 b: 引用了不存在的句号 9",
                               "2 句没有落在任何部分里：[3, 4]；漏掉的句子就是被悄悄丢掉的事实"}));
    // Part b has two faults but is listed once; the null stands for the coverage fault, which
    // belongs to no single part.
    EXPECT_EQ(r.bad, Json::parse(R"(["a", "b", null])"));
    // Twelve sentences with one covered leave eleven; the message gives the full count but prints
    // only the first ten numbers before the ellipsis.
    std::vector<std::string> many(12, "句");
    const ValueCheck uncovered = check_parts(many, Json::array({part("x", "甲", {0})}), 8, nullptr, nullptr);
    EXPECT_EQ(uncovered.errors.back(), "11 句没有落在任何部分里：[1, 2, 3, 4, 5, 6, 7, 8, 9, 10] …；漏掉的句子就是被悄悄丢掉的事实");
    // The first quotation is just the opening words of sentence 0 and passes, while the last one
    // changes the wording of sentence 4 and is refused.
    Json copied = Json::array({part("p", "全案", {0, 1, 2, 3, 4})});
    copied[0]["first"] = "原告诉称";
    copied[0]["last"] = "被告已付款";
    EXPECT_EQ(check_parts(kSentences, copied, 8, nullptr, nullptr).errors,
              Texts{"部分 p: last 不是句 4 的原文，事实卡必须照抄原文，不许概括"});
}

TEST(ModelOutput, ItemWordingMustBeDeletionsOfItsSources) {
    // Item i1 only drops characters and passes, while i2 reverses their order. In i4 the source 3
    // is named twice, so 被告 may appear twice though the sentence has it once. Item i5 has null
    // src_sids and falls back to src_sid.
    const Json items = Json::parse(R"([
        {"id": "i1", "src_sids": [0], "head": "双方签订合同"},
        {"id": "i2", "src_sids": [0], "head": "合同签订"},
        {"id": "i3", "src_sids": [4, 3], "head": "被告"},
        {"id": "i4", "src_sids": [3, 3], "head": "被告被告"},
        {"id": "i5", "src_sids": null, "src_sid": 2, "head": "货物不合格"},
        {"id": "i6", "head": "x"},
        {"id": "i7", "src_sids": [7, "a"], "head": "x"}])");
    const ValueCheck r = check_item_sources(items, kSentences);
    EXPECT_EQ(r.errors, (Texts{"事项 i2: 文字不是句 [0] 的子序列（出现了原句里没有的字或改了顺序），只许删减不许改写",
                               "事项 i3: src_sids [4, 3] 不是升序 —— 调换句子顺序不是删减，是重新组织材料",
                               "事项 i6: 没有声明 src_sids，无法核验文字是否出自原文", "事项 i7: src_sids 里 [7, 'a'] 不指向任何句子"}));
    EXPECT_EQ(r.bad, Json::array({"i2", "i3", "i6", "i7"}));
}

TEST(ModelOutput, ItemHeadsAndTheirSpeakersWithinCapacity) {
    // The length counts the trimmed speaker, two brackets and the head. Item a1 gives 2 + 2 + 4 =
    // 8 and just fits; a3 gives 5 + 2 + 4 = 11, so its speaker is allowed but the whole is too
    // long. A blank speaker adds nothing.
    const Json items = Json::parse(R"([
        {"id": "a1", "attrib": " 原告 ", "head": "签订合同"},
        {"id": "a2", "attrib": "原告委托代理人", "head": "签订合同"},
        {"id": 7, "head": "双方签订买卖合同并约定付款"},
        {"attrib": "  ", "head": "签订合同并交货"},
        {"id": "a3", "attrib": "原告代理人", "head": "交付货物"},
        {"id": "a2", "attrib": "被告的代理律师", "head": "拒绝付款并提出质量异议"}])");
    const ValueCheck r = check_item_capacity(items, 8, std::size_t{10}, std::string("买卖合同纠纷全案时间轴"));
    EXPECT_EQ(r.errors,
              (Texts{"事项 a2: attrib「原告委托代理人」7 字，不许超过 5 字 —— 它只说明是谁陈述，不是内容",
                     "事项 a2: 13 字超过容量 8 字，请在容量内删减（只许删不许改写），不要指望截断",
                     "事项 7: 13 字超过容量 8 字，请在容量内删减（只许删不许改写），不要指望截断",
                     "事项 a3: 11 字超过容量 8 字，请在容量内删减（只许删不许改写），不要指望截断",
                     "事项 a2: attrib「被告的代理律师」7 字，不许超过 5 字 —— 它只说明是谁陈述，不是内容",
                     "事项 a2: 20 字超过容量 8 字，请在容量内删减（只许删不许改写），不要指望截断",
                     "图名 11 字超过容量 10 字，请改短"}));
    // Each item at fault once; a long title marks no item.
    EXPECT_EQ(r.bad, Json::array({"a2", 7, "a3"}));

    // The title is measured only when its capacity is set and a title is given.
    EXPECT_TRUE(check_item_capacity(Json::array(), 8, std::nullopt, std::string(30, 'x')).errors.empty());
    EXPECT_TRUE(check_item_capacity(Json::array(), 8, std::size_t{3}, std::nullopt).errors.empty());
    EXPECT_EQ(check_item_capacity(Json::parse(R"([{"id": null, "head": "一二三四五六七八九"}])"), 8, std::nullopt,
                                  std::nullopt)
                  .errors,
              Texts{"事项 None: 9 字超过容量 8 字，请在容量内删减（只许删不许改写），不要指望截断"});
}

TEST(ModelOutput, TimeEntriesAgainstTheirSentence) {
    // The first entry has no sentence number and the last points past sentence 4. The entry for
    // sentence 0 passes although its raw text has an extra space, and sentence 3 shows that a
    // dotted date supports an exact day.
    const Json entries = Json::parse(R"([
        {"certainty": "exact"},
        {"i": 0, "certainty": "exact", "raw": "2021年 3月", "date": "2021/3/5"},
        {"i": 3, "certainty": "exact", "raw": "2021.3.5", "date": "2021/3/5"},
        {"i": 1, "certainty": "exact", "raw": "2021年4月1日", "date": "2021/4/2", "kind": "deliver"},
        {"i": 4, "certainty": "relative", "raw": "至今"},
        {"i": 5, "certainty": "exact"}])");
    const TimeEntryCheck r = check_time_entries(kSentences, entries);
    EXPECT_EQ(r.errors, (Texts{"时间项引用了不存在的句号 None", "句 1: kind 'deliver' 不在允许之列",
                               "句 1: 判为 exact 并给出 2021/4/2，但该句没有到日的表述", "句 4: relative 必须给出 anchor",
                               "时间项引用了不存在的句号 5"}));
    // Sentence 1 has two faults but appears once, and numbers that match no sentence are left out.
    EXPECT_EQ(r.bad_sentences, (std::vector<std::int64_t>{1, 4}));
    // A day said inside a larger number counts; a numeric date glued to a digit does not.
    const TimeEntryCheck glued = check_time_entries(
        {"于2021.3.51签订"}, Json::parse(R"([{"i": 0, "certainty": "exact", "raw": "2021.3.51", "date": "2021/3/5"}])"));
    EXPECT_EQ(glued.errors, Texts{"句 0: 判为 exact 并给出 2021/3/5，但该句没有到日的表述"});
    EXPECT_TRUE(check_time_entries({"3月15日签订"}, Json::parse(R"([{"i": 0, "certainty": "exact", "raw": "3月15日", "date": "2021/3/5"}])"))
                    .errors.empty());
}

TEST(ModelOutput, BlockOfSentence) {
    EXPECT_EQ(block_of_sentence(kBlocks, 3), "findings");
    // A sentence outside all ranges, or a block table that is not an object, yields the fallback
    // name.
    EXPECT_EQ(block_of_sentence(kBlocks, 7), "其他");
    EXPECT_EQ(block_of_sentence(Json::array(), 0), "其他");
}

}  // namespace
}  // namespace qm::timeline_chart
