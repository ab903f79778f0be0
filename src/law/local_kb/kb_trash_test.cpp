// Deleting into the knowledge base's trash and restoring from it: an article
// with its source cards, the curation queue they feed, whole batches,
// conflicts, replaced versions swapped back, a failed or killed move, the
// batch actions and their limits, the tidied cache coming back with its
// index registrations, and showing files in the file manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "law/local_kb/cache.h"
#include "law/local_kb/cache_maintenance.h"
#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/kb_trash.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using qm::testing::write_file;
using testing::read_all;

// This name with the header from article() makes an entry that may be trashed; the plain
// regulation note in RefusalsBeforeAnythingMoves has neither the prefix nor the header and is
// not_trashable.
const std::string kArticlePath = "raw/notes/[参考文章] 合同解除.md";
const std::string kCard1 = "wiki/sources/合同解除-通知.md";
// Sorts before kCard1, since 期 (U+671F) comes before 通 (U+901A). Expectations on alsoTrashed
// therefore list kCard2 first.
const std::string kCard2 = "wiki/sources/合同解除-期限.md";

// wiki_status is the field the tests watch: trashing and restoring cards moves it between carded
// and pending_review, and the skip actions set skipped.
std::string article(std::string_view status) {
    return "---\ntitle: 合同解除的通知\nmaterial_kind: web_article\nwiki_status: " + std::string(status) +
           "\n---\n\n正文。\n";
}
// source_path holds the article's full path and ties the card to it. Changing kArticlePath changes
// both sides together.
std::string card(std::string_view title) {
    return "---\ntitle: " + std::string(title) + "\nsource_path: " + kArticlePath + "\n---\n\n卡片正文。\n";
}

std::string status_of(const fs::path& file) {
    const std::string text = read_all(file);
    return read_card_header_value(card_header_text(text), "wiki_status").value_or("<none>");
}

// The commands with a managed state of the test's own (the file manager).
class Commands {
public:
    // Registers the knowledge base's whole command set. The state starts without a file manager or
    // evictor; a test that needs one adds it through state().
    Commands() { register_local_kb_commands(table_); }
    commands::ManagedState& state() { return state_; }
    // Goes through the command table, so argument names, argument parsing and the managed state
    // are tested along with the file work.
    commands::CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(
            table_, state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // Gives the failure text, or "<ok>" on success, so one table of cases can hold both outcomes.
    std::string code(std::string name, Json args = Json::object()) {
        const auto a = call(std::move(name), std::move(args));
        return a.error() ? a.error()->text() : std::string("<ok>");
    }
    Json value(std::string name, Json args = Json::object()) {
        // The name is copied here, not moved as in code(), because the failure message below still
        // prints it.
        const auto a = call(name, std::move(args));
        EXPECT_FALSE(a.error()) << name << ": " << (a.error() ? a.error()->text() : "");
        return a.json() ? *a.json() : Json();
    }

private:
    commands::CommandTable table_;
    commands::ManagedState state_;
};

class KbTrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "kb";
        fs::create_directories(root_);
        // Points the commands at the same folder the tests pass directly to the functions. It is
        // set for each test, so a test that clears the configuration does not affect the next one.
        testing::configure_kb_root(root_.string());
    }
    void put(const std::string& rel, const std::string& text) { write_file(root_ / rel, text); }
    void articleWithCards(std::string_view status = "carded") {
        put(kArticlePath, article(status));
        put(kCard1, card("通知"));
        put(kCard2, card("期限"));
    }
    // Names of everything directly under the trash folder. With the error_code, a trash folder
    // that does not exist yet gives an empty list instead of an exception.
    std::vector<std::string> batches() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_ / kTrashRoot, ec)) out.push_back(e.path().filename().string());
        // Directory order is unspecified. Names begin with date and time, so sorting puts them in
        // time order down to the second; within one second the rest of the name decides.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool there(const std::string& rel) const { return fs::exists(root_ / rel); }

    qm::testing::TempDir home_;
    fs::path root_;
};

// Batch ids take the date and time as written, without converting the offset: this gives the
// prefix 20260301-100000-, whatever the time zone of the test machine.
constexpr std::string_view kNow = "2026-03-01T10:00:00+08:00";

TEST_F(KbTrashTest, AnArticleGoesWithItsCardsAndComesBackWhole) {
    articleWithCards();
    const auto trashed = trash_kb_entry(root_, kArticlePath, kNow);
    ASSERT_TRUE(trashed.has_value()) << trashed.error();
    EXPECT_TRUE(trashed->trash_id.starts_with("20260301-100000-")) << trashed->trash_id;
    EXPECT_EQ(trashed->also_trashed, (std::vector<std::string>{kCard2, kCard1}));  // card file names ascending
    EXPECT_FALSE(there(kArticlePath) || there(kCard1) || there(kCard2));
    const fs::path batch = root_ / kTrashRoot / trashed->trash_id;
    // Inside the batch a file keeps its path relative to the root, and its text is untouched,
    // including wiki_status.
    EXPECT_EQ(read_all(batch / kArticlePath), article("carded"));
    const auto index = read_trash_index(batch);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->source, "user");
    EXPECT_EQ(index->reason, "deleted");
    EXPECT_EQ(index->items.size(), 3u);

    const auto list = list_kb_trash(root_);
    ASSERT_EQ(list.items.size(), 3u);
    // Every item carries the size of its batch, so the list can tell the user that choosing one
    // brings back three.
    EXPECT_EQ(list.items[0].batch_total, 3u);

    // Choosing one card brings back the whole batch; the article keeps its status.
    const auto restored = restore_kb_trash_entry(root_, trashed->trash_id, kCard1);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->restored, 3u);
    EXPECT_EQ(restored->skipped, 0u);
    EXPECT_TRUE(there(kArticlePath) && there(kCard1) && there(kCard2));
    EXPECT_FALSE(fs::exists(batch));
    EXPECT_EQ(status_of(root_ / kArticlePath), "carded");
    // The batch folder went with its last file, so a second restore finds nothing to act on.
    EXPECT_EQ(restore_kb_trash_entry(root_, trashed->trash_id, kCard1).error(), "not_found");
}

// An article counts as carded while at least one of its cards is in place. Trashing kCard1 leaves
// kCard2, so the status holds; trashing kCard2 leaves none, and the article returns to the
// curation queue.
TEST_F(KbTrashTest, TheLastCardTrashedSendsItsArticleBackToTheQueue) {
    articleWithCards();
    const auto first = trash_kb_entry(root_, kCard1, kNow);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->also_trashed.empty());
    EXPECT_EQ(status_of(root_ / kArticlePath), "carded");  // still carded by the other card

    const auto second = trash_kb_entry(root_, kCard2, kNow);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(status_of(root_ / kArticlePath), "pending_review");

    // Restoring the card marks the article carded again.
    ASSERT_TRUE(restore_kb_trash_entry(root_, second->trash_id, kCard2).has_value());
    EXPECT_EQ(status_of(root_ / kArticlePath), "carded");

    // A card of a skipped article leaves the article alone.
    put(kArticlePath, article("skipped"));
    // kCard1 is still in the trash, so this is again the last card. The status stays because only
    // a carded article is sent back to the queue; a skip chosen by the user is kept.
    ASSERT_TRUE(trash_kb_entry(root_, kCard2, kNow).has_value());
    EXPECT_EQ(status_of(root_ / kArticlePath), "skipped");
}

TEST_F(KbTrashTest, RefusalsBeforeAnythingMoves) {
    put("wiki/topics/违约.md", "# 违约\n");
    put("wiki/索引.txt", "x");
    put("raw/notes/某法规.md", "# 法规\n");
    struct Case {
        std::string path, code;
    } cases[] = {
        {"wiki/索引.txt", "unsupported"},   {"raw/notes/某法规.md", "not_trashable"},
        {"wiki/topics/无.md", "not_found"}, {"../x.md", "kb_path_unsafe"},
    };
    // Each case stops at a different check: a file that exists but is of the wrong type, a note
    // that may not be trashed, a missing file, and a path that leaves the root.
    for (const auto& c : cases) {
        const auto r = trash_kb_entry(root_, c.path, kNow);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.code) << c.path;
    }
    // No batch folder may be left by a refusal, so the checks have to come before the folder is
    // made.
    EXPECT_TRUE(batches().empty());
}

TEST_F(KbTrashTest, ARestoreOfATakenPlaceIsRefusedWithNothingMoved) {
    for (const char* name : {"甲", "乙", "丙"}) put(std::string("wiki/topics/") + name + ".md", std::string("# ") + name + "\n");
    const auto trashed = trash_kb_entries(root_, {"wiki/topics/甲.md", "wiki/topics/乙.md", "wiki/topics/丙.md"}, kNow);
    ASSERT_TRUE(trashed.has_value()) << trashed.error();
    ASSERT_TRUE(trashed->trash_id.has_value());
    EXPECT_TRUE(trashed->also_trashed.empty());
    const fs::path batch = root_ / kTrashRoot / *trashed->trash_id;

    // The taken place belongs to 乙 while the restore below asks for 甲. The conflict is found only
    // if the places of the whole batch are checked before the first rename.
    put("wiki/topics/乙.md", "# 乙 新写的\n");
    const auto refused = restore_kb_trash_entry(root_, *trashed->trash_id, "wiki/topics/甲.md");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "restore_conflict");
    EXPECT_EQ(read_all(root_ / "wiki/topics/乙.md"), "# 乙 新写的\n");
    // 甲 had a free place but stays in the trash: a restore moves the whole batch or nothing.
    EXPECT_FALSE(there("wiki/topics/甲.md"));
    EXPECT_EQ(read_all(batch / "wiki/topics/乙.md"), "# 乙\n");

    fs::remove(root_ / "wiki/topics/乙.md");
    // With the place free again, asking through a different item, 丙, restores the same three
    // files.
    const auto restored = restore_kb_trash_entry(root_, *trashed->trash_id, "wiki/topics/丙.md");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->restored, 3u);
    EXPECT_FALSE(fs::exists(batch));
    EXPECT_EQ(read_all(root_ / "wiki/topics/乙.md"), "# 乙\n");
}

TEST_F(KbTrashTest, RestoreInputsAreCheckedBeforeTheDisk) {
    put("wiki/topics/甲.md", "# 甲\n");
    const auto trashed = trash_kb_entry(root_, "wiki/topics/甲.md", kNow);
    ASSERT_TRUE(trashed.has_value());
    struct Case {
        std::string id, item, code;
    } cases[] = {
        {"a.b", "wiki/topics/甲.md", "kb_path_unsafe"},
        {trashed->trash_id + "/x", "wiki/topics/甲.md", "kb_path_unsafe"},
        {"", "wiki/topics/甲.md", "kb_path_unsafe"},
        {trashed->trash_id, "00_archive/x.md", "kb_path_unsafe"},
        {trashed->trash_id, "../甲.md", "kb_path_unsafe"},
        {trashed->trash_id, "", "kb_path_unsafe"},
        {trashed->trash_id, "wiki/topics/乙.md", "not_found"},
        {"20990101-000000-abcdef", "wiki/topics/甲.md", "not_found"},
    };
    // Malformed ids and items answer kb_path_unsafe, among them an id with a dot or a slash and
    // the archive folder spelled in lower case. Well-formed ones that match nothing answer
    // not_found.
    for (const auto& c : cases) EXPECT_EQ(restore_kb_trash_entry(root_, c.id, c.item).error(), c.code) << c.id << " " << c.item;
    EXPECT_TRUE(fs::exists(root_ / kTrashRoot / trashed->trash_id / "wiki/topics/甲.md"));
}

TEST_F(KbTrashTest, AReplacedVersionIsSwappedBackAndTheSwapCanBeUndone) {
    put("wiki/topics/违约.md", "旧文\n");
    // With true the existing file is replaced, and the old text goes into a trash batch whose id
    // comes back in trash_batch.
    const auto written = write_kb_text_file(root_, "wiki/topics/违约.md", "新文\n", true);
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->trash_batch.has_value());
    const std::string stash = *written->trash_batch;

    // The place is taken, yet this is no restore_conflict as it would be for a deleted entry. For
    // a replaced version the current file first goes into a new batch, then the old one moves
    // back.
    const auto swapped = restore_kb_trash_entry(root_, stash, "wiki/topics/违约.md");
    ASSERT_TRUE(swapped.has_value()) << swapped.error();
    EXPECT_EQ(swapped->restored, 1u);
    EXPECT_EQ(read_all(root_ / "wiki/topics/违约.md"), "旧文\n");
    EXPECT_FALSE(fs::exists(root_ / kTrashRoot / stash));
    const auto left = batches();
    // One batch again, but a different one: the stash emptied and went, and the swap's own batch
    // now holds 新文.
    ASSERT_EQ(left.size(), 1u);
    const auto index = read_trash_index(root_ / kTrashRoot / left[0]);
    ASSERT_TRUE(index.has_value());
    // The swap's batch carries the same reason as an ordinary overwrite, which is what makes it
    // restorable by another swap.
    EXPECT_EQ(index->reason, "overwritten");
    EXPECT_EQ(read_all(root_ / kTrashRoot / left[0] / "wiki/topics/违约.md"), "新文\n");

    ASSERT_TRUE(restore_kb_trash_entry(root_, left[0], "wiki/topics/违约.md").has_value());
    EXPECT_EQ(read_all(root_ / "wiki/topics/违约.md"), "新文\n");

    // The old version failing to move back: the current file returns from
    // the swap batch, which goes, and the replaced version stays in the trash.
    const std::string current_stash = batches()[0];
    ASSERT_TRUE(write_kb_text_file(root_, "wiki/topics/违约.md", "第三版\n", true).has_value());
    const auto two = batches();
    ASSERT_EQ(two.size(), 2u);
    // Both batches may carry the same second, so the newer one is found by not being
    // current_stash; sort order would not be reliable.
    const std::string newest = two[0] == current_stash ? two[1] : two[0];
    int renames = 0;
    KbTrashOptions failing;
    failing.rename = [&](const fs::path& from, const fs::path& to) {
        // Rename 1 moves 第三版 into the swap batch, and rename 2, bringing 新文 back, fails. Later
        // renames work again, which the undo needs to return 第三版 to its place.
        if (++renames == 2) return EIO;
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    EXPECT_EQ(restore_kb_trash_entry(root_, newest, "wiki/topics/违约.md", failing).error(), "io_error");
    EXPECT_EQ(read_all(root_ / "wiki/topics/违约.md"), "第三版\n");
    EXPECT_EQ(read_all(root_ / kTrashRoot / newest / "wiki/topics/违约.md"), "新文\n");
    // Still two: the swap batch made for the failed attempt has been removed again, and the two
    // older ones remain.
    EXPECT_EQ(batches().size(), 2u);
    // Leaves a single batch, so the next step can address it as again[0].
    fs::remove_all(root_ / kTrashRoot / current_stash);

    // A folder where the replaced file was cannot be swapped.
    const auto again = batches();
    ASSERT_EQ(again.size(), 1u);
    fs::remove(root_ / "wiki/topics/违约.md");
    fs::create_directories(root_ / "wiki/topics/违约.md");
    // A folder is not a current version that could be stashed, so the swap is refused although the
    // batch is a replaced version.
    EXPECT_EQ(restore_kb_trash_entry(root_, again[0], "wiki/topics/违约.md").error(), "restore_conflict");
}

TEST_F(KbTrashTest, AFailedThirdRenamePutsEveryFileBackAndLeavesNoBatch) {
    articleWithCards("pending_review");
    int renames = 0;
    KbTrashOptions options;
    options.rename = [&](const fs::path& from, const fs::path& to) {
        // Renames 1 and 2 move the article and one card, rename 3 fails, and the count then passes
        // 3, so the renames that put the two files back succeed.
        if (++renames == 3) return EBUSY;
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    const auto trashed = trash_kb_entry(root_, kArticlePath, kNow, options);
    ASSERT_FALSE(trashed.has_value());
    EXPECT_EQ(trashed.error(), "io_error");
    // The text is compared whole, so a status changed along the way would be noticed too.
    EXPECT_EQ(read_all(root_ / kArticlePath), article("pending_review"));
    EXPECT_EQ(read_all(root_ / kCard1), card("通知"));
    EXPECT_EQ(read_all(root_ / kCard2), card("期限"));
    EXPECT_TRUE(batches().empty());

    // The same in a restore: the first two files go back into the batch.
    for (const char* name : {"甲", "乙", "丙", "丁", "戊"}) put(std::string("wiki/topics/") + name + ".md", name);
    // Trashed with the default options, so these five moves neither fail nor count.
    const auto five = trash_kb_entries(root_, {"wiki/topics/甲.md", "wiki/topics/乙.md", "wiki/topics/丙.md",
                                               "wiki/topics/丁.md", "wiki/topics/戊.md"}, kNow);
    ASSERT_TRUE(five.has_value() && five->trash_id);
    // The lambda refers to this counter, which is already past 3. Without the reset the restore
    // would not meet its failing rename.
    renames = 0;
    const auto restored = restore_kb_trash_entry(root_, *five->trash_id, "wiki/topics/甲.md", options);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), "io_error");
    const auto list = list_kb_trash(root_);
    // Two files had already left the batch when the third rename failed. A total of five shows
    // that they were returned to it.
    EXPECT_EQ(list.total, 5u);
    for (const char* name : {"甲", "乙", "丙", "丁", "戊"}) EXPECT_FALSE(there(std::string("wiki/topics/") + name + ".md")) << name;
}

// A process killed in the middle of a trash move leaves every file either
// at its place or in the batch, and the batch restores what it holds.
TEST_F(KbTrashTest, AKillDuringATrashMoveLeavesEachFileInPlaceOrInItsBatch) {
    articleWithCards();
    // The move runs in a child process because SIGKILL cannot be caught: no undo code and no
    // destructor runs, as in a real kill.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner, so it leaves through _exit. Reaching that
    // would also fail the parent's check that a signal ended it.
    if (child == 0) {
        int renames = 0;
        KbTrashOptions options;
        options.rename = [&](const fs::path& from, const fs::path& to) {
            // Raised before the second rename is carried out, so exactly one file has moved when
            // the process dies.
            if (++renames == 2) ::raise(SIGKILL);
            return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
        };
        (void)trash_kb_entry(root_, kArticlePath, kNow, options);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto left = batches();
    ASSERT_EQ(left.size(), 1u);
    const fs::path batch = root_ / kTrashRoot / left[0];
    for (const auto& rel : {kArticlePath, kCard1, kCard2}) {
        // Exactly one of the two must hold. Both true would mean a copy was left behind, both
        // false a lost file.
        const bool in_place = there(rel), in_batch = fs::exists(batch / rel);
        EXPECT_TRUE(in_place != in_batch) << rel;
    }
    // The entry itself moves before its cards, so it is the one file already in the batch.
    EXPECT_TRUE(fs::exists(batch / kArticlePath));
    // The index can be read after a kill at the second rename, so it has to be on disk by then;
    // writing it after all the moves would leave a batch that cannot be restored.
    ASSERT_TRUE(read_trash_index(batch).has_value());

    // After the restart the batch lists and restores what it holds.
    const auto list = list_kb_trash(root_);
    // The two cards never left their places, so the batch lists the article alone, and the restore
    // below does not treat the cards as conflicts.
    ASSERT_EQ(list.items.size(), 1u);
    const auto restored = restore_kb_trash_entry(root_, left[0], list.items[0].original_relative);
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ(restored->restored, 1u);
    EXPECT_EQ(read_all(root_ / kArticlePath), article("carded"));
    EXPECT_TRUE(there(kCard1) && there(kCard2));
    EXPECT_TRUE(batches().empty());
}

// Six paths give five results in request order, because the third becomes equal to the fourth once
// trimmed and its backslashes turned. Four files move: the article, both cards and the topic.
TEST_F(KbTrashTest, ABatchTrashClaimsEachFileOnce) {
    articleWithCards();
    put("wiki/topics/违约.md", "# 违约\n");
    const auto done = trash_kb_entries(root_, {kArticlePath, kCard1, " wiki\\topics\\违约.md ", "wiki/topics/违约.md",
                                               "wiki/topics/无.md", "raw/notes/x.txt"},
                                       kNow);
    ASSERT_TRUE(done.has_value()) << done.error();
    std::vector<std::string> codes;
    for (const auto& r : done->results) codes.push_back(r.relative_path + "=" + r.code);
    // kCard1 was asked for by name, so it has a result of its own and is not repeated in
    // also_trashed, though the article would have taken it along. A missing .txt is not_found
    // here; the existing one in RefusalsBeforeAnythingMoves is unsupported.
    EXPECT_EQ(codes, (std::vector<std::string>{kArticlePath + "=ok", kCard1 + "=ok", "wiki/topics/违约.md=ok",
                                               "wiki/topics/无.md=not_found", "raw/notes/x.txt=not_found"}));
    EXPECT_EQ(done->also_trashed, std::vector<std::string>{kCard2});
    const auto index = read_trash_index(root_ / kTrashRoot / *done->trash_id);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->items.size(), 4u);

    // Nothing trashable: results only, no batch.
    const auto none = trash_kb_entries(root_, {"wiki/topics/无.md"}, kNow);
    // A batch in which nothing could be trashed is still an answer, not a failure. The JSON then
    // leaves the two trash fields out entirely.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->trash_id.has_value());
    EXPECT_FALSE(none->to_json().contains("trashId"));
    EXPECT_FALSE(none->to_json().contains("alsoTrashed"));
    // The one batch is from the first call; the second must not leave an empty folder.
    EXPECT_EQ(batches().size(), 1u);
}

TEST_F(KbTrashTest, TheBatchCommandChecksItsActionAndPathCount) {
    Commands commands;
    put("raw/notes/[参考文章] 甲.md", article("pending_review"));
    put("raw/notes/[参考文章] 乙.md", article("skipped"));
    std::vector<std::string> many(101, "raw/notes/[参考文章] 甲.md");
    // The paths are made distinct so that dropping repeats cannot bring 101 under the limit of
    // 100.
    for (size_t i = 0; i < many.size(); ++i) many[i] = "wiki/topics/" + std::to_string(i) + ".md";
    EXPECT_EQ(commands.code("batch_v5_kb_entries", Json{{"action", "trash"}, {"paths", many}}), "invalid_input");
    many.pop_back();
    // None of these hundred files exists. The limit concerns the request alone, so the call
    // succeeds and reports each path.
    const Json hundred = commands.value("batch_v5_kb_entries", Json{{"action", "trash"}, {"paths", many}});
    EXPECT_EQ(hundred["results"].size(), 100u);
    EXPECT_EQ(commands.code("batch_v5_kb_entries", Json{{"action", "trash"}, {"paths", Json::array()}}), "invalid_input");
    EXPECT_EQ(commands.code("batch_v5_kb_entries", Json{{"action", "Trash"}, {"paths", {"a.md"}}}), "invalid_input");

    const Json skipped = commands.value(
        "batch_v5_kb_entries", Json{{"action", " skip "}, {"paths", {"raw/notes/[参考文章] 甲.md", "raw/notes/[参考文章] 乙.md"}}});
    // The answer carries the trimmed action, not the text that was sent.
    EXPECT_EQ(skipped["action"], "skip");
    EXPECT_EQ(skipped["results"][0]["code"], "ok");
    // An article already skipped is no longer pending. That is reported for this item while 甲 in
    // the same call is changed.
    EXPECT_EQ(skipped["results"][1]["code"], "not_pending");
    EXPECT_EQ(skipped["results"][1]["ok"], false);
    EXPECT_FALSE(skipped.contains("trashId"));
    EXPECT_EQ(status_of(root_ / "raw/notes/[参考文章] 甲.md"), "skipped");
    const Json unskipped =
        commands.value("batch_v5_kb_entries", Json{{"action", "unskip"}, {"paths", {"raw/notes/[参考文章] 乙.md"}}});
    EXPECT_EQ(unskipped["results"][0]["code"], "ok");
    // Undoing a skip puts the article back into the queue.
    EXPECT_EQ(status_of(root_ / "raw/notes/[参考文章] 乙.md"), "pending_review");

    // 甲 is skipped at this point, so being skipped does not keep an article from being trashed.
    const Json trashed = commands.value("batch_v5_kb_entries", Json{{"action", "  trash\t"}, {"paths", {"raw/notes/[参考文章] 甲.md"}}});
    EXPECT_EQ(trashed["action"], "trash");
    EXPECT_TRUE(trashed["trashId"].is_string());
}

TEST_F(KbTrashTest, CommandsAnswerTheirRecordsAndCodes) {
    Commands commands;
    const Json empty = commands.value("list_v5_kb_trash");
    // No trash folder exists yet, and that is an empty list, not an error. Comparing the whole
    // record also pins the field names the front end reads.
    EXPECT_EQ(empty, (Json{{"items", Json::array()}, {"sizeBytes", 0}, {"total", 0}, {"truncated", false}}));

    articleWithCards();
    const Json trashed = commands.value("trash_v5_kb_entry", Json{{"relativePath", kArticlePath}});
    EXPECT_EQ(trashed["alsoTrashed"], (Json{kCard2, kCard1}));
    const Json list = commands.value("list_v5_kb_trash");
    EXPECT_EQ(list["total"], 3);
    EXPECT_GT(list["sizeBytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(list["items"][0]["source"], "user");
    // The article has moved away, so trashing it twice answers not_found and makes no second batch
    // of it.
    EXPECT_EQ(commands.code("trash_v5_kb_entry", Json{{"relativePath", kArticlePath}}), "not_found");
    const Json restored = commands.value(
        "restore_v5_kb_entry", Json{{"trashId", trashed["trashId"]}, {"originalRelative", kArticlePath}});
    EXPECT_EQ(restored, (Json{{"restored", 3}, {"skipped", 0}}));
    EXPECT_EQ(commands.code("restore_v5_kb_entry", Json{{"trashId", "a.b"}, {"originalRelative", kArticlePath}}),
              "kb_path_unsafe");

    // The same command table now runs without a configured root. The trash, list and reveal
    // commands answer the code, the two tidy commands the full sentence.
    testing::configure_kb_root(std::nullopt);
    for (const char* name : {"list_v5_kb_trash", "reveal_v5_kb_trash"}) EXPECT_EQ(commands.code(name), "kb_not_configured");
    EXPECT_EQ(commands.code("trash_v5_kb_entry", Json{{"relativePath", kArticlePath}}), "kb_not_configured");
    EXPECT_EQ(commands.code("preview_v5_kb_yuandian_cache_tidy"),
              "还没有配置知识库。请到「设置 → 数据」选择或创建一个知识库目录。");
    EXPECT_EQ(commands.code("move_v5_kb_yuandian_cache_tidy", Json{{"keys", {"k"}}}),
              "还没有配置知识库。请到「设置 → 数据」选择或创建一个知识库目录。");
}

TEST_F(KbTrashTest, RevealShowsFilesAndTheTrashThroughTheFileManager) {
    Commands commands;
    std::vector<std::string> calls;
    bool fail = false;
    commands.state().manage(std::make_shared<KbFileManager>(KbFileManager{
        [&](const fs::path& p) -> std::expected<void, std::string> {
            if (fail) return std::unexpected(std::string("no file manager"));
            calls.push_back("file " + p.string());
            return {};
        },
        [&](const fs::path& p) -> std::expected<void, std::string> {
            if (fail) return std::unexpected(std::string("no file manager"));
            calls.push_back("folder " + p.string());
            return {};
        }}));
    // The commands pass on resolved paths. The temporary folder may itself be reached through a
    // link, so the expected paths are built from the canonical root.
    const fs::path canonical = fs::canonical(root_);
    EXPECT_EQ(commands.code("reveal_v5_kb_trash"), "<ok>");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "folder " + (canonical / kTrashRoot).string());
    // There was no trash folder before, so the command must have created it in order to open it.
    EXPECT_TRUE(fs::is_directory(root_ / kTrashRoot));

    put("wiki/topics/违约.md", "x");
    put("Archive/a.md", "x");
    put("archive/a.md", "x");
    put("00_ARCHIVE/已删除/b/x.md", "x");
    fs::create_symlink(root_ / "wiki/topics/违约.md", root_ / "link.md");
    struct Case {
        std::string path, code;
    } cases[] = {
        {" wiki\\topics/违约.md ", "<ok>"}, {"Archive/a.md", "<ok>"},
        {"archive/a.md", "kb_path_unsafe"}, {"wiki/node_modules/a.md", "kb_path_unsafe"},
        {"00_ARCHIVE/已删除/b/x.md", "kb_path_unsafe"}, {"wiki/topics", "kb_path_unsafe"},
        {"link.md", "kb_path_unsafe"}, {"  ", "kb_path_unsafe"},
        {"../kb/wiki/topics/违约.md", "kb_path_unsafe"}, {"wiki/topics/无.md", "not_found"},
    };
    // Refused are a folder, a link even to a file that can itself be shown, the trash, and a path
    // leading out and back in. Excluded folders are matched by exact spelling: archive is refused,
    // Archive is not. wiki/node_modules/a.md does not exist, so the refusal comes before the disk
    // is asked.
    for (const auto& c : cases) EXPECT_EQ(commands.code("reveal_v5_kb_entry", Json{{"relativePath", c.path}}), c.code) << c.path;
    // One call for the trash folder and two for the accepted files; the refused paths never
    // reached the file manager.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "file " + (canonical / "wiki/topics/违约.md").string());

    fail = true;
    // The file manager's own message is replaced by the bare code.
    EXPECT_EQ(commands.code("reveal_v5_kb_entry", Json{{"relativePath", "wiki/topics/违约.md"}}), "io_error");
    EXPECT_EQ(commands.code("reveal_v5_kb_trash"), "io_error");
}

// ---------------------------------------------------------------- cache tidy

const std::string k585 = "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金。";
// A whole law with the same law ID, R1, and the same text of article 585 as the cached copies.
// This makes the single-article caches redundant and so offered for removal.
const std::string kWhole = "# 中华人民共和国民法典\n\n| 法规 ID：`R1` | 现行 |\n实施日期：2021-01-01\n\n第五百八十五条 " + k585 + "\n";

// A cache kept by the test, with its own copy of the index, which article() writes out whole on
// each call.
struct CachedKb {
    KbLayout layout;
    CacheIndex index;
    // One cached response is three things that must agree: the readable file, the raw response
    // beside it and the registration under its key. The tidy and the restore move them together.
    void article(const std::string& key, const std::string& file) {
        write_file(layout.cache_dir / file, "---\ncached_at: 2025-01-01 10:00:00\nquery_type: rh_ft_detail\ntype: 法条\nid: R1_585\n"
                                            "name: 民法典第五百八十五条\n---\n\n# 民法典第五百八十五条\n\n" + k585 + "\n");
        // The name comes from the key: a-585 gives SEARCH-a-585.raw.json, the name checked after
        // the restore.
        write_file(layout.cache_dir / raw_side_file_name(key),
                   core::to_json_text(Json{{"data", Json{{"fgmc", "民法典"}, {"ftnum", "585"}, {"content", k585},
                                                         {"id", "R1_585"}, {"fgid", "R1"}}}}));
        index[key] = {file, "rh_ft_detail", "民法典第五百八十五条", "2025-01-01 10:00:00"};
        EXPECT_TRUE(write_cache_index_json(layout, index).has_value());
    }
};

TEST_F(KbTrashTest, ATidiedCacheComesBackWithItsRegistrationsAndAReturnedResponseIsSkipped) {
    Commands commands;
    CachedKb kb{cache_layout_for_root(root_), {}};
    fs::create_directories(kb.layout.cache_dir);
    put("raw/notes/[元典法规] 民法典.md", kWhole);
    kb.article("a-585", "法条-R1_585_甲.md");
    kb.article("b-585", "法条-R1_585_乙.md");

    const Json preview = commands.value("preview_v5_kb_yuandian_cache_tidy");
    ASSERT_EQ(preview["removable"].size(), 1u);
    // Both keys hold the same article, R1_585, so the preview groups them into one row with a
    // count of 2.
    EXPECT_EQ(preview["removable"][0]["count"], 2);
    EXPECT_EQ(commands.code("move_v5_kb_yuandian_cache_tidy", Json{{"keys", Json::array()}}), "没有勾选要移走的单条缓存");
    // The connector's memory of the moved answers goes with them, in the order moved.
    auto evicted = std::make_shared<std::vector<std::string>>();
    commands.state().manage(std::make_shared<KbLegalDataResponseEvictor>(
        KbLegalDataResponseEvictor{[evicted](const std::string& key) { evicted->push_back(key); }}));
    // "gone" was never registered. It is reported under skipped and does not stop the other two.
    const Json moved = commands.value("move_v5_kb_yuandian_cache_tidy", Json{{"keys", {"a-585", "b-585", "gone"}}});
    EXPECT_EQ(moved["moved"].size(), 2u);
    EXPECT_EQ(*evicted, (std::vector<std::string>{moved["moved"][0]["key"].get<std::string>(), moved["moved"][1]["key"].get<std::string>()}));
    EXPECT_EQ(moved["skipped"][0]["reason"], "预览之后这一条已变化，或已经被移走，未处理");
    // The registrations leave the index with the files, so no entry points at a file that has
    // moved.
    EXPECT_TRUE(load_yuandian_cache_index(kb.layout)->empty());

    const Json list = commands.value("list_v5_kb_trash");
    // Four files moved, two for each response, but the trash shows them as a single item titled by
    // the number of responses.
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["title"], "整理元典缓存 2 条");

    // One response is fetched and registered again before the restore.
    kb.index = {};
    kb.article("b-585", "法条-R1_585_乙.md");
    const Json restored = commands.value(
        "restore_v5_kb_entry", Json{{"trashId", list["items"][0]["trashId"]}, {"originalRelative", list["items"][0]["originalRelative"]}});
    // Unlike a deleted entry, a taken place does not refuse the batch here: the fetched b-585
    // stays as it is and only a-585 goes back.
    EXPECT_EQ(restored, (Json{{"restored", 1}, {"skipped", 1}}));
    const auto index = load_yuandian_cache_index(kb.layout);
    ASSERT_TRUE(index.has_value());
    // The registration is rebuilt from what the batch kept, since the index on disk held b-585
    // alone, and it is added without losing that one.
    ASSERT_TRUE(index->contains("a-585"));
    EXPECT_EQ(index->at("a-585").path, "法条-R1_585_甲.md");
    EXPECT_EQ(index->at("a-585").query_type, "rh_ft_detail");
    EXPECT_TRUE(index->contains("b-585"));
    EXPECT_TRUE(fs::exists(kb.layout.cache_dir / "法条-R1_585_甲.md"));
    EXPECT_TRUE(fs::exists(kb.layout.cache_dir / "SEARCH-a-585.raw.json"));

    // The skipped response stays in the batch; a later restore skips it again.
    const Json still = commands.value("list_v5_kb_trash");
    ASSERT_EQ(still["items"].size(), 1u);
    // The title now counts what is left, one response instead of two.
    EXPECT_EQ(still["items"][0]["title"], "整理元典缓存 1 条");
    const Json again = commands.value(
        "restore_v5_kb_entry", Json{{"trashId", still["items"][0]["trashId"]}, {"originalRelative", still["items"][0]["originalRelative"]}});
    EXPECT_EQ(again, (Json{{"restored", 0}, {"skipped", 1}}));
}

TEST_F(KbTrashTest, AnUnreadableCacheIndexIsNeverOverwrittenByARestore) {
    CachedKb kb{cache_layout_for_root(root_), {}};
    fs::create_directories(kb.layout.cache_dir);
    put("raw/notes/[元典法规] 民法典.md", kWhole);
    kb.article("a-585", "法条-R1_585_甲.md");
    Commands commands;
    // No evictor is registered in this test, and the move still succeeds; that step is only
    // logged.
    const Json moved = commands.value("move_v5_kb_yuandian_cache_tidy", Json{{"keys", {"a-585"}}});
    ASSERT_EQ(moved["moved"].size(), 1u);
    const auto list = list_kb_trash(root_);
    ASSERT_EQ(list.items.size(), 1u);
    // Cut-off JSON, so the current registrations cannot be read. Writing a fresh index over it
    // would lose whatever it still holds.
    write_file(kb.layout.index_path, "{\"broken\": ");
    const auto restored = restore_kb_trash_entry(root_, list.items[0].trash_id, list.items[0].original_relative);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error(), "io_error");
    EXPECT_EQ(read_all(kb.layout.index_path), "{\"broken\": ");
    // The index has to be read before any file moves: a response put back without its registration
    // would be a file the cache does not know about.
    EXPECT_FALSE(fs::exists(kb.layout.cache_dir / "法条-R1_585_甲.md"));
    // The batch is still whole, so the restore can be tried again once the index is readable.
    EXPECT_EQ(list_kb_trash(root_).items.size(), 1u);
}

}  // namespace
}  // namespace qm::local_kb
