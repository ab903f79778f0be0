// The cryptographic core of the LAN team channel: sealing and opening
// envelopes (XChaCha20-Poly1305; team, sender, receiver, endpoint and seq in
// the associated data), device-message signatures (Ed25519), the join proof
// and transcript, the join and rekey keys (HKDF-SHA256) and the strict
// encodings all team code shares. Pure computations over bytes: no I/O, no
// state, safe on any thread. Byte strings are held in std::string.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "channels/team/team_records.h"

namespace qm::collaboration::team {

using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kTeamAuthenticationFailed =
    "团队通道消息认证失败：密钥不匹配、目标不符、序号不符或数据已被篡改";
inline constexpr std::string_view kJoinSecretWrong = "入队票秘密不正确";

// A 4-byte big-endian count and the bytes; a part of 2^32 bytes or more
// fails with "团队认证字段过长".
std::expected<void, std::string> append_length_prefixed(std::string& out, std::string_view part);
void append_u16_field(std::string& out, std::uint16_t value);
void append_u64_field(std::string& out, std::uint64_t value);

std::expected<Key32, std::string> normalize_team_channel_key(std::string_view key);

std::expected<void, std::string> check_team_envelope_header(std::string_view team_id, std::string_view sender,
                                                            std::string_view receiver, std::string_view endpoint);

std::expected<std::string, std::string> team_channel_aad(std::string_view team_id, std::string_view sender,
                                                         std::string_view receiver, std::string_view endpoint,
                                                         std::uint64_t seq);

struct TeamRoute {
    std::string team_id;
    std::string sender_device_id;
    std::string receiver_device_id;
    std::string endpoint;
};

// Seals an already encoded payload (the compact JSON of a team message or
// of a join grant); an empty text counts as a payload that did not encode.
std::expected<TeamEnvelope, std::string> seal_team_envelope(std::string_view key, const TeamRoute& route,
                                                            std::uint64_t seq, std::string_view payload_json);
// The authenticated plaintext. The routing fields are not compared with
// anything here, and seq is not checked against earlier ones: both are the
// caller's.
std::expected<std::string, std::string> open_team_envelope(std::string_view key, const TeamEnvelope& envelope);

// The join reply's grant, sealed and opened under the join session key.
std::expected<TeamEnvelope, std::string> seal_join_grant(std::string_view session_key, const TeamRoute& route,
                                                         std::uint64_t seq, const JoinGrant& grant);
std::expected<JoinGrant, std::string> open_join_grant(std::string_view session_key, const TeamEnvelope& envelope);

struct DeviceMessageFields {
    std::string_view team_id;
    std::string_view sender_device_id;
    std::string_view receiver_device_id;
    std::uint64_t group_epoch = 0;
    std::uint64_t seq = 0;
    std::string_view endpoint;
    std::string_view kind;
    std::string_view signed_text;
};

std::expected<std::string, std::string> device_message_bytes(const DeviceMessageFields& fields);
// 128 lower-case hex digits.
std::expected<std::string, std::string> sign_device_message(std::string_view identity_pkcs8,
                                                            const DeviceMessageFields& fields);
std::expected<void, std::string> verify_device_message(std::string_view device_pubkey,
                                                       const DeviceMessageFields& fields,
                                                       std::string_view signature_hex);

std::string rotation_digest(std::string_view group_key_b64, const Ed25519SignedRoster& roster,
                            std::int64_t group_epoch);
std::string profile_patch_digest(std::string_view member_id, std::string_view display_name, std::string_view color);
std::string rotation_receipt_digest(std::string_view team_id, std::uint64_t group_epoch, std::uint64_t roster_seq,
                                    std::string_view receiver_device_id);

// Join proof: HMAC-SHA256 under the ticket secret over the proof label and
// the SHA-256 of the transcript of the hello.
std::expected<std::string, std::string> join_proof_transcript(const JoinHello& hello, std::string_view joiner_eph_pub);
std::string join_proof_hex(std::string_view ticket_secret, std::string_view transcript);
// Constant-time comparison with the presented proof (either case).
std::expected<void, std::string> verify_join_proof(std::string_view ticket_secret, std::string_view transcript,
                                                   std::string_view proof_hex);

struct JoinTranscriptFields {
    std::uint16_t protocol_version = kTeamProtocolVersion;
    std::string_view team_id;
    std::string_view joiner_member_id;
    std::string_view joiner_device_id;
    std::string_view joiner_display_name;
    std::string_view joiner_color;
    std::string_view joiner_identity_pubkey_hex;
    std::string_view joiner_eph_pub;  // 32 raw bytes
    std::string_view leader_eph_pub;  // 32 raw bytes
    std::string_view secret_fingerprint;
    std::uint16_t listen_port = 0;
    std::string_view leader_identity_pubkey_hex;
};
std::expected<std::string, std::string> join_transcript(const JoinTranscriptFields& fields);

struct JoinKeys {
    Key32 session_key{};
    Key32 pairwise_key{};
};
std::expected<JoinKeys, std::string> derive_join_keys(std::string_view shared_secret, std::string_view ticket_secret);
std::expected<Key32, std::string> derive_rekey_key(std::string_view shared_secret, std::string_view team_id,
                                                   std::string_view device_a, std::string_view device_b);

struct EphemeralKey {
    Key32 private_key{};
    Key32 public_key{};
};
std::expected<EphemeralKey, std::string> generate_team_ephemeral_key();
// X25519 agreement, then the join keys.
std::expected<JoinKeys, std::string> agree_join_keys(const Key32& own_private, std::string_view peer_public,
                                                     std::string_view ticket_secret);
// X25519 agreement alone (the rekey derivation takes its result).
std::expected<Key32, std::string> team_x25519(const Key32& own_private, std::string_view peer_public);

struct IdentityKey {
    std::string pkcs8;  // DER document; never leaves the vault
    Key32 public_key{};
};
std::expected<IdentityKey, std::string> generate_team_identity_key();
// The 64-byte Ed25519 signature; "团队身份密钥不可用" when the document does
// not parse.
std::expected<std::string, std::string> sign_with_team_identity_key(std::string_view pkcs8, std::string_view message);
std::expected<Key32, std::string> team_identity_public_key(std::string_view pkcs8);
std::expected<void, std::string> verify_team_ed25519(std::string_view public_key, std::string_view message,
                                                     std::string_view signature);

std::expected<std::string, std::string> decode_team_base64(std::string_view text);
std::expected<std::string, std::string> decode_team_hex(std::string_view text, std::size_t bytes);
std::string team_sha256_hex(std::string_view bytes);
std::expected<std::string, std::string> team_random_bytes(std::size_t count);

inline std::string_view key_view(const Key32& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace qm::collaboration::team
