/*
 * Checks how raw extracted text is tidied, how the tidied text is stored as one Markdown file per
 * attachment, and how a per-attachment lock guards that write. The writer tests share a temporary
 * source-views folder and look at the directory itself after a write, so leftovers show as well as
 * wrong contents. A write needs the lock of the very attachment it names; the last test covers the
 * lock alone, with two threads.
 */
#include "workspace/workspace_attachments/derived_text.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;

std::string repeat_lines(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

TEST(NormalizeAttachmentDerivedText, FoldsTidiesAndStripsPictures) {
    struct Case {
        std::string in, out;
    };
    const std::string header = "某某法院民事判决书";
    // Folding depends on line length too: nine header lines of 9 characters shrink to two and a
    // notice, while nine lines of 121 characters all stay and only the final line break goes.
    const std::string long_line(121, 'x');
    const Case cases[] = {
        // Nine identical short lines: two kept and the fold notice.
        {repeat_lines(header, 9) + "正文",
         header + "\n" + header + "\n[OCR 疑似重复输出:相同内容已折叠 9 行,建议核对原件]\n正文"},
        {repeat_lines(header, 7) + "正文", repeat_lines(header, 7) + "正文"},
        {repeat_lines(long_line, 9), repeat_lines(long_line, 8) + long_line},
        // Five blank lines become two; trailing white space goes; CR LF becomes LF.
        {"甲\n\n\n\n\n\n乙  \r\n丙\t", "甲\n\n\n乙\n丙"},
        {"| a\\nb | c |\n行一\\n行二", "| a b | c |\n行一\n行二"},
        {"<div>前</div><img src=\"x.png\">\n![图](p.png)\n后", "前\n\n\n后"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_attachment_derived_text(c.in), c.out) << c.in;
}

class DerivedTextWriter : public ::testing::Test {
protected:
    void SetUp() override { paths.source_views_dir = dir.path() / "source-views"; }
    fs::path folder() const { return paths.source_views_dir / "workspace-attachments" / "ws-1"; }
    // The error_code overload makes a missing folder an empty list instead of a throw. Names are
    // sorted because directory order is unspecified.
    std::vector<std::string> files_in_folder() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    qm::testing::TempDir dir;
    base::V5Paths paths;
};

TEST_F(DerivedTextWriter, WritesOneFileAndReplacesItWhole) {
    const auto lock = lock_attachment_derived_text("att-1");
    auto first = write_attachment_derived_text(paths, "ws-1", "att-1", "第一版正文\n", lock);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->derived_text_ref, "workspace-attachments/ws-1/att-1.md");
    auto second = write_attachment_derived_text(paths, "ws-1", "att-1", "  第二版正文  \n\n", lock);
    ASSERT_TRUE(second) << second.error();
    // An exact listing: a temporary file left by either write would show here beside att-1.md.
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"att-1.md"});
    EXPECT_EQ(core::read_file(folder() / "att-1.md").value(), "第二版正文");
    // The hash is that of the tidied text on disk, not of the padded string passed in.
    EXPECT_EQ(second->derived_text_sha256, core::sha256_hex("第二版正文"));
}

TEST_F(DerivedTextWriter, RefusesTextsWithoutWordsAndLeavesNothingOnFailure) {
    const auto lock = lock_attachment_derived_text("att-1");
    // The picture tag is stripped and the rest is blank, so tidying leaves nothing to store.
    auto empty = write_attachment_derived_text(paths, "ws-1", "att-1", "<img src=\"a.png\">\n\n  \n", lock);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "材料没有可读文本");
    EXPECT_FALSE(fs::exists(folder() / "att-1.md"));

    // Something that is not a file stands at the final name: the replace
    // fails, what stands there stays, and the temporary file is gone.
    fs::create_directories(folder() / "att-1.md" / "inner");
    auto blocked = write_attachment_derived_text(paths, "ws-1", "att-1", "正文", lock);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("保存附件派生文本失败:")) << blocked.error();
    EXPECT_TRUE(fs::is_directory(folder() / "att-1.md" / "inner"));
    EXPECT_EQ(files_in_folder(), std::vector<std::string>{"att-1.md"});

    // A folder that cannot be made.
    fs::create_directories(paths.source_views_dir);
    qm::testing::write_file(paths.source_views_dir / "workspace-attachments" / "ws-2", "not a folder");
    // The lock for att-1 serves here too, since it is taken by attachment id and not by workspace.
    auto no_folder = write_attachment_derived_text(paths, "ws-2", "att-1", "正文", lock);
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with("创建附件派生目录失败:")) << no_folder.error();
}

TEST_F(DerivedTextWriter, OnlyTheHolderOfTheAttachmentsLockWrites) {
    const auto other = lock_attachment_derived_text("att-2");
    auto refused = write_attachment_derived_text(paths, "ws-1", "att-1", "正文", other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入附件派生文本失败:"));
    EXPECT_FALSE(fs::exists(folder() / "att-1.md"));
}

TEST(AttachmentTextLock, OneHolderPerAttachmentAtATime) {
    // A second writer of the same attachment waits until the first lets go;
    // the order of what they did shows it.
    std::vector<std::string> steps;
    std::mutex steps_mu;
    auto note = [&](std::string s) {
        std::lock_guard guard(steps_mu);
        steps.push_back(std::move(s));
    };
    // Held in an optional so that reset() can release it before the scope ends.
    std::optional<AttachmentTextLock> first(lock_attachment_derived_text("att-lock"));
    {
        // Another attachment's lock is free while this one is held.
        const auto unrelated = lock_attachment_derived_text("att-other");
    }
    std::atomic<bool> waiting{false};
    std::thread second([&] {
        // Set before the lock is asked for, so it shows only that the thread runs, not that it is
        // blocked already. The order holds either way, because the first lock is still held.
        waiting = true;
        const auto lock = lock_attachment_derived_text("att-lock");
        note("second");
    });
    while (!waiting) std::this_thread::yield();
    // Noted before the release; after it, the second thread could get in first and the order would
    // prove nothing.
    note("first");
    first.reset();
    second.join();
    EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace qm::workspace_attachments
