/*
 * Holds one close attempt at a time, as a number and a state behind one mutex, and decides what
 * its timer does at the end. start() opens an attempt, begin() and resolve() move its state as the
 * page answers, and timeout() reads that state once and returns it to Idle.
 * start_app_close_guard() ties these together: it opens the attempt, tells the page, then lets a
 * detached thread sleep before asking timeout() for the outcome.
 */
#include "app/window/close_guard.h"

#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "app/window/window.h"

namespace qm::window {

AppCloseGuard::AppCloseGuard(std::function<void()> clear_quit_requested)
    : clear_quit_requested_(std::move(clear_quit_requested)) {}

std::uint64_t AppCloseGuard::start() {
    std::lock_guard lock(mu_);
    ++next_attempt_id_;
    // The largest number overflows to 0, which is skipped, so 0 keeps meaning that no attempt was
    // opened yet.
    if (next_attempt_id_ == 0) next_attempt_id_ = 1;
    attempt_id_ = next_attempt_id_;
    state_ = CloseGuardState::Requested;
    return attempt_id_;
}

void AppCloseGuard::clear() {
    std::lock_guard lock(mu_);
    state_ = CloseGuardState::Idle;
}

std::expected<std::uint64_t, std::string> AppCloseGuard::begin() {
    std::lock_guard lock(mu_);
    if (state_ == CloseGuardState::Idle) return std::unexpected(std::string(kCloseGuardAttemptMissing));
    // A veto is final for its attempt: an acknowledgement after it must not move the state on, or
    // the timer would shut down.
    if (state_ != CloseGuardState::Rejected) state_ = CloseGuardState::Acknowledged;
    return attempt_id_;
}

std::expected<void, std::string> AppCloseGuard::resolve(std::uint64_t attempt_id, bool allow_close) {
    // Outlives the locked block because the callback runs after the unlock: the mutex is not
    // recursive, so a callback that used the guard would otherwise deadlock.
    bool stale = false;
    {
        std::lock_guard lock(mu_);
        stale = state_ == CloseGuardState::Idle || attempt_id != attempt_id_;
        if (!stale) {
            if (!allow_close) {
                state_ = CloseGuardState::Rejected;
            } else if (state_ != CloseGuardState::Rejected) {
                state_ = CloseGuardState::Allowed;
            }
        }
    }
    // A veto, even of an old attempt, ends the tray's quit: the next close
    // hides to the tray again.
    if (!allow_close && clear_quit_requested_) clear_quit_requested_();
    if (stale) return std::unexpected(std::string(kCloseGuardAttemptStale));
    return {};
}

CloseGuardOutcome AppCloseGuard::timeout(std::uint64_t attempt_id) {
    std::lock_guard lock(mu_);
    if (state_ == CloseGuardState::Idle || attempt_id_ != attempt_id) return CloseGuardOutcome::Superseded;
    // Taken before the reset, which would hide a veto. Requested, Acknowledged and Allowed all
    // give Shutdown.
    const CloseGuardState was = state_;
    state_ = CloseGuardState::Idle;
    return was == CloseGuardState::Rejected ? CloseGuardOutcome::Cancelled : CloseGuardOutcome::Shutdown;
}

CloseGuardState AppCloseGuard::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::uint64_t AppCloseGuard::attempt_id() const {
    std::lock_guard lock(mu_);
    return attempt_id_;
}

void AppCloseGuard::set_counter_for_test(std::uint64_t value) {
    std::lock_guard lock(mu_);
    next_attempt_id_ = value;
}

AppCloseGuard& app_close_guard() {
    // Never deleted, so a timer still sleeping at exit keeps a valid reference.
    static auto* guard = new AppCloseGuard([] { set_quit_requested(false); });
    return *guard;
}

std::uint64_t start_app_close_guard(AppCloseGuard& guard, const CloseGuardHooks& hooks) {
    const std::uint64_t id = guard.start();
    if (hooks.notify_page) hooks.notify_page(id);
    // The hooks are copied because the thread outlives this call; the guard is only referenced, so
    // it must outlive the timer.
    auto timer = [&guard, hooks, id] {
        std::this_thread::sleep_for(hooks.window);
        switch (guard.timeout(id)) {
            case CloseGuardOutcome::Superseded:
                return;
            case CloseGuardOutcome::Cancelled: {
                std::string line = "[lifecycle] close guard status=rejected shutdown=cancelled";
                if (hooks.log) {
                    hooks.log(std::move(line));
                } else {
                    base::append_diagnostic_log_line(std::move(line));
                }
                return;
            }
            case CloseGuardOutcome::Shutdown:
                if (hooks.begin_shutdown) hooks.begin_shutdown();
                return;
        }
    };
    try {
        std::thread(timer).detach();
    } catch (...) {
        // No timer thread: the close must not be lost, so it goes on now.
        if (hooks.begin_shutdown) hooks.begin_shutdown();
    }
    return id;
}

}  // namespace qm::window
