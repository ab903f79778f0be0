/*
 * Checks checkpoint writing against a fixture database: sequence numbers, the routing of coverage
 * rows into sets, and failure on a reference that cannot be decoded. Each test creates a job, adds
 * coverage rows if it needs them, writes through the fixture and inspects the returned struct or
 * the stored capability. Expected hashed references are built with the same helpers as the code
 * under test, so these tests fix which set a row lands in and not the hash layout.
 */
#include "case/analysis_jobs/job_claim_checkpoint.h"

#include <algorithm>

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;

TEST_F(JobCheckpointTest, EmptyCoverageGivesEmptySetsAndSequencesCount) {
    const std::string id = new_job();
    auto first = write(fetch(id));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->sequence, 1);
    EXPECT_EQ(first->job_revision, 0);
    for (const auto* list : {&first->completed_unit_refs_json, &first->failed_unit_refs_json,
                             &first->retry_unit_refs_json, &first->pending_confirmation_refs_json,
                             &first->source_revision_refs_json})
        EXPECT_EQ(*list, "[]");
    auto second = write(fetch(id));
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->sequence, 2);

    // The capability is read back from the database, which shows that the insert stored it and not
    // just that the struct carried it.
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto latest = load_latest_checkpoint_capability(conn->get(), fetch(id));
    ASSERT_TRUE(latest) << latest.error().text();
    EXPECT_EQ(*latest, binding());

    // A copy at an old revision is refused by the table guard.
    AnalysisJob stale = fetch(id);
    // The claim raises the stored revision from 0 to 1 while `stale` keeps 0, so the write below
    // carries an outdated revision.
    auto claimed = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(claimed);
    auto refused = write(stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("checkpoint provenance does not match analysis job"), std::string::npos);
}

TEST_F(JobCheckpointTest, CoverageRowsAreSortedIntoTheirSets) {
    const std::string id = new_job();
    using materials::CoverageKind;
    const materials::CoverageKey done_key{"doc-b", "cv-1", 3, CoverageKind::text};
    const materials::CoverageKey fail_key{"doc-a", "cv-2", 1, CoverageKind::text};
    const std::string done = materials::coverage_unit_ref(done_key);
    const std::string bad = materials::coverage_unit_ref(fail_key);
    coverage(id, done, "text", "completed");
    coverage(id, done, "visual", "completed");  // same reference, one entry
    coverage(id, bad, "text", "failed");
    coverage(id, "legacy+ref", "text", "partial");  // unsafe: hashed, no source revision
    const std::string ask = materials::coverage_unit_ref({"doc-c", "cv-1", 1, CoverageKind::classification});
    const materials::CoverageKey stale_key{"doc-d", "cv-1", 2, CoverageKind::text};
    coverage(id, ask, "classification", "awaiting_confirmation");
    // This shares document, version and revision with `ask`; only the kind differs, so both give
    // one source revision.
    coverage(id, materials::coverage_unit_ref({"doc-c", "cv-1", 1, CoverageKind::source_view}), "source_view",
             "partial");  // in no set
    // Completed but stale, so it must be missing from the completed set below.
    coverage(id, materials::coverage_unit_ref(stale_key), "text", "completed", "'stale:missing'");
    auto cp = write(fetch(id));
    ASSERT_TRUE(cp) << cp.error().text();
    EXPECT_EQ(cp->completed_unit_refs_json, "[\"" + done + "\"]");
    EXPECT_EQ(cp->failed_unit_refs_json, "[\"" + bad + "\"]");
    // The hash decides where the legacy entry sorts, so the expected list is sorted rather than
    // written in a fixed order.
    std::vector<std::string> retry{"unit:coverage:" + core::sha256_hex("legacy+ref"), ask};
    std::sort(retry.begin(), retry.end());
    EXPECT_EQ(cp->retry_unit_refs_json, encode_ref_list(retry, "unit:set:"));
    EXPECT_EQ(cp->pending_confirmation_refs_json, "[\"confirmation:" + core::sha256_hex(ask) + "\"]");
    // Stale and in-no-set rows still name the source revisions they saw.
    std::vector<std::string> sources{source_revision_ref(done_key), source_revision_ref(fail_key),
                                     source_revision_ref({"doc-c", "cv-1", 1, CoverageKind::classification}),
                                     source_revision_ref(stale_key)};
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(cp->source_revision_refs_json, encode_ref_list(sources, "source-revision:set:"));
}

TEST_F(JobCheckpointTest, UndecodableSafeUnitRefFailsTheWholeCheckpoint) {
    const std::string id = new_job();
    // The text passes the alphabet and prefix check yet does not decode as a coverage key, so it
    // counts as corrupt and is not hashed like a legacy reference.
    coverage(id, "unit:a", "text", "completed");
    auto cp = write(fetch(id));
    ASSERT_FALSE(cp);
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // Having no checkpoint is a success with an empty result for the find call, but an error for
    // the load call below.
    auto none = find_latest_checkpoint_capability(conn->get(), fetch(id));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto missing = load_latest_checkpoint_capability(conn->get(), fetch(id));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "材料管道持久化数据损坏：停止 AnalysisJob 前缺少可恢复 checkpoint provenance");
}

}  // namespace
}  // namespace qm::analysis_jobs
