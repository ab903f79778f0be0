/*
 * Carries out credential, sign-in and key-list commands on top of the broker, the slot functions
 * and the settings store, and answers with a view or with a sentence for the user. A command that
 * is given handle text parses it before it touches anything, lets the broker make the
 * revision-checked change, and then brings dependent state into line: probe results, the key list
 * or the sign-in session. These steps are not one transaction, so a later failure leaves the
 * earlier change in place. The tracker holds the state shared between sign-in calls behind a lock;
 * a baseline is noted first, then looked up, and dropped once the new credential is found.
 */
#include "foundation/credentials/credential_commands.h"

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"

namespace qm::credentials {
namespace {

constexpr std::string_view kTrackerUnavailable = "v5 认证状态不可用";

// The result converts to a CommandOutcome of any value type, so the same helper serves all the
// commands.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Logs the slot error and answers its sentence.
std::unexpected<std::string> slot_failure(const CredentialSlotError& e) {
    return std::unexpected(credential_slot_error_message(e));
}

// The list answered after every change; a change that succeeded stays done
// when the listing fails.
CommandOutcome<std::vector<CredentialSlotView>> fresh_list(const db::V5Database& database,
                                                           const CredentialBroker& broker, std::string_view id) {
    auto listed = list_slots(database, broker, id);
    if (!listed) return slot_failure(listed.error());
    return std::move(*listed);
}

// Guards the commands that change a key list. They call it before anything else, so a service with
// a single key is refused with nothing written.
CommandOutcome<void> refuse_single_key(std::string_view id) {
    if (!is_multi_key_connector(id)) return refuse("这个服务不支持多把 Key");
    return {};
}

// Clears one profile's probe results and tells whether there were any. What counts is presence,
// not value: a stored tools result of false is still a result, so it is cleared and reported as a
// change.
bool clear_probe_results(std::optional<bool>& tools, std::optional<bool>& strict, std::optional<bool>& usage,
                         std::optional<std::uint32_t>& window, settings::OptText& probed_at,
                         settings::OptText& box_profile) {
    // Must be read before the resets below, after which all six would be empty.
    const bool changed = tools || strict || usage || window || probed_at || box_profile;
    tools.reset();
    strict.reset();
    usage.reset();
    window.reset();
    probed_at.reset();
    box_profile.reset();
    return changed;
}

// Forgets what a probe learned about one profile, so that results found with an earlier key do not
// outlive it. An id that matches no profile counts as success and writes nothing.
CommandOutcome<void> reset_probe_in_settings(std::string_view profile_id) {
    const std::string id(core::trim_unicode_whitespace(profile_id));
    auto path = settings::settings_file_path();
    if (!path) return refuse(std::move(path.error()));
    // Taken before the load and held until return. Loading first would let another writer save in
    // between, and the save below would then overwrite its change with older values.
    auto guard = settings::lock_settings_write();
    if (!guard) return refuse(std::move(guard.error()));
    auto stored = settings::load_settings_from(*path);
    if (!stored) return refuse(std::move(stored.error()));
    settings::Settings& s = *stored;
    bool changed = false;
    // The active profile keeps its probe results in the flat fields of the settings; other
    // profiles are looked up in the saved list.
    if (id == settings::custom_llm_active_id_or_default(s)) {
        changed = clear_probe_results(s.custom_llm_supports_tools, s.custom_llm_supports_strict_schema,
                                      s.custom_llm_supports_stream_usage, s.custom_llm_context_window,
                                      s.custom_llm_capabilities_probed_at, s.custom_llm_box_profile);
    } else {
        for (auto& p : s.custom_llm_saved) {
            if (p.id != id) continue;
            changed = clear_probe_results(p.supports_tools, p.supports_strict_schema, p.supports_stream_usage,
                                          p.context_window, p.capabilities_probed_at, p.box_profile);
            break;
        }
    }
    // Skips the write when there was nothing to clear, so repeated key saves do not rewrite the
    // settings without need.
    if (!changed) return {};
    // The whole save: the settings document keeps the same probe state as
    // the flat record. The profile restore stays off, since a saved
    // profile's reset lives in the catalogue it would take back.
    auto saved = settings::save_typed_v5_settings(s, /*skip_catalogue_reconcile=*/true, /*skip_profile_restore=*/true);
    if (!saved) return refuse(std::move(saved.error()));
    return {};
}

}  // namespace

// ---------------------------------------------------------------- tracker

void PiProviderAuthTracker::note_auth_session_baseline(std::string auth_session_id, AuthSessionBaseline baseline) {
    // Ignores poison because this method returns nothing and so could not report a refusal. The
    // baseline is recorded even when the lookups below would refuse.
    auto guard = state_.lock_ignoring_poison();
    // Copy first, then move: the other way round, most_recent would receive a moved-from baseline.
    // Noting the same session id again replaces its entry.
    guard->most_recent = baseline;
    guard->sessions[std::move(auth_session_id)] = std::move(baseline);
}

// Falls back to the baseline noted last when the session id is unknown. After noting "s1", a
// lookup of "s2" gets the baseline of "s1", provided that the provider key agrees. The answer is a
// copy, so it stays usable after the lock is released.
CommandOutcome<AuthSessionBaseline> PiProviderAuthTracker::auth_session_baseline(std::string_view auth_session_id,
                                                                                 std::string_view provider_key) {
    auto guard = state_.lock();
    if (!guard) return refuse(std::string(kTrackerUnavailable));
    const State& s = **guard;
    const AuthSessionBaseline* found = nullptr;
    if (auto it = s.sessions.find(auth_session_id); it != s.sessions.end()) {
        found = &it->second;
    } else if (s.most_recent) {
        found = &*s.most_recent;
    }
    if (!found) return refuse("认证会话没有可解析的 v5 凭据基线");
    // Needed above all for the fallback, which may have found the baseline of a sign-in to a
    // different provider.
    if (found->provider_key != provider_key) return refuse("认证会话与 v5 provider 不匹配");
    return *found;
}

CommandOutcome<void> PiProviderAuthTracker::finish_auth_session(std::string_view auth_session_id) {
    auto guard = state_.lock();
    if (!guard) return refuse(std::string(kTrackerUnavailable));
    State& s = **guard;
    // Cleared whichever session set it. From here on, an id without an entry of its own finds no
    // baseline until the next one is noted. Finishing an unknown session still succeeds.
    s.most_recent.reset();
    if (auto it = s.sessions.find(auth_session_id); it != s.sessions.end()) s.sessions.erase(it);
    return {};
}

// Puts the tracker into the state in which lookup and finish answer kTrackerUnavailable, while
// noting a baseline still works.
void PiProviderAuthTracker::mark_poisoned() { state_.lock_ignoring_poison().mark_poisoned(); }

// ---------------------------------------------------------------- credential commands

void reset_compat_capability_probe(std::string_view profile_id) {
    auto reset = reset_probe_in_settings(profile_id);
    if (!reset) {
        base::append_diagnostic_log_line("[compat-capability-probe] reset_failed error_type=" +
                                         std::string(base::classify_error_class(reset.error())));
    }
}

// Maps a provider id to the custom profile behind it. "connector.qcc" lacks the "pi." prefix and
// gives nothing. When the rest equals kCustomProviderId exactly, the profile is "default";
// otherwise it is what follows that id and one separator character.
std::optional<std::string> custom_profile_of_provider_id(std::string_view provider_or_connector_id) {
    const std::string_view id = core::trim_unicode_whitespace(provider_or_connector_id);
    if (id.size() < 3 || !id.starts_with("pi.")) return std::nullopt;
    const std::string_view rest = id.substr(3);
    if (!settings::is_custom_provider_ref(rest)) return std::nullopt;
    if (rest == kCustomProviderId) return std::string("default");
    // The offset relies on the check above: a rest that is accepted but not equal to the bare id
    // must be longer than it, or substr would throw.
    return std::string(rest.substr(kCustomProviderId.size() + 1));
}

CommandOutcome<CredentialMetadataView> save_v5_credential(const CredentialBroker& broker, SaveCredentialArgs args,
                                                          const CompatProbeReset& reset_probe) {
    // Copied because the arguments are moved into the request below, while the id is needed again
    // after the save.
    const std::string provider_id = args.provider_or_connector_id;
    CommandSaveRequest save;
    save.expected_revision = args.expected_revision;
    save.owner_scope = std::move(args.owner_scope);
    save.provider_id = std::move(args.provider_or_connector_id);
    save.secret = std::move(args.secret);
    save.handle = std::move(args.handle);
    save.mark_valid = false;  // a typed secret stays unverified until a verification
    save.kind = args.kind;
    auto saved = broker.save_credential_from_command(std::move(save));
    // Returns before the probe reset: a refused save leaves the old key in place, so its probe
    // results still apply.
    if (!saved) return std::unexpected(std::move(saved).error());
    if (auto profile = custom_profile_of_provider_id(provider_id)) {
        // A caller may supply its own reset; an empty one selects the reset that writes to the
        // settings store.
        if (reset_probe) {
            reset_probe(*profile);
        } else {
            reset_compat_capability_probe(*profile);
        }
    }
    return credential_metadata_view(*saved);
}

// Revokes first and edits the key list second. If the list edit fails, the caller gets an error
// although the revocation stands, and the revision it holds is then out of date.
CommandOutcome<CredentialMetadataView> revoke_v5_credential(const CredentialBroker& broker,
                                                            const db::V5Database& database,
                                                            std::string_view handle_text, int64_t revision) {
    auto handle = QM_TRY(parse_credential_handle(handle_text));
    auto revoked = broker.revoke_credential(handle, revision);
    if (!revoked) return refuse(credential_error_user_message(std::move(revoked).error()));
    if (is_multi_key_connector(revoked->provider_or_connector_id)) {
        auto removed = remove_slot(database, revoked->provider_or_connector_id, handle.text());
        // A key that is not in the list is already in the wanted state, so KeyMissing is not a
        // failure. Other slot errors are reported.
        if (!removed && removed.error().kind != CredentialSlotError::Kind::KeyMissing)
            return slot_failure(removed.error());
    }
    return credential_metadata_view(*revoked);
}

// The caller passes the revision it has seen, so a secret replaced in the meantime is not marked
// valid on the strength of an old view.
CommandOutcome<CredentialMetadataView> verify_v5_credential(const CredentialBroker& broker,
                                                            std::string_view handle_text, int64_t revision) {
    auto handle = QM_TRY(parse_credential_handle(handle_text));
    auto verified = broker.verify_credential(handle, revision);
    if (!verified) return refuse(credential_error_user_message(std::move(verified).error()));
    return credential_metadata_view(*verified);
}

// An owner scope without credentials gives an empty list, not a refusal.
CommandOutcome<std::vector<CredentialMetadataView>> list_v5_credential_metadata(
    const CredentialBroker& broker, const CredentialOwnerScope& owner_scope) {
    auto records = broker.list_credential_metadata(owner_scope);
    if (!records) return refuse(credential_error_user_message(std::move(records).error()));
    std::vector<CredentialMetadataView> views;
    views.reserve(records->size());
    for (const auto& m : *records) views.push_back(credential_metadata_view(m));
    return views;
}

// Finds the credential that a finished sign-in produced, by comparing the store with the baseline
// noted before it began. The steps run from lookup to search to cleanup, and an error in any of
// them ends the command there.
CommandOutcome<CredentialMetadataView> resolve_v5_auth_credential(const CredentialBroker& broker,
                                                                  AuthSessionTracker& tracker,
                                                                  std::string_view auth_session_id,
                                                                  std::string_view provider_id) {
    // The baseline is stored under the prefixed key, so " openai " must become "pi.openai" to
    // match.
    const std::string key = "pi." + std::string(core::trim_unicode_whitespace(provider_id));
    auto baseline = QM_TRY(tracker.auth_session_baseline(auth_session_id, key));
    // Lists the baseline's owner scope itself; its refusals are sentences.
    auto found = broker.find_auth_session_credential(baseline.owner_scope, baseline.provider_key, baseline.seen);
    if (!found) return refuse(credential_error_user_message(std::move(found).error()));
    CredentialMetadataView view = credential_metadata_view(*found);
    // Comes last on purpose. While the search fails, the baseline stays, so the caller can ask
    // again for the same session; dropping it earlier would leave a retry with nothing to compare
    // against. If finishing fails, its error is returned in place of the view.
    QM_TRY(tracker.finish_auth_session(auth_session_id));
    return view;
}

// ---------------------------------------------------------------- key list commands

CommandOutcome<std::vector<CredentialSlotView>> list_credential_slots(const db::V5Database& database,
                                                                      const CredentialBroker& broker,
                                                                      std::string_view id) {
    return fresh_list(database, broker, id);
}

// Takes a key out of service: revokes the credential, then drops it from the list. Both steps
// accept work that is already done, so a call that failed halfway can be repeated.
CommandOutcome<std::vector<CredentialSlotView>> remove_credential_slot(const db::V5Database& database,
                                                                       const CredentialBroker& broker,
                                                                       std::string_view id,
                                                                       std::string_view handle_text) {
    QM_TRY(refuse_single_key(id));
    auto handle = QM_TRY(parse_credential_handle(handle_text));
    auto found = broker.get_credential_metadata(handle);
    if (!found) return refuse(credential_error_user_message(std::move(found).error()));
    // The outer result was a failed read; this inner check is for a handle that matches no record.
    if (!*found) return refuse("v5 凭据不存在");
    const CredentialMetadata& m = **found;
    // Compared byte for byte with the untrimmed id, and before the revocation. Otherwise a handle
    // of another service could be revoked through this one.
    if (m.provider_or_connector_id != id) return refuse("这把 Key 不属于该服务");
    // An already revoked key goes straight to the list. The revision comes from the record just
    // read, so if another save lands in between, the revocation is refused and the list stays as
    // it was.
    if (m.state != CredentialState::revoked) {
        // Revoked, not deleted: the record stays in the store.
        if (auto revoked = broker.revoke_credential(handle, m.revision); !revoked)
            return refuse(credential_error_user_message(std::move(revoked).error()));
    }
    auto removed = remove_slot(database, id, handle.text());
    // As in the revoke command, a missing entry counts as removed.
    if (!removed && removed.error().kind != CredentialSlotError::Kind::KeyMissing) return slot_failure(removed.error());
    return fresh_list(database, broker, id);
}

// Checks just the service here; whether the handles fit the stored list is left to reorder_slots,
// whose error becomes the answer.
CommandOutcome<std::vector<CredentialSlotView>> reorder_credential_slots(const db::V5Database& database,
                                                                         const CredentialBroker& broker,
                                                                         std::string_view id,
                                                                         const std::vector<std::string>& handles) {
    QM_TRY(refuse_single_key(id));
    if (auto r = reorder_slots(database, id, handles); !r) return slot_failure(r.error());
    return fresh_list(database, broker, id);
}

// The handle goes on as plain text without being parsed here, unlike in removal, so a malformed
// one is for relabel_slot to judge. The answer is the list read again after the change, not a
// patched copy.
CommandOutcome<std::vector<CredentialSlotView>> relabel_credential_slot(const db::V5Database& database,
                                                                        const CredentialBroker& broker,
                                                                        std::string_view id,
                                                                        std::string_view handle,
                                                                        std::string_view label) {
    QM_TRY(refuse_single_key(id));
    if (auto r = relabel_slot(database, id, handle, label); !r) return slot_failure(r.error());
    return fresh_list(database, broker, id);
}

}  // namespace qm::credentials
