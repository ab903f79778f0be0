/*
 * Serves diligence-scenario chat turns: a provider turns each matching request into a per-turn
 * object, which builds the prompt context from the database. The turn object takes the ids and
 * text it needs at construction, and context() does the loading when called. A gate decision
 * shapes that result twice, as text and as a list of held tools. Registration hands the provider
 * to the shared desk list.
 */
#include "desks/diligence_desk/diligence_desk.h"

#include <utility>

#include "assembly/run_contract/task_contracts.h"
#include "desks/diligence_desk/diligence_context.h"
#include "desks/diligence_desk/diligence_layers.h"

namespace qm::diligence_desk {

namespace {

namespace rc = run_contract;

class DiligenceDeskTurn final : public rc::DeskTurn {
public:
    // Reads request.turn without a null check, so the caller must supply it. The strings are
    // copied into members, so later calls don't depend on the request's own text.
    explicit DiligenceDeskTurn(const rc::DeskTurnRequest& request)
        : database_(request.database),
          data_space_id_(request.turn->data_space_id),
          workspace_id_(request.turn->workspace_id),
          conversation_id_(request.turn->conversation_id),
          session_id_(request.turn->session_id),
          content_(request.turn->content),
          case_id_(request.turn->case_id),
          ask_user_reply_(request.turn->ask_user_reply) {}

    rc::DeskToolSurface tool_surface(const std::optional<rc::DeskRunIds>&) const override { return {}; }

    std::expected<rc::DeskContext, std::string> context(const rc::DeskContextTurn& turn) const override {
        // Must run before the gate, which takes review_focus from the loaded profile. A failure
        // here ends the call with the loader's error.
        auto diligence = load_diligence_context(*database_, {data_space_id_, workspace_id_, conversation_id_, case_id_});
        if (!diligence) return std::unexpected(std::move(diligence.error()));
        rc::DeskContext out;
        const auto gate = load_diligence_eval_gate(*database_, {data_space_id_, session_id_, content_, ask_user_reply_,
                                                               turn.task_type, turn.quick_action,
                                                               diligence->context.profile.review_focus});
        // With no gate, task_gate and held_tools keep their defaults.
        if (gate) {
            out.task_gate = legal_evaluation_angle_gate_text(*gate);
            out.held_tools = tools_held_by(*gate);
        }
        // This only views the playbook body, so diligence must stay alive until the block is
        // built.
        std::optional<std::string_view> team_practice;
        if (diligence->playbook) team_practice = diligence->playbook->body;
        std::optional<std::string_view> soul;
        if (turn.ai_soul) soul = *turn.ai_soul;
        out.scenario_block = build_diligence_context_block(
            std::string(), diligence->context, soul, team_practice, turn.task_type,
            rc::task_contract_for(diligence_contract_task_type(turn.task_type)));
        return out;
    }

    bool reads_editing_document() const override { return true; }
    std::optional<std::string> prompt_note() const override { return std::nullopt; }
    std::expected<void, std::string> check_references(
        const std::vector<workbench_messages::QuotedReference>&) const override {
        return {};
    }
    std::optional<agent_protocol::PiRequiredFinalTool> required_final_tool() const override { return std::nullopt; }

private:
    std::shared_ptr<const db::V5Database> database_;
    std::string data_space_id_, workspace_id_, conversation_id_, session_id_, content_;
    std::optional<std::string> case_id_;
    bool ask_user_reply_ = false;
};

class DiligenceDesk final : public rc::DeskProvider {
public:
    std::expected<std::unique_ptr<rc::DeskTurn>, std::string> take_turn(const rc::DeskTurnRequest& request) const override {
        // A null turn inside a successful result means the request belongs to another scenario;
        // callers must tell it apart from an error.
        if (request.scenario != promptvault::WorkbenchScenario::diligence) return std::unique_ptr<rc::DeskTurn>{};
        return std::make_unique<DiligenceDeskTurn>(request);
    }

    std::optional<std::string> turn_note(const workbench_messages::WorkbenchTurnRequest& turn) const override {
        // Depends only on the section task being present; the scenario is not checked here.
        if (!turn.diligence_section_task) return std::nullopt;
        return diligence_section_task_note(*turn.diligence_section_task);
    }
};

}  // namespace

std::vector<std::string> tools_held_by(const output_gates::DiligenceEvalGateDecision& gate) {
    // For angle_given the list is empty, so context() still sets the gate text but holds no tools;
    // every other kind holds the four below.
    if (gate.kind == output_gates::DiligenceEvalGateDecision::Kind::angle_given) return {};
    return {"save_artifact", "edit_artifact", "extract_diligence_section_table", "save_diligence_section_draft"};
}

// The provider has no fields, so separate instances behave alike.
std::shared_ptr<const run_contract::DeskProvider> diligence_desk() { return std::make_shared<const DiligenceDesk>(); }

void register_diligence_desk(run_contract::DeskProviders& desks) {
    desks.add(std::string(kDiligenceDeskName), diligence_desk());
}

}  // namespace qm::diligence_desk
