/*
 * Implements the run lock with an atomic flag and the polled state with a mutex, under which
 * snapshot() copies the whole state.
 */
#include "enforcement/bid_radar/run_state.h"

#include <utility>

namespace qm::bid_radar {

std::optional<BidRadarRunLock::Permit> BidRadarRunLock::try_acquire() {
    bool expected = false;
    // The exchange fails while a permit is out. The permit points at held_, so the lock must
    // outlive it.
    if (!held_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit(&held_);
}

void BidRadarRunState::begin(std::string run_id) {
    std::lock_guard lock(mu_);
    current_ = Snapshot{true, std::move(run_id), std::nullopt};
}

void BidRadarRunState::record(Json progress) {
    std::lock_guard lock(mu_);
    current_.progress = std::move(progress);
}

void BidRadarRunState::finish() {
    std::lock_guard lock(mu_);
    // The run id and last progress stay readable until the next begin().
    current_.running = false;
}

BidRadarRunState::Snapshot BidRadarRunState::snapshot() const {
    std::lock_guard lock(mu_);
    return current_;
}

}  // namespace qm::bid_radar
