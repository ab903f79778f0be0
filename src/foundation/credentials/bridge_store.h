// The older credential bridge store: its folder layout, the manifest that
// names its contract, the owner-only database file and the sealed envelopes
// of its secrets. The program reads this store; it never adds secrets to it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/credentials/credential_error.h"
#include "foundation/core/time.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::db {
class Pool;
}

namespace qm::credentials {

// Also the associated-data label of every bridge envelope (30 bytes).
inline constexpr std::string_view kBridgeManifestSchema = "quillmark-credential-bridge/v1";
inline constexpr std::string_view kBridgeEnvelopeAlgorithm = "xchacha20poly1305";
inline constexpr std::size_t kBridgeNonceBytes = 24;

struct CredentialBridgePaths {
    std::filesystem::path root;
    std::filesystem::path directory;   // root/credential-bridge/v1
    std::filesystem::path database;    // directory/credential-store.sqlite
    std::filesystem::path master_key;  // directory/master-key.v1
    std::filesystem::path manifest;    // directory/manifest.json
};

CredentialBridgePaths credential_bridge_paths(const std::filesystem::path& data_root);

struct CredentialBridgeManifest {
    std::string schema;
    std::uint64_t version = 0;
    std::string database;
    std::string master_key;
    std::string algorithm;
    bool operator==(const CredentialBridgeManifest&) const = default;
};

CredentialBridgeManifest expected_bridge_manifest();
// The pretty-printed file text, final line feed included.
std::string bridge_manifest_text(const CredentialBridgeManifest& manifest);
// Parses a manifest text: members in any order, unknown ones skipped, each
// of the five exactly once. Failure is the parser's message.
std::expected<CredentialBridgeManifest, std::string> parse_bridge_manifest(std::string_view text);

CredentialBridgeResult<> read_bridge_manifest(const std::filesystem::path& path);
// Creates the manifest once (create-new), otherwise reads and compares it.
CredentialBridgeResult<> ensure_bridge_manifest(const std::filesystem::path& path);
// Creates the empty database file once (owner-only), otherwise inspects it.
CredentialBridgeResult<> ensure_bridge_database_file(const std::filesystem::path& path);

// The data root (created owner-only when missing, otherwise left as it is)
// and the two bridge folders, owner-only and inside the canonical root.
CredentialBridgeResult<> ensure_bridge_directories(const CredentialBridgePaths& paths);
// The opening's file steps, in their order: the folders, then master key,
// manifest and database file.
CredentialBridgeResult<> ensure_bridge_store_files(const CredentialBridgePaths& paths);

// Who a sealed secret belongs to, in the store's text forms.
struct BridgeCredentialIdentity {
    std::string owner_scope;  // "global", "provider:<id>", ...
    std::string handle;
    std::string provider_or_connector_id;
    int64_t revision = 0;
    std::string kind;  // "api_key", "webhook_secret", ...
};

struct BridgeEnvelope {
    std::string handle;
    int64_t revision = 0;
    int64_t version = 1;
    std::string algorithm{kBridgeEnvelopeAlgorithm};
    std::array<std::uint8_t, kBridgeNonceBytes> nonce{};
    std::vector<std::uint8_t> ciphertext;  // sealed secret + 16-byte tag
    int64_t created_at_ms = 0;
};

std::vector<std::uint8_t> bridge_envelope_aad(const BridgeCredentialIdentity& identity);

// Holds only the master key's path; the key is read on each call.
class BridgeVault {
public:
    explicit BridgeVault(std::filesystem::path master_key_path) : master_key_path_(std::move(master_key_path)) {}
    const std::filesystem::path& master_key_path() const { return master_key_path_; }

    CredentialBridgeResult<BridgeEnvelope> seal_bridge_secret(const BridgeCredentialIdentity& identity,
                                                              std::span<const std::uint8_t> secret) const;
    // Any format mismatch (checked before the key is read) or failed
    // authentication is AuthenticatedDecrypt for the identity.
    CredentialBridgeResult<SecretBytes> open_bridge_envelope(const BridgeCredentialIdentity& identity,
                                                             const BridgeEnvelope& envelope) const;

private:
    std::filesystem::path master_key_path_;
};

// An opened bridge store: one-connection pool, paths and vault. Opened for
// each read and dropped after it.
struct OpenBridgeStore {
    std::shared_ptr<db::Pool> pool;
    CredentialBridgePaths paths;
    std::shared_ptr<const BridgeVault> vault;
};

// Creates whatever is missing (folders, key, manifest, database file, the
// four tables, the schema row) and checks the schema versions are [1].
CredentialBridgeResult<OpenBridgeStore> open_bridge_store_at(const std::filesystem::path& data_root,
                                                             const core::Clock& clock = core::system_clock_instance());
// The store of the build's own variant; every failure as its text
// ("credential_bridge_unavailable: …" when the data root is unknown).
std::expected<OpenBridgeStore, std::string> open_bridge_store(const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
