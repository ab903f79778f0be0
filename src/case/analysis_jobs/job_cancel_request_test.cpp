/*
 * Runs cancel requests against a real database pool and reads the resulting rows back as short
 * strings. The cases cover a queued job, a running job with a repeated request, the refusals, and
 * a task that was cancelled beforehand. Helpers join counts and values with colons, so one
 * comparison checks both how many rows exist and what they hold.
 */
#include "case/analysis_jobs/job_cancel_request.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

// Fixed time passed to the call, so terminal_at can be compared exactly.
constexpr std::string_view kAt = "2026-03-01T08:00:00+00:00";

class JobCancelRequestTest : public test_support::JobControlTest {
protected:
    std::expected<AnalysisJobCancelOutcome, AnalysisJobCancelError> cancel(const std::string& job,
                                                                           int64_t expected) {
        return cancel_analysis_job_through_fence(database().pool(), space, job, expected, kAt);
    }
    // Read fresh from the row, so a test can pass the current revision or shift it on purpose to
    // make it stale.
    int64_t task_revision() { return std::stoll(scalar("SELECT revision FROM agent_tasks WHERE id = '" + task + "'")); }
    std::string requests(const std::string& job) {
        // With no rows max() yields NULL, which coalesce turns into '-', so "0:-:-" means that
        // nothing was recorded.
        return scalar("SELECT count(*) || ':' || coalesce(max(expected_job_revision), '-') || ':' || "
                      "coalesce(max(reason_code), '-') FROM analysis_job_cancel_requests WHERE analysis_job_id = '" +
                      job + "'");
    }
    std::string checkpoints(const std::string& job) {
        // Each checkpoint shows as sequence@job_revision; "0:" means none exist.
        return scalar("SELECT count(*) || ':' || coalesce(group_concat(sequence || '@' || job_revision), '') "
                      "FROM analysis_checkpoints WHERE analysis_job_id = '" + job + "'");
    }
};

TEST_F(JobCancelRequestTest, QueuedJobIsCancelledAtOnceWithItsFirstCheckpoint) {
    const std::string job = new_job();
    auto done = cancel(job, task_revision());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->analysis_job_id, job);
    EXPECT_EQ(done->agent_task_id, task);
    const AnalysisJob after = fetch(job);
    EXPECT_EQ(after.state, AnalysisJobState::cancelled);
    EXPECT_EQ(after.revision, 1);
    EXPECT_EQ(after.terminal_at, std::string(kAt));
    // Two fence steps happen in one call: open to cancel_requested, then to closed, hence 2.
    EXPECT_EQ(fence(job), "closed:2");
    // One checkpoint, sequence 1, taken at job revision 0, although the job itself now stands at
    // 1.
    EXPECT_EQ(checkpoints(job), "1:1@0");
    EXPECT_EQ(requests(job), "1:0:user_requested");
}

TEST_F(JobCancelRequestTest, RunningJobKeepsItsWorkerBehindACancelRequestedFence) {
    const AnalysisJob job = running_job();
    ASSERT_TRUE(cancel(job.id, task_revision()));
    const AnalysisJob after = fetch(job.id);
    EXPECT_EQ(after.state, AnalysisJobState::running);
    EXPECT_EQ(after.revision, job.revision);
    EXPECT_EQ(fence(job.id), "cancel_requested:1");
    EXPECT_EQ(requests(job.id), "1:" + std::to_string(job.revision) + ":user_requested");
    EXPECT_EQ(checkpoints(job.id), "0:");

    // Once asked, asking again (even with a stale revision) changes nothing.
    ASSERT_TRUE(cancel(job.id, task_revision() + 7));
    EXPECT_EQ(fence(job.id), "cancel_requested:1");
    EXPECT_EQ(requests(job.id), "1:" + std::to_string(job.revision) + ":user_requested");
}

TEST_F(JobCancelRequestTest, RefusalsWriteNothing) {
    const std::string job = new_job();
    const int64_t current = task_revision();
    auto stale = cancel(job, current + 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), fmt::format("optimistic concurrency conflict:expected={},actual={}", current + 1,
                                                current));
    EXPECT_EQ(stale.error().kind, AnalysisJobCancelError::Kind::RevisionConflict);
    // The job is still untouched after the refusal: no request row, and the fence at its starting
    // value.
    EXPECT_EQ(requests(job), "0:-:-");
    EXPECT_EQ(fence(job), "open:0");

    EXPECT_EQ(cancel("job-unknown", 0).error().text(), "runtime object not found");
    EXPECT_EQ(cancel("job-unknown", 0).error().kind, AnalysisJobCancelError::Kind::NotFound);
    EXPECT_EQ(cancel("  ", 0).error().text(), "task is invalid");
    EXPECT_EQ(cancel("  ", 0).error().kind, AnalysisJobCancelError::Kind::Invalid);
    EXPECT_EQ(cancel(job, -1).error().text(), "task is invalid");

    // An ended job (its fence closed with it) cannot be cancelled.
    const AnalysisJob ended = ended_job(test_support::S::failed);
    // Passes the current task revision, so the refusal can come only from the job's ended state.
    auto refused = cancel(ended.id, task_revision());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "terminal task cannot transition");
    EXPECT_EQ(refused.error().kind, AnalysisJobCancelError::Kind::Terminal);
    EXPECT_EQ(requests(ended.id), "0:-:-");
}

TEST_F(JobCancelRequestTest, CancelledTaskOverridesTheRevisionCheck) {
    const std::string job = new_job();
    // Moves the task 3 revisions ahead, so the 0 passed below is stale and only the cancelled
    // state lets the request through.
    exec("UPDATE agent_tasks SET state = 'cancelled', revision = revision + 3 WHERE id = '" + task + "'");
    ASSERT_TRUE(cancel(job, 0));
    EXPECT_EQ(fetch(job).state, AnalysisJobState::cancelled);
}

}  // namespace
}  // namespace qm::analysis_jobs
