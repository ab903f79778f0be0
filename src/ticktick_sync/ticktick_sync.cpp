/*
 * Keeps two separate process-wide counts; a spawn call just adds one to its own and launches no
 * work.
 */
#include "ticktick_sync/ticktick_sync.h"

#include <atomic>

namespace qm::ticktick_sync {

namespace {
// Relaxed order is enough because no other data is published through these counts.
std::atomic<uint64_t> g_passes{0};
std::atomic<uint64_t> g_reminder_passes{0};
}

void spawn_ticktick_case_sync() { g_passes.fetch_add(1, std::memory_order_relaxed); }

uint64_t ticktick_case_sync_passes() { return g_passes.load(std::memory_order_relaxed); }

void spawn_ticktick_reminder_sync() { g_reminder_passes.fetch_add(1, std::memory_order_relaxed); }

uint64_t ticktick_reminder_sync_passes() { return g_reminder_passes.load(std::memory_order_relaxed); }

}  // namespace qm::ticktick_sync
