/*
 * Keeps Feishu deliveries as rows in feishu_delivery_outbox and later hands the pending ones to a
 * transport. Enqueueing stores one row per idempotency key: a repeat with the same content gets
 * the stored row back, a differing one is a conflict. A delivery round claims a row by moving it
 * from pending to uncertain before sending, then settles it as sent or failed, or leaves it
 * uncertain. Each state change is an update conditional on the current state, so overlapping
 * passes coordinate through the database. Uncertain card updates can be put back to pending for a
 * limited number of attempts.
 */
#include "channels/feishu_bot/outbox.h"

#include <vector>

#include "foundation/base/error_class.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

namespace {

// row_of reads these columns by position, so a column added or moved here must change there too.
// The text ends in a space because callers append their WHERE clause directly.
constexpr std::string_view kRowColumns =
    "SELECT id, binding_id, binding_revision, delivery_kind, idempotency_key, payload, payload_hash, state, "
    "attempt_count, last_error_code, transport_receipt, remote_task_id, parent_delivery_id FROM feishu_delivery_outbox ";

RemoteBridgeError database_failure(const db::DbError& e) { return {RemoteBridgeError::Kind::Database, e.text()}; }

// A delivery row together with the two relations that match_existing compares. The parent id is
// kept only here and is not copied into the row handed to callers.
struct ReadRow {
    FeishuDeliveryRow row;
    std::optional<std::string> remote_task_id;
    std::optional<std::string> parent_delivery_id;
};

// The statement must already stand on a row, that is, its last step returned true.
ReadRow row_of(const db::Statement& s) {
    ReadRow r;
    r.row.id = s.column_text(0);
    r.row.binding_id = s.column_text(1);
    r.row.binding_revision = s.column_int64(2);
    r.row.delivery_kind = s.column_text(3);
    r.row.idempotency_key = s.column_text(4);
    // The payload is bound as bytes on insert and read back the same way, so the hash can be
    // recomputed over exactly what was stored. This is also why the SQL below casts it to TEXT
    // before using JSON functions.
    const auto bytes = s.column_blob(5);
    r.row.payload.assign(bytes.begin(), bytes.end());
    r.row.payload_hash = s.column_text(6);
    r.row.state = s.column_text(7);
    r.row.attempt_count = s.column_int64(8);
    r.row.last_error_code = s.column_optional_text(9);
    r.row.transport_receipt = s.column_optional_text(10);
    r.remote_task_id = s.column_optional_text(11);
    r.row.remote_task_id = r.remote_task_id;
    r.parent_delivery_id = s.column_optional_text(12);
    return r;
}

// An error means the database failed; an empty optional means that no row has this key. Callers
// must test both levels.
BindingResult<std::optional<ReadRow>> read_by_key(db::Connection& c, std::string_view key) {
    auto rows = c.query(std::string(kRowColumns) + "WHERE idempotency_key = ?1", std::string(key));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::optional<ReadRow>();
    return std::optional<ReadRow>(row_of(*rows));
}

// Decides whether a second request under a used key is the same request. The row's state is not
// compared, so repeating a delivery that was already sent returns the sent row and queues nothing
// new.
BindingResult<FeishuDeliveryRow> match_existing(const ReadRow& stored, const RemoteChannelBinding& binding,
                                                std::string_view kind, const std::string& hash,
                                                const std::optional<std::string>& remote_task_id,
                                                const std::optional<std::string>& parent_delivery_id) {
    // The revision counts as content too: the same key and payload enqueued at revision 3 and
    // again at revision 4 is a conflict, not a repeat.
    if (stored.row.binding_id != binding.id || stored.row.binding_revision != binding.binding_revision ||
        stored.row.delivery_kind != kind || stored.row.payload_hash != hash || stored.remote_task_id != remote_task_id ||
        stored.parent_delivery_id != parent_delivery_id)
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::RevisionConflict, {}});
    return stored.row;
}

// The card rules of a task card row; other kinds pass.
// (The parent column belongs to the cards of remote tasks; a command's card
// names its initial card in the payload only.)
BindingResult<void> check_card_relation(db::Connection& c, const RemoteChannelBinding& binding, std::string_view kind,
                                        std::string_view payload) {
    if (!kind.starts_with("task_card_")) return {};
    const RemoteBridgeError invalid{RemoteBridgeError::Kind::InvalidInput, {}};
    auto json = core::parse_json(payload);
    if (!json || !json->is_object()) return std::unexpected(invalid);
    const auto op = json->value("operation", std::string());
    // A parent that is absent or not a string counts as none, and an update without a parent is
    // refused below.
    const auto named = json->find("parent_delivery_id");
    const std::optional<std::string> parent =
        named != json->end() && named->is_string() ? std::optional<std::string>(named->get<std::string>()) : std::nullopt;
    // The initial card starts the chain, so it must create a card and cannot name a parent.
    if (kind == "task_card_initial") {
        if (op != "send_card" || parent) return std::unexpected(invalid);
        return {};
    }
    if (op != "update_card" || !parent) return std::unexpected(invalid);
    // The parent must be an initial card of the same binding at the same revision. A card queued
    // at revision 3 therefore cannot be updated by a row of revision 4; that is reported as
    // invalid input, not as a database failure.
    auto rows = c.query(
        "SELECT 1 FROM feishu_delivery_outbox WHERE id = ?1 AND delivery_kind = 'task_card_initial' AND binding_id = ?2 "
        "AND binding_revision = ?3",
        *parent, binding.id, binding.binding_revision);
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::unexpected(invalid);
    return {};
}

}  // namespace

// Writes inside the caller's transaction and does not commit, so the row becomes durable only
// together with the caller's other changes. The returned row is always one read from the table,
// and it may be older than this call.
BindingResult<FeishuDeliveryRow> enqueue_feishu_delivery(db::Connection& txn, const RemoteChannelBinding& binding,
                                                         std::string_view delivery_kind,
                                                         std::string_view idempotency_key, std::string_view payload,
                                                         const std::optional<std::string>& remote_task_id) {
    // Trimming serves only the blank check. The key is looked up and stored as given, so keys that
    // differ in surrounding spaces are different keys.
    if (core::trim_unicode_whitespace(delivery_kind).empty() || core::trim_unicode_whitespace(idempotency_key).empty())
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    const std::string id = core::new_uuid_v4();
    // Taken over the exact payload bytes. It identifies a repeat here, and the delivery round
    // recomputes it before sending.
    const std::string hash = core::sha256_hex(payload);
    // A governed task's later cards also name their initial card in the row.
    std::optional<std::string> parent;
    // A payload that does not parse leaves the parent empty. For a task card the relation check
    // then refuses it; other kinds are stored without a parent.
    if (remote_task_id && delivery_kind != "task_card_initial") {
        auto json = core::parse_json(payload);
        if (json && json->is_object() && json->contains("parent_delivery_id") && (*json)["parent_delivery_id"].is_string())
            parent = (*json)["parent_delivery_id"].get<std::string>();
    }
    // The lookup comes before the card check, so a repeat gets its stored row without its parent
    // being checked again.
    auto existing = read_by_key(txn, idempotency_key);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return match_existing(**existing, binding, delivery_kind, hash, remote_task_id, parent);
    if (auto related = check_card_relation(txn, binding, delivery_kind, payload); !related)
        return std::unexpected(related.error());
    const std::string now = core::now_rfc3339();
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    // A new row starts as pending with zero attempts, and ?8 serves as both its creation and
    // update time. If the key has appeared since the lookup, nothing is inserted and no error is
    // raised; the read below then finds the other row.
    auto inserted = txn.execute(
        "INSERT INTO feishu_delivery_outbox (id, binding_id, binding_revision, delivery_kind, idempotency_key, payload, "
        "payload_hash, state, attempt_count, created_at, updated_at, remote_task_id, parent_delivery_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', 0, ?8, ?8, ?9, ?10) ON CONFLICT (idempotency_key) DO NOTHING",
        id, binding.id, binding.binding_revision, std::string(delivery_kind), std::string(idempotency_key), bytes, hash,
        now, remote_task_id, parent);
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    // Reading back covers both outcomes of the insert. If another request's row holds the key,
    // match_existing accepts it only when the content agrees, and its id differs from the one
    // generated above.
    auto stored = read_by_key(txn, idempotency_key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, "delivery row missing after insert"});
    return match_existing(**stored, binding, delivery_kind, hash, remote_task_id, parent);
}

// The variant for callers that hold only ids: it checks the scope, then opens and commits its own
// transaction around the enqueue.
BindingResult<FeishuDeliveryRow> enqueue_scoped_feishu_delivery(const db::V5Database& database,
                                                                std::string_view binding_id,
                                                                std::int64_t binding_revision,
                                                                std::string_view scope_snapshot_id,
                                                                std::string_view delivery_kind,
                                                                std::string_view idempotency_key,
                                                                std::string_view payload) {
    // The row is written for the binding this check returns, so a scope that does not load for
    // "delivery.write" stops the call before a transaction opens.
    auto scope = load_active_remote_scope(database, binding_id, binding_revision, scope_snapshot_id, "delivery.write");
    if (!scope) return std::unexpected(scope.error());
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can come
    // between the key lookup and the insert.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(database_failure(txn.error()));
    auto row = enqueue_feishu_delivery(txn->conn(), scope->first, delivery_kind, idempotency_key, payload);
    if (!row) return std::unexpected(row.error());
    // The row is handed out only after the commit succeeded; a caller never gets one that was not
    // saved.
    if (auto committed = txn->commit(); !committed) return std::unexpected(database_failure(committed.error()));
    return row;
}

namespace {

// One pass over the rows pending when it starts. `sent` counts the rows it
// settled as sent.
BindingResult<int> deliver_pending_round(const db::V5Database& database, const FeishuDeliveryTransport& transport,
                                         int& sent) {
    // The rows are copied out first so that the query's connection is free again before the
    // sending starts. Rows enqueued after this read wait for a later round.
    std::vector<FeishuDeliveryRow> pending;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_failure(conn.error()));
        // Oldest first; the id only makes the order definite for rows created at the same time and
        // says nothing about which came first.
        auto rows = (*conn)->query(std::string(kRowColumns) + "WHERE state = 'pending' ORDER BY created_at, id");
        if (!rows) return std::unexpected(database_failure(rows.error()));
        for (;;) {
            auto step = rows->step();
            if (!step) return std::unexpected(database_failure(step.error()));
            if (!*step) break;
            pending.push_back(row_of(*rows).row);
        }
    }
    // Counts rows this round dealt with, failures included. Rows skipped because another pass has
    // them, or because their card is not out yet, do not count.
    int count = 0;
    for (const auto& r : pending) {
        auto conn = database.acquire();
        if (!conn) {
            base::log_operation_failure("remote-bridge", "outbox_delivery", "delivery_database_error");
            ++count;
            continue;
        }
        // The failure record: the row stays uncertain with the failure's code.
        auto record_failure = [&](const std::string& code) {
            // Pending is accepted as well as uncertain because the claim itself may be what
            // failed. The condition keeps a row already settled as sent or failed from being
            // overwritten.
            auto recorded = (*conn)->execute(
                "UPDATE feishu_delivery_outbox SET state = 'uncertain', last_error_code = ?1, "
                "attempt_count = attempt_count + 1, updated_at = ?2 WHERE id = ?3 AND state IN ('pending', 'uncertain')",
                code, core::now_rfc3339(), r.id);
            if (!recorded)
                base::log_operation_failure("remote-bridge", "outbox_delivery_failure_record", "delivery_database_error");
            base::log_operation_failure("remote-bridge", "outbox_delivery", code);
            ++count;
        };
        // Another pass running at the same time may have taken the row since
        // this one read the outbox; then the claim would change nothing, and a
        // read spares it the database's write lock.
        // A card update waits while its card is still pending or on its way
        // (taken by another pass): sent now it would find no receipt and be
        // lost. The pass that sends the card reads the outbox again.
        {
            // Reads the row's current state and whether its parent card is still to come. The
            // json_valid guard keeps json_extract from raising an error on a payload that is not
            // JSON; such a row, like one without a parent, has no card to wait for.
            auto now_state = (*conn)->query(
                "SELECT c.state, (SELECT p.state = 'pending' OR (p.state = 'uncertain' AND "
                "p.last_error_code = 'delivery_in_flight') FROM feishu_delivery_outbox p WHERE p.id = "
                "CASE WHEN json_valid(CAST(c.payload AS TEXT)) THEN "
                "json_extract(CAST(c.payload AS TEXT), '$.parent_delivery_id') END) "
                "FROM feishu_delivery_outbox c WHERE c.id = ?1",
                r.id);
            // If this read fails, both checks below are passed over and the claim decides, since
            // it tests the state itself.
            auto step = now_state ? now_state->step() : db::DbResult<bool>(std::unexpected(now_state.error()));
            if (step && (!*step || now_state->column_text(0) != "pending")) continue;
            // The update stays pending and uncounted. A parent that is uncertain with
            // 'delivery_uncertain' does not hold it back; only 'delivery_in_flight' does.
            if (step && now_state->column_int64(1) == 1) continue;
        }
        // Of two passes that reach this update for one row, only one changes it; the other gets 0
        // and moves on. As the claim is written before the send, a crash in between leaves the row
        // uncertain, and a later round does not pick it up as pending.
        auto claimed = (*conn)->execute(
            "UPDATE feishu_delivery_outbox SET state = 'uncertain', last_error_code = 'delivery_in_flight', "
            "updated_at = ?1 WHERE id = ?2 AND state = 'pending'",
            core::now_rfc3339(), r.id);
        if (!claimed) {
            record_failure("delivery_database_error");
            continue;
        }
        if (*claimed != 1) continue;  // another pass has it
        // For refusals found before the transport is called, when it is certain that nothing went
        // out. Failed is final here: no update in this code takes a row out of that state.
        auto settle_failed = [&](const std::string& code) {
            auto done = (*conn)->execute(
                "UPDATE feishu_delivery_outbox SET state = 'failed', last_error_code = ?1, "
                "attempt_count = attempt_count + 1, updated_at = ?2 WHERE id = ?3 AND state = 'uncertain'",
                code, core::now_rfc3339(), r.id);
            if (!done) return record_failure("delivery_database_error");
            ++count;
        };
        // A payload that no longer matches the hash stored at enqueue is settled as failed without
        // being sent.
        if (core::sha256_hex(r.payload) != r.payload_hash) {
            settle_failed("payload_hash_mismatch");
            continue;
        }
        // The binding must still be active at the row's revision.
        std::optional<std::string> lookup_failure;
        bool binding_current = false;
        {
            // A lookup that fails or finds no binding leaves the row uncertain. A binding that is
            // found but not active, or has moved on, settles it as failed: a row of revision 3 is
            // not sent once the binding is at 4.
            auto rows = (*conn)->query("SELECT state, binding_revision FROM remote_channel_bindings WHERE id = ?1",
                                       r.binding_id);
            auto step = rows ? rows->step() : db::DbResult<bool>(std::unexpected(rows.error()));
            if (!step) {
                lookup_failure = "delivery_database_error";
            } else if (!*step) {
                lookup_failure = "delivery_binding_lookup_failed";
            } else {
                binding_current = rows->column_text(0) == "active" && rows->column_int64(1) == r.binding_revision;
            }
        }
        if (lookup_failure) {
            record_failure(*lookup_failure);
            continue;
        }
        if (!binding_current) {
            settle_failed("binding_inactive");
            continue;
        }
        // A material file leaves the desk only under a write grant of the row's revision.
        if (r.delivery_kind == "send_file") {
            auto grant = load_active_write_grant(database, r.binding_id);
            if (!grant || grant->binding_revision != r.binding_revision) {
                settle_failed("write_grant_inactive");
                continue;
            }
        }
        // No connection is held while the channel answers (up to the delivery
        // wait): the executor's own reads and the other writers find it idle.
        const auto key = db::key_of(conn->get());
        conn->release();
        const TransportAnswer answer = transport(r);
        conn = database.pool().acquire_preferring(key);
        if (!conn) {
            // The row stays claimed ('uncertain', in flight), as after a crash.
            base::log_operation_failure("remote-bridge", "outbox_delivery", "delivery_database_error");
            ++count;
            continue;
        }
        const std::string now = core::now_rfc3339();
        db::DbResult<std::int64_t> settled;
        // Sent needs a receipt that is not blank; without one the answer falls through to the last
        // branch and the row stays uncertain.
        if (answer.kind == TransportAnswer::Kind::Sent && !core::trim_unicode_whitespace(answer.text).empty()) {
            settled = (*conn)->execute(
                "UPDATE feishu_delivery_outbox SET state = 'sent', transport_receipt = ?1, sent_at = ?2, "
                "attempt_count = attempt_count + 1, updated_at = ?2 WHERE id = ?3 AND state = 'uncertain'",
                answer.text, now, r.id);
        } else if (answer.kind == TransportAnswer::Kind::Failed) {
            // A definite refusal by the transport, whose own text becomes the error code.
            settled = (*conn)->execute(
                "UPDATE feishu_delivery_outbox SET state = 'failed', last_error_code = ?1, "
                "attempt_count = attempt_count + 1, updated_at = ?2 WHERE id = ?3 AND state = 'uncertain'",
                answer.text, now, r.id);
        } else {
            // The outcome is unknown, so the row stays uncertain. Replacing 'delivery_in_flight'
            // matters: updates waiting for this card are held back only while it has that code.
            settled = (*conn)->execute(
                "UPDATE feishu_delivery_outbox SET last_error_code = 'delivery_uncertain', "
                "attempt_count = attempt_count + 1, updated_at = ?1 WHERE id = ?2 AND state = 'uncertain'",
                now, r.id);
        }
        // The transport has already answered, so the row is kept uncertain and not returned to
        // pending, where the next round would send it again.
        if (!settled) {
            record_failure("delivery_database_error");
            continue;
        }
        if (answer.kind == TransportAnswer::Kind::Sent && *settled == 1) ++sent;
        ++count;
    }
    return count;
}

}  // namespace

// Runs rounds until one sends nothing. Say an update sorts before its card: round one skips the
// update and sends the card, round two sends the update, round three finds nothing, and the result
// is 2.
BindingResult<int> deliver_pending_feishu_deliveries(const db::V5Database& database,
                                                     const FeishuDeliveryTransport& transport) {
    // Updates that waited for a card this pass sent, in this pass or in
    // another one, are taken by the next round.
    int count = 0;
    for (;;) {
        int sent = 0;
        auto round = deliver_pending_round(database, transport, sent);
        // A round returns an error only while reading its list, before it touches a row. Work done
        // by earlier rounds is therefore reported as a count, and the error surfaces only if
        // nothing was handled before.
        if (!round) return count > 0 ? BindingResult<int>(count) : round;
        count += *round;
        if (sent == 0) return count;
    }
}

// Puts uncertain card updates back to pending and returns how many; sending them takes a later
// delivery pass. Rows that send a new card or a file are left alone, since repeating those could
// post them twice.
BindingResult<int> replay_uncertain_card_updates(const db::V5Database& database, const std::string& now) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, conn.error().text()});
    // Settling adds one to the attempt count, which bounds the replays: an update at 2 attempts is
    // put back, and if it ends uncertain again it stands at 3 and stays there.
    auto updated = (*conn)->execute(
        "UPDATE feishu_delivery_outbox SET state = 'pending', last_error_code = 'transport_reconnect_replay', "
        "updated_at = ?1 WHERE state = 'uncertain' AND attempt_count < 3 AND json_valid(CAST(payload AS TEXT)) "
        "AND json_extract(CAST(payload AS TEXT), '$.operation') = 'update_card' "
        // A fixed command's card names its initial card only in the payload.
        "AND COALESCE(parent_delivery_id, json_extract(CAST(payload AS TEXT), '$.parent_delivery_id')) IS NOT NULL",
        now);
    if (!updated) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, updated.error().text()});
    return static_cast<int>(*updated);
}

}  // namespace qm::feishu_bot
