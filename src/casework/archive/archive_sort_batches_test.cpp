/*
 * Exercises the path from single lines to model input: line classification, candidates with
 * context and pages, cutting into batches, rendering and the note for unsent batches. A shared
 * two-window fixture supplies most of the paged cases, and small sources built in place cover the
 * edges. Expected texts are written out in full, so a change of wording or line breaks in the
 * rendered input shows up here.
 */
#include "casework/archive/archive_sort_batches.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

TEST(TitleLines, Classification) {
    struct Case {
        const char* line;
        std::optional<TitleKind> kind;
        int level;
        const char* title;
    };
    // Rows without a kind are refusals, and several are near misses of an accepted row. 民事起诉状
    // passes but fails with a full stop; the long line ending in 借条 has 19 characters, over the
    // limit of 16.
    const Case cases[] = {
        {"# 起诉书", TitleKind::MarkdownHeading, 1, "起诉书"},
        {"  ###   证据目录  ", TitleKind::MarkdownHeading, 3, "证据目录"},
        {"#民事起诉状", std::nullopt, 0, ""},  // no blank: tested as recognised text, which forbids "#"
        {"####### 太深", std::nullopt, 0, ""},
        {"# ", std::nullopt, 0, ""},
        {"--- 民事起诉状", std::nullopt, 0, ""},
        {"**委托书**", TitleKind::BoldLine, 0, "委托书"},
        {"**甲**乙**", std::nullopt, 0, ""},
        {"**<b>x</b>**", std::nullopt, 0, ""},
        {"****", std::nullopt, 0, ""},
        {"民事起诉状", TitleKind::OcrTitle, 0, "民事起诉状"},
        {"民事起诉状。", std::nullopt, 0, ""},
        {"ABC函", std::nullopt, 0, ""},
        {"关于延期的函", TitleKind::OcrTitle, 0, "关于延期的函"},
        {"这是一段很长很长很长很长很长的文字借条", std::nullopt, 0, ""},
        {"", std::nullopt, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto t = classify_title_line(c.line);
        // An assertion, so that a wrong yes or no ends the test before an empty optional is read.
        ASSERT_EQ(t.has_value(), c.kind.has_value());
        if (!t) continue;
        EXPECT_EQ(t->kind, *c.kind);
        EXPECT_EQ(t->level, c.level);
        EXPECT_EQ(t->title, c.title);
    }
}

// Ten pages in total, of which windows cover pages 1 to 3. It holds four titles: three in the
// first window, with page 2 starting at the bold line, and one in the second.
PreparedSource paged_source() {
    PreparedSource s{"证据.pdf", {}, 10, true};
    s.windows.push_back({"民事起诉状\n正文一\n**委托书**\n正文二\n# 证据清单\n", {"民事起诉状\n正文一\n", "**委托书**\n正文二\n# 证据清单\n"}, 1, 2});
    // Ends its lines in "\r\n" and "\n" by turns, to show that a carriage return does not reach
    // the title.
    s.windows.push_back({"判决书\r\n尾\n", {"判决书\r\n尾\n"}, 3, 3});
    return s;
}

TEST(TitleCandidates, IdsContextsAndPages) {
    // Source index 2 is arbitrary and independent of any list; it appears in the ids.
    const auto c = extract_title_candidates(2, paged_source());
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].id, "s2w0c0");
    EXPECT_EQ(c[1].id, "s2w0c1");
    EXPECT_EQ(c[2].id, "s2w0c2");
    EXPECT_EQ(c[3].id, "s2w1c0") << "the next window starts again at c0";
    EXPECT_EQ(c[0].before, "") << "a title at the very start has no before context";
    EXPECT_EQ(c[0].after, "\n正文一\n**委托书**\n正文二\n# 证据清单\n");
    EXPECT_EQ(c[1].before, "民事起诉状\n正文一\n");
    EXPECT_EQ(c[1].title, "委托书");
    EXPECT_EQ(c[2].level, 1);
    EXPECT_EQ(c[0].page, 1u);
    EXPECT_EQ(c[1].page, 2u);
    EXPECT_EQ(c[2].page, 2u);
    EXPECT_EQ(c[3].page, 3u);
    // The title's own break belongs to the after context, with both of its bytes.
    EXPECT_EQ(c[3].after, "\r\n尾\n");
    EXPECT_EQ(c[3].window_first_page, 3u);
}

TEST(TitleCandidates, AnUnmatchedTitleLeavesTheRestWithoutPages) {
    PreparedSource s{"a.pdf", {}, 2, true};
    // The page texts lack 答辩状, the first title of the window. 借条 does stand on page 1, but the
    // search for 答辩状 has already passed it.
    s.windows.push_back({"答辩状\n借条\n", {"借条\n", "无标题\n"}, 1, 2});
    const auto c = extract_title_candidates(0, s);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].page, std::nullopt);
    EXPECT_EQ(c[1].page, std::nullopt) << "the cursor ran to the end";
}

TEST(TitleCandidates, ContextsAreCutAtTwoHundredCharacters) {
    std::string long_line;
    for (int i = 0; i < 250; ++i) long_line += "字";
    // No page map and no page texts, which shows that extraction itself still returns the
    // candidate and its contexts.
    PreparedSource s{"a.txt", {{long_line + "\n借条\n" + long_line, {}, 0, 0}}, 1, false};
    const auto c = extract_title_candidates(0, s);
    ASSERT_EQ(c.size(), 1u);
    // The line break counts as one of the 200 characters, leaving 199 of the long line. 字 takes
    // three bytes in UTF-8, hence the factor.
    std::string before = long_line.substr(long_line.size() - 199 * 3);
    before.push_back('\n');
    std::string after(1, '\n');
    after.append(long_line, 0, 199 * 3);
    EXPECT_EQ(c[0].before, before);
    EXPECT_EQ(c[0].after, after);
}

TEST(SortBatches, UnitsAreCutIntoBatchesOfEight) {
    PreparedSource plain{"a.txt", {}, 0, false};
    // Nine windows are one more than a batch holds. Each contains a title line that goes unused
    // without a page map, so each gives one whole-window unit.
    for (int i = 0; i < 9; ++i) plain.windows.push_back({"借条\n", {}, 0, 0});
    const auto batches = plan_sort_batches({plain});
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].units.size(), 8u);
    EXPECT_EQ(batches[1].units.size(), 1u);
    EXPECT_EQ(batches[1].number, 2u);
    EXPECT_FALSE(batches[0].units[0].candidate_id) << "no page map: no candidates";

    // Four candidates and nine plain windows make 13 units, cut into 8 and 5.
    const auto paged = plan_sort_batches({paged_source(), plain});
    ASSERT_EQ(paged.size(), 2u);
    EXPECT_EQ(paged[0].units[0].candidate_id, "s0w0c0");
    EXPECT_EQ(paged[0].units[3].candidate_id, "s0w1c0");
    // Units 0 to 3 use up the first source, so unit 4 opens the second one within the same batch.
    EXPECT_EQ(paged[0].units[4].source_index, 1u);
    EXPECT_EQ(batch_source_paths({paged_source(), plain}, paged[0]), (std::vector<std::string>{"证据.pdf", "a.txt"}));

    // Planned from candidates found once, the batches are the same.
    const std::vector<PreparedSource> both{paged_source(), plain};
    const SourceTitleCandidates found = sort_title_candidates(both);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].size(), 4u);
    EXPECT_TRUE(found[1].empty()) << "no page map: no candidates";
    const auto again = plan_sort_batches(both, found);
    ASSERT_EQ(again.size(), paged.size());
    for (std::size_t b = 0; b < again.size(); ++b) {
        ASSERT_EQ(again[b].units.size(), paged[b].units.size());
        for (std::size_t u = 0; u < again[b].units.size(); ++u) {
            EXPECT_EQ(again[b].units[u].candidate_id, paged[b].units[u].candidate_id);
            EXPECT_EQ(again[b].units[u].source_index, paged[b].units[u].source_index);
            EXPECT_EQ(again[b].units[u].window_index, paged[b].units[u].window_index);
        }
    }
}

TEST(SortBatches, TheModelInputListsWindowsInOrder) {
    PreparedSource plain{"b.docx", {{"正文\n", {}, 0, 0}}, 3, false};
    const std::vector<PreparedSource> sources{paged_source(), plain};
    // The units are out of order on purpose: window 1 comes before window 0. The last one names
    // source 7, which does not exist and must vanish from the text without using up a number.
    const SortBatch batch{1, {{"s0w1c0", 0, 1}, {std::nullopt, 1, 0}, {"s0w0c1", 0, 0}, {std::nullopt, 7, 0}}};
    const std::string text = render_sort_batch_sources(sources, batch);
    EXPECT_EQ(text,
              "\n### 来源 1. relPath=证据.pdf（第 1-2 页（共 10 页，只有这些页被送入））\n"
              "民事起诉状\n正文一\n**委托书**\n正文二\n# 证据清单\n\n"
              "候选：\n- id=s0w0c1 kind=bold-line level=0 page=2 window=1-2 title=委托书\n"
              "  前文：民事起诉状\n正文一\n\n  后文：\n正文二\n# 证据清单\n\n"
              "\n### 来源 2. relPath=证据.pdf（第 3-3 页（共 10 页，只有这些页被送入））\n判决书\r\n尾\n\n"
              "候选：\n- id=s0w1c0 kind=ocr-title level=0 page=3 window=3-3 title=判决书\n  前文：\n  后文：\r\n尾\n\n"
              "\n### 来源 3. relPath=b.docx（整份正文前段（页映射不可用，共 3 页））\n正文\n\n"
              "候选：无。只判断整份或已送入页的类别，不要编造标题，不要给未送入的页。\n");
    EXPECT_EQ(render_sort_batch_sources(sources, sort_title_candidates(sources), batch), text)
        << "the run's candidates, found once, give the same input";
    // With its page texts gone, the source keeps its page map and so its candidates, but their
    // pages cannot be found. The rendered line must then say 无.
    PreparedSource unpaged = paged_source();
    unpaged.windows[0].page_texts.clear();
    const auto c = extract_title_candidates(0, unpaged);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0].page, std::nullopt);
    const std::string shown = render_sort_batch_sources({unpaged}, SortBatch{1, {{"s0w0c0", 0, 0}}});
    EXPECT_NE(shown.find(" page=无 "), std::string::npos);
}

TEST(SortBatches, UnsentNoteNamesTheRemainingPaths) {
    PreparedSource a{"a.pdf", {{"x\n", {}, 0, 0}}, 1, false};
    PreparedSource b{"b.pdf", {{"y\n", {}, 0, 0}}, 1, false};
    // Batch 2 names b before a, and batch 3 repeats b, so the note must follow first-seen order
    // and list b once.
    const std::vector<SortBatch> batches{{1, {{std::nullopt, 0, 0}}}, {2, {{std::nullopt, 1, 0}, {std::nullopt, 0, 0}}},
                                         {3, {{std::nullopt, 1, 0}}}};
    EXPECT_EQ(unsent_batches_note(batches, {a, b}, 1), "未处理：从第2/3批起不再发送。未处理范围：b.pdf、a.pdf。");
    // An index past the last batch still yields a note, with the index plus one and no paths.
    EXPECT_EQ(unsent_batches_note(batches, {a, b}, 5), "未处理：从第6/3批起不再发送。未处理范围：。");
}

}  // namespace
}  // namespace qm::archive
