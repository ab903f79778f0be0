/*
 * Decides on which side, and how far along it, connectors meet their modules, working from module
 * centres, a shared module size and edges given as index pairs. assign_ports finds the aligned
 * edges, then calls attempt with fewer and fewer of them held straight until one round fits the
 * side capacities. The resulting side pairs go to place_port_offsets, which spreads the ends that
 * share a side, and port_point turns side and offset into coordinates. Nothing is kept between
 * calls. Edges are known by index, so edge list, side pairs and offsets must stay parallel.
 */
#include "documents/legal_relation/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace qm::legal_relation {

char side_letter(PortSide s) {
    switch (s) {
        case PortSide::T: return 'T';
        case PortSide::B: return 'B';
        case PortSide::L: return 'L';
        case PortSide::R: return 'R';
    }
    return 'T';
}

PortSide opposite(PortSide s) {
    switch (s) {
        case PortSide::T: return PortSide::B;
        case PortSide::B: return PortSide::T;
        case PortSide::L: return PortSide::R;
        case PortSide::R: return PortSide::L;
    }
    return PortSide::T;
}

int side_capacity(PortSide s, const NodeSize& size) {
    if (s == PortSide::T || s == PortSide::B) return 4;
    return size.tall ? 2 : 1;
}

double side_length(PortSide s, const NodeSize& size) {
    return s == PortSide::T || s == PortSide::B ? size.width : size.height;
}

Point side_outward(PortSide s) {
    switch (s) {
        case PortSide::T: return {0, -1};
        case PortSide::B: return {0, 1};
        case PortSide::L: return {-1, 0};
        case PortSide::R: return {1, 0};
    }
    return {0, 0};
}

namespace {

PortSide side_of(char c) {
    switch (c) {
        case 'T': return PortSide::T;
        case 'B': return PortSide::B;
        case 'L': return PortSide::L;
        default: return PortSide::R;
    }
}

// The enum order T, B, L, R gives 0 to 3, which indexes the four-element arrays in attempt and
// keys the groups in place_port_offsets.
int idx(PortSide s) { return static_cast<int>(s); }

// An open-addressing table of small integers, each its own hash: the slot
// order it ends with is the order edges are relaxed in.
std::vector<size_t> table_order(const std::vector<size_t>& values) {
    // For example, 1 and 8 come out as 8, 1, because 8 & 7 is 0 and lands in the slot before 1.
    // The values must be distinct: insert does not look for an equal one and would store it twice.
    std::vector<std::optional<size_t>> slots(8);
    size_t mask = 7, entries = 0;
    auto insert = [&](std::vector<std::optional<size_t>>& table, size_t m, size_t v) {
        size_t i = v & m, perturb = v;
        while (true) {
            // Ten neighbouring slots are tried before jumping, but just where they fit inside the
            // table. With 8 slots, i + 9 exceeds the mask of 7, so there each step looks at a
            // single slot.
            if (i + 9 <= m) {
                for (size_t k = i; k <= i + 9; ++k)
                    if (!table[k]) {
                        table[k] = v;
                        return;
                    }
            } else if (!table[i]) {
                table[i] = v;
                return;
            }
            perturb >>= 5;
            // Once perturb has shifted down to 0, this step visits every slot of a power-of-two
            // table, so the search ends as long as one slot is free. The growth below keeps some
            // free.
            i = (5 * i + perturb + 1) & m;
        }
    };
    for (size_t v : values) {
        const size_t before = entries;
        insert(slots, mask, v);
        ++entries;
        // Grows at about three fifths full: the fifth value gives 25 >= 21, so want is 20 and the
        // new size 32. Values go into the bigger table in slot order, not input order, which can
        // affect where colliding values end up.
        if (entries * 5 >= mask * 3) {
            const size_t want = before >= 50000 ? 2 * entries : 4 * entries;
            size_t size = 8;
            while (size <= want) size <<= 1;
            std::vector<std::optional<size_t>> bigger(size);
            for (const auto& s : slots)
                if (s) insert(bigger, size - 1, *s);
            slots = std::move(bigger);
            mask = size - 1;
        }
    }
    std::vector<size_t> out;
    for (const auto& s : slots)
        if (s) out.push_back(*s);
    return out;
}

}  // namespace

// An edge counts as straight when its two centres share a column or a row to within 0.5 and no
// other centre lies strictly between them on that line. With three modules stacked in one column,
// the edge from first to last is aligned but blocked, so it is left out. The result holds edge
// indexes.
std::set<size_t> find_straight_edges(const std::vector<Point>& c, const std::vector<EdgePair>& edges) {
    std::set<size_t> out;
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto [a, b] = edges[e];
        const double dx = std::fabs(c[a].x - c[b].x), dy = std::fabs(c[a].y - c[b].y);
        bool aligned = false, blocked = false;
        if (dx < 0.5) {
            aligned = true;
            for (size_t k = 0; k < c.size(); ++k)
                if (k != a && k != b && std::fabs(c[k].x - c[a].x) < 0.5 && std::min(c[a].y, c[b].y) < c[k].y &&
                    c[k].y < std::max(c[a].y, c[b].y))
                    blocked = true;
        } else if (dy < 0.5) {
            aligned = true;
            for (size_t k = 0; k < c.size(); ++k)
                if (k != a && k != b && std::fabs(c[k].y - c[a].y) < 0.5 && std::min(c[a].x, c[b].x) < c[k].x &&
                    c[k].x < std::max(c[a].x, c[b].x))
                    blocked = true;
        }
        if (aligned && !blocked) out.insert(e);
    }
    return out;
}

std::vector<size_t> relaxation_order(const std::set<size_t>& aligned, const std::vector<Point>& centres,
                                     const std::vector<EdgePair>& edges) {
    std::vector<size_t> order = table_order(std::vector<size_t>(aligned.begin(), aligned.end()));
    std::vector<int> degree(centres.size(), 0);
    for (const auto& [a, b] : edges) {
        ++degree[a];
        ++degree[b];
    }
    // Edges whose two modules together carry the most relations come first: one between modules of
    // degree 3 and 2 weighs 5 and goes before one weighing 4. The sort must be stable, because
    // equal weights keep the order from table_order.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return degree[edges[x].first] + degree[edges[x].second] > degree[edges[y].first] + degree[edges[y].second];
    });
    return order;
}

namespace {

// Makes one try with a fixed set of direct edges. Those are placed first and reserve their sides;
// the others then take the first free pair from a candidate list, in edge order. Nothing is undone
// once chosen, so an earlier edge can use up a side a later one needs, and the first edge without
// a place ends the try with a message.
std::expected<PortPlan, std::string> attempt(const std::vector<Point>& c, const std::vector<EdgePair>& edges,
                                             const NodeSize& size, const std::set<size_t>& direct) {
    std::vector<std::array<int, 4>> counts(c.size(), {0, 0, 0, 0});
    std::vector<std::array<bool, 4>> reserved(c.size(), {false, false, false, false});
    std::vector<SidePair> chosen(edges.size());
    for (size_t e : direct) {
        const auto [a, b] = edges[e];
        const double dx = c[b].x - c[a].x, dy = c[b].y - c[a].y;
        SidePair p;
        // A dy above 0 puts b below a, so the edge leaves through the bottom and enters through
        // the top.
        if (std::fabs(dy) < 0.5) p = dx > 0 ? SidePair{PortSide::R, PortSide::L} : SidePair{PortSide::L, PortSide::R};
        else p = dy > 0 ? SidePair{PortSide::B, PortSide::T} : SidePair{PortSide::T, PortSide::B};
        if (counts[a][idx(p.first)] >= side_capacity(p.first, size) || counts[b][idx(p.second)] >= side_capacity(p.second, size))
            return std::unexpected(fmt::format("关系 {}→{} 要求直连，但 {}.{} 或 {}.{} 容量已满。", a, b, a,
                                               side_letter(p.first), b, side_letter(p.second)));
        chosen[e] = p;
        ++counts[a][idx(p.first)];
        ++counts[b][idx(p.second)];
        // Keeps the edges placed in the next loop off these sides even where capacity is left,
        // which is why direct edges have to be placed first.
        reserved[a][idx(p.first)] = reserved[b][idx(p.second)] = true;
    }
    // Each two letters are a source side and a target side, best pair first. A target to the lower
    // right is class 4, RTBL: leave right and enter at the top, or else leave at the bottom and
    // enter left.
    static const char* preferred[] = {"RL", "LR", "BT", "TB", "RTBL", "LTBR", "RBTL", "LBTR"};
    for (size_t e = 0; e < edges.size(); ++e) {
        if (direct.contains(e)) continue;
        const auto [a, b] = edges[e];
        const double dx = c[b].x - c[a].x, dy = c[b].y - c[a].y;
        int cls;
        if (std::fabs(dy) < 0.5) cls = dx > 0 ? 0 : 1;
        else if (std::fabs(dx) < 0.5) cls = dy > 0 ? 2 : 3;
        else if (dy > 0) cls = dx > 0 ? 4 : 5;
        else cls = dx > 0 ? 6 : 7;
        std::vector<SidePair> candidates;
        for (const char* p = preferred[cls]; p[0] && p[1]; p += 2) candidates.push_back({side_of(p[0]), side_of(p[1])});
        std::vector<SidePair> general;
        for (PortSide s : kSides)
            for (PortSide t : kSides) general.push_back({s, t});
        // Counts a point for each side that does not face away from the other module, negated so
        // that good pairs sort first. With dx = 100 and dy = 0, R to L scores -2 and L to R scores
        // 0. Ties stay in kSides order.
        auto score = [&](const SidePair& p) {
            const Point os = side_outward(p.first), ot = side_outward(p.second);
            return -int(os.x * dx + os.y * dy >= 0) - int(ot.x * dx + ot.y * dy <= 0);
        };
        std::stable_sort(general.begin(), general.end(), [&](const SidePair& x, const SidePair& y) { return score(x) < score(y); });
        // The preferred pairs turn up again in the general list. That changes nothing: the counts
        // stay the same between candidates, so a pair turned down once is turned down again.
        candidates.insert(candidates.end(), general.begin(), general.end());
        bool placed = false;
        for (const SidePair& p : candidates) {
            if (counts[a][idx(p.first)] < side_capacity(p.first, size) && counts[b][idx(p.second)] < side_capacity(p.second, size) &&
                !reserved[a][idx(p.first)] && !reserved[b][idx(p.second)]) {
                chosen[e] = p;
                ++counts[a][idx(p.first)];
                ++counts[b][idx(p.second)];
                placed = true;
                break;
            }
        }
        if (!placed) return std::unexpected(fmt::format("关系 {}→{} 无处可挂。", a, b));
    }
    // Port counts are final only after the last edge has its sides, so they are copied in a loop
    // of their own.
    PortPlan plan;
    plan.direct = direct;
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto [a, b] = edges[e];
        plan.edges.push_back({chosen[e].first, static_cast<unsigned>(counts[a][idx(chosen[e].first)]), chosen[e].second,
                              static_cast<unsigned>(counts[b][idx(chosen[e].second)])});
    }
    // Reserved sides hold direct edges alone, so this compares how many of them meet at either
    // end. Unequal totals fail the try, and assign_ports goes on to release one more edge.
    for (size_t e : direct) {
        const PortAssignment& p = plan.edges[e];
        if (p.source_count != p.target_count)
            return std::unexpected(fmt::format("关系 {}→{} 要求直连，但 {}.{} 有 {} 个端口、{}.{} 有 {} 个。", edges[e].first,
                                               edges[e].second, edges[e].first, side_letter(p.source_side), p.source_count,
                                               edges[e].second, side_letter(p.target_side), p.target_count));
    }
    return plan;
}

}  // namespace

std::expected<PortPlan, std::string> assign_ports(const std::vector<Point>& centres, const std::vector<EdgePair>& edges,
                                                  const NodeSize& size) {
    const std::set<size_t> aligned = find_straight_edges(centres, edges);
    const std::vector<size_t> order = relaxation_order(aligned, centres, edges);
    std::string last;
    // Round r releases the first r edges of the order, so what was released stays released. With
    // three aligned edges there are up to four rounds, the last with no direct edge left. The
    // first success is returned; if none succeeds, the caller gets the message of the last round.
    for (size_t r = 0; r <= order.size(); ++r) {
        std::set<size_t> direct = aligned;
        for (size_t k = 0; k < r; ++k) direct.erase(order[k]);
        auto plan = attempt(centres, edges, size, direct);
        if (plan) return plan;
        last = std::move(plan.error());
    }
    return std::unexpected(last);
}

std::vector<double> even_port_offsets(size_t n, PortSide side, const NodeSize& size) {
    if (n <= 1) return {0.0};
    const double len = side_length(side, size);
    std::vector<double> out;
    // Cuts the side into n + 1 equal parts and measures from its middle. For n = 3 on a side 120
    // long, 30, 60 and 90 minus 60 give -30, 0 and 30.
    for (size_t i = 1; i <= n; ++i) out.push_back(static_cast<double>(i) * len / static_cast<double>(n + 1) - len / 2);
    return out;
}

// Groups the edge ends by module and side, then gives the ends of a group their offsets from the
// middle of that side. Since ends choose in edge order, swapping edges can move ports.
std::vector<PortOffsets> place_port_offsets(const std::vector<Point>& c, const std::vector<EdgePair>& edges,
                                            const std::vector<SidePair>& sides, const NodeSize& size) {
    struct End {
        size_t edge;
        bool source;
    };
    std::vector<std::pair<std::pair<size_t, int>, std::vector<End>>> groups;
    // The returned reference points into groups and may dangle once another group is added, so it
    // has to be used at once.
    auto group_of = [&](size_t module, PortSide side) -> std::vector<End>& {
        for (auto& g : groups)
            if (g.first == std::make_pair(module, idx(side))) return g.second;
        groups.push_back({{module, idx(side)}, {}});
        return groups.back().second;
    };
    for (size_t e = 0; e < edges.size(); ++e) {
        group_of(edges[e].first, sides[e].first).push_back({e, true});
        group_of(edges[e].second, sides[e].second).push_back({e, false});
    }
    std::vector<bool> centred(edges.size(), false);
    // An edge is centred when it joins opposite sides of modules lined up along that direction.
    // Both its ends then keep offset 0, which makes the connector a straight line. This is judged
    // from sides and centres, without the direct set of the plan.
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto [s1, s2] = sides[e];
        if (s2 != opposite(s1)) continue;
        const auto [a, b] = edges[e];
        if ((s1 == PortSide::T || s1 == PortSide::B) ? std::fabs(c[a].x - c[b].x) < 0.5 : std::fabs(c[a].y - c[b].y) < 0.5)
            centred[e] = true;
    }
    std::vector<PortOffsets> out(edges.size());
    for (size_t e = 0; e < edges.size(); ++e) out[e] = {0, sides[e].first, sides[e].second, 0};
    for (auto& [key, ends] : groups) {
        const PortSide side = static_cast<PortSide>(key.second);
        const double limit = side_length(side, size) / 2 - 6;
        std::vector<double> used;
        // Centred ends claim the middle before the others choose; otherwise an edge earlier in the
        // list could take offset 0 first.
        for (const End& end : ends)
            if (centred[end.edge]) used.push_back(0);
        // Steps of 13 outwards from the middle, the positive side first, up to 6 short of the
        // corner. On a side 140 long the limit is 64 and the steps reach 52; as ends must be 26
        // apart, four of them get 0, 26, -26 and 52.
        std::vector<double> candidates{0};
        for (int k = 1; 13.0 * k <= limit; ++k) {
            candidates.push_back(13.0 * k);
            candidates.push_back(-13.0 * k);
        }
        for (const End& end : ends) {
            if (centred[end.edge]) continue;
            std::optional<double> taken;
            for (double cand : candidates) {
                // Matters just for offset 0 on a side shorter than 12, where the limit is
                // negative; the other candidates were built within it.
                if (std::fabs(cand) > limit) continue;
                bool clear = true;
                for (double u : used) clear = clear && std::fabs(cand - u) >= 26;
                if (clear) {
                    taken = cand;
                    break;
                }
            }
            // With no clear step left, the end takes an evenly spaced slot, which may be closer
            // than 26 to its neighbours. The remainder keeps the index inside the list, and a
            // group has at least one end, so the divisor is not 0.
            if (!taken) {
                const std::vector<double> even = even_port_offsets(ends.size(), side, size);
                taken = even[used.size() % ends.size()];
            }
            used.push_back(*taken);
            (end.source ? out[end.edge].source_offset : out[end.edge].target_offset) = *taken;
        }
    }
    return out;
}

// The offset o runs downwards on the left and right sides and rightwards on the top and bottom.
Point port_point(const std::vector<Point>& centres, size_t module, PortSide side, double o, const NodeSize& size) {
    const Point c = centres[module];
    switch (side) {
        case PortSide::L: return {c.x - size.width / 2, c.y + o};
        case PortSide::R: return {c.x + size.width / 2, c.y + o};
        case PortSide::T: return {c.x + o, c.y - size.height / 2};
        case PortSide::B: return {c.x + o, c.y + size.height / 2};
    }
    return c;
}

}  // namespace qm::legal_relation
