// Runs of one launch one after another, each on a process started while
// the run before it worked.
#include <mutex>

#include "agent_host/agent_host.h"
#include "agent_run/prestart.h"

namespace qm::agent_host {

namespace ar = agent_run;

struct SuccessiveRunStarts::State {
    std::mutex mu;
    std::shared_ptr<ar::PrestartedRuntime> ahead;

    std::shared_ptr<ar::PrestartedRuntime> take() {
        std::lock_guard g(mu);
        return std::move(ahead);
    }
    void put(std::shared_ptr<ar::PrestartedRuntime> next) {
        std::shared_ptr<ar::PrestartedRuntime> old;
        {
            std::lock_guard g(mu);
            old = std::move(ahead);
            ahead = std::move(next);
        }
        if (old) old->discard();
    }
};

namespace {

// One run's starter: the process started ahead when it is the run's launch
// and still waits, else the run's own starter; then, when another run
// follows, that run's process.
class SuccessiveStarter final : public ar::RuntimeStarter {
public:
    SuccessiveStarter(std::shared_ptr<SuccessiveRunStarts::State> state, std::shared_ptr<ar::RuntimeStarter> own,
                      bool another_follows)
        : state_(std::move(state)), own_(std::move(own)), another_follows_(another_follows) {}

    std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> start(const ar::RuntimeLaunch& launch) override;

private:
    std::shared_ptr<SuccessiveRunStarts::State> state_;
    std::shared_ptr<ar::RuntimeStarter> own_;
    bool another_follows_;
};

}  // namespace

std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> SuccessiveStarter::start(
    const ar::RuntimeLaunch& launch) {
    // The process started ahead is the run's only through the prestart's
    // own starter, which hands it over for this very launch alone and
    // kills it otherwise.
    auto ahead = state_->take();
    auto started = ar::PrestartedRuntime::starter_for_run(std::move(ahead), own_)->start(launch);
    if (started && another_follows_ && own_)
        state_->put(std::make_shared<ar::PrestartedRuntime>(own_, launch));
    return started;
}

SuccessiveRunStarts::SuccessiveRunStarts() : state_(std::make_shared<State>()) {}

SuccessiveRunStarts::~SuccessiveRunStarts() { end(); }

void SuccessiveRunStarts::equip(ar::PiRunRequest& request, bool another_follows) {
    request.starter = std::make_shared<SuccessiveStarter>(state_, std::move(request.starter), another_follows);
}

void SuccessiveRunStarts::end() { state_->put(nullptr); }

}  // namespace qm::agent_host
