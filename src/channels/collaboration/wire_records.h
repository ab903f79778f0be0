// The JSON records that travel between the computers of one device group:
// the sealed envelope that is the whole body of every request and reply,
// the payloads sealed inside it, the manual join ticket the user copies by
// hand, and the discovered-computer item the front end lists.
//
// Every record is written compactly with its members in declaration order
// and read from an object (members in any order, unknown keys skipped, a
// repeated or missing key refused) or from an array of exactly its values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::collaboration {

inline constexpr std::uint16_t kDeviceSyncProtocolVersion = 2;

inline constexpr std::string_view kJoinEndpoint = "/v2/device/join";
inline constexpr std::string_view kJoinResponseEndpoint = "/v2/device/join/response";
inline constexpr std::string_view kSyncEndpoint = "/v2/device/sync";
inline constexpr std::string_view kSyncResponseEndpoint = "/v2/device/sync/response";
inline constexpr std::string_view kRekeyEndpoint = "/v2/device/rekey";
inline constexpr std::string_view kRekeyResponseEndpoint = "/v2/device/rekey/response";

// Largest request or reply body a computer accepts.
inline constexpr std::size_t kMaxExchangeBytes = 16'777'216;

// Largest Markdown body one packet may carry.
inline constexpr std::size_t kMaxPacketContentBytes = 4'194'304;

struct EncryptedEnvelope {
    std::uint16_t protocol_version = kDeviceSyncProtocolVersion;
    std::string group_id;
    std::string sender_device_id;
    std::string receiver_device_id;
    std::string endpoint;    // the endpoint label, not an address
    std::string nonce;       // standard Base64 of 24 bytes
    std::string ciphertext;  // standard Base64 of the sealed JSON and its tag
    // Which group key sealed a sync envelope (1 for the group's first key,
    // one more at every change); not written when absent, and an envelope
    // without it is opened with the current key.
    std::optional<std::uint64_t> key_generation;
    bool operator==(const EncryptedEnvelope&) const = default;
};

struct JoinRequest {
    std::string device_id;
    std::string device_name;
    std::string platform;
    // Standard Base64 of the joining computer's X25519 public key for this
    // pairing; with the answering computer's it gives the two of them a key
    // no other computer of the group holds. Absent from older programs.
    std::optional<std::string> pair_public_key;
    bool operator==(const JoinRequest&) const = default;
};

struct JoinResponse {
    std::string group_name;
    std::string remote_device_id;
    std::string remote_device_name;
    std::string transport_material;  // standard Base64 of the 32-byte group key
    std::optional<std::string> pair_public_key;  // the answering computer's, as in JoinRequest
    std::optional<std::uint64_t> key_generation;  // of the group key handed over; absent: 1
    bool operator==(const JoinResponse&) const = default;
};

struct ArtifactPacket {
    std::string artifact_id;
    std::string relative_locator;
    std::string content_sha256;  // lower-case hex of the content's bytes
    std::int64_t revision = 0;
    std::string content;
    bool operator==(const ArtifactPacket&) const = default;
};

struct SyncExchange {
    std::string from_device_id;
    std::string from_device_name;
    std::vector<ArtifactPacket> packets;
    // When it was sealed (RFC 3339); a request without it, or from outside
    // the time window, is refused, so that a captured one cannot be sent
    // again later.
    std::optional<std::string> sent_at;
    bool operator==(const SyncExchange&) const = default;
};

// A new group key, handed by one computer to a paired one under the key
// only the two of them share, after a computer was removed from the group.
struct KeyHandoff {
    std::string from_device_id;
    std::uint64_t key_generation = 0;
    std::string group_key;  // standard Base64 of the 32-byte key
    std::string sent_at;    // RFC 3339; taken once, and only while fresh
    bool operator==(const KeyHandoff&) const = default;
};

struct ManualJoinTicket {
    std::string group_id;
    std::string device_id;
    std::string endpoint;  // dotted IPv4, ":" and the port
    bool operator==(const ManualJoinTicket&) const = default;
};

struct PairingCandidate {
    std::string id;
    std::string name;
    bool operator==(const PairingCandidate&) const = default;
};

// Writers: the compact JSON text.
std::string write_encrypted_envelope(const EncryptedEnvelope& record);
std::string write_join_request(const JoinRequest& record);
std::string write_join_response(const JoinResponse& record);
std::string write_sync_exchange(const SyncExchange& record);
std::string write_key_handoff(const KeyHandoff& record);
std::string write_manual_join_ticket_record(const ManualJoinTicket& record);
std::string write_pairing_candidates(const std::vector<PairingCandidate>& records);

// Readers: the record, or the reader's own text (never shown as such; the
// callers put their own message in its place).
std::expected<EncryptedEnvelope, std::string> read_encrypted_envelope(std::string_view bytes);
std::expected<JoinRequest, std::string> read_join_request(std::string_view bytes);
std::expected<JoinResponse, std::string> read_join_response(std::string_view bytes);
std::expected<SyncExchange, std::string> read_sync_exchange(std::string_view bytes);
std::expected<KeyHandoff, std::string> read_key_handoff(std::string_view bytes);
std::expected<ManualJoinTicket, std::string> read_manual_join_ticket_record(std::string_view bytes);

// "QM2." and the URL-safe Base64 (no padding) of the record, after checking
// the ids are UUIDs and the endpoint is a private or link-local IPv4
// address with a port; the endpoint is written back in dotted form.
std::expected<std::string, std::string> build_manual_join_ticket(std::string_view group_id,
                                                                 std::string_view device_id,
                                                                 std::string_view endpoint);
// The reverse, with the same checks.
std::expected<ManualJoinTicket, std::string> parse_manual_join_ticket(std::string_view text);

}  // namespace qm::collaboration
