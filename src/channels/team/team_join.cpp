/*
 * Brings a new device into a team with one request and one reply, and holds both sides of it. The
 * leader issues a ticket around a random secret and stores only its hash and a vault reference in
 * the database. The joiner's hello proves it knows that secret without sending it; the leader then
 * adds the joiner to the signed roster, uses up the ticket and returns the group key sealed under
 * a freshly agreed session key. The joiner checks everything before storing anything. Both sides
 * must build the proof input and the transcript from identical values, or the checks fail.
 */
#include "channels/team/team_join.h"

#include <sodium.h>

#include "foundation/base/diagnostic_log.h"
#include "channels/lan/addresses.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_crypto.h"
#include "channels/team/team_records.h"
#include "channels/team/team_roster.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"

namespace qm::collaboration::team {

namespace {

// Key material wiped when it goes out of scope.
struct Wiped {
    // Owns the bytes, so the many early returns below clear them without cleanup of their own.
    std::string bytes;
    ~Wiped() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};
// Refers to a key owned elsewhere. Declare it after the key's owner: locals are destroyed in
// reverse order, so the wipe then runs while the key still exists.
struct WipedKey {
    Key32& key;
    ~WipedKey() { sodium_memzero(key.data(), key.size()); }
};

TeamRouteOutcome refuse(std::uint16_t status, std::string text) {
    return TeamRouteOutcome::fail(status, std::move(text));
}

// Cuts at the last colon, so the input is expected to carry a port: "host:7000" gives "host" and
// "[v6]:7000" gives "v6" without its brackets. Text without a colon comes back whole.
std::string peer_ip_of(const std::string& peer) {
    const auto colon = peer.rfind(':');
    std::string ip = colon == std::string::npos ? peer : peer.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

}  // namespace

// --- tickets ---

std::expected<IssuedJoinTicket, std::string> issue_team_join_ticket(const TeamSyncDeps& deps,
                                                                    const std::optional<std::string>& listen_address) {
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return std::unexpected(loaded.error());
    // The outer result reports a failed read, the inner one that there is no team; both need
    // testing before the membership is used.
    if (!*loaded) return std::unexpected(log_team_error("尚未加入团队"));
    const TeamMembership& m = **loaded;
    // approve_team_join refuses on every installation but the leader's, so a ticket issued by
    // another member could not be redeemed there.
    if (m.role != TeamRole::leader) return std::unexpected(log_team_error("只有团队长能出具入队票"));
    // The address is written into the ticket and is where the joiner posts its hello, so there
    // must be one before a ticket makes sense.
    if (!listen_address) return std::unexpected(log_team_error("团队通道尚未开始监听"));
    if (!is_team_lan_address(*listen_address, false))
        return std::unexpected(log_team_error("入队票地址必须是局域网 IPv4 地址"));
    auto drawn = team_random_bytes(16);
    if (!drawn) return std::unexpected(std::string("团队随机数生成失败"));
    Wiped secret{std::move(*drawn)};
    const auto expires = std::chrono::system_clock::now() + kJoinTicketLifetime;
    // The vault comes first because the ticket row stores the reference it returns. Both get the
    // same expiry instant.
    auto ref = store_team_secret(*deps.broker, m.team_id, kJoinTicketKind, secret.bytes,
                                 credentials::CredentialKind::pairing_code, expires);
    if (!ref) return std::unexpected(ref.error());
    const std::string expires_at = core::format_rfc3339(expires);
    // A failed insert leaves the vault entry, which expires with the ticket.
    if (auto inserted = insert_join_ticket(deps.database, {core::new_uuid_v4(), m.team_id, *ref,
                                                           team_sha256_hex(secret.bytes), expires_at});
        !inserted)
        return std::unexpected(log_team_error(inserted.error()));
    // The ticket's fingerprint is the hash of the 32 raw key bytes, not of their hexadecimal text;
    // join_team hashes the decoded key in the same way.
    auto leader_key = decode_team_hex(m.leader_pubkey_hex, 32);
    if (!leader_key) return std::unexpected(leader_key.error());
    const std::string secret_text = core::base64url_encode(secret.bytes);
    auto text = join_ticket_text({1, m.team_id, *listen_address, team_sha256_hex(*leader_key), secret_text});
    if (!text) return std::unexpected(text.error());
    // The secret is also returned on its own, since join_team accepts it without the full ticket
    // when the leader's address was discovered.
    return IssuedJoinTicket{std::move(*text), secret_text, expires_at};
}

// --- the leader's side ---

TeamRouteOutcome approve_team_join(const TeamSyncDeps& deps, const std::string& peer, const std::string& body) {
    // Up to the roster lock this only reads, apart from counting a failed proof, so a refusal
    // before that point leaves the roster unchanged and a ticket with a good proof still usable.
    auto read = read_join_hello(body);
    if (!read) return refuse(400, "bad join hello");
    const JoinHello& hello = *read;
    auto loaded = load_team_membership(deps.database);
    if (!loaded) return refuse(400, loaded.error());
    if (!*loaded) return refuse(403, "team unavailable");
    const TeamMembership& m = **loaded;
    if (m.role != TeamRole::leader) return refuse(403, "只有团队长能批准入队");
    // An empty team id is allowed: a joiner who entered only the secret does not know the team
    // yet.
    if (!hello.team_id.empty() && hello.team_id != m.team_id) return refuse(403, "入队团队不匹配");

    // The hash in the hello only locates the ticket; knowing the secret itself is proved further
    // down.
    auto found = find_join_ticket(deps.database, m.team_id, hello.secret_fingerprint);
    if (!found) return refuse(400, found.error());
    if (!*found) return refuse(403, "入队票不存在或已失效");
    const StoredJoinTicket ticket = **found;
    if (ticket.ticket_state != "pending") return refuse(403, "入队票已使用或已作废");
    const auto expiry = core::parse_rfc3339(ticket.expires_at);
    if (!expiry) return refuse(400, "入队票过期时间无效");
    // A ticket is expired from the instant its expiry names.
    if (!(std::chrono::system_clock::now() < *expiry)) return refuse(403, "入队票已过期");
    auto loaded_secret = load_team_secret(*deps.broker, ticket.secret.handle, ticket.secret.revision, kJoinTicketKind);
    if (!loaded_secret) return refuse(403, "入队票秘密不可用");
    Wiped secret{std::move(*loaded_secret)};

    // These decoded bytes feed the proof input, the key agreement and the transcript, so all three
    // work from the same value.
    auto joiner_eph = decode_team_base64(hello.eph_x25519_pub_b64);
    if (!joiner_eph) return refuse(400, joiner_eph.error());
    // Only the form is checked here. The hexadecimal text itself goes into the roster and the
    // transcript.
    if (!decode_team_hex(hello.identity_pubkey_hex, 32)) return refuse(400, "入队身份公钥无效");
    auto proof_input = join_proof_transcript(hello, *joiner_eph);
    if (!proof_input) return refuse(400, proof_input.error());
    if (auto proved = verify_join_proof(secret.bytes, *proof_input, hello.proof_hex); !proved) {
        auto counted = record_join_ticket_failure(deps.database, ticket.ticket_id, kJoinTicketAttemptLimit);
        // If the count could not be stored, the one read with the ticket plus one stands in for
        // it. A ticket read with one attempt left under the limit thus still reaches the limit and
        // loses its secret.
        const TicketFailureCount count =
            counted ? *counted : TicketFailureCount{ticket.failed_attempts + 1, "pending"};
        if (count.failed_attempts >= kJoinTicketAttemptLimit || count.ticket_state == "revoked")
            delete_team_secret(*deps.broker, ticket.secret.handle, ticket.secret.revision);
        return refuse(403, proved.error());
    }

    // These checks follow the proof, so a bad profile sent with the right secret costs no attempt.
    // The name and colour are normalised a second time here; the result must equal what the joiner
    // sent, because it builds its transcript from its own copy.
    auto display_name = validate_display_name(hello.display_name);
    if (!display_name) return refuse(400, "显示名长度须为 1–32 个字");
    auto color = normalize_team_color(hello.color);
    if (!color) return refuse(400, "颜色必须是 #RRGGBB");
    if (!core::is_uuid(hello.joiner_member_id)) return refuse(400, "成员身份无效");
    if (!core::is_uuid(hello.joiner_device_id)) return refuse(400, "设备身份无效");
    if (hello.protocol_version != 1) return refuse(400, "入队协议版本不受支持");

    // Both keys are loaded before the ticket is consumed, so an unavailable vault leaves the
    // ticket pending for another try.
    auto identity_loaded = load_team_secret(*deps.broker, m.identity_handle, m.identity_revision, kIdentityKeyKind);
    if (!identity_loaded) return refuse(403, identity_loaded.error());
    Wiped identity{std::move(*identity_loaded)};
    auto group_loaded = load_team_secret(*deps.broker, m.group_key_handle, m.group_key_revision, kGroupKeyKind);
    if (!group_loaded) return refuse(403, group_loaded.error());
    Wiped group_key{std::move(*group_loaded)};

    // Every change of the roster runs one at a time from here on.
    std::lock_guard lock(team_roster_lock());
    // Read under the lock because the new version is numbered from it: two joins that both read
    // version 7 would both write 8.
    auto stored = load_verified_team_roster(deps.database, m);
    if (!stored) return refuse(400, stored.error());
    if (!*stored) return refuse(400, "缺少团队名册");
    TeamRoster roster = std::move(**stored);
    // Either id alone is enough to refuse. The ticket has not been consumed yet, so it stays
    // pending.
    if (find_roster_member(roster, hello.joiner_member_id) ||
        find_roster_member_by_device(roster, hello.joiner_device_id))
        return refuse(403, "该成员或设备已在团队中");

    auto eph = generate_team_ephemeral_key();
    if (!eph) return refuse(400, eph.error());
    WipedKey wipe_eph{eph->private_key};
    // join_team makes the same call with its own private key and the leader's public one; both
    // must pass the same secret to arrive at the same session and pairwise keys.
    auto keys = agree_join_keys(eph->private_key, *joiner_eph, secret.bytes);
    if (!keys) return refuse(400, keys.error());
    WipedKey wipe_session{keys->session_key};
    WipedKey wipe_pairwise{keys->pairwise_key};

    const std::string now = core::now_rfc3339();
    // One above the version just loaded, and set before signing, since the signature is made over
    // the changed roster.
    roster.seq += 1;
    roster.protocol_version = kTeamRosterProtocolVersion;
    roster.updated_at = now;
    roster.members.push_back({hello.joiner_member_id, *display_name, TeamRosterRole::member, *color,
                              {{hello.joiner_device_id, hello.identity_pubkey_hex, now}}, std::nullopt, {}});
    // Signing precedes consuming the ticket, so a signing failure does not cost the joiner its
    // ticket.
    auto signed_roster = sign_team_roster(roster, identity.bytes, m.leader_pubkey_hex);
    if (!signed_roster) return refuse(400, signed_roster.error());

    {
        // The inner scope ends this connection handle before the calls below go to the database
        // again.
        auto conn = deps.database.acquire();
        if (!conn) return refuse(403, "消费入队票失败: " + conn.error().text());
        // From here on the ticket is spent, and no later failure in this function gives it back.
        if (auto consumed = consume_join_ticket(**conn, ticket.ticket_id); !consumed)
            return refuse(403, consumed.error());
    }
    auto appended = append_team_roster_version(deps.database, *signed_roster, m.leader_pubkey_hex);
    if (!appended) return refuse(400, appended.error());
    // A false result is not a database error: the version was not added, and the joiner is told
    // that the ticket is spent.
    if (!*appended) return refuse(409, std::string(kJoinTicketSpent));
    // Held from storing the key until a row refers to it, so that a holder of the exclusive side
    // never runs in between and finds a key that nothing names.
    std::shared_lock refs(team_key_refs_lock());
    auto pairwise = store_team_secret(*deps.broker, m.team_id, kPairwiseKeyKind, key_view(keys->pairwise_key),
                                      credentials::CredentialKind::sync_key);
    if (!pairwise) return refuse(409, std::string(kJoinTicketSpent));
    if (!save_team_pairwise_key_ref(deps.database, *deps.broker, m.team_id, hello.joiner_device_id, *pairwise))
        return refuse(409, std::string(kJoinTicketSpent));
    refs.unlock();
    // Port 0 means the joiner named no listening port, and no endpoint is saved. The address comes
    // from the connection and only the port from the hello.
    if (hello.listen_port != 0)
        if (auto saved = save_team_peer_endpoint(deps.database, m.team_id, hello.joiner_device_id, peer_ip_of(peer),
                                                 hello.listen_port);
            !saved)
            return refuse(400, saved.error());
    if (auto touched = touch_team_presence(deps.database, m.team_id, hello.joiner_member_id, hello.joiner_device_id, now);
        !touched)
        return refuse(400, touched.error());
    // The keys were agreed from the local copy, so the vault entry has no further use once the
    // joiner is recorded.
    delete_team_secret(*deps.broker, ticket.secret.handle, ticket.secret.revision);

    JoinGrant grant{core::base64_encode(group_key.bytes), *signed_roster, m.local_member_id, m.local_device_id,
                    std::nullopt};
    // A joiner after a rotation must sign and number under the epoch the
    // team is at, or no teammate would accept its messages.
    if (m.group_epoch > 1) grant.group_epoch = m.group_epoch;
    // The envelope is sealed for this team, this pair of devices and the join response endpoint,
    // under the session key only the two sides derive.
    auto envelope = seal_join_grant(key_view(keys->session_key),
                                    {m.team_id, m.local_device_id, hello.joiner_device_id,
                                     std::string(kTeamJoinResponseEndpoint)},
                                    1, grant);
    // Cleared before the result is tested, so that a failed seal does not leave the encoded group
    // key behind.
    sodium_memzero(grant.group_key_b64.data(), grant.group_key_b64.size());
    if (!envelope) return refuse(400, envelope.error());
    // The fields and their order must match the transcript in join_team. The signature over it
    // ties the leader's identity key to both ephemeral keys and to the profile that was accepted.
    auto transcript = join_transcript({hello.protocol_version, m.team_id, hello.joiner_member_id,
                                       hello.joiner_device_id, *display_name, *color, hello.identity_pubkey_hex,
                                       *joiner_eph, key_view(eph->public_key), hello.secret_fingerprint,
                                       hello.listen_port, m.leader_pubkey_hex});
    if (!transcript) return refuse(400, transcript.error());
    auto signature = sign_with_team_identity_key(identity.bytes, *transcript);
    if (!signature) return refuse(400, signature.error());
    JoinReply reply;
    reply.team_id = m.team_id;
    reply.leader_eph_x25519_pub_b64 = core::base64_encode(key_view(eph->public_key));
    reply.leader_identity_pubkey_hex = m.leader_pubkey_hex;
    reply.transcript_signature_hex = core::hex_encode(*signature);
    reply.envelope = std::move(*envelope);
    return TeamRouteOutcome::ok(write_join_reply(reply));
}

// --- the joiner's side ---

std::expected<void, std::string> join_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                           const TeamJoinRequest& request, const TeamJoinHooks& hooks) {
    // An installation belongs to one team at a time, and this is settled before any key is made or
    // message sent.
    auto existing = load_team_membership(deps.database);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::unexpected(log_team_error("已经在一个团队中"));
    auto display_name = validate_display_name(request.display_name);
    if (!display_name) return std::unexpected(log_team_error(display_name.error()));
    auto color = normalize_team_color(request.color);
    if (!color) return std::unexpected(log_team_error(color.error()));

    std::string leader_address;
    std::string ticket_team_id;
    std::optional<std::string> leader_fp;
    Wiped secret;
    const std::string_view trimmed = core::trim(request.ticket_or_secret, core::is_ascii_whitespace);
    // A full ticket brings the address, the team id and the leader's key fingerprint. A bare
    // secret needs a discovered address and leaves the team id empty and the fingerprint unset, so
    // the fingerprint comparison below applies to full tickets only.
    if (trimmed.size() >= 5 && trimmed.starts_with("QMT0.")) {
        auto parsed = parse_join_ticket(trimmed);
        if (!parsed) return std::unexpected(log_team_error(parsed.error()));
        auto decoded = decode_join_ticket_secret(parsed->ticket.secret);
        if (!decoded) return std::unexpected(log_team_error(decoded.error()));
        secret.bytes = std::move(*decoded);
        leader_address = parsed->ticket.endpoint;
        ticket_team_id = parsed->ticket.team_id;
        leader_fp = parsed->ticket.leader_fp;
    } else {
        if (!request.discovered_endpoint)
            return std::unexpected(log_team_error("未发现附近团队时请粘贴完整入队票（以 QMT0. 开头）"));
        if (!lan::parse_socket_address(*request.discovered_endpoint))
            return std::unexpected(log_team_error("发现的团队地址无效"));
        if (!is_team_lan_address(*request.discovered_endpoint, false))
            return std::unexpected(log_team_error("入队票地址必须是局域网 IPv4 地址"));
        auto decoded = decode_join_ticket_secret(trimmed);
        if (!decoded) return std::unexpected(log_team_error(decoded.error()));
        secret.bytes = std::move(*decoded);
        leader_address = *request.discovered_endpoint;
    }

    // The identity key and the member id are new for each attempt and live only in memory until
    // the reply has passed every check; the device id is the installation's own.
    auto identity_key = generate_team_identity_key();
    if (!identity_key) return std::unexpected(identity_key.error());
    Wiped identity{std::move(identity_key->pkcs8)};
    const std::string identity_pub = core::hex_encode(key_view(identity_key->public_key));
    const std::string member_id = core::new_uuid_v4();
    const std::string device_id(installation_id);
    auto eph = generate_team_ephemeral_key();
    if (!eph) return std::unexpected(eph.error());
    WipedKey wipe_eph{eph->private_key};
    // The raw bytes are kept because the proof input and transcript take them as they are, while
    // the hello carries them in base64.
    const std::string eph_pub(key_view(eph->public_key));

    JoinHello hello;
    hello.team_id = ticket_team_id;
    hello.secret_fingerprint = team_sha256_hex(secret.bytes);
    hello.joiner_member_id = member_id;
    hello.joiner_device_id = device_id;
    hello.display_name = *display_name;
    hello.color = *color;
    hello.identity_pubkey_hex = identity_pub;
    hello.eph_x25519_pub_b64 = core::base64_encode(eph_pub);
    // Stays 0, and the transcript below names 0 as well. The leader therefore saves no endpoint
    // for this device.
    hello.listen_port = 0;
    // Every other field must be set by now: the proof is computed over the hello, and a later
    // change would make the leader count a failed attempt.
    auto proof_input = join_proof_transcript(hello, eph_pub);
    if (!proof_input) return std::unexpected(proof_input.error());
    hello.proof_hex = join_proof_hex(secret.bytes, *proof_input);

    auto answered = hooks.post(leader_address, kTeamJoinPath, write_join_hello(hello),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kJoinHandshakeTimeLimit));
    if (!answered) return std::unexpected(answered.error());
    if (answered->status != 200) return std::unexpected(log_team_error(team_reply_error_text(*answered)));
    auto reply = read_join_reply(answered->body);
    if (!reply) return std::unexpected(log_team_error("入队响应无法解析"));
    auto leader_key = decode_team_hex(reply->leader_identity_pubkey_hex, 32);
    if (!leader_key) return std::unexpected(log_team_error(leader_key.error()));
    // The key the ticket names, before anything is agreed with it.
    if (leader_fp && team_sha256_hex(*leader_key) != *leader_fp)
        return std::unexpected(log_team_error("团队长公钥与入队票指纹不一致"));
    auto leader_eph = decode_team_base64(reply->leader_eph_x25519_pub_b64);
    if (!leader_eph) return std::unexpected(log_team_error(leader_eph.error()));
    auto keys = agree_join_keys(eph->private_key, *leader_eph, secret.bytes);
    if (!keys) return std::unexpected(log_team_error(keys.error()));
    WipedKey wipe_session{keys->session_key};
    WipedKey wipe_pairwise{keys->pairwise_key};
    // Rebuilt from the values this side sent, not from an echo in the reply, so a leader that took
    // in a different name, colour or key produces a signature that fails here. The 1 and the 0 are
    // the hello's protocol version and port.
    auto transcript = join_transcript({1, reply->team_id, member_id, device_id, *display_name, *color, identity_pub,
                                       eph_pub, *leader_eph, hello.secret_fingerprint, 0,
                                       reply->leader_identity_pubkey_hex});
    if (!transcript) return std::unexpected(log_team_error(transcript.error()));
    auto signature = decode_team_hex(reply->transcript_signature_hex, 64);
    // Checked before the envelope is opened, so the grant is read only from a leader that signed
    // this very exchange.
    if (!signature || !verify_team_ed25519(*leader_key, *transcript, *signature))
        return std::unexpected(log_team_error("团队名册签名校验失败"));
    auto grant = open_join_grant(key_view(keys->session_key), reply->envelope);
    if (!grant) return std::unexpected(log_team_error(grant.error()));
    // Moved out of the grant so that the encoded key is cleared as well as the decoded one.
    Wiped group_b64{std::move(grant->group_key_b64)};
    // Verified against the same key that signed the transcript, which ties the roster to the
    // leader who answered.
    auto roster = verify_team_roster(grant->signed_roster, reply->leader_identity_pubkey_hex);
    if (!roster) return std::unexpected(log_team_error(roster.error()));
    if (roster->team_id != reply->team_id) return std::unexpected(log_team_error("入队名册与团队身份不一致"));
    const TeamRosterDevice* own_device = find_team_member_device(*roster, device_id);
    if (!own_device) return std::unexpected(log_team_error("入队后名册中找不到自己的设备"));
    // Teammates look up this device's public key in the roster; with another key listed there,
    // signatures made here would not verify for them.
    if (own_device->device_pubkey != identity_pub) return std::unexpected(log_team_error("入队名册中的设备公钥与本机不一致"));
    auto group_decoded = decode_team_base64(group_b64.bytes);
    if (!group_decoded) return std::unexpected(log_team_error(group_decoded.error()));
    Wiped group_key{std::move(*group_decoded)};

    const std::string& team_id = reply->team_id;
    // Held until every stored key is named by a row or deleted again, as on the leader's side.
    std::shared_lock refs(team_key_refs_lock());
    auto identity_ref = store_team_secret(*deps.broker, team_id, kIdentityKeyKind, identity.bytes,
                                          credentials::CredentialKind::sync_key);
    if (!identity_ref) return std::unexpected(identity_ref.error());
    auto group_ref = store_team_secret(*deps.broker, team_id, kGroupKeyKind, group_key.bytes,
                                       credentials::CredentialKind::sync_key);
    // No row names these keys yet, so each failed store removes the ones stored before it and
    // nothing else has to be undone.
    if (!group_ref) {
        delete_team_secret(*deps.broker, identity_ref->handle, identity_ref->revision);
        return std::unexpected(group_ref.error());
    }
    auto pairwise_ref = store_team_secret(*deps.broker, team_id, kPairwiseKeyKind, key_view(keys->pairwise_key),
                                          credentials::CredentialKind::sync_key);
    if (!pairwise_ref) {
        delete_team_secret(*deps.broker, identity_ref->handle, identity_ref->revision);
        delete_team_secret(*deps.broker, group_ref->handle, group_ref->revision);
        return std::unexpected(pairwise_ref.error());
    }

    // The leader has used up the ticket by now: from here a failure undoes
    // everything this side recorded and asks for a new ticket.
    auto record = [&]() -> std::expected<void, std::string> {
        // Runs the steps that write database rows and stops at the first failure, leaving all
        // cleanup to the caller below.
        const TeamRosterMember* own = find_roster_member(*roster, member_id);
        if (!own) return std::unexpected(std::string("入队后名册中找不到自己"));
        if (auto saved = save_team_device_identity(deps.database, device_id, identity_pub, *identity_ref); !saved)
            return saved;
        TeamMembership m;
        m.team_id = team_id;
        m.team_name = roster->team_name;
        m.local_member_id = member_id;
        m.local_device_id = device_id;
        // Role, name and colour come from the signed roster and not from the request, so the local
        // membership agrees with what teammates see.
        m.role = own->role == TeamRosterRole::leader ? TeamRole::leader : TeamRole::member;
        m.display_name = own->display_name;
        m.color = own->color;
        m.leader_pubkey_hex = reply->leader_identity_pubkey_hex;
        m.identity_handle = identity_ref->handle;
        m.identity_revision = identity_ref->revision;
        m.identity_pubkey_hex = identity_pub;
        m.group_key_handle = group_ref->handle;
        m.group_key_revision = group_ref->revision;
        m.group_epoch = grant->group_epoch.value_or(1);
        m.lifecycle_state = "active";
        if (auto saved = save_team_membership(deps.database, m); !saved) return saved;
        if (auto appended = append_team_roster_version(deps.database, grant->signed_roster, m.leader_pubkey_hex);
            !appended)
            return std::unexpected(appended.error());
        if (auto saved = save_team_pairwise_key_ref(deps.database, *deps.broker, team_id, grant->leader_device_id,
                                                    *pairwise_ref);
            !saved)
            return saved;
        // The leader's address was last used as text; here it is split into host and port so that
        // later contact has an endpoint to use.
        auto address = lan::parse_socket_address(leader_address);
        if (!address) return std::unexpected(std::string("入队票地址无效"));
        if (auto saved = save_team_peer_endpoint(deps.database, team_id, grant->leader_device_id,
                                                 lan::format_ipv4(address->ipv4), address->port);
            !saved)
            return saved;
        if (auto touched = touch_team_presence(deps.database, team_id, member_id, device_id, core::now_rfc3339());
            !touched)
            return touched;
        // Comes last, when the rows it may need are in place, and inside this function so that a
        // failed start undoes the join too. Without a hook it counts as started.
        return hooks.start_transport ? hooks.start_transport() : std::expected<void, std::string>{};
    };
    if (auto recorded = record(); !recorded) {
        log_team_error(recorded.error());
        // The three vault entries go first, then the team's rows. The purge result is ignored
        // because the caller gets the same error either way, and the real cause has been logged
        // above.
        delete_team_secret(*deps.broker, identity_ref->handle, identity_ref->revision);
        delete_team_secret(*deps.broker, group_ref->handle, group_ref->revision);
        delete_team_secret(*deps.broker, pairwise_ref->handle, pairwise_ref->revision);
        (void)purge_team_local_state(deps.database, team_id);
        return std::unexpected(log_team_error(std::string(kJoinTicketSpent)));
    }
    // Released before the first round, so that a holder of the exclusive side need not wait for it
    // to finish.
    refs.unlock();
    if (hooks.run_round) hooks.run_round();
    return {};
}

}  // namespace qm::collaboration::team
