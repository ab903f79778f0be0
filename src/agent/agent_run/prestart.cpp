/*
 * Holds one early-started process in a slot that is emptied at most once: by a run's start, by
 * discard or by destruction. A run reaches it through RunStarter, which tries take first and falls
 * back to the run's own starter. Whoever empties the slot owns the process and must hand it on or
 * end it. The mutex guards the slot, not the slower work on the process.
 */
#include "agent/agent_run/prestart.h"

#include <chrono>

namespace qm::agent_run {

namespace {

// Ends a process no run will use: killed, then reaped.
void end_unused(std::unique_ptr<RuntimeProcess> process) {
    // Null is normal here: the early start failed or the slot was already emptied.
    if (!process) return;
    // Killing comes first so that the wait, limited to two seconds, can normally reap at once.
    process->kill();
    (void)process->wait(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

}  // namespace

class PrestartedRuntime::RunStarter final : public RuntimeStarter {
public:
    RunStarter(std::shared_ptr<PrestartedRuntime> ahead, std::shared_ptr<RuntimeStarter> run_starter)
        : ahead_(std::move(ahead)), run_starter_(std::move(run_starter)) {}
    std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) override {
        if (ahead_)
            if (auto process = ahead_->take(launch)) return process;
        if (!run_starter_) return std::unexpected(std::string("没有可用的 Agent Runtime 启动器"));
        return run_starter_->start(launch);
    }

private:
    std::shared_ptr<PrestartedRuntime> ahead_;
    std::shared_ptr<RuntimeStarter> run_starter_;
};

PrestartedRuntime::PrestartedRuntime(std::shared_ptr<RuntimeStarter> starter, RuntimeLaunch launch)
    : launch_(std::move(launch)) {
    if (!starter) return;
    if (auto started = starter->start(launch_)) process_ = std::move(*started);
}

PrestartedRuntime::~PrestartedRuntime() { end_unused(std::move(process_)); }

std::shared_ptr<RuntimeStarter> PrestartedRuntime::starter_for_run(std::shared_ptr<PrestartedRuntime> ahead,
                                                                   std::shared_ptr<RuntimeStarter> run_starter) {
    return std::make_shared<RunStarter>(std::move(ahead), std::move(run_starter));
}

void PrestartedRuntime::discard() {
    // Moved out under the lock but ended after it, so waiting() and take() are not held up by the
    // wait.
    std::unique_ptr<RuntimeProcess> unused;
    {
        std::lock_guard g(mu_);
        unused = std::move(process_);
    }
    end_unused(std::move(unused));
}

bool PrestartedRuntime::waiting() const {
    std::lock_guard g(mu_);
    return process_ != nullptr;
}

std::unique_ptr<RuntimeProcess> PrestartedRuntime::take(const RuntimeLaunch& launch) {
    std::unique_ptr<RuntimeProcess> process;
    {
        std::lock_guard g(mu_);
        // The slot is emptied before the launch is compared, so a mismatched request also uses up
        // the process.
        process = std::move(process_);
    }
    if (!process) return nullptr;
    // A process that ended while it waited (or one of another launch) is
    // never handed to the run.
    if (launch == launch_ && !process->wait(std::chrono::steady_clock::now())) return process;
    end_unused(std::move(process));
    return nullptr;
}

}  // namespace qm::agent_run
