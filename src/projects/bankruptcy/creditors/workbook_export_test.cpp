/*
 * Exports sample rows and examines the bytes from three sides: through the project's own xlsx
 * reader, through the raw XML parts in the zip container, and through a separate command-line
 * reader where there is one. read_back turns a workbook into a map from position to text and kind,
 * which the cell tests compare. The XML is searched for what cell values do not show, such as
 * panes, widths and filters. One test also imports the export again to see which values survive
 * the round trip.
 */
#include "projects/bankruptcy/creditors/workbook_export.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "projects/bankruptcy/creditors/workbook_import.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "documents/sheets/cell_text.h"
#include "documents/sheets/xlsx_reader.h"

namespace qm::bankruptcy::creditors {
namespace {

using People = std::vector<Member>;

// The first row mixes the shapes a cell can have: numbers, amounts as text, an amount that cannot
// be read, people, and a board id that must not show up. The second has no confirmed total, so its
// difference has to stay blank.
std::vector<CellMap> sample_rows() {
    return {
        CellMap{{"序号", 3.0},
                {"债权人名称", std::string("甲公司")},
                {"申报债权总额", 1000.5},
                {"审核确认债权总额", std::string("800")},
                {"申报本金", std::string("1234.5")},
                {"申报利息", std::string("约一百元")},
                {"审核确认迟延履行金（劣后债权）", 66.6},
                {"复核人", People{{"ou_1", "张三"}, {"ou_2", "李四"}}},
                {"审核状态", std::string("待复核")},
                {"卷宗台 ID", std::string("0f0e0d0c-0b0a-4908-8706-050403020100")}},
        CellMap{{"序号", std::string("4")}, {"债权人名称", std::string("乙公司")}, {"申报债权总额", 10.0}},
    };
}

// Every cell of every sheet, "sheet/row/col" (zero-based) to its text, and
// whether it is a number.
std::map<std::string, std::pair<std::string, bool>> read_back(const std::string& bytes) {
    std::map<std::string, std::pair<std::string, bool>> out;
    auto book = sheets::XlsxWorkbook::open(bytes);
    EXPECT_TRUE(book.has_value());
    // EXPECT does not end the function, and ASSERT cannot be used in one that returns a value, so
    // the failed case leaves here with an empty map.
    if (!book) return out;
    for (std::size_t i = 0; i < book->sheet_names().size(); ++i) {
        const std::string& name = book->sheet_names()[i];
        (void)book->read_sheet(i, [&](std::uint64_t r, std::uint64_t c, const sheets::SpreadsheetCell& cell) {
            // The flag keeps a numeric 3 and a text "3" apart, which the text alone would not.
            out[name + "/" + std::to_string(r) + "/" + std::to_string(c)] = {
                sheets::spreadsheet_cell_text(cell), cell.kind == sheets::SpreadsheetCell::Kind::Float};
            return true;
        });
    }
    return out;
}

// Gives one part of the xlsx container as raw XML, or an empty string when there is no such part,
// in which case the searches of the callers fail.
std::string zip_part(const std::string& bytes, const char* name) {
    zip_error_t error;
    // The zero leaves the buffer with the caller, so `bytes` must live until the archive is
    // discarded.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    EXPECT_NE(za, nullptr);
    if (za == nullptr) return {};
    std::string out;
    if (zip_file_t* f = zip_fopen(za, name, 0)) {
        char buf[8192];
        zip_int64_t n = 0;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
    }
    // Closes the archive without writing anything back; it was opened for reading only.
    zip_discard(za);
    return out;
}

TEST(BuildCreditorsWorkbook, CellsOfTheFourSheets) {
    const auto bytes = build_creditors_workbook(sample_rows());
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const auto cells = read_back(*bytes);
    // Row 1 is the first data row, as row 0 has the headers. The 200.5 is 1000.5 - 800, the second
    // total being stored as text. The value 66.6 is expected twice, under the long header of 总表
    // and the short one of 债权审核表.
    const std::pair<std::string, std::pair<std::string, bool>> expected[] = {
        {"总表/0/24", {"不予确认之申报与确认债权差额", false}},
        {"总表/1/0", {"3", false}},                 // a number under 序号 is text
        {"总表/1/11", {"1000.5", true}},
        {"总表/1/12", {"1234.5", true}},            // an amount text becomes a number
        {"总表/1/13", {"约一百元", false}},         // one that does not parse stays text
        {"总表/1/22", {"66.6", true}},
        {"总表/1/24", {"200.5", true}},
        {"总表/1/26", {"待复核", false}},
        {"总表/1/28", {"张三、李四", false}},
        {"总表/2/0", {"4", false}},
        {"债权申报登记册/0/9", {"申报其他费用", false}},
        {"送达信息表/2/1", {"乙公司", false}},
        {"债权审核表/0/9", {"审核确认迟延履行金", false}},
        {"债权审核表/1/9", {"66.6", true}},
    };
    for (const auto& [where, want] : expected) {
        ASSERT_TRUE(cells.contains(where)) << where;
        EXPECT_EQ(cells.at(where), want) << where;
    }
    // No difference without a confirmed total, and no board id anywhere.
    EXPECT_FALSE(cells.contains("总表/2/24"));
    for (const auto& [where, cell] : cells) EXPECT_EQ(cell.first.find("0f0e0d0c"), std::string::npos) << where;

    // Re-importing the export gives its rows back.
    const auto again = parse_creditors_workbook(*bytes, {});
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_EQ(again->rows.size(), 2u);
    // The round trip keeps values but not kinds: the serial left as the number 3.0 and returns as
    // the text "3", while the text amounts return as numbers.
    EXPECT_EQ(again->rows[0].at("序号"), CellValue(std::string("3")));
    EXPECT_EQ(again->rows[0].at("申报本金"), CellValue(1234.5));
    EXPECT_EQ(again->rows[0].at("审核确认债权总额"), CellValue(800.0));
    EXPECT_EQ(again->rows[0].at("审核状态"), CellValue(std::string("待复核")));
    // "约一百元" was exported as text and is no amount on the way back, so its cell is reported and
    // left out. Row 2 is the number Excel shows, with the header as row 1.
    EXPECT_EQ(again->blank_cells, (std::vector<BlankCell>{{2, "申报利息"}}));
    // The difference is no stored column, and the two reviewer columns are not imported although
    // they are. The names come in sheet order.
    EXPECT_EQ(again->ignored_columns,
              (std::vector<std::string>{"不予确认之申报与确认债权差额", "初审人", "复核人"}));
}

TEST(BuildCreditorsWorkbook, PanesWidthsFormatsAndFilter) {
    const auto bytes = build_creditors_workbook(sample_rows());
    ASSERT_TRUE(bytes.has_value());
    // Parts are numbered in the order the sheets were added: sheet1 is 总表 and sheet4 is 债权审核表.
    const std::string sheet = zip_part(*bytes, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find(R"(<pane xSplit="2" ySplit="1" topLeftCell="C2" activePane="bottomRight" state="frozen"/>)"),
              std::string::npos)
        << sheet.substr(0, 600);
    // AC is the 29th column, and row 3 is the header plus two data rows.
    EXPECT_NE(sheet.find(R"(<autoFilter ref="A1:AC3"/>)"), std::string::npos);
    // The library stores widths by pixels: 10 characters of 7 pixels plus 5 of padding make 75,
    // and 75 / 7 cut down to a multiple of 1/256 is 10.7109375. A width of 22 becomes 22.7109375
    // in the same way.
    EXPECT_NE(sheet.find(R"(<col min="1" max="1" width="10.7109375" customWidth="1"/>)"), std::string::npos);
    EXPECT_NE(sheet.find(R"(<col min="2" max="29" width="22.7109375" customWidth="1"/>)"), std::string::npos);
    const std::string review = zip_part(*bytes, "xl/worksheets/sheet4.xml");
    EXPECT_NE(review.find(R"(<autoFilter ref="A1:L3"/>)"), std::string::npos);
    const std::string styles = zip_part(*bytes, "xl/styles.xml");
    EXPECT_NE(styles.find(R"(formatCode="@")"), std::string::npos);
    EXPECT_NE(styles.find(R"(formatCode="#,##0.00")"), std::string::npos);
    EXPECT_NE(styles.find(R"(<b/>)"), std::string::npos);

    const auto empty = build_creditors_workbook({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_NE(zip_part(*empty, "xl/worksheets/sheet1.xml").find(R"(<autoFilter ref="A1:AC1"/>)"), std::string::npos);
    const auto cells = read_back(*empty);
    // The three characters from the first slash are the row part, so this holds only for cells of
    // the header row.
    for (const auto& [where, cell] : cells) EXPECT_EQ(where.substr(where.find('/'), 3), "/0/") << where;
    // Without rows just the headers of the four sheets remain, 58 cells in all.
    EXPECT_EQ(cells.size(), 29u + 10u + 7u + 12u);
}

TEST(BuildCreditorsWorkbook, Refusals) {
    // Excel takes at most 32,767 characters in a cell. One more makes the library refuse the text,
    // which surfaces as the general message, while the last case sits exactly on the limit.
    const CellMap too_long{{"债权人名称", std::string("甲")}, {"债权审核备注", std::string(32'768, 'x')}};
    EXPECT_EQ(build_creditors_workbook({too_long}).error(), "无法生成 Excel 文件，请检查单元格长度和格式");
    // 联系电话 is not an amount column; there the infinity is refused by name, whereas an amount cell
    // would be left blank.
    const CellMap infinite{{"债权人名称", std::string("甲")}, {"联系电话", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(build_creditors_workbook({infinite}).error(), "导出单元格格式无效");
    const CellMap exact{{"债权人名称", std::string("甲")}, {"债权审核备注", std::string(32'767, 'x')}};
    EXPECT_TRUE(build_creditors_workbook({exact}).has_value());
}

// An independent reader's view of every cell: orcus-xlsx, where installed.
TEST(BuildCreditorsWorkbook, AnIndependentReaderAgrees) {
    // Skips instead of failing, so the suite does not depend on the tool being installed.
    if (std::system("command -v orcus-xlsx >/dev/null 2>&1") != 0) GTEST_SKIP() << "orcus-xlsx is not installed";
    qm::testing::TempDir dir;
    const auto bytes = build_creditors_workbook(sample_rows());
    ASSERT_TRUE(bytes.has_value());
    const auto book = dir.path() / "book.xlsx";
    const auto dump = dir.path() / "dump.txt";
    ASSERT_TRUE(core::write_new_file(book, *bytes));
    const std::string command = "orcus-xlsx --dump-check '" + book.string() + "' >'" + dump.string() + "' 2>/dev/null";
    // This tool's dump mode ends with status 1 even when it read the file
    // whole, so its output is what is looked at.
    (void)std::system(command.c_str());
    const std::string text = core::read_file(dump).value_or("");
    // Makes sure the dump has usable content before it is parsed, and prints it if not.
    ASSERT_NE(text.find("总表/0/0:string:\"序号\""), std::string::npos) << text;
    // Each line is "sheet/row/col:type:value"; numbers are compared as
    // numbers, since the tool prints them to 16 digits.
    std::map<std::string, std::pair<std::string, bool>> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // The last line may lack its line feed; it then runs to the end of the text and the loop
        // stops after it.
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Only the first two colons separate, so a value with colons of its own stays whole. From
        // 总表/0/0:string:"序号" come the position, the type and the quoted value.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string type = line.substr(first + 1, second - first - 1);
        std::string value = line.substr(second + 1);
        if (type == "string" && value.size() >= 2) value = value.substr(1, value.size() - 2);
        // Parsing and printing again gives both readers the same spelling of a number.
        if (type == "numeric") value = sheets::shortest_decimal_text(std::stod(value));
        seen[line.substr(0, first)] = {value, type == "numeric"};
    }
    // Comparing whole maps also catches a cell that only one of the two readers sees.
    EXPECT_EQ(seen, read_back(*bytes));
    EXPECT_EQ(seen.at("总表/1/24"), std::make_pair(std::string("200.5"), true));
    EXPECT_EQ(seen.at("总表/1/0"), std::make_pair(std::string("3"), false));
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
