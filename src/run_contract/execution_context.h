// The execution pages' side of a workbench turn: which page and report kind
// belong together, which saved report a correction names and whether it can
// be trusted, which draft the report page has selected, and what the turn
// then carries on to its tools and prompt. Also the fixed texts of such
// turns: the correction note and the user turn texts of governed actions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_domain/projection.h"
#include "core/json.h"
#include "db/database.h"
#include "run_contract/execution_reads.h"
#include "workbench_messages/input_records.h"
#include "workbench_messages/workbench_messages.h"

namespace qm::run_contract {

using workbench_messages::CaseDetailPageContext;
using workbench_messages::ExecutionReportGenerationKind;
using workbench_messages::WorkbenchGovernedAction;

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
struct ExecutionWorkspacePorts {
    ExecutionWorkspaceContextPort load_context;
    ExecutionWorkspaceSnapshotPort build_snapshot;
};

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

}  // namespace qm::run_contract
