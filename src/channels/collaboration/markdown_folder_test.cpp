/*
 * Runs the folder code against real files: what a scan offers, what makes it fail, which locators
 * pass, and how a write replaces a body. The tests that touch the disk each build their own tree,
 * so their order does not matter. Failure texts are compared whole, so changing a message breaks
 * these tests. The kill test needs a second process, because the write has to stop halfway while
 * the test goes on to look at the folder.
 */
#include "channels/collaboration/markdown_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "foundation/core/fs.h"
#include "fs_test_support.h"

namespace qm::collaboration {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the body is readable as soon
// as this returns. The folders come first because ofstream does not create them.
void put(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << body;
}

std::string body_of(const fs::path& path) { return *core::read_file(path); }

TEST(MarkdownFolder, ScanKeepsOwnMarkdownOnly) {
    qm::testing::TempDir dir;
    const fs::path root = dir.path() / "artifacts";
    put(root / "a.md", "a");
    put(root / "a" / "b.md", "b");
    put(root / "Brief.MD", "c");
    put(root / "x.markdown", "no");
    put(root / "x.txt", "no");
    fs::create_directories(root / "folder.md");
    put(root / ".md", "a name without an extension");
    put(root / "device-sync" / "g" / "p" / "r.md", "received");
    put(root / "deep" / "device-sync" / "d.md", "deeper is own");
    // Exactly 4,194,304 bytes is still offered; one byte more is left out without failing the
    // scan.
    put(root / "limit.md", std::string(kMaxMarkdownBytes, 'l'));
    put(root / "over.md", std::string(kMaxMarkdownBytes + 1, 'o'));
    put(dir.path() / "outside.md", "outside");
    fs::create_symlink(dir.path() / "outside.md", root / "link.md");
    // Points at the parent of the root: following it would find outside.md and come back round to
    // artifacts itself.
    fs::create_directory_symlink(dir.path(), root / "linked");
    auto scanned = scan_derived_markdown(root);
    ASSERT_TRUE(scanned) << scanned.error();
    std::vector<std::string> locators;
    for (const auto& s : *scanned) locators.push_back(s.locator);
    // In byte order 'B' (0x42) sorts before 'a' (0x61), and "a.md" before "a/b.md" because '.'
    // (0x2E) is below '/' (0x2F).
    EXPECT_EQ(locators, (std::vector<std::string>{"Brief.MD", "a.md", "a/b.md", "deep/device-sync/d.md", "limit.md"}));
    put(root / "bad.md", std::string("\xff\xfe", 2));
    auto bad = scan_derived_markdown(root);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "派生 Markdown 不是有效 UTF-8");
}

// Folders nested below `base` until the path is longer than the system
// takes in one call; made relative to each parent, as only that works.
// The deepest stays open for the caller.
struct DeepFolder {
    fs::path path;
    int fd = -1;
    ~DeepFolder() {
        if (fd >= 0) ::close(fd);
    }
};
// Fills `out` instead of returning a value because gtest's ASSERT macros need a void function; the
// caller stops on a failure through ASSERT_NO_FATAL_FAILURE.
void nest_past_path_max(const fs::path& base, DeepFolder& out) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    out.path = base;
    const std::string segment(200, 'd');
    // Each turn adds 201 bytes, separator included. With a PATH_MAX of 4096 and a base of 20
    // bytes, 20 turns give 4040 and the 21st gives 4241, which ends the loop.
    while (out.path.native().size() <= PATH_MAX) {
        ASSERT_EQ(::mkdirat(fd, segment.c_str(), 0700), 0);
        const int next = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        out.path /= segment;
    }
    out.fd = fd;
}

// What the scan cannot read fails the scan: it never offers less than the
// folder holds as though that were all.
TEST(MarkdownFolder, ScanFailsOnWhatItCannotRead) {
    qm::testing::TempDir dir;
    DeepFolder deep;
    ASSERT_NO_FATAL_FAILURE(nest_past_path_max(dir.path(), deep));
    auto root = scan_derived_markdown(deep.path);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "读取派生产物目录失败：File name too long");

    // A note the walk reaches but whose size cannot be read by its path.
    const int note = ::openat(deep.fd, "note.md", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(note, 0);
    EXPECT_EQ(::write(note, "x", 1), 1);
    ::close(note);
    auto file = scan_derived_markdown(dir.path());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "读取 Markdown 元数据失败：File name too long");

    // No folder at all: nothing derived yet.
    auto none = scan_derived_markdown(dir.path() / "absent");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
}

TEST(MarkdownFolder, RemoteLocators) {
    for (std::string_view good : {"notes/a.MD", "a.md", "x/y/z.Md"}) EXPECT_TRUE(validate_remote_locator(good)) << good;
    for (std::string_view bad : {"notes//a.md", "./a.md", "a/../b.md", "/a.md", "c:a.md", "a\\b.md", "a.txt", "", ".md/",
                                 "md"}) {
        auto r = validate_remote_locator(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "远端 Markdown 路径无效");
    }
    EXPECT_EQ(markdown_title_from_locator("device-sync/g/p/brief.MD"), "brief");
    EXPECT_EQ(markdown_title_from_locator("x/brief.Md"), "brief.Md");
}

TEST(MarkdownFolder, WriteReplacesWholeAndRefusesLinks) {
    qm::testing::TempDir dir;
    const fs::path root = dir.path() / "artifacts";
    fs::create_directories(root);
    const fs::path target = root / "device-sync" / "g" / "p" / "a.md";
    ASSERT_TRUE(write_derived_markdown(target, root, "old"));
    ASSERT_TRUE(write_derived_markdown(target, root, "new"));
    EXPECT_EQ(body_of(target), "new");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary or backup left

    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "device-sync" / "h");
    // The link is an existing component on the way to the target, so the write must stop before it
    // creates "p"; otherwise that folder would appear in "elsewhere".
    auto linked = write_derived_markdown(root / "device-sync" / "h" / "p" / "a.md", root, "x");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "派生产物目录不允许符号链接");
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    auto outside = check_derived_target(root, dir.path() / "x.md");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "远端 Markdown 目标越出派生产物目录");
}

TEST(MarkdownFolder, KilledBetweenTemporaryAndRenameKeepsTheOldBody) {
    qm::testing::TempDir dir;
    const fs::path root = dir.path() / "artifacts";
    const fs::path target = root / "device-sync" / "g" / "p" / "a.md";
    fs::create_directories(root);
    ASSERT_TRUE(write_derived_markdown(target, root, "old body"));
    // The hook is set in the child's copy of memory, so the parent's later write runs without it.
    // Neither SIGKILL nor _exit runs destructors, so the child leaves the temporary directory to
    // the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Killed outright between the durable temporary file and the rename.
        set_before_commit_hook_for_testing([](const fs::path&) { ::raise(SIGKILL); });
        (void)write_derived_markdown(target, root, "new body");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit status of 0 would mean that the write ran to its end without the hook, and the body
    // check below would prove nothing about a crash.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(body_of(target), "old body");
    // The next write replaces it whole.
    ASSERT_TRUE(write_derived_markdown(target, root, "new body"));
    EXPECT_EQ(body_of(target), "new body");
}

}  // namespace
}  // namespace qm::collaboration
