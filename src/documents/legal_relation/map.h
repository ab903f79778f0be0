// The legal-relation map (法律关系图): modules (subjects and objects) joined
// by labelled relations, as the page or a document sends it in JSON; its
// parse with every refusal text, the size limits, and the records that the
// layout stages hand to one another and to the drawing.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::legal_relation {

using core::Json;

inline constexpr std::string_view kSubject = "主体";
inline constexpr std::string_view kObject = "客体";
inline constexpr std::string_view kSolid = "实线";
inline constexpr std::string_view kDashed = "虚线";

struct RelationNode {
    std::string id;
    std::string name;
    std::string kind;  // "主体" or "客体"
    std::optional<std::string> note;
};

struct RelationEdge {
    std::string label;
    std::string line;  // "实线" or "虚线"
    size_t from = 0;
    size_t to = 0;
};

struct RelationMap {
    std::string title;
    std::optional<std::string> subtitle;
    std::vector<RelationNode> nodes;
    std::vector<RelationEdge> edges;  // merged: one per (from, to)
};

// Any JSON value; only an object has content. The failure is the text
// shown to the user ("关系图有问题：…" and the like).
std::expected<RelationMap, std::string> parse_relation_map(const Json& map);
// 2 to 9 modules and at most 12 relations, or the refusal text.
std::optional<std::string> check_relation_map_counts(const RelationMap& map);

// ---------------------------------------------------------------------------
// Geometry shared by the layout stages (layout coordinates: origin at the
// top-left of the grid's first cell, y down).

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
using Polyline = std::vector<Point>;

struct Box {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    double right() const { return left + width; }
    double bottom() const { return top + height; }
    bool operator==(const Box&) const = default;
};

using EdgePair = std::pair<size_t, size_t>;  // (from, to) node indices

// Module boxes are always this wide; only their height follows tall mode.
inline constexpr int kModuleWidth = 140;

struct NodeSize {
    double width = kModuleWidth;
    double height = 48;  // 78 in tall mode
    bool tall = false;
};

// Fewer crossings, then fewer bends, then the shorter length.
struct LayoutScore {
    unsigned crossings = 0;
    unsigned bends = 0;
    double length = 0;  // one decimal
    bool operator<(const LayoutScore& o) const {
        if (crossings != o.crossings) return crossings < o.crossings;
        if (bends != o.bends) return bends < o.bends;
        return length < o.length;
    }
    bool operator==(const LayoutScore&) const = default;
};

// The chosen layout: what the writer draws and the cache keeps.
struct RelationLayout {
    std::vector<Box> boxes;        // one per node
    std::vector<Polyline> routes;  // one per edge, source port to target port
    unsigned crossings = 0;
    unsigned bends = 0;
    double length = 0;
    unsigned rows = 1;
    unsigned cols = 1;
    double node_width = 140;
    double node_height = 48;
    bool passed = false;
    bool operator==(const RelationLayout&) const = default;
};

// What a render answers.
struct RelationRenderResult {
    bool ok = false;
    std::string svg;
    std::optional<std::string> reason;
    std::vector<std::string> warnings;
    std::optional<std::pair<unsigned, unsigned>> grid;
    std::optional<unsigned> crossings;
    std::optional<unsigned> bends;

    static RelationRenderResult refused(std::string reason);
    // Keys in the order ok, svg, reason, warnings, grid, crossings, bends.
    Json to_json() const;
};

}  // namespace qm::legal_relation
