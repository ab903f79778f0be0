/*
 * Turns a JSON value into a graph whose edges point at nodes by index, or into a refusal text.
 * Checks run in stages, each relying on the one before: nodes and raw edges first, with their
 * errors gathered into one message; then merging of repeated edges and the self-loop check; then
 * opposite pairs and unconnected modules, again gathered. The size limits are a separate call on
 * the parsed map, because parsing accepts a map with no nodes at all. The render result is written
 * to JSON with a fixed set of keys.
 */
#include "documents/legal_relation/map.h"
#include "foundation/core/json_member.h"

#include <fmt/format.h>

namespace qm::legal_relation {

namespace {

// Folds an empty string into "absent", so callers test for both at once. Whitespace counts as
// content.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// An array edge is read by position as from, to, label, line.
Json edge_object(const Json& edge) {
    // An object passes through with whatever keys it has. A value that is neither object nor
    // array, such as 7, becomes an empty object, so the missing-key check reports it under its
    // position instead of dropping it silently.
    if (edge.is_object()) return edge;
    Json out = Json::object();
    if (!edge.is_array()) return out;
    const char* keys[] = {"from", "to", "label", "line"};
    // A short array leaves the later keys absent, and elements after the fourth are ignored.
    for (size_t i = 0; i < 4 && i < edge.size(); ++i) out[keys[i]] = edge[i];
    return out;
}

}  // namespace

std::expected<RelationMap, std::string> parse_relation_map(const Json& input) {
    static const Json empty = Json::object();
    // Anything but an object reads as an empty map and parses successfully with zero nodes;
    // check_relation_map_counts then refuses it. The static object gives the reference something
    // that outlives this statement.
    const Json& map = input.is_object() ? input : empty;
    RelationMap out;
    std::vector<std::string> errors;

    if (const auto nodes = map.find("nodes"); nodes != map.end() && nodes->is_array()) {
        for (const Json& node : *nodes) {
            auto id = non_empty(core::json_text_member(node, "id"));
            auto name = non_empty(core::json_text_member(node, "name"));
            if (!id || !name) {
                errors.push_back("主体缺 id 或 name");
                // A skipped node never gets an index, so edges that name it are reported as well.
                continue;
            }
            RelationNode parsed{*id, *name, std::string(kSubject), core::json_text_member(node, "note")};
            const auto kind = core::json_text_member(node, "kind");
            // A missing or empty kind keeps the subject default. A bad kind is recorded but the
            // node is still added, so its edges resolve and cause no follow-on errors.
            if (kind && !kind->empty()) {
                if (*kind == "客体" || *kind == "O") parsed.kind = kObject;
                else if (*kind != "主体" && *kind != "S")
                    errors.push_back(fmt::format("{} 的 kind 只能是 主体 / 客体（收到 {}）", *id, *kind));
            }
            out.nodes.push_back(std::move(parsed));
        }
    }
    // Reports repetition once, however many ids repeat.
    for (size_t i = 0; i < out.nodes.size(); ++i) {
        bool repeated = false;
        for (size_t j = 0; j < i && !repeated; ++j) repeated = out.nodes[j].id == out.nodes[i].id;
        if (repeated) {
            errors.push_back("主体 id 有重复");
            break;
        }
    }
    auto index_of = [&](const std::string& id) -> std::optional<size_t> {
        for (size_t i = 0; i < out.nodes.size(); ++i)
            if (out.nodes[i].id == id) return i;
        return std::nullopt;
    };

    std::vector<RelationEdge> listed;
    if (const auto edges = map.find("edges"); edges != map.end() && edges->is_array()) {
        size_t number = 0;
        for (const Json& raw : *edges) {
            // Counted before any check, so the number in a message is the entry's 1-based position
            // in the input even after skipped entries.
            ++number;
            const Json edge = edge_object(raw);
            const auto from = non_empty(core::json_text_member(edge, "from"));
            const auto to = non_empty(core::json_text_member(edge, "to"));
            const auto label = non_empty(core::json_text_member(edge, "label"));
            if (!from || !to || !label) {
                errors.push_back(fmt::format("第 {} 条关系缺 from / to / label（关系名照录原文，不能空着）", number));
                continue;
            }
            const auto a = index_of(*from), b = index_of(*to);
            if (!a || !b) {
                errors.push_back(fmt::format("第 {} 条关系的 {}→{} 不是已列主体", number, *from, *to));
                continue;
            }
            std::string line = non_empty(core::json_text_member(edge, "line")).value_or(std::string(kSolid));
            if (line != kSolid && line != kDashed) errors.push_back(fmt::format("第 {} 条关系的 line 只能是 实线 / 虚线", number));
            listed.push_back({*label, std::move(line), *a, *b});
        }
    }
    // Past this point ids are unique and both indices of every listed edge are valid.
    if (!errors.empty()) return std::unexpected("关系图有问题：" + joined(errors, "；"));

    // Repeated (from, to) pairs become one relation with both names.
    for (RelationEdge& edge : listed) {
        // Direction matters: a→b and b→a stay apart. The first edge of a pair keeps its line
        // style, so a solid "租赁" followed by a dashed "借款" becomes one solid "租赁；借款".
        RelationEdge* earlier = nullptr;
        for (RelationEdge& m : out.edges)
            if (m.from == edge.from && m.to == edge.to) earlier = &m;
        if (earlier) earlier->label += "；" + edge.label;
        else out.edges.push_back(std::move(edge));
    }
    // Returns at the first self-loop with its own text. Left in, such an edge would count as a
    // connection in the unconnected-module check below.
    for (const RelationEdge& edge : out.edges) {
        if (edge.from == edge.to)
            return std::unexpected(fmt::format(
                "「{}」起止是同一个模块，关系图画不出指向自己的线；改成指向对应的客体（合同、款项、股权）", edge.label));
    }
    std::vector<std::string> problems;
    for (const RelationEdge& edge : out.edges) {
        for (const RelationEdge& back : out.edges) {
            // Both edges of an opposite pair reach this loop. Comparing the unique ids lets one of
            // them report, with the smaller id's name first. Merging left at most one reverse
            // edge, so the search can stop there.
            if (back.from != edge.to || back.to != edge.from) continue;
            if (out.nodes[edge.from].id < out.nodes[edge.to].id)
                problems.push_back(fmt::format("「{}」与「{}」之间有方向相反的两条线，会叠在一起画不出来",
                                               out.nodes[edge.from].name, out.nodes[edge.to].name));
            break;
        }
    }
    std::vector<std::string> lonely;
    for (size_t i = 0; i < out.nodes.size(); ++i) {
        bool touched = false;
        for (const RelationEdge& edge : out.edges) touched = touched || edge.from == i || edge.to == i;
        if (!touched) lonely.push_back(out.nodes[i].name);
    }
    if (!lonely.empty()) problems.push_back("这些模块没有任何连线：" + joined(lonely, "、"));
    if (!problems.empty()) return std::unexpected("关系图有问题：" + joined(problems, "；"));

    out.title = core::json_text_member(map, "title").value_or("");
    out.subtitle = non_empty(core::json_text_member(map, "subtitle"));
    return out;
}

// Modules are checked before relations, so 10 modules with 13 relations are refused for the
// modules. Relations are counted after merging: 13 entries of which two share both ends count as
// 12.
std::optional<std::string> check_relation_map_counts(const RelationMap& map) {
    const size_t n = map.nodes.size(), m = map.edges.size();
    if (n <= 1) return fmt::format("模块 {} 个，少于 2 个，画不成法律关系图。", n);
    if (n >= 10) return fmt::format("模块 {} 个，超过 9 个。请先精简到 9 个以内（保留当事人与争议指向的合同/款项）。", n);
    if (m >= 13) return fmt::format("关系 {} 条，超过 12 条。请先精简到 12 条以内。", m);
    return std::nullopt;
}

RelationRenderResult RelationRenderResult::refused(std::string reason) {
    RelationRenderResult r;
    r.reason = std::move(reason);
    return r;
}

Json RelationRenderResult::to_json() const {
    Json out = Json::object();
    out["ok"] = ok;
    out["svg"] = svg;
    out["reason"] = reason ? Json(*reason) : Json();
    // Set to an array before the loop so that no warnings gives [] and not null.
    out["warnings"] = Json::array();
    for (const std::string& w : warnings) out["warnings"].push_back(w);
    out["grid"] = grid ? Json::array({grid->first, grid->second}) : Json();
    out["crossings"] = crossings ? Json(*crossings) : Json();
    out["bends"] = bends ? Json(*bends) : Json();
    return out;
}

}  // namespace qm::legal_relation
