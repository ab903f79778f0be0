/*
 * Starts the waiting stage of a timeline run on the shared worker pool, at most once at a time per
 * run and stage within this process. The starter claims a key in a shared set and queues a task;
 * the task loads the run afresh, does the stage's work and gives the key back when it ends.
 */
#include "master_timeline/stage_start.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/diagnostic_log.h"
#include "core/error.h"
#include "core/worker_pool.h"
#include "master_timeline/run_store.h"
#include "master_timeline/scope.h"

namespace qm::master_timeline {

namespace {

// Never freed, so a worker still running at process exit cannot meet a destroyed mutex; the set
// below is kept the same way.
std::mutex& in_flight_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::set<std::string>& in_flight() {
    static auto* keys = new std::set<std::string>();
    return *keys;
}

constexpr std::string_view kNoTimeCue =
    "所选材料与时间段里没有一句含时间表述（日期、年月、次日、同年之类），画不出时间轴。请换一批有时间记载的材料，或放宽时间段。";

// Loads the run after taking its lock, so the phase check and the saved failure rest on the same
// state.
std::expected<void, std::string> run_classification(const std::filesystem::path& base, std::string_view run_id) {
    auto lock = lock_run(run_id);
    RunState run = QM_TRY(load_run(base, run_id));
    // Cancelled or moved on since the task was started.
    if (run.phase != RunPhase::awaiting_model_classify) return {};
    const auto flags = candidate_mask(run);
    // none_of is true for an empty mask, so a run without candidates fails either way.
    if (std::none_of(flags.begin(), flags.end(), [](bool f) { return f; }))
        return std::unexpected(fail_run_and_save(base, run, kNoTimeCue));
    return {};
}

}  // namespace

bool start_pending_stage(const std::filesystem::path& base, std::string_view run_id) {
    auto run = load_run(base, run_id);
    if (!run) return false;
    if (run->phase != RunPhase::awaiting_model_classify && run->phase != RunPhase::awaiting_model_extract) return false;
    const std::string key =
        run->run_id + ":" + (run->phase == RunPhase::awaiting_model_extract ? "Extract" : "Classify");
    {
        // The insert tests and claims the key in one step; two callers at once cannot both start
        // the stage.
        std::lock_guard guard(in_flight_mutex());
        if (!in_flight().insert(key).second) return false;
    }
    // Captures copies, because the caller's path and id may be gone when the task runs.
    core::WorkerPool::shared().spawn([base, id = run->run_id, key] {
        // The key goes whatever the stage does, so a later read can start it again.
        struct Release {
            std::string key;
            ~Release() {
                std::lock_guard guard(in_flight_mutex());
                in_flight().erase(key);
            }
        } release{key};
        (void)run_pending_stage(base, id);
    });
    return true;
}

std::expected<RunState, std::string> run_pending_stage(const std::filesystem::path& base, std::string_view run_id) {
    const RunState run = QM_TRY(load_run(base, run_id));
    if (run.phase == RunPhase::awaiting_model_classify) {
        if (auto done = run_classification(base, run_id); !done) {
            base::append_diagnostic_log_line("[master-timeline] " + done.error());
            return std::unexpected(done.error());
        }
    }
    // Loaded again, as the first copy was read before the stage ran.
    return load_run(base, run_id);
}

}  // namespace qm::master_timeline
