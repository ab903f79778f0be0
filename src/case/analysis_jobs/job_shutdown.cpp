/*
 * Lists the running jobs together with the revision of their agent task and sends a cancel request
 * for one of them through its fence. The revision travels in RunningAnalysisJob from the query to
 * the request, so a task that changed in between makes the request fail instead of being cancelled
 * on old knowledge. The wake-up touches no database and should follow the requests, so that the
 * worker finds them.
 */
#include "case/analysis_jobs/job_shutdown.h"

#include "case/analysis_jobs/job_cancel_request.h"

namespace qm::analysis_jobs {

namespace {

constexpr std::string_view kQueryFailed = "active_analysis_job_query_failed";

}  // namespace

std::expected<std::vector<RunningAnalysisJob>, std::string> list_running_analysis_jobs(db::Pool& pool) {
    auto failed = [](const db::DbError&) { return std::string(kQueryFailed); };
    auto conn = QM_TRY_MAP(pool.acquire(), failed);
    // The join also compares the data space, so a job without a task in its own space is left out.
    auto stmt = QM_TRY_MAP(conn->prepare("SELECT j.data_space_id, j.id, t.revision FROM analysis_jobs j "
                                         "JOIN agent_tasks t ON t.id = j.agent_task_id "
                                         "AND t.data_space_id = j.data_space_id "
                                         "WHERE j.state = 'running' ORDER BY j.created_at, j.id"),
                           failed);
    std::vector<RunningAnalysisJob> jobs;
    // An error midway discards the rows read so far; the caller gets the whole list or none.
    while (QM_TRY_MAP(stmt.step(), failed)) {
        jobs.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_int64(2)});
    }
    return jobs;
}

std::expected<std::vector<RunningAnalysisJob>, std::string> DatabaseAnalysisJobShutdown::list_running_analysis_jobs() {
    // The qualifier is needed: the bare name would find this member, which takes no pool.
    return analysis_jobs::list_running_analysis_jobs(database_.pool());
}

std::expected<void, std::string> DatabaseAnalysisJobShutdown::request_analysis_job_cancel(
    const RunningAnalysisJob& job) {
    auto done = analysis_jobs::cancel_analysis_job_through_fence(database_.pool(), job.data_space_id, job.job_id,
                                                                 job.task_revision, core::now_rfc3339(clock_));
    if (!done) return std::unexpected(done.error().text());
    return {};
}

void DatabaseAnalysisJobShutdown::wake_analysis_worker() {
    // Calling an empty std::function would throw.
    if (wake_) wake_();
}

}  // namespace qm::analysis_jobs
