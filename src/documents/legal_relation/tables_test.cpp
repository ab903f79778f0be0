#include <gtest/gtest.h>

#include <numeric>

#include "foundation/core/json.h"
#include "documents/legal_relation/guard.h"
#include "documents/legal_relation/refine.h"
#include "documents/legal_relation/table_builder.h"
#include "documents/legal_relation/tables.h"

namespace qm::legal_relation {
namespace {

using core::Json;

Json json(std::string_view text) { return *core::parse_json(text); }

TEST(LayoutTables, KeysOfGraphs) {
    // A path of three, whatever the numbering; a triangle.
    EXPECT_EQ(canonical_graph_key(3, {{0, 1}, {1, 2}}), "3:011");
    EXPECT_EQ(canonical_graph_key(3, {{2, 0}, {0, 1}}), "3:011");
    EXPECT_EQ(canonical_graph_key(3, {{0, 1}, {1, 2}, {2, 0}}), "3:111");
    EXPECT_EQ(canonical_graph_key(4, {{3, 0}, {3, 1}, {3, 2}}), "4:001011");
    EXPECT_EQ(canonical_graph_key(1, {}), "1:");
    EXPECT_EQ(degree_sequence_key(7, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}), "7,6,6,4");
    std::vector<int> p{1, 2, 3};
    EXPECT_TRUE(next_permutation(p));
    EXPECT_EQ(p, (std::vector<int>{1, 3, 2}));
    std::vector<int> last{3, 2, 1};
    EXPECT_FALSE(next_permutation(last));
    EXPECT_EQ(last, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(classify_structure(4, {{0, 1}, {2, 3}}), "小图");
    EXPECT_EQ(classify_structure(7, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}), "星形");
    EXPECT_EQ(classify_structure(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}), "链");
}

TEST(LayoutTables, LookupRoads) {
    // Two joined modules: the finished one-column placement.
    const LayoutParams two = lookup_layout_plan(2, {{0, 1}});
    ASSERT_TRUE(two.cells);
    EXPECT_EQ(two.grid, Grid(2, 1));
    EXPECT_EQ(*two.cells, (std::vector<Grid>{{0, 0}, {1, 0}}));
    EXPECT_EQ(two.fine, 1);
    // Every connected graph of six gets a cell for every node.
    const LayoutParams six = lookup_layout_plan(6, {{5, 4}, {4, 3}, {3, 2}, {2, 1}, {1, 0}, {0, 5}, {0, 3}});
    ASSERT_TRUE(six.cells);
    EXPECT_EQ(six.cells->size(), 6u);
    // Two separate groups of six: the structure table.
    const LayoutParams split = lookup_layout_plan(6, {{0, 1}, {2, 3}, {3, 4}, {4, 5}});
    EXPECT_TRUE(split.found);
    EXPECT_FALSE(split.cells);
    EXPECT_FALSE(split.grids.empty());
    // Two pairs of four: no entry anywhere.
    const LayoutParams pairs = lookup_layout_plan(4, {{0, 1}, {2, 3}});
    EXPECT_FALSE(pairs.found);
    EXPECT_EQ(pairs.failure, "4 个主体超出已验证范围（5 到 16），建议按争点拆成两张图。");
    // A star of seven: its degree-sequence entry.
    const LayoutParams star = lookup_layout_plan(7, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}});
    EXPECT_TRUE(star.found);
    EXPECT_FALSE(star.grids.empty());
    EXPECT_EQ(star.fine, 2);
}

TEST(LayoutTables, StructureTableRules) {
    LayoutTables t;
    t.by_kind = *read_shape_kind_table(build_shape_kind_table());
    std::vector<EdgePair> hub;
    for (size_t i = 1; i < 14; ++i) hub.push_back({0, i});
    const LayoutParams refused = lookup_layout_plan(14, hub, t);
    EXPECT_FALSE(refused.found);
    EXPECT_EQ(refused.failure, "关系最多的那个主体有 13 条，超过单个主体能挂的上限 12。需要拆图，或把其中几条合并表述。");
    // A largest degree of 11 makes a short entry tall; 13 in a usable entry refuses.
    std::vector<EdgePair> eleven;
    for (size_t i = 1; i < 12; ++i) eleven.push_back({0, i});
    eleven.push_back({11, 12});
    const LayoutParams tall = lookup_layout_plan(13, eleven, t);
    EXPECT_TRUE(tall.found);
    EXPECT_TRUE(tall.tall);
    EXPECT_EQ(tall.node, std::make_pair(140.0, 78.0));
    EXPECT_EQ(tall.row, 260);
    // The structure records write grids columns × rows ("2×8" is two columns
    // of eight rows); the table holds them rows first.
    const TableEntry& chain16 = t.by_kind.at("链:16");
    EXPECT_EQ(*chain16.grids, (std::vector<Grid>{{8, 2}, {3, 6}, {4, 4}}));
    EXPECT_EQ(*t.by_kind.at("纯双核:12").grids, (std::vector<Grid>{{6, 2}, {3, 5}, {3, 4}}));
    EXPECT_EQ(*t.by_kind.at("星形:5").grids, (std::vector<Grid>{{3, 3}, {2, 4}}));
    // The lookup hands them on in that order: a chain of 16 tries the tall grid first.
    std::vector<EdgePair> chain;
    for (size_t i = 0; i + 1 < 16; ++i) chain.push_back({i, i + 1});
    EXPECT_EQ(lookup_layout_plan(16, chain, t).grids.front(), Grid(8, 2));
    EXPECT_EQ(t.by_kind.at("星形:14").core, 13);
    EXPECT_EQ(t.by_kind.at("星形:14").ok, false);
}

TEST(LayoutTables, ReadersSkipUnknownMembersAndDefault) {
    auto kinds = read_shape_kind_table(R"({"链:5":{"ok":true,"注释":"x","grids":[[3,3]],"core":null}})");
    ASSERT_TRUE(kinds);
    EXPECT_FALSE(kinds->at("链:5").core);
    EXPECT_FALSE(read_shape_kind_table(R"({"链:5":{"restarts":-1}})"));
    auto index = read_graph_index(R"({"2:1":{"grid":[2,1]}})");
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->at("2:1").ok);
    EXPECT_TRUE(index->at("2:1").edges.empty());
    EXPECT_TRUE(read_degree_sequence_table(R"({"meta":{}})")->empty());
}

// The documents write grid sizes and cells columns first; the program
// holds them rows first. Node sizes and edges are not pairs of that kind.
TEST(LayoutTables, ReadersTurnColumnsFirstPairsRowsFirst) {
    auto index = read_graph_index(
        R"({"3:011":{"ok":true,"grid":[3,1],"layout":{"V0":[0,0],"V1":[2,0],"V2":[1,0]},"edges":[[0,2],[1,2]]}})");
    ASSERT_TRUE(index) << index.error();
    const GraphIndexEntry& path = index->at("3:011");
    EXPECT_EQ(path.grid, Grid(1, 3));
    EXPECT_EQ(path.layout.at("V1"), Grid(0, 2));
    EXPECT_EQ(path.edges, (std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}));
    auto kinds = read_shape_kind_table(R"({"链:16":{"ok":true,"grids":[[2,8],[6,3]],"node":[140,78]}})");
    ASSERT_TRUE(kinds) << kinds.error();
    EXPECT_EQ(*kinds->at("链:16").grids, (std::vector<Grid>{{8, 2}, {3, 6}}));
    EXPECT_EQ(kinds->at("链:16").node, std::make_pair(140.0, 78.0));
    auto degrees = read_degree_sequence_table(R"({"by_degseq":{"7,6,6,4":{"grids":[[2,5]]}}})");
    ASSERT_TRUE(degrees) << degrees.error();
    EXPECT_EQ(*degrees->at("7,6,6,4").grids, (std::vector<Grid>{{5, 2}}));
}

// The shipped documents are stored columns first and read back to what
// the layouts use: a pair of modules stacked in one column, a chain of 16
// trying two columns of eight rows first.
TEST(LayoutTables, ShippedDocumentsAreStoredColumnsFirst) {
    std::map<std::string, Json> raw;
    for (const auto& [name, bytes] : shipped_layout_documents()) raw[name] = json(bytes);
    const Json& pair = raw.at("graph_index.json").at("2:1");
    EXPECT_EQ(pair.at("grid"), Json::array({1, 2}));
    EXPECT_EQ(pair.at("layout").at("V1"), Json::array({0, 1}));
    EXPECT_EQ(raw.at("shape_kind.json").at("链:16").at("grids"), json("[[2,8],[6,3],[4,4]]"));
    EXPECT_EQ(raw.at("shape_kind.json").at("星形:5").at("grids"), json("[[3,3],[4,2]]"));
    EXPECT_EQ(raw.at("degree_sequence.json").at("by_kind"), raw.at("shape_kind.json"));

    const LayoutTables& t = shipped_layout_tables();
    EXPECT_EQ(t.index.at("2:1").grid, Grid(2, 1));
    EXPECT_EQ(t.index.at("2:1").layout.at("V1"), Grid(1, 0));
    EXPECT_EQ(*t.by_kind.at("链:16").grids, (std::vector<Grid>{{8, 2}, {3, 6}, {4, 4}}));
    for (const auto& [key, entry] : raw.at("degree_sequence.json").at("by_degseq").items()) {
        const auto& grids = *t.by_degseq.at(key).grids;
        ASSERT_EQ(grids.size(), entry.at("grids").size()) << key;
        for (size_t i = 0; i < grids.size(); ++i)
            EXPECT_EQ(Json::array({grids[i].second, grids[i].first}), entry.at("grids")[i]) << key;
    }
}

// Every module box is 140 wide; a table asking for another width is refused.
TEST(LayoutTables, ANodeWidthOtherThanTheModuleWidthIsRefused) {
    struct Case {
        const char* node;
        const char* error;  // empty: reads
    };
    for (const Case c : {Case{"[140,48]", ""}, Case{"[140,78]", ""}, Case{"[160,48]", "链:5.node 的宽度是 160，只能是 140"},
                         Case{"[48,140]", "链:5.node 的宽度是 48，只能是 140"}}) {
        const std::string entry = std::string(R"({"grids":[[3,3]],"node":)") + c.node + "}";
        const auto kinds = read_shape_kind_table(R"({"链:5":)" + entry + "}");
        const auto degrees = read_degree_sequence_table(R"({"by_degseq":{"7,6,6,4":)" + entry + "}}");
        if (*c.error == 0) {
            EXPECT_TRUE(kinds && degrees) << c.node;
            continue;
        }
        ASSERT_FALSE(kinds) << c.node;
        EXPECT_EQ(kinds.error(), c.error);
        EXPECT_FALSE(degrees) << c.node;
    }
}

TEST(LayoutTables, ARepeatedDegreeSequenceMemberIsRefused) {
    const auto twice = read_degree_sequence_table(
        R"({"by_degseq":{"7,6,6,4":{"grids":[[3,3]]}},"meta":{},"by_degseq":{"7,6,6,4":{"grids":[[4,2]]}}})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "度序列表的 by_degseq 出现不止一次");
    // Repeats elsewhere are not the reader's concern: the unread members
    // may repeat, and one table read as usual.
    const auto once = read_degree_sequence_table(
        R"({"meta":{"版本":"a","版本":"b"},"by_degseq":{"7,6,6,4":{"grids":[[3,3]]}},"by_kind":{},"by_kind":{}})");
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(*once->at("7,6,6,4").grids, (std::vector<Grid>{{3, 3}}));
}

// Every shipped entry reads, has the documented shape and, drawn as the
// lookup draws it, passes the guard.
TEST(LayoutTables, ShippedEntriesAreWellFormedAndPassTheGuard) {
    const LayoutTables& t = shipped_layout_tables();
    ASSERT_FALSE(t.index.empty());
    for (const auto& [key, entry] : t.index) {
        const size_t n = std::stoul(key.substr(0, key.find(':')));
        EXPECT_EQ(key.size() - key.find(':') - 1, n * (n - 1) / 2) << key;
        // A graph without a passing fixed placement ships unusable and takes the full search.
        if (!entry.ok) {
            EXPECT_TRUE(entry.layout.empty()) << key;
            continue;
        }
        if (n == 1) continue;
        ASSERT_EQ(entry.layout.size(), n) << key;
        std::vector<EdgePair> edges;
        for (const auto& [a, b] : entry.edges) edges.push_back({static_cast<size_t>(a), static_cast<size_t>(b)});
        EXPECT_EQ(canonical_graph_key(n, edges), key);
        std::vector<Point> centres;
        std::vector<Box> boxes;
        std::set<Grid> used;
        for (size_t v = 0; v < n; ++v) {
            const Grid cell = entry.layout.at("V" + std::to_string(v));
            EXPECT_TRUE(cell.first < entry.grid.first && cell.second < entry.grid.second) << key;
            EXPECT_TRUE(used.insert(cell).second) << key;
            boxes.push_back({cell.second * 340.0, cell.first * 200.0, 140, 48});
            centres.push_back({cell.second * 340.0 + 70, cell.first * 200.0 + 24});
        }
        auto refined = refine_layout(centres, boxes, edges, NodeSize{140, 48, false}, 1);
        ASSERT_TRUE(refined) << key;
        EXPECT_TRUE(check_relation_layout(boxes, refined->routes, 140, 48).passed) << key;
        EXPECT_EQ(refined->score.crossings, entry.cross) << key;
        EXPECT_EQ(refined->score.bends, entry.bends) << key;
    }
    // 5×2, 4×3, 4×2 or 3×3 columns by rows; a Grid is rows first.
    const std::set<Grid> allowed{{2, 5}, {3, 4}, {2, 4}, {3, 3}};
    for (const auto& [key, entry] : t.by_degseq) {
        int n = 0, hi = 0, m = 0, span = 0;
        ASSERT_EQ(std::sscanf(key.c_str(), "%d,%d,%d,%d", &n, &hi, &m, &span), 4) << key;
        EXPECT_TRUE(n >= 7 && n <= 9 && m <= 12 && span <= 4) << key;
        ASSERT_TRUE(entry.grids) << key;
        EXPECT_TRUE(entry.grids->size() == 1 || entry.grids->size() == 2) << key;
        for (Grid g : *entry.grids) {
            EXPECT_TRUE(allowed.contains(g)) << key;
            EXPECT_GE(g.first * g.second, n) << key;
        }
        EXPECT_EQ(entry.tall, false);
        EXPECT_EQ(entry.node, std::make_pair(140.0, 48.0));
        EXPECT_EQ(entry.restarts, 12u);
        EXPECT_EQ(entry.fine, 2u);
    }
}

TEST(LayoutTables, TheBuilderReproducesTheShippedDocuments) {
    const auto shipped = shipped_layout_documents();
    const auto built = build_relation_layout_tables();
    ASSERT_EQ(built.size(), 3u);
    for (const auto& [name, text] : built) {
        const auto it = std::find_if(shipped.begin(), shipped.end(), [&](const auto& s) { return s.first == name; });
        ASSERT_NE(it, shipped.end()) << name;
        EXPECT_TRUE(it->second == text) << name << " differs: run relation-layout-tables src/documents/legal_relation/tables";
    }
}

}  // namespace
}  // namespace qm::legal_relation
