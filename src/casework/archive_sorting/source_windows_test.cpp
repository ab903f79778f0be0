/*
 * Checks how cut_source_windows cuts one source's text into windows, under a limit per window, a
 * limit of windows per source and a character budget. The budget is passed by reference and
 * lowered by what is taken, and pages that do not fit are reported as unsent. The paged cases give
 * only block sizes; cut_pages() builds pages of exactly those sizes and gathers the outcome in a
 * Cut to compare.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {
namespace {

std::string chars_of(std::size_t n) { return std::string(n, 'x'); }

// A page whose block ("--- 第 N 页 ---\n" + text + "\n") has exactly `block` characters.
std::string page_for_block(std::uint32_t page, std::size_t block) {
    // Counted in scalars, not bytes: the header of page 1 has 13, and the 2 are the line breaks,
    // so a block of 20 gets 5 letters. The subtraction is unsigned, so `block` must be at least
    // the header plus 2.
    const std::size_t header = core::count_scalars(fmt::format("--- 第 {} 页 ---", page));
    return chars_of(block - header - 2);
}

struct Cut {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
    std::vector<std::uint32_t> unsent;
    std::size_t budget_left = 0;
};

Cut cut_pages(const std::vector<std::size_t>& blocks, std::size_t budget) {
    SourceText text;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        text.pages.push_back(page_for_block(static_cast<std::uint32_t>(i + 1), blocks[i]));
    }
    text.physical_pages = static_cast<std::uint32_t>(blocks.size());
    text.pdf = true;
    std::vector<std::uint32_t> unsent;
    const archive::PreparedSource s = cut_source_windows("a.pdf", text, budget, unsent);
    Cut out;
    for (const archive::SourceWindow& w : s.windows) {
        out.windows.emplace_back(w.first_page, w.last_page);
        EXPECT_LE(core::count_scalars(w.text), kWindowChars);
        EXPECT_TRUE(w.text.ends_with('\n'));
    }
    out.unsent = std::move(unsent);
    out.budget_left = budget;
    return out;
}

TEST(SourceWindows, PagedSourcesKeepToTheWindowAndRunBudgets) {
    struct Case {
        std::string name;
        std::vector<std::size_t> blocks;
        std::size_t budget;
        Cut expected;
    };
    const std::vector<std::size_t> nine(9, 24'000);
    // Blocks are added while the window stays within 24,000. After a page that fits no window
    // nothing more is sent, so a small page 3 stays unsent too. A window is dropped whole: with a
    // budget of 24,100, pages 1 and 2 take 200, the next 24,000 no longer fit and 23,900 remain.
    const Case cases[] = {
        {"two pages exactly filling a window", {12'000, 12'000, 20}, kRunCharBudget, {{{1, 2}, {3, 3}}, {}, kRunCharBudget - 24'020}},
        {"one character more closes it before the page", {12'000, 12'001}, kRunCharBudget, {{{1, 1}, {2, 2}}, {}, kRunCharBudget - 24'001}},
        {"a page of exactly a window", {24'000, 20}, kRunCharBudget, {{{1, 1}, {2, 2}}, {}, kRunCharBudget - 24'020}},
        {"a page larger than a window stops the source", {20, 24'001, 20}, kRunCharBudget, {{{1, 1}}, {2, 3}, kRunCharBudget - 20}},
        {"eight windows per source", nine, kRunCharBudget, {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}, {9}, kRunCharBudget - 8 * 24'000}},
        {"a window beyond the budget is dropped", {100, 100, 24'000}, 24'100, {{{1, 2}}, {3}, 23'900}},
        {"exactly the budget", {100, 24'000}, 24'100, {{{1, 1}, {2, 2}}, {}, 0}},
        {"no budget", {100}, 0, {{}, {1}, 0}},
    };
    for (const Case& c : cases) {
        const Cut got = cut_pages(c.blocks, c.budget);
        EXPECT_EQ(got.windows, c.expected.windows) << c.name;
        EXPECT_EQ(got.unsent, c.expected.unsent) << c.name;
        EXPECT_EQ(got.budget_left, c.expected.budget_left) << c.name;
    }
}

TEST(SourceWindows, AWindowHoldsItsPagesAsNumberedBlocks) {
    SourceText text;
    text.pages = {"甲\n", "乙"};
    text.physical_pages = 2;
    std::size_t budget = kRunCharBudget;
    std::vector<std::uint32_t> unsent;
    const auto s = cut_source_windows("a.pdf", text, budget, unsent);
    ASSERT_EQ(s.windows.size(), 1u);
    // A page that already ends in a line break gets no second one, and page_texts holds the same
    // finished pages without headers. The headers are charged to the budget too, here 32
    // characters in all.
    EXPECT_EQ(s.windows[0].text, "--- 第 1 页 ---\n甲\n--- 第 2 页 ---\n乙\n");
    EXPECT_EQ(s.windows[0].page_texts, (std::vector<std::string>{"甲\n", "乙\n"}));
    EXPECT_EQ(budget, kRunCharBudget - core::count_scalars(s.windows[0].text));
}

TEST(SourceWindows, ATextWithoutPagesIsOneBoundedWindow) {
    struct Case {
        std::size_t chars, budget;
        std::size_t taken;  // 0: no window
        bool cut;
    };
    const Case cases[] = {
        {24'000, kRunCharBudget, 24'000, false}, {24'001, kRunCharBudget, 24'000, true}, {100, 50, 50, true},
        {100, 0, 0, false},                      {0, kRunCharBudget, 0, false},
    };
    for (const Case& c : cases) {
        SourceText text;
        text.text = chars_of(c.chars);
        std::size_t budget = c.budget;
        std::vector<std::uint32_t> unsent;
        const auto s = cut_source_windows("a.docx", text, budget, unsent);
        // Only characters taken from the text are charged; the closing line break and the notice
        // about the rest come on top. So 100 characters against a budget of 50 leave 0.
        EXPECT_EQ(budget, c.budget - c.taken) << c.chars << "/" << c.budget;
        if (c.taken == 0) {
            EXPECT_TRUE(s.windows.empty()) << c.chars << "/" << c.budget;
            continue;
        }
        ASSERT_EQ(s.windows.size(), 1u);
        const std::string expected =
            chars_of(c.taken) + (c.cut ? "\n（识别稿已按有界输入压缩，后续未送入）\n" : "\n");
        EXPECT_EQ(s.windows[0].text, expected) << c.chars << "/" << c.budget;
    }
}

}  // namespace
}  // namespace qm::archive_sorting
