// A run's runtime process started ahead of the run, so that the program's
// own start-up overlaps the work that precedes the run (its preparation and
// health probe). The process only waits for its start frame: nothing is
// written to it until a run takes it over, and a run takes it only for the
// very launch it was started with and while it still runs. A process no run
// takes is killed unused.
#pragma once

#include <memory>
#include <mutex>

#include "agent/agent_run/runtime_process.h"

namespace qm::agent_run {

class PrestartedRuntime {
public:
    // Starts `launch` through `starter` now. A failed start leaves nothing
    // to take over: the run then starts its own process and reports its
    // own failure.
    PrestartedRuntime(std::shared_ptr<RuntimeStarter> starter, RuntimeLaunch launch);
    // Kills a process no run took.
    ~PrestartedRuntime();
    PrestartedRuntime(const PrestartedRuntime&) = delete;
    PrestartedRuntime& operator=(const PrestartedRuntime&) = delete;

    // The starter of the run: its first start of the same launch hands over
    // the process started ahead, if that is still running; any other start
    // (and every start once the process is gone) goes to `run_starter`,
    // and the process started ahead is then killed unused. The starter
    // holds `ahead`, so an untaken process lives as long as the run's
    // request and dies with it.
    static std::shared_ptr<RuntimeStarter> starter_for_run(std::shared_ptr<PrestartedRuntime> ahead,
                                                           std::shared_ptr<RuntimeStarter> run_starter);
    // Kills the process now unless a run took it (a run that cannot use it:
    // a failed health probe, another route).
    void discard();
    // Whether a process is waiting to be taken over.
    bool waiting() const;

private:
    class RunStarter;
    // The process for `launch`, once; none when it is gone or for another launch.
    std::unique_ptr<RuntimeProcess> take(const RuntimeLaunch& launch);

    mutable std::mutex mu_;
    RuntimeLaunch launch_;
    std::unique_ptr<RuntimeProcess> process_;
};

}  // namespace qm::agent_run
