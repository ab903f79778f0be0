/*
 * Follows a case analysis through the three steps that yield its figure: to_figure builds the
 * model, render_trial_confrontation_figure draws it or refuses with rule messages, and
 * check_figure reads the finished SVG back, where an empty list means that it passed. Text
 * wrapping, card layout, paths, arrow markers and crossings are first tested alone with fixed
 * numbers. Later tests run the whole chain or start from hand-made models, and look for exact
 * pieces of SVG text, so a change in attribute order, spacing or decimals breaks them. Several
 * successful drawings are also painted by librsvg, which catches markup that string searches would
 * miss.
 */
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <fmt/format.h>

#include <functional>
#include <limits>

#include "documents/charts/charts.h"
#include "casework/trial_confrontation/figure_check.h"
#include "casework/trial_confrontation/figure_model.h"
#include "casework/trial_confrontation/figure_render.h"
#include "casework/trial_confrontation/test_analysis_internal.h"
#include "casework/trial_confrontation/text_geometry.h"

namespace qm::trial_confrontation {
namespace {

using core::Json;
using testing::element;
using testing::part;
using testing::valid_analysis;

// librsvg reads the drawing and paints it at a tenth of its size.
void expect_rasterises(const std::string& svg) {
    // GLib expects the error pointer to be null before a call that may set it. The same variable
    // can serve the render call below, because that line is reached only after loading succeeded.
    GError* error = nullptr;
    RsvgHandle* handle =
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    // A fatal assertion returns from this helper at once, before anything is drawn with a null
    // handle. It needs a function returning void, and it does not stop the calling test.
    ASSERT_NE(handle, nullptr) << (error ? error->message : "");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 300);
    cairo_t* cr = cairo_create(surface);
    // The figure is 3000 wide, so a viewport of 300 shrinks it to a tenth; librsvg keeps the
    // proportions of the drawing when it fits it in.
    RsvgRectangle viewport{0, 0, 300, 300};
    EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, &error)) << (error ? error->message : "");
    // Released in reverse order of creation: the context draws on the surface, so it goes first.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
}

// Runs model building and rendering in one go. A refusal comes back as an empty string and its
// messages are lost, so callers assert that the result is not empty before they search it;
// otherwise a check for absent text would pass on nothing.
std::string svg_of(const Json& analysis) {
    FigureRenderResult r = render_trial_confrontation_figure(to_figure(analysis));
    const std::string* svg = std::get_if<std::string>(&r.value);
    return svg ? *svg : std::string();
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(FigureText, WrapKeepsMarksAndOrphansWithTheirLine) {
    struct Case {
        std::string text;
        double width;
        std::vector<std::string> lines;
    };
    // At size 20 a CJK character takes 20 and an ASCII letter 10, so five CJK characters fill 100.
    // Six would leave one alone on the last line, so the fourth is the last to stay and two move
    // down. A closing mark or percent sign may overhang instead of starting a line, even two in a
    // row, but the ASCII comma does wrap. At width 10 each character still gets its own line, so
    // wrapping always moves forward.
    const std::vector<Case> cases = {
        {"", 100, {""}},
        {"一二三四五六", 100, {"一二三四", "五六"}},
        {"一二三四五。", 100, {"一二三四五。"}},
        {"ab一二三四五", 100, {"ab一二三", "四五"}},
        {"一二三四五」。六七", 100, {"一二三四五」。", "六七"}},
        {"一二三四五%六七", 100, {"一二三四五%", "六七"}},
        {"一二三四五,六七", 100, {"一二三四五", ",六七"}},
        {"一二", 10, {"一", "二"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_text_lines(c.text, c.width, 20), c.lines) << c.text;
    // Neighbouring code points on either side of the width boundary: together they measure 30, one
    // and a half times the font size, so one counts as half width and the other as full.
    EXPECT_EQ(estimate_text_width("\u2E80\u2E81", 20), 30);
}

TEST(FigureCards, LayoutAndBodyCentring) {
    const CardStyle style;
    const CardBlock empty = layout_card_block("", "", "", style, false);
    // Empty texts still take one title line and one body line, so even an empty card has a height.
    // The tolerance allows for floating-point sums.
    EXPECT_NEAR(empty.natural_height, 137.632, 1e-9);
    std::vector<std::string> out;
    draw_card_block(out, empty, 0, 0, empty.natural_height, style, "#F3F4F6", "#1F2933", "#6B7280", "");
    // The box, the title and the body, in that order. The empty edge label adds no element, and
    // the empty box id leaves out the data-box attribute, as the exact strings below show.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "<rect x=\"0.0\" y=\"0.0\" width=\"800.0\" height=\"137.6\" rx=\"26.4\" fill=\"#F3F4F6\"/>");
    // The body moves up by 1.936: baseline 109.34 − 1.936.
    EXPECT_EQ(out[2], "<text x=\"26.4\" y=\"107.4\" font-size=\"28.6\" fill=\"#6B7280\"></text>");

    const std::string body = std::string("一二三四五六七八九十") + std::string(400, 'a');
    const CardBlock side = layout_card_block("标题", body, "", style, false);
    // The same body is cut at four lines on a side card and at eight on a centre card; the last
    // argument of layout_card_block chooses between them.
    EXPECT_TRUE(side.truncated);
    EXPECT_EQ(side.body_lines.size(), 4u);
    const CardBlock centre = layout_card_block("标题", body, "", style, true);
    EXPECT_EQ(centre.body_lines.size(), 8u);
    out.clear();
    draw_card_block(out, side, 135, 600, side.natural_height + 100, style, "#F3F4F6", "#1F2933", "#6B7280", "E1L0");
    // A truncated card ends with a pointer to the table, drawn last and anchored at its end. It
    // carries the id of its box, and its size of 24.3 is smaller than the body's 28.6.
    EXPECT_NE(out.back().find("text-anchor=\"end\" data-box=\"E1L0\">全文见表</text>"), std::string::npos);
    EXPECT_NE(out.back().find("font-size=\"24.3\""), std::string::npos);
}

TEST(FigureRoutes, RoundedPathData) {
    // Points 0.3 apart merge into one, and a single point gives no path at all. At 0.5 apart both
    // are kept and a line is drawn.
    EXPECT_EQ(rounded_path_data({{10, 10}, {10, 10.3}}), "");
    EXPECT_EQ(rounded_path_data({{10, 10}, {10, 10.5}}), "M 10.00,10.00 L 10.00,10.50");
    // The corner at (0,100) is cut by the radius on both legs: the first stops at 100 − 7.39 =
    // 92.61 and the arc ends at x 7.39 on the second.
    EXPECT_EQ(rounded_path_data({{0, 0}, {0, 100}, {100, 100}}),
              "M 0.00,0.00 L 0.00,92.61 A 7.39 7.39 0 0 0 7.39,100.00 L 100.00,100.00");
    // The reference point lies at 8.64 of 12 units, so the tip runs past the path's end by 3.36 ×
    // 22 / 12 = 6.16, which is the second value returned. A connector has to stop that much
    // earlier: one ending at x 1086.14 puts its tip at 1092.30, just short of the centre column at
    // 1100.
    EXPECT_EQ(arrow_marker("a", "#4B5563", 3.08),
              std::make_pair(std::string("<marker id=\"a\" viewBox=\"0 0 12 12\" refX=\"8.640\" refY=\"6\" markerWidth=\"22.00\" "
                                         "markerHeight=\"22.00\" markerUnits=\"userSpaceOnUse\" orient=\"auto\"><path d=\"M 0 0 L 12 6 "
                                         "L 0 12 Z\" fill=\"#4B5563\"/></marker>"),
                             6.16));
}

// The figure's own lanes never bring a connector near a foreign box, so the
// crossing proof is shown on hand-made boxes: a touch within the margin
// counts, exempt boxes and boxes just beyond the margin do not, and every
// touch is named.
TEST(FigureRoutes, CrossingsNameRouteSegmentAndBox) {
    const std::vector<Box> boxes{
        {"P1", 1100, 0, 800, 200},       // the centre column the route joins
        {"lblP2L0", 1000, 98, 60, 28},   // a label across the route
        {"P2L0", 1050, 199.5, 100, 50},  // 1.5 below the route's last leg: within the margin
        {"far", 1000, 203, 100, 50},     // 3 below it: clear
    };
    const std::vector<CheckedRoute> routes{
        {"P1L#0", {{935, 100}, {1017.5, 100}, {1017.5, 198}, {1086.14, 198}}, {"P1"}},
    };
    // Segments count from zero. Grown by 2, the label spans x 998 to 1062 and y 96 to 128, so it
    // meets both the first leg at y 100 and the vertical leg at x 1017.5. The top of P2L0 rises to
    // 197.5 and meets the last leg at 198, while that of "far" only reaches 201.
    EXPECT_EQ(find_route_crossings(boxes, routes, 2),
              (std::vector<std::string>{"G5 走线 P1L#0 段0 穿过 lblP2L0", "G5 走线 P1L#0 段1 穿过 lblP2L0",
                                        "G5 走线 P1L#0 段2 穿过 P2L0"}));
    const std::vector<CheckedRoute> exempt{{"P1L#0", routes[0].points, {"P1", "lblP2L0", "P2L0"}}};
    EXPECT_TRUE(find_route_crossings(boxes, exempt, 2).empty());
}

TEST(FigureModel, RowsCardsAndTexts) {
    Json doc = valid_analysis();
    Json& elements = doc["parts"][0]["claim_bases"][0]["elements"];
    // With one element still disputed, the undisputed one gets no row of its own, so this part
    // yields a single row.
    elements[1]["dispute"] = "无争议";
    elements[0]["second"] = nullptr;
    // A null or a lone dash counts as no statement and produces no card. The claim set below to
    // "no written record" is different: its card stays and says that the material was not
    // obtained.
    elements[0]["response"] = " — ";
    elements[0]["claim"] = "无书面记载";
    elements[0]["src"] = Json{{"counter", "庭审笔录庭审笔录"}, {"claim", ""}};
    // A court standard may be a list. It is flattened into one line of bracketed text with strings
    // in single quotes, nested lists included, and an apostrophe inside a string gets a backslash.
    elements[0]["court_standard"] = Json::array({"合意", 2, Json::array({"it's"})});
    doc["scope"]["not_obtained"] = Json::array({"起诉状", "质证意见"});
    doc["parts"].push_back(Json{{"label", "空"}, {"claim_bases", Json::array({Json{{"elements", Json::array()}}})}});
    // Nothing is disputed in this part once the lines below have run. It is not dropped: its first
    // element, E7, stands for it as a row marked undisputed. The part before it has no elements
    // and gives no row, so three parts make two rows.
    doc["parts"].push_back(part("全部无争议", Json::array({element("E7", false), element("E8", false)})));
    doc["parts"][2]["claim_bases"][0]["elements"][0]["dispute"] = "无争议";
    doc["parts"][2]["claim_bases"][0]["elements"][1]["dispute"] = "无争议";

    const Json figure = to_figure(doc);
    EXPECT_EQ(figure["title"], "庭审对抗图");
    EXPECT_EQ(figure["subtitle"], "甲诉乙买卖合同纠纷");
    EXPECT_EQ(figure["scope_note"], "本图所据材料范围：缺 起诉状、质证意见");
    ASSERT_EQ(figure["parts"].size(), 2u);
    const Json& row = figure["parts"][0];
    EXPECT_EQ(row["label"], "付款义务\u3000·\u3000合同成立E1");
    EXPECT_EQ(row["concl"], "E1\u3000合同成立E1");
    EXPECT_EQ(row["center"]["burden"], "claim");
    EXPECT_EQ(row["center"]["body"], "['合意', 2, ['it\\'s']]");
    EXPECT_EQ(row["claim_bases"], doc["parts"][0]["claim_bases"]);
    // The eight-character source is shortened to four characters and an ellipsis, which keeps the
    // edge label within the five-character limit that the renderer enforces with R9.
    const Json expected_cards = Json::array(
        {Json{{"side", "claim"}, {"title", "请求方主张"}, {"body", "（未获取：起诉状）"}, {"edge", ""}},
         Json{{"side", "claim"}, {"title", "请求方反制"}, {"body", "提交签字原件"}, {"edge", "庭审笔录…"}}});
    EXPECT_EQ(row["cards"], expected_cards);
    EXPECT_EQ(figure["parts"][1]["id"], "E7");
    EXPECT_EQ(figure["parts"][1]["center"]["disputed"], false);

    struct Title {
        std::string title, subtitle;
    };
    // The table's own name is cut from the front of the case title. A title without it passes
    // whole, and the dash that follows it in the last case stays.
    for (const Title& t : std::vector<Title>{{"庭审对抗分析表", ""}, {"甲诉乙", "甲诉乙"}, {"庭审对抗分析表——甲", "——甲"}}) {
        EXPECT_EQ(to_figure(Json{{"case", Json{{"title", t.title}}}})["subtitle"], t.subtitle) << t.title;
    }
    // Input that is not an object still gives a complete model with an empty parts list, which the
    // renderer then refuses by message.
    EXPECT_EQ(to_figure(Json(3)), (Json{{"title", "庭审对抗图"}, {"subtitle", ""}, {"parts", Json::array()},
                                        {"stance", nullptr}, {"maturity", nullptr}, {"scope_note", ""}}));
}

TEST(FigureRender, AValidAnalysisDrawsAFigureThatPassesItsCheck) {
    Json doc = valid_analysis();
    // The ampersand and angle brackets test escaping: unescaped they would make the SVG
    // ill-formed.
    doc["case"]["title"] = "庭审对抗分析表 · 甲 & <乙>";
    const std::string svg = svg_of(doc);
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(check_figure(svg), std::vector<std::string>{});
    EXPECT_NE(svg.find("甲 &amp; &lt;乙&gt;"), std::string::npos);
    EXPECT_NE(svg.find("决定性要件 · E1\u3000合同成立E1"), std::string::npos);
    EXPECT_EQ(count(svg, "fill=\"#991B1B\" data-box"), 1u) << "only the decisive centre card is deep red";
    EXPECT_NE(svg.find("反制 ↔ 再回应"), std::string::npos);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\""));
    EXPECT_TRUE(svg.ends_with("</text></svg>"));
    expect_rasterises(svg);
}

TEST(FigureRender, ThreeDecisivePartsAreDrawnDispersed) {
    Json doc = valid_analysis();
    doc["parts"] = Json::array({part("甲", Json::array({element("E1", true)})), part("乙", Json::array({element("E2", true)})),
                                part("丙", Json::array({element("E3", true)}))});
    const std::string svg = svg_of(doc);
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(check_figure(svg), std::vector<std::string>{});
    // From three decisive parts on, none is singled out: the deep red cards, the red arrows and
    // the dots of radius 9.2 all disappear, and the banner lists the element ids as scattered
    // instead.
    EXPECT_EQ(count(svg, "#991B1B\" data-box"), 0u);
    EXPECT_EQ(count(svg, "url(#r)"), 0u);
    EXPECT_EQ(count(svg, "r=\"9.2\""), 0u);
    EXPECT_NE(svg.find("决定性要件 3 处，争点分散：E1 / E2 / E3"), std::string::npos);
    EXPECT_NE(svg.find("本案命中三处以上，按分散态出图"), std::string::npos);
    EXPECT_EQ(count(svg, "fill=\"#991B1B\" text-anchor=\"start\" font-family"), 0u) << "no red id cell";
    expect_rasterises(svg);
}

TEST(FigureRender, RefusalsNameTheRule) {
    auto model_with_cards = [](Json cards) {
        Json m{{"parts", Json::array({Json{{"id", "P1"}, {"cards", std::move(cards)}}})}};
        return m;
    };
    auto card = [](const char* side, std::string edge = "") {
        return Json{{"side", side}, {"title", "t"}, {"body", "b"}, {"edge", std::move(edge)}};
    };
    struct Case {
        const char* what;
        Json model;
        std::vector<std::string> messages;
        bool input;
    };
    // A model without usable parts sets input_failure; a broken card rule does not. In the last
    // case the card with side "x" counts with the defence, since a side other than "claim" falls
    // to the right: one card against two.
    const std::vector<Case> cases = {
        {"no parts", Json::object(), {"庭审对抗图输入缺少 parts"}, true},
        {"parts not an array", Json{{"parts", "x"}}, {"庭审对抗图输入缺少 parts"}, true},
        {"empty parts", Json{{"parts", Json::array()}}, {"庭审对抗图输入没有任何对抗部分"}, true},
        {"defence cards only", model_with_cards(Json::array({card("defend")})),
         {"L1 P1：请求方至少一张、至多两张，抗辩方 0–2 张（请求方 0 张、抗辩方 1 张）"}, false},
        {"three claim cards", model_with_cards(Json::array({card("claim"), card("claim"), card("claim")})),
         {"L1 P1：请求方至少一张、至多两张，抗辩方 0–2 张（请求方 3 张、抗辩方 0 张）"}, false},
        {"one against two", model_with_cards(Json::array({card("claim"), card("defend"), card("x")})),
         {"L2 P1：抗辩方再回应以主张方反制为前提，左 1 张时右侧不得有 2 张。有效组合只有 左1右1 / 左2右1 / 左2右2"}, false},
    };
    for (const Case& c : cases) {
        FigureRenderResult r = render_trial_confrontation_figure(c.model);
        const auto* messages = std::get_if<std::vector<std::string>>(&r.value);
        ASSERT_NE(messages, nullptr) << c.what;
        EXPECT_EQ(r.input_failure, c.input) << c.what;
        EXPECT_EQ(*messages, c.messages) << c.what;
    }
    // Labels: five CJK or ten ASCII characters fit, six or eleven do not.
    FigureRenderResult wide = render_trial_confrontation_figure(model_with_cards(
        Json::array({card("claim", "一二三四五六"), card("claim", "一二三四五"), card("defend", "abcdefghijk"),
                     card("defend", "abcdefghij")})));
    // Every label that is too wide is reported in card order, not just the first, so the author
    // can shorten them all in one pass.
    EXPECT_EQ(std::get<std::vector<std::string>>(wide.value),
              (std::vector<std::string>{"R9 边标签一二三四五六宽过栏间通道，会压进卡片或中轴：请改用不超过 5 个中文字的短名，全称写进表",
                                        "R9 边标签abcdefghijk宽过栏间通道，会压进卡片或中轴：请改用不超过 5 个中文字的短名，全称写进表"}));
}

TEST(FigureCheck, RulesOverHandMadeDrawings) {
    auto rect = [](double x, double y, double w, double h, double rx) {
        return fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"{}\" fill=\"#FFFFFF\"/>", x, y, w, h, rx);
    };
    // Three cards of 360 with gaps and margins of 40: 3 × 360 + 2 × 40 + 2 × 40 = 1240. Changing
    // the total width alone upsets the sum in M2c, while moving the third card changes only the
    // second gap.
    auto three = [&](double total, double x2 = 840) {
        return fmt::format("<svg width=\"{}\" height=\"500\">", total) + rect(40, 10, 360, 100, 12) +
               rect(440, 10, 360, 100, 12) + rect(x2, 10, 360, 100, 12) + "</svg>";
    };
    auto lines_of = [](const std::string& svg, const char* code) {
        std::vector<std::string> out;
        for (const std::string& l : check_figure(svg)) {
            // The space after the code keeps M2 from also matching M2b and M2c, and R5 from
            // matching R5b.
            if (l.starts_with(std::string(code) + " ")) out.push_back(l);
        }
        return out;
    };
    EXPECT_TRUE(lines_of(three(1240), "M1").empty());
    EXPECT_TRUE(lines_of(three(1240), "M2").empty());
    EXPECT_TRUE(lines_of(three(1240), "M2c").empty());
    // The sum tolerates a difference of 1.5 but not of 4. The gaps below may differ by 1 but not
    // by 2.
    EXPECT_TRUE(lines_of(three(1238.5), "M2c").empty());
    EXPECT_EQ(lines_of(three(1236), "M2c"), std::vector<std::string>{"M2c 三栏+两通道+两页边 = 总宽（1160+2×40 vs 1236）"});
    EXPECT_TRUE(lines_of(three(1241, 841), "M2b").empty());
    EXPECT_EQ(lines_of(three(1242, 842), "M2b"), std::vector<std::string>{"M2b 两条通道等宽（40 / 42）"});

    // A centre card shorter than the side cards level with it.
    const std::string rows = "<svg width=\"1240\" height=\"900\">" + rect(40, 90, 360, 130, 12) + rect(440, 100, 360, 100, 12) +
                             rect(840, 100, 360, 100, 12) + rect(40, 500, 360, 100, 12) + rect(440, 500, 360, 100, 12) + "</svg>";
    // In the first row the left card is 130 high and the centre card 100, which breaks the rule.
    // The second row is level and adds no message.
    EXPECT_EQ(lines_of(rows, "M4"), std::vector<std::string>{"M4 中轴卡高不小于同组侧栏栈（行组高由两栈撑出）"});
    EXPECT_TRUE(lines_of(three(1240), "M4").empty());

    const std::vector<std::string> nothing = check_figure("");
    // An empty drawing fails the rules that need something to be present. With no card measured,
    // M10 and M12 print the largest double, the starting value of their search for a minimum.
    EXPECT_EQ(nothing, (std::vector<std::string>{
                           "M1 三栏等宽（卡宽集合 []）", "M2 恰好三栏（x 坐标 []）", "R5 箭头尺寸绝对，不随线宽缩放",
                           "L4 深红色块 0 个（至多两处强调 + 一条结论）",
                           "M10 0 张卡的标题一律贴卡顶（顶距离差 " + fmt::format("{:.1f}", std::numeric_limits<double>::max()) + "）",
                           "M11 正文在标题下沿与卡底之间居中（最偏一处 — 差 0.0）",
                           "M12 卡底留白不小于卡顶留白（最紧一处 — 余 " + fmt::format("{:.1f}", std::numeric_limits<double>::max()) + "）"}));
    // The distinct values are sorted as text, so "9" comes after "12".
    EXPECT_EQ(lines_of("markerWidth=\"12\" markerWidth=\"10\" markerWidth=\"9\"", "R5b"),
              std::vector<std::string>{"R5b 红灰箭头同大小（markerWidth 取值 [\"10\", \"12\", \"9\"]）"});
    EXPECT_EQ(lines_of("<text>「</text>", "M13"), std::vector<std::string>{"M13 图上不出现直角引号"});
    // The same line at y 300 is reported here and passes below; the only difference is the word
    // "dash" ahead of it.
    EXPECT_EQ(lines_of("dash <line x1=\"0\" y1=\"300\" x2=\"1\" y2=\"300\"", "M7"), std::vector<std::string>{"M7 抬头区无通栏线穿过"});
    EXPECT_TRUE(lines_of("<line x1=\"0\" y1=\"300\" x2=\"1\" y2=\"300\"", "M7").empty());
    const std::string paths = "<path d=\"M 0,0 L 1,1\" stroke=\"#000\"/><path d=\"M 0,0 L 1,1\" stroke=\"#000\"/>"
                              "<path d=\"M 0 L 1 A 1 L 2\" stroke=\"#000\"/><path d=\"M 0 L 1 L 2 L 3\" stroke=\"#000\"/>"
                              "<path d=\"M 0 L 1 L 2\" fill=\"#000\"/>";
    // Two paths are examined: those that are stroked and have at least two straight pieces. The
    // third has an arc and passes, the fourth has none and fails. The first two have no bend, and
    // the last has no stroke.
    EXPECT_EQ(lines_of(paths, "R2"), std::vector<std::string>{"R2 多拐点走线都带圆弧倒角（受检 2 条）"});
    // A box at y 100 with its title at 140 (26) and one body line at 180 (20).
    const std::string box = "<rect x=\"0\" y=\"100\" width=\"300\" height=\"120\" rx=\"5\" fill=\"#FFF\" data-box=\"B\"/>"
                            "<text x=\"0\" y=\"140\" font-size=\"26\" data-box=\"B\">t</text>"
                            "<text x=\"0\" y=\"180\" font-size=\"20\" data-box=\"B\">b</text>";
    // The body's baseline is 40 below the title's and 40 above the card's bottom at 220, yet the
    // difference is 18.9: the rule compares the space around the letters, not the distance between
    // baselines.
    EXPECT_EQ(lines_of(box, "M11"), std::vector<std::string>{"M11 正文在标题下沿与卡底之间居中（最偏一处 B 差 18.9）"});
    EXPECT_TRUE(lines_of(box, "M12").empty());
    EXPECT_TRUE(lines_of(box, "M10").empty());
    // A lone minus sign is accepted as a number and read as 0, and the element need not be closed.
    EXPECT_EQ(parse_rect_elements("<rect x=\"-\" y=\"1\" width=\"2\" height=\"3\" rx=\"4\"").front(),
              (std::array<double, 5>{0, 1, 2, 3, 4}));
    EXPECT_EQ(collect_capture_set("markerWidth=\"22.00\" markerWidth=\"22.00\"").size(), 1u);
    EXPECT_EQ(concat_captures("<text></text><text>a</text>"), "a");
}

}  // namespace
}  // namespace qm::trial_confrontation

namespace qm::trial_confrontation {
namespace {

// A figure model part with one claim and one defence card.
Json model_part(std::string id, bool disputed, std::string burden, std::string prospect, Json bases = Json::array()) {
    // One card on each side satisfies L1 and L2, so tests can vary the centre card freely. P2 has
    // an empty conclusion, which makes the banner fall back to the part's label.
    return Json{{"id", id},
                {"label", "部分" + id},
                {"concl", id == "P2" ? "" : "结论" + id},
                {"center", Json{{"title", "核心要件" + id}, {"body", "审查标准"}, {"disputed", disputed},
                                {"burden", std::move(burden)}, {"prospect", std::move(prospect)}}},
                {"claim_bases", std::move(bases)},
                {"cards", Json::array({Json{{"side", "claim"}, {"title", "请求方主张"}, {"body", "主张"}, {"edge", "起诉状"}},
                                       Json{{"side", "defend"}, {"title", "抗辩方回应"}, {"body", "回应"}, {"edge", "答辩状"}}})}};
}

TEST(FigureRender, EmphasisBannerAndNotesFollowTheModel) {
    const Json auxiliary = Json::array({Json{{"norm_type", "辅助规范"}}});
    struct Case {
        const char* what;
        Json model;
        std::vector<std::string> present, absent;
        size_t red_cards;
    };
    // A part is decisive when it is disputed, the claiming side bears the burden, the prospect is
    // low or doubtful, and its norm is not merely auxiliary. In the second case each part misses
    // one of these, so banner and red arrows vanish. An empty title is drawn empty, while a
    // missing one gets the default; an empty stance behaves like a missing one.
    const std::vector<Case> cases = {
        {"two decisive parts",
         Json{{"parts", Json::array({model_part("P1", true, "claim", "低"), model_part("P2", true, "claim", "存疑")})}},
         {"决定性要件 · 结论P1 ／ 部分P2", "深红＝决定性要件与其走线 ｜ ", "url(#r)", "stroke=\"#991B1B\"  stroke-width=\"4.62\""},
         {"争点分散"},
         2},
        {"no decisive part",
         Json{{"parts", Json::array({model_part("P1", true, "defend", "存疑"), model_part("P3", true, "claim", "低", auxiliary),
                                     model_part("P4", false, "claim", "低")})}},
         {"抗辩的一方</text>", "分析表 — 行"},
         {"决定性要件 ·", "height=\"110\"", "url(#r)"},
         0},
        {"texts from the model",
         Json{{"title", ""}, {"subtitle", "甲诉乙"}, {"stance", "原告向"}, {"scope_note", "本图所据材料范围：缺 起诉状"},
              {"role_map", Json{{"claim", "原告"}, {"defend", ""}}},
              {"parts", Json::array({model_part("P1", true, "claim", "低")})}},
         {"text-anchor=\"middle\"></text>", "甲诉乙\u3000·\u3000原告向推演\u3000·\u3000材料成熟度 未标",
          "本图只呈现客观研判，攻防着力点与诉请设计不进此图 ｜ 判据", "本图所据材料范围：缺 起诉状\u3000该部分攻防以未获取留位",
          ">原告</text>"},
         {"庭审对抗图"},
         1},
        {"an empty stance is no stance",
         Json{{"stance", ""}, {"subtitle", "甲诉乙"}, {"parts", Json::array({model_part("P1", true, "claim", "低")})}},
         {"text-anchor=\"middle\">甲诉乙</text>", "庭审对抗图"},
         {"本图只呈现客观研判", "推演"},
         1},
    };
    for (const Case& c : cases) {
        FigureRenderResult r = render_trial_confrontation_figure(c.model);
        const std::string* svg = std::get_if<std::string>(&r.value);
        ASSERT_NE(svg, nullptr) << c.what;
        for (const std::string& s : c.present) EXPECT_NE(svg->find(s), std::string::npos) << c.what << ": " << s;
        for (const std::string& s : c.absent) EXPECT_EQ(svg->find(s), std::string::npos) << c.what << ": " << s;
        // The pattern needs data-box right after the fill, so it counts red cards and skips other
        // red elements such as connectors.
        EXPECT_EQ(count(*svg, "fill=\"#991B1B\" data-box"), c.red_cards) << c.what;
        expect_rasterises(*svg);
    }
}

TEST(FigureRender, TheBannerAndNoteThreeMoveWithTheScopeNote) {
    // One part: rows end at 655.6 + h; T = that + 228.8; B = T + 79.2 + 242 + 57.2.
    Json model{{"parts", Json::array({model_part("P1", true, "claim", "低")})}};
    const std::string plain = std::get<std::string>(render_trial_confrontation_figure(model).value);
    model["scope_note"] = "缺 起诉状";
    const std::string noted = std::get<std::string>(render_trial_confrontation_figure(model).value);
    // The banner is found by its height of 110. Searching backwards from there gives the y of the
    // same rectangle, because y is written before height; stod stops at the closing quote.
    auto banner_y = [](const std::string& svg) {
        const size_t at = svg.find("height=\"110\"");
        const size_t y = svg.rfind("y=\"", at);
        return std::stod(svg.substr(y + 3));
    };
    // The first height in the text belongs to the root svg element, so this reads the height of
    // the whole figure.
    auto height = [](const std::string& svg) { return std::stod(svg.substr(svg.find("height=\"") + 8)); };
    // The scope note takes a line of 44, which pushes the banner down and lengthens the figure by
    // the same amount, so the space below the banner does not change.
    EXPECT_EQ(banner_y(noted) - banner_y(plain), 44);
    EXPECT_EQ(height(noted) - height(plain), 44);
    // H = B + S + 110 + 66 with the banner.
    EXPECT_EQ(height(plain) - banner_y(plain), 176);
}

}  // namespace
}  // namespace qm::trial_confrontation

namespace qm::trial_confrontation {
namespace {

TEST(FigureRender, StackedCardsAreBracketedAndPaired) {
    auto card = [](const char* side, const char* title) {
        return Json{{"side", side}, {"title", title}, {"body", "正文"}, {"edge", "起诉状"}};
    };
    struct Case {
        const char* what;
        Json cards;
        std::vector<std::string> present, absent;
    };
    // Two cards on one side are joined by a bracket with a dot in the middle of the lane: x 1017.5
    // lies halfway between the left cards' edge at 935 and the centre column at 1100, and 1982.5
    // mirrors it in a width of 3000. A single defence card is paired with both claim cards; with
    // two on each side they pair in order. Without a defence there is nothing to pair.
    const std::vector<Case> cases = {
        {"left 2, right 1",
         Json::array({card("claim", "主张"), card("claim", "反制"), card("defend", "回应")}),
         {">主张 ↔ 回应</text>", ">反制 ↔ 回应</text>", "<circle cx=\"1017.5\""},
         {"反制 ↔ 再回应", "<circle cx=\"1982.5\""}},
        {"left 2, right 2",
         Json::array({card("claim", "主张"), card("claim", "反制"), card("defend", "回应"), card("defend", "再回应")}),
         {">主张 ↔ 回应</text>", ">反制 ↔ 再回应</text>", "<circle cx=\"1017.5\"", "<circle cx=\"1982.5\""},
         {"反制 ↔ 回应<"}},
        {"left only", Json::array({card("claim", "主张")}), {"M 935.00,"}, {"↔", "<circle"}},
    };
    for (const Case& c : cases) {
        const Json model{{"parts", Json::array({Json{{"id", "P1"}, {"cards", c.cards}}})}};
        FigureRenderResult r = render_trial_confrontation_figure(model);
        const std::string* svg = std::get_if<std::string>(&r.value);
        ASSERT_NE(svg, nullptr) << c.what;
        for (const std::string& s : c.present) EXPECT_NE(svg->find(s), std::string::npos) << c.what << ": " << s;
        for (const std::string& s : c.absent) EXPECT_EQ(svg->find(s), std::string::npos) << c.what << ": " << s;
        expect_rasterises(*svg);
    }
    // One left card centred in its row: a straight connector into the centre.
    const Json one{{"parts", Json::array({Json{{"id", "P1"}, {"cards", Json::array({card("claim", "主张"), card("defend", "回应")})}}})}};
    const std::string svg = std::get<std::string>(render_trial_confrontation_figure(one).value);
    const size_t at = svg.find("<path d=\"M 935.00,");
    ASSERT_NE(at, std::string::npos);
    // Cuts out just this path element, so that an arc or marker elsewhere in the drawing cannot
    // affect the checks below.
    const std::string path = svg.substr(at, svg.find("/>", at) - at);
    EXPECT_NE(path.find(" L 1086.14,"), std::string::npos) << path;
    // No arc means no bend: the card and the centre are level. The marker is the plain one, since
    // a part without centre data is not decisive.
    EXPECT_EQ(path.find(" A "), std::string::npos) << path;
    EXPECT_NE(path.find("marker-end=\"url(#a)\""), std::string::npos) << path;
}

}  // namespace
}  // namespace qm::trial_confrontation
