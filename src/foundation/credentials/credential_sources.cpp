/*
 * Finds the stored credential a source describes and turns it into a short secret lease bound to
 * that exact handle and revision. A source carries its owner scope, id, accepted kinds and a
 * shared cell that opens the broker on first use. Ordinary leases need a ready credential and read
 * the record again before issuing; the verification path does the same for a courier key that is
 * still unverified. The functions at the end resolve and recheck the credentials of the agent
 * runtime with a broker given by the caller. Failures are mostly returned as text that starts with
 * a code.
 */
#include "foundation/credentials/credential_sources.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/core/ids.h"

namespace qm::credentials {
namespace {

const core::Clock& clock_of(const CredentialSource& source) {
    return source.clock ? *source.clock : core::system_clock_instance();
}

// An empty list accepts every kind, which is why new_credential_source refuses to build a source
// with one.
bool kind_accepted(const CredentialSource& source, CredentialKind kind) {
    return source.accepted_kinds.empty() ||
           std::find(source.accepted_kinds.begin(), source.accepted_kinds.end(), kind) !=
               source.accepted_kinds.end();
}

// The code must come first: names_no_ready_credential recognises a failure by its prefix.
std::string with_id(std::string_view code, const CredentialSource& source) {
    return std::string(code) + source.provider_or_connector_id;
}

// Two missing times are equal, and a missing one differs from any set one. The presence test runs
// first, so neither optional is read while empty.
bool same_optional_time(const std::optional<core::SystemTime>& a, const std::optional<core::SystemTime>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool is_courier_connector(std::string_view id) { return id == "connector.kuaidi100" || id == "connector.juhe_express"; }

// Steps 3 to 6 of a source lease: the binding, the (cached) broker, the vault.
SourceResult<IssuedSecretLease> lease_for(const CredentialSource& source, const CredentialMetadata& current,
                                          std::optional<std::string> run_id, LeaseConsumer consumer) {
    const core::Clock& clock = clock_of(source);
    SecretLeaseBinding binding;
    binding.provider_or_connector_id = current.provider_or_connector_id;
    // The 30 seconds run from here, while the broker may still be opening.
    binding.deadline = clock.steady_now() + kDefaultLeaseLifetime;
    // Handle and revision come from the record just read from the store, so the lease is tied to
    // that version of the key.
    binding.handle = current.handle.text();
    binding.revision = current.revision;
    binding.run_id = std::move(run_id);
    // Each lease gets an invocation id of its own, even for the same credential and run.
    binding.invocation_id = core::new_uuid_v4();
    binding.consumer = consumer;
    auto broker = QM_TRY(open_source_credential_broker(source));
    auto lease = broker->issue_secret_lease(binding);
    if (!lease) return std::unexpected(lease.error().text());
    // The binding is moved only after the broker has used it; the caller receives it together with
    // the lease it describes.
    return IssuedSecretLease{std::move(*lease), std::move(binding)};
}

}  // namespace

bool names_no_ready_credential(std::string_view failure) {
    return failure.starts_with(kCredentialMissing) || failure.starts_with(kCredentialNotReady);
}

std::expected<std::shared_ptr<CredentialBroker>, std::string> CredentialBrokerCell::get() {
    // The lock is held while the broker opens, so callers arriving together wait and then share
    // one broker instead of opening several.
    std::lock_guard lock(permit_);
    if (broker_) return broker_;
    auto opened = opener_ ? opener_() : open_credential_broker();
    // A failure is not stored, so the next call tries to open again.
    if (!opened) return std::unexpected(std::string(kBrokerUnavailable) + opened.error().text());
    broker_ = std::make_shared<CredentialBroker>(std::move(*opened));
    return broker_;
}

bool CredentialBrokerCell::filled() const {
    std::lock_guard lock(permit_);
    return broker_ != nullptr;
}

// Works only for a later opening: once a broker is cached, get returns it and does not call the
// new opener. An empty opener brings back the default way of opening.
void CredentialBrokerCell::set_opener(BrokerOpener opener) {
    std::lock_guard lock(permit_);
    opener_ = std::move(opener);
}

CredentialSource new_credential_source(CredentialOwnerScope owner_scope, std::string provider_or_connector_id,
                                       std::vector<CredentialKind> accepted_kinds, LeaseConsumer consumer) {
    // An empty list is a programming error and ends the process, because kind_accepted would read
    // it as permission for every kind.
    if (accepted_kinds.empty()) {
        std::fputs("credential source requires at least one accepted kind\n", stderr);
        std::abort();
    }
    CredentialSource source;
    source.owner_scope = std::move(owner_scope);
    source.provider_or_connector_id = std::move(provider_or_connector_id);
    source.accepted_kinds = std::move(accepted_kinds);
    source.consumer = consumer;
    // Copies of the source share this cell and so one opened broker; a second call of this
    // function starts with a separate, unopened cell.
    source.broker_cell = std::make_shared<CredentialBrokerCell>();
    return source;
}

CredentialSource credential_source_for(CredentialOwnerScope owner_scope, std::string provider_or_connector_id,
                                       CredentialKind kind, LeaseConsumer consumer) {
    return new_credential_source(std::move(owner_scope), std::move(provider_or_connector_id), {kind}, consumer);
}

SourceResult<std::shared_ptr<CredentialBroker>> open_source_credential_broker(const CredentialSource& source) {
    if (!source.broker_cell) return std::unexpected(with_id(kBrokerUnavailable, source));
    return source.broker_cell->get();
}

// Has three outcomes: a record, an empty optional when nothing fits, and an error when the broker
// or the store fails. State and expiry are not checked here, so callers that need a usable key
// must test credential_is_ready.
SourceResult<std::optional<CredentialMetadata>> lookup_source_credential(const CredentialSource& source) {
    auto broker = QM_TRY(open_source_credential_broker(source));
    if (source.pinned_handle) {
        auto found = broker->get_credential_metadata(*source.pinned_handle);
        if (!found) {
            // A pinned handle that is gone counts as no credential, so callers report it as
            // missing and not as a store failure.
            if (found.error().kind == CredentialError::Kind::NotFound) return std::optional<CredentialMetadata>{};
            return std::unexpected(found.error().text());
        }
        if (!*found) return std::optional<CredentialMetadata>{};
        const CredentialMetadata& m = **found;
        // A pin does not widen what the source may use: a record with another owner, id or kind is
        // treated as absent.
        if (!same_owner_scope(m.owner_scope, source.owner_scope) ||
            m.provider_or_connector_id != source.provider_or_connector_id || !kind_accepted(source, m.kind)) {
            return std::optional<CredentialMetadata>{};
        }
        // m refers into this value, so it must not be used after the move.
        return std::move(*found);
    }
    auto canonical =
        broker->resolve_canonical_credential(source.owner_scope, source.provider_or_connector_id, source.accepted_kinds);
    if (!canonical) return std::unexpected(canonical.error().text());
    return std::move(*canonical);
}

// The expiry instant itself is already too late: with expires_at at 12:00:00, a check at 12:00:00
// fails. A credential without an expiry passes on state and secret alone.
bool credential_is_ready(const CredentialMetadata& metadata, core::SystemTime now) {
    return metadata.state == CredentialState::valid && metadata.secret_present &&
           (!metadata.expires_at || now < *metadata.expires_at);
}

// Keeps the two failures apart: the missing code when no record fits, the not-ready code when one
// exists but fails credential_is_ready.
SourceResult<CredentialMetadata> load_ready_source_credential(const CredentialSource& source) {
    auto found = QM_TRY(lookup_source_credential(source));
    if (!found) return std::unexpected(with_id(kCredentialMissing, source));
    if (!credential_is_ready(*found, clock_of(source).now())) return std::unexpected(with_id(kCredentialNotReady, source));
    return std::move(*found);
}

// A missing credential is a plain false here; an error means that the lookup itself failed.
SourceResult<bool> source_credential_ready(const CredentialSource& source) {
    auto found = QM_TRY(lookup_source_credential(source));
    return found.has_value() && credential_is_ready(*found, clock_of(source).now());
}

SourceResult<IssuedSecretLease> issue_source_secret_lease(const CredentialSource& source,
                                                          const CredentialMetadata& expected,
                                                          std::optional<std::string_view> run_id) {
    std::optional<std::string> run;
    // A malformed run id is refused before the broker is opened, and the parsed form is what goes
    // into the binding.
    if (run_id) {
        run = core::parse_uuid(*run_id);
        if (!run) return std::unexpected(CredentialError::invalid_input("run_id must be a UUID").text());
    }
    auto current = QM_TRY(load_ready_source_credential(source));
    // The record may have changed since the caller read it. If the caller holds revision 1 and the
    // key has been replaced at revision 2, no lease is issued.
    if (current.handle != expected.handle || current.revision != expected.revision)
        return std::unexpected(with_id(kCredentialBindingChanged, source));
    return lease_for(source, current, std::move(run), source.consumer);
}

// Reads the credential twice, here and inside the issue call, so a change between the two ends in
// the binding-changed failure.
SourceResult<IssuedSecretLease> lease_source_secret(const CredentialSource& source) {
    auto ready = QM_TRY(load_ready_source_credential(source));
    return issue_source_secret_lease(source, ready);
}

SourceResult<IssuedSecretLease> issue_verification_secret_lease(const CredentialSource& source,
                                                                const CredentialMetadata& expected) {
    // These tests use only the arguments, so a request that cannot qualify does not open the
    // broker. Unverified keys need this separate path because load_ready_source_credential accepts
    // only valid ones.
    if (!is_courier_connector(source.provider_or_connector_id) ||
        expected.provider_or_connector_id != source.provider_or_connector_id ||
        expected.state != CredentialState::unverified) {
        return std::unexpected(std::string(kVerificationNotEligible));
    }
    auto current = QM_TRY(lookup_source_credential(source));
    if (!current) return std::unexpected(with_id(kCredentialMissing, source));
    const CredentialMetadata& c = *current;
    // Compares more than the revision: a changed kind, origin, time or state also means that the
    // caller's copy is out of date.
    const bool identical = same_owner_scope(c.owner_scope, expected.owner_scope) &&
                           c.provider_or_connector_id == expected.provider_or_connector_id &&
                           c.handle == expected.handle && c.revision == expected.revision && c.kind == expected.kind &&
                           c.origin == expected.origin && c.state == expected.state &&
                           c.secret_present == expected.secret_present && c.updated_at == expected.updated_at &&
                           same_optional_time(c.verified_at, expected.verified_at) &&
                           same_optional_time(c.expires_at, expected.expires_at);
    // Two records that both lack a secret would be identical, so its presence has to be tested
    // separately.
    if (!identical || !c.secret_present || c.state != CredentialState::unverified)
        return std::unexpected(with_id(kCredentialBindingChanged, source));
    // The consumer is fixed to the credential check and not taken from the source, and no run is
    // attached.
    return lease_for(source, c, std::nullopt, LeaseConsumer::credential_check);
}

SourceResult<std::optional<CredentialMetadata>> resolve_pi_provider_credential(const CredentialBroker& broker,
                                                                              std::string_view provider_id,
                                                                              std::string_view profile_id) {
    // The profile id counts only for the custom provider; for other providers it is ignored.
    const std::string effective =
        provider_id == kCustomProviderId ? custom_profile_provider_id(profile_id) : std::string(provider_id);
    auto key = QM_TRY(runtime_provider_key(effective));
    auto canonical = broker.resolve_canonical_credential(key.owner_scope, key.storage_id, {});
    // No readiness check is made here, so the caller must look at the state and expiry of what it
    // gets.
    if (!canonical) return std::unexpected(canonical.error().text());
    return std::move(*canonical);
}

SourceResult<CredentialMetadata> check_frozen_runtime_credential(const CredentialBroker& broker,
                                                                 const FrozenRuntimeCredential& frozen,
                                                                 std::string_view provider_id,
                                                                 std::string_view model_id,
                                                                 const core::Clock* clock) {
    // Provider and model must both match what was frozen before the store is consulted.
    if (provider_id != frozen.provider_id || model_id != frozen.model_id)
        return std::unexpected(std::string("当前运行模型与 Host 冻结的已验证配置不匹配"));
    const CredentialMetadata& f = frozen.credential;
    RuntimeProviderKey expected;
    // The arguments carry no profile id, so for the custom provider the expected key is taken from
    // the frozen record itself, once its id is shown to belong to the custom channel.
    if (provider_id == kCustomProviderId) {
        std::string_view stored = f.provider_or_connector_id;
        if (stored.starts_with("pi.")) stored.remove_prefix(3);
        static constexpr std::string_view kProfilePrefix = "quillmark-custom.";
        // "pi.quillmark-custom.p1" loses "pi." and passes by the prefix with a profile name after
        // it. The size test refuses the bare prefix with nothing behind the dot.
        const bool custom_channel =
            stored == kCustomProviderId || (stored.size() > kProfilePrefix.size() && stored.starts_with(kProfilePrefix));
        if (!custom_channel) return std::unexpected(std::string("Host 冻结的已验证运行凭据不属于自建通道"));
        expected.storage_id = f.provider_or_connector_id;
        expected.owner_scope = CredentialOwnerScope::provider(f.provider_or_connector_id);
    } else {
        expected = QM_TRY(runtime_provider_key(provider_id));
    }
    auto found = broker.get_credential_metadata(f.handle);
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected(CredentialError::not_found(f.handle.text()).text());
    const CredentialMetadata& c = **found;
    const core::SystemTime now = (clock ? *clock : core::system_clock_instance()).now();
    // The stored record is held against two things: the frozen copy, to catch a change since the
    // freeze, and the expected key, to catch a frozen record that belongs to another provider or
    // owner. It must also be ready at this moment.
    const bool usable = c.handle == f.handle && c.revision == f.revision &&
                        same_owner_scope(c.owner_scope, f.owner_scope) &&
                        c.provider_or_connector_id == f.provider_or_connector_id && c.kind == f.kind &&
                        same_owner_scope(c.owner_scope, expected.owner_scope) &&
                        c.provider_or_connector_id == expected.storage_id && credential_is_ready(c, now);
    if (!usable) return std::unexpected(std::string("Host 冻结的已验证运行凭据已失效或 revision 已变化"));
    return std::move(**found);
}

// Passes on the revision with the handle, so the request names one version of the key, and returns
// the broker's own error type where the functions above return text.
CredentialResult<CredentialMetadata> forward_mark_valid(const CredentialBroker& broker,
                                                        const MarkValidRequest& request) {
    return broker.mark_credential_valid(request.handle, request.revision);
}

}  // namespace qm::credentials
