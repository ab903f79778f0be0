/*
 * These tests build small workbooks in memory with xlsx(), pass the bytes to
 * parse_creditors_workbook or precheck_creditors_workbook, and compare the outcome with exact
 * values. Rows already in the table come from existing_row and existing_rows, and long sheets from
 * header_and_rows. The parsing tests look at kept rows, skipped rows, unreadable cells and ignored
 * columns, while a table of cases pins each refusal sentence together with the nearest input that
 * still passes. The precheck test also reads the diagnostic log, because unreadable amounts show
 * up there and not as an error.
 */
#include "projects/bankruptcy/creditors/workbook_import.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/creditors/workbook_test_support.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy::creditors {
namespace {

using testing::C;
using testing::SheetRows;
using testing::xlsx;

// The serial is a CellValue and not a string, so a test can store it as text or as a number. Only
// the two key columns are filled, which is enough to match a sheet row against the table.
CellMap existing_row(CellValue serial, std::string name) {
    return CellMap{{"序号", std::move(serial)}, {"债权人名称", CellValue(std::move(name))}};
}

TEST(ParseCreditorsWorkbook, ReadsTheMainSheetUnderAHeaderOnRowThree) {
    // This sheet comes first and holds the header text too, so a parser that took the first sheet
    // would find a header and no creditors. The two rows expected below can only come from the
    // sheet chosen by name.
    const SheetRows notes{{1, {C{"说明"}}}, {2, {C{"债权人名称"}}}};
    const SheetRows main{
        {1, {C{"债权人申报登记表"}}},
        {2, {C{"（截至本日）"}}},
        {3, {C{"序号"}, C{" 债权人名称 "}, C{"备注"}, C{"申报本金"}, C{"审核确认迟延履行金"}, C{"审核状态"},
             C{"初审人"}, C{"备注"}, C{"联系人"}, C{"申报利息"}}},
        {4, {C{"1", 'n'}, C{"甲公司"}, C{"x"}, C{"¥1,234.5元"}, C{"12.345", 'n'}, C{" 待初审 "}, C{"张三"}, C{""},
             C{" 李四 "}, C{"#N/A", 'e'}}},
        {5, {C{"2"}, C{"  "}}},
        {6, {C{"合计"}, C{"全部"}}},
        {8, {C{"3"}, C{"乙公司"}, C{""}, C{"一百元"}, C{""}, C{"待定"}}},
        {9, {C{"3"}, C{"乙公司"}}},
        {10, {C{"7"}, C{"丙公司"}}},
        {11, {C{"4"}, C{"小计"}}},
    };
    // The stored serial has spaces around it while sheet row 10 has a plain "7", so the match
    // holds only if key text is trimmed. The numeric 9 matches no sheet row and is there for the
    // count.
    const auto preview = parse_creditors_workbook(xlsx({{"说明", notes}, {"总表", main}}),
                                                  {existing_row(std::string(" 7 "), "丙公司"),
                                                   existing_row(9.0, "丁公司")});
    ASSERT_TRUE(preview.has_value()) << preview.error();
    ASSERT_EQ(preview->rows.size(), 2u);
    // The numeric serial 1 becomes the text "1", "¥1,234.5元" loses its sign, comma and unit to
    // give 1234.5, and 12.345 is rounded to 12.35. The status is trimmed, but the contact keeps
    // its spaces. The short header for the delay amount is stored under the full column name.
    const CellMap first{{"序号", std::string("1")},          {"债权人名称", std::string("甲公司")},
                        {"申报本金", 1234.5},                {"审核确认迟延履行金（劣后债权）", 12.35},
                        {"审核状态", std::string("待初审")}, {"联系人", std::string(" 李四 ")}};
    EXPECT_EQ(preview->rows[0], first);
    EXPECT_EQ(preview->rows[1], (CellMap{{"序号", std::string("3")}, {"债权人名称", std::string("乙公司")}}));
    // Row 5 has a blank name, 6 has a total in the serial column, 7 is absent from the sheet, 9
    // repeats row 8, 10 is already in the table, and 11 has a subtotal as its name.
    EXPECT_EQ(preview->skipped_rows, (std::vector<std::uint64_t>{5, 6, 7, 9, 10, 11}));
    // A cell is reported when it holds something that can't be used: an error value, an amount in
    // words, an unknown status. The empty amount cell on row 8 isn't reported.
    EXPECT_EQ(preview->blank_cells, (std::vector<BlankCell>{{4, "申报利息"}, {8, "申报本金"}, {8, "审核状态"}}));
    // The header has 备注 twice, but the list names it once, in order of first appearance.
    EXPECT_EQ(preview->ignored_columns, (std::vector<std::string>{"备注", "初审人"}));
    EXPECT_EQ(preview->existing_count, 2u);
    EXPECT_EQ(creditors_import_preview_json(*preview)["blankCells"][0].dump(), R"({"row":4,"field":"申报利息"})");
}

TEST(ParseCreditorsWorkbook, TheFirstSheetWithoutAMainSheetAndNumberKeysAgainstText) {
    const SheetRows sheet{{1, {C{"序号"}, C{"债权人名称"}}}, {2, {C{"1", 'n'}, C{"甲"}}}, {3, {C{"2", 'n'}, C{"乙"}}}};
    const auto preview = parse_creditors_workbook(xlsx({{"Sheet1", sheet}, {"其他", {}}}),
                                                  {existing_row(std::string("1"), "甲")});
    ASSERT_TRUE(preview.has_value()) << preview.error();
    // The sheet has the number 1 and the table the text "1"; both give the same key text, so row 2
    // is a duplicate and only row 3 is left to add.
    EXPECT_EQ(preview->skipped_rows, std::vector<std::uint64_t>{2});
    ASSERT_EQ(preview->rows.size(), 1u);
    EXPECT_EQ(preview->rows[0].at("债权人名称"), CellValue(std::string("乙")));
}

// The last content row is header_row + rows, so (1, 2000) ends on row 2001 and (3, 1999) on row
// 2002. Every row gets its own serial and name, so none is dropped as a duplicate.
SheetRows header_and_rows(int header_row, int rows) {
    SheetRows out{{header_row, {C{"序号"}, C{"债权人名称"}}}};
    for (int i = 1; i <= rows; ++i) out[header_row + i] = {C{std::to_string(i)}, C{"债权人" + std::to_string(i)}};
    return out;
}

// Serials such as "e0" can't equal the digit serials of header_and_rows, so every sheet row counts
// as new when the two are added up.
std::vector<CellMap> existing_rows(int n) {
    std::vector<CellMap> out;
    for (int i = 0; i < n; ++i) out.push_back(existing_row(std::string("e") + std::to_string(i), "旧"));
    return out;
}

TEST(ParseCreditorsWorkbook, Refusals) {
    SheetRows late_header{{6, {C{"债权人名称"}}}, {7, {C{"甲"}}}};
    // The short header and the full one stand for the same column, so having both is a repeated
    // column even though the texts differ.
    SheetRows twice{{1, {C{"债权人名称"}, C{"审核确认迟延履行金"}, C{"审核确认迟延履行金（劣后债权）"}}}};
    // One data row is enough to be refused here, because the limit goes by the row number of the
    // last content and not by how many rows are filled.
    SheetRows far{{1, {C{"债权人名称"}}}, {2002, {C{"甲"}}}};
    // Row 3000 holds only spaces, which don't count as content, so the sheet still ends at row 2.
    SheetRows far_blank{{1, {C{"债权人名称"}}}, {2, {C{"甲"}}}, {3000, {C{"   "}}}};
    // These bytes are no workbook either, so the expected size message also shows that the size is
    // judged before the file is opened.
    const std::string big(kMaxCreditorsWorkbookBytes + 1, 'x');
    const std::string xls = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<CellMap> existing;
        std::string_view error;  // empty: accepted
    };
    // Limits are tested from both sides: 1990 existing rows plus 10 new make 2000 and pass, plus
    // 11 make 2001 and are refused. A table already above the limit has its own sentence, even
    // when the sheet adds nothing.
    const Case cases[] = {
        {"header on row 6", xlsx({{"总表", late_header}}), {}, "没找到表头行：前 5 行里要有「债权人名称」一列"},
        {"alias and full name", xlsx({{"总表", twice}}), {}, "Excel 表头存在重复业务列，请检查表头"},
        {"content on row 2002", xlsx({{"总表", far}}), {}, "Excel 工作表超过 2,000 个数据行，请分批导入"},
        {"blank text far below", xlsx({{"总表", far_blank}}), {}, ""},
        {"last content on row 2001", xlsx({{"总表", header_and_rows(1, 2000)}}), {}, ""},
        {"header on row 3, content on 2002", xlsx({{"总表", header_and_rows(3, 1999)}}), {},
         "Excel 工作表超过 2,000 个数据行，请分批导入"},
        {"1990 + 11", xlsx({{"总表", header_and_rows(1, 11)}}), existing_rows(1990),
         "现有行数加本次新增行数超过 2,000 行上限，请分批整理后导入"},
        {"1990 + 10", xlsx({{"总表", header_and_rows(1, 10)}}), existing_rows(1990), ""},
        {"2001 existing", xlsx({{"总表", header_and_rows(1, 0)}}), existing_rows(2001), "现有债权人总表已超过 2,000 行上限"},
        {"an .xls file", xls, {}, "无法读取 Excel 文件，请选择有效的 xlsx 文件"},
        {"not a workbook", "PK not really", {}, "无法读取 Excel 文件，请选择有效的 xlsx 文件"},
        {"20 MiB + 1", big, {}, "Excel 文件超过 20MB 上限"},
        {"no sheet", xlsx({}), {}, "Excel 文件没有工作表"},
    };
    for (const Case& c : cases) {
        const auto got = parse_creditors_workbook(c.bytes, c.existing);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
        } else {
            // This has to be an ASSERT, since reading error() from a result that holds a value is
            // undefined. A failure here ends the test, so later cases don't run.
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(PrecheckCreditorsWorkbook, CountsUnreadableAmountsAndValidatesEveryRow) {
    // Row 2 has three unusable cells, but only the two amounts, "abc" and the error value, enter
    // the logged count of 2. The bad status is left out, and the precheck still succeeds.
    const SheetRows amounts{{1, {C{"债权人名称"}, C{"申报本金"}, C{"申报利息"}, C{"审核状态"}}},
                            {2, {C{"甲"}, C{"abc"}, C{"#N/A", 'e'}, C{"坏"}}},
                            {3, {C{"乙"}, C{"1"}}}};
    const base::testing::LogMark mark;
    EXPECT_TRUE(precheck_creditors_workbook(xlsx({{"总表", amounts}}), "bankruptcy_creditors_import_preview"));
    const auto lines = mark.lines_with("creditors_amount_parse_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "[bankruptcy] creditors_amount_parse_failed operation=bankruptcy_creditors_import_preview count=2"))
        << lines[0];

    // Unlike an unreadable amount, an overlong text fails the whole precheck, with no table rows
    // needed to find it.
    const SheetRows long_text{{1, {C{"债权人名称"}, C{"债权审核备注"}}}, {2, {C{"甲"}, C{std::string(20'001, 'x')}}}};
    EXPECT_EQ(precheck_creditors_workbook(xlsx({{"总表", long_text}}), "bankruptcy_creditors_import_confirm").error(),
              "债权格类型无效。");
    // A header without data is a valid, empty import and not an error.
    const SheetRows header_only{{1, {C{"债权人名称"}}}};
    const auto empty = parse_creditors_workbook(xlsx({{"总表", header_only}}), {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->rows.empty());
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
