/*
 * Turns an xlsx file into a preview of the creditor rows that could be added to the table. The
 * parser loads one sheet, looks for the header row, maps header texts to table columns, and then
 * walks the rows below, dropping totals, nameless rows and duplicates and converting the remaining
 * cells by kind of column. Cells it cannot convert are listed rather than failing the import,
 * while limits and an ambiguous header refuse the file. The precheck runs the same parser without
 * existing rows and then puts the result through the validation of new rows.
 */
#include "projects/bankruptcy/creditors/workbook_import.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "documents/sheets/xlsx_reader.h"

namespace qm::bankruptcy::creditors {

namespace {

using sheets::SpreadsheetCell;

// The name the export gives its full sheet, so an exported workbook is read from there.
constexpr std::string_view kMainSheet = "总表";
// The shorter header on the export's review sheet; it is taken for kDelayColumn.
constexpr std::string_view kDelayAlias = "审核确认迟延履行金";
constexpr std::string_view kDelayColumn = "审核确认迟延履行金（劣后债权）";
// The message for a missing header names this number and has to change with it.
constexpr std::uint64_t kHeaderSearchRows = 5;
// With the first sheet row, at most 2,000 rows follow it.
constexpr std::uint64_t kLastContentRow = 2'001;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Row validation refuses these columns, so a row that carried them could not pass the precheck.
bool not_imported(std::string_view column) {
    return column == kInitialReviewerColumn || column == kReviewerColumn || column == kBoardIdColumn;
}

// Compares the whole text, so a name that merely contains 合计 is kept.
bool is_total_label(std::string_view text) { return text == "合计" || text == "总计" || text == "小计"; }

// Text made of blanks counts as nothing, but an error value counts as content.
bool has_content(const SpreadsheetCell& cell) {
    if (cell.kind == SpreadsheetCell::Kind::Empty) return false;
    if (cell.kind == SpreadsheetCell::Kind::Text) return !core::is_blank(cell.text);
    return true;
}

// The chosen sheet's cells up to the last row an import may use, and the
// last row (zero-based) that has content anywhere in the sheet.
struct SheetCells {
    std::map<std::pair<std::uint64_t, std::uint64_t>, SpreadsheetCell> cells;
    std::optional<std::uint64_t> last_content_row;
    std::uint64_t last_col = 0;
    bool any = false;

    // Null when the reader reported no cell there. The pointer leads into `cells` and holds as
    // long as that entry stays.
    const SpreadsheetCell* at(std::uint64_t row, std::uint64_t col) const {
        const auto it = cells.find({row, col});
        return it == cells.end() ? nullptr : &it->second;
    }
    std::string text(std::uint64_t row, std::uint64_t col) const { return sheets::spreadsheet_cell_text(at(row, col)); }
};

using Key = std::pair<std::string, std::string>;

}  // namespace

// Gives the text by which a table row is matched with a workbook row. A serial stored as 3.0 and
// one stored as " 3 " both yield "3"; an absent, null or people cell yields an empty text.
std::string existing_key_text(const CellMap& cells, std::string_view column) {
    const auto it = cells.find(std::string(column));
    if (it == cells.end()) return {};
    if (const auto* text = std::get_if<std::string>(&it->second))
        return std::string(core::trim_unicode_whitespace(*text));
    if (const auto* number = std::get_if<double>(&it->second)) return sheets::shortest_decimal_text(*number);
    return {};
}

std::expected<CreditorsImportPreview, std::string> parse_creditors_workbook(std::string_view bytes,
                                                                           const std::vector<CellMap>& existing) {
    if (bytes.size() > kMaxCreditorsWorkbookBytes) return fail("Excel 文件超过 20MB 上限");
    auto workbook = sheets::XlsxWorkbook::open(bytes);
    if (!workbook) return fail("无法读取 Excel 文件，请选择有效的 xlsx 文件");
    const auto& names = workbook->sheet_names();
    if (names.empty()) return fail("Excel 文件没有工作表");
    const auto main = std::find(names.begin(), names.end(), kMainSheet);
    // Without a sheet named 总表 the first one is used.
    const std::size_t sheet = main == names.end() ? 0 : static_cast<std::size_t>(main - names.begin());

    SheetCells sheet_cells;
    const auto read = workbook->read_sheet(sheet, [&](std::uint64_t row, std::uint64_t col, const SpreadsheetCell& c) {
        sheet_cells.any = true;
        sheet_cells.last_col = std::max(sheet_cells.last_col, col);
        // Counted for the whole sheet, while cells are kept only up to the limit. A sheet that is
        // too long is thus noticed without holding all its cells.
        if (has_content(c))
            sheet_cells.last_content_row = std::max(sheet_cells.last_content_row.value_or(0), row);
        if (row < kLastContentRow) sheet_cells.cells[{row, col}] = c;
        return true;
    });
    if (!read) return fail("无法读取 Excel 工作表");

    std::optional<std::uint64_t> header;
    // The first row with a cell reading 债权人名称 wins. An empty sheet does not enter the loop and
    // ends with the message below.
    for (std::uint64_t row = 0; row < kHeaderSearchRows && !header && sheet_cells.any; ++row) {
        for (std::uint64_t col = 0; col <= sheet_cells.last_col; ++col) {
            if (core::trim_unicode_whitespace(sheet_cells.text(row, col)) == kNameColumn) {
                header = row;
                break;
            }
        }
    }
    if (!header) return fail("没找到表头行：前 5 行里要有「债权人名称」一列");
    const std::uint64_t last_row = *sheet_cells.last_content_row;  // the header row has content
    // Rows count from zero: last row 2,000 passes and 2,001 is refused. Rows above the header use
    // up part of the allowance.
    if (last_row + 1 > kLastContentRow) return fail("Excel 工作表超过 2,000 个数据行，请分批导入");
    if (existing.size() > kMaxCreditorRows) return fail("现有债权人总表已超过 2,000 行上限");

    CreditorsImportPreview out;
    std::map<std::string, std::uint64_t> mapped;  // column name → sheet column
    for (std::uint64_t col = 0; col <= sheet_cells.last_col; ++col) {
        std::string text(core::trim_unicode_whitespace(sheet_cells.text(*header, col)));
        if (text.empty()) continue;
        // Replaced before the duplicate check, so a sheet with both spellings of this header is
        // refused instead of one column silently winning.
        if (text == kDelayAlias) text = kDelayColumn;
        if (is_creditor_column(text) && !not_imported(text)) {
            // With two columns of the same name it would be unclear which one to import.
            if (!mapped.emplace(text, col).second) return fail("Excel 表头存在重复业务列，请检查表头");
        } else if (std::find(out.ignored_columns.begin(), out.ignored_columns.end(), text) ==
                   out.ignored_columns.end()) {
            // An unknown header that occurs twice is listed once, at its first position.
            out.ignored_columns.push_back(std::move(text));
        }
    }

    std::set<Key> keys;
    // Seeds the set with the table's rows; the loop below adds those of the workbook, so one
    // lookup finds duplicates of either origin.
    for (const CellMap& row : existing)
        keys.emplace(existing_key_text(row, kSerialColumn), existing_key_text(row, kNameColumn));

    const auto column_text = [&](std::uint64_t row, std::string_view column) -> std::string {
        const auto it = mapped.find(std::string(column));
        return it == mapped.end() ? std::string() : sheet_cells.text(row, it->second);
    };
    for (std::uint64_t row = *header + 1; row <= last_row; ++row) {
        // The row number as Excel shows it, counted from one.
        const std::uint64_t number = row + 1;
        const std::string name(core::trim_unicode_whitespace(column_text(row, kNameColumn)));
        const std::string serial(core::trim_unicode_whitespace(column_text(row, kSerialColumn)));
        // The insertion comes last because it also records the key: nameless and total rows must
        // not get that far. A second row with serial 3 and name 甲公司 is skipped, but 甲公司 under
        // serial 4 is kept. Without a 序号 column the serial is empty and the name alone decides.
        if (name.empty() || is_total_label(name) || is_total_label(serial) || !keys.emplace(serial, name).second) {
            out.skipped_rows.push_back(number);
            continue;
        }
        CellMap cells;
        // Going through the table's columns, not the sheet's, lists the blank cells of a row in
        // table order.
        for (const std::string_view column : creditor_columns()) {
            if (not_imported(column)) continue;
            const auto it = mapped.find(std::string(column));
            if (it == mapped.end()) continue;
            const SpreadsheetCell* cell = sheet_cells.at(row, it->second);
            // A cell without content is simply absent from the row and is not reported as blanked.
            if (cell == nullptr || !has_content(*cell)) continue;
            const std::string text = sheets::spreadsheet_cell_text(cell);
            const bool error_value = cell->kind == SpreadsheetCell::Kind::Error;
            if (is_amount_column(column)) {
                // An error value is treated like an unreadable amount. Its message is empty
                // because only the failure is looked at.
                auto value = error_value ? std::expected<CellValue, std::string>(std::unexpected(std::string()))
                                         : amount_cell_value(text);
                if (!value) {
                    out.blank_cells.push_back({number, std::string(column)});
                } else if (!std::holds_alternative<std::monostate>(*value)) {
                    cells[std::string(column)] = std::move(*value);
                }
            } else if (const auto options = column_select_options(column)) {
                // Validation wants the exact option, so the blanks around a choice are dropped
                // here and the option's own spelling is stored. A text that matches no option is
                // reported and left out.
                const std::string_view trimmed = core::trim_unicode_whitespace(text);
                const auto option = std::find(options->begin(), options->end(), trimmed);
                if (option == options->end()) out.blank_cells.push_back({number, std::string(column)});
                else cells[std::string(column)] = std::string(*option);
            } else {
                // Stored as it stands, with surrounding blanks; trimming is done only for the key.
                cells[std::string(column)] = text;
            }
        }
        out.rows.push_back(std::move(cells));
    }
    // Checked after the skipping, so duplicates do not count. With 1,500 existing rows, 500 new
    // ones pass and 501 are refused.
    if (existing.size() + out.rows.size() > kMaxCreditorRows)
        return fail("现有行数加本次新增行数超过 2,000 行上限，请分批整理后导入");
    out.existing_count = existing.size();
    return out;
}

std::expected<void, std::string> precheck_creditors_workbook(std::string_view bytes, std::string_view command) {
    // No existing rows are given, so only duplicates within the workbook are skipped here.
    auto preview = parse_creditors_workbook(bytes, {});
    if (!preview) return std::unexpected(std::move(preview).error());
    // Unreadable amounts do not fail the precheck. They are counted into one log line, without
    // names or values.
    const auto amounts = std::count_if(preview->blank_cells.begin(), preview->blank_cells.end(),
                                       [](const BlankCell& b) { return is_amount_column(b.field); });
    if (amounts > 0)
        base::append_diagnostic_log_line("[bankruptcy] creditors_amount_parse_failed operation=" + std::string(command) +
                                         " count=" + std::to_string(amounts));
    for (const CellMap& row : preview->rows) {
        // Catches what the parser lets through, such as a text that is too long. The first refusal
        // is returned, and the normalised cells are not used.
        auto valid = validate_creditor_cells(row, true);
        if (!valid) return std::unexpected(std::move(valid).error());
    }
    return {};
}

Json creditors_import_preview_json(const CreditorsImportPreview& preview) {
    // Starting from an array makes an empty list come out as [] and not as null.
    Json rows = Json::array();
    for (const CellMap& row : preview.rows) rows.push_back(cell_map_json(row));
    Json blanks = Json::array();
    for (const BlankCell& b : preview.blank_cells) blanks.push_back(Json{{"row", b.row}, {"field", b.field}});
    Json out = Json::object();
    out["rows"] = std::move(rows);
    out["skippedRows"] = preview.skipped_rows;
    out["blankCells"] = std::move(blanks);
    out["ignoredColumns"] = preview.ignored_columns;
    out["existingCount"] = preview.existing_count;
    return out;
}

}  // namespace qm::bankruptcy::creditors
