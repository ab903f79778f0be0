// The one entry point for credential metadata reads, the choice of the
// canonical credential of a service, the saves with their fixed states, the
// state marks and the secret leases. It keeps no cache, lock or secret:
// copies share the store and the vault. All calls block: run them on a pool
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_metadata.h"
#include "foundation/credentials/credential_store.h"
#include "foundation/credentials/secret_lease.h"

namespace qm::credentials {

struct BrokerSaveRequest {
    CredentialOwnerScope owner_scope;
    std::string provider_or_connector_id;
    std::optional<core::SystemTime> expires_at;
    std::optional<CredentialHandle> handle;  // ignored by save_new_verified_credential
    CredentialOrigin origin = CredentialOrigin::user_entered;
    CredentialKind kind = CredentialKind::api_key;
    SecretBytes secret;  // wiped when the save ends, whatever its outcome
};

struct CommandSaveRequest {
    std::optional<int64_t> expected_revision;
    CredentialOwnerScope owner_scope;
    std::string provider_id;
    SecretBytes secret;
    std::optional<std::string> handle;
    bool mark_valid = false;
    CredentialKind kind = CredentialKind::api_key;
};

// A handle and revision noted before a sign-in flow.
struct SeenCredentialRevision {
    CredentialHandle handle;
    int64_t revision = 0;
};

// Equal, or (unless exact) "pi." followed by the expected id.
bool provider_id_matches(std::string_view stored, std::string_view expected, bool exact);

class CredentialBroker {
public:
    // `clock` must outlive every copy; null means the system clock.
    CredentialBroker(std::shared_ptr<CredentialMetadataStore> store, std::shared_ptr<CredentialVault> vault,
                     const core::Clock* clock = nullptr);

    // Reads.
    CredentialResult<std::optional<CredentialMetadata>> get_credential_metadata(const CredentialHandle& handle) const;
    CredentialResult<std::vector<CredentialMetadata>> list_credential_metadata(
        const CredentialOwnerScope& scope) const;
    // One provider's credentials of an owner scope, newest first.
    CredentialResult<std::vector<CredentialMetadata>> list_provider_credentials(
        const CredentialOwnerScope& scope, std::string_view provider_or_connector_id) const;
    // The newest by updated_at, then revision, then handle; whatever its state.
    CredentialResult<std::optional<CredentialMetadata>> resolve_canonical_credential(
        const CredentialOwnerScope& scope, std::string_view provider_or_connector_id,
        std::span<const CredentialKind> accepted_kinds) const;
    CredentialResult<CredentialMetadata> find_auth_session_credential(
        const CredentialOwnerScope& scope, std::string_view provider_or_connector_id,
        std::span<const SeenCredentialRevision> seen_before) const;

    // Saves.
    CredentialResult<CredentialMetadata> save_unverified_credential(BrokerSaveRequest request) const;
    CredentialResult<CredentialMetadata> save_unverified_credential_cas(BrokerSaveRequest request,
                                                                        int64_t expected_revision) const;
    CredentialResult<CredentialMetadata> save_broker_credential(BrokerSaveRequest request) const;
    CredentialResult<CredentialMetadata> save_new_verified_credential(BrokerSaveRequest request) const;
    CredentialResult<CredentialMetadata> save_verified_credential_cas(BrokerSaveRequest request,
                                                                      int64_t expected_revision) const;

    // State changes, guarded by handle and revision.
    CredentialResult<CredentialMetadata> mark_credential_valid(const CredentialHandle& handle, int64_t revision) const;
    CredentialResult<CredentialMetadata> confirm_unverified_credential(const CredentialHandle& handle,
                                                                       int64_t revision) const;
    CredentialResult<CredentialMetadata> reject_unverified_credential(const CredentialHandle& handle,
                                                                      int64_t revision) const;
    CredentialResult<CredentialMetadata> revoke_credential(const CredentialHandle& handle, int64_t revision) const;
    // The record and its secrets leave the store (revoking keeps them).
    CredentialResult<> delete_broker_credential(const CredentialHandle& handle, int64_t revision) const;
    CredentialResult<CredentialMetadata> mark_reconnect_required(const CredentialHandle& handle,
                                                                 int64_t revision) const;
    CredentialResult<CredentialMetadata> reopen_credential(const CredentialHandle& handle, int64_t revision) const;
    // Valid only once the current envelope opens; the secret is never used.
    CredentialResult<CredentialMetadata> verify_credential(const CredentialHandle& handle, int64_t revision) const;

    CredentialResult<SecretLease> issue_secret_lease(const SecretLeaseBinding& binding) const;

    // Composite operations.
    // The commands' save: failures come back as the user's sentence.
    std::expected<CredentialMetadata, std::string> save_credential_from_command(CommandSaveRequest request) const;
    // A provider's refreshed sign-in secret, taken out of `secret` once.
    CredentialResult<CredentialMetadata> save_credential_cas(const CredentialOwnerScope& scope,
                                                             std::string_view provider_id,
                                                             std::optional<core::SystemTime> expires_at,
                                                             std::optional<CredentialHandle> handle,
                                                             CredentialKind kind, std::optional<SecretBytes>& secret,
                                                             std::optional<int64_t> expected_revision) const;
    // The record while it is still the usable canonical credential.
    CredentialResult<std::optional<CredentialMetadata>> check_credential_still_canonical(
        const CredentialHandle& handle, int64_t revision, std::string_view expected_provider_id,
        bool exact_match) const;

private:
    const core::Clock& clock() const { return clock_ ? *clock_ : core::system_clock_instance(); }
    CredentialResult<CredentialMetadata> save_with_state(BrokerSaveRequest request, CredentialState state,
                                                         int mode, int64_t expected_revision) const;

    std::shared_ptr<CredentialMetadataStore> store_;
    std::shared_ptr<CredentialVault> vault_;
    const core::Clock* clock_ = nullptr;
};

// Opens the build's credential store (folder sweep, schema, vault) under the
// process-wide opening lock and builds a broker over it. Blocking.
CredentialResult<CredentialBroker> open_credential_broker();
// The same for a given layout; for tests and callers that hold the paths.
CredentialResult<CredentialBroker> open_credential_broker(const base::V5Paths& paths,
                                                          const core::Clock* clock = nullptr);

}  // namespace qm::credentials
