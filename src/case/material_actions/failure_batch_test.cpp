/*
 * Checks the batch command from its JSON request down to the control it records. The first test
 * only decodes requests; the others run the command against the fixture's database with a host
 * scope that answers fixed values. They cover repeating a request, refusals that must leave no
 * control behind, and the different outcomes of an exclusion on a paused and on an ended job.
 */
#include "case/material_actions/failure_batch.h"

#include <gtest/gtest.h>

#include "case/analysis_jobs/job_claim_test_support.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::material_actions {
namespace {

using analysis_jobs::AnalysisJob;
using analysis_jobs::AnalysisJobState;

TEST(FailureBatchRequest, EveryKeyIsRequiredAndNoOtherIsAccepted) {
    const core::Json full = core::Json::parse(
        R"({"requestId":"r1","caseFileId":"c1","analysisJobId":"j1","expectedJobRevision":3,)"
        R"("action":"exclude_failures","reasonCode":"provider_timeout","unitRefs":["unit:a"]})");
    auto ok = core::decode_json<MaterialFailureBatchRequest>(full);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->action, MaterialFailureBatchAction::exclude_failures);
    EXPECT_EQ(ok->expected_job_revision, 3);

    // The array form has no keys, so each value is matched by position. That makes the order of
    // `fields` in the JsonRecord part of the accepted format: swapping two entries there would
    // change what such an array means.
    auto as_array = core::decode_json<MaterialFailureBatchRequest>(
        core::Json::parse(R"(["r1","c1","j1",3,"retry_failures","provider_timeout",["unit:a","unit:b"]])"));
    ASSERT_TRUE(as_array) << as_array.error().message;
    EXPECT_EQ(as_array->unit_refs.size(), 2u);

    // Each copy departs from the accepted object in one place only, so a refusal can be traced to
    // that one change.
    core::Json extra = full, no_reason = full, no_refs = full, bad_action = full;
    extra["note"] = "x";
    no_reason.erase("reasonCode");
    no_refs.erase("unitRefs");
    bad_action["action"] = "pause";
    const std::pair<core::Json, std::string> refusals[] = {
        {extra, "unknown field `note`"},
        {no_reason, "missing field `reasonCode`"},
        {no_refs, "missing field `unitRefs`"},
        {bad_action, "unknown variant `pause`, expected `retry_failures` or `exclude_failures`"},
    };
    for (const auto& [json, text] : refusals) {
        auto r = core::decode_json<MaterialFailureBatchRequest>(json);
        ASSERT_FALSE(r) << json.dump();
        // Compares only the start of the message, leaving the decoder free to add more after it.
        EXPECT_TRUE(r.error().message.starts_with(text)) << r.error().message;
    }
}

class FailureBatch : public analysis_jobs::test_support::JobControlTest {
protected:
    // Both resolvers succeed with the fixture's own values, so a refusal in these tests comes from
    // the ownership check or from the control itself. The lambdas capture the fixture and must not
    // outlive the test.
    HostScope scope() {
        return HostScope{[this]() -> std::expected<std::string, std::string> { return space; },
                         [this](std::string_view) -> std::expected<std::string, std::string> { return principal; }};
    }
    MaterialFailureBatchRequest request(const AnalysisJob& job, MaterialFailureBatchAction action,
                                        std::vector<std::string> refs) {
        // The values follow the member order of MaterialFailureBatchRequest. Each call makes a new
        // request id, so a test that wants to repeat a request has to reuse the returned object.
        // The reason is the one the tests give their failed units.
        return {"batch-" + core::new_uuid_v4(), case_id, job.id, job.revision, action, "provider_timeout",
                std::move(refs)};
    }
    std::expected<core::Json, std::string> run(const MaterialFailureBatchRequest& r) {
        return control_material_failure_batch(database().pool(), scope(), r, clock);
    }
};

TEST_F(FailureBatch, SameRequestAnswersTheSameControlAlsoWithRefsReordered) {
    const AnalysisJob job = paused_job();
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    coverage(job.id, "unit:b", "text", "failed", "'provider_timeout'");
    auto req = request(job, MaterialFailureBatchAction::retry_failures, {"unit:a", "unit:b"});
    auto first = run(req);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["action"], "retry_failures");
    EXPECT_EQ((*first)["state"], "requested");
    EXPECT_TRUE((*first)["completedAt"].is_null());
    EXPECT_EQ((*first)["requestId"], req.request_id);

    auto same = run(req);
    // Keeps the request id and reverses the units. The same operation must come back, and the
    // count of 1 below shows that three runs recorded one control.
    req.unit_refs = {"unit:b", "unit:a"};
    auto reordered = run(req);
    ASSERT_TRUE(same && reordered);
    EXPECT_EQ((*same)["operationId"], (*first)["operationId"]);
    EXPECT_EQ((*reordered)["operationId"], (*first)["operationId"]);
    EXPECT_EQ(control_count(job.id), "1");
}

TEST_F(FailureBatch, JobOfAnotherOrArchivedCaseIsRefusedBeforeAnyControl) {
    const AnalysisJob job = paused_job();
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    const std::string other = "case-" + core::new_uuid_v4();
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + other + "', '" + space +
         "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal +
         "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    // Two ways to miss the ownership check: `foreign` names the real job with another existing
    // case, `missing` names the right case with a job that does not exist. Both must get the same
    // text.
    auto foreign = request(job, MaterialFailureBatchAction::retry_failures, {"unit:a"});
    foreign.case_file_id = other;
    auto missing = request(job, MaterialFailureBatchAction::retry_failures, {"unit:a"});
    missing.analysis_job_id = "job-" + core::new_uuid_v4();
    for (const auto& r : {foreign, missing}) {
        auto out = run(r);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "失败批次不属于当前活动案件");
    }

    // Archiving has to follow the two refusals above. Once the owning case is archived the query
    // finds no row for this job, and `foreign` would be refused without its case id ever being
    // compared.
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    auto archived = run(request(job, MaterialFailureBatchAction::retry_failures, {"unit:a"}));
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error(), "失败批次不属于当前活动案件");
    EXPECT_EQ(control_count(job.id), "0");
    bool logged = false;
    // The refusal must also reach the log under the command's label, as the command's answer
    // itself carries no label.
    for (const auto& l : base::recent_log_lines())
        logged = logged || l.find("[material_actions] command=control_material_failure_batch failed: "
                                  "失败批次不属于当前活动案件") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(FailureBatch, ExclusionAnswersTheAppliedControlAndAfterTheEndPointsToSingleMaterials) {
    const AnalysisJob paused = paused_job();
    coverage(paused.id, "unit:a", "text", "failed", "'provider_timeout'");
    auto applied = run(request(paused, MaterialFailureBatchAction::exclude_failures, {"unit:a"}));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ((*applied)["state"], "applied");
    // An exclusion is complete as soon as it is recorded, so both times are equal; a retry stays
    // "requested" with a null completion time.
    EXPECT_EQ((*applied)["completedAt"], (*applied)["requestedAt"]);

    // The same action on a job that has already ended is refused as invalid_state. The sentence is
    // the one kept for exclusions, and no control is recorded.
    const AnalysisJob ended = ended_job(AnalysisJobState::partial, {"unit:b"});
    auto refused = run(request(ended, MaterialFailureBatchAction::exclude_failures, {"unit:b"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "这轮分析已经结束，不能再批量排除；请在材料卡片的「…」菜单里逐份点「排除这份材料」（invalid_state）");
    EXPECT_EQ(control_count(ended.id), "0");
}

}  // namespace
}  // namespace qm::material_actions
