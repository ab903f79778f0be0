// The steps of a turn's run contract whose full components are built beside
// the assembly: each function here gives the step's least behaviour, so that
// a turn runs end to end, and is replaced by its component when that lands.
// Every slot is named after its step and keeps the component's inputs and
// outputs small and plain.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol/requests.h"
#include "base/paths.h"
#include "db/database.h"
#include "host_tools/host_tools.h"
#include "live_session/run_request.h"
#include "promptvault/scenario_contract.h"
#include "settings/settings_record.h"
#include "workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// ---------------------------------------------------------------- settings

// The AI settings a run is made with, derived from the settings in force.
// Least form: the settings as loaded.
settings::Settings ai_run_settings_for_turn(const settings::Settings& loaded);

// ---------------------------------------------------------------- connector credentials

// What the connector credentials allow: web research tools to withhold and
// whether the cloud browser may be offered. Least form: nothing withheld, no
// cloud browser (neither family is in the least tool surface).
struct ConnectorToolFlags {
    std::vector<std::string> withheld_web_research;
    bool cloud_browser = false;
};
ConnectorToolFlags connector_tool_flags_for_turn(const settings::Settings& settings);

// ---------------------------------------------------------------- tool surface

struct ToolSurfaceInput {
    const workbench_messages::WorkbenchTurnRequest* turn = nullptr;
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    bool skill_assistant = false;
    // The second pass binds the tools to the prepared run.
    bool binding = false;
    // What the connector credentials withhold.
    const ConnectorToolFlags* connectors = nullptr;
};
// The tools of the turn's workspace kind (the scope kind is checked before),
// without what the connector credentials withhold. Least form: a case
// workspace gets the case run's tools, any other workspace the question card
// `ask_user`; neither holds a web research or cloud browser tool.
std::expected<host_tools::ToolSet, std::string> base_tool_surface_for_turn(const ToolSurfaceInput& input);

// The hearing assistant tool of a conversation that belongs to a hearing
// session. Left empty until hearing sessions are part of the program: no
// conversation has one.
std::expected<host_tools::ToolSet, std::string> hearing_assistant_tools_for_turn(
    const workbench_messages::WorkbenchTurnRequest& turn);

// ---------------------------------------------------------------- skills

// The entries of the sealed skill set the run was prepared with, in the
// set's order, each read from its revision folder under the program's
// skill-revisions folder: the folder must be a plain child that is no link,
// its SKILL.md a plain file whose size and digest are those its inventory
// records, and the manifest's name the registry's. A sealed set without
// entries is an empty list; nothing is read then.
struct RunSkillSet {
    // What the bridge gates and offers through `read_legal_skill`.
    std::vector<live_session::FrozenLegalSkill> legal;
    // The same entries as the start frame carries them.
    std::vector<agent_protocol::PiFrozenSkill> frozen;
};
std::expected<RunSkillSet, std::string> resolve_run_skill_set(const db::V5Database& database, const base::V5Paths& paths,
                                                              std::string_view data_space_id,
                                                              std::string_view skill_set_snapshot_id);

// The instructions of the skill named `skill_id` in the run's frozen set, or
// the error that it is not there.
std::expected<std::string, std::string> read_case_skill_for_run(
    const std::vector<live_session::FrozenLegalSkill>& frozen_set, std::string_view skill_id);

// ---------------------------------------------------------------- prompt

struct PromptInput {
    const workbench_messages::WorkbenchTurnRequest* turn = nullptr;
    const settings::Settings* settings = nullptr;
    std::optional<promptvault::ScenarioContract> contract;
    bool skill_assistant = false;
    // The quick task's case skill, as read for the run.
    std::optional<std::string> quick_task_skill_text;
    // The local date and time the turn is built at.
    std::string now;
};
// The system prompt of the turn. Least form: the host constitution (its
// scenario form with a scenario contract, else its plain form) with the
// task-plan guidance, the quick task layer with its skill, and the page
// environment of a page of the workspace's scenario.
std::string system_prompt_for_turn(const PromptInput& input);

// The user turn text of a governed action. Least form: the typed text.
std::string governed_action_text_for_turn(const workbench_messages::WorkbenchTurnRequest& turn);

// The note a diligence section task adds to the typed text. Least form:
// none.
std::optional<std::string> diligence_section_task_note_for_turn(const workbench_messages::DiligenceSectionTaskInput& task);

}  // namespace qm::run_contract
