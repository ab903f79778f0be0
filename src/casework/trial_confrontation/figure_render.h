// The trial-confrontation figure as SVG: three columns (the claiming side,
// the court's review, the defending side), one band per contested part with
// its centre card, side cards, connectors and pairing lines, then the index
// of parts, the banner of decisive elements and the notes. The element
// formats are fixed, because the figure's own check reads them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core/json.h"

namespace qm::trial_confrontation {

// The SVG, the rule messages (L1, L2, R9, G5) or one input message.
struct FigureRenderResult {
    std::variant<std::string, std::vector<std::string>> value;
    bool input_failure = false;  // the single message of a model without parts
};
FigureRenderResult render_trial_confrontation_figure(const core::Json& model);

// The pieces the renderer draws with.
struct CardStyle {
    double scale = 2.2, body_size = 28.6, title_size = 33, line_height = 41.8, pad_x = 26.4, pad_y = 22;
};
struct CardBlock {
    std::optional<double> more_mark;
    std::string edge_label;
    std::vector<std::string> title_lines, body_lines;
    std::vector<double> title_baselines, body_baselines;
    double width = 800, natural_height = 0;
    bool truncated = false;
};
CardBlock layout_card_block(std::string_view title, std::string_view body, std::string_view edge,
                            const CardStyle& style, bool long_body);
void draw_card_block(std::vector<std::string>& out, const CardBlock& card, double x, double y, double height,
                     const CardStyle& style, std::string_view fill, std::string_view title_colour,
                     std::string_view body_colour, std::string_view box_id);

using Point = std::pair<double, double>;
bool keep_distinct_path_point(const std::vector<Point>& points, size_t i);
std::string rounded_path_data(const std::vector<Point>& points);
// The marker element and twice the line width.
std::pair<std::string, double> arrow_marker(std::string_view id, std::string_view colour, double line_width);

// The proof that no connector touches a box other than those it joins: every
// segment whose bounding box touches a box grown by `margin`, unless the box
// is exempt for the route, as "G5 走线 {route} 段{segment} 穿过 {box}".
struct Box {
    std::string id;
    double x, y, w, h;
};
struct CheckedRoute {
    std::string id;
    std::vector<Point> points;
    std::vector<std::string> exempt;
};
std::vector<std::string> find_route_crossings(const std::vector<Box>& boxes, const std::vector<CheckedRoute>& routes,
                                              double margin);

// "&", "<", ">" escaped; in attributes also the double quote.
std::string xml_text(std::string_view text);
std::string xml_attr(std::string_view text);

}  // namespace qm::trial_confrontation
