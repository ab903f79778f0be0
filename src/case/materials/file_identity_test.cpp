/*
 * Runs hashing, identity resolution and verification against files created in a temporary folder.
 * Probes handed to hash_file_stable change a file at fixed points of an attempt, so the unstable
 * and retry outcomes come about without threads or timing. Expected digests come from
 * core::sha256_hex over the same content. Each test has a TempDir of its own, so no files are
 * shared between tests.
 */
#include "case/materials/file_identity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::materials {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

TEST(FileIdentity, EmptyFileHashesToTheEmptyDigest) {
    TempDir dir;
    write_file(dir / "empty.txt", "");
    auto h = hash_file_stable(dir / "empty.txt", 2);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source_sha256, core::sha256_hex(""));
    EXPECT_EQ(h->byte_size, 0u);
    EXPECT_EQ(h->attempts, 1);
    EXPECT_TRUE(h->file_identity.starts_with("linux:"));
    ASSERT_TRUE(h->modified_at);
    // Digits only: the time is a whole number of nanoseconds without sign, point or unit.
    EXPECT_EQ(h->modified_at->find_first_not_of("0123456789"), std::string::npos);
}

TEST(FileIdentity, LargeFileStreamsToTheRightDigest) {
    TempDir dir;
    std::string content;
    // The pattern repeats every 26 bytes, which divides no power of two, so swapping two
    // neighbouring blocks of such a size would change the digest.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
    write_file(dir / "big.bin", content);
    auto h = hash_file_stable(dir / "big.bin", 2);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->source_sha256, core::sha256_hex(content));
    EXPECT_EQ(h->byte_size, content.size());
}

// Rewrites the file while it is read, on every attempt.
struct Rewriter : HashProbe {
    fs::path path;
    // Counts the rewrites and makes each text differ from the one before.
    int n = 0;
    void after_read(const fs::path&, uint8_t) override { write_file(path, "changed " + std::to_string(++n) + " times, longer"); }
};

TEST(FileIdentity, FileChangingOnEveryAttemptIsUnstable) {
    TempDir dir;
    write_file(dir / "a.txt", "original");
    // The second round starts from the 23 bytes the first one left and rewrites them to another
    // 23, so there the change cannot be noticed by size.
    for (uint8_t attempts : {uint8_t{2}, uint8_t{0}}) {
        Rewriter probe;
        probe.path = dir / "a.txt";
        auto h = hash_file_stable(dir / "a.txt", attempts, &probe);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind, StableHashFailureKind::Unstable);
        EXPECT_EQ(h.error().attempts, attempts == 0 ? 1 : attempts);
        EXPECT_EQ(h.error().code(), "source_unstable");
        EXPECT_EQ(probe.n, attempts == 0 ? 1 : attempts);  // 0 behaves like 1
    }
}

// Moves the file away right after the read and back before the next attempt.
struct MoveAway : HashProbe {
    fs::path path, aside;
    void after_read(const fs::path&, uint8_t attempt) override {
        // Only the first attempt loses its file; the second finds it in place and can succeed.
        if (attempt == 1) fs::rename(path, aside);
    }
    // The throwing form of rename: a second abandoned attempt would find nothing at aside and end
    // the test with an exception.
    void after_abandoned(const fs::path&, uint8_t) override { fs::rename(aside, path); }
};

TEST(FileIdentity, FileMovedAwayAndBackIsReadAgain) {
    TempDir dir;
    write_file(dir / "a.txt", "content");
    MoveAway probe;
    probe.path = dir / "a.txt";
    probe.aside = dir / "aside.txt";
    auto h = hash_file_stable(dir / "a.txt", 2, &probe);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(h) << h.error().code();
    // Two attempts prove that the first result was dropped, although the file that came back is
    // the same one.
    EXPECT_EQ(h->attempts, 2);
    EXPECT_EQ(h->source_sha256, core::sha256_hex("content"));
}

TEST(FileIdentity, MissingFileEndsAfterOneAttempt) {
    TempDir dir;
    auto h = hash_file_stable(dir / "nope.pdf", 5);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, StableHashFailureKind::Missing);
    EXPECT_EQ(h.error().access_state(), "missing");
}

TEST(FileIdentity, OnlyRegularFilesAreHashed) {
    TempDir dir;
    // Opening a pipe for reading normally blocks until a writer comes. None does here, so a
    // blocking open would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
    auto fifo = hash_file_stable(dir / "pipe.pdf", 2);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().kind, StableHashFailureKind::ReadFailed);
    auto folder = hash_file_stable(dir.path(), 2);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), "source_read_failed");
}

TEST(FileIdentity, IdentitySurvivesRenameAndDiffersForANewFileInTheSamePlace) {
    TempDir dir;
    write_file(dir / "a.txt", "one");
    const auto first = resolve_file_identity(dir / "a.txt");
    ASSERT_TRUE(first);
    fs::rename(dir / "a.txt", dir / "b.txt");
    const auto renamed = resolve_file_identity(dir / "b.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->file_identity, first->file_identity);
    // Compared with the canonical form because the temporary folder may itself be reached through
    // a symbolic link.
    EXPECT_EQ(renamed->canonical_path, fs::canonical(dir / "b.txt"));
    // Delete and create: even when the filesystem hands out the same inode
    // number again, the generation (where reported) tells the files apart.
    fs::remove(dir / "b.txt");
    write_file(dir / "a.txt", "two");
    const auto recreated = resolve_file_identity(dir / "a.txt");
    ASSERT_TRUE(recreated);
    // Three colons mean a fourth field, the generation; "linux:0:1" has two and carries none.
    // Without it a reused inode number may give the same identity, so nothing is asserted then.
    const bool has_generation = std::count(first->file_identity.begin(), first->file_identity.end(), ':') == 3;
    if (has_generation) {
        EXPECT_NE(recreated->file_identity, first->file_identity);
    }
}

TEST(FileIdentity, ErrorTexts) {
    TempDir dir;
    write_file(dir / "f.txt", "x");
    auto missing = resolve_file_identity(dir / "none");
    ASSERT_FALSE(missing);
    // The path appears as it was passed, since a missing file has no canonical form; 2 is ENOENT.
    EXPECT_EQ(missing.error().text(),
              "无法确认来源路径 " + (dir / "none").string() + ": No such file or directory (os error 2)");
    auto not_dir = file_identity_and_path(dir / "f.txt");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().text(), "来源根必须是目录: " + fs::canonical(dir / "f.txt").string());
    auto ok = file_identity_and_path(dir.path());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path_as_passed, dir.path());
}

TEST(FileIdentity, VerifySourceContentIdentity) {
    TempDir dir;
    write_file(dir / "m.pdf", "material");
    auto h = hash_file_stable(dir / "m.pdf", 2);
    ASSERT_TRUE(h);
    // 8 is the length of "material" in bytes.
    auto ok = verify_source_content_identity(dir / "m.pdf", h->file_identity, h->source_sha256, 8);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->source_sha256, h->source_sha256);
    const std::string changed = "当前材料原件内容身份已变化，请重新添加后再试";
    std::string upper = h->source_sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Digests are compared by exact spelling, so the same hash in capitals counts as changed.
    EXPECT_EQ(verify_source_content_identity(dir / "m.pdf", h->file_identity, upper, 8).error(), changed);
    EXPECT_EQ(verify_source_content_identity(dir / "m.pdf", "linux:0:1", h->source_sha256, 8).error(), changed);
    EXPECT_EQ(verify_source_content_identity(dir / "m.pdf", h->file_identity, h->source_sha256, 9).error(), changed);
    EXPECT_EQ(verify_source_content_identity(dir / "gone.pdf", h->file_identity, h->source_sha256, 8).error(),
              "当前材料原件不可读或正在变化，请重新添加后再试");
}

TEST(FileIdentity, SnapshotsBeforeTheEpochHaveNoTime) {
    TempDir dir;
    write_file(dir / "old.txt", "x");
    // Both times are set to 100 seconds before 1970.
    struct timespec times[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.txt").c_str(), times, 0), 0);
    auto a = snapshot_file_identity(dir / "old.txt");
    auto b = snapshot_file_identity(dir / "old.txt");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->modified_at);
    // Two absent times compare equal, so a file without a reported time can still be recognised as
    // unchanged.
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace qm::materials
