// Cancellation tokens. Every blocking wait in the program takes one, so that a
// dropped or timed-out piece of work stops at whichever wait it is in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::core {

enum class WaitResult { Ready, Cancelled, TimedOut };

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a token; unregisters it on destruction.
// When the callback is running on another thread at that moment, the
// destructor waits for it to finish, so whatever it captured stays valid.
class CancelRegistration {
 public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept;
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration();

    // Unregisters now (waiting for a running callback, as the destructor).
    void reset();
    // Unregisters unless the callback is running on another thread right
    // now; returns false in that case and stays registered.
    bool try_reset();
    bool active() const { return state_ != nullptr; }

 private:
    friend class CancelToken;
    CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
};

// A cheap, copyable handle to shared cancellation state.
class CancelToken {
 public:
    CancelToken();                   // a fresh, uncancelled token
    static CancelToken never();      // never cancelled (shared static state)

    // Idempotent; callbacks run once, on this thread, outside the token's
    // lock. Waiters' callbacks take the waiters' mutexes, so do not cancel
    // while holding a mutex that someone waits on with this token.
    void cancel() const;
    bool is_cancelled() const;
    bool can_be_cancelled() const;   // false for never()

    // Runs `fn` when the token is cancelled, or at once (on this thread) if
    // it already is.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;
    // Registers `fn` only while the token is not cancelled: nullopt when it
    // already is (and `fn` is not run). For callers holding a lock that `fn`
    // takes.
    [[nodiscard]] std::optional<CancelRegistration> on_cancel_if_live(std::function<void()> fn) const;

    // A token cancelled when this one is, or by itself.
    CancelToken child() const;

    // Waits on `cv` (with `lk` held on entry and on return) until `pred()`
    // holds, the token is cancelled, or `deadline` passes. A satisfied
    // predicate wins over cancellation and timeout.
    template <class Pred>
    WaitResult wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          std::chrono::steady_clock::time_point deadline, Pred pred) const;
    template <class Pred>
    WaitResult wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
        return wait_until(lk, cv, std::chrono::steady_clock::time_point::max(), std::move(pred));
    }
    template <class Rep, class Period, class Pred>
    WaitResult wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        std::chrono::duration<Rep, Period> timeout, Pred pred) const {
        return wait_until(lk, cv, deadline_after(timeout), std::move(pred));
    }

    // now + d, saturating at time_point::max() (so "forever" stays forever).
    template <class Rep, class Period>
    static std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        if (d <= duration<Rep, Period>::zero()) return now;
        const auto limit = duration_cast<duration<double>>(steady_clock::time_point::max() - now);
        if (duration_cast<duration<double>>(d) >= limit) return steady_clock::time_point::max();
        return now + duration_cast<steady_clock::duration>(d);
    }

    bool same_state(const CancelToken& other) const { return state_ == other.state_; }

 private:
    explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::CancelState> state_;
};

// The stop of the background workers at the end of the process: cancelled
// once the shutdown categories have run, after the databases refuse new
// connections and before they are checkpointed and closed. A long-running
// worker takes a child of it (or registers its stop on it), so that nothing
// is still writing when the files close.
CancelToken process_shutdown_token();

// Sleeps for `d` unless cancelled first; false when cancelled.
bool sleep_for(std::chrono::milliseconds d, const CancelToken& t);
bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& t);

template <class Pred>
WaitResult CancelToken::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                   std::chrono::steady_clock::time_point deadline, Pred pred) const {
    if (pred()) return WaitResult::Ready;
    // The callback takes the waiter's mutex before notifying: it can then only
    // run while we are inside cv.wait (or before our check below), so a cancel
    // between the check and the wait is never lost.
    std::mutex* m = lk.mutex();
    auto reg = on_cancel_if_live([m, &cv] {
        std::lock_guard<std::mutex> g(*m);
        cv.notify_all();
    });
    if (!reg) return WaitResult::Cancelled;

    WaitResult result;
    for (;;) {
        if (pred()) { result = WaitResult::Ready; break; }
        if (is_cancelled()) { result = WaitResult::Cancelled; break; }
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            cv.wait(lk);
        } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
            result = pred() ? WaitResult::Ready : WaitResult::TimedOut;
            break;
        }
    }
    if (!reg->try_reset()) {
        // The callback is running and blocked on our mutex: let it finish, then
        // judge again, since the guarded state may have moved meanwhile.
        lk.unlock();
        reg->reset();
        lk.lock();
        result = pred() ? WaitResult::Ready : WaitResult::Cancelled;
    }
    return result;
}

}  // namespace qm::core
