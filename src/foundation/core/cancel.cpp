#include "foundation/core/cancel.h"

#include <thread>
#include <vector>

#include "foundation/core/panic.h"

namespace qm::core {
namespace detail {

struct CancelState {
    explicit CancelState(bool cancellable) : cancellable(cancellable) {}

    const bool cancellable;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable done_cv;  // a running callback finished
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    // A child's link to its parent; dropped with the child's last handle.
    CancelRegistration parent_link;
};

namespace {

void cancel_state(const std::shared_ptr<CancelState>& s) {
    if (!s->cancellable) return;
    std::unique_lock<std::mutex> lk(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) return;
    s->cancelled.store(true, std::memory_order_release);
    // Callbacks run one by one without the lock held, so they may take other
    // locks or register and unregister freely.
    while (!s->callbacks.empty()) {
        auto entry = std::move(s->callbacks.front());
        s->callbacks.erase(s->callbacks.begin());
        s->running_id = entry.first;
        s->running_thread = std::this_thread::get_id();
        lk.unlock();
        run_guarded("cancel callback", entry.second);
        entry.second = nullptr;  // release captures before the unregistering side returns
        lk.lock();
        s->running_id = 0;
        s->done_cv.notify_all();
    }
}

}  // namespace
}  // namespace detail

using detail::CancelState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
    if (!state_) return;
    {
        std::unique_lock<std::mutex> lk(state_->mu);
        auto& cbs = state_->callbacks;
        for (auto it = cbs.begin(); it != cbs.end(); ++it) {
            if (it->first == id_) {
                auto fn = std::move(it->second);
                cbs.erase(it);
                lk.unlock();
                fn = nullptr;  // destroy captures outside the lock
                state_.reset();
                id_ = 0;
                return;
            }
        }
        // Not in the list: either done or running now. A callback that drops
        // its own registration must not wait for itself.
        if (state_->running_thread != std::this_thread::get_id()) {
            state_->done_cv.wait(lk, [&] { return state_->running_id != id_; });
        }
    }
    state_.reset();
    id_ = 0;
}

bool CancelRegistration::try_reset() {
    if (!state_) return true;
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        const bool listed = [&] {
            for (const auto& e : state_->callbacks)
                if (e.first == id_) return true;
            return false;
        }();
        if (!listed && state_->running_id == id_ && state_->running_thread != std::this_thread::get_id())
            return false;
    }
    reset();
    return true;
}

CancelToken::CancelToken() : state_(std::make_shared<CancelState>(true)) {}

CancelToken CancelToken::never() {
    // Shared and never destroyed: tokens may outlive static destruction.
    static auto* const s = new std::shared_ptr<CancelState>(std::make_shared<CancelState>(false));
    return CancelToken(*s);
}

void CancelToken::cancel() const { detail::cancel_state(state_); }

CancelToken process_shutdown_token() {
    static auto* const token = new CancelToken();  // never destroyed: used until _exit
    return *token;
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancelToken::can_be_cancelled() const { return state_->cancellable; }

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
    auto reg = on_cancel_if_live(fn);
    if (reg) return std::move(*reg);
    run_guarded("cancel callback", fn);
    return {};
}

std::optional<CancelRegistration> CancelToken::on_cancel_if_live(std::function<void()> fn) const {
    if (!state_->cancellable) return CancelRegistration{};
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->cancelled.load(std::memory_order_relaxed)) return std::nullopt;
    const std::uint64_t id = state_->next_id++;
    state_->callbacks.emplace_back(id, std::move(fn));
    return CancelRegistration(state_, id);
}

CancelToken CancelToken::child() const {
    CancelToken c;
    if (!state_->cancellable) return c;
    std::weak_ptr<CancelState> weak = c.state_;
    // Stored in the child's state; set before anyone else sees the child.
    c.state_->parent_link = on_cancel([weak] {
        if (auto s = weak.lock()) detail::cancel_state(s);
    });
    return c;
}

bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancelToken& t) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    return t.wait_until(lk, cv, deadline, [] { return false; }) != WaitResult::Cancelled;
}

bool sleep_for(std::chrono::milliseconds d, const CancelToken& t) {
    return sleep_until(CancelToken::deadline_after(d), t);
}

}  // namespace qm::core
