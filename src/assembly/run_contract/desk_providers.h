// The desks' part of a workbench turn. A desk that owns pages of the case
// detail registers a provider; the assembly asks each registered provider
// whether a turn is on its pages and, when one takes it, builds the run
// with what the desk gives: its gates, the rewrite of the run's tools, the
// context block that stands in for the case context, a note of the system
// prompt, the check of the turn's references and the tool the run must end
// with. Governed actions take their user turn text, case skill and the
// tools they add, and a turn its desk's note, from the provider that knows
// them; a conversation bound to a desk's record takes that desk's tools
// into every run of it, whichever desk takes the turn. The program's
// composition registers the desks.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/db/database.h"
#include "models/agent_protocol/requests.h"
#include "models/host_tools/host_tools.h"
#include "models/promptvault/scenario_contract.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/run_outcome.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// What a provider is shown of a turn as the assembly starts it.
struct DeskTurnRequest {
    std::shared_ptr<const db::V5Database> database;
    const workbench_messages::WorkbenchTurnRequest* turn = nullptr;
    // The saved report version whose board a refill turn fills.
    std::optional<workbench_messages::ExecutionReportVersion> board_refill_source;
    // The scenario of the turn's contract, when it has one.
    std::optional<promptvault::WorkbenchScenario> scenario;
};

// The run a turn was prepared as; none while its tools are only previewed.
struct DeskRunIds {
    std::string run_id, session_id;
};

// What the context of a desk's turn is written with.
struct DeskContextTurn {
    std::optional<std::string> ai_soul;
    workbench_messages::WorkbenchTaskType task_type = workbench_messages::WorkbenchTaskType::FreeQa;
    std::optional<workbench_messages::WorkbenchQuickAction> quick_action;
};

// What a desk's context adds to the prompt.
struct DeskContext {
    // Stands in for the case context.
    std::optional<std::string> case_stand_in;
    // The scenario's own context block.
    std::optional<std::string> scenario_block;
    // The instructions of a gate on the turn's task, and the tools the gate
    // holds back from the run (empty: it holds none).
    std::optional<std::string> task_gate;
    std::vector<std::string> held_tools;
};

using DeskToolSurface = std::function<std::expected<void, std::string>(host_tools::ToolSet&)>;

// A desk's part of one turn it took. Every refusal is one sentence.
class DeskTurn {
public:
    virtual ~DeskTurn() = default;
    // Rewrites the prepared tools of the turn (on the prepared run once
    // there is one); empty: the turn keeps its tools.
    virtual DeskToolSurface tool_surface(const std::optional<DeskRunIds>& run) const = 0;
    // What the desk's context adds to the prompt, read for the turn.
    virtual std::expected<DeskContext, std::string> context(const DeskContextTurn& turn) const = 0;
    // Whether the document the turn edits or quotes is read for the prompt.
    virtual bool reads_editing_document() const = 0;
    // A note of the system prompt.
    virtual std::optional<std::string> prompt_note() const = 0;
    virtual std::expected<void, std::string> check_references(
        const std::vector<workbench_messages::QuotedReference>& references) const = 0;
    // The tool the run must call before it ends, with the reminder it is given.
    virtual std::optional<agent_protocol::PiRequiredFinalTool> required_final_tool() const = 0;
};

class DeskProvider {
public:
    virtual ~DeskProvider() = default;
    // The desk's part of the turn; none when the turn is not the desk's.
    virtual std::expected<std::unique_ptr<DeskTurn>, std::string> take_turn(const DeskTurnRequest& request) const = 0;
    // The user turn text of a governed action the desk knows, in place of the
    // lawyer's content.
    virtual std::optional<std::string> governed_action_text(workbench_messages::WorkbenchGovernedAction,
                                                            const std::optional<std::string>&) const {
        return std::nullopt;
    }
    // The case skill such an action runs with.
    virtual std::optional<std::string> governed_action_skill(workbench_messages::WorkbenchGovernedAction) const {
        return std::nullopt;
    }
    // The tools such an action adds to its run, by name; empty when it adds
    // none. A run of an action that adds tools is bound to the action.
    virtual std::vector<std::string> governed_action_tools(workbench_messages::WorkbenchGovernedAction) const {
        return {};
    }
    // Every tool any of the desk's actions adds: a run of no such action
    // goes without them.
    virtual std::vector<std::string> governed_tools() const { return {}; }
    // The desk's note appended to the user turn text of any turn.
    virtual std::optional<std::string> turn_note(const workbench_messages::WorkbenchTurnRequest&) const {
        return std::nullopt;
    }
    // The tools every run of a conversation bound to one of the desk's
    // records gets; empty for any other conversation.
    virtual std::expected<host_tools::ToolSet, std::string> conversation_tools(const db::V5Database&,
                                                                               std::string_view /*data_space_id*/,
                                                                               std::string_view /*conversation_id*/) const {
        return host_tools::ToolSet{};
    }
};

// The registered desks, each under its name, asked in the order they were
// first registered.
class DeskProviders {
public:
    // Registering a name again replaces that desk's provider in its place.
    void add(std::string name, std::shared_ptr<const DeskProvider> provider);
    bool empty() const { return entries_.empty(); }

    // The part of the first desk that takes the turn, or the first refusal;
    // none when no desk takes it.
    std::expected<std::unique_ptr<DeskTurn>, std::string> take_turn(const DeskTurnRequest& request) const;
    // The first desk's answer.
    std::optional<std::string> governed_action_text(workbench_messages::WorkbenchGovernedAction action,
                                                    const std::optional<std::string>& subject_name) const;
    std::optional<std::string> governed_action_skill(workbench_messages::WorkbenchGovernedAction action) const;
    // The first desk's tools of the action that are not empty.
    std::vector<std::string> governed_action_tools(workbench_messages::WorkbenchGovernedAction action) const;
    // The governed tools of every desk in order, each name once.
    std::vector<std::string> governed_tools() const;
    std::optional<std::string> turn_note(const workbench_messages::WorkbenchTurnRequest& turn) const;
    // The conversation's tools of every desk in order, or the first refusal.
    std::expected<host_tools::ToolSet, std::string> conversation_tools(const db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view conversation_id) const;

private:
    std::vector<std::pair<std::string, std::shared_ptr<const DeskProvider>>> entries_;
};

}  // namespace qm::run_contract
