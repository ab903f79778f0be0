// The execution pages' side of a workbench turn: which page and report kind
// belong together, which saved report a correction names and whether it can
// be trusted, which draft the report page has selected, and what the turn
// then carries on to its tools and prompt. Also the fixed texts of such
// turns: the correction note and the user turn texts of governed actions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/projection.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::execution_report {

using workbench_messages::CaseDetailPageContext;
using workbench_messages::ExecutionReportGenerationKind;
using workbench_messages::WorkbenchGovernedAction;
using execution_ledgers::ExecutionReportVersion;

// The page, when it is one of the five execution pages.
std::optional<CaseDetailPageContext> execution_page_of(std::optional<CaseDetailPageContext> page);
// The section the page shows: "overview", "report", "leads",
// "preservation", "progress"; none off the execution pages.
std::optional<std::string_view> execution_section_of(CaseDetailPageContext page);

// The same-case execution workspace a run works on, frozen for the run
// (the execution workspace builds it). An empty port: the turn goes on
// without it.
using ExecutionWorkspaceContextPort = std::function<std::expected<core::Json, std::string>(
    std::string_view data_space_id, std::string_view workspace_id, std::string_view case_id)>;
using ExecutionWorkspaceSnapshotPort =
    std::function<std::expected<core::Json, std::string>(std::string_view data_space_id, std::string_view case_id)>;

// What of the turn decides its execution context.
struct ExecutionTurn {
    std::string data_space_id, workspace_id;
    std::optional<std::string> case_id;
    std::optional<CaseDetailPageContext> page_context;
    std::optional<ExecutionReportGenerationKind> report_kind;
    std::optional<workbench_messages::ExecutionReportCorrectionTarget> correction;
    std::optional<std::string> editing_target_id;
    // The report version whose board a refill turn fills.
    std::optional<ExecutionReportVersion> board_refill_source;
};

// The draft the report page has selected, as read for the turn.
struct ExecutionDocument {
    std::string id, title;
    std::int64_t revision = 0;
};

// What the execution tools of one turn on an execution page are built for.
struct ExecutionTabToolsTurn {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id, case_id;
    CaseDetailPageContext page = CaseDetailPageContext::execution_overview;
    // A report run: its kind and the input frozen for it.
    std::optional<ExecutionReportGenerationKind> report_kind;
    std::optional<core::Json> report_input;
    // The saved report the turn may correct, with the input frozen for it.
    std::optional<core::Json> correction_input;
    // The verified draft of the report page (or the report being corrected).
    std::optional<ExecutionDocument> document;
    // A board refill: the saved report version the board belongs to.
    std::optional<ExecutionReportVersion> board_refill;
    // The prepared run; none while the tools are only previewed.
    std::optional<std::string> run_id, session_id;
};
// Rewrites the prepared tool set of such a turn, or refuses the turn.
using ExecutionTabToolsPort =
    std::function<std::expected<void, std::string>(host_tools::ToolSet&, const ExecutionTabToolsTurn&)>;

// What the host's run contract of such a turn is written from.
struct ExecutionRunContractTurn {
    std::string data_space_id, case_id;
    CaseDetailPageContext page = CaseDetailPageContext::execution_overview;
    std::optional<ExecutionReportGenerationKind> report_kind;
    std::optional<std::string> board_refill_body;
    std::optional<ExecutionDocument> document;
    std::optional<std::string> ai_soul;
    std::string scenario_rules;
};
// The contract's text (it starts with its own line breaks), or why the
// case's execution workspace could not be read for it.
using ExecutionRunContractPort = std::function<std::expected<std::string, std::string>(const ExecutionRunContractTurn&)>;

struct ExecutionWorkspacePorts {
    ExecutionWorkspaceContextPort load_context;
    ExecutionWorkspaceSnapshotPort build_snapshot;
    // Empty: the turn keeps the tools it was prepared with.
    ExecutionTabToolsPort tab_tools;
    // Empty: the turn carries no execution context of its own.
    ExecutionRunContractPort run_contract;
};

// A report run that is not a board refill must end with save_artifact; the
// runtime reminds the agent with this text when it would finish without it.
inline constexpr std::string_view kExecutionReportSaveTool = "save_artifact";
inline constexpr std::string_view kExecutionReportSaveNudge =
    "你还没有调用 save_artifact 保存执行工作报告。请立即用这个工具把已经写好的报告落盘（按工具要求的格式），"
    "不要只在对话里输出，也不要重新分析。";

// The saved report a turn may correct, with the workspace frozen for it.
struct ExecutionCorrectionInput {
    ExecutionReportVersion report;
    std::optional<core::Json> workspace_context;
};

struct ExecutionReportContext {
    std::optional<CaseDetailPageContext> execution_page;
    std::optional<ExecutionReportGenerationKind> report_kind;
    // Frozen for a report run.
    std::optional<core::Json> workspace_context;
    std::optional<std::string> board_refill_body;
    // The case's saved report, looked up on the report page.
    std::optional<ExecutionReportVersion> saved_report;
    std::optional<ExecutionDocument> document;
    // Set when the selected draft is the saved report: the turn may correct it.
    std::optional<ExecutionCorrectionInput> correction_input;
};

// Whether the case's saved report carries an identity only a report run
// leaves: its receipt, its board, or its table rows. A document that only
// shares the report's title has none of them.
db::DbResult<bool> execution_report_identity_is_trusted(db::Connection& conn, std::string_view space,
                                                        std::string_view case_id, std::string_view document_id);

// The gates of an execution turn in their order, each refusal one sentence
// (a lower layer's detail redacted). Reads only.
std::expected<ExecutionReportContext, std::string> prepare_execution_report_context(
    const db::V5Database& database, const ExecutionTurn& turn, const ExecutionWorkspacePorts& ports);

// What an execution page adds to the context layer: the same-case
// workspace snapshot (when its port is filled) and the case's active
// projection (none without one).
struct ExecutionAgentProjection {
    std::optional<core::Json> workspace_snapshot;
    std::optional<case_domain::CaseProjection> projection;
};
std::expected<ExecutionAgentProjection, std::string> load_execution_agent_projection(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_id,
    const ExecutionWorkspacePorts& ports);

// On an execution page every referenced item must be the assistant draft
// loaded for the turn; no items pass.
std::expected<void, std::string> require_execution_page_references(
    const std::vector<workbench_messages::QuotedReference>& items, const std::optional<std::string>& document_id);

// The system prompt's note for a turn that may correct the saved report.
extern const std::string_view kExecutionCorrectionNote;
std::optional<std::string_view> execution_correction_note(const ExecutionReportContext& context);

// The user turn text of a governed action, in place of the lawyer's
// content; a subject named on the page (not blank after trimming) is
// checked directly.
std::string governed_action_turn_text(WorkbenchGovernedAction action,
                                      const std::optional<std::string>& governed_subject_name);
// The case skill a governed action runs with, when it has one.
std::optional<std::string_view> governed_action_case_skill(WorkbenchGovernedAction action);

}  // namespace qm::execution_report
