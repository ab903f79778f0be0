/*
 * Reads an .xls workbook through FreeXL into one text, with a heading and a table for each sheet.
 * All sheets share a single cell budget, and the reading ends early once a row no longer fits into
 * it. A sheet that cannot be read leaves a note in the text and the rest are still tried, but the
 * result is then marked incomplete. FreeXL keeps an active sheet inside the handle, so a sheet
 * must be selected before its dimensions and cells are asked for.
 */
#include <freexl.h>

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/extraction/office_package.h"
#include "case/extraction/spreadsheet_layout.h"
#include "documents/sheets/cell_text.h"

namespace qm::extraction {
namespace fs = std::filesystem;

std::expected<SpreadsheetTextOutcome, std::string> read_xls_workbook_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("文件不存在: " + path.string());
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("读元信息失败: " + ec.message());
    // Checked before FreeXL opens the file, so an oversized workbook is never parsed.
    if (size > kMaxOfficeFileBytes)
        return std::unexpected(fmt::format(".xls 过大({} MB),超过 50 MB 上限", mib_one_decimal(size)));
    const void* handle = nullptr;
    if (const int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK) {
        // A failed open can still leave a handle behind, which has to be released too.
        if (handle) freexl_close(handle);
        return std::unexpected(fmt::format("打开 .xls 失败: freexl 错误 {}", rc));
    }
    // Created only after a successful open, so every return from here on closes the handle exactly
    // once. Strings that FreeXL returns belong to the handle, which is why names and cell texts
    // are copied.
    struct Closer {
        const void* h;
        ~Closer() { freexl_close(h); }
    } closer{handle};
    unsigned int sheets = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0)
        return std::unexpected(std::string(".xls 里没有任何工作表"));

    SpreadsheetTextOutcome out;
    bool failed = false, any_rows = false;
    std::uint64_t used = 0;
    for (unsigned short s = 0; s < sheets; ++s) {
        const char* raw_name = nullptr;
        // Fallback name, counted from 1, for a sheet whose own name cannot be read.
        std::string name = fmt::format("Sheet{}", s + 1);
        if (freexl_get_worksheet_name(handle, s, &raw_name) == FREEXL_OK && raw_name) name = raw_name;
        unsigned int rows = 0;
        unsigned short cols = 0;
        // The order matters, since the dimensions are those of the sheet just selected. rc ends up
        // with the code of whichever call failed and goes into the note.
        if (int rc = freexl_select_active_worksheet(handle, s); rc != FREEXL_OK ||
                                                                 (rc = freexl_worksheet_dimensions(handle, &rows, &cols)) != FREEXL_OK) {
            write_sheet_heading(out.text, name);
            out.text += fmt::format("（读取失败：freexl 错误 {}）\n\n", rc);
            failed = true;
            continue;
        }
        // The sheet is collected in full before anything is written, because only then is it known
        // whether it gets a table or the empty mark.
        std::vector<std::vector<std::string>> table;
        bool has_text = false;
        for (unsigned int r = 0; r < rows; ++r) {
            std::vector<std::string> row;
            row.reserve(cols);
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue value;
                // A cell that cannot be read, or has a type not listed below, keeps its default
                // state and is still pushed, so later cells stay in their columns.
                sheets::SpreadsheetCell cell;
                using Kind = sheets::SpreadsheetCell::Kind;
                if (freexl_get_cell_value(handle, r, c, &value) == FREEXL_OK) {
                    switch (value.type) {
                        case FREEXL_CELL_INT:
                            cell.kind = Kind::Int;
                            cell.int_value = value.value.int_value;
                            break;
                        case FREEXL_CELL_DOUBLE:
                            cell.kind = Kind::Float;
                            cell.float_value = value.value.double_value;
                            break;
                        case FREEXL_CELL_TEXT:
                        case FREEXL_CELL_SST_TEXT:
                            cell.kind = Kind::Text;
                            // Assigning a null char pointer to a std::string is undefined, hence
                            // the empty fallback.
                            cell.text = value.value.text_value ? value.value.text_value : "";
                            break;
                        case FREEXL_CELL_DATE:
                        case FREEXL_CELL_DATETIME:
                        case FREEXL_CELL_TIME:
                            // FreeXL delivers dates and times as formatted text, so there is no
                            // serial number to convert here.
                            cell.kind = Kind::IsoDateTime;
                            cell.text = value.value.text_value ? value.value.text_value : "";
                            break;
                        default: break;
                    }
                }
                row.push_back(sheets::spreadsheet_extract_cell_text(cell));
                has_text = has_text || !row.back().empty();
            }
            table.push_back(std::move(row));
        }
        write_sheet_heading(out.text, name);
        // A sheet with dimensions but only blank cells uses none of the budget and does not count
        // towards any_rows.
        if (!has_text) {
            out.text += "（空表）\n\n";
            continue;
        }
        any_rows = true;
        const std::size_t width = cols;
        bool truncated = false;
        for (std::size_t r = 0; r < table.size(); ++r) {
            // used never exceeds the budget, so this unsigned subtraction cannot wrap. Blank cells
            // count as well, since a row costs the full sheet width. With 4 cells left and a width
            // of 10, the row is cut to 4 cells and reading stops; with exactly 10 left, it is
            // written whole and only a further row triggers the stop.
            const std::uint64_t left = kSpreadsheetCellBudget - used;
            if (left < width) {
                if (left > 0) {
                    table[r].resize(static_cast<std::size_t>(left));
                    write_table_row(out.text, table[r], static_cast<std::size_t>(left), r == 0);
                    used += left;
                }
                truncated = true;
                break;
            }
            write_table_row(out.text, table[r], width, r == 0);
            used += width;
        }
        if (truncated) {
            out.text += fmt::format("〔只读到前 {} 个单元格〕\n\n", used);
            // An earlier failed sheet outranks truncation. Sheets after this point are not visited
            // at all.
            out.completeness = failed ? SpreadsheetCompleteness::incomplete : SpreadsheetCompleteness::truncated;
            out.cells_read = used;
            return out;
        }
        // The blank line ends the Markdown table, so the next heading is not taken as part of it.
        out.text += "\n";
    }
    // A workbook in which no sheet has any text also counts as incomplete, even when every call
    // succeeded.
    out.completeness =
        failed || !any_rows ? SpreadsheetCompleteness::incomplete : SpreadsheetCompleteness::complete;
    return out;
}

}  // namespace qm::extraction
