#include "documents/charts/diagram_styles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qm::charts {
namespace {

// A small timeline drawing: a spans group, two span blocks (one emphasised),
// the axis band with a tick, a long rule and two labels, and two events (one
// emphasised).
constexpr const char* kTimeline =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="400" viewBox="0 0 1000 400">)"
    R"(<rect width="1000" height="400" fill="#FFFFFF"/>)"
    R"(<g data-role="spans"><rect x="10" y="10" width="90" height="20" fill="#991B1B"/>)"
    R"(<rect x="120" y="10" width="90" height="20" fill="#4B5563"/></g>)"
    R"(<g data-role="span" data-id="s1"><rect x="10" y="40" width="90" height="20" fill="#991B1B"/>)"
    R"(<text x="12" y="52" font-weight="600" fill="#1F2933">甲方</text><text x="12" y="58" fill="#1F2933">乙方</text></g>)"
    R"(<g data-role="span" data-id="s2"><rect x="120" y="40" width="90" height="20" fill="#4B5563"/>)"
    R"(<text x="122" y="52" font-weight="600" fill="#1F2933">丙方</text><text x="122" y="58" fill="#6B7280">丁方</text></g>)"
    R"(<rect data-role="axis" x="0" y="100" width="1000" height="20" fill="#F3F4F6"/>)"
    R"(<line x1="50" y1="98" x2="50" y2="125" stroke="#4B5563"/>)"
    R"(<line x1="60" y1="10" x2="60" y2="300" stroke="#4B5563"/>)"
    R"(<text x="50" y="115" fill="#6B7280">一月</text>)"
    R"(<text x="70" y="300" fill="#737373">其他</text>)"
    R"(<g data-role="event"><rect x="300" y="200" width="80" height="30" fill="#991B1B" stroke="#991B1B"/>)"
    R"(<text x="310" y="220" fill="#1F2933">立案</text></g>)"
    R"(<g data-role="event"><rect x="400" y="200" width="80" height="30" fill="#F3F4F6" stroke="#4B5563"/>)"
    R"(<text x="410" y="220" font-weight="600" fill="#1F2933">开庭</text><text x="410" y="228" fill="#1F2933">备注</text></g>)"
    R"(</svg>)";

TEST(DottedBackgroundStyle, RestylesTimelineElements) {
    const std::string out = apply_dotted_background_style(kTimeline);
    const char* fragments[] = {
        // Spans: the emphasised fill comes out blue; the grey of the others is
        // light, so the final palette pass whitens it.
        R"(<g data-role="spans"><rect x="10" y="10" width="90" height="20" fill="#002FA7"/>)",
        R"(<rect x="120" y="10" width="90" height="20" fill="#FFFFFF")",
        // Span blocks: emphasised blue with white text; plain band grey with
        // dark bold and mid-grey plain text.
        R"(<rect x="10" y="40" width="90" height="20" fill="#002FA7"/><text x="12" y="52" font-weight="600" fill="#FFFFFF">甲方</text>)"
        R"(<text x="12" y="58" fill="#FFFFFF">乙方</text>)",
        R"(<rect x="120" y="40" width="90" height="20" fill="#E0E0E0"/><text x="122" y="52" font-weight="600" fill="#333333">丙方</text>)"
        R"(<text x="122" y="58" fill="#737373">丁方</text>)",
        // Axis band: grey, 8 higher; the tick spans the new band; the long rule
        // is only lightened; the label inside sits in the band's middle.
        R"(<rect data-role="axis" x="0" y="100" width="1000" height="28" fill="#E0E0E0"/>)",
        R"(<line x1="50" y1="100.0" x2="50" y2="128.0" stroke="#737373"/>)",
        R"(<line x1="60" y1="10" x2="60" y2="300" stroke="#BDBDBD"/>)",
        R"(<text x="50" y="118.0" fill="#333333">一月</text>)",
        R"(<text x="70" y="300" fill="#737373">其他</text>)",
        // Events: emphasised blue with white text; plain white cards, light
        // outline, mid-grey bold and dark plain text.
        R"(<rect x="300" y="200" width="80" height="30" fill="#002FA7" stroke="#002FA7"/><text x="310" y="220" fill="#FFFFFF">立案</text>)",
        R"(<rect x="400" y="200" width="80" height="30" fill="#FFFFFF" stroke="#D4D4D2"/>)"
        R"(<text x="410" y="220" font-weight="600" fill="#737373">开庭</text><text x="410" y="228" fill="#333333">备注</text>)",
    };
    for (const char* f : fragments) EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
    // The band, with everything up to the first event, is drawn last, inside
    // the shifted group.
    const size_t band = out.find(R"(<rect data-role="axis")");
    ASSERT_NE(band, std::string::npos);
    EXPECT_GT(band, out.rfind(R"(<g data-role="event")"));
    EXPECT_TRUE(out.ends_with(R"(<text x="70" y="300" fill="#737373">其他</text></g></svg>)")) << out;
    EXPECT_NE(out.find(R"(viewBox="0 0 1000 460")"), std::string::npos);
}

TEST(DottedBackgroundStyle, TimelineStepsWithoutTheirElementsChangeNothing) {
    // Without an axis band the lines keep their ends and the labels their place.
    const std::string out = apply_dotted_background_style(
        R"(<line x1="1" y1="98" x2="1" y2="125" stroke="#4B5563"/><text x="5" y="115" fill="#737373">一月</text>)"
        R"(<g data-role="spans-note"><rect x="1" fill="#C4C4C4"/></g>)");
    EXPECT_EQ(out, R"(<line x1="1" y1="98" x2="1" y2="125" stroke="#BDBDBD"/><text x="5" y="115" fill="#737373">一月</text>)"
                   R"(<g data-role="spans-note"><rect x="1" fill="#FFFFFF"/></g>)");
}

TEST(DottedBackgroundStyle, AnAxisWithoutEventsStaysInPlace) {
    const std::string in = R"(<svg><rect data-role="axis" x="0" y="10" width="50" height="4" fill="#E0E0E0"/><g id="k"/></svg>)";
    EXPECT_EQ(apply_dotted_background_style(in),
              R"(<svg><rect data-role="axis" x="0" y="10" width="50" height="12" fill="#E0E0E0"/><g id="k"/></svg>)");
}

TEST(DottedBackgroundStyle, TitleSizeFitsTheCanvasOnlyWhenAsked) {
    // Canvas 1000 wide: the size from the width is 36. Fitted, a line of 40
    // characters would need 1000 x 0.92 / 40 = 23, held at the minimum 30; a
    // short line keeps 36. Taken from the width alone, both are 36.
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "案";
    const std::string in = R"(<svg width="1000" height="200" viewBox="0 0 1000 200"><rect width="1000" height="200" fill="#FFFFFF"/>)"
                           R"(<text x="500" y="40" font-size="30" font-weight="700" stroke="#1F2933" stroke-width="0.3">)" +
                           forty + R"(</text><text x="500" y="80" font-size="30" font-weight="700" stroke="#1F2933" stroke-width="0.3">)"
                           R"(短标题</text></svg>)";
    struct Case {
        DottedTitle rule;
        const char* first;
        const char* second;
    };
    for (const Case c : {Case{DottedTitle::fit_to_canvas, "30", "36"}, Case{DottedTitle::from_canvas_width, "36", "36"}}) {
        const std::string out = apply_dotted_background_style(in, c.rule);
        EXPECT_NE(out.find(std::string(R"(<text x="500" y="40" font-size=")") + c.first + "\""), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(R"(<text x="500" y="80" font-size=")") + c.second + "\""), std::string::npos) << out;
    }
    EXPECT_EQ(apply_dotted_background_style(in), apply_dotted_background_style(in, DottedTitle::fit_to_canvas));
}

TEST(DiagramStyleNumbers, OneDecimalRoundsHalfToEven) {
    const std::pair<double, const char*> cases[] = {{12.25, "12.2"},
                                                    {12.75, "12.8"},
                                                    {3, "3.0"},
                                                    {0.04, "0.0"},
                                                    {-1.25, "-1.2"},
                                                    {-0.04, "-0.0"},
                                                    {-3.26, "-3.3"},
                                                    {0.05, "0.0"},
                                                    {0.15, "0.2"},
                                                    {std::nan(""), "0.0"},
                                                    {1e300, "922337203685477580.7"},
                                                    {HUGE_VAL, "922337203685477580.7"},
                                                    {-1e300, "-922337203685477580.8"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(format_one_decimal(x), text) << x;
}

}  // namespace
}  // namespace qm::charts
