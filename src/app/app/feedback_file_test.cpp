/*
 * Saves reports under a temporary directory at a fixed time and checks where they land: the
 * desktop first, the documents folder second, an error when neither can be used. An unusable
 * folder is made by putting a plain file in its place, so the failure does not depend on
 * permissions.
 */
#include "app/app/feedback_file.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

const core::SystemTime kAt = core::SystemTime(std::chrono::seconds(1'700'000'000));  // 22:13:20 UTC
const char* const kName = "卷宗台反馈_2023-11-14_221320.md";

class FeedbackFileTest : public ::testing::Test {
protected:
    // kName spells kAt as 22:13:20, its UTC reading, so the zone is pinned to keep the expected
    // name independent of the machine.
    testing::ScopedEnv tz_{"TZ", std::string("UTC")};
    testing::TempDir dir_;
};

TEST_F(FeedbackFileTest, LandsOnTheDesktopAndASecondSaveInTheSameSecondReplacesIt) {
    const FeedbackFolders folders{dir_ / "Desktop", dir_ / "Documents"};
    fs::create_directories(*folders.desktop);
    auto first = save_feedback_report("# 第一份\n", folders, base::AppVariant::Stable, kAt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, *folders.desktop / kName);
    auto second = save_feedback_report("# 第二份\n", folders, base::AppVariant::Stable, kAt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(*core::read_file(*first), "# 第二份\n");
    // Only the desktop was created above, so this shows that a successful desktop save leaves the
    // documents folder untouched.
    EXPECT_FALSE(fs::exists(dir_ / "Documents"));
}

TEST_F(FeedbackFileTest, FallsBackToTheVariantsFeedbackFolder) {
    // A file where the desktop folder should be: the write there fails.
    testing::write_file(dir_ / "Desktop", "not a folder");
    struct Case {
        std::optional<fs::path> desktop;
        base::AppVariant variant;
        const char* folder;
    };
    // The first row has a desktop that fails, the others have none; the last two differ only in
    // variant, which picks the folder name.
    const Case cases[] = {
        {dir_ / "Desktop", base::AppVariant::Stable, "QuillMark 5"},
        {std::nullopt, base::AppVariant::Stable, "QuillMark 5"},
        {std::nullopt, base::AppVariant::Dev, "QuillMark Dev"},
    };
    // The first two rows resolve to the same path, so the second one saves over a file that
    // already exists.
    for (const auto& c : cases) {
        auto saved = save_feedback_report("# 反馈\n", {c.desktop, dir_ / "Documents"}, c.variant, kAt);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, dir_ / "Documents" / c.folder / "feedback" / kName);
        EXPECT_EQ(*core::read_file(*saved), "# 反馈\n");
    }
}

TEST_F(FeedbackFileTest, WithoutAnyFolderOrWithAnUnusableOneTheCallFails) {
    auto none = save_feedback_report("x", {}, base::AppVariant::Dev, kAt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "无法定位任何可写目录(桌面/Documents/<QuillMark 5>/feedback)");

    // Now the documents folder is known but cannot hold a subfolder, so the error comes from
    // creating the feedback folder.
    testing::write_file(dir_ / "Documents", "not a folder");
    auto blocked = save_feedback_report("x", {std::nullopt, dir_ / "Documents"}, base::AppVariant::Stable, kAt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "建反馈目录失败: Not a directory (os error 20)");
}

}  // namespace
}  // namespace qm::app
