// The background refresh of the box profile of the user's own
// OpenAI-compatible endpoint: at most one at a time and one attempt per 600
// seconds; it asks the endpoint for its model list, then reads and commits
// the answer through box_profile_refresh_commit.h, which stores it only
// while the custom settings are still the ones it asked about. Every outcome
// is a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "foundation/settings/box_profile.h"

namespace qm::core {
class WorkerPool;
}

namespace qm::agent_models {

// Gives the API key of the active custom profile for one probe, or the
// reason it cannot (a reason code or a credential error's text). The key is
// never logged.
class BoxProfileSecretSource {
public:
    virtual ~BoxProfileSecretSource() = default;
    virtual std::expected<std::string, std::string> lease_box_profile_secret(std::string_view active_custom_id) = 0;
};

// The production source: the verified key of the profile's "pi" activation,
// through a 30-second lease consumed at once.
std::shared_ptr<BoxProfileSecretSource> make_box_profile_secret_source(credentials::CredentialBroker broker,
                                                                       db::V5Database database);

// Registered by setup once the credential broker and the business database
// are open; until then a refresh opens its own (and is skipped as
// lease_unavailable when that fails).
void set_box_profile_secret_source(std::shared_ptr<BoxProfileSecretSource> source);

// The attempt pause and the one-at-a-time flag.
struct BoxProfileRefreshGate {
    std::mutex mu;
    std::optional<core::SystemTime> last_attempt;  // guarded by mu
    std::atomic<bool> running{false};
};
BoxProfileRefreshGate& box_profile_refresh_gate();

inline constexpr std::string_view kBoxProfileKeyPlaceholder = "cnqukddym-qqsxr-keijvog";

struct BoxProfileRefreshOptions {
    const core::Clock* clock = nullptr;            // null: the system clock
    BoxProfileRefreshGate* gate = nullptr;         // null: the process-wide gate
    BoxProfileSecretSource* secrets = nullptr;     // null: the registered source
    std::chrono::milliseconds request_timeout{3000};
};

enum class BoxProfileRefreshOutcome {
    Skipped,            // nothing to do, no log line
    LeaseUnavailable,   // "refresh_skipped reason=lease_unavailable …"
    ModelsUnreachable,  // "refresh_skipped reason=models_unreachable"
    Discarded,          // "refresh_discarded reason=context_changed"
    Failed,             // "refresh_failed error_type=…"
    Stored,
};

// One refresh, run where it is called; clears the running flag at the end.
BoxProfileRefreshOutcome refresh_box_profile(const BoxProfileRefreshOptions& options = {});

// Starts refresh_box_profile on `pool` (null: the shared pool) unless an
// attempt lies less than 600 s back or one is running; true when started.
bool spawn_box_profile_refresh(const BoxProfileRefreshOptions& options = {}, core::WorkerPool* pool = nullptr);

}  // namespace qm::agent_models
