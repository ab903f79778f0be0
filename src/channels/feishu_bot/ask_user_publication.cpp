/*
 * Puts a run's pending question on the phone as a card and completes the remote task that carried
 * the run, all in one database transaction. The stored row is read and compared with the caller's
 * questions, then references with a time limit are issued, the card is built, it is queued in the
 * outbox, and the task is closed. A question simple enough for fixed buttons gets one button per
 * option, while one that isn't gets a card that sends the user to the desktop. The task's identity
 * is matched on the read and again in both task updates, so a task that has moved on is refused.
 */
#include "channels/feishu_bot/ask_user_publication.h"

#include <algorithm>
#include <chrono>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/outbox.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_bot/screening.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using agent_protocol::AskQuestion;
using core::Json;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
// A refusal carries only its kind and an empty text, while db_failure keeps the database's own
// message.
std::unexpected<RemoteBridgeError> refuse(BK kind) { return std::unexpected(RemoteBridgeError{kind, {}}); }

// Upper limit of thirty minutes on the references issued for a card, however far off the
// question's deadline is.
constexpr auto kActionWindow = std::chrono::seconds(1800);

// One joined row about the task, its open question and its first card, read inside the publishing
// transaction and used as the expected values of the later guarded updates.
struct Publication {
    std::string request_id;
    std::int64_t request_revision = 0;
    // The deadline stays as stored text because the guard update compares it with the column by
    // equality, and it is parsed separately for time arithmetic.
    std::string deadline_at, workspace_id;
    std::optional<std::string> case_id;
    std::string session_id, run_id;
    std::int64_t run_epoch = 0;
    std::string questions_json, questions_sha256, mapping_id, receive_id, data_space_id;
    // Both come from the outer join and are unset when no first card was ever queued for the task.
    std::optional<std::string> initial_id, initial_state;
};

// An empty optional means that some condition no longer holds, such as an inactive binding, an
// archived workspace, a question already closed or a task not running. An error means that the
// database itself failed. The caller must tell the two apart.
BindingResult<std::optional<Publication>> read_publication(db::Connection& c, const RemoteTask& t) {
    // The inner joins act as checks: the question, workspace, conversation mapping, session, run
    // and epoch must all agree with the task, and the run that asked must be completed. Only the
    // outbox is outer joined, since a missing first card is a normal case and must not hide the
    // question.
    auto q = c.query(
        "SELECT q.request_id, q.revision, q.deadline_at, q.workspace_id, w.case_id, q.session_id, q.run_id, "
        "q.run_epoch, q.questions_json, q.questions_sha256, m.id, b.user_id, b.data_space_id, d.id, d.state "
        "FROM remote_task_queue t "
        "JOIN remote_channel_bindings b ON b.id = t.binding_id AND b.binding_revision = t.binding_revision "
        "AND b.state = 'active' "
        "JOIN workbench_user_input_requests q ON q.data_space_id = b.data_space_id AND q.run_id = t.workbench_run_id "
        "AND q.session_id = t.workbench_session_id AND q.run_epoch = t.workbench_run_epoch AND q.state = 'pending' "
        "JOIN workbench_workspaces w ON w.id = q.workspace_id AND w.data_space_id = q.data_space_id "
        "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
        "JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id AND m.binding_id = b.id "
        "AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
        "AND m.workspace_id = q.workspace_id "
        "JOIN agent_sessions s ON s.id = q.session_id AND s.data_space_id = q.data_space_id "
        "AND s.conversation_id = m.workbench_conversation_id "
        "JOIN agent_runs r ON r.id = q.run_id AND r.session_id = q.session_id AND r.state = 'completed' "
        "JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch "
        "LEFT JOIN feishu_delivery_outbox d ON d.remote_task_id = t.id AND d.delivery_kind = 'task_card_initial' "
        "AND d.parent_delivery_id IS NULL AND d.binding_id = b.id AND d.binding_revision = b.binding_revision "
        "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
        "AND t.state = 'running' AND t.accepted_read_receipt_sha256 IS NOT NULL",
        t.id, t.binding_id, t.binding_revision, t.scope_snapshot_id);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::optional<Publication>();
    Publication p;
    p.request_id = q->column_text(0);
    p.request_revision = q->column_int64(1);
    p.deadline_at = q->column_optional_text(2).value_or("");
    p.workspace_id = q->column_text(3);
    p.case_id = q->column_optional_text(4);
    p.session_id = q->column_text(5);
    p.run_id = q->column_text(6);
    p.run_epoch = q->column_int64(7);
    p.questions_json = q->column_text(8);
    p.questions_sha256 = q->column_text(9);
    p.mapping_id = q->column_text(10);
    p.receive_id = q->column_text(11);
    p.data_space_id = q->column_text(12);
    p.initial_id = q->column_optional_text(13);
    p.initial_state = q->column_optional_text(14);
    return std::optional<Publication>(std::move(p));
}

// The guard of the task's full identity (?1 now, ?2 id, ?3 binding, ?4 its
// revision, ?5 snapshot, ?6 mapping, ?7 session, ?8 run, ?9 epoch).
constexpr std::string_view kTaskIdentity =
    "id = ?2 AND binding_id = ?3 AND binding_revision = ?4 AND scope_snapshot_id = ?5 AND state = 'running' "
    "AND transport_conversation_mapping_id = ?6 AND workbench_session_id = ?7 AND workbench_run_id = ?8 "
    "AND workbench_run_epoch = ?9 AND accepted_read_receipt_sha256 IS NOT NULL";

}  // namespace

// Accepts text only if it can be shown unaltered: one non-empty line within the limit that
// screening returns exactly as it was. Text that screening would change is rejected rather than
// shown altered, because an option's text is also the answer sent back.
bool is_remote_card_text(std::string_view text, std::size_t limit, const std::vector<std::string>& forbidden) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    // Length is counted in Unicode scalars, not bytes, so 64 Chinese characters of three bytes
    // each (192 bytes) still fit a limit of 64.
    if (trimmed.empty() || core::count_scalars(trimmed) > limit) return false;
    if (trimmed.find('\n') != std::string_view::npos || trimmed.find('\r') != std::string_view::npos) return false;
    const auto screened = screen_remote_outbound_text(trimmed, forbidden);
    return screened && *screened == trimmed;
}

// Returns the question if fixed buttons can express it in full, otherwise nothing, which makes the
// publisher choose the desktop card. One unsuitable option rejects the whole question, so the
// phone never offers a partial choice.
std::optional<AskQuestion> is_remote_answerable_question(const std::vector<AskQuestion>& questions,
                                                         const std::vector<std::string>& forbidden) {
    if (questions.size() != 1) return std::nullopt;
    const AskQuestion& q = questions.front();
    // A button carries one fixed answer, so questions that allow typed input or several choices
    // cannot be answered from the card.
    if (q.allow_input || q.multiple || !is_remote_card_text(q.question, 160, forbidden)) return std::nullopt;
    if (q.options.empty() || q.options.size() > 8) return std::nullopt;
    for (std::size_t i = 0; i < q.options.size(); ++i) {
        if (!is_remote_card_text(q.options[i], 64, forbidden)) return std::nullopt;
        // Looks for the option among the earlier ones only; a find that stops before position i is
        // a duplicate. With "A", "B", "A" the check at i = 2 finds position 0 and rejects. Two
        // equal options would give buttons with identical values.
        if (std::find(q.options.begin(), q.options.begin() + static_cast<std::ptrdiff_t>(i), q.options[i]) !=
            q.options.begin() + static_cast<std::ptrdiff_t>(i))
            return std::nullopt;
    }
    return q;
}

// The earliest of the three limits wins. At 10:00 with a deadline of 11:00 and a scope expiring at
// 10:20, the boundary is 10:20; if the scope lasted until 12:00, it would be 10:30.
core::SystemTime ask_user_action_boundary(core::SystemTime deadline, core::SystemTime scope_expiry,
                                          core::SystemTime now) {
    return std::min({deadline, scope_expiry, now + kActionWindow});
}

// The task must be running and tied to a session, run and epoch, and the questions must equal the
// stored ones. The card and the task's completion are committed together, and returns before the
// commit leave it undone. Once it has succeeded, a second call for the same task is refused
// because the task is no longer running.
BindingResult<RemoteTask> publish_remote_ask_user(const db::V5Database& database, const RemoteTask& task,
                                                  const std::vector<AskQuestion>& questions,
                                                  const core::Clock& clock) {
    // This load happens before the transaction opens, so read_publication matches the binding's
    // revision and active state again inside it.
    auto scope = load_active_remote_scope(database, task.binding_id, task.binding_revision, task.scope_snapshot_id,
                                          "task.queue");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    if (std::find(snapshot.capabilities.begin(), snapshot.capabilities.end(), "delivery.write") ==
            snapshot.capabilities.end() ||
        binding.transport != "feishu")
        return refuse(BK::ScopeViolation);
    if (!task.workbench_session_id || !task.workbench_run_id || !task.workbench_run_epoch)
        return refuse(BK::RevisionConflict);

    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // close the question or send the card's row between the read and the updates.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto& c = txn->conn();
    auto read = read_publication(c, task);
    if (!read) return std::unexpected(read.error());
    if (!*read) return refuse(BK::RevisionConflict);
    const Publication& p = **read;

    // The stored questions are the run's, unchanged since they were stored.
    if (!core::parse_json(p.questions_json)) return refuse(BK::InvalidInput);
    // The hash covers the stored text itself, so it must be compared before decoding; the decoded
    // list is then compared with what the caller passed.
    if (core::sha256_hex(p.questions_json) != p.questions_sha256) return refuse(BK::RevisionConflict);
    auto stored = agent_protocol::decode_ask_questions(p.questions_json);
    if (!stored) return refuse(BK::InvalidInput);
    if (*stored != questions) return refuse(BK::RevisionConflict);
    if (!remote_scope_allows_workspace(snapshot, p.workspace_id, p.case_id)) return refuse(BK::ScopeViolation);

    const auto deadline = core::parse_rfc3339(p.deadline_at);
    const auto scope_expiry = core::parse_rfc3339(snapshot.expires_at);
    if (!deadline || !scope_expiry) return refuse(BK::RevisionConflict);
    // The clock is read once, so the boundary, the references and the stored timestamps all agree
    // on the same instant.
    const auto at = clock.now();
    const auto boundary = ask_user_action_boundary(*deadline, *scope_expiry, at);
    // The boundary must lie strictly ahead: a deadline equal to the current time gives a boundary
    // equal to it and is refused, so no card goes out with buttons that have already expired.
    if (!(at < boundary)) return refuse(BK::RevisionConflict);
    const std::string now = core::format_rfc3339(at);

    // Shared by both task updates, which bind ?1 to ?9 in the same order and number their own
    // values from ?10.
    const std::string identity(kTaskIdentity);
    {
        // Assigning updated_at to itself changes no data; the count of matched rows is the point.
        // One row proves that the task still has its full identity and that its question is still
        // pending at the same revision, with the deadline ahead. It runs before any reference is
        // issued.
        auto touched = c.execute(
            "UPDATE remote_task_queue SET updated_at = updated_at WHERE " + identity +
                " AND EXISTS (SELECT 1 FROM workbench_user_input_requests q WHERE q.request_id = ?10 "
                "AND q.data_space_id = ?11 AND q.workspace_id = ?12 AND q.session_id = ?7 AND q.run_id = ?8 "
                "AND q.run_epoch = ?9 AND q.revision = ?13 AND q.state = 'pending' AND q.deadline_at = ?14 "
                "AND julianday(q.deadline_at) > julianday(?1))",
            now, task.id, task.binding_id, task.binding_revision, task.scope_snapshot_id, task.mapping_id,
            p.session_id, p.run_id, p.run_epoch, p.request_id, p.data_space_id, p.workspace_id, p.request_revision,
            p.deadline_at);
        if (!touched) return std::unexpected(db_failure(touched.error()));
        if (*touched != 1) return refuse(BK::RevisionConflict);
    }

    const Json case_id = p.case_id ? Json(*p.case_id) : Json(nullptr);
    // Issued on the transaction's connection, like the rows that follow, and limited to the same
    // boundary as the question's reference.
    auto run_ref = issue_remote_opaque_reference_until(
        c, binding, task.scope_snapshot_id, "run", p.run_id,
        Json{{"workspace_id", p.workspace_id},
             {"case_id", case_id},
             {"session_id", p.session_id},
             {"run_epoch", p.run_epoch},
             {"conversation_mapping_id", p.mapping_id}},
        boundary, at);
    if (!run_ref) return std::unexpected(run_ref.error());

    // Internal ids handed to the screening. A question or option that screening alters or rejects
    // because of them is not shown, and the user gets the desktop card instead.
    const std::vector<std::string> forbidden{binding.id,   p.data_space_id, p.workspace_id, p.session_id,
                                             p.run_id,     p.request_id,    p.mapping_id,   task.id};
    const auto answerable = is_remote_answerable_question(*stored, forbidden);
    Json card = Json::object();
    RemoteAskUserTaskResult result;
    if (answerable) {
        // The context ties the reference to this exact revision, deadline, run and parent task, so
        // a press can be checked against the question as it stood when the card was built.
        auto request_ref = issue_remote_opaque_reference_until(
            c, binding, task.scope_snapshot_id, "user_input_request", p.request_id,
            Json{{"workspace_id", p.workspace_id},
                 {"case_id", case_id},
                 {"session_id", p.session_id},
                 {"run_id", p.run_id},
                 {"run_epoch", p.run_epoch},
                 {"request_revision", p.request_revision},
                 {"deadline_at", p.deadline_at},
                 {"conversation_mapping_id", p.mapping_id},
                 {"parent_remote_task_id", task.id}},
            boundary, at);
        if (!request_ref) return std::unexpected(request_ref.error());
        Json options = Json::array();
        // Buttons of one card share the reference, revision and question id and differ only in the
        // answer. Options "Yes" and "No" give two values that are alike except for "answer".
        for (const auto& option : answerable->options) {
            Json value = Json::object();
            value["schema"] = "quillmark.ask_user.v1";
            value["userInputRequestRef"] = *request_ref;
            value["expectedRequestRevision"] = p.request_revision;
            // A constant is enough because only requests with exactly one question get this far.
            value["questionId"] = "q1";
            value["answer"] = option;
            options.push_back(Json{{"label", option}, {"value", std::move(value)}});
        }
        card["state"] = "waiting_user_input";
        card["stage"] = "等待本人选择";
        card["content"] = answerable->question;
        card["fixedOptions"] = std::move(options);
        result.kind = RemoteAskUserTaskResult::Kind::WaitingUserInput;
        result.user_input_request_ref = *request_ref;
        result.request_revision = p.request_revision;
        result.deadline_at = p.deadline_at;
        result.run_ref = *run_ref;
        result.run_epoch = p.run_epoch;
    } else {
        // The fixed text repeats nothing of the question, which may have failed screening, and the
        // result holds a code but no reference. The question itself stays pending for the desktop.
        card["state"] = "desktop_action_required";
        card["stage"] = "请回桌面工作台处理";
        card["content"] = "该问题需要在卷宗台桌面工作台中补充信息。";
        result.kind = RemoteAskUserTaskResult::Kind::DesktopActionRequired;
        result.code = "desktop_action_required";
    }
    auto encoded = encode_remote_ask_user_task_result(result);
    if (!encoded) return std::unexpected(encoded.error());
    const std::string& result_text = *encoded;
    // Decides the delivery: a first card already sent is updated in place with its id as parent,
    // otherwise the question travels as a new card without a parent.
    const bool sent = p.initial_state && *p.initial_state == "sent";
    Json payload = Json::object();
    payload["operation"] = sent ? "update_card" : "send_card";
    payload["chat_type"] = "p2p";
    payload["receive_id"] = p.receive_id;
    payload["parent_delivery_id"] = sent ? Json(*p.initial_id) : Json(nullptr);
    payload["card"] = std::move(card);
    const std::string payload_text = core::to_json_text(payload);

    // With no first card yet, the question becomes that card. The text built from the task id is
    // the same on each attempt; a task "T7" gives "remote:T7:ask-user:initial".
    if (!p.initial_id) {
        auto queued = enqueue_feishu_delivery(c, binding, "task_card_initial", "remote:" + task.id + ":ask-user:initial",
                                              payload_text, task.id);
        if (!queued) return std::unexpected(queued.error());
    } else if (sent) {
        auto queued = enqueue_feishu_delivery(c, binding, "task_card_status", "remote:" + task.id + ":ask-user:waiting",
                                              payload_text, task.id);
        if (!queued) return std::unexpected(queued.error());
    } else if (*p.initial_state == "pending") {
        // Not delivered yet: the first card the phone gets is the question.
        const std::vector<std::uint8_t> bytes(payload_text.begin(), payload_text.end());
        // The payload and its hash are replaced together so that they keep matching. The state is
        // tested once more in the condition, and anything but one changed row refuses the whole
        // publication.
        auto n = c.execute(
            "UPDATE feishu_delivery_outbox SET payload = ?1, payload_hash = ?2, updated_at = ?3 WHERE id = ?4 "
            "AND remote_task_id = ?5 AND delivery_kind = 'task_card_initial' AND parent_delivery_id IS NULL "
            "AND state = 'pending'",
            bytes, core::sha256_hex(payload_text), now, *p.initial_id, task.id);
        if (!n) return std::unexpected(db_failure(n.error()));
        if (*n != 1) return refuse(BK::RevisionConflict);
    } else {
        // In any other state the first card can neither be rewritten nor be taken as delivered, so
        // nothing is committed and the task stays running.
        return refuse(BK::RevisionConflict);
    }
    {
        // Comes after the card is queued and again requires the running state. Since both share
        // the transaction, a task is never completed here without its card, nor a card queued for
        // a task that could not be completed.
        auto n = c.execute("UPDATE remote_task_queue SET state = 'completed', result_json = ?10, error_code = NULL, "
                           "updated_at = ?1, terminal_at = ?1 WHERE " + identity,
                           now, task.id, task.binding_id, task.binding_revision, task.scope_snapshot_id,
                           task.mapping_id, p.session_id, p.run_id, p.run_epoch, result_text);
        if (!n) return std::unexpected(db_failure(n.error()));
        if (*n != 1) return refuse(BK::RevisionConflict);
    }
    if (auto done = txn->commit(); !done) return std::unexpected(db_failure(done.error()));
    // Read back after the commit, so an error from this call does not undo the publication.
    return load_remote_task(database, task.id);
}

// Gives an empty optional both when the task has no run yet and when its run has no pending
// question; stored questions that cannot be decoded are an error instead. Deadline, binding and
// hash are not looked at here, since publish_remote_ask_user checks them under its own transaction
// and compares the list with the stored one again.
BindingResult<std::optional<std::vector<AskQuestion>>> load_open_remote_questions(const db::V5Database& database,
                                                                                 const RemoteTask& task) {
    using Open = std::optional<std::vector<AskQuestion>>;
    if (!task.workbench_session_id || !task.workbench_run_id || !task.workbench_run_epoch) return Open();
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto q = (*conn)->query(
        "SELECT questions_json FROM workbench_user_input_requests WHERE session_id = ?1 AND run_id = ?2 "
        "AND run_epoch = ?3 AND state = 'pending'",
        *task.workbench_session_id, *task.workbench_run_id, *task.workbench_run_epoch);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return Open();
    auto questions = agent_protocol::decode_ask_questions(q->column_text(0));
    if (!questions) return refuse(BK::InvalidInput);
    return Open(std::move(*questions));
}

}  // namespace qm::feishu_bot
