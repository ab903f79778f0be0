/*
 * Runs the chunk cache against real folders and checks what is on disk and in the log afterwards.
 * The fixture gives each test its own directory tree, a PDF and a hand-driven clock, and most
 * calls go through its open() with that environment. The tests plant a marker file such as
 * chunk-0.json and look whether it survives, which tells a reused folder from a rebuilt one, since
 * both have the same path. Ages are produced by setting modification times relative to the clock,
 * so no test has to wait.
 */
#include "app/diagnostics/ocr_chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"
#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Splits the time into whole seconds and a remainder of 0 to 999,999,999 nanoseconds, as utimensat
// requires; this holds for times from 1970 on. The no-follow flag dates a link itself instead of
// its target, which the sweep test depends on.
void set_mtime(const fs::path& p, core::SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// How often the log's ring holds a line ending in `message`.
std::size_t times_logged(const std::string& message) {
    // The ring is shared by the tests of a process, so callers compare this count with one taken
    // beforehand instead of expecting a fixed number.
    std::size_t n = 0;
    for (const auto& line : base::recent_log_lines()) {
        if (line.ends_with("] " + message)) ++n;
    }
    return n;
}

class OcrChunkCacheTest : public ::testing::Test {
protected:
    // Process id and counter keep parallel and successive tests apart. root_ is deliberately not
    // created, so that the first open shows whether the cache makes it.
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = fs::path(std::getenv("QM_TEST_HOME")) /
               ("ocr-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        root_ = dir_ / "v5" / "ocr-chunk-cache";
        fs::create_directories(dir_ / "tmp");
        // Captures the fixture, not the value, so root_ is read at the time of the call.
        env_.cache_root = [this]() -> std::expected<fs::path, std::string> { return root_; };
        // A subfolder, not dir_ itself, or pdf_ would count as a temporary copy and get no cache.
        env_.temp_dir = dir_ / "tmp";
        env_.clock = &clock_;
        pdf_ = dir_ / "案卷" / "scan.pdf";
        write(pdf_, "%PDF-1.4 pages");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::optional<fs::path> open(const fs::path& pdf, std::uint32_t total, const std::vector<OcrChunkRange>& chunks) {
        return open_ocr_chunk_cache(env_, pdf, total, chunks);
    }

    fs::path dir_;
    fs::path root_;
    fs::path pdf_;
    // Starts at the real time because folders made during a test carry real modification times;
    // with a distant start they would look stale or lie in the future.
    core::ManualClock clock_{std::chrono::system_clock::now()};
    OcrChunkCacheEnv env_;
    const std::vector<OcrChunkRange> plan_ = {{1, 20}, {21, 40}, {41, 45}};
};

TEST_F(OcrChunkCacheTest, SamePdfAndPlanResumesInTheSameFolder) {
    const auto first = open(pdf_, 45, plan_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), root_);
    EXPECT_EQ(first->filename().string().size(), 32u);
    // Compared as text, so this also fixes the key order and the absence of spaces.
    EXPECT_EQ(read_all(*first / "manifest.json"), R"({"total_pages":45,"chunks":[[1,20],[21,40],[41,45]]})");
    EXPECT_EQ(testing::mode_of(*first / "manifest.json"), 0600u);

    // Chunks recognised so far stay, and the manifest is not rewritten.
    write(*first / "chunk-0.json", "{}");
    // The time set back by an hour serves as a marker: rewriting the manifest would bring it to
    // the present.
    const auto old = clock_.now() - 1h;
    set_mtime(*first / "manifest.json", old);
    const auto second = open(pdf_, 45, plan_);
    ASSERT_EQ(second, first);
    EXPECT_TRUE(fs::exists(*first / "chunk-0.json"));
    struct stat st {};
    ASSERT_EQ(::stat((*first / "manifest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(old));
}

// Changes one part of the key at a time, so each inequality at the end can be traced to the time,
// the size or the path alone.
TEST_F(OcrChunkCacheTest, AnotherFileVersionGetsAnotherFolder) {
    const auto base_folder = open(pdf_, 45, plan_);
    ASSERT_TRUE(base_folder);

    // Same path and size, another time.
    set_mtime(pdf_, clock_.now() - 5min);
    const auto touched = open(pdf_, 45, plan_);

    write(pdf_, "%PDF-1.4 pages and more");
    // The manual clock has not moved, so this is the same time as before and only the size
    // differs.
    set_mtime(pdf_, clock_.now() - 5min);
    const auto grown = open(pdf_, 45, plan_);

    const fs::path copy = dir_ / "其他" / "scan.pdf";
    fs::create_directories(copy.parent_path());
    fs::copy_file(pdf_, copy);
    // A copy gets a fresh modification time; setting it back leaves the path as the only
    // difference.
    set_mtime(copy, clock_.now() - 5min);
    const auto moved = open(copy, 45, plan_);

    ASSERT_TRUE(touched && grown && moved);
    EXPECT_NE(*touched, *base_folder);
    EXPECT_NE(*grown, *touched);
    EXPECT_NE(*moved, *grown);
}

TEST_F(OcrChunkCacheTest, AnotherPlanStartsTheFolderAfresh) {
    const auto first = open(pdf_, 45, plan_);
    ASSERT_TRUE(first);
    write(*first / "chunk-0.json", "{}");

    // Each plan differs from the one opened before it: first in the split, then in the total
    // alone, then in the order of the chunks alone, then in their number.
    const std::vector<std::pair<std::uint32_t, std::vector<OcrChunkRange>>> plans = {
        {45, {{1, 30}, {31, 45}}},
        {46, {{1, 30}, {31, 45}}},
        {46, {{31, 45}, {1, 30}}},
        {46, {}},
    };
    for (const auto& [total, chunks] : plans) {
        // Planted again in each round, because the round before removed it along with the old
        // folder.
        write(*first / "chunk-0.json", "{}");
        const auto again = open(pdf_, total, chunks);
        ASSERT_EQ(again, first);
        EXPECT_FALSE(fs::exists(*first / "chunk-0.json")) << total;
        // The new manifest must be readable as its own plan, including the empty one.
        const auto reused = open(pdf_, total, chunks);
        EXPECT_EQ(reused, first);
    }
    EXPECT_EQ(read_all(*first / "manifest.json"), R"({"total_pages":46,"chunks":[]})");
}

TEST_F(OcrChunkCacheTest, ADamagedManifestIsAnotherPlan) {
    const auto folder = open(pdf_, 45, plan_);
    ASSERT_TRUE(folder);
    // In order: empty text, no JSON, chunks missing, the total as a string, a chunk of three
    // numbers, a negative page, a total of 2^32 + 45 that would pass as 45 if cut to 32 bits, and
    // a list in place of the object.
    const std::vector<std::string> damaged = {
        "",
        "not json",
        R"({"total_pages":45})",
        R"({"total_pages":"45","chunks":[[1,20],[21,40],[41,45]]})",
        R"({"total_pages":45,"chunks":[[1,20],[21,40],[41,45,46]]})",
        R"({"total_pages":45,"chunks":[[1,20],[21,40],[41,-45]]})",
        R"({"total_pages":4294967341,"chunks":[[1,20],[21,40],[41,45]]})",
        R"([45,[[1,20],[21,40],[41,45]]])",
    };
    for (const auto& text : damaged) {
        write(*folder / "manifest.json", text);
        write(*folder / "chunk-0.json", "{}");
        ASSERT_EQ(open(pdf_, 45, plan_), folder) << text;
        EXPECT_FALSE(fs::exists(*folder / "chunk-0.json")) << text;
        EXPECT_EQ(read_all(*folder / "manifest.json"), R"({"total_pages":45,"chunks":[[1,20],[21,40],[41,45]]})");
    }

    // A stray file or a link under the key is replaced by a real folder.
    fs::remove_all(*folder);
    // The folder's path is now an ordinary file, so lstat finds something that is not a directory.
    write(*folder, "stray");
    ASSERT_EQ(open(pdf_, 45, plan_), folder);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));

    fs::remove_all(*folder);
    const fs::path elsewhere = dir_ / "elsewhere";
    // The manifest behind the link matches the plan exactly, so only the refusal to follow links
    // can cause the replacement.
    write(elsewhere / "manifest.json", R"({"total_pages":45,"chunks":[[1,20],[21,40],[41,45]]})");
    fs::create_directory_symlink(elsewhere, *folder);
    ASSERT_EQ(open(pdf_, 45, plan_), folder);
    // symlink_status does not follow links, so this proves a real folder and not a link to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    // The link was removed, not what it pointed to.
    EXPECT_TRUE(fs::exists(elsewhere / "manifest.json"));
}

TEST_F(OcrChunkCacheTest, TemporaryCopiesAndMissingFilesGetNoCache) {
    const std::string line = "[ocr-chunk] 输入是临时副本，不使用断点缓存";
    const std::size_t before = times_logged(line);
    // One level deeper than the temporary folder, so the prefix test has to look beyond the direct
    // parent.
    const fs::path temp_pdf = dir_ / "tmp" / "sub" / "scan.pdf";
    write(temp_pdf, "%PDF");
    EXPECT_FALSE(open(temp_pdf, 3, {{1, 3}}));
    // Reached through a link, and written with "..", it is still a temporary copy.
    fs::create_directory_symlink(dir_ / "tmp" / "sub", dir_ / "via-link");
    EXPECT_FALSE(open(dir_ / "via-link" / "scan.pdf", 3, {{1, 3}}));
    // Needs the ".." to be folded away: as written, the path starts in another folder.
    EXPECT_FALSE(open(dir_ / "案卷" / ".." / "tmp" / "sub" / "scan.pdf", 3, {{1, 3}}));
    EXPECT_EQ(times_logged(line), before + 3);
    // The refusal comes before the cache root is touched.
    EXPECT_FALSE(fs::exists(root_));

    // A folder whose name only begins like the temporary folder is not it.
    const fs::path lookalike = dir_ / "tmpfiles" / "scan.pdf";
    write(lookalike, "%PDF");
    EXPECT_TRUE(open(lookalike, 3, {{1, 3}}));

    EXPECT_FALSE(open(dir_ / "missing.pdf", 3, {{1, 3}}));
    // A missing file is turned away by stat, not as a temporary copy, so the count stays the same.
    EXPECT_EQ(times_logged(line), before + 3);
}

// Six entries cover both sides of the age limit and the kinds that are left alone at any age:
// plain files and links.
TEST_F(OcrChunkCacheTest, SweepRemovesFoldersOfSevenDaysOrMore) {
    const auto now = clock_.now();
    fs::create_directories(root_ / "exactly-seven-days");
    // A folder with content shows that the removal is recursive.
    fs::create_directories(root_ / "older" / "inner");
    fs::create_directories(root_ / "almost-seven-days");
    write(root_ / "old-file", "x");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", root_ / "old-link");
    // The times are set after everything has been created, because adding an entry to a folder
    // renews its modification time.
    set_mtime(root_ / "exactly-seven-days", now - std::chrono::seconds(604'800));
    set_mtime(root_ / "older", now - 30 * 24h);
    // Six days and 23 hours, one hour short of the limit.
    set_mtime(root_ / "almost-seven-days", now - (7 * 24h - 1h));
    set_mtime(root_ / "old-file", now - 30 * 24h);
    // Old as well, so a sweep that followed the link would find it due.
    set_mtime(dir_ / "outside", now - 30 * 24h);
    set_mtime(root_ / "old-link", now - 30 * 24h);

    const std::string line = "[ocr-chunk] 清掉 2 个过期缓存条目";
    const std::size_t before = times_logged(line);
    ASSERT_TRUE(open(pdf_, 45, plan_));
    EXPECT_FALSE(fs::exists(root_ / "exactly-seven-days"));
    EXPECT_FALSE(fs::exists(root_ / "older"));
    EXPECT_TRUE(fs::exists(root_ / "almost-seven-days"));
    EXPECT_TRUE(fs::exists(root_ / "old-file"));
    EXPECT_TRUE(fs::is_symlink(root_ / "old-link"));
    EXPECT_TRUE(fs::exists(dir_ / "outside"));
    EXPECT_EQ(times_logged(line), before + 1);

    // An hour later the folder that was almost due is swept too.
    clock_.advance(1h);
    ASSERT_TRUE(open(pdf_, 45, plan_));
    EXPECT_FALSE(fs::exists(root_ / "almost-seven-days"));
}

TEST_F(OcrChunkCacheTest, UnusableCacheRootMeansNoCache) {
    env_.cache_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("[ocr-chunk] 拿不到数据根，不使用断点缓存: 无法解析 QuillMark AppData 根"));
    };
    // The error text has to reach the log unchanged, since the callback supplies the whole line.
    const std::size_t before = times_logged("[ocr-chunk] 拿不到数据根，不使用断点缓存: 无法解析 QuillMark AppData 根");
    EXPECT_FALSE(open(pdf_, 45, plan_));
    EXPECT_EQ(times_logged("[ocr-chunk] 拿不到数据根，不使用断点缓存: 无法解析 QuillMark AppData 根"), before + 1);

    // A linked cache root would let the sweep delete someone else's folders.
    env_.cache_root = [this]() -> std::expected<fs::path, std::string> { return root_; };
    const fs::path target = dir_ / "someone-else";
    // A folder well past the limit: it would be gone if the sweep ran through the link.
    fs::create_directories(target / "old");
    set_mtime(target / "old", clock_.now() - 30 * 24h);
    fs::create_directories(root_.parent_path());
    fs::create_directory_symlink(target, root_);
    const std::string refused = "[ocr-chunk] 打开断点缓存失败，不使用: v5 目录不允许使用符号链接：" + root_.string();
    const std::size_t refused_before = times_logged(refused);
    EXPECT_FALSE(open(pdf_, 45, plan_));
    EXPECT_TRUE(fs::exists(target / "old"));
    EXPECT_EQ(times_logged(refused), refused_before + 1);

    // A file where the cache root belongs: creating the folder fails.
    fs::remove(root_);
    // A plain file passes the link check and cannot be listed by the sweep, so the failure
    // surfaces in create_directories.
    write(root_, "not a folder");
    const std::size_t failed_before = base::recent_log_lines().size();
    EXPECT_FALSE(open(pdf_, 45, plan_));
    const auto lines = base::recent_log_lines();
    ASSERT_GT(lines.size(), 0u);
    // Searches for the fixed part only, because the system's error text follows it.
    EXPECT_NE(lines.back().find("[ocr-chunk] 打开断点缓存失败，不使用: 创建缓存目录失败: "), std::string::npos)
        << lines.back() << " " << failed_before;
}

TEST_F(OcrChunkCacheTest, TheDefaultCacheLivesUnderV5) {
    // The private test home lies in /tmp; point the temporary folder elsewhere.
    testing::ScopedEnv tmpdir("TMPDIR", (dir_ / "tmp").string());
    // The overload without an environment reads TMPDIR during this call, so the variable must be
    // set before it.
    const auto folder = open_ocr_chunk_cache(pdf_, 45, plan_);
    ASSERT_TRUE(folder);
    const fs::path expected_root =
        fs::path(std::getenv("XDG_DATA_HOME")) / "QuillMark 5" / "data" / "v5" / "ocr-chunk-cache";
    EXPECT_EQ(folder->parent_path(), expected_root);
    EXPECT_EQ(default_ocr_chunk_cache_env().temp_dir, dir_ / "tmp");
    // This root does not come from dir_, so it is removed here instead of being left to TearDown.
    fs::remove_all(expected_root);
}

}  // namespace
}  // namespace qm::diagnostics
