/*
 * Brings the bridge's stored state back to something definite after a restart. A sweep first turns
 * work that was under way into 'uncertain', 'pending', 'failed' or 'rejected'; the uncertain tasks
 * are then settled by kind, from a recorded run, by starting a document command again, or by
 * closing an unanswered question. Two last passes make the cards for tasks that have ended and for
 * controls still in doubt. The order matters, since each pass selects rows by the states the
 * earlier ones wrote. Connections are given back before a helper that takes the database is
 * called, and updates repeat the expected state and authority in their WHERE clause.
 */
#include "channels/feishu_bot/startup_reconcile.h"

#include <chrono>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "channels/feishu_bot/governed_reservation.h"
#include "channels/feishu_bot/ask_user_answer.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/governed_worker.h"
#include "channels/feishu_bot/remote_document_task.h"
#include "channels/feishu_bot/remote_message_task.h"
#include "channels/feishu_bot/remote_run_gate.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
RemoteBridgeError refusal(BK kind) { return {kind, {}}; }

// The bound is inclusive: a first card created exactly 3600 seconds before the sweep already
// counts as expired.
constexpr auto kInitialCardWindow = std::chrono::seconds(3600);

// The outbox's failure code of an error, the text of every failure line here.
std::string_view delivery_failure_code(const RemoteBridgeError& e) {
    if (e.kind == BK::Database) return "delivery_database_error";
    if (e.kind == BK::BindingInactive) return "delivery_binding_lookup_failed";
    return "delivery_processing_failed";
}

// Only the mapped code is logged, so the text of a database error does not reach this line.
void log_failure(std::string_view operation, const RemoteBridgeError& e) {
    base::log_operation_failure("remote-bridge", operation, delivery_failure_code(e));
}

// The task row with the authority it was handed over with.
BindingResult<RemoteTask> load_under(const db::V5Database& database, const InterruptedRemoteTask& t) {
    auto task = load_remote_task(database, t.id);
    if (!task) return std::unexpected(task.error());
    // The row was fetched by id alone. Replacing these three fields makes later checks on the task
    // use the authority the caller read with it, not whatever the row holds by now.
    task->binding_id = t.binding_id;
    task->binding_revision = t.binding_revision;
    task->scope_snapshot_id = t.scope_snapshot_id;
    return task;
}

// A message task settled from the run it was bound to.
BindingResult<void> reconcile_run_task(const db::V5Database& database, const InterruptedRemoteTask& t) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // One missing part is enough to count as unbound here, but the update asks for all three to be
    // NULL. A partly bound row therefore matches nothing and stays 'uncertain'. The row count is
    // not looked at: a task that has moved on in the meantime is left alone and the call succeeds.
    if (!t.workbench_session_id || !t.workbench_run_id || !t.workbench_run_epoch) {
        // Never bound: nothing ran for it. A code it already has stays.
        auto n = (*conn)->execute(
            "UPDATE remote_task_queue SET state = 'failed', error_code = COALESCE(error_code, 'worker_restart_unbound'), "
            "updated_at = ?1, terminal_at = ?1 WHERE id = ?2 AND binding_id = ?3 AND binding_revision = ?4 "
            "AND scope_snapshot_id = ?5 AND state = 'uncertain' AND workbench_session_id IS NULL "
            "AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL",
            core::now_rfc3339(), t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id);
        if (!n) return std::unexpected(db_failure(n.error()));
        return {};
    }
    // Assigning an error destroys the connection held in `conn`, so it is given back before the
    // next call acquires its own.
    conn = std::unexpected(db::DbError{});
    return settle_run_bound_remote_task(database, t, "uncertain");
}

}  // namespace

// Settles a task by the recorded state of its run. The task must carry all three parts of the run
// binding, and `from_state` must be 'uncertain' or 'running'. A failed or cancelled run fails the
// task, a completed one completes it with its evidence, and a run that is missing or not yet
// finished gives success with nothing written. A caller can therefore not read success as proof
// that the task has ended.
BindingResult<void> settle_run_bound_remote_task(const db::V5Database& database, const InterruptedRemoteTask& t,
                                                 std::string_view from_state) {
    if (!t.workbench_session_id || !t.workbench_run_id || !t.workbench_run_epoch)
        return std::unexpected(refusal(BK::InvalidInput));
    if (from_state != "uncertain" && from_state != "running") return std::unexpected(refusal(BK::InvalidInput));
    // Both starting states share the logic below and differ only in the function that writes the
    // outcome, since each writer belongs to one of the two states.
    const auto settle = [&](const RemoteTask& task, const RunBinding& run, bool completed,
                            const std::optional<std::string>& result, const std::optional<std::string>& code) {
        return from_state == "running" ? finish_remote_message_task(database, task, run, completed, result, code)
                                       : settle_uncertain_remote_task_from_run(database, task, run, completed, result, code);
    };
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    const RunBinding run{*t.workbench_session_id, *t.workbench_run_id, *t.workbench_run_epoch};
    std::string run_state;
    {
        // Asked by run and session together, so a run id that belongs to another session counts as
        // no row at all.
        auto q = (*conn)->query("SELECT state FROM agent_runs WHERE id = ?1 AND session_id = ?2", run.run_id,
                                run.session_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return {};  // no proof either way
        // The state is copied out because the query ends with this block, and it has to be gone
        // before the connection is released after it.
        run_state = q->column_text(0);
    }
    conn = std::unexpected(db::DbError{});
    auto task = load_under(database, t);
    if (!task) return std::unexpected(task.error());
    if (run_state == "failed" || run_state == "cancelled") {
        // A cancelled run ends the task in the same way as a failed one: not completed, no result,
        // and this one code.
        auto settled = settle(*task, run, false, std::nullopt, std::string("remote_run_reconciled_failed"));
        if (!settled) return std::unexpected(settled.error());
        return {};
    }
    if (run_state != "completed") return {};  // still accepted or running: left in doubt

    // The run completed: the task completes with the evidence the run gate accepted.
    auto snapshot = load_remote_scope_snapshot(database, t.scope_snapshot_id, true);
    if (!snapshot) return std::unexpected(snapshot.error());
    std::string workspace_id, data_space_id;
    std::optional<std::string> case_id;
    {
        auto c = database.acquire();
        if (!c) return std::unexpected(db_failure(c.error()));
        // The workspace has to lie in the same data space as the conversation mapping, and the
        // task has to be still at the binding and revision in `t`. If a link in that chain is gone
        // there is no row, and the task is refused with RevisionConflict instead of being
        // completed.
        auto q = (*c)->query(
            "SELECT m.workspace_id, w.case_id, m.data_space_id FROM remote_task_queue t "
            "JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id "
            "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
            "JOIN remote_channel_bindings b ON b.id = t.binding_id "
            "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3",
            t.id, t.binding_id, t.binding_revision);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(refusal(BK::RevisionConflict));
        workspace_id = q->column_text(0);
        // A workspace may belong to no case, so this stays optional while the other two columns
        // are read as plain text.
        case_id = q->column_optional_text(1);
        data_space_id = q->column_text(2);
    }
    // Put together by hand from what is known here; the fields given as {} stay empty, so this
    // value is no full copy of the stored binding.
    const RemoteChannelBinding binding{t.binding_id, "feishu", {}, {}, data_space_id, t.binding_revision, {}};
    auto run_ref = issue_remote_run_reference(database, binding, t.scope_snapshot_id, task->mapping_id, workspace_id,
                                              case_id, run);
    if (!run_ref) return std::unexpected(run_ref.error());
    auto receipt = load_accepted_read_receipt(database, *task, run);
    if (!receipt) return std::unexpected(receipt.error());
    // There are two layers: the outer error means the lookup failed, an empty inner value means
    // that no accepted receipt exists. Without a receipt the task is not completed even though its
    // run was, and its state is not changed here.
    if (!*receipt) return std::unexpected(refusal(BK::RevisionConflict));
    auto answer = load_remote_run_answer(database, *task, run, *snapshot);
    if (!answer) return std::unexpected(answer.error());
    // Reached only when the run reference, the receipt and the answer are all at hand, so a
    // completed task does not lack one of them in its result.
    auto settled = settle(*task, run, true, remote_message_result_json({*run_ref, **receipt, *answer}), std::nullopt);
    if (!settled) return std::unexpected(settled.error());
    return {};
}

namespace {

// An 'uncertain' document task that may not start again ends with the code
// of the reason; that reason is still what the reconcile reports.
RemoteBridgeError fail_uncertain_document_task(const db::V5Database& database, const InterruptedRemoteTask& t,
                                          const RemoteBridgeError& reason) {
    auto conn = database.acquire();
    if (!conn) return db_failure(conn.error());
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = 'failed', error_code = ?1, updated_at = ?2, terminal_at = ?2 "
        "WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 "
        "AND state = 'uncertain' AND task_kind IN ('create_document', 'save_document_version', "
        "'view_document_version', 'view_final_result')",
        std::string(reason.code()), core::now_rfc3339(), t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id);
    if (!n) return db_failure(n.error());
    // No row matched, so the task has left 'uncertain' or its authority has changed since it was
    // read. The caller then gets RevisionConflict and not `reason`, because the reason was not
    // recorded.
    if (*n != 1) return refusal(BK::RevisionConflict);
    return reason;
}

// A document task started again under its stored command, its authority
// checked anew.
BindingResult<void> reconcile_document_task(const db::V5Database& database, const InterruptedRemoteTask& t) {
    // This first check asks only for the right to queue tasks. The right to the command itself is
    // asked for further down, once the stored command has been decoded and its kind is known.
    auto queue = load_active_remote_scope(database, t.binding_id, t.binding_revision, t.scope_snapshot_id, "task.queue");
    if (!queue) return std::unexpected(queue.error());
    const auto& [binding, snapshot] = *queue;
    auto task = load_under(database, t);
    if (!task) return std::unexpected(task.error());
    if (auto scoped = check_remote_document_task_scope(database, *task, binding, snapshot); !scoped)
        return std::unexpected(scoped.error());
    if (!is_document_task_kind(task->task_kind)) return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    // Only the database is supplied; the other three members of the environment are left empty for
    // a task started from here.
    const RemoteTaskEnv env{&database, {}, {}, {}};
    if (task->state == "completed") return run_remote_document_task(env, *task);  // a replay, nothing written
    if (task->state != "uncertain") return std::unexpected(refusal(BK::RevisionConflict));

    // This is the dividing line for refusals. The returns above it leave the row as it is, while a
    // refusal through `fail` ends the task as 'failed' with the code of the reason. Either way the
    // caller receives an error.
    const auto fail = [&](RemoteBridgeError reason) {
        return std::unexpected(fail_uncertain_document_task(database, t, reason));
    };
    if (task->command_payload_json.empty()) return fail(refusal(BK::NotFound));
    auto command = decode_remote_task_command(task->command_payload_json);
    if (!command || !validate_remote_task_command(*command)) return fail(refusal(BK::InvalidInput));
    // The stored command must come from the same event and be of the same kind as its row, or the
    // task would run something other than what it was queued for.
    if (command->event_id != task->event_id || task_kind(*command) != task->task_kind)
        return fail(refusal(BK::RevisionConflict));
    if (!is_document_task_kind(task_kind(*command))) return fail(refusal(BK::NotImplementedInThisPhase));
    // A binding may still be allowed to queue tasks and yet have lost the capability this kind
    // needs. The scope is loaded again with that capability, and a refusal ends the task.
    if (auto allowed = load_active_remote_scope(database, t.binding_id, t.binding_revision, t.scope_snapshot_id,
                                                required_capability(task_kind(*command)));
        !allowed)
        return fail(allowed.error());
    // A task still waiting for approval, or refused one, is not started by a restart; it ends as
    // 'failed'.
    if (task->approval_state != "approved" && task->approval_state != "not_required")
        return fail(refusal(BK::RevisionConflict));

    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        const std::string now = core::now_rfc3339();
        // Claims the task in a single statement. The state, authority, kind and approval are
        // tested again as it is written, and NOT EXISTS lets it start only while no other task of
        // the same conversation is 'running'. Testing that in a separate query first would leave a
        // gap in which two tasks could both start. The old error code and end time are cleared,
        // and the attempt is counted.
        auto n = (*conn)->execute(
            "UPDATE remote_task_queue SET state = 'running', error_code = NULL, updated_at = ?1, started_at = ?1, "
            "terminal_at = NULL, attempt_count = attempt_count + 1 WHERE id = ?2 AND binding_id = ?3 "
            "AND binding_revision = ?4 AND scope_snapshot_id = ?5 AND transport_conversation_mapping_id = ?6 "
            "AND state = 'uncertain' AND task_kind IN ('create_document', 'save_document_version', "
            "'view_document_version', 'view_final_result') AND approval_state IN ('not_required', 'approved') "
            "AND NOT EXISTS (SELECT 1 FROM remote_task_queue o WHERE o.transport_conversation_mapping_id = ?6 "
            "AND o.state = 'running')",
            now, t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id, task->mapping_id);
        if (!n) return std::unexpected(db_failure(n.error()));
        // The update does not tell which condition failed, so a second query asks about the
        // likeliest one. A running task in the conversation gives ConversationBusy, anything else
        // RevisionConflict. Neither goes through `fail`, so the task stays 'uncertain' and a later
        // start can take it up again.
        if (*n != 1) {
            auto q = (*conn)->query(
                "SELECT EXISTS (SELECT 1 FROM remote_task_queue WHERE transport_conversation_mapping_id = ?1 "
                "AND state = 'running')",
                task->mapping_id);
            if (!q) return std::unexpected(db_failure(q.error()));
            auto row = q->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            return std::unexpected(refusal(*row && q->column_int64(0) == 1 ? BK::ConversationBusy : BK::RevisionConflict));
        }
    }
    // Loaded anew so that the runner sees the state 'running' and the raised attempt count. The
    // authority need not be copied in this time, because the update matched only a row with the
    // values in `t`.
    auto restarted = load_remote_task(database, t.id);
    if (!restarted) return std::unexpected(restarted.error());
    return run_remote_document_task(env, *restarted);
}

// Domain, managed content and database errors are all named "Internal", which keeps their details
// out of the log line and the startup message that use this name.
std::string_view kind_name(const RemoteBridgeError& error) {
    const bool internal = error.kind == BK::Domain || error.kind == BK::ManagedContent || error.kind == BK::Database;
    return internal ? std::string_view("Internal") : error.code_name();
}

// An answer whose outcome was not recorded: settled from what the workbench
// recorded, or, when its chain to the question no longer holds, failed here
// with its question closed at the desk; the phone is not touched then.
BindingResult<void> reconcile_answer_task(const db::V5Database& database, const InterruptedRemoteTask& t) {
    RemoteBridgeError failure;
    // An error from the load and one from the settlement are treated alike: it is kept in
    // `failure` for the closing log line, and control goes on to close the task below.
    if (auto task = load_under(database, t); !task) {
        failure = task.error();
    } else if (auto done = reconcile_uncertain_ask_user_answer(database, *task); done) {
        return {};
    } else {
        failure = done.error();
    }
    base::log_operation_failure("remote-bridge", "answer_restart_authority_reconcile",
                                "answer_reconcile_authority_missing");
    const auto closed_line = [&] {
        base::append_diagnostic_log_line("[remote-bridge] interrupted Answer closed without parent card: code=" +
                                         std::string(kind_name(failure)));
    };
    // The write lock is taken before the first read, so the task and its question cannot change
    // between the queries and the updates that rest on them. The transaction sits in an optional
    // so that it can be ended early, ahead of the log line.
    auto opened = db::begin_immediate_transaction(database);
    if (!opened) return std::unexpected(db_failure(opened.error()));
    std::optional<db::WriteTxn> txn(std::move(*opened));
    auto& c = txn->conn();
    std::optional<std::string> payload;
    {
        auto q = c.query(
            "SELECT command_payload_json FROM remote_task_queue WHERE id = ?1 AND binding_id = ?2 "
            "AND binding_revision = ?3 AND scope_snapshot_id = ?4 AND state = 'uncertain' AND task_kind = 'answer_ask_user'",
            t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) {
            // The query reads through the transaction's connection, so it is dropped first and the
            // transaction after it. Nothing has been written by this point: the task is no longer
            // an uncertain answer, which counts as done.
            q = std::unexpected(db::DbError{});
            txn.reset();
            closed_line();
            return {};
        }
        // A NULL payload is handed to the decoder as empty text, which keeps it apart from the
        // missing row handled above.
        payload = q->column_optional_text(0).value_or("");
    }
    std::optional<std::string> reference;
    // If the payload gives no answer command, there is no reference to find the question by. The
    // task is then failed without a result and no question is touched.
    if (auto command = decode_remote_task_command(*payload); command && command->kind == RemoteTaskKind::AnswerAskUser)
        reference = command->reference;
    const std::string now = core::now_rfc3339();
    std::optional<std::string> result;
    if (reference) {
        // The question is withdrawn at the desk unless it was answered.
        auto q = c.query(
            "SELECT q.request_id, q.state, q.revision, q.answer_operation_request_id FROM remote_opaque_references o "
            "JOIN workbench_user_input_requests q ON q.request_id = o.entity_id WHERE o.opaque_ref = ?1 "
            "AND o.binding_id = ?2 AND o.binding_revision = ?3 AND o.scope_snapshot_id = ?4 "
            "AND o.entity_kind = 'user_input_request'",
            *reference, t.binding_id, t.binding_revision, t.scope_snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // A reference that leads to no question under this authority is no error: the task is
        // still failed below, and its result still names the reference.
        if (*row) {
            const std::string request_id = q->column_text(0), state = q->column_text(1);
            const std::int64_t revision = q->column_int64(2);
            const bool unclaimed = !q->column_optional_text(3);
            // The values needed have been copied out, so the query can be closed before the update
            // runs on the same connection.
            q = std::unexpected(db::DbError{});
            // A claimed question is withdrawn in every case, a pending one only if no answer
            // operation is recorded on it. Questions in other states, answered ones among them,
            // stay as they are.
            if (state == "claimed" || (state == "pending" && unclaimed)) {
                // State and revision are compared with what was just read, and the revision goes
                // up with the change: a pending question at revision 4 becomes cancelled at
                // revision 5, so a holder of revision 4 can tell that it is out of date.
                auto n = c.execute(
                    "UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1, "
                    "updated_at = ?1 WHERE request_id = ?2 AND state = ?3 AND revision = ?4 "
                    "AND (?3 = 'claimed' OR answer_operation_request_id IS NULL)",
                    now, request_id, state, revision);
                if (!n) return std::unexpected(db_failure(n.error()));
            }
        }
        RemoteAskUserTaskResult failed;
        failed.kind = RemoteAskUserTaskResult::Kind::AnswerFailed;
        failed.user_input_request_ref = *reference;
        // This code goes into the result and differs on purpose from the row's own error code
        // below: the result speaks of the answer's dispatch, the row of the failed reconcile.
        failed.code = "answer_dispatch_uncertain";
        auto encoded = encode_remote_ask_user_task_result(failed);
        if (!encoded) return std::unexpected(encoded.error());
        result = *encoded;
    }
    // `result` is still empty when no reference was decoded, and the column is then set to NULL.
    auto n = c.execute(
        "UPDATE remote_task_queue SET state = 'failed', result_json = ?1, error_code = 'answer_reconcile_authority_missing', "
        "updated_at = ?2, terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 "
        "AND scope_snapshot_id = ?6 AND state = 'uncertain' AND task_kind = 'answer_ask_user'",
        result, now, t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    // Returning here skips the commit, so the question is not cancelled for good without its task
    // being failed as well.
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    // Logged only after the commit, so the line does not announce a closing that was not stored.
    closed_line();
    return {};
}

// The five statements of the sweep, in one transaction.
BindingResult<void> sweep(const db::V5Database& database, const core::Clock& clock) {
    // The clock is read once, so the stamps and the window agree: a sweep at 10:00 has its limit
    // at 09:00.
    const auto at = clock.now();
    const std::string now = core::format_rfc3339(at);
    const std::string window = core::format_rfc3339(at - kInitialCardWindow);
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto& c = txn->conn();
    // A daily report that has a retry row of its own is that row's business.
    constexpr std::string_view kNoRetryRow =
        "NOT (delivery_kind = 'daily_report' AND EXISTS (SELECT 1 FROM feishu_delivery_outbox r "
        "WHERE r.idempotency_key = 'daily-report-retry:' || feishu_delivery_outbox.id))";
    // Past its window a first card is not sent again: the chat may have it.
    if (auto n = c.execute("UPDATE feishu_delivery_outbox SET state = 'failed', "
                           "last_error_code = 'initial_card_dedup_window_expired', updated_at = ?1 "
                           "WHERE state = 'uncertain' AND delivery_kind = 'task_card_initial' "
                           "AND julianday(created_at) <= julianday(?2)",
                           now, window);
        !n)
        return std::unexpected(db_failure(n.error()));
    // The expired first cards must already be 'failed' when these run. A first card two hours old
    // with one attempt would otherwise match the second statement and go back to 'pending', to be
    // sent again. Those two statements split the remaining uncertain deliveries by attempts: 3 or
    // more fail and keep their last error code, 2 or fewer are queued again. The third supplies
    // the uncertain tasks for the next pass, and the last rejects events that were claimed but not
    // finished.
    const std::string statements[] = {
        "UPDATE feishu_delivery_outbox SET state = 'failed', updated_at = ?1 WHERE state = 'uncertain' "
        "AND attempt_count >= 3 AND " + std::string(kNoRetryRow),
        "UPDATE feishu_delivery_outbox SET state = 'pending', last_error_code = 'restart_reconcile', updated_at = ?1 "
        "WHERE state = 'uncertain' AND attempt_count < 3 AND " + std::string(kNoRetryRow),
        "UPDATE remote_task_queue SET state = 'uncertain', error_code = 'worker_restart_interrupted', updated_at = ?1 "
        "WHERE state = 'running'",
        "UPDATE remote_event_ledger SET state = 'rejected', error_code = 'worker_restart_interrupted', "
        "completed_at = ?1 WHERE state = 'claimed'",
    };
    for (const auto& sql : statements)
        if (auto n = c.execute(sql, now); !n) return std::unexpected(db_failure(n.error()));
    // All of it becomes visible together; an error above returns before this point, and no later
    // pass then runs.
    if (auto done = txn->commit(); !done) return std::unexpected(db_failure(done.error()));
    return {};
}

// The ids a pass works on, by one query.
BindingResult<std::vector<std::string>> select_ids(const db::V5Database& database, const std::string& sql,
                                                   const std::string& now) {
    // The query must take the time as its one parameter and give the id in its first column. The
    // ids are collected in full so that the connection is free again before the caller starts on
    // the tasks, which need the database themselves.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto q = (*conn)->query(sql, now);
    if (!q) return std::unexpected(db_failure(q.error()));
    std::vector<std::string> ids;
    for (;;) {
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        ids.push_back(q->column_text(0));
    }
    return ids;
}

// The binding active at the task's revision and its write grant enabled and unexpired (?1 = now).
constexpr std::string_view kTaskGrantStands =
    "EXISTS (SELECT 1 FROM remote_channel_bindings b WHERE b.id = t.binding_id "
    "AND b.binding_revision = t.binding_revision AND b.state = 'active') "
    "AND EXISTS (SELECT 1 FROM remote_governed_write_grants g WHERE g.binding_id = t.binding_id "
    "AND g.binding_revision = t.binding_revision AND g.scope_snapshot_id = t.scope_snapshot_id AND g.enabled = 1 "
    "AND julianday(g.expires_at) > julianday(?1))";

// A sent first card with a receipt (`owner` the task that owns it).
std::string sent_initial_card(std::string_view owner, std::string_view id_column) {
    // Builds a condition for a query in which the task table is named t. Both arguments are pasted
    // into the SQL as they stand, so they have to be fixed column names and not data. A receipt of
    // blanks alone does not count as one.
    return "EXISTS (SELECT 1 FROM feishu_delivery_outbox o WHERE o." + std::string(id_column) + " = " +
           std::string(owner) +
           " AND o.binding_id = t.binding_id AND o.binding_revision = t.binding_revision "
           "AND o.delivery_kind = 'task_card_initial' AND o.parent_delivery_id IS NULL AND o.state = 'sent' "
           "AND length(trim(COALESCE(o.transport_receipt, ''))) > 0)";
}

// Works through the uncertain tasks, oldest first and by id where the times are equal. The list is
// read completely before the first task is touched, because settling a task changes the state the
// query selects by.
BindingResult<void> reconcile_uncertain_tasks(const db::V5Database& database) {
    std::vector<InterruptedRemoteTask> tasks;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto q = (*conn)->query(
            "SELECT id, binding_id, binding_revision, scope_snapshot_id, task_kind, workbench_session_id, "
            "workbench_run_id, workbench_run_epoch FROM remote_task_queue WHERE state = 'uncertain' "
            "ORDER BY created_at, id");
        if (!q) return std::unexpected(db_failure(q.error()));
        for (;;) {
            auto row = q->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (!*row) break;
            tasks.push_back({q->column_text(0), q->column_text(1), q->column_int64(2), q->column_text(3),
                             q->column_text(4), q->column_optional_text(5), q->column_optional_text(6),
                             q->column_optional_int64(7)});
        }
    }
    std::optional<RemoteBridgeError> first;
    // One task that cannot be settled does not hold up the rest. Each failure is logged, and the
    // first is returned at the end, so the pass as a whole still counts as failed.
    for (const auto& t : tasks) {
        auto done = reconcile_interrupted_remote_task(database, t);
        if (done) continue;
        log_failure("startup_task_reconcile", done.error());
        if (!first) first = done.error();
    }
    if (first) return std::unexpected(*first);
    return {};
}

BindingResult<void> project_terminal_cards(const db::V5Database& database) {
    // Picks ended tasks that have a delivered first card and a standing grant but no final card in
    // the outbox yet. The last condition makes a repeated start harmless: for a task with id a1, a
    // row with the key 'remote:a1:terminal' takes it out of the list, whatever state that delivery
    // is in.
    auto ids = select_ids(database,
                          "SELECT t.id FROM remote_task_queue t WHERE t.state IN ('completed', 'failed', 'cancelled') "
                          "AND t.task_kind NOT IN ('answer_ask_user', 'approve_restricted_action') AND " +
                              sent_initial_card("t.id", "remote_task_id") + " AND " + std::string(kTaskGrantStands) +
                              " AND NOT EXISTS (SELECT 1 FROM feishu_delivery_outbox d "
                              "WHERE d.idempotency_key = 'remote:' || t.id || ':terminal') ORDER BY t.created_at, t.id",
                          core::now_rfc3339());
    if (!ids) return std::unexpected(ids.error());
    std::optional<RemoteBridgeError> first;
    for (const auto& id : *ids) {
        auto task = load_remote_task(database, id);
        // Starts out as success, so a task that the condition below passes over counts as done and
        // is not reported.
        BindingResult<void> done;
        // The state is tested again on the loaded row, since the ids were selected earlier on
        // another connection. A task parked on a question's result gets no final card here.
        if (!task) done = std::unexpected(task.error());
        else if (is_terminal_task_state(task->state) && !parked_on_ask_user_result(*task))
            done = project_remote_task_card(database, *task);
        if (done) continue;
        log_failure("startup_terminal_projection", done.error());
        if (!first) first = done.error();
    }
    if (first) return std::unexpected(*first);
    return {};
}

BindingResult<void> project_uncertain_controls(const db::V5Database& database) {
    // An approval has no card of its own: the card it was pressed on, of a
    // task of the same chat and authority.
    const std::string pressed =
        "(t.task_kind = 'approve_restricted_action' AND EXISTS (SELECT 1 FROM remote_event_ledger l "
        "JOIN feishu_delivery_outbox o ON o.id = json_extract(l.result_json, '$.parent_delivery_id') "
        "AND o.binding_id = t.binding_id AND o.binding_revision = t.binding_revision "
        "AND o.delivery_kind = 'task_card_initial' AND o.parent_delivery_id IS NULL AND o.state = 'sent' "
        "AND length(trim(COALESCE(o.transport_receipt, ''))) > 0 "
        "JOIN remote_task_queue g ON g.id = o.remote_task_id AND g.binding_id = t.binding_id "
        "AND g.binding_revision = t.binding_revision AND g.scope_snapshot_id = t.scope_snapshot_id "
        "AND g.transport_conversation_mapping_id = t.transport_conversation_mapping_id "
        "WHERE l.transport = 'feishu' AND l.state = 'processed' AND l.binding_id = t.binding_id "
        "AND l.binding_revision = t.binding_revision AND json_valid(l.result_json) "
        "AND json_extract(l.result_json, '$.callback_task_id') = t.id))";
    // A control qualifies through its own first card or, for an approval, through the card it was
    // pressed on. Unlike the terminal query, this one does not look for an earlier projection, so
    // a control still in doubt is projected again at each start.
    auto ids = select_ids(database,
                          "SELECT t.id FROM remote_task_queue t WHERE t.state = 'uncertain' AND t.task_kind IN "
                          "('query_run_progress', 'approve_restricted_action', 'pause_run', 'resume_run', 'steer_run', "
                          "'cancel_run') AND " + std::string(kTaskGrantStands) + " AND (" +
                              sent_initial_card("t.id", "remote_task_id") + " OR " + pressed +
                              ") ORDER BY t.created_at, t.id",
                          core::now_rfc3339());
    if (!ids) return std::unexpected(ids.error());
    std::optional<RemoteBridgeError> first;
    for (const auto& id : *ids) {
        auto task = load_remote_task(database, id);
        // A task that cannot be loaded is skipped and its error kept for the return value; the
        // failure line below is for projections only.
        if (!task) {
            if (!first) first = task.error();
            continue;
        }
        auto done = project_remote_task_card(database, *task);
        if (done) continue;
        log_failure("startup_uncertain_control_projection", done.error());
        if (!first) first = done.error();
    }
    if (first) return std::unexpected(*first);
    return {};
}

}  // namespace

// Chooses the way of settling by task kind alone; the state is tested by the functions it calls. A
// kind that none of the branches knows gives success with nothing written, just as the controls
// do.
BindingResult<void> reconcile_interrupted_remote_task(const db::V5Database& database,
                                                      const InterruptedRemoteTask& task) {
    if (is_message_kind(task.task_kind)) return reconcile_run_task(database, task);
    if (is_document_task_kind(task.task_kind)) return reconcile_document_task(database, task);
    if (task.task_kind == "answer_ask_user") return reconcile_answer_task(database, task);
    // Controls stay in doubt; their card says so.
    return {};
}

// A failed sweep stops everything, because the later passes rely on the states it writes. After
// that all three passes run even if one fails, so a single bad task does not keep the others from
// getting their cards. When several fail, the error of the earliest pass is returned; the others
// are known only from the log.
BindingResult<void> reconcile_remote_bridge(const db::V5Database& database, const core::Clock& clock) {
    if (auto swept = sweep(database, clock); !swept) return std::unexpected(swept.error());
    auto reconciled = reconcile_uncertain_tasks(database);
    auto terminal = project_terminal_cards(database);
    auto controls = project_uncertain_controls(database);
    if (!reconciled) return reconciled;
    if (!terminal) return terminal;
    return controls;
}

// Gives only the name of the error kind, with internal ones shown as "Internal", so no database
// text appears in the message.
std::string remote_bridge_startup_refusal(const RemoteBridgeError& error) {
    return "收口飞书远程任务失败，拒绝以不确定远程状态启动: " + std::string(kind_name(error));
}

}  // namespace qm::feishu_bot
