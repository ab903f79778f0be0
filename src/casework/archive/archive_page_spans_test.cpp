/*
 * Checks the page split, the excerpts and the suggested spans on short texts built in memory,
 * without files. The tables pair an input with the exact message, excerpt or spans expected, so a
 * reworded notice breaks them. Most paged inputs come from one helper that writes the marker form
 * the splitter reads.
 */
#include "casework/archive/archive_page_spans.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

// Each page ends in a line break, the last too, which the splitter is expected to drop.
std::string pages_text(const std::vector<std::string>& pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) out += "--- 第 " + std::to_string(i + 1) + " 页 ---\n" + pages[i] + "\n";
    return out;
}

TEST(ArchivePageSpans, RecognisedTextSplitsIntoPhysicalPages) {
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t count;
        bool truncated;
        std::string error;
    };
    // Each text passes the checks before the one it is meant for: the gap has two distinct markers
    // for two pages, so the count fits and the missing page 2 is what gets reported.
    const std::vector<Case> cases = {
        {"no pages", "--- 第 1 页 ---\nx", 0, false, "读不到物理页数。"},
        {"truncated", "--- 第 1 页 ---\nx", 1, true, "识别稿被截断，不能当成逐页正文。"},
        {"no markers", "正文", 1, false, "识别稿没有逐页标记。"},
        {"text before the first marker", "前言\n--- 第 1 页 ---\nx", 1, false, "识别稿含无页码片段，不能当成逐页正文。"},
        {"a gap", "--- 第 1 页 ---\na\n--- 第 3 页 ---\nb", 2, false, "缺少第 2 页，页码不连续。"},
        {"a repeated marker", "--- 第 1 页 ---\na\n--- 第 2 页 ---\nb\n--- 第 2 页 ---\nc", 2, false,
         "第 2 页的标记重复。"},
        {"more pages than the file", "--- 第 1 页 ---\na\n--- 第 2 页 ---\nb", 1, false, "页码标记与物理页数不一致。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_recognized_pages(c.text, c.count, c.truncated).error(), c.error);
    }
    // Blank lines may precede the first marker, page 1 is empty but still counts, and a carriage
    // return before a line break goes while other spaces in a line stay.
    auto pages = split_recognized_pages("\n  \r\n--- 第 1 页 ---\r\n--- 第 2 页 ---\n第一行\r\n  第二行 \n", 2, false);
    ASSERT_TRUE(pages) << pages.error();
    EXPECT_EQ(*pages, (std::vector<std::string>{"", "第一行\n  第二行 "}));
}

TEST(ArchivePageSpans, ExcerptsOfPageRanges) {
    const std::string text = pages_text({"甲", "乙", "丙"});
    EXPECT_EQ(page_range_excerpt(text, 3, 2, 3, false), "--- 第 2 页 ---\n乙\n--- 第 3 页 ---\n丙");
    const std::string unread = "这部分未读：没有可信的逐页识别稿，未用整份正文代替。";
    // A start of zero, a reversed range and an end past page 3.
    for (auto [s, e] : {std::pair{0u, 1u}, std::pair{3u, 2u}, std::pair{1u, 4u}}) {
        EXPECT_EQ(page_range_excerpt(text, 3, s, e, false), unread) << s << "-" << e;
    }
    EXPECT_EQ(page_range_excerpt("无标记", 1, 1, 1, false), unread);
    // The first page with its marker passes the limit on its own, so the second is not added and
    // no y appears.
    const std::string big = pages_text({std::string(12'000, 'x'), "y"});
    const std::string cut = page_range_excerpt(big, 2, 1, 2, false);
    EXPECT_TRUE(cut.ends_with("\n（摘录已到本段上限）"));
    EXPECT_EQ(cut.find('y'), std::string::npos);
}

TEST(ArchivePageSpans, AMaterialReadWhole) {
    const std::string unread = "这部分未读：没有可信的逐页识别稿，未用整份正文代替。";
    const std::string cut = "\n（摘录已到本段上限）";
    std::string limit;
    // This makes 36,000 bytes but 12,000 characters, which is why the text is expected back uncut.
    for (int i = 0; i < 12'000; ++i) limit += "判";
    const std::string paged = pages_text({"甲", "乙"});
    const struct {
        const char* name;
        std::string text;
        std::uint32_t pages;
        bool truncated;
        std::string expected;
    } cases[] = {
        {"empty", "", 0, false, ""},
        {"exactly at the limit", limit, 0, false, limit},
        {"one over the limit", limit + "尾", 0, false, limit + cut},
        {"cut short, whatever it holds", "正文", 0, true, unread},
        {"cut short with pages", paged, 2, true, unread},
        {"page by page", paged, 2, false, "--- 第 1 页 ---\n甲\n--- 第 2 页 ---\n乙"},
        {"markers that miss a page", paged, 3, false, unread},
        {"markers without a page count", paged, 0, false, paged},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_material_text(c.text, c.pages, c.truncated), c.expected) << c.name;
}

TEST(ArchivePageSpans, SpansSuggestedFromPageHeadings) {
    using S = PageSpanSuggestion;
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::vector<S> spans;
    };
    // The first span starts at page 1 even where its heading comes later: on page 2 in the second
    // case, and in the six-line case, where 起诉状 stands on line seven and goes unseen.
    const std::vector<Case> cases = {
        {"a complaint, then an evidence list",
         {"民事起诉状\n原告：张三", "续", "续", "证据目录", "一", "二"},
         {{"起诉状", 1, 3}, {"证据目录", 4, 6}}},
        {"citations are not headings; a short heading is",
         {"封面", "附件：证据目录\n第一组证据材料", "本案全部相关证据材料"},
         {{"证据材料", 1, 3}}},
        {"the same heading twice is one span", {"证据材料", "证据材料", "起诉状"}, {{"证据材料", 1, 2}, {"起诉状", 3, 3}}},
        {"no heading at all", {"一", "二"}, {{"", 1, 2}}},
        {"only the first six lines count", {"1\n2\n3\n4\n5\n6\n起诉状", "证据目录"}, {{"证据目录", 1, 2}}},
        {"no pages", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suggest_page_spans(c.pages), c.spans);
    }
    EXPECT_TRUE(source_page_suggestions(2, std::nullopt, false).empty());
    EXPECT_TRUE(source_page_suggestions(0, pages_text({"起诉状"}), false).empty());
    // One page of text against a count of two does not split, so there is no suggestion, not even
    // an unnamed span.
    EXPECT_TRUE(source_page_suggestions(2, pages_text({"起诉状"}), false).empty());
    EXPECT_EQ(source_page_suggestions(1, pages_text({"起诉状"}), false), (std::vector<S>{{"起诉状", 1, 1}}));
    EXPECT_EQ(core::to_json_text(page_span_suggestions_json({{"起诉状", 1, 3}})),
              R"([{"label":"起诉状","start":1,"end":3}])");
}

}  // namespace
}  // namespace qm::archive
