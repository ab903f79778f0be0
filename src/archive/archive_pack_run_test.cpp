#include "archive/archive_pack_run.h"

#include <gtest/gtest.h>
#include <utime.h>

#include "archive/archive_packing.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "core/json.h"
#include "export_names/export_names.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

constexpr std::string_view kStamp = "20240305-141516-007";

TEST(PackFolders, NamesFromYearDocketOrTitle) {
    struct Case {
        const char* name;
        std::string docket, title, closed_on, expected_base;
    };
    const std::vector<Case> cases = {
        {"docket and year", "（2024）京0105民初123号", "甲诉乙", "2024-03-01",
         export_names::safe_export_file_name("2024-（2024）京0105民初123号")},
        {"blank docket: the title", "  ", "甲公司诉乙公司", "2024-03-01", "2024-甲公司诉乙公司"},
        {"a year that ends inside a character", "", "甲诉乙", "二〇二四年", "归档-甲诉乙"},
        {"a short closing date", "", "甲诉乙", "202", "归档-甲诉乙"},
    };
    for (const Case& c : cases) {
        ArchiveCaseContext context;
        context.case_number = c.docket;
        context.title = c.title;
        const PackFolders f = prepare_pack_folders("/out/卷宗装订", context, c.closed_on, kStamp);
        EXPECT_EQ(f.final_name, c.expected_base + "-" + std::string(kStamp)) << c.name;
        EXPECT_EQ(f.work_name, "未完成-" + f.final_name) << c.name;
        EXPECT_EQ(f.work, fs::path("/out/卷宗装订") / f.work_name) << c.name;
        EXPECT_EQ(f.final, fs::path("/out/卷宗装订") / f.final_name) << c.name;
    }
    // A docket with characters a file name cannot hold is made safe.
    EXPECT_EQ(build_archive_folder_name("2024", "a/b", kStamp).find('/'), std::string::npos);
}

TEST(PackFolders, LongTitleIsCutWithinTwoHundredBytes) {
    std::string title;
    for (int i = 0; i < 120; ++i) title += "案";
    const std::string name = build_archive_folder_name("2024", title, kStamp);
    EXPECT_LE(name.size(), 200u);
    EXPECT_TRUE(name.ends_with("-" + std::string(kStamp))) << name;
    EXPECT_TRUE(core::is_valid_utf8(name));
    // Trailing dots and spaces of the cut base go.
    const std::string dotted = build_archive_folder_name("2024", std::string(170, 'a') + " ....." + title, kStamp);
    EXPECT_LE(dotted.size(), 200u);
    const std::string base = dotted.substr(0, dotted.size() - kStamp.size() - 1);
    EXPECT_NE(base.back(), '.');
    EXPECT_NE(base.back(), ' ');
}

TEST(PackFolders, TimestampFormat) {
    const std::string t = pack_timestamp_now();
    ASSERT_EQ(t.size(), 19u) << t;
    EXPECT_EQ(t[8], '-');
    EXPECT_EQ(t[15], '-');
}

TEST(PackFolders, PromoteNeverReplacesAnExistingFolder) {
    testing::TempDir dir;
    const fs::path work = dir / "未完成-a";
    testing::write_file(work / "manifest.json", "{}");
    ASSERT_TRUE(promote_pack_folder(work, dir / "a", "未完成-a"));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(read(dir / "a" / "manifest.json"), "{}");

    for (bool target_is_file : {true, false}) {
        const fs::path second = dir / "未完成-b";
        testing::write_file(second / "manifest.json", "new");
        const fs::path final = dir / "b";
        fs::remove_all(final);
        if (target_is_file) testing::write_file(final, "old");
        else testing::write_file(final / "manifest.json", "old");
        auto refused = promote_pack_folder(second, final, "未完成-b");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "归档已生成，但正式目录「b」已存在，未能改名；半成品目录「卷宗装订/未完成-b」已保留，可自行删除。");
        EXPECT_EQ(read(second / "manifest.json"), "new");
        EXPECT_EQ(read(target_is_file ? final : final / "manifest.json"), "old");
        fs::remove_all(second);
    }
}

class PrintAids : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir.path() / std::string(kPrintAidsDir)); }
    fs::path aid(const char* name) { return dir.path() / std::string(kPrintAidsDir) / name; }
    testing::TempDir dir;
    ArchiveCaseContext context = [] {
        ArchiveCaseContext c;
        c.title = "甲公司诉乙公司买卖合同纠纷";
        c.case_number = "（2024）京01民终100号";
        return c;
    }();
};

TEST_F(PrintAids, OrderListSpineLabelAndChecklist) {
    const std::vector<PrintAidUnit> units = {{"lt_7", "起诉状"}, {"lt_17", "判决书"}};
    ASSERT_TRUE(write_print_aids(dir.path(), context, units, "long20", {}));
    EXPECT_EQ(read(aid("装订顺序单.txt")), "1. [lt_7] 起诉状\n2. [lt_17] 判决书");
    EXPECT_EQ(read(aid("盒脊标签.txt")), "甲公司诉乙公司买卖合同纠纷\n（2024）京01民终100号\n长期 20 年");
    const std::string checklist = read(aid("纸质归档核验清单.txt"));
    EXPECT_EQ(checklist.size(), 1200u);
    EXPECT_EQ(checklist.substr(0, 3), "纸");  // no byte-order mark
    EXPECT_EQ(std::count(checklist.begin(), checklist.end(), '\n'), 12);
    EXPECT_EQ(checklist.back(), '\n');
}

TEST_F(PrintAids, RemindersFollowTheOrderAndRetentionLabels) {
    ASSERT_TRUE(write_print_aids(dir.path(), context, {{"lt_7", "起诉状"}}, "permanent",
                                 {"Word 已按文字重新排版", "1 件材料审级待核定，已编入卷宗并放在 05_审级待核定，请核对后调整"}));
    EXPECT_EQ(read(aid("装订顺序单.txt")),
              "1. [lt_7] 起诉状\n\n【人工补入提醒】\n- Word 已按文字重新排版\n- 1 件材料审级待核定，已编入卷宗并放在 05_审级待核定，请核对后调整");
    EXPECT_TRUE(read(aid("盒脊标签.txt")).ends_with("\n永久"));
    ASSERT_TRUE(write_print_aids(dir.path(), context, {}, "short10", {}));
    EXPECT_EQ(read(aid("装订顺序单.txt")), "");
    EXPECT_TRUE(read(aid("盒脊标签.txt")).ends_with("\n短期 10 年"));
}

TEST(PackPageRanges, PrintedAndVolumePages) {
    struct Case {
        const char* name;
        PageRange materials;
        std::uint32_t cover, directory, reg;
        PageRange printed, volume;
    };
    const std::vector<Case> cases = {
        {"two-page cover", {1, 1}, 2, 1, 1, {2, 2}, {5, 5}},
        {"one-page forms", {3, 7}, 1, 1, 1, {4, 8}, {6, 10}},
        {"two-page register", {1, 2}, 1, 2, 2, {3, 4}, {6, 7}},
        {"saturates", {4294967290u, 4294967295u}, 1, 1, 1, {4294967291u, 4294967295u}, {4294967293u, 4294967295u}},
    };
    for (const Case& c : cases) {
        auto r = unit_page_ranges(c.materials, c.cover, c.directory, c.reg, "x");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->printed, c.printed) << c.name;
        EXPECT_EQ(r->final_pdf, c.volume) << c.name;
    }
    auto missing = unit_page_ranges(std::nullopt, 1, 1, 1, "起诉状.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "缺少材料页码范围：起诉状.pdf");
}

// The sources hashed before the build and checked after it.
class SourceCheck : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(root / "起诉状.pdf", "complaint v1");
        testing::write_file(root / "证据/照片.jpg", "photo");
        testing::write_file(work / "manifest.json",
                            "{\n  \"version\": 1,\n  \"case_id\": \"c1\",\n  \"files\": [],\n  \"source_untouched\": true\n}");
        auto scan = scan_archive_material_root(root);
        ASSERT_TRUE(scan) << scan.error();
        snapshot = source_snapshot(*scan);
        auto d = source_digests(*scan);
        ASSERT_TRUE(d) << d.error();
        digests = *d;
    }
    void expect_refused_and_marked() {
        auto checked = check_sources_after_pack(root, work, snapshot, digests);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), std::string(kSourcesChanged));
        const nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(read(work / "manifest.json"));
        EXPECT_EQ(manifest["source_untouched"], false);
        EXPECT_EQ(manifest["case_id"], "c1");
        EXPECT_EQ(manifest.begin().key(), "version");  // the key order is kept
    }
    testing::TempDir dir;
    fs::path root = dir.path() / "案件";
    fs::path work = dir.path() / "案件" / "卷宗装订" / "未完成-x";
    std::vector<SourceSnapshotEntry> snapshot;
    SourceDigests digests;
};

TEST_F(SourceCheck, UnchangedSourcesPassAndTheManifestStays) {
    const std::string before = read(work / "manifest.json");
    EXPECT_TRUE(check_sources_after_pack(root, work, snapshot, digests));
    EXPECT_EQ(read(work / "manifest.json"), before);
}

TEST_F(SourceCheck, ContentEditedWithSizeAndTimeKept) {
    const fs::path f = root / "起诉状.pdf";
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    testing::write_file(f, "complaint v2");
    struct utimbuf times {st.st_atime, st.st_mtime};
    ASSERT_EQ(::utime(f.c_str(), &times), 0);
    expect_refused_and_marked();
}

TEST_F(SourceCheck, FileAddedOrRemoved) {
    testing::write_file(root / "新增.pdf", "new");
    expect_refused_and_marked();
    fs::remove(root / "新增.pdf");
    testing::write_file(work / "manifest.json", "{\"version\": 1, \"case_id\": \"c1\", \"source_untouched\": true}");
    fs::remove(root / "证据/照片.jpg");
    expect_refused_and_marked();
}

}  // namespace
}  // namespace qm::archive
