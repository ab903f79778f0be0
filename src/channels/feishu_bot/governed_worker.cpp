/*
 * Carries queued remote tasks to their end and tells the chat about it through cards in the
 * delivery outbox. A cycle sends waiting cards, settles abandoned runs, reads the queue and groups
 * it by chat; up to four chats run at once, each with one lane for control tasks and one for long
 * tasks. A candidate passes admission, needs its first card delivered, is claimed by one guarded
 * UPDATE, runs under supervision and then gets its last card. Cycles may overlap, so the state
 * conditions in the SQL decide who owns a task, while the context in memory holds permits, live
 * task ids and the wake-up counters.
 */
#include "channels/feishu_bot/governed_worker.h"

#include "channels/feishu_bot/ask_user_answer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "channels/feishu_channel/channel_protocol.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/control_result.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_document_task.h"
#include "channels/feishu_bot/screening.h"
#include "channels/feishu_bot/startup_reconcile.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }

// Pasted into the claim's NOT IN to say which running tasks do not keep a chat busy.
// is_bounded_control_kind decides who skips that test and which lane a task takes, so a new
// control kind concerns both. A running answer_ask_user is not listed here and therefore counts as
// busy.
constexpr std::string_view kControlKinds =
    "('query_run_progress', 'pause_run', 'resume_run', 'steer_run', 'cancel_run', 'approve_restricted_action')";

// Runs one statement on a connection of its own and returns the number of rows it changed. Zero is
// not an error here: callers compare the number with 1 to learn whether the state conditions in
// their WHERE still held.
template <class... A>
BindingResult<std::int64_t> change(const db::V5Database& database, const std::string& sql, A&&... args) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto changed = (*conn)->execute(sql, std::forward<A>(args)...);
    if (!changed) return std::unexpected(db_failure(changed.error()));
    return static_cast<std::int64_t>(*changed);
}

// Logs the fixed code for the error's kind; the error's own text, which may hold database detail,
// is not passed on.
void log_candidate(std::string_view operation, const RemoteBridgeError& e) {
    base::log_operation_failure("remote-bridge", operation, remote_worker_error_code(e));
}

// Pending stands for every outbox state other than sent and failed; Missing means the query found
// no card row.
enum class InitialCard { Pending, Sent, Failed, Missing };

struct CardTarget {
    // The id of the outbox row, not of a task; later cards carry it in their payload to name the
    // card they update.
    std::string initial_id;
    std::string receive_id;
    std::string owner_task_id;  // the task whose first card it is; its updates are rows of that task
};

// The task's first card and its state. As the target of the task's updates
// (`for_update`) the card must also have reached the phone (sent, with the
// transport's receipt), and the task's binding be active at its revision
// with its write grant enabled and unexpired; otherwise there is none.
BindingResult<std::pair<InitialCard, std::optional<CardTarget>>> initial_card_of(const db::V5Database& database,
                                                                                 const std::string& task_id,
                                                                                 bool for_update = false) {
    // With ?2 = 0 the whole delivery and authority test is skipped and the card is reported
    // whatever its state. A borrowed card is looked for only when the task has no first card of
    // its own. julianday compares the grant's expiry as a time rather than as text. The ordering
    // prefers the task's own card, then the oldest, and LIMIT 1 leaves one target.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // A task's own first card; an approval pressed on a card has that card,
    // and a restricted task let through has the card of the question whose
    // run asked for it.
    auto q = (*conn)->query(
        "SELECT o.id, o.state, b.user_id, o.remote_task_id FROM feishu_delivery_outbox o JOIN remote_channel_bindings b "
        "ON b.id = o.binding_id WHERE o.delivery_kind = 'task_card_initial' AND o.parent_delivery_id IS NULL AND ("
        "o.remote_task_id = ?1 "
        "OR (NOT EXISTS (SELECT 1 FROM feishu_delivery_outbox x WHERE x.remote_task_id = ?1 "
        "AND x.delivery_kind = 'task_card_initial') AND ("
        "o.id IN (SELECT json_extract(l.result_json, '$.parent_delivery_id') FROM remote_event_ledger l "
        "JOIN remote_task_queue t ON t.id = ?1 AND t.task_kind IN ('approve_restricted_action', 'answer_ask_user') "
        "AND l.binding_id = t.binding_id AND l.binding_revision = t.binding_revision "
        "WHERE l.transport = 'feishu' AND l.state = 'processed' AND json_valid(l.result_json) "
        "AND json_extract(l.result_json, '$.callback_task_id') = ?1) "
        "OR o.remote_task_id IN (SELECT g.id FROM remote_task_queue t JOIN remote_opaque_references r "
        "ON r.entity_kind = 'task' AND r.entity_id = t.id AND r.binding_id = t.binding_id "
        "AND r.binding_revision = t.binding_revision AND r.scope_snapshot_id = t.scope_snapshot_id "
        "AND json_valid(r.locator_json) AND json_extract(r.locator_json, '$.purpose') = 'restricted_action' "
        "JOIN remote_task_queue g ON g.binding_id = t.binding_id AND g.binding_revision = t.binding_revision "
        "AND g.scope_snapshot_id = t.scope_snapshot_id "
        "AND g.transport_conversation_mapping_id = t.transport_conversation_mapping_id "
        "AND g.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
        "AND g.workbench_session_id = t.workbench_session_id AND g.workbench_run_id = t.workbench_run_id "
        "AND g.workbench_run_epoch = t.workbench_run_epoch "
        "WHERE t.id = ?1 AND t.approval_state = 'approved')))) "
        "AND (?2 = 0 OR (o.state = 'sent' AND length(trim(COALESCE(o.transport_receipt, ''))) > 0 "
        "AND EXISTS (SELECT 1 FROM remote_task_queue k JOIN remote_channel_bindings kb ON kb.id = k.binding_id "
        "AND kb.binding_revision = k.binding_revision AND kb.state = 'active' "
        "JOIN remote_governed_write_grants kg ON kg.binding_id = k.binding_id "
        "AND kg.binding_revision = k.binding_revision AND kg.scope_snapshot_id = k.scope_snapshot_id "
        "AND kg.enabled = 1 AND julianday(kg.expires_at) > julianday(?3) "
        "WHERE k.id = ?1 AND o.binding_id = k.binding_id AND o.binding_revision = k.binding_revision))) "
        "ORDER BY o.remote_task_id = ?1 DESC, o.created_at, o.id LIMIT 1",
        task_id, for_update ? 1 : 0, core::now_rfc3339());
    if (!q) return std::unexpected(db_failure(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(db_failure(step.error()));
    // For an update this also covers a card that is not sent yet and a grant that has expired.
    // Callers asking with for_update must therefore look at the target, not read Missing as "no
    // such row".
    if (!*step) return std::pair{InitialCard::Missing, std::optional<CardTarget>()};
    const std::string state = q->column_text(1);
    const InitialCard s = state == "sent"     ? InitialCard::Sent
                          : state == "failed" ? InitialCard::Failed
                                              : InitialCard::Pending;
    return std::pair{s, std::optional<CardTarget>(CardTarget{q->column_text(0), q->column_text(2), q->column_text(3)})};
}

// Stores a card of the task under its once-only key; whether the task has a
// first card it may update.
BindingResult<bool> enqueue_card(const db::V5Database& database, const RemoteTask& task, std::string_view kind,
                                 const std::string& key, const TaskCardModel& model) {
    auto card = initial_card_of(database, task.id, true);
    if (!card) return std::unexpected(card.error());
    // False means nothing was written. Callers decide what it means; the publishers in this code
    // turn it into ScopeViolation.
    if (!card->second) return false;
    // Built from the task's own binding id and revision, so the card belongs to the authority the
    // task was reserved under. The literal "active" rests on the lookup above, which returned a
    // target only for an active binding.
    const RemoteChannelBinding binding{task.binding_id, "feishu", {}, card->second->receive_id, {}, task.binding_revision,
                                       "active"};
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // The key names the task that speaks, while the row is filed under the task that owns the
    // first card. For a borrowed card these are two different tasks.
    auto row = enqueue_feishu_delivery(txn->conn(), binding, kind, key,
                                       task_card_payload(card->second->receive_id, card->second->initial_id, model),
                                       card->second->owner_task_id);
    if (!row) return std::unexpected(row.error());
    if (auto done = txn->commit(); !done) return std::unexpected(db_failure(done.error()));
    return true;
}

// The last card of a task, on its first card's row; nothing without one.
BindingResult<bool> enqueue_last_card(const db::V5Database& database, const RemoteTask& task, core::SystemTime now) {
    // An uncertain task gets its own card kind and key suffix. If it is settled later, the
    // ":terminal" key is still unused and the final card can be queued as well.
    const bool uncertain = task.state == "uncertain";
    const auto text = remote_task_terminal_card(task);
    // Counts from the claim, or from the reservation for a task that ended without being claimed.
    // Started at 10:00:00 and ended at 10:01:30 shows 90.
    const auto elapsed = static_cast<std::int64_t>(remote_task_elapsed_seconds(task.started_at.value_or(task.created_at), now));
    const TaskCardModel model{text.state, text.stage, elapsed, text.content,
                              remote_card_error_code(task.error_code), text.remediation};
    return enqueue_card(database, task, uncertain ? "task_card_status" : "task_card_terminal",
                        "remote:" + task.id + (uncertain ? ":uncertain" : ":terminal"), model);
}

BindingResult<void> publish_terminal_card(const GovernedWorkerContext& ctx, const RemoteTask& task) {
    auto queued = enqueue_last_card(*ctx.database, task, ctx.options.clock->now());
    if (!queued) return std::unexpected(queued.error());
    // Having no card to update is an error here, so a caller can tell it apart from a card that
    // was queued.
    if (!*queued) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return {};
}

// ScopeViolation when the task has no card it may update: nothing is queued.
BindingResult<bool> publish_progress_card(const GovernedWorkerContext& ctx, const RemoteTask& task) {
    const auto card = initial_card_of(*ctx.database, task.id, true);
    if (!card) return std::unexpected(card.error());
    if (!card->second) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    // The number of the 15-second step, used both in the key and as the time shown. At 47 seconds
    // n is 3: the key ends in ":heartbeat:3" and the card says 45 seconds. Two ticks inside one
    // step share a key. The 15 is separate from options.heartbeat, so a shorter heartbeat alone
    // does not give more cards.
    const auto n = remote_task_elapsed_seconds(task.started_at.value_or(task.created_at), ctx.options.clock->now()) / 15;
    std::string content = "任务仍在本机继续，当前进度已经持久化。";
    // The task passed in is the copy loaded right after the claim. A run is bound to the row while
    // the execution goes on, so the row is read again to find it.
    if (auto current = load_remote_task(*ctx.database, task.id); current && current->workbench_run_id) {
        auto conn = ctx.database->acquire();
        // From here on the detail is optional: if the connection, the query or the step fails, the
        // general sentence above stays and the card still goes out.
        if (conn) {
            // The newest receipt by event sequence names the stage, and the inner COUNT takes in
            // all receipts of the run. Seven receipts with a search tool last give the search
            // label and "已完成 7 步".
            auto q = (*conn)->query(
                "SELECT tool_name, (SELECT COUNT(*) FROM agent_tool_receipts WHERE run_id = ?1) FROM "
                "agent_tool_receipts WHERE run_id = ?1 ORDER BY run_event_sequence DESC LIMIT 1",
                *current->workbench_run_id);
            if (q) {
                auto step = q->step();
                // No receipt yet means the run has not used a tool.
                if (step && !*step) content = "正在理解你的问题并规划下一步。";
                if (step && *step)
                    content = std::string(remote_task_stage_label(q->column_text(0))) + "（已完成 " +
                              std::to_string(q->column_int64(1)) + " 步）";
            }
        }
    }
    // The connection used for the receipts has gone out of scope by now, before enqueue_card takes
    // one for its write transaction.
    if (auto stored = enqueue_card(*ctx.database, task, "task_card_progress",
                                   "remote:" + task.id + ":heartbeat:" + std::to_string(n),
                                   TaskCardModel{"running", "卷宗台正在执行", static_cast<std::int64_t>(n * 15),
                                                 std::move(content), {}, {}});
        !stored)
        return std::unexpected(stored.error());
    else if (!*stored)
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return true;
}

}  // namespace

// A tied chat's conversation reference once the chat is open: the task's
// authority, its chat's mapping and a live user workspace the scope allows,
// read and written in one transaction that commits only while the write
// grant still stands.
BindingResult<void> complete_create_conversation_task(const db::V5Database& database, const RemoteTask& task) {
    // Two capabilities are needed, the one for this kind of task and the general "task.queue". The
    // second call serves as a check alone; binding and snapshot come from the first.
    auto scope = load_active_remote_scope(database, task.binding_id, task.binding_revision, task.scope_snapshot_id,
                                          "conversation.map");
    if (!scope) return std::unexpected(scope.error());
    if (auto queue = load_active_remote_scope(database, task.binding_id, task.binding_revision,
                                              task.scope_snapshot_id, "task.queue");
        !queue)
        return std::unexpected(queue.error());
    const auto& [binding, snapshot] = *scope;

    // The scope was loaded before this transaction began, which is why the UPDATE at the end tests
    // the binding and the grant once more.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    struct Tie {
        std::string workspace_id, conversation_id, chat;
        std::optional<std::string> case_id;
    };
    std::optional<Tie> tie;
    {
        // One join proves the whole chain: the task is running under this authority, its mapping
        // has the same binding, revision and data space, and the workspace is unarchived and a
        // user's. A miss at any link gives no row and so the same ScopeViolation. The enclosing
        // block ends this statement before the connection goes on to write.
        auto q = txn->conn().query(
            "SELECT m.workspace_id, m.workbench_conversation_id, m.transport_conversation_id, w.case_id "
            "FROM remote_task_queue t JOIN remote_transport_conversations m ON m.id = "
            "t.transport_conversation_mapping_id AND m.binding_id = t.binding_id "
            "AND m.binding_revision = t.binding_revision AND m.data_space_id = ?5 "
            "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
            "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
            "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
            "AND t.state = 'running' AND t.task_kind = 'create_conversation'",
            task.id, binding.id, binding.binding_revision, snapshot.snapshot_id, binding.data_space_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (!*step) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
        tie = Tie{q->column_text(0), q->column_text(1), q->column_text(2), q->column_optional_text(3)};
    }
    if (!remote_scope_allows_workspace(snapshot, tie->workspace_id, tie->case_id))
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    // The same locator the chat's later messages are given, so one
    // reference serves both.
    const core::Json locator{{"workspace_id", tie->workspace_id},
                             {"case_id", tie->case_id ? core::Json(*tie->case_id) : core::Json(nullptr)},
                             {"transport_conversation_id", tie->chat},
                             {"workbench_conversation_id", tie->conversation_id}};
    auto ref = issue_remote_opaque_reference_in_transaction(txn->conn(), binding, snapshot.snapshot_id,
                                                            "conversation", task.mapping_id, locator);
    if (!ref) return std::unexpected(ref.error());
    // completed_task_text shows the reference only for an object with exactly these two members
    // and the state "ready". Adding a member here would make the card fall back to the general
    // sentence.
    const std::string result = core::to_json_text(core::Json{{"conversation_ref", *ref}, {"state", "ready"}});
    auto done = txn->conn().execute(
        "UPDATE remote_task_queue SET state = 'completed', result_json = ?1, error_code = NULL, "
        "updated_at = ?2, terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 "
        "AND scope_snapshot_id = ?6 AND state = 'running' AND EXISTS (SELECT 1 FROM remote_channel_bindings b "
        "JOIN remote_governed_write_grants g ON g.binding_id = b.id AND g.binding_revision = b.binding_revision "
        "WHERE b.id = ?4 AND b.binding_revision = ?5 AND b.state = 'active' AND g.scope_snapshot_id = ?6 "
        "AND g.enabled = 1 AND julianday(g.expires_at) > julianday(?2))",
        result, core::now_rfc3339(), task.id, binding.id, binding.binding_revision, snapshot.snapshot_id);
    if (!done) return std::unexpected(db_failure(done.error()));
    // Zero rows means the task is no longer running or its authority has lapsed since the scope
    // was loaded. Returning before the commit also gives up the reference issued above.
    if (*done != 1) return std::unexpected(RemoteBridgeError{BK::RevisionConflict, {}});
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return {};
}

namespace {

// Opening a chat needs no engine and is done here; the other kinds go to the handler in the
// context. With no handler set, the error becomes "remote_worker_failed" on the task.
BindingResult<void> execute(const GovernedWorkerContext& ctx, const RemoteTask& task) {
    if (task.task_kind == "create_conversation") return complete_create_conversation_task(*ctx.database, task);
    if (ctx.execute) return ctx.execute(task);
    return std::unexpected(RemoteBridgeError{BK::NotImplementedInThisPhase, {}});
}

// Runs the execution on its own thread and watches it: progress cards on
// each heartbeat, and after the watchdog the task is given up here.
BindingResult<void> supervise(const std::shared_ptr<GovernedWorkerContext>& ctx, const RemoteTask& task) {
    // Held by shared_ptr because after the watchdog supervise returns while the execution thread
    // may still be running and will store its outcome here later.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        // A default-constructed outcome reads as success, so it means nothing until done is true.
        BindingResult<void> outcome;
    };
    auto shared = std::make_shared<Shared>();
    // Marked before the thread starts. Otherwise another cycle's settle_abandoned_runs could take
    // the task for one that nobody executes.
    ctx->set_live(task.id, true);
    // The context, the shared state and the task are captured by value, so the detached thread
    // keeps what it needs after this function has returned.
    std::thread([ctx, shared, task] {
        auto outcome = execute(*ctx, task);
        // Cleared before done is announced, so a task whose supervise call has returned is no
        // longer marked live.
        ctx->set_live(task.id, false);
        std::lock_guard lock(shared->mu);
        shared->outcome = std::move(outcome);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();

    // Approvals and answers borrow another task's card, so they send no progress of their own.
    // They are also outside the watchdog: the loop below waits for them without a time limit.
    const bool watched = task.task_kind != "approve_restricted_action" && task.task_kind != "answer_ask_user";
    // The steady clock is unaffected by changes to the system time, which could otherwise fire the
    // watchdog early or hold it back.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + ctx->options.watchdog;
    auto next_tick = start + ctx->options.heartbeat;
    std::unique_lock lock(shared->mu);
    for (;;) {
        if (!watched) {
            shared->cv.wait(lock, [&] { return shared->done; });
            return shared->outcome;
        }
        // Sleeps to whichever comes first. With a heartbeat of 15 seconds and a watchdog of 40,
        // the wake-ups fall at 15, 30 and 40.
        const auto wake = std::min(next_tick, deadline);
        // The predicate is tested once more when the time runs out, so an execution that finishes
        // right at the deadline still has its outcome used.
        if (shared->cv.wait_until(lock, wake, [&] { return shared->done; })) return shared->outcome;
        const auto now = std::chrono::steady_clock::now();
        // Tested before the tick, so a wake-up at the deadline does not send one more "still
        // running" card.
        if (now >= deadline) break;
        // With a 15-second heartbeat, a tick due at 15 but handled at 47 moves the next one to 60.
        // The delay then yields one card instead of three in a row.
        if (now >= next_tick) {
            // Missed ticks are skipped.
            while (next_tick <= now) next_tick += ctx->options.heartbeat;
            // Writing and sending a card can take long. Holding the lock meanwhile would stop the
            // execution thread from storing its outcome.
            lock.unlock();
            if (auto card = publish_progress_card(*ctx, task); !card)
                log_candidate("governed_worker_heartbeat", card.error());
            else if (*card)
                if (auto sent = deliver_pending_feishu_deliveries(*ctx->database, ctx->transport); !sent)
                    log_candidate("governed_worker_heartbeat_delivery", sent.error());
            lock.lock();
        }
    }
    // Past this point the detached thread may still be working, yet the live mark is taken away.
    // That lets settle_abandoned_runs end a run-bound task once its run has ended; a task without
    // a run is failed at once.
    lock.unlock();
    base::append_diagnostic_log_line("[remote-bridge] governed_worker_llm_watchdog_fired task_id=" + task.id +
                                     " timeout_seconds=" +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                        ctx->options.watchdog)
                                                        .count()) +
                                     " task_kind=" + task.task_kind);
    // The execution is abandoned where it stands; a run-bound task stays
    // running until its run's end settles it.
    ctx->set_live(task.id, false);
    (void)fail_unbound_running_remote_task(*ctx->database, task, "remote_engine_unavailable");
    // process_candidate sees this error and may try to fail the task again; the state condition in
    // that UPDATE makes a second attempt change nothing.
    return std::unexpected(RemoteBridgeError{BK::EngineUnavailable, {}});
}

// The result steers the lane: true means this candidate is dealt with and the next may follow,
// false means the lane stops here for this cycle, and an error is logged by run_lane and stops it
// too.
BindingResult<bool> process_candidate(const std::shared_ptr<GovernedWorkerContext>& ctx, const RemoteTask& candidate) {
    const auto& database = *ctx->database;
    auto admission = admit_governed_remote_task(database, ctx->current_provenance, candidate);
    if (!admission) return std::unexpected(admission.error());
    // The task stays queued, and the false holds back the tasks behind it in the same lane.
    if (*admission == GovernedTaskAdmission::AwaitingApproval) return false;
    if (*admission == GovernedTaskAdmission::Closed) {
        // An answer or an approval borrows the card it was pressed on; its
        // own handler speaks there, never the worker.
        if (auto task = load_remote_task(database, candidate.id);
            task && task->task_kind != "approve_restricted_action" && task->task_kind != "answer_ask_user" &&
            is_terminal_task_state(task->state)) {
            // The task is closed already, so failures to queue or send its card are ignored; they
            // would not change its state.
            if (auto card = initial_card_of(database, task->id); card && card->first == InitialCard::Sent) {
                (void)publish_terminal_card(*ctx, *task);
                (void)deliver_pending_feishu_deliveries(database, ctx->transport);
            }
        }
        return true;
    }

    auto first = initial_card_of(database, candidate.id);
    if (!first) return std::unexpected(first.error());
    // A pending card gets one delivery attempt before the second look. The execution does not
    // begin until the phone has the card that later updates refer to.
    if (first->first == InitialCard::Pending)
        if (auto sent = deliver_pending_feishu_deliveries(database, ctx->transport); !sent)
            return std::unexpected(sent.error());
    auto second = initial_card_of(database, candidate.id);
    if (!second) return std::unexpected(second.error());
    // Still on its way: the task stays queued for a later cycle.
    if (second->first == InitialCard::Pending) return false;
    // With the card failed or missing there is nothing to report on, so the task ends unexecuted.
    // The result is false if the row left the queued state in the meantime.
    if (second->first != InitialCard::Sent)
        return terminate_queued_remote_task(database, candidate, "failed", "remote_initial_card_unavailable");

    // The task as it stands now: a cycle started at the same time may have
    // claimed it since this cycle read the queue, and then the claim below
    // would change nothing; a read spares it the database's write lock.
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto q = (*conn)->query(
            "SELECT state FROM remote_task_queue WHERE id = ?1 AND binding_id = ?2 AND binding_revision = ?3 "
            "AND scope_snapshot_id = ?4",
            candidate.id, candidate.binding_id, candidate.binding_revision, candidate.scope_snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (!*step || q->column_text(0) != "queued") return false;
    }
    // The claim: one compare-and-set; a long task only while no other long
    // task of its chat runs.
    const std::string now = core::now_rfc3339(*ctx->options.clock);
    // State, approval and the chat's busy test are checked in the statement that also sets
    // 'running', so two cycles cannot both win. If both read 'queued' above, the first changes one
    // row and the second none. ?6 = 1 lets a control task in beside a running long task, which a
    // cancel needs.
    auto claimed = change(
        database,
        "UPDATE remote_task_queue SET state = 'running', updated_at = ?1, started_at = ?1, "
        "attempt_count = attempt_count + 1 WHERE id = ?2 AND binding_id = ?3 AND binding_revision = ?4 "
        "AND scope_snapshot_id = ?5 AND state = 'queued' AND approval_state IN ('not_required', 'approved') "
        "AND (?6 = 1 OR NOT EXISTS (SELECT 1 FROM remote_task_queue o WHERE o.transport_conversation_mapping_id = "
        "remote_task_queue.transport_conversation_mapping_id AND o.state = 'running' AND o.task_kind NOT IN " +
            std::string(kControlKinds) + "))",
        now, candidate.id, candidate.binding_id, candidate.binding_revision, candidate.scope_snapshot_id,
        is_bounded_control_kind(candidate.task_kind) ? 1 : 0);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed != 1) return false;  // busy, or another cycle took it
    // The candidate holds just the columns run_cycle selected; the payload, started_at and the
    // raised attempt_count come from this load.
    auto task = load_remote_task(database, candidate.id);
    if (!task) return std::unexpected(task.error());

    auto outcome = supervise(ctx, *task);
    if (!outcome) {
        auto current = load_remote_task(database, task->id);
        if (!current) return std::unexpected(current.error());
        // An error does not end a task that is bound to a run, since the run may still be going
        // and its end decides the result. The UPDATE repeats these conditions, so a run bound
        // after this read is respected as well.
        if (current->state == "running" && !current->workbench_run_id && !current->workbench_session_id &&
            !current->workbench_run_epoch) {
            (void)fail_unbound_running_remote_task(database, *current, remote_worker_failure_code(outcome.error()));
        }
    }
    // Read from the row rather than taken from the outcome: the execution writes its own end
    // state, and an execution that returned well may have left the task waiting.
    auto settled = load_remote_task(database, task->id);
    if (!settled) return std::unexpected(settled.error());
    // No last card goes to a borrowed card, to a task parked on a question, or to one still
    // running. Uncertain is named separately from the terminal states because it needs a card too.
    if (settled->task_kind != "approve_restricted_action" && settled->task_kind != "answer_ask_user" &&
        !parked_on_ask_user_result(*settled) &&
        (is_terminal_task_state(settled->state) || settled->state == "uncertain"))
        if (auto card = publish_terminal_card(*ctx, *settled); !card) return std::unexpected(card.error());
    if (auto sent = deliver_pending_feishu_deliveries(database, ctx->transport); !sent)
        return std::unexpected(sent.error());
    // True even if the task failed, because it has been dealt with. If a run-bound task was
    // abandoned, it is still 'running', and the next long task of the chat is stopped at its
    // claim.
    return true;
}

// A run-bound task left running after its watchdog, whose run has ended
// while nothing here executes it: settled from the run as a restart would
// settle it, nothing re-run. A completed run without its accepted read
// receipt proves nothing, and the task stays for the start-up reconcile.
void settle_abandoned_runs(const std::shared_ptr<GovernedWorkerContext>& ctx) {
    const auto& database = *ctx->database;
    std::vector<RemoteTask> abandoned;
    {
        auto conn = database.acquire();
        if (!conn) return;
        // Joins on the session as well as the run and wants an epoch, so a task bound only in part
        // is not picked up.
        auto q = (*conn)->query(
            "SELECT t.id FROM remote_task_queue t JOIN agent_runs r ON r.id = t.workbench_run_id "
            "AND r.session_id = t.workbench_session_id WHERE t.state = 'running' "
            "AND t.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
            "AND t.workbench_run_epoch IS NOT NULL AND r.state IN ('failed', 'cancelled', 'completed')");
        if (!q) return;
        std::vector<std::string> ids;
        for (;;) {
            auto step = q->step();
            // An error while stepping ends the list early; the ids already collected are still
            // handled and the rest can be found by a later cycle.
            if (!step || !*step) break;
            ids.push_back(q->column_text(0));
        }
        // Overwriting with an error ends the statement first and then gives back its connection,
        // in that order because the statement runs on it. The loads below then take connections
        // without this one being held.
        q = std::unexpected(db::DbError{});
        conn = std::unexpected(db::DbError{});
        for (const auto& id : ids) {
            // A live task still has its execution here, and that execution writes the result
            // itself.
            if (ctx->is_live(id)) continue;
            auto task = load_remote_task(database, id);
            if (task) abandoned.push_back(*task);
        }
    }
    for (const auto& task : abandoned) {
        // Initialised by position, so the order has to follow the members of
        // InterruptedRemoteTask. Several neighbours share a type, and a swap would still compile.
        const InterruptedRemoteTask bound{task.id,
                                          task.binding_id,
                                          task.binding_revision,
                                          task.scope_snapshot_id,
                                          task.task_kind,
                                          task.workbench_session_id,
                                          task.workbench_run_id,
                                          task.workbench_run_epoch};
        if (auto settled = settle_run_bound_remote_task(database, bound, "running"); !settled) {
            // A conflict is a task another writer ended, or a completed run
            // without its receipt: nothing to say each cycle.
            if (settled.error().kind != BK::RevisionConflict) log_candidate("governed_worker_settle", settled.error());
            continue;
        }
        auto current = load_remote_task(database, task.id);
        // Nothing is announced unless the row now shows an end state.
        if (!current || !is_terminal_task_state(current->state)) continue;
        // Only queues the card; a later delivery sends it.
        if (auto card = publish_terminal_card(*ctx, *current); !card)
            log_candidate("governed_worker_settle", card.error());
    }
}

// Runs the candidates one after another in queue order and counts those dealt with. At the first
// false or error it stops, so a later message of the chat does not overtake an earlier one.
int run_lane(const std::shared_ptr<GovernedWorkerContext>& ctx, const std::vector<RemoteTask>& lane) {
    int count = 0;
    for (const auto& candidate : lane) {
        // The permit covers the whole candidate, including the wait in supervise, so it limits how
        // many tasks run at the same time across the chats and lanes of this context.
        ctx->permits.acquire();
        auto outcome = process_candidate(ctx, candidate);
        ctx->permits.release();
        if (!outcome) {
            log_candidate("governed_worker_candidate", outcome.error());
            break;
        }
        if (!*outcome) break;
        ++count;
    }
    return count;
}

// Control tasks get a thread of their own beside the long ones. In a single lane a cancel or a
// progress query would wait for the very task it is about.
int run_group(const std::shared_ptr<GovernedWorkerContext>& ctx, const std::vector<RemoteTask>& group) {
    std::vector<RemoteTask> controls, long_tasks;
    for (const auto& c : group) (is_bounded_control_kind(c.task_kind) ? controls : long_tasks).push_back(c);
    int control_count = 0;
    std::thread control_lane([&] { control_count = run_lane(ctx, controls); });
    const int long_count = run_lane(ctx, long_tasks);
    // The lane's thread uses this function's locals by reference, and control_count is read
    // without a lock. The join has to come before both the sum and the return.
    control_lane.join();
    return control_count + long_count;
}

}  // namespace

void GovernedPermits::acquire() {
    std::unique_lock lock(mu_);
    // The condition is tested again after each wake-up, so a spurious one, or a permit taken by
    // someone else first, leads back to waiting.
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

void GovernedPermits::release() {
    {
        std::lock_guard lock(mu_);
        ++free_;
    }
    // Notified after the lock is given up, so the woken thread can take it directly. One freed
    // permit needs just one waiter.
    cv_.notify_one();
}

bool GovernedWorkerContext::is_live(const std::string& task_id) {
    std::lock_guard lock(live_mu_);
    return live_.contains(task_id);
}

// Setting or clearing twice does no harm. This happens after a watchdog, when supervise clears the
// mark and the abandoned thread clears it again later.
void GovernedWorkerContext::set_live(const std::string& task_id, bool live) {
    std::lock_guard lock(live_mu_);
    if (live)
        live_.insert(task_id);
    else
        live_.erase(task_id);
}

// Waits for the cycles counted by cycle_started. A direct run_governed_worker_cycle call does not
// count itself, nor do executions left behind by the watchdog.
void GovernedWorkerContext::wait_idle() {
    std::unique_lock lock(live_mu_);
    idle_.wait(lock, [&] { return cycles_ == 0; });
}

// The three counters change under one lock, so read_again cannot see the new wake-up without also
// seeing that its cycle has still to read the queue.
void GovernedWorkerContext::cycle_started() {
    std::lock_guard lock(live_mu_);
    ++cycles_;
    ++wake_ups_;
    ++queue_reads_due_;
}

// Balances one cycle_started or one successful read_again. A missing call would keep the count
// above zero and stop every later read_again.
void GovernedWorkerContext::queue_read() {
    std::lock_guard lock(live_mu_);
    --queue_reads_due_;
}

// Says whether the calling thread should run another cycle. With seen at 1, a second wake-up makes
// wake_ups_ 2. If its cycle has read the queue already, this returns true, seen becomes 2 and one
// more read is due. If that cycle has yet to read, it will find the task itself and this returns
// false.
bool GovernedWorkerContext::read_again(std::uint64_t& seen) {
    std::lock_guard lock(live_mu_);
    if (wake_ups_ == seen || queue_reads_due_ > 0) return false;
    seen = wake_ups_;
    ++queue_reads_due_;
    return true;
}

std::uint64_t GovernedWorkerContext::wake_ups() {
    std::lock_guard lock(live_mu_);
    return wake_ups_;
}

// Lowers the count under the lock and then wakes all waiters, since more than one thread may be in
// wait_idle.
void GovernedWorkerContext::cycle_ended() {
    {
        std::lock_guard lock(live_mu_);
        --cycles_;
    }
    idle_.notify_all();
}

// These codes go to the log. Those stored on a task come from remote_worker_failure_code below,
// which groups the kinds differently.
std::string_view remote_worker_error_code(const RemoteBridgeError& e) {
    switch (e.kind) {
        case BK::BindingInactive: return "remote_worker_binding_inactive";
        case BK::RevisionConflict:
        case BK::ConversationBusy: return "remote_worker_revision_conflict";
        case BK::ScopeViolation: return "remote_worker_scope_violation";
        case BK::ReferenceInvalid: return "remote_worker_reference_invalid";
        case BK::NotFound: return "remote_worker_not_found";
        case BK::InvalidInput: return "remote_worker_invalid_input";
        case BK::NotImplementedInThisPhase: return "remote_worker_not_implemented";
        case BK::EngineUnavailable: return "remote_worker_engine_unavailable";
        default: return "remote_worker_internal";
    }
}

// The code written to a failed task's row, from where its last card derives the code it shows.
// Lost binding and lost scope become one code, as do a bad reference and a missing object;
// database errors fall under the default.
std::string_view remote_worker_failure_code(const RemoteBridgeError& e) {
    switch (e.kind) {
        case BK::BindingInactive:
        case BK::ScopeViolation: return "remote_authority_revoked";
        case BK::RevisionConflict:
        case BK::ConversationBusy: return "remote_revision_conflict";
        case BK::ReferenceInvalid:
        case BK::NotFound: return "remote_reference_invalid";
        case BK::InvalidInput: return "remote_input_invalid";
        case BK::EngineUnavailable: return "remote_engine_unavailable";
        default: return "remote_worker_failed";
    }
}

BindingResult<bool> terminate_queued_remote_task(const db::V5Database& database, const RemoteTask& task,
                                                 std::string_view state, std::string_view code) {
    // Accepts the two end states a task can take without having run, and insists on a reason.
    // Anything else is refused before the database is touched.
    if ((state != "cancelled" && state != "failed") || code.empty())
        return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    // Holds only while the task is queued. If a cycle claims it first, no row changes and the
    // caller gets false, leaving the running task alone.
    auto changed = change(database,
                          "UPDATE remote_task_queue SET state = ?1, result_json = NULL, error_code = ?2, updated_at = ?3, "
                          "terminal_at = ?3 WHERE id = ?4 AND binding_id = ?5 AND binding_revision = ?6 "
                          "AND scope_snapshot_id = ?7 AND state = 'queued'",
                          std::string(state), std::string(code), core::now_rfc3339(), task.id, task.binding_id,
                          task.binding_revision, task.scope_snapshot_id);
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

BindingResult<bool> fail_unbound_running_remote_task(const db::V5Database& database, const RemoteTask& task,
                                                     std::string_view code) {
    // The three IS NULL tests keep this from ending a task that already has a session, run or
    // epoch; such a task is settled from its run.
    auto changed = change(database,
                          "UPDATE remote_task_queue SET state = 'failed', result_json = NULL, error_code = ?1, "
                          "updated_at = ?2, terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 "
                          "AND scope_snapshot_id = ?6 AND state = 'running' AND workbench_session_id IS NULL "
                          "AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL",
                          std::string(code), core::now_rfc3339(), task.id, task.binding_id, task.binding_revision,
                          task.scope_snapshot_id);
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

std::uint64_t remote_task_elapsed_seconds(std::string_view start, core::SystemTime now) {
    const auto t = core::parse_rfc3339(start);
    // An unreadable or future start counts as zero. A negative difference cast to an unsigned
    // number would otherwise show as an enormous time.
    if (!t || *t > now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *t).count());
}

// Looks for word parts in the lower-cased tool name, and the first matching group wins, so the
// order of the groups matters. "search_document" matches "document" in the second group and is
// shown as reading, although "search" stands in the third.
std::string_view remote_task_stage_label(std::string_view tool_name) {
    std::string name(tool_name);
    for (auto& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const struct {
        std::initializer_list<std::string_view> words;
        std::string_view label;
    } groups[] = {
        {{"write", "save", "draft", "report", "export"}, "正在整理与撰写"},
        {{"read", "material", "document", "preview"}, "正在阅读案件材料"},
        {{"search", "kb", "retrieve", "index", "law"}, "正在检索资料"},
        {{"company", "enterprise", "yuandian", "credit"}, "正在查询工商与涉诉信息"},
        {{"todo", "case", "overview", "board"}, "正在整理案件信息"},
        {{"calendar", "deadline", "remind"}, "正在核对期限与日程"},
    };
    for (const auto& g : groups)
        for (std::string_view w : g.words)
            if (name.find(w) != std::string::npos) return g.label;
    return "正在执行下一步";
}

namespace {

using core::Json;

template <class Table>
std::optional<std::string_view> word_of(const Table& table, const Json& v) {
    if (!v.is_string()) return std::nullopt;
    for (const auto& [k, w] : table)
        if (v.get<std::string>() == k) return w;
    return std::nullopt;
}

// Whether every member of `r` is one of `allowed` and every one of
// `required` is there.
bool has_members(const Json& r, std::initializer_list<std::string_view> allowed,
                 std::initializer_list<std::string_view> required) {
    for (auto it = r.begin(); it != r.end(); ++it)
        if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) return false;
    for (std::string_view k : required)
        if (!r.contains(std::string(k))) return false;
    return true;
}

// A text that does not have the form of an opaque reference counts as absent, so an internal id
// stored by mistake does not reach the card.
std::optional<std::string> ref_at(const Json& r, const char* key) {
    const std::string* text = core::json_text_member_ptr(r, key);
    if (text == nullptr || !is_remote_opaque_reference(*text)) return std::nullopt;
    return *text;
}

// A whole number of at least `min`.
std::optional<std::int64_t> count_at(const Json& r, const char* key, std::int64_t min = 1) {
    const auto it = r.find(key);
    if (it == r.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would change when read as a
    // signed number, so it is refused first.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    const auto n = it->get<std::int64_t>();
    if (n < min) return std::nullopt;
    return n;
}

// A text of the result as the phone may see it, clipped; none when absent or
// refused by the screening.
std::optional<std::string> shown_text_at(const Json& r, const char* key, std::size_t limit) {
    const std::string* member = core::json_text_member_ptr(r, key);
    if (member == nullptr) return std::nullopt;
    auto text = screen_and_clip_remote_text(*member, limit);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Gives an empty text for an unknown key, where word_of gives none; the sentence built from it
// then simply lacks that word.
template <class Table>
std::string_view word_in(const Table& table, std::string_view key) {
    for (const auto& [k, w] : table)
        if (key == k) return w;
    return {};
}

// The text of a control task's stored result: "运行 <ref> 第 N 轮：
// Running/WaitingForUser，等待本人选择。", "暂停已受理。", after a resume
// "继续已受理。新运行引用：rbr_…，第 N 轮。", and the restricted action's.
std::optional<std::string> control_task_result_text(const std::string& result_json) {
    static const std::pair<std::string_view, std::string_view> kStates[] = {
        {"accepted", "Accepted"}, {"running", "Running"},  {"paused", "Paused"},
        {"completed", "Completed"}, {"failed", "Failed"}, {"cancelled", "Cancelled"}};
    static const std::pair<std::string_view, std::string_view> kPhases[] = {{"queued", "Queued"},
                                                                             {"running", "Running"},
                                                                             {"waiting_for_user", "WaitingForUser"},
                                                                             {"paused", "Paused"},
                                                                             {"terminal", "Terminal"}};
    static const std::pair<std::string_view, std::string_view> kActions[] = {
        {"pause", "暂停"}, {"resume", "继续"}, {"steer", "调整指令"}, {"cancel", "取消"}};
    static const std::pair<std::string_view, std::string_view> kStatus[] = {
        {"accepted", "已受理"}, {"rejected", "已拒绝"}, {"unavailable", "当前不可用"}, {"uncertain", "状态待确认"}};
    const auto parsed = parse_remote_control_task_result(result_json);
    if (!parsed) return std::nullopt;
    if (const auto* r = std::get_if<RunProgressResult>(&*parsed))
        return "运行 " + r->run_ref + " 第 " + std::to_string(r->run_epoch) + " 轮：" +
               std::string(word_in(kStates, r->state)) + "/" + std::string(word_in(kPhases, r->phase)) +
               (r->waiting_for_user ? "，等待本人选择" : "") + "。";
    if (const auto* r = std::get_if<ControlResult>(&*parsed)) {
        std::string text = std::string(word_in(kActions, r->action)) + std::string(word_in(kStatus, r->status)) + "。";
        // The epoch is read on the strength of the reference alone, so the parser has to set the
        // two together.
        if (r->new_run_ref)
            text += "新运行引用：" + *r->new_run_ref + "，第 " + std::to_string(*r->new_run_epoch) + " 轮。";
        return text;
    }
    if (const auto* r = std::get_if<RestrictedActionApprovedResult>(&*parsed)) return "受限动作已批准：" + r->action_ref;
    // The checks above leave the pending result. std::get throws for any other alternative, so a
    // new result type needs its own branch before this line.
    const auto& r = std::get<RestrictedActionPendingResult>(*parsed);
    return "受限动作等待本人批准：" + r.action_ref + "；运行引用：" + r.run_ref + "，第 " + std::to_string(r.run_epoch) +
           " 轮。";
}

// The content of a completed run task: the screened answer with its run
// reference, or the reference alone when the answer cannot be shown.
std::optional<std::string> run_result_text(const std::string& result_json) {
    auto json = core::parse_json(result_json);
    if (!json || !json->is_object()) return std::nullopt;
    // One unknown member makes the whole result unreadable here, and the card falls back to its
    // general sentence. A new member has to be added to this list.
    if (!has_members(*json, {"state", "answer", "run_ref", "receipt_hash"}, {"state", "run_ref"})) return std::nullopt;
    const auto run_ref = ref_at(*json, "run_ref");
    if ((*json)["state"] != "completed" || !run_ref) return std::nullopt;
    const std::string suffix = "\n\n结果引用：" + *run_ref;
    // Counted in characters rather than bytes, because a Chinese character takes three bytes in
    // UTF-8. With a reference of 68 characters the suffix has 75, which leaves 3925 for the
    // answer.
    const std::size_t m = core::count_scalars(suffix);
    const std::string fallback = "运行已完成。结果引用：" + *run_ref;
    // The test keeps 4000 - m from wrapping round to a huge limit if the suffix were longer than
    // 4000.
    const auto answer = shown_text_at(*json, "answer", m > 4000 ? 0 : 4000 - m);
    if (!answer) return fallback;
    std::string content = *answer + suffix;
    // Counted again on the joined text. If it is still too long, the reference is shown alone,
    // since cutting the end would damage it.
    if (core::count_scalars(content) > 4000) return fallback;
    return content;
}

// The content of a completed document task: the references the phone needs
// for its next command, and what it asked to read.
std::optional<std::string> document_result_text(const std::string& result_json) {
    const auto stored = decode_remote_document_task_result(result_json);
    if (!stored) return std::nullopt;
    const Json& r = *stored;
    const std::string tag = r["result"];
    if (tag == "document_created") {
        // A new document has no saved version yet: its number is 0.
        const auto ref = ref_at(r, "document_ref");
        const auto title = shown_text_at(r, "title", 80);
        const auto version = count_at(r, "current_version", 0);
        // One missing or refused part drops the whole sentence in each of these branches, and the
        // card shows the general completion text instead.
        if (!ref || !title || !version) return std::nullopt;
        return "已创建文档《" + *title + "》。文档引用：" + *ref + "；版本：" + std::to_string(*version) + "。";
    }
    if (tag == "document_version_saved") {
        const auto ref = ref_at(r, "document_ref");
        const auto version_ref = ref_at(r, "document_version_ref");
        const auto title = shown_text_at(r, "title", 32);
        const auto version = count_at(r, "version");
        if (!ref || !version_ref || !title || !version) return std::nullopt;
        return "已保存《" + *title + "》第 " + std::to_string(*version) + " 版。文档引用：" + *ref + "；版本引用：" +
               *version_ref + "。";
    }
    if (tag == "document_version_viewed") {
        const auto ref = ref_at(r, "document_version_ref");
        const auto title = shown_text_at(r, "title", 32);
        const auto version = count_at(r, "version");
        // The body is clipped to 250 so that the card carries an extract; the reference in the
        // same sentence names the full version.
        const auto body = shown_text_at(r, "body", 250);
        if (!ref || !title || !version || !body) return std::nullopt;
        return "《" + *title + "》第 " + std::to_string(*version) + " 版（" + *ref + "）：\n" + *body;
    }
    if (tag == "final_result_viewed") {
        const auto ref = ref_at(r, "run_ref");
        const auto epoch = count_at(r, "run_epoch");
        const auto text = shown_text_at(r, "content", 300);
        if (!ref || !epoch || !text) return std::nullopt;
        return "运行结果（" + *ref + "，第 " + std::to_string(*epoch) + " 轮）：\n" + *text;
    }
    return std::nullopt;
}

// The same six kinds as kControlKinds, here used to choose the reader for a result. A kind added
// to one list without the other would be scheduled as a control but shown with the general text.
bool is_control_task_kind(std::string_view kind) {
    return kind == "pause_run" || kind == "resume_run" || kind == "steer_run" || kind == "cancel_run" ||
           kind == "query_run_progress" || kind == "approve_restricted_action";
}

// The content of a completed task by its kind; none where the fallback shows.
std::optional<std::string> completed_task_text(const RemoteTask& task) {
    if (!task.result_json) return std::nullopt;
    const std::string& result = *task.result_json;
    const std::string_view kind = task.task_kind;
    if (is_control_task_kind(kind)) return control_task_result_text(result);
    if (kind == "send_message" || kind == "continue_conversation" || kind == "run_governed_skill") {
        // A long task may have stored a question to the user instead of an answer. That form is
        // tried first, since run_result_text would refuse it.
        if (parse_remote_ask_user_task_result(result)) return ask_user_result_card_text(result);
        return run_result_text(result);
    }
    if (kind == "answer_ask_user") return ask_user_result_card_text(result);
    if (kind == "create_conversation") {
        auto json = core::parse_json(result);
        if (json && json->is_object() && json->size() == 2 && json->contains("conversation_ref") &&
            json->value("state", Json()) == "ready")
            if (auto ref = ref_at(*json, "conversation_ref")) return "对话已建立，可继续使用引用：" + *ref;
        return std::nullopt;
    }
    if (is_document_task_kind(kind)) return document_result_text(result);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ask_user_result_card_text(std::string_view result_json) {
    auto r = parse_remote_ask_user_task_result(result_json);
    if (!r) return std::nullopt;
    using K = RemoteAskUserTaskResult::Kind;
    // Answered before the reference is checked, because this sentence names no request.
    if (r->kind == K::DesktopActionRequired) return "此操作需回到电脑端确认。";
    if (!is_remote_opaque_reference(r->user_input_request_ref)) return std::nullopt;
    const std::string& request = r->user_input_request_ref;
    switch (r->kind) {
        case K::WaitingUserInput:
            // A waiting question has to name its request and its run with valid references, and
            // both numbers must be at least 1; otherwise no text is made and the caller falls
            // back.
            if (!is_remote_opaque_reference(r->run_ref) || r->request_revision < 1 || r->run_epoch < 1)
                return std::nullopt;
            return "等待本人选择：" + request + "；运行引用：" + r->run_ref + "，第 " + std::to_string(r->run_epoch) + " 轮。";
        case K::AnswerAccepted:
            if (!is_remote_opaque_reference(r->run_ref) || r->run_epoch < 1) return std::nullopt;
            return "本人选择已受理：" + request + "；新运行引用：" + r->run_ref + "，第 " + std::to_string(r->run_epoch) +
                   " 轮。";
        case K::AnswerFailed: {
            static const std::pair<std::string_view, std::string_view> kWords[] = {
                {"desktop_action_required", "需在电脑端操作"},
                {"request_expired", "请求已过期"},
                {"request_changed", "请求已变化"},
                {"invalid_fixed_option", "选项无效"},
                {"answer_dispatch_unavailable", "暂时不可用"},
                {"answer_dispatch_uncertain", "状态待确认"},
                {"scope_rejected", "手机办案权限已失效"},
                {"request_timed_out", "请求超时"}};
            const auto word = word_of(kWords, Json(r->code));
            // An unlisted code yields no text instead of showing the raw code on the phone.
            if (!word) return std::nullopt;
            return "本人选择未生效：" + request + "（" + std::string(*word) + "）。";
        }
        case K::TimedOut:
            if (r->code != "request_timed_out") return std::nullopt;
            return "本人选择已超时：" + request + "。";
        // Dealt with above; listed so that the switch names this kind too.
        case K::DesktopActionRequired: break;
    }
    return std::nullopt;
}

bool parked_on_ask_user_result(const RemoteTask& task) {
    if ((task.task_kind != "send_message" && task.task_kind != "continue_conversation" &&
         task.task_kind != "run_governed_skill") ||
        !task.result_json)
        return false;
    // Accepted and failed answers are not parked. For the three kinds below process_candidate
    // leaves out the last card, even where the task's state is terminal.
    auto result = parse_remote_ask_user_task_result(*task.result_json);
    using K = RemoteAskUserTaskResult::Kind;
    return result &&
           (result->kind == K::WaitingUserInput || result->kind == K::DesktopActionRequired || result->kind == K::TimedOut);
}

// Queues the same last card for callers that have no worker context. It takes the system clock and
// sends nothing itself.
BindingResult<void> project_remote_task_card(const db::V5Database& database, const RemoteTask& task) {
    auto queued = enqueue_last_card(database, task, core::system_clock_instance().now());
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return {};
}

// Completed tasks show their own text or, where none can be made, the general sentence. An
// uncertain task is shown with the card state "failed" but its own stage and advice. Any state not
// named here gets the failure text.
TerminalCardText remote_task_terminal_card(const RemoteTask& task) {
    if (task.state == "completed") {
        std::string content = completed_task_text(task).value_or("任务已完成，结果已写入卷宗台。");
        return {std::move(content), "completed", "任务完成", std::nullopt};
    }
    if (task.state == "cancelled")
        return {"本机已停止此任务，没有自动重试。", "cancelled", "任务已取消", "如需继续，请重新发送一条明确命令。"};
    if (task.state == "uncertain")
        return {"本机重启或连接中断后无法证明原任务结果，未自动重跑。", "failed", "任务状态待确认",
                "请先在电脑端核对，再决定是否重新发起。"};
    return {"卷宗台已记录失败，未执行隐式重试。", "failed", "任务未完成", "请在电脑端查看状态，修正后重新发送。"};
}

namespace {

// One cycle; `found` tells whether it found queued tasks (and so may have
// kept a chat busy while it ran them). `read_queue` runs once the cycle has
// read the queue, or has ended without reading it.
int run_cycle(const std::shared_ptr<GovernedWorkerContext>& ctx, bool& found, const std::function<void()>& read_queue) {
    // Runs the callback one time at most: explicitly after the queue is read, or from the
    // destructor on an early return. So each cycle lowers the count of due reads exactly once,
    // whichever way it leaves.
    struct Once {
        const std::function<void()>& f;
        bool done = false;
        void operator()() {
            if (!std::exchange(done, true) && f) f();
        }
        ~Once() { (*this)(); }
    } queue_read{read_queue};
    found = false;
    const auto& database = *ctx->database;
    // Sent first, so that the first cards of new tasks are on the phone before their tasks are
    // looked at. If delivery fails, the cycle ends with nothing claimed.
    if (auto sent = deliver_pending_feishu_deliveries(database, ctx->transport); !sent) {
        log_candidate("governed_worker_cycle", sent.error());
        return 0;
    }
    // Done before the queue is read: an abandoned task still marked 'running' would make the claim
    // refuse the next long task of its chat.
    settle_abandoned_runs(ctx);
    if (auto shown = project_answer_continuations(database); !shown)
        log_candidate("project_answer_continuations", shown.error());

    // Keyed by the chat's mapping. Rows arrive by created_at and id, and push_back keeps that
    // order within each chat.
    std::map<std::string, std::vector<RemoteTask>> groups;
    {
        auto conn = database.acquire();
        if (!conn) {
            base::log_operation_failure("remote-bridge", "governed_worker_cycle", "remote_worker_internal");
            return 0;
        }
        auto q = (*conn)->query(
            "SELECT id, binding_id, binding_revision, scope_snapshot_id, task_kind, approval_state, "
            "transport_conversation_mapping_id FROM remote_task_queue WHERE state = 'queued' ORDER BY created_at, id");
        if (!q) {
            base::log_operation_failure("remote-bridge", "governed_worker_cycle", "remote_worker_internal");
            return 0;
        }
        for (;;) {
            auto step = q->step();
            // A read that breaks off runs nothing at all, not even the rows already collected;
            // they are still queued for a later cycle.
            if (!step) {
                base::log_operation_failure("remote-bridge", "governed_worker_cycle", "remote_worker_internal");
                return 0;
            }
            if (!*step) break;
            // Filled with what admission, the lanes and the claim need. The other members keep
            // their defaults until process_candidate loads the claimed row.
            RemoteTask c;
            c.id = q->column_text(0);
            c.binding_id = q->column_text(1);
            c.binding_revision = q->column_int64(2);
            c.scope_snapshot_id = q->column_text(3);
            c.task_kind = q->column_text(4);
            c.approval_state = q->column_text(5);
            c.mapping_id = q->column_text(6);
            groups[c.mapping_id].push_back(std::move(c));
        }
    }
    // The list is fixed from here on. A task queued later is not in it and depends on another
    // read.
    queue_read();

    found = !groups.empty();
    // At most four chats at a time.
    std::vector<const std::vector<RemoteTask>*> work;
    // Pointers into the map, which is not changed again before the runners are joined.
    for (const auto& [_, g] : groups) work.push_back(&g);
    std::atomic<std::size_t> next{0};
    std::atomic<int> total{0};
    std::vector<std::thread> runners;
    // Two chats start two threads, nine start four, and an empty queue starts none.
    const std::size_t width = std::min<std::size_t>(4, work.size());
    for (std::size_t i = 0; i < width; ++i)
        runners.emplace_back([&] {
            // fetch_add hands each index to one runner, so a chat is not run twice in a cycle. A
            // runner that finishes early takes the next chat, and an index past the end stops it.
            for (std::size_t k; (k = next.fetch_add(1)) < work.size();) total += run_group(ctx, *work[k]);
        });
    for (auto& t : runners) t.join();
    return total;
}

}  // namespace

// Runs one cycle on the caller's own thread and returns how many tasks were dealt with. It does
// not touch the wake-up counters and does not repeat.
int run_governed_worker_cycle(const std::shared_ptr<GovernedWorkerContext>& ctx) {
    bool found = false;
    return run_cycle(ctx, found, {});
}

namespace {

// A task queued while this cycle ran its chat's earlier task may have been
// left by the cycle its wake-up started, which found the chat busy; so a
// cycle that ran tasks and saw a later wake-up runs once more when it ends,
// unless a cycle that has still to read the queue will read it after this
// one ended anyway.
void run_worker_thread_cycles(const std::shared_ptr<GovernedWorkerContext>& ctx) {
    // Taken before the first read of the queue, so every wake-up that comes during the cycle
    // differs from it.
    for (auto seen = ctx->wake_ups();;) {
        bool found = false;
        run_cycle(ctx, found, [&] { ctx->queue_read(); });
        if (ctx->options.cycle_ran) ctx->options.cycle_ran();
        // The order of the two tests matters: read_again also announces one more queue read, so it
        // may be asked only when the loop will go on if it agrees.
        if (!found || !ctx->read_again(seen)) return;
    }
}

}  // namespace

void spawn_governed_worker_thread(std::shared_ptr<GovernedWorkerContext> context) {
    // Counted before the thread exists, so wait_idle called straight after this function already
    // waits for it.
    context->cycle_started();
    // A copy on the heap carries the shared ownership through the void pointer. It has one owner:
    // the unique_ptr in the new thread, or the delete below if no thread started.
    auto* owned = new std::shared_ptr<GovernedWorkerContext>(std::move(context));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 16 MB, that is 16777216 bytes, for the cycle's own thread. The threads it starts through
    // std::thread do not take this size.
    pthread_attr_setstacksize(&attr, 16u * 1024u * 1024u);
    // Nobody joins this thread; wait_idle is the way to wait for its work.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            // Linux allows 15 characters for a thread name, and this one uses all of them.
            pthread_setname_np(pthread_self(), "feishu-governed");
            std::unique_ptr<std::shared_ptr<GovernedWorkerContext>> ctx(
                static_cast<std::shared_ptr<GovernedWorkerContext>*>(arg));
            run_worker_thread_cycles(*ctx);
            (*ctx)->cycle_ended();
            return nullptr;
        },
        owned);
    pthread_attr_destroy(&attr);
    // pthread_create returns the error number instead of setting errno, so the message is made
    // from that value.
    if (failed) {
        base::append_diagnostic_log_line(std::string("[feishu-bot] 16 MB governed worker thread 启动失败: ") +
                                         std::strerror(failed) + "；本次改在共享工作线程池的默认栈上运行，可能栈溢出");
        // The lambda copies the shared pointer before the heap copy is deleted, and it calls
        // cycle_ended like the thread would; without that wait_idle would wait for ever.
        core::WorkerPool::shared().spawn([ctx = *owned] {
            run_worker_thread_cycles(ctx);
            ctx->cycle_ended();
        });
        delete owned;
    }
}

}  // namespace qm::feishu_bot
