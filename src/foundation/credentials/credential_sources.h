// Credential sources: how a feature names the credential it needs (owner
// scope, provider or connector id, accepted kinds, optionally one pinned
// handle) and gets a one-shot lease on its secret. A source opens the
// credential store lazily, once, and shares that opening with its copies.
// Failures are one text: a CredentialError's display text, or a code
// followed by the source's id, which callers recognise by its prefix.
// All calls block: run them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

// The prefixes of the failure texts.
inline constexpr std::string_view kCredentialMissing = "credential_missing: ";
inline constexpr std::string_view kCredentialNotReady = "credential_not_ready: ";
inline constexpr std::string_view kCredentialBindingChanged = "credential_binding_changed: ";
inline constexpr std::string_view kBrokerUnavailable = "v5_credential_broker_unavailable: ";
inline constexpr std::string_view kVerificationNotEligible = "credential_verification_not_eligible";
// A failure text of these sources that says no usable credential is
// stored: none at all (kCredentialMissing) or one not ready
// (kCredentialNotReady).
bool names_no_ready_credential(std::string_view failure);

using BrokerOpener = std::function<CredentialResult<CredentialBroker>()>;

// The shared once-cell with the source's opened broker. Filled at most once;
// a failed opening leaves it empty so that the next use tries again.
class CredentialBrokerCell {
public:
    // Null: open_credential_broker() of the build's data root.
    explicit CredentialBrokerCell(BrokerOpener opener = nullptr) : opener_(std::move(opener)) {}

    std::expected<std::shared_ptr<CredentialBroker>, std::string> get();
    bool filled() const;
    // Replaces the opener of an empty cell (tests, callers with own paths).
    void set_opener(BrokerOpener opener);

private:
    mutable std::mutex permit_;  // held while the broker opens; others wait
    std::shared_ptr<CredentialBroker> broker_;
    BrokerOpener opener_;
};

struct CredentialSource {
    CredentialOwnerScope owner_scope;
    std::string provider_or_connector_id;
    std::vector<CredentialKind> accepted_kinds;  // at least one
    std::optional<CredentialHandle> pinned_handle;
    LeaseConsumer consumer = LeaseConsumer::connector;
    std::shared_ptr<CredentialBrokerCell> broker_cell;
    // Readiness (UTC) and lease deadlines (monotonic); null: the system clock.
    const core::Clock* clock = nullptr;
};

// An empty kind list is a programming fault and stops the program.
CredentialSource new_credential_source(CredentialOwnerScope owner_scope, std::string provider_or_connector_id,
                                       std::vector<CredentialKind> accepted_kinds, LeaseConsumer consumer);
CredentialSource credential_source_for(CredentialOwnerScope owner_scope, std::string provider_or_connector_id,
                                       CredentialKind kind, LeaseConsumer consumer);

template <class T>
using SourceResult = std::expected<T, std::string>;

SourceResult<std::shared_ptr<CredentialBroker>> open_source_credential_broker(const CredentialSource& source);
// The source's credential whatever its state; none when nothing is stored.
SourceResult<std::optional<CredentialMetadata>> lookup_source_credential(const CredentialSource& source);
// Valid, with its secret, and `now` strictly before any expiry.
bool credential_is_ready(const CredentialMetadata& metadata, core::SystemTime now);
SourceResult<CredentialMetadata> load_ready_source_credential(const CredentialSource& source);
SourceResult<bool> source_credential_ready(const CredentialSource& source);
// A 30-second lease on the ready credential, while it still has the handle
// and revision of `expected`. `run_id` is a UUID text (any usual form).
SourceResult<IssuedSecretLease> issue_source_secret_lease(const CredentialSource& source,
                                                          const CredentialMetadata& expected,
                                                          std::optional<std::string_view> run_id = std::nullopt);
SourceResult<IssuedSecretLease> lease_source_secret(const CredentialSource& source);
// A lease on a courier key that was just saved unverified, to test it once.
SourceResult<IssuedSecretLease> issue_verification_secret_lease(const CredentialSource& source,
                                                                const CredentialMetadata& expected);

// The canonical credential of an agent-runtime model provider ("pi." + id
// in the provider scope of that key); the custom provider resolves the
// profile's own id.
SourceResult<std::optional<CredentialMetadata>> resolve_pi_provider_credential(const CredentialBroker& broker,
                                                                              std::string_view provider_id,
                                                                              std::string_view profile_id);

// What the host froze when it verified a runtime configuration.
struct FrozenRuntimeCredential {
    CredentialMetadata credential;
    std::string provider_id;
    std::string model_id;
};
// The current record of the frozen credential while it is still usable.
SourceResult<CredentialMetadata> check_frozen_runtime_credential(const CredentialBroker& broker,
                                                                 const FrozenRuntimeCredential& frozen,
                                                                 std::string_view provider_id,
                                                                 std::string_view model_id,
                                                                 const core::Clock* clock = nullptr);

// The broker's mark-valid, passed through unchanged.
struct MarkValidRequest {
    CredentialHandle handle;
    int64_t revision = 0;
};
CredentialResult<CredentialMetadata> forward_mark_valid(const CredentialBroker& broker,
                                                        const MarkValidRequest& request);

}  // namespace qm::credentials
