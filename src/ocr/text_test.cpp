/*
 * Checks the OCR text functions by exact output: markup cleaning, page joining, HTML table
 * conversion and quality flags. Tables of input and expected output drive the broad cases, while
 * strings built in code probe limits of length and nesting. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "ocr/ocr.h"

namespace qm::ocr {
namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(SanitizeOcrMarkdown, RewritesPicturesFormulasAndTags) {
    // Dollar signs stay around a plain number, so a price such as $100$ is not taken for a
    // formula. Tag names match in either case, but "seal" in a file name does not: SEAL.png gives
    // the plain picture mark. An image inside a comment vanishes with the comment.
    const Case cases[] = {
        {"普通文本 without markup", "普通文本 without markup"},
        {"<!-- a -->中<!-- b\nc -->文", "中文"},
        {"x <img src=\"seal_01.png\"/> y", "x [图:印章] y"},
        {"x <IMG SRC=\"SEAL.png\"> y", "x [图] y"},
        {"<img alt=\"a\">", "[图]"},
        {"![章](images/seal-2.jpg) ![](p1.png)", "[图:印章] [图]"},
        {"<!-- <img src=\"seal.png\"> -->", ""},
        {"$x^2$", "x^2"},
        {"$\\frac{1}{2}$", "1/2"},
        {"$90^{\\circ}$", "90°"},
        {"$a \\times b$", "a × b"},
        {"$x^{ 2 }$", "x^2"},
        {"价格 $100$ 元", "价格 $100$ 元"},
        {"\\textbf{\\underline{A}}", "A"},
        {"\\begin{cases} a \\end{cases}", " a "},
        {"\\begin{Matrix}", "\\begin{Matrix}"},
        {"a<br>b<BR/>c", "a\nb\nc"},
        {"<div class=\"x\">词</div><span>语</span>", "词语"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_ocr_markdown(c.in), c.out) << c.in;
}

TEST(SanitizeOcrMarkdown, LongFormulasAndDeepNestingStayBounded) {
    // The body is 202 characters, 201 letters and a caret. It must come back whole, dollar signs
    // included, although the caret in the short $x^2$ is enough to have them removed.
    const std::string long_formula = "$" + std::string(201, 'x') + "^$";
    EXPECT_EQ(sanitize_ocr_markdown(long_formula), long_formula);
    // Five nested commands: four passes undo four of them.
    EXPECT_EQ(clean_ocr_latex("\\text{\\text{\\text{\\text{\\text{A}}}}}"), "\\text{A}");
}

TEST(JoinPageTexts, MarksEveryPageFromTheSecondOn) {
    EXPECT_EQ(join_page_texts({}), "");
    EXPECT_EQ(join_page_texts({"只有一页"}), "只有一页");
    EXPECT_EQ(join_page_texts({"A", "B"}), "--- 第 1 页 ---\n\nA\n\n--- 第 2 页 ---\n\nB");
    // An empty page keeps its marker, so the third page is still numbered 3.
    EXPECT_EQ(join_page_texts({"A", "", "C"}), "--- 第 1 页 ---\n\nA\n\n--- 第 2 页 ---\n\n\n\n--- 第 3 页 ---\n\nC");
}

TEST(CompactHtmlTables, ConvertsAndDropsEmptyCells) {
    struct T {
        const char* in;
        const char* out;
        bool changed;
    };
    // `changed` reports dropped cells, not conversion: a full table is rewritten to pipes and
    // still gives false. A blank cell survives where its column has text in another row, as beside
    // "c". A pipe inside a cell becomes the full-width form, since a plain one would split the
    // cell.
    const T cases[] = {
        {"前文<table><tr><th>姓名</th><th></th></tr><tr><td>张三</td><td>&nbsp;</td></tr></table>后文",
         "前文\n| 姓名 |\n| --- |\n| 张三 |\n后文", true},
        {"前<table><tr><td> </td></tr><tr><td></td></tr></table>后", "前后", true},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>",
         "| a | b |\n| --- | --- |\n| c | d |\n", false},
        {"<table><tr><td>a|b</td><td>A &amp; B</td><td>&AMP;</td><td>AT&T</td></tr></table>",
         "| a｜b | A & B | & | AT&T |\n| --- | --- | --- | --- |\n", false},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "| a | b |\n| --- | --- |\n| c |  |\n",
         false},
        {"<table><tr><td/><td>x</td><td /></tr></table>", "| x |\n| --- |\n", true},
        {"没有表格 <tablex>", "没有表格 <tablex>", false},
        {"<table><tr><td>未闭合", "<table><tr><td>未闭合", false},
    };
    for (const auto& c : cases) {
        auto r = compact_html_tables(c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.changed, c.changed) << c.in;
    }
    EXPECT_EQ(compact_html_tables("<table><tr><td>x</td></tr></table>", 9).text, "<table><tr><td>x</td></tr></table>");
}

TEST(CompactHtmlTables, NestedTablesFlattenIntoTheOuterCell) {
    auto r = compact_html_tables("<table><tr><td><table><tr><td>内</td><td>层</td></tr></table></td></tr></table>");
    // The inner table is converted first; its pipes then turn full-width and its line breaks
    // become spaces, which leaves the outer table with one column.
    EXPECT_EQ(r.text, "| ｜ 内 ｜ 层 ｜ ｜ --- ｜ --- ｜ |\n| --- |\n");
    EXPECT_FALSE(r.changed);

    auto nest = [](int levels) {
        std::string s = "x";
        for (int i = 0; i < levels; ++i) s = "<table><tr><td>" + s + "</td></tr></table>";
        return s;
    };
    // Nine levels convert all the way down: no tag survives. Ten leave the
    // innermost unconverted, and its tags go with the cell text.
    EXPECT_EQ(compact_html_tables(nest(9)).text.find('<'), std::string::npos);
    EXPECT_EQ(compact_html_tables(nest(10)).text.find('<'), std::string::npos);
}

TEST(AssessOcrTextQuality, FlagsSparseEmptyAndThinPages) {
    auto empty = assess_ocr_text_quality("");
    EXPECT_EQ(empty.flags, "sparse_page|empty_page");
    EXPECT_EQ(empty.score, 200);
    EXPECT_TRUE(empty.flagged);

    const std::string page800(800, 'a');
    // Pages of 800, 10 and 800 characters: the short middle page is flagged without making the
    // whole text sparse.
    const std::string thin = "--- 第 1 页 ---\n" + page800 + "\n--- 第 2 页 ---\n" + std::string(10, 'b') +
                             "\n--- 第 3 页 ---\n" + page800;
    EXPECT_EQ(assess_ocr_text_quality(thin).flags, "thin_page");

    const std::string with_empty = "--- 第 1 页 ---\n\n--- 第 2 页 ---\n" + std::string(900, 'c');
    EXPECT_EQ(assess_ocr_text_quality(with_empty).flags, "empty_page");

    auto good = assess_ocr_text_quality(std::string(1000, 'z'));
    EXPECT_EQ(good.flags, "none");
    EXPECT_FALSE(good.flagged);
    // Integer arithmetic: 6554000 / 65536 truncates to 100, so the expected score is 1100.
    EXPECT_EQ(good.score, 1000 + 1000 * 6554 / 65536);
}

TEST(AssessOcrTextQuality, MisalignedTablesAndGarbledText) {
    // The header has three cells and the last two rows have one each. Only the presence of the
    // flag is checked, so other flags may accompany it.
    std::string rows = "| a | b | c |\n|---|---|---|\n| a | b | c |\n| a |\n| a |\n";
    rows += std::string(200, 'x');
    EXPECT_NE(assess_ocr_text_quality(rows).flags.find("table_misaligned"), std::string::npos);
    std::string garbled = std::string(100, 'a');
    // Each round adds one U+FFFD, three bytes in UTF-8, giving 10 replacement characters after 100
    // letters.
    for (int i = 0; i < 10; ++i) garbled += "\xEF\xBF\xBD";
    EXPECT_NE(assess_ocr_text_quality(garbled).flags.find("garbled"), std::string::npos);
}

}  // namespace
}  // namespace qm::ocr
