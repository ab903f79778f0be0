// From a placement to drawn connectors and a score: ports assigned, every
// edge routed in order (earlier edges are obstacles for later ones), and a
// local search that moves one edge at a time to other sides while the whole
// map, routed again, scores better.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "documents/legal_relation/map.h"
#include "documents/legal_relation/ports.h"
#include "documents/legal_relation/routing.h"

namespace qm::legal_relation {

struct RefinedLayout {
    std::vector<Polyline> routes;
    LayoutScore score;
};

std::expected<RefinedLayout, std::string> refine_layout(const std::vector<Point>& centres, const std::vector<Box>& boxes,
                                                        const std::vector<EdgePair>& edges, const NodeSize& size,
                                                        unsigned passes);
std::optional<std::vector<Polyline>> route_all_edges(const std::vector<Point>& centres, const std::vector<Box>& boxes,
                                                     const std::vector<EdgePair>& edges, const std::vector<SidePair>& sides,
                                                     const RouteGrid& grid, const std::optional<Area>& inner,
                                                     const NodeSize& size);
LayoutScore score_routes(const std::vector<Polyline>& routes);
std::optional<Area> inner_routing_area(const std::vector<Box>& boxes, double inset = 30);

}  // namespace qm::legal_relation
