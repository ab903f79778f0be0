/*
 * Checks the size note and the integer format it relies on, each against a table of inputs and
 * exact expected texts.
 */
#include "documents/charts/a4_canvas.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::charts {
namespace {

// Spells out the whole sentence, margins included, so a change of wording in the note shows up
// here.
std::string note(const std::string& label, const std::string& budget, const std::string& excesses) {
    return "A4 " + label + "（页边距 上下 1.27 厘米、左右 1.27 厘米）的画布预算是 " + budget + "px，本图 " + excesses +
           "。再宽或再高，打印时整张图会被缩小，图上最小的字将跌破 8pt。";
}

TEST(A4Canvas, NotesTheExcessOfTheChosenOrientation) {
    struct Case {
        double w, h;
        bool landscape;
        std::string text;
    };
    // Size and excess are rounded separately: 1070.5 gives "1070px" and an excess of 0.5 gives
    // "0px", while 1071.5 gives 1072 and 1.5 gives 2. A NaN width is passed over, yet the height
    // beside it is still reported, 2000 - 1096 = 904.
    const std::vector<Case> cases = {
        {700, 1096, false, ""},
        {1070, 726, true, ""},
        {701, 1096, false, note("竖版", "700x1096", "宽 701px 超出 1px")},
        {1200, 800, true, note("横版", "1070x726", "宽 1200px 超出 130px，高 800px 超出 74px")},
        {1070.5, 700, true, note("横版", "1070x726", "宽 1070px 超出 0px")},
        {1071.5, 700, true, note("横版", "1070x726", "宽 1072px 超出 2px")},
        {800, 800, false, note("竖版", "700x1096", "宽 800px 超出 100px")},
        {800, 800, true, note("横版", "1070x726", "高 800px 超出 74px")},
        {std::nan(""), std::nan(""), false, ""},
        {std::nan(""), 2000, false, note("竖版", "700x1096", "高 2000px 超出 904px")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a4_canvas_budget_note(c.w, c.h, c.landscape), c.text) << c.w << "x" << c.h;
    }
}

TEST(A4Canvas, RoundedIntegersGoToTheEvenNeighbour) {
    // Covers halves on both sides of zero, negative zero, and values beyond the 64-bit range,
    // infinity among them.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.5, "0"},   {1.5, "2"},   {2.5, "2"},   {-2.5, "-2"},  {2.4999, "2"}, {-0.4, "-0"},
        {-0.0, "-0"}, {0.0, "0"},   {1e300, "9223372036854775807"}, {-1e300, "-9223372036854775808"},
        {std::nan(""), "0"}, {INFINITY, "9223372036854775807"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_rounded_integer(v), text) << v;
}

}  // namespace
}  // namespace qm::charts
