/*
 * Pins the measuring, wrapping and SVG output of the timeline charts to exact values. The wrapping
 * cases use size 10, where an ideograph is 10 px and a Latin character 5.6 px, so the expected
 * breaks can be worked out by hand. Card, title and line cases also depend on the shared style
 * tokens, so a changed token fails them even when the code here is untouched.
 */
#include "documents/timeline_chart/text_geometry.h"

#include <gtest/gtest.h>

#include "documents/timeline_chart/svg_parts.h"

namespace qm::timeline_chart {
namespace {

using Lines = std::vector<std::string>;

// 2015年 is 4 × 5.6 + 10 = 32.4. The last code point below the limit and the first one on it are
// both tested, so a shifted comparison shows up.
TEST(TextGeometry, WidthIsOneEmFromTheCjkRadicalsUp) {
    EXPECT_DOUBLE_EQ(text_width("2015年", 10), 32.4);
    EXPECT_DOUBLE_EQ(text_width("2015", 14), 31.36);
    EXPECT_DOUBLE_EQ(text_width("\u2E7F", 10), 5.6);
    EXPECT_DOUBLE_EQ(text_width("\u2E80", 10), 10);
    EXPECT_DOUBLE_EQ(text_width("", 10), 0);
}

TEST(TextGeometry, FirstLine) {
    EXPECT_EQ(first_line("a\r\nb"), "a");
    EXPECT_EQ(first_line("\n"), "");
    EXPECT_EQ(first_line("abc"), "abc");
}

TEST(TextGeometry, CharacterWrapHangsClosingMarksAndCarriesOpeningOnes) {
    // Three ideographs of 10 px fit a 30 px line.
    EXPECT_EQ(wrap_text_chars("一二三，四", 10, 30), (Lines{"一二三，", "四"}));
    // "三" would bring the line to 40 px, so the bracket before it moves down too.
    EXPECT_EQ(wrap_text_chars("一二（三", 10, 30), (Lines{"一二", "（三"}));
    EXPECT_EQ(wrap_text_chars("￥三", 10, 10), (Lines{"￥三"}));  // alone on its line: nothing to carry
    EXPECT_EQ(wrap_text_chars("", 10, 30), Lines{});
    EXPECT_EQ(wrap_text_chars("一", 10, 5), (Lines{"一"}));  // wider than the line, never dropped
}

TEST(TextGeometry, BalancedWrapRepairsWidowsAndLatinRuns) {
    // Six characters fill 60 px and leave "啊" alone, so "好" joins it.
    EXPECT_EQ(wrap_text_balanced("今天天气很好啊", 10, 60), (Lines{"今天天气很", "好啊"}));
    EXPECT_EQ(wrap_text_balanced("", 10, 60), (Lines{""}));
    // 价款 + space + USD1,20 fill the first line; the run moves down whole.
    const Lines lines = wrap_text_balanced("价款 USD1,200000元", 10, 20 + 5.6 * 8);
    ASSERT_EQ(lines.size(), 2u);
    // The space stays above because it is not part of the run. The line below is now 11 × 5.6 + 10
    // = 71.6 px, past the 64.8 px limit, which is accepted.
    EXPECT_EQ(lines[0], "价款 ");
    EXPECT_EQ(lines[1], "USD1,200000元");
}

TEST(TextGeometry, TokenWrapKeepsDatesAndAmountsWhole) {
    // The first five characters take 50 px and the date 63.6, together more than 100, so the date
    // moves down whole; with "交货" its line is 83.6.
    const Lines lines = wrap_text_tokens("双方约定于2019年3月5日交货", 10, 100);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "2019年3月5日交货");
    // Neither this text nor the next holds a number, so both take the character path.
    EXPECT_EQ(wrap_text_tokens("付（款", 10, 20), (Lines{"付", "（款"}));
    EXPECT_EQ(wrap_text_tokens("合同签订后", 10, 30), wrap_text_chars("合同签订后", 10, 30));
}

TEST(TextGeometry, TextLinesStretchOnlyWhenEveryGapNeedsAtMostOnePixel) {
    // Inner width 40: two-character lines of 10 px need 20 per gap, so nothing is stretched.
    const std::string plain = render_text_lines({"一二", "三四", "五"}, 50, 60, 10, 10, 14, 20, "#000");
    EXPECT_EQ(plain.find("textLength"), std::string::npos);
    // Lines of four ideographs and one px over three gaps at inner width 43.
    const std::string stretched = render_text_lines({"一二三四", "五六七八", "九"}, 50, 63, 10, 10, 14, 20, "#000");
    EXPECT_NE(stretched.find("textLength=\"43.0\""), std::string::npos);
    // A single line is centred on x 50 instead of being set from the left, and its text is
    // escaped.
    EXPECT_EQ(render_text_lines({"a<b"}, 50, 60, 10, 10, 14, 20, "#000"),
              "<text x=\"50.0\" y=\"20.0\" font-size=\"10\" fill=\"#000\" text-anchor=\"middle\">a&lt;b</text>");
}

TEST(TextGeometry, CardMetricsFromTheTypeScale) {
    const CardMetrics m = card_metrics();
    EXPECT_EQ((std::vector<int>{m.size, m.date_size, m.pad_x, m.pad_y, m.line_h, m.date_gap}),
              (std::vector<int>{13, 12, 12, 10, 17, 6}));
}

TEST(TextGeometry, TitleLadderCapacityAndBlock) {
    EXPECT_EQ(title_size_ladder(), (std::vector<int>{30, 22, 20, 17}));
    std::vector<std::pair<int, int>> table;
    for (const TitleCapacityEntry& e : two_line_title_capacity(652)) table.push_back({e.per_line, e.two_lines});
    // The pairs follow the ladder 30, 22, 20, 17: for example 652 / 22 = 29.6 gives 29 a line and
    // 58 on two.
    EXPECT_EQ(table, (std::vector<std::pair<int, int>>{{21, 42}, {29, 58}, {32, 64}, {38, 76}}));
    EXPECT_EQ(two_line_title_capacity(10).front().per_line, 0);
    EXPECT_EQ(two_line_title_capacity(60).front().per_line, 2);  // exactly two characters fit

    // Six characters take 180 px at size 30, so one line is enough: 30 + 48 = 78.
    EXPECT_EQ(title_block("买卖合同纠纷", 652).height, 78);
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "字";
    const TitleBlock two = title_block(thirty, 652);
    // Thirty characters split 21 and 9, so the largest size still fits.
    EXPECT_EQ(two.size, 30);
    EXPECT_EQ(two.lines.size(), 2u);
    EXPECT_EQ(two.height, 116);
    std::string long_title;
    for (int i = 0; i < 100; ++i) long_title += "字";
    const TitleBlock cut = title_block(long_title, 652);
    // At 17 a line holds 38 characters, so 100 would need three lines; the block keeps two.
    EXPECT_EQ(cut.size, 17);
    EXPECT_EQ(cut.lines.size(), 2u);
}

// In the first line the x values are equal and snap to a half pixel, while the differing y values
// stay. The second is horizontal and 1.5 wide, so 7.7 goes to the whole pixel 8.
TEST(SvgParts, LinesSnapToThePixelGrid) {
    EXPECT_EQ(svg_line(10.2, 5, 10.2, 50, "axis"),
              "<line x1=\"10.5\" y1=\"5.0\" x2=\"10.5\" y2=\"50.0\" stroke=\"#C3C9D2\" stroke-width=\"1.2\"/>");
    EXPECT_EQ(svg_line(0, 7.7, 9, 7.7, "axis_rule", true, "axis"),
              "<line data-role=\"axis\" x1=\"0.0\" y1=\"8.0\" x2=\"9.0\" y2=\"8.0\" stroke=\"#4B5563\" stroke-width=\"1.5\" "
              "stroke-dasharray=\"6 4\"/>");
}

// The DeathTest suffix makes GoogleTest run this suite before the others. Role names are
// case-sensitive, so "Axis" is as unknown as "bogus".
TEST(SvgPartsDeathTest, AnUnknownLineRoleStopsWithItsName) {
    EXPECT_DEATH(svg_line(0, 0, 1, 1, "bogus", false, ""), "未定义的线角色 bogus；先写进 geom.ROLES 再用");
    EXPECT_DEATH(role_stroke_width("Axis"), "未定义的线角色 Axis；");
}

// Covers extra parts, outer spaces, 29 February outside a leap year, the wrong separator, month 13
// and empty text.
TEST(SvgParts, ChartDates) {
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"2020/2/29/extra", true}, {" 2021/3/5 ", true}, {"2021/2/29", false}, {"2021-03-05", false},
             {"2021/13/1", false}, {"", false}}) {
        EXPECT_EQ(parse_chart_date(text).has_value(), ok) << text;
    }
    EXPECT_EQ(parse_chart_date("2021-03-05").error(), "bad date 2021-03-05");
}

// Sorting gives a, b; x goes in after a; y has the same anchor and steps over x; z names no anchor
// and goes last.
TEST(SvgParts, DrawingOrderPutsUndatedEventsAfterTheirAnchor) {
    const Json events = Json::parse(R"([
        {"id":"b","time":{"certainty":"exact","date":"2021/5/1"}},
        {"id":"x","time":{"certainty":"relative","anchor":"a"}},
        {"id":"a","time":{"certainty":"exact","date":"2021/1/1"}},
        {"id":"y","time":{"certainty":"relative","anchor":"a"}},
        {"id":"z","time":{"certainty":"order"}}])");
    std::vector<std::string> ids;
    for (const Json& e : order_chart_events(events)) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "x", "y", "b", "z"}));
}

TEST(SvgParts, PaperCentresTheChart) {
    const std::string placed = place_on_paper("<svg xmlns=\"x\" width=\"1070\" height=\"500\"><rect/></svg>", true);
    // The shift is (1154 - 1070) / 2 = 42 and the height 500 + 58 = 558.
    EXPECT_EQ(placed,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1154\" height=\"558\" viewBox=\"0 0 1154 558\">\n"
              "<rect width=\"1154\" height=\"558\" fill=\"#FFFFFF\"/>\n<g transform=\"translate(42.0,29)\"><rect/></g>\n</svg>");
    // A 900 px chart on the 784 px portrait page is shifted by (784 - 900) / 2 = -58; the missing
    // closing tag does no harm.
    EXPECT_NE(place_on_paper("<svg width=\"900\" height=\"5\">", false).find("translate(-58.0,29)"), std::string::npos);
    // With height before width no size is found, so the text comes back unchanged.
    EXPECT_EQ(place_on_paper("<svg height=\"5\" width=\"900\"></svg>", false), "<svg height=\"5\" width=\"900\"></svg>");
    EXPECT_EQ(svg_size("<g/>"), (std::pair<double, double>{0, 0}));
}

}  // namespace
}  // namespace qm::timeline_chart
