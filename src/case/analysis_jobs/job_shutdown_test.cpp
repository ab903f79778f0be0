/*
 * Takes the database-backed shutdown port through one run: list, cancel, a refused cancel and the
 * wake-up, with a test clock and a counter as the wake callback. The steps build on each other,
 * since the later ones use the jobs and the task revision read at the start.
 */
#include "case/analysis_jobs/job_shutdown.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

class AnalysisJobShutdownTest : public analysis_jobs::test_support::JobStopTest {
protected:
    // The listed jobs of this test's data space (the database is shared).
    std::vector<RunningAnalysisJob> listed(AnalysisJobShutdownPort& port) {
        auto all = port.list_running_analysis_jobs();
        EXPECT_TRUE(all) << all.error();
        std::vector<RunningAnalysisJob> mine;
        // A failed listing is reported above and then yields an empty list, so the error is never
        // read as a value.
        if (all) std::copy_if(all->begin(), all->end(), std::back_inserter(mine), [&](const auto& j) {
            return j.data_space_id == space;
        });
        return mine;
    }
};

TEST_F(AnalysisJobShutdownTest, RunningJobsAreListedOldestFirstAndEachGetsACancelRequest) {
    int woken = 0;
    DatabaseAnalysisJobShutdown port(database(), [&] { ++woken; }, clock);
    new_job();  // queued: not listed
    const auto first = running_job();
    // Without this step both jobs could share a creation time, and their ids would decide the
    // order.
    clock.advance(std::chrono::seconds(1));
    const auto second = running_job();
    // Read before any cancel request. The refusal below still reports this number as the actual
    // one, so cancelling the first job did not raise the task's revision.
    const std::string revision = scalar("SELECT revision FROM agent_tasks WHERE id = '" + task + "'");

    const auto jobs = listed(port);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], (RunningAnalysisJob{space, first.id, std::stoll(revision)}));
    EXPECT_EQ(jobs[1].job_id, second.id);

    ASSERT_TRUE(port.request_analysis_job_cancel(jobs[0]));
    EXPECT_EQ(fence(first.id), "cancel_requested:1");
    EXPECT_EQ(scalar("SELECT count(*) FROM analysis_job_cancel_requests WHERE analysis_job_id = '" + first.id + "'"),
              "1");
    // The job keeps running until its worker stops it.
    EXPECT_EQ(listed(port).size(), 2u);

    // A stale task revision is refused with the repository's text.
    RunningAnalysisJob stale = jobs[1];
    // One above the real revision is enough, since the comparison is for equality.
    stale.task_revision += 1;
    auto refused = port.request_analysis_job_cancel(stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "optimistic concurrency conflict:expected=" + std::to_string(stale.task_revision) +
                                   ",actual=" + revision);
    // The refused request left the second job's fence untouched.
    EXPECT_EQ(fence(second.id), "open:0");

    port.wake_analysis_worker();
    EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace qm::analysis_jobs
