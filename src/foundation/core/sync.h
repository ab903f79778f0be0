// Blocking synchronisation primitives for pool tasks and background workers.
// Every wait takes a cancellation token and a deadline; a satisfied wait wins
// over a cancel or deadline that arrives at the same moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/core/cancel.h"

namespace qm::core {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Why a wait ended without its value.
enum class WaitError { Cancelled, TimedOut, Closed };
std::string_view wait_error_text(WaitError e);  // "cancelled", "timed out", "closed"

// ---------------------------------------------------------------------------
// A remembered notification: notify() before anyone waits is not lost; the
// next wait returns at once and consumes it. Several notifications before a
// wait count as one. Background workers wait on it with their period as the
// timeout.
enum class WakeResult { Notified, TimedOut, Cancelled };

class WakeSignal {
 public:
    void notify();
    WakeResult wait_for(std::chrono::milliseconds timeout, const CancelToken& token);
    WakeResult wait_until(Deadline deadline, const CancelToken& token);
    // Consumes a pending notification without waiting; true when there was one.
    bool take();

 private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool notified_ = false;
};

// ---------------------------------------------------------------------------
// A value set once. Waiters get a copy (`wait`) or move it out (`take`);
// close() without a value wakes waiters with Closed (the producer gave up).
template <class T>
class OneShot {
 public:
    // False when a value was already set or the cell is closed.
    bool set(T value) {
        std::lock_guard<std::mutex> g(mu_);
        if (value_ || closed_) return false;
        value_.emplace(std::move(value));
        cv_.notify_all();
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard<std::mutex> g(mu_);
        return value_.has_value();
    }
    std::optional<T> try_get() const {
        std::lock_guard<std::mutex> g(mu_);
        return value_;
    }
    std::expected<T, WaitError> wait(const CancelToken& token, Deadline deadline = kNoDeadline) const {
        std::unique_lock<std::mutex> lk(mu_);
        auto r = wait_locked(lk, token, deadline);
        if (!r) return std::unexpected(r.error());
        return *value_;
    }
    // Moves the value out: for move-only values and single consumers. A
    // second take reports Closed.
    std::expected<T, WaitError> take(const CancelToken& token, Deadline deadline = kNoDeadline) {
        std::unique_lock<std::mutex> lk(mu_);
        auto r = wait_locked(lk, token, deadline);
        if (!r) return std::unexpected(r.error());
        T out = std::move(*value_);
        value_.reset();
        closed_ = true;
        return out;
    }

 private:
    std::expected<void, WaitError> wait_locked(std::unique_lock<std::mutex>& lk, const CancelToken& token,
                                               Deadline deadline) const {
        const auto r = token.wait_until(lk, cv_, deadline, [&] { return value_.has_value() || closed_; });
        if (r == WaitResult::Cancelled) return std::unexpected(WaitError::Cancelled);
        if (r == WaitResult::TimedOut) return std::unexpected(WaitError::TimedOut);
        if (!value_) return std::unexpected(WaitError::Closed);
        return {};
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<T> value_;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------
// The latest value with a version that grows by one per change. Readers wait
// for a version newer than the one they saw.
template <class T>
class WatchCell {
 public:
    struct Snapshot {
        T value;
        std::uint64_t version;
    };

    explicit WatchCell(T initial = T{}) : value_(std::move(initial)) {}

    std::uint64_t set(T value) {
        std::lock_guard<std::mutex> g(mu_);
        value_ = std::move(value);
        cv_.notify_all();
        return ++version_;
    }
    // Changes the value in place under the lock; notifies only when `fn`
    // returns true (changed).
    template <class F>
    bool modify(F&& fn) {
        std::lock_guard<std::mutex> g(mu_);
        if (!fn(value_)) return false;
        ++version_;
        cv_.notify_all();
        return true;
    }
    Snapshot get() const {
        std::lock_guard<std::mutex> g(mu_);
        return Snapshot{value_, version_};
    }
    std::uint64_t version() const {
        std::lock_guard<std::mutex> g(mu_);
        return version_;
    }
    // The producer is gone: waiters that have seen the latest version get
    // Closed; a newer version is still handed out first.
    void close() {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    std::expected<Snapshot, WaitError> wait_changed(std::uint64_t seen_version, const CancelToken& token,
                                                    Deadline deadline = kNoDeadline) const {
        std::unique_lock<std::mutex> lk(mu_);
        const auto r =
            token.wait_until(lk, cv_, deadline, [&] { return version_ != seen_version || closed_; });
        if (r == WaitResult::Cancelled) return std::unexpected(WaitError::Cancelled);
        if (r == WaitResult::TimedOut) return std::unexpected(WaitError::TimedOut);
        if (version_ == seen_version) return std::unexpected(WaitError::Closed);
        return Snapshot{value_, version_};
    }
    // Waits until `pred(value)` holds (checked at once, then on each change).
    template <class P>
    std::expected<Snapshot, WaitError> wait_for_value(P pred, const CancelToken& token,
                                                      Deadline deadline = kNoDeadline) const {
        std::unique_lock<std::mutex> lk(mu_);
        const auto r = token.wait_until(lk, cv_, deadline, [&] { return pred(value_) || closed_; });
        if (r == WaitResult::Cancelled) return std::unexpected(WaitError::Cancelled);
        if (r == WaitResult::TimedOut) return std::unexpected(WaitError::TimedOut);
        if (!pred(value_)) return std::unexpected(WaitError::Closed);
        return Snapshot{value_, version_};
    }

 private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    T value_;
    std::uint64_t version_ = 0;
    bool closed_ = false;
};

// ---------------------------------------------------------------------------
// A counting semaphore that serves waiters strictly in arrival order: a large
// request at the head is not overtaken by smaller ones behind it.
class Semaphore {
 public:
    class Permit {
     public:
        Permit() = default;
        Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)), count_(std::exchange(o.count_, 0)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                sem_ = std::exchange(o.sem_, nullptr);
                count_ = std::exchange(o.count_, 0);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }

        void release() {
            if (sem_ != nullptr) std::exchange(sem_, nullptr)->release(std::exchange(count_, 0));
        }
        // Keeps the permits taken for good.
        void forget() {
            sem_ = nullptr;
            count_ = 0;
        }
        std::size_t count() const { return count_; }
        bool held() const { return sem_ != nullptr; }

     private:
        friend class Semaphore;
        Permit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
        Semaphore* sem_ = nullptr;
        std::size_t count_ = 0;
    };

    explicit Semaphore(std::size_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    std::expected<Permit, WaitError> acquire(const CancelToken& token, Deadline deadline = kNoDeadline) {
        return acquire_many(1, token, deadline);
    }
    std::expected<Permit, WaitError> acquire_many(std::size_t n, const CancelToken& token,
                                                  Deadline deadline = kNoDeadline);
    std::optional<Permit> try_acquire(std::size_t n = 1);

    // Returns permits (also used by Permit); wakes waiters in order.
    void release(std::size_t n = 1);
    // Waiters and later acquirers get Closed; permits held stay valid.
    void close();
    std::size_t available() const;
    std::size_t waiting() const;

 private:
    struct Waiter {
        explicit Waiter(std::size_t n) : need(n) {}
        std::size_t need;
        bool granted = false;
        std::condition_variable cv;
    };
    void grant_locked();

    mutable std::mutex mu_;
    std::size_t available_;
    std::list<Waiter*> queue_;  // arrival order
    bool closed_ = false;
};

// ---------------------------------------------------------------------------
// A mutex whose waiters are served in arrival order, with cancellable and
// time-limited locking. This is what an "asynchronous mutex" is here.
class FifoMutex {
 public:
    class Guard {
     public:
        Guard() = default;
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        void unlock() { permit_.release(); }
        bool owns_lock() const { return permit_.held(); }

     private:
        friend class FifoMutex;
        explicit Guard(Semaphore::Permit p) : permit_(std::move(p)) {}
        Semaphore::Permit permit_;
    };

    FifoMutex() : sem_(1) {}
    std::expected<Guard, WaitError> lock(const CancelToken& token, Deadline deadline = kNoDeadline);
    std::optional<Guard> try_lock();
    std::size_t waiting() const { return sem_.waiting(); }

 private:
    Semaphore sem_;
};

// A value behind a FifoMutex.
template <class T>
class FifoLocked {
 public:
    class Guard {
     public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

     private:
        friend class FifoLocked;
        Guard(FifoMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        FifoMutex::Guard guard_;
        T* value_;
    };

    explicit FifoLocked(T value = T{}) : value_(std::move(value)) {}
    std::expected<Guard, WaitError> lock(const CancelToken& token, Deadline deadline = kNoDeadline) {
        auto g = mu_.lock(token, deadline);
        if (!g) return std::unexpected(g.error());
        return Guard(std::move(*g), &value_);
    }

 private:
    FifoMutex mu_;
    T value_;
};

// ---------------------------------------------------------------------------
// A mutex around a value that remembers a holder's failure: when a guard's
// scope is left by an exception, or the holder calls mark_poisoned(), later
// lock() calls report PoisonError. Callers map that to their own texts;
// lock_ignoring_poison() still hands out the value where the callers go on
// regardless.
struct PoisonError {
    std::string_view text() const { return "poisoned lock: another task failed inside"; }
};

template <class T>
class PoisonableMutex {
 public:
    class Guard {
     public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        void mark_poisoned() { owner_->poisoned_ = true; }

     private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* m)
            : owner_(m), lock_(m->mu_), exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    explicit PoisonableMutex(T value = T{}) : value_(std::move(value)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // A poisoned mutex is released again before the error is returned.
    std::expected<Guard, PoisonError> lock() {
        Guard g(this);
        if (poisoned_) return std::unexpected(PoisonError{});
        return g;
    }
    Guard lock_ignoring_poison() { return Guard(this); }
    bool is_poisoned() const {
        std::lock_guard<std::mutex> g(mu_);
        return poisoned_;
    }
    void clear_poison() {
        std::lock_guard<std::mutex> g(mu_);
        poisoned_ = false;
    }

 private:
    mutable std::mutex mu_;
    bool poisoned_ = false;  // guarded by mu_
    T value_;
};

}  // namespace qm::core
