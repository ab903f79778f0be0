/*
 * Runs read_case_analysis_progress against job, failure and coverage rows in the fixture's
 * database, and checks which failure is shown, how the jobs are ordered and capped, and how
 * coverage is counted. The helpers write the rows with fixed timestamps, so the expected order
 * follows from the dates and not from the time of the run. Each test builds its jobs first and
 * then reads the parsed result through progress().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case/analysis_jobs/job_claim_test_support.h"
#include "case/case_reads/analysis_progress.h"

namespace qm::case_reads {
namespace {

using nlohmann::json;
using S = analysis_jobs::AnalysisJobState;

// Progress over real jobs: failures, coverage and the order of the jobs.
class AnalysisProgressJobsTest : public analysis_jobs::test_support::JobControlTest {
protected:
    // The shared_ptr has a deleter that does nothing, because the fixture owns the database; the
    // context must not outlive the fixture.
    ReadContext ctx() const {
        return ReadContext{std::shared_ptr<const db::V5Database>(&database(), [](const db::V5Database*) {}), space};
    }
    // A job in `state` (running, or ended through the job controls), last
    // touched at `updated_at`.
    std::string job_in(analysis_jobs::AnalysisJobState state, const std::string& updated_at) {
        // The job comes from the fixture's job helpers, and updated_at is overwritten afterwards,
        // since the order of the jobs depends on it.
        const std::string id = state == S::running ? running_job().id : ended_job(state).id;
        exec("UPDATE analysis_jobs SET updated_at = '" + updated_at + "' WHERE id = '" + id + "'");
        return id;
    }
    void failure(const std::string& job, const std::string& reason, const std::string& phase,
                 const std::string& created_at) {
        // created_at is a parameter because it decides which of a job's failures counts as the
        // latest.
        exec("INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, phase, "
             "reason_code, message, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job +
             "', 0, '" + phase + "', '" + reason + "', '失败', '" + created_at + "')");
    }
    void item(const std::string& job, const std::string& unit, const std::string& state) {
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, unit_ref, coverage_kind, state, "
             "required, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job + "', '" + unit +
             "', 'text', '" + state + "', 1, '2026-01-01T00:00:00+00:00')");
    }
    // A failed read is reported through EXPECT and yields a null json, as ASSERT cannot be used in
    // a function that returns a value.
    json progress() {
        auto got = read_case_analysis_progress(ctx(), case_id);
        EXPECT_TRUE(got) << got.error();
        return got ? json::parse(*got) : json();
    }
};

TEST_F(AnalysisProgressJobsTest, FailureValuesOnlyForEndedUnsuccessfulStates) {
    // A job that is not cancelled, partial or failed keeps an old failure row to itself.
    const std::string done = job_in(S::running, "2026-03-01T00:00:00+00:00");
    failure(done, "provider_timeout", "observing", "2026-02-01T00:00:00+00:00");
    const std::string partial = job_in(S::partial, "2026-03-02T00:00:00+00:00");
    // Two failures of one job: the one of 2 February must win over the one of 1 February, in both
    // reason and phase.
    failure(partial, "old_reason", "observing", "2026-02-01T00:00:00+00:00");
    failure(partial, "ocr_failed", "reading", "2026-02-02T00:00:00+00:00");

    const json v = progress();
    ASSERT_EQ(v["job_count"], 2);
    // Most recently updated first.
    EXPECT_EQ(v["jobs"][0]["job_id"], partial);
    EXPECT_EQ(v["jobs"][0]["reason_code"], "ocr_failed");
    EXPECT_EQ(v["jobs"][0]["failed_phase"], "reading");
    EXPECT_EQ(v["jobs"][1]["job_id"], done);
    EXPECT_TRUE(v["jobs"][1]["reason_code"].is_null());
    EXPECT_TRUE(v["jobs"][1]["failed_phase"].is_null());
    EXPECT_EQ(v["latest_job"]["job_id"], partial);
    EXPECT_EQ(v["latest_job"]["state"], "partial");
    // A most recent job without coverage items.
    EXPECT_EQ(v["latest_job"]["progress"], json({{"completed", 0}, {"total", 0}}));
}

TEST_F(AnalysisProgressJobsTest, CoverageOfTheNewestJobAndAtMostFiveJobs) {
    // Six jobs from 1 to 6 March plus the one of 1 April make seven, of which five may be
    // returned.
    for (int i = 0; i < 6; ++i) job_in(S::running, "2026-03-0" + std::to_string(i + 1) + "T00:00:00+00:00");
    const std::string newest = job_in(S::running, "2026-04-01T00:00:00+00:00");
    for (const auto& [unit, state] : std::vector<std::pair<std::string, std::string>>{
             {"a", "completed"}, {"b", "not_applicable"}, {"c", "excluded"}, {"d", "pending"}, {"e", "failed"}})
        item(newest, unit, state);

    const json v = progress();
    EXPECT_EQ(v["job_count"], 5);
    EXPECT_EQ(v["jobs"].size(), 5u);
    EXPECT_EQ(v["latest_job"]["job_id"], newest);
    // Completed, not_applicable and excluded units count as done, pending and failed ones do not:
    // 3 of 5.
    EXPECT_EQ(v["latest_job"]["progress"], json({{"completed", 3}, {"total", 5}}));
    // Coverage is given with latest_job; the same job's entry in the list goes without it.
    EXPECT_FALSE(v["jobs"][0].contains("progress"));
}

}  // namespace
}  // namespace qm::case_reads
