// The liveness windows of a run: the handshake, the first event, inactivity
// and the whole run.
#pragma once

#include <chrono>

#include "agent/agent_run/guards.h"

namespace qm::agent_run {

enum class LivenessPhase { Handshake, AwaitingFirstEvent, Active };
enum class LivenessVerdict { Continue, Cancelled, StartupTimedOut, Stalled, ExtremeDurationExceeded };

// All instants are durations since the run's start.
struct Liveness {
    LivenessPhase phase = LivenessPhase::Handshake;
    std::chrono::milliseconds phase_start{0};
    std::chrono::milliseconds last_activity{0};
    RunGuardLimits limits;
    bool cancelled = false;

    LivenessVerdict verdict(std::chrono::milliseconds elapsed) const;
    std::chrono::milliseconds remaining(std::chrono::milliseconds elapsed) const;
    void note_activity(std::chrono::milliseconds now);
    void note_refresh(std::chrono::milliseconds now) { last_activity = now; }
    void note_ready(std::chrono::milliseconds now);
};

}  // namespace qm::agent_run
