/*
 * Fits the execution pages into the run assembly as a desk. Taking a turn runs the gates once: a
 * refusal becomes an error, a turn off the execution pages becomes a null pointer, and any other
 * turn becomes an object that owns the prepared context. The tools, case context, prompt note,
 * reference check and required final tool are then answered from that one context, so they agree
 * on the page, draft and report kind. The desk and its turns share the same constant host ports,
 * while governed actions are answered by the desk itself, without a turn.
 */
#include "enforcement/execution_report/execution_desk.h"

#include <utility>

#include "assembly/run_contract/task_contracts.h"
#include "enforcement/execution_leads/lead_tool.h"

namespace qm::execution_report {

namespace {

namespace rc = run_contract;

// Expects a context whose execution_page is set: tool_surface() and context() read it without a
// check. take_turn() keeps this rule by returning a null pointer when it is empty.
class ExecutionDeskTurn final : public rc::DeskTurn {
public:
    // Copies what it needs out of the request and its turn and keeps no pointer to either, so both
    // may go away once the turn is taken. The database and the ports are held by shared ownership.
    ExecutionDeskTurn(std::shared_ptr<const ExecutionWorkspacePorts> ports, const rc::DeskTurnRequest& request,
                      ExecutionReportContext context)
        : ports_(std::move(ports)),
          database_(request.database),
          data_space_id_(request.turn->data_space_id),
          workspace_id_(request.turn->workspace_id),
          case_id_(request.turn->case_id),
          board_refill_source_(request.board_refill_source),
          context_(std::move(context)) {}

    rc::DeskToolSurface tool_surface(const std::optional<rc::DeskRunIds>& run) const override {
        // Without a host function for tools, or without a case to bind them to, the surface is
        // empty and the run gets no tools from here.
        if (!ports_->tab_tools || !case_id_) return {};
        ExecutionTabToolsTurn tab;
        tab.database = database_;
        tab.data_space_id = data_space_id_;
        tab.workspace_id = workspace_id_;
        tab.case_id = *case_id_;
        tab.page = *context_.execution_page;
        tab.report_kind = context_.report_kind;
        // Set only for a report run. A missing workspace becomes an empty object, so the presence
        // of report_input still tells the tools that this is a report run; correction_input below
        // works the same way.
        if (context_.report_kind) tab.report_input = context_.workspace_context.value_or(core::Json::object());
        if (context_.correction_input)
            tab.correction_input = context_.correction_input->workspace_context.value_or(core::Json::object());
        tab.document = context_.document;
        tab.board_refill = board_refill_source_;
        // Before the run has ids the tools are bound without them. Calling again with ids builds a
        // new binding and leaves the earlier one as it was.
        if (run) {
            tab.run_id = run->run_id;
            tab.session_id = run->session_id;
        }
        // The returned function owns its copy of the port and of the tab data and does not refer
        // to this object. The host port runs only when that function is called.
        return [port = ports_->tab_tools, tab = std::move(tab)](host_tools::ToolSet& tools) { return port(tools, tab); };
    }

    std::expected<rc::DeskContext, std::string> context(const rc::DeskContextTurn& turn) const override {
        rc::DeskContext out;
        if (!case_id_) return out;
        // The contract below reads the workspace itself; here only the
        // case's projection (and, without a contract, the workspace) must
        // read cleanly.
        static const ExecutionWorkspacePorts kProjectionOnly{};
        // Only success or failure of this read is used; the loaded projection is dropped. Both
        // choices are existing constant objects, so the host ports are not copied to make the
        // call.
        auto projection = load_execution_agent_projection(*database_, data_space_id_, *case_id_,
                                                          ports_->run_contract ? kProjectionOnly : *ports_);
        if (!projection) return std::unexpected(std::move(projection.error()));
        // The host's execution contract stands in for the case context.
        if (!ports_->run_contract) return out;
        ExecutionRunContractTurn contract_turn;
        contract_turn.data_space_id = data_space_id_;
        contract_turn.case_id = *case_id_;
        contract_turn.page = *context_.execution_page;
        contract_turn.report_kind = context_.report_kind;
        contract_turn.board_refill_body = context_.board_refill_body;
        contract_turn.document = context_.document;
        contract_turn.ai_soul = turn.ai_soul;
        // The rules come from the task type given with this call, unlike the page, draft and
        // refill body, which were fixed when the turn was taken.
        contract_turn.scenario_rules = rc::task_contract_for(turn.task_type);
        auto text = ports_->run_contract(contract_turn);
        if (!text) return std::unexpected(std::move(text.error()));
        out.case_stand_in = std::move(*text);
        return out;
    }

    // The execution contract reads the selected draft itself.
    bool reads_editing_document() const override { return false; }

    // Present only if the context holds a correction input, so a report run or another selected
    // draft adds nothing to the prompt.
    std::optional<std::string> prompt_note() const override {
        if (auto note = execution_correction_note(context_)) return std::string(*note);
        return std::nullopt;
    }

    std::expected<void, std::string> check_references(
        const std::vector<workbench_messages::QuotedReference>& references) const override {
        std::optional<std::string> document_id;
        // With no draft selected the id stays empty, and then any quoted reference is refused; an
        // empty list still passes.
        if (context_.document) document_id = context_.document->id;
        return require_execution_page_references(references, document_id);
    }

    std::optional<agent_protocol::PiRequiredFinalTool> required_final_tool() const override {
        // A board refill saves the board, not the report.
        if (!context_.report_kind || board_refill_source_) return std::nullopt;
        return agent_protocol::PiRequiredFinalTool{std::string(kExecutionReportSaveTool),
                                                   std::string(kExecutionReportSaveNudge)};
    }

private:
    std::shared_ptr<const ExecutionWorkspacePorts> ports_;
    std::shared_ptr<const db::V5Database> database_;
    std::string data_space_id_, workspace_id_;
    std::optional<std::string> case_id_;
    std::optional<ExecutionReportVersion> board_refill_source_;
    ExecutionReportContext context_;
};

class ExecutionDesk final : public rc::DeskProvider {
public:
    explicit ExecutionDesk(ExecutionWorkspacePorts ports)
        : ports_(std::make_shared<const ExecutionWorkspacePorts>(std::move(ports))) {}

    // Callers must tell three results apart: an error refuses the turn, a null pointer means the
    // turn is not for this desk, and an object means it was taken.
    std::expected<std::unique_ptr<rc::DeskTurn>, std::string> take_turn(const rc::DeskTurnRequest& request) const override {
        const auto& turn = *request.turn;
        // Filled by position, so the order must follow the fields of ExecutionTurn. Neighbours
        // such as the data space and workspace ids can have the same type, and swapping them would
        // still compile.
        ExecutionTurn execution_turn{turn.data_space_id,
                                     turn.workspace_id,
                                     turn.case_id,
                                     turn.page_context,
                                     turn.execution_report_kind,
                                     turn.execution_report_correction,
                                     turn.editing_target_id,
                                     request.board_refill_source};
        auto context = prepare_execution_report_context(*request.database, execution_turn, *ports_);
        if (!context) return std::unexpected(std::move(context.error()));
        // Checked only after the gates, so a report kind sent from an ordinary page is refused
        // instead of being passed over as not ours.
        if (!context->execution_page) return std::unique_ptr<rc::DeskTurn>{};
        return std::make_unique<ExecutionDeskTurn>(ports_, request, std::move(*context));
    }

    std::optional<std::string> governed_action_text(workbench_messages::WorkbenchGovernedAction action,
                                                    const std::optional<std::string>& subject_name) const override {
        return governed_action_turn_text(action, subject_name);
    }

    std::optional<std::string> governed_action_skill(workbench_messages::WorkbenchGovernedAction action) const override {
        if (auto skill = governed_action_case_skill(action)) return std::string(*skill);
        return std::nullopt;
    }

    // The lead research runs its tool in the run's case scope, on the
    // action the lawyer started.
    std::vector<std::string> governed_action_tools(workbench_messages::WorkbenchGovernedAction action) const override {
        // Only actions that map to a lead tool action get the tool, which leaves out the person
        // lookup.
        if (!execution_leads::lead_tool_action_of(action)) return {};
        return {std::string(execution_leads::kLeadResearchToolName)};
    }
    // Names the tool whatever the action is: the full set that governed_action_tools() can draw
    // from.
    std::vector<std::string> governed_tools() const override {
        return {std::string(execution_leads::kLeadResearchToolName)};
    }

private:
    std::shared_ptr<const ExecutionWorkspacePorts> ports_;
};

}  // namespace

std::shared_ptr<const run_contract::DeskProvider> execution_desk(ExecutionWorkspacePorts ports) {
    return std::make_shared<const ExecutionDesk>(std::move(ports));
}

void register_execution_desk(run_contract::DeskProviders& desks, ExecutionWorkspacePorts ports) {
    desks.add(std::string(kExecutionDeskName), execution_desk(std::move(ports)));
}

}  // namespace qm::execution_report
