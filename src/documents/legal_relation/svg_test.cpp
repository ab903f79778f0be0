/*
 * Exercises a drawn relation map from end to end: path and number text, the whole SVG, label
 * spots, the layout report, the scan of finished SVG and the two restyling passes. Most cases
 * build on one two-module map and a matching column layout, which the writer turns into SVG and
 * the style tests then feed to the rewrites. Expected values are exact substrings, so attribute
 * order, spacing and number formatting in the writer are part of what is checked. A change to the
 * house markup therefore shows up in the style tests too, since the rewrites work on that markup.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "documents/charts/charts.h"
#include "foundation/core/json.h"
#include "foundation/core/regex.h"
#include "documents/legal_relation/guard.h"
#include "documents/legal_relation/styles.h"
#include "documents/legal_relation/svg_writer.h"

namespace qm::legal_relation {
namespace {

using charts::format_two_decimals;
using charts::hex_luma;
using charts::recolor_text_by_weight;

// The corner at (0,100) turns from down to right, which gives a cross product of -1 and so sweep
// flag 0. The radius 3.12 is under half of both neighbouring segments (50 and 44), so it is used
// whole and the arc starts at 100 - 3.12 = 96.88.
TEST(RelationSvg, PathDataAndNumbers) {
    // The route (0,0)→(0,100)→(100,100), its end pulled back 12 by the writer.
    EXPECT_EQ(relation_path_data({{0, 0}, {0, 100}, {88, 100}}, 3.12),
              "M 0.00,0.00 L 0.00,96.88 A 3.12 3.12 0 0 0 3.12,100.00 L 88.00,100.00");
    // The point at 0.005 is within 0.01 of its predecessor and is dropped, and the one at (0,50)
    // lies on a straight run, so neither leaves a trace in the path.
    EXPECT_EQ(relation_path_data({{0, 0}, {0.005, 0}, {0, 50}, {0, 100}}, 3.12), "M 0.00,0.00 L 0.00,100.00");
    // One point makes no line, and the result is empty text instead of a lone move command.
    EXPECT_EQ(relation_path_data({{0, 0}}, 3.12), "");
    EXPECT_EQ(format_svg_number(150), "150");
    EXPECT_EQ(format_svg_number(12.5), "12.5");
    // Halves go to the even neighbour, so 2.5 falls and 3.5 rises; rounding halves upwards would
    // give 3 for the first.
    EXPECT_EQ(format_rounded(2.5), "2");
    EXPECT_EQ(format_rounded(3.5), "4");
}

// One plain module above one with a note, joined by a dashed edge from index 0 to index 1. The two
// kinds differ so that both plain fills appear in the output.
RelationMap two_modules(std::string title, std::optional<std::string> subtitle) {
    RelationMap m;
    m.title = std::move(title);
    m.subtitle = std::move(subtitle);
    m.nodes = {{"a", "出租人", "主体", std::nullopt}, {"b", "租赁合同", "客体", std::string("2024年")}};
    m.edges = {{"签订", "虚线", 0, 1}};
    return m;
}

// Two modules in a column with their tops 200 apart, and a single straight connector from the
// bottom of the upper to the top of the lower. Height must stay below 200, or the route would no
// longer run downwards.
RelationLayout column_layout(double height) {
    RelationLayout l;
    l.boxes = {{0, 0, 140, height}, {0, 200, 140, height}};
    l.routes = {{{70, height}, {70, 200}}};
    l.rows = 2;
    l.node_height = height;
    l.passed = true;
    return l;
}

// Layout coordinates are shifted by (150,170) on the way to the canvas, so the first box lands at
// x 150, y 170. The route from (70,48) to (70,200) becomes (220,218) to (220,370), and its end is
// pulled back 12 for the arrowhead, giving 358.
TEST(RelationSvg, WriterElementsEmphasisAndCanvas) {
    const RelationSvg plain = write_relation_svg(two_modules("租赁关系", std::nullopt), {false, false}, {false}, column_layout(48));
    EXPECT_TRUE(plain.warnings.empty());
    EXPECT_NE(plain.svg.find("<rect data-kind=\"node\" x=\"150\" y=\"170\" width=\"140\" height=\"48\" rx=\"12\" fill=\"#F3F4F6\" "
                             "stroke=\"#D6DAE0\" stroke-width=\"1\"/>"),
              std::string::npos);
    EXPECT_NE(plain.svg.find("fill=\"#FAFAFA\""), std::string::npos);
    EXPECT_NE(plain.svg.find("<path data-kind=\"edge\" d=\"M 220.00,218.00 L 220.00,358.00\" fill=\"none\" stroke=\"#4B5563\" "
                             "stroke-width=\"1.3\" stroke-dasharray=\"4 3\" marker-end=\"url(#a)\"/>"),
              std::string::npos);
    // A vertical connector's label: to the right, start-anchored, 18 away.
    EXPECT_NE(plain.svg.find("<text x=\"238\" y=\""), std::string::npos);
    EXPECT_NE(plain.svg.find("text-anchor=\"start\">签订</text>"), std::string::npos);
    EXPECT_TRUE(plain.svg.ends_with("\n</svg>"));

    // The first module and the edge are emphasised, the title is empty and a subtitle is given, so
    // one call covers the red variants and the heading without a title.
    const RelationSvg emph = write_relation_svg(two_modules("", std::string("副")), {true, false}, {true}, column_layout(48));
    EXPECT_NE(emph.svg.find("<g data-role=\"node\" data-emph=\"1\">"), std::string::npos);
    // The tag closes straight after the fill, which shows that an emphasised module carries no
    // outline.
    EXPECT_NE(emph.svg.find("rx=\"12\" fill=\"#991B1B\"/>"), std::string::npos);
    EXPECT_NE(emph.svg.find("stroke=\"#991B1B\" stroke-width=\"3.0\" stroke-dasharray=\"4 3\" marker-end=\"url(#ar)\""),
              std::string::npos);
    EXPECT_NE(emph.svg.find("font-size=\"12\" fill=\"#991B1B\""), std::string::npos);
    // In the writer this stroke width belongs to the title alone, so its absence proves that the
    // title element was left out.
    EXPECT_EQ(emph.svg.find("stroke-width=\"0.3\""), std::string::npos);  // no title
    EXPECT_NE(emph.svg.find("y=\"86\" font-size=\"13\""), std::string::npos);

    // A long title widens the canvas to its width + 120 and stays centred.
    const std::string long_title(60 * 3, 'x');
    std::string cjk;
    for (int i = 0; i < 40; ++i) cjk += "题";
    // Forty full-width characters at size 30 measure 1200. The boxes alone ask for 290 + 150 =
    // 440, and 1200 exceeds 440 - 60, so the width becomes 1200 + 120 = 1320 with its centre at
    // 660.
    const RelationSvg wide = write_relation_svg(two_modules(cjk, std::nullopt), {false, false}, {false}, column_layout(48));
    EXPECT_NE(wide.svg.find("width=\"1320\" height="), std::string::npos);
    EXPECT_NE(wide.svg.find("<text x=\"660\" y=\"58\""), std::string::npos);
}

// A module of height 78 has 72 for text after the 6 kept free. Three name lines and two note lines
// need 3 × 17 + 2 × 14 = 79 and warn; shortening the name to two lines brings it to 62, which
// fits.
TEST(RelationSvg, ModulesThatCannotHoldTheirTextWarn) {
    RelationMap m = two_modules("", std::nullopt);
    m.nodes[0].name = "一二三四五六七八九十一二三四五六七八九十一二三";
    m.nodes[0].note = "备注备注备注备注备注备注备注备注备注备注备注";
    const RelationSvg tall = write_relation_svg(m, {false, false}, {false}, column_layout(78));
    // Exactly one warning also shows that the second module, with one name line and one note line
    // (31), stays quiet.
    ASSERT_EQ(tall.warnings.size(), 1u);
    EXPECT_EQ(tall.warnings[0], "「" + m.nodes[0].name + "」的名称与备注共 5 行，模块装不下；名称照录不能删，请把备注改短或移入出处索引");
    m.nodes[0].name = "一二三四五六七八九十一二";
    m.nodes[0].note = "备注备注备注备注备注备注备注备注备注备注备注";
    EXPECT_TRUE(write_relation_svg(m, {false, false}, {false}, column_layout(78)).warnings.empty());
}

// Each case places one short label with no modules and no emphasised edges in the way, so the
// route and the upper limit alone decide the spot.
TEST(RelationLabels, PlacementRules) {
    struct Case {
        Polyline route;
        double top;
        double x, y;
        std::string anchor;
    };
    // Offsets are taken from the segment's midpoint: a vertical run from 200 to 400 centres on 300
    // and the baseline sits 3.325 lower, while a horizontal one at 300 puts the label at 300 - 18
    // = 282. On the line at 110 the upper spot would be 92, which a limit of 100 rules out, so the
    // label goes below at 110 + 27.5 = 137.5.
    const std::vector<Case> cases = {
        // Vertical: right of it, start-anchored, 18 away.
        {{{300, 200}, {300, 400}}, 74, 318, 303.325, "start"},
        // Horizontal: above it, centred on the midpoint.
        {{{100, 300}, {300, 300}}, 74, 200, 282, "middle"},
        // Near the top: above is allowed down from 74, not from 100.
        {{{100, 110}, {300, 110}}, 74, 200, 92, "middle"},
        {{{100, 110}, {300, 110}}, 100, 200, 137.5, "middle"},
        // Every segment shorter than 19: the least-bad spot.
        {{{300, 300}, {300, 310}}, 74, 318, 308.325, "start"},
    };
    for (const Case& c : cases) {
        const auto placed = place_relation_labels({c.route}, {"租赁"}, {}, {}, c.top);
        ASSERT_TRUE(placed[0]);
        EXPECT_DOUBLE_EQ(placed[0]->x, c.x);
        EXPECT_DOUBLE_EQ(placed[0]->y, c.y);
        EXPECT_EQ(placed[0]->anchor, c.anchor);
    }
    // An empty label gets no placement, yet its slot in the result remains, so results still match
    // edges by index.
    EXPECT_FALSE(place_relation_labels({{{0, 0}, {0, 100}}}, {""}, {}, {}, 74)[0]);
    // Two labels on one connector do not overlap while there is room.
    const auto two = place_relation_labels({{{300, 200}, {300, 600}}, {{300, 200}, {300, 600}}}, {"借款合同", "保证合同"}, {}, {}, 74);
    ASSERT_TRUE(two[0] && two[1]);
    const LabelRect a = label_box(label_width("借款合同"), two[0]->x, two[0]->y, two[0]->anchor);
    const LabelRect b = label_box(label_width("保证合同"), two[1]->x, two[1]->y, two[1]->anchor);
    // Two rectangles are apart as soon as they are separated on one axis; touching edges count as
    // apart.
    EXPECT_TRUE(a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0);
    // Full-width brackets measure the same as Chinese characters (9.5) and Latin letters 4.94, so
    // this text is 38 + 9.88 = 47.88 wide.
    EXPECT_DOUBLE_EQ(label_width("合同ab（）"), 9.5 * 4 + 4.94 * 2);
}

// The report text is compared whole, so wording, counts and the order of failed criteria all
// matter. A failing layout lists only the criteria it broke, joined by a full-width semicolon.
TEST(RelationGuard, CriteriaAndReport) {
    const std::vector<Box> boxes{{0, 0, 140, 48}, {0, 300, 140, 48}};
    struct Case {
        std::vector<Box> boxes;
        std::vector<Polyline> routes;
        std::string report;
        bool passed;
    };
    // Lengths are judged as drawn, after the 12 taken for the arrowhead: a last segment of 34
    // leaves exactly 22 and passes. The second route of the overlap case is 15 long, so 3 remain,
    // which is both more than the 2 allowed for sharing and less than the 22 needed before an
    // arrow. In the last case the lines meet once, at (250,300), and the layout still passes.
    const std::vector<Case> cases = {
        {boxes, {{{70, 48}, {70, 300}}}, "13 条判据全部通过", true},
        // The last segment 30 long is drawn 18 long.
        {boxes, {{{70, 48}, {70, 100}, {300, 100}, {300, 270}, {200, 270}, {170, 270}}}, "G3 箭头之前都留了 22 的直段（不足 1 处）", false},
        {boxes, {{{70, 48}, {70, 100}, {300, 100}, {300, 270}, {204, 270}, {170, 270}}}, "13 条判据全部通过", true},
        // Through a module.
        {{{0, 0, 140, 48}, {0, 300, 140, 48}, {0, 150, 140, 48}}, {{{70, 48}, {70, 300}}}, "G1 没有线段穿过节点（1 处）", false},
        {boxes, {{{70, 48}, {100, 300}}}, "G7 所有线段都是正交的（斜线 1 段）", false},
        // Two connectors sharing 3 units of one line; exactly 2 is fine.
        {boxes, {{{70, 48}, {70, 300}}, {{70, 48}, {70, 63}}}, "G2 没有两条线共线重叠（1 处）；G3 箭头之前都留了 22 的直段（不足 1 处）", false},
        // Running 20 beside a module that is not an end.
        {{{0, 0, 140, 48}, {0, 600, 140, 48}, {200, 300, 140, 48}}, {{{70, 48}, {70, 150}, {180, 150}, {180, 450}, {70, 450}, {70, 600}}},
         "G9 走线不贴主体的边（1 段）", false},
        {{{0, 0, 140, 48}, {0, 600, 140, 48}, {214, 300, 140, 48}}, {{{70, 48}, {70, 150}, {180, 150}, {180, 450}, {70, 450}, {70, 600}}},
         "13 条判据全部通过", true},
        // Crossings are a note only.
        {{{0, 0, 140, 48}, {0, 600, 140, 48}, {400, 0, 140, 48}, {400, 600, 140, 48}},
         {{{70, 48}, {70, 300}, {470, 300}, {470, 600}}, {{470, 48}, {470, 200}, {250, 200}, {250, 400}, {70, 400}, {70, 600}}},
         "G6 横断交叉 1 处", true},
    };
    for (const Case& c : cases) {
        const GuardReport r = check_relation_layout(c.boxes, c.routes, 140, 48);
        EXPECT_EQ(r.text, c.report) << c.report;
        EXPECT_EQ(r.passed, c.passed) << c.report;
    }
}

// The sample mixes shapes that count with near misses. The canvas rectangle, the label background
// and the box exactly 100 wide are left out, so the first box kept is the one at 100.5.
TEST(RelationGuard, ScanReadsTheRelationFamily) {
    const std::string svg =
        "<rect width=\"900\" height=\"600\" fill=\"#FFF\"/>\n"
        "<rect data-kind=\"node\" x=\"0\" y=\"0\" width=\"100\" height=\"48\" rx=\"12\"/>\n"
        "<rect data-kind=\"node\" x=\"0\" y=\"0\" width=\"100.5\" height=\"48\" rx=\"0.5\" fill=\"#991B1B\"/>\n"
        "<rect class=\"label-bg\" x=\"0\" y=\"0\" width=\"300\" height=\"48\"/>\n"
        "<rect data-kind=\"node\" x=\"0\" y=\"0\" width=\"200\" height=\"48\" stroke=\"#991B1B\"/>\n"
        "<rect x=\"0\" y=\"0\" width=\"200\" height=\"48\" rx=\"0\"/>\n"
        "<path d=\"M 10,20 L 10,80 L 50,80\" stroke=\"#991B1B\"/>\n"
        "<path d=\"M0,0 L 1,1\"/>\n"
        "<path d=\"M 0,0 L 0,10 M 5,5 L 5,9\"/>\n";
    const LayoutScan scan = scan_layout_svg(svg);
    ASSERT_EQ(scan.boxes.size(), 3u);
    EXPECT_EQ(scan.boxes[0].width, 100.5);
    // The path written as M0,0 without a space after the command is not read, which leaves two of
    // the three.
    ASSERT_EQ(scan.paths.size(), 2u);
    ASSERT_EQ(scan.paths[0].segments.size(), 2u);
    EXPECT_EQ(scan.paths[0].segments[1].x2, 50);
    // A second move command starts a new run: the gap between (0,10) and (5,5) adds no segment,
    // and the next one begins at y 5.
    ASSERT_EQ(scan.paths[1].segments.size(), 2u);
    EXPECT_EQ(scan.paths[1].segments[1].y1, 5);
    EXPECT_EQ(scan.square_corners, 2u);  // rx 0.5, and none at all
    EXPECT_EQ(scan.emphasis, 3u);        // two red boxes, one red path
    // A red fill is emphasis but not an outline, so only the box with the red stroke counts here.
    EXPECT_EQ(scan.red_outlines, 1u);
}

// The second module is renamed to plain digits so that the styles meet a name with no Chinese in
// it; its note keeps the mixed text.
std::string base_svg(long long width, long long height, std::string_view title) {
    RelationMap m = two_modules(std::string(title), std::nullopt);
    m.nodes[1].name = "2024";
    RelationLayout l = column_layout(48);
    (void)width;
    (void)height;
    return write_relation_svg(m, {false, false}, {false}, l).svg;
}

// The expected sizes follow about 3.6% of the canvas width between 30 and 60: 1000 gives 36, and
// 1125 works out at 40.5 and is expected as 40. A width of 500 would give 18 and is held at 30,
// and 2000 would give 72 and stops at 60.
TEST(RelationStyles, TinglanTitleSizeFollowsTheCanvas) {
    struct Case {
        long long width;
        int size;
    };
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "题";
    const Case cases[] = {{1000, 36}, {1125, 40}, {500, 30}, {600, 30}, {2000, 60}};
    for (const Case& c : cases) {
        const std::string svg = fmt::format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"400\" viewBox=\"0 0 {0} 400\" font-family=\"x\">\n"
            "<rect width=\"{0}\" height=\"400\" fill=\"#FFFFFF\"/>\n"
            "<text x=\"1\" y=\"58\" font-family=\"y\" font-size=\"30\" font-weight=\"700\" stroke=\"#1F2933\" stroke-width=\"0.3\" "
            "fill=\"#1F2933\" text-anchor=\"middle\">{1}</text>\n</svg>",
            c.width, ten);
        const std::string out = charts::apply_dotted_background_style(svg);
        // The title starts at x 1 in the input, so finding it at half the width proves that the
        // rewrite centres it anew.
        EXPECT_NE(out.find(fmt::format("<text x=\"{}\" y=\"58\"", c.width / 2)), std::string::npos) << c.width;
        EXPECT_NE(out.find(fmt::format("font-size=\"{}\" font-weight=\"300\"", c.size)), std::string::npos) << out;
        EXPECT_EQ(out.find("stroke-width=\"0.3\""), std::string::npos);
    }
}

// Canvas size is read back from the base drawing rather than fixed here, so the test holds when
// the writer's margins change. The restyled canvas is 60 taller and its content sits in one group
// moved down by the same 60.
TEST(RelationStyles, TinglanRewritesTheHouseLook) {
    const std::string base = base_svg(0, 0, "租赁");
    const std::string out = charts::apply_dotted_background_style(base);
    const auto root = core::Regex::must("<svg[^>]*width=\"(\\d+)\" height=\"(\\d+)\"").find(base);
    ASSERT_TRUE(root);
    const long long w = std::stoll(std::string(root->str(1))), h = std::stoll(std::string(root->str(2)));
    const std::string h2 = std::to_string(h + 60);
    EXPECT_NE(out.find("height=\"" + h2 + "\" viewBox=\"0 0 " + std::to_string(w) + " " + h2 + "\""), std::string::npos);
    EXPECT_NE(out.find("<rect width=\"" + std::to_string(w) + "\" height=\"" + h2 + "\" fill=\"#FAFAF8\"/><defs><pattern id=\"bgdot\""),
              std::string::npos);
    EXPECT_NE(out.find("fill=\"url(#bgdot)\"/><g transform=\"translate(0,60)\">"), std::string::npos);
    // A second shifted group would move content twice, so the count has to be exactly one.
    EXPECT_EQ(core::Regex::must("<g transform=").find_all(out).size(), 1u);
    EXPECT_TRUE(out.ends_with("</g></svg>"));
    // Square white boxes with light outlines; light connectors; blue plain arrowhead, grey emphasis one.
    EXPECT_NE(out.find("rx=\"0\" fill=\"#FFFFFF\" stroke=\"#D4D4D2\" stroke-width=\"1\"/>"), std::string::npos);
    EXPECT_NE(out.find("fill=\"none\" stroke=\"#BDBDBD\""), std::string::npos);
    EXPECT_NE(out.find("<marker id=\"a\" markerWidth=\"12\" markerHeight=\"8.4\" refX=\"0\" refY=\"4.2\" markerUnits=\"userSpaceOnUse\" "
                       "orient=\"auto\"><path d=\"M 0 0 L 12 4.2 L 0 8.4 Z\" fill=\"#002FA7\"/>"),
              std::string::npos);
    EXPECT_NE(out.find("<marker id=\"ar\" markerWidth=\"12\" markerHeight=\"8.4\" refX=\"0\" refY=\"4.2\" "
                       "markerUnits=\"userSpaceOnUse\" orient=\"auto\"><path d=\"M 0 0 L 12 4.2 L 0 8.4 Z\" fill=\"#BDBDBD\"/>"),
              std::string::npos);
    // Latin text in monospace with letter spacing; Chinese stays proportional.
    EXPECT_NE(out.find("<text font-family=\"'IBM Plex Mono', ui-monospace, 'SF Mono', Consolas, monospace\""), std::string::npos);
    // The closing tag right after the digits ties this to the module name at size 14, where 0.84
    // is 6% of the size; the note ends in a Chinese character and cannot match.
    EXPECT_NE(out.find("letter-spacing=\"0.84\">2024</text>"), std::string::npos);
    EXPECT_NE(out.find("font-family=\"Noto Sans CJK SC, Inter, 'Noto Sans SC', 'Helvetica Neue', Arial, sans-serif\""), std::string::npos);
    // Neither the dark text colour nor the connector grey of the house style may survive anywhere,
    // markers included.
    EXPECT_EQ(out.find("#1F2933"), std::string::npos);
    EXPECT_EQ(out.find("#4B5563"), std::string::npos);
}

TEST(RelationStyles, Helpers) {
    EXPECT_EQ(format_two_decimals(0.84), "0.84");
    EXPECT_EQ(format_two_decimals(1.5), "1.50");
    // A small negative value keeps its sign after rounding, unlike the whole-number formatting
    // used for text positions.
    EXPECT_EQ(format_two_decimals(-0.001), "-0.00");
    EXPECT_NEAR(hex_luma("#4B5563"), 0.33, 0.01);
    EXPECT_EQ(hex_luma("#FFF"), 1.0);
    struct Case {
        const char* in;
        const char* out;
    };
    // The colour changes only where a fill is present, and the strong one needs the weight to come
    // before the fill. With the weight after the fill the tag stays as written; with no weight at
    // all it takes the weak colour. The writer puts weight first on the title but last on module
    // names, so attribute order there matters.
    const Case cases[] = {
        {R"(<text font-weight="700" fill="#1">)", R"(<text font-weight="700" fill="S">)"},
        {R"(<text fill="#1" font-weight="700">)", R"(<text fill="#1" font-weight="700">)"},
        {R"(<text fill="#1">)", R"(<text fill="W">)"},
        {R"(<text x="1">)", R"(<text x="1">)"},
    };
    for (const Case& c : cases) EXPECT_EQ(recolor_text_by_weight(c.in, "700", "S", "W"), c.out);
    // D2 corners: 14 squares, 14.5 stays, an unreadable radius squares.
    const std::string corners = charts::apply_dotted_background_style(R"(<rect rx="14"/><rect rx="14.5"/><rect rx="1.2.3"/>)");
    EXPECT_NE(corners.find(R"(<rect rx="0"/><rect rx="14.5"/><rect rx="0"/>)"), std::string::npos);
    // A palette colour in lower case stays as written.
    EXPECT_NE(charts::apply_dotted_background_style(R"(<circle fill="#ffffff"/>)").find("#ffffff"), std::string::npos);
}

// Unlike the dotted style, this one keeps the title's thin outline and turns it black along with
// the fill, and both plain boxes and arrowheads follow the same black.
TEST(RelationStyles, BaimiaoIsTheLineDrawing) {
    const std::string base = base_svg(0, 0, "租赁");
    const std::string out = charts::apply_line_drawing_style(base);
    EXPECT_NE(out.find("rx=\"2.5\" fill=\"#FFFFFF\" stroke=\"#111111\" stroke-width=\"1\"/>"), std::string::npos);
    EXPECT_EQ(out.find("#4B5563"), std::string::npos);
    EXPECT_NE(out.find("stroke=\"#111111\" stroke-width=\"0.3\" fill=\"#111111\""), std::string::npos);
    EXPECT_NE(out.find("<path d=\"M 0 0 L 12 4.2 L 0 8.4 Z\" fill=\"#111111\"/>"), std::string::npos);
}

}  // namespace
}  // namespace qm::legal_relation
