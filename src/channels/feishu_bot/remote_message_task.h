// The execution of a claimed phone task other than opening a conversation:
// the task's authority proved again, then the work of its kind. A message
// task asks the desktop's AI in the chat's workbench conversation: one
// message through the workbench message pipeline, under an empty skill set
// (or, for a skill task, the set sealed with the grant) and the scope frozen
// for the chat, with a run gate that binds the run to
// the task and accepts its answer only with the evidence of what it read.
// The task ends with the run's screened answer and that evidence's digest.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/remote_run_gate.h"
#include "channels/feishu_bot/scope.h"
#include "agent/run_control/run_control.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::feishu_bot {

// What a phone task's run is started with beside the admitted turn.
struct RemoteTurnPlan {
    RemoteRunIdentity identity;
    std::string skill_set_snapshot_id;  // the run's frozen skill set
    bool navigation_surface = false;    // a workspace without a case: the mobile tools
    std::optional<std::string> skill_name;  // the granted skill the run must use
};

// Starts the turn and waits for its run's end: success when the run
// completed, else the failure text.
using RemoteTurnRunner = std::function<std::expected<void, std::string>(
    const workbench_messages::WorkbenchTurnRequest& turn, const RemoteTurnPlan& plan)>;

// Submits a control of a run through the workbench control service.
using RemoteControlRunner = std::function<std::expected<run_control::ControlRunResult, std::string>(
    const run_control::WorkbenchControlInput& input, std::string_view data_space_id)>;

struct RemoteTaskEnv {
    const db::V5Database* database = nullptr;
    // The mobile assistant engine; empty: none in this program.
    RemoteTurnRunner run_turn;
    // The live runs' controls; empty: none in this program.
    RemoteControlRunner run_control;
    // Told after a phone task wrote a document of the workspace (and its
    // case), so the open pages reload; empty: nobody listens.
    std::function<void(const std::optional<std::string>& case_id, const std::string& workspace_id)> documents_changed;
};

// Whether a task of the kind is carried out by a run (a message, a
// continued conversation, a governed skill).
bool is_message_kind(std::string_view kind);

// The execution of every kind but "create_conversation"; the task row as it
// stands afterwards is for the worker to read back.
BindingResult<void> execute_remote_command_task(const RemoteTaskEnv& env, const RemoteTask& task);

// The result of a completed message task.
struct RemoteMessageResult {
    std::string run_ref;
    std::string receipt_hash;
    std::optional<std::string> answer;
};
std::string remote_message_result_json(const RemoteMessageResult& result);

// The terminal update of a task bound to a run: completed only with the run
// completed and the stored receipt equal to the result's; failed only once
// the run has ended.
BindingResult<RemoteTask> finish_remote_message_task(const db::V5Database& database, const RemoteTask& authority,
                                                     const RunBinding& run, bool completed,
                                                     const std::optional<std::string>& result_json,
                                                     const std::optional<std::string>& error_code);
// The same end for a bound task left 'uncertain' by a restart.
BindingResult<RemoteTask> settle_uncertain_remote_task_from_run(const db::V5Database& database,
                                                                const RemoteTask& authority, const RunBinding& run,
                                                                bool completed,
                                                                const std::optional<std::string>& result_json,
                                                                const std::optional<std::string>& error_code);
// The digest of what the task's run read, as the run gate accepted it; none
// when nothing was accepted or the task is not bound to that run.
BindingResult<std::optional<std::string>> load_accepted_read_receipt(const db::V5Database& database,
                                                                     const RemoteTask& task, const RunBinding& run);
// The phone's reference of a run of the chat's conversation.
BindingResult<std::string> issue_remote_run_reference(const db::V5Database& database,
                                                      const RemoteChannelBinding& binding,
                                                      std::string_view scope_snapshot_id, std::string_view mapping_id,
                                                      std::string_view workspace_id,
                                                      const std::optional<std::string>& case_id, const RunBinding& run);
// A claimed document task run to its end; a failure leaves it 'failed'
// with the failure's code.
BindingResult<void> run_remote_document_task(const RemoteTaskEnv& env, const RemoteTask& task);
// The failure of a running task that never got a run.
BindingResult<RemoteTask> fail_remote_task_without_run(const db::V5Database& database, const RemoteTask& authority,
                                                       std::string_view error_code);

// The run's answer as the phone may see it: none when the run left none or
// the text names a local path or one of the run's identifiers.
BindingResult<std::optional<std::string>> load_remote_run_answer(const db::V5Database& database,
                                                                 const RemoteTask& authority, const RunBinding& run,
                                                                 const RemoteScopeSnapshot& scope);

}  // namespace qm::feishu_bot
