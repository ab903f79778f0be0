/*
 * Exercises the path and file-entry helpers against real entries on disk: symlink detection along
 * a path, handles opened without following links, and file identities. The fixture gives a test
 * its own folder named after it, while the trailing-separator test works on strings alone and uses
 * no fixture. The identity test compares identities taken before a rename with those taken after
 * it, so its steps depend on their order.
 */
#include "foundation/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QM_TEST_HOME must be set, because a null from getenv cannot become a path. The test name
        // keeps the folders apart, for example "files-FirstSymlinkWalkingUp".
        dir_ = fs::path(std::getenv("QM_TEST_HOME")) /
               ("files-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run left, since creating a symlink or hard link over an existing
        // name throws.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    fs::path dir_;
};

TEST_F(PlatformFilesTest, FirstSymlinkWalkingUp) {
    fs::create_directories(dir_ / "real" / "inner");
    fs::create_directories(dir_ / "target");
    fs::create_directory_symlink(dir_ / "target", dir_ / "real" / "link");
    fs::create_directory_symlink(dir_ / "real", dir_ / "outer-link");
    struct Case {
        fs::path path;
        std::optional<fs::path> link;
    };
    // A nullopt link is a successful answer: no symlink was met, and missing tail components are
    // no error.
    const Case cases[] = {
        {dir_ / "real" / "inner" / "missing" / "file", std::nullopt},
        {dir_ / "real" / "link" / "missing", dir_ / "real" / "link"},
        {dir_ / "real" / "link", dir_ / "real" / "link"},
        // The nearest link wins over one further up.
        {dir_ / "outer-link" / "link" / "x", dir_ / "outer-link" / "link"},
        // Empty and "." components say nothing; ".." does not hide a link.
        {fs::path(dir_.string() + "//real/./link/"), dir_ / "real" / "link"},
        {dir_ / "real" / "link" / ".." / "inner", dir_ / "real" / "link"},
        // Below a plain file: reported by whoever checks folders, not here.
        {dir_ / "real" / "inner" / "file-as-folder" / "x", std::nullopt},
    };
    // The table above holds only paths, so making the file here is early enough. It must exist
    // before the loop so that "x" lies below a plain file.
    std::ofstream(dir_ / "real" / "inner" / "file-as-folder") << "x";
    for (const auto& c : cases) {
        auto found = first_symlink_on_path(c.path);
        ASSERT_TRUE(found) << c.path << ": " << found.error().text();
        EXPECT_EQ(*found, c.link) << c.path;
    }
}

TEST(PlatformPathsTest, TrailingSeparatorsAreDroppedSoTheLastPieceIsTheEntryItself) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/link", "/a/link"},   {"/a/link/", "/a/link"}, {"/a/link//", "/a/link"}, {"/a/link/.", "/a/link"},
        {"/a/link/./", "/a/link"}, {"/a/link/..", "/a/link/.."}, {"/a/name.", "/a/name."}, {"/", "/"},
        {"//", "/"},             {"/.", "/"},              {"/./", "/"},             {"rel/", "rel"},
        {".", "."},              {"", ""},
    };
    // Comparing native() checks the exact text; path equality works on elements and can treat
    // repeated separators as one.
    for (const auto& [in, out] : cases) EXPECT_EQ(without_trailing_separators(in).native(), out) << in;
}

TEST_F(PlatformFilesTest, NoFollowHandleOpensALinkAsItself) {
    std::ofstream(dir_ / "file") << "x";
    ::chmod((dir_ / "file").c_str(), 0640);
    fs::create_symlink(dir_ / "file", dir_ / "link");
    auto link = NoFollowHandle::open(dir_ / "link");
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(link->kind(), EntryKind::Symlink);
    auto file = NoFollowHandle::open(dir_ / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind(), EntryKind::File);
    EXPECT_EQ(file->mode(), 0640u);
    EXPECT_EQ(file->owner_uid(), effective_uid());
    ASSERT_TRUE(file->set_mode(0600));
    EXPECT_EQ(file->mode(), 0600u);
    auto missing = NoFollowHandle::open(dir_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST_F(PlatformFilesTest, FileIdentityFollowsTheFileNotTheName) {
    std::ofstream(dir_ / "a") << "a";
    std::ofstream(dir_ / "b") << "b";
    auto a = file_identity(dir_ / "a");
    auto b = file_identity(dir_ / "b");
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->fsid, b->fsid);
    EXPECT_EQ(a->fsid.size(), 16u);

    // Neither a rename nor a hard link makes a new inode, so both names must still yield the
    // identity taken from "a".
    fs::rename(dir_ / "a", dir_ / "renamed");
    fs::create_hard_link(dir_ / "renamed", dir_ / "hard");
    EXPECT_EQ(file_identity(dir_ / "renamed").value(), *a);
    EXPECT_EQ(file_identity(dir_ / "hard").value(), *a);

    std::string expected = "linux:" + a->fsid + ":" + std::to_string(a->inode);
    // The generation is optional, so the expected text gains a fourth part only when the identity
    // carries one.
    if (a->generation) expected += ":" + std::to_string(*a->generation);
    EXPECT_EQ(a->to_string(), expected);

    auto gone = file_identity(dir_ / "missing");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, core::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace qm::platform
