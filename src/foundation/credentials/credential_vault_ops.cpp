/*
 * Saves, leases, marks and deletes credentials, each kept as one metadata row plus an encrypted
 * envelope per saved revision. A save seals the secret under the next revision and writes envelope
 * and metadata in one transaction. A lease reads both in one query, checks the request against the
 * row and then decrypts; a secret that cannot be opened turns the credential unreadable. State
 * changes run as one UPDATE guarded by handle and revision, so a caller with an old revision
 * changes nothing and learns the current one. The store's pool has one connection, so a function
 * must give it back before it calls anything that takes the store.
 */
#include "foundation/credentials/credential_vault_ops.h"

#include <array>
#include <functional>
#include <limits>

#include <sqlite3.h>

#include "foundation/core/utf8.h"
#include "foundation/credentials/envelope.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::credentials {
namespace {

// For these ids save_credential writes over the newest global API key instead of adding another
// one beside it.
constexpr std::array<std::string_view, 7> kSingleKeyProviders = {
    "research.exa",       "connector.qcc",       "connector.yuandian",     "research.firecrawl",
    "browser.cloudflare", "connector.kuaidi100", "connector.juhe_express",
};

// An absent time stays nullopt, so the row gets no time text for it.
std::optional<std::string> time_text(const std::optional<core::SystemTime>& t) {
    if (!t) return std::nullopt;
    return credential_time_text(*t);
}

// The stored revision of a handle, if it has a row.
CredentialResult<std::optional<int64_t>> stored_revision(db::Connection& conn, const std::string& handle) {
    // Runs on the caller's connection, so within a save it reads inside that save's transaction
    // and does not need a second connection from the pool.
    auto st = QM_TRY_MAP(conn.prepare("SELECT revision FROM credential_metadata WHERE handle = ?"),
                         CredentialError::database);
    QM_TRY_MAP(st.bind_text(1, handle), CredentialError::database);
    if (!QM_TRY_MAP(st.step(), CredentialError::database)) return std::optional<int64_t>{};
    return std::optional<int64_t>{st.column_int64(0)};
}

// The common path of the three public saves. With `expected` the handle must exist at exactly that
// revision; without it the save creates the row or replaces the one at hand. `reuse_handle` lets a
// single-key provider's save continue an existing handle. The caller wipes `secret`.
CredentialResult<CredentialMetadata> save_in_vault(const CredentialVault& vault, const CredentialSaveRequest& request,
                                                   const SecretBytes& secret, std::optional<int64_t> expected,
                                                   bool reuse_handle, const core::Clock& clock) {
    // Trimming serves this test only. The id is stored and bound to the envelope just as it was
    // given, outer spaces included.
    if (core::trim_unicode_whitespace(request.provider_or_connector_id).empty())
        return std::unexpected(CredentialError::invalid_input("provider_or_connector_id must not be empty"));
    // These are the same two states from which open_secret_for_lease hands out a secret.
    if (request.state != CredentialState::unverified && request.state != CredentialState::valid)
        return std::unexpected(CredentialError::invalid_input("credential state cannot hold secret material"));

    // The key is made and loaded before the transaction begins, so a key error returns without
    // having taken the write lock.
    QM_TRY(ensure_master_key(vault.master_key_path()));
    MasterKey key = QM_TRY(load_master_key(vault.master_key_path()));

    // Immediate, so that a concurrent writer waits for this one instead of
    // failing half-way through the save.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(vault.store().pool()), CredentialError::database);
    // Every statement below must use this connection. The transaction holds the pool's only one,
    // so acquiring another here could not succeed.
    db::Connection& conn = txn.conn();

    // Scope and kind texts go both into the row and into the envelope's context. A lease rebuilds
    // them from the row, so the two uses must not differ.
    const std::string scope_text = owner_scope_text(request.owner_scope);
    const std::string_view kind_text = credential_kind_text(request.kind);
    CredentialHandle handle = request.handle;
    // Swaps the requested handle for the stored one. If research.exa already has handle A at
    // revision 3, a request with handle B writes revision 4 of A, and B is not used. Callers must
    // take the handle from the returned metadata.
    if (reuse_handle && !expected && request.owner_scope.scope == CredentialOwnerScope::Scope::Global &&
        request.kind == CredentialKind::api_key && is_single_key_provider(request.provider_or_connector_id)) {
        // Takes the latest row, with revision and handle as tie-breakers so that the choice is the
        // same each time. Looking inside the immediate transaction keeps two concurrent first
        // saves from both finding nothing and adding two handles.
        auto st = QM_TRY_MAP(conn.prepare("SELECT handle FROM credential_metadata WHERE owner_scope = ? AND "
                                          "provider_or_connector_id = ? AND kind = ? "
                                          "ORDER BY updated_at DESC, revision DESC, handle DESC LIMIT 1"),
                             CredentialError::database);
        QM_TRY_MAP(st.bind_text(1, scope_text), CredentialError::database);
        QM_TRY_MAP(st.bind_text(2, request.provider_or_connector_id), CredentialError::database);
        QM_TRY_MAP(st.bind_text(3, kind_text), CredentialError::database);
        if (QM_TRY_MAP(st.step(), CredentialError::database)) {
            // An unreadable stored handle ends the save, where going on would add a second key
            // beside the damaged row.
            auto existing = CredentialHandle::parse(st.column_text(0));
            if (!existing) return std::unexpected(CredentialError::metadata_corrupt("credential handle is not a UUID"));
            handle = std::move(*existing);
        }
    }

    // Read under the write lock, so the revision cannot change between here and the commit.
    const auto current = QM_TRY(stored_revision(conn, handle.text()));
    int64_t next = 1;
    // A save against a known revision does not create a row. With expected 3 and stored 4 the
    // answer is revision_stale(3, 4), and the caller has to read again.
    if (expected) {
        if (!current) return std::unexpected(CredentialError::not_found(handle.text()));
        if (*current != *expected) return std::unexpected(CredentialError::revision_stale(*expected, *current));
    }
    // The new revision is one above the stored one: 4 gives 5, and a row at 0 gives 1, the same as
    // no row at all. The limit is tested first because adding one to the largest int64_t would
    // overflow.
    if (current) {
        if (*current < 0 || *current == std::numeric_limits<int64_t>::max())
            return std::unexpected(CredentialError::metadata_corrupt("credential revision overflow"));
        next = *current + 1;
    }

    // Has to come after the handle and revision are settled, since the envelope is bound to both.
    // Opening it needs these same six values, which open_secret_for_lease rebuilds from the row
    // and the vault.
    const EnvelopeContext context{scope_text, request.provider_or_connector_id, handle.text(), next, vault.variant(),
                                  std::string(kind_text)};
    auto envelope = seal_envelope(key, context, secret.bytes());
    // Wiped before the result is looked at, so the key is gone on the error path as well.
    key.wipe();
    if (!envelope) return std::unexpected(CredentialError::encrypt());

    // One reading of the clock serves the envelope's created_at, the row's updated_at and the
    // returned metadata.
    const core::SystemTime now = clock.now();
    const std::string now_text = credential_time_text(now);
    // The envelope goes in first: the schema's triggers refuse a metadata row with a secret whose
    // envelope is not there yet. Envelopes of earlier revisions stay in the table until
    // delete_credential removes them.
    QM_TRY_MAP(conn.execute("INSERT INTO credential_envelopes(handle, revision, version, algorithm, nonce, "
                            "ciphertext, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)",
                            handle.text(), next, static_cast<int64_t>(kEnvelopeVersion),
                            std::string(kEnvelopeAlgorithm),
                            std::vector<std::uint8_t>(envelope->nonce.begin(), envelope->nonce.end()),
                            envelope->ciphertext, now_text),
               CredentialError::database);

    const std::string state_text(credential_state_text(request.state));
    const std::string origin_text(credential_origin_text(request.origin));
    int64_t changed = 0;
    // Update only, and once more tied to the expected revision, so this branch cannot bring a
    // missing row into being.
    if (expected) {
        changed = QM_TRY_MAP(
            conn.execute("UPDATE credential_metadata SET owner_scope = ?, provider_or_connector_id = ?, kind = ?, "
                         "revision = ?, state = ?, secret_present = 1, origin = ?, verified_at = ?, expires_at = ?, "
                         "updated_at = ? WHERE handle = ? AND revision = ?",
                         scope_text, request.provider_or_connector_id, std::string(kind_text), next, state_text,
                         origin_text, time_text(request.verified_at), time_text(request.expires_at), now_text,
                         handle.text(), *expected),
            CredentialError::database);
    } else {
        // Inserts a new handle or overwrites the existing row in full. Absent verified_at and
        // expires_at thus clear the earlier values, as they describe the secret that has been
        // replaced.
        changed = QM_TRY_MAP(
            conn.execute("INSERT INTO credential_metadata(handle, owner_scope, provider_or_connector_id, kind, "
                         "revision, state, secret_present, origin, verified_at, expires_at, updated_at) "
                         "VALUES(?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?) ON CONFLICT(handle) DO UPDATE SET "
                         "owner_scope = excluded.owner_scope, "
                         "provider_or_connector_id = excluded.provider_or_connector_id, kind = excluded.kind, "
                         "revision = excluded.revision, state = excluded.state, secret_present = 1, "
                         "origin = excluded.origin, verified_at = excluded.verified_at, "
                         "expires_at = excluded.expires_at, updated_at = excluded.updated_at",
                         handle.text(), scope_text, request.provider_or_connector_id, std::string(kind_text), next,
                         state_text, origin_text, time_text(request.verified_at), time_text(request.expires_at),
                         now_text),
            CredentialError::database);
    }
    // Returns without the commit when the metadata was not written, and tells a vanished row from
    // one at another revision. The lookup stays on the transaction's connection.
    if (changed != 1) {
        const auto now_stored = QM_TRY(stored_revision(conn, handle.text()));
        if (!now_stored) return std::unexpected(CredentialError::not_found(handle.text()));
        return std::unexpected(CredentialError::revision_stale(expected.value_or(0), *now_stored));
    }
    // Envelope and metadata become visible together here. A reader cannot find the new revision
    // without its envelope.
    QM_TRY_MAP(txn.commit(), CredentialError::database);

    // Built from the values just written, without reading the row again. Handle and revision may
    // differ from what the request suggested.
    CredentialMetadata out;
    out.owner_scope = request.owner_scope;
    out.provider_or_connector_id = request.provider_or_connector_id;
    out.handle = std::move(handle);
    out.revision = next;
    out.verified_at = request.verified_at;
    out.expires_at = request.expires_at;
    out.updated_at = now;
    out.secret_present = true;
    out.origin = request.origin;
    out.state = request.state;
    out.kind = request.kind;
    return out;
}

// Gives up on a secret that could not be opened. The revision guard matters: if a newer secret was
// saved since the lease read its rows, no row matches and the new one keeps its state. That still
// counts as success, as the number of changed rows is not looked at. Revoked and
// reconnect_required rows also stay as they are.
CredentialResult<> mark_unreadable(const CredentialVault& vault, const std::string& handle, int64_t revision,
                                   const core::Clock& clock) {
    // The pool's connection is free at this point because read_lease_rows gave its own back on
    // return.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(vault.store().pool()), CredentialError::database);
    QM_TRY_MAP(txn->execute("UPDATE credential_metadata SET state = 'unreadable', updated_at = ? WHERE handle = ? "
                            "AND revision = ? AND secret_present = 1 AND state IN ('unverified', 'valid', 'expired')",
                            credential_time_text(clock.now()), handle, revision),
               CredentialError::database);
    QM_TRY_MAP(txn.commit(), CredentialError::database);
    return {};
}

// Envelope columns as they came from the table, not yet checked. check_envelope_row has to accept
// them before anything is decrypted.
struct StoredEnvelope {
    int64_t version = 0;
    std::string algorithm;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> ciphertext;
};

// What a lease is checked against and opens: the credential's row and the
// envelope of `revision`, read together (one snapshot, one read).
struct LeaseRows {
    // The row as it stands now, which may be at another revision than the envelope that was asked
    // for.
    CredentialMetadata metadata;
    // Empty when the handle has no envelope at the requested revision.
    std::optional<StoredEnvelope> envelope;
};

// An empty optional means that there is no such credential. A credential without its envelope
// still comes back, so the caller can tell the two apart.
CredentialResult<std::optional<LeaseRows>> read_lease_rows(const CredentialVault& vault, const CredentialHandle& handle,
                                                           int64_t revision) {
    auto conn = QM_TRY_MAP(vault.store().pool().acquire(), CredentialError::database);
    // The LEFT JOIN keeps the metadata row when no envelope matches. The revision condition stands
    // in the ON clause for that reason; in WHERE it would drop the row.
    auto st = QM_TRY_MAP(
        conn->prepare("SELECT m.handle AS handle, m.owner_scope AS owner_scope, "
                      "m.provider_or_connector_id AS provider_or_connector_id, m.kind AS kind, m.revision AS revision, "
                      "m.state AS state, m.secret_present AS secret_present, m.origin AS origin, "
                      "m.verified_at AS verified_at, m.expires_at AS expires_at, m.updated_at AS updated_at, "
                      "e.version, e.algorithm, e.nonce, e.ciphertext "
                      "FROM credential_metadata m LEFT JOIN credential_envelopes e "
                      "ON e.handle = m.handle AND e.revision = ? WHERE m.handle = ?"),
        CredentialError::database);
    // Placeholder 1 is the envelope's revision in the join, placeholder 2 the handle.
    QM_TRY_MAP(st.bind_int64(1, revision), CredentialError::database);
    QM_TRY_MAP(st.bind_text(2, handle.text()), CredentialError::database);
    if (!QM_TRY_MAP(st.step(), CredentialError::database)) return std::optional<LeaseRows>{};
    auto row = QM_TRY(decode_credential_metadata_row(st));
    LeaseRows out{QM_TRY(credential_metadata_from_row(row)), std::nullopt};
    // Eleven metadata columns fill the indexes 0 to 10, so the envelope starts at 11. A column
    // added to the SELECT before e.version has to move this number.
    constexpr int kEnvelope = 11;  // the first envelope column
    // A NULL version is how the join shows that no envelope matched. Otherwise version, algorithm,
    // nonce and ciphertext are read from 11, 12, 13 and 14.
    if (st.column_type(kEnvelope) != SQLITE_NULL)
        out.envelope = StoredEnvelope{st.column_int64(kEnvelope), st.column_text(kEnvelope + 1),
                                      st.column_blob(kEnvelope + 2), st.column_blob(kEnvelope + 3)};
    return std::optional<LeaseRows>{std::move(out)};
}

// One guarded UPDATE, then the row as it now stands.
CredentialResult<CredentialMetadata> apply_mark(
    const CredentialVault& vault, const CredentialHandle& handle, int64_t revision,
    const std::function<db::DbResult<int64_t>(db::Connection&)>& update, std::string_view refusal) {
    // Lives outside the block below, because the count is still needed after the connection has
    // gone back.
    int64_t changed = 0;
    {
        // The block ends the hold on the pool's only connection before get_by_handle, which is
        // handed the store, looks the row up.
        auto conn = QM_TRY_MAP(vault.store().pool().acquire(), CredentialError::database);
        changed = QM_TRY_MAP(update(conn.get()), CredentialError::database);
    }
    // Read after the UPDATE and outside any transaction, so a save in between can show up in the
    // returned row.
    auto record = QM_TRY(get_by_handle(vault.store(), handle));
    if (!record) return std::unexpected(CredentialError::not_found(handle.text()));
    if (changed > 0) return std::move(*record);
    // Nothing was changed. Another revision explains that by itself; at the same revision it was
    // the row's state that did not fit the UPDATE's conditions.
    if (record->revision != revision) return std::unexpected(CredentialError::revision_stale(revision, record->revision));
    // The refusal is appended directly and so begins with a space, as in "credential state revoked
    // cannot become valid".
    return std::unexpected(CredentialError::storage("credential state " +
                                                    std::string(credential_state_text(record->state)) +
                                                    std::string(refusal)));
}

// Shared by confirm and reject. Unlike mark_credential_valid it accepts no row that is already
// valid, so the decision on an unverified credential can be taken once per revision.
CredentialResult<CredentialMetadata> transition_from_unverified(const CredentialVault& vault,
                                                                const CredentialHandle& handle, int64_t revision,
                                                                CredentialState target, const core::Clock& clock) {
    const std::string now = credential_time_text(clock.now());
    const std::string target_text(credential_state_text(target));
    return apply_mark(
        vault, handle, revision,
        [&](db::Connection& c) {
            // The target is bound twice, for the new state and for the CASE. Going to valid sets
            // verified_at to now; going to revoked leaves the earlier value in place.
            return c.execute("UPDATE credential_metadata SET state = ?, verified_at = CASE WHEN ? = 'valid' THEN ? "
                             "ELSE verified_at END, updated_at = ? WHERE handle = ? AND revision = ? AND "
                             "state = 'unverified'",
                             target_text, target_text, now, now, handle.text(), revision);
        },
        " cannot transition from unverified");
}

}  // namespace

// Exact comparison of the whole id, so a different case or a stray space makes it an ordinary
// provider.
bool is_single_key_provider(std::string_view provider_or_connector_id) {
    for (auto id : kSingleKeyProviders)
        if (id == provider_or_connector_id) return true;
    return false;
}

// The everyday save, without a revision check. It is the only entry point that may continue an
// existing handle for a single-key provider.
CredentialResult<CredentialMetadata> save_credential(const CredentialVault& vault, const CredentialSaveRequest& request,
                                                     SecretBytes secret, const core::Clock& clock) {
    auto out = save_in_vault(vault, request, secret, std::nullopt, true, clock);
    // The result is kept in a variable so that the secret is wiped after failures too, before
    // returning.
    secret.wipe();
    return out;
}

// Replaces the secret only if the credential still stands at the revision the caller saw. Of two
// callers that both read revision 3, the first writes 4 and the second gets revision_stale.
CredentialResult<CredentialMetadata> save_credential_at_revision(const CredentialVault& vault,
                                                                 const CredentialSaveRequest& request,
                                                                 SecretBytes secret, int64_t expected_revision,
                                                                 const core::Clock& clock) {
    // Saved secrets start at revision 1, so zero or less cannot name one. This return skips the
    // common path and has to wipe the secret itself.
    if (expected_revision <= 0) {
        secret.wipe();
        return std::unexpected(CredentialError::invalid_input("expected_revision must be positive"));
    }
    auto out = save_in_vault(vault, request, secret, expected_revision, false, clock);
    secret.wipe();
    return out;
}

// Saves under precisely the requested handle, even for a single-key provider. An existing row with
// that handle moves on to its next revision.
CredentialResult<CredentialMetadata> save_credential_exact(const CredentialVault& vault,
                                                           const CredentialSaveRequest& request, SecretBytes secret,
                                                           const core::Clock& clock) {
    auto out = save_in_vault(vault, request, secret, std::nullopt, false, clock);
    secret.wipe();
    return out;
}

// Turns a binding into a lease that holds the decrypted secret. The checks come in two groups: a
// wrong request or state only returns an error, while a failure to open the stored secret also
// marks the credential unreadable.
CredentialResult<SecretLease> open_secret_for_lease(const CredentialVault& vault, const SecretLeaseBinding& request,
                                                    const core::Clock& clock) {
    // Measured on the steady clock, so changes to the wall clock do not shift it. A deadline equal
    // to now has already passed.
    if (clock.steady_now() >= request.deadline) return std::unexpected(CredentialError::lease_expired());
    // A handle that does not parse cannot have been stored, so it gets the same answer as an
    // unknown one.
    auto handle = CredentialHandle::parse(request.handle);
    if (!handle) return std::unexpected(CredentialError::not_found(request.handle));
    auto found = QM_TRY(read_lease_rows(vault, *handle, request.revision));
    if (!found) return std::unexpected(CredentialError::not_found(handle->text()));
    const CredentialMetadata* record = &found->metadata;
    // Must come before the envelope is judged. After a new save the requested revision is merely
    // old, and marking the credential unreadable for it would be wrong.
    if (record->revision != request.revision)
        return std::unexpected(CredentialError::revision_stale(request.revision, record->revision));
    // A lease belongs to one provider; knowing the handle and revision is not enough to get the
    // secret for another.
    if (record->provider_or_connector_id != request.provider_or_connector_id)
        return std::unexpected(CredentialError::lease_binding("provider_or_connector_id"));
    // Expired, revoked, unreadable and reconnect_required rows end here, before the key is loaded.
    if (!record->secret_present ||
        (record->state != CredentialState::unverified && record->state != CredentialState::valid))
        return std::unexpected(CredentialError::storage("credential state " +
                                                        std::string(credential_state_text(record->state)) +
                                                        " cannot issue a lease"));

    // The references here and the pointer above look into `handle` and `found`, which must stay
    // alive and unmoved until the function ends.
    const std::string& handle_text = handle->text();
    const int64_t revision = record->revision;
    std::optional<StoredEnvelope>& stored = found->envelope;

    // From here a secret that cannot be opened marks the credential unreadable.
    const auto fail = [&](CredentialError error) -> CredentialResult<SecretLease> {
        // If the mark cannot be written, its error is returned in place of the one that led here.
        if (auto marked = mark_unreadable(vault, handle_text, revision, clock); !marked)
            return std::unexpected(std::move(marked).error());
        return std::unexpected(std::move(error));
    };
    // The row says that a secret is present but its envelope is gone, which is reported like a
    // failed decryption.
    if (!stored) return fail(CredentialError::authenticated_decrypt(handle_text, revision));
    // The ciphertext is moved out, so `stored` must not be used for it afterwards.
    auto envelope = check_envelope_row(handle_text, revision, stored->version, stored->algorithm, stored->nonce,
                                       std::move(stored->ciphertext));
    if (!envelope) return fail(std::move(envelope).error());
    // No ensure_master_key here, unlike in a save: a newly made key could not open envelopes
    // sealed with the old one. A key that fails to load marks the credential too.
    auto key = load_master_key(vault.master_key_path());
    if (!key) return fail(std::move(key).error());
    // Built from the stored row, with the same fields in the same order as in save_in_vault. If
    // scope, provider or kind of the row had changed since the save, the envelope would not open.
    const EnvelopeContext context{owner_scope_text(record->owner_scope), record->provider_or_connector_id,
                                  handle_text, revision, vault.variant(),
                                  std::string(credential_kind_text(record->kind))};
    auto secret = open_envelope(*key, context, *envelope);
    // Done before the result is checked, so the key does not outlast a failed decryption.
    key->wipe();
    if (!secret) return fail(std::move(secret).error());
    return SecretLease(request, std::move(*secret));
}

// Also accepts a credential that is already valid, which renews its verified_at. The secret must
// be present; other states are refused.
CredentialResult<CredentialMetadata> mark_credential_valid(const CredentialVault& vault, const CredentialHandle& handle,
                                                           int64_t revision, const core::Clock& clock) {
    const std::string now = credential_time_text(clock.now());
    return apply_mark(
        vault, handle, revision,
        [&](db::Connection& c) {
            return c.execute("UPDATE credential_metadata SET state = 'valid', verified_at = ?, updated_at = ? "
                             "WHERE handle = ? AND revision = ? AND secret_present = 1 AND "
                             "state IN ('unverified', 'valid')",
                             now, now, handle.text(), revision);
        },
        " cannot become valid");
}

// Works once: a second call finds the row valid and reports that it cannot transition from
// unverified.
CredentialResult<CredentialMetadata> confirm_unverified_credential(const CredentialVault& vault,
                                                                   const CredentialHandle& handle, int64_t revision,
                                                                   const core::Clock& clock) {
    return transition_from_unverified(vault, handle, revision, CredentialState::valid, clock);
}

// Ends in revoked, which stops leases, while row and envelope remain stored.
CredentialResult<CredentialMetadata> reject_unverified_credential(const CredentialVault& vault,
                                                                  const CredentialHandle& handle, int64_t revision,
                                                                  const core::Clock& clock) {
    return transition_from_unverified(vault, handle, revision, CredentialState::revoked, clock);
}

// Works from every state, a repeated revoke included; only the revision has to match. The envelope
// is kept, but leases are refused by the state.
CredentialResult<CredentialMetadata> revoke_credential(const CredentialVault& vault, const CredentialHandle& handle,
                                                       int64_t revision, const core::Clock& clock) {
    const std::string now = credential_time_text(clock.now());
    return apply_mark(
        vault, handle, revision,
        [&](db::Connection& c) {
            return c.execute("UPDATE credential_metadata SET state = 'revoked', updated_at = ? WHERE handle = ? AND "
                             "revision = ?",
                             now, handle.text(), revision);
        },
        " cannot be revoked");
}

// Removes the credential with the envelopes of all its revisions, provided it still stands at
// `revision`.
CredentialResult<> delete_credential(const CredentialVault& vault, const CredentialHandle& handle, int64_t revision) {
    {
        auto txn = QM_TRY_MAP(db::begin_immediate_transaction(vault.store().pool()), CredentialError::database);
        // The metadata has to go first, since a trigger refuses to delete the active envelope
        // while its row exists. The guard sits here as well: no match means that no envelope is
        // touched.
        const int64_t removed =
            QM_TRY_MAP(txn->execute("DELETE FROM credential_metadata WHERE handle = ? AND revision = ?",
                                    handle.text(), revision),
                       CredentialError::database);
        if (removed > 0) {
            // By handle alone, because earlier saves have left their envelopes behind. At revision
            // 3 this can be three rows.
            QM_TRY_MAP(txn->execute("DELETE FROM credential_envelopes WHERE handle = ?", handle.text()),
                       CredentialError::database);
            QM_TRY_MAP(txn.commit(), CredentialError::database);
            return {};
        }
    }
    // Reached when nothing matched. The block above has ended, so the transaction no longer holds
    // the connection that this lookup needs.
    auto record = QM_TRY(get_by_handle(vault.store(), handle));
    if (!record) return std::unexpected(CredentialError::not_found(handle.text()));
    return std::unexpected(CredentialError::revision_stale(revision, record->revision));
}

// Suspends an unverified or valid credential without touching its secret or revision;
// reopen_credential is the way back. A second call is refused, as the state is no longer one of
// the two.
CredentialResult<CredentialMetadata> mark_reconnect_required(const CredentialVault& vault,
                                                             const CredentialHandle& handle, int64_t revision,
                                                             const core::Clock& clock) {
    const std::string now = credential_time_text(clock.now());
    return apply_mark(
        vault, handle, revision,
        [&](db::Connection& c) {
            return c.execute("UPDATE credential_metadata SET state = 'reconnect_required', updated_at = ? WHERE "
                             "handle = ? AND revision = ? AND state IN ('unverified', 'valid')",
                             now, handle.text(), revision);
        },
        " cannot become reconnect_required");
}

// Goes back to unverified, not to valid, even if the credential was valid before, so it has to be
// confirmed again. The earlier verified_at stays in the row until then.
CredentialResult<CredentialMetadata> reopen_credential(const CredentialVault& vault, const CredentialHandle& handle,
                                                       int64_t revision, const core::Clock& clock) {
    const std::string now = credential_time_text(clock.now());
    return apply_mark(
        vault, handle, revision,
        [&](db::Connection& c) {
            // Only reconnect_required can be reopened. Revoked, expired and unreadable credentials
            // stay as they are and need a new save.
            return c.execute("UPDATE credential_metadata SET state = 'unverified', updated_at = ? WHERE handle = ? "
                             "AND revision = ? AND secret_present = 1 AND state = 'reconnect_required'",
                             now, handle.text(), revision);
        },
        " cannot be reopened");
}

}  // namespace qm::credentials
