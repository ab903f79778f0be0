/*
 * Runs the file helpers against a real folder and checks what is left on disk, not only what they
 * return. The fixture gives a case its own temporary folder; the case then calls a helper and
 * compares content, mode or names(), the last to catch a forgotten temporary file. Two cases
 * change the process umask and put it back, and one lowers a resource limit, which it does in a
 * child process.
 */
#include "foundation/core/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/core/hash.h"
#include "foundation/core/unflushed_writes.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's in place, so it needs a string it may
        // change.
        std::string tmpl = (fs::temp_directory_path() / "qm-fs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static void put(const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // lstat() reports a link as itself; the mask leaves the permission bits without the file type.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the folder, so that a leftover temporary file shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so sorting makes the list comparable. Hidden names are
        // included.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

TEST_F(FsTest, AtomicReplaceWritesWholeContentWithTheGivenMode) {
    const fs::path target = dir_ / "settings.json";
    // Under this umask a plain open() with 0644 would give 0600, so the mode check below shows
    // that the writer sets the mode itself.
    const mode_t old_umask = ::umask(077);
    struct Step {
        std::string bytes;
        mode_t mode;
    };
    // Applied in order to the same file: 100,028 bytes give way to 5, then to 5 with a NUL at both
    // ends, then to none.
    const Step steps[] = {
        {"first version, rather long: " + std::string(100'000, 'x'), 0600},
        {"short", 0644},  // shorter content leaves no tail of the old one
        {std::string("\0bin\0", 5), 0600},
        {"", 0640},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(atomic_replace_file(target, s.bytes, s.mode).has_value());
        EXPECT_EQ(read_file(target).value(), s.bytes);
        EXPECT_EQ(mode_of(target), s.mode);  // not reduced by the umask
        EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
    }
    ::umask(old_umask);
}

TEST_F(FsTest, AtomicReplaceFailureLeavesTargetAndNoTemporaryFile) {
    // A folder where the file should be: the rename fails after the write.
    fs::create_directory(dir_ / "busy");
    put(dir_ / "busy" / "inner", "keep");
    // rename() of a file onto a folder gives EISDIR, by which time the temporary file is complete,
    // so names() shows that it was removed.
    auto r = atomic_replace_file(dir_ / "busy", "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoErrorKind::IsADirectory);
    EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir_ / "busy" / "inner").value(), "keep");
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});

    // A missing folder.
    auto missing = atomic_replace_file(dir_ / "no" / "such.json", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(missing.error().os_code, ENOENT);
}

// Runs in a child process: a file size limit makes the write fail part way.
[[noreturn]] void replace_under_size_limit(const fs::path& target) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the limit at 4,096 bytes, the write of 1,048,576 is cut short there and the next one
    // fails with EFBIG. SIGXFSZ is ignored because by default it would end the process. The hard
    // limit is lowered too, which an ordinary process cannot undo, hence the child.
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = atomic_replace_file(target, std::string(1 << 20, 'n'));
    const bool ok = !r.has_value() && r.error().kind == IoErrorKind::FileTooLarge;
    // The exit code carries the verdict to the parent; _Exit skips exit handlers and static
    // destructors.
    std::_Exit(ok ? 0 : 1);
}

using FsDeathTest = FsTest;

TEST_F(FsDeathTest, AtomicReplaceFailingMidWriteKeepsTheOldFile) {
    const fs::path target = dir_ / "data.bin";
    put(target, "old content");
    EXPECT_EXIT(replace_under_size_limit(target), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(target).value(), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"data.bin"});
}

// A writer killed between its temporary file and the rename leaves that
// file; the sweep takes exactly those names, and only regular files.
TEST_F(FsTest, LeftoverSweepTakesOnlyTheWritersTemporaryFiles) {
    EXPECT_TRUE(is_atomic_write_temp_name(".settings.json.tmp-0123456789abcdef"));
    EXPECT_TRUE(is_atomic_write_temp_name(".settings.json.tmp-0123456789abcdef", "settings.json"));
    EXPECT_FALSE(is_atomic_write_temp_name(".settings.json.tmp-0123456789abcdef", "other.json"));
    // Refused in turn: upper-case digits, 15 digits, no leading dot, 17 digits. With 17, the last
    // 16 are valid hex, but the five bytes before them are "tmp-0" and not the mark.
    EXPECT_FALSE(is_atomic_write_temp_name(".settings.json.tmp-0123456789ABCDEF"));
    EXPECT_FALSE(is_atomic_write_temp_name(".settings.json.tmp-0123456789abcde"));
    EXPECT_FALSE(is_atomic_write_temp_name("settings.json.tmp-0123456789abcdef"));
    EXPECT_FALSE(is_atomic_write_temp_name(".settings.json.tmp-0123456789abcdef0"));

    // Six entries must survive: ordinary files, a name without the hex digits, and a folder and a
    // link whose names fit the form. Two regular files fit it and must go.
    put(dir_ / "state.json", "kept");
    put(dir_ / "settings.json", "kept");
    put(dir_ / ".settings.json.tmp-notours", "kept");
    fs::create_directory(dir_ / ".state.json.tmp-1111111111111111");
    put(dir_ / "elsewhere", "kept");
    fs::create_symlink(dir_ / "elsewhere", dir_ / ".state.json.tmp-2222222222222222");
    // The writer's own temporary name, as a kill right before the rename leaves it.
    put(dir_ / ".state.json.tmp-3333333333333333", "half");
    put(dir_ / ".settings.json.tmp-4444444444444444", "half");

    // This sweep names settings.json and takes only the 4444 file; the next one takes what is
    // left, the 3333 file.
    auto only = remove_atomic_write_leftovers(dir_, "settings.json");
    ASSERT_TRUE(only);
    EXPECT_EQ(*only, 1u);
    auto all = remove_atomic_write_leftovers(dir_);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{".settings.json.tmp-notours", ".state.json.tmp-1111111111111111",
                                                 ".state.json.tmp-2222222222222222", "elsewhere", "settings.json",
                                                 "state.json"}));
    EXPECT_EQ(remove_atomic_write_leftovers(dir_ / "missing").value(), 0u);
}

TEST_F(FsTest, UserFileModeFollowsTheUmask) {
    // 0666 & ~027 is 0640, and 0666 & ~077 is 0600. The umask belongs to the whole process, so the
    // old one is put back at the end.
    const mode_t old = ::umask(027);
    EXPECT_EQ(user_file_mode(), 0640u);
    ::umask(077);
    EXPECT_EQ(user_file_mode(), 0600u);
    ::umask(old);
}

TEST_F(FsTest, AtomicReplaceReplacesASymlinkInsteadOfFollowingIt) {
    put(dir_ / "elsewhere", "untouched");
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    ASSERT_TRUE(atomic_replace_file(dir_ / "link", "new").has_value());
    // rename() acts on the link's own name, so a regular file takes its place and the file it
    // pointed to is left alone.
    EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(read_file(dir_ / "link").value(), "new");
    EXPECT_EQ(read_file(dir_ / "elsewhere").value(), "untouched");
}

TEST_F(FsTest, WriteNewFileNeverReplaces) {
    const fs::path target = dir_ / "master-key.v1";
    ASSERT_TRUE(write_new_file(target, "key-1", 0600).has_value());
    EXPECT_EQ(mode_of(target), 0600u);

    // A dangling link has a name but no target: it must count as taken, and nothing may be created
    // at the place it points to.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory(dir_ / "folder");
    for (const fs::path& taken : {target, dir_ / "dangling", dir_ / "folder"}) {
        auto r = write_new_file(taken, "key-2");
        ASSERT_FALSE(r.has_value()) << taken;
        EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists) << taken;
    }
    EXPECT_EQ(read_file(target).value(), "key-1");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "folder", "master-key.v1"}));
}

// The batch writers keep the flushed ones' promises: a new file never
// replaces anything, a replace gives the whole new content, and neither
// leaves its temporary file behind.
TEST_F(FsTest, UnflushedWritersKeepNamesWhole) {
    const fs::path text = dir_ / "材料.txt";
    ASSERT_TRUE(write_new_file_unflushed(text, "第一稿", 0640).has_value());
    EXPECT_EQ(mode_of(text), 0640u);
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (const fs::path& taken : {text, dir_ / "dangling"}) {
        auto r = write_new_file_unflushed(taken, "第二稿");
        ASSERT_FALSE(r.has_value()) << taken;
        EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists) << taken;
    }
    EXPECT_EQ(read_file(text).value(), "第一稿");
    ASSERT_TRUE(replace_file_unflushed(text, "第三稿", 0600).has_value());
    EXPECT_EQ(read_file(text).value(), "第三稿");
    EXPECT_TRUE(flush_file_system_of(dir_).has_value());
    EXPECT_FALSE(flush_file_system_of(dir_ / "nowhere").has_value());
    // Strings compare as unsigned bytes, so the UTF-8 name sorts after the ASCII one.
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "材料.txt"}));
}

TEST_F(FsTest, ReadingWholeAndPrefix) {
    const fs::path p = dir_ / "f";
    const std::string content = std::string("a\0b", 3) + std::string(200'000, 'z');
    put(p, content);
    EXPECT_EQ(read_file(p).value(), content);
    // The limits cover nothing, a stop just after the NUL byte, more than one 65,536-byte buffer,
    // the exact size, and a limit past the end, where substr() stops at the end too.
    for (size_t n : {size_t{0}, size_t{2}, size_t{3}, size_t{70'000}, content.size(), content.size() + 5}) {
        EXPECT_EQ(read_file_prefix(p, n).value(), content.substr(0, n)) << n;
    }
    // 200,003 bytes take several reads, so this compares hashing in pieces with hashing in one
    // call.
    EXPECT_EQ(sha256_file_hex(p).value(), sha256_hex(content));

    struct Case {
        fs::path path;
        IoErrorKind kind;
    };
    // A folder can be opened for reading; it is read() that gives EISDIR. The other two fail at
    // open().
    const Case cases[] = {
        {dir_ / "missing", IoErrorKind::NotFound},
        {dir_, IoErrorKind::IsADirectory},
        {p / "below-a-file", IoErrorKind::NotADirectory},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_file(c.path).error().kind, c.kind) << c.path;
        // The limit must be above 0 for the folder case: with 0 no read() takes place and no error
        // would appear.
        EXPECT_EQ(read_file_prefix(c.path, 10).error().kind, c.kind) << c.path;
    }
    EXPECT_EQ(read_file(dir_ / "missing").error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(sha256_file_hex(dir_ / "missing").error().kind, IoErrorKind::NotFound);
}

TEST_F(FsTest, FsyncDir) {
    EXPECT_TRUE(fsync_dir(dir_).has_value());
    put(dir_ / "file", "x");
    // O_DIRECTORY makes a regular file fail instead of being flushed.
    EXPECT_EQ(fsync_dir(dir_ / "file").error().kind, IoErrorKind::NotADirectory);
    EXPECT_EQ(fsync_dir(dir_ / "missing").error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace qm::core
