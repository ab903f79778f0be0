// When TickTick work runs without the lawyer asking: a tick (mirror list
// round when automatic sync is on, and a case to-do round) 60 s after start
// and 60 s after each tick has ended, one tick whenever a window gains
// focus, and one non-waiting case round after each to-do change, skipped
// while a round runs or within 5 s after one ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/core/cancel.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

// The services as they stand when a tick starts (the database may come
// later than the loop).
using ServicesSource = std::function<TickTickServices()>;

// Waits the given time; false when the loop is to end.
using LoopWait = std::function<bool(std::chrono::seconds)>;

inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr std::chrono::seconds kFirstReminderRound{90};
inline constexpr std::chrono::seconds kReminderPeriod{420};

// The mirror step (only when connected, auto sync on and a project chosen)
// and a waiting case round, side by side; both results are dropped.
void ticktick_sync_tick(const TickTickServices& services);

// Wait 60 s, tick, and again, until `wait` says stop.
void run_ticktick_sync_loop(const ServicesSource& source, const LoopWait& wait);

// Wait 90 s, run a reminder round, then again every 420 s after one ended.
void run_reminder_sync_loop(const ServicesSource& source, const LoopWait& wait);

// Both loops on threads of their own; `stop` returns once they have ended.
class TickTickSyncLoop {
public:
    explicit TickTickSyncLoop(ServicesSource source) : source_(std::move(source)) {}
    ~TickTickSyncLoop() { stop(); }
    void start();
    void stop();

private:
    ServicesSource source_;
    core::CancelToken stop_;
    std::shared_ptr<void> thread_;
    std::shared_ptr<void> reminder_thread_;
};

// One tick in the background (a window gained focus).
void spawn_ticktick_focus_sync(const ServicesSource& source);
// One non-waiting case round in the background (a to-do changed).
void spawn_case_sync(const ServicesSource& source);
// One non-waiting reminder round in the background (a reminder changed).
void spawn_ticktick_reminder_sync(const ServicesSource& source);

}  // namespace qm::ticktick
