/*
 * Finds the visual fences in a markdown text, recognises those holding a legal-relation map, and
 * rewrites their JSON into the one shape the renderer reads. The functions share no state;
 * relation_block_map expects a chart that is_relation_block has accepted, and works on its own
 * copy.
 */
#include "documents/legal_relation/relation_blocks.h"

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::legal_relation {

using core::Json;

namespace {

// The (?s) lets the dot cross line breaks, and the lazy group stops at the nearest closing fence.
// The pattern is compiled once, on first use.
const core::Regex& visual_block_pattern() {
    static const core::Regex pattern = core::Regex::must("(?s)```quillmark-visual[ \\t]*\\n(.*?)```", "visual block");
    return pattern;
}

// A missing key or a value that is not a string is left as it is.
void trim_member(Json& object, const char* key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string())
        *it = std::string(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

}  // namespace

std::vector<VisualBlock> find_visual_blocks(std::string_view markdown) {
    const core::Regex& pattern = visual_block_pattern();
    std::vector<VisualBlock> out;
    for (size_t at = 0; at <= markdown.size();) {
        auto m = pattern.find(markdown, at);
        if (!m) break;
        // Going on from the end of the match keeps fences from overlapping; the start + 1 branch
        // guarantees progress should a match be empty.
        at = m->end > m->start ? m->end : m->start + 1;
        VisualBlock block{m->start, m->end, m->str(1), std::nullopt};
        // A block whose content does not parse is still returned, with json left empty, so callers
        // can tell a broken block from none.
        if (auto parsed = core::parse_json(block.content)) block.json = std::move(*parsed);
        out.push_back(std::move(block));
    }
    return out;
}

bool is_relation_block(const Json& json) {
    // The key is read only after the checks for an object and for the key itself. The value must
    // match exactly, with no trimming.
    return json.is_object() && json.contains("layout") && json["layout"] == "legal_relation";
}

Json relation_block_map(Json chart) {
    // An edges member wins even when it is an empty array; relations then stays untouched.
    if ((!chart.contains("edges") || chart["edges"].is_null()) && chart.contains("relations")) {
        chart["edges"] = chart["relations"];
        chart.erase("relations");
    }
    if (chart.contains("edges") && chart["edges"].is_array()) {
        for (Json& edge : chart["edges"]) {
            if (!edge.is_object()) continue;
            for (const char* key : {"from", "to", "label"}) trim_member(edge, key);
            // A line that is already filled in outranks the style. Styles other than dashed and
            // solid add no line.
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
            // Runs after the trimming, so the copied name is already trimmed. An empty name counts
            // as present and is kept.
            if ((!node.contains("name") || node["name"].is_null()) && node.contains("label")) node["name"] = node["label"];
        }
    }
    return chart;
}

std::string refusal_without_stops(std::string reason) {
    while (true) {
        // The Chinese full stop takes several bytes in UTF-8 and must go as a whole. The loop also
        // removes mixed runs, so "x。." becomes "x".
        if (reason.ends_with("。")) reason.resize(reason.size() - std::string_view("。").size());
        else if (reason.ends_with(".")) reason.pop_back();
        else return reason;
    }
}

std::optional<std::string> relation_block_title(const Json& chart) {
    auto it = chart.find("title");
    if (it == chart.end() || !it->is_string()) return std::nullopt;
    // Trimming comes before the cut, so leading blanks do not use up the 120 characters, and a
    // title of blanks alone counts as none.
    const std::string_view trimmed = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, 120));
}

}  // namespace qm::legal_relation
