// The sign-in wizard's back end: creating the tool's application and
// signing the user in by device code, one request at a time, cancellable by
// its id, with progress events; a step that may have changed the account
// discards every identity and read cache of the gateway.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/feishu_base/cli_locate.h"
#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "foundation/core/json.h"

namespace qm::feishu_base {

// Builds and logs one setup failure ("[bankruptcy-cli] setup_failed code=").
std::string cli_setup_error(std::string_view code, std::string_view message);

struct CliSetupRequest {
    std::string request_id;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<std::atomic<bool>> cancelled;
    core::CancelToken cancel;  // cancelled together with the flag
    std::atomic<bool> mutating_started{false};
    std::atomic<bool> link_shown{false};
};

bool is_valid_setup_request_id(std::string_view id);
std::expected<std::shared_ptr<CliSetupRequest>, std::string> begin_cli_setup_request(const std::string& id);
void release_cli_setup_request(const CliSetupRequest& request);
// Records the cancellation (also of an id that has not run yet).
std::expected<void, std::string> cancel_cli_setup(const std::string& id);

// The clock of the cancelled list's 300 s (tests set a manual one).
void set_cli_setup_clock(const core::Clock* clock);

// What a link and codes of the tool's output may be.
std::optional<std::string> accept_verification_url(std::string_view candidate);
std::optional<std::string> extract_verification_url(std::string_view output);
std::optional<std::string> extract_device_code(std::string_view output);
std::optional<std::string> extract_user_code(std::string_view output);
bool has_sensitive_query_key(std::string_view query);

// The "cliSetup" progress payload, without emitting it.
core::Json cli_setup_progress_payload(const std::string& request_id, std::string_view step, bool done,
                                      const std::optional<std::string>& url,
                                      const std::optional<std::string>& user_code);

struct CliSetupLimits {
    std::chrono::milliseconds budget{300'000};
    std::chrono::milliseconds link_hint{30'000};
};

struct CliSetupEnv {
    // Delivers one "bankruptcy-progress" payload.
    std::function<void(const core::Json& payload)> emit;
    std::function<std::expected<LocatedFeishuCli, std::string>()> locate;
    CliSetupLimits limits;
};

enum class SetupStep { Init, Login };

// One step of the wizard; success is nothing, a failure its message.
std::expected<void, std::string> run_cli_setup_step(SetupStep step, const std::string& request_id,
                                                    const CliSetupEnv& env);

// Advances the access generation and empties the user resolutions, the
// tenant verdicts, the answer cache and every account's read state.
void invalidate_identity_evidence();

}  // namespace qm::feishu_base
