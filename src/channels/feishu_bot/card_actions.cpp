/*
 * Turns a press on a sent Feishu card into one queued remote task: an approval of a restricted
 * action or an answer to an open question. Both paths match the card's receipt to a binding,
 * encode and hash the command, look for an earlier record of the event, and check grant and scope
 * with plain reads. One write transaction then claims the event, runs a guarded insert that tests
 * the conditions again, reads the row back and marks the event processed. Task and ledger mark
 * commit together, so a repeated event returns its first task.
 */
#include "channels/feishu_bot/card_actions.h"

#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "models/agent_protocol/ask_question.h"
#include "channels/feishu_bot/ask_user_publication.h"
#include "channels/feishu_bot/ask_user_result.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/remote_task_command.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;

// The database's own text is kept in the error, whereas refuse() leaves the text empty and lets
// the kind alone tell the reason.
RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }
// Returning std::unexpected lets one helper serve functions with different result types, since it
// converts to whichever BindingResult the caller returns.
std::unexpected<RemoteBridgeError> refuse(BK kind) { return std::unexpected(RemoteBridgeError{kind, {}}); }

// The limit counts bytes, not characters. At three UTF-8 bytes each, 85 Chinese characters take
// 255 bytes and pass, while 86 take 258 and fail. Text made up of blanks alone is refused as well.
bool short_text(std::string_view s) { return !s.empty() && s.size() <= 256 && !core::is_blank(s); }

// The schema name is hashed into the ingress digest, so changing it makes presses recorded earlier
// stop matching as replays.
constexpr std::string_view kApprovalSchema = kRestrictedApprovalSchema;
// The same literal is written into the guarded insert and the read-back query below. All of them
// must agree, or verified_callback_task would not find the task an approval press made.
constexpr std::string_view kApprovalKind = "approve_restricted_action";

// What identifies a press when its event arrives again. The binding, event and digests are stored
// in the ledger row, while task_kind and command_json are compared with the task row, so a match
// needs both rows.
struct LedgerKey {
    std::string binding_id;
    std::int64_t binding_revision = 0;
    // command_digest is the SHA-256 of command_json, and ingress_digest covers that digest
    // together with the card, the sender and the tenant.
    std::string event_id, task_kind, command_digest, ingress_digest, command_json;
};

// The recorded callback task of a processed event, when the record names a
// task of this very command on the card it was pressed on.
BindingResult<std::optional<std::string>> verified_callback_task(db::Connection& c, const LedgerKey& k) {
    // The joins walk from the ledger row to the task it made (t), the card that was pressed (p)
    // and the task that card belongs to (o). One differing digest, revision, scope or conversation
    // mapping leaves no row, so reusing an event id with another command does not count as a
    // replay.
    auto q = c.query(
        "SELECT json_extract(l.result_json, '$.callback_task_id') FROM remote_event_ledger l "
        "JOIN remote_task_queue t ON t.id = json_extract(l.result_json, '$.callback_task_id') "
        "JOIN feishu_delivery_outbox p ON p.id = json_extract(l.result_json, '$.parent_delivery_id') "
        "JOIN remote_task_queue o ON o.id = p.remote_task_id "
        "WHERE l.transport = 'feishu' AND l.event_id = ?1 AND l.binding_id = ?2 AND l.binding_revision = ?3 "
        "AND l.command_digest = ?4 AND l.ingress_digest = ?5 AND l.state = 'processed' "
        "AND t.binding_id = ?2 AND t.binding_revision = ?3 AND t.event_id = ?1 AND t.task_kind = ?6 "
        "AND t.payload_hash = ?4 AND t.command_payload_json = ?7 "
        "AND p.delivery_kind = 'task_card_initial' AND p.binding_id = ?2 AND p.binding_revision = ?3 "
        "AND p.parent_delivery_id IS NULL AND p.state = 'sent' "
        "AND o.binding_id = ?2 AND o.binding_revision = ?3 AND o.scope_snapshot_id = t.scope_snapshot_id "
        "AND o.transport_conversation_mapping_id = t.transport_conversation_mapping_id",
        k.event_id, k.binding_id, k.binding_revision, k.command_digest, k.ingress_digest, k.task_kind, k.command_json);
    if (!q) return std::unexpected(db_failure(q.error()));
    auto row = q->step();
    if (!row) return std::unexpected(db_failure(row.error()));
    // No match is an empty result and not an error, because the callers read it differently: the
    // early lookup goes on with a new press, while claim_callback_event turns it into a conflict
    // if the event is already in the ledger.
    if (!*row) return std::optional<std::string>{};
    return q->column_optional_text(0);
}

// The early lookup runs without a write transaction, so an empty result does not yet prove the
// event is new. claim_callback_event asks again once the transaction is open.
BindingResult<std::optional<RemoteTask>> load_replayed_callback_task(const db::V5Database& database,
                                                                     const LedgerKey& k) {
    std::optional<std::string> id;
    {
        // The inner block ends the use of this connection before load_remote_task goes to the
        // database by itself. Only the id is carried out.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto found = verified_callback_task(**conn, k);
        if (!found) return std::unexpected(found.error());
        id = *found;
    }
    if (!id) return std::optional<RemoteTask>{};
    auto task = load_remote_task(database, *id);
    if (!task) return std::unexpected(task.error());
    return std::optional<RemoteTask>(std::move(*task));
}

// Exactly one member is set on success: ledger_id for an event claimed now, replayed_task for one
// recorded before.
struct Claim {
    std::optional<std::string> ledger_id;      // claimed
    std::optional<std::string> replayed_task;  // recorded before
};
// Must run inside the caller's write transaction. The lookup and the insert are separate
// statements, and the transaction is what keeps another writer from recording the same event
// between them.
BindingResult<Claim> claim_callback_event(db::Connection& c, const LedgerKey& k, const std::string& now) {
    {
        // The search uses transport and event id alone, without the binding. An event recorded for
        // another binding is therefore found too, and then fails the full comparison instead of
        // being claimed a second time.
        auto q = c.query("SELECT 1 FROM remote_event_ledger WHERE transport = 'feishu' AND event_id = ?1", k.event_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (*row) {
            // Assigning an error destroys the statement held in q, which ends this read before
            // verified_callback_task runs its own query on the same connection.
            q = std::unexpected(db::DbError{});
            auto recorded = verified_callback_task(c, k);
            if (!recorded) return std::unexpected(recorded.error());
            // The event is known, but not as this finished press. The command or ingress digest
            // may differ, or the row may still be in state 'claimed'. Nothing is inserted in that
            // case.
            if (!*recorded) return refuse(BK::RevisionConflict);
            return Claim{std::nullopt, *recorded};
        }
    }
    const std::string id = core::new_uuid_v4();
    // The row starts as 'claimed' and has no result yet. It stays uncommitted until
    // finish_card_press, which first moves it to 'processed', so both steps reach the database in
    // one commit.
    auto claimed = c.execute(
        "INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, "
        "command_digest, ingress_digest, claimed_at) VALUES (?1, 'feishu', ?2, ?3, ?4, 'claimed', ?5, ?6, ?7)",
        id, k.event_id, k.binding_id, k.binding_revision, k.command_digest, k.ingress_digest, now);
    if (!claimed) return std::unexpected(db_failure(claimed.error()));
    return Claim{id, std::nullopt};
}

// A press's write transaction with its event claimed in the ledger; an
// event recorded before comes back as the task it made instead.
struct ClaimedPress {
    // Empty for a replay, and emptied again after the commit. Code that uses the connection has to
    // check replayed first, as both reserve functions do.
    std::optional<db::WriteTxn> txn;  // open while the press is new
    // One timestamp serves the claim, the expiry tests in the guarded insert, the new task's
    // created_at and updated_at, and the ledger's completion time.
    std::string ledger_id, now;
    std::optional<RemoteTask> replayed;
};
BindingResult<ClaimedPress> claim_card_press(const db::V5Database& database, const LedgerKey& k,
                                             const core::Clock& clock) {
    // An immediate transaction takes SQLite's write lock at the start. Two deliveries of one event
    // are thus handled one after the other, and the second sees what the first committed.
    auto opened = db::begin_immediate_transaction(database);
    if (!opened) return std::unexpected(db_failure(opened.error()));
    ClaimedPress press;
    press.txn.emplace(std::move(*opened));
    // The clock is read after the transaction has been opened, so time spent waiting for the lock
    // counts against the expiry of grants, references and deadlines.
    press.now = core::now_rfc3339(clock);
    auto claim = claim_callback_event(press.txn->conn(), k, press.now);
    if (!claim) return std::unexpected(claim.error());
    if (claim->replayed_task) {
        // A replay writes nothing, so the transaction is given up before load_remote_task turns to
        // the database by itself. The returned press then has no transaction and an empty
        // ledger_id.
        press.txn.reset();
        auto task = load_remote_task(database, *claim->replayed_task);
        if (!task) return std::unexpected(task.error());
        press.replayed = std::move(*task);
        return press;
    }
    // The dereference relies on the Claim rule: with no replayed task, the ledger id is set.
    press.ledger_id = *claim->ledger_id;
    return press;
}

BindingResult<void> complete_callback_event(db::Connection& c, const std::string& ledger_id, const LedgerKey& k,
                                            const std::string& callback_task_id, const std::string& parent_delivery_id,
                                            const std::string& now) {
    // verified_callback_task extracts these two member names from result_json to join the task and
    // the card. Renaming one here alone would make every later replay end in a conflict.
    const std::string result = core::canonical_json_text(
        Json{{"callback_task_id", callback_task_id}, {"parent_delivery_id", parent_delivery_id}});
    // The update demands the 'claimed' state and the same digests, so a row that has been
    // completed already, or that belongs to another command, is not overwritten.
    auto n = c.execute(
        "UPDATE remote_event_ledger SET state = 'processed', result_json = ?1, completed_at = ?2 "
        "WHERE id = ?3 AND state = 'claimed' AND command_digest = ?4 AND ingress_digest = ?5",
        result, now, ledger_id, k.command_digest, k.ingress_digest);
    if (!n) return std::unexpected(db_failure(n.error()));
    // Zero changed rows means the claim is no longer what this press wrote. The error goes back
    // before the commit, so the new task is not committed without its ledger mark.
    if (*n != 1) return refuse(BK::RevisionConflict);
    return {};
}

// The press recorded as processed with the task it made, committed.
BindingResult<RemoteTask> finish_card_press(const db::V5Database& database, ClaimedPress& press, const LedgerKey& k,
                                            const std::string& task_id, const std::string& parent_delivery_id) {
    // The ledger is completed before the commit. In the other order a crash between the two could
    // leave a queued task whose event is not marked as processed, and a repeat would then be
    // refused instead of answered with that task.
    if (auto done = complete_callback_event(press.txn->conn(), press.ledger_id, k, task_id, parent_delivery_id,
                                            press.now);
        !done)
        return std::unexpected(done.error());
    if (auto committed = press.txn->commit(); !committed) return std::unexpected(db_failure(committed.error()));
    // The finished transaction is dropped before the task is loaded through the database. The
    // caller thus gets a task read from committed rows, by the same function that serves replays.
    press.txn.reset();
    return load_remote_task(database, task_id);
}

// Every condition under which a press may become an approval task, checked
// again by the insert itself. Parameters: ?1 task id, ?2 binding id, ?3 grant
// revision, ?4 scope snapshot, ?5 event id, ?6 command digest, ?7 command,
// ?8 now, ?9 tenant, ?10 user, ?11 card receipt, ?12 action reference,
// ?13 run reference, ?14 expected epoch.
constexpr std::string_view kGuardedApprovalInsert =
    "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
    "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, approval_state, "
    "state, workbench_session_id, workbench_run_id, workbench_run_epoch, created_at, updated_at) "
    "SELECT ?1, b.id, b.binding_revision, s.snapshot_id, m.id, ?5, 'approve_restricted_action', ?6, ?7, "
    "'not_required', 'queued', r.workbench_session_id, r.workbench_run_id, r.workbench_run_epoch, ?8, ?8 "
    "FROM remote_channel_bindings b "
    "JOIN remote_governed_write_grants g ON g.binding_id = b.id AND g.binding_revision = b.binding_revision "
    "AND g.scope_snapshot_id = ?4 AND g.enabled = 1 AND julianday(g.expires_at) > julianday(?8) "
    "JOIN remote_scope_snapshots s ON s.snapshot_id = g.scope_snapshot_id AND s.binding_id = b.id "
    "AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id AND s.scope_kind = 'selected' "
    "AND s.expires_at = g.expires_at "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.approve') "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'restricted.approve') "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'delivery.write') "
    "JOIN feishu_delivery_outbox p ON p.binding_id = b.id AND p.binding_revision = b.binding_revision "
    "AND p.delivery_kind = 'task_card_initial' AND p.parent_delivery_id IS NULL AND p.state = 'sent' "
    "AND p.transport_receipt = ?11 "
    "JOIN remote_task_queue o ON o.id = p.remote_task_id AND o.binding_id = b.id "
    "AND o.binding_revision = b.binding_revision AND o.scope_snapshot_id = s.snapshot_id "
    "AND o.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
    "JOIN remote_transport_conversations m ON m.id = o.transport_conversation_mapping_id AND m.binding_id = b.id "
    "AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
    "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = b.data_space_id "
    "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
    "AND (EXISTS (SELECT 1 FROM json_each(s.workspace_ids_json) WHERE value = w.id) OR (w.case_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM json_each(s.case_ids_json) WHERE value = w.case_id))) "
    "JOIN remote_opaque_references a ON a.opaque_ref = ?12 AND a.binding_id = b.id "
    "AND a.binding_revision = b.binding_revision AND a.scope_snapshot_id = s.snapshot_id AND a.entity_kind = 'task' "
    "AND julianday(a.expires_at) > julianday(?8) AND json_valid(a.locator_json) "
    "AND json_extract(a.locator_json, '$.purpose') = 'restricted_action' "
    "AND json_extract(a.locator_json, '$.workspace_id') = m.workspace_id "
    "AND json_extract(a.locator_json, '$.conversation_mapping_id') = m.id "
    "AND json_extract(a.locator_json, '$.case_id') IS w.case_id "
    "JOIN remote_task_queue r ON r.id = a.entity_id AND r.binding_id = b.id AND r.binding_revision = b.binding_revision "
    "AND r.scope_snapshot_id = s.snapshot_id AND r.transport_conversation_mapping_id = m.id AND r.state = 'queued' "
    "AND r.approval_state = 'pending' AND r.workbench_session_id = o.workbench_session_id "
    "AND r.workbench_run_id = o.workbench_run_id AND r.workbench_run_epoch = o.workbench_run_epoch "
    "AND json_extract(a.locator_json, '$.session_id') = r.workbench_session_id "
    "AND json_extract(a.locator_json, '$.run_id') = r.workbench_run_id "
    "AND json_extract(a.locator_json, '$.run_epoch') = r.workbench_run_epoch "
    "JOIN remote_opaque_references rr ON rr.opaque_ref = ?13 AND rr.binding_id = b.id "
    "AND rr.binding_revision = b.binding_revision AND rr.scope_snapshot_id = s.snapshot_id AND rr.entity_kind = 'run' "
    "AND rr.entity_id = r.workbench_run_id AND julianday(rr.expires_at) > julianday(?8) AND json_valid(rr.locator_json) "
    "AND json_extract(rr.locator_json, '$.conversation_mapping_id') = m.id "
    "AND json_extract(rr.locator_json, '$.session_id') = r.workbench_session_id "
    "AND json_extract(rr.locator_json, '$.run_epoch') = r.workbench_run_epoch "
    "JOIN agent_runs run ON run.id = r.workbench_run_id AND run.session_id = r.workbench_session_id "
    "AND run.data_space_id = b.data_space_id AND run.state IN ('running', 'paused') "
    "JOIN agent_run_epochs e ON e.run_id = run.id AND e.session_id = run.session_id "
    "AND e.run_epoch = r.workbench_run_epoch AND e.run_epoch = ?14 "
    "AND e.run_epoch = (SELECT MAX(x.run_epoch) FROM agent_run_epochs x WHERE x.session_id = run.session_id) "
    "WHERE b.id = ?2 AND b.binding_revision = ?3 AND b.transport = 'feishu' AND b.state = 'active' "
    "AND b.tenant_id = ?9 AND b.user_id = ?10 "
    "ON CONFLICT (binding_id, event_id, task_kind) DO NOTHING";


// Every condition under which a press may become an answer task, checked
// again by the insert itself. Parameters: ?1 task id, ?2 binding id, ?3 its
// revision, ?4 scope snapshot, ?5 event id, ?6 command digest, ?7 command,
// ?8 now, ?9 tenant, ?10 user, ?11 card receipt, ?12 request reference,
// ?13 expected request revision, ?14 mapping, ?15 card id, ?16 parent task,
// ?17 request id, ?18 deadline.
constexpr std::string_view kGuardedAnswerInsert =
    "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
    "transport_conversation_mapping_id, event_id, task_kind, payload_hash, command_payload_json, approval_state, "
    "state, deadline_at, created_at, updated_at) "
    "SELECT ?1, b.id, b.binding_revision, s.snapshot_id, m.id, ?5, 'answer_ask_user', ?6, ?7, 'not_required', "
    "'queued', q.deadline_at, ?8, ?8 "
    "FROM remote_channel_bindings b "
    "JOIN remote_scope_snapshots s ON s.snapshot_id = ?4 AND s.binding_id = b.id "
    "AND s.binding_revision = b.binding_revision AND s.data_space_id = b.data_space_id AND s.scope_kind = 'selected' "
    "AND julianday(s.expires_at) > julianday(?8) "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'task.queue') "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'ask_user.answer') "
    "AND EXISTS (SELECT 1 FROM json_each(s.capabilities_json) WHERE value = 'delivery.write') "
    "JOIN remote_transport_conversations m ON m.id = ?14 AND m.binding_id = b.id "
    "AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
    "JOIN workbench_workspaces w ON w.id = m.workspace_id AND w.data_space_id = b.data_space_id "
    "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
    "AND (EXISTS (SELECT 1 FROM json_each(s.workspace_ids_json) WHERE value = w.id) OR (w.case_id IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM json_each(s.case_ids_json) WHERE value = w.case_id))) "
    "JOIN feishu_delivery_outbox p ON p.id = ?15 AND p.binding_id = b.id AND p.binding_revision = b.binding_revision "
    "AND p.delivery_kind = 'task_card_initial' AND p.parent_delivery_id IS NULL AND p.state = 'sent' "
    "AND p.transport_receipt = ?11 "
    "JOIN remote_task_queue o ON o.id = ?16 AND o.id = p.remote_task_id AND o.binding_id = b.id "
    "AND o.binding_revision = b.binding_revision AND o.scope_snapshot_id = s.snapshot_id "
    "AND o.transport_conversation_mapping_id = m.id AND o.state = 'completed' "
    "AND o.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
    "JOIN workbench_user_input_requests q ON q.request_id = ?17 AND q.data_space_id = b.data_space_id "
    "AND q.workspace_id = m.workspace_id AND q.session_id = o.workbench_session_id AND q.run_id = o.workbench_run_id "
    "AND q.run_epoch = o.workbench_run_epoch AND q.revision = ?13 AND q.deadline_at = ?18 AND q.state = 'pending' "
    "AND julianday(q.deadline_at) > julianday(?8) "
    "JOIN remote_opaque_references a ON a.opaque_ref = ?12 AND a.binding_id = b.id "
    "AND a.binding_revision = b.binding_revision AND a.scope_snapshot_id = s.snapshot_id "
    "AND a.entity_kind = 'user_input_request' AND a.entity_id = q.request_id AND julianday(a.expires_at) > julianday(?8) "
    "JOIN agent_sessions se ON se.id = q.session_id AND se.data_space_id = b.data_space_id "
    "AND se.conversation_id = m.workbench_conversation_id "
    "JOIN agent_run_epochs e ON e.run_id = q.run_id AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch "
    "WHERE b.id = ?2 AND b.binding_revision = ?3 AND b.transport = 'feishu' AND b.state = 'active' "
    "AND b.tenant_id = ?9 AND b.user_id = ?10 "
    "ON CONFLICT (binding_id, event_id, task_kind) DO NOTHING";
}  // namespace

// Tenant and user are part of the join, so a receipt alone is not enough: the press must come from
// the user the card's binding belongs to. The revision returned is the one stored with the
// delivery, which may be older than the binding's current one. The binding's state is not tested
// here; the guarded inserts require it to be active.
BindingResult<PressedCard> resolve_sent_parent_card(const db::V5Database& database, std::string_view receipt,
                                                    std::string_view tenant, std::string_view user) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // Two rows are enough to tell a unique card from an ambiguous receipt, so the query stops
    // there.
    auto q = (*conn)->query(
        "SELECT d.binding_id, d.binding_revision, d.id FROM feishu_delivery_outbox d JOIN remote_channel_bindings b "
        "ON b.id = d.binding_id AND b.transport = 'feishu' AND b.tenant_id = ?2 AND b.user_id = ?3 "
        "WHERE d.delivery_kind = 'task_card_initial' AND d.parent_delivery_id IS NULL AND d.remote_task_id IS NOT NULL "
        "AND d.state = 'sent' AND d.transport_receipt = ?1 LIMIT 2",
        std::string(receipt), std::string(tenant), std::string(user));
    if (!q) return std::unexpected(db_failure(q.error()));
    std::optional<PressedCard> card;
    // n counts the rows already taken. The first row arrives with n = 0 and fills card; a second
    // arrives with n = 1 and refuses the press, because the receipt would then name two cards.
    for (int n = 0;; ++n) {
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) break;
        if (n == 1) return refuse(BK::ScopeViolation);
        card = PressedCard{q->column_text(0), q->column_int64(1), q->column_text(2)};
    }
    // An unknown receipt, a card that is not in state 'sent' and a press by another user all end
    // in the same refusal, which does not tell the caller which one it was.
    if (!card) return refuse(BK::ScopeViolation);
    return *card;
}

// The names, their order and the compact form are all part of the hash. Any change gives a new
// digest for the same press, and a repeat of an event recorded earlier would end in
// RevisionConflict instead of returning its task.
std::string callback_ingress_digest(const CallbackIngress& i) {
    // Members in their fixed order, compact.
    std::string text = "{\"transport\":\"feishu\"";
    // Each member brings its own leading comma, which works because transport has already opened
    // the object. Values are written as JSON, so strings are quoted and escaped while numbers stay
    // bare: revision 3 adds ,"binding_revision":3 to the text.
    auto add = [&](std::string_view name, const Json& value) {
        text += ",\"" + std::string(name) + "\":" + core::to_json_text(value);
    };
    add("callback_schema", i.callback_schema);
    add("binding_id", i.binding_id);
    add("binding_revision", i.binding_revision);
    add("event_id", i.event_id);
    add("message_id", i.message_id);
    add("sender_open_id", i.sender_open_id);
    add("tenant_key", i.tenant_key);
    add("command_digest", i.command_digest);
    // The closing brace is added only here, so all members must have been added before this line.
    return core::sha256_hex(text + "}");
}

BindingResult<RemoteTask> reserve_restricted_approval_callback(const db::V5Database& database,
                                                               const CardActionPress& press, const core::Clock& clock) {
    // get_if gives null when the press holds the other kind of value, so a direct call with an
    // answer press is refused as invalid input.
    const auto* value = std::get_if<ApproveRestrictedActionValue>(&press.value);
    if (!value) return refuse(BK::InvalidInput);
    // These checks come before any database access. Epochs count from 1 here, so an expected epoch
    // of 0 or below is refused at once.
    if (!short_text(press.event_id) || !short_text(press.message_id) || !short_text(press.sender_open_id) ||
        !short_text(press.tenant_key) || value->expected_run_epoch < 1)
        return refuse(BK::InvalidInput);
    auto card = resolve_sent_parent_card(database, press.message_id, press.tenant_key, press.sender_open_id);
    if (!card) return std::unexpected(card.error());

    // The command's general fields take on a meaning per kind: for an approval, reference is the
    // run, expected is the run epoch and text is the action. decode_remote_task_command must give
    // back an equal command when the stored row is checked below.
    RemoteTaskCommand command;
    command.kind = RemoteTaskKind::ApproveRestrictedAction;
    command.event_id = press.event_id;
    command.reference = value->run_ref;
    command.expected = value->expected_run_epoch;
    command.text = value->action_ref;
    if (!validate_remote_task_command(command)) return refuse(BK::InvalidInput);
    // The encoded text is hashed, stored and compared as one exact string. The UTF-8 check stands
    // before the hash, so no digest is made of text that would be refused anyway.
    const std::string payload = encode_remote_task_command(command);
    if (!core::is_valid_utf8(payload)) return refuse(BK::InvalidInput);
    const std::string digest = core::sha256_hex(payload);
    // The values are given by position, with the sender before the tenant, while
    // resolve_sent_parent_card takes the tenant first. Both are strings, so the compiler would not
    // notice a swap.
    const std::string ingress = callback_ingress_digest({std::string(kApprovalSchema), card->binding_id,
                                                         card->binding_revision, press.event_id, press.message_id,
                                                         press.sender_open_id, press.tenant_key, digest});
    const LedgerKey key{card->binding_id, card->binding_revision, press.event_id, std::string(kApprovalKind),
                        digest, ingress, payload};
    // The replay lookup comes before the grant is loaded. A repeat of a recorded press still gets
    // its task back after the grant has run out, because it asks for nothing new.
    auto replayed = load_replayed_callback_task(database, key);
    if (!replayed) return std::unexpected(replayed.error());
    if (*replayed) return std::move(**replayed);

    auto grant = load_active_write_grant(database, card->binding_id);
    if (!grant) return std::unexpected(grant.error());
    // A card keeps the binding revision it was sent under. If the card carries revision 2 and the
    // grant is for revision 3, the press is refused even though user and binding are the same.
    if (grant->binding_revision != card->binding_revision) return refuse(BK::ScopeViolation);
    // Each call tests one capability, and only its failure matters here; the loaded scope is
    // dropped. The guarded insert lists the same four names, so a capability added to one place
    // belongs in the other too.
    for (const std::string_view capability : {"task.queue", "task.approve", "restricted.approve", "delivery.write"}) {
        auto scope = load_active_remote_scope(database, grant->binding_id, grant->binding_revision,
                                              grant->scope_snapshot_id, capability);
        if (!scope) return std::unexpected(scope.error());
    }

    // From here on the work happens in one write transaction. The event may have been recorded
    // since the lookup above, which is why a replay can still come back at this point.
    auto press_claim = claim_card_press(database, key, clock);
    if (!press_claim) return std::unexpected(press_claim.error());
    if (press_claim->replayed) return std::move(*press_claim->replayed);
    auto& c = press_claim->txn->conn();
    // now refers to the string inside press_claim, which also owns the transaction, so press_claim
    // has to stay in place until the press is finished.
    const std::string& now = press_claim->now;
    const std::string task_id = core::new_uuid_v4();
    // Arguments bind by position, from the task id as ?1 to the expected epoch as ?14. The insert
    // selects its row from the joins, so a condition that no longer holds gives zero rows and not
    // an error. It also ties the pending task behind the action reference to the card's task:
    // session, run and epoch must be equal, and the epoch must be the session's latest.
    auto inserted = c.execute(kGuardedApprovalInsert, task_id, grant->binding_id, grant->binding_revision,
                              grant->scope_snapshot_id, press.event_id, digest, payload, now, press.tenant_key,
                              press.sender_open_id, press.message_id, value->action_ref, value->run_ref,
                              value->expected_run_epoch);
    if (!inserted) return std::unexpected(db_failure(inserted.error()));
    // Zero rows passes this test on purpose. Either a guard failed or the conflict clause kept an
    // existing row, and the read-back below tells the two apart.
    if (*inserted > 1) return std::unexpected(RemoteBridgeError{BK::Domain, "remote_callback_internal"});

    // Only the columns needed for the comparison are filled in. The complete task is loaded after
    // the commit by finish_card_press.
    RemoteTask back;
    {
        // Binding, event and task kind are the same three columns as the insert's conflict target,
        // so this finds the row just written or the one that stood in its way.
        auto q = c.query(
            "SELECT id, scope_snapshot_id, payload_hash, command_payload_json, workbench_session_id, workbench_run_id, "
            "workbench_run_epoch, transport_conversation_mapping_id FROM remote_task_queue WHERE binding_id = ?1 "
            "AND event_id = ?2 AND task_kind = 'approve_restricted_action'",
            grant->binding_id, press.event_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // With no row at all, at least one condition in the guarded insert did not hold, and the
        // press is refused as out of scope.
        if (!*row) return refuse(BK::ScopeViolation);
        back.id = q->column_text(0);
        back.scope_snapshot_id = q->column_text(1);
        back.payload_hash = q->column_text(2);
        back.command_payload_json = q->column_optional_text(3).value_or("");
        back.workbench_session_id = q->column_optional_text(4);
        back.workbench_run_id = q->column_optional_text(5);
        back.workbench_run_epoch = q->column_optional_int64(6);
        back.mapping_id = q->column_optional_text(7).value_or("");
    }
    std::optional<std::string> run_entity;
    {
        // Looks up the run behind the card's run reference, so that the stored task can be checked
        // against the run itself and not just against the reference text.
        auto q = c.query("SELECT entity_id FROM remote_opaque_references WHERE opaque_ref = ?1 AND scope_snapshot_id = ?2",
                         value->run_ref, grant->scope_snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // A row written just now needed this very reference under the same snapshot. A missing
        // reference can therefore only occur when an older task row was found.
        if (!*row) return std::unexpected(RemoteBridgeError{BK::Database, "run reference missing"});
        run_entity = q->column_text(0);
    }
    const auto stored = decode_remote_task_command(back.command_payload_json);
    // After a conflict the row may come from something other than this press, so scope, payload,
    // run and epoch are all compared. An empty stored epoch is not equal to the expected number
    // and fails as well. Returning here leaves the transaction uncommitted.
    if (back.scope_snapshot_id != grant->scope_snapshot_id || back.payload_hash != digest ||
        back.command_payload_json != payload || !back.workbench_session_id || back.workbench_run_id != run_entity ||
        back.workbench_run_epoch != value->expected_run_epoch || core::is_blank(back.mapping_id) || !stored ||
        *stored != command)
        return refuse(BK::RevisionConflict);
    // back.id is passed on and not task_id, because the row that was found may be older than this
    // call and then carries a different id.
    return finish_card_press(database, *press_claim, key, back.id, card->delivery_id);
}

// Has the same frame as the approval path, but checks more before the transaction: the open
// question, its reference, the parent task's result and the offered options must all describe one
// request at one revision.
BindingResult<RemoteTask> reserve_ask_user_answer_callback(const db::V5Database& database,
                                                           const CardActionPress& press, const core::Clock& clock) {
    const auto* value = std::get_if<AskUserValue>(&press.value);
    if (!value) return refuse(BK::InvalidInput);
    // The only question id accepted is "q1", and the command below is built with that same
    // literal. Request revisions start at 1, so 0 is refused.
    if (!short_text(press.event_id) || !short_text(press.message_id) || !short_text(press.sender_open_id) ||
        !short_text(press.tenant_key) || value->expected_request_revision < 1 || value->question_id != "q1")
        return refuse(BK::InvalidInput);
    auto card = resolve_sent_parent_card(database, press.message_id, press.tenant_key, press.sender_open_id);
    if (!card) return std::unexpected(card.error());

    // Here reference is the request reference and expected is the request revision, where an
    // approval would carry a run and its epoch. The chosen option goes into answers and text stays
    // unset.
    RemoteTaskCommand command;
    command.kind = RemoteTaskKind::AnswerAskUser;
    command.event_id = press.event_id;
    command.reference = value->user_input_request_ref;
    command.expected = value->expected_request_revision;
    command.answers = {RemoteTaskAnswer{"q1", value->answer}};
    if (!validate_remote_task_command(command)) return refuse(BK::InvalidInput);
    const std::string payload = encode_remote_task_command(command);
    if (!core::is_valid_utf8(payload)) return refuse(BK::InvalidInput);
    const std::string digest = core::sha256_hex(payload);
    const std::string ingress = callback_ingress_digest({std::string(kAskUserSchema), card->binding_id,
                                                         card->binding_revision, press.event_id, press.message_id,
                                                         press.sender_open_id, press.tenant_key, digest});
    // The task kind given here is repeated in the guarded insert and in the read-back query, and a
    // replay is recognised only while all three agree.
    const LedgerKey key{card->binding_id, card->binding_revision, press.event_id, "answer_ask_user", digest, ingress,
                        payload};
    // This has to come before the question is read. The query below accepts only a pending
    // question within its deadline, so a repeated press would be refused once the question has
    // been answered or has expired.
    auto replayed = load_replayed_callback_task(database, key);
    if (!replayed) return std::unexpected(replayed.error());
    if (*replayed) return std::move(**replayed);

    // The open question behind exactly this card.
    struct Context {
        // The members stand in the order of the query's columns, because x is filled by position
        // further down. Many neighbours are strings, so a reordering could go unnoticed by the
        // compiler.
        std::string card_id, parent_id, binding_id;
        std::int64_t binding_revision = 0;
        std::string snapshot_id, mapping_id, data_space_id, workspace_id;
        // Empty when the workspace belongs to no case; the scope can then allow it through the
        // workspace id alone.
        std::optional<std::string> case_id;
        std::string session_id, run_id;
        std::int64_t run_epoch = 0;
        std::string request_id;
        std::int64_t request_revision = 0;
        // parent_result is the result_json of the task whose card was pressed, and it has to
        // describe the same waiting question as the request row.
        std::string deadline_at, questions_json, questions_sha256, parent_result;
    } x;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // The search starts at the card's receipt, goes to the completed task behind it and then
        // to the pending question of the same session, run and epoch. The current time is read
        // separately here, and the insert tests the deadline again with the transaction's own
        // time, so a question that expires in between is still refused.
        auto q = (*conn)->query(
            "SELECT p.id, o.id, b.id, b.binding_revision, o.scope_snapshot_id, m.id, b.data_space_id, q.workspace_id, "
            "w.case_id, q.session_id, q.run_id, q.run_epoch, q.request_id, q.revision, q.deadline_at, q.questions_json, "
            "q.questions_sha256, o.result_json FROM feishu_delivery_outbox p "
            "JOIN remote_channel_bindings b ON b.id = p.binding_id AND b.binding_revision = p.binding_revision "
            "AND b.transport = 'feishu' AND b.state = 'active' AND b.tenant_id = ?1 AND b.user_id = ?2 "
            "JOIN remote_task_queue o ON o.id = p.remote_task_id AND o.binding_id = b.id "
            "AND o.binding_revision = b.binding_revision AND o.state = 'completed' "
            "AND o.task_kind IN ('send_message', 'continue_conversation', 'run_governed_skill') "
            "JOIN workbench_user_input_requests q ON q.data_space_id = b.data_space_id "
            "AND q.session_id = o.workbench_session_id AND q.run_id = o.workbench_run_id "
            "AND q.run_epoch = o.workbench_run_epoch AND q.state = 'pending' "
            "AND julianday(q.deadline_at) > julianday(?4) "
            "JOIN remote_transport_conversations m ON m.id = o.transport_conversation_mapping_id AND m.binding_id = b.id "
            "AND m.binding_revision = b.binding_revision AND m.data_space_id = b.data_space_id "
            "AND m.workspace_id = q.workspace_id "
            "JOIN workbench_workspaces w ON w.id = q.workspace_id AND w.data_space_id = b.data_space_id "
            "AND w.archived_at IS NULL AND w.workspace_purpose = 'user' "
            "JOIN agent_sessions se ON se.id = q.session_id AND se.data_space_id = b.data_space_id "
            "AND se.conversation_id = m.workbench_conversation_id "
            "JOIN agent_run_epochs e ON e.run_id = q.run_id AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch "
            "WHERE p.delivery_kind = 'task_card_initial' AND p.parent_delivery_id IS NULL AND p.state = 'sent' "
            "AND p.transport_receipt = ?3",
            press.tenant_key, press.sender_open_id, press.message_id, core::now_rfc3339(clock));
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return refuse(BK::ScopeViolation);
        // The empty-string fallback for the deadline is a formality: a null deadline makes the
        // query's date comparison untrue, so such a row does not get this far. A parent task
        // without a result does, and is passed on as empty text to the parser.
        x = Context{q->column_text(0),  q->column_text(1),  q->column_text(2),
                    q->column_int64(3), q->column_text(4),  q->column_text(5),
                    q->column_text(6),  q->column_text(7),  q->column_optional_text(8),
                    q->column_text(9),  q->column_text(10), q->column_int64(11),
                    q->column_text(12), q->column_int64(13), q->column_optional_text(14).value_or(""),
                    q->column_text(15), q->column_text(16), q->column_optional_text(17).value_or("")};
    }
    // The card was resolved by one query and the question by another, on separate reads. Both must
    // name the same binding, revision and delivery before the results are used together.
    if (x.binding_id != card->binding_id || x.binding_revision != card->binding_revision || x.card_id != card->delivery_id)
        return refuse(BK::ScopeViolation);
    auto grant = load_active_write_grant(database, x.binding_id);
    if (!grant) return std::unexpected(grant.error());
    // The parent task's snapshot must be the one in the grant now in force. A card sent under an
    // earlier grant cannot be answered under a later one, even if the binding revision has stayed
    // the same.
    if (grant->binding_revision != x.binding_revision || grant->scope_snapshot_id != x.snapshot_id)
        return refuse(BK::ScopeViolation);
    std::optional<RemoteScopeSnapshot> snapshot;
    std::optional<RemoteChannelBinding> binding;
    // Unlike the approval path, this loop keeps what it loads. The list is not empty, so binding
    // and snapshot are both set once it ends without an error.
    for (const std::string_view capability : {"task.queue", "ask_user.answer"}) {
        auto scope = load_active_remote_scope(database, x.binding_id, x.binding_revision, x.snapshot_id, capability);
        if (!scope) return std::unexpected(scope.error());
        binding = scope->first;
        snapshot = scope->second;
    }
    // The third capability is read from the snapshot already loaded. The workspace is tested here
    // too, together with its case, as the scope may list either of them.
    if (std::find(snapshot->capabilities.begin(), snapshot->capabilities.end(), "delivery.write") ==
            snapshot->capabilities.end() ||
        !remote_scope_allows_workspace(*snapshot, x.workspace_id, x.case_id))
        return refuse(BK::ScopeViolation);
    auto resolved = resolve_remote_opaque_reference(database, *binding, *snapshot, value->user_input_request_ref, clock);
    if (!resolved) return std::unexpected(resolved.error());
    {
        const Json& l = resolved->locator;
        // Both helpers test that the member exists and has the right type before reading it, so a
        // missing or mistyped entry counts as a mismatch and does not cause a failed read.
        const auto text_is = [&](const char* k, const std::string& want) {
            return l.contains(k) && l[k].is_string() && l[k].get<std::string>() == want;
        };
        const auto integer_is = [&](const char* k, std::int64_t want) {
            return l.contains(k) && l[k].is_number_integer() && l[k].get<std::int64_t>() == want;
        };
        // The reference was made for one request at one moment, and its locator must still agree
        // with the rows. If the locator says request revision 1 and the question now stands at 2,
        // the reference is refused, even though the request id is the same.
        if (resolved->entity_kind != "user_input_request" || resolved->entity_id != x.request_id ||
            !text_is("workspace_id", x.workspace_id) || !text_is("session_id", x.session_id) ||
            !text_is("run_id", x.run_id) || !text_is("deadline_at", x.deadline_at) ||
            !text_is("conversation_mapping_id", x.mapping_id) || !text_is("parent_remote_task_id", x.parent_id) ||
            !integer_is("run_epoch", x.run_epoch) || !integer_is("request_revision", x.request_revision))
            return refuse(BK::ReferenceInvalid);
    }
    // This compares the revision the press itself carries. With the locator check above, the
    // press, the reference and the question row must all name the same revision.
    if (x.request_revision != value->expected_request_revision) return refuse(BK::ReferenceInvalid);
    // The parent task's stored result is a further witness: it must still say that it waits for
    // this reference, with the same revision, deadline and epoch.
    auto waiting = parse_remote_ask_user_task_result(x.parent_result);
    if (!waiting) return std::unexpected(waiting.error());
    if (waiting->kind != RemoteAskUserTaskResult::Kind::WaitingUserInput ||
        waiting->user_input_request_ref != value->user_input_request_ref ||
        waiting->request_revision != x.request_revision || waiting->deadline_at != x.deadline_at ||
        waiting->run_epoch != x.run_epoch)
        return refuse(BK::ReferenceInvalid);
    // The stored text must hash to the stored digest before it is decoded, so options are not
    // taken from JSON that differs from what was hashed.
    if (core::sha256_hex(x.questions_json) != x.questions_sha256) return refuse(BK::ReferenceInvalid);
    auto questions = agent_protocol::decode_ask_questions(x.questions_json);
    if (!questions) return refuse(BK::ReferenceInvalid);
    // The identity is passed by position as nine strings in a row, so their order matters and a
    // swap would still compile. An empty result means the questions cannot be answered by this
    // route.
    const auto question = is_remote_answerable_question(
        *questions, {x.binding_id, x.data_space_id, x.workspace_id, x.session_id, x.run_id, x.request_id, x.mapping_id,
                     x.parent_id, x.card_id});
    if (!question) return refuse(BK::ReferenceInvalid);
    // The answer has to equal one of the offered options exactly; an extra space is enough to
    // fail. This is invalid input and not an invalid reference, since the question itself has
    // passed its checks.
    if (std::find(question->options.begin(), question->options.end(), value->answer) == question->options.end())
        return refuse(BK::InvalidInput);

    // Everything above was read outside the write transaction and may have changed by now. Those
    // reads give precise refusals, while the insert below decides whether a task is made.
    auto press_claim = claim_card_press(database, key, clock);
    if (!press_claim) return std::unexpected(press_claim.error());
    if (press_claim->replayed) return std::move(*press_claim->replayed);
    auto& c = press_claim->txn->conn();
    const std::string& now = press_claim->now;
    const std::string task_id = core::new_uuid_v4();
    // The context values go in as conditions, from the mapping at ?14 to the deadline at ?18. If
    // the question was answered, revised or given another deadline since it was read, the joins
    // match nothing and no row is written. The task's own deadline is copied from the question
    // row.
    auto inserted = c.execute(kGuardedAnswerInsert, task_id, x.binding_id, x.binding_revision, x.snapshot_id,
                              press.event_id, digest, payload, now, press.tenant_key, press.sender_open_id,
                              press.message_id, value->user_input_request_ref, value->expected_request_revision,
                              x.mapping_id, x.card_id, x.parent_id, x.request_id, x.deadline_at);
    if (!inserted) return std::unexpected(db_failure(inserted.error()));
    if (*inserted > 1) return std::unexpected(RemoteBridgeError{BK::Domain, "remote_callback_internal"});
    std::string back_id;
    {
        // As in the approval path, the lookup uses the insert's conflict columns, so it also finds
        // a row that was there before.
        auto q = c.query(
            "SELECT id, transport_conversation_mapping_id, scope_snapshot_id, payload_hash, command_payload_json, "
            "deadline_at FROM remote_task_queue WHERE binding_id = ?1 AND event_id = ?2 AND task_kind = 'answer_ask_user'",
            x.binding_id, press.event_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return refuse(BK::ScopeViolation);
        const auto stored = decode_remote_task_command(q->column_optional_text(4).value_or(""));
        // Both the raw payload and the decoded command are compared, and the deadline as well, so
        // an older row for another question or answer is reported as a conflict and not returned
        // as this press's task.
        if (q->column_text(1) != x.mapping_id || q->column_text(2) != x.snapshot_id || q->column_text(3) != digest ||
            q->column_optional_text(4) != payload || q->column_optional_text(5) != x.deadline_at || !stored ||
            *stored != command)
            return refuse(BK::RevisionConflict);
        // The id is copied out so that the block can end the read statement before the ledger
        // update and the commit run on the same connection.
        back_id = q->column_text(0);
    }
    return finish_card_press(database, *press_claim, key, back_id, x.card_id);
}

BindingResult<RemoteTask> reserve_card_action_callback(const db::V5Database& database, const CardActionPress& press,
                                                       const core::Clock& clock) {
    // Every press that is not an approval goes to the answer path, which refuses a value of any
    // other type as invalid input. A further kind of press therefore needs its own branch here.
    if (std::holds_alternative<ApproveRestrictedActionValue>(press.value))
        return reserve_restricted_approval_callback(database, press, clock);
    return reserve_ask_user_answer_callback(database, press, clock);
}

std::string_view card_action_refusal_code(const RemoteBridgeError& error) {
    // Three kinds are reported under one general code, so the caller learns neither the kind nor
    // the text. The "remote_callback_internal" error above comes out as "Internal", for example,
    // while a ScopeViolation keeps its own code name.
    switch (error.kind) {
        case BK::Domain:
        case BK::ManagedContent:
        case BK::Database: return "Internal";
        default: return error.code_name();
    }
}

}  // namespace qm::feishu_bot
