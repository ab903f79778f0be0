// The answering side of the two LAN exchanges: a computer that knows the
// open pairing code joins the group and receives the group key; a paired
// computer hands over its Markdown files and receives this computer's.
#include <sodium.h>

#include "channels/collaboration/device_store.h"
#include "channels/collaboration/device_sync_internal.h"
#include "channels/collaboration/failures.h"
#include "channels/collaboration/group_keys.h"
#include "channels/lan/http_framing.h"
#include "channels/collaboration/packets.h"
#include "channels/collaboration/sealing.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration {

namespace {

struct Refusal {
    int status;
    std::string message;
};
using Handled = std::expected<std::string, Refusal>;

// The returned `std::unexpected` converts to whichever `std::expected` the caller declares, so the
// same helper ends the handlers, which yield a text, and `check_peer`, which yields nothing.
std::unexpected<Refusal> refuse(int status, std::string message) {
    return std::unexpected(Refusal{status, std::move(message)});
}

// The sender must be an active peer of the group; a removed one is told so.
std::expected<void, Refusal> check_peer(const db::V5Database& database, const std::string& group_id,
                                        const std::string& peer_id) {
    // A database failure is answered with 400 and a sender that may not take part with 403, so the
    // asking side can tell a local fault from a refusal.
    auto conn = database.acquire();
    if (!conn) return refuse(400, conn.error().text());
    auto st = (*conn)->query("SELECT lifecycle_state FROM premium_device_peers WHERE group_id = ?1 AND peer_id = ?2",
                             group_id, peer_id);
    if (!st) return refuse(400, st.error().text());
    auto row = st->step();
    if (!row) return refuse(400, row.error().text());
    // `step()` has two layers: the outer one fails on a database error, the inner bool is false
    // when no row matched. A sender without a row gets a different text from one whose row is no
    // longer active.
    if (!*row) return refuse(403, "unknown or retired peer");
    if (st->column_text(0) != "active") return refuse(403, std::string(kDeviceRemoved));
    return {};
}

// The pairing code is the one secret both sides hold at this point, so it opens the request and
// seals the answer. The order is: find the pending session, open the request, spend the code and
// record the peer in one transaction, pack the group key, agree a pair key, seal, then revoke the
// code. A refusal before the commit leaves the session pending; one after it does not bring the
// code back.
Handled handle_join_request(DeviceSyncRuntime& runtime, const std::string& body) {
    const DeviceSyncContext& ctx = runtime.context();
    auto envelope = read_encrypted_envelope(body);
    if (!envelope) return refuse(400, "bad envelope");
    auto group = load_active_device_group(ctx.database);
    if (!group) return refuse(400, group.error());
    if (!*group) return refuse(403, "device group unavailable");
    const ActiveDeviceGroup& g = **group;
    // These envelope fields are compared before any secret is leased. The last condition keeps a
    // computer from joining its own group through itself.
    if (envelope->group_id != g.group_id || envelope->receiver_device_id != g.local_device_id ||
        envelope->endpoint != kJoinEndpoint || envelope->sender_device_id == g.local_device_id)
        return refuse(403, "join target mismatch");
    std::string session_id, handle;
    std::int64_t revision = 0;
    {
        auto conn = ctx.database.acquire();
        if (!conn) return refuse(400, conn.error().text());
        // When several sessions are pending, the newest one that has not expired counts, and a
        // code from an older session will not open the request.
        auto st = (*conn)->query("SELECT session_id, credential_handle, credential_revision\n"
                                 "FROM premium_device_pairing_sessions\n"
                                 "WHERE group_id = ?1 AND session_state = 'pending' AND expires_at > ?2\n"
                                 "ORDER BY created_at DESC LIMIT 1",
                                 g.group_id, core::now_rfc3339());
        if (!st) return refuse(400, st.error().text());
        auto row = st->step();
        if (!row) return refuse(400, row.error().text());
        if (!*row) {
            // This second query only picks the wording of the refusal. A newest session that was
            // consumed gives "already used"; no session at all, or one in another state such as
            // pending but expired, gives "pairing is closed".
            auto last = (*conn)->query("SELECT session_state FROM premium_device_pairing_sessions\n"
                                       "WHERE group_id = ?1 ORDER BY created_at DESC LIMIT 1",
                                       g.group_id);
            if (!last) return refuse(400, last.error().text());
            auto lrow = last->step();
            if (!lrow) return refuse(400, lrow.error().text());
            if (*lrow && last->column_text(0) == "consumed") return refuse(403, "pairing code already used");
            return refuse(403, "pairing is closed");
        }
        session_id = st->column_text(0);
        handle = st->column_text(1);
        revision = st->column_int64(2);
    }
    auto code = lease_device_sync_secret(*ctx.broker, handle, revision, kPairingCodeProvider);
    if (!code) return refuse(403, "pairing authentication failed");
    // Being able to open the request with the leased code is what admits the joining computer.
    // Nothing has been written yet, so a wrong code leaves the session pending for another
    // attempt.
    auto request = open_join_request(code->bytes(), *envelope);
    if (!request) return refuse(403, request.error());
    const std::string_view trimmed_name = core::trim_unicode_whitespace(request->device_name);
    // The id inside the sealed request must equal the one the envelope claims, since the
    // envelope's id is the address for the answer. The name limit counts the untrimmed bytes, not
    // characters: 42 Chinese characters of three bytes make 126 and pass, 43 make 129 and are
    // refused.
    if (request->device_id != envelope->sender_device_id || !core::parse_uuid(request->device_id) ||
        trimmed_name.empty() || request->device_name.size() > 128)
        return refuse(403, "joining device identity mismatch");
    {
        const std::string now = core::now_rfc3339();
        auto txn = db::begin_immediate_transaction(ctx.database);
        if (!txn) return refuse(400, txn.error().text());
        // The conditions of the earlier query are repeated because the session may have been used
        // or have expired since it was read. If two requests arrive with the same code, the first
        // changes one row and the second changes none, so `*consumed` is 0 and it is refused
        // before a peer is written.
        auto consumed = txn->conn().execute(
            "UPDATE premium_device_pairing_sessions\nSET session_state = 'consumed', consumed_at = ?1, updated_at = ?1\n"
            "WHERE session_id = ?2 AND group_id = ?3 AND session_state = 'pending' AND expires_at > ?1",
            now, session_id, g.group_id);
        if (!consumed) return refuse(400, consumed.error().text());
        if (*consumed != 1) return refuse(403, "pairing code already used");
        // A computer that was removed and pairs again hits the conflict branch: its row becomes
        // active, `retired_at` is cleared and the name is refreshed. `created_at` keeps its first
        // value, and so does the fingerprint, which is a hash of the unchanged device id.
        auto peer = txn->conn().execute(
            "INSERT INTO premium_device_peers (peer_id, group_id, display_name, public_identity_fingerprint, "
            "lifecycle_state, retired_at, last_seen_at, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'active', NULL, ?5, ?5, ?5) ON CONFLICT (group_id, peer_id) DO UPDATE SET "
            "display_name = excluded.display_name, lifecycle_state = 'active', retired_at = NULL, "
            "last_seen_at = excluded.last_seen_at, updated_at = excluded.updated_at",
            request->device_id, g.group_id, std::string(trimmed_name), core::sha256_hex(request->device_id), now);
        if (!peer) return refuse(400, peer.error().text());
        // Session and peer change together here. From this point the code is spent and the peer is
        // active, even if one of the steps below refuses the request.
        if (auto c = txn->commit(); !c) return refuse(400, c.error().text());
    }
    auto key = lease_device_sync_secret(*ctx.broker, g.credential_handle, g.credential_revision, kGroupKeyProvider);
    if (!key) return refuse(403, "group credential unavailable");
    auto local_name = read_local_display_name(ctx.database, g.group_id, g.local_device_id);
    if (!local_name) return refuse(400, local_name.error());
    JoinResponse response;
    response.group_name = g.group_name;
    response.remote_device_id = g.local_device_id;
    response.remote_device_name = *local_name;
    // The group key now exists twice in memory, as the leased bytes and as this Base64 text. The
    // lease is wiped right away, the text once it has been sealed.
    response.transport_material = core::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key->bytes().data()), key->size()));
    key->wipe();
    // The joining computer needs the generation along with the key, because later sync requests
    // are compared by that number before they are opened.
    response.key_generation = static_cast<std::uint64_t>(g.key_generation);
    // The pair key the two computers share from now on: a later change of
    // the group key reaches the joining computer under it.
    if (request->pair_public_key) {
        // A fresh pair is made for each join and lives just for this block; what lasts is the
        // agreed key in the vault.
        const PairKeyPair pair;
        // `false` marks this computer as the answering one. The joining id goes before the local
        // id, and both computers must keep that order or they arrive at different keys.
        auto agreed = agree_pair_key(pair, *request->pair_public_key, false, g.group_id, request->device_id,
                                     g.local_device_id);
        // A pair key that cannot be agreed or saved does not stop the join. The answer then goes
        // out without `pair_public_key`.
        if (agreed) {
            // The own public key is put in the answer only after the agreed key was saved, so the
            // other computer is not offered a pair key that this one does not hold.
            if (save_pair_key(*ctx.broker, g.group_id, request->device_id, *agreed))
                response.pair_public_key = pair.public_text();
            else
                report_device_sync_failure("join_inbound", "credential_save", "device_sync:vault");
            sodium_memzero(agreed->data(), agreed->size());
        }
    } else {
        (void)revoke_pair_keys(*ctx.broker, g.group_id, request->device_id);
    }
    auto sealed = seal_device_sync_envelope(
        code->bytes(), {g.group_id, g.local_device_id, request->device_id, std::string(kJoinResponseEndpoint)},
        response);
    // Sealing is done with the text, so it is wiped before the result is checked; that way the
    // failure path is covered too.
    sodium_memzero(response.transport_material.data(), response.transport_material.size());
    if (!sealed) return refuse(400, sealed.error());
    auto parsed = credentials::CredentialHandle::parse(handle);
    if (!parsed) return refuse(400, "pairing credential locator invalid");
    // The revocation has to come after sealing, which still used the code. If it fails, the sealed
    // answer is dropped and the joining computer gets a refusal, although its peer row is already
    // committed.
    if (!ctx.broker->revoke_credential(*parsed, revision)) return refuse(400, "pairing credential revocation failed");
    // The window was used: the announcement stops offering it.
    runtime.refresh_pairing_announcement();
    return write_encrypted_envelope(*sealed);
}

// A request of a paired computer: the envelope read, addressed to this
// computer's active group at `endpoint`, from an active peer.
struct PeerRequest {
    // Both members are copies owned by the request, so the handlers can keep references into it
    // for as long as the request itself lives.
    EncryptedEnvelope envelope;
    ActiveDeviceGroup group;
};
// Shared first half of the sync and rekey handlers. It does not open the envelope, so
// `sender_device_id` is still just a claim when this returns; each handler must compare it with
// the id inside the sealed content. `mismatch` is the refusal text for a wrong address.
std::expected<PeerRequest, Refusal> read_peer_request(const DeviceSyncContext& ctx, const std::string& body,
                                                      std::string_view endpoint, std::string_view mismatch) {
    auto envelope = read_encrypted_envelope(body);
    if (!envelope) return refuse(400, "bad envelope");
    auto group = load_active_device_group(ctx.database);
    if (!group) return refuse(400, group.error());
    if (!*group) return refuse(403, "device group unavailable");
    const ActiveDeviceGroup& g = **group;
    if (envelope->group_id != g.group_id || envelope->receiver_device_id != g.local_device_id ||
        envelope->endpoint != endpoint || envelope->sender_device_id == g.local_device_id)
        return refuse(403, std::string(mismatch));
    // The peer check runs on each request, so a computer removed since its last exchange is
    // refused here, before any key is leased.
    if (auto known = check_peer(ctx.database, g.group_id, envelope->sender_device_id); !known)
        return std::unexpected(known.error());
    return PeerRequest{std::move(*envelope), g};
}

// The steps run from cheap to costly: address and peer, key generation, opening, sender and
// freshness, and only then storing the received files and collecting the local ones. Nothing
// received is stored before all the checks have passed.
Handled handle_sync_request(DeviceSyncRuntime& runtime, const std::string& body) {
    const DeviceSyncContext& ctx = runtime.context();
    auto request = read_peer_request(ctx, body, kSyncEndpoint, "sync target mismatch");
    if (!request) return std::unexpected(request.error());
    const EncryptedEnvelope* envelope = &request->envelope;
    const ActiveDeviceGroup& g = request->group;
    // An envelope that names its key generation is judged by it before it
    // is opened: one sealed with a key this computer has replaced is not
    // taken (the key may be in a removed computer's hands); one sealed with
    // a newer key tells the asking computer to hand that key over.
    if (envelope->key_generation) {
        const auto own = static_cast<std::uint64_t>(g.key_generation);
        // With generation 3 here, an envelope of generation 2 is refused. The text depends on the
        // pair key: with a live one the asking computer can wait for the new key, without one (or
        // when the lease fails) it is told to pair again. An envelope of generation 4 gets the 409
        // below instead.
        if (*envelope->key_generation < own) {
            auto pair = lease_pair_key(*ctx.broker, g.group_id, envelope->sender_device_id);
            return refuse(403, std::string(pair && *pair ? kGroupKeyChanged : kGroupKeyChangedRepair));
        }
        if (*envelope->key_generation > own) return refuse(409, std::string(kPeerKeyOlder));
    }
    auto key = lease_device_sync_secret(*ctx.broker, g.credential_handle, g.credential_revision, kGroupKeyProvider);
    if (!key) return refuse(403, "group credential unavailable");
    // An envelope without a generation skips the comparison above and is decided here, by whether
    // the current group key opens it.
    auto exchange = open_sync_exchange(key->bytes(), *envelope);
    if (!exchange) return refuse(403, exchange.error());
    const std::string_view from_name = core::trim_unicode_whitespace(exchange->from_device_name);
    // The name must keep at least one character after trimming, because it is passed on to
    // `refresh_peer` below.
    if (exchange->from_device_id != envelope->sender_device_id || from_name.empty())
        return refuse(403, "sync sender mismatch");
    // Each sealed request is taken once, and only while it is fresh.
    const auto sent_at = exchange->sent_at ? core::parse_rfc3339(*exchange->sent_at) : std::nullopt;
    // The nonce identifies the request. The check follows the opening, so a message that the group
    // key does not open never reaches `seen_requests()`. A request without `sent_at` is refused as
    // well, since its age cannot be judged.
    const auto nonce = core::base64_decode(envelope->nonce, core::Base64Padding::Required);
    if (!sent_at || !nonce || !admit_fresh_request(runtime.seen_requests(), *nonce, *sent_at))
        return refuse(403, "replayed or stale request");
    // The incoming files are taken before the local ones are collected, so a failure further down
    // can refuse the answer while the received files are already stored.
    auto accepted = accept_received_packets(ctx.database, ctx.paths, g.group_id, envelope->sender_device_id,
                                            exchange->packets);
    if (!accepted) return refuse(400, accepted.error());
    if (auto r = refresh_peer(ctx.database, g.group_id, envelope->sender_device_id, from_name); !r)
        return refuse(400, r.error());
    auto packets = collect_local_markdown_packets(ctx.database, ctx.paths, g.group_id, g.local_device_id);
    if (!packets) return refuse(400, packets.error());
    auto local_name = read_local_display_name(ctx.database, g.group_id, g.local_device_id);
    if (!local_name) return refuse(400, local_name.error());
    SyncExchange reply{g.local_device_id, *local_name, std::move(*packets), core::now_rfc3339()};
    auto sealed = seal_device_sync_envelope(
        key->bytes(), {g.group_id, g.local_device_id, envelope->sender_device_id, std::string(kSyncResponseEndpoint)},
        reply);
    if (!sealed) return refuse(400, sealed.error());
    // The generation is set on the finished envelope, outside the sealed content, so that the
    // receiver can compare it before choosing to open it.
    sealed->key_generation = static_cast<std::uint64_t>(g.key_generation);
    // The same bound as a request: the asking computer would not take more.
    std::string answer = write_encrypted_envelope(*sealed);
    // The whole written envelope is measured, not the Markdown alone, since sealing and encoding
    // add to its size.
    if (answer.size() > kMaxExchangeBytes) return refuse(400, "设备同步消息过大");
    // The cursor is recorded last, so an exchange whose answer was too large or could not be
    // sealed is not counted as done.
    if (auto c = record_sync_cursor(ctx.database, g.group_id); !c) return refuse(400, c.error());
    return answer;
}

// A new group key handed over by a paired computer under the pair key of
// the two; the answer is sealed with the new key, which shows it was taken.
Handled handle_rekey_request(DeviceSyncRuntime& runtime, const std::string& body) {
    const DeviceSyncContext& ctx = runtime.context();
    auto request = read_peer_request(ctx, body, kRekeyEndpoint, "rekey target mismatch");
    if (!request) return std::unexpected(request.error());
    const EncryptedEnvelope* envelope = &request->envelope;
    const ActiveDeviceGroup& g = request->group;
    // A failed lease and a missing pair key are different cases: the first is a vault error, the
    // second means the two computers must pair again, and the text says so.
    auto pair = lease_pair_key(*ctx.broker, g.group_id, envelope->sender_device_id);
    if (!pair) return refuse(403, "pair credential unavailable");
    if (!*pair) return refuse(403, std::string(kNoPairKey));
    auto handoff = open_key_handoff((*pair)->bytes(), *envelope);
    (*pair)->wipe();
    if (!handoff) return refuse(403, handoff.error());
    // Wipes the referenced string on each way out of the function. A guard must be declared after
    // its string, so that it is destroyed first and still finds the buffer alive.
    struct Wipe {
        std::string& s;
        ~Wipe() { sodium_memzero(s.data(), s.size()); }
    } wipe_handoff{handoff->group_key};
    if (handoff->from_device_id != envelope->sender_device_id) return refuse(403, "sync sender mismatch");
    const auto sent_at = core::parse_rfc3339(handoff->sent_at);
    const auto nonce = core::base64_decode(envelope->nonce, core::Base64Padding::Required);
    if (!sent_at || !nonce || !admit_fresh_request(runtime.seen_requests(), *nonce, *sent_at))
        return refuse(403, "replayed or stale request");
    auto new_key = core::base64_decode(handoff->group_key, core::Base64Padding::Required);
    // The length is checked here because the bytes are about to become the group key; a text that
    // decodes to 31 or 33 bytes is refused.
    if (!new_key || new_key->size() != 32) return refuse(400, "设备同步载荷无法解析");
    Wipe wipe_key{*new_key};
    const auto own = static_cast<std::uint64_t>(g.key_generation);
    std::uint64_t generation = own;
    // Generations may skip. With generation 3 here, a key of generation 5 is installed as 5. A key
    // of generation 3 is confirmed if its bytes equal the current ones; a different key of
    // generation 3, or one of generation 2, ends in the 409 below.
    if (handoff->key_generation > own) {
        // The installation works against `g` as it was loaded at the start. If the group row has
        // come to name another key meanwhile, it fails and the handover is refused.
        if (auto installed = install_group_key(ctx.database, *ctx.broker, g, *new_key,
                                               static_cast<std::int64_t>(handoff->key_generation));
            !installed)
            return refuse(400, installed.error());
        generation = handoff->key_generation;
    } else {
        // The same key again (an answer that was lost) is confirmed; any
        // other key of this or an older generation is not taken.
        auto current = lease_device_sync_secret(*ctx.broker, g.credential_handle, g.credential_revision,
                                                kGroupKeyProvider);
        if (!current) return refuse(403, "group credential unavailable");
        // The sizes are compared first because `sodium_memcmp` reads the same number of bytes from
        // both buffers. It takes constant time, which an ordinary comparison of key bytes would
        // not.
        const bool same = handoff->key_generation == own && current->size() == new_key->size() &&
                          sodium_memcmp(current->bytes().data(), new_key->data(), new_key->size()) == 0;
        current->wipe();
        if (!same) return refuse(409, "同步密钥不比本机的新");
    }
    auto local_name = read_local_display_name(ctx.database, g.group_id, g.local_device_id);
    if (!local_name) return refuse(400, local_name.error());
    // The acknowledgement reuses the sync message with an empty packet list; no files travel in a
    // rekey.
    const SyncExchange ack{g.local_device_id, *local_name, {}, core::now_rfc3339()};
    auto sealed = seal_device_sync_envelope(
        secret_of(*new_key), {g.group_id, g.local_device_id, envelope->sender_device_id,
                              std::string(kRekeyResponseEndpoint)},
        ack);
    if (!sealed) return refuse(400, sealed.error());
    // `g` still holds the values from before the installation, so its generation would be the old
    // one here; the local variable names the key that sealed this answer.
    sealed->key_generation = generation;
    return write_encrypted_envelope(*sealed);
}

}  // namespace

// Routes a request by its path and turns the handler's result into a status and a body: 200 with a
// sealed envelope, or the refusal's status with an error body in plain text.
InboundAnswer handle_device_sync_request(DeviceSyncRuntime& runtime, const std::string& path, const std::string& body) {
    const bool join = path == kJoinEndpoint;
    if (!join && path != kSyncEndpoint && path != kRekeyEndpoint) return {404, lan::error_body("not found")};
    // The path was checked above, so the last branch can only be the rekey endpoint. A new
    // endpoint has to be added in both places.
    Handled handled = join                   ? handle_join_request(runtime, body)
                      : path == kSyncEndpoint ? handle_sync_request(runtime, body)
                                              : handle_rekey_request(runtime, body);
    if (handled) return {200, std::move(*handled)};
    if (join) {
        // A joining computer learns only the category of a refusal.
        return {handled.error().status,
                lan::error_body(report_device_sync_failure("join_inbound", "remote_exchange", handled.error().message))};
    }
    // Sync and rekey refusals go back word for word, because the asking computer tells the cases
    // apart by their text.
    return {handled.error().status, lan::error_body(handled.error().message)};
}

}  // namespace qm::collaboration
