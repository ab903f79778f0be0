// The orderly end of the process: the shutdown categories run together
// under one time limit, a watchdog thread ends the process even when they
// hang, and every step lands in the diagnostic log. Exactly one shutdown
// runs per process, whichever road (the window, the tray, a signal, the
// close guard, the end of the main loop) reaches it first.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::analysis_jobs {
class AnalysisJobShutdownPort;
}

namespace qm::window {

// The categories, in reporting order; they run at the same time.
inline constexpr std::array<std::string_view, 4> kShutdownCategories = {
    "pi_runtime_sidecars", "analysis_jobs", "background_tasks", "local_services"};

struct ShutdownReport {
    std::vector<std::string> incomplete;  // in category order
    bool timed_out = false;
};

// Time as the coordinator sees it; tests drive it by hand.
class ShutdownClock {
public:
    virtual ~ShutdownClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};
ShutdownClock& steady_shutdown_clock();

// One step of a category's work: success, or a failure text (which only
// makes the category incomplete; it is not logged).
using ShutdownOperation = std::function<std::expected<void, std::string>()>;

struct ShutdownConfig {
    std::chrono::milliseconds limit{5000};     // for all categories together
    std::chrono::milliseconds watchdog{6000};  // from the start to the forced end
    // How long the end of the main loop waits for a running shutdown.
    std::chrono::milliseconds exit_wait{6000};
    std::chrono::milliseconds exit_wait_poll{10};
    ShutdownClock* clock = nullptr;             // null: the steady clock
    std::function<void(std::string)> log;       // null: the diagnostic log
    // The shell's exit request (exit code 0); null: nothing.
    std::function<void(int)> end_application;
    // The watchdog's end, which must not depend on the main loop; null:
    // flush the log and end the process.
    std::function<void(int)> force_exit;
    // After the categories and before the end: the databases are closed
    // (close_storage_on_shutdown), given the busy wait they may still take:
    // at most `storage_busy_wait`, and less when the watchdog is near.
    // null: nothing to close.
    std::function<void(std::chrono::milliseconds)> close_storage;
    std::chrono::milliseconds storage_busy_wait{2000};
};

class ShutdownCoordinator {
public:
    explicit ShutdownCoordinator(ShutdownConfig config = {});
    ~ShutdownCoordinator();
    ShutdownCoordinator(const ShutdownCoordinator&) = delete;
    ShutdownCoordinator& operator=(const ShutdownCoordinator&) = delete;

    // Adds work to a category (one of kShutdownCategories; false for another
    // name). A category succeeds when all its work succeeded; one without
    // work succeeds at once.
    bool register_category(std::string_view category, ShutdownOperation operation);
    // Replaces the limits and hooks; the registered work stays.
    void set_config(ShutdownConfig config);

    // Starts the shutdown once (later calls do nothing) and returns at once;
    // true for the call that started it.
    bool begin();
    // The shell asks to exit: true when the exit must be held back (the
    // shutdown is then started); false once the shutdown has completed.
    bool on_exit_requested();
    // The main loop has ended: waits for a running shutdown (at most the
    // watchdog's time) or runs the categories here when none was started.
    void finish_on_exit();
    // Runs every category under the limit and logs the outcome.
    ShutdownReport run_categories();

    bool started() const;
    bool completed() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The process-wide coordinator, configured once by the application.
ShutdownCoordinator& shutdown_coordinator();
void configure_shutdown_coordinator(ShutdownConfig config);

// ---------------------------------------------------------------------------
// The work of the categories

// What a category's operation writes to and waits with.
struct ShutdownCategoryEnv {
    std::function<void(std::string)> log;     // null: the diagnostic log
    ShutdownClock* clock = nullptr;           // null: the steady clock
    std::chrono::milliseconds settle_poll{50};
};

// `analysis_jobs`: a cancel request for every running job (a refused one is
// logged and the others still asked), one wake-up of the analysis worker,
// then waits until none of those jobs runs any more. Succeeds at once
// without the database (null `jobs`: the setup has not got that far).
std::expected<void, std::string> cancel_analysis_jobs_on_shutdown(analysis_jobs::AnalysisJobShutdownPort* jobs,
                                                                  const ShutdownCategoryEnv& env = {});
// `local_services`: stops the semantic law search service this program
// started, when it still runs. Always succeeds.
std::expected<void, std::string> stop_local_services_on_shutdown();

// The end of the data: every database pool refuses new connections, the
// background workers' stop fires (core::process_shutdown_token), each WAL is
// checkpointed into its main file waiting at most `busy_wait` for busy
// connections, and the pools close. Logs one line when done.
void close_storage_on_shutdown(std::chrono::milliseconds busy_wait);

// The list form of the log lines: names joined with "," and no spaces.
std::string join_categories(const std::vector<std::string>& names);

}  // namespace qm::window
