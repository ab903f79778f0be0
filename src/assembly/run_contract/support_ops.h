// Small rules the run contract of a workbench turn uses while it gathers
// the turn: the label a turn keeps in the conversation history, the refusal
// of a workspace kind no run serves, a reference to an optional service of
// the program, the acceptance gates a task adds to its run, and the tool set
// of a turn that arrives over the Feishu remote channel.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "models/host_tools/host_tools.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

// A copy of the typed text when the message quotes a selection of the
// editing document, else none.
std::optional<std::string> user_text_when_quoted(const workbench_messages::WorkbenchTurnRequest& turn);

// The label the conversation history keeps for the turn instead of the long
// text the run is given: "分析执行案情" / "分析执行线索" for a run that writes
// an execution report; the typed text for a message that quotes a selection
// or carries a diligence section task; otherwise none (the history shows the
// user turn text itself).
std::optional<std::string> turn_history_label(const workbench_messages::WorkbenchTurnRequest& turn);

// The refusal of a workspace scope kind the run contract does not serve: the
// case group's sentence, else "当前工作台类型 {} 暂不支持 AI 对话".
std::string unsupported_workspace_kind_error(std::string_view scope_kind);

// A new reference to a service the program registered in its managed state,
// or none (also without a managed state).
template <class T>
std::shared_ptr<T> shared_service_handle(const commands::ManagedState* state) {
    return state ? state->shared<T>() : nullptr;
}

// The acceptance gates of a run of the task type: a cross-examination run
// (出质证意见) gets `cross_examination_gate()` — alone when the chain was
// empty, else joined to it by `both` so that both judge the run; every other
// task type keeps its chain as it was. The gates themselves are the
// execution share's; a chain is any nullable handle.
template <class Chain, class MakeGate, class Both>
Chain attach_task_acceptance_gates(workbench_messages::WorkbenchTaskType type, Chain chain, MakeGate cross_examination_gate,
                                   Both both) {
    if (type != workbench_messages::WorkbenchTaskType::CrossExamination) return chain;
    if (!chain) return cross_examination_gate();
    return both(std::move(chain), cross_examination_gate());
}

// The eight tools of a Feishu remote-channel turn, in their order.
inline constexpr std::array<std::string_view, 8> kFeishuMobileToolNames = {
    "list_mobile_cases",         "search_mobile_cases",          "read_mobile_case_summary", "list_mobile_case_todos",
    "list_mobile_case_materials", "search_mobile_case_materials", "read_mobile_case_file",    "send_mobile_case_file",
};
// Builds the mobile tools of one remote turn, each bound to its own copy of
// the turn's mobile tool context; supplied by the remote task worker.
using FeishuMobileTools = std::function<host_tools::ToolSet()>;
// The tools of a Feishu remote-channel turn: those of the eight the remote
// road supplies, in the order above; without tools of the remote road the
// set is empty.
host_tools::ToolSet feishu_mobile_tool_set(const FeishuMobileTools& tools);

}  // namespace qm::run_contract
