// The tools of a turn on the execution tabs: the tab's context reader, the
// report save (a report run's save_artifact, a correction run's
// save_execution_report_correction) with its receipt, and the board
// submission; and the tool set each kind of execution turn gets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_tools/execution_tools.h"
#include "models/host_tools/host_tools.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::execution_report {

using workbench_messages::ExecutionReportGenerationKind;

// The run and session an execution tool was built for.
struct ExecutionRunBinding {
    std::string run_id, session_id;
};

// The call's case must be the tool's and the tool's run must exist in the
// data space; nothing is written.
host_tools::ToolResult<void> check_execution_tool_binding(const db::V5Database& database,
                                                          std::string_view data_space_id, std::string_view case_file_id,
                                                          const std::optional<ExecutionRunBinding>& binding,
                                                          const host_tools::ToolCallContext& context);

// The frozen input of a report or correction run with its kind.
struct FrozenReportInput {
    core::Json input;  // the ExecutionReportInput
    ExecutionReportGenerationKind kind = ExecutionReportGenerationKind::execution_report;
};
// The stable references the report may cite: the case overview's, then each
// material's, in input order, repeats kept.
std::vector<std::string> frozen_source_references(const core::Json& input);

// The case's execution workspace view, as the program composes it.
using ExecutionViewLoader = std::function<std::expected<core::Json, std::string>(
    const db::V5Database&, std::string_view data_space_id, std::string_view case_file_id)>;

// What the tools of one turn share.
struct ExecutionToolScope {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id, case_file_id;
    std::optional<ExecutionRunBinding> binding;
    ExecutionViewLoader load_view;
    // Called inside the save's transaction just before its commit: the seam
    // where tests stop the writer. Empty in the program.
    std::function<void()> before_receipt_commit;
};

std::unique_ptr<host_tools::HostTool> execution_workspace_context_tool(const ExecutionToolScope& scope,
                                                                       std::string section,
                                                                       std::optional<core::Json> frozen_input);

// In correction mode (a target given) the tool is
// save_execution_report_correction and saves the corrected text of the
// target revision; otherwise save_artifact stores the run's report.
struct CorrectionTarget {
    std::string document_id;
    std::int64_t revision = 0;
    std::shared_ptr<execution_tools::ExecutionReportReadState> read_state;
};
std::unique_ptr<host_tools::HostTool> execution_report_save_tool(const ExecutionToolScope& scope,
                                                                 FrozenReportInput frozen,
                                                                 std::optional<CorrectionTarget> correction);

// A board refill names the saved report version the board belongs to.
struct SavedReportVersion {
    std::string document_id;
    std::int64_t version = 0;
};
std::unique_ptr<host_tools::HostTool> execution_board_tool(const ExecutionToolScope& scope,
                                                           std::optional<SavedReportVersion> saved_report);

// The execution tools of one turn.
struct ExecutionTabTurn {
    std::string page_context;  // the case page context, e.g. "execution-report"
    // The verified draft of the report tab, or the report being corrected.
    std::optional<std::string> target_document_id;
    std::optional<std::int64_t> target_revision;
    std::optional<FrozenReportInput> report_run;
    std::optional<FrozenReportInput> correction;
    std::optional<SavedReportVersion> board_refill;
};
// Rewrites the turn's prepared set in place: refused ("执行标签 section 无效")
// off the five execution tabs.
std::expected<void, std::string> execution_tab_tool_set(host_tools::ToolSet& tools, const ExecutionToolScope& scope,
                                                        const base::V5Paths& paths, const ExecutionTabTurn& turn);

// The section of an execution tab's page context.
std::optional<std::string> execution_tab_section(std::string_view page_context);

}  // namespace qm::execution_report
