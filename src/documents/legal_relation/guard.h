// The layout guard: a candidate layout drawn as a plain sketch (boxes and
// connectors), read back by pattern and judged against numbered criteria
// (no line through a module, no collinear overlap, a straight run before
// each arrowhead, orthogonal lines only, lines off module edges, rounded
// boxes and at most two emphasised elements, no red borders; crossings are
// a note). The same reading serves any SVG of the relation map.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "documents/legal_relation/map.h"

namespace qm::legal_relation {

struct GuardBox {
    double x = 0, y = 0, width = 0, height = 0;
};
struct GuardSegment {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct GuardPath {
    std::vector<GuardSegment> segments;
    std::string attributes;  // the attribute text after `d`
};
struct LayoutScan {
    std::vector<GuardBox> boxes;
    std::vector<GuardPath> paths;
    unsigned square_corners = 0;
    unsigned emphasis = 0;
    unsigned red_outlines = 0;
};
// Boxes wider than 100 (not label backgrounds), connectors, and the counts.
LayoutScan scan_layout_svg(std::string_view svg);

struct GuardReport {
    std::string text;  // the failures, else the notes, else "13 条判据全部通过"
    bool passed = false;
};

std::string sketch_relation_layout(const std::vector<Box>& boxes, const std::vector<Polyline>& routes, double node_width,
                                   double node_height);
GuardReport check_relation_svg(std::string_view svg);
// The sketch of a layout, judged.
GuardReport check_relation_layout(const std::vector<Box>& boxes, const std::vector<Polyline>& routes, double node_width,
                                  double node_height);

}  // namespace qm::legal_relation
