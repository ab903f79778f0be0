/*
 * Runs whole texts through clean_ocr_markdown and compares the results, so each expectation covers
 * the interplay of the cleaning steps and not one helper alone. The cases sit on both sides of the
 * limits: runs of seven, eight and nine lines, lines of 120 and 121 characters, and codes with a
 * right and a wrong check character. Texts that need no cleaning must come back byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "case/ocr/text_cleanup.h"

namespace qm::ocr {
namespace {

// Each copy ends with a line feed, so text appended to the result starts on a line of its own.
std::string repeat_lines(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

TEST(CleanOcrMarkdown, EmptyAndUntouchedTexts) {
    EXPECT_EQ(clean_ocr_markdown(""), "");
    // The single blank line and the final line feed must survive every split and join.
    const std::string plain = "--- 第 1 页 ---\n\n民事起诉状\n原告：张三\n";
    EXPECT_EQ(clean_ocr_markdown(plain), plain);
}

TEST(CleanOcrMarkdown, RunsOfIdenticalLinesAreFolded) {
    const std::string line = "仅供本案诉讼使用";
    EXPECT_EQ(clean_ocr_markdown("正文\n" + repeat_lines(line, 9) + "结尾"),
              "正文\n" + line + "\n" + line + "\n[OCR 疑似重复输出:相同内容已折叠 9 行,建议核对原件]\n结尾");
    const std::string seven = "正文\n" + repeat_lines("第一项", 7) + "结尾";
    EXPECT_EQ(clean_ocr_markdown(seven), seven);
    const std::string long_line(121, 'x');
    const std::string long_run = repeat_lines(long_line, 9);
    EXPECT_EQ(clean_ocr_markdown(long_run), long_run);
    // 120 characters counted as characters, not bytes.
    std::string cjk;
    for (int i = 0; i < 120; ++i) cjk += "字";
    // Both limits are met exactly: the shortest run that folds, of the longest line that may.
    EXPECT_NE(clean_ocr_markdown(repeat_lines(cjk, 8)).find("已折叠 8 行"), std::string::npos);
}

TEST(CleanOcrMarkdown, WrittenOutEscapesBecomeCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"(甲方\n乙方)", "甲方\n乙方"},
        {R"(| 名称\n金额 | 1 |)", "| 名称 金额 | 1 |"},
        {R"(项目\t金额)", "项目 金额"},
        {R"(第一行\r)", "第一行"},
        {"行一\r\n行二\r\n", "行一\n行二\n"},
        {R"(路径 C:\data)", R"(路径 C:\data)"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_ocr_markdown(c.in), c.out) << c.in;
}

TEST(CleanOcrMarkdown, MisreadCreditCodesAreCorrectedOnlyWhenTheCheckPasses) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In order: corrected; already right; lower case, so not a candidate; wrong check character;
    // and 19 characters, one too many.
    const Case cases[] = {
        {"统一社会信用代码：91350100M0OO100Y43", "统一社会信用代码：91350100M000100Y43"},
        {"代码 91350100M000100Y43 已核", "代码 91350100M000100Y43 已核"},
        {"代码 91350100m0oo100y43", "代码 91350100m0oo100y43"},
        {"代码 91350100M0OO100Y44", "代码 91350100M0OO100Y44"},
        {"代码 91350100M0OO100Y430", "代码 91350100M0OO100Y430"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_ocr_markdown(c.in), c.out) << c.in;
}

TEST(CleanOcrMarkdown, PicturesCommentsTablesAndBlankRuns) {
    const std::string out = clean_ocr_markdown(
        "<!-- page 1 -->标题\n<figure><img src=\"a.png\"></figure>\n"
        "<table><tr><td>名称</td><td></td></tr><tr><td>张三</td><td></td></tr></table>\n"
        "前\n\n\n\n\n后");
    EXPECT_EQ(out.find("<!--"), std::string::npos);
    EXPECT_EQ(out.find("<img"), std::string::npos);
    EXPECT_EQ(out.find("<figure"), std::string::npos);
    EXPECT_EQ(out.find("<table"), std::string::npos);
    EXPECT_NE(out.find("| 名称 |"), std::string::npos) << out;
    // The input has four blank lines here, and two of them may stay.
    EXPECT_NE(out.find("前\n\n\n后"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n\n\n\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::ocr
