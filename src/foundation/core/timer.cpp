/*
 * Runs delayed callbacks one at a time on a single detached thread. Scheduling files a callback
 * under its id in two maps behind one mutex and wakes the thread, which sleeps until the earliest
 * deadline, takes that entry out of both maps and calls it with the mutex released. Cancelling
 * either removes an entry that is still pending or waits for the running callback to end.
 */
#include "foundation/core/timer.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qm::core {

struct TimerQueue::State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> due;
    // Keeps each deadline beside its callback, so cancel can go from an id to its place in `due`.
    std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> entries;
    // Starting at 1 leaves 0 free to mean no running callback here and no timer in ScopedTimer.
    std::uint64_t next_id = 1;
    std::uint64_t running = 0;  // the id whose callback runs now
    std::thread::id thread_id;
};

TimerQueue& TimerQueue::shared() {
    static TimerQueue* queue = new TimerQueue();
    return *queue;
}

TimerQueue::TimerQueue() : state_(new State()) {
    std::thread([s = state_] {
        ::pthread_setname_np(::pthread_self(), "qm-timers");
        std::unique_lock lk(s->mu);
        s->thread_id = std::this_thread::get_id();
        for (;;) {
            if (s->due.empty()) {
                s->cv.wait(lk);
                continue;
            }
            const auto first = s->due.begin();
            if (std::chrono::steady_clock::now() < first->first) {
                // A copy: the wait reads its deadline again after waking,
                // when a cancel may have erased the entry.
                const auto when = first->first;
                s->cv.wait_until(lk, when);
                continue;
            }
            const std::uint64_t id = first->second;
            s->due.erase(first);
            auto it = s->entries.find(id);
            if (it == s->entries.end()) continue;
            std::function<void()> fn = std::move(it->second.second);
            s->entries.erase(it);
            // Set before the mutex is released, so a cancel that no longer finds the entry can
            // still tell that its callback is running.
            s->running = id;
            lk.unlock();
            try {
                fn();
            } catch (...) {
            }
            lk.lock();
            s->running = 0;
            s->idle.notify_all();
        }
    }).detach();
}

std::uint64_t TimerQueue::schedule_after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    std::lock_guard g(state_->mu);
    const std::uint64_t id = state_->next_id++;
    const auto at = std::chrono::steady_clock::now() + delay;
    state_->entries.emplace(id, std::make_pair(at, std::move(fn)));
    state_->due.emplace(at, id);
    // The new deadline may be earlier than the one being waited for, so the thread must look at
    // `due` again.
    state_->cv.notify_all();
    return id;
}

bool TimerQueue::cancel(std::uint64_t id) {
    std::unique_lock lk(state_->mu);
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) {
        // A callback that cancels its own id must not wait here, since `running` is cleared only
        // after it returns.
        if (state_->running == id && std::this_thread::get_id() != state_->thread_id)
            state_->idle.wait(lk, [&] { return state_->running != id; });
        return false;
    }
    // Several timers can share one deadline, so the id picks out the right one.
    auto range = state_->due.equal_range(it->second.first);
    for (auto d = range.first; d != range.second; ++d)
        if (d->second == id) {
            state_->due.erase(d);
            break;
        }
    state_->entries.erase(it);
    return true;
}

}  // namespace qm::core
