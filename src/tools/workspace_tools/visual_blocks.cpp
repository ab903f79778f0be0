/*
 * Walks the visual blocks of a new body, picks out the relation diagrams and tries each one that
 * the old body does not already hold. Refusals are collected rather than returned at the first, so
 * one answer covers every diagram that needs changing. An empty collection lets the write go
 * ahead.
 */
#include "tools/workspace_tools/visual_blocks.h"

#include <vector>

#include "documents/legal_relation/map.h"
#include "documents/legal_relation/relation_blocks.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

struct Failure {
    size_t ordinal = 0;
    std::optional<std::string> title;
    std::string reason;
};

}  // namespace

// Parsing comes first because the count check needs a parsed map; a parse refusal is passed on as
// it is.
std::optional<std::string> validate_relation_diagram(const Json& chart) {
    auto map = legal_relation::parse_relation_map(chart);
    if (!map) return std::move(map.error());
    return legal_relation::check_relation_map_counts(*map);
}

host_tools::ToolResult<void> check_visual_blocks(std::string_view new_body, std::optional<std::string_view> old_body) {
    std::vector<Failure> failures;
    size_t ordinal = 0;
    for (const legal_relation::VisualBlock& block : legal_relation::find_visual_blocks(new_body)) {
        if (!block.json || !legal_relation::is_relation_block(*block.json)) continue;
        // Counted before the unchanged test, so skipped diagrams keep their number: if the first
        // of two is unchanged and the second fails, the message names diagram 2.
        ++ordinal;
        if (old_body && old_body->find(block.content) != std::string_view::npos) continue;
        if (auto reason = validate_relation_diagram(legal_relation::relation_block_map(*block.json)))
            failures.push_back({ordinal, legal_relation::relation_block_title(*block.json), std::move(*reason)});
    }
    if (failures.empty()) return {};
    const std::string message = failures.size() == 1
                                    ? std::string("有一张关系图画不出来，本次没有保存。")
                                    : "有 " + std::to_string(failures.size()) + " 张关系图画不出来，本次没有保存。";
    std::string detail;
    for (const Failure& f : failures) {
        if (!detail.empty()) detail += "\n";
        detail += "第 " + std::to_string(f.ordinal) + " 张关系图" + (f.title ? "（" + *f.title + "）" : std::string()) +
                  "画不出来：" + legal_relation::refusal_without_stops(f.reason) + "。按原因改图后重新保存。";
    }
    return std::unexpected(HostToolError::invalid_arguments_with_hint(message, detail));
}

}  // namespace qm::workspace_tools
