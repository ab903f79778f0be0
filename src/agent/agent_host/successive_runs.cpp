// Runs of one launch one after another, each on a process started while
// the runs before it worked; a settled run's process ends while the next
// run starts.
#include <deque>
#include <future>
#include <mutex>
#include <system_error>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_run/prestart.h"

namespace qm::agent_host {

namespace ar = agent_run;

namespace {

// How many of the runs that follow have their process started ahead: a
// process takes longer to load (some 4-5 ms, most of it the shared libraries
// of the HTTP library) than a short run lasts (some 2 ms), and on a busy
// machine three ahead were often not ready yet when taken.
constexpr std::size_t kStartedAhead = 5;

// `work` on a thread of its own, or here when no thread can be made.
template <class F>
auto on_own_thread(F work) -> std::future<decltype(work())> {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {
        std::promise<decltype(work())> done;
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            done.set_value();
        } else {
            done.set_value(work());
        }
        return done.get_future();
    }
}

}  // namespace

struct SuccessiveRunStarts::State {
    std::mutex mu;
    // The processes started for the runs that follow, the next run's first;
    // each one's start may still be under way.
    std::deque<std::future<std::shared_ptr<ar::PrestartedRuntime>>> ahead;
    // The endings of settled runs' processes still under way.
    std::vector<std::future<void>> endings;

    std::shared_ptr<ar::PrestartedRuntime> take() {
        std::future<std::shared_ptr<ar::PrestartedRuntime>> next;
        {
            std::lock_guard g(mu);
            if (ahead.empty()) return nullptr;
            next = std::move(ahead.front());
            ahead.pop_front();
        }
        return next.get();
    }
    // Starts processes through `starter` until `wanted` are ahead; one
    // beyond that is killed.
    void top_up(const std::shared_ptr<ar::RuntimeStarter>& starter, const ar::RuntimeLaunch& launch,
                std::size_t wanted) {
        std::vector<std::future<std::shared_ptr<ar::PrestartedRuntime>>> surplus;
        {
            std::lock_guard g(mu);
            while (ahead.size() > wanted) {
                surplus.push_back(std::move(ahead.back()));
                ahead.pop_back();
            }
            while (ahead.size() < wanted)
                ahead.push_back(
                    on_own_thread([starter, launch] { return std::make_shared<ar::PrestartedRuntime>(starter, launch); }));
        }
        for (auto& s : surplus)
            if (auto p = s.get()) p->discard();
    }
    void add_ending(std::function<void()> ending) {
        std::lock_guard g(mu);
        std::erase_if(endings, [](const std::future<void>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        endings.push_back(on_own_thread(std::move(ending)));
    }
    // Kills every process started ahead and waits for every ending.
    void end() {
        std::deque<std::future<std::shared_ptr<ar::PrestartedRuntime>>> unused;
        std::vector<std::future<void>> pending;
        {
            std::lock_guard g(mu);
            unused.swap(ahead);
            pending.swap(endings);
        }
        for (auto& u : unused)
            if (auto p = u.get()) p->discard();
        for (auto& e : pending) e.wait();
    }
};

namespace {

// One run's starter: the process started ahead when it is the run's launch
// and still waits, else the run's own starter; then the processes of the
// runs that follow, as many as are started ahead. The settled run's
// process ends on a thread of its own.
class SuccessiveStarter final : public ar::RuntimeStarter {
public:
    SuccessiveStarter(std::shared_ptr<SuccessiveRunStarts::State> state, std::shared_ptr<ar::RuntimeStarter> own,
                      std::size_t runs_following)
        : state_(std::move(state)), own_(std::move(own)), runs_following_(runs_following) {}

    std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> start(const ar::RuntimeLaunch& launch) override;
    void end_settled(std::function<void()> ending) override { state_->add_ending(std::move(ending)); }

private:
    std::shared_ptr<SuccessiveRunStarts::State> state_;
    std::shared_ptr<ar::RuntimeStarter> own_;
    std::size_t runs_following_;
};

}  // namespace

std::expected<std::unique_ptr<ar::RuntimeProcess>, std::string> SuccessiveStarter::start(
    const ar::RuntimeLaunch& launch) {
    // The process started ahead is the run's only through the prestart's
    // own starter, which hands it over for this very launch alone and
    // kills it otherwise.
    auto ahead = state_->take();
    auto started = ar::PrestartedRuntime::starter_for_run(std::move(ahead), own_)->start(launch);
    if (started && own_) state_->top_up(own_, launch, std::min(runs_following_, kStartedAhead));
    return started;
}

SuccessiveRunStarts::SuccessiveRunStarts() : state_(std::make_shared<State>()) {}

SuccessiveRunStarts::~SuccessiveRunStarts() { end(); }

void SuccessiveRunStarts::equip(ar::PiRunRequest& request, std::size_t runs_following) {
    request.starter = std::make_shared<SuccessiveStarter>(state_, std::move(request.starter), runs_following);
}

void SuccessiveRunStarts::start_first(std::shared_ptr<ar::RuntimeStarter> starter, const ar::RuntimeLaunch& launch) {
    if (starter) state_->top_up(starter, launch, 1);
}

void SuccessiveRunStarts::end() { state_->end(); }

}  // namespace qm::agent_host
