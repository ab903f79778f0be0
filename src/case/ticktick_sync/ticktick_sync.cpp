/*
 * Counts each start of a sync pass, then calls the callback registered for that kind of pass, if
 * there is one. The counters are atomics and the callbacks share one mutex-guarded holder, so
 * starts and registrations may come from different threads. Registering again replaces the
 * callback for later passes.
 */
#include "case/ticktick_sync/ticktick_sync.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace qm::ticktick_sync {

namespace {
std::atomic<uint64_t> g_passes{0};
std::atomic<uint64_t> g_reminder_passes{0};

struct Starters {
    std::mutex mu;
    std::shared_ptr<const std::function<void()>> case_sync;
    std::shared_ptr<const std::function<void()>> reminder_sync;
};
Starters& starters() {
    // Allocated once and not deleted, so a call during process exit still finds a live mutex.
    static auto* s = new Starters();
    return *s;
}

void run(std::shared_ptr<const std::function<void()>> Starters::* which) {
    std::shared_ptr<const std::function<void()>> starter;
    {
        auto& s = starters();
        std::lock_guard lock(s.mu);
        // Copied under the lock but called after its release, so a starter may itself register a
        // new one without deadlock.
        starter = s.*which;
    }
    if (starter && *starter) (*starter)();
}
}  // namespace

void spawn_ticktick_case_sync() {
    g_passes.fetch_add(1, std::memory_order_relaxed);
    run(&Starters::case_sync);
}

uint64_t ticktick_case_sync_passes() { return g_passes.load(std::memory_order_relaxed); }

void spawn_ticktick_reminder_sync() {
    g_reminder_passes.fetch_add(1, std::memory_order_relaxed);
    run(&Starters::reminder_sync);
}

uint64_t ticktick_reminder_sync_passes() { return g_reminder_passes.load(std::memory_order_relaxed); }

void set_ticktick_case_sync_starter(std::function<void()> starter) {
    auto& s = starters();
    std::lock_guard lock(s.mu);
    s.case_sync = std::make_shared<const std::function<void()>>(std::move(starter));
}

void set_ticktick_reminder_sync_starter(std::function<void()> starter) {
    auto& s = starters();
    std::lock_guard lock(s.mu);
    s.reminder_sync = std::make_shared<const std::function<void()>>(std::move(starter));
}

}  // namespace qm::ticktick_sync
