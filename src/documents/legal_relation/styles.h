// The three looks a relation map is drawn in: the house style as written,
// and the line-drawing and dotted-background rewrites of its SVG, shared
// with the other drawings.
#pragma once

#include <string_view>

namespace qm::legal_relation {

inline constexpr std::string_view kStyleSongshi = "松石风";
inline constexpr std::string_view kStyleBaimiao = "白描";
inline constexpr std::string_view kStyleTinglan = "听澜风";

}  // namespace qm::legal_relation
