/*
 * Checks which short texts pass the grounding test against a source, then calls the helpers for
 * dates, thousands separators, comparison form and negation markers on their own. The first test
 * runs source and candidate pairs through is_grounded and filters a small list with
 * retain_grounded; the second compares the helpers' results with fixed values.
 */
#include "documents/export_design/grounding.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

TEST(GroundingTest, ModelTextAgainstItsSource) {
    const struct {
        const char* source;
        const char* candidate;
        bool grounded;
    } cases[] = {
        {"合同总价 1,200,000 元", "总价120万", false},
        {"合同总价 1,200,000 元", "总价 1200000 元", true},
        {"依据第3条约定", "依据第5条约定", true},
        {"依据第3条约定", "依据 5 次约定", false},
        {"按比例分配", "按比例 3/4 分配", true},
        {"2023年5月签约", "2023年5月10日签约", false},
        {"2023年5月10日签约", "2023-05 签约", true},
        {"十二个月内完成交付", "十二个月内完成", true},
        {"三个月内完成交付", "十二个月内完成", false},
        {"内完成交付", "两个月内完成交付", true},
        {"被告尚未支付货款", "被告已支付货款", false},
        {"被告尚未支付货款", "被告尚未支付", true},
        {"完全无关的内容", "甲", true},
        {"完全无关的内容", "天气晴朗", false},
        {"合同约定金额３００元整", "合同约定金额300元", true},
        {"合同约定金额３００元整", "合同约定金额30元", false},
    };
    // Rows have no names, so a failure prints the source and the candidate.
    for (const auto& c : cases)
        EXPECT_EQ(is_grounded(c.candidate, c.source), c.grounded) << c.source << " / " << c.candidate;
    EXPECT_EQ(retain_grounded({"被告尚未支付", "被告已支付货款"}, "被告尚未支付货款"),
              (std::vector<std::string>{"被告尚未支付"}));
}

TEST(GroundingTest, Pieces) {
    const auto dates = extract_dates("2023年5月10日与２０２４.1.2，以及1800年1月和2023年");
    // An assertion, since the lines below index both entries. 1800年1月 and the year without a month
    // yield nothing.
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(dates[0].year, 2023);
    EXPECT_EQ(dates[0].day, 10);
    EXPECT_EQ(dates[1].year, 2024);
    EXPECT_EQ(dates[1].month, 1);
    EXPECT_EQ(dates[1].day, 2);
    // The comma in 1,2345 stays because four digits follow it, and the one in ,123 because no
    // digit precedes it.
    EXPECT_EQ(strip_thousands_separators(U"1,200,000 与 1,2345 与 ,123"), U"1200000 与 1,2345 与 ,123");
    EXPECT_EQ(compact_for_compare(U"“甲”（乙）， 丙"), U"\"甲\"(乙),丙");
    EXPECT_EQ(find_negation_marker(U"他尚未付")->first, 1u);
    EXPECT_EQ(find_negation_marker(U"他尚未付")->second, U"尚未");
    EXPECT_FALSE(find_negation_marker(U"他付了"));
}

}  // namespace
}  // namespace qm::export_design
