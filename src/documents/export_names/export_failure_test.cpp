/*
 * Runs an error through the helper template for every member and compares the whole text, then
 * checks that a success passes through.
 */
#include "documents/export_names/export_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::export_names {
namespace {

TEST(ExportFailureTexts, EachMemberKeepsItsSeparator) {
    struct Case {
        ExportFailureMember member;
        uint32_t first, last;
        std::string text;
    };
    // The error text holds a line break, so a change that trimmed the library's text or cut it to
    // one line would fail here. The last two rows cover a range of pages and a single page.
    const std::vector<Case> cases = {
        {ExportFailureMember::workbook_call, 0, 0, "visual_export_xlsx_failed: 坏\n第二行"},
        {ExportFailureMember::workbook_save, 0, 0, "visual_export_xlsx_failed: 坏\n第二行"},
        {ExportFailureMember::unlocked_pdf_copy, 0, 0, "导出无密码副本失败:坏\n第二行"},
        {ExportFailureMember::image_pdf, 0, 0, "保存图片 PDF 失败:坏\n第二行"},
        {ExportFailureMember::pdf_page_segment, 3, 5, "导出 PDF 第 3-5 页失败：坏\n第二行"},
        {ExportFailureMember::pdf_page_segment, 7, 7, "导出 PDF 第 7-7 页失败：坏\n第二行"},
    };
    for (const Case& c : cases) {
        const auto r = export_failure_text<std::string>(std::unexpected(std::string("坏\n第二行")), c.member, c.first, c.last);
        EXPECT_EQ(r.error(), c.text);
    }
    // On success the member is not consulted.
    EXPECT_EQ(*export_failure_text<std::string>(std::string("bytes"), ExportFailureMember::image_pdf), "bytes");
}

}  // namespace
}  // namespace qm::export_names
