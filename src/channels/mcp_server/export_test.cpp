/*
 * Checks how a case copy gets its name and its place: unique relative paths, the dated folder
 * name, size texts, refused targets, numbered folders and the default base. The naming tests call
 * plain string functions, while the target tests need real folders, because links and existing
 * directories decide the outcome. Temporary paths are canonicalised before they are compared, so a
 * link on the way to the temp folder cannot make equal places look different.
 */
#include "channels/mcp_server/export.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace qm::mcp_server {
namespace {

namespace fs = std::filesystem;

TEST(CaseCopyNames, RelativePathsAreMadeUniqueIgnoringCase) {
    std::set<std::string> used;
    EXPECT_EQ(unique_rel_path(used, "识别稿/A/合同.pdf.md"), "识别稿/A/合同.pdf.md");
    // Differs from the first path only in letter case, so it counts as taken. Only ".md" is the
    // extension, which puts "-2" after ".PDF".
    EXPECT_EQ(unique_rel_path(used, "识别稿/a/合同.PDF.md"), "识别稿/a/合同.PDF-2.md");
    // Takes "-3": in lower case both the plain name and the "-2" name are used by now.
    EXPECT_EQ(unique_rel_path(used, "识别稿/a/合同.pdf.md"), "识别稿/a/合同.pdf-3.md");
    EXPECT_EQ(unique_rel_path(used, "工作区文稿/T.md"), "工作区文稿/T.md");
    EXPECT_EQ(unique_rel_path(used, "工作区文稿/T.md"), "工作区文稿/T-2.md");
    // Without an extension the number goes to the very end.
    EXPECT_EQ(unique_rel_path(used, "README"), "README");
    EXPECT_EQ(unique_rel_path(used, "README"), "README-2");
}

TEST(CaseCopyNames, FolderNameFromTitleCodeAndTime) {
    core::CivilDateTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    EXPECT_EQ(export_folder_name("张三诉李四", "QM-ABC123", t), "张三诉李四-QM-ABC123-20260307-0905");
    // Nothing usable is left of a title of dots and spaces, so a fixed word stands in for it.
    EXPECT_EQ(export_folder_name(" . . ", "QM-ABC123", t), "案件-QM-ABC123-20260307-0905");
    const std::string long_title(60, 'x');
    // 90 ASCII bytes and 11 characters of three bytes make 123. A cut on a character boundary ends
    // at 99 bytes, not 100, hence the "at most" below.
    const std::string name = export_folder_name(long_title + std::string(30, 'y') + "案件名很长很长很长很长", "QM-1", t);
    EXPECT_LE(name.size(), 100u + std::string("-QM-1-20260307-0905").size());
    EXPECT_TRUE(name.ends_with("-QM-1-20260307-0905"));
}

TEST(CaseCopyNames, SizesInMegaAndGigaBytes) {
    EXPECT_EQ(format_size_mb_gb(kOriginalsCopyLimit), "2.0 GB");
    EXPECT_EQ(format_size_mb_gb(600ULL * 1024 * 1024), "600.0 MB");
    EXPECT_EQ(format_size_mb_gb(0), "0.0 MB");
}

TEST(CaseCopyTarget, RefusesTheDataRootAndOverlapsWithMaterialRoots) {
    qm::testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path data = base / "data", cases = base / "cases" / "案一", free = base / "free";
    fs::create_directories(data);
    fs::create_directories(cases);
    fs::create_directories(free);
    const std::string in_data = "目标位置在卷宗台自己的数据目录里，不能把副本放在这里。请换一个普通文件夹。";
    const std::string overlap = "目标位置与某个案件的原件文件夹重叠，不能把副本放进用户的原件里。请换一个别处的文件夹。";
    struct Case {
        fs::path candidate;
        std::optional<std::string> refusal;
    };
    // Overlap counts both ways: "cases" is refused because it holds the root "案一". The last row
    // resolves to data/b although "a" does not exist.
    const std::vector<Case> table = {
        {data / "copy", in_data},          {data, in_data},
        {cases / "copy", overlap},         {cases, overlap},
        {base / "cases", overlap},         {free / "copy", std::nullopt},
        {data / "a" / ".." / "b", in_data},
    };
    for (const auto& c : table)
        EXPECT_EQ(check_export_target(c.candidate, {data}, {cases}), c.refusal) << c.candidate;
    // A link into the data root is seen through.
    fs::create_directory_symlink(data, free / "link");
    EXPECT_EQ(check_export_target(free / "link" / "copy", {data}, {cases}), in_data);
}

TEST(CaseCopyTarget, ExistingFoldersAreNeverReused) {
    qm::testing::TempDir dir;
    const std::string target = fs::canonical(dir.path()).string();
    auto first = prepare_export_dir(target, "N", {}, {});
    auto second = prepare_export_dir(target, "N", {}, {});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "N");
    EXPECT_EQ(second->filename(), "N-2");
    // With "N" and "N-2" made above, this uses up the names to "N-999", so the next call has none
    // left.
    for (int n = 3; n <= 999; ++n) fs::create_directory(fs::path(target) / ("N-" + std::to_string(n)));
    auto full = prepare_export_dir(target, "N", {}, {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "同名副本目录太多，请换一个 target_dir");
}

TEST(CaseCopyTarget, TargetDirMustBeAnExistingAbsoluteFolderWithoutDotDot) {
    qm::testing::TempDir dir;
    const std::string base = fs::canonical(dir.path()).string();
    EXPECT_EQ(prepare_export_dir(std::string("rel/x"), "N", {}, {}).error(), "target_dir 必须是绝对路径");
    // ".." is refused before the folder's existence is looked at.
    EXPECT_EQ(prepare_export_dir(base + "/missing/../x", "N", {}, {}).error(), "target_dir 不能包含 ..");
    EXPECT_EQ(prepare_export_dir(base + "/missing", "N", {}, {}).error(), "target_dir 不是已存在的目录：" + base + "/missing");
    EXPECT_FALSE(fs::exists(base + "/missing"));
}

TEST(CaseCopyTarget, TheDefaultBaseIsUnderTheDocumentsFolder) {
    qm::testing::TempDir home;
    // The home is redirected and the documents variable unset, so the settings of the machine
    // running the test cannot decide the result.
    qm::testing::ScopedEnv h("HOME", home.path().string());
    qm::testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
    qm::testing::ScopedEnv documents("XDG_DOCUMENTS_DIR", std::nullopt);
    auto base = default_export_base();
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, fs::canonical(home.path()) / "Documents" / "卷宗台" / "导出副本");
}

TEST(CaseCopyTarget, ADefaultBaseMadeUnderTheEarlierFolderNameIsKept) {
    qm::testing::TempDir home;
    qm::testing::ScopedEnv h("HOME", home.path().string());
    qm::testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
    qm::testing::ScopedEnv documents("XDG_DOCUMENTS_DIR", std::nullopt);
    fs::create_directories(home.path() / "Documents" / "vuzIdo" / "导出副本");
    auto base = default_export_base();
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(*base, fs::canonical(home.path()) / "Documents" / "vuzIdo" / "导出副本");
    // The existing folder is used as it stands, with no second one made beside it.
    EXPECT_FALSE(fs::exists(home.path() / "Documents" / "卷宗台"));
}

}  // namespace
}  // namespace qm::mcp_server
