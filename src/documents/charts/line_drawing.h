// The monochrome line-drawing look of a finished diagram SVG: ink text and
// strokes, white fills, positioned boxes and circles outlined in ink, heavy
// strokes thinned, solid ink arrowheads and small corners. The SVG is
// rewritten as text with fixed patterns that match elements as our writers
// write them; anything spelled otherwise passes through. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace qm::charts {

// The ink of the line drawing (not the token `ink`).
inline constexpr std::string_view kLineDrawingInk = "#111111";

std::string restyle_line_drawing(std::string_view svg);

}  // namespace qm::charts
