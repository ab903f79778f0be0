/*
 * Exercises the grant registry and the guarded file write against a real temporary folder, with a
 * clock moved by hand so that expiry needs no waiting. The registry tests mostly grant a path,
 * query it under other spellings, names or times, and then consume it. The write tests call
 * write_granted_file without any grant, since that function does not check one.
 */
#include "foundation/commands/path_grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

class PathGrantsTest : public ::testing::Test {
protected:
    // Must be declared before grants_, which keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    core::ManualClock clock_;
    PathGrants grants_{clock_};
    TempDir dir_;
};

// The file is never created; only its parent folder must exist for a key to be formed. The ".."
// and link spellings both resolve to the same "docs" folder and so give the same key.
TEST_F(PathGrantsTest, AGrantCoversOnlyItsOwnTargetHoweverItIsSpelled) {
    fs::create_directories(dir_ / "docs");
    fs::create_symlink(dir_ / "docs", dir_ / "link");
    grants_.grant_save(dir_ / "docs" / "起诉状.docx");

    EXPECT_TRUE(grants_.may_write(dir_ / "docs" / "起诉状.docx"));
    EXPECT_TRUE(grants_.may_write(dir_ / "docs" / ".." / "docs" / "起诉状.docx"));
    EXPECT_TRUE(grants_.may_write(dir_ / "link" / "起诉状.docx")) << "the same folder through a link";
    EXPECT_FALSE(grants_.may_write(dir_ / "docs" / "other.docx"));
    EXPECT_FALSE(grants_.may_write(dir_ / "起诉状.docx"));
    EXPECT_FALSE(grants_.may_read(dir_ / "docs" / "起诉状.docx")) << "a save grant is no read grant";

    // key yields nothing here, so the grant is dropped silently and the later check is refused for
    // the same reason.
    grants_.grant_save("relative/a.docx");
    EXPECT_FALSE(grants_.may_write("relative/a.docx")) << "relative paths are never granted";
}

// An export that cleans the chosen name writes under the cleaned name only
// when that is the granted file or no file yet: the dialog's overwrite
// confirmation covered the chosen name alone.
TEST_F(PathGrantsTest, ACleanedNameNeverReplacesAnotherExistingFile) {
    fs::create_directories(dir_ / "out");
    write_file(dir_ / "out" / "报告.xlsx", "the lawyer's own");
    // Differs from the existing file only in the case of its extension. The first case below
    // passes because the target equals the chosen path, which is decided before the disk is looked
    // at.
    const fs::path chosen = dir_ / "out" / "报告.XLSX";
    grants_.grant_save(chosen);
    struct Case {
        fs::path target;
        bool allowed;
    } cases[] = {
        {chosen, true},                       // the name as chosen
        {dir_ / "out" / "报告.xlsx", false},   // cleaned onto an existing file
        {dir_ / "out" / "报告 新.xlsx", true}, // cleaned onto no file
    };
    for (const Case& c : cases) {
        auto r = granted_cleaned_target(grants_, chosen.string(), c.target);
        EXPECT_EQ(r.has_value(), c.allowed) << c.target;
        if (!r) EXPECT_EQ(r.error(), save_not_granted_text(c.target.string()));
    }
    // Nothing was granted for this name, so it is refused even though target and chosen path are
    // equal and no such file exists.
    EXPECT_EQ(granted_cleaned_target(grants_, (dir_ / "out" / "别的.xlsx").string(), dir_ / "out" / "别的.xlsx").error(),
              save_not_granted_text((dir_ / "out" / "别的.xlsx").string()));
}

TEST_F(PathGrantsTest, SaveGrantsAreUsedUpOrExpireAndReadGrantsLastLonger) {
    const fs::path target = dir_ / "a.docx";
    const fs::path dropped = dir_ / "b.pdf";
    grants_.grant_save(target);
    grants_.grant_read(dropped);
    // Traces both limits: at 599 seconds the save grant holds, at 600 it is gone, and 1200 more
    // make 1800, where the read grant ends too.
    clock_.advance(std::chrono::seconds(599));
    EXPECT_TRUE(grants_.may_write(target));
    clock_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(grants_.may_write(target)) << "ten minutes at most";
    EXPECT_TRUE(grants_.may_read(dropped));
    clock_.advance(std::chrono::seconds(1200));
    EXPECT_FALSE(grants_.may_read(dropped));

    // Granting again after expiry sets a fresh time, so the refusal below comes from consume_write
    // and not from age.
    grants_.grant_save(target);
    grants_.consume_write(target);
    EXPECT_FALSE(grants_.may_write(target)) << "one write per grant";
}

TEST_F(PathGrantsTest, APackageMayGoIntoAGrantedFolderOrExactlyAtAGrantedPath) {
    fs::create_directories(dir_ / "out");
    grants_.grant_save(dir_ / "out" / "委托手续");
    EXPECT_TRUE(grants_.may_create_in(dir_ / "out", "委托手续"));
    EXPECT_FALSE(grants_.may_create_in(dir_ / "out", "别的"));
    // Only the exact path was granted, so this erases that entry and no folder grant is left to
    // fall back on.
    grants_.consume_create_in(dir_ / "out", "委托手续");
    EXPECT_FALSE(grants_.may_create_in(dir_ / "out", "委托手续"));

    // Now the folder itself is granted, which covers a name that was never mentioned.
    grants_.grant_save(dir_ / "out");
    EXPECT_TRUE(grants_.may_create_in(dir_ / "out", "任何名字"));
}

TEST_F(PathGrantsTest, GrantedWritesReplaceTheFileWholeAndKeepItsMode) {
    const fs::path target = dir_ / "doc.docx";
    write_file(target, "old");
    ::chmod(target.c_str(), 0640);
    // Mode 0640 tells a kept mode from a default one: under the common umask 022 a new file would
    // get 0644.
    ASSERT_TRUE(write_granted_file(target, "new content"));
    EXPECT_EQ(*core::read_file(target), "new content");
    EXPECT_EQ(qm::testing::mode_of(target), 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

    // Takes the branch for a target that does not exist yet. It must come after the count above,
    // which expects a single entry in the folder.
    const fs::path fresh = dir_ / "fresh.docx";
    ASSERT_TRUE(write_granted_file(fresh, "x"));
    EXPECT_EQ(*core::read_file(fresh), "x");
}

TEST_F(PathGrantsTest, GrantedWritesRefuseALinkAsTheTargetAndNeverFollowIt) {
    const fs::path victim = dir_ / "victim.txt";
    write_file(victim, "keep me");
    const fs::path link = dir_ / "link.docx";
    fs::create_symlink(victim, link);
    const auto written = write_granted_file(link, "overwritten");
    ASSERT_FALSE(written);
    // ELOOP shows that the link itself was examined and refused before anything was written.
    EXPECT_EQ(written.error().os_code, ELOOP);
    EXPECT_EQ(*core::read_file(victim), "keep me");
    EXPECT_TRUE(fs::is_symlink(link));

    fs::create_directories(dir_ / "folder.docx");
    EXPECT_FALSE(write_granted_file(dir_ / "folder.docx", "x"));
    // Fails on opening the parent folder, before any temporary file is made.
    EXPECT_FALSE(write_granted_file(dir_ / "missing" / "a.docx", "x")) << "folders are not created";
}

}  // namespace
}  // namespace qm::commands
