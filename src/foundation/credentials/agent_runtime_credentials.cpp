/*
 * Finds, re-checks, leases and revokes stored credentials for runs and host requests, always
 * through the broker. Lookups turn an id into an owner scope and storage id and ask for the
 * canonical credential. A secret comes out in fixed steps: read the metadata, build a binding that
 * names handle and revision, have a lease issued on it, then consume the lease with a callback
 * that receives the secret. The custom-model path chains lookup, activation check and lease on one
 * revision. No state is kept between calls.
 */
#include "foundation/credentials/agent_runtime_credentials.h"

#include "foundation/core/utf8.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/secret_lease.h"
#include "foundation/db/database.h"
#include "foundation/settings/box_profile.h"
#include "foundation/settings/settings_record.h"

namespace qm::credentials {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Either stored form counts as a provider's credential, while the connector lookup below accepts
// api_key alone.
constexpr CredentialKind kProviderKinds[] = {CredentialKind::api_key, CredentialKind::pi_credential_bundle};

// An empty optional passes through as a success, so callers can tell "nothing stored" from a
// broker failure, which becomes text.
ProviderCredentialLookup canonical_for(const CredentialBroker& broker, const RuntimeProviderKey& key) {
    auto found = broker.resolve_canonical_credential(key.owner_scope, key.storage_id, kProviderKinds);
    if (!found) return refuse(found.error().text());
    return std::move(*found);
}

}  // namespace

ProviderCredentialLookup resolve_custom_model_credential(const CredentialBroker& broker, std::string_view profile_id) {
    // The profile id becomes a provider id and that becomes a storage key: profile "a1" ends at
    // the credential saved for "quillmark-custom.a1". An id that does not convert returns its
    // error here, before the broker is asked.
    auto key = QM_TRY(runtime_provider_key(custom_profile_provider_id(profile_id)));
    return canonical_for(broker, key);
}

ProviderCredentialLookup resolve_provider_credential(const CredentialBroker& broker, std::string_view provider_id,
                                                     std::string_view profile_id) {
    // Only the bare custom id needs profile_id to say which profile is meant. An id that already
    // names one, such as "quillmark-custom.a1", takes the general road below and profile_id is
    // ignored.
    if (provider_id == kCustomProviderId) return resolve_custom_model_credential(broker, profile_id);
    auto key = QM_TRY(runtime_provider_key(provider_id));
    return canonical_for(broker, key);
}

ProviderCredentialLookup resolve_connector_credential_metadata(const CredentialBroker& broker, std::string_view id) {
    // "pi.deepseek" is looked up as provider "deepseek". The "default" profile matters only when
    // the rest is the bare custom provider id.
    if (id.starts_with("pi.")) return resolve_provider_credential(broker, id.substr(3), "default");
    constexpr CredentialKind kinds[] = {CredentialKind::api_key};
    auto found = broker.resolve_canonical_credential(CredentialOwnerScope::global(), id, kinds);
    if (!found) return refuse(found.error().text());
    return std::move(*found);
}

std::expected<CredentialMetadata, std::string> recheck_frozen_run_credential(const CredentialBroker& broker,
                                                                             const FrozenRunCredential& frozen,
                                                                             std::string_view run_provider_id,
                                                                             std::string_view run_model_id,
                                                                             const core::Clock& clock) {
    // Compared before the broker is asked, so a run that switched provider or model gets its own
    // message and not the one for a stale credential.
    if (run_provider_id != frozen.provider_id || run_model_id != frozen.model_id) {
        return refuse("当前运行模型与 Host 冻结的已验证配置不匹配");
    }
    std::string expected_key;
    if (run_provider_id == kCustomProviderId) {
        // The bare custom id does not say which profile the run uses, so the expected key has to
        // come from the frozen record itself. The check on the part after "pi." keeps a built-in
        // provider's credential from being accepted this way. For other providers the key is
        // derived from the run's provider id, independently of the frozen record.
        std::string_view storage = frozen.storage_provider_or_connector_id;
        std::string_view rest = storage.starts_with("pi.") ? storage.substr(3) : storage;
        if (!settings::is_custom_provider_ref(rest)) return refuse("Host 冻结的已验证运行凭据不属于自建通道");
        expected_key = frozen.storage_provider_or_connector_id;
    } else {
        auto key = QM_TRY(runtime_provider_key(run_provider_id));
        expected_key = key.storage_id;
    }
    const CredentialOwnerScope expected_scope = CredentialOwnerScope::provider(expected_key);
    auto current = broker.get_credential_metadata(frozen.credential_handle);
    // Two layers: the outer one is a failed lookup, the inner one a lookup that found no record.
    // Both must be ruled out before the double dereference below.
    if (!current) return refuse(current.error().text());
    if (!*current) return refuse(CredentialError::not_found(frozen.credential_handle.text()).text());
    const CredentialMetadata& m = **current;
    // The stored record must match both the frozen copy and the key and scope derived above, and
    // must still be usable now. If the run froze revision 1 and the key has since been saved as
    // revision 2, the check fails even though the new key is valid. All mismatches share one
    // message.
    const bool ok = m.handle == frozen.credential_handle && m.revision == frozen.revision &&
                    same_owner_scope(m.owner_scope, frozen.owner_scope) &&
                    m.provider_or_connector_id == frozen.storage_provider_or_connector_id && m.kind == frozen.kind &&
                    same_owner_scope(m.owner_scope, expected_scope) && m.provider_or_connector_id == expected_key &&
                    m.state == CredentialState::valid && m.secret_present && !deadline_passed(m.expires_at, clock);
    if (!ok) return refuse("Host 冻结的已验证运行凭据已失效或 revision 已变化");
    return m;
}

FrameResult<SecretBytes> check_provider_credential_binding(const CredentialBroker& broker,
                                                          const ProviderCredentialDelivery& delivery,
                                                          const core::Clock& clock) {
    using E = ProviderCredentialFrameError;
    const CredentialDeliveryRequest& request = delivery.request;
    // Refused before any lookup, and as an invalid binding, so it reads differently from a
    // revision that merely does not match.
    if (request.revision == 0) return std::unexpected(E::invalid_binding("revision"));
    auto current = broker.get_credential_metadata(request.credential_handle);
    if (!current) return std::unexpected(E::from(std::move(current).error()));
    if (!*current) return std::unexpected(E::from(CredentialError::not_found(request.credential_handle.text())));
    // Fails with the name of the field that differs. A credential not yet verified still passes,
    // unlike in recheck_frozen_run_credential.
    if (auto same = compare_credential_binding(request, **current); !same) return std::unexpected(std::move(same).error());
    // The same binding is used to issue the lease and to consume it, so every field must be set
    // before issue_secret_lease and left alone afterwards.
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = request.storage_provider_or_connector_id;
    binding.deadline = delivery.lease_expires_at;
    binding.handle = request.credential_handle.text();
    binding.revision = request.revision;
    binding.run_id = request.run_id;
    binding.invocation_id = request.invocation_id;
    binding.consumer = delivery.consumer;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return std::unexpected(E::from(std::move(lease).error()));
    // The frame is built inside the callback, where the secret is visible as a span; what leaves
    // is the finished frame in its own buffer.
    auto frame = consume_secret_lease(
        *lease, binding,
        [&](std::span<const std::uint8_t> secret) { return build_credential_deliver_frame(request, secret); }, clock);
    if (!frame) return std::unexpected(E::from(std::move(frame).error()));
    return std::move(*frame);
}

std::expected<std::string, std::string> lease_provider_secret(const CredentialBroker& broker,
                                                              const CredentialHandle& handle, int64_t revision,
                                                              const core::Clock& clock) {
    auto record = broker.get_credential_metadata(handle);
    if (!record) return refuse(record.error().text());
    if (!*record) return refuse(CredentialError::not_found(handle.text()).text());
    SecretLeaseBinding binding;
    // The provider id is read from the record, but the revision stays the caller's, so the lease
    // is asked for the version the caller meant even if a newer one has been saved since.
    binding.provider_or_connector_id = (*record)->provider_or_connector_id;
    // Lease deadlines use the steady clock, so a change of the wall clock neither stretches nor
    // cuts them.
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    binding.handle = handle.text();
    binding.revision = revision;
    binding.consumer = LeaseConsumer::credential_check;
    auto lease = broker.issue_secret_lease(binding);
    if (!lease) return refuse(lease.error().text());
    auto secret = consume_secret_lease(*lease, binding, credential_secret_text, clock);
    if (!secret) return refuse(secret.error().text());
    return std::move(*secret);
}

std::expected<std::string, std::string> lease_custom_model_secret(const CredentialBroker& broker,
                                                                  const db::V5Database& db,
                                                                  std::string_view profile_id,
                                                                  const core::Clock& clock) {
    auto credential = QM_TRY(resolve_custom_model_credential(broker, profile_id));
    if (!credential) return refuse("credential_missing");
    // The activation is looked up by provider id, so the storage id of the credential found is
    // mapped back to the one of its custom profile.
    const std::string provider =
        settings::resolve_custom_provider_id(kCustomProviderId, credential->provider_or_connector_id);
    const std::string data_space = QM_TRY(resolve_capability_activation_data_space(db));
    // Only a key whose current revision was verified leaves the store.
    CapabilityActivationRequest request;
    request.data_space_id = data_space;
    request.provider_id = provider;
    // The activation check and the lease below get the same handle and revision, so the check
    // speaks for the very secret that is leased.
    request.credential = CredentialBinding{credential->handle, credential->revision};
    request.capability = CapabilityKind::pi;
    auto activation = resolve_capability_activation(db, broker, request, {}, clock);
    if (!activation) return refuse(capability_activation_error_text(activation.error()));
    if (!*activation) return refuse("activation_missing");
    return lease_provider_secret(broker, credential->handle, credential->revision, clock);
}

std::expected<void, std::string> revoke_pairing_credentials(const CredentialBroker& broker,
                                                            std::span<const std::pair<std::string, int64_t>> locators) {
    // Nothing is rolled back: credentials revoked before a failure stay revoked. The same list can
    // be given again, because those are then skipped before their now old revision is used.
    for (const auto& [text, revision] : locators) {
        auto handle = CredentialHandle::parse(text);
        if (!handle) return refuse("设备同步凭据定位器无效");
        auto record = broker.get_credential_metadata(*handle);
        if (!record) return refuse(record.error().text());
        if (!*record) return refuse(CredentialError::not_found(handle->text()).text());
        if ((*record)->state == CredentialState::revoked) continue;
        if (auto revoked = broker.revoke_credential(*handle, revision); !revoked) return refuse(revoked.error().text());
    }
    return {};
}

// No deadline never passes, and a deadline equal to now has passed. This reads the wall clock,
// since expiry dates are stored as system time.
bool deadline_passed(const std::optional<core::SystemTime>& deadline, const core::Clock& clock) {
    return deadline && clock.now() >= *deadline;
}

}  // namespace qm::credentials
