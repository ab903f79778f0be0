// The launcher state of the local semantic law search service, as far as
// the shell reads it: a status snapshot that first notices a service
// process that has exited, the log line of a failed launcher operation, and
// the service's health-check cache. Starting and stopping the service
// belong to the knowledge-base subsystem, which owns these records.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "core/sync.h"

namespace qm::law_semantic {

enum class SemanticStateKind { Stopped, Failed, Unavailable };
enum class SemanticProcessKind { None, Starting, Running };

// "stopped", "failed", "unavailable".
std::string_view semantic_state_kind_name(SemanticStateKind kind);

// The service process the launcher started, asked without waiting.
class LauncherChild {
public:
    virtual ~LauncherChild() = default;
    // None while it runs; its exit once it has ended; a text when the
    // question itself failed.
    virtual std::expected<std::optional<core::ExitStatus>, std::string> poll_exit() = 0;
    // Ends the process and reaps it; returns once it is gone.
    virtual void stop() = 0;
};

// A LauncherChild over a child process of ours.
std::unique_ptr<LauncherChild> launcher_child_of(core::ChildProcess child);

struct SemanticLauncherState {
    SemanticStateKind kind = SemanticStateKind::Unavailable;
    std::string message;  // for Stopped and Failed
    SemanticProcessKind process = SemanticProcessKind::None;
    std::unique_ptr<LauncherChild> child;  // set while Running
    std::uint16_t port = 0;               // while Starting or Running
};

using SemanticLauncherCell = core::PoisonableMutex<SemanticLauncherState>;

// The process's one launcher state.
SemanticLauncherCell& semantic_launcher_state();

struct SemanticStatusSnapshot {
    SemanticStateKind kind = SemanticStateKind::Unavailable;
    std::optional<std::string> message;
    SemanticProcessKind process = SemanticProcessKind::None;
    std::uint16_t port = 0;
};

// The checks the semantic service answered, by key; cleared whenever the
// service changes.
class SemanticHealthCheckCache {
public:
    void put(std::string key, std::string value);
    std::optional<std::string> get(std::string_view key) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string, std::less<>> entries_;
};
SemanticHealthCheckCache& semantic_health_check_cache();

// "退出码 N", or "被系统终止" when the process gave no exit code.
std::string service_exit_description(const core::ExitStatus& status);
// Lines (LF, optionally after CR) trimmed, empty ones dropped, joined by " | ".
std::string launcher_log_safe_text(std::string_view text);

// Under the launcher's lock (a broken lock is still used): notices an exited
// service process, logs it, forgets it and turns the state into "stopped"
// with the exit description. True when the process had exited.
bool poll_launcher_child(SemanticLauncherState& state);

// A copy of the state after poll_launcher_child; the health-check cache is
// cleared after the lock is released when the process had exited.
SemanticStatusSnapshot law_semantic_status_snapshot(SemanticLauncherCell& cell,
                                                    SemanticHealthCheckCache& cache = semantic_health_check_cache());

// The end of the application: when the launcher's service process still
// runs, it is stopped and "[lifecycle] local semantic service stopped on
// shutdown" is logged; otherwise nothing happens. The launcher's recorded
// state is left as it is (the process ends right after). Never fails. True
// when a process was stopped.
bool stop_semantic_service_on_shutdown(SemanticLauncherCell& cell = semantic_launcher_state());

// Passes `result` through; a failure first writes
// "[law-semantic-launcher] " + label + "失败：" + its log-safe text.
void log_launcher_failure_text(std::string_view label, std::string_view failure);
template <class T>
std::expected<T, std::string> log_launcher_failure(std::string_view label, std::expected<T, std::string> result) {
    if (!result) log_launcher_failure_text(label, result.error());
    return result;
}

}  // namespace qm::law_semantic
