/*
 * Runs the moves and rollbacks on real files under a temporary root and checks three things: where
 * the contents ended up, whether the batch survived, and what was logged. Tests build a
 * half-finished state by hand or through the swap function, then call a rollback. Log checks
 * compare counts before and after a call, since the log is shared and may already hold the same
 * line.
 */
#include "foundation/settings/kb_migration_rollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "fs_test_support.h"

namespace qm::settings {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is flushed and closed at the end of the statement, so the file is
    // complete before the next step.
    std::ofstream(p, std::ios::binary) << text;
}
std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // The state of the input stream decides: an existing empty file gives an empty string, and one
    // that can't be opened gives the marker.
    return in ? s.str() : "<missing>";
}
long log_count(std::string_view needle) {
    const auto lines = base::recent_log_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class KbRollback : public ::testing::Test {
protected:
    qm::testing::TempDir dir_;
    // The paths are built from the members above them, so the declaration order matters.
    fs::path root_ = dir_.path() / "kb";
    fs::path batch_ = root_ / "00_ARCHIVE" / "已删除" / "batch-1";
};

TEST(KbRelativePaths, ResolveInsideTheRootOnly) {
    const fs::path root = "/kb";
    EXPECT_EQ(*resolve_kb_relative_path(root, "wiki/topics/a.md"), fs::path("/kb/wiki/topics/a.md"));
    EXPECT_EQ(*resolve_kb_relative_path(root, "./wiki//a.md"), fs::path("/kb/wiki/a.md"));
    // Only "/" separates, so the backslash stays part of one file name.
    EXPECT_EQ(*resolve_kb_relative_path(root, "raw\\notes.md"), fs::path("/kb/raw\\notes.md"));
    // The list covers an empty name, an absolute one, climbing out at the start and in the middle,
    // the root itself, and a ".." that would stay inside.
    for (const char* bad : {"", "/etc/passwd", "../x", "wiki/../../x", ".", "a/.."}) {
        EXPECT_EQ(resolve_kb_relative_path(root, bad).error(), "kb_path_unsafe") << bad;
    }
}

TEST_F(KbRollback, FailedSwapOutPutsTheEarlierOnesBack) {
    const fs::path swap = root_ / "00_ARCHIVE" / "已删除" / "swap-1";
    put(swap / ".trash.json", "{}");
    put(root_ / "wiki" / "a.md", "A");
    put(root_ / "raw" / "notes" / "b.md", "B");
    std::vector<std::string> moved;
    for (const std::string rel : {"wiki/a.md", "raw/notes/b.md"}) {
        ASSERT_TRUE(swap_out_live_file(root_ / rel, swap / rel).has_value());
        // A name is recorded only after its move succeeded, so the rollback never looks for a file
        // that was not moved.
        moved.push_back(rel);
    }
    EXPECT_EQ(get(swap / "raw" / "notes" / "b.md"), "B");
    const long before = log_count("[local_kb] 库页写入失败（换下原位现行文件）：NotFound");
    // The source doesn't exist, so the rename itself fails and the log shows the kind NotFound.
    EXPECT_EQ(swap_out_live_file(root_ / "wiki" / "gone.md", swap / "wiki" / "gone.md").error(), "io_error");
    EXPECT_EQ(log_count("[local_kb] 库页写入失败（换下原位现行文件）：NotFound"), before + 1);

    rollback_batch_moves(root_, swap, moved);
    EXPECT_EQ(get(root_ / "wiki" / "a.md"), "A");
    EXPECT_EQ(get(root_ / "raw" / "notes" / "b.md"), "B");
    // .trash.json was not in the moved list; it disappears with the batch once both files are
    // back.
    EXPECT_FALSE(fs::exists(swap));
}

TEST_F(KbRollback, RestoreRollbackNeverOverwritesANewFile) {
    const fs::path swap = root_ / "00_ARCHIVE" / "已删除" / "swap-2";
    put(swap / ".trash.json", "{}");
    put(swap / "wiki" / "a.md", "old A");
    put(swap / "wiki" / "b.md", "old B");
    put(root_ / "wiki" / "a.md", "new A");  // appeared meanwhile
    const long before = log_count("[local_kb] 恢复失败后互换的现行件未能全部放回，保留批次待人工处理");

    // b.md is handled first and returns; a.md is then blocked by the new file. That one failure is
    // enough to keep the whole swap batch, with the old a.md still in it.
    rollback_restore_swaps(root_, swap, {"wiki/a.md", "wiki/b.md"});
    EXPECT_EQ(get(root_ / "wiki" / "a.md"), "new A");
    EXPECT_EQ(get(root_ / "wiki" / "b.md"), "old B");
    EXPECT_EQ(get(swap / "wiki" / "a.md"), "old A");
    EXPECT_TRUE(fs::exists(swap / ".trash.json"));
    EXPECT_EQ(log_count("[local_kb] 恢复失败后互换的现行件未能全部放回，保留批次待人工处理"), before + 1);

    rollback_restore_swaps(root_, std::nullopt, {"wiki/a.md"});  // no swap batch: nothing to do
    EXPECT_EQ(get(root_ / "wiki" / "a.md"), "new A");
}

TEST_F(KbRollback, EmptyListRemovesTheBatchAndBadPathsKeepIt) {
    put(batch_ / ".trash.json", "{}");
    // With nothing to return, the rollback counts as complete and removes the batch.
    rollback_batch_moves(root_, batch_, {});
    EXPECT_FALSE(fs::exists(batch_));

    put(batch_ / ".trash.json", "{}");
    put(batch_ / "wiki" / "c.md", "C");
    put(dir_.path() / "outside.md", "keep");
    const long before = log_count("[local_kb] 删除回滚未能全部放回，保留批次与元数据待人工处理");
    // The bad name is last, so it is tried first. Its refusal doesn't stop c.md from going back,
    // but it does keep the batch.
    rollback_batch_moves(root_, batch_, {"wiki/c.md", "../outside.md"});
    EXPECT_EQ(get(root_ / "wiki" / "c.md"), "C");
    // Joined to the root without a check, the name would point at this very file.
    EXPECT_EQ(get(dir_.path() / "outside.md"), "keep");
    EXPECT_TRUE(fs::exists(batch_ / ".trash.json"));
    EXPECT_EQ(log_count("[local_kb] 删除回滚未能全部放回，保留批次与元数据待人工处理"), before + 1);
}

TEST(KbFailureReports, CodesAndLines) {
    EXPECT_TRUE(report_restore_move_failure(core::IoResult<void>{}).has_value());
    const long restore = log_count("[local_kb] 库页写入失败（恢复）：PermissionDenied");
    EXPECT_EQ(report_restore_move_failure(std::unexpected(core::IoError::from_errno(EACCES))).error(), "io_error");
    EXPECT_EQ(log_count("[local_kb] 库页写入失败（恢复）：PermissionDenied"), restore + 1);

    EXPECT_TRUE(report_reveal_failure(std::expected<void, std::string>{}).has_value());
    const long reveal = log_count("[kb_manage] reveal_failed code=opener");
    // The error text contains a path so that the last check can prove it never reaches the log.
    EXPECT_EQ(report_reveal_failure(std::unexpected(std::string("no file manager /home/u/kb/a.md"))).error(),
              "io_error");
    EXPECT_EQ(log_count("[kb_manage] reveal_failed code=opener"), reveal + 1);
    EXPECT_EQ(log_count("/home/u/kb/a.md"), 0);
}

}  // namespace
}  // namespace qm::settings
