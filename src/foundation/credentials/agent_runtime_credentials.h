// The bridge between model providers and the credential broker: where a
// provider's credential is stored and which one is canonical, the re-check
// of the credential frozen for a run, the lease behind a run's credential
// frame, the one-off leases of host-side requests, and the revocation of
// device-sync pairing credentials. All calls block: run them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/runtime_credential_frame.h"

namespace qm::db {
class V5Database;
}

namespace qm::credentials {

// None (nothing stored), the canonical credential, or the error's text.
using ProviderCredentialLookup = std::expected<std::optional<CredentialMetadata>, std::string>;

ProviderCredentialLookup resolve_custom_model_credential(const CredentialBroker& broker, std::string_view profile_id);
// The bare custom provider takes the profile's road; any other id its own.
ProviderCredentialLookup resolve_provider_credential(const CredentialBroker& broker, std::string_view provider_id,
                                                     std::string_view profile_id);
// A credential by the id it is stored under: "pi.<provider>" in that
// provider's own scope (the agent runtime's keys), any other id (a
// connector's or service's API key: "research.exa", "llm.deepseek", ...)
// in the global scope.
ProviderCredentialLookup resolve_connector_credential_metadata(const CredentialBroker& broker, std::string_view id);
// Reads credential metadata by stored id, for the features that only ask
// whether a usable credential is there.
using CredentialMetadataReader = std::function<ProviderCredentialLookup(std::string_view id)>;

struct FrozenRunCredential {
    CredentialOwnerScope owner_scope;
    std::string storage_provider_or_connector_id;
    CredentialHandle credential_handle;
    int64_t revision = 0;
    CredentialKind kind = CredentialKind::api_key;
    std::string provider_id;
    std::string model_id;
};

std::expected<CredentialMetadata, std::string> recheck_frozen_run_credential(
    const CredentialBroker& broker, const FrozenRunCredential& frozen, std::string_view run_provider_id,
    std::string_view run_model_id, const core::Clock& clock = core::system_clock_instance());

// A run's delivery: the frame request of the run loop, with the lease's
// deadline and consumer.
struct ProviderCredentialDelivery {
    CredentialDeliveryRequest request;
    core::SteadyTime lease_expires_at{};
    LeaseConsumer consumer = LeaseConsumer::model_provider;
};

// The `credential_deliver` frame (it carries the secret: a wiping buffer).
FrameResult<SecretBytes> check_provider_credential_binding(const CredentialBroker& broker,
                                                          const ProviderCredentialDelivery& delivery,
                                                          const core::Clock& clock = core::system_clock_instance());

// The secret text (the caller wipes it): a typed key, or the key or access
// token of a credential stored as JSON, trimmed as `credential_secret_text`
// reads it; or the refusal's text.
std::expected<std::string, std::string> lease_provider_secret(const CredentialBroker& broker,
                                                              const CredentialHandle& handle, int64_t revision,
                                                              const core::Clock& clock = core::system_clock_instance());
// The key of a custom profile while its current revision holds a usable
// activation, or a text or code ("credential_missing", "activation_missing").
std::expected<std::string, std::string> lease_custom_model_secret(
    const CredentialBroker& broker, const db::V5Database& db, std::string_view profile_id,
    const core::Clock& clock = core::system_clock_instance());

// Revokes each (handle text, revision) in order, skipping revoked ones;
// stops at the first failure.
std::expected<void, std::string> revoke_pairing_credentials(
    const CredentialBroker& broker, std::span<const std::pair<std::string, int64_t>> locators);

bool deadline_passed(const std::optional<core::SystemTime>& deadline,
                     const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
