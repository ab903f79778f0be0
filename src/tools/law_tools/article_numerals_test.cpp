/*
 * Checks the writing and reading of article numerals against one table, then cuts articles out of
 * a small statute. The statute has a missing number, headings between articles and a citation
 * inside a paragraph, so that each way of ending a cut is met.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/law_tools/article_numerals.h"

namespace qm::law_tools {
namespace {

TEST(ArticleNumerals, WrittenAndCut) {
    const std::vector<std::pair<uint32_t, std::string>> table = {
        {0, "零"}, {1, "一"}, {10, "十"}, {11, "十一"}, {19, "十九"}, {20, "二十"}, {21, "二十一"}, {100, "一百"},
        {101, "一百零一"}, {110, "一百一十"}, {119, "一百一十九"}, {200, "二百"}, {1000, "一千"}, {1001, "一千零一"},
        {1010, "一千零一十"}, {1100, "一千一百"}, {1234, "一千二百三十四"}, {2020, "二千零二十"},
        {9999, "九千九百九十九"}, {10000, "一万"}, {12345, "一万二千三百四十五"}, {10001, "一万零一"}};
    for (const auto& [n, text] : table) {
        EXPECT_EQ(to_chinese_numeral(n), text) << n;
        // Reading back is checked below 10000; larger numbers are checked for writing alone.
        if (n < 10000) EXPECT_EQ(parse_article_number_value("第" + text + "条"), n) << text;
    }
    EXPECT_EQ(parse_article_number_value("第585条"), 585u);
    EXPECT_EQ(parse_article_number_value("585"), 585u);
    EXPECT_EQ(parse_article_number_value("第甲条"), std::nullopt);

    // 第三条 is left out on purpose. The cut of 第二条 must pass over 第一条的, which has no blank after it,
    // and stop at the 第二章 line.
    const std::string law =
        "# 民法典\n\n第一编 总则\n\n第一条 为了保护民事主体的合法权益，制定本法。\n\n第二条 民法调整平等主体之间的关系。\n"
        "引用第一条的规定。\n\n第二章 自然人\n\n第四条 自然人的民事权利能力一律平等。\n\n第五条 自愿原则。\n\n附则\n";
    EXPECT_EQ(extract_article_from_fulltext(law, "第1条"), "第一条 为了保护民事主体的合法权益，制定本法。");
    EXPECT_EQ(extract_article_from_fulltext(law, "2"), "第二条 民法调整平等主体之间的关系。\n引用第一条的规定。");
    EXPECT_EQ(extract_article_from_fulltext(law, "第四条"), "第四条 自然人的民事权利能力一律平等。");
    // No article follows, so the slice runs to the end of the text and the 附则 line is what cuts
    // it.
    EXPECT_EQ(extract_article_from_fulltext(law, "第五条"), "第五条 自愿原则。");
    EXPECT_EQ(extract_article_from_fulltext(law, "第三条"), std::nullopt);
    // 0 and 9999 are the first values outside the accepted range of 1 to 9998.
    EXPECT_EQ(extract_article_from_fulltext(law, "0"), std::nullopt);
    EXPECT_EQ(extract_article_from_fulltext(law, "9999"), std::nullopt);
    EXPECT_EQ(extract_article_from_fulltext("第585条 数字写法", "585"), std::nullopt);
}

}  // namespace
}  // namespace qm::law_tools
