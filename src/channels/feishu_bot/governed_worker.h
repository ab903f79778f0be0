// The worker that runs the phone's queued tasks. Every wake-up (a reserved
// message, an answered card) starts one thread that runs one cycle: deliver
// what the outbox holds, settle running tasks whose run ended while no one
// here watched them, then work every chat's queued tasks in order — at most
// four chats at a time, each with a lane for run controls beside the lane
// of long tasks, and at most four tasks of the whole program at once. A
// task is claimed by one compare-and-set, run under a progress card every
// 15 seconds and a watchdog, and ends with its last card.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "channels/feishu_bot/bindings.h"
#include "channels/feishu_bot/governed_admission.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/outbox.h"

namespace qm::feishu_bot {

// Runs one claimed task to its end through its own writes; an error leaves
// a run-less task to the worker, which fails it with the error's code.
using RemoteTaskExecutor = std::function<BindingResult<void>(const RemoteTask& task)>;

struct GovernedWorkerOptions {
    std::chrono::milliseconds heartbeat{15'000};
    std::chrono::milliseconds watchdog{600'000};
    // Reads the time the cards show (elapsed seconds, progress periods).
    const core::Clock* clock = &core::system_clock_instance();
    // Told after each cycle a worker thread ran (tests).
    std::function<void()> cycle_ran;
};

// Permits shared by every cycle of the running bot.
class GovernedPermits {
public:
    explicit GovernedPermits(int count) : free_(count) {}
    void acquire();
    void release();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_;
};

struct GovernedWorkerContext {
    const db::V5Database* database = nullptr;
    FeishuDeliveryTransport transport;
    RemoteTaskExecutor execute;  // empty: the built-in kinds only
    // The provider, model and runtime in use now, compared with the grant's
    // before a task that asks the AI runs; empty: no engine here.
    RemoteProvenanceSource current_provenance;
    GovernedWorkerOptions options;
    GovernedPermits permits{4};

    // Tasks whose execution runs in this program now.
    bool is_live(const std::string& task_id);
    void set_live(const std::string& task_id, bool live);
    // Waits until no cycle started by spawn_governed_worker_thread runs.
    void wait_idle();
    // How many wake-ups have started a worker thread so far.
    std::uint64_t wake_ups();
    // A cycle of a worker thread has read the queue (or ended before it could).
    void queue_read();
    // Whether a worker thread's cycle that ran tasks reads the queue once
    // more: a wake-up came after `seen` (which then moves up to it) and no
    // cycle started has still to read the queue.
    bool read_again(std::uint64_t& seen);

private:
    friend void spawn_governed_worker_thread(std::shared_ptr<GovernedWorkerContext> context);
    void cycle_started();
    void cycle_ended();
    std::condition_variable idle_;
    int cycles_ = 0;
    std::uint64_t wake_ups_ = 0;
    int queue_reads_due_ = 0;
    std::mutex live_mu_;
    std::set<std::string> live_;
};

// One cycle; the number of tasks it acted on. Its failures are logged.
int run_governed_worker_cycle(const std::shared_ptr<GovernedWorkerContext>& context);
// A detached thread "feishu-governed" with a 16 MiB stack running one cycle.
void spawn_governed_worker_thread(std::shared_ptr<GovernedWorkerContext> context);

// Ends a 'queued' task ("cancelled" or "failed", with its code); whether
// exactly one row changed.
BindingResult<bool> terminate_queued_remote_task(const db::V5Database& database, const RemoteTask& task,
                                                 std::string_view state, std::string_view code);
// Completes a claimed "create_conversation" task with its chat's conversation
// reference; ScopeViolation when its mapping or workspace is out of scope,
// RevisionConflict when the write grant no longer stands, nothing written.
BindingResult<void> complete_create_conversation_task(const db::V5Database& database, const RemoteTask& task);
// Fails a 'running' task that drives no run; whether one row changed.
BindingResult<bool> fail_unbound_running_remote_task(const db::V5Database& database, const RemoteTask& task,
                                                     std::string_view code);

std::string_view remote_worker_error_code(const RemoteBridgeError& error);
std::string_view remote_worker_failure_code(const RemoteBridgeError& error);
std::uint64_t remote_task_elapsed_seconds(std::string_view start, core::SystemTime now);
std::string_view remote_task_stage_label(std::string_view tool_name);

struct TerminalCardText {
    std::string content;
    std::string state;
    std::string stage;
    std::optional<std::string> remediation;
};
TerminalCardText remote_task_terminal_card(const RemoteTask& task);
// The card text of a stored phone-question result (waiting, for the desk,
// answered, not taken, timed out); none when it breaks a rule of its kind.
std::optional<std::string> ask_user_result_card_text(std::string_view result_json);

// A conversation task whose stored result is a question still open on the
// phone (waiting, for the desk, or timed out) keeps its card for that question.
bool parked_on_ask_user_result(const RemoteTask& task);

// Queues the task's last card by its state on the first card the phone got:
// "...:terminal" for an ended task, the status card "...:uncertain" for one
// in doubt. ScopeViolation when the task has no first card.
BindingResult<void> project_remote_task_card(const db::V5Database& database, const RemoteTask& task);

}  // namespace qm::feishu_bot
