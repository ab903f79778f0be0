#include "documents/timeline_chart/renderers.h"

#include <gtest/gtest.h>


namespace qm::timeline_chart {
namespace {

using core::Json;

Json numbered(const std::string& id, const std::string& head, const std::string& certainty = "order") {
    return Json{{"id", id}, {"head", head}, {"time", {{"certainty", certainty}}}};
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(VerticalColumns, SidesAlternateAndUncertainCardsAreDashed) {
    Json events = Json::array({numbered("a", "合同签订", "exact"), numbered("b", "交付货物", "relative"), numbered("c", "催告付款", "exact")});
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
    EXPECT_EQ(count(r->svg, "stroke=\"#C3C9D2\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>"), 2);
}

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
    EXPECT_EQ(count(r->svg, "font-weight=\"600\" fill=\"#6B7280\" text-anchor=\"middle\">原告</text>"), 1);
}

TEST(VerticalColumns, LongChartsArePaginatedWithoutSplittingCards) {
    Json events = Json::array();
    for (int i = 1; i <= 40; ++i) events.push_back(numbered("e" + std::to_string(i), "第" + std::to_string(i) + "次协商"));
    const Json map{{"title_text", "协商经过"}, {"events", events}};
    const auto r = render_vcolumns(map);
    ASSERT_TRUE(r) << r.error();
    ASSERT_GT(r->height, 1096);
    const auto pages = paginate_vertical_chart(map, *r);
    ASSERT_GE(pages.size(), 2u);
    int nodes = 0;
    for (std::size_t j = 0; j < pages.size(); ++j) {
        nodes += count(pages[j], "data-role=\"node\"");
        EXPECT_TRUE(pages[j].starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"784\" height=\"1154\""));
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
    EXPECT_FALSE(!twenty_four && twenty_four.error().find("上限 24 个") != std::string::npos);

    const auto one = render_multiband(Json{{"title_text", "一件事"}, {"events", Json::array({numbered("a", "立案")})}});
    ASSERT_TRUE(one) << one.error();
    EXPECT_DOUBLE_EQ(one->pitch, 121);
    EXPECT_DOUBLE_EQ(one->card_w_base, 212);
    const auto two = render_multiband(Json{{"events", Json::array({numbered("a", "立案"), numbered("b", "开庭")})}});
    ASSERT_TRUE(two) << two.error();
    EXPECT_NEAR(two->pitch, 328.67, 0.01);
    EXPECT_DOUBLE_EQ(two->card_w_base, 214);
    EXPECT_EQ(two->bands_up, 1);
    EXPECT_EQ(two->bands_dn, 1);

    Json lanes = Json::array();
    for (int i = 0; i < 7; ++i) lanes.push_back(Json{{"id", "L" + std::to_string(i)}, {"side", "up"}});
    EXPECT_EQ(render_multiband(Json{{"events", Json::array({numbered("a", "x")})}, {"lanes", lanes}}).error(),
              "up 侧声明了 7 条泳道，超过每侧 3 条的上限（两侧共 6 条是极限）。请合并泳道或改用纵向。");
}

TEST(SpanChart, EmptyYearsFoldAndAgreedPeriodsAreGrey) {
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
    EXPECT_NE(r->svg.find("data-id=\"s&amp;1\""), std::string::npos);
    EXPECT_NE(r->svg.find("stroke=\"#991B1B\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/>"), std::string::npos);
    const std::size_t axis = r->svg.find("<g data-role=\"axis\">"), points = r->svg.find("<g data-role=\"points\">");
    const std::size_t edges = r->svg.find("<g data-role=\"edges\">"), spans = r->svg.find("<g data-role=\"spans\">");
    EXPECT_TRUE(axis < points && points < edges && edges < spans);
    EXPECT_TRUE(r->svg.ends_with("</g></svg>"));

    Json missing = map;
    missing.erase("axis");
    EXPECT_TRUE(render_span_chart(missing).error().starts_with("proportional_gantt needs dates as YYYY/M/D. axis.start=\"\", axis.end=\"\""));
    Json tiny = map;
    tiny["spans"][0]["to"] = "2015/3/2";
    EXPECT_TRUE(render_span_chart(tiny).error().starts_with("1 段期间在轴上看不见：第一期租赁。")) << render_span_chart(tiny).error();
}

}  // namespace
}  // namespace qm::timeline_chart
