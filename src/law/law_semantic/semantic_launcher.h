// The launcher of the local semantic service: one process-wide object that
// starts the service from the configured folder on the configured port,
// waits until it answers ready, remembers the process as ours, notices when
// it ended, stops it on request and at shutdown, and keeps the outcome of
// the last launch for the status. A service that answers the port but was
// not started by us is used as it is and never stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "law/law_semantic/service_probes.h"

namespace qm::law_semantic {

enum class LauncherProcessKind { Idle, Starting, Running };

struct LauncherLastResult {
    enum class Kind { Stopped, Failed };
    Kind kind = Kind::Stopped;
    // Stopped: the exit text, empty after a stop by the user; Failed: the
    // start's message.
    std::string text;
    bool operator==(const LauncherLastResult&) const = default;
};

struct LauncherSnapshot {
    std::optional<LauncherLastResult> last_result;
    LauncherProcessKind process = LauncherProcessKind::Idle;
    std::uint16_t port = 0;  // unless Idle
};

class SemanticLauncher {
public:
    explicit SemanticLauncher(SemanticProcessSpawner& spawner = program_semantic_spawner()) : spawner_(&spawner) {}

    // How long a started process may take to become ready, and the pause
    // between two readiness checks.
    void set_timing(std::chrono::milliseconds start_limit, std::chrono::milliseconds poll_interval);
    std::uint64_t launch_counter() const;

private:
    friend struct LauncherAccess;
    mutable std::mutex mu_;
    SemanticProcessSpawner* spawner_;
    std::optional<LauncherLastResult> last_result_;
    LauncherProcessKind process_ = LauncherProcessKind::Idle;
    std::uint16_t port_ = 0;
    std::uint64_t launch_ = 0;  // the number of the launch while Starting
    std::unique_ptr<SemanticChildProcess> child_;
    std::uint64_t launch_counter_ = 0;
    std::chrono::milliseconds start_limit_{30'000};
    std::chrono::milliseconds poll_interval_{200};
};

// The process's one launcher, created on first use.
SemanticLauncher& semantic_launcher();

// Starts the service from the saved settings. Success also when our own
// process already runs on the configured port, or another service answers it.
std::expected<void, std::string> start_semantic_service(SemanticLauncher& launcher = semantic_launcher());

// Stops our own process (and forgets it); true when there was none. With
// `reset` the last result becomes an empty Stopped.
bool stop_own_semantic_service(bool reset, SemanticLauncher& launcher = semantic_launcher());

// "这个服务不是卷宗台启动的，请在启动它的地方停止" when nothing of ours runs.
std::expected<void, std::string> stop_semantic_service_command(SemanticLauncher& launcher = semantic_launcher());

// The state after noticing an ended process (which clears the health cache).
LauncherSnapshot launcher_snapshot(SemanticLauncher& launcher = semantic_launcher());

// "服务运行中，先停止再改<what>" while ours is starting or running.
std::expected<void, std::string> refuse_while_semantic_active(std::string_view what,
                                                              SemanticLauncher& launcher = semantic_launcher());
// "服务运行中，先停止再改地址" while ours is starting or running, unless the
// new address gives the same port.
std::expected<void, std::string> refuse_semantic_address_change(const std::optional<std::string>& address,
                                                                SemanticLauncher& launcher = semantic_launcher());

// The end of the application: our own process is stopped and
// "[lifecycle] local semantic service stopped on shutdown" logged; an
// external service is left alone. True when something was stopped.
bool stop_semantic_service_on_shutdown(SemanticLauncher& launcher = semantic_launcher());

}  // namespace qm::law_semantic
