// The printable area of an A4 page in canvas pixels, and the note that tells
// the lawyer when a chart is too large for it (printing would shrink the
// whole figure and its smallest lettering would drop below 8 pt).
#pragma once

#include <string>

namespace qm::charts {

struct A4CanvasBudget {
    double width = 0;
    double height = 0;
};

// The one A4 page model every chart is measured against: the sides of the
// sheet and the margins (left and right, top and bottom, whichever way the
// sheet is turned).
inline constexpr double kA4ShortSide = 784;
inline constexpr double kA4LongSide = 1154;
inline constexpr double kA4MarginSide = 42;
inline constexpr double kA4MarginTopBottom = 29;

// The whole page in canvas pixels: 784 by 1154, turned in landscape.
constexpr A4CanvasBudget a4_canvas_limits(bool landscape) {
    return landscape ? A4CanvasBudget{kA4LongSide, kA4ShortSide} : A4CanvasBudget{kA4ShortSide, kA4LongSide};
}
// Portrait 700 by 1096, landscape 1070 by 726: the page less its margins.
constexpr A4CanvasBudget a4_canvas_budget(bool landscape) {
    const A4CanvasBudget page = a4_canvas_limits(landscape);
    return {page.width - 2 * kA4MarginSide, page.height - 2 * kA4MarginTopBottom};
}

// The nearest integer as decimal text, a half going to the even neighbour;
// saturated to the signed 64-bit range, NaN as "0", a negative number that
// rounds to zero as "-0".
std::string format_rounded_integer(double value);

// Empty when the figure fits; otherwise the note naming the budget and the
// excess of the width and/or the height. NaN is never an excess.
std::string a4_canvas_budget_note(double width, double height, bool landscape);

}  // namespace qm::charts
