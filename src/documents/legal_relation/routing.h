// Orthogonal connectors: a grid of candidate lines around the modules and
// ports, a cheapest-path search per edge that favours short paths with few
// bends and keeps clear of connectors already drawn, module edges and the
// middle of the picture, and the segment tests the scoring shares.
#pragma once

#include <optional>
#include <vector>

#include "documents/legal_relation/map.h"
#include "documents/legal_relation/ports.h"

namespace qm::legal_relation {

struct RouteSegment {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool vertical() const;
    bool horizontal() const;
};
struct RouteGrid {
    std::vector<double> xs;
    std::vector<double> ys;
};
struct Area {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

RouteGrid build_route_grid(const std::vector<Box>& boxes, const std::vector<Point>& ports, double margin_a = 80,
                           double margin_b = 40);
std::optional<Polyline> route_edge(Point start, PortSide start_side, Point end, PortSide arrival,
                                   const std::vector<Box>& boxes, const std::vector<RouteSegment>& obstacles,
                                   const RouteGrid& grid, size_t expansion_limit, const std::optional<Area>& inner,
                                   bool strict);
Polyline simplify_route(const Polyline& points);

bool segments_cross(const RouteSegment& a, const RouteSegment& b);
bool collinear_overlap(const RouteSegment& a, const RouteSegment& b, double t);
bool segment_blocked(const RouteSegment& s, const std::vector<Box>& boxes, double clearance);
double proximity_cost(const RouteSegment& s, const std::vector<Box>& boxes, double band = 60);
double inner_area_cost(const RouteSegment& s, const std::optional<Area>& area);

}  // namespace qm::legal_relation
