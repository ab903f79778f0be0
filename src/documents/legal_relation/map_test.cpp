/*
 * Pins the behaviour of the map parser, the count limits and the result's JSON form, comparing
 * refusal texts in full. Inputs come either from JSON literals, read by the core parser, or from a
 * generator that builds valid maps of a given size. A change to a message, to the order of checks
 * or to the order of output keys shows up here.
 */
#include "documents/legal_relation/map.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"

namespace qm::legal_relation {
namespace {

// Dereferences the parse result unchecked, so every literal passed in must be valid JSON.
Json parse(std::string_view text) { return *core::parse_json(text); }

TEST(RelationMapParse, RefusalsCarryTheirTexts) {
    struct Case {
        const char* map;
        const char* reason;
    };
    // Several rows also fix which check wins. The repeated-id row holds an a→a edge, yet the id
    // error comes first. The opposite-pair row lists b before a, but the message starts with 甲
    // because "a" is the smaller id. The last row has two late problems, joined in one text.
    const Case cases[] = {
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b"}],"edges":[]})", "关系图有问题：主体缺 id 或 name"},
        {R"({"nodes":[{"id":"a","name":"甲","kind":"Subject"},{"id":"b","name":"乙"}],"edges":[["a","b","租赁"]]})",
         "关系图有问题：a 的 kind 只能是 主体 / 客体（收到 Subject）"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"a","name":"乙"}],"edges":[["a","a","x"]]})", "关系图有问题：主体 id 有重复"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"}],"edges":[{"from":"a","to":"b"}]})",
         "关系图有问题：第 1 条关系缺 from / to / label（关系名照录原文，不能空着）"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"}],"edges":[["a","b","x"],["a","c","y"]]})",
         "关系图有问题：第 2 条关系的 a→c 不是已列主体"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"}],"edges":[["a","b","x","点线"]]})",
         "关系图有问题：第 1 条关系的 line 只能是 实线 / 虚线"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"}],"edges":[["a","b","x"],["b","b","自付"]]})",
         "「自付」起止是同一个模块，关系图画不出指向自己的线；改成指向对应的客体（合同、款项、股权）"},
        {R"({"nodes":[{"id":"b","name":"乙"},{"id":"a","name":"甲"}],"edges":[["b","a","x"],["a","b","y"]]})",
         "关系图有问题：「甲」与「乙」之间有方向相反的两条线，会叠在一起画不出来"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"}]})", "关系图有问题：这些模块没有任何连线：甲、乙"},
        {R"({"nodes":[{"id":"a","name":"甲"},{"id":"b","name":"乙"},{"id":"c","name":"丙"}],"edges":[["a","b","x"],["b","a","y"]]})",
         "关系图有问题：「甲」与「乙」之间有方向相反的两条线，会叠在一起画不出来；这些模块没有任何连线：丙"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_relation_map(parse(c.map));
        // Stops the test on an accepted map, since error() may not be read when a value is
        // present.
        ASSERT_FALSE(parsed) << c.map;
        EXPECT_EQ(parsed.error(), c.reason);
    }
}

TEST(RelationMapParse, ArrayAndObjectEdgesMergeAndKindsDefault) {
    auto map = parse_relation_map(parse(R"({"title":"租赁","subtitle":"","nodes":[
        {"id":"A","name":"甲","kind":"S","note":""},{"id":"B","name":"乙","kind":"O"},{"id":"C","name":"丙"}],
        "edges":[["A","B","租赁"],{"from":"A","to":"B","label":"借款","line":"虚线"},["B","C","交付",""],7]})"));
    // The stray 7 is an edge with no keys.
    ASSERT_FALSE(map);
    // The first three edges are good, so the stray entry is the sole error and is numbered 4.
    EXPECT_EQ(map.error(), "关系图有问题：第 4 条关系缺 from / to / label（关系名照录原文，不能空着）");

    // The same map without the stray entry; C now has an empty kind, which must default just as a
    // missing one does.
    map = parse_relation_map(parse(R"({"title":"租赁","subtitle":"","nodes":[
        {"id":"A","name":"甲","kind":"S","note":""},{"id":"B","name":"乙","kind":"O"},{"id":"C","name":"丙","kind":""}],
        "edges":[["A","B","租赁"],{"from":"A","to":"B","label":"借款","line":"虚线"},["B","C","交付",""]]})"));
    ASSERT_TRUE(map) << map.error();
    ASSERT_EQ(map->edges.size(), 2u);
    // Three listed edges become two: both A→B entries merge, and the first one's solid line wins
    // over the second's dashed one. The B→C edge gets its solid line from an empty string.
    EXPECT_EQ(map->edges[0].label, "租赁；借款");
    EXPECT_EQ(map->edges[0].line, "实线");
    EXPECT_EQ(map->edges[1].line, "实线");
    EXPECT_EQ(map->nodes[0].kind, "主体");
    EXPECT_EQ(map->nodes[1].kind, "客体");
    EXPECT_EQ(map->nodes[2].kind, "主体");
    // An empty note stays present, while the empty subtitle below becomes absent.
    EXPECT_EQ(map->nodes[0].note, std::optional<std::string>(""));
    EXPECT_FALSE(map->nodes[1].note);
    EXPECT_EQ(map->title, "租赁");
    EXPECT_FALSE(map->subtitle);
}

// Pairs run with i < j and no pair repeats, so the map has no self-loops, opposite edges or
// merges. Node n0 is joined to all others first: chain(9, 12) makes 8 edges from n0 and 4 from n1.
// Ask for at least modules - 1 relations, or the parser refuses the unconnected modules; beyond
// modules * (modules - 1) / 2 the pairs run out.
Json chain(size_t modules, size_t relations) {
    Json nodes = Json::array(), edges = Json::array();
    for (size_t i = 0; i < modules; ++i) nodes.push_back(Json{{"id", "n" + std::to_string(i)}, {"name", "主体" + std::to_string(i)}});
    size_t made = 0;
    for (size_t i = 0; i < modules && made < relations; ++i)
        for (size_t j = i + 1; j < modules && made < relations; ++j, ++made)
            edges.push_back(Json::array({"n" + std::to_string(i), "n" + std::to_string(j), "关系"}));
    return Json{{"nodes", nodes}, {"edges", edges}};
}

TEST(RelationMapCounts, TwoToNineModulesAndTwelveRelations) {
    struct Case {
        Json map;
        std::optional<std::string> refusal;
    };
    // Each map must parse, including the plain string, which reads as zero modules. The 10-module
    // row breaks both limits and expects the module text.
    const Case cases[] = {
        {Json("不是对象"), "模块 0 个，少于 2 个，画不成法律关系图。"},
        {Json::object(), "模块 0 个，少于 2 个，画不成法律关系图。"},
        {chain(9, 12), std::nullopt},
        {chain(9, 13), "关系 13 条，超过 12 条。请先精简到 12 条以内。"},
        {chain(10, 13), "模块 10 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。"},
        {chain(2, 1), std::nullopt},
    };
    for (const Case& c : cases) {
        auto map = parse_relation_map(c.map);
        ASSERT_TRUE(map) << map.error();
        EXPECT_EQ(check_relation_map_counts(*map), c.refusal) << core::to_json_text(c.map);
    }
}

// Compares serialized text because comparing parsed values might not notice a change in key order.
TEST(RelationRenderResult, KeysInOrderAndNullsWhenRefused) {
    EXPECT_EQ(core::to_json_text(RelationRenderResult::refused("x").to_json()),
              R"({"ok":false,"svg":"","reason":"x","warnings":[],"grid":null,"crossings":null,"bends":null})");
}

}  // namespace
}  // namespace qm::legal_relation
