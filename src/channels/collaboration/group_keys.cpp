/*
 * Makes the key that two paired devices share, keeps it in the credential broker, and replaces the
 * key of a whole group. Each device makes a PairKeyPair, sends its public text to the other and
 * calls agree_pair_key, which gives both the same 32 bytes. Those are then saved, leased and
 * revoked under the group's scope with a provider id for each peer. A group key lives in two
 * places, the secret in the broker and its handle and revision in the group's row, so
 * install_group_key changes them in a fixed order. Nothing is kept in memory between calls.
 */
#include "channels/collaboration/group_keys.h"

#include <sodium.h>

#include "foundation/core/encoding.h"
#include "foundation/core/time.h"

namespace qm::collaboration {

namespace cr = credentials;

namespace {

// Hashed into each pair key as its first part. Both devices must use the same text, or they arrive
// at different keys.
constexpr std::string_view kPairKeyLabel = "quillmark device pair key v1";

// The prefix lets revoke_group_pair_keys recognise pair keys without knowing the peers; the id
// after it separates one peer's keys from another's.
std::string provider_of(const std::string& peer_id) { return std::string(kPairKeyProviderPrefix) + peer_id; }

cr::CredentialOwnerScope group_scope(const std::string& group_id) {
    return {cr::CredentialOwnerScope::Scope::DeviceGroup, group_id};
}

cr::SecretBytes secret_bytes(std::string_view s) {
    return cr::SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Writes the length as four bytes, highest first, then the bytes: "ab" becomes 00 00 00 02 61 62.
// Without the lengths, "ab" and "c" would hash the same as "a" and "bc".
void append_part(std::string& out, std::string_view part) {
    const auto n = static_cast<std::uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(part);
}

std::string_view as_text(const std::array<std::uint8_t, 32>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The live (not revoked) pair keys of (group, peer), newest first.
std::expected<std::vector<cr::CredentialMetadata>, std::string> live_pair_keys(const cr::CredentialBroker& broker,
                                                                               const std::string& group_id,
                                                                               const std::string& peer_id) {
    // The filter below keeps the broker's order, on which lease_pair_key depends when it takes the
    // first entry.
    auto listed = broker.list_provider_credentials(group_scope(group_id), provider_of(peer_id));
    if (!listed) return std::unexpected(listed.error().text());
    std::vector<cr::CredentialMetadata> out;
    for (auto& m : *listed)
        if (m.state != cr::CredentialState::revoked && m.secret_present) out.push_back(std::move(m));
    return out;
}

}  // namespace

PairKeyPair::PairKeyPair() {
    // sodium_init returns 1 when the library was already set up, so a negative result alone means
    // failure.
    if (sodium_init() < 0) return;
    crypto_kx_keypair(public_key.data(), secret_key.data());
}
// sodium_memzero is not optimised away, as a plain memset just before the end of an object's life
// may be.
PairKeyPair::~PairKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::string PairKeyPair::public_text() const { return core::base64_encode(as_text(public_key)); }

// Both devices pass the same group and device ids, each its own key pair, and opposite values of
// `own_is_joining`. The ids are part of the hash, so the same key pairs used for another group
// give another key.
std::expected<std::string, std::string> agree_pair_key(const PairKeyPair& own, std::string_view peer_public_text,
                                                       bool own_is_joining, std::string_view group_id,
                                                       std::string_view joining_device_id,
                                                       std::string_view answering_device_id) {
    auto peer = core::base64_decode(peer_public_text, core::Base64Padding::Required);
    if (!peer || peer->size() != 32) return std::unexpected("配对公钥无效");
    std::array<std::uint8_t, 32> shared{};
    // Returns nonzero when the peer's value leads to no usable shared secret, as a low-order point
    // does, so such a value is refused like one of the wrong length.
    if (crypto_scalarmult(shared.data(), own.secret_key.data(), reinterpret_cast<const unsigned char*>(peer->data())) !=
        0)
        return std::unexpected("配对公钥无效");
    const std::string_view own_public = as_text(own.public_key);
    std::string input;
    append_part(input, kPairKeyLabel);
    append_part(input, as_text(shared));
    // The joining device's public key goes first on both sides. If J joins and A answers, J adds
    // its own and then the peer's, A adds the peer's and then its own, and both hash J, A.
    append_part(input, own_is_joining ? own_public : std::string_view(*peer));
    append_part(input, own_is_joining ? std::string_view(*peer) : own_public);
    append_part(input, group_id);
    append_part(input, joining_device_id);
    append_part(input, answering_device_id);
    sodium_memzero(shared.data(), shared.size());
    std::string key(32, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(key.data()), key.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
    // `input` holds a copy of the shared secret, so it is wiped as well as `shared`.
    sodium_memzero(input.data(), input.size());
    return key;
}

std::expected<void, std::string> save_pair_key(const cr::CredentialBroker& broker, const std::string& group_id,
                                               const std::string& peer_id, std::string_view key) {
    // Listed before the save, so the new key is not among those revoked afterwards. Saving comes
    // before revoking, so a failed save leaves the earlier keys in use. If the listing fails, the
    // new key is still saved and the earlier ones stay.
    auto earlier = live_pair_keys(broker, group_id, peer_id);
    cr::BrokerSaveRequest save;
    save.owner_scope = group_scope(group_id);
    save.provider_or_connector_id = provider_of(peer_id);
    save.kind = cr::CredentialKind::sync_key;
    save.origin = cr::CredentialOrigin::user_entered;
    save.secret = secret_bytes(key);
    auto saved = broker.save_broker_credential(std::move(save));
    if (!saved) return std::unexpected(saved.error().text());
    if (earlier)
        for (const auto& m : *earlier) (void)broker.revoke_credential(m.handle, m.revision);
    return {};
}

// Three outcomes: an error when the broker fails, an empty optional when the peer has no live key,
// or the secret of the first live key.
std::expected<std::optional<cr::SecretBytes>, std::string> lease_pair_key(const cr::CredentialBroker& broker,
                                                                          const std::string& group_id,
                                                                          const std::string& peer_id) {
    auto live = live_pair_keys(broker, group_id, peer_id);
    if (!live) return std::unexpected(live.error());
    if (live->empty()) return std::optional<cr::SecretBytes>();
    auto secret = lease_device_sync_secret(broker, live->front().handle.text(), live->front().revision,
                                           provider_of(peer_id));
    if (!secret) return std::unexpected(secret.error());
    return std::optional<cr::SecretBytes>(std::move(*secret));
}

// Goes on after a refusal so that as many keys as possible are revoked, then returns false. Having
// none to revoke counts as success.
bool revoke_pair_keys(const cr::CredentialBroker& broker, const std::string& group_id, const std::string& peer_id) {
    auto live = live_pair_keys(broker, group_id, peer_id);
    if (!live) return false;
    bool all = true;
    for (const auto& m : *live)
        if (!broker.revoke_credential(m.handle, m.revision)) all = false;
    return all;
}

bool revoke_group_pair_keys(const cr::CredentialBroker& broker, const std::string& group_id) {
    auto listed = broker.list_credential_metadata(group_scope(group_id));
    if (!listed) return false;
    bool all = true;
    for (const auto& m : *listed) {
        // The scope holds other credentials too; those without the prefix are left alone. Unlike
        // live_pair_keys, this also revokes entries whose secret is absent.
        if (!m.provider_or_connector_id.starts_with(kPairKeyProviderPrefix) || m.state == cr::CredentialState::revoked)
            continue;
        if (!broker.revoke_credential(m.handle, m.revision)) all = false;
    }
    return all;
}

std::string new_group_key() {
    std::string key(32, '\0');
    randombytes_buf(key.data(), key.size());
    return key;
}

// `group` is the row as the caller last read it, and the switch happens only if its handle and
// revision still match. A peer to retire is handled in the same transaction, so the removal and
// the new key take effect together.
std::expected<void, std::string> install_group_key(const db::V5Database& database, const cr::CredentialBroker& broker,
                                                   const ActiveDeviceGroup& group, std::string_view key,
                                                   std::int64_t generation,
                                                   const std::optional<std::string>& retire_peer) {
    if (key.size() != 32) return std::unexpected("设备同步密钥长度无效");
    cr::BrokerSaveRequest save;
    save.owner_scope = group_scope(group.group_id);
    save.provider_or_connector_id = std::string(kGroupKeyProvider);
    save.kind = cr::CredentialKind::sync_key;
    save.origin = cr::CredentialOrigin::user_entered;
    save.secret = secret_bytes(key);
    // The secret is saved first, so the row never names a credential that does not exist yet.
    auto saved = broker.save_broker_credential(std::move(save));
    if (!saved) return std::unexpected("保存新的同步密钥失败：" + saved.error().text());
    // Gathers the database steps so that each way of failing reaches the one place below that
    // revokes the new credential.
    auto written = [&]() -> std::expected<void, std::string> {
        const std::string now = core::now_rfc3339();
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(txn.error().text());
        if (retire_peer) {
            auto retired = txn->conn().execute(
                "UPDATE premium_device_peers SET lifecycle_state = 'retired', retired_at = ?1, updated_at = ?1 "
                "WHERE group_id = ?2 AND peer_id = ?3 AND lifecycle_state = 'active'",
                now, group.group_id, *retire_peer);
            if (!retired) return std::unexpected(retired.error().text());
            // Zero rows means the peer is not in this group or is no longer active.
            if (*retired != 1) return std::unexpected("设备同步组状态已变化，请刷新后重试");
        }
        // The generation of the group key is kept as the group's identity
        // revision: it starts at 1 and changes only with the key.
        auto updated = txn->conn().execute(
            "UPDATE premium_device_groups SET credential_handle = ?1, credential_revision = ?2, "
            "identity_revision = ?3, updated_at = ?4 WHERE group_id = ?5 AND lifecycle_state = 'active' "
            "AND credential_handle = ?6 AND credential_revision = ?7",
            saved->handle.text(), saved->revision, generation, now, group.group_id, group.credential_handle,
            group.credential_revision);
        if (!updated) return std::unexpected(updated.error().text());
        // Zero rows means the group was retired or its key replaced meanwhile: if it was read at
        // revision 3 and the row now holds 4, the WHERE finds nothing.
        if (*updated != 1) return std::unexpected("设备同步组状态已变化，请刷新后重试");
        if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
        return {};
    }();
    // The switch was not confirmed, so the credential just saved is withdrawn.
    if (!written) {
        (void)broker.revoke_credential(saved->handle, saved->revision);
        return std::unexpected(written.error());
    }
    // Done after the commit, since until then the row still names the old credential. The new key
    // is already in place, so a handle that can't be parsed or a failed revoke does not turn the
    // result into an error.
    if (auto old = cr::CredentialHandle::parse(group.credential_handle))
        (void)broker.revoke_credential(*old, group.credential_revision);
    return {};
}

}  // namespace qm::collaboration
