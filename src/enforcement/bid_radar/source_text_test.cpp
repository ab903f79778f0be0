/*
 * Checks the text functions against exact expected strings, calling them directly on literals with
 * no database or network. The cases share no state and can run in any order. They cover the edges
 * as well as the plain path: unclosed tags, times before 1970 and beyond year 9999, missing
 * numbers and bracket pairs in the wrong order.
 */
#include "enforcement/bid_radar/source_text.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

TEST(BidRadarSourceText, CellsAndMatchingForms) {
    // "&amp;lt;" is decoded twice in a row, which depends on the order of the entity table.
    EXPECT_EQ(strip_tags_and_entities("A<b>B</b> &amp;lt;C"), "AB <C");
    EXPECT_EQ(strip_tags_and_entities("A <br"), "A");
    EXPECT_EQ(strip_tags_and_entities("&ldquo;某&rdquo;&nbsp;&nbsp;项目\n"), "“某” 项目");
    EXPECT_EQ(normalize_for_match("（２０２４）ａｂ-【1】"), "2024AB-1");
    EXPECT_EQ(normalize_for_match(" zb 12\t3 "), "ZB123");
    std::string out;
    strip_spaces_and_punctuation("某某（北京）科技, 有限公司。", out);
    EXPECT_EQ(out, "某某北京科技有限公司");
    EXPECT_TRUE(page_is_rate_limited("<p>您的访问过于频繁</p>"));
    EXPECT_TRUE(page_is_rate_limited("请勿频繁访问"));
    EXPECT_FALSE(page_is_rate_limited("访问正常"));
}

TEST(BidRadarSourceText, DedupeKey) {
    // The last piece is the hash of "abc", not of the number.
    EXPECT_EQ(notice_dedupe_key("ggzy", std::string("zb-1"), "abc", "fallback"), "ggzy:ZB-1:ba7816bf8f01");
    EXPECT_EQ(notice_dedupe_key("ggzy", std::string(" 【】 () "), "abc", "fallback"), "ggzy:fallback");
    EXPECT_EQ(notice_dedupe_key("ggzy", std::nullopt, "abc", "fallback"), "ggzy:fallback");
}

TEST(BidRadarSourceText, MillisBeijingAndProjectNumber) {
    EXPECT_EQ(format_millis_beijing(0), "1970-01-01T08:00:00+08:00");
    // One millisecond before the epoch guards the rounding of negative times.
    EXPECT_EQ(format_millis_beijing(-1), "1970-01-01T07:59:59.999+08:00");
    EXPECT_EQ(format_millis_beijing(1'741'055'400'123), "2025-03-04T10:30:00.123+08:00");
    EXPECT_EQ(format_millis_beijing(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(find_project_number("某项目 项目编号： ZB-2024/015 采购人"), "ZB-2024/015");
    // Three characters are one short of the pattern's minimum.
    EXPECT_EQ(find_project_number("项目编号：ABC"), std::nullopt);
    EXPECT_EQ(find_project_number("没有编号"), std::nullopt);
}

TEST(BidRadarSourceText, FirstUrlSpan) {
    // "(" and "/" stay in the address; an ASCII ")" or a full-width comma ends it.
    const std::string text = "见 http://a.test/x(1/y，以及 https://b.test/";
    const auto span = find_first_url_span(text);
    ASSERT_TRUE(span);
    EXPECT_EQ(text.substr(span->first, span->second - span->first), "http://a.test/x(1/y");
    const std::string closed = "（https://c.test/p）后";
    const auto s2 = find_first_url_span(closed);
    ASSERT_TRUE(s2);
    EXPECT_EQ(closed.substr(s2->first, s2->second - s2->first), "https://c.test/p");
    EXPECT_FALSE(find_first_url_span("no address"));
}

TEST(BidRadarSourceText, FailureSummaryCompaction) {
    struct Case {
        const char* line;
        const char* want;
    };
    // In the second case one address ends in "/" and the other has no path, so the host is shown.
    // The last case has a hint whose repeated form must stay as it is.
    const Case cases[] = {
        {"失败（详情取页失败 https://a.test/P1?x=1；详情取页失败 https://a.test/P2；超时）",
         "失败（详情取页失败2 个页面（首个：…/P1）；超时）"},
        {"失败（取页失败 https://a.test/；取页失败 https://a.test）", "失败（取页失败2 个页面（首个：…a.test））"},
        {"失败（超时；超时；别的）", "失败（超时（2 次）；别的）"},
        {"失败（只有一项）", "失败（只有一项）"},
        {"没有括号", "没有括号"},
        {"反了）（", "反了）（"},
        {"甲（超时；超时） · 提示：（保持；原样）", "甲（超时（2 次）） · 提示：（保持；原样）"},
    };
    // The input line is printed on failure, since the loop itself does not tell which case broke.
    for (const Case& c : cases) EXPECT_EQ(compact_failure_summary(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace qm::bid_radar
