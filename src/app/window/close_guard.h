// The close guard: a close of the main window that does not hide it to the
// tray opens an attempt, which the page can acknowledge and then allow or
// veto. The attempt's timer ends it a short while after the request: a
// vetoed attempt keeps the program running, every other starts the
// shutdown, so a page that never answers cannot keep the program open.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qm::window {

enum class CloseGuardState { Idle, Requested, Acknowledged, Allowed, Rejected };

inline constexpr const char* kCloseGuardAttemptMissing = "close_guard_attempt_missing";
inline constexpr const char* kCloseGuardAttemptStale = "close_guard_attempt_stale";
// The time the page has to answer an attempt.
inline constexpr std::chrono::milliseconds kCloseGuardWindow{2000};
// Sent to the page when an attempt opens: {"attemptId": n}.
inline constexpr const char* kCloseRequestedEvent = "quillmark://close-requested";

// What the timer of an attempt decided.
enum class CloseGuardOutcome { Superseded, Shutdown, Cancelled };

class AppCloseGuard {
public:
    // `clear_quit_requested` runs whenever the page vetoes a close.
    explicit AppCloseGuard(std::function<void()> clear_quit_requested = {});

    // Opens a new attempt (numbers start at 1 and wrap past 0) and answers it.
    std::uint64_t start();
    // Forgets any open attempt (the close hid the window instead).
    void clear();
    // The page: acknowledges the open attempt and answers its number.
    std::expected<std::uint64_t, std::string> begin();
    // The page: allows or vetoes the attempt it names.
    std::expected<void, std::string> resolve(std::uint64_t attempt_id, bool allow_close);
    // The timer of `attempt_id`: ends it when it is still the open one.
    CloseGuardOutcome timeout(std::uint64_t attempt_id);

    CloseGuardState state() const;
    std::uint64_t attempt_id() const;

    // Test hook: the next attempt number is `value` + 1.
    void set_counter_for_test(std::uint64_t value);

private:
    mutable std::mutex mu_;
    std::uint64_t next_attempt_id_ = 0;
    std::uint64_t attempt_id_ = 0;
    CloseGuardState state_ = CloseGuardState::Idle;
    std::function<void()> clear_quit_requested_;
};

// The process-wide guard (its veto clears the tray's quit flag).
AppCloseGuard& app_close_guard();

struct CloseGuardHooks {
    std::chrono::milliseconds window = kCloseGuardWindow;
    std::function<void(std::uint64_t attempt_id)> notify_page;  // on the opening thread
    std::function<void()> begin_shutdown;
    std::function<void(std::string)> log;  // null: the diagnostic log
};
// Opens an attempt on `guard`, tells the page and starts its timer on a
// thread of its own; the timer logs a veto or starts the shutdown.
std::uint64_t start_app_close_guard(AppCloseGuard& guard, const CloseGuardHooks& hooks);

}  // namespace qm::window
