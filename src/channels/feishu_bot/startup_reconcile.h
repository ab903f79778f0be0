// The remote bridge settled once at start-up, before the phone's channel and
// worker run: a crash can leave deliveries whose outcome was never recorded,
// tasks that were running and inbound events claimed but never finished.
// One sweep settles those by rule, then every task left in doubt is settled
// from what the database proves (nothing is run again on a guess), ended
// tasks get the terminal card they never got, and controls still in doubt
// get a card saying their outcome cannot be proven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"

namespace qm::feishu_bot {

// A task row as the start-up hands it over.
struct InterruptedRemoteTask {
    std::string id;
    std::string binding_id;
    std::int64_t binding_revision = 0;
    std::string scope_snapshot_id;
    std::string task_kind;
    std::optional<std::string> workbench_session_id;
    std::optional<std::string> workbench_run_id;
    std::optional<std::int64_t> workbench_run_epoch;
};

// One 'uncertain' task settled by its kind: a message task from its run's
// state, an answer from what the desk recorded of it (or failed with its
// question closed when its chain to the question is gone), a document task
// started again under its stored command once its authority holds (or
// failed with the reason it does not); controls are left as they are.
// Evidence that is not conclusive leaves a task 'uncertain'.
BindingResult<void> reconcile_interrupted_remote_task(const db::V5Database& database,
                                                      const InterruptedRemoteTask& task);

// A task bound to a run — 'uncertain' after a restart, or 'running' with
// nothing here executing it any more — settled from its run by the same
// rule: failed once the run failed or was cancelled; completed once it
// completed, with the run's answer and the read receipt its run gate
// accepted (RevisionConflict without that receipt, and the task stays). A
// run not yet ended, or none, leaves the task as it is.
BindingResult<void> settle_run_bound_remote_task(const db::V5Database& database, const InterruptedRemoteTask& task,
                                                 std::string_view from_state);

// The whole start-up reconcile; the first failure met (every step still
// runs after a failure of one task). What it committed stays committed.
BindingResult<void> reconcile_remote_bridge(const db::V5Database& database,
                                            const core::Clock& clock = core::system_clock_instance());

// "收口飞书远程任务失败，拒绝以不确定远程状态启动: " and the error's kind name.
std::string remote_bridge_startup_refusal(const RemoteBridgeError& error);

}  // namespace qm::feishu_bot
