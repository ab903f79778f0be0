// The learner: one background loop per process that takes back the jobs an
// earlier process left running, then claims queued learning jobs one at a
// time, runs them and settles them. Idle, it looks again after 15 seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "workspace/assistant_style_profile/learning_run.h"
#include "foundation/base/paths.h"
#include "foundation/db/database.h"

namespace qm::assistant_style_profile {

// Jobs left 'running' by an earlier process: parked input is queued, an
// input interrupted once is queued again with "worker_restart_interrupted",
// one interrupted twice fails with "worker_restart_retry_exhausted".
std::expected<void, std::string> recover_style_profile_jobs(db::Pool& pool, std::string_view now);

// How a run ended, as the settle keeps it.
struct StyleJobSettlement {
    bool succeeded = true;
    std::optional<std::string> code;
};
StyleJobSettlement style_job_settlement(const StyleLearningResult& result);
std::expected<void, std::string> settle_style_profile_job(db::Pool& pool, std::string_view learner_id,
                                                          const ClaimedStyleProfileJob& job,
                                                          const StyleJobSettlement& result);

class StyleProfileLearner {
public:
    StyleProfileLearner(db::V5Database database, base::V5Paths paths, StyleLearningModel model,
                        std::chrono::milliseconds idle_wait = std::chrono::seconds(15));
    ~StyleProfileLearner();
    StyleProfileLearner(const StyleProfileLearner&) = delete;
    StyleProfileLearner& operator=(const StyleProfileLearner&) = delete;

    const std::string& id() const { return id_; }
    // One cycle: true when a job was claimed and settled, false when none
    // was queued; the cycle's message when it failed.
    std::expected<bool, std::string> run_cycle();
    // Recovery once, then cycles until stopped.
    void start();
    void stop();
    // Looks for a queued job now instead of at the end of the wait.
    void wake();

private:
    void loop();

    db::V5Database database_;
    base::V5Paths paths_;
    StyleLearningModel model_;
    std::chrono::milliseconds idle_wait_;
    std::string id_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false, woken_ = false;
    std::thread thread_;
};

}  // namespace qm::assistant_style_profile
