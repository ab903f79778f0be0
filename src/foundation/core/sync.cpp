/*
 * Implements the blocking waits of WakeSignal, Semaphore and FifoMutex on top of
 * CancelToken::wait_until, which takes the held lock, a condition variable, a deadline and a
 * predicate. State changes happen under the object's mutex, so a waiter cannot miss one between
 * its check and its sleep. In the semaphore the thread that frees permits assigns them to the
 * queued waiters itself, which keeps arrival order. FifoMutex is a semaphore with one permit.
 */
#include "foundation/core/sync.h"

namespace qm::core {

std::string_view wait_error_text(WaitError e) {
    switch (e) {
        case WaitError::Cancelled: return "cancelled";
        case WaitError::TimedOut: return "timed out";
        case WaitError::Closed: return "closed";
    }
    return "closed";
}

// --- WakeSignal -------------------------------------------------------------

void WakeSignal::notify() {
    std::lock_guard<std::mutex> g(mu_);
    notified_ = true;
    // Every waiter is woken, but the first to get the lock clears the flag and the others go on
    // waiting.
    cv_.notify_all();
}

bool WakeSignal::take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(notified_, false);
}

WakeResult WakeSignal::wait_for(std::chrono::milliseconds timeout, const CancelToken& token) {
    return wait_until(CancelToken::deadline_after(timeout), token);
}

WakeResult WakeSignal::wait_until(Deadline deadline, const CancelToken& token) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto r = token.wait_until(lk, cv_, deadline, [&] { return notified_; });
    if (r == WaitResult::Ready) {
        notified_ = false;
        return WakeResult::Notified;
    }
    return r == WaitResult::Cancelled ? WakeResult::Cancelled : WakeResult::TimedOut;
}

// --- Semaphore --------------------------------------------------------------

void Semaphore::grant_locked() {
    // Stops at the first waiter that does not fit: with 3 free and needs of 5 and 1 queued,
    // neither is served.
    while (!queue_.empty() && queue_.front()->need <= available_) {
        Waiter* w = queue_.front();
        queue_.pop_front();
        available_ -= w->need;
        // The permits are already deducted when the waiter wakes, so no other thread can take them
        // in between. The Waiter lives on the stack of its thread, which cannot return before mu_
        // is released.
        w->granted = true;
        w->cv.notify_one();
    }
}

std::expected<Semaphore::Permit, WaitError> Semaphore::acquire_many(std::size_t n, const CancelToken& token,
                                                                     Deadline deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (closed_) return std::unexpected(WaitError::Closed);
    // A non-empty queue sends even a small request to the back, or it would overtake those
    // waiting.
    if (queue_.empty() && available_ >= n) {
        available_ -= n;
        return Permit(this, n);
    }
    // Checked after the fast path, so free permits are handed out even on a cancelled token.
    if (token.is_cancelled()) return std::unexpected(WaitError::Cancelled);
    Waiter w(n);
    queue_.push_back(&w);
    // List iterators stay valid while other waiters come and go, so this one can be erased later.
    const auto it = std::prev(queue_.end());
    const auto r = token.wait_until(lk, w.cv, deadline, [&] { return w.granted || closed_; });
    // A granted waiter was already taken off the queue by grant_locked(), so the erase below must
    // not be reached.
    if (w.granted) return Permit(this, n);  // granted wins over a late cancel or close
    // Still queued: leave, and let those behind us go if they now fit.
    queue_.erase(it);
    // With 2 free, a head that needed 5 may have held back a request for 1, which can now go.
    grant_locked();
    if (r == WaitResult::Cancelled) return std::unexpected(WaitError::Cancelled);
    if (r == WaitResult::TimedOut) return std::unexpected(WaitError::TimedOut);
    return std::unexpected(WaitError::Closed);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_ || !queue_.empty() || available_ < n) return std::nullopt;
    available_ -= n;
    return Permit(this, n);
}

void Semaphore::release(std::size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> g(mu_);
    available_ += n;
    grant_locked();
}

void Semaphore::close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    // The queue is left as it is; each waiter removes its own entry when it wakes.
    for (Waiter* w : queue_) w->cv.notify_one();
}

std::size_t Semaphore::available() const {
    std::lock_guard<std::mutex> g(mu_);
    // Only a snapshot, which may be outdated once the lock is released.
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard<std::mutex> g(mu_);
    return queue_.size();
}

// --- FifoMutex --------------------------------------------------------------

std::expected<FifoMutex::Guard, WaitError> FifoMutex::lock(const CancelToken& token, Deadline deadline) {
    auto p = sem_.acquire(token, deadline);
    if (!p) return std::unexpected(p.error());
    // The guard takes over the permit, so destroying or unlocking it lets the next waiter in.
    return Guard(std::move(*p));
}

std::optional<FifoMutex::Guard> FifoMutex::try_lock() {
    auto p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return Guard(std::move(*p));
}

}  // namespace qm::core
