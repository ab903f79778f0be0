/*
 * Turns a chat message into a queued task, and keeps the ties between chats and workbench
 * conversations. reserve_governed_event first reads the grant, the scope and the chat's tie on
 * pooled connections, then opens an immediate transaction and works on that one connection alone.
 * Under the write lock it looks the event up in the ledger, checks the grant again, has
 * type_command bind the parsed text to current rows, and writes ledger, tie, task and first card
 * together, so a refusal before the commit leaves none of them. An event already reserved gets its
 * stored task and card back. tie_question_chat makes or renews a tie without queueing a task.
 */
#include "channels/feishu_bot/governed_reservation.h"

#include <chrono>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/chat_command.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"
#include "channels/feishu_bot/task_card.h"
#include "workspace/workbench/conversations.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

// Keeps the database's own text under the Database kind, so a caller can tell a failed read or
// write from a refusal, which carries its kind and an empty text.
RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
std::unexpected<RemoteBridgeError> refuse(BK kind) { return std::unexpected(RemoteBridgeError{kind, {}}); }

// task_of reads these columns by position, so a column added, dropped or moved here must change
// there too. The text ends with a space because callers append their WHERE clause directly.
constexpr std::string_view kTaskColumns =
    "SELECT id, binding_id, binding_revision, scope_snapshot_id, transport_conversation_mapping_id, event_id, "
    "task_kind, payload_hash, command_payload_json, approval_state, state, attempt_count, workbench_session_id, "
    "workbench_run_id, workbench_run_epoch, result_json, error_code, deadline_at, created_at, started_at FROM remote_task_queue ";

// Reads the row the statement stands on, so it may be called only after a step that returned true.
// The indexes follow the order of kTaskColumns.
RemoteTask task_of(const db::Statement& s) {
    RemoteTask t;
    t.id = s.column_text(0);
    t.binding_id = s.column_text(1);
    t.binding_revision = s.column_int64(2);
    t.scope_snapshot_id = s.column_text(3);
    t.mapping_id = s.column_text(4);
    t.event_id = s.column_text(5);
    t.task_kind = s.column_text(6);
    t.payload_hash = s.column_text(7);
    // A NULL payload becomes an empty string here and can't be told from a stored empty one; the
    // nullable columns further down stay optional.
    t.command_payload_json = s.column_optional_text(8).value_or("");
    t.approval_state = s.column_text(9);
    t.state = s.column_text(10);
    t.attempt_count = s.column_int64(11);
    t.workbench_session_id = s.column_optional_text(12);
    t.workbench_run_id = s.column_optional_text(13);
    t.workbench_run_epoch = s.column_optional_int64(14);
    t.result_json = s.column_optional_text(15);
    t.error_code = s.column_optional_text(16);
    t.deadline_at = s.column_optional_text(17);
    t.created_at = s.column_text(18);
    t.started_at = s.column_optional_text(19);
    return t;
}

// Takes a pooled connection of its own, so reserve_governed_event calls it only once its write
// transaction has been dropped. An id without a row gives NotFound rather than an empty delivery.
BindingResult<FeishuDeliveryRow> load_delivery(const db::V5Database& database, std::string_view id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto q = (*conn)->query(
        "SELECT id, binding_id, binding_revision, delivery_kind, idempotency_key, payload, payload_hash, state, "
        "attempt_count, last_error_code, transport_receipt, remote_task_id FROM feishu_delivery_outbox WHERE id = ?1",
        std::string(id));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(db_failure(step.error()));
    if (!*step) return refuse(BK::NotFound);
    FeishuDeliveryRow r;
    r.id = q->column_text(0);
    r.binding_id = q->column_text(1);
    r.binding_revision = q->column_int64(2);
    r.delivery_kind = q->column_text(3);
    r.idempotency_key = q->column_text(4);
    // The payload is read as bytes and copied into the row, which outlives the statement it came
    // from.
    const auto bytes = q->column_blob(5);
    r.payload.assign(bytes.begin(), bytes.end());
    r.payload_hash = q->column_text(6);
    r.state = q->column_text(7);
    r.attempt_count = q->column_int64(8);
    r.last_error_code = q->column_optional_text(9);
    r.transport_receipt = q->column_optional_text(10);
    r.remote_task_id = q->column_optional_text(11);
    return r;
}

// The chat's tie when its workspace is still a live user workspace.
BindingResult<bool> chat_is_mapped(const db::V5Database& database, const RemoteChannelBinding& binding,
                                   std::string_view chat) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto q = (*conn)->query(
        "SELECT 1 FROM remote_transport_conversations m JOIN workbench_workspaces w ON w.id = m.workspace_id "
        "AND w.data_space_id = m.data_space_id WHERE m.binding_id = ?1 AND m.binding_revision = ?2 "
        "AND m.transport = 'feishu' AND m.transport_conversation_id = ?3 AND w.archived_at IS NULL "
        "AND w.workspace_purpose = 'user'",
        binding.id, binding.binding_revision, std::string(chat));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(db_failure(step.error()));
    // A row means the chat is tied. The answer only steers how the text is parsed: type_command
    // reads the tie again under the write lock, so a tie made or lost in between is noticed there.
    return *step;
}

// What a tied chat leads to at this moment: its mapping row, workspace, conversation and the
// session attached last. type_command takes its scope checks and expected numbers from it.
struct ConversationContext {
    std::string mapping_id;
    std::string workspace_id;
    // Becomes the expected revision of a CreateDocument command.
    std::int64_t workspace_revision = 0;
    std::optional<std::string> case_id;
    std::string workbench_conversation_id;
    // Either 'active' or 'paused', since the query lets no other state through. Kinds that start a
    // new run ask for 'active' themselves.
    std::string session_state;
    // One more than the highest epoch of the session: 1 when it has no run yet, because the
    // missing maximum counts as 0, and 4 when the latest run has epoch 3.
    std::int64_t next_run_epoch = 1;
};

// Follows the chat to its mapping, workspace, conversation and latest session in one query. A
// break anywhere, such as an archived workspace, a conversation of another purpose or a closed
// session, yields no row and so ReferenceInvalid, without saying which link failed.
BindingResult<ConversationContext> read_conversation_context(db::Connection& txn, const RemoteChannelBinding& binding,
                                                             std::string_view chat) {
    // LIMIT 2 is enough to tell one match from several without reading further rows.
    auto q = txn.query(
        "SELECT m.id, m.workspace_id, w.revision, w.case_id, m.workbench_conversation_id, s.state, "
        "COALESCE((SELECT MAX(e.run_epoch) FROM agent_run_epochs e WHERE e.session_id = s.id), 0) + 1 "
        "FROM remote_transport_conversations m "
        "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = m.data_space_id "
        "JOIN workbench_conversations c ON c.id = m.workbench_conversation_id AND c.data_space_id = m.data_space_id "
        "JOIN workbench_conversation_sessions cs ON cs.conversation_id = c.id AND cs.attach_order = "
        "  (SELECT MAX(x.attach_order) FROM workbench_conversation_sessions x WHERE x.conversation_id = c.id) "
        "JOIN agent_sessions s ON s.id = cs.session_id AND s.conversation_id = c.id AND s.data_space_id = m.data_space_id "
        "WHERE m.binding_id = ?1 AND m.binding_revision = ?2 AND m.data_space_id = ?3 AND m.transport = 'feishu' "
        "AND m.transport_conversation_id = ?4 AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
        "AND c.purpose = 'system' AND c.archived_at IS NULL AND s.state IN ('active', 'paused') LIMIT 2",
        binding.id, binding.binding_revision, binding.data_space_id, std::string(chat));
    if (!q) return std::unexpected(db_failure(q.error()));
    std::optional<ConversationContext> found;
    for (;;) {
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (!*step) break;
        // A second row means the chat leads to more than one session, for example two that share
        // the highest attach_order. Neither is picked, since the task could then run in the wrong
        // one.
        if (found) return refuse(BK::ReferenceInvalid);
        found = ConversationContext{q->column_text(0), q->column_text(1), q->column_int64(2),
                                    q->column_optional_text(3), q->column_text(4), q->column_text(5),
                                    q->column_int64(6)};
    }
    if (!found) return refuse(BK::ReferenceInvalid);
    return *found;
}

// The grant, once more inside the transaction, as one existence test.
BindingResult<void> recheck_grant(db::Connection& txn, const RemoteChannelBinding& binding,
                                  const RemoteScopeSnapshot& snapshot, std::string_view sender,
                                  std::string_view capability, std::string_view now) {
    // The grant and its snapshot must end at the same instant and that instant must lie after now;
    // an end equal to now is already too late. julianday compares them as times, not as texts. The
    // snapshot must list both 'task.queue' and the capability of the kind, and blank provenance
    // counts as missing.
    auto q = txn.query(
        "SELECT 1 FROM remote_channel_bindings b "
        "JOIN remote_governed_write_grants g ON g.binding_id = b.id AND g.binding_revision = b.binding_revision "
        "JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id AND s.binding_id = b.id "
        "  AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id "
        "WHERE b.id = ?1 AND b.binding_revision = ?2 AND b.transport = 'feishu' AND b.user_id = ?3 "
        "AND b.state = 'active' AND g.scope_snapshot_id = ?4 AND g.enabled = 1 "
        "AND julianday(g.expires_at) > julianday(?5) AND s.scope_kind = 'selected' "
        "AND julianday(s.expires_at) = julianday(g.expires_at) AND julianday(s.expires_at) > julianday(?5) "
        "AND length(trim(COALESCE(s.provider_provenance, ''))) > 0 "
        "AND length(trim(COALESCE(s.model_provenance, ''))) > 0 "
        "AND length(trim(COALESCE(s.runtime_provenance, ''))) > 0 "
        "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
        "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = ?6)",
        binding.id, binding.binding_revision, std::string(sender), snapshot.snapshot_id, std::string(now),
        std::string(capability));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(db_failure(step.error()));
    // One code for each miss: the query can't tell a revoked grant from an expired one or from a
    // missing capability.
    if (!*step) return refuse(BK::BindingInactive);
    return {};
}

// One more than the latest task of the mapping when the clock has not moved
// past it, so the tasks of one chat keep their order.
BindingResult<std::string> next_created_at(db::Connection& txn, std::string_view mapping_id, core::SystemTime now) {
    // The rows are parsed and compared as times instead of taking MAX of the column, because RFC
    // 3339 texts with different fraction digits or offsets don't sort by instant.
    auto q = txn.query("SELECT created_at FROM remote_task_queue WHERE transport_conversation_mapping_id = ?1",
                       std::string(mapping_id));
    if (!q) return std::unexpected(db_failure(q.error()));
    std::optional<core::SystemTime> latest;
    for (;;) {
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (!*step) break;
        const auto t = core::parse_rfc3339(q->column_text(0));
        // With one unreadable time the latest task isn't known, so the order can't be kept and the
        // reservation is refused.
        if (!t) return refuse(BK::RevisionConflict);
        if (!latest || *t > *latest) latest = *t;
    }
    core::SystemTime chosen = now;
    // Equal counts as not moved past. With a latest task at 10:00:00.000000005 and the clock at
    // that same instant or earlier, the new task gets 10:00:00.000000006. At the largest time the
    // addition would overflow, so that case is refused first.
    if (latest && !(*latest < now)) {
        if (*latest == core::SystemTime::max()) return refuse(BK::RevisionConflict);
        chosen = *latest + std::chrono::nanoseconds(1);
    }
    // Written with nanosecond digits; fewer would drop the single nanosecond added above and make
    // two tasks look equally old.
    return core::format_rfc3339(chosen, core::Rfc3339Digits::Nanos, true);
}

// A command ready to be stored, with the place it belongs to. Exactly one of mapping_id and
// workspace_id is filled: CreateConversation gives the workspace, the other kinds give the
// mapping.
struct Typed {
    // The number in its fourth place depends on the kind: the workspace revision for
    // CreateConversation and CreateDocument, the next run epoch for a message, a continuation or a
    // skill, the referenced run's epoch for run commands and ViewFinalResult, the document
    // revision for SaveDocumentVersion, and 0 for ViewDocumentVersion.
    RemoteTaskCommand command;
    std::optional<std::string> mapping_id;  // set unless a new tie is still to be made
    std::string workspace_id;               // the workspace a new tie goes into
};

// Every read here runs on the reservation's own connection: a second pooled
// connection taken under its write lock would wait on the workers that hold
// the others while they wait on that lock.
BindingResult<Typed> type_command(db::Connection& txn, const RemoteChannelBinding& binding,
                                  const RemoteScopeSnapshot& snapshot, const GovernedMessage& m,
                                  const ChatCommand& chat, const core::Clock& clock) {
    using K = RemoteTaskKind;
    // Handled before read_conversation_context, which refuses a chat without a tie; here the
    // missing tie is the condition for going on.
    if (chat.kind == K::CreateConversation) {
        auto resolved = resolve_remote_opaque_reference(txn, binding, snapshot, chat.reference, clock);
        if (!resolved) return std::unexpected(resolved.error());
        // A reference that resolves may still name something else, such as a run or a document,
        // whose id must not be looked up as a workspace.
        if (resolved->entity_kind != "workspace") return refuse(BK::ReferenceInvalid);
        auto w = txn.query(
            "SELECT revision, case_id FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 "
            "AND archived_at IS NULL AND workspace_purpose = 'user'",
            resolved->entity_id, binding.data_space_id);
        if (!w) return std::unexpected(db_failure(w.error()));
        auto found = w->step();
        if (!found) return std::unexpected(db_failure(found.error()));
        if (!*found) return refuse(BK::ReferenceInvalid);
        const auto revision = w->column_int64(0);
        const auto case_id = w->column_optional_text(1);
        // Checked with the case the workspace belongs to now, as just read from its row, not with
        // anything the reference recorded.
        if (!remote_scope_allows_workspace(snapshot, resolved->entity_id, case_id)) return refuse(BK::ScopeViolation);
        // Looks for a tie of this binding revision whatever state its workspace is in, so a chat
        // tied to an archived workspace is refused here as well. tie_question_chat is the path
        // that points such a tie elsewhere.
        auto tied = txn.query(
            "SELECT 1 FROM remote_transport_conversations WHERE binding_id = ?1 AND binding_revision = ?2 "
            "AND transport = 'feishu' AND transport_conversation_id = ?3",
            binding.id, binding.binding_revision, m.transport_conversation_id);
        if (!tied) return std::unexpected(db_failure(tied.error()));
        auto any = tied->step();
        if (!any) return std::unexpected(db_failure(any.error()));
        if (*any) return refuse(BK::ScopeViolation);
        // The text slot carries the chat's id, and the mapping stays unset so that the caller
        // creates conversation and tie in the same transaction.
        return Typed{{K::CreateConversation, m.event_id, chat.reference, revision, m.transport_conversation_id, {}},
                     std::nullopt,
                     resolved->entity_id};
    }

    // From here on each kind needs a tied chat, and the context read now is what references are
    // compared with.
    auto context = read_conversation_context(txn, binding, m.transport_conversation_id);
    if (!context) return std::unexpected(context.error());
    // The tie alone isn't enough: the workspace must still lie within the snapshot's scope. An
    // epoch below 1 could only come from negative stored epochs and is never put into a command.
    if (!remote_scope_allows_workspace(snapshot, context->workspace_id, context->case_id) || context->next_run_epoch < 1)
        return refuse(BK::ScopeViolation);

    if (chat.kind == K::SendMessage) {
        // A paused session passes read_conversation_context so that run commands can reach it, but
        // a new message needs one that takes a run.
        if (context->session_state != "active") return refuse(BK::ConversationBusy);
        // A plain message waits for nothing: if the chat has one task queued or running, it is
        // refused as busy instead of being lined up behind it.
        auto open = txn.query(
            "SELECT COUNT(*) FROM remote_task_queue WHERE transport_conversation_mapping_id = ?1 "
            "AND state IN ('running', 'queued')",
            context->mapping_id);
        if (!open) return std::unexpected(db_failure(open.error()));
        // COUNT returns one row even when nothing matches, so only a failed step has to be
        // handled, not a missing row.
        auto counted = open->step();
        if (!counted) return std::unexpected(db_failure(counted.error()));
        if (open->column_int64(0) != 0) return refuse(BK::ConversationBusy);
        // case_id is written as an explicit null when the workspace has no case, so the locator
        // has the same keys either way.
        const core::Json locator{{"workspace_id", context->workspace_id},
                                 {"case_id", context->case_id ? core::Json(*context->case_id) : core::Json(nullptr)},
                                 {"transport_conversation_id", m.transport_conversation_id},
                                 {"workbench_conversation_id", context->workbench_conversation_id}};
        // Plain text brings no reference, so one is issued for the chat's own conversation. It is
        // written in the caller's transaction and disappears with it if a later step refuses.
        auto ref = issue_remote_opaque_reference_in_transaction(txn, binding, snapshot.snapshot_id, "conversation",
                                                                context->mapping_id, locator, clock);
        if (!ref) return std::unexpected(ref.error());
        return Typed{{K::SendMessage, m.event_id, *ref, context->next_run_epoch, chat.text, {}}, context->mapping_id, {}};
    }
    if (chat.kind == K::ContinueConversation || chat.kind == K::RunGovernedSkill) {
        // The chat's own conversation, while its session takes a new run; a
        // skill only as the desktop granted it.
        if (context->session_state != "active") return refuse(BK::ConversationBusy);
        auto resolved = resolve_remote_opaque_reference(txn, binding, snapshot, chat.reference, clock);
        if (!resolved) return std::unexpected(resolved.error());
        // The reference must be a conversation and must be this chat's mapping. One that resolves
        // but belongs to another chat is a scope violation, so a reference copied between chats
        // doesn't carry over.
        if (resolved->entity_kind != "conversation") return refuse(BK::ReferenceInvalid);
        if (resolved->entity_id != context->mapping_id) return refuse(BK::ScopeViolation);
        if (chat.kind == K::RunGovernedSkill) {
            // Read again on the transaction's connection, because the snapshot in hand was loaded
            // before the write lock. If the active grant now rests on another snapshot or binding
            // revision, the skill can't be judged by the old one.
            auto active = load_active_write_grant(txn, binding.id);
            if (!active) return std::unexpected(active.error());
            if (active->scope_snapshot_id != snapshot.snapshot_id || active->binding_revision != binding.binding_revision)
                return refuse(BK::ScopeViolation);
            // Only success matters here; the loaded grant isn't used further. chat.text is the key
            // the skill must be granted under, and it goes unchanged into the command.
            auto skill = load_scope_skill_grant(txn, binding.id, binding.binding_revision, snapshot.snapshot_id,
                                                chat.text);
            if (!skill) return std::unexpected(skill.error());
        }
        return Typed{{chat.kind, m.event_id, chat.reference, context->next_run_epoch, chat.text, {}},
                     context->mapping_id,
                     {}};
    }
    // These act on an existing run, so the reference must name a run and the epoch comes from its
    // locator, not from next_run_epoch.
    if (chat.kind == K::QueryRunProgress || chat.kind == K::PauseRun || chat.kind == K::ResumeRun ||
        chat.kind == K::SteerRun || chat.kind == K::CancelRun) {
        auto resolved = resolve_remote_opaque_reference(txn, binding, snapshot, chat.reference, clock);
        if (!resolved) return std::unexpected(resolved.error());
        const auto& locator = resolved->locator;
        // A locator that isn't an object, or whose run_epoch is missing or not an integer, gives
        // 0, which the epoch test below refuses.
        const auto epoch = locator.is_object() && locator.contains("run_epoch") && locator["run_epoch"].is_number_integer()
                               ? locator["run_epoch"].get<std::int64_t>()
                               : 0;
        // The order of the tests matters: an epoch of 1 or more already shows that the locator is
        // an object, so the mapping id is looked up only where it can exist, and it is known to be
        // a string before it is read as one.
        if (resolved->entity_kind != "run" || epoch < 1 || !locator.contains("conversation_mapping_id") ||
            !locator["conversation_mapping_id"].is_string())
            return refuse(BK::ReferenceInvalid);
        // A run started from another chat is refused even though its reference resolves.
        if (locator["conversation_mapping_id"].get<std::string>() != context->mapping_id)
            return refuse(BK::ScopeViolation);
        // The reference must name the latest run of the chat's current session.
        auto latest = txn.query(
            "SELECT 1 FROM agent_run_epochs e JOIN workbench_conversation_sessions cs ON cs.session_id = e.session_id "
            "AND cs.conversation_id = ?1 WHERE e.run_id = ?2 AND e.run_epoch = ?3 AND e.run_epoch = "
            "(SELECT MAX(x.run_epoch) FROM agent_run_epochs x WHERE x.session_id = e.session_id) "
            "AND cs.attach_order = (SELECT MAX(y.attach_order) FROM workbench_conversation_sessions y "
            "WHERE y.conversation_id = cs.conversation_id)",
            context->workbench_conversation_id, resolved->entity_id, epoch);
        if (!latest) return std::unexpected(db_failure(latest.error()));
        auto found = latest->step();
        if (!found) return std::unexpected(db_failure(found.error()));
        // An outdated reference ends here: in a session whose latest epoch is 3, one to epoch 2
        // finds no row, so an old card can't pause or cancel a newer run. The same happens when a
        // newer session has been attached to the conversation.
        if (!*found) return refuse(BK::ScopeViolation);
        // Only SteerRun carries text; for the other kinds it is dropped so that it doesn't enter
        // the payload.
        return Typed{{chat.kind, m.event_id, chat.reference, epoch, chat.kind == K::SteerRun ? chat.text : "", {}},
                     context->mapping_id,
                     {}};
    }
    // Makes the same reference checks as the run commands but not the latest-run test, so the
    // result of an earlier run of this chat can still be asked for.
    if (chat.kind == K::ViewFinalResult) {
        auto resolved = resolve_remote_opaque_reference(txn, binding, snapshot, chat.reference, clock);
        if (!resolved) return std::unexpected(resolved.error());
        const auto& locator = resolved->locator;
        const auto epoch = locator.is_object() && locator.contains("run_epoch") && locator["run_epoch"].is_number_integer()
                               ? locator["run_epoch"].get<std::int64_t>()
                               : 0;
        if (resolved->entity_kind != "run" || epoch < 1 || !locator.contains("conversation_mapping_id") ||
            !locator["conversation_mapping_id"].is_string())
            return refuse(BK::ReferenceInvalid);
        if (locator["conversation_mapping_id"].get<std::string>() != context->mapping_id) return refuse(BK::ScopeViolation);
        return Typed{{chat.kind, m.event_id, chat.reference, epoch, "", {}}, context->mapping_id, {}};
    }
    // The three document kinds must stay in the workspace the chat is tied to; they differ in what
    // the reference names and in the revision they expect.
    if (chat.kind == K::CreateDocument || chat.kind == K::SaveDocumentVersion || chat.kind == K::ViewDocumentVersion) {
        auto resolved = resolve_remote_opaque_reference(txn, binding, snapshot, chat.reference, clock);
        if (!resolved) return std::unexpected(resolved.error());
        const auto& locator = resolved->locator;
        // Stays 0 for ViewDocumentVersion, which reads a fixed version and has no revision to
        // compare.
        std::int64_t expected = 0;
        if (chat.kind == K::CreateDocument) {
            // The reference names the workspace itself, so its id is compared directly instead of
            // through a locator.
            if (resolved->entity_kind != "workspace" || resolved->entity_id != context->workspace_id)
                return refuse(BK::ScopeViolation);
            expected = context->workspace_revision;
        } else {
            if (!locator.is_object() || !locator.contains("workspace_id") || !locator["workspace_id"].is_string())
                return refuse(BK::ReferenceInvalid);
            const bool document = chat.kind == K::SaveDocumentVersion;
            // A save needs the document, a view needs one version of it; the two references aren't
            // interchangeable.
            if (resolved->entity_kind != (document ? "document" : "document_version")) return refuse(BK::ReferenceInvalid);
            // Compares the workspace recorded in the reference with the chat's own. For a save,
            // the query below also checks where the document lies now.
            if (locator["workspace_id"].get<std::string>() != context->workspace_id) return refuse(BK::ScopeViolation);
            if (document) {
                // The save is made against the document's revision as it stands now.
                auto d = txn.query(
                    "SELECT revision FROM workbench_documents WHERE id = ?1 AND data_space_id = ?2 AND "
                    "workspace_id = ?3 AND archived_at IS NULL",
                    resolved->entity_id, binding.data_space_id, context->workspace_id);
                if (!d) return std::unexpected(db_failure(d.error()));
                auto found = d->step();
                if (!found) return std::unexpected(db_failure(found.error()));
                // No row means the document was archived or is no longer in this workspace, so
                // there is no revision to save against.
                if (!*found) return refuse(BK::ReferenceInvalid);
                expected = d->column_int64(0);
            }
        }
        return Typed{{chat.kind, m.event_id, chat.reference, expected, chat.text, {}}, context->mapping_id, {}};
    }
    // The other kinds are admitted by the steps that run them.
    return refuse(BK::NotImplementedInThisPhase);
}

}  // namespace

// Reads on a pooled connection of its own, outside any transaction the caller has open.
// reserve_governed_event therefore calls it only after its own has been rolled back or committed.
// An unknown id gives NotFound.
BindingResult<RemoteTask> load_remote_task(const db::V5Database& database, std::string_view task_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto q = (*conn)->query(std::string(kTaskColumns) + "WHERE id = ?1", std::string(task_id));
    if (!q) return std::unexpected(db_failure(q.error()));
    auto step = q->step();
    if (!step) return std::unexpected(db_failure(step.error()));
    if (!*step) return refuse(BK::NotFound);
    return task_of(*q);
}

// Fingerprint of a message as it came in, kept in the ledger to tell a repeat from a different
// message under the same event id. The keys are written by hand in a fixed order, because another
// order or name would give another digest and turn repeats of stored events into conflicts. Each
// value is JSON-encoded, so a quote in the text can't pass for the end of a field. The text is
// trimmed first: " hi " and "hi" give the same digest.
std::string message_ingress_digest(const GovernedMessage& m) {
    std::string text;
    text += "{\"transport\":\"feishu\",\"binding_id\":" + core::to_json_text(core::Json(m.binding_id));
    text += ",\"event_id\":" + core::to_json_text(core::Json(m.event_id));
    text += ",\"transport_conversation_id\":" + core::to_json_text(core::Json(m.transport_conversation_id));
    text += ",\"receive_id\":" + core::to_json_text(core::Json(m.sender_id));
    text += ",\"text\":" + core::to_json_text(core::Json(std::string(core::trim_unicode_whitespace(m.text)))) + "}";
    return core::sha256_hex(text);
}

// Maps the stored name of a task kind to the capability the snapshot must list besides
// 'task.queue'. A name not listed here falls through to "run.control", so a new kind that needs
// another capability must be added above that line.
std::string_view required_capability(std::string_view kind) {
    if (kind == "create_conversation") return "conversation.map";
    if (kind == "continue_conversation" || kind == "send_message") return "conversation.message";
    if (kind == "run_governed_skill") return "skill.run";
    if (kind == "create_document" || kind == "save_document_version") return "document.write";
    if (kind == "view_document_version" || kind == "view_final_result") return "document.read";
    if (kind == "query_run_progress") return "run.progress";
    if (kind == "answer_ask_user") return "ask_user.answer";
    if (kind == "approve_restricted_action") return "restricted.approve";
    return "run.control";
}

// Ties a chat to the mobile assistant workspace, creating a conversation there. Success doesn't
// mean that a tie was made: another sender, no such workspace, or one outside the scope also
// return normally with nothing written. Failures are kept for a missing grant or scope and for the
// database.
BindingResult<void> tie_question_chat(const db::V5Database& database, std::string_view binding_id,
                                      std::string_view chat, std::string_view sender) {
    auto grant = load_active_write_grant(database, binding_id);
    if (!grant) return std::unexpected(grant.error());
    auto scope = load_active_remote_scope(database, grant->binding_id, grant->binding_revision,
                                          grant->scope_snapshot_id, "conversation.map");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    if (binding.transport != "feishu" || binding.state != "active" || binding.user_id != sender) return {};
    auto workspace = find_mobile_assistant_workspace(database, snapshot.data_space_id);
    if (!workspace) return std::unexpected(workspace.error());
    // The workspace is tested without a case, so the scope has to allow it as one that belongs to
    // none.
    if (!*workspace || !remote_scope_allows_workspace(snapshot, **workspace, std::nullopt)) return {};

    // Immediate, so the write lock is held before the tie is read; otherwise two calls for one
    // chat could both find none and both insert. The pooled reads above are finished by then.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto& c = txn->conn();
    std::optional<std::pair<std::string, bool>> tie;  // id, workspace still live
    {
        // Finds the tie even when its workspace is archived and reports that separately, because
        // such a tie is to be renewed, not doubled. The braces end the statement before the writes
        // below.
        auto q = c.query(
            "SELECT m.id, EXISTS (SELECT 1 FROM workbench_workspaces w WHERE w.id = m.workspace_id "
            "AND w.data_space_id = m.data_space_id AND w.archived_at IS NULL AND w.workspace_purpose = 'user') "
            "FROM remote_transport_conversations m WHERE m.binding_id = ?1 AND m.binding_revision = ?2 "
            "AND m.transport = 'feishu' AND m.transport_conversation_id = ?3",
            binding.id, binding.binding_revision, std::string(chat));
        if (!q) return std::unexpected(db_failure(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (*step) tie = std::pair{q->column_text(0), q->column_int64(1) != 0};
    }
    if (tie && tie->second) return {};  // rolled back: nothing to change
    // Reached with no tie or with one whose workspace is no longer live; either way a new
    // conversation is needed, and it shares the transaction with the row that points to it.
    auto conversation = workbench::create_remote_workbench_conversation(c, binding.data_space_id, **workspace);
    if (!conversation) return std::unexpected(conversation.error());
    const std::string now = core::now_rfc3339();
    // An existing tie is moved in place and keeps its id, which queued tasks hold as their mapping
    // id. A second insert would leave the chat with two ties.
    auto written = tie ? c.execute("UPDATE remote_transport_conversations SET workspace_id = ?1, "
                                   "workbench_conversation_id = ?2, updated_at = ?3 WHERE id = ?4 AND binding_id = ?5 "
                                   "AND binding_revision = ?6",
                                   **workspace, *conversation, now, tie->first, binding.id, binding.binding_revision)
                       : c.execute("INSERT INTO remote_transport_conversations (id, binding_id, binding_revision, "
                                   "data_space_id, transport, transport_conversation_id, workspace_id, "
                                   "workbench_conversation_id, created_at, updated_at) "
                                   "VALUES (?1, ?2, ?3, ?4, 'feishu', ?5, ?6, ?7, ?8, ?8)",
                                   core::new_uuid_v4(), binding.id, binding.binding_revision, binding.data_space_id,
                                   std::string(chat), **workspace, *conversation, now);
    if (!written) return std::unexpected(db_failure(written.error()));
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    return {};
}

// Gives back the task and its first card, whether made now or by an earlier delivery of the same
// event. Returning early drops the open transaction, so a refused message leaves no ledger row
// that would block a later attempt.
BindingResult<GovernedReservation> reserve_governed_event(const db::V5Database& database, const GovernedMessage& m,
                                                          const core::Clock& clock) {
    // The limits are inclusive: an event id of length 256 passes, one of 257 is refused. The text
    // isn't tested here; parse_chat_command decides whether it makes a command.
    if (m.event_id.size() > 256 || core::is_blank(m.event_id) || m.transport_conversation_id.size() > 512 ||
        core::is_blank(m.transport_conversation_id) || m.sender_id.size() > 256 || core::is_blank(m.sender_id))
        return refuse(BK::InvalidInput);
    const std::string text(core::trim_unicode_whitespace(m.text));

    auto grant = load_active_write_grant(database, m.binding_id);
    if (!grant) return std::unexpected(grant.error());
    // The scope is loaded twice because the kind, and with it the second capability, is known only
    // after parsing. 'task.queue' is needed for each kind, so it is asked for first.
    auto queue_scope = load_active_remote_scope(database, grant->binding_id, grant->binding_revision,
                                                grant->scope_snapshot_id, "task.queue");
    if (!queue_scope) return std::unexpected(queue_scope.error());
    const RemoteChannelBinding binding = queue_scope->first;
    // The sender must be the user the binding belongs to. Testing this before parsing means that
    // another member of the chat gets the same refusal whatever the text says.
    if (binding.transport != "feishu" || binding.state != "active" || binding.user_id != m.sender_id)
        return refuse(BK::BindingInactive);

    // Needed before parsing, since the same text can be read differently in a tied and an untied
    // chat.
    auto mapped = chat_is_mapped(database, binding, m.transport_conversation_id);
    if (!mapped) return std::unexpected(mapped.error());
    auto chat = parse_chat_command(text, *mapped);
    if (!chat) return refuse(BK::InvalidInput);
    const std::string_view capability = required_capability(task_kind(chat->kind));
    // Same grant and snapshot as above, now for the capability of the parsed kind. This snapshot
    // is the one the command is typed against and the task is stored with.
    auto scope = load_active_remote_scope(database, grant->binding_id, grant->binding_revision,
                                          grant->scope_snapshot_id, capability);
    if (!scope) return std::unexpected(scope.error());
    const RemoteScopeSnapshot& snapshot = scope->second;
    const std::string ingress = message_ingress_digest(m);

    auto opened = db::begin_immediate_transaction(database);
    if (!opened) return std::unexpected(db_failure(opened.error()));
    // Held in an optional so that the path for a repeated event can end the transaction early,
    // before it takes pooled connections.
    std::optional<db::WriteTxn> txn(std::move(*opened));
    auto& c = txn->conn();

    // The same event again: what it reserved, or a conflict.
    struct Prior {
        // True only if binding, binding revision and ingress digest all match and the event was
        // fully processed.
        bool same = false;
        std::optional<std::string> task_id, card_id;
    };
    std::optional<Prior> prior;
    {
        // Searched by event id alone, without the binding, so an event already taken under another
        // binding or revision is found and refused as a conflict.
        auto q = c.query(
            "SELECT binding_id, binding_revision, ingress_digest, remote_task_id, initial_delivery_id, state "
            "FROM remote_event_ledger WHERE transport = 'feishu' AND event_id = ?1",
            m.event_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto step = q->step();
        if (!step) return std::unexpected(db_failure(step.error()));
        if (*step)
            prior = Prior{q->column_text(0) == binding.id && q->column_int64(1) == binding.binding_revision &&
                              q->column_optional_text(2) == ingress && q->column_text(5) == "processed",
                          q->column_optional_text(3), q->column_optional_text(4)};
    }
    if (prior) {
        txn.reset();  // rolled back
        // The same event id with other text has another digest and lands here, as does a row
        // without a task or card to give back. Nothing is queued a second time.
        if (!prior->same || !prior->task_id || !prior->card_id) return refuse(BK::RevisionConflict);
        auto task = load_remote_task(database, *prior->task_id);
        if (!task) return std::unexpected(task.error());
        auto card = load_delivery(database, *prior->card_id);
        if (!card) return std::unexpected(card.error());
        return GovernedReservation{std::move(*task), std::move(*card)};
    }

    // Taken after the write lock is held, so a grant that ran out while waiting for the lock is
    // judged by the later time.
    const auto now = clock.now();
    const std::string now_text = core::now_rfc3339(clock);
    // The grant was first read before the lock and may have been revoked or replaced since; this
    // is the check the writes below rest on.
    if (auto checked = recheck_grant(c, binding, snapshot, m.sender_id, capability, now_text); !checked)
        return std::unexpected(checked.error());

    auto typed = type_command(c, binding, snapshot, m, *chat, clock);
    if (!typed) return std::unexpected(typed.error());
    // The typed command is validated as a whole before it is encoded, and the encoded text must be
    // valid UTF-8, so a malformed one is refused before the first insert.
    if (!validate_remote_task_command(typed->command)) return refuse(BK::InvalidInput);
    const std::string payload = encode_remote_task_command(typed->command);
    if (!core::is_valid_utf8(payload)) return refuse(BK::InvalidInput);
    // Hash of the exact payload text that is stored. The task keeps it as payload_hash and the
    // ledger as command_digest, so the two rows can be matched.
    const std::string digest = core::sha256_hex(payload);

    const std::string ledger_id = core::new_uuid_v4();
    // The claim comes first and is completed by the UPDATE at the end. Both lie in one
    // transaction, so a refusal in between takes the claim away again.
    if (auto claimed = c.execute(
            "INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, "
            "command_digest, ingress_digest, claimed_at) VALUES (?1, 'feishu', ?2, ?3, ?4, 'claimed', ?5, ?6, ?7)",
            ledger_id, m.event_id, binding.id, binding.binding_revision, digest, ingress, now_text);
        !claimed)
        return std::unexpected(db_failure(claimed.error()));

    std::string mapping_id;
    if (typed->mapping_id) {
        mapping_id = *typed->mapping_id;
    } else {
        // Only CreateConversation comes here. The conversation is made before the tie because the
        // tie's row stores its id.
        auto conversation = workbench::create_remote_workbench_conversation(c, binding.data_space_id, typed->workspace_id);
        if (!conversation) return std::unexpected(conversation.error());
        mapping_id = core::new_uuid_v4();
        if (auto tied = c.execute(
                "INSERT INTO remote_transport_conversations (id, binding_id, binding_revision, data_space_id, transport, "
                "transport_conversation_id, workspace_id, workbench_conversation_id, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, 'feishu', ?5, ?6, ?7, ?8, ?8)",
                mapping_id, binding.id, binding.binding_revision, binding.data_space_id, m.transport_conversation_id,
                typed->workspace_id, *conversation, now_text);
            !tied)
            return std::unexpected(db_failure(tied.error()));
    }

    // A tie made just now has no tasks, so the clock's time is used as it is; an older one may
    // push the time forward.
    auto created_at = next_created_at(c, mapping_id, now);
    if (!created_at) return std::unexpected(created_at.error());
    const std::string task_id = core::new_uuid_v4();
    // Queued with no approval to wait for. created_at and updated_at start out as the same value,
    // the one chosen to keep the chat's order.
    if (auto queued = c.execute(
            "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
            "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, "
            "approval_state, state, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'not_required', 'queued', ?10, ?10)",
            task_id, binding.id, binding.binding_revision, snapshot.snapshot_id, mapping_id, m.event_id,
            std::string(task_kind(typed->command)), digest, payload, *created_at);
        !queued)
        return std::unexpected(db_failure(queued.error()));

    const std::string card = task_card_payload(
        m.sender_id, std::nullopt, TaskCardModel{"queued", "已进入卷宗台任务队列", 0, "请求已持久化，等待本机执行", {}, {}});
    // The card is a row in the same transaction, so it can't announce a task that was rolled back.
    // Its key is built from binding and event: binding b1 and event e7 give
    // "feishu:b1:e7:governed:initial", the same for each delivery of that event.
    auto initial = enqueue_feishu_delivery(c, binding, "task_card_initial",
                                           "feishu:" + binding.id + ":" + m.event_id + ":governed:initial", card, task_id);
    if (!initial) return std::unexpected(initial.error());

    // Links the event to its task and card, which is what a repeat is answered from. The state and
    // both digests are tested again so that only the claim made above is completed.
    auto done = c.execute(
        "UPDATE remote_event_ledger SET state = 'processed', remote_task_id = ?1, initial_delivery_id = ?2, "
        "completed_at = ?3 WHERE id = ?4 AND state = 'claimed' AND command_digest = ?5 AND ingress_digest = ?6",
        task_id, initial->id, core::now_rfc3339(clock), ledger_id, digest, ingress);
    if (!done) return std::unexpected(db_failure(done.error()));
    // Anything but one changed row means the claim isn't as it was written; returning here rolls
    // back the task and card too.
    if (*done != 1) return refuse(BK::RevisionConflict);
    if (auto committed = txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));

    // Read back so that the caller gets the row as stored. An error from here on doesn't undo the
    // reservation: the task is committed, and the same event sent again is answered from the
    // ledger.
    auto task = load_remote_task(database, task_id);
    if (!task) return std::unexpected(task.error());
    return GovernedReservation{std::move(*task), std::move(*initial)};
}

}  // namespace qm::feishu_bot
