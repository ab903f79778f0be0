// The SVG of a legal-relation map in the house look: title, modules with
// their wrapped text, orthogonal connectors with arc corners and arrowheads,
// relation labels, emphasis in dark red. One element per line, attributes in
// a fixed order: the style rewrites and the guard read it back by pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "documents/legal_relation/map.h"

namespace qm::legal_relation {

// Where the writer puts a layout's origin on the canvas.
inline constexpr double kCanvasShiftX = 150;
inline constexpr double kCanvasShiftY = 170;

struct RelationSvg {
    std::string svg;
    std::vector<std::string> warnings;
};

RelationSvg write_relation_svg(const RelationMap& map, const std::vector<bool>& node_emphasis,
                               const std::vector<bool>& edge_emphasis, const RelationLayout& layout);

// The `d` of a connector: arcs of radius at most `radius` at the corners.
std::string relation_path_data(const Polyline& points, double radius);
// An integer when integral, else the shortest decimal that reads back.
std::string format_svg_number(double value);
// The nearest integer, halves to even.
std::string format_rounded(double value);

// ---------------------------------------------------------------------------
// Label placement (canvas coordinates).

struct LabelPlacement {
    double x = 0;
    double y = 0;          // the text's baseline
    std::string anchor;    // "start", "end" or "middle"
};
struct LabelRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

double label_width(std::string_view text);
LabelRect label_box(double width, double x, double y, std::string_view anchor);
// One placement per edge (none for an empty label), in edge order.
std::vector<std::optional<LabelPlacement>> place_relation_labels(const std::vector<Polyline>& routes,
                                                                 const std::vector<std::string>& labels,
                                                                 const std::vector<LabelRect>& nodes,
                                                                 const std::vector<size_t>& emphasised,
                                                                 double top_limit);

}  // namespace qm::legal_relation
