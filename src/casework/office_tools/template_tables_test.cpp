/*
 * Checks how a table with a merged group column is read, how new rows merge into groups, and the
 * exact refusal texts for faulty row items. Most cases use the three-row evidence list; the locked
 * and nested tables are written inline because that list has neither.
 */
#include "casework/office_tools/template_tables.h"

#include <gtest/gtest.h>

namespace qm::office_tools {
namespace {

// The properties go in unchanged before the paragraph, where Word expects w:tcPr.
std::string cell(std::string_view text, std::string_view properties = "") {
    return "<w:tc>" + std::string(properties) + "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p></w:tc>";
}

// An evidence list: a header row, then rows whose group column (the first)
// is merged over the rows of a group.
std::string evidence_list() {
    // The last row's group cell is written by hand because a continued cell holds an empty
    // paragraph, without the run that cell() adds.
    return "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid>"
           "<w:tr><w:trPr><w:tblHeader/></w:trPr>" + cell("组别") + cell("证据") + "</w:tr>"
           "<w:tr>" + cell("第一组", "<w:tcPr><w:tcW w:w=\"100\"/><w:vMerge w:val=\"restart\"/></w:tcPr>") + cell("合同") + "</w:tr>"
           "<w:tr><w:tc><w:tcPr><w:tcW w:w=\"100\"/><w:vMerge/></w:tcPr><w:p/></w:tc>" + cell("发票") + "</w:tr></w:tbl>";
}

// Moves on one character after a match, so overlapping matches would count too.
size_t count(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(TemplateTables, TheFactsOfAMergedTable) {
    auto facts = analyse_template_table(evidence_list());
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->grid_columns, 2u);
    ASSERT_EQ(facts->rows.size(), 3u);
    EXPECT_TRUE(facts->rows[0].is_header);
    EXPECT_EQ(facts->rows[1].text, "第一组\n合同");
    EXPECT_EQ(facts->rows[1].cells[0].vertical_merge, VerticalMerge::Restart);
    EXPECT_EQ(facts->rows[2].cells[0].vertical_merge, VerticalMerge::Continue);
    EXPECT_EQ(facts->rows[2].cells[0].content, "<w:p/>");
    // The properties start with w:shd, out of schema order, which shows that the mark goes behind
    // w:tcW and the other children keep their order.
    EXPECT_EQ(set_cell_vertical_merge(std::string("<w:tcPr><w:shd/><w:tcW w:w=\"1\"/><w:vMerge/></w:tcPr>"), VerticalMerge::Restart),
              "<w:tcPr><w:shd/><w:tcW w:w=\"1\"/><w:vMerge w:val=\"restart\"/></w:tcPr>");
    EXPECT_EQ(set_cell_vertical_merge(std::string("<w:tcPr><w:vMerge/></w:tcPr>"), VerticalMerge::None), std::nullopt);
}

TEST(TemplateTables, RowsRepeatingTheGroupTextMergeByThemselves) {
    auto facts = analyse_template_table(evidence_list());
    ASSERT_TRUE(facts);
    TableCounters counters;
    // Item 1 writes two cells, as the row above is a header. Item 2 merges 第二组 in spite of the
    // spaces and writes one cell. Item 3 merges its empty text because template row 2 is continued
    // there, and writes one. Item 4 writes 第三组 and merges its second cell on request. That makes
    // five cells written and two merged automatically.
    const core::Json rows = {{{"from_row", 0}},
                             {{"from_row", 1}, {"cells", {"第二组", "借条"}}},
                             {{"from_row", 1}, {"cells", {" 第二组 ", "转账记录"}}},
                             {{"from_row", 2}, {"cells", {"", "聊天记录"}}},
                             {{"from_row", 1}, {"expect", "第一组"}, {"cells", {"第三组", {{"merge_up", true}}}}}};
    auto xml = rebuild_table_rows(*facts, rows, "body[3]", counters);
    ASSERT_TRUE(xml) << xml.error();
    EXPECT_EQ(counters.rows, 5u);
    EXPECT_EQ(counters.merged, 2u);
    EXPECT_EQ(counters.rewritten, 5u);
    EXPECT_EQ(count(*xml, "<w:vMerge w:val=\"restart\"/>"), 2u) << *xml;  // 第二组, and 聊天记录 above the merge_up
    // Two automatic merges and the requested one each leave a continued cell.
    EXPECT_EQ(count(*xml, "<w:vMerge/>"), 3u) << *xml;
    // The merged cells hold an empty paragraph, so the group text stands once although two items
    // give it.
    EXPECT_EQ(count(*xml, "第二组"), 1u);
    EXPECT_EQ(count(*xml, "<w:tblHeader/>"), 1u);
    EXPECT_TRUE(xml->starts_with("<w:tbl><w:tblPr/><w:tblGrid>"));
}

TEST(TemplateTables, RowItemsAreChecked) {
    auto facts = analyse_template_table(evidence_list());
    ASSERT_TRUE(facts);
    // Pairs the row items with the whole refusal text expected for them.
    struct Case {
        core::Json rows;
        std::string text;
    };
    // Each case is built to pass the checks before the one it tests. The merge_up false case has a
    // plain row first, since on the first row a true merge_up would be refused for another reason.
    const std::vector<Case> cases = {
        {core::Json::array(), "body[3]：rows 必须是非空数组"},
        {{{{"row", 0}}}, "body[3] 的 rows[0] 含未知字段「row」"},
        {{{{"from_row", -1}}}, "body[3] 的 rows[0] 缺少 from_row（非负整数）"},
        {{{{"from_row", 3}}}, "body[3] 的 rows[0] 的 from_row=3 超出范围（模板表格共 3 行，行号从 0 起）"},
        {{{{"from_row", 1}, {"expect", "第二组"}}}, "body[3] 的 rows[0]：模板行 1 的开头是「第一组合同」，与 expect 不符；已整单拒绝。"},
        {{{{"from_row", 1}, {"cells", {"a"}}}},
         "body[3] 的 rows[0]：cells 有 1 项，但模板行 1 有 2 个单元格（含合并列的行按单元格个数算）。"},
        {{{{"from_row", 1}, {"cells", nullptr}}}, "body[3] 的 rows[0] 的 cells 必须是数组"},
        {{{{"from_row", 1}, {"cells", {{{"merge_up", true}}, "x"}}}},
         "body[3] 的 rows[0] 的第 0 格：第一行不能 merge_up（上面没有单元格可合并）"},
        {{{{"from_row", 1}}, {{"from_row", 1}, {"cells", {{{"merge_up", false}}, "x"}}}},
         "body[3] 的 rows[1] 的第 0 格：单元格只能是字符串或 {\"merge_up\": true}"},
    };
    for (const auto& c : cases) {
        TableCounters counters;
        EXPECT_EQ(rebuild_table_rows(*facts, c.rows, "body[3]", counters).error(), c.text) << c.rows.dump();
    }
    // A merge_up on the first row is also a fault, so getting the field message shows that the
    // lock is checked first.
    auto locked = analyse_template_table("<w:tbl><w:tr><w:tc><w:p><w:fldSimple/></w:p></w:tc></w:tr></w:tbl>");
    ASSERT_TRUE(locked);
    TableCounters counters;
    EXPECT_EQ(rebuild_table_rows(*locked, {{{"from_row", 0}, {"cells", {{{"merge_up", true}}}}}}, "body[0]", counters).error(),
              "body[0] 的 rows[0] 的第 0 格：模板单元格含域，不能改文字；请对这一行不给 cells（原样复制）。");
    // The item merely copies a row, yet the nested table refuses it: the flag is tested before the
    // items are read.
    auto nested = analyse_template_table("<w:tbl><w:tr><w:tc><w:tbl/><w:p/></w:tc></w:tr></w:tbl>");
    ASSERT_TRUE(nested);
    EXPECT_EQ(rebuild_table_rows(*nested, {{{"from_row", 0}}}, "body[0]", counters).error(),
              "body[0]：表格含嵌套表格，不支持按行重建；可以原样复制整张表。");
}

}  // namespace
}  // namespace qm::office_tools
