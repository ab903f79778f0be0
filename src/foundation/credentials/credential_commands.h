// The credential commands of the front end: save, revoke, verify and list
// credentials, pick up the credential a provider sign-in produced, and
// manage the key lists of the two multi-key services. Each answers with
// the metadata view (never the secret) or one short Chinese message.
// All calls block: the shell runs them on the worker pool.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/sync.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/credentials/credential_slots.h"

namespace qm::db {
class V5Database;
}

namespace qm::credentials {

template <class T>
using CommandOutcome = std::expected<T, std::string>;

// ---- provider sign-in baselines

// What a provider sign-in noted before it began: the owner scope, the
// runtime key ("pi." + provider id) and the handles and revisions seen.
struct AuthSessionBaseline {
    CredentialOwnerScope owner_scope;
    std::string provider_key;
    std::vector<SeenCredentialRevision> seen;
};

// The two reads of the sign-in tracker that the credential commands need;
// the sign-in flow itself notes the baselines.
class AuthSessionTracker {
public:
    virtual ~AuthSessionTracker() = default;
    // The session's baseline, else the most recent one; never changes anything.
    virtual CommandOutcome<AuthSessionBaseline> auth_session_baseline(std::string_view auth_session_id,
                                                                      std::string_view provider_key) = 0;
    // Forgets the session's baseline and the most recent one.
    virtual CommandOutcome<void> finish_auth_session(std::string_view auth_session_id) = 0;
};

// The process's tracker (managed state): every baseline behind one lock.
class PiProviderAuthTracker final : public AuthSessionTracker {
public:
    void note_auth_session_baseline(std::string auth_session_id, AuthSessionBaseline baseline);
    CommandOutcome<AuthSessionBaseline> auth_session_baseline(std::string_view auth_session_id,
                                                              std::string_view provider_key) override;
    CommandOutcome<void> finish_auth_session(std::string_view auth_session_id) override;
    // A holder failed inside the lock: every later use answers the fault.
    void mark_poisoned();

private:
    struct State {
        std::map<std::string, AuthSessionBaseline, std::less<>> sessions;
        std::optional<AuthSessionBaseline> most_recent;
    };
    core::PoisonableMutex<State> state_;
};

// ---- credential commands

struct SaveCredentialArgs {
    std::optional<std::string> handle;
    std::string provider_or_connector_id;
    CredentialKind kind = CredentialKind::api_key;
    SecretBytes secret;  // wiped when the save ends
    std::optional<int64_t> expected_revision;
    CredentialOwnerScope owner_scope;
};

// Clears the recorded compatibility-probe results of one custom model
// profile; failures are only logged.
using CompatProbeReset = std::function<void(std::string_view profile_id)>;
void reset_compat_capability_probe(std::string_view profile_id);
// The custom model profile behind a provider id ("pi.quillmark-custom" is
// "default", "pi.quillmark-custom.<id>" is <id>), or none.
std::optional<std::string> custom_profile_of_provider_id(std::string_view provider_or_connector_id);

CommandOutcome<CredentialMetadataView> save_v5_credential(const CredentialBroker& broker, SaveCredentialArgs args,
                                                          const CompatProbeReset& reset_probe = nullptr);
CommandOutcome<CredentialMetadataView> revoke_v5_credential(const CredentialBroker& broker,
                                                            const db::V5Database& database,
                                                            std::string_view handle, int64_t revision);
CommandOutcome<CredentialMetadataView> verify_v5_credential(const CredentialBroker& broker, std::string_view handle,
                                                            int64_t revision);
CommandOutcome<std::vector<CredentialMetadataView>> list_v5_credential_metadata(
    const CredentialBroker& broker, const CredentialOwnerScope& owner_scope);
CommandOutcome<CredentialMetadataView> resolve_v5_auth_credential(const CredentialBroker& broker,
                                                                  AuthSessionTracker& tracker,
                                                                  std::string_view auth_session_id,
                                                                  std::string_view provider_id);

// ---- key list commands

CommandOutcome<std::vector<CredentialSlotView>> list_credential_slots(const db::V5Database& database,
                                                                      const CredentialBroker& broker,
                                                                      std::string_view provider_or_connector_id);
CommandOutcome<std::vector<CredentialSlotView>> remove_credential_slot(const db::V5Database& database,
                                                                       const CredentialBroker& broker,
                                                                       std::string_view provider_or_connector_id,
                                                                       std::string_view handle);
CommandOutcome<std::vector<CredentialSlotView>> reorder_credential_slots(const db::V5Database& database,
                                                                         const CredentialBroker& broker,
                                                                         std::string_view provider_or_connector_id,
                                                                         const std::vector<std::string>& handles);
CommandOutcome<std::vector<CredentialSlotView>> relabel_credential_slot(const db::V5Database& database,
                                                                        const CredentialBroker& broker,
                                                                        std::string_view provider_or_connector_id,
                                                                        std::string_view handle,
                                                                        std::string_view label);

}  // namespace qm::credentials
