// The failure texts of exports whose document is saved by an outside
// library (the XLSX writer, the PDF library): a fixed piece naming the
// export or its step, then the library's own error text, unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::export_names {

enum class ExportFailureMember {
    workbook_call,       // "visual_export_xlsx_failed: {}"
    workbook_save,       // "visual_export_xlsx_failed: {}"
    unlocked_pdf_copy,   // "导出无密码副本失败:{}"
    image_pdf,           // "保存图片 PDF 失败:{}"
    pdf_page_segment,    // "导出 PDF 第 {}-{} 页失败：{}" (pages counted from 1)
};

std::string export_failure_message(ExportFailureMember member, std::string_view library_error,
                                   uint32_t first_page = 0, uint32_t last_page = 0);

// The call's value unchanged, or its failure text.
template <class T>
std::expected<T, std::string> export_failure_text(std::expected<T, std::string> outcome, ExportFailureMember member,
                                                  uint32_t first_page = 0, uint32_t last_page = 0) {
    if (outcome) return outcome;
    return std::unexpected(export_failure_message(member, outcome.error(), first_page, last_page));
}

}  // namespace qm::export_names
