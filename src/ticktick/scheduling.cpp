/*
 * Runs the periodic and on-demand TickTick syncs. A tick runs the mirror sync on the shared worker
 * pool and the case sync on the calling thread, and returns when both are done. The named loop
 * thread repeats ticks until its wait is cut short; the spawn functions queue a single pass on the
 * pool.
 */
#include "ticktick/scheduling.h"

#include "core/sync.h"
#include "core/worker_pool.h"
#include "ticktick/case_sync.h"

namespace qm::ticktick {

namespace {

void mirror_auto_sync_step(const TickTickServices& services) {
    {
        // The lock covers just the state check; it is released before run_mirror_sync starts.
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
    auto mirror = core::WorkerPool::shared().submit([services] { mirror_auto_sync_step(services); });
    (void)run_case_sync(services);
    (void)mirror.wait();
}

void run_ticktick_sync_loop(const ServicesSource& source, const LoopWait& wait) {
    while (wait(kTickPeriod)) ticktick_sync_tick(source());
}

void TickTickSyncLoop::start() {
    if (thread_) return;
    auto token = stop_;
    auto signal = std::make_shared<core::WakeSignal>();
    auto source = source_;
    auto thread = core::spawn_named_thread("ticktick-sync", [source, token, signal] {
        run_ticktick_sync_loop(source, [&](std::chrono::seconds d) {
            // Only a full timeout continues the loop; any other wake result ends it.
            return signal->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(d), token) ==
                   core::WakeResult::TimedOut;
        });
    });
    if (thread) thread_ = std::make_shared<core::NamedThread>(std::move(*thread));
}

void TickTickSyncLoop::stop() {
    if (!thread_) return;
    // Cancel comes before join; otherwise join would wait on a loop that keeps ticking.
    stop_.cancel();
    static_cast<core::NamedThread*>(thread_.get())->join();
    thread_.reset();
}

void spawn_ticktick_focus_sync(const ServicesSource& source) {
    core::WorkerPool::shared().spawn([source] { ticktick_sync_tick(source()); });
}

void spawn_case_sync(const ServicesSource& source) {
    core::WorkerPool::shared().spawn([source] { run_case_sync_if_idle(source()); });
}

}  // namespace qm::ticktick
