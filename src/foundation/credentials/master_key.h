// The 32-byte master keys of the credential stores: one raw-key file per
// store, owner-only, created once from the secure random source and never
// rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "foundation/credentials/credential_error.h"

namespace qm::credentials {

inline constexpr std::size_t kMasterKeyBytes = 32;

// Key bytes owned by the caller that read them; zeroed when dropped.
class MasterKey {
public:
    MasterKey() = default;
    explicit MasterKey(const std::array<std::uint8_t, kMasterKeyBytes>& bytes) : bytes_(bytes) {}
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;
    MasterKey(MasterKey&& other) noexcept;
    MasterKey& operator=(MasterKey&& other) noexcept;
    ~MasterKey();

    const std::array<std::uint8_t, kMasterKeyBytes>& bytes() const { return bytes_; }
    void wipe();

private:
    std::array<std::uint8_t, kMasterKeyBytes> bytes_{};
};

// The credential store's key.
CredentialResult<> ensure_master_key(const std::filesystem::path& path);
CredentialResult<> inspect_master_key(const std::filesystem::path& path);
CredentialResult<MasterKey> load_master_key(const std::filesystem::path& path);

// The bridge store's key; the bridge opener makes its folder owner-only.
CredentialBridgeResult<> ensure_bridge_master_key(const std::filesystem::path& path);
CredentialBridgeResult<> inspect_bridge_master_key(const std::filesystem::path& path);
CredentialBridgeResult<MasterKey> read_bridge_master_key(const std::filesystem::path& path);

}  // namespace qm::credentials
