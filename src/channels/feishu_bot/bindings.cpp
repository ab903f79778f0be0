/*
 * Keeps the rows that tie a transport's tenant and user to a data space, and moves them between
 * states. A new row is pending at revision 1; activating, revoking and renewing a revoked row each
 * add one to the revision. Those updates name the revision they expect, so a caller working from
 * an old read changes nothing and gets RevisionConflict. Revoking also closes the open dependent
 * rows in the same transaction, and the purge empties the bridge tables altogether.
 */
#include "channels/feishu_bot/bindings.h"

#include <algorithm>
#include <vector>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

namespace {

RemoteBridgeError database_failure(const db::DbError& e) { return {RemoteBridgeError::Kind::Database, e.text()}; }
RemoteBridgeError conflict() { return {RemoteBridgeError::Kind::RevisionConflict, {}}; }

// read_one takes these columns by position, so the order here and its indices 0 to 6 must change
// together. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT id, transport, tenant_id, user_id, data_space_id, binding_revision, state FROM remote_channel_bindings ";

// Keeps three outcomes apart: a database error, an empty optional when no row matched, and the
// binding. It steps once, which is enough because callers select by id or by the unique identity.
BindingResult<std::optional<RemoteChannelBinding>> read_one(db::Statement& rows) {
    auto step = rows.step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::optional<RemoteChannelBinding>();
    RemoteChannelBinding b;
    b.id = rows.column_text(0);
    b.transport = rows.column_text(1);
    b.tenant_id = rows.column_text(2);
    b.user_id = rows.column_text(3);
    b.data_space_id = rows.column_text(4);
    b.binding_revision = rows.column_int64(5);
    b.state = rows.column_text(6);
    return std::optional<RemoteChannelBinding>(std::move(b));
}

// Reads on the caller's connection, so the update methods can return the row they have just
// changed without acquiring a second one.
BindingResult<RemoteChannelBinding> load_by_id(db::Connection& conn, std::string_view id) {
    auto rows = conn.query(std::string(kColumns) + "WHERE id = ?1", std::string(id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto one = read_one(*rows);
    if (!one) return std::unexpected(one.error());
    if (!*one) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::BindingInactive, {}});
    return std::move(**one);
}

std::string now_text() { return core::now_rfc3339(); }

// The tables that hold what was made under one bot application, children first.
constexpr const char* kRemoteBridgeTables[] = {
    "remote_event_ledger",           "feishu_delivery_outbox",      "remote_opaque_references",
    "remote_opaque_references_next", "remote_governed_write_grants", "remote_task_queue",
    "remote_transport_conversations", "remote_scope_snapshots",     "remote_channel_bindings"};


}  // namespace

// Picks the earliest principal of the installation, with the id breaking ties in creation time, so
// repeated calls over the same rows give the same data space. An installation without principals
// is a ScopeViolation.
BindingResult<std::string> resolve_bridge_data_space(const db::V5Database& database, std::string_view installation_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto rows = (*conn)->query(
        "SELECT data_space_id FROM execution_principals WHERE installation_id = ?1 ORDER BY created_at, id LIMIT 1",
        std::string(installation_id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto step = rows->step();
    if (!step) return std::unexpected(database_failure(step.error()));
    if (!*step) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::ScopeViolation, {}});
    return rows->column_text(0);
}

// Returns the row in whatever state it is, revoked included, so callers must look at state
// themselves. BindingInactive here means that no row exists. Blank parts are refused, but the
// texts are looked up as given, without trimming.
BindingResult<RemoteChannelBinding> load_binding_by_identity(const db::V5Database& database, std::string_view transport,
                                                             std::string_view tenant_id, std::string_view user_id) {
    for (auto text : {transport, tenant_id, user_id}) {
        if (core::trim_unicode_whitespace(text).empty())
            return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    }
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto rows = (*conn)->query(std::string(kColumns) + "WHERE transport = ?1 AND tenant_id = ?2 AND user_id = ?3",
                               std::string(transport), std::string(tenant_id), std::string(user_id));
    if (!rows) return std::unexpected(database_failure(rows.error()));
    auto one = read_one(*rows);
    if (!one) return std::unexpected(one.error());
    if (!*one) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::BindingInactive, {}});
    return std::move(**one);
}

// Safe to repeat: a pending or active binding comes back unchanged, with its stored data space and
// revision. A revoked one returns to pending under the given data space, and an unknown identity
// gets a new pending row. Neither road activates the binding; that takes activate_binding.
BindingResult<RemoteChannelBinding> create_or_renew_binding(const db::V5Database& database, std::string_view transport,
                                                            std::string_view tenant_id, std::string_view user_id,
                                                            std::string_view data_space_id) {
    auto found = load_binding_by_identity(database, transport, tenant_id, user_id);
    // BindingInactive is the one error that leads on to the insert; any other failure ends the
    // call.
    if (!found && found.error().kind != RemoteBridgeError::Kind::BindingInactive) return std::unexpected(found.error());
    if (found) {
        const auto& b = *found;
        if (b.state != "revoked") return b;
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_failure(conn.error()));
        // The row was read before this statement and outside a transaction, so the WHERE clause
        // repeats what was seen. If two callers both read revoked at revision 3, the first moves
        // it to pending at 4 and the second matches no row and gets a conflict.
        auto changed = (*conn)->execute(
            "UPDATE remote_channel_bindings SET state = 'pending', binding_revision = binding_revision + 1, "
            "data_space_id = ?1, updated_at = ?2, revoked_at = NULL "
            "WHERE id = ?3 AND state = 'revoked' AND binding_revision = ?4",
            std::string(data_space_id), now_text(), b.id, b.binding_revision);
        if (!changed) return std::unexpected(database_failure(changed.error()));
        if (*changed != 1) return std::unexpected(conflict());
        return load_by_id(conn->get(), b.id);
    }
    for (auto text : {transport, tenant_id, user_id, data_space_id}) {
        if (core::trim_unicode_whitespace(text).empty()) return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::InvalidInput, {}});
    }
    const std::string now = now_text();
    {
    // The block ends this connection's use before load_binding_by_identity acquires one of its
    // own, so the call does not hold two at once.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    // Another caller may have inserted the same identity since the lookup. DO NOTHING then leaves
    // that row alone, and the read below returns it, possibly with the other caller's data space.
    auto inserted = (*conn)->execute(
        "INSERT INTO remote_channel_bindings (id, transport, tenant_id, user_id, data_space_id, binding_revision, state, "
        "created_at, updated_at, revoked_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 'pending', ?6, ?6, NULL) "
        "ON CONFLICT (transport, tenant_id, user_id) DO NOTHING",
        core::new_uuid_v4(), std::string(transport), std::string(tenant_id), std::string(user_id),
        std::string(data_space_id), now);
    if (!inserted) return std::unexpected(database_failure(inserted.error()));
    }
    auto read = load_binding_by_identity(database, transport, tenant_id, user_id);
    // BindingInactive would tell the caller that the identity is simply unknown. Right after the
    // insert a missing row is a storage problem, so it is reported as a Database error.
    if (!read && read.error().kind == RemoteBridgeError::Kind::BindingInactive)
        return std::unexpected(RemoteBridgeError{RemoteBridgeError::Kind::Database, "binding row missing after insert"});
    return read;
}

// A revoked binding cannot be activated directly; create_or_renew_binding must first return it to
// pending. An active binding with the right revision is accepted and still moves up by one, so the
// caller must carry on with the returned revision.
BindingResult<RemoteChannelBinding> activate_binding(const db::V5Database& database, std::string_view id,
                                                     std::int64_t expected_revision) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    auto changed = (*conn)->execute(
        "UPDATE remote_channel_bindings SET state = 'active', binding_revision = binding_revision + 1, "
        "updated_at = ?1, revoked_at = NULL WHERE id = ?2 AND binding_revision = ?3 AND state != 'revoked'",
        now_text(), std::string(id), expected_revision);
    if (!changed) return std::unexpected(database_failure(changed.error()));
    // A missing id, an outdated revision and a revoked state all end in no changed row and are not
    // told apart.
    if (*changed != 1) return std::unexpected(conflict());
    return load_by_id(conn->get(), id);
}

// Ends the binding and its open work together: either the state change and the four follow-up
// updates all take effect, or none does. Revoking twice gives a conflict, as a revoked row no
// longer matches.
BindingResult<RemoteChannelBinding> revoke_binding(const db::V5Database& database, std::string_view id,
                                                   std::int64_t expected_revision) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_failure(conn.error()));
    db::Connection& c = conn->get();
    const std::string now = now_text();
    const std::string binding(id);
    // IMMEDIATE takes SQLite's write lock at the start, so no other writer can come between the
    // updates. If this fails there is no transaction yet, hence the plain return instead of fail.
    if (auto begin = c.run_txn_statement(db::Connection::TxnStatement::BeginImmediate); !begin)
        return std::unexpected(database_failure(begin.error()));
    // Used for errors after the transaction has begun. The rollback's own result is dropped so
    // that the caller sees the first error.
    auto fail = [&](RemoteBridgeError e) -> BindingResult<RemoteChannelBinding> {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(e));
    };
    auto revoked = c.execute(
        "UPDATE remote_channel_bindings SET state = 'revoked', binding_revision = binding_revision + 1, "
        "updated_at = ?1, revoked_at = ?1 WHERE id = ?2 AND binding_revision = ?3 AND state != 'revoked'",
        now, binding, expected_revision);
    if (!revoked) return fail(database_failure(revoked.error()));
    if (*revoked != 1) return fail(conflict());
    // Dependent rows carry the binding revision they were made under, so these match the expected
    // revision, not the increased one. Revoking at 2 leaves the binding at 3 and closes rows
    // stamped 2. The state filters keep finished rows as they are. The statements share the same
    // three parameters, which lets one loop run them.
    const char* cascade[] = {
        "UPDATE remote_governed_write_grants SET enabled = 0, updated_at = ?1 "
        "WHERE binding_id = ?2 AND binding_revision = ?3 AND enabled = 1",
        "UPDATE remote_task_queue SET state = 'cancelled', error_code = 'binding_revoked', updated_at = ?1, "
        "terminal_at = ?1 WHERE binding_id = ?2 AND binding_revision = ?3 AND state IN ('queued', 'running', 'uncertain')",
        "UPDATE remote_event_ledger SET state = 'rejected', error_code = 'binding_revoked', completed_at = ?1 "
        "WHERE binding_id = ?2 AND binding_revision = ?3 AND state = 'claimed'",
        "UPDATE feishu_delivery_outbox SET state = 'failed', last_error_code = 'binding_revoked', updated_at = ?1 "
        "WHERE binding_id = ?2 AND binding_revision = ?3 AND state IN ('pending', 'uncertain')",
    };
    for (const char* sql : cascade) {
        if (auto r = c.execute(sql, now, binding, expected_revision); !r) return fail(database_failure(r.error()));
    }
    if (auto commit = c.run_txn_statement(db::Connection::TxnStatement::Commit); !commit)
        return fail(database_failure(commit.error()));
    // Runs after the commit, so an error from this read does not mean that the revocation was
    // undone.
    return load_by_id(c, binding);
}

// Deletes the rows of all bindings, not of one, and keeps the tables. The deletes share one
// transaction, so a failure among them leaves the data as it was.
std::expected<void, std::string> purge_remote_bridge_state(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    std::vector<std::string> present;
    {
        // Finds which tables this database has, since a DELETE on a missing one would fail the
        // whole purge. The nine placeholders match the nine names, so a table added to the list
        // needs another one here.
        auto rows = (*conn)->query(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
            std::string(kRemoteBridgeTables[0]), std::string(kRemoteBridgeTables[1]), std::string(kRemoteBridgeTables[2]),
            std::string(kRemoteBridgeTables[3]), std::string(kRemoteBridgeTables[4]), std::string(kRemoteBridgeTables[5]),
            std::string(kRemoteBridgeTables[6]), std::string(kRemoteBridgeTables[7]), std::string(kRemoteBridgeTables[8]));
        if (!rows) return std::unexpected(rows.error().text());
        for (;;) {
            auto step = rows->step();
            if (!step) return std::unexpected(step.error().text());
            if (!*step) break;
            present.push_back(rows->column_text(0));
        }
    }
    if (auto off = (*conn)->exec("PRAGMA foreign_keys = OFF"); !off) return std::unexpected(off.error().text());
    // Starts as success. Errors from here on are stored instead of returned, so that control
    // reaches the line that turns enforcement back on.
    std::expected<void, std::string> outcome;
    if (auto begin = (*conn)->exec("BEGIN IMMEDIATE"); !begin) {
        outcome = std::unexpected(begin.error().text());
    } else {
        for (const char* table : kRemoteBridgeTables) {
            if (std::find(present.begin(), present.end(), table) == present.end()) continue;
            // The names are this file's constants, never outside input.
            if (auto d = (*conn)->exec(std::string("DELETE FROM ") + table); !d) {
                outcome = std::unexpected(d.error().text());
                break;
            }
        }
        if (outcome) {
            if (auto c = (*conn)->exec("COMMIT"); !c) outcome = std::unexpected(c.error().text());
        }
        if (!outcome) (void)(*conn)->exec("ROLLBACK");
    }
    // A failure here replaces the stored outcome, so the caller can get an error even though the
    // deletes were committed.
    if (auto on = (*conn)->exec("PRAGMA foreign_keys = ON"); !on) {
        // No pooled connection may stay without foreign-key enforcement.
        (void)std::move(*conn).detach();
        return std::unexpected(on.error().text());
    }
    return outcome;
}

}  // namespace qm::feishu_bot
