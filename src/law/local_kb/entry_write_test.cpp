// Backups before a change and trash batches: names, pruning to five, the
// batch index, and the trash list.
#include <gtest/gtest.h>

#include <regex>

#include "law/local_kb/entry_write.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

// The base sits one level below the temporary directory, which leaves room beside it for a folder
// outside the root. The link tests use that place as the target a write must not reach.
class EntryWriteTest : public ::testing::Test {
protected:
    // The entry starts as "v1", and the backup test then writes v2 to v7 over it, so the number in
    // the text matches the sequence number of the backup that holds it.
    void SetUp() override {
        root_ = home_.path() / "kb";
        qm::testing::write_file(root_ / "wiki/topics/合同解除.md", "v1\n");
    }
    qm::testing::TempDir home_;
    fs::path root_;
};

TEST_F(EntryWriteTest, BackupNamesSequencesDuplicatesAndPruning) {
    const fs::path entry = root_ / "wiki/topics/合同解除.md";
    // The stamp takes the clock digits in the request's own offset: 14:30:05+08:00 becomes 143005,
    // not the UTC 063005. That keeps the expected names independent of the machine's time zone.
    // The time is reused for every backup here, so only the sequence suffix tells them apart.
    const std::string t = "2025-03-01T14:30:05+08:00";
    auto first = backup_entry_before_change(root_, entry, "wiki/topics/合同解除.md", t);
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The returned path lies below the canonical root, and the temporary directory may itself be
    // reached through a link, so the root is resolved before the two are compared.
    EXPECT_EQ(fs::relative(**first, fs::canonical(root_)), "00_ARCHIVE/改前/wiki/topics/合同解除.20250301-143005.md");
    // The same content is kept once.
    EXPECT_EQ(*backup_entry_before_change(root_, entry, "wiki/topics/合同解除.md", t), std::nullopt);
    // The first backup has no suffix and counts as sequence 1, so v2 gets "-2" and v7 gets "-7".
    // Seven backups have been taken when the loop ends.
    for (int i = 2; i <= 7; ++i) {
        qm::testing::write_file(entry, "v" + std::to_string(i) + "\n");
        auto b = backup_entry_before_change(root_, entry, "wiki/topics/合同解除.md", t);
        ASSERT_TRUE(b.has_value() && b->has_value());
        EXPECT_EQ((*b)->filename(), "合同解除.20250301-143005-" + std::to_string(i) + ".md");
    }
    // Of the seven, sequences 1 and 2 go and 3 to 7 stay. The list runs newest first; with equal
    // times the sequence decides the order.
    prune_entry_backups(root_, "wiki/topics/合同解除.md");
    const auto list = list_entry_backups(root_, "wiki/topics/合同解除.md");
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> ids;
    for (const auto& b : *list) ids.push_back(b.backup_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"合同解除.20250301-143005-7.md", "合同解除.20250301-143005-6.md",
                                             "合同解除.20250301-143005-5.md", "合同解除.20250301-143005-4.md",
                                             "合同解除.20250301-143005-3.md"}));
    // Counting the files on disk proves that the older backups are gone, which the list alone
    // could not show.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "00_ARCHIVE/改前/wiki/topics"), fs::directory_iterator()), 5);
    EXPECT_EQ(*read_entry_backup(root_, "wiki/topics/合同解除.md", "合同解除.20250301-143005-3.md"), "v3\n");
    // The first three ids are path-like, the fourth is a well-formed name with another entry's
    // stem, and the last has a letter among the digits of its date. An id must therefore parse as
    // a backup of this very entry.
    for (const char* bad : {"../x.md", "a/b.md", "..", "其他.20250301-143005.md", "合同解除.2025030x-143005.md"})
        EXPECT_EQ(locate_entry_backup(root_, "wiki/topics/合同解除.md", bad).error(), "kb_path_unsafe") << bad;
    // An upper-case .MD keeps its whole name as the stem; a root entry's
    // backups sit in 00_ARCHIVE/改前 itself.
    EXPECT_EQ(entry_backup_location("wiki/topics/A.MD").stem, "A.MD");
    EXPECT_EQ(entry_backup_location("a.md").folder, "00_ARCHIVE/改前");
}

TEST_F(EntryWriteTest, ALinkedBackupFolderIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(home_.path() / "elsewhere");
    fs::create_directories(root_ / "00_ARCHIVE");
    fs::create_directory_symlink(home_.path() / "elsewhere", root_ / "00_ARCHIVE/改前");
    // The request time "x" is no time at all, but the expected code depends only on the linked
    // folder.
    EXPECT_EQ(backup_entry_before_change(root_, root_ / "wiki/topics/合同解除.md", "wiki/topics/合同解除.md", "x").error(),
              "kb_path_unsafe");
    EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
}

// A registration kept in a batch's metadata is an object of its six texts
// or an array of exactly those six in order; anything else makes the
// metadata unreadable.
TEST_F(EntryWriteTest, TrashIndexEntriesReadAsObjectsOrSixTextArrays) {
    // The head leaves the index_entries array open for the single element each case supplies. It
    // has no "items", so the readable cases also show that a batch index may lack that list.
    const std::string head = R"({"source":"ai","reason":"deleted","index_entries":[)";
    struct Case {
        const char* name;
        std::string entry;
        bool readable;
    } cases[] = {
        {"object", R"({"key":"k","relative":"cache/a.json","path":"p","query_type":"laws","summary":"s","cached_at":"2026-01-01T00:00:00Z"})", true},
        {"six texts", R"(["k","cache/a.json","p","laws","s","2026-01-01T00:00:00Z"])", true},
        {"five texts", R"(["k","cache/a.json","p","laws","s"])", false},
        {"seven texts", R"(["k","cache/a.json","p","laws","s","2026-01-01T00:00:00Z","x"])", false},
        {"a number among them", R"(["k","cache/a.json","p","laws",1,"2026-01-01T00:00:00Z"])", false},
        {"a text", R"("k")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path batch = root_ / "00_ARCHIVE/已删除" / (std::string("20260101-000000-") + "abcdef");
        qm::testing::write_file(batch / ".trash.json", head + c.entry + "]}");
        const auto index = read_trash_index(batch);
        // This has to be an ASSERT: it ends the test on a mismatch, before the lines below
        // dereference an index that may be absent.
        ASSERT_EQ(index.has_value(), c.readable);
        if (!c.readable) continue;
        ASSERT_EQ(index->index_entries.size(), 1u);
        const TrashIndexEntry& e = index->index_entries[0];
        // Joining the six texts in order checks them in one comparison and would also reveal two
        // swapped fields, such as path and relative.
        EXPECT_EQ(e.key + "|" + e.relative + "|" + e.path + "|" + e.query_type + "|" + e.summary + "|" + e.cached_at,
                  "k|cache/a.json|p|laws|s|2026-01-01T00:00:00Z");
    }
}

TEST_F(EntryWriteTest, TrashBatchNamesIndexAndList) {
    auto batch = create_trash_batch(root_, "2025-03-01T14:30:05+08:00", "ai", "deleted",
                                    {{"wiki/topics/合同解除.md", false}}, {});
    ASSERT_TRUE(batch.has_value());
    // The six hex digits after the stamp are not known beforehand, so they are matched by pattern
    // and the later checks use the returned trash_id.
    EXPECT_TRUE(std::regex_match(batch->trash_id, std::regex("20250301-143005-[0-9a-f]{6}"))) << batch->trash_id;
    EXPECT_EQ(fs::relative(batch->folder, fs::canonical(root_)), "00_ARCHIVE/已删除/" + batch->trash_id);
    EXPECT_EQ(read_all(batch->folder / ".trash.json"),
              R"({"source":"ai","reason":"deleted","items":[{"relative":"wiki/topics/合同解除.md","is_dir":false}],"index_entries":[]})");
    // Creating the batch wrote only its index; moving the entry in is the caller's part. The file
    // keeps its relative path inside the batch, and the parent folders must exist first because
    // rename creates none.
    fs::create_directories(batch->folder / "wiki/topics");
    fs::rename(root_ / "wiki/topics/合同解除.md", batch->folder / "wiki/topics/合同解除.md");

    // A batch without a usable index lists its files with the defaults.
    const fs::path plain = root_ / "00_ARCHIVE/已删除/20240101-000000-abcdef";
    qm::testing::write_file(plain / ".trash.json", "not json");
    qm::testing::write_file(plain / "raw/notes/b.md", "---\ntitle: \"乙\"\n---\n");
    qm::testing::write_file(plain / "raw/notes/a.md", "正文\n");
    // This link points at the directory that contains the base itself. The count of three below
    // shows that the listing does not walk through it.
    fs::create_directory_symlink(home_.path(), root_ / "00_ARCHIVE/已删除/link");

    const auto list = list_kb_trash(root_);
    // One file comes from the new batch and two from the old one; `.trash.json` is not listed as
    // an item. The 2025 batch precedes the 2024 one.
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(list.total, 3u);
    EXPECT_FALSE(list.truncated);
    EXPECT_EQ(list.items[0].trash_id, batch->trash_id);
    EXPECT_EQ(list.items[0].source, "ai");
    // The moved file has no front matter, so its title is the file name without ".md", while b.md
    // below takes its title from the header.
    EXPECT_EQ(list.items[0].title, "合同解除");
    EXPECT_EQ(list.items[1].original_relative, "raw/notes/b.md");
    EXPECT_EQ(list.items[1].title, "乙");
    EXPECT_EQ(list.items[1].source, "user");
    EXPECT_EQ(list.items[1].reason, "deleted");
    EXPECT_EQ(list.items[2].original_relative, "raw/notes/a.md");
    // batch_total counts the item's own batch, here two, unlike list.total, which counts three
    // across both batches.
    EXPECT_EQ(list.items[2].batch_total, 2u);
}

TEST_F(EntryWriteTest, TheBatchFolderMustNotBeALink) {
    fs::create_directories(home_.path() / "elsewhere");
    fs::create_directories(root_ / "00_ARCHIVE");
    fs::create_directory_symlink(home_.path() / "elsewhere", root_ / "00_ARCHIVE/已删除");
    const auto batch = create_trash_batch(root_, "", "ai", "deleted", {}, {});
    ASSERT_FALSE(batch.has_value());
    // create_trash_batch fails with a LocalKbError rather than a plain string, so the code is
    // taken out through kb_error_code.
    EXPECT_EQ(kb_error_code(batch.error()), "kb_path_unsafe");
    EXPECT_TRUE(fs::is_empty(home_.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm::local_kb
