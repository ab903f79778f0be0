/*
 * Tests the pause and cancel paths on running and queued jobs, looking at the resulting state, the
 * fence, the task and the checkpoint written with each stop. Refusals are tried before the
 * successful stop on the same job, so that success also shows they left the job usable. The
 * expected messages tell which check answered, which fixes the order of the checks.
 */
#include "case/analysis_jobs/job_claim_stop.h"

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;

TEST_F(JobStopTest, PauseNeedsACheckpointAndWritesTheNextOne) {
    const AnalysisJob job = running_job();
    auto none = stop(job, S::paused, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "材料管道持久化数据损坏：停止 AnalysisJob 前缺少可恢复 checkpoint provenance");
    // This job has no checkpoint either, so the worker conflict shows that ownership is checked
    // before the capability is looked up.
    auto other = stop(job, S::paused, false, "w2");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "AnalysisJob 已有 active worker");
    auto not_a_stop = stop(job, S::failed, false);
    ASSERT_FALSE(not_a_stop);
    EXPECT_EQ(not_a_stop.error().kind, PipelineError::Kind::InvalidTransition);

    // This becomes sequence 1, so the checkpoint written by the pause must be 2.
    ASSERT_TRUE(write(job));
    auto paused = stop(job, S::paused, false);
    ASSERT_TRUE(paused) << paused.error().text();
    EXPECT_EQ(paused->job.state, S::paused);
    EXPECT_FALSE(paused->job.active_worker_id);
    EXPECT_EQ(paused->checkpoint.sequence, 2);
    // The checkpoint belongs to the revision after the pause, not to the one the worker passed in.
    EXPECT_EQ(paused->checkpoint.job_revision, paused->job.revision);
    EXPECT_EQ(fence(job.id), "open:0");
}

TEST_F(JobStopTest, PauseOfAJobWithACancelRequestCancelsIt) {
    const AnalysisJob job = running_job();
    ASSERT_TRUE(write(job));
    // The stop below still succeeds with the same `job`, so storing a request does not change the
    // job's revision.
    request_cancel(job.id, job.revision);
    auto r = stop(job, S::paused, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->job.state, S::cancelled);
    // The number ends at 2 here, while a job closed without a cancel request ends at "closed:1".
    EXPECT_EQ(fence(job.id), "closed:2");
    EXPECT_EQ(task_state(), "cancelled");
    EXPECT_EQ(r->checkpoint.capability, binding());

    // The fence is no longer open: a second request is refused.
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // The row is inserted directly with the job's current revision, so the refusal comes from the
    // database itself and not from a check in the calling code.
    auto second = conn->get().execute(
        "INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
        "requested_by_principal_id, reason_code, requested_at) VALUES (?1, ?2, ?3, ?4, ?5, 'user_requested', ?6)",
        core::new_uuid_v4(), space, job.id, r->job.revision, principal, std::string("2026-01-01T00:00:00+00:00"));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().text().find("analysis cancel request scope/revision/fence mismatch"), std::string::npos);
}

TEST_F(JobStopTest, CancelNeedsTheHostRequestSeenAndPresent) {
    const AnalysisJob job = running_job();
    ASSERT_TRUE(write(job));
    // The missing flag is reported first; with the flag set, the next call gets as far as the
    // missing request row.
    auto unseen = stop(job, S::cancelled, false);
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error().text(), "材料管道输入无效：cancel 必须先收到宿主 durable request");
    auto no_row = stop(job, S::cancelled, true);
    ASSERT_FALSE(no_row);
    EXPECT_EQ(no_row.error().text(), "材料管道输入无效：AnalysisJob 尚未收到唯一的 job-scoped cancel 请求");
    EXPECT_EQ(fetch(job.id).state, S::running);
}

TEST_F(JobStopTest, QueuedJobIsCancelledWithItsFrozenCapability) {
    const std::string id = new_job();
    request_cancel(id, 0);
    // Revision 5 against the stored 0 fails before the worker and request rules are looked at.
    auto stale = cancel_analysis_job_at_revision(database().pool(), space, id, 5, std::nullopt, std::nullopt, clock);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), "AnalysisJob CAS 冲突：expected=5, actual=0");
    auto posing = cancel_analysis_job_at_revision(database().pool(), space, id, 0, std::string("w"), std::nullopt, clock);
    ASSERT_FALSE(posing);
    EXPECT_EQ(posing.error().text(), "材料管道输入无效：非 running AnalysisJob 取消不得冒充 active worker");

    // There is no checkpoint and no fallback, so the binding can come only from the job's frozen
    // columns. Sequence 1 below confirms that nothing was written earlier.
    auto r = cancel_analysis_job_at_revision(database().pool(), space, id, 0, std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->job.state, S::cancelled);
    EXPECT_EQ(r->checkpoint.sequence, 1);
    EXPECT_EQ(r->checkpoint.capability, binding());
    EXPECT_EQ(scalar("SELECT credential_handle FROM analysis_checkpoints WHERE id = '" + r->checkpoint.id + "'"),
              "NULL");
    // The new revision is passed so that the call gets past the revision check and is refused for
    // the terminal state.
    auto again = cancel_analysis_job_at_revision(database().pool(), space, id, r->job.revision, std::nullopt,
                                                 std::nullopt, clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, PipelineError::Kind::InvalidTransition);
}

}  // namespace
}  // namespace qm::analysis_jobs
