// The closed tool set of each reporter round, built on one front door.
#include <fmt/format.h>

#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

// Serves the error text of the grant check; a value outside the enum reads as Full.
std::string_view mode_name(ReporterToolMode mode) {
    switch (mode) {
        case ReporterToolMode::Full: return "Full";
        case ReporterToolMode::Incremental: return "Incremental";
        case ReporterToolMode::ProjectionRefill: return "ProjectionRefill";
    }
    return "Full";
}

// The one list that grants are measured against: one tool for ProjectionRefill, four for Full and
// six for Incremental, which adds the two reading tools for the earlier report and its changes.
std::vector<std::string> reporter_tool_names(ReporterToolMode mode) {
    if (mode == ReporterToolMode::ProjectionRefill) return {"submit_case_overview_projection"};
    std::vector<std::string> names{"list_case_docs", "read_case_doc", "find_in_document", "write_case_overview_report"};
    if (mode == ReporterToolMode::Incremental) {
        names.push_back("read_previous_case_overview_report");
        names.push_back("read_case_overview_change_set");
    }
    return names;
}

// Demands equality, so a surplus tool is refused just like a missing one. An Incremental round
// granted only the four Full tools fails with 6 expected and 4 actual. The counts can also be
// equal when the names differ.
std::expected<void, std::string> check_reporter_tool_grant(const std::set<std::string>& granted, ReporterToolMode mode) {
    const auto names = reporter_tool_names(mode);
    if (granted == std::set<std::string>(names.begin(), names.end())) return {};
    return std::unexpected(fmt::format("Case Overview Reporter tool grant 不是精确闭集（模式 {}，应为 {} 件，实际 {} 件）",
                                       mode_name(mode), names.size(), granted.size()));
}

// Checks the grant before making any tool, then checks the tools made. The tools built here share
// one front door, and with it its state.
std::expected<host_tools::ToolSet, std::string> build_reporter_tool_set(
    ReporterToolMode mode, std::shared_ptr<CaseOverviewFrontDoor> door, host_tools::ToolSet case_doc_tools,
    const std::set<std::string>& granted) {
    QM_TRY(check_reporter_tool_grant(granted, mode));
    host_tools::ToolSet tools;
    if (mode == ReporterToolMode::ProjectionRefill) {
        tools.push_back(make_submit_case_overview_projection_tool(door));
    } else {
        // The document tools come from the caller and are moved in unchecked; the comparison below
        // is what finds a missing or foreign one. In a ProjectionRefill round they are not used.
        for (auto& t : case_doc_tools) tools.push_back(std::move(t));
        tools.push_back(make_write_case_overview_report_tool(door));
        if (mode == ReporterToolMode::Incremental) {
            tools.push_back(make_read_previous_report_tool(door));
            tools.push_back(make_read_change_set_tool(door));
        }
    }
    std::set<std::string> built;
    for (const auto& t : tools) built.insert(t->name());
    // The set alone would hide two tools of the same name: five tools with four distinct names
    // could equal a grant of four, but 4 and 5 differ in size.
    if (built != granted || built.size() != tools.size())
        return std::unexpected(std::string(mode == ReporterToolMode::ProjectionRefill
                                               ? "案件总览补填 ToolRegistry 与 ExecutionGrant 不闭合"
                                               : "案件总览正门 ToolRegistry 与 ExecutionGrant 不闭合"));
    return tools;
}

}  // namespace qm::overview_report
