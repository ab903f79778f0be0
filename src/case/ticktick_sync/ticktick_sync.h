// The TickTick syncs that every successful to-do write (and every reminder
// change) starts in the background. The commands that change to-dos and
// reminders sit below the TickTick module, so the composition registers
// the starters here; until it does, a pass only counts.
#pragma once

#include <cstdint>
#include <functional>

namespace qm::ticktick_sync {

// Starts one pass and returns at once; the caller never learns its outcome.
void spawn_ticktick_case_sync();
// How many passes this process has started.
uint64_t ticktick_case_sync_passes();

// The reminder pass that a recorded appeal deadline and every successful
// hearing or preservation review start (replays and dismissals included);
// counted the same way.
void spawn_ticktick_reminder_sync();
uint64_t ticktick_reminder_sync_passes();

// What a pass runs: set once by the composition; each call must return at
// once (it hands the work to the background).
void set_ticktick_case_sync_starter(std::function<void()> starter);
void set_ticktick_reminder_sync_starter(std::function<void()> starter);

}  // namespace qm::ticktick_sync
