// The two looks made from the finished house-style SVG by rewriting its
// text: 白描 (a monochrome line drawing) and 听澜风 (paper with a dot
// texture, square white boxes, light connectors with blue arrowheads, a
// large thin title, monospace Latin text and a blank band above). Nothing
// is laid out again; a step whose pattern finds nothing leaves the text as
// it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::legal_relation {

inline constexpr std::string_view kStyleSongshi = "松石风";
inline constexpr std::string_view kStyleBaimiao = "白描";
inline constexpr std::string_view kStyleTinglan = "听澜风";

std::string apply_baimiao_style(std::string_view svg);
std::string apply_tinglan_style(std::string_view svg);

// Opening text tags recoloured: the strong colour when the weight marker
// comes before the fill, unchanged when it comes only after, else weak.
std::string recolor_text_by_weight(std::string_view fragment, std::optional<std::string_view> weight,
                                   std::string_view strong, std::string_view weak);
double hex_luma(std::string_view colour);
std::string format_two_decimals(double x);

}  // namespace qm::legal_relation
