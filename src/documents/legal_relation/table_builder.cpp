/*
 * Builds the layout tables as JSON text. For 2 to 6 modules it walks all labelled graphs, folds
 * equal shapes into one canonical key and stores the best placement found for each key. For 7 to 9
 * modules it samples random graphs, keeps the first of each degree-sequence key and ranks a small
 * pool of grids by laying the graph out. The structure table is typed in and only converted. Grids
 * are held rows first and turned to columns first on writing, and the keys must match those
 * computed at lookup. The random source starts from a fixed seed, so the order of draws is part of
 * the result.
 */
#include "documents/legal_relation/table_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "foundation/core/json.h"
#include "documents/legal_relation/grid_layout.h"
#include "documents/legal_relation/guard.h"
#include "documents/legal_relation/refine.h"
#include "documents/legal_relation/render.h"
#include "documents/legal_relation/tables.h"

namespace qm::legal_relation {

namespace {

using core::Json;

// Candidate grids as the structure records write them: columns first.
struct ColumnsByRows {
    // The order is the reverse of Grid, which is rows first. The separate type keeps the two from
    // being mixed up before shape_table_json turns them.
    int columns, rows;
};

// One typed entry of the structure table. The core count goes into the written entry and the
// refusal text, while tall selects the module height and row distance in params_json.
struct ShapeRow {
    const char* kind;
    int n;
    int core;  // -1: none
    bool tall;
    std::vector<ColumnsByRows> grids;  // empty: a refusal
};

// The structure table: per kind and module count, the candidate grids in
// order of preference, typed as columns × rows ("2×8" is two columns of
// eight rows); hub kinds whose busiest module carries 13 or more relations
// are refused.
std::vector<ShapeRow> shape_rows() {
    // The first row reads: a 星形 graph of 5 modules tries 3 columns by 3 rows, then 4 columns by 2
    // rows. Accepted rows with a core of 11 or 12 are tall, which agrees with lookup_layout_plan
    // turning a plan tall above 10 relations.
    return {
        {"星形", 5, 4, false, {{3, 3}, {4, 2}}},
        {"星形", 6, 5, false, {{4, 2}, {3, 2}}},
        {"星形", 7, 6, false, {{3, 4}, {4, 2}, {5, 2}}},
        {"星形", 8, 7, false, {{2, 4}, {4, 2}, {5, 2}}},
        {"星形", 9, 8, false, {{3, 3}, {5, 2}}},
        {"星形", 10, 9, false, {{4, 3}, {5, 2}}},
        {"星形", 11, 10, false, {{5, 3}, {4, 3}}},
        {"星形", 12, 11, true, {{4, 3}, {5, 3}}},
        {"星形", 13, 12, true, {{5, 3}, {3, 6}, {4, 4}}},
        {"星形", 14, 13, false, {}},
        {"星形", 15, 14, false, {}},
        {"星形", 16, 15, false, {}},
        {"双核带核间边", 5, 4, false, {{3, 3}, {4, 2}}},
        {"双核带核间边", 6, 5, false, {{2, 4}, {4, 2}, {3, 2}}},
        {"双核带核间边", 7, 6, false, {{6, 2}, {4, 2}}},
        {"双核带核间边", 8, 7, false, {{2, 4}, {4, 2}, {5, 2}}},
        {"双核带核间边", 9, 8, false, {{3, 4}, {5, 2}, {4, 3}}},
        {"双核带核间边", 10, 9, false, {{4, 3}, {5, 2}}},
        {"双核带核间边", 11, 10, false, {{7, 2}, {4, 3}}},
        {"双核带核间边", 12, 11, true, {{4, 3}, {5, 3}}},
        {"双核带核间边", 13, 12, true, {{5, 3}, {3, 6}, {4, 4}}},
        {"双核带核间边", 14, 13, false, {}},
        {"双核带核间边", 15, 14, false, {}},
        {"双核带核间边", 16, 15, false, {}},
        {"纯双核", 5, 3, false, {{3, 3}, {4, 2}}},
        {"纯双核", 6, 4, false, {{2, 4}, {4, 2}, {3, 2}}},
        {"纯双核", 7, 5, false, {{6, 2}, {4, 2}}},
        {"纯双核", 8, 6, false, {{2, 4}, {4, 2}, {5, 2}}},
        {"纯双核", 9, 7, false, {{3, 4}, {5, 2}, {4, 3}}},
        {"纯双核", 10, 8, false, {{4, 3}, {5, 2}}},
        {"纯双核", 11, 9, false, {{7, 2}, {4, 3}}},
        {"纯双核", 12, 10, false, {{2, 6}, {5, 3}, {4, 3}}},
        {"纯双核", 13, 11, true, {{5, 3}, {3, 6}, {4, 4}}},
        {"纯双核", 14, 12, true, {{2, 7}, {5, 3}, {4, 4}}},
        {"纯双核", 15, 13, false, {}},
        {"纯双核", 16, 14, false, {}},
        {"链", 5, -1, false, {{3, 3}, {4, 2}}},
        {"链", 6, -1, false, {{2, 4}, {4, 2}, {3, 2}}},
        {"链", 7, -1, false, {{3, 4}, {4, 2}, {5, 2}}},
        {"链", 8, -1, false, {{3, 4}, {4, 2}, {5, 2}}},
        {"链", 9, -1, false, {{3, 3}, {5, 2}}},
        {"链", 10, -1, false, {{5, 2}, {4, 3}}},
        {"链", 11, -1, false, {{2, 6}, {4, 3}, {6, 2}}},
        {"链", 12, -1, false, {{6, 2}, {5, 3}}},
        {"链", 13, -1, false, {{2, 8}, {5, 3}, {4, 4}}},
        {"链", 14, -1, false, {{4, 4}, {5, 3}}},
        {"链", 15, -1, false, {{3, 5}, {6, 3}, {5, 3}}},
        {"链", 16, -1, false, {{2, 8}, {6, 3}, {4, 4}}},
        {"混合", 5, -1, false, {{3, 2}, {4, 2}}},
        {"混合", 6, -1, false, {{3, 3}, {4, 2}}},
        {"混合", 7, -1, false, {{4, 3}, {4, 2}}},
        {"混合", 8, -1, false, {{3, 3}, {4, 2}}},
        {"混合", 9, -1, false, {{2, 5}, {5, 2}, {4, 3}}},
        {"混合", 10, -1, false, {{5, 2}, {4, 3}}},
        {"混合", 11, -1, false, {{3, 5}, {4, 3}, {6, 2}}},
        {"混合", 12, -1, false, {{6, 2}, {5, 3}}},
        {"混合", 13, -1, false, {{8, 2}, {5, 3}}},
        {"混合", 14, -1, false, {{5, 3}, {4, 4}}},
        {"混合", 15, -1, false, {{5, 3}, {6, 3}}},
        {"混合", 16, -1, false, {{6, 3}, {4, 4}}},
    };
}

// Grid sizes and cells are held rows first and written columns first.
Json grid_json(Grid g) { return Json::array({g.second, g.first}); }

// Parameters shared by the degree-sequence and structure tables. Height and row distance change
// together: 78 with 260 when tall, 48 with 200 otherwise, the same pairs lookup_layout_plan uses.
// The width must stay equal to kModuleWidth, or read_entry refuses the table.
Json params_json(const std::vector<Grid>& grids, bool tall) {
    Json e = Json::object();
    e["ok"] = true;
    e["tall"] = tall;
    Json gs = Json::array();
    for (Grid g : grids) gs.push_back(grid_json(g));
    e["grids"] = gs;
    e["node"] = Json::array({140, tall ? 78 : 48});
    e["row"] = tall ? 260 : 200;
    e["col"] = 340;
    e["restarts"] = 12;
    e["coarse"] = 1;
    e["fine"] = 2;
    e["portrait_bonus"] = 2;
    return e;
}

Json shape_table_json() {
    Json out = Json::object();
    for (const ShapeRow& row : shape_rows()) {
        const std::string key = fmt::format("{}:{}", row.kind, row.n);
        if (row.grids.empty()) {
            // A refused entry has no layout parameters. At lookup, ok = false stops the plan and
            // the reason becomes its failure text.
            out[key] = Json{{"ok", false},
                            {"core", row.core},
                            {"reason", fmt::format("关系最多的那个主体有 {} 条，超过单个主体能挂的上限 12。需要拆图，或把其中几条合并表述。", row.core)}};
            continue;
        }
        // The lookup holds grids rows first; grid_json writes them back as typed.
        std::vector<Grid> grids;
        // Turns the typed order round: {3, 4}, three columns by four rows, becomes the Grid {4,
        // 3}.
        for (const ColumnsByRows g : row.grids) grids.push_back({g.rows, g.columns});
        Json e = params_json(grids, row.tall);
        // The entry is put together again so that core is inserted between tall and the remaining
        // parameters; the loop below skips the two members already set.
        Json ordered = Json::object();
        ordered["ok"] = true;
        ordered["tall"] = row.tall;
        // A core of -1 is written as null, which read_entry treats the same as an absent member.
        ordered["core"] = row.core >= 0 ? Json(row.core) : Json();
        for (auto it = e.begin(); it != e.end(); ++it)
            if (it.key() != "ok" && it.key() != "tall") ordered[it.key()] = it.value();
        out[key] = ordered;
    }
    return out;
}

// Adjacency bits in pair order (i ascending, then j ascending).
std::vector<EdgePair> edges_of_key(size_t n, std::string_view bits) {
    // The string must hold n(n-1)/2 characters, as it is indexed without a check. For n = 3 the
    // pairs are 01, 02, 12, so "011" gives the relations {0, 2} and {1, 2}.
    std::vector<EdgePair> edges;
    size_t k = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        for (size_t j = i + 1; j < n; ++j, ++k)
            if (bits[k] == '1') edges.push_back({i, j});
    return edges;
}

// Union-find: each relation joins two sets, and the graph is connected when every module ends up
// with the root of module 0. A module without relations keeps its own root and makes the result
// false.
bool connected(size_t n, const std::vector<EdgePair>& edges) {
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    // Each step also points v at its grandparent, which shortens the chain for later searches.
    auto find = [&](size_t v) {
        while (parent[v] != v) v = parent[v] = parent[parent[v]];
        return v;
    };
    for (const auto& [a, b] : edges) parent[find(a)] = find(b);
    for (size_t v = 1; v < n; ++v)
        if (find(v) != find(0)) return false;
    return true;
}

// Smallest adjacency string over all orderings, with bit masks.
std::string canonical_bits(size_t n, uint32_t adjacency_rows[6]) {
    // Tries all n! orderings, at most 720 because the rows array limits n to 6. The pair order and
    // the choice of the smallest string must stay the same as in canonical_graph_key, or lookups
    // would miss the stored keys.
    std::vector<int> perm(n);
    // Starting from the ascending order matters: next_permutation goes only forward, so any other
    // start would leave orderings out.
    std::iota(perm.begin(), perm.end(), 0);
    std::string best;
    std::string s(n * (n - 1) / 2, '0');
    do {
        size_t k = 0;
        for (size_t i = 0; i + 1 < n; ++i)
            for (size_t j = i + 1; j < n; ++j, ++k) s[k] = (adjacency_rows[perm[i]] >> perm[j]) & 1u ? '1' : '0';
        if (best.empty() || s < best) best = s;
    } while (next_permutation(perm));
    return best;
}

// A candidate placement with its verdict. cells[v] is the cell of module v, row first, and passed
// is what the guard said of the refined routes.
struct Choice {
    std::vector<Cell> cells;
    Grid grid;
    RefinedLayout refined;
    bool passed = false;
};

// The placement the lookup will draw for a graph: the grid search on each
// candidate grid, refined as a fixed placement is (one pass) and judged.
std::optional<Choice> best_fixed_placement(size_t n, const std::vector<EdgePair>& edges, const std::vector<Grid>& grids) {
    const std::vector<std::string> kinds(n, std::string(kSubject));
    const NodeSize size{140, 48, false};
    std::optional<Choice> best;
    for (Grid g : grids) {
        // The fixed seed gives each grid the same search on each run, which the repeatable output
        // depends on.
        const GridPlacement placement = search_grid_layout(kinds, edges, g.first, g.second, 12, 30, kLayoutSeed);
        std::vector<Point> centres;
        std::vector<Box> boxes;
        for (const Cell& c : placement.cells) {
            // Cell (row 1, column 2) has its left top corner at 680, 200 and its centre at 750,
            // 224. The distances 340 and 200 must equal the ones lookup_layout_plan sets for an
            // indexed graph, otherwise the verdict here would be about another drawing.
            boxes.push_back({c.second * 340.0, c.first * 200.0, 140, 48});
            centres.push_back({c.second * 340.0 + 70, c.first * 200.0 + 24});
        }
        auto refined = refine_layout(centres, boxes, edges, size, 1);
        if (!refined) continue;
        const bool passed = check_relation_layout(boxes, refined->routes, 140, 48).passed;
        // A layout that passes beats one that does not, whatever their scores. With equal verdicts
        // the lower score wins, and a tie keeps the earlier grid, so the order of the grids
        // counts.
        const bool better = !best || (passed && !best->passed) || (passed == best->passed && refined->score < best->refined.score);
        if (better) best = Choice{placement.cells, g, std::move(*refined), passed};
    }
    return best;
}

// Tight grids with n to n + 2 cells. Only shapes with c <= r are walked and each is followed by
// its mirror; squares are added once. For n = 5 this gives 3×2, 2×3, 5×1, 1×5, 6×1 and 1×6, rows
// first.
std::vector<Grid> small_grids(size_t n) {
    std::vector<Grid> out;
    for (int r = 1; r <= 6; ++r)
        for (int c = 1; c <= r; ++c) {
            const int cells = r * c;
            if (cells >= static_cast<int>(n) && cells <= static_cast<int>(n) + 2) {
                out.push_back({r, c});
                if (r != c) out.push_back({c, r});
            }
        }
    return out;
}

// The second attempt: n + 3 to n + 6 cells, at most 4 by 4. The range starts where small_grids
// ends, so no grid is tried twice. For n = 6 these are 3×3, 3×4 and 4×3.
std::vector<Grid> roomy_grids(size_t n) {
    std::vector<Grid> out;
    for (int r = 1; r <= 4; ++r)
        for (int c = 1; c <= 4; ++c) {
            const int cells = r * c;
            if (cells > static_cast<int>(n) + 2 && cells <= static_cast<int>(n) + 6) out.push_back({r, c});
        }
    return out;
}

Json graph_index_json() {
    Json out = Json::object();
    // A single module has no pairs, so nothing follows the colon in its key, just as
    // canonical_graph_key writes it.
    out["1:"] = Json{{"ok", true}, {"grid", Json::array({1, 1})}, {"cross", 0}, {"bends", 0}, {"layout", Json::object()}, {"edges", Json::array()}};
    for (size_t n = 2; n <= 6; ++n) {
        const size_t pairs = n * (n - 1) / 2;
        // Graphs that differ only in numbering fall together here. For n = 3 the four connected
        // masks leave two keys, "011" for the path and "111" for the triangle. The set also fixes
        // the order of the work.
        std::set<std::string> keys;
        // Each bit of the mask stands for one pair in the order used by edges_of_key. Six modules
        // have 15 pairs and so 32768 masks.
        for (uint32_t mask = 0; mask < (1u << pairs); ++mask) {
            uint32_t rows[6] = {0, 0, 0, 0, 0, 0};
            std::vector<EdgePair> edges;
            size_t k = 0;
            for (size_t i = 0; i + 1 < n; ++i)
                for (size_t j = i + 1; j < n; ++j, ++k)
                    if (mask >> k & 1u) {
                        // Both directions are set because canonical_bits reads the pair in
                        // whichever order the permutation gives.
                        rows[i] |= 1u << j;
                        rows[j] |= 1u << i;
                        edges.push_back({i, j});
                    }
            if (!connected(n, edges)) continue;
            keys.insert(canonical_bits(n, rows));
        }
        for (const std::string& bits : keys) {
            // The relations are taken from the canonical string, not from the mask that produced
            // it. The names V0, V1 and so on therefore mean canonical numbers, which the lookup
            // has to match to the caller's modules.
            const std::vector<EdgePair> edges = edges_of_key(n, bits);
            auto choice = best_fixed_placement(n, edges, small_grids(n));
            // Dense graphs need room: wider grids, and no entry when none passes.
            if (choice && !choice->passed) choice = best_fixed_placement(n, edges, roomy_grids(n));
            // Without a passing layout the entry is still written, with ok = false, an empty
            // layout and a 1 by 1 grid; the lookup then passes it over.
            if (choice && !choice->passed) choice.reset();
            Json entry = Json::object();
            entry["ok"] = choice.has_value();
            entry["grid"] = choice ? grid_json(choice->grid) : Json::array({1, 1});
            entry["cross"] = choice ? choice->refined.score.crossings : 0;
            entry["bends"] = choice ? choice->refined.score.bends : 0;
            Json layout = Json::object();
            if (choice)
                for (size_t v = 0; v < n; ++v) layout["V" + std::to_string(v)] = grid_json(choice->cells[v]);
            entry["layout"] = layout;
            Json es = Json::array();
            for (const auto& [a, b] : edges) es.push_back(Json::array({a, b}));
            entry["edges"] = es;
            out[std::to_string(n) + ":" + bits] = entry;
        }
    }
    return out;
}

// Representative connected graphs of 7 to 9 modules with at most 12
// relations, one per degree-sequence key: random trees that lean more or
// less towards a hub, with extra relations, from the layout generator.
std::map<std::string, std::pair<size_t, std::vector<EdgePair>>> degree_sequence_graphs() {
    std::map<std::string, std::pair<size_t, std::vector<EdgePair>>> out;
    // One generator runs through all the loops below. Changing a range, the trial count or the
    // order of the draws changes the graphs that come after and with them the table.
    LayoutRandom random = LayoutRandom::from_seed(kLayoutSeed);
    for (size_t n = 7; n <= 9; ++n) {
        for (size_t m = n - 1; m <= 12; ++m) {
            for (int trial = 0; trial < 4000; ++trial) {
                const uint32_t lean = random.below(5);  // 0: uniform … 4: always the hub
                std::set<EdgePair> edges;
                for (size_t v = 1; v < n; ++v) {
                    // Joining each module to an earlier one makes a tree, so the graph is
                    // connected from the start, and the smaller number always comes first in the
                    // pair.
                    const size_t to = random.below(4) < lean ? 0 : random.below(static_cast<uint32_t>(v));
                    edges.insert({to, v});
                }
                // The bound is needed because some targets cannot be reached: at lean 4 one end is
                // always module 0, so 7 modules never get beyond 6 distinct relations. Such trials
                // are dropped below.
                for (int guard = 0; edges.size() < m && guard < 1000; ++guard) {
                    size_t a = random.below(4) < lean ? 0 : random.below(static_cast<uint32_t>(n));
                    size_t b = random.below(static_cast<uint32_t>(n));
                    if (a == b) continue;
                    // With the smaller end first, a relation drawn in both directions counts once
                    // in the set.
                    if (a > b) std::swap(a, b);
                    edges.insert({a, b});
                }
                if (edges.size() != m) continue;
                std::vector<EdgePair> list(edges.begin(), edges.end());
                // The first graph found for a key represents it; later ones with the same key are
                // ignored.
                out.try_emplace(degree_sequence_key(n, list), n, list);
            }
        }
    }
    return out;
}

Json degree_sequence_json(const Json& shape_table) {
    // Grids of 5×2, 4×3, 4×2 and 3×3 columns by rows, held here rows first.
    const std::vector<Grid> pool = {{2, 5}, {3, 4}, {2, 4}, {3, 3}};
    Json by_degseq = Json::object();
    for (const auto& [key, graph] : degree_sequence_graphs()) {
        const auto& [n, edges] = graph;
        const std::vector<std::string> kinds(n, std::string(kSubject));
        struct Scored {
            Grid grid;
            RelationLayout layout;
        };
        std::vector<Scored> scored;
        for (Grid g : pool) {
            // A grid with fewer cells than modules cannot hold the graph: for n = 9 the 2 by 4
            // grid is skipped.
            if (static_cast<size_t>(g.first * g.second) < n) continue;
            LayoutParams plan;
            plan.grids = {g};
            auto layout = search_candidate_layouts(plan, n, edges, kinds, NodeSize{140, 48, false});
            if (layout) scored.push_back({g, std::move(*layout)});
        }
        auto score_of = [](const RelationLayout& l) { return LayoutScore{l.crossings, l.bends, l.length}; };
        // Layouts that pass come first, then the lower score. The sort is stable, so equal layouts
        // stay in pool order and the output does not vary.
        std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
            if (a.layout.passed != b.layout.passed) return a.layout.passed;
            return score_of(a.layout) < score_of(b.layout);
        });
        // A key with no layout at all is left out, and the lookup goes on to the structure table
        // for it.
        if (scored.empty()) continue;
        std::vector<Grid> grids{scored[0].grid};
        // The runner-up is offered as a second grid only when it has the same verdict and as many
        // crossings as the best; more bends or length do not exclude it.
        if (scored.size() > 1 && scored[1].layout.passed == scored[0].layout.passed &&
            scored[1].layout.crossings == scored[0].layout.crossings)
            grids.push_back(scored[1].grid);
        // Low modules are enough here: among 9 modules none can have more than 8 distinct
        // relations.
        by_degseq[key] = params_json(grids, false);
    }
    // read_degree_sequence_table takes by_degseq alone, so meta and the by_kind copy do not affect
    // a lookup.
    Json meta = Json::object();
    meta["版本"] = "2026-09-15";
    meta["分段"] = "1-6 未建（完整图索引）；7-9 度序列特征组；10-16 结构特征分档";
    meta["容量"] = Json{{"矮节点", 10}, {"高节点", 12}};
    meta["节点"] = Json{{"矮", Json::array({140, 48})}, {"高", Json::array({140, 78})}};
    meta["说明"] = "键为「主体数,最大度,边数,度数跨度」，值给候选网格与全部参数";
    Json out = Json::object();
    out["meta"] = meta;
    out["by_degseq"] = by_degseq;
    out["by_kind"] = shape_table;
    return out;
}

}  // namespace

std::string build_shape_kind_table() { return core::to_json_text_pretty(shape_table_json()) + "\n"; }

std::vector<std::pair<std::string, std::string>> build_relation_layout_tables() {
    // Built once and used for both documents, so by_kind in degree_sequence.json and
    // shape_kind.json cannot differ.
    const Json shape = shape_table_json();
    return {
        {"graph_index.json", core::to_json_text_pretty(graph_index_json()) + "\n"},
        {"degree_sequence.json", core::to_json_text_pretty(degree_sequence_json(shape)) + "\n"},
        {"shape_kind.json", core::to_json_text_pretty(shape) + "\n"},
    };
}

}  // namespace qm::legal_relation
