/*
 * Checks the vertical, horizontal and period timeline drawings by rendering small JSON charts and
 * reading the result back from the SVG text. Fixture builders assemble the event JSON, and parsing
 * helpers turn rectangles in the SVG into card geometry, so many expectations rest on what is
 * drawn and not just on reported numbers. Colour, dash and error strings are compared literally,
 * so a change of wording or attribute order in a renderer has to be made here too. Some horizontal
 * charts are also run through the external rsvg-convert program, which must be on the PATH.
 */
#include "documents/timeline_chart/renderers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include "documents/timeline_chart/dispatch.h"
#include "documents/timeline_chart/text_geometry.h"

namespace qm::timeline_chart {
namespace {

using core::Json;

// Builds a minimal event: an id, a heading and a time that holds just a certainty. It carries no
// calendar date, so a test that needs one adds date_text itself.
Json numbered(const std::string& id, const std::string& head, const std::string& certainty = "order") {
    return Json{{"id", id}, {"head", head}, {"time", {{"certainty", certainty}}}};
}

// Resumes one byte after each hit, so overlapping hits would count too. The long attribute runs
// passed in tie a hit to one kind of drawn element.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(VerticalColumns, SidesAlternateAndUncertainCardsAreDashed) {
    Json events = Json::array({numbered("a", "合同签订", "exact"), numbered("b", "交付货物", "relative"), numbered("c", "催告付款", "exact")});
    // The surrounding spaces must be trimmed: the card is expected to read （原告）合同签订, with the
    // party in front of the heading.
    events[0]["attrib"] = " 原告 ";
    events[2]["emphasis"] = true;
    const auto r = render_vcolumns(Json{{"title_text", "经过"}, {"events", events},
                                        {"conflicts", Json::array({Json{{"members", {"c"}}}})}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cols, 1);
    EXPECT_EQ(vcolumns_side(*r, r->events[0]), 'L');
    EXPECT_EQ(vcolumns_side(*r, r->events[1]), 'R');
    EXPECT_EQ(vcolumns_side(*r, r->events[2]), 'L');
    EXPECT_NE(r->svg.find("（原告）合同签订"), std::string::npos);
    // The relative event: a white card with a dashed border; the emphasised one
    // in conflict: a red card without border, its connector dashed.
    EXPECT_EQ(count(r->svg, "fill=\"#FFFFFF\" stroke=\"#D6DAE0\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>"), 1);
    EXPECT_EQ(count(r->svg, "rx=\"12\" fill=\"#991B1B\"/>"), 1);
    // Two of the three connectors carry the dash; the plain exact event must not be among them.
    EXPECT_EQ(count(r->svg, "stroke=\"#C3C9D2\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>"), 2);
}

// Declared lanes replace the alternation by position: the first lane goes left, the second right.
// Event c is third in the list and would be on the left by position alone, so its 'R' shows the
// lane rule at work.
TEST(VerticalColumns, LanesDecideTheSides) {
    const Json lanes = Json::array({Json{{"id", "原告"}, {"label_text", "原告"}}, Json{{"id", "被告"}, {"label_text", "被告"}}});
    Json events = Json::array({numbered("a", "起诉"), numbered("b", "答辩"), numbered("c", "补充")});
    events[0]["lane"] = "原告";
    events[1]["lane"] = "被告";
    const auto r = render_vcolumns(Json{{"title_text", "双方"}, {"events", events}, {"lanes", lanes}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(vcolumns_side(*r, r->events[0]), 'L');
    EXPECT_EQ(vcolumns_side(*r, r->events[1]), 'R');
    EXPECT_EQ(vcolumns_side(*r, r->events[2]), 'R');  // no lane: the right side
    // Matched together with its text attributes, so the same word inside a card does not count as
    // the lane heading.
    EXPECT_EQ(count(r->svg, "font-weight=\"600\" fill=\"#6B7280\" text-anchor=\"middle\">原告</text>"), 1);
}

TEST(VerticalColumns, LongChartsArePaginatedWithoutSplittingCards) {
    Json events = Json::array();
    for (int i = 1; i <= 40; ++i) events.push_back(numbered("e" + std::to_string(i), "第" + std::to_string(i) + "次协商"));
    const Json map{{"title_text", "协商经过"}, {"events", events}};
    const auto r = render_vcolumns(map);
    ASSERT_TRUE(r) << r.error();
    // Guards the premise: on a chart that fitted one page, the checks below would show nothing
    // about splitting.
    ASSERT_GT(r->height, 1096);
    const auto pages = paginate_vertical_chart(map, *r);
    ASSERT_GE(pages.size(), 2u);
    // Summed over the pages, so a card that is lost or drawn on two pages moves the total off 40.
    int nodes = 0;
    for (std::size_t j = 0; j < pages.size(); ++j) {
        nodes += count(pages[j], "data-role=\"node\"");
        EXPECT_TRUE(pages[j].starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"784\" height=\"1154\""));
        // Comparing two booleans checks both directions: the continuation mark is absent on the
        // first page and present on each later one.
        EXPECT_EQ(pages[j].find("（接上页）") != std::string::npos, j > 0);
    }
    EXPECT_EQ(nodes, 40);
    // Numbering runs on across pages.
    EXPECT_NE(pages[1].find(">" + std::to_string(count(pages[0], "data-role=\"node\"") + 1) + "</text>"), std::string::npos);
}

TEST(Multiband, LimitsAndPitch) {
    Json many = Json::array();
    for (int i = 0; i < 25; ++i) many.push_back(numbered("n" + std::to_string(i), "事项"));
    EXPECT_EQ(render_multiband(Json{{"events", many}}).error(), "25 个事件超过横向形态的上限 24 个");
    many.erase(many.size() - 1);
    const auto twenty_four = render_multiband(Json{{"events", many}});
    // Twenty-four events may still be refused for want of room, so this rules out the count
    // message instead of demanding success.
    EXPECT_FALSE(!twenty_four && twenty_four.error().find("上限 24 个") != std::string::npos);

    const auto one = render_multiband(Json{{"title_text", "一件事"}, {"events", Json::array({numbered("a", "立案")})}});
    ASSERT_TRUE(one) << one.error();
    // The base width follows 2 × pitch − 30, here 2 × 121 − 30 = 212. A single event has a pitch
    // of its own; dividing the axis as for two events would give 986 / 2 = 493.
    EXPECT_DOUBLE_EQ(one->pitch, 121);
    EXPECT_DOUBLE_EQ(one->card_w_base, 212);
    const auto two = render_multiband(Json{{"events", Json::array({numbered("a", "立案"), numbered("b", "开庭")})}});
    ASSERT_TRUE(two) << two.error();
    // Two events split the axis into three gaps, 986 / 3 = 328.67. Twice that less 30 would be 627
    // px, so the cap of 214 applies to the card width.
    EXPECT_NEAR(two->pitch, 328.67, 0.01);
    EXPECT_DOUBLE_EQ(two->card_w_base, 214);
    EXPECT_EQ(two->bands_up, 1);
    EXPECT_EQ(two->bands_dn, 1);

    // Seven lanes also exceed the total of six, yet the message has to report the count on the
    // overfull side.
    Json lanes = Json::array();
    for (int i = 0; i < 7; ++i) lanes.push_back(Json{{"id", "L" + std::to_string(i)}, {"side", "up"}});
    EXPECT_EQ(render_multiband(Json{{"events", Json::array({numbered("a", "x")})}, {"lanes", lanes}}).error(),
              "up 侧声明了 7 条泳道，超过每侧 3 条的上限（两侧共 6 条是极限）。请合并泳道或改用纵向。");
}

// Puts a problem and its advice into the fixed sentence of a no-room refusal, so the cases below
// state just what differs between them.
std::string stuck(int n, const std::string& problem, const std::string& advice) {
    return std::to_string(n) + " 个事件在轴上下各 3 条泳道内仍排不开。卡在这一条：" + problem + "。可行的改法：" + advice +
           "。（也可以什么都不改：事项再多一些会自动改用纵向时间轴。）";
}

// `n` events with the given head, all in the first of two lanes when `one_side`.
Json band_chart(int n, const std::string& head, bool one_side) {
    Json events = Json::array();
    // Identical headings give the cards the same needs, so a refusal depends on the count and the
    // layout and not on one odd card.
    for (int i = 0; i < n; ++i) {
        Json e = numbered("e" + std::to_string(i), head);
        if (one_side) e["lane"] = "甲";
        events.push_back(e);
    }
    Json map{{"events", events}};
    // The second lane stays empty but has to be declared: with two lanes the first one is the
    // upper side, which puts the whole chart there.
    if (one_side) map["lanes"] = Json::array({Json{{"id", "甲"}}, Json{{"id", "乙"}}});
    return map;
}

TEST(Multiband, EveryRefusalNamesTheBlockingItem) {
    // Twenty-four events give a pitch of 986 / 25 = 39.44 and therefore cards of 2 × 39.44 − 30 =
    // 48.88 px.
    Json dated = band_chart(24, "一", false);
    for (Json& e : dated["events"]) e["date_text"] = "2024.03.05";
    Json up_and_down = Json::array(), four_down = Json::array();
    // Four lanes on each side break the limit twice, so the case shows which side is reported. Its
    // event list is empty, so the lane refusal must not depend on there being events.
    for (int i = 0; i < 8; ++i) up_and_down.push_back(Json{{"id", "L" + std::to_string(i)}, {"side", i < 4 ? "up" : "dn"}});
    for (int i = 0; i < 4; ++i) four_down.push_back(Json{{"id", "D" + std::to_string(i)}, {"side", "dn"}});
    std::string ideographs;
    for (int i = 0; i < 1000; ++i) ideographs += "事";
    Json wordy = band_chart(4, ideographs, false);
    // Letter ids show that the refusal names items by number: the expected text says 1、2、3 and not
    // a、b、c. The fourth card is just as long but is not listed, as the message stops at three.
    for (std::size_t i = 0; i < 4; ++i) wordy["events"][i]["id"] = std::string(1, static_cast<char>('a' + i));
    // Four events would allow 2 × 197.2 − 30 = 364.4 px, so the cap of 214 holds, and two pads of
    // 12 px leave 190 px for text. Taking the count from the wrapping function lets the
    // expectation follow a change in the wrap rules.
    const int lines_at_13 = static_cast<int>(wrap_text_tokens(ideographs, 13, 214 - 24).size());
    // The pads change with the type size, so the text width at size 8 needs the scaled pad and not
    // the 24 px used above.
    const CardMetrics small = card_metrics_for_size(card_metrics(), 8);
    const int lines_at_8 = static_cast<int>(wrap_text_tokens(ideographs, 8, 214 - 2 * small.pad_x).size());

    // `label` appears in the failure output. `error` is compared in full, so both wording and
    // numbers count.
    struct Case {
        const char* label;
        Json map;
        MultibandOptions options;
        std::string error;
    } cases[] = {
        {"up is counted before dn", Json{{"events", Json::array()}, {"lanes", up_and_down}}, {},
         "up 侧声明了 4 条泳道，超过每侧 3 条的上限（两侧共 6 条是极限）。请合并泳道或改用纵向。"},
        {"four lanes below", Json{{"events", Json::array()}, {"lanes", four_down}}, {},
         "dn 侧声明了 4 条泳道，超过每侧 3 条的上限（两侧共 6 条是极限）。请合并泳道或改用纵向。"},
        // 24 events: cards 48.88 px wide, the split date needs 24 + 33.6 px.
        {"dates too wide", dated, {},
         stuck(24, "卡片被挤到 49px 宽，而日期那一行至少要 58px", "事项少一点，或把日期写成材料里更短的那种表述")},
        {"minimum card width", band_chart(2, "一", false), {.min_card_width = 300},
         stuck(2, "卡片被挤到 214px 宽，而日期那一行至少要 300px", "事项少一点，或把日期写成材料里更短的那种表述")},
        // The last tier count tried (three) allows one line per card.
        {"bodies too long", wordy, {},
         stuck(4, "第 1、2、3 项的正文要 " + std::to_string(lines_at_13) + " 行，这一档每张卡最多 1 行（再多就超出纸高）",
               "把这几项的正文改短（capacity 会报每张卡的容量）")},
        // Smaller type leaves room for four lines even with three tiers.
        {"bodies too long at a smaller size", wordy, {.body_size = 8, .date_size = 6},
         stuck(4, "第 1、2、3 项的正文要 " + std::to_string(lines_at_8) + " 行，这一档每张卡最多 4 行（再多就超出纸高）",
               "把这几项的正文改短（capacity 会报每张卡的容量）")},
        // Pitch 234: the two cards (214 px) of one side are placed 20 px
        // apart, short of the 28 px the spacing keeps, at every tier count.
        // The item is named by the number on its card (e1 is drawn as 2).
        {"neighbours too close", band_chart(2, "一", true), {.usable_width = 84 + 3 * 234},
         stuck(2, "第 2 项的卡片与同一泳道上的邻卡重叠（卡宽 214px，间距不够）",
               "这两项的日期挨得太近：合并成一项，或把其中一项移到轴另一侧")},
    };
    // An unexpectedly accepted chart ends the test at the assertion, because it would have no
    // error to read.
    for (const Case& c : cases) {
        const auto r = render_multiband(c.map, c.options);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
}

TEST(Multiband, CardMetricsFollowTheBodySize) {
    const CardMetrics m = card_metrics();
    // The extra parentheses keep the commas of the braced lists from being read as macro argument
    // separators.
    EXPECT_EQ((std::vector<int>{m.size, m.date_size, m.pad_x, m.pad_y, m.line_h, m.date_gap}),
              (std::vector<int>{13, 12, 12, 10, 17, 6}));
    const CardMetrics big = card_metrics_for_size(m, 15);  // 14.12, 11.47, 19.41, 7.06
    EXPECT_EQ((std::vector<int>{big.size, big.date_size, big.pad_x, big.pad_y, big.line_h, big.date_gap}),
              (std::vector<int>{15, 12, 14, 11, 19, 7}));
    // Zero pads and line height go in and full ones come out, so the old values are no factor in
    // the result; scaling them by a ratio would leave zeros.
    const CardMetrics odd = card_metrics_for_size(CardMetrics{13, 9, 0, 0, 0, 0}, 26);  // 24.47, 19.88, 33.65, 12.24
    EXPECT_EQ((std::vector<int>{odd.size, odd.date_size, odd.pad_x, odd.pad_y, odd.line_h, odd.date_gap}),
              (std::vector<int>{26, 9, 24, 20, 34, 12}));
}

// Geometry as printed in the SVG, so it is rounded to the decimals written there. x and y are the
// top left corner, and y grows downwards.
struct Card {
    double x, y, width, height;
};

// The cards of a drawing in drawing order, read back from its SVG.
std::vector<Card> cards_of(const std::string& svg) {
    // Cards are told from other rectangles by an rx attribute straight after an integer height.
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote.
    static const std::regex card(R"re(<rect x="([-0-9.]+)" y="([-0-9.]+)" width="([0-9.]+)" height="([0-9]+)" rx=)re");
    std::vector<Card> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), card); it != std::sregex_iterator(); ++it) {
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
    }
    return out;
}

// Condenses a drawing to one letter per card in drawing order: 'u' where the top edge lies above
// the axis, 'd' otherwise.
std::string sides_of(const MultibandOutput& out) {
    const double axis = out.layout["axis_y"].get<double>();
    std::string sides;
    for (const Card& c : cards_of(out.svg)) sides += c.y < axis ? 'u' : 'd';
    return sides;
}

// rsvg-convert reads the drawing; its PNG has the canvas size.
void rasterises_at_canvas_size(const MultibandOutput& out, const std::string& name) {
    // The process id keeps test binaries that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qm_multiband_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto svg = dir / (name + ".svg"), png = dir / (name + ".png");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the converter opens it.
    std::ofstream(svg, std::ios::binary) << out.svg;
    ASSERT_EQ(std::system(("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "' 2>/dev/null").c_str()), 0) << name;
    std::ifstream in(png, std::ios::binary);
    // A PNG starts with 8 signature bytes, then the length and type of the IHDR chunk at 4 bytes
    // each, so the width sits at byte 16 and the height at byte 20, both big-endian. If the read
    // fails, the zeros remain and the size checks fail.
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    auto be32 = [&](int at) { return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    EXPECT_EQ(be32(16), static_cast<int>(std::lround(out.width))) << name;
    EXPECT_EQ(be32(20), static_cast<int>(std::lround(out.height))) << name;
    std::filesystem::remove_all(dir);
}

TEST(Multiband, SidesFollowLanesBandsOrPosition) {
    auto events = [](std::initializer_list<std::pair<const char*, Json>> list) {
        Json out = Json::array();
        for (const auto& [id, extra] : list) {
            Json e = numbered(id, "事项");
            // Merges the extra fields over the base event, so a case states just its band or lane.
            e.update(extra);
            out.push_back(e);
        }
        return out;
    };
    auto lanes = [](std::initializer_list<Json> list) { return Json(list); };
    const Json none = Json::object();
    struct Case {
        const char* label;
        Json map;
        // One letter per event. In the bands case the unknown band "left" lands below, where
        // alternation at position 2 would give 'u'. An event without a lane goes below when two
        // lanes are declared, but above in the four-lane case.
        std::string sides;
    } cases[] = {
        {"position alternates", Json{{"events", events({{"a", none}, {"b", none}, {"c", none}})}}, "udu"},
        // Both "a" take the side of the last "a" (position 2).
        {"shared ids", Json{{"events", events({{"a", none}, {"b", none}, {"a", none}, {"c", none}})}}, "udud"},
        {"bands", Json{{"events", events({{"a", {{"band", "dn"}}}, {"b", {{"band", "up"}}}, {"c", {{"band", "left"}}}})}}, "dud"},
        {"two lanes", Json{{"events", events({{"a", {{"lane", "乙"}}}, {"b", {{"lane", "甲"}}}, {"c", none}})},
                           {"lanes", lanes({Json{{"id", "甲"}}, Json{{"id", "乙"}}})}}, "dud"},
        {"three lanes", Json{{"events", events({{"a", {{"lane", "丙"}}}, {"b", {{"lane", "乙"}}}, {"c", {{"lane", "甲"}}}})},
                             {"lanes", lanes({Json{{"id", "甲"}}, Json{{"id", "乙"}}, Json{{"id", "丙"}}})}}, "duu"},
        {"four lanes, one declared", Json{{"events", events({{"a", {{"lane", "1"}}}, {"b", {{"lane", "2"}}},
                                                            {"c", {{"lane", "3"}}}, {"d", {{"lane", "4"}}}, {"e", none}})},
                                          {"lanes", lanes({Json{{"id", "1"}}, Json{{"id", "2"}, {"side", "middle"}},
                                                           Json{{"id", "3"}, {"side", "dn"}}, Json{{"id", "4"}}})}}, "udddu"},
    };
    int k = 0;
    for (const Case& c : cases) {
        const auto r = render_multiband(c.map);
        ASSERT_TRUE(r) << c.label << ": " << r.error();
        EXPECT_EQ(sides_of(*r), c.sides) << c.label;
        rasterises_at_canvas_size(*r, "sides" + std::to_string(++k));
    }

    // With more than two lanes each lane is a tier of its side: the second
    // lane above sits farther from the axis than the first.
    const auto three = render_multiband(cases[4].map);
    // cases[4] is the three-lane chart, so a case inserted before it shifts that index. Its events
    // come in the order 丙, 乙, 甲, hence cards 1 and 2 are the two upper ones.
    const auto cards = cards_of(three->svg);
    EXPECT_EQ(three->bands_up, 2);
    EXPECT_EQ(three->bands_dn, 1);
    EXPECT_LT(cards[1].y, cards[2].y);  // lane 乙 (tier 1) above lane 甲 (tier 0)
}

TEST(Multiband, NeighboursTakeTiersAndCardsWidenOnlyByTheCut) {
    // Two cards of one side 150 px apart cannot share a tier.
    const auto pair = render_multiband(band_chart(2, "一", true), {.usable_width = 84 + 3 * 150});
    // At a pitch of 150 the card width is still the cap of 214, since 2 × 150 − 30 = 270, so the
    // two would overlap by 64 px in one tier.
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->bands_up, 2);
    auto cards = cards_of(pair->svg);
    // On the upper side a smaller y is farther from the axis, so the check below puts the second
    // card in the outer tier. The 1 px margin rules out a mere rounding difference.
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_LT(cards[1].y + 1, cards[0].y);

    // Twelve cards on one side alternate between two tiers; a nearer card
    // may widen until 14 px from the farther card's connector, and with
    // twelve events even a small widening is kept.
    const auto twelve = render_multiband(band_chart(12, "一", true));
    ASSERT_TRUE(twelve) << twelve.error();
    EXPECT_NEAR(twelve->card_w_base, 986.0 / 13 * 2 - 30, 1e-9);  // 121.69
    cards = cards_of(twelve->svg);
    ASSERT_EQ(cards.size(), 12u);
    EXPECT_DOUBLE_EQ(cards[0].width, 124);  // 2 × (76 − 14), 76 px to the next connector
    // The farther tier: only its own neighbours limit it, and two widened
    // neighbours share the room between them.
    EXPECT_GT(cards[1].width, 130);
    // Cards 1 and 3 are neighbours in the outer tier, as the even indices sit in the inner one.
    // Touching edges are allowed.
    EXPECT_LE(cards[1].x + cards[1].width, cards[3].x);
    rasterises_at_canvas_size(*twelve, "twelve");

    // Twenty-four: the nearer cards could widen from 48.88 to 50 or 52 px,
    // less than the cut of 56, so they stay at 48.88.
    const auto many = render_multiband(band_chart(24, "一", true));
    ASSERT_TRUE(many) << many.error();
    // The reported card_width is the cut and not the base width, even though 14 of the 24 cards
    // are drawn at the base width.
    EXPECT_DOUBLE_EQ(many->card_width, 56);
    cards = cards_of(many->svg);
    ASSERT_EQ(cards.size(), 24u);
    // The last two farther cards, widened, would overlap where the canvas
    // end pulls them in: they keep the base width.
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // 48.9 is 48.88 as written to the SVG with one decimal. Even indices are the inner tier,
        // and the bound of 21 catches the last two outer cards, 21 and 23.
        if (i % 2 == 0 || i >= 21) EXPECT_DOUBLE_EQ(cards[i].width, 48.9) << i;
        else EXPECT_GE(cards[i].width, 56) << i;
    }
    rasterises_at_canvas_size(*many, "many");

    // Layout-only: the same layout without a drawing.
    const auto plan = render_multiband(band_chart(24, "一", true), {.layout_only = true});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->svg.empty());
    EXPECT_TRUE(plan->cards_fit);
    // The whole layout object is compared, so a planning run must arrive at the same widths and
    // positions as a drawing run.
    EXPECT_EQ(plan->layout, many->layout);
}

TEST(Multiband, NoTwoCardsOverlapAndTheNoteStatesTheDrawnWidth) {
    // Short and long card texts, on both sides and on one, from two cards to
    // a dozen: the widened end cards are pulled inside the canvas.
    const std::vector<std::string> heads = {"借款", "原告张伟向被告转账五十万元", "被告出具借条一份，约定一年后归还本息"};
    // Counts the charts that reach the checks, because refused charts and those in another form
    // are skipped. 11 sizes × 3 headings × 3 arrangements give at most 99.
    int charts_checked = 0;
    for (int n = 2; n <= 12; ++n) {
        for (const std::string& head : heads) {
            for (const char* sides : {"alternate", "up", "pairs"}) {
                Json events = Json::array();
                for (int i = 0; i < n; ++i) {
                    // Even events get the first two ideographs of the heading (6 bytes, three each
                    // in UTF-8), so short cards alternate with cards holding the full heading.
                    Json e = numbered("e" + std::to_string(i), i % 2 ? head : head.substr(0, 6));
                    if (std::string(sides) == "up") e["band"] = "up";
                    // Pairs put events 0 and 1 above, 2 and 3 below, 4 and 5 above, so close
                    // neighbours share a side while both sides are in use.
                    if (std::string(sides) == "pairs") e["band"] = (i / 2) % 2 ? "down" : "up";
                    events.push_back(e);
                }
                const auto r = render_timeline_chart(Json{{"title_text", "借款纠纷"}, {"events", events}});
                if (!r || !r->ok || r->form != "横向") continue;
                ++charts_checked;
                const std::string what = std::to_string(n) + " " + head + " " + sides;
                const auto cards = cards_of(r->svg);
                ASSERT_EQ(cards.size(), static_cast<std::size_t>(n)) << what;
                double narrowest = 1e9, widest = 0;
                for (std::size_t a = 0; a < cards.size(); ++a) {
                    narrowest = std::min(narrowest, cards[a].width);
                    widest = std::max(widest, cards[a].width);
                    for (std::size_t c = a + 1; c < cards.size(); ++c) {
                        const Card& p = cards[a];
                        const Card& q = cards[c];
                        // Two rectangles are apart when one ends before the other starts,
                        // horizontally or vertically. Shared edges count as apart.
                        const bool apart = p.x + p.width <= q.x || q.x + q.width <= p.x || p.y + p.height <= q.y ||
                                           q.y + q.height <= p.y;
                        EXPECT_TRUE(apart) << what << ": cards " << a + 1 << " and " << c + 1 << " at x " << p.x << " and "
                                           << q.x << ", widths " << p.width << " and " << q.width;
                    }
                }
                // nearbyint sends halves to the even number in the default rounding mode, so 212.5
                // becomes 212, and the explanation text has to agree with that.
                const auto round = [](double w) { return std::to_string(static_cast<long>(std::nearbyint(w))); };
                // The note gives one number when both ends round to the same value and a range
                // with an en dash otherwise, such as 122–130.
                const std::string stated = round(narrowest) == round(widest) ? round(narrowest)
                                                                               : round(narrowest) + "–" + round(widest);
                EXPECT_NE(r->why.find("卡宽 " + stated + "px"), std::string::npos) << what << ": " << r->why;
            }
        }
    }
    // Without this floor the test could pass by skipping the charts it is meant to check.
    EXPECT_GT(charts_checked, 40);
}

TEST(SpanChart, EmptyYearsFoldAndAgreedPeriodsAreGrey) {
    // The first period ends in 2016 and the second starts in 2020, so 2017, 2018 and 2019 are
    // empty: one fold, labelled 3 年.
    const Json map{{"title_text", "租期"},
                    {"axis", {{"start", "2015/1/1"}, {"end", "2021/12/31"}}},
                    {"spans", Json::array({Json{{"id", "s&1"}, {"from", "2015/3/1"}, {"to", "2016/6/30"}, {"label_text", "第一期租赁"}},
                                           Json{{"id", "s2"}, {"from", "2020/2/1"}, {"to", "2021/8/31"}, {"label_text", "续租窗口"},
                                                {"unit_type", "stipulated"}}})},
                    {"points", Json::array({Json{{"id", "p1"}, {"date", "2020/5/1"}, {"label_text", "催告"}, {"emphasis", true}}})}};
    const auto r = render_span_chart(map);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(count(r->svg, "此处间隔"), 1);
    EXPECT_NE(r->svg.find(">3 年</text>"), std::string::npos);
    EXPECT_NE(r->svg.find("fill=\"#ECEEF1\"/>"), std::string::npos);  // the agreed window
    // The ampersand in the id must be escaped, or the SVG would not be well-formed XML.
    EXPECT_NE(r->svg.find("data-id=\"s&amp;1\""), std::string::npos);
    EXPECT_NE(r->svg.find("stroke=\"#991B1B\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>"), std::string::npos);
    const std::size_t axis = r->svg.find("<g data-role=\"axis\">"), points = r->svg.find("<g data-role=\"points\">");
    const std::size_t edges = r->svg.find("<g data-role=\"edges\">"), spans = r->svg.find("<g data-role=\"spans\">");
    // SVG paints in document order, so the bars come last to lie on top of the axis, the points
    // and the edges.
    EXPECT_TRUE(axis < points && points < edges && edges < spans);
    EXPECT_TRUE(r->svg.ends_with("</g></svg>"));

    Json missing = map;
    missing.erase("axis");
    EXPECT_TRUE(render_span_chart(missing).error().starts_with("proportional_gantt needs dates as YYYY/M/D. axis.start=\"\", axis.end=\"\""));
    Json tiny = map;
    // Shortens the first period to 1–2 March on an axis of seven years. Such a bar is refused as
    // invisible instead of being drawn, and the message names it by its label.
    tiny["spans"][0]["to"] = "2015/3/2";
    EXPECT_TRUE(render_span_chart(tiny).error().starts_with("1 段期间在轴上看不见：第一期租赁。")) << render_span_chart(tiny).error();
}

TEST(SpanChart, MeasuringGivesTheGeometryWithoutDrawing) {
    // The years repeat after nine spans, so chart(12) stays within the 2015–2023 axis and is
    // refused for its number of rows alone.
    auto chart = [](int n) {
        Json spans = Json::array();
        for (int i = 0; i < n; ++i) {
            const std::string y = std::to_string(2015 + i % 9);
            spans.push_back(Json{{"id", "s" + std::to_string(i)}, {"from", y + "/2/1"}, {"to", y + "/11/30"},
                                 {"label_text", "期间" + std::to_string(i)}});
        }
        return Json{{"title_text", "租期"},
                    {"axis", {{"start", "2015/1/1"}, {"end", "2023/12/31"}}},
                    {"spans", std::move(spans)},
                    {"points", Json::array({Json{{"id", "p1"}, {"date", "2016/5/1"}, {"label_text", "催告"}}})}};
    };
    const auto drawn = render_span_chart(chart(9));
    const auto measured = render_span_chart(chart(9), true);
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_TRUE(drawn->metrics.is_null());
    EXPECT_TRUE(measured->svg.empty());
    EXPECT_EQ(measured->width, drawn->width);
    EXPECT_EQ(measured->height, drawn->height);
    const Json& m = measured->metrics;
    // Collects the keys as iterated, so the comparison covers their order as well as their names.
    // The JSON type has to keep insertion order for this.
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "form", "n", "width", "height", "row_h", "bar_h", "px_per_day",
                                              "fits_page"}));
    EXPECT_EQ(m["kind"], "期间型");
    EXPECT_EQ(m["form"], "横向");
    EXPECT_EQ(m["n"], 9);
    EXPECT_EQ(m["width"], static_cast<std::int64_t>(drawn->width));
    EXPECT_EQ(m["height"], 726);
    EXPECT_NEAR(m["row_h"].get<double>(), 454.0 / 9, 1e-9);  // 726 − 100 − 96 − 12 − 64 over nine rows
    EXPECT_EQ(m["bar_h"], 30);
    EXPECT_GT(m["px_per_day"].get<double>(), 0);
    EXPECT_EQ(m["fits_page"], true);

    // Twelve rows do not fit, and measuring refuses them as drawing does.
    const auto twelve = render_span_chart(chart(12), true);
    ASSERT_FALSE(twelve);
    // 454 / 12 = 37.8, reported as 38 px. Comparing the two error texts ties the measuring refusal
    // to the drawing one.
    EXPECT_EQ(twelve.error(), render_span_chart(chart(12)).error());
    EXPECT_TRUE(twelve.error().starts_with("12 段期间在 A4 横版上排不开：可用高度 454px 分下来每段只有 38px")) << twelve.error();
}

}  // namespace
}  // namespace qm::timeline_chart
