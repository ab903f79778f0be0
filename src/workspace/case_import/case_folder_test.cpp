/*
 * Exercises the case-folder helpers against real directories, links and files, because what they
 * promise depends on how the file system resolves names. Most tests resolve a sub-folder of a
 * temporary case folder and check either the resulting path or the exact refusal text. File
 * creation builds on that step: it takes the resolved folder with its open descriptor, so the last
 * test can move the folder away between the two calls. Where a link is involved, its target is a
 * separate temporary directory that must still be empty afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "workspace/case_import/case_import.h"
#include "fs_test_support.h"

namespace qm::case_import {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReservedDeviceName, TheDeviceNamesBeforeTheFirstDotInAnyCase) {
    // The name is cut at its first dot before comparison: "nul.tar.gz" is judged as "nul", and
    // "PRN." as "PRN".
    for (const char* name : {"con", "CON", "Com3.txt", "LPT9", "nul.tar.gz", "aux", "PRN.", "com1"})
        EXPECT_TRUE(is_reserved_device_name(name)) << name;
    // COM and LPT need exactly one digit from 1 to 9, so "COM", "COM0" and "LPT10" pass. "x.con"
    // is judged as "x" and ".con" as an empty name.
    for (const char* name : {"", "COM0", "CONSOLE", "LPT10", "COM", "x.con", "LPT", ".con", "合同"})
        EXPECT_FALSE(is_reserved_device_name(name)) << name;
}

// The case folder sits one level below the temporary root, which leaves room for siblings such as
// links to it and lets the root serve as a folder that contains it.
class CaseSubfolderTest : public ::testing::Test {
protected:
    qm::testing::TempDir tmp;
    fs::path case_dir() const { return tmp.path() / "张三诉李四"; }
    void SetUp() override { fs::create_directories(case_dir()); }
};

TEST_F(CaseSubfolderTest, CreatesTheSubfolderOnceAndFindsItAgain) {
    auto first = resolve_case_subfolder(case_dir(), "起诉状", "起诉状");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path, case_dir() / "起诉状");
    EXPECT_TRUE(first->dir.valid());
    EXPECT_TRUE(fs::is_directory(case_dir() / "起诉状"));
    auto again = resolve_case_subfolder(case_dir(), "起诉状", "起诉状");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->path, first->path);
    // The joined path may be spelled differently after a trailing separator, so the check below
    // compares the directories themselves, not their path text.
    auto typed_with_separator = resolve_case_subfolder(case_dir().string() + "/", "起诉状", "起诉状");
    ASSERT_TRUE(typed_with_separator) << typed_with_separator.error();
    EXPECT_TRUE(fs::equivalent(typed_with_separator->path, first->path));
}

TEST_F(CaseSubfolderTest, RefusalsAndTheirTexts) {
    qm::testing::TempDir other;
    fs::create_symlink(other.path(), tmp.path() / "link-case");
    qm::testing::write_file(tmp.path() / "plain-file", "x");
    qm::testing::write_file(case_dir() / "报告", "not a folder");
    fs::create_symlink(other.path(), case_dir() / "链接目录");
    // The target does not exist, so a check that follows links would report the name as free.
    fs::create_symlink(other.path() / "gone", case_dir() / "悬空链接");

    struct Case {
        fs::path folder;
        std::string name, expected;
    };
    // The spellings ending in "/" and "/./" matter because a trailing separator makes the system
    // resolve the link itself, which would get past a plain no-follow check on the last component.
    const Case cases[] = {
        {"relative/case", "x", "案件源文件夹路径无效"},
        {"", "x", "案件源文件夹路径无效"},
        {tmp.path() / "link-case", "x", "案件源文件夹不可用（拒绝符号链接）"},
        {(tmp.path() / "link-case").string() + "/", "x", "案件源文件夹不可用（拒绝符号链接）"},
        {(tmp.path() / "link-case").string() + "/./", "x", "案件源文件夹不可用（拒绝符号链接）"},
        {tmp.path() / "plain-file", "x", "案件源文件夹不可用（拒绝符号链接）"},
        {case_dir(), ".", "文书目录名非法"},
        {case_dir(), "..", "文书目录名非法"},
        {case_dir(), "", "文书目录名非法"},
        {case_dir(), "a/b", "文书目录名非法"},
        {case_dir(), "a\\b", "文书目录名非法"},
        {case_dir(), "con", "文书目录名非法"},
        {case_dir(), "Com3.txt", "文书目录名非法"},
        {case_dir(), "LPT9", "文书目录名非法"},
        {case_dir(), "报告", "无法写入文书目录"},
        {case_dir(), "链接目录", "无法写入文书目录"},
        {case_dir(), "悬空链接", "无法写入文书目录"},
    };
    for (const auto& c : cases) {
        // The third argument is the label put into the message: "文书" gives "文书目录名非法" for a bad
        // name.
        auto r = resolve_case_subfolder(c.folder, c.name, "文书");
        ASSERT_FALSE(r) << c.folder << " " << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.folder << " " << c.name;
    }
    // Nothing was created through the links.
    EXPECT_TRUE(fs::is_empty(other.path()));
    // "a/b" must be refused before its first component is created.
    EXPECT_FALSE(fs::exists(case_dir() / "a"));

    // Only the prefix is compared, since the rest is the system's own error text.
    auto missing = resolve_case_subfolder(tmp.path() / "不存在", "x", "文书");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("无法读取案件源文件夹: ")) << missing.error();

    for (const char* name : {"COM0", "CONSOLE"}) EXPECT_TRUE(resolve_case_subfolder(case_dir(), name, "文书")) << name;
}

TEST_F(CaseSubfolderTest, ACaseFolderAroundOrInsideTheDataHomeIsRefused) {
    const fs::path home = case_dir() / "数据";
    fs::create_directories(home / "inner");
    fs::create_symlink(case_dir(), tmp.path() / "via-link");
    const std::string refusal = "案件源文件夹不能是程序的数据目录，也不能包含数据目录或位于其中";
    // In order: the folder holding the data home, the data home itself, a folder inside it, an
    // ancestor two levels up, and the data home spelled with a "." component. The name "x" is
    // valid, so only the location can cause the refusal.
    for (const fs::path& folder : {case_dir(), home, home / "inner", tmp.path(), case_dir() / "." / "数据"}) {
        auto r = resolve_case_subfolder(folder, "x", "文书", home);
        ASSERT_FALSE(r) << folder;
        EXPECT_EQ(r.error(), refusal) << folder;
    }
    // A data home reached through a linked ancestor is still seen.
    auto linked = resolve_case_subfolder(case_dir(), "x", "文书", tmp.path() / "via-link" / "数据");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), refusal);
    // A sibling whose name merely starts the same is not inside.
    fs::create_directories(tmp.path() / "张三诉李四-二审");
    EXPECT_TRUE(resolve_case_subfolder(tmp.path() / "张三诉李四-二审", "x", "文书", home));
}

TEST_F(CaseSubfolderTest, ASubfolderWithoutPermissionGivesTheOsText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    // Without write permission the folder can still be opened and listed, so the failure comes
    // from creating the sub-folder and not from reading its parent.
    fs::permissions(case_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = resolve_case_subfolder(case_dir(), "新目录", "文书");
    // Restored before the assertions, because a failed ASSERT returns from the test at once.
    fs::permissions(case_dir(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法创建文书目录: ")) << r.error();
}

TEST_F(CaseSubfolderTest, UniqueFilePathAvoidsTakenAndReservedNames) {
    const std::regex suffixed(R"(report_[0-9a-f]{8}\.docx)");
    EXPECT_EQ(unique_file_path_in_folder(case_dir(), "report", "docx"), case_dir() / "report.docx");
    // The helper only proposes a path and creates nothing, so the name has to be occupied by hand
    // before the next call.
    qm::testing::write_file(case_dir() / "report.docx", "x");
    EXPECT_TRUE(std::regex_match(unique_file_path_in_folder(case_dir(), "report", "docx").filename().string(), suffixed));
    // A dangling link counts as taken.
    fs::create_symlink(case_dir() / "nowhere", case_dir() / "链接.pdf");
    EXPECT_NE(unique_file_path_in_folder(case_dir(), "链接", "pdf"), case_dir() / "链接.pdf");
    EXPECT_TRUE(std::regex_match(unique_file_path_in_folder(case_dir(), "NUL", "txt").filename().string(),
                                 std::regex(R"(NUL_[0-9a-f]{8}\.txt)")));
}

TEST_F(CaseSubfolderTest, CreatedFilesNeverReuseAnEntryOrFollowALink) {
    auto folder = resolve_case_subfolder(case_dir(), "报告", "报告");
    ASSERT_TRUE(folder) << folder.error();
    auto first = create_unique_file_in_folder(*folder, "执行线索", "md");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path, case_dir() / "报告" / "执行线索.md");
    // Written straight to the descriptor without buffering, so the content can be read back below
    // while the file is still open.
    ASSERT_EQ(::write(first->file.get(), "new", 3), 3);

    // The name is taken: a second file, the first untouched.
    auto second = create_unique_file_in_folder(*folder, "执行线索", "md");
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::regex_match(second->path.filename().string(), std::regex(R"(执行线索_[0-9a-f]{8}\.md)")));
    EXPECT_EQ(read_file(case_dir() / "报告" / "执行线索.md"), "new");

    // A link in place of the file is not written through.
    qm::testing::TempDir outside;
    // The target is missing on purpose: a creating open that followed the link would make
    // victim.md outside the case folder.
    fs::create_symlink(outside.path() / "victim.md", case_dir() / "报告" / "证据.md");
    auto linked = create_unique_file_in_folder(*folder, "证据", "md");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_NE(linked->path.filename(), "证据.md");
    EXPECT_FALSE(fs::exists(outside.path() / "victim.md"));

    // The folder swapped for a link after it was resolved: the open
    // descriptor still writes into the real folder.
    fs::rename(case_dir() / "报告", case_dir() / "报告-旧");
    fs::create_symlink(outside.path(), case_dir() / "报告");
    auto swapped = create_unique_file_in_folder(*folder, "清单", "txt");
    ASSERT_TRUE(swapped) << swapped.error();
    // A descriptor stays with its directory through a rename, so the file appears under the new
    // name. Opening by the stored path would have put it in the link's target.
    EXPECT_TRUE(fs::exists(case_dir() / "报告-旧" / "清单.txt"));
    EXPECT_TRUE(fs::is_empty(outside.path()));

    // No entry called NUL.txt exists here; the reserved stem alone forces the suffix.
    EXPECT_TRUE(create_unique_file_in_folder(*folder, "NUL", "txt").value().path.filename().string().starts_with("NUL_"));
    // A stem with a separator would name a file in another directory, so it is an error and gets
    // no suffixed fallback.
    for (const char* stem : {"", "a/b"}) EXPECT_FALSE(create_unique_file_in_folder(*folder, stem, "txt")) << stem;
}

}  // namespace
}  // namespace qm::case_import
