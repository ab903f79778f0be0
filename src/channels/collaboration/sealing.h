// Sealing a device-sync payload into an envelope and opening it again.
// XChaCha20-Poly1305 under the SHA-256 of a secret both computers hold (the
// pairing code for the join exchange, the group key for sync); the four
// routing fields are bound as associated data, so an envelope redirected to
// another group, sender, receiver or endpoint no longer opens. Plain
// functions: no I/O, no state, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channels/collaboration/wire_records.h"

namespace qm::collaboration {

using Secret = std::span<const std::uint8_t>;

inline Secret secret_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::string_view kAuthenticationFailed =
    "设备同步消息认证失败：密钥不匹配、目标不符或数据已被篡改";

// SHA-256 of the secret; an empty secret is refused.
std::expected<std::array<std::uint8_t, 32>, std::string> derive_device_sync_key(Secret secret);

// The protocol label and the four texts, each as a 4-byte big-endian
// length and its bytes.
std::expected<std::vector<std::uint8_t>, std::string> build_device_sync_aad(std::string_view group_id,
                                                                            std::string_view sender_device_id,
                                                                            std::string_view receiver_device_id,
                                                                            std::string_view endpoint);

// Refuses the first empty field, in the order given.
std::expected<void, std::string> check_envelope_routing_fields(std::string_view group_id,
                                                               std::string_view sender_device_id,
                                                               std::string_view receiver_device_id,
                                                               std::string_view endpoint);

struct EnvelopeRoute {
    std::string group_id;
    std::string sender_device_id;
    std::string receiver_device_id;
    std::string endpoint;
};

std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret secret, const EnvelopeRoute& route,
                                                                        const JoinRequest& payload);
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret secret, const EnvelopeRoute& route,
                                                                        const JoinResponse& payload);
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret secret, const EnvelopeRoute& route,
                                                                        const SyncExchange& payload);
std::expected<EncryptedEnvelope, std::string> seal_device_sync_envelope(Secret secret, const EnvelopeRoute& route,
                                                                        const KeyHandoff& payload);

// Opening checks nothing of the routing fields against the caller's
// expectations; the caller compares them first.
std::expected<JoinRequest, std::string> open_join_request(Secret secret, const EncryptedEnvelope& envelope);
std::expected<JoinResponse, std::string> open_join_response(Secret secret, const EncryptedEnvelope& envelope);
std::expected<SyncExchange, std::string> open_sync_exchange(Secret secret, const EncryptedEnvelope& envelope);
std::expected<KeyHandoff, std::string> open_key_handoff(Secret secret, const EncryptedEnvelope& envelope);

}  // namespace qm::collaboration
