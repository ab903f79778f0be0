/*
 * Checks the naming of exported copies and the choice of their design, mostly through tables of
 * inputs with the exact result wanted. The functions under test only compute values, so the paths
 * here need not exist.
 */
#include <gtest/gtest.h>

#include "foundation/base/paths.h"
#include "workspace/workbench/exported_copies.h"

namespace qm::workbench {
namespace {

// Gives an empty string when n is zero or less.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(ExportedCopyNameTest, StemFromTheTitle) {
    struct Case {
        std::string title, stem;
    } cases[] = {
        {"民事起诉状", "民事起诉状"},
        {"合同:审查/意见", "合同_审查_意见"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"行\t一\n二\x7f三\u0085四\u009f五", "行_一_二_三_四_五"},
        {"...", "未命名文稿"},
        {"   ", "未命名文稿"},
        {"", "未命名文稿"},
        {" .. 答辩状. ", "答辩状"},
        {"\u3000 . 意见 .\u3000", "意见"},
        // Control characters are replaced before trimming, so they stay.
        {"\t意见", "_意见"},
        {repeat("字", 100), repeat("字", 80)},
        // The 80-character cut comes first: leading blanks use up part of it.
        {repeat(" ", 10) + repeat("字", 100), repeat("字", 70)},
        {repeat("字", 79) + " 尾", repeat("字", 79)},
    };
    // The title is printed on a mismatch, since the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(exported_copy_stem(c.title), c.stem) << c.title;
}

TEST(ExportedCopyNameTest, NameFitsTheFilesystemLimit) {
    // 80 four-byte characters would be 320 bytes; the name stays within 255.
    const std::string stem = exported_copy_stem(repeat("\U0002000B", 100));
    // 250 bytes remain beside the extension, and 62 characters of four bytes take 248; a 63rd
    // would need 252.
    EXPECT_EQ(stem, repeat("\U0002000B", 62));
    // The 5 is the length of ".docx": 248 + 5 = 253.
    EXPECT_LE(stem.size() + 5, 255u);
}

TEST(ExportedCopyNameTest, TargetInTheWorkspaceResultsFolder) {
    const base::V5Paths paths = base::build_v5_paths("/data/QuillMark 5/data", base::AppVariant::Stable);
    const std::string ws = "3f2a9c1b-4d5e-4f70-8123-1234567890ab";
    const ExportedCopyTarget t = workbench_export_file_name(paths, ws, "起诉状:张三");
    // The folder is named by the first eight characters of the workspace id, not by the whole of
    // it.
    EXPECT_EQ(t.folder, paths.v5_dir / "写文书成果" / "3f2a9c1b");
    EXPECT_EQ(t.file_name, "起诉状_张三.docx");
    EXPECT_EQ(t.path, t.folder / "起诉状_张三.docx");
    // The colon of the title has already become "_" in file_name; the display path adds the
    // folders and leaves the name as given.
    EXPECT_EQ(exported_copy_display_path(ws, t.file_name), "写文书成果/3f2a9c1b/起诉状_张三.docx");
    // The display path names the same folder as the disk.
    EXPECT_EQ(exported_copy_display_path("../x-y", "a.docx"), "写文书成果/.._x" "y/a.docx");
    // An id that is not a UUID must still give one folder name: the slash becomes "_" and the
    // hyphen is dropped, so "../x-y" ends as ".._xy" both on screen and on disk.
    EXPECT_EQ(exported_copy_display_path("../x-y", "a.docx"),
              "写文书成果/" + workbench_export_file_name(paths, "../x-y", "a").folder.filename().string() + "/a.docx");
    // Titles that differ only in replaced characters share one copy.
    EXPECT_EQ(workbench_export_file_name(paths, ws, "意见:一").path, workbench_export_file_name(paths, ws, "意见/一").path);
}

TEST(ExportDesignChoiceTest, FromTheDocumentTypeTitleAndFirstHeading) {
    // The three entries cover the order of choice: complaint has a style and a template and the
    // style must win, opinion has only a template whose blanks and capital must go, and contract
    // has neither and must fall back to the general design.
    const ExportDesignEntry complaint{"民事起诉状", "complaint", "T1"};
    const ExportDesignEntry opinion{"法律意见书", std::nullopt, " T2 "};
    const ExportDesignEntry contract{"合同", std::nullopt, std::nullopt};
    const ExportDesignChoice general{"design:t1", "通用版式"};
    // A row with a neutral title depends on the body alone. The indented heading after a line of
    // plain text counts, while a type named only in the second heading, or behind "##" or "#"
    // without a blank, does not.
    struct Case {
        std::optional<ExportDesignEntry> entry;
        std::string title, body;
        ExportDesignChoice want;
    } cases[] = {
        {std::nullopt, "民事起诉状", "# 民事起诉状", general},
        {complaint, "张三诉李四民事起诉状", "", {"legal:complaint", "民事起诉状版式"}},
        {opinion, "某公司项目", "前言\n  # 关于某事的法律意见书\n正文", {"design:t2", "法律意见书版式"}},
        {opinion, "某公司项目", "# 前言\n# 法律意见书", general},
        {opinion, "某公司项目", "## 法律意见书\n#法律意见书", general},
        {opinion, "某公司项目", "", general},
        {contract, "合同", "# 合同", general},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_export_design(c.entry, c.title, c.body), c.want) << c.title << " / " << c.body;
    }
}

}  // namespace
}  // namespace qm::workbench
