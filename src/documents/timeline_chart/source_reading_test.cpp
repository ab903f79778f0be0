#include "documents/timeline_chart/source_reading.h"

#include <gtest/gtest.h>

namespace qm::timeline_chart {
namespace {

using core::Json;
using Texts = std::vector<std::string>;

std::int64_t count_of(const NormalisedText& n, const std::string& name) {
    for (const auto& [k, v] : n.counts) {
        if (k == name) return v;
    }
    return -1;
}

// A recognised judgment: hard line breaks inside sentences, a page number
// between dashes, a bare page number and a page count on their own lines.
// A recognised judgment: hard line breaks inside sentences, a date cut by
// a page break, a page number between dashes, a bare page number and a page
// count on their own lines, paragraphs set apart by blank lines.
constexpr const char* kJudgment =
    "民事判决书\n\n"
    "原告甲公司诉称，2024年3月1日双方签订买卖合\n同，约定被告于2024年3月\n\n5日前支付货款50万元。\n\n"
    "被告乙公司辩称，货物存在质量问题，不应支\n- 2 -\n付货款。\n"
    "12\n"
    "经审理查明，2024年3月1日双方签订合同。被告至今未付款。是的。\n"
    "3 / 12\n"
    "本院认为，被告应当支付货款。\n\n"
    "判决如下：\n"
    "被告于本判决生效之日起十日内支付货款。\n";

TEST(SourceReading, AJudgmentReadsIntoWholeSentencesAndItsSections) {
    const Json r = read_source(kJudgment, "判决书.txt");
    const Texts sentences = r["sentences"];
    EXPECT_EQ(sentences, (Texts{"民事判决书", "原告甲公司诉称，2024年3月1日双方签订买卖合同，约定被告于2024年3月 5日前支付货款50万元。",
                                "被告乙公司辩称，货物存在质量问题，不应支付货款。", "经审理查明，2024年3月1日双方签订合同。",
                                "被告至今未付款。是的。", "本院认为，被告应当支付货款。", "判决如下：",
                                "被告于本判决生效之日起十日内支付货款。"}));
    EXPECT_EQ(r["blocks_sids"], Json::parse(R"({"claim":[1,2],"defence":[2,3],"findings":[3,5],"reasoning":[5,6],"order":[6,8]})"));
    EXPECT_EQ(r["normalise_counts"]["page_marker"], 1);
    EXPECT_EQ(r["normalise_counts"]["page_bare"], 1);
    EXPECT_EQ(r["normalise_counts"]["page_slash"], 1);
    EXPECT_EQ(r["normalise_counts"]["date_across_pages"], 1);
    EXPECT_EQ(r["path"], "判决书.txt");
}

TEST(SourceReading, PageFurnitureGoesAndDatesStay) {
    const NormalisedText n = normalise_source_text("见第\n- 3 -\n页\n2024-12-01 与 3/12 之间\n2021\n");
    EXPECT_EQ(count_of(n, "page_marker"), 1);
    EXPECT_NE(n.text.find("2024-12-01"), std::string::npos);
    EXPECT_NE(n.text.find("3/12"), std::string::npos);
    EXPECT_NE(n.text.find("2021"), std::string::npos);  // four digits are no page number
    EXPECT_EQ(count_of(n, "page_bare"), 0);
}

TEST(SourceReading, SoftBreaksJoinExceptBeforeTimestampsAndClosingLabels) {
    EXPECT_EQ(normalise_source_text("被告于2021年3月\n5日签订合同").text, "被告于2021年3月5日签订合同");
    EXPECT_EQ(normalise_source_text("法院支持\n原告请求").text, "法院支持原告请求");
    EXPECT_EQ(normalise_source_text("如下：\n原告").text, "如下：\n原告");
    EXPECT_EQ(normalise_source_text("记录如下\n2024-03-05 10:30 发送").text, "记录如下\n2024-03-05 10:30 发送");
    EXPECT_EQ(normalise_source_text("本判决为终审判决\n审判员：张三").text, "本判决为终审判决\n审判员：张三");
    EXPECT_EQ(normalise_source_text("甲\n\n\n\n乙").text, "甲\n\n乙");
}

TEST(SourceReading, FindingsFallBackToTheRecitalEnd) {
    const Texts paragraphs = {"原告诉称，请求支付货款。", "被告辩称，货物有质量问题。", "双方于2021年签订合同。",
                              "以上事实，有合同等证据在案佐证。", "本院认为，应予支持。"};
    const SectionRanges s = detect_sections(paragraphs);
    EXPECT_EQ(s, (SectionRanges{{"claim", {0, 1}}, {"defence", {1, 2}}, {"findings", {2, 4}}, {"reasoning", {4, 5}}}));
}

TEST(SourceReading, MaterialOrder) {
    const Json items = Json::parse(R"([
        {"id": "a", "time": {"date": "2024-03-06"}},
        {"id": "b", "logical_after": "a", "time": {"date": "2024-03-05"}},
        {"id": "c", "time": {"anchor": "zz"}}])");
    const auto [sorted, problems] = check_material_order(items);
    EXPECT_EQ(sorted.at(0).at("id"), "b");
    EXPECT_EQ(sorted.at(2).at("id"), "c");
    EXPECT_EQ(problems, (Texts{"b 依材料应在 a 之后，但日期更早", "c 的锚点 zz 不存在"}));
}

}  // namespace
}  // namespace qm::timeline_chart
