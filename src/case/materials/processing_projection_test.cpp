/*
 * Pins down how inventory items are paired with material rows, how the state of the whole is
 * decided, and what a load from the database returns. The first test is pure: it projects items
 * built by hand, then feeds them to the snapshot state while changing one condition at a time. The
 * other two tests run on the fixture's database and alter its rows, so that a case without a root
 * can be told from an archived one.
 */
#include "case/materials/processing_projection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "case/materials/source_view_test_support.h"

namespace qm::materials {
namespace {

// The source ref follows from the path, so a row matches by ref when it holds "source:" and the
// same path.
InventoryItem item(std::string path, std::optional<std::string> sha, HandlingState h = HandlingState::processable,
                   std::optional<std::string> reason = std::nullopt) {
    InventoryItem i;
    i.inventory_ref = "inventory-ref:" + std::string(64, 'a');
    i.display_relative_path = path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "x.exe" is its own file name.
    i.display_file_name = path.substr(path.rfind('/') + 1);
    i.source_ref = "source:" + path;
    i.source_sha256 = std::move(sha);
    i.handling_state = h;
    i.reason_code = std::move(reason);
    return i;
}

// The view id carries the revision: 3 gives "sv3", so the content key tells which row was taken.
CaseMaterialRow row(std::string source_ref, std::string path, std::string sha, int64_t revision,
                    std::optional<std::string> processing = "completed") {
    CaseMaterialRow r;
    r.source_ref = std::move(source_ref);
    r.relative_path = std::move(path);
    r.document_link_id = "link";
    r.document_id = "doc";
    r.source_sha256 = std::move(sha);
    r.source_view_id = "sv" + std::to_string(revision);
    r.source_view_revision = revision;
    r.quality_state = "verified";
    r.processing_state = std::move(processing);
    r.has_derived_text = 1;
    r.has_ocr_provenance = 1;
    r.party_sides_csv = "原告,第三人";
    return r;
}

TEST(ProcessingProjection, MatchesItemsBySourceRefThenPathWithTheSameHash) {
    InventoryRevision rev;
    rev.items = {item("卷/甲.DOCX", "h1"), item("卷/乙.pdf", "h2"), item("卷/丙.pdf", "h3"),
                 item("音频.mp3", std::nullopt, HandlingState::unsupported, "audio_transcription_pending"),
                 item("x.exe", std::nullopt, HandlingState::unsupported, "unsupported_material_format"),
                 item("规则.txt", std::nullopt, HandlingState::rule_excluded)};
    // The first two rows share a ref and have a foreign path, so only the ref can pair them with
    // 甲; of revisions 3 and 2 the former is expected. 乙 can match by path alone. 丙 agrees in ref
    // and path, yet its hash is not h3, so it must stay unmatched.
    std::vector<CaseMaterialRow> rows = {row("source:卷/甲.DOCX", "other", "h1", 3), row("source:卷/甲.DOCX", "other", "h1", 2),
                                         row("material_observation:o", "卷/乙.pdf", "h2", 1),
                                         row("source:卷/丙.pdf", "卷/丙.pdf", "different", 1)};
    auto items = project_inventory_items(rev, rows);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].content_key, rev.items[0].inventory_ref + ":link:doc:h1:sv3:3");
    EXPECT_TRUE(items[0].image_only_docx);
    EXPECT_EQ(items[0].party_sides, (std::vector<std::string>{"原告", "第三人"}));
    EXPECT_EQ(items[0].processing_state, "completed");
    EXPECT_EQ(items[1].content_key.has_value(), true);  // by path
    EXPECT_FALSE(items[2].content_key);                  // hash differs
    EXPECT_EQ(items[2].processing_state, "pending");
    EXPECT_EQ(items[2].quality_state, "unavailable");
    // This item and the next are both unsupported, and the reason code decides: audio still waits
    // for its transcription, an unsupported format counts as failed.
    EXPECT_EQ(items[3].processing_state, "pending");
    EXPECT_EQ(items[4].processing_state, "failed");
    EXPECT_EQ(items[5].processing_state, "excluded");

    LoadedInventory loaded{rev, false};
    EXPECT_EQ(projection_snapshot_state(std::nullopt, loaded, items), "preliminary");
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "running"}, loaded, items), "preliminary");
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "cancelled"}, loaded, items), "partial");
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "succeeded"}, loaded, items), "partial");
    // Without the unmatched 丙 the state is complete, although the audio item is still pending and
    // the .exe failed: neither holds it back.
    items.erase(items.begin() + 2);
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "succeeded"}, loaded, items), "complete");
    loaded.has_identity_incomplete = true;
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "succeeded"}, loaded, items), "partial");
    // Reset, so that the next result comes from the partial scan alone.
    loaded.has_identity_incomplete = false;
    loaded.revision.completeness = InventoryCompleteness::partial;
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "succeeded"}, loaded, items), "partial");
    EXPECT_EQ(projection_snapshot_state(ProjectionAnalysis{"j", "succeeded"}, std::nullopt, items), "partial");
}

class ProcessingProjectionRead : public testing::SourceViewFixture {};

TEST_F(ProcessingProjectionRead, RootlessAndArchivedCases) {
    // Without a root the load still succeeds, and even a succeeded analysis leaves the state
    // preliminary.
    exec("DELETE FROM material_roots WHERE id = '" + root_id + "'");
    auto none = load_case_material_processing_projection(pool(), space, case_id, ProjectionAnalysis{"j", "succeeded"});
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->material_root_confirmed);
    EXPECT_EQ(none->coverage.snapshot_state, "preliminary");
    auto json = nlohmann::json::parse(case_material_processing_projection_json(*none));
    EXPECT_EQ(json["materialRootConfirmed"], false);
    EXPECT_EQ(json["analysis"]["state"], "succeeded");
}

TEST_F(ProcessingProjectionRead, LiveCaseListsExclusionsAndArchivedCaseFails) {
    auto m = add_material("a.pdf");
    add_exclusion("document", m.link_id);
    auto live = load_case_material_processing_projection(pool(), space, case_id, std::nullopt);
    ASSERT_TRUE(live) << live.error();
    EXPECT_TRUE(live->material_root_confirmed);
    ASSERT_EQ(live->exclusions.size(), 1u);
    EXPECT_EQ(live->exclusions[0].target_kind, "document");
    EXPECT_EQ(live->coverage.snapshot_state, "preliminary");
    // Only the archive time changes between the two loads; the same case now gives an error
    // instead of a projection.
    exec("UPDATE case_files SET archived_at = '" + std::string(kT) + "' WHERE id = '" + case_id + "'");
    auto archived = load_case_material_processing_projection(pool(), space, case_id, std::nullopt);
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error(), "活动案件在当前 DataSpace 没有已确认的材料根");
}

}  // namespace
}  // namespace qm::materials
