/*
 * Writes the creditors rows with libxlsxwriter into four sheets, which show the same rows in the
 * same order under different lists of headers. build_creditors_workbook creates the file in a
 * private folder and hands the open workbook to a Writer, whose sheet() writes the header row and
 * then calls cell() for each row and header. cell() finds the stored value by column name and
 * decides between number, text and blank. The first failure ends the loop, but the workbook is
 * closed in either case before the result is judged and the file is read back.
 */
#include "projects/bankruptcy/creditors/workbook_export.h"

#include <xlsxwriter.h>

#include <array>
#include <cmath>
#include <span>

#include "projects/bankruptcy/creditors/amount.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/core/fs.h"

namespace qm::bankruptcy::creditors {

namespace {

constexpr std::string_view kWriterFailed = "无法生成 Excel 文件，请检查单元格长度和格式";
// Excel allows 1,048,576 rows in a sheet, and the header takes one of them.
constexpr std::size_t kMaxSheetDataRows = 1'048'575;

// The order here is the column order in the sheet. 28 headers are stored columns and
// kDifferenceColumn is computed while writing; the board id is left out, so it does not reach the
// export.
constexpr std::array<std::string_view, 29> kMainSheet = {
    "序号", "债权人名称", "类别", "是否有生效裁判文书", "债务清册金额", "联系人", "身份证号", "联系电话", "电子邮箱",
    "送达地址", "申报债权性质", "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）", "申报迟延履行金",
    "申报其他费用", "审核确认债权性质", "审核确认债权总额", "审核确认本金", "审核确认利息",
    "审核确认损害赔偿（违约金）", "审核确认迟延履行金（劣后债权）", "审核确认其他费用", kDifferenceColumn,
    "债权审核备注", "审核状态", "初审人", "复核人"};
constexpr std::array<std::string_view, 10> kFilingSheet = {
    "序号", "债权人名称", "类别", "申报债权性质", "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）",
    "申报迟延履行金", "申报其他费用"};
constexpr std::array<std::string_view, 7> kServiceSheet = {"序号",     "债权人名称", "联系人",  "身份证号",
                                                           "联系电话", "电子邮箱",   "送达地址"};
// The delay column has a shorter header here than in the table, which table_column_of translates
// back.
constexpr std::array<std::string_view, 12> kReviewSheet = {
    "序号", "债权人名称", "申报债权性质", "申报债权总额", "审核确认债权性质", "审核确认债权总额", "审核确认本金",
    "审核确认利息", "审核确认损害赔偿（违约金）", "审核确认迟延履行金", "审核确认其他费用", "债权审核备注"};

struct SheetLayout {
    const char* name;
    // Only a view: the header arrays above have static storage and outlive it.
    std::span<const std::string_view> headers;
};
const std::array<SheetLayout, 4> kSheets = {{{"总表", kMainSheet},
                                             {"债权申报登记册", kFilingSheet},
                                             {"送达信息表", kServiceSheet},
                                             {"债权审核表", kReviewSheet}}};

// Without this mapping the short header would match no stored column and its cells on the review
// sheet would stay blank.
std::string_view table_column_of(std::string_view header) {
    return header == "审核确认迟延履行金" ? std::string_view("审核确认迟延履行金（劣后债权）") : header;
}

// Cents of an amount cell for the difference column; none when absent or
// not an exact amount.
std::optional<std::int64_t> cents_of(const CellMap& row, std::string_view column) {
    const auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    std::string text;
    // A number goes through its decimal text so that both kinds of cell meet the same parser:
    // 1000.5 becomes "1000.5" and then 100050 cents.
    if (const auto* number = std::get_if<double>(&it->second)) text = shortest_decimal_text(*number);
    else if (const auto* t = std::get_if<std::string>(&it->second)) text = *t;
    else return std::nullopt;
    if (text.empty()) return std::nullopt;
    const AmountCents cents = parse_amount_cents(text);
    // There are two levels to unwrap, and both must hold a value before the cents can be read.
    if (!cents || !*cents) return std::nullopt;
    return **cents;
}

// Holds the three formats shared by the sheets. They belong to the workbook, which frees them when
// it is closed, so no sheet may be written after that; `fault` can still be read.
class Writer {
public:
    Writer(lxw_workbook* book) : book_(book) {
        header_ = workbook_add_format(book);
        format_set_bold(header_);
        format_set_text_wrap(header_);
        text_ = workbook_add_format(book);
        // The text format keeps Excel from treating identity and phone numbers as numbers, which
        // would cut them to 15 significant digits.
        format_set_num_format(text_, "@");
        format_set_text_wrap(text_);
        money_ = workbook_add_format(book);
        format_set_num_format(money_, "#,##0.00");
    }

    // false on any error of the writer; `fault` set for a cell the export
    // itself refuses.
    bool sheet(const SheetLayout& layout, const std::vector<CellMap>& rows) {
        lxw_worksheet* ws = workbook_add_worksheet(book_, layout.name);
        if (ws == nullptr) return false;
        // Needs at least one header, as the subtraction would wrap around on an empty list. The
        // shortest layout has seven.
        const auto last_col = static_cast<lxw_col_t>(layout.headers.size() - 1);
        // Freezes the header row and the first two columns, which are 序号 and 债权人名称 in all four
        // layouts. A new layout has to start with them too.
        worksheet_freeze_panes(ws, 1, 2);
        for (lxw_col_t c = 0; c <= last_col; ++c)
            if (worksheet_write_string(ws, 0, c, std::string(layout.headers[c]).c_str(), header_) != LXW_NO_ERROR)
                return false;
        if (worksheet_set_column(ws, 0, 0, 10, nullptr) != LXW_NO_ERROR) return false;
        if (last_col >= 1 && worksheet_set_column(ws, 1, last_col, 22, nullptr) != LXW_NO_ERROR) return false;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (lxw_col_t c = 0; c <= last_col; ++c)
                if (!cell(ws, static_cast<lxw_row_t>(r + 1), c, rows[r], layout.headers[c])) return false;
        }
        // The header is row 0, so the last data row equals rows.size(). Without rows the filter
        // covers the header alone.
        return worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(rows.size()), last_col) == LXW_NO_ERROR;
    }

    std::optional<std::string> fault;

private:
    bool cell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const CellMap& row, std::string_view header) {
        // Subtracts whole cents and divides once at the end, so no binary rounding adds up: 100050
        // - 80000 = 20050 cents, written as 200.5. If either total is missing or unreadable the
        // cell is blank, not zero.
        if (header == kDifferenceColumn) {
            const auto declared = cents_of(row, "申报债权总额");
            const auto confirmed = cents_of(row, "审核确认债权总额");
            if (declared && confirmed)
                return worksheet_write_number(ws, r, c, static_cast<double>(*declared - *confirmed) / 100.0, money_) ==
                       LXW_NO_ERROR;
            return worksheet_write_blank(ws, r, c, money_) == LXW_NO_ERROR;
        }
        const std::string_view column = table_column_of(header);
        // Static and const, so that both arms of the choice below are const lvalues and `value`
        // refers to the cell without copying it.
        static const CellValue kEmpty = std::monostate{};
        const auto it = row.find(column);
        const CellValue& value = it == row.end() ? kEmpty : it->second;
        // A text that reads as an amount becomes a number, so "1234.5" can be summed in Excel, and
        // one that does not, such as "约一百元", is kept as text so that nothing is lost. Null, a list
        // of people and a number that is not finite end as a blank.
        if (is_amount_column(column)) {
            if (const auto* number = std::get_if<double>(&value); number != nullptr && std::isfinite(*number))
                return worksheet_write_number(ws, r, c, *number, money_) == LXW_NO_ERROR;
            if (const auto* text = std::get_if<std::string>(&value)) {
                const auto amount = amount_cell_value(*text);
                if (!amount) return write_text(ws, r, c, *text);
                if (const auto* number = std::get_if<double>(&*amount))
                    return worksheet_write_number(ws, r, c, *number, money_) == LXW_NO_ERROR;
            }
            return worksheet_write_blank(ws, r, c, money_) == LXW_NO_ERROR;
        }
        if (const auto* text = std::get_if<std::string>(&value)) return write_text(ws, r, c, *text);
        if (const auto* number = std::get_if<double>(&value)) {
            // Outside the amount columns a number that is not finite refuses the whole export,
            // with its own message in `fault`.
            if (!std::isfinite(*number)) {
                fault = "导出单元格格式无效";
                return false;
            }
            // Written as text, so 3.0 under 序号 shows as "3" and does not take the look of an
            // amount.
            return write_text(ws, r, c, shortest_decimal_text(*number));
        }
        if (const auto* people = std::get_if<std::vector<Member>>(&value)) {
            std::string names;
            // Only the names are exported, joined as in 张三、李四; the member ids are dropped.
            for (const Member& m : *people) names += (names.empty() ? "" : "、") + m.name;
            return write_text(ws, r, c, names);
        }
        return worksheet_write_blank(ws, r, c, text_) == LXW_NO_ERROR;
    }

    bool write_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& text) {
        if (text.empty()) return worksheet_write_blank(ws, r, c, text_) == LXW_NO_ERROR;
        return worksheet_write_string(ws, r, c, text.c_str(), text_) == LXW_NO_ERROR;
    }

    lxw_workbook* book_;
    lxw_format* header_ = nullptr;
    lxw_format* text_ = nullptr;
    lxw_format* money_ = nullptr;
};

}  // namespace

std::expected<std::string, std::string> build_creditors_workbook(const std::vector<CellMap>& rows) {
    if (rows.size() > kMaxSheetDataRows) return std::unexpected(std::string("导出行数超过 Excel 工作表上限"));
    // The writer only writes files: one in a private folder, read back whole.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(std::string(kWriterFailed));
    const std::string dir = folder->path().string();
    const std::string path = (folder->path() / "creditors.xlsx").string();
    // Creates the file empty with access for its owner only, before the library writes creditor
    // data to that path.
    if (!core::write_new_file(path, "", 0600)) return std::unexpected(std::string(kWriterFailed));
    lxw_workbook_options options{};
    // libxlsxwriter keeps temporary files while it assembles a workbook; this puts them in the
    // same private folder. The option is a plain char pointer, hence the cast.
    options.tmpdir = const_cast<char*>(dir.c_str());
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    if (book == nullptr) return std::unexpected(std::string(kWriterFailed));
    Writer writer(book);
    bool ok = true;
    for (const SheetLayout& layout : kSheets) {
        ok = writer.sheet(layout, rows);
        if (!ok) break;
    }
    // Closing both writes the file and frees the workbook, so it has to happen after a failed
    // sheet as well.
    const lxw_error closed = workbook_close(book);
    // Asked first, because a refused cell also makes `ok` false and the general message would hide
    // the precise one.
    if (writer.fault) return std::unexpected(*writer.fault);
    if (!ok || closed != LXW_NO_ERROR) return std::unexpected(std::string(kWriterFailed));
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(std::string(kWriterFailed));
    return std::move(*bytes);
}

}  // namespace qm::bankruptcy::creditors
