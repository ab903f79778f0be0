/*
 * Composes the four callbacks an execution page turn uses: the workspace snapshot, the context of
 * a report run, the turn's tool set and the run contract text. One view loader, holding the ledger
 * reads, is copied into all four, so a page, its tools and its contract see a case through the
 * same builder. The turn's optional parts are passed on only when present, and a failure comes
 * back as a plain string.
 */
#include "enforcement/execution_report/execution_ports.h"

#include "enforcement/execution_report/report_input.h"
#include "enforcement/execution_report/report_tools.h"
#include "enforcement/execution_report/run_contract_text.h"

namespace qm::execution_report {

using core::Json;

namespace {

// The returned loader owns the reads and lends them to the builder on each call, so it can be
// copied and called again after this function has returned.
ExecutionViewLoader workspace_view_loader(execution_workspace::ExecutionLedgerReads reads) {
    return [reads = std::move(reads)](const db::V5Database& database, std::string_view space,
                                              std::string_view case_id) -> std::expected<Json, std::string> {
        auto view = execution_workspace::build_execution_workspace(database, space, case_id, reads);
        if (!view) return std::unexpected(std::string(view.error().message()));
        return std::move(*view);
    };
}

}  // namespace

ExecutionWorkspacePorts execution_page_ports(db::V5Database database, base::V5Paths paths,
                                                           execution_workspace::ExecutionLedgerReads ledgers) {
    ExecutionWorkspacePorts ports;
    // Each port below captures its own copy of this loader, and three also copy the database
    // handle; none refers to this function's locals.
    const auto load_view = workspace_view_loader(std::move(ledgers));
    ports.build_snapshot = [database, load_view](std::string_view space,
                                                 std::string_view case_id) -> std::expected<Json, std::string> {
        return load_view(database, space, case_id);
    };
    // The unnamed second argument is the workspace id: the context is found by data space and case
    // alone.
    ports.load_context = [database, load_view](std::string_view space, std::string_view,
                                               std::string_view case_id) -> std::expected<Json, std::string> {
        return build_execution_report_context(database, space, case_id, load_view);
    };
    ports.tab_tools = [paths = std::move(paths), load_view](
                          host_tools::ToolSet& tools,
                          const ExecutionTabToolsTurn& turn) -> std::expected<void, std::string> {
        // The database comes from the turn here, unlike the other ports, which use the handle
        // captured at composition.
        ExecutionToolScope scope;
        scope.database = turn.database;
        scope.data_space_id = turn.data_space_id;
        scope.workspace_id = turn.workspace_id;
        scope.case_file_id = turn.case_id;
        // A binding needs both ids; a turn with only one of them is treated as unbound.
        if (turn.run_id && turn.session_id) scope.binding = ExecutionRunBinding{*turn.run_id, *turn.session_id};
        scope.load_view = load_view;
        ExecutionTabTurn tab;
        tab.page_context = std::string(workbench_messages::enum_name(turn.page));
        if (turn.document) {
            tab.target_document_id = turn.document->id;
            tab.target_revision = turn.document->revision;
        }
        // A report run takes precedence: with a report kind set, the correction input is not
        // looked at. A missing report input becomes an empty object, so the turn still counts as a
        // report run.
        if (turn.report_kind) tab.report_run = FrozenReportInput{turn.report_input.value_or(Json::object()), *turn.report_kind};
        else if (turn.correction_input)
            tab.correction = FrozenReportInput{*turn.correction_input,
                                               workbench_messages::ExecutionReportGenerationKind::execution_report};
        if (turn.board_refill)
            tab.board_refill = SavedReportVersion{turn.board_refill->document_id, turn.board_refill->version};
        return execution_tab_tool_set(tools, scope, paths, tab);
    };
    ports.run_contract = [database, load_view](const ExecutionRunContractTurn& turn)
        -> std::expected<std::string, std::string> {
        auto view = load_view(database, turn.data_space_id, turn.case_id);
        if (!view) return std::unexpected("读取同案执行工作区失败:" + view.error());
        ExecutionRunContractInputs in;
        // Only a pointer is stored, so the local view has to outlive the build call below.
        in.view = &*view;
        in.page_context = std::string(workbench_messages::enum_name(turn.page));
        in.stance = execution_agency_stance(database, turn.data_space_id, turn.case_id);
        in.scenario_rules = turn.scenario_rules;
        in.ai_soul = turn.ai_soul;
        if (turn.document)
            in.draft = SelectedDraft{turn.document->title, turn.document->id, turn.document->revision};
        in.report_kind = turn.report_kind;
        in.saved_report = turn.board_refill_body;
        return build_execution_run_contract(std::string(), in);
    };
    return ports;
}

}  // namespace qm::execution_report
