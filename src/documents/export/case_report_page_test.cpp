/*
 * Renders report pages from short Markdown texts at a fixed time and looks for exact pieces of the
 * resulting HTML. The fixed time makes the printed dates predictable, so no test depends on the
 * clock. Many expected strings include line feeds and indentation, so a change of white space in
 * the renderer can fail a test. No figures are passed, and the export functions that write files
 * are not called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "documents/export/case_report_page.h"

namespace qm::exports {
namespace {

using namespace std::chrono;

// 2026-12-17 01:30 UTC.
const system_clock::time_point kMorning = sys_days{year{2026} / 12 / 17} + hours{1} + minutes{30};

// Counts matches that do not overlap, since each search starts behind the last match. The searched
// text must not be empty, or the position would never advance.
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(CaseReportPage, SectionsAnchorsAndContents) {
    // Covers both sides of the limit of two sections: one heading gets an anchor but no contents,
    // three get both. The last case shows that levels 1 and 3 are not counted.
    const struct {
        std::string markdown;
        std::size_t anchors;
        bool contents;
    } cases[] = {
        {"## 案情\n\n正文", 1, false},
        {"## 一\n\n甲\n\n## 二\n\n乙\n\n### 小节\n\n## 三\n", 3, true},
        {"", 0, false},
        {"# 总标题\n\n### 三级\n", 0, false},
    };
    for (const auto& c : cases) {
        const std::string page = render_case_report_html("报告", c.markdown, kMorning);
        // The prefix includes the id, so the heading of the contents, which has only a class, is
        // not counted.
        EXPECT_EQ(count(page, "<h2 id=\"sec-"), c.anchors) << c.markdown;
        EXPECT_EQ(page.find("<section class=\"toc\">") != std::string::npos, c.contents) << c.markdown;
    }
    const std::string three = render_case_report_html("报告", cases[1].markdown, kMorning);
    EXPECT_NE(three.find("<h2 id=\"sec-3\">三</h2>"), std::string::npos);
    // Matched as one string, which also fixes the order of the entries, the two-digit numbers and
    // the lack of anything between the links.
    EXPECT_NE(three.find("<section class=\"toc\">\n  <h2 class=\"toc-h\">目录</h2>\n  "
                         "<a class=\"toc-item\" href=\"#sec-1\"><span class=\"toc-num\">01</span>"
                         "<span class=\"toc-title\">一</span></a>"
                         "<a class=\"toc-item\" href=\"#sec-2\"><span class=\"toc-num\">02</span>"
                         "<span class=\"toc-title\">二</span></a>"
                         "<a class=\"toc-item\" href=\"#sec-3\"><span class=\"toc-num\">03</span>"
                         "<span class=\"toc-title\">三</span></a>\n</section>"),
              std::string::npos)
        << three;
    EXPECT_EQ(three.find("<h3 id="), std::string::npos);
}

TEST(CaseReportPage, ContentsTitlesLoseTheirTagsAndStayEscaped) {
    const std::string page =
        render_case_report_html("报告", "## **争议** 焦点\n\n甲\n\n## 费用 a&b\n\n乙", kMorning);
    // The bold tag survives in the body heading and is dropped only in the contents entry checked
    // next.
    EXPECT_NE(page.find("<h2 id=\"sec-1\"><strong>争议</strong> 焦点</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("<span class=\"toc-title\">争议 焦点</span>"), std::string::npos);
    // The heading's "&amp;" is already HTML: escaped again, the contents
    // would show "a&amp;b".
    EXPECT_NE(page.find("<span class=\"toc-title\">费用 a&amp;b</span>"), std::string::npos) << page;
    EXPECT_EQ(page.find("&amp;amp;"), std::string::npos);
}

TEST(CaseReportPage, TitleEscapedAndTimeAtUtcPlusEight) {
    const std::string page = render_case_report_html("甲<乙&丙", "## 一\n", kMorning);
    EXPECT_NE(page.find("<title>甲&lt;乙&amp;丙 · 案件分析报告</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1 class=\"cover-title\">甲&lt;乙&amp;丙</h1>"), std::string::npos);
    // The raw title must not appear anywhere on the page, not just in the two places checked
    // above.
    EXPECT_EQ(page.find("甲<乙"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"cover-foot\">报告生成于 2026-12-17 09:30</div>"), std::string::npos);
    EXPECT_NE(page.find("<span>报告由 QuillMark 自动生成 · 2026-12-17 09:30</span>"), std::string::npos);
    // 16:30 UTC is already the next day in Beijing.
    const std::string late = render_case_report_html("t", "", kMorning + hours{15});
    EXPECT_NE(late.find("报告生成于 2026-12-18 00:30"), std::string::npos);
}

TEST(CaseReportPage, EmptyReportKeepsTheFrame) {
    const std::string page = render_case_report_html("", "<!-- 草稿 -->\n", kMorning);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n"));
    EXPECT_TRUE(page.ends_with("  </footer>\n</body>\n</html>"));
    // The Markdown holds only an HTML comment, which must leave nothing in the article but its
    // indentation.
    EXPECT_NE(page.find("<article class=\"report-body\">\n    \n  </article>"), std::string::npos) << page;
    EXPECT_NE(page.find("<!-- 目录(可选) -->\n  \n\n"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"cover-meta\"></div>\n    \n    <div class=\"cover-foot\">"), std::string::npos);
    EXPECT_NE(page.find("<style>\n\n* {"), std::string::npos);
    EXPECT_NE(page.find("@page:first {\n  margin: 0;\n}"), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos) << "no web fonts";
}

}  // namespace
}  // namespace qm::exports
