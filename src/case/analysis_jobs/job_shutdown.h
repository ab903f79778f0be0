// What the end of the application needs of the analysis jobs: the jobs still
// running, a cancel request for each, and a wake-up of the analysis worker so
// that it sees the requests at once. The application's shutdown reaches this
// through managed state; the database stays behind it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

struct RunningAnalysisJob {
    std::string data_space_id;
    std::string job_id;
    int64_t task_revision = 0;  // of the job's agent task
    bool operator==(const RunningAnalysisJob&) const = default;
};

class AnalysisJobShutdownPort {
public:
    virtual ~AnalysisJobShutdownPort() = default;
    // The jobs in state running with their agent task's revision, oldest
    // first (creation time, then id); fails with
    // "active_analysis_job_query_failed".
    virtual std::expected<std::vector<RunningAnalysisJob>, std::string> list_running_analysis_jobs() = 0;
    // The lawyer's cancel request for the job, expecting the listed task
    // revision; the refusal's text when it is refused or fails.
    virtual std::expected<void, std::string> request_analysis_job_cancel(const RunningAnalysisJob& job) = 0;
    // Wakes the analysis worker once; nothing when none runs.
    virtual void wake_analysis_worker() = 0;
};

std::expected<std::vector<RunningAnalysisJob>, std::string> list_running_analysis_jobs(db::Pool& pool);

class DatabaseAnalysisJobShutdown final : public AnalysisJobShutdownPort {
public:
    // `wake` is the analysis worker's wake-up, when one runs.
    explicit DatabaseAnalysisJobShutdown(db::V5Database database, std::function<void()> wake = {},
                                         const core::Clock& clock = core::system_clock_instance())
        : database_(std::move(database)), wake_(std::move(wake)), clock_(clock) {}

    std::expected<std::vector<RunningAnalysisJob>, std::string> list_running_analysis_jobs() override;
    std::expected<void, std::string> request_analysis_job_cancel(const RunningAnalysisJob& job) override;
    void wake_analysis_worker() override;

private:
    db::V5Database database_;
    std::function<void()> wake_;
    const core::Clock& clock_;
};

}  // namespace qm::analysis_jobs
