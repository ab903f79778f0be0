/*
 * Takes the option a Feishu user picked for a waiting workbench question, hands it to the
 * workbench, and reports the outcome on the card that showed the question. The execute function
 * checks the stored task and question under a write transaction, commits a progress card,
 * dispatches the answer with no transaction open, and then judges the result from the outcome, the
 * binder's state and the reloaded task row. The reconcile function settles tasks left 'uncertain'
 * from database records alone, without dispatching again. A later pass queues one more card when
 * the continuation run has ended. The remote_task_queue row is the shared state, and distinct
 * outbox keys keep the progress, answer and continuation cards apart.
 */
#include "channels/feishu_bot/ask_user_answer.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "models/agent_protocol/ask_question.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "channels/feishu_bot/ask_user_publication.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/governed_worker.h"
#include "channels/feishu_bot/outbox.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "models/skills/snapshots.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;
using Result = RemoteAskUserTaskResult;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
std::unexpected<RemoteBridgeError> refuse(BK kind) { return std::unexpected(RemoteBridgeError{kind, {}}); }

// Upper limit, 30 minutes, on the life of the run reference issued for an accepted answer. A scope
// that ends in 10 minutes shortens it to 10; one that ends in two hours leaves it at 30.
constexpr auto kReferenceWindow = std::chrono::seconds(1800);

// What the joined queries find out about the question and the task that asked it. The execute
// function fills this by position from its SELECT, so the fields, the initialiser list and the
// columns must change together. The reconcile function fills it by name and leaves the deadline,
// the reference expiry and the questions empty.
struct AnswerRow {
    std::string data_space_id, receive_id, workspace_id;
    std::optional<std::string> case_id;
    std::string session_id, run_id;
    std::int64_t run_epoch = 0;
    std::string request_id;
    std::int64_t request_revision = 0;
    std::string request_state;
    // The answer_operation_request_id of the question: empty while no answer has claimed it,
    // otherwise the id of the claiming operation, which for answers sent from here is the remote
    // task's id.
    std::optional<std::string> claim;
    std::string deadline_at, reference_expires_at, questions_json, questions_sha256, mapping_id, parent_id,
        parent_result, initial_id;
};

// `code` is the key that fail_answer looks up and stores in the result; `error_code` is what the
// card shows. They differ in the scope_rejected row, where the card says remote_scope_rejected.
struct Failure {
    std::string_view code, error_code, remediation;
};
// A code passed to fail_answer needs a row here. Without one the call ends in InvalidInput before
// anything is written, and the task stays uncompleted.
constexpr Failure kFailures[] = {
    {"request_expired", "request_expired", "该问题已超时，请在桌面工作台重新发起。"},
    {"request_changed", "request_changed", "问题状态已经变化，请刷新后重新操作。"},
    {"invalid_fixed_option", "invalid_fixed_option", "请选择卡片中当前仍可用的固定选项。"},
    {"answer_dispatch_unavailable", "answer_dispatch_unavailable", "本机 AI 暂时不可用，请稍后再次点击。"},
    {"answer_dispatch_uncertain", "answer_dispatch_uncertain", "继续处理状态无法确认，请回桌面工作台核对。"},
    {"scope_rejected", "remote_scope_rejected", "手机办案权限已失效，请在电脑端重新授权。"},
};

// A card of the answer on the question's first card (the cards of a card
// belong to the task that owns it).
std::string answer_card(const AnswerRow& row, std::string_view state, std::string_view stage, std::string_view content,
                        const Failure* failure) {
    Json card = Json::object();
    card["state"] = state;
    card["stage"] = stage;
    card["elapsed_seconds"] = 0;
    card["content"] = content;
    // Progress and accepted cards pass null and so carry neither of these two members.
    if (failure) {
        card["error_code"] = failure->error_code;
        card["remediation"] = failure->remediation;
    }
    return core::to_json_text(Json{{"operation", "update_card"},
                                   {"chat_type", "p2p"},
                                   {"receive_id", row.receive_id},
                                   {"parent_delivery_id", row.initial_id},
                                   {"card", std::move(card)}});
}

// Built from values already loaded instead of another read. "active" is not looked up here: the
// callers have just had the binding's state checked by their own SQL in the same transaction. The
// tenant is left empty.
RemoteChannelBinding binding_of(const RemoteTask& task, const AnswerRow& row) {
    return RemoteChannelBinding{task.binding_id, "feishu", {}, row.receive_id, row.data_space_id, task.binding_revision,
                                "active"};
}

// The task completed with `result` and its last card, in `c`'s transaction.
BindingResult<void> complete_answer(db::Connection& c, const RemoteTask& task, const AnswerRow& row,
                                    const Result& result, const std::optional<RunBinding>& run,
                                    const std::string& card, std::string_view from_state = "running",
                                    const std::optional<std::string>& error_code = std::nullopt) {
    // Encoding comes first, so a result that cannot be encoded returns before the row is touched.
    auto text = encode_remote_ask_user_task_result(result);
    if (!text) return std::unexpected(text.error());
    const std::string now = core::now_rfc3339();
    // Acts as a compare-and-set on the task. The row must still be in `from_state` under the same
    // binding revision, scope and conversation, with the binding active and the scope unexpired.
    // The run columns must agree too: without `run` they must all be null, with it all three must
    // match and the run must exist. The state becomes 'completed' for failed answers as well;
    // result_json tells the two apart. julianday compares the times as instants, so differing
    // offsets do not matter.
    auto n = c.execute(
        "UPDATE remote_task_queue SET state = 'completed', result_json = ?1, error_code = ?12, updated_at = ?2, "
        "terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 "
        "AND transport_conversation_mapping_id = ?7 AND state = ?11 AND task_kind = 'answer_ask_user' "
        "AND EXISTS (SELECT 1 FROM remote_channel_bindings b JOIN remote_scope_snapshots s ON s.snapshot_id = ?6 "
        "AND s.binding_id = b.id AND s.binding_revision = b.binding_revision AND julianday(s.expires_at) > julianday(?2) "
        "WHERE b.id = ?4 AND b.binding_revision = ?5 AND b.state = 'active') "
        "AND ((?8 IS NULL AND workbench_session_id IS NULL AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL) "
        "OR (workbench_session_id = ?8 AND workbench_run_id = ?9 AND workbench_run_epoch = ?10 AND EXISTS (SELECT 1 "
        "FROM agent_runs r WHERE r.id = ?9 AND r.session_id = ?8 AND r.state IN ('running', 'completed', 'failed', "
        "'cancelled'))))",
        *text, now, task.id, task.binding_id, task.binding_revision, task.scope_snapshot_id, task.mapping_id,
        run ? std::optional<std::string>(run->session_id) : std::nullopt,
        run ? std::optional<std::string>(run->run_id) : std::nullopt,
        run ? std::optional<std::int64_t>(run->run_epoch) : std::nullopt, std::string(from_state), error_code);
    if (!n) return std::unexpected(db_failure(n.error()));
    // Zero rows means that one of the conditions above no longer holds. The caller must then
    // return without committing.
    if (*n != 1) return refuse(BK::RevisionConflict);
    // Queued in the same transaction as the completion, so a completed task and its last card are
    // stored together or not at all. project_answer_continuations finds this delivery by the exact
    // key text, so the two must change together.
    auto queued = enqueue_feishu_delivery(c, binding_of(task, row), "task_card_terminal",
                                          "remote:" + task.id + ":ask-user:answer:terminal", card, row.parent_id);
    if (!queued) return std::unexpected(queued.error());
    return {};
}

// The task completed as accepted, in `c`'s transaction: the phone gets a
// reference to the continuation run, good until the scope ends or for the
// reference window, whichever comes first.
BindingResult<void> complete_accepted_answer(db::Connection& c, const RemoteChannelBinding& binding,
                                             const std::string& scope_snapshot_id, const RemoteTask& task,
                                             const AnswerRow& row, const RunBinding& run,
                                             const std::string& scope_expires_at, const std::string& request_ref,
                                             std::string_view from_state) {
    // An expiry that cannot be parsed is refused, since no end could be set for the reference.
    const auto scope_expiry = core::parse_rfc3339(scope_expires_at);
    if (!scope_expiry) return refuse(BK::RevisionConflict);
    const auto at = core::system_clock_instance().now();
    const auto until = std::min(*scope_expiry, at + kReferenceWindow);
    // Also catches a scope that ended after the earlier checks: `until` would then lie at or
    // before `at`, and the reference would be dead when issued.
    if (!(at < until)) return refuse(BK::ScopeViolation);
    // The locator stores where the run belongs, next to its id. case_id is written as an explicit
    // null for a workspace without a case. The reference is issued on the caller's connection, so
    // it is dropped along with the rest if completing the task fails.
    auto new_ref = issue_remote_opaque_reference_until(
        c, binding, scope_snapshot_id, "run", run.run_id,
        Json{{"workspace_id", row.workspace_id},
             {"case_id", row.case_id ? Json(*row.case_id) : Json(nullptr)},
             {"session_id", run.session_id},
             {"run_epoch", run.run_epoch},
             {"conversation_mapping_id", row.mapping_id}},
        until, at);
    if (!new_ref) return std::unexpected(new_ref.error());
    Result accepted;
    accepted.kind = Result::Kind::AnswerAccepted;
    accepted.user_input_request_ref = request_ref;
    accepted.run_ref = *new_ref;
    // project_answer_continuations compares this epoch with the one on the task row before it
    // reports the end of the run.
    accepted.run_epoch = run.run_epoch;
    return complete_answer(c, task, row, accepted, run,
                           answer_card(row, "completed", "已接收继续处理",
                                       "本人选择已回灌，案件助手已开始本轮继续处理。", nullptr),
                           from_state);
}

// Records a failed answer and returns the reloaded task, so the caller sees a value, not an error,
// once the failure is stored. It opens its own write transaction, so a caller that holds one must
// release it first. The task must still be 'running', and `run` must match what the row holds: the
// default suits failures before a run was bound.
BindingResult<RemoteTask> fail_answer(const db::V5Database& database, const RemoteTask& task, const AnswerRow& row,
                                      const std::string& request_ref, std::string_view code,
                                      const std::optional<RunBinding>& run = std::nullopt) {
    const Failure* failure = nullptr;
    for (const auto& f : kFailures)
        if (f.code == code) failure = &f;
    if (!failure) return refuse(BK::InvalidInput);
    // Of the codes in the table this one alone may be tried again. Its card goes back to
    // waiting_user_input and says the choice was not consumed; any other code, such as
    // request_changed, gives a card in state failed.
    const bool retryable = code == "answer_dispatch_unavailable";
    Result result;
    result.kind = Result::Kind::AnswerFailed;
    result.user_input_request_ref = request_ref;
    result.code = std::string(code);
    result.retryable = retryable;
    const std::string card =
        retryable ? answer_card(row, "waiting_user_input", "暂时未能继续", "本机 AI 暂时不可用，本次选择未被消费。", failure)
                  : answer_card(row, "failed", "未能继续处理", "本次选择未能形成可确认的继续处理结果。", failure);
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    if (auto done = complete_answer(txn->conn(), task, row, result, run, card); !done)
        return std::unexpected(done.error());
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return load_remote_task(database, task.id);
}

// Binds the continuation run the answer starts to the answer task, once.
class AnswerRunBinder final : public live_session::RunBindingPort {
public:
    // The database is kept by reference and must outlive the binder, which is shared with the turn
    // through its run ports. The task and the row are the binder's own copies.
    AnswerRunBinder(const db::V5Database& database, RemoteTask task, AnswerRow row)
        : database_(database), task_(std::move(task)), row_(std::move(row)) {}

    // Called with the run that the dispatched answer starts. Success moves the state from 0 to 1;
    // any refusal sets 2, which tells the execute function that a run turned up but could not be
    // tied to the task. That is different from 0, where no run was presented. The lock covers the
    // whole call, so state() cannot read a half-finished binding.
    std::expected<void, std::string> bind_run(std::string_view session_id, std::string_view run_id,
                                              std::int64_t run_epoch) override {
        std::lock_guard lock(mu_);
        const auto uncertain = [&]() -> std::expected<void, std::string> {
            state_ = 2;
            return std::unexpected(std::string("remote_answer_run_binding_uncertain"));
        };
        // A continuation stays in the session of the question, under a new run id and the next
        // epoch. For a question asked in epoch 3, just epoch 4 is taken.
        if (session_id != row_.session_id || run_id == row_.run_id || run_epoch != row_.run_epoch + 1)
            return uncertain();
        auto conn = database_.acquire();
        if (!conn) return uncertain();
        // Fills the three run columns while they are still null, so a second call changes no row
        // and turns the state to 2. The same statement rechecks the binding, the scope's expiry
        // and its task.queue and material.read capabilities. It also requires the run to be
        // running in an active session that belongs to the task's conversation. Doing it in one
        // UPDATE leaves no gap between check and write.
        auto n = (*conn)->execute(
            "UPDATE remote_task_queue SET workbench_session_id = ?1, workbench_run_id = ?2, workbench_run_epoch = ?3, "
            "updated_at = ?4 WHERE id = ?5 AND binding_id = ?6 AND binding_revision = ?7 AND scope_snapshot_id = ?8 "
            "AND transport_conversation_mapping_id = ?9 AND state = 'running' AND workbench_session_id IS NULL "
            "AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL "
            "AND EXISTS (SELECT 1 FROM remote_channel_bindings b JOIN remote_scope_snapshots s ON s.snapshot_id = ?8 "
            "AND s.binding_id = b.id AND s.binding_revision = b.binding_revision "
            "AND julianday(s.expires_at) > julianday(?4) "
            "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
            "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'material.read') "
            "WHERE b.id = ?6 AND b.binding_revision = ?7 AND b.state = 'active') "
            "AND EXISTS (SELECT 1 FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id "
            "AND e.session_id = r.session_id AND e.run_epoch = ?3 JOIN agent_sessions se ON se.id = r.session_id "
            "AND se.state = 'active' JOIN remote_transport_conversations m ON m.id = ?9 "
            "JOIN workbench_conversation_sessions cs ON cs.conversation_id = m.workbench_conversation_id "
            "AND cs.session_id = se.id WHERE r.id = ?2 AND r.session_id = ?1 AND r.state = 'running')",
            std::string(session_id), std::string(run_id), run_epoch, core::now_rfc3339(), task_.id, task_.binding_id,
            task_.binding_revision, task_.scope_snapshot_id, task_.mapping_id);
        // A database error and an unmatched row are treated alike: neither shows that the run
        // belongs to this task.
        if (!n || *n != 1) return uncertain();
        state_ = 1;
        return {};
    }
    int state() {
        std::lock_guard lock(mu_);
        return state_;
    }

private:
    const db::V5Database& database_;
    RemoteTask task_;
    AnswerRow row_;
    std::mutex mu_;
    int state_ = 0;  // 0 not bound, 1 bound, 2 binding uncertain
};

// Text that does not parse counts as not reached, so a rejected answer is then reported as
// changed, not as expired.
bool date_reached(const std::string& text) {
    auto at = core::parse_rfc3339(text);
    return at && *at <= core::system_clock_instance().now();
}

}  // namespace

// A returned task means the outcome was stored, be it an accepted answer or a failure recorded by
// fail_answer. An error means that this call did not complete the task. The task has to be in
// state 'running' when it comes in.
BindingResult<RemoteTask> execute_remote_ask_user_answer(const RemoteTaskEnv& env, const RemoteTask& a) {
    const auto& database = *env.database;
    auto scope = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, "task.queue");
    if (!scope) return std::unexpected(scope.error());
    // These names refer into `scope`, which has to live until the accepted answer is completed at
    // the end of the function.
    const auto& [binding, snapshot] = *scope;
    if (binding.transport != "feishu" || std::find(snapshot.capabilities.begin(), snapshot.capabilities.end(),
                                                   "delivery.write") == snapshot.capabilities.end())
        return refuse(BK::ScopeViolation);
    // The command is decoded from the stored row, not from the caller's copy of the task.
    auto task = load_remote_task(database, a.id);
    if (!task) return std::unexpected(task.error());
    auto command = decode_remote_task_command(task->command_payload_json);
    // Exactly one answer is accepted, for the question id q1. The size is tested before the first
    // element is read.
    if (!command || command->kind != RemoteTaskKind::AnswerAskUser || command->answers.size() != 1 ||
        command->answers[0].question_id != "q1")
        return refuse(BK::InvalidInput);
    const std::string& request_ref = command->reference;
    const std::string& answer = command->answers[0].answer;
    // One instant serves both the SQL expiry test and the deadline checks below, so they cannot
    // disagree about the current time.
    const auto at = core::system_clock_instance().now();
    const std::string now = core::format_rfc3339(at);

    AnswerRow row;
    {
        auto opened = db::begin_immediate_transaction(database);
        if (!opened) return std::unexpected(db_failure(opened.error()));
        // Optional so that it can be released early: fail_answer begins a write transaction of its
        // own, which could not start while this one holds SQLite's write lock.
        std::optional<db::WriteTxn> txn(std::move(*opened));
        auto& c = txn->conn();
        {
            // Walks from the running task through binding, scope, conversation, workspace and
            // reference to the question, then to the task that asked it and its first card. These
            // are inner joins, so one broken link leaves no row and ends in ReferenceInvalid. A
            // workspace is in scope when the scope covers all active ones, lists it, or lists its
            // case. The first card must have been sent with a receipt, because the answer's cards
            // update it. The question's state and revision are selected but not filtered on, so a
            // question that moved on can be reported on the card.
            auto q = c.query(
                "SELECT b.data_space_id, b.user_id, q.workspace_id, w.case_id, q.session_id, q.run_id, q.run_epoch, "
                "q.request_id, q.revision, q.state, q.answer_operation_request_id, q.deadline_at, a.expires_at, "
                "q.questions_json, q.questions_sha256, m.id, o.id, o.result_json, d.id, a.locator_json "
                "FROM remote_task_queue t "
                "JOIN remote_channel_bindings b ON b.id = t.binding_id AND b.binding_revision = t.binding_revision "
                "AND b.state = 'active' AND b.transport = 'feishu' "
                "JOIN remote_scope_snapshots s ON s.snapshot_id = t.scope_snapshot_id AND s.binding_id = b.id "
                "AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id "
                "AND julianday(s.expires_at) > julianday(?5) "
                "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
                "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'delivery.write') "
                "JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id "
                "AND m.binding_id = b.id AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
                "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = b.data_space_id "
                "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
                "AND (s.scope_kind = 'all_active' OR EXISTS (SELECT 1 FROM json_each(s.workspace_ids_json) "
                "WHERE value = w.id) OR (w.case_id IS NOT NULL AND EXISTS (SELECT 1 FROM json_each(s.case_ids_json) "
                "WHERE value = w.case_id))) "
                "JOIN remote_opaque_references a ON a.opaque_ref = ?6 AND a.entity_kind = 'user_input_request' "
                "AND a.binding_id = b.id AND a.binding_revision = b.binding_revision AND a.scope_snapshot_id = s.snapshot_id "
                "AND json_valid(a.locator_json) "
                "JOIN workbench_user_input_requests q ON q.request_id = a.entity_id AND q.data_space_id = b.data_space_id "
                "AND q.workspace_id = w.id AND q.deadline_at IS t.deadline_at "
                "JOIN remote_task_queue o ON o.id = json_extract(a.locator_json, '$.parent_remote_task_id') "
                "AND o.binding_id = b.id AND o.binding_revision = b.binding_revision "
                "AND o.scope_snapshot_id = s.snapshot_id AND o.transport_conversation_mapping_id = m.id "
                "AND o.workbench_session_id = q.session_id AND o.workbench_run_id = q.run_id "
                "AND o.workbench_run_epoch = q.run_epoch AND o.state = 'completed' "
                "AND o.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
                "AND o.result_json IS NOT NULL "
                "JOIN feishu_delivery_outbox d ON d.remote_task_id = o.id AND d.delivery_kind = 'task_card_initial' "
                "AND d.parent_delivery_id IS NULL AND d.binding_id = b.id AND d.binding_revision = b.binding_revision "
                "AND d.state = 'sent' AND length(trim(COALESCE(d.transport_receipt, ''))) > 0 "
                "JOIN agent_sessions se ON se.id = q.session_id AND se.data_space_id = b.data_space_id "
                "AND se.state = 'active' AND se.conversation_id = m.workbench_conversation_id "
                "JOIN agent_runs r ON r.id = q.run_id AND r.session_id = q.session_id AND r.state = 'completed' "
                "JOIN agent_run_epochs e ON e.run_id = q.run_id AND e.session_id = q.session_id "
                "AND e.run_epoch = q.run_epoch "
                "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
                "AND t.state = 'running' AND t.task_kind = 'answer_ask_user'",
                a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id, now, request_ref);
            if (!q) return std::unexpected(db_failure(q.error()));
            auto found = q->step();
            if (!found) return std::unexpected(db_failure(found.error()));
            if (!*found) return refuse(BK::ReferenceInvalid);
            // A null deadline becomes empty text here and is refused when it fails to parse below.
            row = AnswerRow{q->column_text(0),  q->column_text(1),  q->column_text(2),
                            q->column_optional_text(3), q->column_text(4), q->column_text(5),
                            q->column_int64(6), q->column_text(7),  q->column_int64(8),
                            q->column_text(9),  q->column_optional_text(10), q->column_optional_text(11).value_or(""),
                            q->column_text(12), q->column_text(13), q->column_text(14),
                            q->column_text(15), q->column_text(16), q->column_text(17),
                            q->column_text(18)};
            // The reference still names the question as it was published.
            const auto locator = core::parse_json(q->column_text(19));
            // Both lambdas dereference `locator` unchecked. They may be called just after the
            // tests for a parsed object, which is why those tests stand first in the condition
            // below.
            const auto text_is = [&](const char* k, const std::string& want) {
                return locator->contains(k) && (*locator)[k].is_string() && (*locator)[k].get<std::string>() == want;
            };
            const auto integer_is = [&](const char* k, std::int64_t want) {
                return locator->contains(k) && (*locator)[k].is_number_integer() &&
                       (*locator)[k].get<std::int64_t>() == want;
            };
            // A missing case and a JSON null count as the same. For a workspace without a case, a
            // locator that holds null and one that lacks the member both match.
            const Json case_id = row.case_id ? Json(*row.case_id) : Json(nullptr);
            if (!locator || !locator->is_object() || !text_is("workspace_id", row.workspace_id) ||
                (locator->contains("case_id") ? (*locator)["case_id"] : Json(nullptr)) != case_id ||
                !text_is("session_id", row.session_id) || !text_is("run_id", row.run_id) ||
                !integer_is("run_epoch", row.run_epoch) || !text_is("deadline_at", row.deadline_at) ||
                !text_is("conversation_mapping_id", row.mapping_id))
                return refuse(BK::ReferenceInvalid);
            // The revision is checked below: a moved revision is a changed request.
        }
        const auto deadline = core::parse_rfc3339(row.deadline_at);
        const auto expires = core::parse_rfc3339(row.reference_expires_at);
        if (!deadline || !expires) return refuse(BK::ReferenceInvalid);
        // The user answered the revision shown on the card. Another revision, a state other than
        // pending or an existing claim means the question has moved on. This test precedes the
        // expiry test, so a question that is both changed and overdue is reported as
        // request_changed.
        if (row.request_revision != command->expected || row.request_state != "pending" || row.claim) {
            txn.reset();
            return fail_answer(database, *task, row, request_ref, "request_changed");
        }
        // The limits are exclusive: an answer at the very instant of the deadline is late. The
        // reference can run out before the question does, and either one ends it.
        if (at >= *deadline || at >= *expires) {
            txn.reset();
            return fail_answer(database, *task, row, request_ref, "request_expired");
        }
        // The asking task stored what it published, so its result must name this reference with
        // the same revision, deadline and epoch. The digest check ties the options read next to
        // the questions_sha256 stored with them.
        auto waiting = parse_remote_ask_user_task_result(row.parent_result);
        if (!waiting) return std::unexpected(waiting.error());
        if (waiting->kind != Result::Kind::WaitingUserInput || waiting->user_input_request_ref != request_ref ||
            waiting->request_revision != row.request_revision || waiting->deadline_at != row.deadline_at ||
            waiting->run_epoch != row.run_epoch || core::sha256_hex(row.questions_json) != row.questions_sha256)
            return refuse(BK::ReferenceInvalid);
        auto questions = agent_protocol::decode_ask_questions(row.questions_json);
        if (!questions) return refuse(BK::ReferenceInvalid);
        const auto question = is_remote_answerable_question(
            *questions, {a.binding_id, row.data_space_id, row.workspace_id, row.session_id, row.run_id, row.request_id,
                         row.mapping_id, row.parent_id, row.initial_id});
        if (!question) return refuse(BK::ReferenceInvalid);
        // The answer has to equal the text of an option exactly; other case or extra spaces make
        // it an invalid option.
        if (std::find(question->options.begin(), question->options.end(), answer) == question->options.end()) {
            txn.reset();
            return fail_answer(database, *task, row, request_ref, "invalid_fixed_option");
        }
        // Goes into the same transaction as the checks, so the phone is told that work is under
        // way just when they passed.
        auto progress = enqueue_feishu_delivery(
            c, binding_of(*task, row), "task_card_progress", "remote:" + a.id + ":ask-user:answer:running",
            answer_card(row, "running", "正在继续处理", "已收到本人选择，案件助手正在继续运行。", nullptr),
            row.parent_id);
        if (!progress) return std::unexpected(progress.error());
        // The write lock has to be free before the dispatch, because the binder updates the task
        // row through another connection while the turn starts.
        if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    }

    // The authority once more, just before the answer leaves.
    auto binder = std::make_shared<AnswerRunBinder>(database, *task, row);
    {
        // The binding or its grant may have changed since the transaction ended. The grant must
        // still belong to the same binding revision and scope. A grant that fails to load counts
        // as not held.
        auto grant = load_active_write_grant(database, a.binding_id);
        bool held = grant && grant->binding_revision == a.binding_revision && grant->scope_snapshot_id == a.scope_snapshot_id;
        // ask_user.answer is asked for here for the first time; the earlier checks looked for
        // task.queue and delivery.write. Once `held` is false the remaining loads are skipped.
        for (const std::string_view capability : {"ask_user.answer", "delivery.write"})
            held = held && load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id,
                                                    capability)
                               .has_value();
        // complete_answer still wants an active binding and an unexpired scope, so this card
        // covers a lost grant or capability. When the scope itself has ended, the call returns
        // RevisionConflict.
        if (!held) return fail_answer(database, *task, row, request_ref, "scope_rejected");
    }

    // Stays empty when there is no turn runner, when freezing the skill set fails or when the
    // workbench call returns an error. The binder's state then decides whether anything may have
    // started.
    std::optional<workbench_messages::WorkbenchMessageOutcome> outcome;
    if (env.run_turn) {
        auto frozen = skills::freeze_named_skill_set_snapshot(database.pool(), row.data_space_id, {});
        if (frozen) {
            const RemoteTurnPlan plan{RemoteRunIdentity{a.id, a.binding_id, a.scope_snapshot_id, a.binding_revision},
                                      frozen->id, !row.case_id.has_value()};
            // Passes on a copy of the turn with the binder added to its run ports, so the run
            // reports itself to bind_run. The lambda captures locals by reference, so the dispatch
            // may be used just while this function is running.
            const workbench_messages::TurnDispatch dispatch(
                [&](const workbench_messages::WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
                    auto gated = turn;
                    gated.remote_run = live_session::RemoteRunPorts{binder, nullptr, nullptr};
                    return env.run_turn(gated, plan);
                });
            // The task id serves as the operation's request id. The reconcile function relies on
            // this: it looks up the operation by that id and compares the question's claim with
            // it.
            auto sent = workbench_messages::answer_workbench_user_input(
                {row.request_id, row.request_revision, a.id, answer}, row.data_space_id, database, nullptr, dispatch);
            if (sent) outcome = *sent;
        }
    }
    using Status = workbench_messages::WorkbenchMessageOutcome::Status;
    const int bound = binder->state();
    // The binder writes the run to the database and not into `task`, so the row has to be read
    // again to see it.
    auto current = load_remote_task(database, a.id);
    if (!current) return std::unexpected(current.error());
    // A run is formed just when all three columns are set.
    const std::optional<RunBinding> run =
        current->workbench_session_id && current->workbench_run_id && current->workbench_run_epoch
            ? std::optional<RunBinding>(
                  RunBinding{*current->workbench_session_id, *current->workbench_run_id, *current->workbench_run_epoch})
            : std::nullopt;
    // The order of these tests matters. With no outcome and no run presented, nothing is known to
    // have started, so the failure may be retried. With no outcome but a binder state of 1 or 2, a
    // run may exist, and the case falls through to uncertain.
    if (!outcome && bound == 0) return fail_answer(database, *task, row, request_ref, "answer_dispatch_unavailable");
    // The clock is read again here, so a deadline that passed during the dispatch gives
    // request_expired. The bound run is passed along, because complete_answer requires the row's
    // run columns to match.
    if (outcome && outcome->status == Status::Rejected)
        return fail_answer(database, *task, row, request_ref,
                           date_reached(row.deadline_at) ? "request_expired" : "request_changed", run);
    if (outcome && outcome->status == Status::Unavailable && bound == 0)
        return fail_answer(database, *task, row, request_ref, "answer_dispatch_unavailable");
    // Whatever is not consistent from end to end becomes uncertain. An accepted outcome with
    // binder state 0 lands here, as does a run whose epoch is not the next one: for a question
    // from epoch 3 the row must show 4.
    if (!outcome || outcome->status != Status::Accepted || bound != 1 || !run || run->session_id != row.session_id ||
        run->run_id == row.run_id || run->run_epoch != row.run_epoch + 1)
        return fail_answer(database, *task, row, request_ref, "answer_dispatch_uncertain", run);

    // Accepted: the phone gets the continuation's reference.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto& c = txn->conn();
    // `task` was loaded before the run was bound. That does no harm, as complete_answer takes just
    // its ids and revision and gets the run separately.
    if (auto done = complete_accepted_answer(c, binding, a.scope_snapshot_id, *task, row, *run, snapshot.expires_at,
                                             request_ref, "running");
        !done)
        return std::unexpected(done.error());
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return load_remote_task(database, a.id);
}

// Settles a task in state 'uncertain' by asking what the database shows: either the answer was
// provably taken and gets its run reference, or the question is closed. Both ends pass through
// complete_answer, whose UPDATE asks for an active binding and an unexpired scope. An error leaves
// this call's changes uncommitted.
BindingResult<void> reconcile_uncertain_ask_user_answer(const db::V5Database& database, const RemoteTask& a) {
    // The authority the task was taken under, as it stands (not necessarily valid now).
    RemoteChannelBinding binding;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // Read by id alone, without a filter on state; the revision and the transport are compared
        // afterwards, which gives a moved binding its own error.
        auto q = (*conn)->query(
            "SELECT id, transport, tenant_id, user_id, data_space_id, binding_revision, state FROM "
            "remote_channel_bindings WHERE id = ?1",
            a.binding_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return refuse(BK::BindingInactive);
        binding = RemoteChannelBinding{q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(3),
                                       q->column_text(4), q->column_int64(5), q->column_text(6)};
    }
    if (binding.binding_revision != a.binding_revision || binding.transport != "feishu")
        return refuse(BK::RevisionConflict);
    auto snapshot = load_remote_scope_snapshot(database, a.scope_snapshot_id, true);
    if (!snapshot) return std::unexpected(snapshot.error());
    // The scope must come from the same binding, revision and data space, or the records would
    // describe another authority than the one the task ran under.
    if (snapshot->binding_id != binding.id || snapshot->binding_revision != binding.binding_revision ||
        snapshot->data_space_id != binding.data_space_id)
        return refuse(BK::RevisionConflict);
    auto task = load_remote_task(database, a.id);
    if (!task) return std::unexpected(task.error());
    auto command = decode_remote_task_command(task->command_payload_json);
    if (!command || command->kind != RemoteTaskKind::AnswerAskUser) return refuse(BK::InvalidInput);
    const std::string& request_ref = command->reference;

    // Opened before the question is read, so no other writer can change its state between the
    // decision and the update that closes it.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto& c = txn->conn();
    AnswerRow row;
    {
        // Follows the same links as the query in the execute function but sets fewer conditions:
        // no expiry, no capabilities, no sent card, and the task has to be 'uncertain'. The
        // locator is compared in SQL with IS, which treats two nulls as equal, so a question
        // without a case still matches. LIMIT 2 is enough to tell a single match from an ambiguous
        // one.
        auto q = c.query(
            "SELECT q.workspace_id, w.case_id, q.session_id, q.run_id, q.run_epoch, q.request_id, q.revision, q.state, "
            "q.answer_operation_request_id, m.id, o.id, o.result_json, d.id "
            "FROM remote_task_queue t "
            "JOIN remote_channel_bindings b ON b.id = t.binding_id AND b.binding_revision = t.binding_revision "
            "AND b.data_space_id = ?5 AND b.transport = 'feishu' "
            "JOIN remote_scope_snapshots s ON s.snapshot_id = t.scope_snapshot_id AND s.binding_id = b.id "
            "AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id "
            "JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id AND m.binding_id = b.id "
            "AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
            "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = b.data_space_id "
            "JOIN remote_opaque_references a ON a.opaque_ref = ?6 AND a.binding_id = b.id "
            "AND a.binding_revision = b.binding_revision AND a.scope_snapshot_id = s.snapshot_id "
            "AND a.entity_kind = 'user_input_request' AND json_valid(a.locator_json) "
            "JOIN workbench_user_input_requests q ON q.request_id = a.entity_id AND q.data_space_id = b.data_space_id "
            "AND q.workspace_id = m.workspace_id "
            "JOIN remote_task_queue o ON o.id = json_extract(a.locator_json, '$.parent_remote_task_id') "
            "AND o.binding_id = b.id AND o.binding_revision = b.binding_revision AND o.scope_snapshot_id = s.snapshot_id "
            "AND o.transport_conversation_mapping_id = m.id AND o.workbench_session_id = q.session_id "
            "AND o.workbench_run_id = q.run_id AND o.workbench_run_epoch = q.run_epoch AND o.state = 'completed' "
            "AND o.result_json IS NOT NULL "
            "JOIN feishu_delivery_outbox d ON d.remote_task_id = o.id AND d.delivery_kind = 'task_card_initial' "
            "AND d.parent_delivery_id IS NULL AND d.binding_id = b.id AND d.binding_revision = b.binding_revision "
            "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
            "AND t.state = 'uncertain' AND t.task_kind = 'answer_ask_user' "
            "AND json_extract(a.locator_json, '$.workspace_id') IS q.workspace_id "
            "AND json_extract(a.locator_json, '$.case_id') IS w.case_id "
            "AND json_extract(a.locator_json, '$.session_id') IS q.session_id "
            "AND json_extract(a.locator_json, '$.run_id') IS q.run_id "
            "AND json_extract(a.locator_json, '$.run_epoch') IS q.run_epoch "
            "AND json_extract(a.locator_json, '$.conversation_mapping_id') IS m.id LIMIT 2",
            a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id, binding.data_space_id, request_ref);
        if (!q) return std::unexpected(db_failure(q.error()));
        // Exactly one row is wanted. With one match, n = 0 fills `row` and n = 1 finds nothing and
        // leaves the loop. No match at n = 0, or a second row at n = 1, is refused.
        for (int n = 0;; ++n) {
            auto found = q->step();
            if (!found) return std::unexpected(db_failure(found.error()));
            if (!*found) {
                if (n == 0) return refuse(BK::ReferenceInvalid);
                break;
            }
            if (n == 1) return refuse(BK::ReferenceInvalid);
            row.data_space_id = binding.data_space_id;
            row.receive_id = binding.user_id;
            row.workspace_id = q->column_text(0);
            row.case_id = q->column_optional_text(1);
            row.session_id = q->column_text(2);
            row.run_id = q->column_text(3);
            row.run_epoch = q->column_int64(4);
            row.request_id = q->column_text(5);
            row.request_revision = q->column_int64(6);
            row.request_state = q->column_text(7);
            row.claim = q->column_optional_text(8);
            row.mapping_id = q->column_text(9);
            row.parent_id = q->column_text(10);
            row.parent_result = q->column_text(11);
            row.initial_id = q->column_text(12);
        }
    }
    // The question may have moved on since the user answered, so a higher revision is fine here,
    // where the execute function wanted equality. For an expected revision of 2, a stored 3 passes
    // and a stored 1 is a conflict.
    if (command->expected < 1 || row.request_revision < command->expected) return refuse(BK::RevisionConflict);
    auto waiting = parse_remote_ask_user_task_result(row.parent_result);
    if (!waiting) return std::unexpected(waiting.error());
    // The parent's revision and deadline are left out of this comparison; the reference and the
    // epoch still have to match.
    if (waiting->kind != Result::Kind::WaitingUserInput || waiting->user_input_request_ref != request_ref ||
        waiting->run_epoch != row.run_epoch)
        return refuse(BK::ReferenceInvalid);

    // What the workbench recorded of the answer.
    std::optional<std::string> operation;
    {
        // The answer was sent with the task id as its request id. If no operation was stored,
        // `operation` stays empty and compares unequal to "accepted".
        auto q = c.query("SELECT state FROM workbench_message_operations WHERE data_space_id = ?1 AND request_id = ?2",
                         row.data_space_id, a.id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto found = q->step();
        if (!found) return std::unexpected(db_failure(found.error()));
        if (*found) operation = q->column_text(0);
    }
    std::optional<RunBinding> run;
    if (task->workbench_session_id && task->workbench_run_id && task->workbench_run_epoch)
        run = RunBinding{*task->workbench_session_id, *task->workbench_run_id, *task->workbench_run_epoch};
    // Every sign must agree: a run bound to the task, the question answered, the operation
    // accepted, and the run in the same session with the next epoch. One that is missing counts as
    // not taken.
    bool taken = run && row.request_state == "answered" && operation == "accepted" &&
                 run->session_id == row.session_id && run->run_epoch == row.run_epoch + 1;
    if (taken) {
        // These four states are the ones complete_answer accepts for a run. Testing them first
        // sends a missing run or one in another state down the closing path instead of into a
        // conflict.
        auto q = c.query("SELECT state FROM agent_runs WHERE id = ?1 AND session_id = ?2", run->run_id, run->session_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto found = q->step();
        if (!found) return std::unexpected(db_failure(found.error()));
        const std::string state = *found ? q->column_text(0) : "";
        taken = state == "running" || state == "completed" || state == "failed" || state == "cancelled";
    }
    const std::string now = core::now_rfc3339();
    if (taken) {
        if (auto done = complete_accepted_answer(c, binding, a.scope_snapshot_id, *task, row, *run,
                                                 snapshot->expires_at, request_ref, "uncertain");
            !done)
            return std::unexpected(done.error());
    } else {
        // Nothing proves the answer was taken: the question is closed, never answered again from here.
        std::optional<std::string> guard;
        // A question claimed by this very task, or still pending and unclaimed, is cancelled. One
        // already answered or cancelled is left as it stands, and one claimed by another operation
        // is a conflict. The test `?5 IS NOT NULL` holds for any task id; it lets both guards take
        // the same five parameters.
        if (row.request_state == "claimed" && row.claim == a.id)
            guard = "state = 'claimed' AND answer_operation_request_id = ?5";
        else if (row.request_state == "pending")
            guard = "state = 'pending' AND answer_operation_request_id IS NULL AND ?5 IS NOT NULL";
        else if (row.request_state != "answered" && row.request_state != "cancelled")
            return refuse(BK::RevisionConflict);
        if (guard) {
            // Cancelling raises the revision, for example from 3 to 4, so a later tap on the old
            // card fails both the revision and the state test and is reported as request_changed.
            // The guard and the revision are part of the WHERE clause, so the update applies just
            // to the question as it was read.
            auto n = c.execute("UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1, "
                               "updated_at = ?1 WHERE request_id = ?2 AND data_space_id = ?3 AND revision = ?4 AND " +
                                   *guard,
                               now, row.request_id, row.data_space_id, row.request_revision, a.id);
            if (!n) return std::unexpected(db_failure(n.error()));
            if (*n != 1) return refuse(BK::RevisionConflict);
        }
        Result failed;
        failed.kind = Result::Kind::AnswerFailed;
        failed.user_input_request_ref = request_ref;
        failed.code = "answer_dispatch_uncertain";
        // Same code as the row in kFailures but with other advice for the user, so it is built
        // here. answer_card copies its texts into the payload before this goes out of scope.
        const Failure uncertain{"answer_dispatch_uncertain", "answer_dispatch_uncertain",
                                "请回到卷宗台桌面工作台核对后再继续。"};
        // The error code is written to the task row as well, and project_answer_continuations
        // skips rows that have one.
        if (auto done = complete_answer(c, *task, row, failed, std::nullopt,
                                        answer_card(row, "failed", "未能继续处理",
                                                    "本次选择是否已触发继续处理无法确认，请回桌面工作台核对。",
                                                    &uncertain),
                                        "uncertain", std::string("answer_dispatch_uncertain"));
            !done)
            return std::unexpected(done.error());
    }
    // Closing the question and completing the task take effect together with the queued card.
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return {};
}

// Queues the closing card for accepted answers whose continuation run has ended, and returns how
// many were queued in this pass. A pass looks at no more than 100 tasks, so it is meant to be
// called again. Each card is committed on its own: after an error midway the earlier cards stay,
// and the next pass leaves them out.
BindingResult<int> project_answer_continuations(const db::V5Database& database) {
    // The query fills just the id of `task`; the full row is loaded when its turn comes.
    struct Ended {
        RemoteTask task;
        std::string run_state, parent_task_id, initial_id, receive_id, data_space_id;
    };
    // The candidates are collected first, so the reading connection is given back before the write
    // transactions below begin.
    std::vector<Ended> ended;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // The answer's own terminal card is found by the key complete_answer gave it, and supplies
        // the owning task and the first card to update. The NOT EXISTS on the continuation key
        // keeps a task from being reported twice. Oldest answers come first.
        auto q = (*conn)->query(
            "SELECT t.id, r.state, d.remote_task_id, d.parent_delivery_id, b.user_id, b.data_space_id "
            "FROM remote_task_queue t JOIN remote_channel_bindings b ON b.id = t.binding_id "
            "AND b.binding_revision = t.binding_revision AND b.state = 'active' AND b.transport = 'feishu' "
            "JOIN remote_scope_snapshots s ON s.snapshot_id = t.scope_snapshot_id AND s.binding_id = b.id "
            "AND s.binding_revision = b.binding_revision AND julianday(s.expires_at) > julianday(?1) "
            "JOIN agent_runs r ON r.id = t.workbench_run_id AND r.session_id = t.workbench_session_id "
            "AND r.data_space_id = b.data_space_id AND r.state IN ('completed', 'failed', 'cancelled') "
            "JOIN feishu_delivery_outbox d ON d.binding_id = t.binding_id AND d.binding_revision = t.binding_revision "
            "AND d.delivery_kind = 'task_card_terminal' AND d.idempotency_key = 'remote:' || t.id || "
            "':ask-user:answer:terminal' "
            "WHERE t.task_kind = 'answer_ask_user' AND t.state = 'completed' AND t.error_code IS NULL "
            "AND t.workbench_run_epoch IS NOT NULL AND json_valid(t.result_json) "
            "AND json_extract(t.result_json, '$.result') = 'answer_accepted' "
            "AND NOT EXISTS (SELECT 1 FROM feishu_delivery_outbox x WHERE x.binding_id = t.binding_id "
            "AND x.idempotency_key = 'remote:' || t.id || ':ask-user:continuation:terminal') "
            "ORDER BY t.terminal_at, t.id LIMIT 100",
            core::now_rfc3339());
        if (!q) return std::unexpected(db_failure(q.error()));
        for (;;) {
            auto row = q->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (!*row) break;
            Ended e;
            e.task.id = q->column_text(0);
            e.run_state = q->column_text(1);
            // A null becomes empty text, and the loop below skips such an entry.
            e.parent_task_id = q->column_optional_text(2).value_or("");
            e.initial_id = q->column_optional_text(3).value_or("");
            e.receive_id = q->column_text(4);
            e.data_space_id = q->column_text(5);
            ended.push_back(std::move(e));
        }
    }
    int queued = 0;
    for (auto& e : ended) {
        // Read afresh, because the list may be out of date by the time this entry is reached.
        auto task = load_remote_task(database, e.task.id);
        if (!task) return std::unexpected(task.error());
        auto accepted = parse_remote_ask_user_task_result(task->result_json.value_or(""));
        // Comparing with the optional epoch also rules out an empty one, so the three dereferences
        // that build `run` have values. A skipped entry queues nothing and can be picked up again
        // by a later pass.
        if (!accepted || accepted->kind != Result::Kind::AnswerAccepted || !task->workbench_session_id ||
            !task->workbench_run_id || accepted->run_epoch != task->workbench_run_epoch || e.parent_task_id.empty() ||
            e.initial_id.empty())
            continue;
        auto scope = load_active_remote_scope(database, task->binding_id, task->binding_revision,
                                              task->scope_snapshot_id, "delivery.write");
        if (!scope) continue;  // the phone's authority lapsed: nothing more goes to it
        const RunBinding run{*task->workbench_session_id, *task->workbench_run_id, *task->workbench_run_epoch};

        // The continuation seen as the conversation task it continues.
        RemoteTask seen = *task;
        // remote_task_terminal_card takes its text from a task, so a copy is dressed as a
        // continued conversation in the run's final state. The stored result is cleared because it
        // describes the accepted answer, not what the run produced.
        seen.task_kind = "continue_conversation";
        seen.state = e.run_state;
        seen.result_json.reset();
        Json card = Json::object();
        card["elapsed_seconds"] = 0;
        bool asks_again = false;
        // Just a completed run can have a new question or an answer to show. For a failed or
        // cancelled one the result stays empty and the card text follows from the state.
        if (e.run_state == "completed") {
            // A run can complete by asking again. The card then sends the user to the desktop, and
            // no answer is loaded.
            auto open = load_open_remote_questions(database, *task);
            if (!open) return std::unexpected(open.error());
            asks_again = open->has_value();
            if (!asks_again) {
                auto answer = load_remote_run_answer(database, *task, run, scope->second);
                if (!answer) return std::unexpected(answer.error());
                // A run that completed without an answer text gets an explicit null, so the member
                // is present either way.
                seen.result_json = core::to_json_text(
                    Json{{"run_ref", accepted->run_ref},
                         {"state", "completed"},
                         {"answer", *answer ? Json(**answer) : Json(nullptr)}});
            }
        }
        if (asks_again) {
            card["state"] = "desktop_action_required";
            card["stage"] = "请回桌面工作台处理";
            card["content"] = "该问题需要在卷宗台桌面工作台中补充信息。";
        } else {
            const TerminalCardText text = remote_task_terminal_card(seen);
            card["state"] = text.state;
            card["stage"] = text.stage;
            card["content"] = text.content;
            if (text.remediation) card["remediation"] = *text.remediation;
        }
        const std::string payload = core::to_json_text(Json{{"operation", "update_card"},
                                                            {"chat_type", "p2p"},
                                                            {"receive_id", e.receive_id},
                                                            {"parent_delivery_id", e.initial_id},
                                                            {"card", std::move(card)}});
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(db_failure(txn.error()));
        const RemoteChannelBinding binding{task->binding_id, "feishu", {}, e.receive_id, e.data_space_id,
                                           task->binding_revision, "active"};
        // The key ends in continuation:terminal where the answer's card ends in answer:terminal,
        // so both can exist for one task. It is also the key that the query above looks for, so
        // the two must stay the same.
        auto row = enqueue_feishu_delivery(txn->conn(), binding, "task_card_terminal",
                                           "remote:" + task->id + ":ask-user:continuation:terminal", payload,
                                           e.parent_task_id);
        if (!row) return std::unexpected(row.error());
        if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
        ++queued;
    }
    return queued;
}

}  // namespace qm::feishu_bot
