#include "documents/charts/line_drawing.h"

#include <gtest/gtest.h>

#include "documents/charts/style_tokens.h"

namespace qm::charts {
namespace {

TEST(LineDrawing, RewritesEachElementKind) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // Curved box: small corner, white fill, ink stroke, no extra outline.
        {R"(<rect x="1" y="2" width="9" height="40" rx="12" fill="#F3F4F6" stroke="#D6DAE0" stroke-width="1"/>)",
         R"(<rect x="1" y="2" width="9" height="40" rx="2.5" fill="#FFFFFF" stroke="#111111" stroke-width="1"/>)"},
        // A capsule, a square box and a box without height keep their corners.
        {R"(<rect height="22" rx="11" fill="#FFFFFF"/>)", R"(<rect height="22" rx="11" fill="#FFFFFF"/>)"},
        {R"(<rect height="22" rx="0.01" fill="red"/>)", R"(<rect height="22" rx="0.01" fill="#FFFFFF"/>)"},
        {R"(<rect rx="5" fill="none"/>)", R"(<rect rx="5" fill="#FFFFFF"/>)"},
        // A positioned box without stroke gains the hairline; the background does not.
        {R"(<rect x="3" width="5" height="5" fill="#991B1B"/>)",
         R"(<rect x="3" width="5" height="5" fill="#FFFFFF" stroke="#111111" stroke-width="1"/>)"},
        {R"(<rect width="900" height="600" fill="#FFFFFF"/>)", R"(<rect width="900" height="600" fill="#FFFFFF"/>)"},
        // A rect with an end tag: only the fill.
        {R"(<rect x="1" rx="12" height="40" fill="#ABCDEF"></rect>)", R"(<rect x="1" rx="12" height="40" fill="#FFFFFF"></rect>)"},
        // Texts: the first fill only; textPath is not a text tag.
        {R"(<text x="1" fill="#6B7280" fill="#222222">a</text>)", R"(<text x="1" fill="#111111" fill="#222222">a</text>)"},
        {R"(<text x="1">a</text>)", R"(<text x="1">a</text>)"},
        {R"(<textPath fill="#123456">a</textPath>)", R"(<textPath fill="#123456">a</textPath>)"},
        // Paths: six-digit fills whitened, others kept.
        {R"(<path d="M 0 0" fill="none" stroke="#4b5563"/>)", R"(<path d="M 0 0" fill="none" stroke="#111111"/>)"},
        {R"(<path d="M 0 0" fill="#abc"/>)", R"(<path d="M 0 0" fill="#abc"/>)"},
        {R"(<path d="M 0 0" fill="#abcdef"/>)", R"(<path d="M 0 0" fill="#FFFFFF"/>)"},
        // Circles.
        {R"(<circle cx="1" fill="#991B1B"/>)", R"(<circle cx="1" fill="#FFFFFF" stroke="#111111" stroke-width="1.8"/>)"},
        {R"(<circle cx="1"/>)", R"(<circle cx="1" stroke="#111111" stroke-width="1.8"/>)"},
        {R"(<circle cx="1" fill="#991B1B" stroke="#4B5563"/>)", R"(<circle cx="1" fill="#FFFFFF" stroke="#111111"/>)"},
        // Heavy strokes, exactly as written.
        {R"(<line stroke-width="3"/><line stroke-width="3.0"/><line stroke-width = "3"/>)",
         R"(<line stroke-width="2"/><line stroke-width="3.0"/><line stroke-width = "3"/>)"},
        // Arrowheads end solid ink; a "none" fill stays.
        {R"(<marker id="a"><path d="M 0 0 Z" fill="#4B5563"/><path fill="none"/></marker>)",
         R"(<marker id="a"><path d="M 0 0 Z" fill="#111111"/><path fill="none"/></marker>)"},
        {"", ""},
        {"no svg here", "no svg here"},
    };
    for (const Case& c : cases) EXPECT_EQ(restyle_line_drawing(c.in), c.out) << c.in;
}

TEST(StyleTokens, ShippedValues) {
    EXPECT_EQ(style_stroke("hairline"), 1);
    EXPECT_EQ(style_radius("corner"), 2.5);
    EXPECT_EQ(tuning_number("dianzhen_title_ratio"), 0.036);
    EXPECT_EQ(tuning_number("dianzhen_title_min"), 30);
    EXPECT_EQ(tuning_number("dianzhen_title_max"), 60);
    EXPECT_EQ(tuning_number("dianzhen_top_margin"), 60);
    EXPECT_EQ(style_color("red"), "#991B1B");
    EXPECT_EQ(format_float_text(2.5), "2.5");
    EXPECT_EQ(format_float_text(2), "2.0");
}

TEST(StyleTokens, FloatTextsNeverTakeAnExponent) {
    const std::pair<double, const char*> cases[] = {
        {-0.0, "-0.0"},    {3, "3.0"},
        {-12, "-12.0"},    {0.25, "0.25"},
        {1e17, "100000000000000000.0"},
        {-2.5e16, "-25000000000000000.0"},
        {1e-7, "0.0000001"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(format_float_text(x), text) << x;
}

TEST(StyleTokensDeathTest, MissingNamesStopTheProcess) {
    EXPECT_DEATH(tuning_number("no_such_key"), "missing tuning no_such_key");
    EXPECT_DEATH(tuning_number("_note"), "tuning _note not numeric");
}

}  // namespace
}  // namespace qm::charts
