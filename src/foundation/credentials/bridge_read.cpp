/*
 * Reads the secret of a credential recorded in the migration journal of a bridge store. A read
 * resolves the journal entry against the metadata, makes a short lease request, resolves again to
 * see that nothing moved, then loads and decrypts the envelope and consumes the lease. All queries
 * of one read run on one pooled connection. The steps fail with typed bridge errors, which the
 * read entry points turn into text; the mapping and metadata lookups return them typed.
 */
#include "foundation/credentials/bridge_read.h"

#include <chrono>

#include "foundation/db/pool.h"

namespace qm::credentials {

namespace {

using Kind = CredentialBridgeError::Kind;

// What the text holds depends on the kind: a field name for a mismatch, the inventory id for a
// missing credential, a handle for NotFound, and nothing for an expired lease.
CredentialBridgeError bridge_error(Kind kind, std::string text) {
    CredentialBridgeError e;
    e.kind = kind;
    e.text_value = std::move(text);
    return e;
}

CredentialBridgeError db_error(db::DbError err) {
    CredentialBridgeError e;
    e.kind = Kind::Database;
    e.db = std::move(err);
    return e;
}

CredentialBridgeError decrypt_error(std::string handle, int64_t revision) {
    CredentialBridgeError e = bridge_error(Kind::AuthenticatedDecrypt, std::move(handle));
    e.revision = revision;
    return e;
}

// The id is ignored when both scopes are global, so a leftover id there makes no difference. For
// another scope both ids must be equal.
bool same_bridge_scope(const BridgeOwnerScope& a, const BridgeOwnerScope& b) {
    return a.scope == b.scope && (a.scope == BridgeOwnerScope::Scope::Global || a.id == b.id);
}

// Has three outcomes: an error, an empty optional when the id has no row, or the entry. The row
// decoder is handed only the statement, so the selected columns must stay the ones it reads.
CredentialBridgeResult<std::optional<PendingMigrationEntry>> load_journal_entry(db::Connection& conn,
                                                                                std::string_view sid) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT stable_inventory_id, handle, provider_or_connector_id, kind, "
                                        "owner_scope, revision, authenticated FROM pending_migration_journal "
                                        "WHERE stable_inventory_id = ?"),
                           db_error);
    QM_TRY_MAP(stmt.bind_text(1, sid), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<PendingMigrationEntry>{};
    auto entry = journal_entry_from_row(stmt);
    if (!entry) {
        // A column that cannot be decoded is a database failure; a text that
        // does not parse keeps its own kind.
        return std::unexpected(std::move(entry).error());
    }
    return std::optional<PendingMigrationEntry>(std::move(*entry));
}

// Reads only the description of a credential; the encrypted secret lies in credential_envelopes
// and is fetched separately.
CredentialBridgeResult<std::optional<BridgeCredentialRecord>> load_metadata(db::Connection& conn,
                                                                            std::string_view handle) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT handle, provider_or_connector_id, kind, owner_scope, revision, state, "
                                        "secret_present, created_at_ms, updated_at_ms FROM credential_metadata "
                                        "WHERE handle = ?"),
                           db_error);
    QM_TRY_MAP(stmt.bind_text(1, handle), db_error);
    if (!QM_TRY_MAP(stmt.step(), db_error)) return std::optional<BridgeCredentialRecord>{};
    return std::optional<BridgeCredentialRecord>(QM_TRY(bridge_record_from_row(stmt)));
}

CredentialBridgeResult<std::optional<BridgePendingMapping>> resolve(db::Connection& conn,
                                                                    const BridgeCredentialRequest& req) {
    // Access is checked before any query, so a refused consumer does not learn whether the entry
    // exists.
    QM_TRY(check_bridge_consumer_access(req.consumer, req.stable_inventory_id, req.provider_or_connector_id));
    auto found = QM_TRY(load_journal_entry(conn, req.stable_inventory_id));
    // No journal entry is an empty success, and the caller decides whether that is an error. An
    // entry whose metadata is missing is an error already here.
    if (!found) return std::optional<BridgePendingMapping>{};
    const PendingMigrationEntry& entry = *found;
    if (entry.provider_or_connector_id != req.provider_or_connector_id)
        return std::unexpected(bridge_error(Kind::PendingMismatch, "provider_or_connector_id"));
    // An entry needs both a revision and the authenticated mark to be usable. The later
    // dereferences of entry.revision rely on this check.
    if (!entry.revision || !entry.authenticated)
        return std::unexpected(bridge_error(Kind::CredentialUnreadable, req.stable_inventory_id));
    auto meta = QM_TRY(load_metadata(conn, entry.handle));
    if (!meta) return std::unexpected(bridge_error(Kind::CredentialUnreadable, req.stable_inventory_id));
    // Journal and metadata must describe the same credential. The first difference in this order
    // is the one reported: with the same provider, kind and scope but revision 2 in the journal
    // and 3 in the metadata, the error names "revision".
    const char* differs = nullptr;
    if (meta->provider_or_connector_id != entry.provider_or_connector_id) {
        differs = "provider_or_connector_id";
    } else if (meta->kind != entry.kind) {
        differs = "kind";
    } else if (!same_bridge_scope(meta->owner_scope, entry.owner_scope)) {
        differs = "owner_scope";
    } else if (meta->revision != *entry.revision) {
        differs = "revision";
    }
    if (differs) return std::unexpected(bridge_error(Kind::PendingMismatch, differs));
    // read_from sets the state to 'unreadable' when decryption fails to authenticate, so later
    // requests for that credential stop here without trying again.
    if (meta->state != BridgeCredentialState::pending_migration && meta->state != BridgeCredentialState::valid)
        return std::unexpected(bridge_error(Kind::CredentialUnreadable, req.stable_inventory_id));
    return std::optional<BridgePendingMapping>(BridgePendingMapping{entry.handle, *entry.revision});
}

// Wall-clock milliseconds for the stored updated_at_ms; lease deadlines use the steady clock
// instead.
int64_t unix_ms(const core::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Steps after the store is open; every failure as a bridge error, except the
// lease's UTF-8 failure, which is a text of its own.
CredentialBridgeResult<std::expected<SecretBytes, std::string>> read_from(const OpenBridgeStore& store,
                                                                          const BridgeCredentialRequest& req,
                                                                          const core::Clock& clock) {
    auto conn = QM_TRY_MAP(store.pool->acquire(), db_error);
    db::Connection& c = conn.get();
    auto first = QM_TRY(resolve(c, req));
    // For a read, a mapping that does not exist is an error, unlike in resolve.
    if (!first) return std::unexpected(bridge_error(Kind::CredentialMissing, req.stable_inventory_id));
    // The deadline is fixed before the second lookup and the decryption, so the time those take
    // counts against the lease.
    const BridgeLeaseRequest lease_req =
        QM_TRY(new_bridge_lease_request(req.consumer, req.stable_inventory_id, req.provider_or_connector_id,
                                        first->handle, first->revision, clock.steady_now() + kBridgeLeaseLifetime));
    if (clock.steady_now() >= lease_req.expires_at) return std::unexpected(bridge_error(Kind::LeaseExpired, {}));

    // The mapping again, as the lease sees it: it must not have moved.
    auto second = QM_TRY(resolve(c, BridgeCredentialRequest{lease_req.consumer, lease_req.stable_inventory_id,
                                                            lease_req.provider_or_connector_id}));
    if (!second) return std::unexpected(bridge_error(Kind::CredentialMissing, req.stable_inventory_id));
    // A changed handle and a changed revision are told apart in the error, though either one ends
    // the read.
    if (second->handle != lease_req.handle) return std::unexpected(bridge_error(Kind::PendingMismatch, "handle"));
    if (second->revision != lease_req.revision)
        return std::unexpected(bridge_error(Kind::PendingMismatch, "revision"));

    const std::string consumer(bridge_consumer_name(lease_req.consumer));
    // Two bindings are built from the same request: held is moved into the lease, and expected
    // stays outside to be compared with it on consumption.
    BridgeLeaseBinding held = QM_TRY(
        new_bridge_lease_binding(consumer, lease_req.provider_or_connector_id, lease_req.handle, lease_req.revision));
    const BridgeLeaseBinding expected = QM_TRY(
        new_bridge_lease_binding(consumer, lease_req.provider_or_connector_id, lease_req.handle, lease_req.revision));

    // Loaded again because resolve returns only handle and revision, while the identity below also
    // needs the owner scope and kind.
    auto meta = QM_TRY(load_metadata(c, lease_req.handle));
    if (!meta) return std::unexpected(bridge_error(Kind::NotFound, lease_req.handle));
    if (meta->revision != lease_req.revision) {
        // This error carries both numbers: a lease on revision 3 against a stored 4 gives
        // requested 3 and current 4.
        CredentialBridgeError e = bridge_error(Kind::RevisionStale, {});
        e.requested = lease_req.revision;
        e.current = meta->revision;
        return std::unexpected(std::move(e));
    }
    if (meta->provider_or_connector_id != lease_req.provider_or_connector_id)
        return std::unexpected(bridge_error(Kind::LeaseBinding, "provider_or_connector_id"));

    // Selecting by revision as well as handle means the envelope of another revision is never
    // picked up.
    auto stmt = QM_TRY_MAP(c.prepare("SELECT handle, revision, version, algorithm, nonce, ciphertext "
                                     "FROM credential_envelopes WHERE handle = ? AND revision = ?"),
                           db_error);
    QM_TRY_MAP(stmt.bind_text(1, lease_req.handle), db_error);
    QM_TRY_MAP(stmt.bind_int64(2, lease_req.revision), db_error);
    // A missing envelope is reported as a decryption failure, but the metadata state is left as it
    // is.
    if (!QM_TRY_MAP(stmt.step(), db_error))
        return std::unexpected(decrypt_error(lease_req.handle, lease_req.revision));
    BridgeEnvelope env;
    env.handle = QM_TRY_MAP(stmt.get<std::string>(0), db_error);
    env.revision = QM_TRY_MAP(stmt.get<int64_t>(1), db_error);
    env.version = QM_TRY_MAP(stmt.get<int64_t>(2), db_error);
    env.algorithm = QM_TRY_MAP(stmt.get<std::string>(3), db_error);
    const std::vector<std::uint8_t> nonce = QM_TRY_MAP(stmt.get<std::vector<std::uint8_t>>(4), db_error);
    env.ciphertext = QM_TRY_MAP(stmt.get<std::vector<std::uint8_t>>(5), db_error);
    // The values are copied out by now. Resetting ends the query, so it is not still open on this
    // connection when the UPDATE below runs.
    stmt.reset();
    // The size check must come before the copy: env.nonce has a fixed size, and a longer stored
    // value would be written past its end.
    if (env.version != 1 || env.algorithm != kBridgeEnvelopeAlgorithm || env.handle != lease_req.handle ||
        nonce.size() != kBridgeNonceBytes)
        return std::unexpected(decrypt_error(lease_req.handle, env.revision));
    std::copy(nonce.begin(), nonce.end(), env.nonce.begin());

    // The identity is taken from the metadata and the lease request, not from the envelope row, so
    // the vault gets it independently of the envelope it is asked to open.
    const BridgeCredentialIdentity identity{bridge_owner_scope_text(meta->owner_scope), lease_req.handle,
                                            lease_req.provider_or_connector_id, lease_req.revision,
                                            std::string(bridge_credential_kind_text(meta->kind))};
    auto opened = store.vault->open_bridge_envelope(identity, env);
    if (!opened) {
        // Only an authentication failure marks the credential; other vault errors leave its state
        // alone. The revision in the WHERE clause keeps a newer revision from being marked for an
        // older one's failure. If the update itself fails, that database error is returned in
        // place of the vault's.
        if (opened.error().kind == Kind::AuthenticatedDecrypt) {
            QM_TRY_MAP(c.execute("UPDATE credential_metadata SET state = 'unreadable', updated_at_ms = ? "
                                 "WHERE handle = ? AND revision = ?",
                                 unix_ms(clock), lease_req.handle, lease_req.revision),
                       db_error);
        }
        return std::unexpected(std::move(opened).error());
    }
    // From here the lease owns the decrypted secret, and consuming it checks the expected binding
    // and the clock.
    BridgeSecretLease lease(std::move(held), lease_req.expires_at, std::move(*opened));
    return consume_bridge_lease(lease, expected, clock);
}

}  // namespace

// Runs the same checks as the first step of a read, but makes no lease and decrypts nothing. An
// empty answer means that the journal has no such entry.
CredentialBridgeResult<std::optional<BridgePendingMapping>> resolve_pending_mapping(
    const OpenBridgeStore& store, const BridgeCredentialRequest& request) {
    auto conn = QM_TRY_MAP(store.pool->acquire(), db_error);
    return resolve(conn.get(), request);
}

// Looks up by handle alone; no consumer, journal entry or state check is involved, so the record
// may be in any state.
CredentialBridgeResult<std::optional<BridgeCredentialRecord>> load_bridge_metadata(const OpenBridgeStore& store,
                                                                                   std::string_view handle) {
    auto conn = QM_TRY_MAP(store.pool->acquire(), db_error);
    return load_metadata(conn.get(), handle);
}

namespace {

// Joins the two error layers of read_from: a bridge error is turned into text, and the inner
// result, which already fails with text, is passed on unchanged.
std::expected<SecretBytes, std::string> finish(const OpenBridgeStore& store, const BridgeCredentialRequest& request,
                                               const core::Clock& clock) {
    auto r = read_from(store, request, clock);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

}  // namespace

std::expected<SecretBytes, std::string> read_bridge_credential(const BridgeCredentialRequest& request,
                                                               const core::Clock& clock) {
    auto store = open_bridge_store(clock);
    // This opener already fails with text, while open_bridge_store_at below gives a typed error
    // that still has to be turned into it.
    if (!store) return std::unexpected(std::move(store).error());
    return finish(*store, request, clock);
}

std::expected<SecretBytes, std::string> read_bridge_credential_at(const std::filesystem::path& data_root,
                                                                  const BridgeCredentialRequest& request,
                                                                  const core::Clock& clock) {
    auto store = open_bridge_store_at(data_root, clock);
    if (!store) return std::unexpected(store.error().text());
    return finish(*store, request, clock);
}

}  // namespace qm::credentials
