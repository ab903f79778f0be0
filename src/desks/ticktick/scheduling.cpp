/*
 * Runs the TickTick rounds on timers and in the background. One loop thread ticks the mirror list
 * and the case to-dos, a second one runs reminder rounds, and the spawn functions put single
 * rounds on the shared worker pool. The services are fetched from the source for each round, so a
 * round uses them as they are at that moment.
 */
#include "desks/ticktick/scheduling.h"

#include "foundation/core/sync.h"
#include "foundation/core/worker_pool.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/reminder_sync.h"

namespace qm::ticktick {

namespace {

void mirror_auto_sync_step(const TickTickServices& services) {
    {
        // The guard covers just the reading of the state and is released before the mirror round
        // starts.
        auto guard = lock_ticktick_store();
        auto state = load_ticktick_state(services.store);
        if (!state || !state->tokens.access_token || state->sync_enabled_at_ms <= 0 || !state->config.auto_sync ||
            !state->config.project_id) {
            return;
        }
    }
    (void)run_mirror_sync(services);
}

}  // namespace

void ticktick_sync_tick(const TickTickServices& services) {
    // The job gets its own copy of the services. The tick waits for it at the end, so the period
    // that follows starts after both rounds.
    auto mirror = core::WorkerPool::shared().submit([services] { mirror_auto_sync_step(services); });
    (void)run_case_sync(services);
    (void)mirror.wait();
}

void run_ticktick_sync_loop(const ServicesSource& source, const LoopWait& wait) {
    while (wait(kTickPeriod)) ticktick_sync_tick(source());
}

void run_reminder_sync_loop(const ServicesSource& source, const LoopWait& wait) {
    if (!wait(kFirstReminderRound)) return;
    do {
        (void)run_reminder_sync(source());
    } while (wait(kReminderPeriod));
}

namespace {

std::shared_ptr<void> start_loop(std::string_view name, const ServicesSource& source, const core::CancelToken& token,
                                 void (*loop)(const ServicesSource&, const LoopWait&)) {
    // Only a wait that times out continues the loop; cancelling the token ends it.
    auto signal = std::make_shared<core::WakeSignal>();
    auto thread = core::spawn_named_thread(name, [source, token, signal, loop] {
        loop(source, [&](std::chrono::seconds d) {
            return signal->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(d), token) ==
                   core::WakeResult::TimedOut;
        });
    });
    if (!thread) return nullptr;
    return std::make_shared<core::NamedThread>(std::move(*thread));
}

// The cast relies on start_loop having stored a NamedThread. The reset makes a second stop
// harmless.
void join(std::shared_ptr<void>& thread) {
    if (thread) static_cast<core::NamedThread*>(thread.get())->join();
    thread.reset();
}

}  // namespace

void TickTickSyncLoop::start() {
    if (thread_) return;
    thread_ = start_loop("ticktick-sync", source_, stop_, &run_ticktick_sync_loop);
    reminder_thread_ = start_loop("ticktick-remind", source_, stop_, &run_reminder_sync_loop);
}

void TickTickSyncLoop::stop() {
    // Cancelled before joining, as the loops would otherwise keep running.
    stop_.cancel();
    join(thread_);
    join(reminder_thread_);
}

void spawn_ticktick_focus_sync(const ServicesSource& source) {
    core::WorkerPool::shared().spawn([source] { ticktick_sync_tick(source()); });
}

void spawn_case_sync(const ServicesSource& source) {
    core::WorkerPool::shared().spawn([source] { run_case_sync_if_idle(source()); });
}

void spawn_ticktick_reminder_sync(const ServicesSource& source) {
    core::WorkerPool::shared().spawn([source] { run_reminder_sync_if_idle(source()); });
}

}  // namespace qm::ticktick
