// The TickTick case sync pass that every successful to-do write starts in
// the background. The TickTick client is not part of this program yet, so a
// pass does nothing; the program counts the passes it started.
#pragma once

#include <cstdint>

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

}  // namespace qm::ticktick_sync
