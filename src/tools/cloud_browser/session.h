// Remote browser sessions: short-lived browsers at the rendering service,
// each driving one page for one agent run. A call runs a short list of
// operations (open, observe, click, type, scroll, navigate, back, forward,
// reload, wait, screenshot, close) against the caller's one session; the
// registry keeps sessions by handle, and every page action runs through its
// gate (owner, lifetime, action budget, one action at a time, closing on
// fatal failures). The page work itself is in page.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/cloud_browser/cdp.h"
#include "tools/cloud_browser/client.h"
#include "tools/cloud_browser/page.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"

namespace qm::cloud_browser {

// The caller a session serves: the run, the principal and the revision of
// the credential it was opened with.
struct SessionOwner {
    std::string run_id;
    std::string principal_id;
    std::uint64_t credential_revision = 0;
    friend bool operator==(const SessionOwner&, const SessionOwner&) = default;
};

// ---------------------------------------------------------------- operations

struct OpOpen { std::string url; };
struct OpObserve {};
struct OpClick { std::string ref; };
struct OpType { std::string ref, text; };
struct OpSelect { std::string ref, option; };
struct OpPress { std::string key; };
struct OpScroll { std::string direction; std::uint8_t amount = 1; };
struct OpNavigate { std::string url; };
struct OpBack {};
struct OpForward {};
struct OpReload {};
struct OpWait { std::uint64_t wait_ms = 0; };
struct OpScreenshot { bool full_page = false; };
struct OpClose {};
using SessionOperation = std::variant<OpOpen, OpObserve, OpClick, OpType, OpSelect, OpPress, OpScroll, OpNavigate,
                                      OpBack, OpForward, OpReload, OpWait, OpScreenshot, OpClose>;

// One element of the tool's "operations", tagged by "action"; members an
// operation does not define are refused. The error is the decoder's reason.
std::expected<SessionOperation, std::string> decode_session_operation(const Json& value);

// ---------------------------------------------------------------- the registry

struct CloudBrowserSessionState {
    SessionOwner owner;
    std::string target_id;
    RemotePageState page;
    std::shared_ptr<BrowserSessionCloser> closer;
    std::uint16_t action_count = 1;  // the opening counts
};

struct CloudBrowserSession {
    explicit CloudBrowserSession(CloudBrowserSessionState s) : state(std::move(s)) {}
    core::FifoLocked<CloudBrowserSessionState> state;
    std::atomic<bool> closed{false};
};

inline constexpr std::chrono::seconds kSessionLifetime{120};
inline constexpr std::uint16_t kSessionActionBudget = 24;

struct SessionRegistryOptions {
    const core::Clock* clock = &core::system_clock_instance();
    // Retires a session this long after registration even if nobody
    // touches it again; none: no end-of-life timer.
    std::optional<std::chrono::steady_clock::duration> end_of_life = kSessionLifetime;
};

class CloudBrowserSessionRegistry : public std::enable_shared_from_this<CloudBrowserSessionRegistry> {
public:
    explicit CloudBrowserSessionRegistry(SessionRegistryOptions options = {});
    // The registry of the program, on the real clock.
    static std::shared_ptr<CloudBrowserSessionRegistry> process_wide();

    std::expected<std::shared_ptr<CloudBrowserSession>, CloudBrowserSessionError> lookup(const std::string& handle);
    void register_session(const std::string& handle, CloudBrowserSessionState state);
    // Closes on the owner's request; a miss or a foreign owner leaves things as they are.
    std::expected<void, CloudBrowserSessionError> close(const SessionOwner& owner, const std::string& handle);
    // Removes the session if it is still the one under the handle and closes
    // its remote resources once (in a task of its own, which the caller
    // waits for unless `cancel` fires first).
    void retire(const std::string& handle, const std::shared_ptr<CloudBrowserSession>& session,
                const core::CancelToken& cancel = core::CancelToken::never());
    // The same, in the background.
    void retire_in_background(const std::string& handle, std::shared_ptr<CloudBrowserSession> session);

    // A page action under the gate: lookup, owner, lifetime, budget, the
    // session's lock, the remaining lifetime as its limit, and closing on
    // the session-ending kinds. A cancelled caller leaves the session
    // closing in the background.
    template <class R>
    using Action = std::function<std::expected<R, CloudBrowserSessionError>(PageContext&)>;
    std::expected<PageObservation, CloudBrowserSessionError> run_gated(const SessionOwner& owner,
                                                                       const std::string& handle,
                                                                       const Action<PageObservation>& action,
                                                                       const HostResolver& resolver,
                                                                       const core::CancelToken& cancel);
    std::expected<PageScreenshot, CloudBrowserSessionError> run_gated_screenshot(const SessionOwner& owner,
                                                                                 const std::string& handle,
                                                                                 const Action<PageScreenshot>& action,
                                                                                 const HostResolver& resolver,
                                                                                 const core::CancelToken& cancel);

    const core::Clock& clock() const { return *options_.clock; }
    std::size_t size();

private:
    template <class R>
    std::expected<R, CloudBrowserSessionError> gate(const SessionOwner& owner, const std::string& handle,
                                                    const Action<R>& action, const HostResolver& resolver,
                                                    const core::CancelToken& cancel);
    SessionRegistryOptions options_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<CloudBrowserSession>> sessions_;
};

// "Target.closeTarget" (2 s), the DevTools connection, then the
// rendering-service session (5 s); every outcome ignored.
void close_session_resources(CloudBrowserSessionState& state);

// ---------------------------------------------------------------- opening and the run

// What the opening needs besides the call's own values.
struct SessionServices {
    CloudBrowserEndpoints endpoints;
    CdpConnectOptions cdp;
};

std::expected<std::pair<std::string, PageObservation>, CloudBrowserSessionError> open_cloud_browser_session(
    std::string_view url, const SessionOwner& owner, std::string_view account_id, std::string_view token,
    CloudBrowserSessionRegistry& registry, const SessionServices& services, const core::CancelToken& cancel);

struct SessionRunResult {
    std::optional<PageObservation> observation;
    std::optional<PageScreenshot> screenshot;
    std::optional<std::string> session_handle;
    bool closed = false;
};

// Runs the operations in order; the first failure ends the call. The
// handle slot holds the input's handle at the start and is written by
// "open" and "close" (so is `mirror`, the caller's cancellation guard).
std::expected<SessionRunResult, CloudBrowserSessionError> run_session_operations(
    std::vector<SessionOperation> operations, const SessionOwner& owner, std::string_view account_id,
    std::string_view token, std::optional<std::string>& handle_slot, bool& closed_flag,
    std::optional<std::string>& mirror, CloudBrowserSessionRegistry& registry, const SessionServices& services,
    const core::CancelToken& cancel);

// The text of a "type": 1 to 2000 characters, no control characters.
bool is_acceptable_type_text(std::string_view text);

}  // namespace qm::cloud_browser
