/*
 * Carries signed and encrypted messages between the devices of one team and runs the sync rounds
 * built on them. An outgoing message takes a sequence number, is signed, sealed and posted; an
 * incoming one is matched to its target, opened, authorized against the roster, and only then has
 * its sequence number accepted. Requests are applied or served and answered with a message built
 * by the same signing and sealing steps. A round contacts its peers on parallel threads under one
 * deadline, collects their results behind a mutex and then updates a process-wide table of project
 * issues. A leader's round ends with key distribution.
 */
#include "channels/team/team_sync.h"

#include "channels/team/team_artifact_pull.h"

#include <sodium.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_pull.h"
#include "channels/team/team_rotation.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::collaboration::team {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by both directions: a request addressed elsewhere is refused with this text, and so is a
// reply whose team, devices or endpoint differ from what the exchange expects.
constexpr std::string_view kTargetMismatch = "团队通道目标不匹配";
constexpr std::string_view kNoRoster = "缺少团队名册";

// Key bytes held for one use and wiped on every way out.
struct Secret {
    std::string bytes;
    ~Secret() {
        // sodium_memzero is used because a plain memset just before destruction may be optimized
        // away. It clears the string's current length, so code must not shorten the string before
        // it is wiped.
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

TeamRefusal refusal(int status, std::string text) { return TeamRefusal{status, std::move(text)}; }

// The numbers are positions of the message kinds in the TeamMessage variant, and the text tables
// below are indexed the same way. Inserting or reordering an alternative means changing this
// switch and both tables together; the compiler reports nothing if they drift apart.
bool request_only(std::size_t index) {
    switch (index) {
        case 1: case 2: case 4: case 6: case 7: case 9: case 11: return true;
        default: return false;
    }
}

// The refusal of a kind on a channel it may not use.
std::optional<std::string_view> channel_refusal(const TeamMessage& m, TeamMessageChannel channel) {
    // A rotation is refused in both directions, so it is tested before the channel is looked at.
    // Presence, tested next, is the opposite case: it is allowed as a request and as a reply.
    if (std::holds_alternative<Rotation>(m)) return "组密钥通道拒绝轮换指令";
    const bool request = channel == TeamMessageChannel::sync_request;
    if (std::holds_alternative<RosterPresence>(m)) return std::nullopt;
    if (request_only(m.index())) {
        if (request) return std::nullopt;
        // One slot per variant position, with an empty text where the position is not
        // request-only. For example, an EventsPull arriving in a response has index 7, passes
        // request_only and picks the eighth entry, the text about pulling events.
        static constexpr std::string_view texts[] = {
            "", "响应通道不接受改资料指令", "响应通道不接受退队指令", "", "响应通道不接受重协商请求", "",
            "响应通道不接受项目公告", "响应通道不接受事件拉取", "", "响应通道不接受成果索引拉取", "",
            "响应通道不接受成果正文拉取", ""};
        return texts[m.index()];
    }
    if (!request) return std::nullopt;
    // What gets here is neither presence, rotation nor request-only, so it is a reply kind that
    // came in as a request. Index 8, an EventsBatch, selects the ninth entry; an empty entry
    // belongs to a kind that has already returned above.
    static constexpr std::string_view texts[] = {
        "", "", "", "", "", "成对密钥应答只能出现在同步响应里", "", "", "事件批次只能作为拉取应答", "",
        "成果索引只能作为拉取应答", "", "成果正文只能作为拉取应答"};
    return texts[m.index()];
}

// The member a message speaks for, given only by the three kinds that act on a member record. For
// these, authorize_team_message demands that the sending device belongs to that same member;
// nullopt means there is no such claim to check.
std::optional<std::string> own_member_of(const TeamMessage& m) {
    if (const auto* p = std::get_if<RosterPresence>(&m)) return p->member_id;
    if (const auto* p = std::get_if<ProfilePatch>(&m)) return p->member_id;
    if (const auto* p = std::get_if<LeaveNotice>(&m)) return p->member_id;
    return std::nullopt;
}

// Meant to be called only when own_member_of gave a value: whatever is neither presence nor a
// profile patch gets the text about leaving.
std::string_view own_member_refusal(const TeamMessage& m) {
    if (std::holds_alternative<RosterPresence>(m)) return "不能替别人申报在线状态";
    if (std::holds_alternative<ProfilePatch>(m)) return "不能替别人改资料";
    return "只能申请退出自己";
}

// The identity key's read failure is 403, a signing failure 400.
// The round's copy of a key, or one read from the vault for this use only.
std::expected<std::string_view, std::string> key_bytes(const TeamSyncDeps& deps, const std::string& handle,
                                                       std::int64_t revision, std::string_view kind,
                                                       const std::string* round_copy, Secret& held) {
    // With a round copy the vault is not touched and held stays empty. Without one, the returned
    // view points into held, so the caller has to declare held before the view and keep it alive
    // until the key has been used.
    if (round_copy) return std::string_view(*round_copy);
    auto key = load_team_secret(*deps.broker, handle, revision, kind);
    if (!key) return std::unexpected(key.error());
    held.bytes = std::move(*key);
    return std::string_view(held.bytes);
}

// Signs the digest together with its delivery context, so a signature made for one receiver,
// epoch, sequence number or endpoint does not fit another. The seq passed here must be the one
// later given to seal_message, since the receiver checks the signature against the envelope it
// arrived in.
std::expected<std::string, TeamRefusal> sign_message(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                     std::string_view receiver, std::uint64_t seq,
                                                     std::string_view endpoint, const TeamMessage& message,
                                                     std::string_view digest, const TeamRoundKeys* keys = nullptr) {
    Secret held;
    auto identity = key_bytes(deps, membership.identity_handle, membership.identity_revision, kIdentityKeyKind,
                              keys ? &keys->identity : nullptr, held);
    // The status matters only when answering, where it becomes the status of the reply. The
    // sending side keeps just the text and puts its own step name in front.
    if (!identity) return std::unexpected(refusal(403, identity.error()));
    const DeviceMessageFields fields{.team_id = membership.team_id,
                                     .sender_device_id = membership.local_device_id,
                                     .receiver_device_id = receiver,
                                     .group_epoch = static_cast<std::uint64_t>(membership.group_epoch),
                                     .seq = seq,
                                     .endpoint = endpoint,
                                     .kind = team_message_kind(message),
                                     .signed_text = digest};
    auto signature = sign_device_message(*identity, fields);
    if (!signature) return std::unexpected(refusal(400, signature.error()));
    return std::move(*signature);
}

// The group key's read failure is 403 to a requester, a sealing failure 400.
std::expected<TeamEnvelope, TeamRefusal> seal_message(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                      std::string_view receiver, std::uint64_t seq,
                                                      std::string_view endpoint, const TeamMessage& message,
                                                      const TeamRoundKeys* keys = nullptr) {
    // Encodes the message as it is at this moment, so the signature has to be written into it
    // before the call. The route names the local device as sender and is sealed with the same
    // group key that open_message reads on the other side.
    Secret held;
    auto group = key_bytes(deps, membership.group_key_handle, membership.group_key_revision, kGroupKeyKind,
                           keys ? &keys->group : nullptr, held);
    if (!group) return std::unexpected(refusal(403, group.error()));
    auto sealed = seal_team_envelope(*group,
                                     TeamRoute{membership.team_id, membership.local_device_id, std::string(receiver),
                                               std::string(endpoint)},
                                     seq, encode_team_message(message));
    if (!sealed) return std::unexpected(refusal(400, sealed.error()));
    return std::move(*sealed);
}

// The reverse of seal_message. It establishes only that the group key opens the envelope and that
// the payload decodes; who sent it and whether they may send it is decided afterwards by
// authorize_team_message. The error is plain text because the callers classify it differently:
// answer turns it into 403, an exchange into a decrypt failure.
std::expected<TeamMessage, std::string> open_message(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                     const TeamEnvelope& envelope,
                                                     const TeamRoundKeys* keys = nullptr) {
    Secret held;
    auto group = key_bytes(deps, membership.group_key_handle, membership.group_key_revision, kGroupKeyKind,
                           keys ? &keys->group : nullptr, held);
    if (!group) return std::unexpected(group.error());
    auto payload = open_team_envelope(*group, envelope);
    if (!payload) return std::unexpected(payload.error());
    auto message = decode_team_message(*payload);
    // The decoder's own error is replaced by a fixed text, so nothing about the payload's content
    // travels back in a refusal.
    if (!message) return std::unexpected(std::string("团队通道载荷无法解析"));
    return std::move(*message);
}

// A failed read and a port that was never stored both give 0. The receiving side treats 0 as no
// port and then leaves the stored endpoint of this device alone, so a read failure here does not
// overwrite a good address there.
std::uint16_t own_listen_port(const TeamSyncDeps& deps, std::string_view team_id) {
    auto port = load_team_listen_port(deps.database, team_id);
    return port && *port ? **port : 0;
}

// Splits at the last colon, so a host part that itself contains colons stays whole. Without a
// colon there is no result, and dispatch_team_message then records no endpoint.
std::optional<std::string> peer_ip_of(const std::string& peer) {
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    return peer.substr(0, colon);
}

// The sender's roster in force: the newest verified version, which must
// list the sender device.
std::expected<TeamRoster, TeamRefusal> load_sender_roster(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                          std::string_view sender_device_id) {
    // Three outcomes are kept apart: a roster that cannot be read or verified and a roster that
    // does not exist are both 400, while a readable roster without the sender is 403. The asking
    // device recognizes the last one by status and text and counts it as having been removed.
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster) return std::unexpected(refusal(400, roster.error()));
    if (!*roster) return std::unexpected(refusal(400, std::string(kNoRoster)));
    if (!find_roster_member_by_device(**roster, sender_device_id))
        return std::unexpected(refusal(403, std::string(kSenderNotInRoster)));
    return std::move(**roster);
}

// The answer to a presence-class request: this device's own presence.
std::expected<TeamMessage, TeamRefusal> presence_reply(const TeamSyncDeps& deps, const TeamMembership& membership) {
    RosterPresence reply;
    reply.member_id = membership.local_member_id;
    reply.last_seen_at = core::now_rfc3339();
    reply.listen_port = own_listen_port(deps, membership.team_id);
    auto latest = load_latest_team_roster(deps.database, membership.team_id);
    if (!latest) return std::unexpected(refusal(400, latest.error()));
    // The optional is passed on as it is, so a device without a stored roster still answers, only
    // with no roster attached. The receiver verifies an attached roster in accept_team_roster
    // before it stores it.
    reply.signed_roster = *latest;
    return TeamMessage(std::move(reply));
}

// The accepting half of the key agreement whose offering half is establish_team_pairwise_keys. It
// makes a fresh key pair, combines its private part with the offered public key, stores the
// derived key and returns its own public key. The signature field stays empty here; answer fills
// it over a digest covering both public keys.
std::expected<TeamMessage, TeamRefusal> rekey_reply(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                    std::string_view sender_device_id,
                                                    const PairwiseRekeyOffer& offer) {
    // A key already held is replaced: the offer comes from the current
    // leader's device (checked before), which offers only when it holds no
    // key with this device, as after an accept that never reached it.
    if (auto existing = load_team_pairwise_key_ref(deps.database, membership.team_id, sender_device_id); !existing)
        return std::unexpected(refusal(400, existing.error()));
    auto offer_key = decode_team_base64(offer.eph_x25519_pub_b64);
    if (!offer_key) return std::unexpected(refusal(400, "团队 Base64 编码无效"));
    auto own = generate_team_ephemeral_key();
    if (!own) return std::unexpected(refusal(400, own.error()));
    // Tied to the scope because several returns follow; the ephemeral private key is wiped on each
    // of them and also on success.
    struct Wipe {
        EphemeralKey& k;
        ~Wipe() { sodium_memzero(k.private_key.data(), k.private_key.size()); }
    } wipe_own{*own};
    auto shared = team_x25519(own->private_key, *offer_key);
    if (!shared) return std::unexpected(refusal(400, "团队成对密钥重协商失败"));
    // The offering device comes first and the accepting one second. The other side passes its own
    // id first and this device second, which is the same order, so both derive the same key;
    // swapping the two ids on one side alone would give keys that do not match.
    auto derived = derive_rekey_key(key_view(*shared), membership.team_id, sender_device_id,
                                    membership.local_device_id);
    // Wiped before the derivation result is examined, so the raw shared secret is gone on the
    // failure path too.
    sodium_memzero(shared->data(), shared->size());
    if (!derived) return std::unexpected(refusal(400, "团队成对密钥重协商失败"));
    Secret pairwise{std::string(key_view(*derived))};
    sodium_memzero(derived->data(), derived->size());
    // Held from storing the secret until its reference row is saved. Anyone taking this lock
    // exclusively therefore never finds a stored pairwise key that nothing refers to yet. It is a
    // shared lock, so several key agreements may run side by side.
    std::shared_lock refs(team_key_refs_lock());
    auto stored = store_team_secret(*deps.broker, membership.team_id, kPairwiseKeyKind, pairwise.bytes,
                                    credentials::CredentialKind::sync_key);
    if (!stored) return std::unexpected(refusal(400, stored.error()));
    if (auto saved = save_team_pairwise_key_ref(deps.database, *deps.broker, membership.team_id, sender_device_id,
                                                *stored);
        !saved)
        return std::unexpected(refusal(400, saved.error()));
    return TeamMessage(PairwiseRekeyAccept{core::base64_encode(key_view(own->public_key)), ""});
}

// Serves one batch from the cursors in the request. has_more is handed through so that the asker
// can pull again, and a refusal from the serving function is passed on with its own status.
std::expected<TeamMessage, TeamRefusal> events_reply(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                     const EventsPull& pull) {
    auto batch = serve_team_events_pull(deps.database.pool(), membership.team_id, membership.local_device_id,
                                        pull.team_project_id, pull.after);
    if (!batch) return std::unexpected(std::move(batch.error()));
    return TeamMessage(EventsBatch{std::move(batch->events), batch->has_more, ""});
}

// Works with the roster that answer already verified for this request, so the message is
// authorized and the index is served against the same roster version.
std::expected<TeamMessage, TeamRefusal> artifact_index_reply(const TeamSyncDeps& deps,
                                                             const TeamMembership& membership,
                                                             const TeamRoster& roster,
                                                             std::string_view sender_device_id,
                                                             const ArtifactIndexPull& pull) {
    auto index = serve_artifact_index_pull(deps.database.pool(), membership.team_id, roster, sender_device_id, pull);
    if (!index) return std::unexpected(refusal(index.error().status, index.error().text));
    return TeamMessage(std::move(*index));
}

std::expected<TeamMessage, TeamRefusal> artifact_body_reply(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                            const TeamRoster& roster,
                                                            std::string_view sender_device_id,
                                                            const ArtifactBodyPull& pull) {
    // The body counterpart of artifact_index_reply: a refusal keeps the status and text chosen by
    // the serving function, and the signature is added later in answer.
    auto body = serve_artifact_body_pull(deps.database.pool(), membership.team_id, roster, sender_device_id, pull);
    if (!body) return std::unexpected(refusal(body.error().status, body.error().text));
    return TeamMessage(std::move(*body));
}

// An accept has no digest of its own, because what is signed also covers the public key of the
// offer it answers. This must be tested first: team_message_digest returns nullopt for an accept,
// and the dereference below relies on a value being there, as it is for the other reply kinds that
// answer builds.
std::string reply_digest(const TeamMessage& reply, const TeamMessage& request) {
    if (const auto* accept = std::get_if<PairwiseRekeyAccept>(&reply))
        return rekey_accept_digest(accept->eph_x25519_pub_b64, std::get<PairwiseRekeyOffer>(request).eph_x25519_pub_b64);
    return *team_message_digest(reply);
}

// The whole answering path, in an order that matters: nothing is applied or served until the
// target, roster, opening, authorization and sequence checks have passed. The peer string is used
// only to learn the address to remember for a presence.
std::expected<std::string, TeamRefusal> answer(const TeamSyncDeps& deps, const std::string& peer,
                                               const std::string& body) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(refusal(400, loaded.error()));
    if (!*loaded) return std::unexpected(refusal(403, "team unavailable"));
    TeamMembership membership = **loaded;
    auto envelope = read_team_envelope(body);
    if (!envelope) return std::unexpected(refusal(400, "bad envelope"));
    // The last condition refuses an envelope naming this very device as its sender, which no other
    // device would produce. These comparisons need no key, so misdirected requests end before any
    // vault read.
    if (envelope->team_id != membership.team_id || envelope->receiver_device_id != membership.local_device_id ||
        envelope->endpoint != kTeamSyncEndpoint || envelope->sender_device_id == membership.local_device_id)
        return std::unexpected(refusal(403, std::string(kTargetMismatch)));
    // A device the roster no longer lists is told so before its message is
    // opened: removed from the team, it no longer holds the key to open it.
    auto roster = load_sender_roster(deps, membership, envelope->sender_device_id);
    if (!roster) return std::unexpected(roster.error());
    auto message = open_message(deps, membership, *envelope);
    if (!message) return std::unexpected(refusal(403, message.error()));
    if (auto ok = authorize_team_message(*roster, *envelope, *message, TeamMessageChannel::sync_request,
                                         membership.group_epoch);
        !ok)
        return std::unexpected(ok.error());
    const std::string domain = group_key_domain(membership.group_epoch);
    // Comes after authorization so that a message whose signature fails cannot use up a number of
    // the real sender. It comes before the work so that a number that is not accepted leads to no
    // second application. The domain is derived from the group epoch, so counting is separate for
    // each epoch.
    if (auto ok = accept_team_inbound_seq(deps.database, membership.team_id, envelope->sender_device_id, domain,
                                          static_cast<std::int64_t>(envelope->seq));
        !ok)
        return std::unexpected(ok.error());
    // Drawn before the request is applied, so if no number can be had the request is refused with
    // nothing changed by its handler. The same value later goes into both the signature and the
    // envelope.
    auto seq = next_team_outbound_seq(deps.database, membership.team_id, domain);
    if (!seq) return std::unexpected(refusal(400, seq.error()));

    std::expected<TeamMessage, TeamRefusal> reply = std::unexpected(refusal(403, "团队通道不支持该消息"));
    // These four change state and have no answer of their own, so the sender gets this device's
    // presence. Because the roster is read after dispatch, the reply to a profile patch already
    // carries the newly signed version.
    if (std::holds_alternative<RosterPresence>(*message) || std::holds_alternative<ProfilePatch>(*message) ||
        std::holds_alternative<LeaveNotice>(*message) || std::holds_alternative<ProjectAnnounce>(*message)) {
        if (auto applied = dispatch_team_message(deps, membership, envelope->sender_device_id, *message,
                                                 TeamMessageChannel::sync_request, peer_ip_of(peer));
            !applied)
            return std::unexpected(refusal(400, applied.error()));
        // A member that left was answered under the key the team has now.
        if (std::holds_alternative<LeaveNotice>(*message))
            if (auto now = load_team_membership(deps.database); now && *now) membership = **now;
        reply = presence_reply(deps, membership);
    } else if (const auto* offer = std::get_if<PairwiseRekeyOffer>(&*message)) {
        reply = rekey_reply(deps, membership, envelope->sender_device_id, *offer);
    } else if (const auto* pull = std::get_if<EventsPull>(&*message)) {
        reply = events_reply(deps, membership, *pull);
    } else if (const auto* index_pull = std::get_if<ArtifactIndexPull>(&*message)) {
        reply = artifact_index_reply(deps, membership, *roster, envelope->sender_device_id, *index_pull);
    } else if (const auto* body_pull = std::get_if<ArtifactBodyPull>(&*message)) {
        reply = artifact_body_reply(deps, membership, *roster, envelope->sender_device_id, *body_pull);
    }
    if (!reply) return std::unexpected(reply.error());

    // Signing, writing the signature into the message and sealing have to stay in this order: the
    // digest leaves the signature out, while the sealed text has to contain it. The response
    // endpoint is used in both, which keeps a reply from being taken for a request.
    auto signature = sign_message(deps, membership, envelope->sender_device_id, *seq, kTeamSyncResponseEndpoint,
                                  *reply, reply_digest(*reply, *message));
    if (!signature) return std::unexpected(signature.error());
    team_message_signature(*reply) = std::move(*signature);
    auto sealed = seal_message(deps, membership, envelope->sender_device_id, *seq, kTeamSyncResponseEndpoint, *reply);
    if (!sealed) return std::unexpected(sealed.error());
    return write_team_envelope(*sealed);
}

}  // namespace

// Turns a node's reply into text for the user in three steps: a JSON object with a string under
// "error" gives that string, an empty body gives a text with the status, and anything else gives
// the body itself. An empty body with status 502 becomes "团队节点应答状态 502".
std::string team_reply_error_text(const TeamNodeReply& reply) {
    auto parsed = core::parse_json(reply.body);
    if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
        return truncate_team_error_text((*parsed)["error"].get<std::string>());
    // An empty answer would leave the user no text at all.
    if (reply.body.empty()) return "团队节点应答状态 " + std::to_string(reply.status);
    // The body may be arbitrary bytes, so it is made valid UTF-8 before it is cut to length.
    return truncate_team_error_text(core::to_valid_utf8_lossy(reply.body));
}

// The text a message's signature covers, computed alike by signer and verifier; the signature
// field itself is never part of it. A leave notice and a rekey offer are signed through their
// single field directly. A kind without a branch, such as PairwiseRekeyAccept, gives nullopt, and
// callers must treat that as unsupported or compute the digest another way.
std::optional<std::string> team_message_digest(const TeamMessage& message) {
    return std::visit(
        [](const auto& m) -> std::optional<std::string> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, RosterPresence>)
                return presence_digest(m.member_id, m.last_seen_at, m.listen_port);
            else if constexpr (std::is_same_v<M, ProfilePatch>)
                return profile_patch_digest(m.member_id, m.display_name, m.color);
            else if constexpr (std::is_same_v<M, LeaveNotice>)
                return m.member_id;
            else if constexpr (std::is_same_v<M, Rotation>)
                return rotation_digest(m.group_key_b64, m.signed_roster, m.group_epoch);
            else if constexpr (std::is_same_v<M, PairwiseRekeyOffer>)
                return m.eph_x25519_pub_b64;
            else if constexpr (std::is_same_v<M, ProjectAnnounce>)
                return project_announce_digest(m.team_project_id, m.display_name);
            else if constexpr (std::is_same_v<M, EventsPull>)
                return events_pull_digest(m.team_project_id, m.after);
            else if constexpr (std::is_same_v<M, EventsBatch>)
                return events_batch_digest(m.events, m.has_more);
            else if constexpr (std::is_same_v<M, ArtifactIndexPull>)
                return artifact_index_pull_digest(m.team_project_id, m.after);
            else if constexpr (std::is_same_v<M, ArtifactIndex>)
                return artifact_index_digest(m.team_project_id, m.headers, m.has_more);
            else if constexpr (std::is_same_v<M, ArtifactBodyPull>)
                return artifact_body_pull_text(m);
            else if constexpr (std::is_same_v<M, ArtifactBody>)
                return artifact_body_digest(m.header, m.body);
            else
                return std::nullopt;
        },
        message);
}

// Decides whether an opened message may be acted on. The checks run from cheap to costly: sender
// in the roster, kind allowed on this channel, member record belongs to the sender, leader-only
// kinds, and the signature last. The caller must already have compared the envelope with the
// expected target.
std::expected<void, TeamRefusal> authorize_team_message(const TeamRoster& roster, const TeamEnvelope& envelope,
                                                        const TeamMessage& message, TeamMessageChannel channel,
                                                        std::int64_t group_epoch) {
    const TeamRosterMember* sender = find_roster_member_by_device(roster, envelope.sender_device_id);
    if (!sender) return std::unexpected(refusal(403, std::string(kSenderNotInRoster)));
    if (auto refused = channel_refusal(message, channel)) return std::unexpected(refusal(403, std::string(*refused)));
    // A device acts for the member it is listed under. If the roster lists the sending device
    // under member A, a patch naming member B is refused with 403 even though its signature may be
    // valid.
    if (auto own = own_member_of(message); own && *own != sender->member_id)
        return std::unexpected(refusal(403, std::string(own_member_refusal(message))));
    if (std::holds_alternative<PairwiseRekeyOffer>(message) &&
        !is_team_leader_device(roster, envelope.sender_device_id))
        return std::unexpected(refusal(403, "只有现任团队长能发起成对密钥重协商"));
    // The offering side checks an accept against its own offer.
    if (std::holds_alternative<PairwiseRekeyAccept>(message)) return {};
    const auto digest = team_message_digest(message);
    if (!digest) return std::unexpected(refusal(403, "团队通道不支持该消息"));
    // The kind and digest are computed from the opened message and the epoch comes from the local
    // membership, so a message signed under another epoch does not verify.
    return verify_inbound_device_signature(roster, envelope, static_cast<std::uint64_t>(group_epoch),
                                           team_message_kind(message), *digest, team_message_signature(message));
}

// Copies what the roster says about the local member into the membership. It returns false and
// changes nothing when the member is no longer listed, which accept_team_roster takes as removal.
// Any roster role other than leader becomes member.
bool follow_own_roster_entry(TeamMembership& membership, const TeamRoster& roster) {
    const TeamRosterMember* own = find_roster_member(roster, membership.local_member_id);
    if (!own) return false;
    membership.role = own->role == TeamRosterRole::leader ? TeamRole::leader : TeamRole::member;
    membership.display_name = own->display_name;
    membership.color = own->color;
    return true;
}

// Takes in a roster received from another device and returns the one in force afterwards, which
// may be the stored one. A new version is verified against the leader key this membership already
// holds, appended, and then reflected in the local membership row.
std::expected<TeamRoster, std::string> accept_team_roster(const db::V5Database& database,
                                                          const TeamMembership& membership,
                                                          const Ed25519SignedRoster& signed_roster) {
    auto stored = load_verified_team_roster(database, membership);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
        auto unverified = read_team_roster(signed_roster.roster_json);
        // An equal or older version ends here without a signature check. With version 7 stored, an
        // incoming 7 or 5 returns the stored and verified 7. The unverified number can do no more
        // than that; a roster that cannot be read falls through and has to pass verification.
        if (unverified && unverified->seq <= (*stored)->seq) return **stored;
    }
    auto roster = verify_team_roster(signed_roster, membership.leader_pubkey_hex);
    if (!roster) return std::unexpected(roster.error());
    if (roster->team_id != membership.team_id) return std::unexpected(std::string("团队名册身份与存储作用域不一致"));
    // Valid signatures are not enough: the roster must also name the same leader key that the
    // membership holds, so a change of leader is refused here.
    if (roster->leader_pubkey != membership.leader_pubkey_hex)
        return std::unexpected(std::string("本期暂不接受团队长变更名册"));
    if (*stored && roster->seq < (*stored)->seq) return std::unexpected(std::string("拒绝接受更低版本的团队名册"));
    auto inserted = append_team_roster_version(database, signed_roster, membership.leader_pubkey_hex);
    if (!inserted) return std::unexpected(inserted.error());
    // No new row was written, so the roster in force is read again instead of assuming that the
    // received one was stored. The membership row is left untouched in this case.
    if (!*inserted) {
        auto now = load_verified_team_roster(database, membership);
        if (!now) return std::unexpected(now.error());
        if (!*now) return std::unexpected(std::string(kNoRoster));
        return std::move(**now);
    }
    // The row as it stands now, not as the caller read it: a rotation may
    // have moved its key on since.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected("写入团队成员身份失败: " + txn.error().text());
    auto current = load_team_membership(txn->conn());
    if (!current) return std::unexpected(current.error());
    // The membership may have vanished or changed to another team since the caller read it. The
    // roster stays stored, but there is no row of this team to adjust.
    if (!*current || (*current)->team_id != membership.team_id) return std::move(*roster);
    TeamMembership updated = **current;
    // Absence from a verified newer roster is how this device learns that its member was removed.
    // The row is kept and only marked; the role, name and color remain as they were.
    if (!follow_own_roster_entry(updated, *roster)) updated.lifecycle_state = "kicked";
    // An unchanged membership needs no write, so the function leaves without committing. That is
    // the usual path when a new version changed only other members.
    if (updated == **current) return std::move(*roster);
    if (auto saved = save_team_membership(txn->conn(), updated); !saved) return std::unexpected(saved.error());
    if (auto done = txn->commit(); !done) return std::unexpected("写入团队成员身份失败: " + done.error().text());
    return std::move(*roster);
}

// Guards the sequence of reading the roster, raising its number and appending it. The
// function-local static is initialized on first use, so it is available whatever the order in
// which other translation units start up.
std::mutex& team_roster_lock() {
    static std::mutex lock;
    return lock;
}

// Issues a new roster version with one member's name and color replaced. It signs with the local
// identity key, so it belongs on the leader's device; dispatch_team_message checks the role before
// calling. Name and color are validated before the lock is taken, so bad input never blocks
// another update.
std::expected<void, std::string> update_roster_profile(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                       std::string_view member_id, std::string_view display_name,
                                                       std::string_view color) {
    auto name = validate_display_name(display_name);
    if (!name) return std::unexpected(name.error());
    auto normalized = normalize_team_color(color);
    if (!normalized) return std::unexpected(normalized.error());
    // Held to the end of the function. Without it two updates could both read version 7 and both
    // sign a version 8, and one of the changes would be lost.
    std::lock_guard lock(team_roster_lock());
    auto stored = load_verified_team_roster(deps.database, membership);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(std::string(kNoRoster));
    TeamRoster roster = std::move(**stored);
    TeamRosterMember* member = nullptr;
    for (auto& m : roster.members)
        if (m.member_id == member_id) {
            member = &m;
            break;
        }
    if (!member) return std::unexpected(std::string("成员不在名册中"));
    member->display_name = *name;
    member->color = *normalized;
    // The next version must be higher than the stored one, since receivers ignore an equal or
    // lower number. It is raised even if the new name and color equal the old ones.
    roster.seq += 1;
    roster.updated_at = core::now_rfc3339();
    auto key = load_team_secret(*deps.broker, membership.identity_handle, membership.identity_revision,
                                kIdentityKeyKind);
    if (!key) return std::unexpected(key.error());
    Secret identity{std::move(*key)};
    auto signed_roster = sign_team_roster(roster, identity.bytes, membership.identity_pubkey_hex);
    if (!signed_roster) return std::unexpected(signed_roster.error());
    auto appended = append_team_roster_version(deps.database, *signed_roster, membership.leader_pubkey_hex);
    if (!appended) return std::unexpected(appended.error());
    return {};
}

// Applies an already authorized message to local state; it does no sender checks of its own. It
// serves both sides: answer calls it for requests, and sync_with_team_peer for a presence that
// came back as a reply. Kinds that have no branch here succeed without any effect.
std::expected<void, std::string> dispatch_team_message(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                       std::string_view sender_device_id, const TeamMessage& message,
                                                       TeamMessageChannel channel,
                                                       const std::optional<std::string>& peer_ip) {
    if (const auto* p = std::get_if<RosterPresence>(&message)) {
        // The attached roster comes first, and if it is rejected the presence is not recorded
        // either. A presence without a roster goes straight on to the last-seen update.
        if (p->signed_roster)
            if (auto accepted = accept_team_roster(deps.database, membership, *p->signed_roster); !accepted)
                return std::unexpected(accepted.error());
        if (auto touched = touch_team_presence(deps.database, membership.team_id, p->member_id, sender_device_id,
                                               p->last_seen_at);
            !touched)
            return touched;
        // Only a request shows where the peer can be reached: the address is the one its
        // connection came from, the port the one it says it listens on. Both are needed, so a port
        // of 0 or a missing address keeps the endpoint stored earlier.
        if (channel == TeamMessageChannel::sync_request && peer_ip && p->listen_port != 0)
            return save_team_peer_endpoint(deps.database, membership.team_id, sender_device_id, *peer_ip,
                                           p->listen_port);
        return {};
    }
    if (std::holds_alternative<ProfilePatch>(message)) {
        // Only a leader may sign rosters, so another device refuses the patch here, before it
        // reads its own identity key.
        if (membership.role != TeamRole::leader) return std::unexpected(std::string("只有团队长能签发新名册"));
        const auto& patch = std::get<ProfilePatch>(message);
        return update_roster_profile(deps, membership, patch.member_id, patch.display_name, patch.color);
    }
    if (const auto* leave = std::get_if<LeaveNotice>(&message)) {
        if (membership.role != TeamRole::leader) return std::unexpected(std::string("只有团队长能移出成员"));
        // Removing a member takes a post function. An injected one is preferred, and the default
        // is used when deps carries none.
        auto removed = remove_team_member(deps, leave->member_id, deps.post ? deps.post : default_team_post());
        if (!removed) return std::unexpected(removed.error());
        return {};
    }
    if (const auto* a = std::get_if<ProjectAnnounce>(&message)) {
        auto roster = load_verified_team_roster(deps.database, membership);
        if (!roster) return std::unexpected(roster.error());
        // The device id is the fallback creator. When the roster can be read and lists the device,
        // the member id replaces it, so announcements from two devices of one member name the same
        // creator.
        std::string creator(sender_device_id);
        if (*roster)
            if (const TeamRosterMember* m = find_roster_member_by_device(**roster, sender_device_id))
                creator = m->member_id;
        receive_team_project_announcement(deps.database.pool(), membership.team_id, creator, a->team_project_id,
                                          a->display_name);
        return {};
    }
    if (std::holds_alternative<EventsBatch>(message))
        base::append_diagnostic_log_line("[team-events] ignored EventsBatch outside pull response");
    else if (std::holds_alternative<ArtifactIndex>(message))
        base::append_diagnostic_log_line("[team-artifacts] ignored ArtifactIndex outside pull response");
    else if (std::holds_alternative<ArtifactBody>(message))
        base::append_diagnostic_log_line("[team-artifacts] ignored ArtifactBody outside pull response");
    return {};
}

// The boundary to the route layer: a refusal becomes a failed outcome with its status and text,
// and success carries the sealed envelope as its body.
TeamRouteOutcome answer_team_sync_request(const TeamSyncDeps& deps, const std::string& peer,
                                          const std::string& body) {
    auto reply = answer(deps, peer, body);
    if (!reply) return TeamRouteOutcome::fail(static_cast<std::uint16_t>(reply.error().status), reply.error().text);
    return TeamRouteOutcome::ok(std::move(*reply));
}

// Adapts post_to_team_node, which takes the limit first, to the argument order of PostTeamRequest.
PostTeamRequest default_team_post() {
    return [](std::string_view address, std::string_view path, std::string_view body,
              std::chrono::milliseconds limit) { return post_to_team_node(limit, address, path, body); };
}

TeamRoundKeys::~TeamRoundKeys() {
    if (!group.empty()) sodium_memzero(group.data(), group.size());
    if (!identity.empty()) sodium_memzero(identity.data(), identity.size());
}

// Fills the caller's object one key at a time. If the identity key cannot be read, the group key
// is already in place, so a failed call leaves the object half filled; it must not be used then,
// and its destructor wipes what was loaded.
std::expected<void, std::string> load_team_round_keys(const credentials::CredentialBroker& broker,
                                                      const TeamMembership& membership, TeamRoundKeys& into) {
    auto group = load_team_secret(broker, membership.group_key_handle, membership.group_key_revision, kGroupKeyKind);
    if (!group) return std::unexpected(group.error());
    into.group = std::move(*group);
    auto identity = load_team_secret(broker, membership.identity_handle, membership.identity_revision,
                                     kIdentityKeyKind);
    if (!identity) return std::unexpected(identity.error());
    into.identity = std::move(*identity);
    return {};
}

namespace {

// A request that never left: the step that failed names it in the log
// ("outbound seq: ", "sign: ", "encrypt: ", "post: ").
struct SendFailure {
    // The log form with the step in front, while text is the bare message for the user. A refused
    // connection gives "post: " plus the error here and the error alone in the other field.
    std::string reason;
    std::string text;
};

// Numbers, signs, seals and posts one request and returns the raw reply whatever its HTTP status;
// judging the reply is left to the callers. The request is taken by value because the signature is
// written into it.
std::expected<TeamNodeReply, SendFailure> send_team_message_staged(const TeamSyncDeps& deps,
                                                                   const TeamMembership& membership,
                                                                   const TeamPeer& peer, TeamMessage request,
                                                                   std::chrono::milliseconds limit,
                                                                   const PostTeamRequest& post,
                                                                   const TeamRoundKeys* keys) {
    auto failed = [](std::string_view step, std::string text) {
        // Braced initializers are evaluated from left to right, so text is read for the first
        // field before it is moved into the second. Reordering the fields of SendFailure would
        // break this.
        return std::unexpected(SendFailure{std::string(step) + text, std::move(text)});
    };
    const std::string domain = group_key_domain(membership.group_epoch);
    auto seq = next_team_outbound_seq(deps.database, membership.team_id, domain);
    if (!seq) return failed("outbound seq: ", seq.error());
    const auto digest = team_message_digest(request);
    if (!digest) return failed("sign: ", "团队通道不支持该消息");
    auto signature =
        sign_message(deps, membership, peer.device_id, *seq, kTeamSyncEndpoint, request, *digest, keys);
    if (!signature) return failed("sign: ", signature.error().text);
    team_message_signature(request) = std::move(*signature);
    auto sealed = seal_message(deps, membership, peer.device_id, *seq, kTeamSyncEndpoint, request, keys);
    if (!sealed) return failed("encrypt: ", sealed.error().text);
    auto reply = post(peer.address, kTeamSyncEndpoint, write_team_envelope(*sealed), limit);
    if (!reply) return failed("post: ", reply.error());
    return std::move(*reply);
}

}  // namespace

// For callers that want to examine the raw reply themselves. An HTTP error status is still a
// success here; only a request that could not be prepared or posted is an error.
std::expected<TeamNodeReply, std::string> send_team_message(const TeamSyncDeps& deps,
                                                            const TeamMembership& membership, const TeamPeer& peer,
                                                            TeamMessage request, std::chrono::milliseconds limit,
                                                            const PostTeamRequest& post, const TeamRoundKeys* keys) {
    auto reply = send_team_message_staged(deps, membership, peer, std::move(request), limit, post, keys);
    if (!reply) return std::unexpected(std::move(reply.error().text));
    return std::move(*reply);
}

// A complete request and reply with every failure classified. Besides the log reason and the text,
// a failure says whether it should be reported to the user: failures before a reply arrives are
// not, and a reply that does not pass the checks is.
std::expected<TeamMessage, TeamExchangeFailure> exchange_team_message_classified(
    const TeamSyncDeps& deps, const TeamMembership& membership, const TeamPeer& peer, TeamMessage request,
    std::chrono::milliseconds limit, const PostTeamRequest& post, const TeamRoundKeys* keys) {
    using F = TeamExchangeFailure;
    const std::string domain = group_key_domain(membership.group_epoch);
    auto reply = send_team_message_staged(deps, membership, peer, std::move(request), limit, post, keys);
    if (!reply) return std::unexpected(F{std::move(reply.error().reason), false, std::move(reply.error().text)});
    // A 4xx is a refusal worth reporting, with 429 excepted, and other statuses are not reported.
    // So 403 and 404 set the flag, while 429 and 500 leave it off. The status is kept as the
    // fourth field so that the caller can recognize a removal refusal.
    if (reply->status != 200)
        return std::unexpected(F{"http " + std::to_string(reply->status),
                                 reply->status >= 400 && reply->status <= 499 && reply->status != 429,
                                 team_reply_error_text(*reply), reply->status});
    auto envelope = read_team_envelope(reply->body);
    if (!envelope) return std::unexpected(F{"decode envelope: bad envelope", true, "bad envelope"});
    // The sender must be the very peer that was asked, so another teammate's envelope is not taken
    // as the answer even though it opens with the same group key.
    if (envelope->team_id != membership.team_id || envelope->receiver_device_id != membership.local_device_id ||
        envelope->endpoint != kTeamSyncResponseEndpoint || envelope->sender_device_id != peer.device_id)
        return std::unexpected(F{"reply envelope mismatch", true, std::string(kTargetMismatch)});
    auto message = open_message(deps, membership, *envelope, keys);
    if (!message) return std::unexpected(F{"decrypt: " + message.error(), true, message.error()});
    // Read after the reply has arrived, so the sender is checked against the roster in force now
    // and not against one from before the wait.
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster) return std::unexpected(F{"authorize reply", true, roster.error()});
    if (!*roster) return std::unexpected(F{"authorize reply", true, std::string(kNoRoster)});
    if (auto ok = authorize_team_message(**roster, *envelope, *message, TeamMessageChannel::sync_response,
                                         membership.group_epoch);
        !ok)
        return std::unexpected(F{"authorize reply", true, ok.error().text});
    // The peer's numbers are counted in the same epoch domain whether it asks or answers.
    // Acceptance comes last, so a reply that fails authorization leaves the stored number as it
    // was.
    if (auto ok = accept_team_inbound_seq(deps.database, membership.team_id, peer.device_id, domain,
                                          static_cast<std::int64_t>(envelope->seq));
        !ok)
        return std::unexpected(F{"accept seq", true, ok.error().text});
    return std::move(*message);
}

std::expected<TeamMessage, std::string> exchange_team_message(const TeamSyncDeps& deps,
                                                              const TeamMembership& membership, const TeamPeer& peer,
                                                              TeamMessage request, std::chrono::milliseconds limit,
                                                              const PostTeamRequest& post, const TeamRoundKeys* keys) {
    auto reply = exchange_team_message_classified(deps, membership, peer, std::move(request), limit, post, keys);
    if (!reply) return std::unexpected(std::move(reply.error().text));
    return std::move(*reply);
}

// One peer's share of a round: exchange presence, announce the linked projects, then pull events
// and artifact indexes for each known project. Failures do not end the sequence; they show in the
// outcome or are dropped. It runs on its own thread, so it may write only to its local outcome and
// to shared stores that allow it.
PeerSyncOutcome sync_with_team_peer(const TeamSyncDeps& deps, const TeamMembership& membership, const TeamPeer& peer,
                                    Clock::time_point deadline, const PostTeamRequest& post,
                                    const TeamRoundKeys* round_keys, std::string_view seen_at) {
    PeerSyncOutcome outcome;
    RosterPresence presence;
    presence.member_id = membership.local_member_id;
    // A round passes one time for all its peers; an empty seen_at means the caller has none and
    // the present time is taken.
    presence.last_seen_at = seen_at.empty() ? core::now_rfc3339() : std::string(seen_at);
    presence.listen_port = own_listen_port(deps, membership.team_id);
    if (auto latest = load_latest_team_roster(deps.database, membership.team_id); latest)
        presence.signed_roster = *latest;
    auto answered = exchange_team_message_classified(deps, membership, peer, presence,
                                                     team_time_left(deadline, kTeamPresenceTimeLimit), post,
                                                     round_keys);
    // A teammate that no longer counts this device in its roster says so
    // instead of answering.
    if (!answered && is_not_in_roster_refusal(answered.error().status, answered.error().text))
        outcome.not_in_roster = true;
    if (answered) {
        outcome.reached = true;
        // Applying the reply can store a newer roster. A failure to apply it is ignored, because
        // the peer has answered and so counts as reached either way.
        if (std::holds_alternative<RosterPresence>(*answered))
            (void)dispatch_team_message(deps, membership, peer.device_id, *answered,
                                        TeamMessageChannel::sync_response, std::nullopt);
    }
    std::vector<TeamProjectLinkRow> projects;
    if (auto conn = deps.database.acquire(); conn)
        if (auto rows = list_team_project_links(**conn, membership.team_id); rows) projects = std::move(*rows);
    for (const auto& p : projects) {
        // Announcing is repeated in each round and its result is dropped, so a peer that missed it
        // gets another chance. Once the deadline has passed, the remaining projects are skipped
        // without a request.
        if (!p.linked || Clock::now() >= deadline) continue;
        (void)exchange_team_message(deps, membership, peer,
                                    ProjectAnnounce{p.team_project_id, p.display_name, ""},
                                    team_time_left(deadline, kTeamPresenceTimeLimit), post, round_keys);
    }
    // Read after the presence exchange, which may just have brought a newer version. The pulls
    // check what they receive against this roster, so without one the function stops here with the
    // presence result.
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster || !*roster) return outcome;
    const TeamRosterKeys keys = team_roster_keys(**roster);
    // Every known project is pulled; only linked ones are announced.
    for (const auto& p : projects) {
        if (Clock::now() >= deadline) break;
        // The pull loop supplies the cursors and the time limit, and this callback does the
        // transport and checks the reply kind. It captures by reference, so it must not be kept
        // beyond this loop pass.
        const AskTeamEvents ask = [&](const std::vector<EventCursor>& after, std::chrono::milliseconds limit)
            -> std::expected<TeamEventsBatch, std::string> {
            auto reply = exchange_team_message(deps, membership, peer, EventsPull{p.team_project_id, after, ""},
                                               limit, post, round_keys);
            if (!reply) return std::unexpected(reply.error());
            auto* batch = std::get_if<EventsBatch>(&*reply);
            if (!batch) return std::unexpected(std::string("团队同步应答类型不符"));
            return TeamEventsBatch{std::move(batch->events), batch->has_more};
        };
        (void)pull_team_project_events(deps.database.pool(), keys, peer.device_id,
                                       TeamPullTarget{p.team_project_id, p.local_case_id}, deadline, ask);
        // Differs from the event callback in keeping two texts per failure: a reason for the log
        // and an optional one for the user.
        const AskArtifactIndex ask_index = [&](const std::vector<ArtifactIndexCursor>& after,
                                               std::chrono::milliseconds limit)
            -> std::expected<ArtifactIndex, ArtifactAskFailure> {
            ArtifactIndexPull pull{p.team_project_id, after, ""};
            // A request past the bound is not sent.
            const std::size_t size = encode_team_message(TeamMessage(pull)).size();
            if (size > kArtifactIndexPullMaxBytes)
                return std::unexpected(ArtifactAskFailure{
                    "request " + std::to_string(size) + " bytes exceeds " + std::to_string(kArtifactIndexPullMaxBytes),
                    "团队成果索引同步失败：请求过大"});
            auto reply =
                exchange_team_message_classified(deps, membership, peer, std::move(pull), limit, post, round_keys);
            if (!reply)
                return std::unexpected(ArtifactAskFailure{
                    reply.error().reason, reply.error().reported ? std::optional<std::string>(std::string(
                                                                       kArtifactIndexSyncFailed))
                                                                 : std::nullopt});
            auto* index = std::get_if<ArtifactIndex>(&*reply);
            if (!index)
                return std::unexpected(
                    ArtifactAskFailure{"unexpected reply kind", std::string(kArtifactIndexSyncFailed)});
            return std::move(*index);
        };
        // Checked again because the event pull just before may have used up the remaining time.
        if (Clock::now() >= deadline) break;
        // Unlike the event pull, a problem here is kept with its project id, and the round turns
        // it into the project's sync issue.
        if (auto failed = pull_team_project_artifacts(deps.database.pool(), **roster, peer.device_id,
                                                      p.team_project_id, deadline, ask_index))
            outcome.failures.push_back({p.team_project_id, std::move(*failed)});
    }
    return outcome;
}

namespace {

// Must be held for every access to the table below, which has no locking of its own. Both live in
// functions so that they are built on first use.
std::mutex& sync_issues_mutex() {
    static std::mutex m;
    return m;
}
// std::less<> lets find take a string_view directly, without building a string for each lookup.
std::map<std::string, std::string, std::less<>>& sync_issues() {
    static std::map<std::string, std::string, std::less<>> table;
    return table;
}

}  // namespace

// Replaces any earlier message for the project, so the table holds at most one issue each. The
// table is in memory only and starts empty with the process.
void set_team_project_sync_issue(std::string_view team_project_id, std::string_view message) {
    std::lock_guard lock(sync_issues_mutex());
    sync_issues().insert_or_assign(std::string(team_project_id), std::string(message));
}

void clear_team_project_sync_issue(std::string_view team_project_id) {
    std::lock_guard lock(sync_issues_mutex());
    if (auto it = sync_issues().find(team_project_id); it != sync_issues().end()) sync_issues().erase(it);
}

// Returns a copy made under the lock, so the caller may use it while a running round changes the
// table.
std::optional<std::string> index_sync_error_for_project(std::string_view team_project_id) {
    std::lock_guard lock(sync_issues_mutex());
    if (auto it = sync_issues().find(team_project_id); it != sync_issues().end()) return it->second;
    return std::nullopt;
}

namespace {

std::mutex& exchange_starter_mutex() {
    static std::mutex mu;
    return mu;
}
TeamExchangeThreadStarter& exchange_starter() {
    static TeamExchangeThreadStarter starter;
    return starter;
}

// The starter is copied under the lock and called outside it, so starting a thread does not block
// a change of the starter. An empty starter means a plain std::thread. A starting failure leaves
// as an exception, which the round catches.
std::thread start_exchange_thread(std::function<void()> work) {
    TeamExchangeThreadStarter starter;
    {
        std::lock_guard lock(exchange_starter_mutex());
        starter = exchange_starter();
    }
    if (starter) return starter(std::move(work));
    return std::thread(std::move(work));
}

}  // namespace

void set_team_exchange_thread_starter(TeamExchangeThreadStarter starter) {
    std::lock_guard lock(exchange_starter_mutex());
    exchange_starter() = std::move(starter);
}

// A missing roster and an unreadable one give the caller the same error; the log line with the
// cause is written only when reading failed. The result decides which stored endpoints a round may
// contact.
std::expected<std::set<std::string>, std::string> team_roster_device_ids(const db::V5Database& database,
                                                                         const TeamMembership& membership) {
    auto roster = load_verified_team_roster(database, membership);
    if (!roster) base::append_diagnostic_log_line("[team] load roster failed: " + roster.error());
    if (!roster || !*roster) return std::unexpected(log_team_error(kRosterUnreadable));
    std::set<std::string> ids;
    for (const auto& member : (*roster)->members)
        for (const auto& device : member.devices) ids.insert(device.device_id);
    return ids;
}

// One full round: prepare locally, contact the peers in parallel, record the issues, then do the
// key work. A failure in the preparation ends the round with an error; once the exchanges have
// started, trouble with a peer only changes the counts and the log.
std::expected<TeamSyncRoundOutcome, std::string> run_team_sync_round(const TeamSyncDeps& deps,
                                                                     const PostTeamRequest& post,
                                                                     Clock::duration deadline_after) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::unexpected(log_team_error("尚未加入团队"));
    const TeamMembership& membership = **loaded;
    auto endpoints = list_team_peer_endpoints(deps.database, membership.team_id);
    if (!endpoints) return std::unexpected(endpoints.error());
    auto devices = team_roster_device_ids(deps.database, membership);
    if (!devices) return std::unexpected(devices.error());
    // Both keys once for the whole round; every exchange signs and seals
    // with these copies, wiped when the round is over.
    TeamRoundKeys keys;
    if (auto loaded_keys = load_team_round_keys(*deps.broker, membership, keys); !loaded_keys)
        return std::unexpected(loaded_keys.error());
    // This device was seen now, as its teammates see it when it reaches
    // them: one time for its own record and every exchange of the round.
    const std::string seen_at = core::now_rfc3339();
    if (auto touched = touch_team_presence(deps.database, membership.team_id, membership.local_member_id,
                                           membership.local_device_id, seen_at);
        !touched)
        return std::unexpected(touched.error());
    // Read before the exchanges and used after them to decide which projects get or lose an issue.
    // Failing here stops the round before any peer is contacted.
    std::vector<TeamProjectLinkRow> links;
    {
        auto conn = deps.database.acquire();
        if (!conn) return std::unexpected("读取可关联团队项目失败: " + conn.error().text());
        auto rows = list_team_project_links(**conn, membership.team_id);
        if (!rows) return std::unexpected("读取可关联团队项目失败: " + rows.error());
        links = std::move(*rows);
    }
    // Shared documents changed since their last version go out first.
    publish_pending_team_artifacts(deps.database.pool());

    std::vector<TeamPeer> peers;
    for (const auto& e : *endpoints) {
        // A stored endpoint can outlast the membership of its device, so those the roster no
        // longer lists are left out, as are this device and addresses that do not parse. They do
        // not count as unreached either, since the count is based on peers alone.
        if (e.device_id == membership.local_device_id || !devices->contains(e.device_id)) continue;
        TeamPeer peer{e.device_id, e.ip + ":" + std::to_string(e.port)};
        if (!lan::parse_socket_address(peer.address)) continue;
        peers.push_back(std::move(peer));
    }

    // Every peer at once, all under one deadline: a peer that hangs costs
    // the round its deadline, never the other peers' exchanges. What an
    // exchange reports after the deadline is not read; each exchange bounds
    // its own requests by the deadline, so the threads end right after it.
    const auto deadline = Clock::now() + deadline_after;
    // The threads and the waiting code share this under mu. finished counts ended threads whatever
    // their result, while the other counters take only results that came in time.
    struct Gathered {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t finished = 0;
        bool closed = false;
        int reached = 0;
        int not_in_roster = 0;
        std::map<std::string, std::string> issues;
    } gathered;
    std::vector<std::thread> exchanges;
    // Needed for more than speed: with the room reserved, push_back does not allocate, so it
    // cannot throw while it holds a running thread. Destroying a joinable std::thread would end
    // the process.
    exchanges.reserve(peers.size());
    // A thread that cannot be started leaves its peer unreached; the ones
    // started are still waited for and joined.
    try {
        for (const TeamPeer& peer : peers)
            exchanges.push_back(start_exchange_thread([&, peer] {
                // Stays empty if the exchange throws. The thread is still counted as finished
                // below, so one broken exchange does not make the round wait until its deadline.
                std::optional<PeerSyncOutcome> got;
                try {
                    got = sync_with_team_peer(deps, membership, peer, deadline, post, &keys, seen_at);
                } catch (const std::exception& e) {
                    base::append_diagnostic_log_line(std::string("[team] peer exchange ended abnormally: ") + e.what());
                }
                std::lock_guard lock(gathered.mu);
                ++gathered.finished;
                // Requests bounded by the deadline end at it, never before:
                // an exchange still waiting on a teammate then is not read.
                if (got && !gathered.closed && Clock::now() < deadline) {
                    if (got->reached) ++gathered.reached;
                    if (got->not_in_roster) ++gathered.not_in_roster;
                    for (auto& f : got->failures) gathered.issues.try_emplace(f.team_project_id, std::move(f.message));
                }
                gathered.cv.notify_all();
            }));
    } catch (const std::exception& e) {
        base::append_diagnostic_log_line(std::string("[team] peer exchange could not start: ") + e.what());
    }
    {
        std::unique_lock lock(gathered.mu);
        // Compared with the number of threads actually started, not with the number of peers: if
        // only 2 of 3 could start, waiting for 3 would always last until the deadline. The vector
        // no longer changes at this point, so its size can be read here.
        gathered.cv.wait_until(lock, deadline, [&] { return gathered.finished == exchanges.size(); });
        gathered.closed = true;
    }
    // The threads hold references to locals of this function, so all must have ended before it
    // goes on or returns. After the joins gathered can be read without its mutex.
    for (auto& t : exchanges) t.join();

    TeamSyncRoundOutcome outcome;
    outcome.reached = gathered.reached;
    // Includes peers that refused, failed or never got a thread. With 4 peers, of which 2 were
    // reached and 1 said that this device is not in its roster, unreached is 2 and
    // refused_as_removed is 1.
    outcome.unreached = std::max(0, static_cast<int>(peers.size()) - gathered.reached);
    outcome.refused_as_removed = gathered.not_in_roster;
    // Each project keeps the first problem of this round, or none.
    for (const auto& link : links) {
        if (auto it = gathered.issues.find(link.team_project_id); it != gathered.issues.end())
            set_team_project_sync_issue(link.team_project_id, it->second);
        else
            clear_team_project_sync_issue(link.team_project_id);
    }
    // The leader's own stages: a pairwise key with every device that has
    // none, then the current key to every device that still owes a receipt.
    if (membership.role == TeamRole::leader) {
        establish_team_pairwise_keys(deps, membership, post);
        if (auto delivered = deliver_pending_team_rotations(deps, post); !delivered)
            base::append_diagnostic_log_line("[team] pending rotations failed: " + delivered.error());
    }
    // Runs on every device, leader or not, and last, after the key stages above have stored what
    // they need. A failure is only logged.
    if (auto cleared = clear_stale_team_keys(deps); !cleared)
        base::append_diagnostic_log_line("[team] stale key sweep failed: " + cleared.error());
    return outcome;
}

// The offering half of the key agreement, which only a leader's device may start, since receivers
// refuse an offer from any other. Devices that already have a key are skipped, so repeated calls
// ask only for those still missing. It uses send_team_message instead of an exchange because the
// reply's signature can be checked only together with the offer made here.
void establish_team_pairwise_keys(const TeamSyncDeps& deps, const TeamMembership& membership,
                                  const PostTeamRequest& post) {
    auto roster = load_verified_team_roster(deps.database, membership);
    if (!roster || !*roster) return;
    auto endpoints = list_team_peer_endpoints(deps.database, membership.team_id);
    if (!endpoints) return;
    TeamRoundKeys keys;
    if (!load_team_round_keys(*deps.broker, membership, keys)) return;
    for (const auto& member : (*roster)->members)
        for (const auto& device : member.devices) {
            if (device.device_id == membership.local_device_id) continue;
            auto ref = load_team_pairwise_key_ref(deps.database, membership.team_id, device.device_id);
            if (!ref) return;
            if (*ref) continue;
            const TeamPeerEndpoint* endpoint = nullptr;
            // Offers go only to devices with a stored endpoint. One that has never made itself
            // known is passed over and considered again on the next call.
            for (const auto& e : *endpoints)
                if (e.device_id == device.device_id) {
                    endpoint = &e;
                    break;
                }
            if (!endpoint) continue;
            const TeamPeer peer{device.device_id, endpoint->ip + ":" + std::to_string(endpoint->port)};
            if (!lan::parse_socket_address(peer.address)) continue;
            // A fresh pair for each device, so no two pairwise keys share an ephemeral key.
            auto own = generate_team_ephemeral_key();
            if (!own) return;
            struct Wipe {
                EphemeralKey& k;
                ~Wipe() { sodium_memzero(k.private_key.data(), k.private_key.size()); }
            } wipe_own{*own};
            const std::string offer = core::base64_encode(key_view(own->public_key));
            auto reply = send_team_message(deps, membership, peer, PairwiseRekeyOffer{offer, ""},
                                           kTeamRekeyTimeLimit, post, &keys);
            if (!reply) return;
            if (reply->status != 200) continue;
            auto envelope = read_team_envelope(reply->body);
            // The checks an exchange would make are repeated here by hand, because the raw reply
            // was requested. A reply from another device or for another endpoint leaves this
            // device without a key for now.
            if (!envelope || envelope->endpoint != kTeamSyncResponseEndpoint ||
                envelope->sender_device_id != device.device_id ||
                envelope->receiver_device_id != membership.local_device_id)
                continue;
            auto message = open_message(deps, membership, *envelope, &keys);
            if (!message || !std::holds_alternative<PairwiseRekeyAccept>(*message)) continue;
            const auto& accept = std::get<PairwiseRekeyAccept>(*message);
            // The digest joins the accepted public key with the offer sent just now, so an accept
            // that belongs to an earlier offer does not verify. This has to come before the
            // sequence number is accepted and before the key is used.
            if (!verify_inbound_device_signature(**roster, *envelope,
                                                 static_cast<std::uint64_t>(membership.group_epoch),
                                                 "pairwiseRekeyAccept",
                                                 rekey_accept_digest(accept.eph_x25519_pub_b64, offer),
                                                 accept.signature_hex))
                continue;
            if (!accept_team_inbound_seq(deps.database, membership.team_id, device.device_id,
                                         group_key_domain(membership.group_epoch),
                                         static_cast<std::int64_t>(envelope->seq)))
                continue;
            auto their_key = decode_team_base64(accept.eph_x25519_pub_b64);
            if (!their_key) return;
            auto shared = team_x25519(own->private_key, *their_key);
            if (!shared) return;
            // This device made the offer, so its id goes first, matching the order rekey_reply
            // uses on the other side.
            auto derived = derive_rekey_key(key_view(*shared), membership.team_id, membership.local_device_id,
                                            device.device_id);
            sodium_memzero(shared->data(), shared->size());
            if (!derived) return;
            Secret pairwise{std::string(key_view(*derived))};
            sodium_memzero(derived->data(), derived->size());
            // Taken only for the two local writes, never while waiting for the network. It keeps
            // the stored secret and its reference together, as in rekey_reply, and is released at
            // the end of each loop pass.
            std::shared_lock refs(team_key_refs_lock());
            auto stored = store_team_secret(*deps.broker, membership.team_id, kPairwiseKeyKind, pairwise.bytes,
                                            credentials::CredentialKind::sync_key);
            if (!stored) return;
            if (!save_team_pairwise_key_ref(deps.database, *deps.broker, membership.team_id, device.device_id,
                                            *stored))
                return;
        }
}

// Lets one round run at a time. With wait set, the caller waits a bounded time for the slot and
// gets an error if that runs out; without it, a busy slot gives an empty optional, which means
// nothing was run and is not a failure.
std::expected<std::optional<TeamSyncRoundOutcome>, std::string> TeamSyncTrigger::run(bool wait) {
    std::unique_lock slot(slot_, std::defer_lock);
    if (wait) {
        if (!slot.try_lock_for(wait_for_round_)) return std::unexpected(log_team_error("本轮未完成"));
    } else if (!slot.try_lock()) {
        return std::optional<TeamSyncRoundOutcome>();
    }
    std::expected<TeamSyncRoundOutcome, std::string> last;
    do {
        // Cleared before the round and read after it, so a request made while the round is running
        // leads to one more round, and several such requests are served together by that one.
        // Clearing it afterwards would lose them.
        resync_requested_.exchange(false);
        last = run_team_sync_round(deps_, post_);
        // A failed round keeps the previous time and count, so last_sync_at always describes a
        // round that completed. The slot is released by its destructor.
        if (!last) return std::unexpected(last.error());
    } while (resync_requested_.load());
    // Released before last_mu_ is taken, so the two locks are never held together here and the
    // next round need not wait for this bookkeeping.
    slot.unlock();
    std::lock_guard lock(last_mu_);
    last_sync_at_ = core::now_rfc3339();
    last_unreachable_ = last->unreached;
    return std::optional<TeamSyncRoundOutcome>(*last);
}

// Removal is announced only if no peer was reached: one teammate that still accepts this device
// outweighs those that refuse it. Two zero counts mean that there was nobody to contact. Otherwise
// 2 reached and 1 unreached give "已同步 2 台设备，1 台未连上", and the second part is left out at 0.
std::string team_sync_summary(const TeamSyncRoundOutcome& outcome) {
    if (outcome.refused_as_removed > 0 && outcome.reached == 0) return std::string(kRemovedFromTeam);
    if (outcome.reached == 0 && outcome.unreached == 0) return std::string(kNoTeamDeviceToSync);
    std::string text = "已同步 " + std::to_string(outcome.reached) + " 台设备";
    if (outcome.unreached > 0) text += "，" + std::to_string(outcome.unreached) + " 台未连上";
    return text;
}

// Takes last_mu_ and not the round slot, so it answers at once even while a long round is running
// and then gives the value of the last completed one.
std::int64_t TeamSyncTrigger::last_unreachable_count() const {
    std::lock_guard lock(last_mu_);
    return last_unreachable_;
}

std::optional<std::string> TeamSyncTrigger::last_sync_at() const {
    std::lock_guard lock(last_mu_);
    return last_sync_at_;
}

}  // namespace qm::collaboration::team
