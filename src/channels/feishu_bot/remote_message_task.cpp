/*
 * Carries out a claimed task that a chat has queued: sending a message or skill request into the
 * chat's conversation, controlling or querying a run, approving a restricted task, or passing on
 * document tasks and answers. execute_remote_command_task first proves the chat's authority, then
 * picks the path by task kind, and on failure decides how the task row ends. The row in
 * remote_task_queue is the shared state: closing updates name the state they expect, so a task
 * moved meanwhile is not overwritten. A message task must have been bound to its run by the time
 * the send returns, since its result is tied to that run.
 */
#include "channels/feishu_bot/remote_message_task.h"

#include "channels/feishu_bot/control_result.h"

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/ask_user_answer.h"
#include "channels/feishu_bot/ask_user_publication.h"
#include "channels/feishu_bot/outbox.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_document_task.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_bot/screening.h"
#include "channels/feishu_bot/task_card.h"
#include "models/skills/snapshots.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;

// The three helpers fix what an error's detail holds: the database's text, nothing, or a task
// error code. execute_remote_command_task relies on the last: for a Domain error it reads the
// detail back as the code to close the task with.
RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
RemoteBridgeError refusal(BK kind) { return {kind, {}}; }
RemoteBridgeError domain(std::string_view code) { return {BK::Domain, std::string(code)}; }

// Counted in UTF-8 bytes, not characters: 128 × 1024 = 131,072. A text of Chinese characters at
// three bytes each reaches it after 43,690 characters.
constexpr std::size_t kMessageLimitBytes = 131'072;

// The pipeline's idempotency key of a task's message: a UUID named by
// "remote-task-" and the task id, so a replay of the task finds its first
// outcome.
std::string remote_request_id(std::string_view task_id) {
    // Only the first 32 of the 64 hex digits are kept, which is the length of a UUID without its
    // dashes.
    std::string h = core::sha256_hex("remote-task-" + std::string(task_id)).substr(0, 32);
    h[12] = '5';
    // The variant digit keeps its two low bits and gets fixed high ones, so it is one of 8, 9, a
    // or b. For example '7' gives 7 & 3 = 3, hence 'b', and 'c' gives 12 & 3 = 0, hence '8'. The
    // result stays a pure function of the task id.
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// What a skill task asks the run.
std::string remote_skill_request_text(std::string_view skill_name) {
    // The text becomes the message content of the run, so it goes through the same blank and
    // length checks as a typed message. The skill itself is not chosen by this sentence but by the
    // skill set and name in the turn plan.
    return "请按冻结 Skill「" + std::string(skill_name) + "」处理当前案件材料。";
}

// Whether the task row still carries the authority (any state).
BindingResult<bool> task_under_authority(const db::V5Database& database, const RemoteTask& a) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The id alone is not enough: binding, revision and snapshot must match too, so a task queued
    // under an earlier revision of the same chat gives false. False is an answer, not an error;
    // the callers turn it into ScopeViolation.
    auto q = (*conn)->query(
        "SELECT EXISTS (SELECT 1 FROM remote_task_queue WHERE id = ?1 AND binding_id = ?2 AND binding_revision = ?3 "
        "AND scope_snapshot_id = ?4)",
        a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    return *row && q->column_int64(0) == 1;
}

// The two checks ask different things: the scope load proves that the chat still holds
// "task.queue", the row check that this task was queued under that very binding revision and
// snapshot. The row is then read afresh, so the caller goes on with the stored kind and state and
// not with those in its argument.
BindingResult<RemoteTask> authorize(const db::V5Database& database, const RemoteTask& a) {
    auto scope = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, "task.queue");
    if (!scope) return std::unexpected(scope.error());
    auto present = task_under_authority(database, a);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::unexpected(refusal(BK::ScopeViolation));
    return load_remote_task(database, a.id);
}

// A task whose authority is gone is failed, unless it already drives a run.
BindingResult<void> close_revoked(const db::V5Database& database, const RemoteTask& a) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The three run columns must be empty, because a task bound to a run is ended by how that run
    // ends and not by the loss of authority. Putting the test into the update leaves no gap in
    // which a run could be bound between a check and the write.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = 'failed', error_code = 'remote_authority_revoked', updated_at = ?1, "
        "terminal_at = ?1 WHERE id = ?2 AND binding_id = ?3 AND binding_revision = ?4 AND scope_snapshot_id = ?5 "
        "AND state = 'running' AND workbench_session_id IS NULL AND workbench_run_id IS NULL "
        "AND workbench_run_epoch IS NULL",
        core::now_rfc3339(), a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    if (*n == 1) return {};
    // No row changed can mean that the task was closed before, which counts as done and makes a
    // repeated call harmless. A task that is uncertain, or running with a run bound to it, is
    // neither and gives RevisionConflict, which the caller then reports in place of the lost
    // authority.
    auto q = (*conn)->query(
        "SELECT EXISTS (SELECT 1 FROM remote_task_queue WHERE id = ?1 AND binding_id = ?2 AND binding_revision = ?3 "
        "AND scope_snapshot_id = ?4 AND state IN ('completed', 'failed', 'cancelled'))",
        a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (*row && q->column_int64(0) == 1) return {};
    return std::unexpected(refusal(BK::RevisionConflict));
}

// A run is named by all three values together; with one of them absent the task counts as having
// no run.
std::optional<RunBinding> run_of(const RemoteTask& t) {
    if (!t.workbench_session_id || !t.workbench_run_id || !t.workbench_run_epoch) return std::nullopt;
    return RunBinding{*t.workbench_session_id, *t.workbench_run_id, *t.workbench_run_epoch};
}

// The terminal failure of a message task, by whether it has a run.
BindingResult<void> fail_message_task(const db::V5Database& database, const RemoteTask& task, std::string_view code) {
    // The two ways out match two disjoint sets of rows: fail_remote_task_without_run needs the run
    // columns empty, finish_remote_message_task needs them equal to this run. The task passed in
    // must therefore be freshly loaded; a copy from before the run was bound would take the wrong
    // branch and change nothing.
    if (auto run = run_of(task)) {
        // This succeeds only once the run itself has ended in the database. While the run is still
        // live the update matches no row and the caller gets RevisionConflict, with the task left
        // running.
        auto done = finish_remote_message_task(database, task, *run, false, std::nullopt, std::string(code));
        if (!done) return std::unexpected(done.error());
        return {};
    }
    auto done = fail_remote_task_without_run(database, task, code);
    if (!done) return std::unexpected(done.error());
    return {};
}

// The chat's conversation as the message is sent to it.
struct MessageContext {
    std::string workspace_id, conversation_id, session_id, data_space_id;
    // Both revisions are handed to the message pipeline as the expected ones, so they must come
    // from the same read as the ids above.
    std::int64_t workspace_revision = 0, session_revision = 0;
    // Decides which evidence and capability the run needs: "material.read" with a case,
    // "navigation.read" without one.
    std::optional<std::string> case_id;
};

BindingResult<MessageContext> read_message_context(const db::V5Database& database, const RemoteChannelBinding& binding,
                                                   const RemoteScopeSnapshot& scope, std::string_view mapping_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(domain("workbench_message_internal"));
    // The inner joins carry the conditions: a live user workspace, an unarchived system
    // conversation in it and exactly one active session, all in the chat's own data space. With
    // two active sessions the count test removes the row, so no session is picked at random. The
    // case is a LEFT JOIN because a workspace without one is valid.
    auto q = (*conn)->query(
        "SELECT w.id, w.revision, m.workbench_conversation_id, s.id, s.revision, c.id, "
        "(SELECT COUNT(*) FROM execution_principals p WHERE p.data_space_id = m.data_space_id), m.workspace_id "
        "FROM remote_transport_conversations m JOIN workbench_workspaces w ON w.id = m.workspace_id "
        "AND w.data_space_id = m.data_space_id AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
        "JOIN workbench_conversations v ON v.id = m.workbench_conversation_id AND v.workspace_id = w.id "
        "AND v.data_space_id = m.data_space_id AND v.purpose = 'system' AND v.archived_at IS NULL "
        "JOIN workbench_conversation_sessions cs ON cs.conversation_id = v.id "
        "JOIN agent_sessions s ON s.id = cs.session_id AND s.state = 'active' AND s.data_space_id = m.data_space_id "
        "LEFT JOIN case_files c ON c.id = w.case_id AND c.data_space_id = m.data_space_id AND c.archived_at IS NULL "
        "WHERE m.id = ?1 AND m.binding_id = ?2 AND m.binding_revision = ?3 AND m.data_space_id = ?4 "
        "AND (SELECT COUNT(*) FROM workbench_conversation_sessions x JOIN agent_sessions y ON y.id = x.session_id "
        "WHERE x.conversation_id = v.id AND y.state = 'active') = 1",
        std::string(mapping_id), binding.id, binding.binding_revision, scope.data_space_id);
    if (!q) return std::unexpected(domain("workbench_message_internal"));
    auto row = q->step();
    if (!row) return std::unexpected(domain("workbench_message_internal"));
    // No row says only that some condition of the joins did not hold, so the code given to the
    // phone is the same for an archived workspace, a foreign data space or an ambiguous session.
    if (!*row) return std::unexpected(domain("workbench_message_scope_rejected"));
    MessageContext m;
    m.workspace_id = q->column_text(0);
    m.workspace_revision = q->column_int64(1);
    m.conversation_id = q->column_text(2);
    m.session_id = q->column_text(3);
    m.session_revision = q->column_int64(4);
    m.case_id = q->column_optional_text(5);
    m.data_space_id = scope.data_space_id;
    // The data space must belong to exactly one execution principal; with none or several the
    // message is refused, not sent on behalf of a guessed one.
    if (q->column_int64(6) != 1 || q->column_text(7) != m.workspace_id)
        return std::unexpected(domain("workbench_message_scope_rejected"));
    return m;
}

BindingResult<std::int64_t> next_run_epoch(const db::V5Database& database, std::string_view session_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // A session without any epoch gives 0 + 1 = 1, one whose latest epoch is 3 gives 4. The number
    // is only read here, not reserved; execute_message compares it with the one the command
    // expects and binds the gate to it.
    auto q = (*conn)->query("SELECT COALESCE(MAX(run_epoch), 0) + 1 FROM agent_run_epochs WHERE session_id = ?1",
                            std::string(session_id));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    return q->column_int64(0);
}

// The grant and scope proved again just before the run starts.
BindingResult<void> prove_again(const db::V5Database& database, const RemoteTask& a, bool case_workspace,
                                const std::optional<std::string>& skill_name) {
    // The checks at the start of execute_message may be out of date by now, as the skill set,
    // reference and context were read in between. The active write grant must still be the one of
    // this task's revision and snapshot: a newer grant for the same chat does not cover a task
    // queued under the older one.
    auto grant = load_active_write_grant(database, a.binding_id);
    if (!grant) return std::unexpected(grant.error());
    if (grant->binding_revision != a.binding_revision || grant->scope_snapshot_id != a.scope_snapshot_id)
        return std::unexpected(refusal(BK::ScopeViolation));
    // Two capabilities are proved in turn: queuing tasks, and the kind of reading the run will do.
    // A case workspace needs "material.read", one without a case "navigation.read".
    for (std::string_view capability : {std::string_view("task.queue"),
                                        case_workspace ? std::string_view("material.read") : "navigation.read"})
        if (auto s = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id,
                                              capability);
            !s)
            return std::unexpected(s.error());
    if (auto sealed = load_scope_write_grant(database, a.binding_id, a.binding_revision, a.scope_snapshot_id); !sealed)
        return std::unexpected(sealed.error());
    // A skill can lose its grant separately from the chat, so it is proved by name as well; an
    // ordinary message skips this.
    if (skill_name)
        if (auto skill =
                load_scope_skill_grant(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, *skill_name);
            !skill)
            return std::unexpected(skill.error());
    return {};
}

// The steps run from cheap proof to irreversible act: authority, stored row, command, skill set,
// reference, conversation and epoch are all checked before the message is sent. After the send the
// work is to read back what the run left in the database and to close the task. An error returned
// here does not by itself close the task; execute_remote_command_task does that when it finds the
// row still running.
BindingResult<RemoteTask> execute_message(const RemoteTaskEnv& env, const RemoteTask& a) {
    const auto& database = *env.database;
    auto scope = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, "task.queue");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    auto present = task_under_authority(database, a);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::unexpected(refusal(BK::ScopeViolation));
    auto task = load_remote_task(database, a.id);
    if (!task) return std::unexpected(task.error());
    // Only a claimed task may send. One that was already closed is refused here before anything is
    // frozen or dispatched.
    if (task->state != "running") return std::unexpected(refusal(BK::RevisionConflict));

    auto command = decode_remote_task_command(task->command_payload_json);
    if (!command) return std::unexpected(refusal(BK::InvalidInput));
    const bool skill_task = command->kind == RemoteTaskKind::RunGovernedSkill;
    if (command->kind != RemoteTaskKind::SendMessage && command->kind != RemoteTaskKind::ContinueConversation &&
        !skill_task)
        return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    // For a skill task the command's text is the skill's name, for the two message kinds it is the
    // message itself. Keeping the name apart from the generated sentence lets the later grant
    // checks work on the exact name.
    const std::optional<std::string> skill_name = skill_task ? std::optional(command->text) : std::nullopt;
    const std::string text = skill_task ? remote_skill_request_text(command->text) : command->text;

    // The run's skill set: the one sealed with the grant for a skill, else
    // a new empty one.
    std::string skill_set_id;
    {
        // Loaded for ordinary messages too, although they do not use its value: without a sealed
        // write grant for this snapshot no kind of message goes further.
        auto sealed = load_scope_write_grant(database, a.binding_id, a.binding_revision, a.scope_snapshot_id);
        if (!sealed) return std::unexpected(sealed.error());
        if (skill_name) {
            auto skill =
                load_scope_skill_grant(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, *skill_name);
            if (!skill) return std::unexpected(skill.error());
            skill_set_id = *sealed;
        } else {
            // An empty name list freezes a set with no skills in it, so an ordinary message runs
            // with an explicit empty set and cannot pick up skills that the workspace would
            // otherwise offer.
            auto frozen = skills::freeze_named_skill_set_snapshot(database.pool(), snapshot.data_space_id, {});
            if (!frozen) return std::unexpected(domain("remote_empty_skill_snapshot_failed"));
            skill_set_id = frozen->id;
        }
    }

    auto resolved = resolve_remote_opaque_reference(database, binding, snapshot, command->reference);
    if (!resolved) return std::unexpected(resolved.error());
    // The reference comes from the phone, the mapping id from the stored task. Both must name the
    // same conversation, so a valid reference to another chat's conversation cannot redirect the
    // message.
    if (resolved->entity_kind != "conversation") return std::unexpected(refusal(BK::ScopeViolation));
    if (resolved->entity_id != task->mapping_id) return std::unexpected(refusal(BK::ScopeViolation));
    if (!env.run_turn) return std::unexpected(refusal(BK::EngineUnavailable));

    auto context = read_message_context(database, binding, snapshot, task->mapping_id);
    if (!context) return std::unexpected(context.error());
    // The length is taken before the surrounding whitespace is trimmed, so a text that only fits
    // after trimming is still refused.
    if (core::is_blank(text) || text.size() > kMessageLimitBytes)
        return std::unexpected(domain("workbench_message_scope_rejected"));
    auto epoch = next_run_epoch(database, context->session_id);
    if (!epoch) return std::unexpected(epoch.error());
    // The command carries the epoch the phone expected its message to open. If it expected 4 and
    // another message has opened 4 meanwhile, the next epoch is 5 and the command is refused, so
    // it is not applied to a conversation that has moved on.
    if (*epoch != command->expected) return std::unexpected(refusal(BK::RevisionConflict));
    const bool case_workspace = context->case_id.has_value();
    // The workspace is checked against the frozen snapshot as well as by the joins: the chat may
    // still be mapped to a live workspace that its scope does not cover.
    if (!remote_scope_allows_workspace(snapshot, context->workspace_id, context->case_id))
        return std::unexpected(refusal(BK::ScopeViolation));
    if (case_workspace && std::find(snapshot.capabilities.begin(), snapshot.capabilities.end(), "material.read") ==
                              snapshot.capabilities.end())
        return std::unexpected(refusal(BK::ScopeViolation));

    const RemoteRunIdentity identity{a.id, a.binding_id, a.scope_snapshot_id, a.binding_revision};
    // The gate is bound to one task, one chat mapping, one epoch and one case. It must be made
    // after the epoch has been compared, since its ports go with the turn and would otherwise
    // speak for an epoch the command never named.
    RemoteRunGate gate = new_remote_run_gate(database, identity, task->mapping_id, *epoch, context->case_id);
    if (auto again = prove_again(database, a, case_workspace, skill_name); !again) return std::unexpected(again.error());

    // The revisions let the pipeline notice a workspace or session changed since the context was
    // read. The request id depends only on the task id, so running the task again does not look
    // like a second message. The input must be complete before the send below, because its hash is
    // taken over it there.
    workbench_messages::WorkbenchMessageInput input;
    input.workspace_id = context->workspace_id;
    input.expected_workspace_revision = context->workspace_revision;
    input.session_id = context->session_id;
    input.expected_session_revision = context->session_revision;
    input.request_id = remote_request_id(a.id);
    input.content = std::string(core::trim_unicode_whitespace(text));
    const RemoteTurnPlan plan{identity, skill_set_id, !case_workspace, skill_name};
    // The turn arrives as const, so a copy is made to carry the gate's ports. The lambda holds
    // gate, plan and env by reference; gate and plan are locals of this function, so it must not
    // be kept or called after the function returns.
    const workbench_messages::TurnDispatch dispatch(
        [&](const workbench_messages::WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
            auto gated = turn;
            gated.remote_run = gate.ports;
            return env.run_turn(gated, plan);
        });
    auto outcome = workbench_messages::send_workbench_message(
        input, workbench_messages::workbench_message_payload_sha256(input), std::nullopt, database,
        context->data_space_id, dispatch, true);
    // There are two ways to fail: the send returns an error, or it returns an outcome that is not
    // Accepted. For the second the specific reason is preferred and the general code is the
    // fallback.
    std::optional<std::string> failure;
    if (!outcome) failure = outcome.error();
    else if (outcome->status != workbench_messages::WorkbenchMessageOutcome::Status::Accepted)
        failure = outcome->reason.value_or(outcome->code);
    if (failure) {
        const std::string code(remote_run_failure_code(*failure));
        // Loaded again because the failed send may have bound a run to the task already.
        // fail_message_task chooses its update by the run columns, and the row read at the start
        // would still show them empty.
        auto current = load_remote_task(database, a.id);
        if (!current) return std::unexpected(current.error());
        if (auto failed = fail_message_task(database, *current, code); !failed) return std::unexpected(failed.error());
        // The task is closed at this point. The caller loads it again, sees that it is no longer
        // running and only passes the error on, so the failure is not written twice.
        return std::unexpected(domain(code));
    }

    // Nothing in this function writes the run onto the task; it is read back from the row after
    // the send. An accepted message whose task still has no run gives RevisionConflict, because
    // neither a reference nor a result could be tied to it.
    auto bound = load_remote_task(database, a.id);
    if (!bound) return std::unexpected(bound.error());
    const auto run = run_of(*bound);
    if (!run) return std::unexpected(refusal(BK::RevisionConflict));
    auto run_ref = issue_remote_run_reference(database, binding, a.scope_snapshot_id, task->mapping_id,
                                              context->workspace_id, context->case_id, *run);
    if (!run_ref) return std::unexpected(run_ref.error());
    auto receipt = load_accepted_read_receipt(database, a, *run);
    if (!receipt) return std::unexpected(receipt.error());
    // A run may end normally without having read what it was asked to work on. Its answer is then
    // not handed out: the error goes up, and the caller closes the task as failed with this code.
    if (!*receipt)
        return std::unexpected(domain(case_workspace ? kCaseReadEvidenceMissing : kNavigationEvidenceMissing));
    // A run that ended on a question for the lawyer hands it to the phone.
    auto open = load_open_remote_questions(database, *bound);
    if (!open) return std::unexpected(open.error());
    // Checked before the answer is loaded, because a run that stopped on a question has something
    // to ask and not a final answer to report. The task is then closed or kept by the publication,
    // not by the finish below.
    if (*open) return publish_remote_ask_user(database, *bound, **open);
    auto answer = load_remote_run_answer(database, a, *run, snapshot);
    if (!answer) return std::unexpected(answer.error());
    // The receipt hash in the result must be the one stored on the task: settle_bound_task takes
    // it back out of this JSON and compares the two in its update.
    const std::string result = remote_message_result_json({*run_ref, **receipt, *answer});
    return finish_remote_message_task(database, a, *run, true, result, std::nullopt);
}

// Closes a running task as completed with its result, while the grant
// it was queued under still stands.
BindingResult<RemoteTask> complete_with_grant(const db::V5Database& database, const RemoteTask& a,
                                              const std::string& result) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // State, binding, snapshot expiry and grant are tested in the same statement that writes the
    // result. With a separate check, a grant revoked just after it could still let the result
    // through.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = 'completed', result_json = ?1, error_code = NULL, updated_at = ?2, "
        "terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 "
        "AND state = 'running' AND EXISTS (SELECT 1 FROM remote_governed_write_grants g JOIN remote_channel_bindings b "
        "ON b.id = g.binding_id AND b.binding_revision = g.binding_revision AND b.state = 'active' "
        "JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id AND s.binding_id = g.binding_id "
        "AND s.binding_revision = g.binding_revision AND s.expires_at > ?2 WHERE g.binding_id = ?4 "
        "AND g.binding_revision = ?5 AND g.scope_snapshot_id = ?6 AND g.enabled = 1 AND g.expires_at > ?2)",
        result, core::now_rfc3339(), a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    // The count does not tell a task that had moved on from a grant that was revoked or ran out;
    // all of them give RevisionConflict and leave the row as it was.
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    return load_remote_task(database, a.id);
}

// Closes a running control task with its checked result; a completed one
// only while its grant stands.
BindingResult<RemoteTask> close_control(const db::V5Database& database, const RemoteTask& a, std::string_view state,
                                        const RemoteControlTaskResult& control,
                                        const std::optional<std::string>& code) {
    // Serialized before any write, so a result that does not pass the serializer's rules leaves
    // the task untouched.
    auto result = serialize_remote_control_task_result(control);
    if (!result) return std::unexpected(result.error());
    if (state == "completed") return complete_with_grant(database, a, *result);
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    const std::string now = core::now_rfc3339();
    // Unlike a completion, a failed or uncertain end does not ask for a live grant, so it can
    // still be recorded after the grant has gone. An uncertain task gets no terminal_at, since it
    // may yet be settled by the end of its run.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = ?1, result_json = ?2, error_code = ?3, updated_at = ?4, "
        "terminal_at = CASE WHEN ?1 = 'uncertain' THEN NULL ELSE ?4 END WHERE id = ?5 AND binding_id = ?6 "
        "AND binding_revision = ?7 AND scope_snapshot_id = ?8 AND state = 'running'",
        std::string(state), *result, code, now, a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    return load_remote_task(database, a.id);
}

RemoteControlTaskResult control_result(std::string_view action, std::string_view status,
                                       const std::optional<std::string>& code,
                                       const std::optional<std::string>& new_run_ref = std::nullopt,
                                       std::optional<std::int64_t> new_run_epoch = std::nullopt) {
    // The two last fields stay empty except for an accepted resume, which is the one action here
    // that opens a new run.
    return ControlResult{std::string(action), std::string(status), code, new_run_ref, new_run_epoch};
}

// The run a control names, live: the reference read against the desk as it
// stands now, and its chat the task's own.
BindingResult<RemoteRunContext> resolve_run_target(const db::V5Database& database, const RemoteChannelBinding& binding,
                                                   const RemoteScopeSnapshot& snapshot, const RemoteTaskCommand& command,
                                                   const RemoteTask& task) {
    // The resolver gets the command's expected epoch along with the reference, so the run is
    // looked up for the epoch the phone saw. The mapping test then rejects a reference that
    // belongs to another chat of the same binding.
    auto context = resolve_remote_run_reference(database, binding, snapshot, command.reference, command.expected);
    if (!context) return std::unexpected(context.error());
    if (context->mapping_id != task.mapping_id) return std::unexpected(refusal(BK::ReferenceInvalid));
    return context;
}

// An accepted resume opens the next epoch of the same session: the phone
// gets a reference to it. Without a provable new run the task is left
// uncertain, the reason in its result.
BindingResult<RemoteTask> close_accepted_resume(const db::V5Database& database, const RemoteTask& a,
                                                const RemoteChannelBinding& binding, const RemoteScopeSnapshot& snapshot,
                                                const RemoteRunContext& old_run, std::int64_t old_epoch,
                                                const std::optional<run_control::ResumedRunIdentity>& identity) {
    // The resume was already accepted when this is used, so calling it failed would tell the phone
    // something untrue. The reason goes into the result and the error_code column stays empty.
    auto uncertain = [&](std::string_view code) {
        return close_control(database, a, "uncertain", resume_outcome_uncertain(std::string(code)), std::nullopt);
    };
    if (!identity) return uncertain("remote_resume_identity_missing");
    // The session must be unchanged and the epoch exactly one higher: a run resumed from epoch 3
    // has to come back as 4. A repeated 3 or a jump to 5 does not show which run the resume
    // produced.
    if (identity->session_id != old_run.session_id || identity->run_epoch != old_epoch + 1)
        return uncertain("remote_resume_identity_invalid");
    {
        auto conn = database.acquire();
        if (!conn) return uncertain("remote_control_internal");
        // The reported identity is checked against the tables before a reference is issued for it.
        // The count is 1 only if run, session and epoch belong together, the epoch is the latest
        // of the session, and the session belongs to this chat's conversation in its data space.
        auto q = (*conn)->query(
            "SELECT count(*) FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = r.session_id "
            "JOIN agent_sessions s ON s.id = r.session_id JOIN remote_transport_conversations m ON m.id = ?4 AND "
            "m.binding_id = ?5 AND m.binding_revision = ?6 AND m.data_space_id = r.data_space_id AND "
            "m.workbench_conversation_id = s.conversation_id WHERE r.id = ?1 AND r.session_id = ?2 AND e.run_epoch = ?3 "
            "AND e.run_epoch = (SELECT MAX(x.run_epoch) FROM agent_run_epochs x WHERE x.session_id = e.session_id)",
            identity->run_id, identity->session_id, identity->run_epoch, a.mapping_id, binding.id,
            binding.binding_revision);
        if (!q) return uncertain("remote_control_internal");
        auto row = q->step();
        if (!row || !*row) return uncertain("remote_control_internal");
        if (q->column_int64(0) != 1) return uncertain("remote_resume_identity_invalid");
    }
    // The members must be the same five that issue_remote_run_reference writes, so a resumed run's
    // reference has the same form as one from a message task.
    const Json locator{{"workspace_id", old_run.workspace_id},
                       {"case_id", old_run.case_id ? Json(*old_run.case_id) : Json(nullptr)},
                       {"session_id", identity->session_id},
                       {"run_epoch", identity->run_epoch},
                       {"conversation_mapping_id", a.mapping_id}};
    auto ref = issue_remote_opaque_reference(database, binding, snapshot.snapshot_id, "run", identity->run_id, locator);
    if (!ref) return uncertain("remote_resume_reference_issue_failed");
    // Completion still needs the live grant. If it has gone, close_control returns an error, and
    // execute_remote_command_task then finds the recorded operation and leaves the task uncertain
    // instead of failed.
    return close_control(database, a, "completed",
                         control_result("resume", "accepted", std::nullopt, *ref, identity->run_epoch), std::nullopt);
}

// A claimed task as every run-command execution opens it: the chat's active
// authority, the task row, and its decoded command while it still runs; a
// task closed before (a replay) is returned with its stored result instead.
struct OpenedTask {
    RemoteChannelBinding binding;
    RemoteScopeSnapshot snapshot;
    RemoteTask task;
    std::optional<RemoteTaskCommand> command;  // none: already closed
};

BindingResult<OpenedTask> open_running_task(const db::V5Database& database, const RemoteTask& a) {
    auto scope = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id, "task.queue");
    if (!scope) return std::unexpected(scope.error());
    auto task = load_remote_task(database, a.id);
    if (!task) return std::unexpected(task.error());
    OpenedTask opened{scope->first, scope->second, std::move(*task), std::nullopt};
    // An OpenedTask without a command is the sign of a replay, and the callers return its row at
    // once. That covers completed, failed and uncertain tasks with a stored result; a queued or
    // cancelled task, or a failed one without a result, gives RevisionConflict.
    if (opened.task.state != "running") {
        // Closed once, never again; a stored result that breaks its rules is
        // not handed on.
        if ((opened.task.state == "completed" || opened.task.state == "failed" || opened.task.state == "uncertain") &&
            opened.task.result_json) {
            if (!parse_remote_control_task_result(*opened.task.result_json)) return std::unexpected(refusal(BK::InvalidInput));
            return opened;
        }
        return std::unexpected(refusal(BK::RevisionConflict));
    }
    auto command = decode_remote_task_command(opened.task.command_payload_json);
    if (!command) return std::unexpected(refusal(BK::InvalidInput));
    opened.command = std::move(*command);
    return opened;
}

// Pause, resume, steer or cancel of the referenced run through the workbench
// control service, recorded once under the task's id.
BindingResult<RemoteTask> execute_control(const RemoteTaskEnv& env, const RemoteTask& a) {
    using run_control::WorkbenchControlAction;
    namespace out = run_control::outcome;
    const auto& database = *env.database;
    // Control flow: open the task, translate its kind, resolve the run, prove everything again,
    // hand the control over, and write down what came back. A control that was rejected or
    // unavailable is a recorded result, so the function succeeds with a failed row; an error from
    // it means that the row still has to be dealt with.
    auto claimed = open_running_task(database, a);
    if (!claimed) return std::unexpected(claimed.error());
    if (!claimed->command) return claimed->task;
    const auto& binding = claimed->binding;
    const auto& snapshot = claimed->snapshot;
    const RemoteTask* task = &claimed->task;
    const RemoteTaskCommand* command = &*claimed->command;
    std::string_view action_word;
    WorkbenchControlAction action{};
    // The word goes into the stored result and the enum to the control service, so both are set
    // together. Other kinds are refused before a run is looked up.
    switch (command->kind) {
        case RemoteTaskKind::PauseRun: action_word = "pause", action = WorkbenchControlAction::pause; break;
        case RemoteTaskKind::ResumeRun: action_word = "resume", action = WorkbenchControlAction::resume; break;
        case RemoteTaskKind::SteerRun: action_word = "steer", action = WorkbenchControlAction::steer; break;
        case RemoteTaskKind::CancelRun: action_word = "cancel", action = WorkbenchControlAction::cancel; break;
        default: return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    }
    // The first reading of the run is kept whole as the measure for the second. Since the grant
    // and scope are checked between them, a change during those checks shows up as a difference.
    auto first = resolve_run_target(database, binding, snapshot, *command, *task);
    if (!first) return std::unexpected(first.error());
    // Proved again just before the control: the grant, the scope, and the
    // reference resolving to the very same run.
    auto grant = load_active_write_grant(database, a.binding_id);
    if (!grant) return std::unexpected(grant.error());
    if (grant->binding_revision != a.binding_revision || grant->scope_snapshot_id != a.scope_snapshot_id)
        return std::unexpected(refusal(BK::ScopeViolation));
    if (auto again = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id,
                                              "task.queue");
        !again)
        return std::unexpected(again.error());
    auto second = resolve_run_target(database, binding, snapshot, *command, *task);
    if (!second) return std::unexpected(second.error());
    // Anything of the run, its session or its workspace that moved between
    // the two reads makes the reference stale.
    if (*second != *first) return std::unexpected(refusal(BK::ReferenceInvalid));
    // A resume continues the task the run was started for; a run without one cannot be resumed.
    if (action == WorkbenchControlAction::resume && !first->task_id)
        return std::unexpected(refusal(BK::ReferenceInvalid));
    // Tested only after the proofs, so a stale or foreign reference is refused as such even when
    // no engine is attached. The row is closed here as failed, and the caller treats the task as
    // dealt with.
    if (!env.run_control)
        return close_control(database, a, "failed", control_result(action_word, "unavailable", "remote_engine_unavailable"),
                             "remote_engine_unavailable");

    run_control::WorkbenchControlInput input;
    input.workspace_id = first->workspace_id;
    input.expected_workspace_revision = first->workspace_revision;
    input.session_id = first->session_id;
    input.run_id = first->run_id;
    input.run_epoch = first->run_epoch;
    // The task id itself is the request id, not the derived UUID that messages use.
    // control_in_flight finds the operation again by this value, so the two must stay the same.
    input.request_id = a.id;
    input.action = action;
    // Only a steer sends text and only a resume names a task; for the other actions both stay
    // unset.
    if (action == WorkbenchControlAction::steer) input.content = command->text;
    if (action == WorkbenchControlAction::resume) input.task_id = first->task_id;
    auto ran = env.run_control(input, snapshot.data_space_id);
    // An error here does not say whether the control reached the run. It is passed up without
    // closing the task, so the caller can first look for a recorded operation.
    if (!ran) return std::unexpected(domain("remote_control_failed"));
    if (std::holds_alternative<out::Accepted>(ran->outcome)) {
        if (action == WorkbenchControlAction::resume)
            return close_accepted_resume(database, a, binding, snapshot, *first, command->expected, ran->identity);
        return close_control(database, a, "completed", control_result(action_word, "accepted", std::nullopt),
                             std::nullopt);
    }
    if (const auto* r = std::get_if<out::Rejected>(&ran->outcome)) {
        // The service's code is stored only if it is a valid task error code; otherwise the
        // general one takes its place. The same code goes into the result and the error_code
        // column, so the two agree.
        const std::string code = is_task_error_code(r->code) ? r->code : "remote_control_failed";
        return close_control(database, a, "failed", control_result(action_word, "rejected", code), code);
    }
    if (const auto* u = std::get_if<out::Unavailable>(&ran->outcome)) {
        const std::string code = is_task_error_code(u->code) ? u->code : "remote_control_failed";
        return close_control(database, a, "failed", control_result(action_word, "unavailable", code), code);
    }
    // Prepared but not known to have reached the run.
    return close_control(database, a, "uncertain",
                         control_result(action_word, "uncertain", std::string(run_control::kDispatchUncertain)),
                         std::nullopt);
}

// Whether a control of the task was already handed to the control service
// and may have reached the run: its operation, recorded under the task's
// id in the binding's data space, not refused.
BindingResult<bool> control_in_flight(const db::V5Database& database, const RemoteTask& task) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // Operations are recorded by data space and not by binding, so the binding is joined in to
    // find the right one. Prepared counts as in flight because the record may exist before it is
    // known whether the run received the control.
    auto q = (*conn)->query(
        "SELECT EXISTS (SELECT 1 FROM workbench_control_operations o JOIN remote_channel_bindings b "
        "ON b.data_space_id = o.data_space_id WHERE b.id = ?2 AND o.request_id = ?1 "
        "AND o.state IN ('prepared', 'acknowledged', 'uncertain'))",
        task.id, task.binding_id);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    return *row && q->column_int64(0) == 1;
}

// Empty for progress queries, approvals and any other kind. The dispatcher uses that to skip the
// in-flight check for tasks that do not act on a run.
std::string_view control_action_word(std::string_view kind) {
    if (kind == "pause_run") return "pause";
    if (kind == "resume_run") return "resume";
    if (kind == "steer_run") return "steer";
    if (kind == "cancel_run") return "cancel";
    return {};
}

// The lawyer's approval of a restricted task the run asked for: the task
// becomes claimable, the approval completes and the pressed card says so,
// all in one transaction; a refusal leaves both tasks as they were.
BindingResult<RemoteTask> approve_restricted_task(const RemoteTaskEnv& env, const RemoteTask& a) {
    const auto& database = *env.database;
    auto claimed = open_running_task(database, a);
    if (!claimed) return std::unexpected(claimed.error());
    if (!claimed->command) return claimed->task;
    const auto& binding = claimed->binding;
    const auto& snapshot = claimed->snapshot;
    const RemoteTask* task = &claimed->task;
    const RemoteTaskCommand* command = &*claimed->command;
    if (command->kind != RemoteTaskKind::ApproveRestrictedAction)
        return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    // Two references are in play: the command's reference names the run, its text names the
    // restricted task that the run asked for. The run is resolved before and after the capability
    // checks, and the two readings must be equal.
    auto first = resolve_run_target(database, binding, snapshot, *command, *task);
    if (!first) return std::unexpected(first.error());
    // Both capabilities are required, each proved by its own load; being allowed to approve tasks
    // does not include approving restricted ones.
    for (const std::string_view capability : {"task.approve", "restricted.approve"}) {
        auto allowed = load_active_remote_scope(database, a.binding_id, a.binding_revision, a.scope_snapshot_id,
                                                capability);
        if (!allowed) return std::unexpected(allowed.error());
    }
    auto second = resolve_run_target(database, binding, snapshot, *command, *task);
    if (!second) return std::unexpected(second.error());
    if (*second != *first) return std::unexpected(refusal(BK::ReferenceInvalid));
    const RemoteRunContext& run = *first;
    const Json case_id = run.case_id ? Json(*run.case_id) : Json(nullptr);

    // The write lock is taken at the start, so what is read about the reference, run and grant
    // below cannot be changed by another writer before the commit. The resolutions above ran
    // outside it, which is why the updates test the run and the grant once more.
    auto opened = db::begin_immediate_transaction(database);
    if (!opened) return std::unexpected(db_failure(opened.error()));
    auto& c = opened->conn();
    const std::string now = core::now_rfc3339();
    {
        // The assignment changes no value; the row count is what matters. It proves inside the
        // transaction that the chat is still mapped to the workspace that the run was resolved in.
        auto touched = c.execute(
            "UPDATE remote_transport_conversations SET updated_at = updated_at WHERE id = ?1 AND binding_id = ?2 "
            "AND binding_revision = ?3 AND data_space_id = ?4 AND workspace_id = ?5",
            task->mapping_id, binding.id, binding.binding_revision, snapshot.data_space_id, run.workspace_id);
        if (!touched) return std::unexpected(db_failure(touched.error()));
        if (*touched != 1) return std::unexpected(refusal(BK::ScopeViolation));
    }
    std::string restricted_id;
    {
        // The lookup is limited to this binding, revision and snapshot, so a reference issued
        // under another scope is not found at all. Expiry is computed as a column and tested
        // below, which gives an expired reference the same refusal as an unknown one.
        auto q = c.query(
            "SELECT entity_kind, entity_id, locator_json, expires_at, julianday(expires_at) > julianday(?4) "
            "FROM remote_opaque_references WHERE opaque_ref = ?1 AND binding_id = ?2 AND binding_revision = ?3 "
            "AND scope_snapshot_id = ?5",
            command->text, binding.id, binding.binding_revision, now, snapshot.snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(refusal(BK::ReferenceInvalid));
        const auto locator = core::parse_json(q->column_text(2));
        auto same = [&](const char* key, const Json& want) {
            return locator->contains(key) && (*locator)[key] == want;
        };
        // The order of this condition matters: the locator is tested for being a parsed object
        // before same() looks into it. Each member must then equal the run just resolved,
        // including the epoch from the command, so a reference made for epoch 3 does not approve
        // anything for epoch 4. An absent case_id is read as null and matches a run without a
        // case.
        if (q->column_text(0) != "task" || q->column_int64(4) != 1 || !locator || !locator->is_object() ||
            !same("purpose", "restricted_action") || !same("workspace_id", run.workspace_id) ||
            !same("conversation_mapping_id", task->mapping_id) || !same("session_id", run.session_id) ||
            !same("run_id", run.run_id) || !same("run_epoch", command->expected) ||
            (locator->contains("case_id") ? (*locator)["case_id"] : Json(nullptr)) != case_id)
            return std::unexpected(refusal(BK::ReferenceInvalid));
        restricted_id = q->column_text(1);
    }
    {
        // Only a queued task still waiting for approval is changed, so a second approval finds no
        // row. The run must be the latest epoch of the chat's last attached session and still
        // running or paused: a restricted action asked for by a run that has ended can no longer
        // be released. Task, run, scope and grant are tested in this one statement.
        auto approved = c.execute(
            "UPDATE remote_task_queue SET approval_state = 'approved', updated_at = ?1 WHERE id = ?2 "
            "AND binding_id = ?3 AND binding_revision = ?4 AND scope_snapshot_id = ?5 "
            "AND transport_conversation_mapping_id = ?6 AND state = 'queued' AND approval_state = 'pending' "
            "AND workbench_session_id = ?7 AND workbench_run_id = ?8 AND workbench_run_epoch = ?9 "
            "AND EXISTS (SELECT 1 FROM remote_transport_conversations m "
            "JOIN workbench_conversation_sessions cs ON cs.conversation_id = m.workbench_conversation_id "
            "AND cs.session_id = ?7 AND cs.attach_order = (SELECT MAX(x.attach_order) FROM "
            "workbench_conversation_sessions x WHERE x.conversation_id = m.workbench_conversation_id) "
            "JOIN agent_sessions se ON se.id = ?7 AND se.data_space_id = m.data_space_id "
            "AND se.conversation_id = m.workbench_conversation_id AND se.state IN ('active', 'paused') "
            "JOIN agent_run_epochs e ON e.session_id = ?7 AND e.run_id = ?8 AND e.run_epoch = ?9 "
            "AND e.run_epoch = (SELECT MAX(y.run_epoch) FROM agent_run_epochs y WHERE y.session_id = ?7) "
            "JOIN agent_runs r ON r.id = ?8 AND r.session_id = ?7 AND r.data_space_id = m.data_space_id "
            "AND r.state IN ('running', 'paused') "
            "WHERE m.id = ?6 AND m.binding_id = ?3 AND m.binding_revision = ?4 AND m.workspace_id = ?10) "
            "AND EXISTS (SELECT 1 FROM remote_channel_bindings b JOIN remote_scope_snapshots s "
            "ON s.snapshot_id = ?5 AND s.binding_id = b.id AND s.binding_revision = b.binding_revision "
            "AND julianday(s.expires_at) > julianday(?1) "
            "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.approve') "
            "JOIN remote_governed_write_grants g ON g.binding_id = b.id AND g.binding_revision = b.binding_revision "
            "AND g.scope_snapshot_id = ?5 AND g.enabled = 1 AND julianday(g.expires_at) > julianday(?1) "
            "WHERE b.id = ?3 AND b.binding_revision = ?4 AND b.state = 'active')",
            now, restricted_id, binding.id, binding.binding_revision, snapshot.snapshot_id, task->mapping_id,
            run.session_id, run.run_id, command->expected, run.workspace_id);
        if (!approved) return std::unexpected(db_failure(approved.error()));
        // Returning here, as at the later refusals, leaves before the commit, so the restricted
        // task is not released without the approval being recorded as well.
        if (*approved != 1) return std::unexpected(refusal(BK::RevisionConflict));
    }
    auto result = serialize_remote_control_task_result(RestrictedActionApprovedResult{command->text, true});
    if (!result) return std::unexpected(result.error());
    {
        // Repeats the grant test of complete_with_grant but runs on the transaction's own
        // connection. Calling that helper instead would write the completion outside the
        // transaction, apart from the approval it belongs to.
        auto completed = c.execute(
            "UPDATE remote_task_queue SET state = 'completed', result_json = ?1, error_code = NULL, updated_at = ?2, "
            "terminal_at = ?2 WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 "
            "AND transport_conversation_mapping_id = ?7 AND state = 'running' "
            "AND task_kind = 'approve_restricted_action' AND EXISTS (SELECT 1 FROM remote_governed_write_grants g "
            "JOIN remote_channel_bindings b ON b.id = g.binding_id AND b.binding_revision = g.binding_revision "
            "AND b.state = 'active' JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id "
            "AND s.binding_id = g.binding_id AND s.binding_revision = g.binding_revision AND s.expires_at > ?2 "
            "WHERE g.binding_id = ?4 AND g.binding_revision = ?5 AND g.scope_snapshot_id = ?6 AND g.enabled = 1 "
            "AND g.expires_at > ?2)",
            *result, now, a.id, binding.id, binding.binding_revision, snapshot.snapshot_id, task->mapping_id);
        if (!completed) return std::unexpected(db_failure(completed.error()));
        if (*completed != 1) return std::unexpected(refusal(BK::RevisionConflict));
    }
    // The card the approval was pressed on says it was recorded.
    std::optional<std::pair<std::string, std::string>> pressed;  // card id, its task
    {
        // The press is found through the event ledger: the processed event whose result names this
        // task also names the card it came from. Only a first card already sent under the same
        // active binding qualifies.
        auto q = c.query(
            "SELECT p.id, p.remote_task_id FROM remote_event_ledger l JOIN feishu_delivery_outbox p "
            "ON p.id = json_extract(l.result_json, '$.parent_delivery_id') AND p.binding_id = ?2 "
            "AND p.binding_revision = ?3 AND p.delivery_kind = 'task_card_initial' AND p.parent_delivery_id IS NULL "
            "AND p.state = 'sent' JOIN remote_channel_bindings b ON b.id = p.binding_id "
            "AND b.binding_revision = p.binding_revision AND b.state = 'active' WHERE l.state = 'processed' "
            "AND l.transport = 'feishu' AND json_extract(l.result_json, '$.callback_task_id') = ?1",
            a.id, binding.id, binding.binding_revision);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (*row) pressed = std::pair{q->column_text(0), q->column_text(1)};
    }
    // An approval without such a card is still valid; it commits without a card update.
    if (pressed) {
        const std::string card = task_card_payload(
            binding.user_id, pressed->first,
            TaskCardModel{"completed", "批准已记录", 0, "本次批准已记录；受限任务仍由独立队列继续执行。", {}, {}});
        // Queued on the transaction's connection, so the notice exists only if the approval does.
        // It is filed under the task of the pressed card, while its key is built from the
        // approval's id.
        auto queued = enqueue_feishu_delivery(c, binding, "task_card_terminal",
                                              "remote:" + a.id + ":restricted-approval:terminal", card, pressed->second);
        if (!queued) return std::unexpected(queued.error());
    }
    if (auto committed = opened->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return load_remote_task(database, a.id);
}

// An approval carries the run it approves for; a refused one ends with its
// code and leaves the run alone.
BindingResult<void> fail_approval_task(const db::V5Database& database, const RemoteTask& a, std::string_view code) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The shared failure helper cannot be used for an approval: it requires empty run columns, and
    // an approval has them filled. The task kind in the condition keeps this variant from ending
    // other tasks that are bound to a run.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = 'failed', error_code = ?1, updated_at = ?2, terminal_at = ?2 "
        "WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 AND state = 'running' "
        "AND task_kind = 'approve_restricted_action'",
        std::string(code), core::now_rfc3339(), a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    return {};
}

// How far the referenced run is: its state, phase and whether it waits for
// the lawyer's answer.
BindingResult<RemoteTask> execute_progress(const RemoteTaskEnv& env, const RemoteTask& a) {
    const auto& database = *env.database;
    auto claimed = open_running_task(database, a);
    if (!claimed) return std::unexpected(claimed.error());
    if (!claimed->command) return claimed->task;
    const auto& binding = claimed->binding;
    const auto& snapshot = claimed->snapshot;
    const RemoteTask* task = &claimed->task;
    const RemoteTaskCommand* command = &*claimed->command;
    if (command->kind != RemoteTaskKind::QueryRunProgress) return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    // One resolution is enough here, since nothing is sent to the run; the state reported is the
    // one this reading found.
    auto run = resolve_run_target(database, binding, snapshot, *command, *task);
    if (!run) return std::unexpected(run.error());
    const std::string& state = run->run_state;
    std::string updated_at;
    bool waiting = false;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // A question counts as waiting while it is pending or claimed and its deadline has not
        // passed; one without a deadline waits without limit. It must belong to this very epoch,
        // so a question left from an earlier run of the session is not reported.
        auto q = (*conn)->query(
            "SELECT r.updated_at, EXISTS (SELECT 1 FROM workbench_user_input_requests u WHERE "
            "u.data_space_id = r.data_space_id AND u.workspace_id = ?4 AND u.session_id = r.session_id "
            "AND u.run_id = r.id AND u.run_epoch = ?3 AND u.state IN ('pending', 'claimed') AND (u.deadline_at IS NULL "
            "OR julianday(u.deadline_at) > julianday('now'))) FROM agent_runs r WHERE r.id = ?1 AND r.session_id = ?2 "
            "AND r.data_space_id = ?5",
            run->run_id, run->session_id, run->run_epoch, run->workspace_id, snapshot.data_space_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(refusal(BK::ReferenceInvalid));
        updated_at = q->column_text(0);
        waiting = q->column_int64(1) == 1;
    }
    std::string phase;
    // The phase is a coarser view of the state, and waiting changes it only for a running run. A
    // running run with an open question gives "waiting_for_user"; a paused one gives "paused",
    // with the waiting flag still set in the result. An unknown state is refused instead of being
    // given some phase.
    if (state == "accepted") phase = "queued";
    else if (state == "running") phase = waiting ? "waiting_for_user" : "running";
    else if (state == "paused") phase = "paused";
    else if (state == "completed" || state == "failed" || state == "cancelled") phase = "terminal";
    else return std::unexpected(refusal(BK::RevisionConflict));
    const bool terminal = phase == "terminal";
    // The end time is filled only for a terminal run, from the last update of its row. The error
    // code is likewise derived from the state, so a completed run has an end time but no code.
    auto result = serialize_remote_control_task_result(RunProgressResult{
        command->reference, run->run_epoch, state, phase, waiting,
        terminal ? std::optional<std::string>(updated_at) : std::nullopt,
        state == "failed"      ? std::optional<std::string>("remote_run_failed")
        : state == "cancelled" ? std::optional<std::string>("remote_run_cancelled")
                               : std::nullopt});
    if (!result) return std::unexpected(result.error());
    // Even a reading is handed out only under a live grant, so a chat revoked during the query
    // gets no result.
    return complete_with_grant(database, a, *result);
}

}  // namespace

// These are the kinds that execute_message accepts after decoding the command; a kind added in one
// place must be added in the other.
bool is_message_kind(std::string_view kind) {
    return kind == "send_message" || kind == "continue_conversation" || kind == "run_governed_skill";
}

std::string remote_message_result_json(const RemoteMessageResult& r) {
    // An absent answer is written as an explicit null, so the object has the same four members
    // each time. The state is fixed, because only a successful run gets this result.
    return core::canonical_json_text(Json{{"answer", r.answer ? Json(*r.answer) : Json(nullptr)},
                                          {"receipt_hash", r.receipt_hash},
                                          {"run_ref", r.run_ref},
                                          {"state", "completed"}});
}

// Void on success: the outcome is in the task row. An error is returned even after the row has
// been closed with a matching code, so the caller must not take an error as a sign that the task
// is still open.
BindingResult<void> execute_remote_command_task(const RemoteTaskEnv& env, const RemoteTask& task) {
    const auto& database = *env.database;
    auto current = authorize(database, task);
    if (!current) {
        // A failure to close takes precedence over the reason for closing. For a task that already
        // drives a run, the caller therefore sees RevisionConflict and not the refused scope.
        if (auto closed = close_revoked(database, task); !closed) return std::unexpected(closed.error());
        return std::unexpected(current.error());
    }
    // Dispatch goes by the kind in the freshly loaded row. Controls, queries and approvals share
    // this branch because their failures are closed by the same rules, which differ from those of
    // message tasks.
    if (current->task_kind == "query_run_progress" || current->task_kind == "pause_run" ||
        current->task_kind == "resume_run" || current->task_kind == "steer_run" || current->task_kind == "cancel_run" ||
        current->task_kind == "approve_restricted_action") {
        auto done = current->task_kind == "query_run_progress"          ? execute_progress(env, *current)
                    : current->task_kind == "approve_restricted_action" ? approve_restricted_task(env, *current)
                                                                        : execute_control(env, *current);
        // Done also covers a control that was rejected, unavailable or uncertain, since its row
        // was already written, and a replay that gave back its stored row.
        if (done) return {};
        // A control that may already have reached the run is left in doubt,
        // never failed: the phone must not be told it did not happen.
        if (const auto action = control_action_word(current->task_kind); !action.empty()) {
            // Looked up before any failure is written. A cancel that was prepared and then lost
            // its reply is closed as uncertain and reported as handled; only a control with no
            // such record goes on to be failed below.
            if (auto in_flight = control_in_flight(database, *current); in_flight && *in_flight) {
                if (auto closed = close_control(database, *current, "uncertain",
                                                control_result(action, "uncertain", "remote_control_internal"),
                                                std::nullopt))
                    return {};
            }
        }
        // A control that fails is closed with its own code.
        auto after = load_remote_task(database, task.id);
        // A task closed on the way is left alone. For one still running, the error kind gives the
        // code: a run that moved between two readings is ReferenceInvalid and becomes
        // "remote_reference_invalid", while a database error has no entry and becomes
        // "remote_control_failed".
        if (after && after->state == "running") {
            const auto& e = done.error();
            const std::string code = e.kind == BK::BindingInactive || e.kind == BK::ScopeViolation
                                         ? "remote_scope_rejected"
                                     : e.kind == BK::RevisionConflict ? "remote_revision_conflict"
                                     : e.kind == BK::ReferenceInvalid ? "remote_reference_invalid"
                                     : e.kind == BK::InvalidInput     ? "remote_input_invalid"
                                     : e.kind == BK::EngineUnavailable ? "remote_engine_unavailable"
                                                                       : "remote_control_failed";
            // Approvals carry a run and need their own update. The results of both calls are
            // dropped on purpose of the return below: the first error is the one worth reporting.
            if (after->task_kind == "approve_restricted_action")
                (void)fail_approval_task(database, *after, code);
            else
                (void)fail_remote_task_without_run(database, *after, code);
        }
        return std::unexpected(done.error());
    }
    // From here on each kind has its own function. Document tasks close themselves on success and
    // on failure, so nothing is added here.
    if (is_document_task_kind(current->task_kind)) return run_remote_document_task(env, *current);
    if (current->task_kind == "answer_ask_user") {
        auto done = execute_remote_ask_user_answer(env, *current);
        if (!done) return std::unexpected(done.error());
        return {};
    }
    if (!is_message_kind(current->task_kind)) return std::unexpected(refusal(BK::NotImplementedInThisPhase));
    auto done = execute_message(env, *current);
    if (done) return {};
    // A failure of a task still running ends it here, with its run's code.
    auto after = load_remote_task(database, task.id);
    // The row is read again because the send may have bound a run to the task, and
    // fail_message_task depends on that. If the row cannot be read, that error replaces the first
    // one.
    if (!after) return std::unexpected(after.error());
    if (after->state == "running") {
        // A Domain error holding a valid task code is translated from that code; anything else is
        // translated from its kind. This keeps a specific cause, such as the absent reading
        // evidence, from being flattened into a general failure.
        const std::string code = done.error().kind == BK::Domain && is_task_error_code(done.error().detail)
                                     ? std::string(remote_run_failure_code(done.error().detail))
                                     : std::string(remote_bridge_error_task_code(done.error()));
        if (auto failed = fail_message_task(database, *after, code); !failed) return std::unexpected(failed.error());
    }
    return std::unexpected(done.error());
}

BindingResult<std::optional<std::string>> load_accepted_read_receipt(const db::V5Database& database, const RemoteTask& task,
                                                           const RunBinding& run) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The run is part of the condition, so a receipt is given only for the run that the task is
    // bound to. No such row and a row without a receipt both come back as an empty value, which
    // execute_message treats as absent evidence.
    auto q = (*conn)->query(
        "SELECT accepted_read_receipt_sha256 FROM remote_task_queue WHERE id = ?1 AND workbench_session_id = ?2 "
        "AND workbench_run_id = ?3 AND workbench_run_epoch = ?4",
        task.id, run.session_id, run.run_id, run.run_epoch);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return q->column_optional_text(0);
}

BindingResult<std::string> issue_remote_run_reference(const db::V5Database& database,
                                                      const RemoteChannelBinding& binding,
                                                      std::string_view scope_snapshot_id, std::string_view mapping_id,
                                                      std::string_view workspace_id,
                                                      const std::optional<std::string>& case_id, const RunBinding& run) {
    // The run id is the referenced entity; the locator holds the rest that is needed to find the
    // run again in its chat. The epoch belongs in it because a session's runs are told apart by
    // it.
    const Json locator{{"case_id", case_id ? Json(*case_id) : Json(nullptr)},
                       {"conversation_mapping_id", std::string(mapping_id)},
                       {"run_epoch", run.run_epoch},
                       {"session_id", run.session_id},
                       {"workspace_id", std::string(workspace_id)}};
    return issue_remote_opaque_reference(database, binding, scope_snapshot_id, "run", run.run_id, locator);
}

BindingResult<void> run_remote_document_task(const RemoteTaskEnv& env, const RemoteTask& current) {
    const auto& database = *env.database;
    auto done = execute_governed_document_task(database, current);
    if (done) {
        // Listeners hear only of the two kinds that change documents, not of a read. The row is
        // loaded again and must be completed before anyone is told.
        if (env.documents_changed &&
            (current.task_kind == "create_document" || current.task_kind == "save_document_version"))
            if (auto after = load_remote_task(database, current.id); after && after->state == "completed") {
                auto conn = database.acquire();
                // The document is already stored by now. Failing to find its workspace only drops
                // the notice; it must not turn a finished task into an error.
                if (!conn) return {};
                auto q = (*conn)->query(
                    "SELECT w.id, w.case_id FROM remote_transport_conversations m JOIN workbench_workspaces w "
                    "ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id WHERE m.id = ?1",
                    after->mapping_id);
                if (q)
                    if (auto row = q->step(); row && *row) {
                        // Both values are taken out into locals before the query is dropped, as
                        // the callback runs after that.
                        const std::string workspace = q->column_text(0);
                        const auto case_id = q->column_optional_text(1);
                        // The query is dropped first and then the connection it runs on, both
                        // before the callback. Otherwise the listener would run while this
                        // function still holds a connection, and could wait for one if it needs
                        // the database itself.
                        q = std::unexpected(db::DbError{});
                        conn = std::unexpected(db::DbError{});
                        env.documents_changed(case_id, workspace);
                    }
            }
        return {};
    }
    // Nothing of a failed document task was kept: the task ends with the failure's code.
    auto after = load_remote_task(database, current.id);
    // Covers errors that left the row open; a task already closed keeps its end. The outcome of
    // this write is ignored so that the original error is the one returned.
    if (after && after->state == "running")
        (void)fail_remote_task_without_run(database, *after, remote_bridge_error_task_code(done.error()));
    return std::unexpected(done.error());
}

namespace {

// The end of a bound task in `from_state` by its run's end.
BindingResult<RemoteTask> settle_bound_task(const db::V5Database& database, const RemoteTask& a, const RunBinding& run,
                                            bool completed, const std::optional<std::string>& result_json,
                                            const std::optional<std::string>& error_code, std::string_view from_state) {
    // Must stay ahead of the parsing below, which dereferences the result and its receipt_hash
    // without further tests and so relies on a completed outcome having been validated.
    if (core::is_blank(run.session_id) || core::is_blank(run.run_id) ||
        !validate_message_task_outcome(run.run_epoch, completed, result_json, error_code))
        return std::unexpected(refusal(BK::InvalidInput));
    std::optional<std::string> receipt;
    if (completed) {
        auto parsed = core::parse_json(*result_json);
        receipt = (*parsed)["receipt_hash"].get<std::string>();
    }
    // A completion needs two proofs in the one update that follows: the run itself is completed,
    // and the receipt stored on the task equals the one in the result. A failure passes without a
    // receipt, which is then null, but still needs an ended run. For example a run in state
    // 'completed' may close its task as failed, while a run in state 'failed' can never close it
    // as completed.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // A failure is written once the run has ended in any way: a run that
    // completed without its evidence must not leave the task running.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = ?1, result_json = ?2, error_code = ?3, updated_at = ?4, terminal_at = ?4 "
        "WHERE id = ?5 AND binding_id = ?6 AND binding_revision = ?7 AND scope_snapshot_id = ?8 AND state = ?13 "
        "AND workbench_session_id = ?9 AND workbench_run_id = ?10 AND workbench_run_epoch = ?11 "
        "AND (?1 = 'failed' OR (accepted_read_receipt_sha256 IS NOT NULL AND accepted_read_receipt_sha256 = ?12)) "
        "AND EXISTS (SELECT 1 FROM agent_runs r JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = r.session_id "
        "AND e.run_epoch = ?11 WHERE r.id = ?10 AND r.session_id = ?9 AND ((?1 = 'completed' AND r.state = 'completed') "
        "OR (?1 = 'failed' AND r.state IN ('completed', 'failed', 'cancelled'))))",
        std::string(completed ? "completed" : "failed"), result_json, error_code, core::now_rfc3339(), a.id,
        a.binding_id, a.binding_revision, a.scope_snapshot_id, run.session_id, run.run_id, run.run_epoch, receipt,
        std::string(from_state));
    if (!n) return std::unexpected(db_failure(n.error()));
    // Covers a run still going, a different run or epoch, a receipt that does not match and a task
    // no longer in from_state; in each case the row is unchanged.
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    return load_remote_task(database, a.id);
}

}  // namespace

// The ordinary end of a bound task: it must still be running, so a task already settled or left
// uncertain is not touched.
BindingResult<RemoteTask> finish_remote_message_task(const db::V5Database& database, const RemoteTask& a,
                                                     const RunBinding& run, bool completed,
                                                     const std::optional<std::string>& result_json,
                                                     const std::optional<std::string>& error_code) {
    return settle_bound_task(database, a, run, completed, result_json, error_code, "running");
}

// The same proofs as for a running task, but starting from uncertain. The separate entry makes the
// caller say which state it expects, so a running task cannot be closed by a late settlement or
// the other way round.
BindingResult<RemoteTask> settle_uncertain_remote_task_from_run(const db::V5Database& database, const RemoteTask& a,
                                                                const RunBinding& run, bool completed,
                                                                const std::optional<std::string>& result_json,
                                                                const std::optional<std::string>& error_code) {
    return settle_bound_task(database, a, run, completed, result_json, error_code, "uncertain");
}

BindingResult<RemoteTask> fail_remote_task_without_run(const db::V5Database& database, const RemoteTask& a,
                                                       std::string_view error_code) {
    // Checked before the database is used, so only a well-formed code can end up in the row that
    // the phone's result is built from.
    if (!is_task_error_code(error_code)) return std::unexpected(refusal(BK::InvalidInput));
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The empty run columns are the condition that sets this apart from
    // finish_remote_message_task. If a run is bound just before this statement, no row matches and
    // the task stays with its run.
    auto n = (*conn)->execute(
        "UPDATE remote_task_queue SET state = 'failed', error_code = ?1, updated_at = ?2, terminal_at = ?2 "
        "WHERE id = ?3 AND binding_id = ?4 AND binding_revision = ?5 AND scope_snapshot_id = ?6 AND state = 'running' "
        "AND workbench_session_id IS NULL AND workbench_run_id IS NULL AND workbench_run_epoch IS NULL",
        std::string(error_code), core::now_rfc3339(), a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id);
    if (!n) return std::unexpected(db_failure(n.error()));
    if (*n != 1) return std::unexpected(refusal(BK::RevisionConflict));
    return load_remote_task(database, a.id);
}

BindingResult<std::optional<std::string>> load_remote_run_answer(const db::V5Database& database, const RemoteTask& a,
                                                                 const RunBinding& run,
                                                                 const RemoteScopeSnapshot& scope) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // The answer is reached through the task and not by taking the session's latest message: task,
    // completed run, epoch, assistant turn, and then the message that the turn names by its event
    // id. A later message in the same session, or one of another epoch, can therefore not be
    // returned as this task's answer.
    auto q = (*conn)->query(
        "SELECT msg.content, m.workspace_id, w.case_id, m.data_space_id, m.workbench_conversation_id, m.id "
        "FROM remote_task_queue t JOIN remote_transport_conversations m ON m.id = t.transport_conversation_mapping_id "
        "AND m.binding_id = t.binding_id AND m.binding_revision = t.binding_revision "
        "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
        "AND w.archived_at IS NULL "
        "JOIN agent_runs r ON r.id = t.workbench_run_id AND r.session_id = t.workbench_session_id "
        "AND r.data_space_id = m.data_space_id AND r.state = 'completed' "
        "JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = r.session_id AND e.run_epoch = t.workbench_run_epoch "
        "JOIN agent_assistant_turns at ON at.run_id = r.id AND at.session_id = r.session_id "
        "AND at.run_epoch = t.workbench_run_epoch "
        "JOIN agent_session_messages msg ON msg.session_id = r.session_id AND msg.run_epoch = t.workbench_run_epoch "
        "AND msg.event_id = at.assistant_message_event_id AND msg.role = 'assistant' "
        "WHERE t.id = ?1 AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.scope_snapshot_id = ?4 "
        "AND t.workbench_session_id = ?5 AND t.workbench_run_id = ?6 AND t.workbench_run_epoch = ?7",
        a.id, a.binding_id, a.binding_revision, a.scope_snapshot_id, run.session_id, run.run_id, run.run_epoch);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    // No final assistant message is not an error: the result then carries a null answer and the
    // task can still complete.
    if (!*row) return std::optional<std::string>();
    const std::string content = q->column_text(0);
    const std::string workspace_id = q->column_text(1);
    const std::optional<std::string> case_id = q->column_optional_text(2);
    // The workspace is read anew from the row and tested against the frozen scope again, because
    // the run took time and the answer leaves the desk from here.
    if (!remote_scope_allows_workspace(scope, workspace_id, case_id)) return std::unexpected(refusal(BK::ScopeViolation));
    std::vector<std::string> identifiers;
    // The internal ids that belong to this answer are collected so that the screening knows them.
    // A workspace without a case gives an empty string, which is left out. The screened text is
    // what the caller gets, not the stored content.
    for (std::string id : {a.binding_id, a.id, std::string(q->column_text(5)), workspace_id, case_id.value_or(""),
                           std::string(q->column_text(3)), std::string(q->column_text(4)), run.session_id, run.run_id})
        if (!id.empty()) identifiers.push_back(std::move(id));
    return screen_remote_outbound_text(content, identifiers);
}

}  // namespace qm::feishu_bot
