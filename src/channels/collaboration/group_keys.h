// The keys of a device group besides its pairing codes: the generation of
// the group key, the pair key two computers agree on when one joins through
// the other (X25519; no third computer of the group holds it), and the
// change of the group key once a computer was removed, which travels to the
// other computers under their pair keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channels/collaboration/device_store.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration {

// The vault entry of the pair key shared with one peer is named after it.
inline constexpr std::string_view kPairKeyProviderPrefix = "premium.device-sync.pair-key.";

// Refusals the LAN carries back; the round and the page tell them apart.
inline constexpr std::string_view kDeviceRemoved = "该设备已被移除";
inline constexpr std::string_view kGroupKeyChanged = "设备组的同步密钥已更换，请等待已更新的电脑转交新密钥";
inline constexpr std::string_view kGroupKeyChangedRepair = "设备组的同步密钥已更换，本机需要重新配对";
inline constexpr std::string_view kPeerKeyOlder = "对方电脑尚未取得新的同步密钥";
inline constexpr std::string_view kNoPairKey = "对方电脑在本版本之前配对，无法转交新的同步密钥，需要重新配对";

struct PairKeyPair {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 32> secret_key{};
    PairKeyPair();
    ~PairKeyPair();
    PairKeyPair(const PairKeyPair&) = delete;
    PairKeyPair& operator=(const PairKeyPair&) = delete;
    std::string public_text() const;  // standard Base64
};

// Both computers reach the same 32 bytes: the X25519 agreement hashed with
// both public keys, the group and both device ids (the joining one first).
std::expected<std::string, std::string> agree_pair_key(const PairKeyPair& own, std::string_view peer_public_text,
                                                       bool own_is_joining, std::string_view group_id,
                                                       std::string_view joining_device_id,
                                                       std::string_view answering_device_id);

// Saves the pair key of (group, peer), revoking an earlier one.
std::expected<void, std::string> save_pair_key(const credentials::CredentialBroker& broker,
                                               const std::string& group_id, const std::string& peer_id,
                                               std::string_view key);
// The live pair key of (group, peer), none when the two paired without one.
std::expected<std::optional<credentials::SecretBytes>, std::string> lease_pair_key(
    const credentials::CredentialBroker& broker, const std::string& group_id, const std::string& peer_id);
// Revokes every pair key of (group, peer); true when nothing is left live.
bool revoke_pair_keys(const credentials::CredentialBroker& broker, const std::string& group_id,
                      const std::string& peer_id);

// Revokes the pair keys of every peer of the group (when it is forgotten);
// true when none is left live.
bool revoke_group_pair_keys(const credentials::CredentialBroker& broker, const std::string& group_id);

// A new group key in the vault and on the group row, one generation up from
// `group`'s, taken only while the row still names `group`'s key; the old
// key is revoked afterwards. `retire_peer`, when given, is retired in the
// same transaction.
std::expected<void, std::string> install_group_key(const db::V5Database& database,
                                                   const credentials::CredentialBroker& broker,
                                                   const ActiveDeviceGroup& group, std::string_view key,
                                                   std::int64_t generation,
                                                   const std::optional<std::string>& retire_peer = std::nullopt);

// 32 fresh random bytes.
std::string new_group_key();

}  // namespace qm::collaboration
