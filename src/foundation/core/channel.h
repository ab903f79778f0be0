// Multi-producer multi-consumer channels. Waits take a token and a deadline;
// after close() senders are refused and receivers drain what is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/core/cancel.h"
#include "foundation/core/sync.h"

namespace qm::core {

// Full comes only from try_send, which does not wait, while Cancelled and TimedOut come only from
// send. Either can report Closed.
enum class SendErrorKind { Full, Closed, Cancelled, TimedOut };

// A refused send hands the value back, so nothing is lost.
template <class T>
struct SendError {
    SendErrorKind kind;
    T value;
};

// mu_ guards items_ and closed_, and the methods ending in _locked, like has_room, expect the
// caller to hold it. closed_ only ever goes from false to true, so a channel cannot be reopened.
template <class T>
class Channel {
 public:
    // capacity 0: unbounded.
    explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for room (bounded channels only).
    std::expected<void, SendError<T>> send(T value, const CancelToken& token, Deadline deadline = kNoDeadline) {
        std::unique_lock<std::mutex> lk(mu_);
        // The condition also holds once the channel is closed, so a sender blocked on a full
        // channel can leave when close() notifies it. Without closed_ here it would go on waiting
        // for room.
        const auto r = token.wait_until(lk, not_full_, deadline, [&] { return closed_ || has_room(); });
        // closed_ is tested before r because a ready wait can mean either room or closure. A
        // closed channel therefore refuses the value even when it has room, and closure also takes
        // precedence over a cancellation or timeout.
        if (closed_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
        if (r == WaitResult::Cancelled) return std::unexpected(SendError<T>{SendErrorKind::Cancelled, std::move(value)});
        if (r == WaitResult::TimedOut) return std::unexpected(SendError<T>{SendErrorKind::TimedOut, std::move(value)});
        push_locked(std::move(value));
        return {};
    }
    std::expected<void, SendError<T>> try_send(T value) {
        std::lock_guard<std::mutex> g(mu_);
        if (closed_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
        if (!has_room()) return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
        push_locked(std::move(value));
        return {};
    }

    // Closed only once the channel is closed and empty.
    std::expected<T, WaitError> recv(const CancelToken& token, Deadline deadline = kNoDeadline) {
        std::unique_lock<std::mutex> lk(mu_);
        const auto r = token.wait_until(lk, not_empty_, deadline, [&] { return closed_ || !items_.empty(); });
        // The queue is looked at before closed_ and before r. This is what lets receivers drain a
        // closed channel, and an item that is present is delivered even if the wait ended by
        // cancellation or timeout.
        if (!items_.empty()) return pop_locked();
        if (closed_) return std::unexpected(WaitError::Closed);
        return std::unexpected(r == WaitResult::Cancelled ? WaitError::Cancelled : WaitError::TimedOut);
    }
    std::optional<T> try_recv() {
        std::lock_guard<std::mutex> g(mu_);
        if (items_.empty()) return std::nullopt;
        return pop_locked();
    }

    // Closing twice is harmless. Both conditions need notify_all, since closing makes the wait
    // condition true for every blocked sender and receiver at once; notify_one would leave the
    // others asleep. Queued items stay where they are.
    void close() {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool is_closed() const {
        std::lock_guard<std::mutex> g(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> g(mu_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }

 private:
    // With capacity 2 there is room at 0 or 1 items and none at 2.
    bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }
    void push_locked(T value) {
        items_.push_back(std::move(value));
        // One waiter per item is enough: a woken waiter that finds the item
        // takes it (a ready wait wins over its cancellation).
        not_empty_.notify_one();
    }
    T pop_locked() {
        // The queue must not be empty here; both callers check that under the same lock. The value
        // is moved out first because pop_front destroys the element.
        T v = std::move(items_.front());
        items_.pop_front();
        // One removed item frees one slot, so one sender is woken. Senders on an unbounded channel
        // never wait for room, so they need no signal.
        if (capacity_ != 0) not_full_.notify_one();
        return v;
    }

    const std::size_t capacity_;
    // Mutable so that the const queries can lock it. capacity() needs no lock because capacity_
    // never changes.
    mutable std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    bool closed_ = false;
};

template <class T>
class Sender;
template <class T>
class Receiver;
// Declared ahead of the classes because both name make_channel<T> as a friend. The default
// capacity stands here, and the definition further down may not repeat it.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0);

// Handles that close the channel when the last of their side is dropped: a
// producer that ends (or fails) without closing never leaves a receiver
// waiting, and senders learn when nobody listens any more.
template <class T>
class Sender {
 public:
    // A default-made handle has no side_, and the forwarding methods dereference it without a
    // check, so test the handle with operator bool first.
    Sender() = default;
    std::expected<void, SendError<T>> send(T v, const CancelToken& t, Deadline d = kNoDeadline) const {
        return side_->ch->send(std::move(v), t, d);
    }
    std::expected<void, SendError<T>> try_send(T v) const { return side_->ch->try_send(std::move(v)); }
    void close() const { side_->ch->close(); }
    bool is_closed() const { return side_->ch->is_closed(); }
    explicit operator bool() const { return side_ != nullptr; }

 private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    // Copies of a Sender share one Side through side_, so this destructor runs once, when the last
    // copy goes. Side itself cannot be copied, as a temporary copy would close the channel on its
    // way out.
    struct Side {
        explicit Side(std::shared_ptr<Channel<T>> c) : ch(std::move(c)) {}
        Side(const Side&) = delete;
        Side& operator=(const Side&) = delete;
        ~Side() { ch->close(); }
        std::shared_ptr<Channel<T>> ch;
    };
    explicit Sender(std::shared_ptr<Channel<T>> ch) : side_(std::make_shared<Side>(std::move(ch))) {}
    std::shared_ptr<Side> side_;
};

template <class T>
class Receiver {
 public:
    Receiver() = default;
    std::expected<T, WaitError> recv(const CancelToken& t, Deadline d = kNoDeadline) const {
        return side_->ch->recv(t, d);
    }
    std::optional<T> try_recv() const { return side_->ch->try_recv(); }
    void close() const { side_->ch->close(); }
    std::size_t size() const { return side_->ch->size(); }
    explicit operator bool() const { return side_ != nullptr; }

 private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    // The same scheme for the receiving end: dropping the last Receiver closes the channel, and
    // later sends get their value back as Closed.
    struct Side {
        explicit Side(std::shared_ptr<Channel<T>> c) : ch(std::move(c)) {}
        Side(const Side&) = delete;
        Side& operator=(const Side&) = delete;
        ~Side() { ch->close(); }
        std::shared_ptr<Channel<T>> ch;
    };
    explicit Receiver(std::shared_ptr<Channel<T>> ch) : side_(std::make_shared<Side>(std::move(ch))) {}
    std::shared_ptr<Side> side_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    // Each handle wraps the channel in its own Side, so the two ends are counted apart, while the
    // channel itself lives until both Sides are gone.
    auto ch = std::make_shared<Channel<T>>(capacity);
    return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace qm::core
