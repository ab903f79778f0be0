/*
 * Pins the context rules with tables of inputs and expected results, mostly one table per rule and
 * a loop that runs it. The file test is the exception: it builds a real directory with links,
 * because the rule depends on what the file system resolves. The expected values are written out
 * by hand, so a change of a rule shows up as a changed row.
 */
#include "assembly/run_contract/support_ops_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/utf8.h"
#include "fs_test_support.h"
#include "assembly/run_contract/case_block.h"

namespace qm::run_contract {
namespace {

namespace fs = std::filesystem;
using workbench_messages::CaseDetailPageContext;

TEST(ClipTextTo8000Chars, CutsAtTheCharacterCountNotTheByteCount) {
    struct Case {
        std::string text;
        std::size_t kept_chars;
        bool truncated;
        std::size_t original;
    };
    // 8001 characters of three UTF-8 bytes each, 24003 bytes in all; a limit counted in bytes
    // would keep far fewer than the 8000 characters expected.
    std::string han_8001;
    for (int i = 0; i < 8001; ++i) han_8001 += "字";
    const Case cases[] = {
        {"", 0, false, 0},
        {std::string(8000, 'a'), 8000, false, 8000},
        {std::string(8001, 'a'), 8000, true, 8001},
        {han_8001, 8000, true, 8001},
    };
    for (const auto& c : cases) {
        const ClippedText clipped = clip_text_to_8000_chars(c.text);
        EXPECT_EQ(core::count_scalars(clipped.text), c.kept_chars);
        // Together with the count above this fixes the result exactly: a prefix of the input with
        // the expected number of characters.
        EXPECT_TRUE(c.text.starts_with(clipped.text));
        EXPECT_EQ(clipped.truncated, c.truncated);
        EXPECT_EQ(clipped.original_chars, c.original);
    }
}

TEST(EnforcementSideOfParties, OnlyOneSideOfKnownRolesDecides) {
    using S = ExecutionRepresentationSide;
    struct Case {
        bool undetermined;
        std::vector<std::string> roles;
        S side;
    };
    // The rows cover both applicant spellings together, a mix of the two sides, a role padded with
    // spaces, an unknown role beside a known one, no role, and the flag overriding a role that
    // would decide alone.
    const Case cases[] = {
        {false, {"申请执行人", "执行申请人"}, S::applicant},
        {false, {"申请执行人", "执行申请人", "被执行人"}, S::unconfirmed},
        {false, {" 被执行人 ", "被执行人"}, S::respondent},
        {false, {"申请执行人", "原告"}, S::unconfirmed},
        {false, {}, S::unconfirmed},
        {true, {"申请执行人"}, S::unconfirmed},
    };
    for (const auto& c : cases) EXPECT_EQ(enforcement_side_of_parties(c.undetermined, c.roles), c.side);
}

// The label defaults to the ordinary one; passing nullopt makes a message stored without a label,
// which the rows below expect an ordinary turn to replay and an execution page to leave out.
SessionHistoryEntry msg(std::string role, std::string content, std::optional<std::string> label = "general") {
    return {std::move(role), std::move(content), std::move(label)};
}
std::vector<std::string> contents(const PreparedSessionHistory& h) {
    std::vector<std::string> out;
    for (const auto& e : h.entries) out.push_back(e.content);
    return out;
}

TEST(PrepareSessionHistory, NarrowsToThePageFamilyAndDropsResentMessages) {
    // The last two messages differ only in surrounding spaces, so they count as one run after
    // trimming. The rows expect the later copy, spaces included, to be the one kept.
    const std::vector<SessionHistoryEntry> stored = {
        msg("user", "甲"),
        msg("assistant", "答甲"),
        msg("user", "乙", "execution"),
        msg("assistant", "答乙", "execution"),
        msg("user", "丙", std::nullopt),
        msg("user", " 丙 ", std::nullopt),
    };
    struct Case {
        const char* name;
        std::vector<SessionHistoryEntry> history;
        std::string current;
        HistoryPageFamily family;
        std::vector<std::string> kept;
    };
    // In the last row the repeated message equals the current text, yet one copy stays: an
    // assistant message follows it, so the run is not trailing. Only a run at the very end is
    // dropped altogether.
    const Case cases[] = {
        {"an ordinary turn keeps every message, a repeated one once",
         stored,
         "丁",
         HistoryPageFamily::ordinary,
         {"甲", "答甲", "乙", "答乙", " 丙 "}},
        {"the trailing run equal to the current text is not replayed",
         stored,
         "丙",
         HistoryPageFamily::ordinary,
         {"甲", "答甲", "乙", "答乙"}},
        {"an execution page replays only the execution pages' messages",
         stored,
         "丁",
         HistoryPageFamily::execution_page,
         {"乙", "答乙"}},
        {"a report run replays nothing", stored, "丁", HistoryPageFamily::report_generation, {}},
        {"an execution page of a session without execution turns",
         {msg("user", "甲")},
         "乙",
         HistoryPageFamily::execution_page,
         {}},
        {"a repeated run in the middle is kept once",
         {msg("user", "甲"), msg("user", "甲"), msg("assistant", "x")},
         "甲",
         HistoryPageFamily::ordinary,
         {"甲", "x"}},
    };
    for (const auto& c : cases) {
        const auto prepared = prepare_session_history(c.history, c.current, c.family);
        EXPECT_EQ(contents(prepared), c.kept) << c.name;
        // The flag must follow the kept entries, not the stored ones: a report run has six stored
        // messages here and still reports an empty history.
        EXPECT_EQ(prepared.non_empty, !c.kept.empty()) << c.name;
    }
}

TEST(HistoryPageFamily, TheReportKindWinsOverThePage) {
    // The page alone would give the execution family here, so this line shows which of the two
    // rules goes first.
    EXPECT_EQ(history_page_family(true, CaseDetailPageContext::execution_report), HistoryPageFamily::report_generation);
    EXPECT_EQ(history_page_family(false, CaseDetailPageContext::execution_leads), HistoryPageFamily::execution_page);
    EXPECT_EQ(history_page_family(false, CaseDetailPageContext::overview), HistoryPageFamily::ordinary);
    EXPECT_EQ(history_page_family(false, std::nullopt), HistoryPageFamily::ordinary);
}

TEST(CaseContextForPrompt, LeavesTheOverviewBodyOutOnlyWhenTheTurnQuotesTheOverview) {
    CaseContext ctx;
    ctx.overview_head = CaseOverviewHead{"overview-doc", 2, "current", std::nullopt, "# 总览正文"};
    EXPECT_EQ(case_context_for_prompt(ctx, std::string("overview-doc")).overview_head->current_body, "");
    EXPECT_EQ(case_context_for_prompt(ctx, std::string("other-doc")).overview_head->current_body, "# 总览正文");
    EXPECT_EQ(case_context_for_prompt(ctx, std::nullopt).overview_head->current_body, "# 总览正文");
    // The earlier calls must have cleared the body in their copies only, leaving the caller's
    // context whole.
    EXPECT_EQ(ctx.overview_head->current_body, "# 总览正文");
}

TEST(ResolveReadableFiles, KeepsOnlyPlainPathsToFilesInsideTheRoot) {
    qm::testing::TempDir dir;
    // Made canonical first because the results carry the canonical root; if the temporary
    // directory were reached through a link, the expected paths would not match otherwise.
    const fs::path root = fs::canonical(dir.path()) / "ws";
    fs::create_directories(root / "sub");
    qm::testing::write_file(root / "a.txt", "a");
    qm::testing::write_file(root / "sub" / "b.txt", "b");
    qm::testing::write_file(dir.path() / "outside.txt", "secret");
    // The name of this link is plain and lies in the root; only its resolved target shows that it
    // leads out.
    fs::create_symlink(dir.path() / "outside.txt", root / "leak.txt");
    fs::create_symlink(root / "a.txt", root / "alias.txt");

    // Each rejected entry falls at its own step: "up", "dot", "abs", "empty" and "double" at the
    // name check, "missing" when its path is resolved, "leak" at the inside check, "dir" at the
    // regular-file check. The second "a" is an exact duplicate.
    const std::vector<StoredFileEntry> entries = {
        {"a", "a.txt"},
        {"b", "sub/b.txt"},
        {"up", "../outside.txt"},
        {"dot", "./a.txt"},
        {"abs", (root / "a.txt").string()},
        {"empty", ""},
        {"dir", "sub"},
        {"leak", "leak.txt"},
        {"alias", "alias.txt"},
        {"missing", "none.txt"},
        {"a", "a.txt"},
        {"double", "sub//b.txt"},
    };
    auto files = resolve_readable_files(root, entries);
    ASSERT_TRUE(files);
    // The link appears under its own path and its target's, both with the id "alias", so a.txt is
    // listed for two ids. Order is by path, then by id.
    const std::vector<ReadableFile> expected = {
        {root / "a.txt", "a"},
        {root / "a.txt", "alias"},
        {root / "alias.txt", "alias"},
        {root / "sub" / "b.txt", "b"},
    };
    EXPECT_EQ(*files, expected);
    // A root that does not exist gives none, even though entries were passed.
    EXPECT_FALSE(resolve_readable_files(dir.path() / "no-such-root", entries));
}

TEST(SourceBindingIds, FreeOrCaseBoundByTheWorkspaceAndTheTurn) {
    // "m1" comes twice and an artifact stands between the sources, so both the removal of
    // duplicates and the kind filter are at work in each row that uses this list.
    const std::vector<TurnReference> refs = {{"source", "m1"}, {"artifact", "d1"}, {"source", "m2"}, {"source", "m1"}};
    struct Case {
        const char* name;
        std::string scope;
        bool general_chat;
        std::vector<TurnReference> refs;
        std::optional<std::string> selected;
        std::optional<SourceBindingIds> ids;
    };
    // The first two rows pass a selected material and expect it to be ignored, since only a
    // case-bound turn adds it. In the row without an id, the artifact alone does not bind the
    // turn.
    const Case cases[] = {
        {"standalone", "standalone", false, refs, "m9", SourceBindingIds{{"m1", "m2"}, false}},
        {"general chat of a case", "case", true, refs, "m9", SourceBindingIds{{"m1", "m2"}, false}},
        {"case turn adds the selected material", "case", false, refs, "m9", SourceBindingIds{{"m1", "m2", "m9"}, true}},
        {"a selected material already referenced", "case", false, refs, "m2", SourceBindingIds{{"m1", "m2"}, true}},
        {"case turn with only a selection", "case", false, {}, "m9", SourceBindingIds{{"m9"}, true}},
        {"no id at all", "case", false, {{"artifact", "d1"}}, std::nullopt, std::nullopt},
        {"a case series", "case-series", false, refs, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_binding_ids(c.scope, c.general_chat, c.refs, c.selected), c.ids) << c.name;

    // Starting from the one accepted combination, each line after it changes a single condition
    // and must turn the answer to false.
    EXPECT_TRUE(is_bound_case_workspace("case", std::string("c1"), false));
    EXPECT_FALSE(is_bound_case_workspace("case", std::string("c1"), true));
    EXPECT_FALSE(is_bound_case_workspace("case", std::nullopt, false));
    EXPECT_FALSE(is_bound_case_workspace("standalone", std::string("c1"), false));
}

}  // namespace
}  // namespace qm::run_contract
