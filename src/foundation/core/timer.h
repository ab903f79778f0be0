// One thread that runs short callbacks at their due time, for work that
// must happen later (the end of a session's life, a time limit running
// out) without a pool thread asleep until then. Callbacks run on the timer
// thread and must be short: longer work is handed to the worker pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qm::core {

class TimerQueue {
public:
    // The process-wide queue; never destroyed.
    static TimerQueue& shared();
    // Runs `fn` once `delay` has passed; the id cancels it.
    std::uint64_t schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
    // False when the callback already ran or was cancelled; a callback that
    // is running at that moment finishes first.
    bool cancel(std::uint64_t id);

private:
    TimerQueue();
    struct State;
    State* state_;
};

// Cancels `cancel` when `delay` passes, until it is dropped.
class ScopedTimer {
public:
    ScopedTimer() = default;
    ScopedTimer(std::chrono::steady_clock::duration delay, std::function<void()> fn)
        : id_(TimerQueue::shared().schedule_after(delay, std::move(fn))) {}
    ScopedTimer(ScopedTimer&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    ScopedTimer& operator=(ScopedTimer&& o) noexcept {
        if (this != &o) {
            reset();
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    ~ScopedTimer() { reset(); }
    void reset() {
        if (id_) TimerQueue::shared().cancel(id_);
        id_ = 0;
    }

private:
    std::uint64_t id_ = 0;
};

}  // namespace qm::core
