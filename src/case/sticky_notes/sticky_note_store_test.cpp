/*
 * Exercises the note store on real files in a temporary folder and, for titles, on an in-memory
 * database. The file tests call the store and then read the raw file back, so the answer and the
 * bytes on disk are checked separately. Content hashes link the steps: a checked save or an
 * organize must present the hash of the text stored just before it. Refusals are compared by their
 * exact text, except I/O errors, where only the "sticky_note_io: " prefix is fixed.
 */
#include "case/sticky_notes/sticky_note_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "case/sticky_notes/sticky_note_test_support.h"

namespace qm::sticky_notes {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The content hash of a note without text, whether its file is missing or was saved empty. It is
// therefore the base hash that a first save has to present.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class StickyNoteStore : public ::testing::Test {
protected:
    qm::testing::TempDir dir_;
    // Must stay below dir_, because members are initialized in declaration order and this one
    // reads dir_.path(). The fixture does not create the folder, so a first save also proves that
    // the store makes missing parent folders.
    fs::path notes_ = dir_.path() / "v5" / "notes";
    // The id itself starts with "case-", so with the scope's prefix the file becomes
    // "case-case-1.md".
    StickyNoteScope case_ = StickyNoteScope::for_case("case-1");
};

TEST_F(StickyNoteStore, NeverWrittenNoteLoadsEmptyAndCreatesNothing) {
    auto state = load_sticky_note_state(notes_, case_);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->content, "");
    EXPECT_EQ(state->updated_at, std::nullopt);
    EXPECT_EQ(state->content_hash, kEmptyHash);
    EXPECT_EQ(state->title, "办案便签");
    EXPECT_EQ(state->case_id, std::optional<std::string>("case-1"));
    EXPECT_EQ(state->workspace_id, std::nullopt);
    EXPECT_FALSE(state->has_undo);
    EXPECT_FALSE(fs::exists(notes_));

    const Json j = sticky_note_state_json(*state);
    // Comparing the whole dump fixes the key order as well as the values, and shows that absent
    // fields are written as null, not left out.
    EXPECT_EQ(j.dump(), std::string(R"({"content":"","updatedAt":null,"contentHash":")") + std::string(kEmptyHash) +
                            R"(","title":"办案便签","caseId":"case-1","workspaceId":null,"hasUndo":false})");
}

TEST(StickyNoteScopeRules, IdsAndConflicts) {
    struct Case {
        OptText case_id, workspace_id;
        std::string expected;  // "general", "case:<id>", "workspace:<id>" or the error
    };
    const std::string id80(80, 'a');
    // Ids are trimmed before they are judged: " c_1-A " passes as "c_1-A", and " " beside "w1" is
    // a workspace, not a conflict. 80 bytes is the longest id and 81 fails. A bad workspace id
    // gets the same case-named error as a bad case id.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "general"},
        {"  ", "\t", "general"},
        {" c_1-A ", std::nullopt, "case:c_1-A"},
        {id80, std::nullopt, "case:" + id80},
        {std::string(81, 'a'), std::nullopt, "sticky_note_case_id_invalid"},
        {"a b", std::nullopt, "sticky_note_case_id_invalid"},
        {"a.b", std::nullopt, "sticky_note_case_id_invalid"},
        {"案件", std::nullopt, "sticky_note_case_id_invalid"},
        {std::nullopt, "../x", "sticky_note_case_id_invalid"},
        {std::nullopt, std::string(81, 'w'), "sticky_note_case_id_invalid"},
        {"c1", "w1", "sticky_note_scope_conflict"},
        {" ", "w1", "workspace:w1"},
    };
    for (const Case& c : cases) {
        auto scope = resolve_sticky_note_scope(c.case_id, c.workspace_id);
        std::string got;
        // Scopes and errors are flattened into one string so that a single table can expect
        // either.
        if (!scope) {
            got = scope.error();
        } else if (scope->kind == StickyNoteScope::Kind::General) {
            got = "general";
        } else {
            got = (scope->kind == StickyNoteScope::Kind::Case ? "case:" : "workspace:") + scope->id;
        }
        EXPECT_EQ(got, c.expected) << c.case_id.value_or("<none>") << " / " << c.workspace_id.value_or("<none>");
    }
}

TEST_F(StickyNoteStore, FileNamesAndUndoSlots) {
    EXPECT_EQ(*sticky_note_path(notes_, StickyNoteScope::general()), notes_ / "general.md");
    EXPECT_EQ(*sticky_note_path(notes_, case_), notes_ / "case-case-1.md");
    EXPECT_EQ(*sticky_note_path(notes_, StickyNoteScope::for_workspace("w9")), notes_ / "workspace-w9.md");
    // The undo marker goes before the extension, so the slot is a Markdown file next to its note.
    EXPECT_EQ(*sticky_note_undo_path(notes_ / "case-case-1.md"), notes_ / "case-case-1.undo.md");
    // A scope built by hand still cannot put a path into the file name.
    EXPECT_EQ(sticky_note_path(notes_, StickyNoteScope::for_case("../../etc")).error(), "sticky_note_case_id_invalid");
}

TEST_F(StickyNoteStore, SaveChecksTheBaseHashExactly) {
    // The note does not exist yet, so the hash of empty text is the matching base. The leading
    // spaces and the final newline must survive, since saving does not trim.
    auto first = save_sticky_note_checked(notes_, case_, "  第一版\n", kEmptyHash);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->content_hash, core::sha256_hex("  第一版\n"));
    ASSERT_TRUE(first->updated_at.has_value());
    EXPECT_TRUE(core::parse_rfc3339(*first->updated_at).has_value());
    EXPECT_TRUE(first->updated_at->ends_with("Z"));
    // For example, "2025-03-01T16:05:00Z" has 10 characters of date, the "T", 8 of time and the
    // "Z", which makes 20; fractions of a second would lengthen it.
    EXPECT_EQ(first->updated_at->size(), 20u);  // whole seconds
    EXPECT_EQ(read_text(notes_ / "case-case-1.md"), "  第一版\n");

    // The same digest in capitals is refused: the base hash is compared as text, not as a
    // hexadecimal value.
    std::string upper = first->content_hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(save_sticky_note_checked(notes_, case_, "x", upper).error(), "sticky_note_conflict");
    // This base was right before the first save and is stale now, as it would be for an editor
    // that missed a change.
    EXPECT_EQ(save_sticky_note_checked(notes_, case_, "x", kEmptyHash).error(), "sticky_note_conflict");
    EXPECT_EQ(read_text(notes_ / "case-case-1.md"), "  第一版\n");

    // An empty content is allowed and stored as such.
    auto emptied = save_sticky_note_checked(notes_, case_, "", first->content_hash);
    ASSERT_TRUE(emptied.has_value()) << emptied.error();
    EXPECT_EQ(emptied->content_hash, kEmptyHash);
    EXPECT_EQ(read_text(notes_ / "case-case-1.md"), "");
    EXPECT_FALSE(fs::exists(notes_ / "case-case-1.md.tmp"));
}

TEST_F(StickyNoteStore, SizeLimitIsHalfAMebibyte) {
    const std::string exact(kStickyNoteMaxBytes, 'a');
    ASSERT_TRUE(save_sticky_note_checked(notes_, case_, exact, kEmptyHash).has_value());
    // The base hash is the right one here, so the size alone causes the refusal: 524,288 bytes
    // pass and 524,289 do not.
    EXPECT_EQ(save_sticky_note_checked(notes_, case_, exact + "a", core::sha256_hex(exact)).error(),
              "sticky_note_too_large");
    EXPECT_EQ(overwrite_sticky_note(notes_, case_, exact + "a").error(), "sticky_note_too_large");
    // Neither refused write may have touched the stored text.
    EXPECT_EQ(read_text(notes_ / "case-case-1.md"), exact);
}

TEST_F(StickyNoteStore, AppendBuildsQuotedBlocks) {
    // The moment is built from local time and the heading prints local time, so "16:05" is
    // expected in whatever zone the test runs.
    auto at = core::from_local(2025, 3, 1, 16, 5);
    ASSERT_TRUE(at.has_value());
    core::ManualClock clock(*at);
    const fs::path file = notes_ / "general.md";
    const auto general = StickyNoteScope::general();

    // The label is trimmed for the heading. The first block starts at the top of the file, with no
    // blank line before it.
    ASSERT_TRUE(append_to_sticky_note(notes_, general, "甲", " 微信 ", clock).has_value());
    EXPECT_EQ(read_text(file), "> 摘录 · 微信 · 2025-03-01 16:05\n甲\n");
    // The text, unlike the label, keeps its outer spaces. The file already ends in a newline, so
    // one more is enough for the blank line between blocks.
    auto second = append_to_sticky_note(notes_, general, "  乙 ", "邮件", clock);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(read_text(file),
              "> 摘录 · 微信 · 2025-03-01 16:05\n甲\n\n> 摘录 · 邮件 · 2025-03-01 16:05\n  乙 \n");
    // The returned hash covers the whole file, not just the added block, so it can serve as the
    // base of the next checked save.
    EXPECT_EQ(second->content_hash, core::sha256_hex(read_text(file)));

    // Without a final newline, two are needed: one ends the old line and one makes the blank line.
    write_text(file, "无换行结尾");
    ASSERT_TRUE(append_to_sticky_note(notes_, general, "丙", "微信", clock).has_value());
    EXPECT_EQ(read_text(file), "无换行结尾\n\n> 摘录 · 微信 · 2025-03-01 16:05\n丙\n");
}

TEST_F(StickyNoteStore, AppendRefusals) {
    struct Case {
        std::string text, label, expected;
    };
    // Each row breaks one rule. Line breaks inside the label are refused, as the label sits in the
    // middle of a one-line heading. The label limit counts bytes: 65 are too many.
    const Case cases[] = {
        {std::string(kStickyNoteAppendMaxBytes + 1, 'x'), "微信", "sticky_note_append_too_large"},
        {" \n\t", "微信", "sticky_note_append_empty"},
        {"甲", "  ", "sticky_note_source_label_invalid"},
        {"甲", std::string(65, 'l'), "sticky_note_source_label_invalid"},
        {"甲", "微\n信", "sticky_note_source_label_invalid"},
        {"甲", "微\r信", "sticky_note_source_label_invalid"},
    };
    for (const Case& c : cases) {
        auto r = append_to_sticky_note(notes_, case_, c.text, c.label);
        ASSERT_FALSE(r.has_value()) << c.label;
        EXPECT_EQ(r.error(), c.expected) << c.label;
    }
    EXPECT_FALSE(fs::exists(notes_ / "case-case-1.md"));
    // The limits themselves pass; line breaks at the label's ends are trimmed.
    EXPECT_TRUE(append_to_sticky_note(notes_, case_, std::string(kStickyNoteAppendMaxBytes, 'x'), "\n微信\n"));
    EXPECT_TRUE(append_to_sticky_note(notes_, case_, "甲", std::string(64, 'l')));
    // The note as a whole keeps its limit.
    write_text(notes_ / "case-case-1.md", std::string(kStickyNoteMaxBytes - 10, 'n'));
    // Ten bytes are free. The three UTF-8 bytes of "甲" would fit, but the heading counts too, and
    // its time alone takes 16.
    EXPECT_EQ(append_to_sticky_note(notes_, case_, "甲", "微信").error(), "sticky_note_too_large");
}

TEST_F(StickyNoteStore, OrganizeFillsTheUndoSlotAndSwapsExchange) {
    const fs::path note = notes_ / "case-case-1.md";
    const fs::path undo = notes_ / "case-case-1.undo.md";
    EXPECT_EQ(swap_sticky_note_with_undo(notes_, case_).error(), "sticky_note_no_undo");

    write_text(note, "原文");
    EXPECT_EQ(write_organized_sticky_note(notes_, case_, kEmptyHash, "## 事实\n新").error(), "sticky_note_conflict");
    // The hash matches this time, so the blank result is what gets refused.
    EXPECT_EQ(write_organized_sticky_note(notes_, case_, core::sha256_hex("原文"), " \n").error(),
              "sticky_note_organize_empty_result");
    // Both refusals must come before the undo slot is written, or a failed organize would replace
    // the lawyer's earlier text there.
    EXPECT_FALSE(fs::exists(undo));

    auto organized = write_organized_sticky_note(notes_, case_, core::sha256_hex("原文"), "## 事实\n新");
    ASSERT_TRUE(organized.has_value()) << organized.error();
    EXPECT_EQ(read_text(note), "## 事实\n新");
    EXPECT_EQ(read_text(undo), "原文");
    EXPECT_TRUE(load_sticky_note_state(notes_, case_)->has_undo);

    // A swap loses nothing: the first brings "原文" back and parks the organized text in the slot,
    // and the second restores the organized text, so swapping works as undo and then redo.
    auto swapped = swap_sticky_note_with_undo(notes_, case_);
    ASSERT_TRUE(swapped.has_value()) << swapped.error();
    EXPECT_EQ(swapped->content_hash, core::sha256_hex("原文"));
    EXPECT_EQ(read_text(note), "原文");
    EXPECT_EQ(read_text(undo), "## 事实\n新");
    ASSERT_TRUE(swap_sticky_note_with_undo(notes_, case_).has_value());
    EXPECT_EQ(read_text(note), "## 事实\n新");
    EXPECT_EQ(read_text(undo), "原文");

    // Saves and agent writes leave the undo slot alone.
    ASSERT_TRUE(overwrite_sticky_note(notes_, case_, "原文").has_value());
    // The overwrite replaced "## 事实\n新", and that text did not go to the slot.
    EXPECT_EQ(read_text(undo), "原文");
    // The flag compares contents and does not just look for the file: the slot exists here but
    // would change nothing.
    EXPECT_FALSE(load_sticky_note_state(notes_, case_)->has_undo);  // same text in both
}

TEST_F(StickyNoteStore, UnreadableNoteIsAnIoError) {
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so loading must fail instead of handing out
    // damaged text. The length is 2 bytes plus the 4 of " bad".
    write_text(notes_ / "general.md", std::string("\xff\xfe bad", 6));
    auto state = load_sticky_note_state(notes_, StickyNoteScope::general());
    ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().starts_with("sticky_note_io: ")) << state.error();

    // A folder in the note's place fails the write and keeps the folder.
    fs::create_directories(notes_ / "case-case-1.md" / "inner");
    auto written = overwrite_sticky_note(notes_, case_, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("sticky_note_io: ")) << written.error();
    EXPECT_TRUE(fs::is_directory(notes_ / "case-case-1.md" / "inner"));
    // The failed write must also remove its temporary file.
    EXPECT_FALSE(fs::exists(notes_ / "case-case-1.md.tmp"));
}

TEST(StickyNoteTitles, ResolvesUnarchivedRowsOfTheHostDataSpace) {
    testing::add_case("title-case", " 张三诉李四 ");
    testing::add_case("archived-case", "旧案", /*archived=*/true);
    testing::add_workspace("title-ws", "起诉状草稿");
    testing::add_workspace("archived-ws", "旧稿", /*archived=*/true);
    // Within one test this returns the same database that the add calls above filled.
    db::Pool& pool = testing::shared_note_database();

    struct Case {
        OptText case_id, workspace_id;
        std::string expected;
    };
    // An archived case and an unknown one get the same error. The conflict and the malformed id
    // are reported as in scope resolution, even where the rows exist.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "通用便签"},
        {"title-case", std::nullopt, " 张三诉李四 "},  // stored title, not trimmed
        {std::nullopt, "title-ws", "起诉状草稿"},
        {"archived-case", std::nullopt, "sticky_note_case_not_found"},
        {"no-such-case", std::nullopt, "sticky_note_case_not_found"},
        {std::nullopt, "archived-ws", "sticky_note_workspace_not_found"},
        {"title-case", "title-ws", "sticky_note_scope_conflict"},
        {"bad id", std::nullopt, "sticky_note_case_id_invalid"},
    };
    for (const Case& c : cases) {
        auto r = resolve_sticky_note_title(pool, c.case_id, c.workspace_id);
        EXPECT_EQ(r ? r->title : r.error(), c.expected) << c.case_id.value_or("") << c.workspace_id.value_or("");
    }
}

TEST(StickyNoteFormat, LocalMinuteText) {
    // The 59 seconds are cut off, not rounded up to 16:06.
    auto at = core::from_local(2025, 3, 1, 16, 5, 59);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(format_sticky_note_time(*at), "2025-03-01 16:05");
}

}  // namespace
}  // namespace qm::sticky_notes
