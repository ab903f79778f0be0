#include "app/execution_workspace_wiring.h"

#include "base/diagnostic_log.h"
#include "execution_deadline_sync/execution_deadline_sync.h"
#include "execution_ledgers/ledger_reads.h"
#include "execution_report/report_input.h"
#include "execution_report/report_tools.h"
#include "execution_report/run_contract_text.h"
#include "workbench_messages/enforcement_gate.h"

namespace qm::app {

namespace {

using execution_workspace::ExecutionWorkspaceError;
using core::Json;

std::unexpected<ExecutionWorkspaceError> persistence_failed(std::string_view what, const std::string& error) {
    base::append_diagnostic_log_line("[execution-workspace] " + std::string(what) + " read failed: " + error);
    return std::unexpected(ExecutionWorkspaceError{ExecutionWorkspaceError::Kind::PersistenceFailed});
}

// One ledger's rows as the view lists them, read on one pooled connection.
template <class Read, class ToJson>
execution_workspace::ExecutionLedgerReads::List ledger_list(std::string_view what, Read read, ToJson to_json) {
    return [what, read, to_json](const db::V5Database& database, std::string_view space,
                                 std::string_view case_id) -> std::expected<Json, ExecutionWorkspaceError> {
        auto conn = database.acquire();
        if (!conn) return persistence_failed(what, conn.error().text());
        auto rows = read(conn->get(), space, case_id);
        if (!rows) return persistence_failed(what, rows.error().text());
        Json out = Json::array();
        for (const auto& row : *rows) out.push_back(to_json(row));
        return out;
    };
}

}  // namespace

// The repayment, progress and work-record ledgers, the deadlines kept as
// reminders and the registration gate, each from the module that keeps it.
execution_workspace::ExecutionLedgerReads execution_ledger_reads() {
    namespace el = execution_ledgers;
    execution_workspace::ExecutionLedgerReads reads;
    reads.repayments = ledger_list("repayments", el::list_execution_repayments, el::execution_repayment_json);
    reads.work_records = ledger_list("work records", el::list_execution_work_records, el::execution_work_record_json);
    reads.progress_events =
        ledger_list("progress", el::list_execution_progress_events, el::execution_progress_event_json);
    reads.upcoming_deadlines = [](const db::V5Database& database, std::string_view space, std::string_view case_id,
                                  std::string_view today) -> std::expected<Json, ExecutionWorkspaceError> {
        auto listed = execution_deadline_sync::load_execution_workspace_deadlines(database, space, case_id, today);
        if (!listed) return persistence_failed("deadlines", listed.error().text());
        Json out = Json::array();
        for (const auto& d : *listed) out.push_back(execution_deadline_sync::execution_deadline_json(d));
        return out;
    };
    reads.deadline_rule_notes = [] {
        Json out = Json::array();
        for (const auto& note : el::execution_deadline_rule_notes()) out.push_back(el::deadline_rule_note_json(note));
        return out;
    };
    reads.registration_readiness = [](const db::V5Database& database, std::string_view space, std::string_view case_id)
        -> std::expected<execution_workspace::RegistrationReadiness, ExecutionWorkspaceError> {
        auto ready = workbench_messages::execution_registration_readiness(database, space, case_id);
        if (!ready) return persistence_failed("registration gate", ready.error());
        return execution_workspace::RegistrationReadiness{ready->can_register, ready->note};
    };
    return reads;
}

namespace {

execution_report::ExecutionViewLoader workspace_view_loader() {
    return [reads = execution_ledger_reads()](const db::V5Database& database, std::string_view space,
                                              std::string_view case_id) -> std::expected<Json, std::string> {
        auto view = execution_workspace::build_execution_workspace(database, space, case_id, reads);
        if (!view) return std::unexpected(std::string(view.error().message()));
        return std::move(*view);
    };
}

}  // namespace

run_contract::ExecutionWorkspacePorts execution_workspace_ports(db::V5Database database, base::V5Paths paths) {
    run_contract::ExecutionWorkspacePorts ports;
    const auto load_view = workspace_view_loader();
    ports.load_context = [database, load_view](std::string_view space, std::string_view,
                                               std::string_view case_id) -> std::expected<Json, std::string> {
        return execution_report::build_execution_report_context(database, space, case_id, load_view);
    };
    ports.tab_tools = [paths = std::move(paths), load_view](
                          host_tools::ToolSet& tools,
                          const run_contract::ExecutionTabToolsTurn& turn) -> std::expected<void, std::string> {
        using execution_report::FrozenReportInput;
        execution_report::ExecutionToolScope scope;
        scope.database = turn.database;
        scope.data_space_id = turn.data_space_id;
        scope.workspace_id = turn.workspace_id;
        scope.case_file_id = turn.case_id;
        if (turn.run_id && turn.session_id) scope.binding = execution_report::ExecutionRunBinding{*turn.run_id, *turn.session_id};
        scope.load_view = load_view;
        execution_report::ExecutionTabTurn tab;
        tab.page_context = std::string(workbench_messages::enum_name(turn.page));
        if (turn.document) {
            tab.target_document_id = turn.document->id;
            tab.target_revision = turn.document->revision;
        }
        if (turn.report_kind) tab.report_run = FrozenReportInput{turn.report_input.value_or(Json::object()), *turn.report_kind};
        else if (turn.correction_input)
            tab.correction = FrozenReportInput{*turn.correction_input,
                                               workbench_messages::ExecutionReportGenerationKind::execution_report};
        if (turn.board_refill)
            tab.board_refill = execution_report::SavedReportVersion{turn.board_refill->document_id, turn.board_refill->version};
        return execution_report::execution_tab_tool_set(tools, scope, paths, tab);
    };
    ports.run_contract = [database, load_view](const run_contract::ExecutionRunContractTurn& turn)
        -> std::expected<std::string, std::string> {
        auto view = load_view(database, turn.data_space_id, turn.case_id);
        if (!view) return std::unexpected("读取同案执行工作区失败:" + view.error());
        execution_report::ExecutionRunContractInputs in;
        in.view = &*view;
        in.page_context = std::string(workbench_messages::enum_name(turn.page));
        in.stance = execution_report::execution_agency_stance(database, turn.data_space_id, turn.case_id);
        in.scenario_rules = turn.scenario_rules;
        in.ai_soul = turn.ai_soul;
        if (turn.document)
            in.draft = execution_report::SelectedDraft{turn.document->title, turn.document->id, turn.document->revision};
        in.report_kind = turn.report_kind;
        in.saved_report = turn.board_refill_body;
        return execution_report::build_execution_run_contract(std::string(), in);
    };
    return ports;
}

}  // namespace qm::app
