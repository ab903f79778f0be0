/*
 * Takes a relation map from JSON to finished SVG. render_legal_relation checks the input, gets a
 * layout from the cache or from layout_relation_map, draws it and applies the chosen style. The
 * layout comes either from cells fixed in the lookup tables or from search_candidate_layouts,
 * which places modules on several grids, refines them and keeps the best. RelationRenderer owns
 * the cache and holds its lock during a render. Input the map rules turn down comes back as a
 * refused result, while wrong options and failed layouts come back as errors.
 */
#include "documents/legal_relation/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "documents/charts/charts.h"
#include "documents/legal_relation/grid_layout.h"
#include "documents/legal_relation/guard.h"
#include "documents/legal_relation/refine.h"
#include "documents/legal_relation/styles.h"
#include "documents/legal_relation/svg_writer.h"
#include "documents/legal_relation/text.h"

namespace qm::legal_relation {

// Hands out a copy, so a caller may change or move from the result without touching the cached
// entry.
std::optional<RelationLayout> LayoutCache::get(std::string_view key) const {
    for (const auto& [k, layout] : entries_)
        if (k == key) return clone_relation_layout(layout);
    return std::nullopt;
}

void LayoutCache::put(std::string key, const RelationLayout& layout) {
    // A full cache is emptied completely before the new entry goes in; there is no tracking of age
    // or use. An existing key is not looked for, so put is meant to follow a failed get.
    if (entries_.size() >= kCapacity) entries_.clear();
    entries_.emplace_back(std::move(key), clone_relation_layout(layout));
}

RelationLayout clone_relation_layout(const RelationLayout& layout) { return layout; }

// Two nodes a and b, one edge from the first to the second and normal height give "[a,b][0>1][0]".
// Names and notes count only through the tall flag, so a changed text that needs no other height
// reuses the layout. Style and emphasis are not part of the key either.
std::string relation_layout_key(const RelationMap& map, bool tall) {
    std::string key = "[";
    for (size_t i = 0; i < map.nodes.size(); ++i) key += (i ? "," : "") + map.nodes[i].id;
    key += "][";
    for (size_t e = 0; e < map.edges.size(); ++e) key += fmt::format("{}{}>{}", e ? "," : "", map.edges[e].from, map.edges[e].to);
    key += tall ? "][1]" : "][0]";
    return key;
}

// One node whose name and note together wrap to more than two lines makes the modules of the
// entire map tall, as they share one size.
bool needs_tall_modules(const RelationMap& map) {
    for (const RelationNode& node : map.nodes) {
        const NodeTextLines lines = wrap_node_text(node.name, node.note, 140);
        if (lines.name.size() + lines.note.size() > 2) return true;
    }
    return false;
}

namespace {

struct Placed {
    std::vector<Point> centres;
    std::vector<Box> boxes;
};

// A cell is a row and a column, multiplied by the row and column pitch to give the top left
// corner. With a row pitch of 260 and a height of 78, a cell in row 1 has its top at 260 and its
// centre at 299. Boxes and centres keep the order of the cells, which has to be the order of the
// nodes.
Placed place_cells(const std::vector<Cell>& cells, const LayoutParams& plan, const NodeSize& size) {
    Placed p;
    for (const Cell& c : cells) {
        const double left = c.second * plan.col, top = c.first * plan.row;
        p.boxes.push_back({left, top, size.width, size.height});
        p.centres.push_back({left + size.width / 2, top + size.height / 2});
    }
    return p;
}

struct Candidate {
    Grid grid;
    Placed placed;
    LayoutScore score;
};

RelationLayout make_layout(const Placed& p, const RefinedLayout& r, Grid grid, const NodeSize& size, bool passed) {
    RelationLayout l;
    l.boxes = p.boxes;
    l.routes = r.routes;
    l.crossings = r.score.crossings;
    l.bends = r.score.bends;
    l.length = r.score.length;
    l.rows = static_cast<unsigned>(grid.first);
    l.cols = static_cast<unsigned>(grid.second);
    l.node_width = size.width;
    l.node_height = size.height;
    l.passed = passed;
    return l;
}

}  // namespace

std::expected<RelationLayout, std::string> layout_relation_map(const RelationMap& map, const std::vector<EdgePair>& edges,
                                                               const std::vector<std::string>& kinds, bool tall,
                                                               const LayoutTables& tables) {
    const size_t n = map.nodes.size();
    LayoutParams plan = lookup_layout_plan(n, edges, tables);
    if (!plan.found) return std::unexpected(plan.failure.value_or("查表失败"));
    // The table plan may be for normal modules although the texts need tall ones; height and row
    // pitch are then raised while the column pitch stays. A plan that is already tall is kept even
    // when the texts would fit lower modules.
    if (tall && !plan.tall) {
        plan.tall = true;
        plan.node = {140, 78};
        plan.row = 260;
    }
    const NodeSize size{kModuleWidth, plan.tall ? 78.0 : 48.0, plan.tall};

    // Fixed cells are used only if there is one per node. They are refined once, without trying
    // other grids, and a failure here is returned rather than followed by the search.
    if (plan.cells && plan.cells->size() == n) {
        std::vector<Cell> cells(plan.cells->begin(), plan.cells->end());
        const Placed p = place_cells(cells, plan, size);
        auto refined = refine_layout(p.centres, p.boxes, edges, size, static_cast<unsigned>(plan.fine));
        if (!refined) return std::unexpected(refined.error());
        const bool passed = check_relation_layout(p.boxes, refined->routes, size.width, size.height).passed;
        return make_layout(p, *refined, plan.grid.value_or(Grid{1, 1}), size, passed);
    }

    return search_candidate_layouts(plan, n, edges, kinds, size);
}

// Works in stages: collect grids, place and coarsely refine each, rank them, refine the leading
// ones finely, and try slightly larger grids if none passes the check. The node count n must be at
// least 1, since the grid side computed from it is used as a divisor.
std::expected<RelationLayout, std::string> search_candidate_layouts(const LayoutParams& plan, size_t n,
                                                                    const std::vector<EdgePair>& edges,
                                                                    const std::vector<std::string>& kinds,
                                                                    const NodeSize& size) {
    // The smallest near-square grid that holds n modules: 5 gives a side of 3 and (5 + 2) / 3 = 2
    // rows, so 2 by 3.
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    const Grid base{static_cast<int>((n + side - 1) / side), side};
    // Balanced means the longer side is less than twice the shorter one: 2 by 3 is, 2 by 4 is not.
    auto balanced = [](Grid g) { return std::max(g.first, g.second) < 2 * std::min(g.first, g.second); };
    std::vector<Grid> list;
    // Drops grids with fewer cells than modules and those already listed, so the turned copy of a
    // square grid is not searched twice.
    auto add = [&](Grid g) {
        if (static_cast<size_t>(g.first) * static_cast<size_t>(g.second) >= n && std::find(list.begin(), list.end(), g) == list.end())
            list.push_back(g);
    };
    bool any_balanced = false;
    for (Grid g : plan.grids) {
        add(g);
        add({g.second, g.first});
        any_balanced = any_balanced || balanced(g);
    }
    // Also covers a plan that offers no grids. The near-square grid is added both ways round.
    if (!any_balanced) {
        add(base);
        add({base.second, base.first});
    }

    auto search = [&](Grid g) {
        const GridPlacement placement = search_grid_layout(kinds, edges, g.first, g.second, plan.restarts, 30, kLayoutSeed);
        return place_cells(placement.cells, plan, size);
    };
    std::vector<Candidate> candidates;
    for (Grid g : list) {
        Placed p = search(g);
        auto refined = refine_layout(p.centres, p.boxes, edges, size, static_cast<unsigned>(plan.coarse));
        // A grid that cannot be routed just drops out; the search fails at this point only when
        // none is left.
        if (!refined) continue;
        candidates.push_back({g, std::move(p), refined->score});
    }
    if (candidates.empty()) return std::unexpected(std::string("候选网格都走不通，建议拆图"));
    auto rank = [&](const Candidate& c) {
        // Grids with at least as many rows as columns, square ones included, have the bonus taken
        // off their crossings. With a bonus of 1, three crossings on 3 by 2 rank like two on 2 by
        // 3. The count is made signed because the result can fall below 0.
        const long long crossings = static_cast<long long>(c.score.crossings) - (c.grid.first >= c.grid.second ? plan.portrait_bonus : 0);
        return std::make_tuple(crossings, c.score.bends, c.score.length);
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) { return rank(a) < rank(b); });

    std::optional<RelationLayout> best, best_passing;
    // Keeps two records: the best layout of any kind, and the best that passes the check. Both use
    // the plain score without the portrait bonus, and ties keep the earlier layout. The return
    // value says whether this layout passed, not whether it was kept.
    auto consider = [&](const Placed& p, const RefinedLayout& r, Grid g) -> bool {
        RelationLayout l = make_layout(p, r, g, size, false);
        if (!best || r.score < LayoutScore{best->crossings, best->bends, best->length}) best = l;
        const bool passed = check_relation_layout(p.boxes, r.routes, size.width, size.height).passed;
        if (passed && (!best_passing || r.score < LayoutScore{best_passing->crossings, best_passing->bends, best_passing->length})) {
            l.passed = true;
            best_passing = l;
        }
        return passed;
    };
    // Up to five leaders are refined again from their placement, since the coarse stage kept no
    // routes. The loop does not stop at a passing layout, so a later one with a better score can
    // still win.
    for (size_t i = 0; i < candidates.size() && i < 5; ++i) {
        auto refined = refine_layout(candidates[i].placed.centres, candidates[i].placed.boxes, edges, size,
                                     static_cast<unsigned>(plan.fine));
        if (!refined) continue;
        consider(candidates[i].placed, *refined, candidates[i].grid);
    }
    if (!best_passing) {
        std::vector<Grid> extra;
        // Adds one column or one row to the first two grids of the list, both ways round, and
        // leaves out those already tried. From 2 by 3 this gives 2 by 4, 4 by 2 and 3 by 3, the
        // last arising twice but stored once.
        for (size_t i = 0; i < list.size() && i < 2; ++i) {
            const auto [r, c] = list[i];
            for (Grid g : {Grid{r, c + 1}, Grid{c + 1, r}, Grid{r + 1, c}, Grid{c, r + 1}}) {
                if (std::find(list.begin(), list.end(), g) == list.end() && std::find(extra.begin(), extra.end(), g) == extra.end())
                    extra.push_back(g);
            }
        }
        for (size_t i = 0; i < extra.size() && i < 4; ++i) {
            Placed p = search(extra[i]);
            auto refined = refine_layout(p.centres, p.boxes, edges, size, static_cast<unsigned>(plan.fine));
            if (!refined) continue;
            // Unlike the loop over the leaders, this one ends with the first layout that passes.
            if (consider(p, *refined, extra[i])) break;
        }
    }
    if (best_passing) return *best_passing;
    // This layout carries passed = false, which render_legal_relation turns into a warning instead
    // of an error.
    if (best) return *best;
    return std::unexpected(std::string("精修阶段全部失败"));
}

std::expected<RelationRenderResult, std::string> render_legal_relation(const Json& input, std::string_view mode,
                                                                       const std::vector<std::string>& emphasis_nodes,
                                                                       const std::vector<uint64_t>& emphasis_edges,
                                                                       LayoutCache& cache) {
    // The style is checked before the map is parsed, so an unknown style is an error even when the
    // map would be refused as well.
    if (mode != kStyleSongshi && mode != kStyleBaimiao && mode != kStyleTinglan)
        return std::unexpected(fmt::format("风格只能是 松石风 / 白描 / 听澜风，收到 {}", mode));
    auto parsed = parse_relation_map(input);
    if (!parsed) return RelationRenderResult::refused(parsed.error());
    if (auto refusal = check_relation_map_counts(*parsed)) return RelationRenderResult::refused(*refusal);
    const RelationMap& map = *parsed;
    const bool any_emphasis = !emphasis_nodes.empty() || !emphasis_edges.empty();
    if (mode != kStyleSongshi && any_emphasis)
        return std::unexpected(fmt::format("{}不提供强调选项，却带了强调；请改用松石风或清空强调", mode));
    // Nodes and relations count together: one of each is accepted, three in total are not.
    if (emphasis_nodes.size() + emphasis_edges.size() >= 3) return std::unexpected(std::string("重点至多两处（主体与关系合计）"));
    for (const std::string& id : emphasis_nodes) {
        if (std::none_of(map.nodes.begin(), map.nodes.end(), [&](const RelationNode& n) { return n.id == id; }))
            return std::unexpected(fmt::format("重点主体「{}」不在 nodes 里", id));
    }
    // Relation numbers are zero-based indexes into the edges, so a number equal to the edge count
    // is already out of range.
    for (uint64_t e : emphasis_edges)
        if (e >= map.edges.size()) return std::unexpected(fmt::format("重点关系编号 {} 越界", e));

    const bool tall = needs_tall_modules(map);
    const std::string key = relation_layout_key(map, tall);
    RelationLayout layout;
    // Layouts that missed the check are cached too, and their warning is raised again on a hit
    // because it is derived from the stored flag. A failed search is not cached and will run
    // again.
    if (auto hit = cache.get(key)) {
        layout = std::move(*hit);
    } else {
        std::vector<EdgePair> edges;
        for (const RelationEdge& e : map.edges) edges.push_back({e.from, e.to});
        std::vector<std::string> kinds;
        for (const RelationNode& n : map.nodes) kinds.push_back(n.kind);
        auto found = layout_relation_map(map, edges, kinds, tall);
        if (!found) return std::unexpected(found.error());
        layout = std::move(*found);
        cache.put(key, layout);
    }

    RelationRenderResult result;
    if (!layout.passed) result.warnings.push_back("候选网格都有判据未过，已取指标最好的一个");
    // One flag per node and per edge in map order, which is how the drawing is told what to
    // emphasise.
    std::vector<bool> node_flags, edge_flags;
    for (const RelationNode& n : map.nodes)
        node_flags.push_back(std::find(emphasis_nodes.begin(), emphasis_nodes.end(), n.id) != emphasis_nodes.end());
    for (size_t e = 0; e < map.edges.size(); ++e)
        edge_flags.push_back(std::find(emphasis_edges.begin(), emphasis_edges.end(), e) != emphasis_edges.end());
    RelationSvg drawn = write_relation_svg(map, node_flags, edge_flags, layout);
    for (std::string& w : drawn.warnings) result.warnings.push_back(std::move(w));
    // The two other styles are made by rewriting the finished SVG, so the three share one layout
    // and one drawing step.
    if (mode == kStyleBaimiao) drawn.svg = charts::apply_line_drawing_style(drawn.svg);
    else if (mode == kStyleTinglan) drawn.svg = charts::apply_dotted_background_style(drawn.svg);
    result.ok = true;
    result.svg = std::move(drawn.svg);
    result.grid = std::make_pair(layout.rows, layout.cols);
    result.crossings = layout.crossings;
    result.bends = layout.bends;
    return result;
}

RelationRenderer& RelationRenderer::shared() {
    // Created on first use and deliberately not deleted, so the reference stays valid while other
    // static objects are being destroyed at exit.
    static RelationRenderer* renderer = new RelationRenderer;
    return *renderer;
}

std::expected<RelationRenderResult, std::string> RelationRenderer::render(const Json& map, std::string_view visual_mode,
                                                                          const std::vector<std::string>& emphasis_nodes,
                                                                          const std::vector<uint64_t>& emphasis_edges) {
    // The guard is held until the return, so renders through the same renderer run one after
    // another, a cache hit also waiting for a running search. The hook, when set, is called under
    // the lock too, after the result is complete.
    auto guard = cache_.lock();
    if (!guard) return std::unexpected(std::string(kCacheLockUnusable));
    auto result = render_legal_relation(map, visual_mode, emphasis_nodes, emphasis_edges, **guard);
    if (fault_hook_) fault_hook_();
    return result;
}

size_t RelationRenderer::cached_layouts() {
    auto guard = cache_.lock_ignoring_poison();
    return guard->size();
}

}  // namespace qm::legal_relation
