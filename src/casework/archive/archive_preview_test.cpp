/*
 * Checks the stand-alone archive functions against small fixed inputs: the readiness findings of a
 * closing request, the filter of manual placements, the size window of the draft volume and the
 * notes on what a draft still leaves open. Messages are mostly compared as whole strings and in
 * order, so a changed wording or sequence breaks these tests. The missing-material cases share one
 * catalog, while the other tests build their own input. The draft volume test reuses one real file
 * in a temporary directory and changes it step by step, so its checks depend on their order.
 */
#include "casework/archive/archive_preview.h"
#include "casework/archive/archive_volume_preview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

// Only lt_4 and lt_5 are required, so no other entry can yield a finding; the generated and the
// recommended item prove that their needs stay silent.
const std::vector<CatalogItem> kCatalog = {
    {"lt_1", "案件目录", CatalogNeed::generated, {}},
    {"lt_4", "起诉状", CatalogNeed::required, {}},
    {"lt_5", "判决书", CatalogNeed::required, {"裁判文书"}},
    {"lt_9", "其他材料", CatalogNeed::recommended, {}},
};

TEST(ArchiveSummary, DateAndBothTextsAreChecked) {
    EXPECT_TRUE(archive_summary_findings("2026-03-01", "争点已评", "无").empty());
    // Month and day may lack their leading zero.
    EXPECT_TRUE(archive_summary_findings("2026-3-1", "a", "b").empty());
    // February 30 has the right form but is no calendar date, and the second text mixes an ASCII
    // space with a full-width one, so blankness has to be judged by Unicode white space.
    const auto all = archive_summary_findings("2026-02-30", " 　", "还有〔待确认〕的地方");
    EXPECT_EQ(all, (std::vector<std::string>{"结案日期还没填，或不是有效日期。", "争点评价还是空的。没有内容可填“无”。",
                                             "经验教训里还有〔待确认〕，请改成实际内容或“无”。"}));
    // Both texts are filled, so the single finding must come from the date. A trailing space is
    // enough to refuse it.
    for (const char* bad : {"", "2026/03/01", "20260301", "2026-03-01 ", "2026-13-01", "x-1-1"}) {
        EXPECT_EQ(archive_summary_findings(bad, "a", "b").size(), 1u) << bad;
    }
}

TEST(ArchiveMissingMaterials, RequiredItemsNeedAUnitOrANonBlankReason) {
    // Only lt_4 is covered by a real unit. The other three codes cover nothing, which leaves lt_5
    // as the one open item.
    const std::vector<ArchiveVolumeUnit> units = {{"lt_4", {"m1"}}, {"unclassified", {"m2"}}, {"exclude", {"m3"}}, {"", {}}};
    EXPECT_EQ(archive_missing_material_findings(kCatalog, units, {}),
              std::vector<std::string>{"判决书：材料缺失，请补充材料或填写缺失原因。"});
    // A reason made of spaces does not excuse the item, but a written one does.
    EXPECT_EQ(archive_missing_material_findings(kCatalog, units, {{"lt_5", "  "}}).size(), 1u);
    EXPECT_TRUE(archive_missing_material_findings(kCatalog, units, {{"lt_5", "调解结案，无判决书"}}).empty());
    // Only "unclassified" and "exclude": every required item is reported, in catalog order.
    EXPECT_EQ(archive_missing_material_findings(kCatalog, std::vector<std::string>{"unclassified", "exclude"}, {}),
              (std::vector<std::string>{"起诉状：材料缺失，请补充材料或填写缺失原因。",
                                        "判决书：材料缺失，请补充材料或填写缺失原因。"}));
}

TEST(ArchivePlacement, OnlyAClearManualPlacementHeldByOneUnitCounts) {
    // m2 sits in both units, so its case fails on the number of holders alone, although its source
    // is manual.
    const std::vector<ArchiveVolumeUnit> units = {{"lt_4", {"m1", "m2"}}, {"lt_5", {"m2"}}};
    struct Case {
        ArchivePlacementRecord record;
        bool unique;
    };
    // A remembered second source qualifies a placement even when the first source is "ai". The
    // flagged record and the one with two materials fail despite a manual source, so those
    // conditions hold on their own.
    for (const Case& c : {
             Case{{{"m1"}, false, "manual", std::nullopt}, true},
             Case{{{"m1"}, false, "manual:both", std::nullopt}, true},
             Case{{{"m1"}, false, "ai", "memory:unit"}, true},
             Case{{{"m1"}, false, "ai", "memory:path"}, true},
             Case{{{"m1"}, false, "ai", "ai"}, false},
             Case{{{"m1"}, true, "manual", std::nullopt}, false},
             Case{{{"m1", "m2"}, false, "manual", std::nullopt}, false},
             Case{{{"m2"}, false, "manual", std::nullopt}, false},  // in two units
             Case{{{"m9"}, false, "manual", std::nullopt}, false},  // in none
         }) {
        EXPECT_EQ(is_unique_manual_placement(units, c.record), c.unique)
            << c.record.material_ids.front() << " " << c.record.first_source.value_or("-");
    }
}

TEST(ArchiveDraftVolume, TheSizeWindowIsOneByteTo256MiB) {
    qm::testing::TempDir dir;
    const auto path = dir.path() / "draft.pdf";
    EXPECT_EQ(read_draft_volume_file(path).error(), "整卷预览已失效");
    // An empty file exists but is below the one-byte minimum, so it gets the range message and not
    // the one for a missing file.
    ASSERT_TRUE(core::atomic_replace_file(path, "").has_value());
    EXPECT_EQ(read_draft_volume_file(path).error(), "草稿整卷超出可预览范围，请重新预览");
    ASSERT_TRUE(core::atomic_replace_file(path, "%PDF").has_value());
    EXPECT_EQ(read_draft_volume_file(path).value(), "%PDF");
    // Sparse files: the exact limit is read, one byte more is refused.
    std::filesystem::resize_file(path, kMaxDraftVolumeBytes);
    auto at_limit = read_draft_volume_file(path);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), kMaxDraftVolumeBytes);
    std::filesystem::resize_file(path, kMaxDraftVolumeBytes + 1);
    EXPECT_EQ(read_draft_volume_file(path).error(), "草稿整卷超出可预览范围，请重新预览");
}


// The draft's notes of what is still open, each only when it applies, in
// their fixed order; excluded units are left out of the review count.
TEST(ArchiveDraftVolume, PendingNotesInTheirOrder) {
    // The reason defaults to empty, so an excluded unit built without one also counts as
    // unexplained.
    auto unit = [](const char* code, const char* review, const char* reason = "", bool source_review = false) {
        return core::Json{{"code", code}, {"reviewState", review}, {"exclusionReason", reason},
                          {"sourceReviewRequired", source_review}};
    };
    // These texts begin with a space because the count is put in front of them; only the closing
    // date note stands without a number.
    const std::string kUnclassified = " 件材料的类别还没确认，未算作已归档。";
    const std::string kWaiting = " 件材料仍是待复核状态，预览内容可能还会变。";
    const std::string kExcluded = " 件材料标为不入卷，本次草稿不含它们。";
    const std::string kUnexplained = " 件不入卷材料还没写排除理由：草稿照常显示，但正式出卷前必须补齐。";
    const std::string kUndecided = " 组内容完全相同的材料还没选择保留哪一份，草稿里全部照原样排入。";
    const std::string kNoDate = "结案日期还没填，草稿里的日期按空白处理。";
    struct Case {
        const char* name;
        core::Json units;
        std::uint32_t undecided;
        const char* closed_on;
        std::vector<std::string> notes;
        std::uint32_t excluded;
    };
    // One unit can count in several notes: the two pending units without a real category give "2"
    // in both the unclassified and the waiting note.
    const std::vector<Case> cases = {
        {"nothing open", core::Json::array({unit("lt_4", "confirmed")}), 0, "2024-03-20", {}, 0},
        {"blank or spaces only closing date", core::Json::array({unit("lt_4", "confirmed")}), 0, " 　", {kNoDate}, 0},
        {"empty code and unclassified both count, and wait for review",
         core::Json::array({unit("", "pending"), unit("unclassified", "pending"), unit("lt_4", "confirmed")}), 0,
         "2024-03-20", {"2" + kUnclassified, "2" + kWaiting}, 0},
        {"a confirmed unit whose sources need review waits",
         core::Json::array({unit("lt_4", "confirmed", "", true)}), 0, "2024-03-20", {"1" + kWaiting}, 0},
        {"excluded units with and without a reason, never counted as waiting",
         core::Json::array({unit("exclude", "pending", "重复"), unit("exclude", "pending", " "), unit("lt_4", "confirmed")}),
         0, "2024-03-20", {"2" + kExcluded, "1" + kUnexplained}, 2},
        {"every note at once",
         core::Json::array({unit("unclassified", "confirmed"), unit("lt_4", "pending"), unit("exclude", "confirmed")}), 3,
         "", {"1" + kUnclassified, "1" + kWaiting, "1" + kExcluded, "1" + kUnexplained, "3" + kUndecided, kNoDate}, 1},
    };
    for (const Case& c : cases) {
        const DraftPending got = draft_pending_notes(c.units, c.undecided, c.closed_on);
        EXPECT_EQ(got.notes, c.notes) << c.name;
        EXPECT_EQ(got.excluded_units, c.excluded) << c.name;
    }
}

}  // namespace
}  // namespace qm::archive
