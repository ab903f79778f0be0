// The editor's round trip through its commands (read, save under the file
// hash, the verification mark, the backups kept, restore and its undo),
// topics, the file shapes a save writes, and writers killed mid-save or
// mid-restore.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_edit.h"
#include "law/local_kb/local_kb_test_support.h"

namespace qm::local_kb {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::KbCommands;
using testing::read_all;

// The entry most tests work on. Its folder also fixes where backups land: 00_ARCHIVE/改前 repeats
// the path wiki/topics below it.
const std::string kRel = "wiki/topics/合同解除.md";
// A header chosen to strain the editor: CRLF line ends, escaped quotes in the title, TRUE in
// capitals, and a content_sha256 that does not match the body. A save must still succeed on it,
// because the stale check compares the hash of the whole file and not this key. Changing these
// bytes shifts the expectations of several tests below.
const std::string kVerified =
    "---\r\n"
    "kb_level: L3\r\n"
    "title: \"合同解除的\\\"通知\\\"\"\r\n"
    "content_sha256: \"0000\"\r\n"
    "lawyer_verified: TRUE\r\n"
    "verified_at: 2025-03-01T14:30:05+08:00\r\n"
    "issue_topics: [\"违约责任\"]\r\n"
    "---\r\n"
    "\r\n"
    "# 合同解除的\"通知\"\r\n"
    "\r\n"
    "第一段。\r\n";

// An error answer marks the test as failed and prints the error text, but does not stop it. The
// caller then goes on with a default-constructed Json, so the first reported failure is the one to
// read.
Json json_of(const commands::CommandAnswer& answer) {
    EXPECT_TRUE(answer.json() != nullptr) << (answer.error() ? answer.error()->text() : "");
    return answer.json() ? *answer.json() : Json();
}

// A folder that does not exist counts as zero, so a test can assert that no backup was made
// without the archive folder having been created. Subfolders are not entered.
std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class KbEditTest : public ::testing::Test {
protected:
    // The base is configured anew before each test, which is why one test may unset it without
    // disturbing the next.
    void SetUp() override {
        root_ = home_.path() / "kb";
        qm::testing::write_file(root_ / kRel, kVerified);
        testing::configure_kb_root(root_.string());
    }
    fs::path entry() const { return root_ / kRel; }
    fs::path backups() const { return root_ / "00_ARCHIVE/改前/wiki/topics"; }
    Json read(const std::string& rel = kRel) { return json_of(commands_.call("read_v5_kb_entry_for_edit", {{"relativePath", rel}})); }
    // Gives back the raw answer and not its JSON, so that refusals can be checked too. Tests that
    // expect success wrap it in json_of.
    commands::CommandAnswer save(const std::string& hash, const std::string& title, const std::string& body,
                                 const std::string& command = "save_v5_kb_entry", const std::string& rel = kRel) {
        return commands_.call(command, {{"relativePath", rel}, {"expectedFileSha256", hash}, {"title", title}, {"body", body}});
    }
    Json list(const std::string& rel = kRel) { return json_of(commands_.call("list_v5_kb_entry_backups", {{"relativePath", rel}})); }
    // The hash is that of the entry as it stands now, not of the backup: a restore is guarded
    // against outside changes in the same way as a save.
    commands::CommandAnswer restore(const std::string& id, const std::string& hash) {
        return commands_.call("restore_v5_kb_entry_backup",
                              {{"relativePath", kRel}, {"backupId", id}, {"expectedFileSha256", hash}});
    }

    qm::testing::TempDir home_;
    fs::path root_;
    KbCommands commands_;
};

TEST_F(KbEditTest, SaveUnderTheReadHashAnswersANewHashAndWithdrawsTheVerification) {
    const Json view = read();
    // The form gets the title with its escapes resolved, and the body without the header, the
    // title heading and the empty lines around it. The body's CRLF is kept, and the hash covers
    // the raw bytes of the file.
    EXPECT_EQ(view.dump(), Json({{"title", "合同解除的\"通知\""}, {"body", "第一段。\r\n"}, {"fileSha256", core::sha256_hex(kVerified)}}).dump());

    // A stale hash, the same hash in upper case: refused, nothing touched.
    std::string upper = view["fileSha256"].get<std::string>();
    // The cast to unsigned char is required because toupper has undefined behaviour for negative
    // char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& bad : {core::sha256_hex("older"), upper}) {
        EXPECT_EQ(commands_.code("save_v5_kb_entry", {{"relativePath", kRel}, {"expectedFileSha256", bad}, {"title", "新"}, {"body", "新"}}),
                  "changed_externally");
    }
    EXPECT_EQ(read_all(entry()), kVerified);
    // The refusal has to come before the backup step, otherwise each stale attempt would use up
    // one of the few backup places.
    EXPECT_EQ(files_in(backups()), 0u);

    const base::testing::LogMark mark;
    // The hash is accepted with blanks and a line break around it, unlike the upper-case form
    // above. Title and body are untidy on purpose, so that the exact text checked below shows what
    // normalising does.
    const Json saved = json_of(save("  " + view["fileSha256"].get<std::string>() + "\n", "  合同解除  ", "新的第一段。\r\n第二段。  \n\n"));
    const std::string now = read_all(entry());
    EXPECT_EQ(saved["verifiedReset"], true);
    EXPECT_EQ(saved["fileSha256"], core::sha256_hex(now));
    EXPECT_NE(saved["fileSha256"], view["fileSha256"]);
    // Only the edited keys change; the others keep their order and endings.
    EXPECT_EQ(now, "---\r\n"
                   "kb_level: L3\r\n"
                   "title: \"合同解除\"\r\n"
                   "content_sha256: \"" + core::sha256_hex("新的第一段。\n第二段。") + "\"\r\n"
                   "lawyer_verified: false\r\n"
                   "issue_topics: [\"违约责任\"]\r\n"
                   "---\r\n"
                   "# 合同解除\n\n新的第一段。\n第二段。\n");
    EXPECT_EQ(mark.lines_with("[kb_manage] save_entry code=ok verified_reset=true").size(), 1u);
    // The fatal form is needed, since the next line indexes the first element.
    ASSERT_EQ(list().size(), 1u);
    // The backup is the replaced file byte for byte, verification mark included.
    // RestoringAVersionTakenWhileVerifiedWithdrawsTheMark depends on this.
    EXPECT_EQ(read_all(backups() / list()[0]["backupId"].get<std::string>()), kVerified);

    // The editor now holds the new hash; the old one is stale.
    EXPECT_EQ(save(view["fileSha256"], "再改", "x").error()->text(), "changed_externally");
    const Json again = read();
    EXPECT_EQ(again["title"], "合同解除");
    EXPECT_EQ(again["body"], "新的第一段。\n第二段。\n");
    EXPECT_EQ(again["fileSha256"], saved["fileSha256"]);
}

TEST_F(KbEditTest, ASaveThatChangesNothingWritesNothingEvenForAVerifiedEntry) {
    const Json view = read();
    // The three bodies differ only in line ends, closing line breaks and trailing blanks, so they
    // are equal once normalised. The same hash stays valid through all rounds because no round
    // writes the file.
    for (const std::string& body : {std::string("第一段。\r\n"), std::string("第一段。\n\n\n"), std::string("第一段。   ")}) {
        const Json saved = json_of(save(view["fileSha256"], " 合同解除的\"通知\" ", body));
        EXPECT_EQ(saved["verifiedReset"], false);
        EXPECT_EQ(saved["fileSha256"], view["fileSha256"]);
    }
    EXPECT_EQ(read_all(entry()), kVerified);
    // Even the archive folder must not appear, so the comparison with the stored text has to come
    // before any preparation for a backup.
    EXPECT_FALSE(fs::exists(root_ / "00_ARCHIVE"));
}

TEST_F(KbEditTest, EntryAndNoteCommandsAreOneOperation) {
    qm::testing::write_file(root_ / "wiki/topics/副本.md", kVerified);
    // Both answers contain the hash of the new file. They can only be equal if the saved text
    // depends neither on the path of the entry nor on the moment of the save.
    const Json a = json_of(save(read()["fileSha256"], "同一标题", "同一正文"));
    const Json b = json_of(save(read("wiki/topics/副本.md")["fileSha256"], "同一标题", "同一正文", "save_v5_kb_note",
                                "wiki/topics/副本.md"));
    EXPECT_EQ(a.dump(), b.dump());
    EXPECT_EQ(read_all(entry()), read_all(root_ / "wiki/topics/副本.md"));
    EXPECT_EQ(json_of(commands_.call("read_v5_kb_note_for_edit", {{"relativePath", kRel}})).dump(), read().dump());
}

TEST_F(KbEditTest, TitleAndBodyLimitsComeBeforeTheFileIsRead) {
    struct Case {
        std::string title, body, code;
    };
    // Two hundred characters take 600 bytes in UTF-8, so accepting this title below shows that the
    // limit counts characters and not bytes.
    const std::string t200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "题";
        return s;
    }();
    // One case for each refusal: a blank title, 201 characters, line breaks, control characters
    // including U+0090 written as two bytes, and a body one byte over the limit. The string with
    // the NUL needs its length of 7 (3 + 1 + 3 bytes), as the literal would otherwise end at the
    // NUL.
    const std::vector<Case> cases = {
        {"   ", "x", "title_required"},
        {t200 + "题", "x", "invalid_input"},
        {"一\n二", "x", "invalid_input"},
        {"一\r二", "x", "invalid_input"},
        {"响\a铃", "x", "invalid_input"},
        {"C1\xC2\x90", "x", "invalid_input"},
        {"标题", std::string("含\0零", 7), "invalid_input"},
        {"标题", "含\x1b控制", "invalid_input"},
        {"标题", std::string(kKbMaxFileBytes + 1, 'a'), "too_big"},
    };
    // The hash is wrong on purpose: an argument error is found first.
    for (const auto& c : cases)
        EXPECT_EQ(save_entry_edit(root_, kRel, "wrong", c.title, c.body, "").error(), c.code) << c.title.substr(0, 20);
    // With a wrong hash, the answer changed_externally proves that the arguments passed: a title
    // of exactly 200 characters, a body with tab and form feed, and on the next line a body of
    // exactly the largest size.
    EXPECT_EQ(save_entry_edit(root_, kRel, "wrong", t200, "制表\t与换页\f可以", "").error(), "changed_externally");
    EXPECT_EQ(save_entry_edit(root_, kRel, "wrong", "标题", std::string(kKbMaxFileBytes, 'a'), "").error(), "changed_externally");
    // Header and title line come on top of this body, so the file written is larger than
    // kKbMaxFileBytes. In a save the limit applies to the body handed in, not to the resulting
    // file.
    auto big = save_entry_edit(root_, kRel, core::sha256_hex(kVerified), "标题", std::string(kKbMaxFileBytes, 'a'), "");
    EXPECT_TRUE(big.has_value()) << big.error();
}

TEST_F(KbEditTest, TheShapesASaveWrites) {
    struct Case {
        std::string name, before, title, body, after;
    };
    // In the first case CRLF and a lone CR both become LF, and trailing blanks and extra line
    // breaks go. In the second the header had no title, so the key is added after the existing
    // ones.
    const std::vector<Case> cases = {
        // No header: the title line, an empty line, the body, one line break.
        {"plain.md", "旧的正文\n", "  新标题 ", "a\r\nb\rc  \n\n", "# 新标题\n\na\nb\nc\n"},
        // A header without content_sha256 does not gain one.
        {"header.md", "---\nkb_level: L2\n---\n正文\n", "标题", "正文二", "---\nkb_level: L2\ntitle: \"标题\"\n---\n# 标题\n\n正文二\n"},
        // A closing line at the very end still ends a line before the title.
        {"closing.md", "---\ntitle: 旧\n---", "新", "正文", "---\ntitle: \"新\"\n---\n# 新\n\n正文\n"},
    };
    for (const auto& c : cases) {
        const std::string rel = "wiki/topics/" + c.name;
        qm::testing::write_file(root_ / rel, c.before);
        // Called directly and not through the command, so that the time can be passed in. The
        // check after the loop needs it, because the name of the backup is made from it.
        auto saved = save_entry_edit(root_, rel, core::sha256_hex(c.before), c.title, c.body, "2025-03-01T14:30:05+08:00");
        ASSERT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
        // None of these texts has a verification mark, so there is nothing to withdraw.
        EXPECT_FALSE(saved->verified_reset);
        EXPECT_EQ(read_all(root_ / rel), c.after) << c.name;
        EXPECT_EQ(saved->file_sha256, core::sha256_hex(c.after));
        // What was written reads back as the form was filled.
        const auto back = read_entry_for_edit(root_, rel);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->title, core::trim_unicode_whitespace(c.title));
        // Both sides are normalised because the file has gained a final line break and lost the CR
        // characters. Only the meaning of the body has to survive, not its exact bytes.
        EXPECT_EQ(normalize_entry_body(back->body), normalize_entry_body(c.body));
    }
    // The digits are taken from the given time as written: 2025-03-01T14:30:05+08:00 becomes
    // 20250301-143005, with no change of zone.
    EXPECT_TRUE(fs::exists(backups() / "plain.20250301-143005.md"));
}

TEST_F(KbEditTest, TheFormHidesOnlyTheTitleHeadingTheProgramWrites) {
    struct Case {
        std::string body, title, form;
    };
    // A first heading is hidden only if it is of level one and equal to the title. With it go the
    // empty lines before it and a single empty line after it: in the second case one of the two
    // empty lines remains as the leading CRLF of the form's body.
    const std::vector<Case> cases = {
        {"\n\n# 标题\n\n正文\n", "标题", "正文\n"},
        {"# 标题\r\n\r\n\r\n正文", "标题", "\r\n正文"},
        {"# 别的\n正文\n", "标题", "# 别的\n正文\n"},
        {"## 标题\n正文\n", "标题", "## 标题\n正文\n"},
        {"# 别的", "标题", "# 别的"},
        {"# 标题", "标题", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_edit_body(c.body, c.title), c.form) << c.body;
    // The title: a JSON literal, a quoted or bare value, the first heading,
    // the file name.
    EXPECT_EQ(entry_edit_title("title: \"a\\u0062\"\n", "", "x.md"), "ab");
    EXPECT_EQ(entry_edit_title("title: '单引号'\n", "", "x.md"), "单引号");
    // A title key without a value falls through to the headings. There a bare # is passed over and
    // a heading of any level will do, here the one of level two with its trailing blank removed.
    EXPECT_EQ(entry_edit_title("title:   \n", "#\n## 小节 \n", "x.md"), "小节");
    EXPECT_EQ(entry_edit_title("", "正文", "dir/名字.md"), "名字");
}

TEST_F(KbEditTest, SevenSavesKeepFiveBackupsAndARestoreCanBeUndone) {
    std::string hash = read()["fileSha256"];
    // Position i holds the text after save i, and position 0 the original. Save i therefore backs
    // up versions[i - 1].
    std::vector<std::string> versions = {kVerified};
    for (int i = 1; i <= 7; ++i) {
        const Json saved = json_of(save(hash, "第" + std::to_string(i) + "版", "正文 " + std::to_string(i)));
        // Each save has to hand in the hash answered by the one before; reusing an older one would
        // be refused as stale.
        hash = saved["fileSha256"];
        versions.push_back(read_all(entry()));
    }
    const Json kept = list();
    // Seven saves replaced seven texts. The two oldest, versions[0] with the verification mark and
    // versions[1], have been dropped.
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(files_in(backups()), 5u);
    // Newest first: the versions replaced by saves 7, 6, 5, 4, 3.
    for (std::size_t i = 0; i < 5; ++i) {
        const Json content = json_of(commands_.call("read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", kept[i]["backupId"]}}));
        // Save 7 replaced versions[6], so kept[0] holds versions[6], and kept[4] holds
        // versions[2].
        EXPECT_EQ(content["content"], versions[6 - i]) << i;
        EXPECT_FALSE(kept[i]["savedAt"].get<std::string>().empty());
    }

    // Restore the oldest kept version; what it replaced becomes the newest
    // backup, and restoring that undoes the restore.
    const base::testing::LogMark mark;
    // The restore itself adds a backup of versions[7], which would make six, so an old one has to
    // go. The chosen text must reach the entry all the same, although it comes from the oldest
    // backup.
    const Json restored = json_of(restore(kept[4]["backupId"], hash));
    EXPECT_EQ(read_all(entry()), versions[2]);
    EXPECT_EQ(restored["fileSha256"], core::sha256_hex(versions[2]));
    // versions[2] was written by a save that had already set lawyer_verified to false, so there is
    // no mark left to withdraw.
    EXPECT_EQ(restored["verifiedReset"], false);
    EXPECT_EQ(mark.lines_with("[kb_manage] restore_backup code=ok verified_reset=false").size(), 1u);
    const Json after = list();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(json_of(commands_.call("read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", after[0]["backupId"]}}))["content"],
              versions[7]);
    // The guard is the hash answered by the restore, since the entry now holds versions[2].
    // Passing the hash from before the restore would be refused.
    const Json undone = json_of(restore(after[0]["backupId"], restored["fileSha256"]));
    EXPECT_EQ(read_all(entry()), versions[7]);
    EXPECT_EQ(undone["fileSha256"], core::sha256_hex(versions[7]));

    // Restoring the version the entry already holds writes nothing.
    const Json same = json_of(restore(after[0]["backupId"], undone["fileSha256"]));
    EXPECT_EQ(same["verifiedReset"], false);
    EXPECT_EQ(same["fileSha256"], undone["fileSha256"]);
    // A stale hash: nothing restored.
    EXPECT_EQ(restore(after[1]["backupId"], restored["fileSha256"]).error()->text(), "changed_externally");
    EXPECT_EQ(read_all(entry()), versions[7]);
}

TEST_F(KbEditTest, EditingBackAndForthKeepsOneBackupOfEachText) {
    // One fixed time for all saves makes the backup names collide, which forces the numbered names
    // checked below.
    const std::string t = "2025-03-01T14:30:05+08:00";
    std::string hash = core::sha256_hex(kVerified);
    // The five saves replace the original, 甲, 乙, 甲 and 乙. The last two texts already have a
    // backup, so only three files are made.
    for (const char* body : {"甲", "乙", "甲", "乙", "甲"}) {
        auto saved = save_entry_edit(root_, kRel, hash, "标题", body, t);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        hash = saved->file_sha256;
    }
    // The first text, then 甲 and 乙 once each; same second, numbered.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(backups())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"合同解除.20250301-143005.md", "合同解除.20250301-143005-2.md",
                                            "合同解除.20250301-143005-3.md"}));
    const Json kept = list();
    ASSERT_EQ(kept.size(), 3u);
    // The highest number is the newest. Sorting the names as plain strings would not give this
    // order: '-' comes before '.', so the name without a number would sort after the numbered
    // ones.
    EXPECT_EQ(kept[0]["backupId"], "合同解除.20250301-143005-3.md");
}

TEST_F(KbEditTest, RestoringAVersionTakenWhileVerifiedWithdrawsTheMark) {
    const Json saved = json_of(save(read()["fileSha256"], "改过", "改过的正文"));
    const Json kept = list();
    ASSERT_EQ(kept.size(), 1u);
    // The backup still says lawyer_verified: TRUE. The restore brings back its text but not the
    // lawyer's mark, so here the restored file differs from the backup and its hash is not that of
    // the backup.
    const Json restored = json_of(restore(kept[0]["backupId"], saved["fileSha256"]));
    EXPECT_EQ(restored["verifiedReset"], true);
    const std::string now = read_all(entry());
    EXPECT_NE(now.find("lawyer_verified: false\r\n"), std::string::npos);
    EXPECT_EQ(now.find("verified_at"), std::string::npos);
    EXPECT_NE(now.find("第一段。"), std::string::npos);
}

TEST_F(KbEditTest, BackupIdsAndEntriesThatCannotBeUsed) {
    const Json saved = json_of(save(read()["fileSha256"], "改过", "改过的正文"));
    const std::string id = list()[0]["backupId"];
    qm::testing::write_file(root_ / "wiki/topics/别的.md", "# 别的\n");
    // Path parts with either kind of slash, a bare .., the name of a different entry and a letter
    // among the digits of the time. The id must be a plain file name formed from this entry's own
    // name; anything else is refused before a file is looked for.
    for (const std::string& bad : {std::string("../") + id, std::string("a/") + id, std::string("a\\") + id, std::string(".."),
                                   std::string("别的.20250301-143005.md"), std::string("合同解除.2025030x-143005.md")}) {
        EXPECT_EQ(commands_.code("read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", bad}}), "kb_path_unsafe") << bad;
        EXPECT_EQ(restore(bad, saved["fileSha256"]).error()->text(), "kb_path_unsafe") << bad;
    }
    // Well formed and belonging to this entry, but without a file: this is answered as missing and
    // not as an unusable path.
    EXPECT_EQ(commands_.code("read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", "合同解除.20200101-000000.md"}}),
              "not_found");
    // Source cards and articles are not edited here.
    const std::string card = "---\nsource_path: raw/notes/a.md\n---\n\n要点\n";
    qm::testing::write_file(root_ / "wiki/sources/卡.md", card);
    EXPECT_EQ(commands_.code("read_v5_kb_entry_for_edit", {{"relativePath", "wiki/sources/卡.md"}}), "not_editable");
    // The hash is the right one, so the refusal can only come from the kind of entry.
    EXPECT_EQ(save(core::sha256_hex(card), "t", "b", "save_v5_kb_entry", "wiki/sources/卡.md").error()->text(), "not_editable");
    // Another entry's history is its own; an entry never saved has none.
    EXPECT_EQ(list("wiki/topics/别的.md").size(), 0u);
    // An entry that is gone has no history, though its backup file remains.
    fs::remove(entry());
    EXPECT_EQ(commands_.code("read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", id}}), "not_found");
    EXPECT_EQ(commands_.code("list_v5_kb_entry_backups", {{"relativePath", kRel}}), "not_found");
    // Only the way to the backup through the commands is closed; nothing deletes the file itself.
    EXPECT_TRUE(fs::exists(backups() / id));
}

TEST_F(KbEditTest, AChangeBetweenReadAndRenameLeavesTheirTextAndNoBackup) {
    const std::string theirs = kVerified + "别的程序加的一行。\n";
    // The callback writes the other program's text after the save has accepted the hash. The save
    // must therefore compare the file once more after this step and before replacing it, or that
    // text would be lost.
    auto saved = save_entry_edit(root_, kRel, core::sha256_hex(kVerified), "新", "新", "", [&](std::string_view step) {
        if (step == "before_rename") qm::testing::write_file(entry(), theirs);
    });
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "changed_externally");
    EXPECT_EQ(read_all(entry()), theirs);
    // A backup prepared for a save that then fails must not stay behind, or the history would list
    // a version that was never replaced.
    EXPECT_EQ(files_in(backups()), 0u);
}

TEST_F(KbEditTest, TopicsAreNormalisedAndOnlyTheirLineChanges) {
    // The topics stand as a block list over several lines. Replacing only the key's own line would
    // leave the items 旧 and 题 dangling in the header.
    const std::string with_block = "---\ntitle: 合同解除\nlawyer_verified: true\nissue_topics:\n  - 旧\n  - 题\n---\n\n正文\n";
    qm::testing::write_file(entry(), with_block);
    // This command calls its guard fileSha256, whereas save and restore call it
    // expectedFileSha256.
    const auto set = [&](const std::string& hash, const Json& topics) {
        return commands_.call("set_v5_kb_entry_topics", {{"relativePath", kRel}, {"fileSha256", hash}, {"topics", topics}});
    };
    // Inner runs of blanks shrink to one space, outer ones go, and empty topics are dropped. The
    // first and third then read the same, so one is kept at its first place: four inputs give two
    // topics.
    const Json first = json_of(set(core::sha256_hex(with_block), Json::array({"违约  \t责任", "", "违约 责任", " 合同解除 "})));
    const std::string stored = read_all(entry());
    EXPECT_EQ(stored, "---\ntitle: 合同解除\nlawyer_verified: true\nissue_topics: [\"违约 责任\",\"合同解除\"]\n---\n\n正文\n");
    EXPECT_EQ(first["fileSha256"], core::sha256_hex(stored));
    // The same topics again: nothing written, the same hash.
    EXPECT_EQ(json_of(set(first["fileSha256"], Json::array({"违约 责任", "合同解除"})))["fileSha256"], first["fileSha256"]);

    // Nine topics, one topic of 21 characters and a topic with a control character each fail the
    // whole call; nothing is shortened or left out to make them fit.
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back("题" + std::to_string(i));
    const std::string long21 = "一二三四五六七八九十一二三四五六七八九十一";
    for (const Json& bad : {nine, Json::array({long21}), Json::array({"含\x01控制"})})
        EXPECT_EQ(set(first["fileSha256"], bad).error()->text(), "invalid_input") << bad.dump();
    // The first call changed the file, so the hash from before it is stale here too.
    EXPECT_EQ(set(core::sha256_hex(with_block), Json::array({"x"})).error()->text(), "changed_externally");
    EXPECT_EQ(read_all(entry()), stored);

    // None removes the key; no backup, and the verification stays.
    const Json cleared = json_of(set(first["fileSha256"], Json::array()));
    // The whole issue_topics line goes, not just its value, and the header stays closed as before.
    EXPECT_EQ(read_all(entry()), "---\ntitle: 合同解除\nlawyer_verified: true\n---\n\n正文\n");
    EXPECT_EQ(cleared["fileSha256"], core::sha256_hex(read_all(entry())));
    EXPECT_FALSE(fs::exists(root_ / "00_ARCHIVE"));

    // An entry without a header has nowhere to hold topics.
    qm::testing::write_file(root_ / "wiki/topics/无头.md", "# 无头\n");
    EXPECT_EQ(commands_.code("set_v5_kb_entry_topics", {{"relativePath", "wiki/topics/无头.md"},
                                                         {"fileSha256", core::sha256_hex("# 无头\n")},
                                                         {"topics", Json::array({"x"})}}),
              "not_topic_editable");
}

TEST_F(KbEditTest, WithoutABaseEveryCommandSaysSoFirst) {
    // The entry stays on disk; only the setting is gone. The arguments below are unusable as well
    // (empty title, empty hash, the id x), so the single expected answer shows that the setting is
    // checked before them.
    testing::configure_kb_root(std::nullopt);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"save_v5_kb_entry", {{"relativePath", kRel}, {"expectedFileSha256", ""}, {"title", ""}, {"body", ""}}},
        {"save_v5_kb_note", {{"relativePath", kRel}, {"expectedFileSha256", ""}, {"title", ""}, {"body", ""}}},
        {"read_v5_kb_entry_for_edit", {{"relativePath", kRel}}},
        {"read_v5_kb_note_for_edit", {{"relativePath", kRel}}},
        {"set_v5_kb_entry_topics", {{"relativePath", kRel}, {"fileSha256", ""}, {"topics", Json::array()}}},
        {"list_v5_kb_entry_backups", {{"relativePath", kRel}}},
        {"read_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", "x"}}},
        {"restore_v5_kb_entry_backup", {{"relativePath", kRel}, {"backupId", "x"}, {"expectedFileSha256", ""}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(commands_.code(name, args), "kb_not_configured") << name;
    EXPECT_EQ(read_all(entry()), kVerified);
}

// A writer killed at each step of a save or a restore: the entry holds the
// old text or the new one, never a mix, and after the restart the next edit
// goes through and the history lists only whole versions.
TEST_F(KbEditTest, AWriterKilledMidSaveOrMidRestoreLeavesAWholeEntry) {
    struct Case {
        std::string op, step;
        bool new_text;
    };
    // Only a writer that has reached "replaced" has put the new text in place. Killed at either
    // earlier step, it must leave the old text untouched.
    const std::vector<Case> cases = {
        {"save", "backed_up", false},   {"save", "before_rename", false},   {"save", "replaced", true},
        {"restore", "backed_up", false}, {"restore", "before_rename", false}, {"restore", "replaced", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.step);
        // Each round ends with a successful save, so the entry and the archive are put back to a
        // known state before the next one.
        qm::testing::write_file(entry(), kVerified);
        std::error_code ignored;
        fs::remove_all(root_ / "00_ARCHIVE", ignored);
        // A history to restore from: one earlier version.
        const std::string older = "# 更早\n\n更早的正文\n";
        qm::testing::write_file(backups() / "合同解除.20240101-000000.md", older);
        const std::string old_text = read_all(entry());
        const std::string new_text = c.op == "save" ? "---\r\nkb_level: L3\r\n" : older;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child does nothing but the one write. SIGKILL cannot be caught and runs no
        // destructors, so whatever the writer had open or half written stays as it would after a
        // crash.
        if (child == 0) {
            const KbEditSeam die = [&](std::string_view step) {
                if (step == c.step) ::raise(SIGKILL);
            };
            if (c.op == "save") (void)save_entry_edit(root_, kRel, core::sha256_hex(old_text), "新", "新的正文", "", die);
            else (void)restore_entry_backup(root_, kRel, "合同解除.20240101-000000.md", core::sha256_hex(old_text), "", die);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that never reached the named step would leave through _exit(0) and fail here, so
        // a renamed or misspelt step cannot pass unnoticed.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const std::string now = read_all(entry());
        if (c.new_text) EXPECT_TRUE(now.starts_with(new_text)) << now;
        else EXPECT_EQ(now, old_text);
        // Each listed backup is a whole earlier version.
        const Json kept = list();
        // Depending on the step, the killed writer may or may not have added a backup of old_text.
        // The number is therefore left open, and only the wholeness of each listed one is checked.
        for (const auto& b : kept) {
            const std::string content = read_all(backups() / b["backupId"].get<std::string>());
            EXPECT_TRUE(content == old_text || content == older) << b["backupId"];
        }
        // The restart: the entry opens and takes the next save.
        const Json view = read();
        // The hash must describe the bytes left by the killed writer. The save that follows also
        // shows that nothing left behind by that process blocks the next one.
        ASSERT_EQ(view["fileSha256"], core::sha256_hex(now));
        EXPECT_TRUE(save(view["fileSha256"], "重启后", "重启后的正文").json() != nullptr);
        // Only the entry and whatever temporary leftovers: no stray entry files.
        std::set<std::string> md;
        // Leftovers are tolerated as long as they do not end in .md, since a file with that ending
        // would look like another entry.
        for (const auto& e : fs::directory_iterator(entry().parent_path()))
            if (e.path().extension() == ".md") md.insert(e.path().filename().string());
        EXPECT_EQ(md, std::set<std::string>{"合同解除.md"});
    }
}

}  // namespace
}  // namespace qm::local_kb
