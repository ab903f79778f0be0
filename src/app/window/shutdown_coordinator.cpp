/*
 * Runs the registered shutdown operations on detached threads under one deadline, closes the
 * storage and asks the application to end, while a watchdog thread forces the end if that takes
 * too long. Two atomic flags steer it: shutdown_started picks the one caller that starts the
 * shutdown through begin or finish_on_exit, and shutdown_completed tells the exit paths and the
 * watchdog that the end is settled. The threads share their data by shared pointer, so they can
 * outlast the coordinator object. The functions at the end do the work for analysis jobs,
 * databases and local services.
 */
#include "app/window/shutdown_coordinator.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "case/analysis_jobs/job_shutdown.h"
#include "law/law_semantic/law_semantic.h"
#include "foundation/core/cancel.h"
#include "foundation/db/pool.h"

namespace qm::window {

namespace {

// Into `sink`, or the diagnostic log when none is set.
void log_to(const std::function<void(std::string)>& sink, std::string line) {
    if (sink) {
        sink(std::move(line));
    } else {
        base::append_diagnostic_log_line(std::move(line));
    }
}

class SteadyClock final : public ShutdownClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

bool is_category(std::string_view name) {
    return std::find(kShutdownCategories.begin(), kShutdownCategories.end(), name) != kShutdownCategories.end();
}

// What one run of the categories shares with its operations. Held by
// shared pointer: an operation abandoned at the limit may still finish
// later and must find it alive.
struct CategoryRun {
    // Guards both fields below. `completed` holds category names, while `finished` counts
    // operations, failed ones included, so the waiter can stop as soon as every operation has
    // reported.
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> completed;
    std::size_t finished = 0;
};

}  // namespace

ShutdownClock& steady_shutdown_clock() {
    static SteadyClock clock;
    return clock;
}

std::string join_categories(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ","));
}

struct ShutdownCoordinator::State {
    std::atomic<bool> shutdown_started{false};
    std::atomic<bool> shutdown_completed{false};

    std::mutex mu;  // guards config, operations and the start time
    ShutdownConfig config;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::vector<std::pair<std::string, ShutdownOperation>> operations;

    // Hands out a copy so that hooks and sleeps run without `mu` held. A set_config call during a
    // shutdown therefore reaches only the steps that take their snapshot later.
    ShutdownConfig snapshot() {
        std::lock_guard lock(mu);
        return config;
    }
    void log(const ShutdownConfig& c, std::string line) { log_to(c.log, std::move(line)); }
    static ShutdownClock& clock(const ShutdownConfig& c) { return c.clock ? *c.clock : steady_shutdown_clock(); }
    static void end_application(const ShutdownConfig& c) {
        if (c.end_application) c.end_application(0);
    }
    static void force_exit(const ShutdownConfig& c) {
        if (c.force_exit) {
            c.force_exit(0);
            return;
        }
        // _exit runs no exit handlers or static destructors and does not flush stdio, so the log
        // and stderr have to be flushed by hand first.
        base::flush_diagnostic_log(std::chrono::milliseconds(500));
        std::fflush(stderr);
        ::_exit(0);
    }

    ShutdownReport run_categories();
    void close_storage(const ShutdownConfig& c);
    void coordinator();
    static void watchdog(std::shared_ptr<State> self);
};

// Starts one thread per operation and waits until all have reported or the limit has passed. It
// touches neither shutdown flag, so its callers decide what the outcome leads to.
ShutdownReport ShutdownCoordinator::State::run_categories() {
    const ShutdownConfig c = snapshot();
    std::vector<std::pair<std::string, ShutdownOperation>> ops;
    {
        std::lock_guard lock(mu);
        ops = operations;
    }
    ShutdownClock& clk = clock(c);
    auto run = std::make_shared<CategoryRun>();
    // Counted from here, not from started_at. With the defaults, 5000 ms for the categories leaves
    // about 1000 ms of the watchdog's 6000 ms for closing the storage and ending.
    const auto deadline = clk.now() + c.limit;

    // A category is done when each of its operations has succeeded; one with
    // no operation counts as done from the start.
    std::map<std::string, std::size_t> pending;
    // Two operations registered for background_tasks give it a count of 2. If one of them fails,
    // its counter stops at 1 and the category stays incomplete.
    for (const auto& [name, op] : ops) ++pending[name];
    {
        std::lock_guard lock(run->mu);
        for (auto name : kShutdownCategories) {
            if (!pending.contains(std::string(name))) run->completed.insert(std::string(name));
        }
    }
    // Shared with the threads for the same reason as `run`, and changed only under run->mu. Each
    // name a thread looks up came from `ops`, so operator[] finds an existing counter.
    auto remaining = std::make_shared<std::map<std::string, std::size_t>>(pending);
    for (const auto& [name, op] : ops) {
        // Own threads, not joined: an operation still running at the limit
        // is left where it stands.
        std::thread([run, remaining, name = name, op = op] {
            bool ok = false;
            // An exception that left the thread function would end the process through
            // std::terminate, so a throwing operation is counted as a failed one.
            try {
                ok = op().has_value();
            } catch (...) {
                ok = false;
            }
            std::lock_guard lock(run->mu);
            if (ok && --(*remaining)[name] == 0) run->completed.insert(name);
            ++run->finished;
            run->cv.notify_all();
        }).detach();
    }

    ShutdownReport report;
    std::set<std::string> completed;
    {
        std::unique_lock lock(run->mu);
        // The count is tested before the clock, so work that has already reported is not called a
        // timeout, and an empty operation list skips the wait. The lock is held from the clock
        // check to the copy below, so a timeout leaves at least one category incomplete.
        while (run->finished < ops.size()) {
            if (clk.now() >= deadline) {
                report.timed_out = true;
                break;
            }
            // Short real waits, so a clock driven by hand is seen promptly.
            run->cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        completed = run->completed;
    }
    // Walking the table keeps the reporting order; the set would sort alphabetically and put
    // analysis_jobs before pi_runtime_sidecars.
    for (auto name : kShutdownCategories) {
        if (!completed.contains(std::string(name))) report.incomplete.emplace_back(name);
    }
    if (report.timed_out) {
        log(c, "[lifecycle] shutdown status=timeout incomplete_categories=" + join_categories(report.incomplete));
    } else if (!report.incomplete.empty()) {
        log(c, "[lifecycle] shutdown status=incomplete incomplete_categories=" + join_categories(report.incomplete));
    } else {
        log(c, "[lifecycle] shutdown status=complete");
    }
    return report;
}

// Within the watchdog's time: what is left of it (less a margin for the
// end itself) bounds the busy wait.
void ShutdownCoordinator::State::close_storage(const ShutdownConfig& c) {
    if (!c.close_storage) return;
    auto wait = c.storage_busy_wait;
    std::optional<std::chrono::steady_clock::time_point> since;
    {
        std::lock_guard lock(mu);
        since = started_at;
    }
    if (since) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *since + c.watchdog - clock(c).now() - std::chrono::milliseconds(250));
        // With the default 6000 ms watchdog and 2000 ms busy wait, 4900 ms already used leaves
        // 6000 - 4900 - 250 = 850 ms. At 0 ms used the 5750 ms left is cut to 2000, and at 5900 ms
        // the negative rest becomes 0. Without a recorded start the full busy wait stands.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    c.close_storage(wait);
}

void ShutdownCoordinator::State::coordinator() {
    const ShutdownReport report = run_categories();
    const ShutdownConfig c = snapshot();
    if (report.timed_out || !report.incomplete.empty()) {
        log(c, "[lifecycle] shutdown status=force_exit incomplete_categories=" + join_categories(report.incomplete));
    }
    close_storage(c);
    // Set after the storage is closed, because from here on_exit_requested lets an exit through
    // and finish_on_exit stops waiting. Set before end_application, so that an exit request coming
    // from that hook is not held back.
    shutdown_completed.store(true, std::memory_order_release);
    end_application(c);
}

// Takes the shared pointer by value, which keeps the state alive through the sleep even when the
// coordinator object is gone. The watchdog time is read once, at the thread's start.
void ShutdownCoordinator::State::watchdog(std::shared_ptr<State> self) {
    const ShutdownConfig c = self->snapshot();
    clock(c).sleep_for(c.watchdog);
    // The exchange claims the end in one step: if the flag is already set, the watchdog leaves
    // quietly, otherwise waiters see the shutdown as completed before the forced end.
    if (!self->shutdown_completed.exchange(true)) {
        self->log(c, "[lifecycle] shutdown status=watchdog_force_exit incomplete_categories=unknown");
        force_exit(c);
    }
}

ShutdownCoordinator::ShutdownCoordinator(ShutdownConfig config) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

// Does not stop or wait for a running shutdown, whose threads hold their own references to the
// state. The config's clock is a plain pointer, so it must outlive those threads.
ShutdownCoordinator::~ShutdownCoordinator() = default;

bool ShutdownCoordinator::register_category(std::string_view category, ShutdownOperation operation) {
    if (!is_category(category) || !operation) return false;
    std::lock_guard lock(state_->mu);
    // The same category may be added repeatedly, and each entry gets its own thread. Work added
    // after run_categories has copied the list is not part of that run.
    state_->operations.emplace_back(std::string(category), std::move(operation));
    return true;
}

void ShutdownCoordinator::set_config(ShutdownConfig config) {
    std::lock_guard lock(state_->mu);
    state_->config = std::move(config);
}

bool ShutdownCoordinator::begin() {
    if (state_->shutdown_started.exchange(true)) return false;
    state_->shutdown_completed.store(false, std::memory_order_release);
    const ShutdownConfig c = state_->snapshot();
    {
        std::lock_guard lock(state_->mu);
        // Stored before either thread starts, since close_storage works out the remaining watchdog
        // time from it.
        state_->started_at = State::clock(c).now();
    }
    state_->log(c, "[lifecycle] shutdown status=started");
    try {
        // Started before the coordinator, so the fallback below, which runs the whole shutdown on
        // the calling thread, is still covered by the watchdog.
        std::thread(&State::watchdog, state_).detach();
    } catch (...) {
        // Without a watchdog the limit of the categories still ends the run.
        state_->log(c, "[lifecycle] shutdown watchdog unavailable");
    }
    auto self = state_;
    try {
        std::thread([self] { self->coordinator(); }).detach();
    } catch (...) {
        // No thread for the coordinator: run it here rather than never.
        self->coordinator();
    }
    return true;
}

bool ShutdownCoordinator::on_exit_requested() {
    if (state_->shutdown_completed.load(std::memory_order_acquire)) return false;
    // The result does not matter: whether this call started the shutdown or another one did, the
    // exit has to wait.
    begin();
    return true;
}

void ShutdownCoordinator::finish_on_exit() {
    State& s = *state_;
    if (s.shutdown_completed.load(std::memory_order_acquire)) return;
    const ShutdownConfig c = s.snapshot();
    // Either joins a shutdown that is already running or claims the start for this thread, after
    // which a later begin returns false.
    if (s.shutdown_started.exchange(true)) {
        ShutdownClock& clk = State::clock(c);
        const auto deadline = clk.now() + c.exit_wait;
        while (!s.shutdown_completed.load(std::memory_order_acquire) && clk.now() < deadline) {
            clk.sleep_for(c.exit_wait_poll);
        }
        // Marking the shutdown completed after the wait has run out also keeps a watchdog that
        // wakes later from forcing a second end.
        if (!s.shutdown_completed.exchange(true)) {
            s.log(c,
                  "[lifecycle] shutdown status=watchdog_force_exit exit_path=run_event_exit "
                  "incomplete_categories=unknown");
        }
        return;
    }
    s.log(c, "[lifecycle] shutdown status=started exit_path=run_event_exit");
    const ShutdownReport report = s.run_categories();
    if (report.timed_out || !report.incomplete.empty()) {
        s.log(c, "[lifecycle] shutdown status=force_exit exit_path=run_event_exit incomplete_categories=" +
                     join_categories(report.incomplete));
    }
    s.close_storage(c);  // no watchdog runs on this road
    s.shutdown_completed.store(true, std::memory_order_release);
}

ShutdownReport ShutdownCoordinator::run_categories() { return state_->run_categories(); }

bool ShutdownCoordinator::started() const { return state_->shutdown_started.load(); }
bool ShutdownCoordinator::completed() const { return state_->shutdown_completed.load(); }

ShutdownCoordinator& shutdown_coordinator() {
    static auto* coordinator = new ShutdownCoordinator();  // never torn down
    return *coordinator;
}

void configure_shutdown_coordinator(ShutdownConfig config) { shutdown_coordinator().set_config(std::move(config)); }

std::expected<void, std::string> cancel_analysis_jobs_on_shutdown(analysis_jobs::AnalysisJobShutdownPort* jobs,
                                                                  const ShutdownCategoryEnv& env) {
    if (jobs == nullptr) return {};
    auto log = [&](std::string line) { log_to(env.log, std::move(line)); };
    ShutdownClock& clock = env.clock ? *env.clock : steady_shutdown_clock();

    const auto running = jobs->list_running_analysis_jobs();
    if (!running) return std::unexpected(running.error());
    if (running->empty()) {
        log("[lifecycle] analysis jobs status=not_running");
        return {};
    }
    log(fmt::format("[lifecycle] analysis jobs status=cancelling count={}", running->size()));
    for (const auto& job : *running) {
        // A refusal is only logged; the job stays in the set awaited below, since it may still be
        // running.
        if (!jobs->request_analysis_job_cancel(job)) log("[lifecycle] analysis jobs status=cancel_request_failed");
    }
    jobs->wake_analysis_worker();

    // The key leaves out task_revision, so a job whose revision has changed since the first
    // listing is still recognised as the same one.
    std::set<std::pair<std::string, std::string>> found;
    for (const auto& job : *running) found.emplace(job.data_space_id, job.job_id);
    // Lists before the first sleep, so jobs that stop at once cost no delay. The loop has no limit
    // of its own; within a shutdown, run_categories stops waiting for it at the deadline.
    for (;;) {
        const auto now_running = jobs->list_running_analysis_jobs();
        if (!now_running) return std::unexpected(now_running.error());
        const bool settled = std::none_of(now_running->begin(), now_running->end(), [&](const auto& job) {
            return found.contains({job.data_space_id, job.job_id});
        });
        if (settled) {
            log(fmt::format("[lifecycle] analysis jobs status=settled count={}", running->size()));
            return {};
        }
        clock.sleep_for(env.settle_poll);
    }
}

void close_storage_on_shutdown(std::chrono::milliseconds busy_wait) {
    // The refusal comes before the cancel so that work woken by the token cannot take a new
    // connection while the pools are being checkpointed and closed.
    db::refuse_new_connections_in_every_pool();
    core::process_shutdown_token().cancel();
    db::checkpoint_and_close_every_pool(busy_wait);
    base::append_diagnostic_log_line("[lifecycle] databases closed");
}

std::expected<void, std::string> stop_local_services_on_shutdown() {
    law_semantic::stop_semantic_service_on_shutdown();
    return {};
}

}  // namespace qm::window
