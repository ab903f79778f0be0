/*
 * Turns pixel sizes into whole-number text and words the note for a figure that exceeds the A4
 * budget. a4_canvas_budget_note collects one phrase per exceeded side, formatted by
 * format_rounded_integer, and joins them into the sentence; with no phrase the note is empty.
 */
#include "documents/charts/a4_canvas.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace qm::charts {

namespace {

// These centimetres only appear in the note's text. The budget itself comes from the pixel margins
// in the header, so a change to one needs the other.
constexpr const char* kMarginTopBottomCm = "1.27";
constexpr const char* kMarginSideCm = "1.27";

}  // namespace

std::string format_rounded_integer(double value) {
    if (std::isnan(value)) return "0";
    // The default rounding mode sends halves to the even neighbour.
    const double r = std::nearbyint(value);
    if (r == 0) return std::signbit(r) || value < 0 ? "-0" : "0";
    // As a double this literal is 2^63, one past the largest int64, so the cast below would be
    // undefined from here on.
    if (r >= 9223372036854775807.0) return fmt::format("{}", std::numeric_limits<std::int64_t>::max());
    if (r <= -9223372036854775808.0) return fmt::format("{}", std::numeric_limits<std::int64_t>::min());
    return fmt::format("{}", static_cast<std::int64_t>(r));
}

std::string a4_canvas_budget_note(double width, double height, bool landscape) {
    const A4CanvasBudget budget = a4_canvas_budget(landscape);
    std::vector<std::string> excesses;
    if (width > budget.width) {
        excesses.push_back("宽 " + format_rounded_integer(width) + "px 超出 " +
                           format_rounded_integer(width - budget.width) + "px");
    }
    if (height > budget.height) {
        excesses.push_back("高 " + format_rounded_integer(height) + "px 超出 " +
                           format_rounded_integer(height - budget.height) + "px");
    }
    if (excesses.empty()) return "";
    return fmt::format(
        "A4 {}（页边距 上下 {} 厘米、左右 {} 厘米）的画布预算是 {:.0f}x{:.0f}px，本图 {}。再宽或再高，打印时整张图会被缩小，"
        "图上最小的字将跌破 8pt。",
        landscape ? "横版" : "竖版", kMarginTopBottomCm, kMarginSideCm, budget.width, budget.height,
        fmt::join(excesses, "，"));
}

}  // namespace qm::charts
