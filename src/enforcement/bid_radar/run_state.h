// The managed state of the radar's fetch runs: the one-permit run lock that
// a fetch run and the award lookup share, and what the front end polls about
// the run in progress.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/core/json.h"

namespace qm::bid_radar {

using core::Json;

class BidRadarRunLock {
public:
    // Released when the permit is dropped.
    class Permit {
    public:
        explicit Permit(std::atomic<bool>* held) : held_(held) {}
        Permit(Permit&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (held_) held_->store(false);
        }

    private:
        std::atomic<bool>* held_;
    };

    // Never waits: nothing while a run or a lookup holds the lock.
    std::optional<Permit> try_acquire();
    bool held() const { return held_.load(); }

private:
    std::atomic<bool> held_{false};
};

class BidRadarRunState {
public:
    struct Snapshot {
        bool running = false;
        std::optional<std::string> run_id;
        std::optional<Json> progress;
    };
    void begin(std::string run_id);
    void record(Json progress);
    void finish();
    Snapshot snapshot() const;

private:
    mutable std::mutex mu_;
    Snapshot current_;
};

}  // namespace qm::bid_radar
