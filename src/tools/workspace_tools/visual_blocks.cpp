#include "tools/workspace_tools/visual_blocks.h"

#include <vector>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "documents/legal_relation/map.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

const core::Regex& visual_block_pattern() {
    static const core::Regex pattern = core::Regex::must("(?s)```quillmark-visual[ \\t]*\\n(.*?)```", "visual block");
    return pattern;
}

void trim_member(Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string())
        *it = std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

// The copy the validation reads: relations under `edges`, a style turned
// into a line kind, names taken from labels, text members trimmed.
Json normalised(Json chart) {
    if ((!chart.contains("edges") || chart["edges"].is_null()) && chart.contains("relations")) {
        chart["edges"] = chart["relations"];
        chart.erase("relations");
    }
    if (chart.contains("edges") && chart["edges"].is_array()) {
        for (Json& edge : chart["edges"]) {
            if (!edge.is_object()) continue;
            for (const char* key : {"from", "to", "label"}) trim_member(edge, key);
            const bool has_line = edge.contains("line") && !edge["line"].is_null() && edge["line"] != "";
            if (has_line || !edge.contains("style")) continue;
            if (edge["style"] == "dashed") edge["line"] = "虚线";
            else if (edge["style"] == "solid") edge["line"] = "实线";
        }
    }
    if (chart.contains("nodes") && chart["nodes"].is_array()) {
        for (Json& node : chart["nodes"]) {
            if (!node.is_object()) continue;
            for (const char* key : {"id", "name", "label", "note"}) trim_member(node, key);
            if ((!node.contains("name") || node["name"].is_null()) && node.contains("label")) node["name"] = node["label"];
        }
    }
    return chart;
}

std::optional<std::string> title_of(const Json& chart) {
    auto it = chart.find("title");
    if (it == chart.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, 120));
}

std::string without_trailing_stops(std::string reason) {
    while (true) {
        if (reason.ends_with("。")) reason.resize(reason.size() - std::string_view("。").size());
        else if (reason.ends_with(".")) reason.pop_back();
        else return reason;
    }
}

struct Failure {
    size_t ordinal = 0;
    std::optional<std::string> title;
    std::string reason;
};

}  // namespace

std::optional<std::string> validate_relation_diagram(const Json& chart) {
    auto map = legal_relation::parse_relation_map(chart);
    if (!map) return std::move(map.error());
    return legal_relation::check_relation_map_counts(*map);
}

host_tools::ToolResult<void> check_visual_blocks(std::string_view new_body, std::optional<std::string_view> old_body) {
    const core::Regex& pattern = visual_block_pattern();
    std::vector<Failure> failures;
    size_t ordinal = 0;
    for (size_t at = 0; at <= new_body.size();) {
        auto m = pattern.find(new_body, at);
        if (!m) break;
        at = m->end > m->start ? m->end : m->start + 1;
        const std::string_view content = m->str(1);
        auto parsed = core::parse_json(content);
        if (!parsed || !parsed->is_object() || !parsed->contains("layout") || (*parsed)["layout"] != "legal_relation")
            continue;
        ++ordinal;
        if (old_body && old_body->find(content) != std::string_view::npos) continue;
        if (auto reason = validate_relation_diagram(normalised(*parsed)))
            failures.push_back({ordinal, title_of(*parsed), std::move(*reason)});
    }
    if (failures.empty()) return {};
    const std::string message = failures.size() == 1
                                    ? std::string("有一张关系图画不出来，本次没有保存。")
                                    : "有 " + std::to_string(failures.size()) + " 张关系图画不出来，本次没有保存。";
    std::string detail;
    for (const Failure& f : failures) {
        if (!detail.empty()) detail += "\n";
        detail += "第 " + std::to_string(f.ordinal) + " 张关系图" + (f.title ? "（" + *f.title + "）" : std::string()) +
                  "画不出来：" + without_trailing_stops(f.reason) + "。按原因改图后重新保存。";
    }
    return std::unexpected(HostToolError::invalid_arguments_with_hint(message, detail));
}

}  // namespace qm::workspace_tools
