/*
 * Exercises the rendering of relation maps at two levels: direct calls with a layout cache owned
 * by the test, and the command run over a renderer of the test's own. Small builders make the
 * input maps, and the pictures are checked by drawing them to pixels or by searching the SVG text.
 * Two negative outcomes are kept apart: a bad call yields an error, while a map that can't be
 * drawn yields a normal answer with ok false and a reason. Further tests cover the cache, reuse of
 * a layout across styles, and what happens to the lock when a render throws or two renders run
 * together.
 */
#include <cairo.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <thread>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "documents/legal_relation/commands.h"
#include "documents/legal_relation/guard.h"
#include "documents/legal_relation/render.h"
#include "documents/legal_relation/table_builder.h"

namespace qm::legal_relation {
namespace {

// The picture decodes and draws something besides the background.
bool rasterises(const std::string& svg) {
    // GLib requires the error pointer to start null; it is filled only when a call fails, and the
    // caller then frees it.
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
    if (!handle) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    gdouble w = 0, h = 0;
    // Without a size in pixels, or with one below a pixel, there is no surface to draw on, so the
    // answer is false with no failure recorded here.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) || w < 1 || h < 1) {
        g_object_unref(handle);
        return false;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, w, h};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
    // A failed draw does not return early, so the cairo objects and the handle below are still
    // released.
    if (!drawn) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    // Cairo may hold back drawing, so the surface must be flushed before its bytes are read
    // directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    size_t inked = 0;
    for (int y = 0; y < static_cast<int>(h); ++y)
        for (int x = 0; x < static_cast<int>(w); ++x) {
            // Rows are stride bytes apart, which may be more than 4 * width. On a little-endian
            // machine a pixel's bytes are blue, green, red, alpha.
            const unsigned char* p = data + y * stride + x * 4;
            // The alpha test comes first because an untouched pixel is all zeros and would
            // otherwise pass for black ink. A pale background with all channels at 200 or more is
            // not counted either.
            if (p[3] > 0 && (p[0] < 200 || p[1] < 200 || p[2] < 200)) ++inked;
        }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    // More than 100 dark pixels are needed, so a few stray ones do not pass for a picture.
    return drawn && inked > 100;
}

Json node(std::string id, std::string name, std::string kind = "主体") {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"kind", std::move(kind)}};
}
// This is the array form of a relation, with the label at index 2. Relations may also be objects
// with from, to and label, as the merging tests use.
Json edge(std::string from, std::string to, std::string label) { return Json::array({std::move(from), std::move(to), std::move(label)}); }

Json two_module_map() {
    return Json{{"title", "租赁关系"}, {"nodes", Json::array({node("a", "出租人"), node("b", "承租人")})}, {"edges", Json::array({edge("a", "b", "租赁")})}};
}

// Maps that show the kinds of layout: a fixed placement, a triangle, a star
// of seven (degree-sequence table), nine modules with twelve relations
// (structure table) and a tall map.
std::vector<Json> telling_maps() {
    // Other tests pick maps by position: index 2 is the star, index 3 the nine modules, and back()
    // the tall map. Keep that order when adding a map.
    std::vector<Json> maps{two_module_map()};
    maps.push_back(Json{{"title", "借款担保"},
                        {"subtitle", "三方"},
                        {"nodes", Json::array({node("lender", "出借人"), node("borrower", "借款人"), node("guarantor", "保证人")})},
                        {"edges", Json::array({edge("lender", "borrower", "借款"), edge("guarantor", "lender", "保证"),
                                               edge("guarantor", "borrower", "追偿")})}});
    Json star_nodes = Json::array({node("hub", "发包人")}), star_edges = Json::array();
    // Six spokes from one hub make seven modules, each spoke joined only to the hub.
    for (int i = 1; i <= 6; ++i) {
        star_nodes.push_back(node("s" + std::to_string(i), "分包人" + std::to_string(i), "客体"));
        star_edges.push_back(edge("hub", "s" + std::to_string(i), "分包合同"));
    }
    maps.push_back(Json{{"title", "工程分包"}, {"nodes", star_nodes}, {"edges", star_edges}});
    Json nine_nodes = Json::array(), nine_edges = Json::array();
    for (int i = 0; i < 9; ++i) nine_nodes.push_back(node("m" + std::to_string(i), "当事人" + std::to_string(i), i % 3 ? "主体" : "客体"));
    // Eight links chain 0 to 8 and four more pairs close loops, giving twelve relations, the
    // largest number accepted. Each pair runs from the lower to the higher index, so no two
    // relations oppose each other.
    const int pairs[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {0, 4}, {1, 5}, {2, 6}, {0, 8}};
    for (const auto& p : pairs) nine_edges.push_back(edge("m" + std::to_string(p[0]), "m" + std::to_string(p[1]), "关系"));
    maps.push_back(Json{{"title", "九方关系"}, {"nodes", nine_nodes}, {"edges", nine_edges}});
    // The long name together with a note is what makes this map tall; the second module is short,
    // so one such module is enough.
    maps.push_back(Json{{"nodes", Json::array({Json{{"id", "a"}, {"name", "某某实业发展有限公司北京分公司"}, {"note", "原告"}}, node("b", "被告")})},
                        {"edges", Json::array({edge("a", "b", "买卖合同")})}});
    return maps;
}

// The three styles of a map share one cache, so the later two can reuse the layout of the first.
// The layout is then computed again without a cache, and its boxes and routes go through the guard
// directly.
TEST(RelationRender, TellingMapsDrawInEveryStyleAndPassTheGuard) {
    for (const Json& map : telling_maps()) {
        LayoutCache cache;
        for (std::string_view style : {"松石风", "白描", "听澜风"}) {
            auto result = render_legal_relation(map, style, {}, {}, cache);
            ASSERT_TRUE(result) << result.error();
            ASSERT_TRUE(result->ok) << result->reason.value_or("");
            EXPECT_TRUE(rasterises(result->svg)) << style << core::to_json_text(map);
        }
        auto parsed = parse_relation_map(map);
        ASSERT_TRUE(parsed);
        std::vector<EdgePair> edges;
        // Relations are handed on as pairs of module indices, not ids, in the order of the parsed
        // map.
        for (const RelationEdge& e : parsed->edges) edges.push_back({e.from, e.to});
        std::vector<std::string> kinds;
        for (const RelationNode& n : parsed->nodes) kinds.push_back(n.kind);
        auto layout = layout_relation_map(*parsed, edges, kinds, needs_tall_modules(*parsed));
        ASSERT_TRUE(layout) << layout.error();
        const GuardReport report = check_relation_layout(layout->boxes, layout->routes, layout->node_width, layout->node_height);
        // A report that begins with the G6 crossing text is accepted beside the full pass, because
        // crossings alone still leave passed true.
        EXPECT_TRUE(report.text == "13 条判据全部通过" || report.text.starts_with("G6 横断交叉")) << report.text;
        EXPECT_TRUE(report.passed);
        EXPECT_TRUE(layout->passed);
    }
}

// Two modules fit one row of two columns with a straight line between them. The tall map shows up
// as boxes 78 high, where the ordinary height is 48, and as the closing [1] of its key.
TEST(RelationRender, TwoModulesAndTheTallMap) {
    LayoutCache cache;
    auto two = render_legal_relation(two_module_map(), "松石风", {}, {}, cache);
    ASSERT_TRUE(two && two->ok);
    EXPECT_EQ(two->grid, std::make_pair(2u, 1u));
    EXPECT_EQ(two->crossings, 0u);
    EXPECT_EQ(two->bends, 0u);
    EXPECT_TRUE(two->warnings.empty());
    auto tall = render_legal_relation(telling_maps().back(), "松石风", {}, {}, cache);
    ASSERT_TRUE(tall && tall->ok);
    EXPECT_NE(tall->svg.find("width=\"140\" height=\"78\""), std::string::npos);
    // The key names modules by id but relations by position, so a to b becomes 0>1.
    EXPECT_EQ(relation_layout_key(*parse_relation_map(telling_maps().back()), true), "[a,b][0>1][1]");
}

TEST(RelationRender, CallErrors) {
    // The second relation has the same ends and direction as the first, so the two merge into one
    // with joined labels. Only index 0 is left, which is why emphasising relation 1 is out of
    // range below.
    Json merged = two_module_map();
    merged["edges"].push_back(Json{{"from", "a"}, {"to", "b"}, {"label", "借款"}});
    struct Case {
        std::string style;
        std::vector<std::string> nodes;
        std::vector<uint64_t> edges;
        std::string error;
    };
    // The fourth case fixes the order of the checks. One module and relation 0 given twice make
    // three emphases, so repeats count, and the total is refused before the unknown id x is looked
    // up.
    const std::vector<Case> cases = {
        {"松烟风", {}, {}, "风格只能是 松石风 / 白描 / 听澜风，收到 松烟风"},
        {"白描", {}, {0}, "白描不提供强调选项，却带了强调；请改用松石风或清空强调"},
        {"听澜风", {"a"}, {}, "听澜风不提供强调选项，却带了强调；请改用松石风或清空强调"},
        {"松石风", {"x"}, {0, 0}, "重点至多两处（主体与关系合计）"},
        {"松石风", {"a", "x"}, {}, "重点主体「x」不在 nodes 里"},
        {"松石风", {}, {1}, "重点关系编号 1 越界"},
    };
    for (const Case& c : cases) {
        LayoutCache cache;
        auto r = render_legal_relation(merged, c.style, c.nodes, c.edges, cache);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        // A call that ends in an error must leave no layout behind in the cache.
        EXPECT_EQ(cache.size(), 0u);
    }
    LayoutCache cache;
    // One module plus one relation is exactly the permitted two emphases.
    auto ok = render_legal_relation(merged, "松石风", {"a"}, {0}, cache);
    ASSERT_TRUE(ok && ok->ok);
    EXPECT_NE(ok->svg.find("租赁；借款"), std::string::npos);
    EXPECT_NE(ok->svg.find("data-emph=\"1\""), std::string::npos);
}

// The second render can reuse the stored layout while the third starts from an empty cache, so
// equal SVG text shows that neither the search nor the reuse changes the picture.
TEST(RelationRender, DeterministicAndCachedByStructure) {
    LayoutCache cache;
    const Json map = telling_maps()[3];
    auto first = render_legal_relation(map, "松石风", {}, {}, cache);
    auto second = render_legal_relation(map, "松石风", {}, {}, cache);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->svg, second->svg);
    LayoutCache fresh;
    auto third = render_legal_relation(map, "松石风", {}, {}, fresh);
    EXPECT_EQ(first->svg, third->svg);

    // New labels, a new module name and another style leave the ids and the relation pairs alone,
    // so the structure key is the same and no second entry appears.
    Json relabelled = map;
    for (Json& e : relabelled["edges"]) e[2] = "另一种关系";
    relabelled["nodes"][0]["name"] = "改名";
    auto again = render_legal_relation(relabelled, "听澜风", {}, {}, cache);
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(again->grid, first->grid);
    EXPECT_EQ(again->crossings, first->crossings);
    EXPECT_EQ(again->bends, first->bends);
    EXPECT_EQ(cache.size(), 1u);
}

// Module boxes keep their width whatever a table entry says: the centres
// the search and the writer use sit at left + 70.
TEST(RelationRender, ModuleWidthDoesNotFollowTheTableEntry) {
    // Five modules in a row with four relations form the shape stored under the key 链:5.
    Json nodes = Json::array(), edges = Json::array();
    for (int i = 0; i < 5; ++i) nodes.push_back(node("n" + std::to_string(i), "主体" + std::to_string(i)));
    for (int i = 0; i + 1 < 5; ++i) edges.push_back(edge("n" + std::to_string(i), "n" + std::to_string(i + 1), "借款"));
    auto parsed = parse_relation_map(Json{{"title", "借款链"}, {"nodes", nodes}, {"edges", edges}});
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<EdgePair> pairs;
    for (const RelationEdge& e : parsed->edges) pairs.push_back({e.from, e.to});
    // Only the shape-kind table is filled and the others stay empty, so the plan comes from the
    // entry altered here.
    LayoutTables tables;
    tables.by_kind = *read_shape_kind_table(build_shape_kind_table());
    tables.by_kind.at("链:5").node = std::make_pair(200.0, 48.0);
    // This confirms that the plan really carries the width of 200. Without it, the checks for 140
    // below could pass merely because the entry was never used.
    ASSERT_EQ(lookup_layout_plan(5, pairs, tables).node.first, 200);
    auto layout = layout_relation_map(*parsed, pairs, std::vector<std::string>(5, "主体"), false, tables);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->node_width, 140);
    for (const Box& b : layout->boxes) EXPECT_EQ(b.width, 140);
}

TEST(RelationRender, AFailingLayoutIsDrawnWithTheWarning) {
    const Json map = two_module_map();
    auto parsed = parse_relation_map(map);
    LayoutCache cache;
    // The failing layout is built by hand and planted in the cache, so the render takes it from
    // there instead of searching for one.
    RelationLayout bad;
    bad.boxes = {{0, 0, 140, 48}, {0, 200, 140, 48}};
    // From (70,48) to (100,200) both coordinates change, by 30 and 152, so the segment is neither
    // vertical nor horizontal.
    bad.routes = {{{70, 48}, {100, 200}}};  // a diagonal
    bad.rows = 2;
    // The flag comes from the guard itself, so the test stops at the next line if the guard ever
    // accepts this route.
    bad.passed = check_relation_layout(bad.boxes, bad.routes, 140, 48).passed;
    ASSERT_FALSE(bad.passed);
    // The key must match the one the render builds, including the false for a map that is not
    // tall; otherwise the planted layout is missed and no warning appears.
    cache.put(relation_layout_key(*parsed, false), bad);
    auto drawn = render_legal_relation(map, "松石风", {}, {}, cache);
    ASSERT_TRUE(drawn && drawn->ok);
    ASSERT_FALSE(drawn->warnings.empty());
    EXPECT_EQ(drawn->warnings[0], "候选网格都有判据未过，已取指标最好的一个");
    EXPECT_TRUE(rasterises(drawn->svg));
}

TEST(LayoutCache, ThirtyThirdEntryEmptiesIt) {
    LayoutCache cache;
    RelationLayout l;
    // Thirty-two entries fit. The next one clears the whole cache before it is stored, so k32 is
    // alone afterwards; the oldest entry is not simply replaced.
    for (int i = 0; i < 32; ++i) cache.put("k" + std::to_string(i), l);
    EXPECT_EQ(cache.size(), 32u);
    EXPECT_TRUE(cache.get("k0"));
    cache.put("k32", l);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.get("k0"));
    EXPECT_TRUE(cache.get("k32"));
}

// ---------------------------------------------------------------------------
// The command

commands::CommandAnswer call(const commands::CommandTable& table, Json args) {
    // The managed state is new for each call, so what carries over between calls lives in the
    // renderer registered with the table.
    commands::ManagedState state;
    commands::CommandRequest request{"render_legal_relation_v5", commands::CommandPayload::json(std::move(args)), {}};
    return commands::call_command(table, state, std::move(request));
}

// The defaults give a valid call without emphasis, so a test spells out only the argument it is
// about.
Json args(Json map, std::string style = "松石风", Json nodes = Json::array(), Json edges = Json::array()) {
    return Json{{"map", std::move(map)}, {"visualMode", std::move(style)}, {"emphasisNodes", std::move(nodes)}, {"emphasisEdges", std::move(edges)}};
}

TEST(RenderCommand, AnswersRefusalsAndErrors) {
    // A renderer of its own keeps this test away from the shared one. It is declared before the
    // table, which holds a pointer to it, and so is destroyed after it.
    RelationRenderer renderer;
    commands::CommandTable table;
    register_legal_relation_commands(table, &renderer);

    auto ok = call(table, args(two_module_map()));
    ASSERT_TRUE(ok.ok()) << ok.body();
    EXPECT_EQ((*ok.json())["ok"], true);
    EXPECT_EQ((*ok.json())["grid"], Json::array({2, 1}));
    EXPECT_TRUE((*ok.json())["reason"].is_null());

    // Ten connected modules, and nine with thirteen relations.
    Json ten = Json::array(), chain = Json::array();
    // Module n0 is joined to the other nine, so none is unconnected and the number of modules is
    // the only ground for refusal.
    for (int i = 0; i < 10; ++i) ten.push_back(node("n" + std::to_string(i), "主体" + std::to_string(i)));
    for (int i = 1; i < 10; ++i) chain.push_back(edge("n0", "n" + std::to_string(i), "x"));
    Json nine = ten;
    nine.erase(9);
    Json thirteen = Json::array();
    // The counter made runs across both loops: a = 0 gives eight pairs and a = 1 gives five more,
    // 2 to 6, which makes thirteen. The first eight already connect all nine modules, so only the
    // number of relations is refused.
    for (int a = 0, made = 0; a < 9 && made < 13; ++a)
        for (int b = a + 1; b < 9 && made < 13; ++b, ++made) thirteen.push_back(edge("n" + std::to_string(a), "n" + std::to_string(b), "x"));
    struct Case {
        Json map;
        std::string reason;
    };
    const std::vector<Case> cases = {
        // One module can have no relation, so the parse refuses it first.
        {Json{{"nodes", Json::array({node("a", "甲")})}}, "关系图有问题：这些模块没有任何连线：甲"},
        {Json{{"nodes", Json::array()}}, "模块 0 个，少于 2 个，画不成法律关系图。"},
        {Json{{"nodes", ten}, {"edges", chain}},
         "模块 10 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。"},
        {Json{{"nodes", nine}, {"edges", thirteen}}, "关系 13 条，超过 12 条。请先精简到 12 条以内。"},
        {Json{{"nodes", Json::array({node("a", "甲"), node("b", "乙")})}, {"edges", Json::array({edge("a", "b", "x"), edge("b", "a", "y")})}},
         "关系图有问题：「甲」与「乙」之间有方向相反的两条线，会叠在一起画不出来"},
        {Json{{"nodes", Json::array({node("a", "甲"), node("b", "乙")})}, {"edges", Json::array({edge("a", "b", "x"), edge("a", "a", "自己")})}},
         "「自己」起止是同一个模块，关系图画不出指向自己的线；改成指向对应的客体（合同、款项、股权）"},
        {Json{{"nodes", Json::array({node("a", "甲"), node("b", "乙"), node("c", "丙")})}, {"edges", Json::array({edge("a", "b", "x")})}},
         "关系图有问题：这些模块没有任何连线：丙"},
        {Json{{"nodes", Json::array({node("a", "甲", "Subject"), node("b", "乙")})}, {"edges", Json::array({edge("a", "b", "x")})}},
         "关系图有问题：a 的 kind 只能是 主体 / 客体（收到 Subject）"},
    };
    for (const Case& c : cases) {
        auto answer = call(table, args(c.map));
        ASSERT_TRUE(answer.ok()) << answer.body();
        // Comparing the serialised text pins the entire answer, so an extra or missing key fails
        // as well. The grid and both counts must be null, not zero.
        EXPECT_EQ(core::to_json_text(*answer.json()),
                  core::to_json_text(Json{{"ok", false}, {"svg", ""}, {"reason", c.reason}, {"warnings", Json::array()},
                                          {"grid", nullptr}, {"crossings", nullptr}, {"bends", nullptr}}));
    }

    Json merged = two_module_map();
    merged["edges"].push_back(Json{{"from", "a"}, {"to", "b"}, {"label", "借款"}});
    auto joined = call(table, args(merged));
    ASSERT_TRUE(joined.ok());
    EXPECT_NE((*joined.json())["svg"].get<std::string>().find("租赁；借款"), std::string::npos);

    struct Err {
        Json args;
        std::string text;
    };
    // The empty emphasis list must still be sent; leaving the key out is an error of the call.
    Json missing = args(two_module_map());
    missing.erase("emphasisEdges");
    const std::vector<Err> errors = {
        {args(two_module_map(), "松烟风"), "风格只能是 松石风 / 白描 / 听澜风，收到 松烟风"},
        {args(two_module_map(), "白描", Json::array({"a"})), "白描不提供强调选项，却带了强调；请改用松石风或清空强调"},
        {args(two_module_map(), "松石风", Json::array({"a", "b"}), Json::array({0})), "重点至多两处（主体与关系合计）"},
        {args(two_module_map(), "松石风", Json::array({"zz"})), "重点主体「zz」不在 nodes 里"},
        {args(merged, "松石风", Json::array(), Json::array({1})), "重点关系编号 1 越界"},
        {missing, "invalid args `emphasisEdges` for command `render_legal_relation_v5`: command render_legal_relation_v5 missing required key emphasisEdges"},
    };
    for (const Err& e : errors) {
        auto answer = call(table, e.args);
        ASSERT_FALSE(answer.ok()) << e.text;
        EXPECT_EQ(answer.error()->text(), e.text);
    }
    // An emphasis index is unsigned, so -1 is refused while the arguments are decoded, before any
    // range check. Only the start of the message is pinned.
    auto bad_type = call(table, args(two_module_map(), "松石风", Json::array(), Json::array({-1})));
    ASSERT_FALSE(bad_type.ok());
    EXPECT_TRUE(bad_type.error()->text().starts_with("invalid args `emphasisEdges` for command `render_legal_relation_v5`"));
}

TEST(RenderCommand, ARenderThatDiesHoldingTheLockLeavesItUnusable) {
    RelationRenderer renderer;
    commands::CommandTable table;
    register_legal_relation_commands(table, &renderer);
    // The hook runs after the render but with the lock still held, so the exception leaves the
    // lock unusable. The command turns that exception into an error answer.
    renderer.set_fault_hook([] { throw std::runtime_error("模拟渲染中断"); });
    auto died = call(table, args(two_module_map()));
    ASSERT_FALSE(died.ok());
    EXPECT_TRUE(died.error()->text().starts_with("渲染任务失败：")) << died.error()->text();
    // With the hook gone, the errors that follow can only come from the lock. Asking twice shows
    // that reporting the state does not reset it.
    renderer.set_fault_hook({});
    for (int i = 0; i < 2; ++i) {
        auto after = call(table, args(two_module_map()));
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error()->text(), "布局缓存锁不可用");
    }
}

TEST(RenderCommand, ConcurrentRendersBothSucceedAndShareTheLayout) {
    RelationRenderer renderer;
    commands::CommandTable table;
    register_legal_relation_commands(table, &renderer);
    const Json map = telling_maps()[2];
    // Each answer is written by one thread and read only after both joins, so the answers need no
    // lock of their own.
    commands::CommandAnswer a, b;
    std::thread first([&] { a = call(table, args(map)); });
    std::thread second([&] { b = call(table, args(map, "听澜风")); });
    first.join();
    second.join();
    ASSERT_TRUE(a.ok()) << a.body();
    ASSERT_TRUE(b.ok()) << b.body();
    EXPECT_EQ((*a.json())["ok"], true);
    EXPECT_EQ((*b.json())["ok"], true);
    EXPECT_EQ((*a.json())["grid"], (*b.json())["grid"]);
    // The styles differ but the structure is the same, so whichever render gets the lock second
    // finds the stored layout and the cache holds a single entry.
    EXPECT_EQ(renderer.cached_layouts(), 1u);
}

}  // namespace
}  // namespace qm::legal_relation
