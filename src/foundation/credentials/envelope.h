// Sealed secrets: XChaCha20-Poly1305 under the store's master key, bound by
// associated data to one credential record, revision and variant, so that
// a ciphertext moved to any other context no longer opens.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/base/variant.h"
#include "foundation/credentials/credential_error.h"
#include "foundation/credentials/master_key.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::credentials {

inline constexpr std::string_view kEnvelopeAlgorithm = "xchacha20poly1305";
inline constexpr std::size_t kEnvelopeNonceBytes = 24;
inline constexpr std::size_t kEnvelopeTagBytes = 16;
inline constexpr int kEnvelopeVersion = 1;

struct CredentialEnvelope {
    std::vector<std::uint8_t> ciphertext;  // sealed secret + 16-byte tag
    std::string handle;                    // canonical UUID text
    int64_t revision = 0;
    std::array<std::uint8_t, kEnvelopeNonceBytes> nonce{};
    int version = kEnvelopeVersion;
};

// The values the associated data is built from, as their stored texts.
struct EnvelopeContext {
    std::string owner_scope;  // "global", "provider:<id>", "connector:<id>", ...
    std::string provider_or_connector_id;
    std::string handle;  // canonical UUID text
    int64_t revision = 0;
    base::AppVariant variant = base::AppVariant::Stable;
    std::string kind;  // "api_key", ...
};

// label, variant, owner scope, handle bytes (length-prefixed, 4 bytes
// big-endian), the revision bare (8 bytes big-endian), provider id, kind.
// Refuses a handle that is not a UUID.
CredentialResult<std::vector<std::uint8_t>> build_associated_data(const EnvelopeContext& context);

CredentialResult<CredentialEnvelope> seal_envelope(const MasterKey& key, const EnvelopeContext& context,
                                                   std::span<const std::uint8_t> secret);

// The stored row's format fields, checked before any key is used.
CredentialResult<CredentialEnvelope> check_envelope_row(const std::string& handle, int64_t revision,
                                                        int64_t row_version, std::string_view row_algorithm,
                                                        std::span<const std::uint8_t> row_nonce,
                                                        std::vector<std::uint8_t> row_ciphertext);

// Any mismatch or failed authentication is the same decryption error for
// the context's handle and revision; no partial plaintext is returned.
CredentialResult<SecretBytes> open_envelope(const MasterKey& key, const EnvelopeContext& context,
                                            const CredentialEnvelope& envelope);

}  // namespace qm::credentials
