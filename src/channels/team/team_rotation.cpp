/*
 * Replaces a team's group key and gets the replacement onto the other devices. On the leader,
 * remove_team_member commits a new roster, key and epoch, then hands the key out through
 * deliver_group_key_rotation; deliver_pending_team_rotations repeats that for devices still owing
 * a receipt. On the receiving computer, answer_team_rotate_request checks the sealed message, lets
 * apply_rotation store what it brings and answers with a signed receipt, which the leader
 * verifies. Database rows name vault keys by handle, so a new key enters the vault before the row
 * that names it, and the old one leaves after the commit. clear_stale_team_keys sweeps up what an
 * interrupted sequence left.
 */
#include "channels/team/team_rotation.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_messages.h"
#include "channels/team/team_records.h"
#include "channels/team/team_roster.h"
#include "foundation/core/encoding.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"

namespace qm::collaboration::team {

namespace {

// Owns key or plaintext bytes and overwrites them on every way out of the scope, early returns
// included. sodium_memzero is used because a plain memset just before the memory is freed may be
// optimised away.
struct Secret {
    std::string bytes;
    ~Secret() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

TeamRouteOutcome refuse(std::uint16_t status, std::string text) {
    return TeamRouteOutcome::fail(status, std::move(text));
}

bool same_key(std::string_view a, std::string_view b) {
    return core::equal_in_constant_time(a, b);
}

// Builds the answer the leader checks in deliver_group_key_rotation. Both sides compute
// rotation_receipt_digest and the signed fields on their own, so a change to either here needs the
// same change there.
TeamRouteOutcome sign_rotation_receipt(const TeamSyncDeps& deps, const TeamMembership& membership,
                                       const TeamEnvelope& envelope, std::int64_t group_epoch,
                                       std::uint64_t roster_seq) {
    auto key = load_team_secret(*deps.broker, membership.identity_handle, membership.identity_revision,
                                kIdentityKeyKind);
    if (!key) return refuse(403, key.error());
    Secret identity{std::move(*key)};
    const auto epoch = static_cast<std::uint64_t>(group_epoch);
    const std::string text = rotation_receipt_digest(membership.team_id, epoch, roster_seq, membership.local_device_id);
    // The direction is reversed against the request: this device is the sender and the envelope's
    // sender the receiver. The envelope's own seq is signed too, which ties the receipt to that
    // one delivery.
    auto signature = sign_device_message(identity.bytes, {.team_id = membership.team_id,
                                                          .sender_device_id = membership.local_device_id,
                                                          .receiver_device_id = envelope.sender_device_id,
                                                          .group_epoch = epoch,
                                                          .seq = envelope.seq,
                                                          .endpoint = kTeamRotateEndpoint,
                                                          .kind = "rotationAck",
                                                          .signed_text = text});
    if (!signature) return refuse(403, signature.error());
    return TeamRouteOutcome::ok(write_rotation_receipt(
        {true, membership.team_id, epoch, roster_seq, membership.local_device_id, std::move(*signature)}));
}

// A newer key: in the vault first, then the roster, the key reference and
// the epoch in one transaction, so that a crash leaves either the old state
// or the whole new one; then the old key's counters and vault entry go.
std::expected<void, std::string> apply_rotation(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                const Rotation& rotation, const TeamRoster& roster) {
    auto key = decode_team_base64(rotation.group_key_b64);
    if (!key) return std::unexpected(key.error());
    Secret group{std::move(*key)};
    // Until the commit the new key sits in the vault with no row naming it, which is just what the
    // sweep for unreferenced keys looks for. The lock is therefore taken before the key is stored
    // and spans the transaction.
    std::shared_lock refs(team_key_refs_lock());
    auto stored = store_team_secret(*deps.broker, membership.team_id, kGroupKeyKind, group.bytes,
                                    credentials::CredentialKind::sync_key);
    if (!stored) return std::unexpected(stored.error());
    // Run as a lambda so that each early return ends the transaction uncommitted and arrives at
    // the one place below that takes the new key back out of the vault.
    auto committed = [&]() -> std::expected<void, std::string> {
        auto txn = db::begin_immediate_transaction(deps.database);
        if (!txn) return std::unexpected("写入团队轮换失败: " + txn.error().text());
        // A false result means the roster was no newer than the stored one. That is no error here:
        // the key and epoch are still taken. remove_team_member treats the same result as a
        // failure.
        auto appended = append_team_roster_version(txn->conn(), rotation.signed_roster, membership.leader_pubkey_hex);
        if (!appended) return std::unexpected(appended.error());
        // The row as it stands now: a roster accepted since it was read may
        // have changed this member's entry.
        auto current = load_team_membership(txn->conn());
        if (!current) return std::unexpected(current.error());
        // The caller's copy is used if the row is gone or belongs to another team. Otherwise the
        // fresh row is the base, so that writing the key fields does not undo a name or colour
        // changed in the meantime.
        TeamMembership updated = *current && (*current)->team_id == membership.team_id ? **current : membership;
        updated.group_key_handle = stored->handle;
        updated.group_key_revision = stored->revision;
        updated.group_epoch = rotation.group_epoch;
        // A roster no newer than the stored one leaves the entry that one gave.
        if (*appended) (void)follow_own_roster_entry(updated, roster);
        if (auto saved = save_team_membership(txn->conn(), updated); !saved) return saved;
        if (auto done = txn->commit(); !done) return std::unexpected("写入团队轮换失败: " + done.error().text());
        return {};
    }();
    // The row still names the old key at this point, so dropping the new one restores the state
    // before the call.
    if (!committed) {
        delete_team_secret(*deps.broker, stored->handle, stored->revision);
        return committed;
    }
    // Nothing is sealed under the old key any more: its counters go with it.
    (void)clear_team_key_domain_seqs(deps.database, membership.team_id, group_key_domain(membership.group_epoch));
    // The passed membership was read before the transaction and so still holds the replaced key's
    // handle. Doing this before the commit would leave the row naming a deleted key if the commit
    // then failed.
    delete_team_secret(*deps.broker, membership.group_key_handle, membership.group_key_revision);
    return {};
}

// A removed device leaves nothing here that ties this installation to it:
// its pending rotations, its pairwise key (row and counters, then the vault
// entry) and its address. Each failure is passed over.
void forget_team_device(const TeamSyncDeps& deps, const std::string& team_id, const std::string& device_id) {
    (void)clear_team_pending_rotation(deps.database, team_id, device_id);
    // Read before the row is deleted, since the row is what holds the handle and revision needed
    // to remove the vault entry.
    auto ref = load_team_pairwise_key_ref(deps.database, team_id, device_id);
    auto conn = deps.database.acquire();
    if (!conn) return;
    db::Connection& c = **conn;
    // The vault entry goes last, and only if both the row and the counters went. If the row stays,
    // it still names a key that exists; if only the counters fail, the key is left with no row,
    // for the sweep of unreferenced keys to find.
    if (ref && c.execute("DELETE FROM premium_team_pairwise WHERE team_id = ?1 AND peer_device_id = ?2", team_id,
                         device_id)) {
        if (clear_team_key_domain_seqs(c, team_id, pairwise_key_domain(device_id)) && *ref)
            delete_team_secret(*deps.broker, (*ref)->handle, (*ref)->revision);
    }
    (void)c.execute("DELETE FROM premium_team_peer_endpoints WHERE team_id = ?1 AND device_id = ?2", team_id,
                    device_id);
}

// The sweep itself; the caller holds the roster lock, so that no device
// joins between the roster read and the rows forgotten.
std::expected<void, std::string> clear_stale_team_keys_locked(const TeamSyncDeps& deps) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    // Without a membership there is no team to sweep for, which counts as success.
    if (!*loaded) return {};
    const TeamMembership& m = **loaded;
    // Other roles skip the forgetting of devices and go straight to the vault sweep below.
    if (m.role == TeamRole::leader) {
        auto roster = load_verified_team_roster(deps.database, m);
        if (!roster) return std::unexpected(roster.error());
        // With no roster stored, every known peer would look departed, so nothing is forgotten
        // then.
        if (*roster) {
            auto pairwise = list_team_pairwise_key_refs(deps.database, m.team_id);
            if (!pairwise) return std::unexpected(pairwise.error());
            auto endpoints = list_team_peer_endpoints(deps.database, m.team_id);
            if (!endpoints) return std::unexpected(endpoints.error());
            std::vector<std::string> departed;
            // Collects a device once, however many rows mention it: one with both a pairwise key
            // and an address is offered twice but noted once. This installation's own device is
            // passed over even if the roster does not list it.
            auto note = [&](const std::string& device_id) {
                if (device_id == m.local_device_id || find_team_member_device(**roster, device_id)) return;
                if (std::find(departed.begin(), departed.end(), device_id) == departed.end())
                    departed.push_back(device_id);
            };
            // Both tables are searched because an interrupted forgetting can have removed the
            // pairwise row and left the address.
            for (const auto& ref : *pairwise) note(ref.peer_device_id);
            for (const auto& e : *endpoints) note(e.device_id);
            for (const auto& device : departed) {
                base::append_diagnostic_log_line("[team] forgetting departed device=" + device);
                forget_team_device(deps, m.team_id, device);
            }
        }
    }
    // Comes after the forgetting, so that a pairwise key whose row has just gone, but whose vault
    // entry stayed, already counts as unreferenced.
    auto revoked = revoke_unreferenced_team_keys(deps.database, *deps.broker, m.team_id);
    if (!revoked) return std::unexpected(revoked.error());
    return {};
}

}  // namespace

// Takes the roster lock and then runs the sweep. remove_team_member holds that lock already and so
// calls the locked form directly.
std::expected<void, std::string> clear_stale_team_keys(const TeamSyncDeps& deps) {
    std::lock_guard lock(team_roster_lock());
    return clear_stale_team_keys_locked(deps);
}

// Success means the target proved that it holds this key and roster. An error does not prove the
// opposite: the device may have applied the key and its reply been lost. Trying again is the
// remedy, because the receiver acknowledges a repeated epoch and key.
std::expected<void, std::string> deliver_group_key_rotation(const TeamSyncDeps& deps,
                                                            const TeamMembership& membership,
                                                            const GroupKeyRotation& r, const PostTeamRequest& post) {
    auto ref = load_team_pairwise_key_ref(deps.database, membership.team_id, r.target_device_id);
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::unexpected(std::string("没有与该设备的成对密钥"));
    auto endpoints = list_team_peer_endpoints(deps.database, membership.team_id);
    if (!endpoints) return std::unexpected(endpoints.error());
    const TeamPeerEndpoint* endpoint = nullptr;
    for (const auto& e : *endpoints)
        if (e.device_id == r.target_device_id) endpoint = &e;
    if (!endpoint) return std::unexpected(std::string("找不到该设备的地址"));
    const std::string address = endpoint->ip + ":" + std::to_string(endpoint->port);
    // Checked before any key is loaded, so that an unusable address costs neither a vault access
    // nor a sequence number.
    if (!lan::parse_socket_address(address)) return std::unexpected(std::string("设备地址无效"));
    auto pairwise_loaded = load_team_secret(*deps.broker, (*ref)->handle, (*ref)->revision, kPairwiseKeyKind);
    if (!pairwise_loaded) return std::unexpected(pairwise_loaded.error());
    Secret pairwise{std::move(*pairwise_loaded)};
    // One number serves the whole exchange: it goes into the signature, the envelope and the check
    // of the receipt. Each call draws its own, so a retry is a new message to the receiver.
    auto seq = next_team_outbound_seq(deps.database, membership.team_id, pairwise_key_domain(r.target_device_id));
    if (!seq) return std::unexpected(seq.error());

    // The signature starts empty and is filled in below; the digest it signs covers the key text,
    // the roster and the epoch, not the signature field itself.
    Rotation rotation{core::base64_encode(r.group_key), r.signed_roster, r.group_epoch, ""};
    const auto epoch = static_cast<std::uint64_t>(r.group_epoch);
    {
        // The identity key lives only inside this block, so it is wiped before the request goes
        // out and the wait for the reply, up to kRotationTimeLimit, begins.
        auto identity_loaded = load_team_secret(*deps.broker, membership.identity_handle,
                                                membership.identity_revision, kIdentityKeyKind);
        if (!identity_loaded) return std::unexpected(identity_loaded.error());
        Secret identity{std::move(*identity_loaded)};
        // The receiver recomputes this digest from the decoded message, so it is taken over the
        // base64 text of the key exactly as sent, not over the raw bytes.
        auto signature = sign_device_message(
            identity.bytes, {.team_id = membership.team_id,
                             .sender_device_id = membership.local_device_id,
                             .receiver_device_id = r.target_device_id,
                             .group_epoch = epoch,
                             .seq = *seq,
                             .endpoint = kTeamRotateEndpoint,
                             .kind = "rotation",
                             .signed_text = rotation_digest(rotation.group_key_b64, r.signed_roster, r.group_epoch)});
        if (!signature) return std::unexpected(signature.error());
        rotation.signature_hex = std::move(*signature);
    }
    std::string payload = encode_team_message(TeamMessage(rotation));
    sodium_memzero(rotation.group_key_b64.data(), rotation.group_key_b64.size());
    // Sealed under the pairwise key, not a group key: the target does not hold the new group key
    // yet, and a removed member may still hold the old one.
    auto sealed = seal_team_envelope(pairwise.bytes,
                                     {membership.team_id, membership.local_device_id, std::string(r.target_device_id),
                                      std::string(kTeamRotateEndpoint)},
                                     *seq, payload);
    // Wiped before the result is looked at, so that the error return below leaves no plaintext in
    // this buffer either.
    sodium_memzero(payload.data(), payload.size());
    if (!sealed) return std::unexpected(sealed.error());

    auto reply = post(address, kTeamRotateEndpoint, write_team_envelope(*sealed), kRotationTimeLimit);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(log_team_error(team_reply_error_text(*reply)));
    auto receipt = read_rotation_receipt(reply->body);
    if (!receipt) return std::unexpected(std::string("轮换回执缺少接收设备签名"));
    // A receipt must speak of this very rotation before its signature counts. If epoch 2 with
    // roster 4 was sent, a receipt for epoch 1 or roster 3 is turned away here, however well it is
    // signed.
    if (!receipt->ok || receipt->team_id != membership.team_id || receipt->group_epoch != epoch ||
        receipt->roster_seq != r.roster_seq || receipt->receiver_device_id != r.target_device_id)
        return std::unexpected(std::string("轮换回执不匹配"));
    // The key that checks the receipt comes from the leader's own verified roster, not from the
    // reply. During a removal this is already the new roster, since the deliveries follow the
    // commit.
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster) return std::unexpected(roster.error());
    if (!*roster) return std::unexpected(std::string("缺少团队名册"));
    const TeamRosterDevice* device = find_team_member_device(**roster, r.target_device_id);
    if (!device) return std::unexpected(std::string("回执设备不在名册中"));
    auto device_key = decode_team_hex(device->device_pubkey, 32);
    if (!device_key) return std::unexpected(device_key.error());
    // Sender and receiver are swapped against the request, matching sign_rotation_receipt. Because
    // seq is this call's own number, a receipt kept from an earlier attempt does not verify.
    if (!verify_device_message(*device_key,
                               {.team_id = membership.team_id,
                                .sender_device_id = r.target_device_id,
                                .receiver_device_id = membership.local_device_id,
                                .group_epoch = epoch,
                                .seq = *seq,
                                .endpoint = kTeamRotateEndpoint,
                                .kind = "rotationAck",
                                .signed_text = rotation_receipt_digest(membership.team_id, epoch, r.roster_seq,
                                                                       r.target_device_id)},
                               receipt->signature_hex))
        return std::unexpected(std::string("轮换回执签名无效"));
    // If this fails the caller sees an error although the device has the key. The row then stays,
    // and the next delivery finds the receiver on the same epoch and gets a fresh receipt.
    return clear_team_pending_rotation(deps.database, membership.team_id, r.target_device_id);
}

// Checks run from the outside in: the envelope's addressing, the sender's place in the stored
// roster, the pairwise seal, the device signature, and last the epoch. Nothing is written before
// the epoch is known to be newer.
TeamRouteOutcome answer_team_rotate_request(const TeamSyncDeps& deps, const std::string& body) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return refuse(400, loaded.error());
    if (!*loaded) return refuse(403, "team unavailable");
    const TeamMembership& m = **loaded;
    auto envelope = read_team_envelope(body);
    if (!envelope) return refuse(400, "bad envelope");
    // The path is part of the envelope, so a message sealed for another route is refused here even
    // under the right pairwise key. An envelope naming this device as its own sender is refused as
    // well.
    if (envelope->team_id != m.team_id || envelope->receiver_device_id != m.local_device_id ||
        envelope->endpoint != kTeamRotateEndpoint || envelope->sender_device_id == m.local_device_id)
        return refuse(403, "团队通道目标不匹配");
    auto roster = load_verified_team_roster(deps.database, m);
    if (!roster) return refuse(400, roster.error());
    if (!*roster) return refuse(400, "缺少团队名册");
    if (!find_roster_member_by_device(**roster, envelope->sender_device_id)) return refuse(403, "发件设备不在名册中");
    // Judged by the roster already stored here, not by the one inside the message, which has not
    // been opened yet.
    if (!is_team_leader_device(**roster, envelope->sender_device_id)) return refuse(403, "只有现任团队长能下发轮换");
    auto ref = load_team_pairwise_key_ref(deps.database, m.team_id, envelope->sender_device_id);
    if (!ref) return refuse(400, ref.error());
    if (!*ref) return refuse(403, "没有与发送方的成对密钥");
    // Declared outside the block and filled within it, so that the pairwise key is wiped as soon
    // as the envelope is open.
    std::expected<std::string, std::string> payload = std::unexpected(std::string());
    {
        auto key = load_team_secret(*deps.broker, (*ref)->handle, (*ref)->revision, kPairwiseKeyKind);
        if (!key) return refuse(403, key.error());
        Secret pairwise{std::move(*key)};
        payload = open_team_envelope(pairwise.bytes, *envelope);
    }
    if (!payload) return refuse(403, payload.error());
    Secret plain{std::move(*payload)};
    auto message = decode_team_message(plain.bytes);
    if (!message || !std::holds_alternative<Rotation>(*message)) return refuse(403, "成对密钥通道只接受轮换指令");
    const Rotation& rotation = std::get<Rotation>(*message);
    // Both ends hold the pairwise key, so opening the envelope does not show which of them wrote
    // it. The signature does, and it covers the key, the roster and the epoch together.
    if (auto ok = verify_inbound_device_signature(
            **roster, *envelope, static_cast<std::uint64_t>(rotation.group_epoch), "rotation",
            rotation_digest(rotation.group_key_b64, rotation.signed_roster, rotation.group_epoch),
            rotation.signature_hex);
        !ok)
        return refuse(ok.error().status, ok.error().text);
    // Parsed at this point for the leader key compared next and for the seq that the receipt will
    // name.
    auto new_roster = read_team_roster(rotation.signed_roster.roster_json);
    if (!new_roster) return refuse(400, new_roster.error());
    if (new_roster->leader_pubkey != m.leader_pubkey_hex) return refuse(403, "本期暂不接受团队长变更名册");

    // With epoch 5 held, an offer of 4 is refused, 5 is compared with the key in hand, and 6 is
    // applied.
    if (rotation.group_epoch < m.group_epoch) return refuse(403, "拒绝过期的轮换纪元");
    // The usual way here is a receipt that got lost: the leader sends again what this device has
    // already taken. The same key earns a new receipt and writes nothing; a different key under
    // the same epoch is a conflict, since the epoch would then stand for two keys.
    if (rotation.group_epoch == m.group_epoch) {
        auto held = load_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind);
        if (!held) return refuse(403, held.error());
        Secret current{std::move(*held)};
        auto offered = decode_team_base64(rotation.group_key_b64);
        if (!offered) return refuse(400, offered.error());
        Secret incoming{std::move(*offered)};
        if (!same_key(current.bytes, incoming.bytes)) return refuse(409, "本机组密钥与本次轮换不符");
    } else {
        // The number is recorded after all the checks above, so a message refused there does not
        // use it up. If a later step fails it stays spent, which does not block the leader, whose
        // retry carries a new one.
        if (auto ok = accept_team_inbound_seq(deps.database, m.team_id, envelope->sender_device_id,
                                              pairwise_key_domain(envelope->sender_device_id),
                                              static_cast<std::int64_t>(envelope->seq));
            !ok)
            return refuse(ok.error().status, ok.error().text);
        // Signed by the pinned leader over exactly this text, naming this team.
        auto verified = verify_team_roster(rotation.signed_roster, m.leader_pubkey_hex);
        if (!verified) return refuse(400, verified.error());
        if (verified->team_id != m.team_id) return refuse(400, "团队名册与团队身份不一致");
        if (auto applied = apply_rotation(deps, m, rotation, *verified); !applied)
            return refuse(400, applied.error());
    }
    // m was read before the rotation and still shows the old epoch, so the epoch is passed from
    // the message. The identity key it names is untouched by a rotation and can sign as before.
    return sign_rotation_receipt(deps, m, *envelope, rotation.group_epoch, new_roster->seq);
}

std::expected<std::uint32_t, std::string> deliver_pending_team_rotations(const TeamSyncDeps& deps,
                                                                         const PostTeamRequest& post) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded || (*loaded)->role != TeamRole::leader) return 0u;
    const TeamMembership& m = **loaded;
    auto pending = load_team_pending_rotation(deps.database, m.team_id);
    if (!pending) return std::unexpected(pending.error());
    if (pending->empty()) return 0u;
    // The same roster is needed in two forms: the signed text to send on, and the verified, parsed
    // one to look up devices and supply the seq.
    auto latest = load_latest_team_roster(deps.database, m.team_id);
    if (!latest) return std::unexpected(latest.error());
    auto roster = load_verified_team_roster(deps.database, m);
    if (!roster) return std::unexpected(roster.error());
    if (!*latest || !*roster) return std::unexpected(std::string("缺少团队名册"));
    auto key = load_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind);
    if (!key) return std::unexpected(key.error());
    Secret group{std::move(*key)};
    std::uint32_t delivered = 0;
    // A device can have several pending rows, as each removal records one under its roster's seq.
    // Rows for rosters 4 and 5 lead to a single delivery, which brings the current key and clears
    // both.
    std::vector<std::string> tried;
    for (const auto& row : *pending) {
        if (std::find(tried.begin(), tried.end(), row.target_device_id) != tried.end()) continue;
        tried.push_back(row.target_device_id);
        // A device no longer in the roster is owed nothing.
        if (!find_team_member_device(**roster, row.target_device_id)) {
            (void)clear_team_pending_rotation(deps.database, m.team_id, row.target_device_id);
            continue;
        }
        // Sends today's key, epoch and roster, whatever roster the row was recorded for. The
        // rotation holds views and a reference, so group and latest must outlive the call.
        auto done = deliver_group_key_rotation(
            deps, m, {row.target_device_id, group.bytes, **latest, m.group_epoch, (*roster)->seq}, post);
        // One unreachable device does not stop the others: its error is logged, its row stays, and
        // the loop goes on.
        if (done)
            ++delivered;
        else
            base::append_diagnostic_log_line("[team] rotation pending device=" + row.target_device_id +
                                             " error=" + done.error());
    }
    return delivered;
}

// Up to the commit every error return leaves the roster, key and epoch as they were. After it the
// removal stands and the call succeeds even if no device could be reached, in which case it
// returns 0.
std::expected<std::uint32_t, std::string> remove_team_member(const TeamSyncDeps& deps, std::string_view member_id,
                                                             const PostTeamRequest& post,
                                                             const TeamRemovalHooks& hooks) {
    // Held to the end, through the deliveries too, so the roster the new key was made for cannot
    // be replaced by another holder of this lock meanwhile.
    std::lock_guard lock(team_roster_lock());
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(log_team_error("尚未加入团队"));
    // A copy that keeps the state before the removal: the old key's handle is still needed once
    // the new row is committed.
    const TeamMembership m = **loaded;
    if (m.role != TeamRole::leader) return std::unexpected(log_team_error("只有团队长能移出成员"));
    if (member_id == m.local_member_id) return std::unexpected(log_team_error("不能移出自己"));
    auto stored = load_verified_team_roster(deps.database, m);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(log_team_error("缺少团队名册"));
    const TeamRoster old_roster = **stored;
    TeamRoster roster = old_roster;
    roster.members.clear();
    std::vector<std::string> removed_devices;
    // Ids are compared exactly, so an id with a trailing space matches no one. The removed
    // member's devices are kept aside, because after the commit the roster no longer tells which
    // they were.
    for (const auto& member : old_roster.members) {
        if (member.member_id == member_id) {
            for (const auto& d : member.devices) removed_devices.push_back(d.device_id);
        } else {
            roster.members.push_back(member);
        }
    }
    // Equal sizes mean that no one was left out: of 3 members, 2 remaining is a removal, while 3
    // remaining means the id was not found.
    if (roster.members.size() == old_roster.members.size()) return std::unexpected(log_team_error("成员不在名册中"));
    std::vector<std::string> remaining;
    int without_channel = 0;
    for (const auto& member : roster.members)
        for (const auto& d : member.devices) {
            // The leader's own device needs no delivery; it gets the new key through its
            // membership row in the commit below.
            if (d.device_id == m.local_device_id) continue;
            remaining.push_back(d.device_id);
            auto ref = load_team_pairwise_key_ref(deps.database, m.team_id, d.device_id);
            if (!ref) return std::unexpected(ref.error());
            if (!*ref) ++without_channel;
        }
    // A device without a pairwise key could not be handed the new group key and would be cut off
    // from the team, so the removal waits. All such devices are counted first, so that the message
    // gives the full number.
    if (without_channel != 0)
        return std::unexpected(
            log_team_error("与 " + std::to_string(without_channel) + " 台设备尚未建立安全通道，暂不能踢人"));

    // A roster is appended only if it is newer than the stored one, so the successor of 3 must be
    // 4.
    roster.seq = old_roster.seq + 1;
    roster.updated_at = core::now_rfc3339();
    // Epoch 1 becomes 2. At the type's maximum the value is kept, because signed overflow is
    // undefined.
    const std::int64_t epoch =
        m.group_epoch == std::numeric_limits<std::int64_t>::max() ? m.group_epoch : m.group_epoch + 1;
    std::expected<Ed25519SignedRoster, std::string> signed_roster = std::unexpected(std::string());
    {
        auto identity_loaded = load_team_secret(*deps.broker, m.identity_handle, m.identity_revision,
                                                kIdentityKeyKind);
        if (!identity_loaded) return std::unexpected(identity_loaded.error());
        Secret identity{std::move(*identity_loaded)};
        signed_roster = sign_team_roster(roster, identity.bytes, m.leader_pubkey_hex);
    }
    if (!signed_roster) return std::unexpected(signed_roster.error());
    // Drawn at random instead of derived from the old key, which the removed member knows and
    // could derive from in turn.
    auto drawn = team_random_bytes(32);
    if (!drawn) return std::unexpected(std::string("团队随机数生成失败"));
    Secret group{std::move(*drawn)};
    // The new key in the vault first; then the roster, the key reference
    // and the epoch together, so that the removed member is never left on
    // the key of a roster that no longer lists it.
    std::shared_lock refs(team_key_refs_lock());
    auto key_ref = store_team_secret(*deps.broker, m.team_id, kGroupKeyKind, group.bytes,
                                     credentials::CredentialKind::sync_key);
    if (!key_ref) return std::unexpected(key_ref.error());
    if (hooks.after_key_stored) hooks.after_key_stored();
    // The pre-removal row with just the three key fields changed; both the transaction and the
    // deliveries use it.
    TeamMembership updated = m;
    updated.group_key_handle = key_ref->handle;
    updated.group_key_revision = key_ref->revision;
    updated.group_epoch = epoch;
    auto committed = [&]() -> std::expected<void, std::string> {
        auto txn = db::begin_immediate_transaction(deps.database);
        if (!txn) return std::unexpected("写入团队轮换失败: " + txn.error().text());
        auto appended = append_team_roster_version(txn->conn(), *signed_roster, m.leader_pubkey_hex);
        if (!appended) return std::unexpected(appended.error());
        // The new epoch belongs to this roster alone, so if it was not taken the whole change is
        // abandoned and the caller told to try again.
        if (!*appended) return std::unexpected(std::string("团队名册已被更新，请重试"));
        if (auto saved = save_team_membership(txn->conn(), updated); !saved) return saved;
        // Every remaining device owes its receipt from the same commit on; a
        // delivery below clears its row. A crash before the deliveries so
        // leaves them to the next round instead of to no one.
        for (const auto& device : remaining)
            if (auto recorded = record_team_pending_rotation(txn->conn(), m.team_id, device, roster.seq); !recorded)
                return recorded;
        if (auto done = txn->commit(); !done) return std::unexpected("写入团队轮换失败: " + done.error().text());
        return {};
    }();
    if (!committed) {
        // Nothing names the new key after a failed commit, and the old one is still in the vault
        // and in the row.
        delete_team_secret(*deps.broker, key_ref->handle, key_ref->revision);
        return std::unexpected(committed.error());
    }
    refs.unlock();
    if (hooks.after_commit) hooks.after_commit();
    // Held back until the commit, as the row named this key until then. If the process ends before
    // this line, the key is left unreferenced and the sweep removes it.
    delete_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision);

    std::uint32_t delivered = 0;
    for (const auto& device : remaining) {
        // A failed delivery needs no bookkeeping here, as its pending row was written in the
        // commit. With two remaining devices and one switched off, the call returns 1 and the
        // other row waits for deliver_pending_team_rotations.
        auto done = deliver_group_key_rotation(deps, updated, {device, group.bytes, *signed_roster, epoch, roster.seq},
                                               post);
        if (done)
            ++delivered;
        else
            base::append_diagnostic_log_line("[team] rotation pending device=" + device + " error=" + done.error());
    }
    // Done after the commit, when the stored roster no longer lists these devices. If it is cut
    // short, the sweep recognises them as departed by that same roster.
    for (const auto& device : removed_devices) forget_team_device(deps, m.team_id, device);
    // And what an earlier removal cut short may have left.
    if (auto cleared = clear_stale_team_keys_locked(deps); !cleared)
        base::append_diagnostic_log_line("[team] stale key sweep failed: " + cleared.error());
    return delivered;
}

}  // namespace qm::collaboration::team
