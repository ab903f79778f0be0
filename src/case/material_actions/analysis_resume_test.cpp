#include "case/analysis_jobs/job_claim_test_support.h"
#include "case/material_actions/analysis_resume.h"

namespace qm::material_actions {
namespace {

using analysis_jobs::test_support::JobControlTest;

TEST(FrozenMismatchCodeIn, TheMessageIsSearchedFirstAndTheFixedOrderWins) {
    EXPECT_EQ(frozen_mismatch_code_in("x frozen_catalog_entry_mismatch", "frozen_model_selection_mismatch"),
              "frozen_catalog_entry_mismatch");
    EXPECT_EQ(frozen_mismatch_code_in("frozen_catalog_entry_mismatch frozen_catalog_revision_mismatch", ""),
              "frozen_catalog_revision_mismatch");
    EXPECT_EQ(frozen_mismatch_code_in("provider down", "frozen_model_selection_mismatch"),
              "frozen_model_selection_mismatch");
    EXPECT_EQ(frozen_mismatch_code_in("provider down", "provider_timeout"), std::nullopt);
}

class AnalysisResumeTest : public JobControlTest {};

TEST_F(AnalysisResumeTest, APausedJobOfTheCaseIsResumedByAControl) {
    const auto job = paused_job();
    MaterialAnalysisResumeRequest r{"req-" + core::new_uuid_v4(), case_id, job.id, job.revision};
    auto op = request_material_analysis_resume(database().pool(), space, r);
    ASSERT_TRUE(op) << op.error();
    EXPECT_EQ(op->action, analysis_jobs::AnalysisJobControlAction::resume);
    EXPECT_EQ(op->expected_job_revision, job.revision);
    // A stale revision is the refreshed-page sentence with its code.
    MaterialAnalysisResumeRequest stale{"req-" + core::new_uuid_v4(), case_id, job.id, job.revision + 5};
    auto refused = request_material_analysis_resume(database().pool(), space, stale);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "材料处理状态已经更新，请刷新页面后再操作（revision_conflict）");
}

TEST_F(AnalysisResumeTest, AJobOfAnotherOrAnArchivedCaseIsRefused) {
    const auto job = paused_job();
    EXPECT_EQ(load_active_case_of_analysis_job(database().pool(), space, "case-other", job.id).error(),
              "材料分析任务不属于当前活动案件");
    EXPECT_EQ(load_active_case_of_analysis_job(database().pool(), space, case_id, "job-missing").error(),
              "材料分析任务不属于当前活动案件");
    EXPECT_TRUE(load_active_case_of_analysis_job(database().pool(), space, case_id, job.id));
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_FALSE(load_active_case_of_analysis_job(database().pool(), space, case_id, job.id));
}

TEST_F(AnalysisResumeTest, TheContextCarriesTheFrozenChoiceAndTheNewestFailuresCode) {
    const auto job = ended_job(analysis_jobs::AnalysisJobState::failed);
    auto none = load_analysis_job_resume_context(database().pool(), space, "job-missing");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto unfailed = load_analysis_job_resume_context(database().pool(), space, job.id);
    ASSERT_TRUE(unfailed && *unfailed);
    EXPECT_EQ((*unfailed)->newest_failure_reason_code, std::nullopt);
    for (const auto& [id, at, reason, message] :
         {std::tuple{"f-a", "2026-03-01T00:00:00Z", "frozen_model_selection_mismatch", "model changed"},
          std::tuple{"f-b", "2026-03-02T00:00:00Z", "provider_timeout", "x frozen_catalog_entry_mismatch"},
          std::tuple{"f-c", "2026-03-02T00:00:00Z", "frozen_catalog_revision_mismatch", "catalog moved"}})
        exec(std::string("INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, "
                         "reason_code, message, created_at) VALUES ('") + job.id + id + "', '" + space + "', '" + job.id +
             "', 0, '" + reason + "', '" + message + "', '" + at + "')");
    auto c = load_analysis_job_resume_context(database().pool(), space, job.id);
    ASSERT_TRUE(c && *c) << (c ? "" : c.error());
    EXPECT_EQ((*c)->goal, "initial_case_analysis");
    EXPECT_EQ((*c)->state, "failed");
    // Same time: the greater id is the newest.
    EXPECT_EQ((*c)->frozen_mismatch_code, "frozen_catalog_revision_mismatch");
    EXPECT_EQ((*c)->newest_failure_reason_code, "frozen_catalog_revision_mismatch");
}

}  // namespace
}  // namespace qm::material_actions
