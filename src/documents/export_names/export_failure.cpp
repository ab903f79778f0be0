/*
 * Chooses a fixed prefix by member and appends the library's text; the page numbers are read only
 * for a PDF page segment, so the other members ignore them.
 */
#include "documents/export_names/export_failure.h"

namespace qm::export_names {

std::string export_failure_message(ExportFailureMember member, std::string_view library_error, uint32_t first_page,
                                   uint32_t last_page) {
    switch (member) {
        case ExportFailureMember::workbook_call:
        case ExportFailureMember::workbook_save: return "visual_export_xlsx_failed: " + std::string(library_error);
        case ExportFailureMember::unlocked_pdf_copy: return "导出无密码副本失败:" + std::string(library_error);
        case ExportFailureMember::image_pdf: return "保存图片 PDF 失败:" + std::string(library_error);
        case ExportFailureMember::pdf_page_segment:
            // Both numbers are printed even when equal: pages 7 to 7 give "7-7".
            return "导出 PDF 第 " + std::to_string(first_page) + "-" + std::to_string(last_page) + " 页失败：" +
                   std::string(library_error);
    }
    // Reached only for a value outside the enumerators.
    return std::string(library_error);
}

}  // namespace qm::export_names
