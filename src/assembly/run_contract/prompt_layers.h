// The system prompt and user turn text of a workbench turn, built from
// layers in one fixed order: the base (host constitution in its plain or
// scenario form, or the Feishu assistant prompt), the skill library
// assistant or the quick task, the workspace context, the desk's note, the
// criminal opening, the judge reference, the desk's gate on the task, the
// model capability note, the vision notes, the page context, the reference
// focus, the learned style and the memories.
// A layer that does not apply adds nothing. Higher-priority layers come
// first: later layers may not override them, and their texts say so.
//
// Pure functions of their inputs (the conversation skin excepted): the run
// contract reads everything first and passes the texts in.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "models/promptvault/scenario_contract.h"
#include "assembly/run_contract/domain_packs.h"
#include "assembly/run_contract/task_contracts.h"
#include "assembly/run_contract/turn_notes.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// ----- the base ---------------------------------------------------------------

// The constitution of a workspace without a scenario contract.
std::string build_host_constitution_block(const core::CivilDateTime& now, std::optional<std::string_view> user_name);
// The constitution of a workspace with one: other words and the contract's
// methodology.
std::string build_scenario_constitution_block(const core::CivilDateTime& now,
                                              std::optional<std::string_view> user_name,
                                              const promptvault::ScenarioContract& contract);
// The prompt that replaces the constitution for a turn of the Feishu channel.
std::string build_feishu_assistant_prompt(const core::CivilDateTime& now);
// The instruction of the skill library assistant.
std::string_view skill_library_assistant_prompt();

// The prompt with the criminal case opening appended in the criminal
// scenario; unchanged otherwise.
std::string append_criminal_case_opening(std::string prompt, std::optional<promptvault::WorkbenchScenario> scenario);

inline constexpr std::string_view kSkillAssistantPurpose = "skill_assistant";
inline constexpr std::string_view kQuickTaskSkillUnreadable = "加载快捷任务 Skill 失败，请刷新 Skill 后重试";
inline constexpr std::string_view kLegalEvaluationOutsideDiligence = "法律评价仅尽调场景可用";

// Legal evaluation is a task of the diligence scenario only: the refusal of
// a turn that asks for it elsewhere.
std::expected<void, std::string> check_task_in_scenario(workbench_messages::WorkbenchTaskType task_type,
                                                        std::optional<promptvault::WorkbenchScenario> scenario);

// ----- one turn ---------------------------------------------------------------

// Everything the layers of one turn are built from. Texts that other parts
// of the run contract render are passed in as they are.
struct PromptLayerInputs {
    core::CivilDateTime now;  // local time, taken once for the turn
    std::optional<std::string> user_name;
    std::optional<promptvault::ScenarioContract> scenario_contract;
    bool feishu_remote_turn = false;
    std::string workspace_purpose;  // "skill_assistant" for the skill library assistant

    // The user turn.
    std::string content;  // the lawyer's trimmed text
    std::optional<workbench_messages::WorkbenchQuickAction> quick_action;
    std::optional<std::string> quick_action_skill_text;  // read from the run's skill set
    std::optional<std::string> governed_action_text;     // present for a governed action
    std::optional<std::string> turn_note;                // the desk's note after the lawyer's text
    std::optional<std::string> answered_questions_summary;  // the answer to an ask_user card

    // The workspace context layer: a desk's scenario context, or the
    // context a desk sets in place of the case's (which also keeps the
    // memories out), comes rendered whole, ending with the task contract;
    // otherwise the case or standalone layer is built here.
    std::optional<std::string> scenario_context;
    std::optional<std::string> case_stand_in;
    // Its task type and editing document are set by the build.
    CaseContextLayerInputs case_layer;
    // The document the turn edits or quotes: the editing-document block of
    // the case layer and the check of an inline quote.
    std::optional<PromptEditingDocument> editing_document;

    std::optional<std::string> desk_note;  // the desk's note of the system prompt
    std::optional<JudgeReferenceDocument> judge_reference;
    std::optional<std::string> task_gate;  // the instructions of the desk's gate on the task
    ModelCapabilityFacts model_capability;
    std::optional<std::string> vision_notes;
    std::optional<workbench_messages::CaseDetailPageContext> page_context;
    std::vector<workbench_messages::QuotedReference> references;
    std::vector<workbench_messages::UnreadableQuotedMaterial> stale_materials;
    std::optional<workbench_messages::AdmittedInlineQuote> inline_quote;
    // The two last sections, without the blank line before them.
    std::optional<std::string> style_section;
    std::optional<std::string> memory_section;
};

// The task type of the turn: 自由问答 for the skill library assistant and a
// governed action, the quick action's own task type, else the scenario
// contract's default. The run contract needs it before the desks render
// their contexts.
WorkbenchTaskType turn_task_type(const PromptLayerInputs& in);

struct TurnPrompt {
    std::string system_prompt;
    std::string user_turn_text;
    WorkbenchTaskType task_type = WorkbenchTaskType::FreeQa;
};

// The whole prompt of the turn, or a refusal: "加载快捷任务 Skill 失败，请刷新
// Skill 后重试" (a quick action without its skill text), "法律评价仅尽调场景可用",
// "引用选段与当前权威编辑文稿不一致".
std::expected<TurnPrompt, std::string> build_turn_prompt(const PromptLayerInputs& in);

}  // namespace qm::run_contract
