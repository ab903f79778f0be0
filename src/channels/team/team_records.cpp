/*
 * Turns the team channel's records into JSON text and back, and builds and checks the join ticket
 * a new member enters. A table per record pairs struct members with their JSON names, and the thin
 * write and read functions rely on those tables. Tickets add a layer: join_ticket_text checks a
 * ticket, writes its JSON and wraps it in prefixed Base64, while parse_join_ticket undoes the
 * wrapping and then calls join_ticket_text again. Both directions therefore apply the same rules.
 */
#include "channels/team/team_records.h"

#include "channels/lan/addresses.h"
#include "channels/lan/json_records.h"
#include "channels/team/team_wire_json.h"
#include "foundation/core/encoding.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

// The fields stand in the struct's declaration order, which is the order they are written in. A
// record may also arrive as a bare array, where position alone identifies a value, so reordering a
// table or renaming a key breaks exchange with other computers.
template <>
struct qm::core::JsonRecord<t::TeamEnvelope> {
    static constexpr std::string_view name = "EncryptedEnvelope";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamEnvelope::protocol_version>("protocolVersion"),
        json_field<&t::TeamEnvelope::team_id>("teamId"),
        json_field<&t::TeamEnvelope::sender_device_id>("senderDeviceId"),
        json_field<&t::TeamEnvelope::receiver_device_id>("receiverDeviceId"),
        json_field<&t::TeamEnvelope::endpoint>("endpoint"),
        json_field<&t::TeamEnvelope::seq>("seq"),
        json_field<&t::TeamEnvelope::nonce>("nonce"),
        json_field<&t::TeamEnvelope::ciphertext>("ciphertext"),
    };
};

template <>
struct qm::core::JsonRecord<t::JoinTicket> {
    static constexpr std::string_view name = "JoinTicket";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::JoinTicket::v>("v"),
        json_field<&t::JoinTicket::team_id>("teamId"),
        json_field<&t::JoinTicket::endpoint>("endpoint"),
        json_field<&t::JoinTicket::leader_fp>("leaderFp"),
        json_field<&t::JoinTicket::secret>("secret"),
    };
};

// A hello to a team found nearby has an empty teamId. The key is still written, because the reader
// refuses a record with a missing key.
template <>
struct qm::core::JsonRecord<t::JoinHello> {
    static constexpr std::string_view name = "JoinHello";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::JoinHello::protocol_version>("protocolVersion"),
        json_field<&t::JoinHello::team_id>("teamId"),
        json_field<&t::JoinHello::secret_fingerprint>("secretFingerprint"),
        json_field<&t::JoinHello::proof_hex>("proofHex"),
        json_field<&t::JoinHello::joiner_member_id>("joinerMemberId"),
        json_field<&t::JoinHello::joiner_device_id>("joinerDeviceId"),
        json_field<&t::JoinHello::display_name>("displayName"),
        json_field<&t::JoinHello::color>("color"),
        json_field<&t::JoinHello::identity_pubkey_hex>("identityPubkeyHex"),
        json_field<&t::JoinHello::eph_x25519_pub_b64>("ephX25519PubB64"),
        json_field<&t::JoinHello::listen_port>("listenPort"),
    };
};

template <>
struct qm::core::JsonRecord<t::JoinReply> {
    static constexpr std::string_view name = "JoinReply";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::JoinReply::protocol_version>("protocolVersion"),
        json_field<&t::JoinReply::team_id>("teamId"),
        json_field<&t::JoinReply::leader_eph_x25519_pub_b64>("leaderEphX25519PubB64"),
        json_field<&t::JoinReply::leader_identity_pubkey_hex>("leaderIdentityPubkeyHex"),
        json_field<&t::JoinReply::transcript_signature_hex>("transcriptSignatureHex"),
        json_field<&t::JoinReply::envelope>("envelope"),
    };
};

// Without a group epoch the key is left out entirely, not written as null, and the receiver takes
// the epoch as 1. The signed roster nests as an object whose rosterJson is a string, which keeps
// the signed text exact.
template <>
struct qm::core::JsonRecord<t::JoinGrant> {
    static constexpr std::string_view name = "JoinGrant";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::JoinGrant::group_key_b64>("groupKeyB64"),
        json_field<&t::JoinGrant::signed_roster>("signedRoster"),
        json_field<&t::JoinGrant::leader_member_id>("leaderMemberId"),
        json_field<&t::JoinGrant::leader_device_id>("leaderDeviceId"),
        json_field<&t::JoinGrant::group_epoch>("groupEpoch", {.skip_if_none = true}),
    };
};

template <>
struct qm::core::JsonRecord<t::RotationReceipt> {
    static constexpr std::string_view name = "RotationReceipt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::RotationReceipt::ok>("ok"),
        json_field<&t::RotationReceipt::team_id>("teamId"),
        json_field<&t::RotationReceipt::group_epoch>("groupEpoch"),
        json_field<&t::RotationReceipt::roster_seq>("rosterSeq"),
        json_field<&t::RotationReceipt::receiver_device_id>("receiverDeviceId"),
        json_field<&t::RotationReceipt::signature_hex>("signatureHex"),
    };
};

namespace qm::collaboration::team {

namespace {

template <class T>
std::expected<T, std::string> read_record(std::string_view bytes) {
    return lan::read_json_record<T>(bytes);
}

constexpr std::string_view kTicketPrefix = "QMT0.";

}  // namespace

// The writers have no error result; join_ticket_text takes an empty text as the sign that encoding
// failed.
std::string write_team_envelope(const TeamEnvelope& r) { return core::encode_json_text(r); }
std::string write_signed_roster(const Ed25519SignedRoster& r) { return core::encode_json_text(r); }
std::string write_join_ticket_record(const JoinTicket& r) { return core::encode_json_text(r); }
std::string write_join_hello(const JoinHello& r) { return core::encode_json_text(r); }
std::string write_join_reply(const JoinReply& r) { return core::encode_json_text(r); }
std::string write_join_grant(const JoinGrant& r) { return core::encode_json_text(r); }
std::string write_rotation_receipt(const RotationReceipt& r) { return core::encode_json_text(r); }

// These readers add no checks on the values. A ticket with v 2, for instance, is read here and
// refused only later by check_join_ticket.
std::expected<TeamEnvelope, std::string> read_team_envelope(std::string_view b) { return read_record<TeamEnvelope>(b); }
std::expected<Ed25519SignedRoster, std::string> read_signed_roster(std::string_view b) {
    return read_record<Ed25519SignedRoster>(b);
}
std::expected<JoinTicket, std::string> read_join_ticket_record(std::string_view b) { return read_record<JoinTicket>(b); }
std::expected<JoinHello, std::string> read_join_hello(std::string_view b) { return read_record<JoinHello>(b); }
std::expected<JoinReply, std::string> read_join_reply(std::string_view b) { return read_record<JoinReply>(b); }
std::expected<JoinGrant, std::string> read_join_grant(std::string_view b) { return read_record<JoinGrant>(b); }
std::expected<RotationReceipt, std::string> read_rotation_receipt(std::string_view b) {
    return read_record<RotationReceipt>(b);
}

bool is_team_lan_address(std::string_view socket_address, bool allow_loopback) {
    auto addr = lan::parse_socket_address(socket_address);
    if (!addr || addr->ipv6 || addr->port == 0) return false;
    if (lan::is_lan_ipv4(addr->ipv4)) return true;
    return allow_loopback && (addr->ipv4 >> 24) == 127;
}

namespace {

// The checks every ticket passes before it is handed out or read, in order.
std::expected<void, std::string> check_join_ticket(const JoinTicket& ticket) {
    if (!lan::parse_socket_address(ticket.endpoint)) return std::unexpected("入队票地址无效");
    if (!is_team_lan_address(ticket.endpoint, false)) return std::unexpected("入队票地址必须是局域网 IPv4 地址");
    if (!core::parse_uuid(ticket.team_id)) return std::unexpected("入队票团队身份无效");
    if (ticket.v != 1) return std::unexpected("入队票协议版本不受支持");
    // 64 is the length of a SHA-256 in hex. The secret only has to be present here; its encoding
    // and length are checked in decode_join_ticket_secret.
    if (ticket.leader_fp.size() != 64 || ticket.secret.empty()) return std::unexpected("入队票内容不完整");
    return {};
}

}  // namespace

std::expected<ParsedJoinTicket, std::string> parse_join_ticket(std::string_view text) {
    text = core::trim(text, core::is_ascii_whitespace);
    if (!text.starts_with(kTicketPrefix)) return std::unexpected("入队票格式无效");
    auto json = core::base64url_decode(text.substr(kTicketPrefix.size()), core::Base64Padding::Forbidden);
    if (!json) return std::unexpected("入队票格式无效");
    auto ticket = read_join_ticket_record(*json);
    // The reader's own fault text is dropped, so a wrong prefix, bad Base64 and bad JSON all give
    // the user the same message.
    if (!ticket) return std::unexpected("入队票格式无效");
    // Writing the ticket anew both runs the checks and yields the canonical text. Two spellings of
    // one ticket, say with JSON members in another order or with an unknown key, end up as the
    // same text. This must come before the ticket is moved into the result.
    auto canonical = join_ticket_text(*ticket);
    if (!canonical) return std::unexpected(canonical.error());
    return ParsedJoinTicket{std::move(*ticket), std::move(*canonical)};
}

std::expected<std::string, std::string> join_ticket_text(const JoinTicket& ticket) {
    if (auto checked = check_join_ticket(ticket); !checked) return std::unexpected(checked.error());
    const std::string json = write_join_ticket_record(ticket);
    if (json.empty()) return std::unexpected("入队票无法生成");
    return std::string(kTicketPrefix) + core::base64url_encode(json);
}

std::expected<std::string, std::string> decode_join_ticket_secret(std::string_view text) {
    auto bytes = core::base64url_decode(core::trim(text, core::is_ascii_whitespace), core::Base64Padding::Forbidden);
    if (!bytes) return std::unexpected("入队票秘密格式无效");
    // 16 bytes are 22 Base64 characters without padding; 20 characters give only 15 bytes and are
    // refused. Longer secrets pass. The result is raw binary held in a string and may contain zero
    // bytes, so use its size, not a terminator.
    if (bytes->size() < 16) return std::unexpected("入队票秘密过短");
    return std::move(*bytes);
}

}  // namespace qm::collaboration::team
