// The one in-process owner of everything device sync keeps alive between
// commands: the LAN listener with its mDNS announcement, accept loop and
// periodic sync task; the single-instance lock that keeps a second copy of
// the program off the same data folder; the admission of background work
// that a stop waits for; and the locks that order the commands against each
// other, against forget and against the program's shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/paths.h"
#include "channels/lan/connection_slots.h"
#include "channels/lan/mdns.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration {

inline constexpr std::string_view kServiceType = "_qm-self-v2._tcp";
inline constexpr std::string_view kInstanceLockFile = "device-sync-v2.lock";

// What the runtime works on; composed once at setup.
struct DeviceSyncContext {
    db::V5Database database;
    std::shared_ptr<credentials::CredentialBroker> broker;
    base::V5Paths paths;
    std::string installation_id;
    std::shared_ptr<lan::MdnsBackend> mdns;
    std::chrono::seconds base_interval{60};
    std::chrono::seconds max_interval{900};
    // The source address an accepted connection is judged by, given the
    // address and port it came from; unset: the address itself. Tests,
    // which can only connect from loopback, stand LAN addresses in for it.
    std::function<std::string(const std::string& address, std::uint16_t port)> source_address{};
};

// Connections served at once: in all, and from one address.
inline constexpr int kMaxInboundConnections = 32;
inline constexpr unsigned kMaxInboundConnectionsPerAddress = 8;

struct DiscoveredDevicePeer {
    std::string group_id;
    std::string device_id;
    std::string device_name;
    std::string address;
    std::uint16_t port = 0;
    bool pairing_open = false;
};

// Admission of background work and waiting for it to drain.
class WorkTracker;
class WorkGuard {
public:
    WorkGuard() = default;
    WorkGuard(WorkGuard&& o) noexcept : tracker_(std::move(o.tracker_)), generation_(o.generation_) {}
    WorkGuard& operator=(WorkGuard&&) = delete;
    WorkGuard(const WorkGuard&) = delete;
    ~WorkGuard();
    std::uint64_t generation() const { return generation_; }
    explicit operator bool() const { return tracker_ != nullptr; }

private:
    friend class WorkTracker;
    WorkGuard(std::shared_ptr<WorkTracker> t, std::uint64_t g) : tracker_(std::move(t)), generation_(g) {}
    std::shared_ptr<WorkTracker> tracker_;
    std::uint64_t generation_ = 0;
};

class WorkTracker : public std::enable_shared_from_this<WorkTracker> {
public:
    bool open_work_generation(std::uint64_t generation);
    std::optional<WorkGuard> try_admit_work();
    WorkGuard clone_work_guard(const WorkGuard& guard);
    void stop_admitting_work();
    // True when the count reached 0 before the limit.
    bool wait_for_work_idle(std::chrono::milliseconds limit);
    std::uint64_t in_flight() const;

private:
    friend class WorkGuard;
    void release();
    mutable std::mutex mu_;
    std::condition_variable idle_;
    std::optional<std::uint64_t> accepting_generation_;
    std::uint64_t generation_ = 0;
    std::uint64_t in_flight_ = 0;
};

struct InboundLimits {
    std::mutex mu;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> by_address;
};
// At most 20 requests per address in any 60 s; a refusal is not recorded.
bool check_inbound_rate(InboundLimits& limits, const std::string& address,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The wait before the next periodic round: back to the base after a
// success, doubled up to the ceiling after a failure.
std::chrono::seconds next_sync_interval(std::chrono::seconds current, bool succeeded, std::chrono::seconds base,
                                        std::chrono::seconds ceiling);

// The sealed requests taken recently, by their nonce, so that none is taken
// twice; a request sealed more than the window away from now is refused,
// which bounds what has to be remembered.
inline constexpr auto kRequestFreshness = std::chrono::minutes(5);
struct SeenRequests {
    std::mutex mu;
    std::map<std::string, std::chrono::system_clock::time_point> until;
};
// True, and the nonce remembered, for a request sealed within the window
// whose nonce was not taken before.
bool admit_fresh_request(SeenRequests& seen, const std::string& nonce, std::chrono::system_clock::time_point sent_at,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class RunningListener;
enum class StopState { Running, Stopping, Closed };

class DeviceSyncRuntime : public std::enable_shared_from_this<DeviceSyncRuntime> {
public:
    explicit DeviceSyncRuntime(DeviceSyncContext context);
    ~DeviceSyncRuntime();
    DeviceSyncRuntime(const DeviceSyncRuntime&) = delete;
    DeviceSyncRuntime& operator=(const DeviceSyncRuntime&) = delete;

    const DeviceSyncContext& context() const { return context_; }

    // Command preparation. The guards are kept for the whole command.
    struct OperationGuards {
        std::shared_lock<std::shared_mutex> gate;
        std::unique_lock<std::mutex> group_change;
        bool newly_locked = false;
    };
    std::expected<OperationGuards, std::string> enter_device_sync_runtime();
    std::expected<OperationGuards, std::string> acquire_device_sync_runtime();
    // The gate alone, for a command that only looks at the LAN: it neither
    // needs nor takes the single-instance lock.
    std::expected<OperationGuards, std::string> begin_runtime_operation();

    // The single-instance lock on the data folder: whether newly taken.
    std::expected<bool, std::string> acquire_instance_lock();
    void release_instance_lock();
    bool holds_instance_lock() const;

    // Starts a listener when none runs or the running one's accept loop died.
    std::expected<void, std::string> ensure_listener_running();
    // Always stops the running listener and starts a new one.
    std::expected<void, std::string> start_device_sync_runtime();

    // The first manual join ticket of the running listener.
    std::optional<std::string> first_manual_join_ticket();
    // The port the running listener is bound to (0: none).
    std::uint16_t listener_port();
    // Brings the announcement's pairing flag in line with the open pairing
    // windows (a window used or run out closes it); the port stays. Skipped
    // while the listener is being started or stopped.
    void refresh_pairing_announcement();

    std::uint64_t pairing_refresh_version() const { return pairing_refresh_version_.load(); }
    std::expected<void, std::string> commit_pairing_refresh(std::uint64_t expected_version);

    std::shared_ptr<WorkTracker> work() const { return work_; }
    std::mutex& sync_round_lock() { return sync_round_lock_; }
    InboundLimits& inbound_limits() { return inbound_limits_; }
    lan::ConnectionSlots& connection_slots() { return connection_slots_; }
    SeenRequests& seen_requests() { return seen_requests_; }

    // Device-sync peers announced on the LAN, first answer of each device.
    std::expected<std::vector<DiscoveredDevicePeer>, std::string> browse_device_sync_peers(
        std::chrono::milliseconds duration);

    // Runs once after setup: takes the instance lock and, with an active
    // group, starts the listener. A second call is refused.
    void install_restore_task();
    // Waits until the start-up restore has ended (forget and the shutdown
    // wait for it too).
    void join_restore_task();
    // The shutdown category: no command runs afterwards.
    std::expected<void, std::string> shutdown(std::chrono::milliseconds limit);

    // The forget command: the group is torn down while the runtime is held.
    std::expected<std::string, std::string> forget();

    // Stopping text of the current state, none while running.
    std::optional<std::string> stop_state_error();

private:
    std::expected<void, std::string> check_runtime_open();
    std::expected<std::shared_lock<std::shared_mutex>, std::string> enter_operation_gate();
    void release_instance_lock_if_closed(bool newly_taken);
    std::expected<void, std::string> start_listener_locked();
    std::expected<void, std::string> stop_listener_locked(std::chrono::milliseconds limit);
    void run_restore();

    DeviceSyncContext context_;
    std::mutex lifecycle_lock_;
    std::shared_mutex operation_gate_;
    std::mutex group_change_lock_;
    std::mutex sync_round_lock_;
    std::mutex listener_mu_;  // guards the fields below it
    StopState stop_state_ = StopState::Running;
    std::unique_ptr<RunningListener> running_;
    std::uint64_t generation_ = 0;
    // The port of the last listener: a listener started again (a pairing
    // window opened) takes it back, so peers that know it still reach it.
    std::uint16_t last_port_ = 0;
    InboundLimits inbound_limits_;
    lan::ConnectionSlots connection_slots_{kMaxInboundConnections, kMaxInboundConnectionsPerAddress};
    SeenRequests seen_requests_;
    std::shared_ptr<WorkTracker> work_;
    std::atomic<std::uint64_t> pairing_refresh_version_{0};
    mutable std::mutex instance_mu_;
    std::optional<std::pair<std::filesystem::path, int>> instance_lock_;
    std::mutex restore_mu_;
    std::optional<std::thread> restore_task_;
    std::atomic<bool> enabled_{true};
};

}  // namespace qm::collaboration
