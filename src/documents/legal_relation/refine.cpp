/*
 * Turns module centres into routed connectors with a score, then tries to improve them by greedy
 * search. refine_layout takes its first side pairs from assign_ports, builds one routing grid, and
 * hands both to route_all_edges; score_routes then rates the result. A changed side pair can shift
 * the offsets of other ends and block later routes, so a candidate is judged by routing the entire
 * map again. Sides, routes and score must therefore be replaced together when a move is accepted.
 */
#include "documents/legal_relation/refine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace qm::legal_relation {

// Takes the bounding rectangle of the boxes and moves its four edges inwards by the inset: boxes
// spanning 300 by 200 with an inset of 30 leave 240 by 140. No boxes means no area.
std::optional<Area> inner_routing_area(const std::vector<Box>& boxes, double inset) {
    if (boxes.empty()) return std::nullopt;
    Area a{boxes[0].left, boxes[0].top, boxes[0].right(), boxes[0].bottom()};
    for (const Box& b : boxes) {
        a.x0 = std::min(a.x0, b.left);
        a.y0 = std::min(a.y0, b.top);
        a.x1 = std::max(a.x1, b.right());
        a.y1 = std::max(a.y1, b.bottom());
    }
    return Area{a.x0 + inset, a.y0 + inset, a.x1 - inset, a.y1 - inset};
}

// Rates routes by crossings, bends and total length. Interior points are counted as bends, so the
// routes should already be simplified: four points make two bends, and a leftover point on a
// straight run would count as one too. Crossings are looked for between different routes, not
// within one.
LayoutScore score_routes(const std::vector<Polyline>& routes) {
    LayoutScore s;
    std::vector<std::vector<RouteSegment>> segs(routes.size());
    double length = 0;
    for (size_t r = 0; r < routes.size(); ++r) {
        for (size_t i = 1; i < routes[r].size(); ++i) {
            const Point a = routes[r][i - 1], b = routes[r][i];
            segs[r].push_back({a.x, a.y, b.x, b.y});
            length += std::hypot(b.x - a.x, b.y - a.y);
        }
        if (routes[r].size() >= 2) s.bends += static_cast<unsigned>(routes[r].size() - 2);
    }
    for (size_t a = 0; a < segs.size(); ++a)
        for (size_t b = a + 1; b < segs.size(); ++b)
            for (const RouteSegment& x : segs[a])
                for (const RouteSegment& y : segs[b]) s.crossings += segments_cross(x, y);
    // Rounds to a tenth, 12.34 becoming 12.3, which keeps most floating-point noise out of score
    // comparisons. If ten times the length overflows, the unrounded length is used.
    const double tenth = length * 10;
    s.length = std::isfinite(tenth) ? std::nearbyint(tenth) / 10 : length;
    return s;
}

// Routes edges in list order and gives up with nullopt as soon as one has no route, so the result
// is either complete or absent. The routes keep the order of the edges.
std::optional<std::vector<Polyline>> route_all_edges(const std::vector<Point>& centres, const std::vector<Box>& boxes,
                                                     const std::vector<EdgePair>& edges, const std::vector<SidePair>& sides,
                                                     const RouteGrid& grid, const std::optional<Area>& inner,
                                                     const NodeSize& size) {
    const std::vector<PortOffsets> offsets = place_port_offsets(centres, edges, sides, size);
    std::vector<RouteSegment> obstacles;
    std::vector<Polyline> routes;
    for (size_t e = 0; e < edges.size(); ++e) {
        const Point start = port_point(centres, edges[e].first, offsets[e].source_side, offsets[e].source_offset, size);
        const Point end = port_point(centres, edges[e].second, offsets[e].target_side, offsets[e].target_offset, size);
        // A connector entering through the left side is travelling right at that moment, so its
        // arrival direction is the opposite of the target side.
        const PortSide arrival = opposite(offsets[e].target_side);
        auto route = route_edge(start, offsets[e].source_side, end, arrival, boxes, obstacles, grid, 200000, inner, true);
        // The second call differs from the first in its last argument alone; the edge fails only
        // when both find nothing.
        if (!route) route = route_edge(start, offsets[e].source_side, end, arrival, boxes, obstacles, grid, 200000, inner, false);
        if (!route) return std::nullopt;
        Polyline simple = simplify_route(*route);
        // Later edges see the simplified segments, the same ones that are returned and scored.
        for (size_t i = 1; i < simple.size(); ++i)
            obstacles.push_back({simple[i - 1].x, simple[i - 1].y, simple[i].x, simple[i].y});
        routes.push_back(std::move(simple));
    }
    return routes;
}

// Starts from the assigned ports and accepts at most one move per pass, so passes bounds the
// number of moves and 0 returns the first routing. It fails when ports cannot be assigned or the
// first routing is impossible; an unroutable candidate later on is just skipped.
std::expected<RefinedLayout, std::string> refine_layout(const std::vector<Point>& centres, const std::vector<Box>& boxes,
                                                        const std::vector<EdgePair>& edges, const NodeSize& size,
                                                        unsigned passes) {
    auto plan = assign_ports(centres, edges, size);
    if (!plan) return std::unexpected(plan.error());
    // The module sides used by direct edges in the first plan. The search moves no end onto them,
    // and the set is not updated when a move is accepted.
    std::set<std::pair<size_t, PortSide>> reserved;
    for (size_t e : plan->direct) {
        reserved.insert({edges[e].first, plan->edges[e].source_side});
        reserved.insert({edges[e].second, plan->edges[e].target_side});
    }
    std::vector<SidePair> sides;
    for (const PortAssignment& p : plan->edges) sides.push_back({p.source_side, p.target_side});
    const std::vector<PortOffsets> offsets = place_port_offsets(centres, edges, sides, size);
    std::vector<Point> ports;
    for (size_t e = 0; e < edges.size(); ++e) {
        ports.push_back(port_point(centres, edges[e].first, offsets[e].source_side, offsets[e].source_offset, size));
        ports.push_back(port_point(centres, edges[e].second, offsets[e].target_side, offsets[e].target_offset, size));
    }
    // Built once from the first set of ports and shared by the candidates, so their scores come
    // from routing on the same grid.
    const RouteGrid grid = build_route_grid(boxes, ports, 80, 40);
    const std::optional<Area> inner = inner_routing_area(boxes, 30);
    auto first = route_all_edges(centres, boxes, edges, sides, grid, inner, size);
    if (!first) return std::unexpected(std::string("初始方案走不通"));
    RefinedLayout current{std::move(*first), {}};
    current.score = score_routes(current.routes);

    // Cheap checks made before the costly routing. Several ends on a side need 26 between them
    // when evenly spread: two on a side 78 long give 78 / 3 = 26 and pass, two on 48 give 16 and
    // fail. Direct edges must still have equal port counts at both ends.
    auto acceptable = [&](const std::vector<SidePair>& cand) {
        std::map<std::pair<size_t, int>, int> count;
        for (size_t e = 0; e < edges.size(); ++e) {
            ++count[{edges[e].first, static_cast<int>(cand[e].first)}];
            ++count[{edges[e].second, static_cast<int>(cand[e].second)}];
        }
        for (const auto& [key, k] : count) {
            const PortSide side = static_cast<PortSide>(key.second);
            if (k > side_capacity(side, size)) return false;
            if (k > 1 && side_length(side, size) / (k + 1) < 26) return false;
        }
        for (size_t e : plan->direct) {
            const int a = count[{edges[e].first, static_cast<int>(cand[e].first)}];
            const int b = count[{edges[e].second, static_cast<int>(cand[e].second)}];
            if (a != b) return false;
        }
        return true;
    };

    for (unsigned pass = 0; pass < passes; ++pass) {
        std::vector<size_t> order(edges.size());
        std::iota(order.begin(), order.end(), 0);
        // Edges whose routes have the most points, and so the most bends, are tried first; the
        // stable sort leaves equal ones in edge order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return current.routes[a].size() > current.routes[b].size(); });
        bool improved = false;
        for (size_t e : order) {
            const auto [u, v] = edges[e];
            for (PortSide s1 : kSides) {
                for (PortSide s2 : kSides) {
                    if (SidePair{s1, s2} == sides[e]) continue;
                    if (reserved.contains({u, s1}) || reserved.contains({v, s2})) continue;
                    std::vector<SidePair> cand = sides;
                    cand[e] = {s1, s2};
                    if (!acceptable(cand)) continue;
                    auto routes = route_all_edges(centres, boxes, edges, cand, grid, inner, size);
                    if (!routes) continue;
                    const LayoutScore score = score_routes(*routes);
                    // The first better candidate is taken, not the best one. The breaks then leave
                    // all three loops, because the order was computed from routes that have just
                    // been replaced.
                    if (score < current.score) {
                        sides = std::move(cand);
                        current = {std::move(*routes), score};
                        improved = true;
                        break;
                    }
                }
                if (improved) break;
            }
            if (improved) break;
        }
        if (!improved) break;
    }
    return current;
}

}  // namespace qm::legal_relation
