/*
 * Runs check_label_omissions on short Chinese sentences and compares the reported stretches and
 * the (category, word) hits exactly, order included. One test calls unmatched_source_spans
 * directly to pin down which of several readings is chosen. The cases vary the known texts between
 * none, a matching date and a different date, since that switch changes how dates are treated.
 */
#include "documents/timeline_chart/omission.h"

#include <gtest/gtest.h>

namespace qm::timeline_chart {
namespace {

using charts::OmissionHit;
using Texts = std::vector<std::string>;

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<OmissionHit>& hits) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const OmissionHit& h : hits) out.push_back({h.category, h.word});
    return out;
}

// Without known texts the date is removed before judging, yet "应于前" remains of the first stretch,
// so it is reported whole. "货款" gives no hit because the label shows it.
TEST(Omission, AnAmountLeftOutOfTheLabelIsReported) {
    const auto r = check_label_omissions("e1", "被告支付货款", "被告应于2024年3月1日前支付货款50万元", std::nullopt, {}, nullptr);
    EXPECT_TRUE(r.aligned);
    EXPECT_EQ(r.omitted, (Texts{"应于2024年3月1日前", "50万元"}));
    EXPECT_EQ(pairs(r.hits), (std::vector<std::pair<std::string, std::string>>{{"金额", "50万元"}}));
    EXPECT_FALSE(r.body_dropped);
}

TEST(Omission, KnownTextsDecideWhetherDatesAreReported) {
    const Texts known{"2023年5月6日"};
    const auto with_known =
        check_label_omissions("e1", "乙方支付货款", "乙方应于2023年5月6日前支付货款100万元", std::nullopt, {}, &known);
    EXPECT_EQ(with_known.omitted, (Texts{"应于2023年5月6日前", "100万元"}));
    EXPECT_EQ(pairs(with_known.hits), (std::vector<std::pair<std::string, std::string>>{{"金额", "100万元"}}));
    const Texts other{"2023年6月1日"};
    const auto other_known =
        check_label_omissions("e1", "乙方支付货款", "乙方应于2023年5月6日前支付货款100万元", std::nullopt, {}, &other);
    // The date is not among the known texts, so it becomes a "期限" hit, placed after the amount
    // although it stands earlier in the sentence.
    EXPECT_EQ(pairs(other_known.hits),
              (std::vector<std::pair<std::string, std::string>>{{"金额", "100万元"}, {"期限", "2023年5月6日"}}));
}

TEST(Omission, TrivialStretchesAreNotReported) {
    // Each source exercises another filter: a range connector, punctuation, a function word
    // between spaces, and a date whose leading "于" goes as an edge word.
    for (const auto& [label, source] : std::vector<std::pair<std::string, std::string>>{
             {"甲乙", "甲至乙"}, {"甲乙", "甲，乙"}, {"甲乙", "甲 的 乙"}, {"签约付款", "签约于2021年3月付款"}}) {
        const auto r = check_label_omissions("x", label, source, std::nullopt, {}, nullptr);
        EXPECT_TRUE(r.aligned) << source;
        EXPECT_TRUE(r.omitted.empty()) << source << ": " << testing::PrintToString(r.omitted);
    }
}

TEST(Omission, ALabelThatIsNoReadingOfItsSourceIsNotAligned) {
    // "丙" does not occur in the source, so no reading exists and no stretch is reported; the body
    // and items are still searched for terms.
    const auto r = check_label_omissions("x", "丙方付款", "乙方付款", std::string(" 另付违约金 "), {"赔偿损失"}, nullptr);
    EXPECT_FALSE(r.aligned);
    EXPECT_TRUE(r.omitted.empty());
    EXPECT_EQ(r.body_dropped, "另付违约金；赔偿损失");
    EXPECT_EQ(pairs(r.hits), (std::vector<std::pair<std::string, std::string>>{
                                 {"违约责任", "违约"}, {"违约责任", "违约金"}, {"违约责任", "赔偿"}, {"违约责任", "损失"}}));
}

TEST(Omission, TheReadingUsesTheFewestStretches) {
    // "ab" could be read from the first a and the last b; one stretch "ab" is preferred.
    const auto spans = unmatched_source_spans("ab", "a x ab");
    ASSERT_TRUE(spans);
    // White space is gone before counting, so the source is "axab" and the range covers "ax".
    EXPECT_EQ(*spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
    EXPECT_EQ(*unmatched_source_spans("", "abc"), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}}));
    EXPECT_FALSE(unmatched_source_spans("ba", "ab"));
}

TEST(Omission, AWordFoundTwiceIsReportedOnce) {
    const auto r = check_label_omissions("x", "甲乙", "甲支付租金乙支付租金", std::nullopt, {}, nullptr);
    // Both skipped stretches read "支付租金"; the second adds nothing. "支付" leads because it stands
    // first in the text, though "金额" comes first in the vocabulary.
    EXPECT_EQ(pairs(r.hits), (std::vector<std::pair<std::string, std::string>>{{"付款条件", "支付"}, {"金额", "租金"}}));
}

}  // namespace
}  // namespace qm::timeline_chart
