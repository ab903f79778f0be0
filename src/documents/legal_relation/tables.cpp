/*
 * Reads the layout tables from JSON and chooses the layout plan for a graph. The readers report a
 * broken document as an error text, while the embedded documents are loaded once on first use and
 * stop the program if they are unusable. lookup_layout_plan goes from the most exact source to the
 * roughest: a stored placement for up to 6 modules, the degree-sequence table for 7 to 9, then the
 * structure table by kind and count. The key functions here also serve the table builder, so a
 * change to them requires the tables to be built again.
 */
#include "documents/legal_relation/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "foundation/core/json.h"
#include "embedded/relation_layout_tables.h"

namespace qm::legal_relation {

namespace {

using core::Json;

// Keeps the order as written, which suits width and height or the two ends of a relation. Numbers
// with a fraction part, even 3.0, are refused.
std::expected<Grid, std::string> read_pair(const Json& v, std::string_view what) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
        return std::unexpected(fmt::format("{} 不是两个整数", what));
    return Grid{v[0].get<int>(), v[1].get<int>()};
}

// The documents write grid sizes and cells columns first ([columns, rows],
// [column, row]); the program holds them rows first, turned here once.
std::expected<Grid, std::string> read_columns_rows(const Json& v, std::string_view what) {
    auto p = read_pair(v, what);
    if (!p) return p;
    // [3, 4], three columns by four rows, becomes the Grid {4, 3}.
    return Grid{p->second, p->first};
}

// Absent and null members leave their field empty, so apply_table_entry keeps the plan's own
// value. A member of the wrong type is an error that names the key and the member.
std::expected<TableEntry, std::string> read_entry(const Json& v, const std::string& key) {
    if (!v.is_object()) return std::unexpected(key + " 不是对象");
    TableEntry e;
    auto present = [&](const char* k) -> const Json* {
        const auto it = v.find(k);
        return it == v.end() || it->is_null() ? nullptr : &*it;
    };
    auto boolean = [&](const char* k, std::optional<bool>& out) -> std::expected<void, std::string> {
        if (const Json* j = present(k)) {
            if (!j->is_boolean()) return std::unexpected(fmt::format("{}.{} 不是布尔值", key, k));
            out = j->get<bool>();
        }
        return {};
    };
    auto integer = [&](const char* k, std::optional<long long>& out) -> std::expected<void, std::string> {
        if (const Json* j = present(k)) {
            if (!j->is_number_integer()) return std::unexpected(fmt::format("{}.{} 不是整数", key, k));
            out = j->get<long long>();
        }
        return {};
    };
    // Stricter than integer: a negative count such as -1 is refused here, where integer would
    // accept it.
    auto unsigned_integer = [&](const char* k, std::optional<unsigned long long>& out) -> std::expected<void, std::string> {
        if (const Json* j = present(k)) {
            if (!j->is_number_unsigned()) return std::unexpected(fmt::format("{}.{} 不是非负整数", key, k));
            out = j->get<unsigned long long>();
        }
        return {};
    };
    // All nine reads run before the loop starts, as the list is built first; the error reported is
    // the first in list order.
    for (auto r : {boolean("ok", e.ok), boolean("tall", e.tall), integer("core", e.core), integer("row", e.row),
                   integer("col", e.col), unsigned_integer("restarts", e.restarts), unsigned_integer("coarse", e.coarse),
                   unsigned_integer("fine", e.fine), integer("portrait_bonus", e.portrait_bonus)})
        if (!r) return std::unexpected(r.error());
    if (const Json* g = present("grids")) {
        if (!g->is_array()) return std::unexpected(key + ".grids 不是数组");
        // Set before the items are read, so an empty array gives an empty list rather than an
        // absent one.
        e.grids.emplace();
        for (const Json& item : *g) {
            auto p = read_columns_rows(item, key + ".grids");
            if (!p) return std::unexpected(p.error());
            e.grids->push_back(*p);
        }
    }
    if (const Json* n = present("node")) {
        auto p = read_pair(*n, key + ".node");
        if (!p) return std::unexpected(p.error());
        // Layouts place every module centre at left + 70: other widths are a fault of the table.
        if (p->first != kModuleWidth) return std::unexpected(fmt::format("{}.node 的宽度是 {}，只能是 {}", key, p->first, kModuleWidth));
        e.node = std::make_pair(double(p->first), double(p->second));
    }
    if (const Json* r = present("reason")) {
        if (!r->is_string()) return std::unexpected(key + ".reason 不是文本");
        e.reason = r->get<std::string>();
    }
    return e;
}

// One faulty entry refuses the whole table, so a caller never gets a partly read one.
std::expected<std::map<std::string, TableEntry>, std::string> read_entries(const Json& object) {
    if (!object.is_object()) return std::unexpected(std::string("表不是对象"));
    std::map<std::string, TableEntry> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto e = read_entry(it.value(), it.key());
        if (!e) return std::unexpected(e.error());
        out[it.key()] = std::move(*e);
    }
    return out;
}

std::expected<Json, std::string> parse(std::string_view text) {
    auto v = core::parse_json(text);
    if (!v) return std::unexpected(v.error().message);
    return std::move(*v);
}

// For faults in the embedded tables, where no plan could be made. The flush comes first because
// abort need not write out buffered output.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Relations have no direction here, so both orders of the ends count.
bool adjacent(const std::vector<EdgePair>& edges, size_t a, size_t b) {
    for (const auto& [x, y] : edges)
        if ((x == a && y == b) || (x == b && y == a)) return true;
    return false;
}

}  // namespace

// Two levels of strictness: ok, cross and bends of a wrong type keep their defaults, while a
// malformed grid, cell or relation refuses the whole document.
std::expected<std::map<std::string, GraphIndexEntry>, std::string> read_graph_index(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return std::unexpected(std::string("完整图索引不是对象"));
    std::map<std::string, GraphIndexEntry> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        const Json& j = it.value();
        const std::string& key = it.key();
        if (!j.is_object()) return std::unexpected(key + " 不是对象");
        GraphIndexEntry e;
        if (auto ok = j.find("ok"); ok != j.end() && ok->is_boolean()) e.ok = ok->get<bool>();
        if (auto g = j.find("grid"); g != j.end() && !g->is_null()) {
            auto p = read_columns_rows(*g, key + ".grid");
            if (!p) return std::unexpected(p.error());
            e.grid = *p;
        }
        if (auto c = j.find("cross"); c != j.end() && c->is_number_integer()) e.cross = c->get<long long>();
        if (auto b = j.find("bends"); b != j.end() && b->is_number_integer()) e.bends = b->get<long long>();
        if (auto l = j.find("layout"); l != j.end() && l->is_object()) {
            for (auto cell = l->begin(); cell != l->end(); ++cell) {
                // Cells are turned to rows first like the grid, so the two agree in memory.
                auto p = read_columns_rows(cell.value(), key + ".layout");
                if (!p) return std::unexpected(p.error());
                e.layout[cell.key()] = *p;
            }
        }
        if (auto es = j.find("edges"); es != j.end() && es->is_array()) {
            for (const Json& pair : *es) {
                // Read without turning. The lookup searches for the smaller number first, so the
                // document must write each relation that way, as the builder does.
                auto p = read_pair(pair, key + ".edges");
                if (!p) return std::unexpected(p.error());
                e.edges.push_back(*p);
            }
        }
        out[key] = std::move(e);
    }
    return out;
}

std::expected<std::map<std::string, TableEntry>, std::string> read_degree_sequence_table(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return std::unexpected(std::string("度序列表不是对象"));
    // The usual reading keeps the last of repeated keys and so would hide a
    // second "by_degseq"; the members as written are counted to refuse it.
    auto all = core::parse_json(text, {.duplicate_keys = core::DuplicateKeys::KeepAll});
    if (!all) return std::unexpected(all.error().message);
    size_t tables = 0;
    // Adds 1 for each member with that name; the comparison counts as 0 or 1.
    for (auto member = all->begin(); member != all->end(); ++member) tables += member.key() == "by_degseq";
    if (tables > 1) return std::unexpected(std::string("度序列表的 by_degseq 出现不止一次"));
    const auto it = v->find("by_degseq");
    // A document without the member gives an empty table, not an error, and lookups then go on to
    // the structure table.
    if (it == v->end()) return std::map<std::string, TableEntry>{};
    return read_entries(*it);
}

// Here the entries are the top level of the document, with no member around them.
std::expected<std::map<std::string, TableEntry>, std::string> read_shape_kind_table(std::string_view text) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return read_entries(*v);
}

std::vector<std::pair<std::string, std::string_view>> shipped_layout_documents() {
    std::vector<std::pair<std::string, std::string_view>> out;
    // The name is copied, but the text is a view into the embedded data.
    for (const auto& f : embedded::relation_layout_tables::files()) out.emplace_back(std::string(f.name), f.bytes);
    return out;
}

const LayoutTables& shipped_layout_tables() {
    // The static is initialised once, even when several threads call at the same time. The object
    // is never deleted, so the reference stays valid while other statics are destroyed at exit.
    static const LayoutTables* tables = [] {
        auto doc = [](const char* name) {
            const auto* f = embedded::relation_layout_tables::find(name);
            if (!f) stop(std::string("layout table missing: ") + name);
            return f->bytes;
        };
        auto* t = new LayoutTables;
        auto index = read_graph_index(doc("graph_index.json"));
        if (!index) stop("graph_index.json: " + index.error());
        auto deg = read_degree_sequence_table(doc("degree_sequence.json"));
        if (!deg) stop("degree_sequence.json: " + deg.error());
        auto kind = read_shape_kind_table(doc("shape_kind.json"));
        if (!kind) stop("shape_kind.json: " + kind.error());
        t->index = std::move(*index);
        t->by_degseq = std::move(*deg);
        t->by_kind = std::move(*kind);
        return t;
    }();
    return *tables;
}

// Steps to the next larger ordering. Unlike the standard function it leaves the last ordering as
// it is and returns false instead of wrapping round. {0, 2, 1} becomes {1, 0, 2}.
bool next_permutation(std::vector<int>& v) {
    if (v.size() < 2) return false;
    // Finds the longest descending tail; the element before it is the one to raise. If the tail is
    // the whole vector, there is no larger ordering.
    size_t i = v.size() - 1;
    while (i > 0 && !(v[i - 1] < v[i])) --i;
    if (i == 0) return false;
    const size_t pivot = i - 1;
    // This search always ends, because the element right after the pivot is larger than it.
    size_t j = v.size() - 1;
    while (!(v[pivot] < v[j])) --j;
    std::swap(v[pivot], v[j]);
    // The tail is still descending after the swap, so reversing it gives its smallest order and no
    // ordering is skipped.
    std::reverse(v.begin() + static_cast<long>(pivot) + 1, v.end());
    return true;
}

// The smallest adjacency string over all numberings, so graphs of the same shape share a key. For
// the path 0-1-2 the given order reads "101", but with the middle module last it reads "011", so
// the key is "3:011". The work grows with n!, which is why the lookup calls it for at most 6
// modules.
std::string canonical_graph_key(size_t n, const std::vector<EdgePair>& edges) {
    std::vector<std::vector<bool>> adj(n, std::vector<bool>(n, false));
    for (const auto& [a, b] : edges) {
        // Ends outside the range are ignored, and repeated or reversed relations set the same
        // cells.
        if (a < n && b < n) adj[a][b] = adj[b][a] = true;
    }
    std::vector<int> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    // An optional is needed because the string for a single module is itself empty.
    std::optional<std::string> best;
    do {
        std::string s;
        for (size_t i = 0; i + 1 < n; ++i)
            for (size_t j = i + 1; j < n; ++j) s += adj[static_cast<size_t>(perm[i])][static_cast<size_t>(perm[j])] ? '1' : '0';
        if (!best || s < *best) best = std::move(s);
    } while (next_permutation(perm));
    return std::to_string(n) + ":" + best.value_or("");
}

// The key is module count, highest degree, relation count and degree spread, the spread capped at
// 4. A star of 7 modules has degrees 6 and 1, so its spread of 5 is cut and the key is "7,6,6,4".
// Both ends of each relation must be below n.
std::string degree_sequence_key(size_t n, const std::vector<EdgePair>& edges) {
    std::vector<int> deg(n, 0);
    for (const auto& [a, b] : edges) {
        ++deg[a];
        ++deg[b];
    }
    const int hi = n ? *std::max_element(deg.begin(), deg.end()) : 0;
    const int lo = n ? *std::min_element(deg.begin(), deg.end()) : 0;
    return fmt::format("{},{},{},{}", n, hi, edges.size(), std::min(hi - lo, 4));
}

std::string classify_structure(size_t n, const std::vector<EdgePair>& edges) {
    // Collects modules in the order the relations name them. A module without relations is not in
    // the list, though it still counts in n.
    std::vector<size_t> nodes;
    std::map<size_t, int> degree;
    for (const auto& [a, b] : edges) {
        for (size_t v : {a, b}) {
            if (std::find(nodes.begin(), nodes.end(), v) == nodes.end()) nodes.push_back(v);
            ++degree[v];
        }
    }
    if (nodes.size() <= 4) return "小图";
    // Puts the two busiest modules first. Equal degrees keep their order of appearance, so the
    // order of the relations can decide which modules count as the two cores.
    std::stable_sort(nodes.begin(), nodes.end(), [&](size_t x, size_t y) { return degree[x] > degree[y]; });
    const size_t a = nodes[0], b = nodes[1];
    int rest_max = 0;
    for (size_t i = 2; i < nodes.size(); ++i) rest_max = std::max(rest_max, degree[nodes[i]]);
    // One module reaches nearly all others and the second is no busier than the rest. In a star of
    // 7 modules that is 6 >= 5 and 1 <= 1.
    if (degree[a] >= static_cast<int>(n) - 2 && degree[b] <= rest_max) return "星形";
    // Two modules stand out and share enough neighbours. Take 7 modules with two cores each tied
    // to the other five: the second core has 5 against 1.5 × 2 = 3, and all 5 are shared where 2
    // would do. A relation between the cores decides which of the two names is returned.
    if (degree[b] >= 1.5 * rest_max) {
        size_t shared = 0;
        for (size_t i = 2; i < nodes.size(); ++i) shared += adjacent(edges, nodes[i], a) && adjacent(edges, nodes[i], b);
        if (static_cast<double>(shared) >= 0.4 * static_cast<double>(nodes.size() - 2))
            return adjacent(edges, a, b) ? "双核带核间边" : "纯双核";
    }
    return degree[a] <= 3 ? "链" : "混合";
}

// Overrides only the fields the entry has. The entry's ok, core and reason are not used here, so
// the caller must deal with a refusal first.
LayoutParams apply_table_entry(LayoutParams plan, const TableEntry& e) {
    if (e.tall) plan.tall = *e.tall;
    if (e.grids) plan.grids = *e.grids;
    if (e.node) plan.node = *e.node;
    if (e.row) plan.row = static_cast<double>(*e.row);
    if (e.col) plan.col = static_cast<double>(*e.col);
    if (e.restarts) plan.restarts = static_cast<int>(*e.restarts);
    if (e.coarse) plan.coarse = static_cast<int>(*e.coarse);
    if (e.fine) plan.fine = static_cast<int>(*e.fine);
    if (e.portrait_bonus) plan.portrait_bonus = static_cast<int>(*e.portrait_bonus);
    return plan;
}

// Each step that finds nothing usable falls through to the next, rougher one. The ends of the
// relations must be below n, since the degrees are counted without a check.
LayoutParams lookup_layout_plan(size_t n, const std::vector<EdgePair>& edges, const LayoutTables& tables) {
    std::vector<int> deg(n, 0);
    for (const auto& [a, b] : edges) {
        ++deg[a];
        ++deg[b];
    }
    const int largest = edges.empty() || n == 0 ? 0 : *std::max_element(deg.begin(), deg.end());
    const std::string kind = classify_structure(n, edges);
    LayoutParams plan;

    if (n >= 1 && n <= 6) {
        const auto it = tables.index.find(canonical_graph_key(n, edges));
        if (it != tables.index.end() && it->second.ok && !it->second.layout.empty()) {
            const GraphIndexEntry& entry = it->second;
            // The entry uses canonical numbers, so p is tried until module k of the caller matches
            // V plus p[k]. With stored relations {0, 2} and {1, 2}, the path 0-1-2 fits at p = {0,
            // 2, 1}, and module 1 takes the cell of V2.
            std::vector<int> p(n);
            std::iota(p.begin(), p.end(), 0);
            do {
                bool fits = true;
                size_t mapped = 0;
                for (const auto& [a, b] : edges) {
                    const int x = std::min(p[a], p[b]), y = std::max(p[a], p[b]);
                    ++mapped;
                    fits = fits && std::find(entry.edges.begin(), entry.edges.end(), std::make_pair(x, y)) != entry.edges.end();
                }
                // continue still evaluates the loop condition and so moves to the next
                // permutation. Comparing the counts also rules out a graph with a repeated
                // relation, which then goes on to the structure table.
                if (!fits || mapped != entry.edges.size()) continue;
                std::vector<Grid> cells;
                for (size_t k = 0; k < n && fits; ++k) {
                    const auto cell = entry.layout.find("V" + std::to_string(p[k]));
                    if (cell == entry.layout.end()) fits = false;
                    else cells.push_back(cell->second);
                }
                // A cell missing from the entry ends the search; the structure table is tried
                // instead.
                if (!fits) break;
                plan.cells = std::move(cells);
                plan.grid = entry.grid;
                // These sizes and distances repeat the ones best_fixed_placement used when it
                // judged the placement, and have to change together with them.
                plan.node = {140, 48};
                plan.row = 200;
                plan.col = 340;
                plan.restarts = 12;
                plan.coarse = 1;
                plan.fine = 1;
                plan.portrait_bonus = 2;
                plan.tall = false;
                plan.found = true;
                return plan;
            } while (next_permutation(p));
        }
    }
    if (n >= 7 && n <= 9) {
        const auto it = tables.by_degseq.find(degree_sequence_key(n, edges));
        if (it != tables.by_degseq.end() && largest <= 12) return apply_table_entry(plan, it->second);
    }
    auto it = tables.by_kind.find(kind + ":" + std::to_string(n));
    // A kind without its own row for this count borrows the 混合 row. 小图 has none in the built
    // table, so it ends up here too.
    if (it == tables.by_kind.end()) it = tables.by_kind.find("混合:" + std::to_string(n));
    if (it == tables.by_kind.end()) {
        plan.found = false;
        plan.failure = fmt::format("{} 个主体超出已验证范围（5 到 16），建议按争点拆成两张图。", n);
        return plan;
    }
    const TableEntry& entry = it->second;
    if (entry.ok && !*entry.ok) {
        plan.found = false;
        plan.failure = entry.reason;
        return plan;
    }
    // Checked again on the actual graph, because the table refuses by kind and count alone: the 链
    // and 混合 rows carry no refusal, yet such a graph could still have a module with 13 relations.
    if (largest >= 13) {
        plan.found = false;
        plan.failure = fmt::format("关系最多的那个主体有 {} 条，超过单个主体能挂的上限 12。需要拆图。", largest);
        return plan;
    }
    plan = apply_table_entry(plan, entry);
    // At this point the busiest module has at most 12 relations. With 11 or 12 a low entry is
    // changed to the tall height and row distance, while its grids stay as they were.
    if (largest > 10 && !plan.tall) {
        plan.tall = true;
        plan.node = {140, 78};
        plan.row = 260;
    }
    return plan;
}

}  // namespace qm::legal_relation
