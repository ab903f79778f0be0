/*
 * Runs the model stages of a timeline run, classification or extraction, as background work. A
 * start loads the run, claims a key in a process-wide set and hands the stage's body to the shared
 * worker pool; the key is given back when that task ends, whatever its result. The body loads the
 * run afresh, so the phase saved by then decides which stage runs, and it answers with the run as
 * reloaded afterwards.
 */
#include "desks/master_timeline/stage_start.h"

#include <mutex>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/worker_pool.h"
#include "desks/master_timeline/classify.h"
#include "desks/master_timeline/extract.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/session.h"

namespace qm::master_timeline {

namespace {

// The mutex and the set are allocated once and never deleted, so a pool task still finishing while
// the process exits can give its key back without touching a destroyed object.
std::mutex& in_flight_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::set<std::string>& in_flight() {
    static auto* keys = new std::set<std::string>();
    return *keys;
}

}  // namespace

bool start_pending_stage(const std::filesystem::path& base, std::string_view run_id,
                         std::shared_ptr<const TimelineModelRoad> road, std::uint32_t retry_limit) {
    auto run = load_run(base, run_id);
    if (!run) return false;
    if (run->phase != RunPhase::awaiting_model_classify && run->phase != RunPhase::awaiting_model_extract) return false;
    // The stage is part of the key: run r1 claims r1:Classify, then r1:Extract, so a
    // classification task that is just ending does not hold up the extraction.
    const std::string key =
        run->run_id + ":" + (run->phase == RunPhase::awaiting_model_extract ? "Extract" : "Classify");
    {
        std::lock_guard guard(in_flight_mutex());
        // Insert both checks and claims under one lock, so of two simultaneous starts exactly one
        // gets true.
        if (!in_flight().insert(key).second) return false;
    }
    // The task may outlive the caller's arguments, so it captures its own path and id strings,
    // never the run_id view.
    core::WorkerPool::shared().spawn([base, id = run->run_id, key, road = std::move(road), retry_limit] {
        // The key goes whatever the stage does, so a later read can start it again.
        struct Release {
            std::string key;
            ~Release() {
                std::lock_guard guard(in_flight_mutex());
                in_flight().erase(key);
            }
        } release{key};
        (void)run_pending_stage(base, id, road, retry_limit);
    });
    return true;
}

std::expected<RunState, std::string> run_pending_stage(const std::filesystem::path& base, std::string_view run_id,
                                                       std::shared_ptr<const TimelineModelRoad> road,
                                                       std::uint32_t retry_limit) {
    const RunState run = QM_TRY(load_run(base, run_id));
    static const TimelineModelRoad none;
    // A copy, because the limits are filled in below and the shared road is const.
    TimelineModelRoad use = road ? *road : none;
    if (use.limits && use.run &&
        (run.phase == RunPhase::awaiting_model_classify || run.phase == RunPhase::awaiting_model_extract)) {
        auto limits = use.limits();
        if (!limits) {
            base::append_diagnostic_log_line("[master-timeline] " + limits.error());
            // The limits were asked for without the run's lock. The run is therefore reloaded
            // under it and failed only if its phase has not moved; otherwise the newer state is
            // returned untouched.
            auto lock = lock_run(run_id);
            RunState now = QM_TRY(load_run(base, run_id));
            if (now.phase == run.phase) return std::unexpected(fail_run_and_save(base, now, limits.error()));
            return now;
        }
        use.context_window = limits->context_window;
        use.model_label = limits->model_label;
    }
    // Holds success by default, so a run in any other phase is simply reloaded and returned.
    std::expected<void, std::string> done;
    if (run.phase == RunPhase::awaiting_model_classify) done = run_classification(base, run_id, use, retry_limit);
    else if (run.phase == RunPhase::awaiting_model_extract) done = run_extraction(base, run_id, use, retry_limit);
    if (!done) {
        base::append_diagnostic_log_line("[master-timeline] " + done.error());
        return std::unexpected(done.error());
    }
    return load_run(base, run_id);
}

}  // namespace qm::master_timeline
