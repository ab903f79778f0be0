// The vault's writes: each save adds one sealed envelope and moves the
// metadata to the next revision in one transaction; state marks are single
// updates guarded by handle and revision; a lease read opens the current
// envelope. The master key is loaded for each operation and wiped after it,
// as is every secret buffer. All calls block: run them on a pool thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::credentials {

struct CredentialSaveRequest {
    CredentialOwnerScope owner_scope;
    std::string provider_or_connector_id;
    CredentialHandle handle;
    std::optional<core::SystemTime> verified_at;
    std::optional<core::SystemTime> expires_at;
    CredentialOrigin origin = CredentialOrigin::user_entered;
    CredentialState state = CredentialState::unverified;  // unverified or valid
    CredentialKind kind = CredentialKind::api_key;
};

// Single-key services keep one global api_key credential: a plain save
// reuses its newest handle.
bool is_single_key_provider(std::string_view provider_or_connector_id);

// The secret is the vault's from the call on and is wiped in every outcome.
CredentialResult<CredentialMetadata> save_credential(const CredentialVault& vault, const CredentialSaveRequest& request,
                                                     SecretBytes secret,
                                                     const core::Clock& clock = core::system_clock_instance());
// Compare-and-set: refused unless the stored revision is `expected_revision`.
CredentialResult<CredentialMetadata> save_credential_at_revision(
    const CredentialVault& vault, const CredentialSaveRequest& request, SecretBytes secret, int64_t expected_revision,
    const core::Clock& clock = core::system_clock_instance());
// Under exactly the request's handle, never a reused one.
CredentialResult<CredentialMetadata> save_credential_exact(const CredentialVault& vault,
                                                           const CredentialSaveRequest& request, SecretBytes secret,
                                                           const core::Clock& clock = core::system_clock_instance());

// A lease on the binding's revision, due at the binding's deadline. An
// envelope that does not open marks the credential unreadable.
CredentialResult<SecretLease> open_secret_for_lease(const CredentialVault& vault, const SecretLeaseBinding& request,
                                                    const core::Clock& clock = core::system_clock_instance());

CredentialResult<CredentialMetadata> mark_credential_valid(const CredentialVault& vault, const CredentialHandle& handle,
                                                           int64_t revision,
                                                           const core::Clock& clock = core::system_clock_instance());
CredentialResult<CredentialMetadata> confirm_unverified_credential(
    const CredentialVault& vault, const CredentialHandle& handle, int64_t revision,
    const core::Clock& clock = core::system_clock_instance());
CredentialResult<CredentialMetadata> reject_unverified_credential(
    const CredentialVault& vault, const CredentialHandle& handle, int64_t revision,
    const core::Clock& clock = core::system_clock_instance());
CredentialResult<CredentialMetadata> revoke_credential(const CredentialVault& vault, const CredentialHandle& handle,
                                                       int64_t revision,
                                                       const core::Clock& clock = core::system_clock_instance());
// Removes the credential's record and every sealed secret of its handle, in
// one transaction; an absent handle is not_found, another revision stale.
CredentialResult<> delete_credential(const CredentialVault& vault, const CredentialHandle& handle, int64_t revision);
CredentialResult<CredentialMetadata> mark_reconnect_required(
    const CredentialVault& vault, const CredentialHandle& handle, int64_t revision,
    const core::Clock& clock = core::system_clock_instance());
CredentialResult<CredentialMetadata> reopen_credential(const CredentialVault& vault, const CredentialHandle& handle,
                                                       int64_t revision,
                                                       const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
