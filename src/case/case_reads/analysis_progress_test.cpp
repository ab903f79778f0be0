/*
 * Checks the progress read for a case that has no analysis jobs and for a case id that does not
 * exist. The first test shows that workflow events are counted even when the job list is empty;
 * the second that an unknown id gives an error text instead of an empty result.
 */
#include "case/case_reads/analysis_progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case/case_domain/case_domain_test_support.h"

namespace qm::case_reads {
namespace {

class AnalysisProgressTest : public case_domain::testing::CaseFixture {
protected:
    ReadContext ctx() const {
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
    // The idempotency key is derived from the id, so events with different ids get different keys.
    void outbox(const std::string& id, const std::string& state) {
        exec("INSERT INTO case_workflow_outbox (id, data_space_id, case_file_id, event_kind, subject_ref, "
             "input_revision, idempotency_key, correlation_id, state, created_at, updated_at) VALUES ('" +
             id + "', '" + space + "', '" + case_id + "', 'material_inventory_updated', 'root', '1', 'key-" + id +
             "', 'corr', '" + state + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    }
};

TEST_F(AnalysisProgressTest, CaseWithoutJobsStillCountsOpenOutboxEvents) {
    outbox("o1-" + case_id, "pending");
    outbox("o2-" + case_id, "pending");
    outbox("o3-" + case_id, "dispatched");
    // The id is passed with spaces around it; the answer must carry the trimmed id.
    auto got = read_case_analysis_progress(ctx(), " " + case_id + " ");
    ASSERT_TRUE(got) << got.error();
    const auto v = nlohmann::json::parse(*got);
    EXPECT_EQ(v["case_id"], case_id);
    EXPECT_EQ(v["job_count"], 0);
    EXPECT_TRUE(v["jobs"].is_array() && v["jobs"].empty());
    EXPECT_TRUE(v["latest_job"].is_null());
    // Two pending events are counted and the dispatched one appears nowhere; states without events
    // are still listed with 0.
    EXPECT_EQ(v["pending_events"], nlohmann::json({{"pending", 2}, {"claimed", 0}, {"failed", 0}}));
    EXPECT_EQ(v["state_meaning"]["awaiting_provider"], "等待模型");
}

TEST_F(AnalysisProgressTest, UnknownCaseIsRefusedWithTheScopeText) {
    auto got = read_case_analysis_progress(ctx(), "no-such-case");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("找不到案件「no-such-case」")) << got.error();
}

}  // namespace
}  // namespace qm::case_reads
