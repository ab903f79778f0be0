#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "documents/legal_relation/grid_layout.h"
#include "documents/legal_relation/ports.h"
#include "documents/legal_relation/refine.h"
#include "documents/legal_relation/routing.h"

namespace qm::legal_relation {
namespace {

TEST(LayoutRandom, ReproducesTheReferenceSequence) {
    LayoutRandom r = LayoutRandom::from_seed(20260915);
    EXPECT_EQ(r.next_u32(), 2754466639u);

    LayoutRandom s = LayoutRandom::from_seed(20260915);
    std::vector<int> ten(10), twelve(12);
    std::iota(ten.begin(), ten.end(), 0);
    std::iota(twelve.begin(), twelve.end(), 0);
    s.shuffle(ten);
    EXPECT_EQ(ten, (std::vector<int>{5, 4, 8, 7, 6, 2, 0, 3, 1, 9}));
    // The second shuffle continues the same sequence.
    s.shuffle(twelve);
    EXPECT_EQ(twelve, (std::vector<int>{4, 6, 3, 9, 5, 1, 10, 11, 0, 2, 7, 8}));

    // below(1) draws once; below(2) is the top bit of one draw.
    LayoutRandom a = LayoutRandom::from_seed(7), b = LayoutRandom::from_seed(7);
    EXPECT_EQ(a.below(1), 0u);
    b.next_u32();
    EXPECT_EQ(a.next_u32(), b.next_u32());
    LayoutRandom c = LayoutRandom::from_seed(7), d = LayoutRandom::from_seed(7);
    // below(2) reads the top two bits of each draw until they are below 2.
    uint32_t expected = 2;
    while (expected >= 2) expected = d.next_u32() >> 30;
    EXPECT_EQ(c.below(2), expected);
    std::vector<int> one{1};
    c.shuffle(one);
    EXPECT_EQ(c.next_u32(), d.next_u32());
}

TEST(GridLayoutScore, ConnectorSideAndKindCosts) {
    const std::vector<std::string> two(2, "主体"), mixed{"主体", "客体"};
    struct Case {
        std::vector<Cell> cells;
        std::vector<std::string> kinds;
        double score;
    };
    const std::vector<Case> cases = {
        {{{0, 0}, {0, 2}}, mixed, 2.5},
        {{{0, 0}, {1, 1}}, mixed, 1.0},
        {{{0, 0}, {0, 3}}, mixed, 3.5},
        {{{0, 0}, {1, 2}}, mixed, 2.0},
        {{{0, 0}, {1, 1}}, two, 3.0},
        {{{0, 0}, {0, 1}}, two, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(grid_layout_score(c.cells, c.kinds, {{0, 1}}), c.score);
    // Three connectors on the right side of (1,0): 1.0 + 0 + 1.0 + 2.5.
    const std::vector<std::string> kinds{"主体", "客体", "客体", "客体"};
    const std::vector<std::string> distinct{"a", "b", "c", "d"};
    EXPECT_DOUBLE_EQ(grid_layout_score({{1, 0}, {0, 1}, {1, 1}, {2, 1}}, distinct, {{0, 1}, {0, 2}, {0, 3}}), 4.5);
    (void)kinds;
}

TEST(GridLayoutSearch, StarOnThreeByThree) {
    const std::vector<std::string> kinds{"主体", "客体", "客体", "客体", "客体"};
    const std::vector<EdgePair> edges{{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    EXPECT_DOUBLE_EQ(grid_layout_score({{1, 1}, {0, 1}, {1, 0}, {1, 2}, {2, 1}}, kinds, edges), 12.0);
    EXPECT_DOUBLE_EQ(search_grid_layout(kinds, edges, 3, 3, 1, 30, kLayoutSeed).score, 10.5);
    const GridPlacement best = search_grid_layout(kinds, edges, 3, 3, 12, 30, kLayoutSeed);
    EXPECT_DOUBLE_EQ(best.score, 9.0);
    EXPECT_EQ(best.cells, (std::vector<Cell>{{1, 1}, {1, 0}, {0, 0}, {2, 1}, {0, 1}}));
    const GridPlacement again = search_grid_layout(kinds, edges, 3, 3, 12, 30, kLayoutSeed);
    EXPECT_EQ(again.cells, best.cells);
    // A grid of exactly n cells uses every cell.
    const GridPlacement full = search_grid_layout({"a", "b", "c", "d"}, {{0, 1}, {1, 2}, {2, 3}}, 2, 2, 12, 30, kLayoutSeed);
    std::vector<Cell> used = full.cells;
    std::sort(used.begin(), used.end());
    EXPECT_EQ(used, (std::vector<Cell>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
}

std::vector<Point> row_of(std::initializer_list<double> xs) {
    std::vector<Point> out;
    for (double x : xs) out.push_back({x, 24});
    return out;
}

TEST(EdgePorts, StraightEdgesAndRelaxation) {
    const NodeSize normal{140, 48, false};
    // A→C is not aligned (B lies between); A→B is direct.
    const std::vector<Point> three = row_of({70, 410, 750});
    EXPECT_EQ(find_straight_edges(three, {{0, 2}, {0, 1}}), (std::set<size_t>{1}));
    auto plan = assign_ports(row_of({70, 410}), {{0, 1}}, normal);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->edges[0].source_side, PortSide::R);
    EXPECT_EQ(plan->edges[0].target_side, PortSide::L);
    EXPECT_EQ(plan->direct, (std::set<size_t>{0}));
    const auto offsets = place_port_offsets(row_of({70, 410}), {{0, 1}}, {{PortSide::R, PortSide::L}}, normal);
    EXPECT_EQ(offsets[0].source_offset, 0);
    EXPECT_EQ(offsets[0].target_offset, 0);

    // Class 4 (target below right): R then T; with R taken, B and L.
    const std::vector<Point> diag{{70, 24}, {410, 224}, {750, 24}};
    plan = assign_ports(diag, {{0, 1}}, normal);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->edges[0].source_side, PortSide::R);
    EXPECT_EQ(plan->edges[0].target_side, PortSide::T);
    plan = assign_ports(diag, {{0, 2}, {0, 1}}, normal);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->edges[1].source_side, PortSide::B);
    EXPECT_EQ(plan->edges[1].target_side, PortSide::L);

    // Two straight edges out of one right side (capacity 1): the first
    // level fails, the next drops the first edge's requirement.
    plan = assign_ports(row_of({70, 410}), {{0, 1}, {0, 1}}, normal);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->direct, (std::set<size_t>{1}));
    EXPECT_EQ(plan->edges[1].source_side, PortSide::R);
    EXPECT_NE(plan->edges[0].source_side, PortSide::R);

    // The relaxation table's slot order.
    std::vector<Point> many(12, Point{0, 0});
    std::vector<EdgePair> edges(10, EdgePair{0, 1});
    EXPECT_EQ(relaxation_order({1, 9}, many, edges), (std::vector<size_t>{1, 9}));
    EXPECT_EQ(relaxation_order({3, 9}, many, edges), (std::vector<size_t>{9, 3}));
}

// Once every straight requirement is dropped, a relation that finds no free
// side at either end is the answer: a short module carries ten ends (four on
// top and bottom, one on each flank), a tall one twelve.
TEST(EdgePorts, AModuleWithNoFreeSideLeft) {
    const NodeSize normal{140, 48, false}, tall{140, 78, true};
    struct Case {
        size_t relations;
        NodeSize size;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {10, normal, std::nullopt},
        {11, normal, "关系 0→11 无处可挂。"},
        {12, tall, std::nullopt},
        {13, tall, "关系 0→13 无处可挂。"},
    };
    for (const Case& c : cases) {
        // The hub at the origin; no neighbour shares its row or column, and
        // one neighbour on the hub's row makes a straight edge to relax first.
        std::vector<Point> centres{{0, 0}, {340, 0}};
        std::vector<EdgePair> edges{{0, 1}};
        for (size_t k = 2; k <= c.relations; ++k) {
            centres.push_back({37.0 * static_cast<double>(k) + 100, 23.0 * static_cast<double>(k) + 50});
            edges.push_back({0, k});
        }
        const auto plan = assign_ports(centres, edges, c.size);
        if (c.refusal) {
            ASSERT_FALSE(plan) << c.relations;
            EXPECT_EQ(plan.error(), *c.refusal);
        } else {
            EXPECT_TRUE(plan) << c.relations << ": " << plan.error();
        }
    }
}

TEST(EdgePorts, OffsetsAlongASide) {
    const NodeSize normal{140, 48, false}, tall{140, 78, true};
    // Four ends on the top of module 0, none centred.
    const std::vector<Point> c{{410, 224}, {70, 24}, {340, 24}, {610, 24}, {800, 24}};
    const std::vector<EdgePair> e{{0, 1}, {0, 2}, {0, 3}, {0, 4}};
    const std::vector<SidePair> s(4, SidePair{PortSide::T, PortSide::B});
    const auto o = place_port_offsets(c, e, s, normal);
    EXPECT_EQ((std::vector<double>{o[0].source_offset, o[1].source_offset, o[2].source_offset, o[3].source_offset}),
              (std::vector<double>{0, 26, -26, 52}));
    const auto l = place_port_offsets({{70, 39}, {410, 300}, {410, 500}}, {{0, 1}, {0, 2}},
                                      {{PortSide::L, PortSide::T}, {PortSide::L, PortSide::T}}, tall);
    EXPECT_EQ(l[0].source_offset, 0);
    EXPECT_EQ(l[1].source_offset, 26);
    EXPECT_EQ(even_port_offsets(1, PortSide::T, normal), std::vector<double>{0});
    EXPECT_EQ(even_port_offsets(3, PortSide::T, normal), (std::vector<double>{-35, 0, 35}));
    EXPECT_EQ(port_point({{100, 100}}, 0, PortSide::B, 13, normal), (Point{113, 124}));
}

TEST(Routing, SegmentTests) {
    const RouteSegment v{10, 0, 10, 100}, h{0, 50, 20, 50}, end_touch{10, 0, 30, 0};
    EXPECT_TRUE(segments_cross(v, h));
    EXPECT_FALSE(segments_cross(v, end_touch));
    EXPECT_FALSE(segments_cross(v, v));
    EXPECT_TRUE(collinear_overlap({0, 0, 0, 10}, {0, 7, 0, 20}, 2));
    EXPECT_FALSE(collinear_overlap({0, 0, 0, 10}, {0, 8, 0, 20}, 2));
    const std::vector<Box> box{{0, 0, 140, 48}};
    EXPECT_TRUE(segment_blocked({0, 48, 100, 48}, box, 3));   // along the bottom edge
    EXPECT_TRUE(segment_blocked({70, -20, 70, 20}, box, 3));  // into the box
    EXPECT_FALSE(segment_blocked({70, -30, 70, 0}, box, 3));  // up to the port
    EXPECT_DOUBLE_EQ(inner_area_cost({50, 0, 50, 100}, Area{0, 10, 100, 20}), 22);
    EXPECT_DOUBLE_EQ(inner_area_cost({50, 0, 50, 100}, std::nullopt), 0);
    EXPECT_DOUBLE_EQ(proximity_cost({150, 0, 150, 48}, box), 48 * 1.6);
}

TEST(Routing, GridAndStraightRoute) {
    const std::vector<Box> boxes{{0, 0, 140, 48}, {340, 0, 140, 48}};
    const std::vector<Point> ports{{140, 24}, {340, 24}};
    const RouteGrid grid = build_route_grid(boxes, ports);
    // A line 10 from a box edge is gone; the ports' lines stay.
    for (double x : grid.xs) EXPECT_FALSE(std::abs(x - 150) < 0.01);
    EXPECT_TRUE(std::find(grid.xs.begin(), grid.xs.end(), 140.0) != grid.xs.end());
    auto route = route_edge(ports[0], PortSide::R, ports[1], PortSide::R, boxes, {}, grid, 200000, std::nullopt, true);
    ASSERT_TRUE(route);
    EXPECT_EQ(simplify_route(*route), (Polyline{{140, 24}, {340, 24}}));
    EXPECT_EQ(simplify_route({{0, 0}, {0, 0}, {0, 5}, {0, 10}, {5, 10}}), (Polyline{{0, 0}, {0, 10}, {5, 10}}));
}

TEST(Routing, StrictRoutesKeepOutOfTheMiddle) {
    const std::vector<Box> boxes{{0, 0, 140, 48}, {340, 0, 140, 48}, {0, 200, 140, 48}, {340, 200, 140, 48}};
    const auto inner = inner_routing_area(boxes);
    ASSERT_TRUE(inner);
    const Point start{70, 48}, end{410, 200};  // bottom of the first box, top of the last
    const RouteGrid grid = build_route_grid(boxes, {start, end});
    // Leaving the bottom of the first box, every path starts inside the middle.
    EXPECT_FALSE(route_edge(start, PortSide::B, end, PortSide::B, boxes, {}, grid, 200000, inner, true));
    auto loose = route_edge(start, PortSide::B, end, PortSide::B, boxes, {}, grid, 200000, inner, false);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->front(), start);
    EXPECT_EQ(loose->back(), end);
}

// Crossing a connector already drawn costs 4000: a detour that costs less
// is taken, one that costs more is not. Around the drawn connector (x = 200)
// the detour adds two legs of `reach` and four turns of 60.
TEST(Routing, CrossingADrawnConnectorCostsFourThousand) {
    struct Case {
        double reach;
        bool detours;
    };
    for (const Case c : {Case{1870, true}, Case{1890, false}}) {
        const RouteGrid grid{{100, 300}, {-c.reach, 0, c.reach}};
        const std::vector<RouteSegment> drawn{{200, 10 - c.reach, 200, c.reach - 10}};
        auto route = route_edge({0, 0}, PortSide::R, {400, 0}, PortSide::R, {}, drawn, grid, 200000, std::nullopt, true);
        ASSERT_TRUE(route) << c.reach;
        const bool left_the_line =
            std::any_of(route->begin(), route->end(), [](const Point& p) { return std::abs(p.y) > 1; });
        EXPECT_EQ(left_the_line, c.detours) << c.reach;
        const Polyline simple = simplify_route(*route);
        if (!c.detours) EXPECT_EQ(simple, (Polyline{{0, 0}, {400, 0}}));
    }
}

TEST(Refinement, ScoresAndPassLimit) {
    EXPECT_EQ(score_routes({{{0, 0}, {0.25, 0}}}).length, 0.2);
    EXPECT_EQ(score_routes({{{0, 0}, {0.75, 0}}}).length, 0.8);
    EXPECT_EQ(score_routes({{{0, 0}, {812.44, 0}}}).length, 812.4);
    EXPECT_TRUE((LayoutScore{1, 9, 999.0}) < (LayoutScore{2, 0, 10.0}));
    EXPECT_FALSE((LayoutScore{2, 5, 812.4}) < (LayoutScore{2, 5, 812.4}));
    const LayoutScore crossed = score_routes({{{0, 0}, {0, 100}, {50, 100}}, {{-20, 50}, {20, 50}}});
    EXPECT_EQ(crossed.crossings, 1u);
    EXPECT_EQ(crossed.bends, 1u);

    const NodeSize normal{140, 48, false};
    const std::vector<Point> centres{{70, 24}, {410, 24}};
    const std::vector<Box> boxes{{0, 0, 140, 48}, {340, 0, 140, 48}};
    auto zero = refine_layout(centres, boxes, {{0, 1}}, normal, 0);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->routes, (std::vector<Polyline>{{{140, 24}, {340, 24}}}));
    EXPECT_EQ(zero->score, (LayoutScore{0, 0, 200}));
}

// When the placement leaves an edge no way out (here a third module sits
// right below the first one's bottom port), refinement has nothing to start
// from and says so.
TEST(Refinement, NoFirstRoutingIsRefused) {
    const NodeSize normal{140, 48, false};
    const std::vector<Point> centres{{70, 24}, {70, 324}, {70, 84}};
    const std::vector<Box> boxes{{0, 0, 140, 48}, {0, 300, 140, 48}, {0, 60, 140, 48}};
    const auto refined = refine_layout(centres, boxes, {{0, 1}}, normal, 2);
    ASSERT_FALSE(refined);
    EXPECT_EQ(refined.error(), "初始方案走不通");
}

}  // namespace
}  // namespace qm::legal_relation
