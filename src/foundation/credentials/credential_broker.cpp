/*
 * Chooses, saves and changes the state of stored credentials by handing the work to free functions
 * over a metadata store and a vault. Reads list or fetch records from the store, while saves,
 * marks and leases go to the vault together with the broker's clock. The save variants meet in
 * save_with_state, which sets the credential state and picks one of three vault operations. Where
 * a service has several credentials, canonical_less decides which one counts. State changes carry
 * the revision the caller last read, so that a change based on an outdated record is refused.
 */
#include "foundation/credentials/credential_broker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/credential_vault_ops.h"

namespace qm::credentials {
namespace {

// kPlain saves under the given handle or a new one and passes no revision on, kAtRevision replaces
// a known revision of a given handle, and kExact takes a new handle whatever the request says. The
// values travel as int because the header declares save_with_state without knowing this enum.
enum SaveMode { kPlain = 0, kAtRevision = 1, kExact = 2 };

// Handles are kept as lower-case hyphenated text, so comparing the texts
// compares the 16 bytes as an unsigned big-endian number.
bool canonical_less(const CredentialMetadata& a, const CredentialMetadata& b) {
    // Each further step is reached only on a tie: with equal times revision 3 beats revision 2,
    // and with equal revisions the larger handle wins. Records with different handles never
    // compare equal, so the winner does not depend on the order in which the store lists them.
    if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
    if (a.revision != b.revision) return a.revision < b.revision;
    return a.handle.text() < b.handle.text();
}

}  // namespace

bool provider_id_matches(std::string_view stored, std::string_view expected, bool exact) {
    if (stored == expected) return true;
    if (exact) return false;
    // Stored "pi.abc" matches expected "abc": the size is 3 + 3, the prefix is there and the rest
    // is equal. The reverse, stored "abc" against expected "pi.abc", does not match.
    return stored.size() == expected.size() + 3 && stored.starts_with("pi.") && stored.substr(3) == expected;
}

CredentialBroker::CredentialBroker(std::shared_ptr<CredentialMetadataStore> store,
                                   std::shared_ptr<CredentialVault> vault, const core::Clock* clock)
    : store_(std::move(store)), vault_(std::move(vault)), clock_(clock) {}

CredentialResult<std::optional<CredentialMetadata>> CredentialBroker::get_credential_metadata(
    const CredentialHandle& handle) const {
    return get_by_handle(*store_, handle);
}

CredentialResult<std::vector<CredentialMetadata>> CredentialBroker::list_credential_metadata(
    const CredentialOwnerScope& scope) const {
    return list_by_owner_scope(*store_, scope);
}

CredentialResult<std::vector<CredentialMetadata>> CredentialBroker::list_provider_credentials(
    const CredentialOwnerScope& scope, std::string_view provider_or_connector_id) const {
    auto all = QM_TRY(list_credential_metadata(scope));
    std::vector<CredentialMetadata> out;
    for (auto& m : all) {
        if (m.provider_or_connector_id == provider_or_connector_id) out.push_back(std::move(m));
    }
    // The swapped arguments turn the ascending order round, so the first element is the one
    // resolve_canonical_credential would pick with no restriction on kinds.
    std::stable_sort(out.begin(), out.end(),
                     [](const CredentialMetadata& a, const CredentialMetadata& b) { return canonical_less(b, a); });
    return out;
}

CredentialResult<std::optional<CredentialMetadata>> CredentialBroker::resolve_canonical_credential(
    const CredentialOwnerScope& scope, std::string_view provider_or_connector_id,
    std::span<const CredentialKind> accepted_kinds) const {
    auto all = QM_TRY(list_credential_metadata(scope));
    std::optional<CredentialMetadata> best;
    std::size_t matching = 0;
    for (auto& m : all) {
        if (m.provider_or_connector_id != provider_or_connector_id) continue;
        // An empty list of kinds means no restriction.
        if (!accepted_kinds.empty() &&
            std::find(accepted_kinds.begin(), accepted_kinds.end(), m.kind) == accepted_kinds.end()) {
            continue;
        }
        ++matching;
        // Keeps the greatest record in a single pass. The record is moved out here, so nothing
        // later in the loop body may read m.
        if (!best || !canonical_less(m, *best)) best = std::move(m);
    }
    // Several matches are not an error: the greatest is still returned and the count goes to the
    // log. Records skipped for their kind are not counted.
    if (matching > 1) {
        base::append_diagnostic_log_line("[credential] canonical resolver provider=" +
                                         std::string(provider_or_connector_id) +
                                         " duplicate_count=" + std::to_string(matching));
    }
    return best;
}

// Finds what a sign-in produced by comparing the store with the revisions noted beforehand. If A
// was seen at 4, A at 4 is ignored, A at 5 counts, and an unseen B counts at any revision. Only
// valid credentials qualify.
CredentialResult<CredentialMetadata> CredentialBroker::find_auth_session_credential(
    const CredentialOwnerScope& scope, std::string_view provider_or_connector_id,
    std::span<const SeenCredentialRevision> seen_before) const {
    auto all = QM_TRY(list_credential_metadata(scope));
    std::vector<CredentialMetadata> found;
    for (auto& m : all) {
        if (!same_owner_scope(m.owner_scope, scope) || m.provider_or_connector_id != provider_or_connector_id ||
            m.state != CredentialState::valid) {
            continue;
        }
        auto seen = std::find_if(seen_before.begin(), seen_before.end(),
                                 [&](const SeenCredentialRevision& s) { return s.handle == m.handle; });
        if (seen == seen_before.end() || m.revision > seen->revision) found.push_back(std::move(m));
    }
    if (found.empty()) {
        return std::unexpected(
            CredentialError::invalid_input("auth session did not produce a new valid credential revision"));
    }
    // Two candidates are refused instead of taking the newest, because nothing here tells which
    // one belongs to this sign-in.
    if (found.size() > 1) {
        return std::unexpected(
            CredentialError::invalid_input("auth session produced multiple valid credential revisions"));
    }
    return std::move(found.front());
}

CredentialResult<CredentialMetadata> CredentialBroker::save_with_state(BrokerSaveRequest request,
                                                                       CredentialState state, int mode,
                                                                       int64_t expected_revision) const {
    SecretBytes secret = std::move(request.secret);
    // Without this check a new handle would be generated further down, and the expected revision
    // would be compared against a credential that does not exist.
    if (mode == kAtRevision && !request.handle) {
        secret.wipe();
        return std::unexpected(CredentialError::invalid_input("CAS save requires a handle"));
    }
    CredentialSaveRequest save;
    save.owner_scope = std::move(request.owner_scope);
    save.provider_or_connector_id = std::move(request.provider_or_connector_id);
    save.handle = (mode == kExact || !request.handle) ? CredentialHandle::generate() : *request.handle;
    save.state = state;
    // Only a save as valid counts as a verification, so an unverified save gets no time here.
    if (state == CredentialState::valid) save.verified_at = clock().now();
    save.expires_at = request.expires_at;
    save.origin = request.origin;
    save.kind = request.kind;
    switch (mode) {
        case kAtRevision:
            return save_credential_at_revision(*vault_, save, std::move(secret), expected_revision, clock());
        case kExact: return save_credential_exact(*vault_, save, std::move(secret), clock());
        default: return save_credential(*vault_, save, std::move(secret), clock());
    }
}

CredentialResult<CredentialMetadata> CredentialBroker::save_unverified_credential(BrokerSaveRequest request) const {
    // The 0 is a filler, since plain and exact saves do not read the expected revision.
    return save_with_state(std::move(request), CredentialState::unverified, kPlain, 0);
}

CredentialResult<CredentialMetadata> CredentialBroker::save_unverified_credential_cas(
    BrokerSaveRequest request, int64_t expected_revision) const {
    return save_with_state(std::move(request), CredentialState::unverified, kAtRevision, expected_revision);
}

CredentialResult<CredentialMetadata> CredentialBroker::save_broker_credential(BrokerSaveRequest request) const {
    return save_with_state(std::move(request), CredentialState::valid, kPlain, 0);
}

CredentialResult<CredentialMetadata> CredentialBroker::save_new_verified_credential(BrokerSaveRequest request) const {
    return save_with_state(std::move(request), CredentialState::valid, kExact, 0);
}

CredentialResult<CredentialMetadata> CredentialBroker::save_verified_credential_cas(BrokerSaveRequest request,
                                                                                    int64_t expected_revision) const {
    return save_with_state(std::move(request), CredentialState::valid, kAtRevision, expected_revision);
}

CredentialResult<CredentialMetadata> CredentialBroker::mark_credential_valid(const CredentialHandle& handle,
                                                                             int64_t revision) const {
    // The namespace is spelled out because inside the class the bare name finds the member, which
    // hides the free function. The same holds for confirm, reject, revoke, reconnect and reopen
    // below.
    return credentials::mark_credential_valid(*vault_, handle, revision, clock());
}

CredentialResult<CredentialMetadata> CredentialBroker::confirm_unverified_credential(const CredentialHandle& handle,
                                                                                     int64_t revision) const {
    return credentials::confirm_unverified_credential(*vault_, handle, revision, clock());
}

CredentialResult<CredentialMetadata> CredentialBroker::reject_unverified_credential(const CredentialHandle& handle,
                                                                                    int64_t revision) const {
    return credentials::reject_unverified_credential(*vault_, handle, revision, clock());
}

CredentialResult<CredentialMetadata> CredentialBroker::revoke_credential(const CredentialHandle& handle,
                                                                         int64_t revision) const {
    return credentials::revoke_credential(*vault_, handle, revision, clock());
}

CredentialResult<> CredentialBroker::delete_broker_credential(const CredentialHandle& handle, int64_t revision) const {
    return credentials::delete_credential(*vault_, handle, revision);
}

CredentialResult<CredentialMetadata> CredentialBroker::mark_reconnect_required(const CredentialHandle& handle,
                                                                               int64_t revision) const {
    return credentials::mark_reconnect_required(*vault_, handle, revision, clock());
}

CredentialResult<CredentialMetadata> CredentialBroker::reopen_credential(const CredentialHandle& handle,
                                                                         int64_t revision) const {
    return credentials::reopen_credential(*vault_, handle, revision, clock());
}

CredentialResult<SecretLease> CredentialBroker::issue_secret_lease(const SecretLeaseBinding& binding) const {
    return open_secret_for_lease(*vault_, binding, clock());
}

CredentialResult<CredentialMetadata> CredentialBroker::verify_credential(const CredentialHandle& handle,
                                                                         int64_t revision) const {
    auto record = QM_TRY(get_credential_metadata(handle));
    if (!record) return std::unexpected(CredentialError::not_found(handle.text()));
    SecretLeaseBinding binding;
    binding.consumer = LeaseConsumer::connector;
    // The service id is copied from the record, but the revision stays the caller's: a record that
    // has moved on since the caller read it must not be marked valid on the strength of an old
    // view.
    binding.provider_or_connector_id = record->provider_or_connector_id;
    binding.handle = handle.text();
    binding.revision = revision;
    // Measured on the steady clock, so a change of the wall clock neither shortens nor lengthens
    // the 30 seconds.
    binding.deadline = clock().steady_now() + std::chrono::seconds(30);
    {
        // Only proves that the envelope opens: the secret is wiped unread,
        // before the mark, so a failing mark leaves nothing behind.
        auto lease = QM_TRY(issue_secret_lease(binding));
        (void)consume_secret_lease(lease, binding, [](std::span<const std::uint8_t>) {}, clock());
    }
    return mark_credential_valid(handle, revision);
}

// With a handle the stored record is replaced if its revision still fits; without one a new
// credential is created. The secret sits in a local from the start, so the refusals before the
// save can wipe it, and broker errors become user sentences on the way out.
std::expected<CredentialMetadata, std::string> CredentialBroker::save_credential_from_command(
    CommandSaveRequest request) const {
    SecretBytes secret = std::move(request.secret);
    std::string provider_id = core::trim_copy(request.provider_id, core::is_ascii_whitespace_nbsp_or_ideographic_space);
    if (provider_id.empty()) {
        secret.wipe();
        return std::unexpected(std::string("provider_or_connector_id 不能为空"));
    }
    if (secret.size() == 0) {
        return std::unexpected(
            credential_error_user_message(CredentialError::invalid_input("secret must not be empty")));
    }
    auto user_message = [](CredentialResult<CredentialMetadata> r) -> std::expected<CredentialMetadata, std::string> {
        if (!r) return std::unexpected(credential_error_user_message(std::move(r).error()));
        return std::move(*r);
    };
    if (request.handle) {
        auto handle = parse_credential_handle(*request.handle);
        if (!handle) {
            secret.wipe();
            return std::unexpected(std::move(handle).error());
        }
        auto stored = get_credential_metadata(*handle);
        if (!stored || !*stored) {
            secret.wipe();
            return std::unexpected(credential_error_user_message(
                stored ? CredentialError::not_found(handle->text()) : std::move(stored).error()));
        }
        const CredentialMetadata& existing = **stored;
        // The ids are compared exactly, without the "pi." form that provider_id_matches can
        // accept.
        if (existing.provider_or_connector_id != provider_id || existing.kind != request.kind) {
            secret.wipe();
            return std::unexpected(std::string("不能改变既有 v5 凭据的 provider 或 kind"));
        }
        BrokerSaveRequest save;
        // Scope and expiry come from the stored record and not from the request, so replacing a
        // secret cannot move the credential to another owner.
        save.owner_scope = existing.owner_scope;
        save.provider_or_connector_id = existing.provider_or_connector_id;
        save.expires_at = existing.expires_at;
        save.handle = *handle;
        save.origin = CredentialOrigin::user_entered;
        save.kind = request.kind;
        save.secret = std::move(secret);
        // Without an expected revision the one just read is used: with 4 stored, the save expects
        // 4. That catches a write between this read and the save; a write made before the read
        // shows only if the caller supplies its own revision.
        int64_t expected = request.expected_revision.value_or(existing.revision);
        return user_message(request.mark_valid ? save_verified_credential_cas(std::move(save), expected)
                                               : save_unverified_credential_cas(std::move(save), expected));
    }
    BrokerSaveRequest save;
    save.owner_scope = std::move(request.owner_scope);
    save.provider_or_connector_id = std::move(provider_id);
    // The handle is new each time, so saving for the same service twice on this path gives two
    // records, which resolve_canonical_credential then ranks. The request's expected revision is
    // not read here.
    save.handle = CredentialHandle::generate();
    save.origin = CredentialOrigin::user_entered;
    save.kind = request.kind;
    save.secret = std::move(secret);
    return user_message(request.mark_valid ? save_broker_credential(std::move(save))
                                           : save_unverified_credential(std::move(save)));
}

CredentialResult<CredentialMetadata> CredentialBroker::save_credential_cas(
    const CredentialOwnerScope& scope, std::string_view provider_id, std::optional<core::SystemTime> expires_at,
    std::optional<CredentialHandle> handle, CredentialKind kind, std::optional<SecretBytes>& secret,
    std::optional<int64_t> expected_revision) const {
    if (!secret) return std::unexpected(CredentialError::invalid_input("credential secret was already taken"));
    BrokerSaveRequest save;
    save.secret = std::move(*secret);
    // Moving from the optional leaves it engaged, so it is reset to make a second call end in the
    // error above instead of saving an emptied secret. The caller's secret is gone even when the
    // save fails.
    secret.reset();
    save.owner_scope = scope;
    save.provider_or_connector_id = std::string(provider_id);
    save.expires_at = expires_at;
    save.handle = std::move(handle);
    save.origin = CredentialOrigin::user_entered;
    save.kind = kind;
    // A revision without a handle is refused by save_with_state. A handle without a revision is
    // saved with no revision passed on.
    if (expected_revision) return save_unverified_credential_cas(std::move(save), *expected_revision);
    return save_unverified_credential(std::move(save));
}

CredentialResult<std::optional<CredentialMetadata>> CredentialBroker::check_credential_still_canonical(
    const CredentialHandle& handle, int64_t revision, std::string_view expected_provider_id,
    bool exact_match) const {
    auto record = QM_TRY(get_credential_metadata(handle));
    // An empty optional is an answer, not an error: the record may no longer be used. Errors are
    // left for failed reads.
    if (!record) return std::optional<CredentialMetadata>{};
    if (record->revision != revision || record->state != CredentialState::valid || !record->secret_present ||
        !provider_id_matches(record->provider_or_connector_id, expected_provider_id, exact_match)) {
        return std::optional<CredentialMetadata>{};
    }
    // Only the record's own kind competes, so a newer password does not displace an api_key.
    const CredentialKind kinds[] = {record->kind};
    // The stored id is used instead of expected_provider_id because the resolver compares ids
    // exactly: a "pi.abc" record would not be found under "abc". A newer record wins whatever its
    // state, so even a revoked one takes the place of this one.
    auto canonical = QM_TRY(resolve_canonical_credential(record->owner_scope, record->provider_or_connector_id, kinds));
    // The revision is compared a second time because the record can change between the two reads.
    if (canonical && canonical->handle == record->handle && canonical->revision == record->revision) return record;
    return std::optional<CredentialMetadata>{};
}

CredentialResult<CredentialBroker> open_credential_broker() {
    auto opened = QM_TRY(open_credential_store());
    return CredentialBroker(std::move(opened.metadata), std::move(opened.vault));
}

CredentialResult<CredentialBroker> open_credential_broker(const base::V5Paths& paths, const core::Clock* clock) {
    // The same clock goes to the store and to the broker, so a caller that supplies its own time
    // has it used by both.
    auto opened = QM_TRY(open_credential_store(paths, clock));
    return CredentialBroker(std::move(opened.metadata), std::move(opened.vault), clock);
}

}  // namespace qm::credentials
