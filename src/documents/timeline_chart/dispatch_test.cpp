/*
 * Checks the choice of drawing, the wording of refusals, the SVG of each style and the capacity
 * reports, using a few small maps built at the top. Each map is shaped to lead to one outcome:
 * exact dates, too many years, periods, or too many undated events. Many checks read the SVG as
 * text, so they depend on the order of attributes as well as on their values. The ChartFiles tests
 * also run xmllint and rsvg-convert, which must be installed. Messages are compared literally, so
 * new wording in a renderer has to be carried over here.
 */
#include "documents/timeline_chart/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "documents/charts/charts.h"
#include "documents/timeline_chart/renderers.h"
#include "documents/timeline_chart/text_geometry.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm::timeline_chart {
namespace {

using core::Json;

// Puts the date inside time and the wording in head, so the dated drawing finds them only through
// normalize_event.
Json exact(const std::string& id, const std::string& date, const std::string& head) {
    return Json{{"id", id}, {"head", head}, {"time", {{"certainty", "exact"}, {"date", date}, {"date_text", date}}}};
}

// One such event is enough to make all_exact false and rule out the dated axis.
Json undated(const std::string& id, const std::string& head) {
    return Json{{"id", id}, {"head", head}, {"time", {{"certainty", "relative"}}}};
}

// The ids follow the day number: e1, e13, e25, e31, and e5 for the replaced last one. The span of
// 50 days leads to a week scale of 8 cells, from Monday 2024/2/26 to 2024/4/22, which is just what
// the dated drawing still accepts.
Json five_dates() {
    Json events = Json::array();
    int day = 1;
    for (const char* head : {"签订买卖合同", "交付第一批货物", "发出催款函", "对方回函拒付", "提起诉讼"}) {
        events.push_back(exact("e" + std::to_string(day), "2024/3/" + std::to_string(day), head));
        day += 12;
        // Keeps the day valid in March: 37 and then 43 both become 31. The fifth event would share
        // its date with the fourth, which the dated drawing refuses, so it is replaced below.
        if (day > 31) day = 31;
    }
    // 3/1, 3/13, 3/25, 3/31 and one in April.
    events[4] = exact("e5", "2024/4/20", "提起诉讼");
    return Json{{"title_text", "买卖合同纠纷"}, {"events", events}};
}

// One event on 1 June of each year from 2010 to 2021. The scale is in years, and as no year is
// empty nothing can be folded: all 12 cells count against the limit of 8.
Json twelve_years() {
    Json events = Json::array();
    for (int y = 2010; y < 2022; ++y) events.push_back(exact("y" + std::to_string(y), std::to_string(y) + "/6/1", "年度对账"));
    return Json{{"title_text", "十二年往来"}, {"events", events}};
}

// The two periods overlap from 2021/6/1 to 2022/2/28, and only s2 is emphasised. There are no
// events, so a refused period chart has no other drawing to fall back on.
Json two_spans() {
    return Json{{"title_text", "租赁与转租"},
                {"layout", "period_gantt"},
                {"axis", {{"start", "2020/1/1"}, {"end", "2023/12/31"}}},
                {"spans", Json::array({Json{{"id", "s1"}, {"from", "2020/3/1"}, {"to", "2022/2/28"}, {"label_text", "租赁期"}},
                                       Json{{"id", "s2"}, {"from", "2021/6/1"}, {"to", "2023/5/31"}, {"label_text", "转租期"},
                                            {"emphasis", true}}})},
                {"points", Json::array()}};
}

// Sixty events are more than the 24 that the horizontal numbered form takes, and enough for
// several printed pages. The fourth is emphasised, so the style tests meet an accent in this form
// too.
Json sixty_undated() {
    Json events = Json::array();
    for (int i = 1; i <= 60; ++i) events.push_back(undated("u" + std::to_string(i), "第" + std::to_string(i) + "次协商未果"));
    events[3]["emphasis"] = true;
    return Json{{"title_text", "协商经过"}, {"events", events}};
}

// Leads one map to each outcome of the dispatcher and compares the explanation as well as the
// form.
TEST(Dispatch, ChoosesTheDrawingAndExplainsIt) {
    const auto dated = render_timeline_chart(five_dates());
    ASSERT_TRUE(dated) << dated.error();
    EXPECT_EQ(dated->kind, "日期型");
    EXPECT_EQ(dated->form, "横向");
    EXPECT_EQ(dated->why, "5 个时点全部有精确日期，轴按等长的单位格铺开，距离本身在说话。");
    // This is the width of the sheet, read back from the placed SVG.
    EXPECT_EQ(dated->width, 1154);

    const auto years = render_timeline_chart(twelve_years());
    ASSERT_TRUE(years) << years.error();
    EXPECT_EQ(years->kind, "编号型");
    // The dated drawing is tried first, so its refusal has to open the explanation of the numbered
    // chart.
    EXPECT_TRUE(years->why.starts_with("日期型：按年刻度，折叠后仍有 12 格")) << years->why;
    EXPECT_NE(years->why.find("。故改用编号型："), std::string::npos);

    const auto spans = render_timeline_chart(two_spans());
    ASSERT_TRUE(spans) << spans.error();
    EXPECT_EQ(spans->kind, "期间型");
    EXPECT_EQ(spans->why, "2 段期间，重叠关系是本图的论点。");

    const auto vertical = render_timeline_chart(sixty_undated());
    ASSERT_TRUE(vertical) << vertical.error();
    EXPECT_EQ(vertical->kind, "编号型");
    EXPECT_EQ(vertical->form, "纵向");
    EXPECT_GE(vertical->pages.size(), 2u);
    // The number in the text must be the number of pages really delivered.
    EXPECT_NE(vertical->why.find("已另出 " + std::to_string(vertical->pages.size()) + " 页可直接打印"), std::string::npos)
        << vertical->why;
    EXPECT_TRUE(vertical->why.starts_with("横向排不下（60 个事件超过横向形态的上限 24 个）")) << vertical->why;

    // An empty map does not land on the error side of the expected. The call succeeds, and the
    // result carries ok = false and a message.
    const auto nothing = render_timeline_chart(Json::object());
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->ok);
    EXPECT_EQ(nothing->error, "这份地图既没有期间也没有事件，无从落笔。");
}

// Without its axis the period chart is refused. As the map has no events either, the first line of
// that refusal becomes the error, followed by the sentence about a map without points in time.
TEST(Dispatch, ASpansRefusalWithoutEventsIsTheError) {
    Json map = two_spans();
    map.erase("axis");
    const auto r = render_timeline_chart(map);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->error->starts_with("期间型：proportional_gantt needs dates as YYYY/M/D. axis.start=\"\", axis.end=\"\""))
        << *r->error;
    EXPECT_NE(r->error->find("。而这份地图只有期间、没有时点，编号型无从落笔。"), std::string::npos);
}

// Calls the renderer directly, because the dispatcher would turn these refusals into notes in
// front of a numbered chart.
TEST(DatedRenderer, RefusalsNameTheNumberedForm) {
    Json map = five_dates();
    // The second event of five_dates has the id e13, which the message below must quote together
    // with the date as written.
    map["events"][1]["time"]["date"] = "2024年3月13日";
    EXPECT_EQ(render_dated_timeline(map).error(),
              "dated_point_timeline needs every event's date as YYYY/M/D. Un-parseable: e13=\"2024年3月13日\". "
              "(For undated / clustered events use numbered_point_timeline.)");
    // Two events on the same day get the same x, and a distance of 0 is under the limit of 20.
    // Crowding plays no part, since it compares events two places apart.
    Json close = Json{{"events", Json::array({exact("a", "2024/3/1", "甲"), exact("b", "2024/3/1", "乙")})}};
    EXPECT_TRUE(render_dated_timeline(close).error().starts_with("1 对时点在轴上几乎重合（第 1 项与第 2 项相隔0天）")) << render_dated_timeline(close).error();
    // Events only in January 2019 and December 2021: one break, two cells.
    Json folded = Json{{"events", Json::array({exact("a", "2019/1/5", "甲"), exact("b", "2021/12/20", "乙")})}};
    // The span gives 36 month cells. The 34 between the two events cover 1034 days, well over the
    // limit of 400, so they fold into a break named by its first and last month.
    const auto drawn = render_dated_timeline(folded);
    ASSERT_TRUE(drawn) << drawn.error();
    EXPECT_NE(drawn->svg.find("省略 2019.02 至 2021.11"), std::string::npos);
}

TEST(DatedRenderer, ACardTextOverSixLinesIsRefusedWhole) {
    // A card holds 14 characters a line: 84 fit in six lines, 85 need a seventh.
    struct Case {
        std::size_t chars;
        bool refused;
    };
    for (const Case c : {Case{84, false}, Case{85, true}}) {
        Json map = five_dates();
        std::string text;
        // Appends one whole character at a time, so chars counts characters and not bytes.
        for (std::size_t i = 0; i < c.chars; ++i) text += "款";
        // A text set on the event itself takes precedence over the head that the builder gave it.
        map["events"][1]["text"] = text;
        map["events"][3]["text"] = text;
        const auto drawn = render_dated_timeline(map);
        EXPECT_EQ(!drawn, c.refused) << c.chars;
        if (c.refused) {
            // Both long events are counted, while the example is the first of them, second in the
            // list. The advice of 84 characters is 6 lines of 14.
            EXPECT_EQ(drawn.error(),
                      "2 个事项的正文超过 6 行（如第 2 项有 7 行）——日期型的卡片再高就会把轴挤成一条细带，而这张图的论点在轴上的空白。"
                      "请把正文压到 6 行以内（约 84 字）再出图。");
        }
    }
}

// The drawing of every form in every style, written to its own folder.
class ChartFiles : public testing::Test {
protected:
    // The process id and the test name in the path keep tests that run at the same time out of
    // each other's files.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-timeline-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after a fatal assertion in the test body as well, so a failed test leaves no folder
    // behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // True only when both tools exit with 0. Their messages are discarded, and a tool that is not
    // installed also gives false, so check that first when all drawings fail at once.
    bool tool_accepts(const std::string& svg, const std::string& name) {
        const auto path = dir_ / (name + ".svg");
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before the tools open it.
        std::ofstream(path, std::ios::binary) << svg;
        // Single quotes carry spaces in the path through the shell.
        const std::string quoted = "'" + path.string() + "'";
        const bool xml_ok = std::system(("xmllint --noout " + quoted + " 2>/dev/null").c_str()) == 0;
        const bool raster_ok =
            std::system(("rsvg-convert -o '" + (dir_ / (name + ".png")).string() + "' " + quoted + " 2>/dev/null").c_str()) == 0;
        return xml_ok && raster_ok;
    }
    std::filesystem::path dir_;
};

// Four maps in three styles make twelve drawings, each of which must parse as XML and convert to a
// picture.
TEST_F(ChartFiles, EveryFormAndStyleIsWellFormedAndRasterises) {
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    int n = 0;
    for (const Json& map : {five_dates(), twelve_years(), two_spans(), sixty_undated()}) {
        for (const char* mode : {"松烟风", "白描", "点阵风"}) {
            const auto answer = charts::render_master_timeline(map, mode, steps);
            ASSERT_TRUE(answer);
            ASSERT_TRUE((*answer)["ok"].get<bool>());
            // n rises once for each drawing, and the page names below reuse it, so no file
            // overwrites another.
            EXPECT_TRUE(tool_accepts((*answer)["svg"], "chart" + std::to_string(++n))) << mode << " " << (*answer)["kind"];
            if (answer->contains("pages")) {
                int k = 0;
                for (const Json& page : (*answer)["pages"]) {
                    EXPECT_TRUE(tool_accepts(page, "page" + std::to_string(n) + "-" + std::to_string(++k))) << mode << " " << k;
                }
                // A drawing that fits one page is not paginated, so a list of pages has to hold at
                // least two.
                EXPECT_GE(k, 2) << mode;
            }
            // The same map twice gives the same picture.
            EXPECT_EQ(*answer, *charts::render_master_timeline(map, mode, steps));
        }
    }
    // Puts markup characters into a title, an id that ends up in an attribute, and the text of a
    // card. Each of these places needs its own escaping for the result to parse.
    Json tricky = five_dates();
    tricky["title_text"] = "甲 & 乙 <合同> \"纠纷\"";
    tricky["events"][0]["id"] = "a\"&<b>";
    tricky["events"][0]["head"] = "价款 <100> & 利息";
    EXPECT_TRUE(tool_accepts((*render_timeline_chart(tricky)).svg, "escaped"));
}

TEST(Styles, LineDrawingKeepsOnlyInkAndWhite) {
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    for (const Json& map : {five_dates(), two_spans(), sixty_undated(), twelve_years()}) {
        const std::string svg = (*charts::render_master_timeline(map, "白描", steps))["svg"];
        // Looks at six-digit hex colours only; a stroke given as a word is passed over.
        const std::regex stroke("stroke=\"(#[0-9A-Fa-f]{6})\""), fill("fill=\"(#[0-9A-Fa-f]{6})\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), stroke); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1], "#111111");
        }
        // Shapes are paper, text is ink.
        const std::regex shape_fill("<(rect|circle|path|polygon)\\b[^>]*fill=\"(#[0-9A-Fa-f]{6})\"");
        // Group 1 of this pattern is the tag name, so the colour is in group 2.
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), shape_fill); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[2], "#FFFFFF") << (*it)[0];
        }
        const std::regex text_fill("<text\\b[^>]*fill=\"(#[0-9A-Fa-f]{6})\"");
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text_fill); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1], "#111111") << (*it)[0];
        }
        // two_spans and sixty_undated each carry an emphasised item, so an accent colour that the
        // style let through would show up here.
        EXPECT_EQ(svg.find("#991B1B"), std::string::npos);
    }
}

// The font size the plain drawing gives a title line.
int drawn_size(const Json& map, const std::string& line) {
    const std::string svg = (*charts::render_master_timeline(map, "松烟风", timeline_render_steps()))["svg"];
    // Keeps to one tag with [^>]* and to elements holding plain text with [^<]*, so the second
    // group is the whole title line.
    const std::regex title("<text[^>]*font-size=\"(\\d+)\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it)
        if ((*it)[2] == line) return std::stoi((*it)[1]);
    // No font size equals -1, so a line missing from the plain drawing makes the caller's
    // comparison fail.
    return -1;
}

TEST(Styles, DottedTitleTakesItsSizeFromTheCanvasWidth) {
    // A landscape page is 1154 wide: a title line is set at 1154 x 0.036 =
    // 42 when it fits there, else at the size that keeps it on the canvas,
    // but never below the size the plain drawing fitted it at; a portrait
    // page (784) gets the minimum, 30.
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    Json long_title = five_dates();
    long_title["title_text"] = "原告某某建材有限公司诉被告某某建设工程有限公司建设工程施工合同纠纷一案的事实经过";
    Json longer_title = five_dates();
    longer_title["title_text"] = "原告某某建材有限公司诉被告某某建设工程有限公司及第三人某某房地产开发有限公司建设工程施工合同纠纷一案的"
                                 "事实经过与证据材料索引";
    struct Case {
        Json map;
        int canvas;
        std::optional<int> size;  // none: 42 or smaller, as the line needs
    };
    // The two long titles have no fixed size to expect and go through the width checks below. For
    // the portrait page, 784 x 0.036 is about 28, which is why the minimum of 30 applies.
    const Case cases[] = {{five_dates(), 1154, 42}, {long_title, 1154, std::nullopt}, {longer_title, 1154, std::nullopt},
                          {sixty_undated(), 784, 30}};
    for (const auto& c : cases) {
        const std::string svg = (*charts::render_master_timeline(c.map, "点阵风", steps))["svg"];
        // A weight of 300 directly after the size is what picks out the title lines of this style.
        const std::regex title("<text[^>]*font-size=\"(\\d+)\" font-weight=\"300\"[^>]*>([^<]*)</text>");
        int lines = 0;
        // lines is raised in the loop header, so a line is counted even when the continue below
        // ends its turn early.
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it, ++lines) {
            const int size = std::stoi((*it)[1]);
            const std::string line = (*it)[2];
            if (c.size) {
                EXPECT_EQ(size, *c.size) << line;
                continue;
            }
            EXPECT_LE(size, 42) << line;
            // A size under 42 is justified only if the line at 42 would be wider than 92% of the
            // canvas, about 1062 on the landscape page.
            if (size < 42) EXPECT_GT(text_width(line, 42), c.canvas * 0.92) << line << " was lowered without need";
            // On the canvas, or at the size its renderer fitted it at.
            if (text_width(line, size) > c.canvas * 0.92) EXPECT_EQ(size, drawn_size(c.map, line)) << line;
        }
        // Without this, a pattern that matched nothing would let the case pass unchecked.
        EXPECT_GE(lines, 1) << c.map.value("title_text", "");
    }
}

// The span of the group that places the chart on the sheet (the innermost
// translated group around the cards), from its opening tag to its own
// closing tag.
std::pair<std::size_t, std::size_t> placing_group(const std::string& svg) {
    // Searching backwards from the first card finds the translated group opened last before it. If
    // there is no card or no such group, both positions are npos.
    const std::size_t card = svg.find("<g data-role=\"event\"");
    const std::size_t open = svg.rfind("<g transform=\"translate(", card);
    if (card == std::string::npos || open == std::string::npos) return {std::string::npos, std::string::npos};
    // The opening tag itself raises depth to 1, each nested group adds one, and the closing tag
    // that brings it back to 0 belongs to the placing group.
    int depth = 0;
    for (std::size_t at = open; at < svg.size(); ++at) {
        // The second position returned is the start of this closing tag, not its end.
        if (svg.compare(at, 4, "</g>") == 0) {
            if (--depth == 0) return {open, at};
        } else if (svg.compare(at, 2, "<g") == 0 && (svg[at + 2] == ' ' || svg[at + 2] == '>')) {
            // A group closed within its own tag has no separate closing tag and must not add to
            // the depth.
            if (svg[svg.find('>', at) - 1] != '/') ++depth;
        }
    }
    return {open, std::string::npos};
}
// Gives an empty string when the tag lacks the attribute. The space at the start of the pattern
// keeps x from matching inside rx.
std::string attribute_of(const std::string& tag, const std::string& name) {
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(tag, found, std::regex(" " + name + "=\"([^\"]*)\""));
        return found;
    }();
    return m.empty() ? std::string() : std::string(m[1]);
}

// On the sheet, the dotted grid's axis band stays in the group that places
// the cards, drawn after them at the chart's own coordinates (where the
// plain style draws its axis, in the same group), and librsvg rasterises it.
TEST_F(ChartFiles, TheDottedAxisBandKeepsTheCardsOffsetOnTheSheet) {
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    Json numbered = sixty_undated();
    // Six events are under the horizontal limit of 24, and being undated they still get the
    // numbered form rather than the dated axis.
    numbered["events"] = Json(std::vector<Json>(numbered["events"].begin(), numbered["events"].begin() + 6));
    int checked = 0;
    for (const Json& map : {five_dates(), twelve_years(), numbered}) {
        const std::string plain = (*charts::render_master_timeline(map, "松烟风", steps))["svg"];
        const std::string dotted = (*charts::render_master_timeline(map, "点阵风", steps))["svg"];
        if (dotted.find("<g data-role=\"event\"") == std::string::npos) continue;  // no cards on this form
        // Counts maps that have cards, before the next check skips those whose plain drawing has
        // no axis rectangle.
        ++checked;
        const auto [open, close] = placing_group(dotted);
        ASSERT_NE(open, std::string::npos) << map["title_text"];
        ASSERT_NE(close, std::string::npos);
        const std::size_t band = dotted.find("<rect data-role=\"axis\"");
        if (plain.find("<rect data-role=\"axis\"") == std::string::npos) continue;
        ASSERT_NE(band, std::string::npos) << map["title_text"];
        EXPECT_GT(band, open) << "inside the placing group";
        EXPECT_LT(band, close) << "inside the placing group";
        // rfind gives the last card, so a band behind it is behind all of them.
        EXPECT_GT(band, dotted.rfind("<g data-role=\"event\"")) << "drawn after the cards";
        const std::string dotted_tag = dotted.substr(band, dotted.find('>', band) - band);
        // The plain drawing of the same map serves as the reference for the position; the two tags
        // may differ in other attributes.
        const std::size_t plain_band = plain.find("<rect data-role=\"axis\"");
        const std::string plain_tag = plain.substr(plain_band, plain.find('>', plain_band) - plain_band);
        EXPECT_EQ(attribute_of(dotted_tag, "x"), attribute_of(plain_tag, "x")) << dotted_tag;
        EXPECT_EQ(attribute_of(dotted_tag, "y"), attribute_of(plain_tag, "y")) << dotted_tag;
        EXPECT_TRUE(tool_accepts(dotted, "dotted-axis")) << map["title_text"];
    }
    // Fails if every map was skipped, which would otherwise look like success.
    EXPECT_GE(checked, 1);
}

// An emphasised span's dates stand on the pale canvas beside the blue
// block: dark there; white only on the block itself.
TEST(Styles, DottedEmphasisedSpanKeepsItsDatesReadable) {
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    const std::string svg = (*charts::render_master_timeline(two_spans(), "点阵风", steps))["svg"];
    const std::size_t at = svg.find("<g data-role=\"span\" data-id=\"s2\"");
    ASSERT_NE(at, std::string::npos);
    // Cuts at the first closing tag, so this relies on the span's group having no groups inside
    // it.
    const std::string group = svg.substr(at, svg.find("</g>", at) - at);
    const std::regex rect("<rect x=\"([\\d.-]+)\" y=\"([\\d.-]+)\" width=\"([\\d.]+)\" height=\"([\\d.]+)\"[^>]*fill=\"#002FA7\"");
    std::smatch block;
    // The blue rectangle is the emphasised block; its four numbers give the area against which
    // each text is tested.
    ASSERT_TRUE(std::regex_search(group, block, rect)) << group;
    const double bx = std::stod(block[1]), by = std::stod(block[2]), bw = std::stod(block[3]), bh = std::stod(block[4]);
    const std::regex text("<text\\b[^>]*? x=\"([\\d.-]+)\" y=\"([\\d.-]+)\"[^>]*fill=\"(#[0-9A-Fa-f]{6})\"[^>]*>([^<]*)</text>");
    int dates = 0;
    for (auto it = std::sregex_iterator(group.begin(), group.end(), text); it != std::sregex_iterator(); ++it) {
        const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
        // Tests the anchor point of the text, not the full extent of its letters.
        const bool on_block = x >= bx && x <= bx + bw && y >= by && y <= by + bh;
        // Works in both directions: white text beside the block fails, and so does dark text on
        // it.
        EXPECT_EQ((*it)[3] == "#FFFFFF", on_block) << (*it)[0];
        // Both dates of s2, in 2021 and 2023, begin with 202 and its label does not. The count
        // below makes sure that both were really examined.
        if (std::string((*it)[4]).starts_with("202")) ++dates;
    }
    EXPECT_EQ(dates, 2) << group;
}

TEST(Styles, DottedGridAccentsTheEmphasis) {
    const charts::TimelineRenderSteps steps = timeline_render_steps();
    // The emphasised span of the period chart turns Klein blue on the dot grid.
    const std::string spans = (*charts::render_master_timeline(two_spans(), "点阵风", steps))["svg"];
    EXPECT_NE(spans.find("url(#bgdot)"), std::string::npos);
    EXPECT_NE(spans.find("fill=\"#002FA7\""), std::string::npos);
    EXPECT_EQ(spans.find("#991B1B"), std::string::npos);
    // An emphasised node group of a diagram.
    const std::string node =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"200\" viewBox=\"0 0 400 200\">"
        "<rect width=\"400\" height=\"200\" fill=\"#FFFFFF\"/>"
        "<g data-role=\"node\" data-emph=\"1\"><rect x=\"10\" y=\"10\" width=\"80\" height=\"30\" rx=\"12\" fill=\"#991B1B\"/>"
        "<text x=\"50\" y=\"30\" fill=\"#FFFFFF\">甲公司</text></g>"
        "<g data-role=\"node\"><rect x=\"110\" y=\"10\" width=\"80\" height=\"30\" rx=\"12\" fill=\"#F3F4F6\"/>"
        "<text x=\"150\" y=\"30\" font-weight=\"700\" fill=\"#1F2933\">乙公司</text></g></svg>";
    // Runs the style step alone on a small hand-written diagram. The emphasised node turns from
    // red to blue in fill and stroke, the plain one becomes white with a grey outline, and both
    // lose their corner radius of 12.
    const std::string dotted = charts::apply_dotted_background_style(node);
    // Compares a run of attributes as one string, so it also fixes their order and the place of
    // the added stroke.
    EXPECT_NE(dotted.find("<rect x=\"10\" y=\"10\" width=\"80\" height=\"30\" rx=\"0\" fill=\"#002FA7\" stroke=\"#002FA7\""),
              std::string::npos)
        << dotted;
    EXPECT_NE(dotted.find("<rect x=\"110\" y=\"10\" width=\"80\" height=\"30\" rx=\"0\" fill=\"#FFFFFF\" stroke=\"#D4D4D2\""),
              std::string::npos);
}

}  // namespace
}  // namespace qm::timeline_chart

#include "documents/timeline_chart/capacity.h"

namespace qm::timeline_chart {
namespace {

// The report has to describe the drawing that the map really gets, so the builders' maps are used
// again, one for each form.
TEST(Capacity, ReportsFollowTheChosenDrawing) {
    const auto dated = plan_label_capacity(five_dates());
    ASSERT_TRUE(dated) << dated.error();
    EXPECT_EQ((*dated)["card_min"], 214);
    // Four rows of 14 characters give the 56 below. That stays within the six lines the dated
    // drawing accepts before it refuses a text.
    EXPECT_EQ((*dated)["rows"], 4);
    EXPECT_EQ((*dated)["per_line_min"], 14);
    EXPECT_EQ((*dated)["cap_min"], 56);

    const auto periods = plan_label_capacity(two_spans());
    ASSERT_TRUE(periods) << periods.error();
    EXPECT_EQ((*periods)["fs_body"], 13);
    EXPECT_EQ((*periods)["right_cap"], 46);
    EXPECT_EQ((*periods)["below_cap"], 71);
    EXPECT_EQ((*periods)["per_span"][0]["id"], "s1");

    // The dated axis refuses these twelve years, so the figures must be those of the numbered
    // chart although all dates are exact.
    const auto banded = plan_label_capacity(twelve_years());
    ASSERT_TRUE(banded) << banded.error();
    EXPECT_EQ((*banded)["rows"], 10);

    // Here the style comes from the map itself. The sizes 42 and 30 are the ones the dotted title
    // test finds in the landscape and portrait drawings.
    Json dotted = five_dates();
    dotted["style"] = "点阵风";
    EXPECT_EQ((*plan_label_capacity(dotted))["title_fs"], 42);
    Json vertical = sixty_undated();
    vertical["style"] = "点阵风";
    EXPECT_EQ((*plan_label_capacity(vertical))["title_fs"], 30);

    // The wording is that of the dispatcher, but here it arrives on the error side of the
    // expected.
    EXPECT_EQ(plan_label_capacity(Json::object()).error(), "这份地图既没有期间也没有事件，无从落笔。");
    // A negative width holds no characters instead of a negative number of them, and 26 at size 13
    // holds exactly two.
    EXPECT_EQ(fit_full_width_chars(-5, 13), 0);
    EXPECT_EQ(fit_full_width_chars(26, 13), 2);
}

}  // namespace
}  // namespace qm::timeline_chart
