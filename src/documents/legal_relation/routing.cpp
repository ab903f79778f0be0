/*
 * Finds right-angled routes between module boxes by a cheapest-path search over a grid of
 * candidate lines. build_route_grid derives the lines from boxes and ports, and route_edge walks
 * them, using the segment tests and cost functions here to forbid or price each step. Routes
 * already laid are passed in as obstacle segments, so the order in which a caller routes edges
 * affects the result. simplify_route then reduces a route to its corners. Nothing is kept between
 * calls.
 */
#include "documents/legal_relation/routing.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <queue>
#include <tuple>
#include <unordered_map>

namespace qm::legal_relation {

// Half a unit of slack absorbs rounding. A diagonal is neither vertical nor horizontal, and a
// segment shorter than the slack is both.
bool RouteSegment::vertical() const { return std::fabs(x1 - x2) < 0.5; }
bool RouteSegment::horizontal() const { return std::fabs(y1 - y2) < 0.5; }

namespace {

// strong_order is a total order, so sorting is well defined for every double. Only identical
// values merge; two lines a tiny distance apart both stay.
void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    v.erase(std::unique(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) == 0; }), v.end());
}

// Adds evenly spaced lines, at most three, to each gap wider than 70 so that routes have lanes
// there. A gap of 100 gives floor(100/40) = 2 lines, at 33.3 and 66.7 from its start. The loop
// reads a sorted copy because it appends to the original.
void fill_grid_gaps(std::vector<double>& lines) {
    std::vector<double> sorted = lines;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    for (size_t i = 1; i < sorted.size(); ++i) {
        const double c = sorted[i - 1], d = sorted[i], g = d - c;
        if (g > 70) {
            const int m = std::min(static_cast<int>(std::floor(g / 40)), 3);
            for (int k = 1; k <= m; ++k) lines.push_back(c + k * g / (m + 1));
        }
    }
}

// Builds the candidate lines of one axis, x or y, as a sorted list without repeats. The steps
// depend on their order: gaps are filled first, then lines too near a box edge are dropped, and
// the lines that must survive are added last.
std::vector<double> axis_lines(const std::vector<Box>& boxes, const std::vector<Point>& ports, bool x, double a, double b) {
    std::vector<double> lines;
    auto lo_of = [&](const Box& bx) { return x ? bx.left : bx.top; };
    auto hi_of = [&](const Box& bx) { return x ? bx.right() : bx.bottom(); };
    for (const Box& bx : boxes) {
        lines.push_back(lo_of(bx) - b);
        lines.push_back(hi_of(bx) + b);
    }
    for (const Point& p : ports) lines.push_back(x ? p.x : p.y);
    fill_grid_gaps(lines);
    std::erase_if(lines, [&](double v) {
        for (const Box& bx : boxes) {
            for (double edge : {lo_of(bx), hi_of(bx)}) {
                const double d = std::fabs(v - edge);
                if (d > 0.5 && d < 20) return true;
            }
        }
        return false;
    });
    // The filter may have removed port lines, and without them a route could not line up with its
    // port, so they are added again.
    for (const Point& p : ports) lines.push_back(x ? p.x : p.y);
    if (!boxes.empty()) {
        double lo = lo_of(boxes[0]), hi = hi_of(boxes[0]);
        for (const Box& bx : boxes) {
            lo = std::min(lo, lo_of(bx));
            hi = std::max(hi, hi_of(bx));
        }
        // Two lines on each side outside all the boxes leave a way round the whole map. They come
        // after the filter, so they stay whatever a and b are.
        lines.insert(lines.end(), {lo - a, lo - b, hi + b, hi + a});
    }
    sort_unique(lines);
    return lines;
}

// The ends may come in either order. The result is negative when the ranges are apart: 0 to 10
// against 15 to 20 gives -5.
double overlap_len(double a0, double a1, double b0, double b1) {
    return std::min(std::max(a0, a1), std::max(b0, b1)) - std::max(std::min(a0, a1), std::min(b0, b1));
}

// Queue ties go to the letter in alphabetical order.
int letter_rank(PortSide s) {
    switch (s) {
        case PortSide::B: return 0;
        case PortSide::L: return 1;
        case PortSide::R: return 2;
        case PortSide::T: return 3;
    }
    return 0;
}

// Keeps the list sorted and returns the index of the value, whether it was found or inserted. A
// later insertion in front of it makes that index stale.
size_t insert_line(std::vector<double>& lines, double v) {
    auto it = std::lower_bound(lines.begin(), lines.end(), v, [](double a, double b) { return std::strong_order(a, b) < 0; });
    if (it != lines.end() && std::strong_order(*it, v) == 0) return static_cast<size_t>(it - lines.begin());
    it = lines.insert(it, v);
    return static_cast<size_t>(it - lines.begin());
}

}  // namespace

RouteGrid build_route_grid(const std::vector<Box>& boxes, const std::vector<Point>& ports, double a, double b) {
    return {axis_lines(boxes, ports, true, a, b), axis_lines(boxes, ports, false, a, b)};
}

// The crossing must lie more than 0.5 inside both segments, so touching at an end or forming a T
// does not count. A vertical from y 0 to 100 is not crossed by a horizontal at y 100, since 100 is
// not below 99.5.
bool segments_cross(const RouteSegment& a, const RouteSegment& b) {
    if (a.vertical() == b.vertical()) return false;
    const RouteSegment& v = a.vertical() ? a : b;
    const RouteSegment& h = a.vertical() ? b : a;
    const double y = h.y1, x = v.x1;
    return std::min(v.y1, v.y2) + 0.5 < y && y < std::max(v.y1, v.y2) - 0.5 && std::min(h.x1, h.x2) + 0.5 < x &&
           x < std::max(h.x1, h.x2) - 0.5;
}

// Segments count as lying on one line when less than 0.5 apart, and overlap when they share more
// than t of its length. Parallel segments further apart never do.
bool collinear_overlap(const RouteSegment& a, const RouteSegment& b, double t) {
    if (a.vertical() && b.vertical() && std::fabs(a.x1 - b.x1) < 0.5) return overlap_len(a.y1, a.y2, b.y1, b.y2) > t;
    if (a.horizontal() && b.horizontal() && std::fabs(a.y1 - b.y1) < 0.5) return overlap_len(a.x1, a.x2, b.x1, b.x2) > t;
    return false;
}

// Two things block a segment: running along a box edge for more than 2 units, or entering the box
// deeper than c. A line leaving at right angles from the edge is therefore free, which lets routes
// start at their own box. A diagonal is never reported as blocked.
bool segment_blocked(const RouteSegment& s, const std::vector<Box>& boxes, double c) {
    const bool h = s.horizontal(), v = s.vertical();
    if (!h && !v) return false;
    for (const Box& b : boxes) {
        if (h) {
            const double y = s.y1;
            if ((std::fabs(y - b.top) < 1 || std::fabs(y - b.bottom()) < 1) && overlap_len(s.x1, s.x2, b.left, b.right()) > 2)
                return true;
            if (b.top + c < y && y < b.bottom() - c && std::max(s.x1, s.x2) > b.left + c && std::min(s.x1, s.x2) < b.right() - c)
                return true;
        } else {
            const double x = s.x1;
            if ((std::fabs(x - b.left) < 1 || std::fabs(x - b.right()) < 1) && overlap_len(s.y1, s.y2, b.top, b.bottom()) > 2)
                return true;
            if (b.left + c < x && x < b.right() - c && std::max(s.y1, s.y2) > b.top + c && std::min(s.y1, s.y2) < b.bottom() - c)
                return true;
        }
    }
    return false;
}

// Prices running beside a box, by the length shared with its side, when the segment is within band
// of an edge. A vertical 30 to the right of a box 48 high, along its full height, costs 48 * 1.6 =
// 76.8 with a band of 60. The clamp to zero applies to the sum over the boxes.
double proximity_cost(const RouteSegment& s, const std::vector<Box>& boxes, double band) {
    double total = 0;
    for (const Box& b : boxes) {
        if (s.vertical()) {
            const double lo = std::min(s.y1, s.y2), hi = std::max(s.y1, s.y2);
            if (hi >= b.top - band && lo <= b.bottom() + band &&
                std::min(std::fabs(s.x1 - b.left), std::fabs(s.x1 - b.right())) < band)
                total += std::min(hi, b.bottom()) - std::max(lo, b.top);
        } else {
            const double lo = std::min(s.x1, s.x2), hi = std::max(s.x1, s.x2);
            if (hi >= b.left - band && lo <= b.right() + band &&
                std::min(std::fabs(s.y1 - b.top), std::fabs(s.y1 - b.bottom())) < band)
                total += std::min(hi, b.right()) - std::max(lo, b.left);
        }
    }
    return std::max(total, 0.0) * 1.6;
}

// Each unit of length inside the area, border included, costs 2.2 on top of the length itself, so
// 100 units inside add 220. No area means no cost.
double inner_area_cost(const RouteSegment& s, const std::optional<Area>& area) {
    if (!area) return 0;
    if (s.vertical()) {
        if (area->x0 <= s.x1 && s.x1 <= area->x1)
            return 2.2 * std::max(0.0, std::min(std::max(s.y1, s.y2), area->y1) - std::max(std::min(s.y1, s.y2), area->y0));
        return 0;
    }
    if (area->y0 <= s.y1 && s.y1 <= area->y1)
        return 2.2 * std::max(0.0, std::min(std::max(s.x1, s.x2), area->x1) - std::max(std::min(s.x1, s.x2), area->x0));
    return 0;
}

Polyline simplify_route(const Polyline& points) {
    Polyline out;
    for (const Point& p : points) {
        if (out.empty()) {
            out.push_back(p);
            continue;
        }
        if (out.size() >= 2) {
            const Point a = out[out.size() - 2], b = out.back();
            // The cross product is zero when the new point continues the line through the last
            // two, so it replaces the last one. For example (0,0), (0,10), (0,20), (5,20) becomes
            // (0,0), (0,20), (5,20).
            if (std::fabs((p.y - b.y) * (b.x - a.x) - (b.y - a.y) * (p.x - b.x)) < 1e-9) {
                out.back() = p;
                continue;
            }
        }
        if (std::hypot(p.x - out.back().x, p.y - out.back().y) > 1e-9) out.push_back(p);
    }
    return out;
}

std::optional<Polyline> route_edge(Point start, PortSide start_side, Point end, PortSide arrival,
                                   const std::vector<Box>& boxes, const std::vector<RouteSegment>& obstacles,
                                   const RouteGrid& grid, size_t expansion_limit, const std::optional<Area>& inner,
                                   bool strict) {
    // The start side is where the route leaves, but arrival is the direction of travel at the end,
    // since the goal state is entered moving that way. The end stub is therefore set back against
    // it.
    const Point sd = side_outward(start_side), ad = side_outward(arrival);
    const Point start_stub{start.x + sd.x * 25.12, start.y + sd.y * 25.12};
    const Point end_stub{end.x - ad.x * 37.12, end.y - ad.y * 37.12};
    // The straight stubs at both ends are fixed parts of the route, so if either is blocked no
    // search can help.
    if (segment_blocked({start.x, start.y, start_stub.x, start_stub.y}, boxes, 3) ||
        segment_blocked({end_stub.x, end_stub.y, end.x, end.y}, boxes, 3))
        return std::nullopt;
    // The grid is shared between calls, so the stub lines go into copies. Indices are looked up
    // only after all four insertions, because each insertion can shift the earlier ones.
    std::vector<double> xs = grid.xs, ys = grid.ys;
    insert_line(xs, start_stub.x);
    insert_line(xs, end_stub.x);
    insert_line(ys, start_stub.y);
    insert_line(ys, end_stub.y);
    auto find_index = [](const std::vector<double>& lines, double v) {
        return static_cast<size_t>(std::lower_bound(lines.begin(), lines.end(), v,
                                                    [](double a, double b) { return std::strong_order(a, b) < 0; }) -
                                   lines.begin());
    };
    const size_t nx = xs.size(), ny = ys.size();
    // The direction is part of the state because the cost of the next step depends on whether it
    // turns. With ny = 5, x 2 and y 3 give cell 13 and ids from 52; dividing by 4 and then by ny
    // recovers them.
    auto state_id = [&](size_t xi, size_t yi, PortSide d) { return (xi * ny + yi) * 4 + static_cast<size_t>(d); };
    const size_t sx = find_index(xs, start_stub.x), sy = find_index(ys, start_stub.y);
    const size_t gx = find_index(xs, end_stub.x), gy = find_index(ys, end_stub.y);
    const size_t goal = state_id(gx, gy, arrival);

    std::vector<double> best(nx * ny * 4, 1e18);
    std::vector<long long> back(nx * ny * 4, -1);
    // The price of a step without its turn does not depend on how the cell was reached, so it is
    // computed once per cell and direction. An empty value is remembered too and means blocked.
    std::unordered_map<size_t, std::optional<double>> step_cost;
    using Entry = std::tuple<double, size_t, size_t, int, PortSide>;  // cost, x, y, letter rank, direction
    // The standard queue puts the largest entry on top, so the comparison is reversed to bring out
    // the cheapest. Ties fall to x, y and then letter, which makes the chosen route repeatable.
    auto greater = [](const Entry& a, const Entry& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
        if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
        if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
        return std::get<3>(a) > std::get<3>(b);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(greater)> queue(greater);
    best[state_id(sx, sy, start_side)] = 0;
    queue.push({0.0, sx, sy, letter_rank(start_side), start_side});
    size_t expansions = 0;
    bool found = false;
    const PortSide order[] = {PortSide::L, PortSide::R, PortSide::T, PortSide::B};
    while (!queue.empty()) {
        const auto [cost, xi, yi, rank, dir] = queue.top();
        queue.pop();
        (void)rank;
        const size_t id = state_id(xi, yi, dir);
        // Improved states are pushed again rather than updated in place, so an older, dearer entry
        // is skipped here and does not use up the limit.
        if (cost > best[id]) continue;
        // The goal is tested when taken from the queue, not when pushed. Step costs are never
        // negative, so its cost is final by then.
        if (id == goal) {
            found = true;
            break;
        }
        if (++expansions > expansion_limit) return std::nullopt;
        for (PortSide nd : order) {
            long long nxi = static_cast<long long>(xi), nyi = static_cast<long long>(yi);
            if (nd == PortSide::L) --nxi;
            else if (nd == PortSide::R) ++nxi;
            else if (nd == PortSide::T) --nyi;
            else ++nyi;
            if (nxi < 0 || nyi < 0 || nxi >= static_cast<long long>(nx) || nyi >= static_cast<long long>(ny)) continue;
            const Point p0{xs[xi], ys[yi]}, p1{xs[static_cast<size_t>(nxi)], ys[static_cast<size_t>(nyi)]};
            const double s = std::hypot(p1.x - p0.x, p1.y - p0.y);
            if (s < 1e-9) continue;
            const bool turn = nd != dir;
            // A step that changes direction must be at least 6.24 long, which avoids tiny jogs;
            // going straight on has no minimum.
            if (turn && s < 6.24) continue;
            const size_t step_key = (xi * ny + yi) * 4 + static_cast<size_t>(nd);
            auto cached = step_cost.find(step_key);
            if (cached == step_cost.end()) {
                const RouteSegment seg{p0.x, p0.y, p1.x, p1.y};
                std::optional<double> extra;
                const double inner_cost = inner_area_cost(seg, inner);
                // In strict mode the inner area is a wall; otherwise crossing it is merely priced.
                if (!segment_blocked(seg, boxes, 3) && !(strict && inner && inner_cost > 0)) {
                    double e = 0;
                    for (const RouteSegment& o : obstacles) {
                        // A crossing costs as much as 4000 units of detour and a shared stretch
                        // twice that, so both are accepted only when the alternatives are dearer
                        // or blocked.
                        if (segments_cross(seg, o)) e += 4000;
                        if (collinear_overlap(seg, o, 2)) e += 8000;
                    }
                    extra = e + inner_cost + proximity_cost(seg, boxes, 60);
                }
                cached = step_cost.emplace(step_key, extra).first;
            }
            if (!cached->second) continue;
            // A step of 40 costs 40 going straight and 100 with a turn, before the extras.
            const double next = cost + s + (turn ? 60 : 0) + *cached->second;
            const size_t nid = state_id(static_cast<size_t>(nxi), static_cast<size_t>(nyi), nd);
            // The small margin keeps rounding noise from replacing an equally good predecessor, so
            // the first one found stays.
            if (best[nid] - 1e-9 > next) {
                best[nid] = next;
                back[nid] = static_cast<long long>(id);
                queue.push({next, static_cast<size_t>(nxi), static_cast<size_t>(nyi), letter_rank(nd), nd});
            }
        }
    }
    if (!found) return std::nullopt;
    Polyline collected;
    // The start state has no predecessor, so the walk back ends there without collecting it; the
    // start stub is put in by hand below. The goal cell is the end stub, so that point appears
    // twice in the path, and points along straight runs remain until simplify_route folds them.
    for (long long at = static_cast<long long>(goal); back[static_cast<size_t>(at)] >= 0; at = back[static_cast<size_t>(at)]) {
        const size_t cell = static_cast<size_t>(at) / 4;
        collected.push_back({xs[cell / ny], ys[cell % ny]});
    }
    std::reverse(collected.begin(), collected.end());
    Polyline path{start, start_stub};
    path.insert(path.end(), collected.begin(), collected.end());
    path.push_back(end_stub);
    path.push_back(end);
    return path;
}

}  // namespace qm::legal_relation
