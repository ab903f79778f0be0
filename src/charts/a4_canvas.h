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

// Portrait 700 by 1096, landscape 1070 by 726: the page (784 by 1154) less
// margins of 42 left and right and 29 top and bottom.
A4CanvasBudget a4_canvas_budget(bool landscape);
// The whole page in canvas pixels: 784 by 1154, turned in landscape.
A4CanvasBudget a4_canvas_limits(bool landscape);

// The nearest integer as decimal text, a half going to the even neighbour;
// saturated to the signed 64-bit range, NaN as "0", a negative number that
// rounds to zero as "-0".
std::string format_rounded_integer(double value);

// Empty when the figure fits; otherwise the note naming the budget and the
// excess of the width and/or the height. NaN is never an excess.
std::string a4_canvas_budget_note(double width, double height, bool landscape);

}  // namespace qm::charts
