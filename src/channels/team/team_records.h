// The JSON records of the LAN team channel: the sealed envelope that is the
// body of every sync and rotation request and reply, the signed roster as it
// travels, and the records of the join handshake and of a key rotation's
// receipt. Written compactly with the members in declaration order; read
// from an object (members in any order, unknown keys skipped, a repeated or
// missing key refused) or from an array of exactly its values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::collaboration::team {

inline constexpr std::uint16_t kTeamProtocolVersion = 1;

inline constexpr std::string_view kTeamJoinPath = "/v1/team/join";
inline constexpr std::string_view kTeamJoinResponseEndpoint = "/v1/team/join/response";
inline constexpr std::string_view kTeamSyncEndpoint = "/v1/team/sync";
inline constexpr std::string_view kTeamSyncResponseEndpoint = "/v1/team/sync/response";
inline constexpr std::string_view kTeamRotateEndpoint = "/v1/team/rotate";

struct TeamEnvelope {
    std::uint16_t protocol_version = kTeamProtocolVersion;
    std::string team_id;
    std::string sender_device_id;
    std::string receiver_device_id;
    std::string endpoint;
    std::uint64_t seq = 0;
    std::string nonce;       // standard Base64 of 24 bytes
    std::string ciphertext;  // standard Base64 of the sealed JSON and its tag
    bool operator==(const TeamEnvelope&) const = default;
};

struct Ed25519SignedRoster {
    std::uint16_t protocol_version = 0;
    std::string roster_json;  // the exact text that was signed
    std::string signature_hex;
    std::string signer_pubkey_hex;
    bool operator==(const Ed25519SignedRoster&) const = default;
};

struct JoinTicket {
    std::uint16_t v = 1;
    std::string team_id;
    std::string endpoint;   // LAN IPv4 address ":" port
    std::string leader_fp;  // SHA-256 hex of the leader's identity public key
    std::string secret;     // URL-safe Base64 (no padding) of 16 random bytes
    bool operator==(const JoinTicket&) const = default;
};

struct JoinHello {
    std::uint16_t protocol_version = kTeamProtocolVersion;
    std::string team_id;  // empty when joining a team found nearby
    std::string secret_fingerprint;
    std::string proof_hex;
    std::string joiner_member_id;
    std::string joiner_device_id;
    std::string display_name;
    std::string color;
    std::string identity_pubkey_hex;
    std::string eph_x25519_pub_b64;
    std::uint16_t listen_port = 0;
    bool operator==(const JoinHello&) const = default;
};

struct JoinReply {
    std::uint16_t protocol_version = kTeamProtocolVersion;
    std::string team_id;
    std::string leader_eph_x25519_pub_b64;
    std::string leader_identity_pubkey_hex;
    std::string transcript_signature_hex;
    TeamEnvelope envelope;
    bool operator==(const JoinReply&) const = default;
};

struct JoinGrant {
    std::string group_key_b64;
    Ed25519SignedRoster signed_roster;
    std::string leader_member_id;
    std::string leader_device_id;
    // The team's current key epoch; written only once a rotation has moved
    // it past 1 (a grant without it means 1).
    std::optional<std::int64_t> group_epoch;
    bool operator==(const JoinGrant&) const = default;
};

struct RotationReceipt {
    bool ok = false;
    std::string team_id;
    std::uint64_t group_epoch = 0;
    std::uint64_t roster_seq = 0;
    std::string receiver_device_id;
    std::string signature_hex;
    bool operator==(const RotationReceipt&) const = default;
};

std::string write_team_envelope(const TeamEnvelope& record);
std::string write_signed_roster(const Ed25519SignedRoster& record);
std::string write_join_ticket_record(const JoinTicket& record);
std::string write_join_hello(const JoinHello& record);
std::string write_join_reply(const JoinReply& record);
std::string write_join_grant(const JoinGrant& record);
std::string write_rotation_receipt(const RotationReceipt& record);

// The reader's own description of a fault (only ever logged); callers put
// their own message in its place.
std::expected<TeamEnvelope, std::string> read_team_envelope(std::string_view bytes);
std::expected<Ed25519SignedRoster, std::string> read_signed_roster(std::string_view bytes);
std::expected<JoinTicket, std::string> read_join_ticket_record(std::string_view bytes);
std::expected<JoinHello, std::string> read_join_hello(std::string_view bytes);
std::expected<JoinReply, std::string> read_join_reply(std::string_view bytes);
std::expected<JoinGrant, std::string> read_join_grant(std::string_view bytes);
std::expected<RotationReceipt, std::string> read_rotation_receipt(std::string_view bytes);

// A LAN IPv4 socket address: private or link-local (and loopback only when
// allowed), never IPv6, never port 0.
bool is_team_lan_address(std::string_view socket_address, bool allow_loopback);

struct ParsedJoinTicket {
    JoinTicket ticket;
    std::string canonical_text;
};

// "QMT0." and the URL-safe Base64 (no padding) of the record's JSON.
// Surrounding white space is ignored; the checks run in a fixed order and
// the first failing one names the fault.
std::expected<ParsedJoinTicket, std::string> parse_join_ticket(std::string_view text);
// The same checks, so that no ticket failing them is ever handed out.
std::expected<std::string, std::string> join_ticket_text(const JoinTicket& ticket);

// The ticket's secret as bytes: URL-safe Base64 without padding, at least
// 16 bytes.
std::expected<std::string, std::string> decode_join_ticket_secret(std::string_view text);

}  // namespace qm::collaboration::team
