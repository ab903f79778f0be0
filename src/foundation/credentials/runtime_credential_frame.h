// The `credential_deliver` frame with which the host hands a model
// provider's credential to the agent runtime: the check of a run's request
// against the stored credential, and the builder that turns the secret (read
// where it lies in the lease) into the frame. The frame carries the secret,
// so it comes back in a buffer that wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::credentials {

inline constexpr std::size_t kMaxCredentialFrameBytes = 262'144;

// What the run loop asks for, from the run's frozen credential binding.
struct CredentialDeliveryRequest {
    CredentialOwnerScope owner_scope;
    std::string storage_provider_or_connector_id;
    CredentialHandle credential_handle;
    int64_t revision = 0;
    CredentialKind kind = CredentialKind::api_key;
    std::string run_id;
    std::string session_id;
    std::string provider_id;
    std::string invocation_id;  // UUID text
    uint64_t run_epoch = 0;
    int64_t expires_at_unix_ms = 0;
};

struct ProviderCredentialFrameError {
    enum class Kind {
        Credential,
        InvalidBinding,
        BindingMismatch,
        FrameExpired,
        FrameConsumed,
        FrameTooLarge,
        JsonInvalid,
        Base64Invalid,
    };
    Kind kind = Kind::JsonInvalid;
    std::string field;             // InvalidBinding, BindingMismatch
    CredentialError credential;    // Credential

    std::string text() const;
    static ProviderCredentialFrameError invalid_binding(std::string field);
    static ProviderCredentialFrameError mismatch(std::string field);
    static ProviderCredentialFrameError of(Kind kind);
    static ProviderCredentialFrameError from(CredentialError error);
};

template <class T = void>
using FrameResult = std::expected<T, ProviderCredentialFrameError>;

// Handle, revision, storage id, owner scope, kind, then the stored state.
FrameResult<> compare_credential_binding(const CredentialDeliveryRequest& request, const CredentialMetadata& stored);

// The compact frame: an api_key becomes {"type":"api_key","key":...}, any
// other kind goes as its stored bytes; both Base64 under "credential_b64".
FrameResult<SecretBytes> build_credential_deliver_frame(const CredentialDeliveryRequest& request,
                                                        std::span<const std::uint8_t> secret);

}  // namespace qm::credentials
