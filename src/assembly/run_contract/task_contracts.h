// The task a workbench turn runs under and the contract it carries: the
// "本轮任务契约" block that closes the context layer of the system prompt
// (tools, citation and follow-up rules, deliverable, success criteria and the
// method thresholds every task shares), and the long task prompts that the
// analysis quick actions send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/promptvault/scenario_contract.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {

using workbench_messages::WorkbenchTaskType;

enum class CitationMode { source, verified };
enum class FollowUpMode { may_ask, gates, no_ask };
enum class DeliverableMode { optional, required, required_workpaper };

struct TaskContract {
    std::string_view name;
    std::vector<std::string_view> required_tools;
    CitationMode citation = CitationMode::source;
    FollowUpMode follow_up = FollowUpMode::may_ask;
    DeliverableMode deliverable = DeliverableMode::optional;
    std::vector<std::string_view> success_criteria;
};

// The built-in contract of the task type.
TaskContract builtin_task_contract(WorkbenchTaskType type);
// The "本轮任务契约" block of a contract (it starts with a line break).
std::string render_task_contract(const TaskContract& contract);
// render_task_contract of the task type's built-in contract.
std::string task_contract_for(WorkbenchTaskType type);

// The long prompt of the task type; none for 自由问答 and 案情可视化.
std::optional<std::string_view> task_prompt_for(WorkbenchTaskType type);

// What a quick-action turn sends under "【快捷任务】": the action's own
// prompt, or the task prompt of its task type; none for the lifecycle action
// criminal_case_review, which never runs.
std::optional<std::string_view> quick_action_prompt(workbench_messages::WorkbenchQuickAction action);

// The task type a turn without a quick action or governed action runs
// under: the scenario contract's default, 自由问答 without a contract.
WorkbenchTaskType default_task_type(const std::optional<promptvault::ScenarioContract>& contract);

}  // namespace qm::run_contract
