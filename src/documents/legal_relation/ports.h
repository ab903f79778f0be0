// Where each relation leaves and enters its modules: the side of each end
// (modules in one row or column joined straight wherever capacity allows,
// the straight requirement dropped edge by edge otherwise), the offset of
// each end along its side, and the resulting port point.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "documents/legal_relation/map.h"

namespace qm::legal_relation {

enum class PortSide { T, B, L, R };
inline constexpr PortSide kSides[] = {PortSide::T, PortSide::B, PortSide::L, PortSide::R};
char side_letter(PortSide s);
PortSide opposite(PortSide s);
// At most 4 on top and bottom; 1 on left and right, or 2 when tall.
int side_capacity(PortSide s, const NodeSize& size);
double side_length(PortSide s, const NodeSize& size);
// The unit step leaving a module through the side (y grows downwards).
Point side_outward(PortSide s);

struct PortAssignment {
    PortSide source_side = PortSide::T;
    unsigned source_count = 0;
    PortSide target_side = PortSide::T;
    unsigned target_count = 0;
};
struct PortPlan {
    std::vector<PortAssignment> edges;
    std::set<size_t> direct;
};
using SidePair = std::pair<PortSide, PortSide>;

struct PortOffsets {
    double source_offset = 0;
    PortSide source_side = PortSide::T;
    PortSide target_side = PortSide::T;
    double target_offset = 0;
};

std::set<size_t> find_straight_edges(const std::vector<Point>& centres, const std::vector<EdgePair>& edges);
// The order in which aligned edges give up their straight requirement.
std::vector<size_t> relaxation_order(const std::set<size_t>& aligned, const std::vector<Point>& centres,
                                     const std::vector<EdgePair>& edges);
std::expected<PortPlan, std::string> assign_ports(const std::vector<Point>& centres, const std::vector<EdgePair>& edges,
                                                  const NodeSize& size);
std::vector<PortOffsets> place_port_offsets(const std::vector<Point>& centres, const std::vector<EdgePair>& edges,
                                            const std::vector<SidePair>& sides, const NodeSize& size);
std::vector<double> even_port_offsets(size_t n, PortSide side, const NodeSize& size);
Point port_point(const std::vector<Point>& centres, size_t module, PortSide side, double offset, const NodeSize& size);

}  // namespace qm::legal_relation
