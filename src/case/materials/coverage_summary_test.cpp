/*
 * Checks the summary built from coverage rows and pre-link exclusions, first as a pure computation
 * and then through a database read. The pure tests build rows with unit(), pass them to
 * summarize_analysis_coverage and compare counts, unit order and failures. The fixture tests call
 * load_analysis_coverage on a pooled connection, one with an unknown job and one with a temporary
 * job row. Both paths return an expected value, so success is asserted before the summary is read.
 */
#include "case/materials/coverage_summary.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {

// Builds a row that coverage_unit_from_row accepts. With a key, the kind, document and version are
// copied from it, because a difference from the encoded reference counts as corrupt data.
CoverageRow unit(std::string id, std::string state, int64_t required, std::optional<std::string> reason = {},
                 std::optional<CoverageKey> key = {}, std::optional<std::string> path = {}) {
    CoverageRow r;
    r.id = std::move(id);
    r.coverage_kind = key ? std::string(coverage_kind_text(key->analysis_dimension)) : "source_view";
    r.state = std::move(state);
    r.required = required;
    r.reason_code = std::move(reason);
    r.workspace_relative_path = std::move(path);
    if (key) {
        r.source_view_id = "sv-" + r.id;
        r.unit_ref = coverage_unit_ref(*key);
        r.document_id = key->document_id;
        r.content_version = key->content_version;
        r.current_source_view_revision = key->source_view_revision;
        // Only an active view has its revision compared with the key, so this state lets old and
        // new keys stand side by side.
        r.source_view_state = "retired";
    } else {
        // The reference carries a path even when none is passed: id "a" encodes "p/a", which the
        // unit later gets back as its path.
        r.unit_ref = prelink_unit_ref(r.workspace_relative_path.value_or("p/" + r.id));
    }
    return r;
}

TEST(CoverageSummary, EmptyJobIsComplete) {
    auto s = summarize_analysis_coverage("job", {}, {});
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->all_required_completed);
    EXPECT_EQ(s->required_count, 0u);
    EXPECT_TRUE(s->units.empty());
}

// Rows c and d share document, version and dimension but have revisions 2 and 3, so the newer one
// replaces the stale one in the required count.
TEST(CoverageSummary, CountsRequiredAndStaleUnits) {
    const CoverageKey old_key{"doc", "cv", 2, CoverageKind::text};
    const CoverageKey new_key{"doc", "cv", 3, CoverageKind::text};
    std::vector<CoverageRow> rows = {
        unit("a", "completed", 1),
        unit("b", "pending", 1),
        unit("c", "failed", 1, "stale:modified", old_key, "x.pdf"),
        unit("d", "completed", 1, std::nullopt, new_key, "x.pdf"),
        unit("e", "completed", 1, "stale:missing"),
    };
    auto s = summarize_analysis_coverage("job", rows, {});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->required_count, 4u);  // a, b, d and the missing e; c is superseded by d
    // Three rows are recorded as completed, but e is stale:missing, which leaves a and d.
    EXPECT_EQ(s->completed_count, 2u);
    EXPECT_EQ(s->pending_count, 1u);
    EXPECT_EQ(s->stale_modified_count, 1u);
    EXPECT_EQ(s->stale_missing_count, 1u);
    EXPECT_FALSE(s->all_required_completed);

    // Erasing from the back keeps the indexes valid: index 3 is d, index 1 is b, and the last row
    // is then e. What remains is a and c, hence two required.
    rows.erase(rows.begin() + 3);  // without the newer unit the stale one is outstanding
    rows.erase(rows.begin() + 1);
    rows.pop_back();
    auto t = summarize_analysis_coverage("job", rows, {});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->required_count, 2u);
    EXPECT_FALSE(t->all_required_completed);
}

// x1 matches the failed row by path and turns it into an excluded unit. x2 and x3 share a path no
// row has, so the first one, x2, becomes a unit of its own and x3 is dropped.
TEST(CoverageSummary, PrelinkExclusionsTakeFailedUnitsOrBecomeSyntheticUnits) {
    std::vector<CoverageRow> rows = {unit("f", "failed", 1, "ocr_failed", std::nullopt, "证据/照片.jpg")};
    rows[0].workspace_relative_path.reset();  // the path comes from the pre-link reference
    std::vector<PrelinkExclusionRow> prelink = {
        {"x1", "source:1", "user", "duplicate", "证据/照片.jpg"},
        {"x2", "source:2", "ai_suggest", "later", "其他/扫描.pdf"},
        {"x3", "source:3", "import_rule", "dropped", "其他/扫描.pdf"},
    };
    auto s = summarize_analysis_coverage("job", rows, prelink);
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->units.size(), 2u);
    EXPECT_EQ(s->units[0].state, CoverageState::excluded);
    EXPECT_EQ(s->units[0].reason, "duplicate");
    // The synthetic reference hashes the source_ref, not the path.
    EXPECT_EQ(s->units[1].unit_ref, "excluded:" + core::sha256_hex("source:2"));
    EXPECT_EQ(s->units[1].reason, "later");
    EXPECT_EQ(s->excluded_count, 2u);
    // Both "user" and "ai_suggest" count as user exclusions.
    EXPECT_EQ(s->user_excluded_count, 2u);
    EXPECT_TRUE(s->failures.empty());
    EXPECT_TRUE(s->all_required_completed);
}

TEST(CoverageSummary, FailuresAreSortedAndNeedAPath) {
    // The second unit is not required, yet it is still listed as a failure, and its path sorts it
    // ahead of the first.
    std::vector<CoverageRow> rows = {unit("1", "failed", 1, "r", std::nullopt, "b.pdf"),
                                     unit("2", "failed", 0, "r", std::nullopt, "a.pdf")};
    auto s = summarize_analysis_coverage("job", rows, {});
    ASSERT_TRUE(s);
    ASSERT_EQ(s->failures.size(), 2u);
    EXPECT_EQ(s->failures[0].workspace_relative_path, "a.pdf");
    // A keyed reference holds no path to fall back on, unlike the pre-link reference that unit()
    // makes without a key.
    auto pathless = unit("3", "failed", 1, "r", CoverageKey{"d", "v", 1, CoverageKind::source_view});
    auto fail = summarize_analysis_coverage("job", {pathless}, {});
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error().text(), "材料管道持久化数据损坏：failed coverage 缺少工作区相对路径");
}

class CoverageSummaryRead : public testing::SourceViewFixture {};

TEST_F(CoverageSummaryRead, UnknownJobIsNotFound) {
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto s = load_analysis_coverage(conn.value().get(), space, "no-such-job");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "材料管道对象不存在");
}

// A job row of its own in a temporary table that shadows the real one, so the
// reads run against the real coverage and exclusion tables without the
// whole analysis-job set-up.
TEST_F(CoverageSummaryRead, ReadsPrelinkExclusionsOfTheJobGeneration) {
    const std::string obs = core::new_uuid_v4();
    // The observation has scan generation 2, the same as the job row below; the exclusion points
    // at it by id and must be active.
    exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, scan_generation, "
         "relative_path, file_name, file_identity, source_sha256, byte_size, access_state, observed_at) VALUES ('" +
         obs + "', '" + space + "', '" + root_id + "', 'source:abc', 2, '证据/照片.jpg', '照片.jpg', 'linux:x', '" +
         std::string(64, 'a') + "', 3, 'accessible', '" + kT + "');"
         "INSERT INTO prelink_material_exclusions (id, data_space_id, material_root_id, observation_id, source_ref, "
         "source, state, reason_code, created_by_principal_id, created_at, updated_at) VALUES ('" + core::new_uuid_v4() +
         "', '" + space + "', '" + root_id + "', '" + obs + "', 'source:abc', 'user', 'active', 'dup', '" + principal +
         "', '" + kT + "', '" + kT + "')");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto& c = conn.value().get();
    // A temporary table belongs to one connection, so the load has to run on this same c to see
    // the job.
    ASSERT_TRUE(c.exec("CREATE TEMP TABLE analysis_jobs (id TEXT, data_space_id TEXT, material_root_id TEXT, "
                       "scan_generation INTEGER)"));
    ASSERT_TRUE(c.execute("INSERT INTO temp.analysis_jobs VALUES ('job', ?1, ?2, 2)", space, root_id));
    auto s = load_analysis_coverage(c, space, "job");
    // Dropped before the result is asserted: a failed assertion leaves the test at once, and the
    // pooled connection would keep the shadowing table.
    ASSERT_TRUE(c.exec("DROP TABLE temp.analysis_jobs"));
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_EQ(s->units.size(), 1u);
    EXPECT_EQ(s->units[0].unit_ref, "excluded:" + core::sha256_hex("source:abc"));
    EXPECT_EQ(s->units[0].workspace_relative_path, "证据/照片.jpg");
    EXPECT_EQ(s->user_excluded_count, 1u);
}

}  // namespace
}  // namespace qm::materials
