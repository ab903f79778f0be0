/*
 * Derives small facts a run needs from a workbench turn: its history label, the refusal of a
 * workspace kind, and the tools of a remote turn. The label builds on the quoted-text rule; no
 * call keeps state for another.
 */
#include "assembly/run_contract/support_ops.h"

#include <algorithm>

#include "fmt/format.h"

namespace qm::run_contract {

namespace wm = workbench_messages;

std::optional<std::string> user_text_when_quoted(const wm::WorkbenchTurnRequest& turn) {
    if (!turn.inline_quote) return std::nullopt;
    return turn.content;
}

std::optional<std::string> turn_history_label(const wm::WorkbenchTurnRequest& turn) {
    if (turn.execution_report_kind)
        return std::string(*turn.execution_report_kind == wm::ExecutionReportGenerationKind::execution_report
                               ? "分析执行案情"
                               : "分析执行线索");
    // Asked after the report kind, so a report run that also quotes a selection still gets the
    // fixed label.
    if (auto typed = user_text_when_quoted(turn)) return typed;
    if (turn.diligence_section_task) return turn.content;
    return std::nullopt;
}

std::string unsupported_workspace_kind_error(std::string_view scope_kind) {
    // The store writes the case group as "case_series"; both spellings are
    // the case group.
    if (scope_kind == "case_series" || scope_kind == "case-series")
        return "案件组工作台暂不支持 AI 对话，请进入单个案件工作台后重试";
    return fmt::format("当前工作台类型 {} 暂不支持 AI 对话", scope_kind);
}

host_tools::ToolSet feishu_mobile_tool_set(const FeishuMobileTools& tools) {
    host_tools::ToolSet out;
    if (!tools) return out;
    host_tools::ToolSet offered = tools();
    // Looping over the names, not the tools, gives the result the list's order; a name without a
    // tool is skipped.
    for (const auto name : kFeishuMobileToolNames) {
        auto it = std::find_if(offered.begin(), offered.end(), [&](const auto& t) { return t && t->name() == name; });
        if (it != offered.end()) out.push_back(std::move(*it));
    }
    return out;
}

}  // namespace qm::run_contract
