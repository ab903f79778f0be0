// The two looks made from a finished diagram SVG by rewriting its text, for
// every drawing that writes our attribute layout (the relation map, the
// timeline): the line drawing (ink on white, white boxes with ink outlines,
// near-square corners) and the dotted background (paper with a dot texture,
// square white boxes, Klein-blue accents, light connectors, a large thin
// title, monospace Latin text and a blank band above). Nothing is laid out
// again; a step whose pattern finds nothing leaves the text as it is, and
// neither rewrite ever fails.
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <string_view>

namespace qm::charts {

// How the dotted look sizes the big title. The relation map lowers each
// title line until it fits the canvas width (by the rewrite's own width
// units); the timeline takes the size from the canvas width, its renderers
// having already broken the title, but a line the larger size would push
// past the canvas is held to what fits by the chart's own text measure.
enum class DottedTitle { fit_to_canvas, from_canvas_width };
// The width of `text` at font size `size`, in canvas units.
using TitleMeasure = std::function<double(std::string_view text, double size)>;

std::string apply_line_drawing_style(std::string_view svg);
std::string apply_dotted_background_style(std::string_view svg, DottedTitle title = DottedTitle::fit_to_canvas,
                                          const TitleMeasure& measure = {});

// Opening text tags recoloured: the strong colour when the weight marker
// comes before the fill, unchanged when it comes only after, else the plain
// colour. A tag without a fill stays.
std::string recolor_text_by_weight(std::string_view fragment, std::optional<std::string_view> weight,
                                   std::string_view strong, std::string_view plain);

// (0.299 R + 0.587 G + 0.114 B) / 255 of "#RRGGBB"; 1 for a shorter text.
double hex_luma(std::string_view colour);
// Two decimals after rounding half to even on hundredths ("0.84", "1.50").
std::string format_two_decimals(double x);
// One decimal after rounding half to even on tenths ("12.5", "3.0").
std::string format_one_decimal(double x);

}  // namespace qm::charts
