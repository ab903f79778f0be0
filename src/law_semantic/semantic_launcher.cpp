/*
 * Tracks the local process of the semantic search service and keeps the results of its health
 * checks, both in objects shared by the whole program. A status request polls the process first;
 * if it has ended, the state is reset and the cached health checks are dropped before the snapshot
 * is returned. At shutdown a process that is still running is stopped. Launcher failures are
 * written to the log as a single line.
 */
#include "law_semantic/semantic_launcher.h"

#include <vector>

#include <fmt/format.h>

#include "base/diagnostic_log.h"
#include "core/utf8.h"

namespace qm::law_semantic {

namespace {

// Owns the real child process behind the launcher's child interface, so the state handling below
// works with any implementation of it.
class ProcessChild final : public LauncherChild {
public:
    explicit ProcessChild(core::ChildProcess child) : child_(std::move(child)) {}
    std::expected<std::optional<core::ExitStatus>, std::string> poll_exit() override { return child_.try_wait(); }
    void stop() override { child_.kill_and_reap(); }

private:
    core::ChildProcess child_;
};

}  // namespace

std::string_view semantic_state_kind_name(SemanticStateKind kind) {
    switch (kind) {
        case SemanticStateKind::Stopped: return "stopped";
        case SemanticStateKind::Failed: return "failed";
        case SemanticStateKind::Unavailable: return "unavailable";
    }
    return "unavailable";
}

std::unique_ptr<LauncherChild> launcher_child_of(core::ChildProcess child) {
    return std::make_unique<ProcessChild>(std::move(child));
}

SemanticLauncherCell& semantic_launcher_state() {
    // Created on first use and never deleted, so it stays usable while other static objects are
    // being destroyed. Its destructor therefore never runs, and the child has to be stopped
    // explicitly at shutdown.
    static auto* cell = new SemanticLauncherCell();
    return *cell;
}

void SemanticHealthCheckCache::put(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    entries_[std::move(key)] = std::move(value);
}

// Returns a copy, so the value stays valid after the lock is released, even if the entry is then
// replaced or cleared.
std::optional<std::string> SemanticHealthCheckCache::get(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t SemanticHealthCheckCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void SemanticHealthCheckCache::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

SemanticHealthCheckCache& semantic_health_check_cache() {
    static auto* cache = new SemanticHealthCheckCache();
    return *cache;
}

std::string service_exit_description(const core::ExitStatus& status) {
    // The code is printed as a signed 32-bit number, so the bits 0xFFFFFFFF read as -1. A status
    // without a code is described as ended by the system.
    if (status.code) return fmt::format("退出码 {}", static_cast<std::int32_t>(*status.code));
    return "被系统终止";
}

// Joins the non-blank lines, each trimmed, into one: "a\r\n\n b" becomes "a | b". Text that is
// empty or all blank gives an empty string.
std::string launcher_log_safe_text(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // `start` may equal the size after a final newline. `substr` accepts that position and gives
    // an empty line, which is dropped.
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (!line.empty()) lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

// Returns true only on the call that finds the process ended, since the reset below makes later
// calls return early. The caller must hold the launcher's lock and has to drop what depends on the
// process.
bool poll_launcher_child(SemanticLauncherState& state) {
    if (state.process != SemanticProcessKind::Running || !state.child) return false;
    auto polled = state.child->poll_exit();
    // A failed query says nothing about the process, so the state stays as it is and the next poll
    // tries again.
    if (!polled) {
        base::append_diagnostic_log_line("[law-semantic-launcher] 查询服务进程状态失败：" + polled.error());
        return false;
    }
    if (!polled->has_value()) return false;
    const std::string description = service_exit_description(**polled);
    base::append_diagnostic_log_line("[law-semantic-launcher] 服务进程已退出 " + description);
    state.child.reset();
    state.process = SemanticProcessKind::None;
    state.port = 0;
    state.kind = SemanticStateKind::Stopped;
    state.message = description;
    return true;
}

SemanticStatusSnapshot law_semantic_status_snapshot(SemanticLauncherCell& cell, SemanticHealthCheckCache& cache) {
    SemanticStatusSnapshot snapshot;
    bool exited = false;
    {
        auto state = cell.lock_ignoring_poison();
        // Polled before the fields are copied, so the snapshot already shows a process that has
        // just ended as stopped.
        exited = poll_launcher_child(*state);
        snapshot.kind = state->kind;
        // The message is left out for the unavailable state, so the snapshot's own stays at its
        // default.
        if (state->kind != SemanticStateKind::Unavailable) snapshot.message = state->message;
        snapshot.process = state->process;
        snapshot.port = state->process == SemanticProcessKind::None ? 0 : state->port;
    }
    // Its own lock; never taken while the launcher's is held.
    if (exited) cache.clear();
    return snapshot;
}

bool stop_semantic_service_on_shutdown(SemanticLauncherCell& cell) {
    {
        auto state = cell.lock_ignoring_poison();
        if (state->process != SemanticProcessKind::Running || !state->child) return false;
        // A process that has already ended by itself is not stopped here.
        auto polled = state->child->poll_exit();
        // If the poll itself fails, the code goes on to stop the child, because it may still be
        // running.
        if (polled && polled->has_value()) return false;
        // Done under the lock, so no other holder of the lock can poll or replace the child
        // meanwhile.
        state->child->stop();
    }
    base::append_diagnostic_log_line("[lifecycle] local semantic service stopped on shutdown");
    return true;
}

void log_launcher_failure_text(std::string_view label, std::string_view failure) {
    base::append_diagnostic_log_line("[law-semantic-launcher] " + std::string(label) + "失败：" +
                                     launcher_log_safe_text(failure));
}

}  // namespace qm::law_semantic
