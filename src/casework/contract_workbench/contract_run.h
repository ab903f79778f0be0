// The run of one contract task in its task workspace: the task prepared, the
// workspace and the task's session checked, one agent turn on our runtime
// (prepared and run through a port the program fills), awaited together with
// the workspace's stop signal and the run's time limit, then the answer
// checked and saved by its kind. A run that does not finish writes the
// review's unfinished history record and tells the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "foundation/base/coded_error.h"
#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "casework/contract_workbench/task_input.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"

namespace qm::contract_workbench {

inline constexpr std::string_view kContractRunStoppedText = "已停止审查，后台不再调用模型。";
inline constexpr std::string_view kContractRunTimedOutText =
    "合同审查超过 15 分钟仍未完成，已自动停止，后台不再调用模型。可以重新审查。";
inline constexpr std::string_view kContractRunNeedsRuntimeText =
    "合同工具只允许通过 Pi 统一工作台运行，请先在设置中启用并验证 Pi";

inline constexpr std::string_view kTurnStoppedByUserCode = "stopped_by_user";
inline constexpr std::string_view kTurnFailedCode = "turn_failed";

// What the turn is prepared for: the task's workspace, its conversation and
// session, the workspace revision read before, and the prepared task.
struct ContractTurnSpec {
    std::string data_space_id, workspace_id, conversation_id, session_id;
    int64_t workspace_revision = 0;
    const PreparedContractTask* task = nullptr;
};

// One prepared agent turn: its agent run is open; `run` drives it to its
// end, `cancel` asks the runtime to stop it.
class ContractTurn {
public:
    virtual ~ContractTurn() = default;
    virtual std::string run_id() const = 0;
    // The model's own final answer, or the failure: kTurnStoppedByUserCode
    // for a cancel or pause by the user, kTurnFailedCode otherwise.
    virtual std::expected<std::string, base::CodedError> run() = 0;
    virtual std::expected<void, std::string> cancel() = 0;
};

// Prepares a turn: settings and verified provider, the allowed tools, the
// live session of the task's conversation, the run-bound tools, the system
// prompt and the run request. A failure is the text to answer.
class ContractTurnRunner {
public:
    virtual ~ContractTurnRunner() = default;
    virtual std::expected<std::shared_ptr<ContractTurn>, std::string> prepare(const ContractTurnSpec& spec) = 0;
};

struct ContractRunEnv {
    db::Pool* pool = nullptr;
    const base::V5Paths* paths = nullptr;
    commands::EventHub* events = nullptr;  // none: nothing is announced
    ContractTurnRunner* runner = nullptr;
    // The wait for the agent's answer; the preparation before it and the
    // checks and saving after it are not counted.
    std::chrono::milliseconds time_limit = std::chrono::minutes(15);
    const core::Clock* clock = nullptr;  // the limit is measured on it; none: the real clock
};

// The page's input: `workspaceId`, `sessionId` and the `task` object (read
// by its kind when the run starts), or the array of the three in that order.
struct RunContractWorkbenchInput {
    std::string workspace_id, session_id;
    core::Json task;
};

// The run's answer by kind ({"kind":"review","response",…} and the drafting
// kinds' forms), or one Chinese text.
std::expected<core::Json, std::string> run_contract_workbench_task(const ContractRunEnv& env,
                                                                  const RunContractWorkbenchInput& input);

}  // namespace qm::contract_workbench

template <>
struct qm::core::JsonRecord<qm::contract_workbench::RunContractWorkbenchInput> {
    using T = qm::contract_workbench::RunContractWorkbenchInput;
    static constexpr std::string_view name = "RunContractWorkbenchInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::workspace_id>("workspaceId"),
        json_field<&T::session_id>("sessionId"),
        json_field<&T::task>("task"),
    };
};
