/*
 * Pins the log readers and line filters to exact output. The file tests write small logs into a
 * temporary folder and call the functions that take a path; one test goes through the real log
 * folder lookup instead and removes its files itself. The filter tests are mostly tables of input
 * and expected text, run in a single loop that prints the input when a row fails.
 */
#include "app/diagnostics/log_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;

class LogReadersTest : public ::testing::Test {
protected:
    static void write(const fs::path& p, const std::string& content) { qm::testing::write_file(p, content); }
    qm::testing::TempDir tmp_;
    // Must stay declared after tmp_, because members are initialized in the order of their
    // declaration and this one reads tmp_.
    const fs::path dir_ = tmp_.path();
};

// The two headers differ in their dates, so a block returned in the wrong place shows up in the
// comparison.
const std::string kHeaderA = "==== QuillMark v0.5.43 panic @ 2025-03-01 10:00:00 ====";
const std::string kHeaderB = "==== QuillMark v0.5.43 panic @ 2025-03-02 11:00:00 ====";

TEST_F(LogReadersTest, CrashBlocksKeepTheLastOnesOldestFirst) {
    const fs::path file = dir_ / "crash.log";
    // The stray line and the first block end their lines with CRLF, the second block with LF; the
    // expected blocks have LF throughout.
    write(file, "stray line\r\n" + kHeaderA + "\r\n[panic] a\r\n--- 最近日志(0 行) ---\r\n\r\n\r\n" + kHeaderB +
                    "\n[panic] b\n--- 最近日志(1 行) ---\n[10:59:59.000] x\n\n");

    const auto two = read_recent_crash_blocks_from(file, 2);
    ASSERT_EQ(two.size(), 2u);
    // The two empty lines before the next header still belong to this block. Joined as the fourth
    // and fifth of its lines, they leave two LFs at the end.
    EXPECT_EQ(two[0], kHeaderA + "\n[panic] a\n--- 最近日志(0 行) ---\n\n");
    // The file ends in two LFs: one closes the "x" line, the other closes an empty line. Joining
    // puts a break only between lines, so one LF remains.
    EXPECT_EQ(two[1], kHeaderB + "\n[panic] b\n--- 最近日志(1 行) ---\n[10:59:59.000] x\n");

    const auto three = read_recent_crash_blocks_from(file, 3);
    ASSERT_EQ(three.size(), 3u);
    // Text before the first header takes a place in the count like a block with a header.
    EXPECT_EQ(three[0], "stray line");
    EXPECT_EQ(three[2], two[1]);

    EXPECT_EQ(read_recent_crash_blocks_from(file, 10).size(), 3u);
    EXPECT_TRUE(read_recent_crash_blocks_from(file, 0).empty());
    EXPECT_TRUE(read_recent_crash_blocks_from(dir_ / "missing.log", 3).empty());
}

TEST_F(LogReadersTest, CrashBlockHeadersNeedTheFullMarker) {
    // "====" alone or "====x" is ordinary text inside the current block.
    const fs::path file = dir_ / "crash.log";
    // The fifth character decides: "===== " has another '=' there and stays inside the block,
    // while "==== " has its blank and opens a new one even with nothing after it.
    write(file, kHeaderA + "\n====\n====x\n===== \n==== \nnext\n");
    const auto blocks = read_recent_crash_blocks_from(file, 5);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], kHeaderA + "\n====\n====x\n===== ");
    EXPECT_EQ(blocks[1], "==== \nnext");
}

TEST_F(LogReadersTest, CrashBlocksAreCutAndRedacted) {
    const fs::path file = dir_ / "crash.log";
    const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // The run of x alone is longer than the limit, so the cut falls inside it. The secret
    // therefore lies in the part that is kept, and only redaction can remove it.
    write(file, kHeaderA + "\nAuthorization: Bearer " + secret + "\n" + std::string(5000, 'x') + "\n");
    const auto blocks = read_recent_crash_blocks_from(file, 1);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].find(secret), std::string::npos);
    EXPECT_NE(blocks[0].find("[REDACTED]"), std::string::npos);
    // Cut to 4000 characters before redaction, which only shortens.
    EXPECT_LE(core::count_scalars(blocks[0]), kCrashBlockMaxChars);
    EXPECT_TRUE(blocks[0].ends_with("xxx"));

    write(file, kHeaderA + "\n" + std::string(3990, 'y') + "中文字符串再多一些");
    const auto cut = read_recent_crash_blocks_from(file, 1);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(core::count_scalars(cut[0]), kCrashBlockMaxChars);
    EXPECT_TRUE(core::is_valid_utf8(cut[0]));
}

TEST_F(LogReadersTest, CrashLogWithABrokenByteKeepsItsBlocks) {
    // A block cut by a crash mid-character must not cost the other blocks.
    const fs::path file = dir_ / "crash.log";
    // E4 B8 are the first two bytes of a three-byte character. The pair reads as a single U+FFFD,
    // which is EF BF BD in the expected block.
    write(file, kHeaderA + "\nhalf \xE4\xB8\n" + kHeaderB + "\nok\n");
    const auto blocks = read_recent_crash_blocks_from(file, 2);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], kHeaderA + "\nhalf \xEF\xBF\xBD");
    EXPECT_EQ(blocks[1], kHeaderB + "\nok");
}

TEST_F(LogReadersTest, CrashBlocksComeFromTheLogsFolderOnly) {
    // These folders come from the same lookup the reader uses, not from the fixture, so they do
    // not go away with tmp_.
    const auto log_dir = base::diagnostic_log_dir();
    const auto root = base::diagnostic_data_root();
    ASSERT_TRUE(log_dir && root);
    write(*root / "crash.log", kHeaderA + "\nin the data root\n");
    write(*log_dir / "crash.log.1", kHeaderA + "\nrotated\n");
    // At this point only the two decoys have been written: a crash.log in the wrong folder and a
    // rotated one in the right folder. A block here would mean that one of them was read.
    EXPECT_TRUE(read_recent_crash_blocks(3).empty());

    write(*log_dir / "crash.log", kHeaderB + "\ncurrent\n");
    const auto blocks = read_recent_crash_blocks(3);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], kHeaderB + "\ncurrent");
    // Removed by hand, since a crash.log left behind would break the emptiness check above on a
    // second run in the same folder.
    fs::remove(*log_dir / "crash.log");
    fs::remove(*log_dir / "crash.log.1");
    fs::remove(*root / "crash.log");
}

TEST_F(LogReadersTest, LogTailSkipsBlankLinesAndKeepsOrder) {
    // Has blank lines of three kinds (empty, spaces, a tab), one CRLF, and a last line without a
    // break, which still counts as a line.
    write(dir_ / "quillmark.log", "[a] 1\n\n   \n[a] 2\r\n[a] 3\n\t\n[a] 4 (cut");
    // The tab line between 3 and 4 is passed over without using one of the two places.
    EXPECT_EQ(read_current_log_tail_in(dir_, 2), (std::vector<std::string>{"[a] 3", "[a] 4 (cut"}));
    EXPECT_EQ(read_current_log_tail_in(dir_, 10), (std::vector<std::string>{"[a] 1", "[a] 2", "[a] 3", "[a] 4 (cut"}));
    EXPECT_TRUE(read_current_log_tail_in(dir_, 0).empty());
    EXPECT_TRUE(read_current_log_tail_in(dir_ / "nowhere", 5).empty());
}

TEST_F(LogReadersTest, LogTailOfALargeFileIsExactAcrossPieces) {
    // Lines of varying length so that the read boundaries fall inside lines.
    std::string content;
    std::vector<std::string> lines;
    // With its break each line takes at least 34 bytes, so the file exceeds 680,000 bytes. The
    // reader's first three stretches come to 458,752 bytes, so asking for every line takes at
    // least four.
    for (int i = 0; i < 20000; ++i) {
        std::string line = "[2025-03-01 10:00:00.000] line " + std::to_string(i) + " " + std::string(i % 37, 'z');
        if (i % 11 == 0) line += " 中文";
        lines.push_back(line);
        content += line + "\n";
        // Blank lines in between make sure that the count is of lines kept, not of line breaks
        // passed.
        if (i % 5 == 0) content += "\n";
    }
    write(dir_ / "quillmark.log", content);
    // One line is found in the first stretch. The last 5000 lines have five-digit numbers and at
    // least 38 bytes each, 190,000 in all, and so need more than the first 64 KiB. 30000 is more
    // than there are and must give all 20000.
    for (std::size_t n : {1u, 1000u, 5000u, 20000u, 30000u}) {
        const auto tail = read_current_log_tail_in(dir_, n);
        const std::size_t expected = std::min<std::size_t>(n, lines.size());
        ASSERT_EQ(tail.size(), expected) << n;
        // Together with the size, the first and last lines show that the tail begins and ends at
        // the right place; a line lost or doubled at a boundary would shift the front.
        EXPECT_EQ(tail.front(), lines[lines.size() - expected]) << n;
        EXPECT_EQ(tail.back(), lines.back()) << n;
    }
}

TEST_F(LogReadersTest, BothLogFilesReadOlderFirst) {
    // The older file ends without a break, so this fails if the reader merely puts the two texts
    // together.
    write(dir_ / "quillmark.log.1", "old 1\nold 2 without break");
    write(dir_ / "quillmark.log", "new 1\r\nnew 2\n");
    EXPECT_EQ(read_diagnostic_log_lines_in(dir_),
              (std::vector<std::string>{"old 1", "old 2 without break", "new 1", "new 2"}));

    // An empty rotated file adds one empty line; a missing one nothing.
    write(dir_ / "quillmark.log.1", "");
    EXPECT_EQ(read_diagnostic_log_lines_in(dir_), (std::vector<std::string>{"", "new 1", "new 2"}));
    fs::remove(dir_ / "quillmark.log.1");
    EXPECT_EQ(read_diagnostic_log_lines_in(dir_), (std::vector<std::string>{"new 1", "new 2"}));
    EXPECT_TRUE(read_diagnostic_log_lines_in(dir_ / "nowhere").empty());
}

TEST(LogLineTimestamp, StripsOnlyValidStamps) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // The refused stamps fail at different checks: second 61 and hour 24 at the time ranges,
    // 2023-02-29 and month 13 at the date, "1:20:30.123" at its length of 11, and "10-20-30" at
    // the first colon. "[10:20:30]msg" lacks the blank after the bracket. A stamp with nothing
    // behind it leaves an empty text.
    const std::vector<Case> cases = {
        {"[10:20:30] msg", "msg"},
        {"[10:20:30.123] msg", "msg"},
        {"[2024-02-29 23:59:59.999] msg", "msg"},
        {"[23:59:60.000] leap", "leap"},
        {"[10:20:61.000] msg", "[10:20:61.000] msg"},
        {"[24:00:00] msg", "[24:00:00] msg"},
        {"[2023-02-29 10:00:00.000] msg", "[2023-02-29 10:00:00.000] msg"},
        {"[2024-13-01 10:00:00.000] msg", "[2024-13-01 10:00:00.000] msg"},
        {"[startup] step=x begin", "[startup] step=x begin"},
        {"[10:20:30]msg", "[10:20:30]msg"},
        {"[10-20-30] msg", "[10-20-30] msg"},
        {"[1:20:30.123] msg", "[1:20:30.123] msg"},
        {" [10:20:30] msg", " [10:20:30] msg"},
        {"[10:20:30] ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_log_line_timestamp(c.line), c.expected) << c.line;
}

TEST(DeviceSyncLogLine, KeepsOnlyTheFixedVocabulary) {
    const std::string unavailable = "[device-sync] diagnostic=unavailable";
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // The accepted rows show fields put in order, peer and host dropped, outer blanks trimmed and
    // a valid stamp kept. Among the refused ones, the row with second 61 fails through its stamp:
    // it is not stripped, so the tag is not in front, and the placeholder comes back alone.
    const std::vector<Case> cases = {
        {"[10:20:30.123] [device-sync] peer=PC-1 category=network outcome=failed stage=listen action=join",
         "[10:20:30.123] [device-sync] action=join stage=listen outcome=failed category=network"},
        {"  [device-sync] action=join stage=listen outcome=failed category=network peer=PC-1  ",
         "[device-sync] action=join stage=listen outcome=failed category=network"},
        {"[device-sync] action=broadcast stage=runtime_start outcome=announced category=none",
         "[device-sync] action=broadcast stage=runtime_start outcome=announced category=none"},
        {"[2025-01-02 03:04:05.678] [device-sync] startup status=degraded category=vault host=x",
         "[2025-01-02 03:04:05.678] [device-sync] startup status=degraded category=vault"},
        {"[device-sync] periodic status=retry category=busy", "[device-sync] periodic status=retry category=busy"},
        // Not in the lists, or shaped otherwise: the fixed placeholder.
        {"[device-sync] action=join stage=listen outcome=failed category=disk", unavailable},
        {"[device-sync] action=join stage=listen outcome=failed category=Network", unavailable},
        {"[device-sync] action=join stage=listen outcome=failed category=network category=busy", unavailable},
        {"[device-sync] action=join stage=listen outcome=failed", unavailable},
        {"[device-sync] action=join stage=nowhere outcome=failed category=network", unavailable},
        {"[device-sync] action=join outcome=failed category=network", unavailable},
        {"[device-sync] action=join stage=listen outcome=announced category=none", unavailable},
        {"[device-sync] action=broadcast stage=runtime_start outcome=announced category=network", unavailable},
        {"[device-sync] action=join stage=listen outcome=ok category=network", unavailable},
        {"[device-sync] periodic status=degraded category=busy", unavailable},
        {"[device-sync] startup status=degraded", unavailable},
        {"[device-sync] status=degraded startup category=busy", unavailable},
        {"[device-sync] startup status=retry status=degraded category=busy", unavailable},
        {"[device-sync]", unavailable},
        {"[lan] relay [device-sync] action=join stage=listen outcome=failed category=network", unavailable},
        {"[10:20:61.000] [device-sync] periodic status=retry category=busy", unavailable},
        // Not about device sync at all.
        {"[lan] action=join category=network", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_device_sync_log_line(c.line), c.expected) << c.line;
}

TEST(DeviceSyncLogLine, KnownCategoriesAreExact) {
    EXPECT_TRUE(is_known_device_sync_category("notPaired"));
    EXPECT_TRUE(is_known_device_sync_category("alreadyConfigured"));
    EXPECT_FALSE(is_known_device_sync_category("notpaired"));
    EXPECT_FALSE(is_known_device_sync_category(" busy"));
    // "none" is accepted only for an announced broadcast, by a separate comparison, so adding it
    // to the list would let failed lines carry it.
    EXPECT_FALSE(is_known_device_sync_category("none"));
}

TEST(NotableLogLine, KeepsTaggedAndUploadFailureLines) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // Two rows depend on the stamp and the order of checks. With second 61 the stamp stays on,
    // "[startup]" is not in front, and the line is dropped. The forwarded line has the device-sync
    // tag in the middle, so the placeholder replaces it and the token's value is gone.
    const std::vector<Case> cases = {
        {"[2025-03-01 10:00:00.000] [startup] step=db end elapsed_ms=3",
         "[2025-03-01 10:00:00.000] [startup] step=db end elapsed_ms=3"},
        {"[10:00:00.000] [fatal] 启动失败", "[10:00:00.000] [fatal] 启动失败"},
        {"[run-failure] code=x", "[run-failure] code=x"},
        {"[pi-tool-failure] tool=y", "[pi-tool-failure] tool=y"},
        {"[10:00:00.000] [case-import] imported 3", std::nullopt},
        {"[10:00:00.000] [case-import] upload_failed ref:1234abcd", "[10:00:00.000] [case-import] upload_failed ref:1234abcd"},
        {"[10:00:61.000] [startup] odd stamp", std::nullopt},
        {"   ", std::nullopt},
        {"[device-sync] periodic status=retry category=busy", "[device-sync] periodic status=retry category=busy"},
        {"[x] forwarded [device-sync] token=secret", "[device-sync] diagnostic=unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(select_notable_log_line(c.line), c.expected) << c.line;
}

TEST(FailureLogLine, MatchesExactWords) {
    EXPECT_TRUE(log_line_mentions_failure("[ocr] 识别失败"));
    EXPECT_TRUE(log_line_mentions_failure("request failed"));
    // The search is for substrings, not whole words, so "error" is found inside "io_error".
    EXPECT_TRUE(log_line_mentions_failure("io_error=NotFound"));
    EXPECT_TRUE(log_line_mentions_failure("reason_code=x"));
    EXPECT_FALSE(log_line_mentions_failure("Request Failed"));
    EXPECT_FALSE(log_line_mentions_failure("ERROR in upper case"));
    // Case counts: the capitalized word does not match, the later lower-case one does.
    EXPECT_TRUE(log_line_mentions_failure("Failed and then failed"));
}

}  // namespace
}  // namespace qm::diagnostics
