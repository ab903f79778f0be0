// The designed Word writer end to end: tables and callout boxes, the body
// loop, the covers and the whole package, read back from its archive and
// opened by LibreOffice.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <set>
#include <functional>

#include <pugixml.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"
#include "documents/export/design_docx.h"
#include "documents/export/design_templates.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/legal_profiles.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/typst_writer.h"
#include "fs_test_support.h"
#include "documents/word_review/annotations.h"

// The cases name only the design fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qm::exports {
namespace {

using namespace export_design;

// Counts matches that do not overlap, because each search resumes just past the previous match:
// "aa" occurs once in "aaa". The searched piece must not be empty, since the step is its length
// and a zero step would find the same place forever.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Wraps the whole string in a single text inline, so an expected text can be searched for as one
// uninterrupted piece instead of being split over several inlines.
IrInlines text_inline(std::string text) {
    IrInlines out;
    out.push_back(IrInline{IrText{std::move(text)}});
    return out;
}

// Builds a table row, or a header, with one text inline per cell. The strings are copied because
// the elements of an initializer list are const and cannot be moved from.
std::vector<IrInlines> cells(std::initializer_list<std::string> texts) {
    std::vector<IrInlines> out;
    for (const std::string& t : texts) out.push_back(text_inline(t));
    return out;
}

// A4 with 25 mm side margins: a text width of 9071 twips.
DesignSpec a4_design() {
    DesignSpec d;
    d.id = "x";
    d.page = PageSpec{.width_mm = 210, .height_mm = 297, .margin_top_mm = 30, .margin_bottom_mm = 28,
                      .margin_left_mm = 25, .margin_right_mm = 25, .header_mm = 12, .footer_mm = 12};
    // The tests expect these values in upper case and without the hash: "#12464f" in the design is
    // looked for as 12464F in the output. The name "missing" must stay out of this list, as the
    // callout test uses it to reach the fallback for an unknown colour.
    d.colors = {{"text", "#111111"}, {"table_border", "#333333"}, {"table_row_line", "#999999"},
                {"risk_high", "#ff0000"}, {"risk_text", "#ffffff"}, {"band", "#12464f"}, {"fill", "#eeeeee"},
                {"bar", "#00aa00"}};
    d.fonts = {{"body", FontSpec{.east_asia = "宋体", .ascii = "Times New Roman"}}};
    StyleSpec body;
    body.font = "body";
    body.size_pt = 12;
    // The exact 22 pt line belongs to the body style. Tests that care about cell text or line
    // height add their own style on top of this design instead of changing this one.
    body.line = LineSpec{.rule = "exact", .pt = 22};
    d.styles["正文"] = body;
    return d;
}

// Reads the column widths, in twips, from the gridCol elements in document order. The mark ends
// right before the digits and stoll stops at the closing quote, so nothing has to be cut off.
// Given XML with several tables, it returns the widths of all of them in one list.
std::vector<std::int64_t> grid_of(std::string_view table) {
    std::vector<std::int64_t> widths;
    constexpr std::string_view mark = R"(<w:gridCol w:w=")";
    for (std::size_t at = table.find(mark); at != std::string_view::npos; at = table.find(mark, at + 1))
        widths.push_back(std::stoll(std::string(table.substr(at + mark.size()))));
    return widths;
}

// Makes n body rows with the same text in each cell. With columns at 0 the rows exist but hold no
// cells, which is what the "no header" case of the width test passes to the table writer.
std::vector<std::vector<IrInlines>> rows_of(std::size_t n, std::size_t columns, const std::string& text = "内容") {
    std::vector<std::vector<IrInlines>> rows;
    for (std::size_t r = 0; r < n; ++r) {
        std::vector<IrInlines> row;
        for (std::size_t c = 0; c < columns; ++c) row.push_back(text_inline(text));
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- Tables -----------------------------------------------------------------

TEST(DesignDocxTables, WidthsAndWeights) {
    // Two Latin letters and two Chinese characters give 3.2 em, which fits 0.6 em for a Latin
    // letter and a full em for a Chinese character: 2 × 0.6 + 2 × 1.
    EXPECT_DOUBLE_EQ(text_width_em("ab中文"), 3.2);
    EXPECT_DOUBLE_EQ(text_width_em(""), 0);
    // The weight follows the wording of a header cell. The first and last entries show that an
    // inner space and a trailing colon, full-width or ASCII, do not stop a header from being
    // recognised. The entry 其他 gives 2.0.
    const struct { std::string header; double weight; } weights[] = {
        {"序 号：", 0.8}, {"证据来源", 1.6}, {"证明目的", 5.0}, {"证据名称", 3.0}, {"合同金额", 1.4}, {"其他", 2.0},
        {"备注:", 5.0},
    };
    for (const auto& w : weights) EXPECT_DOUBLE_EQ(header_column_weight(w.header), w.weight) << w.header;

    DesignSpec d = a4_design();
    const std::int64_t width = docx_text_width(d);
    // The page is 210 mm wide less two margins of 25 mm, so 160 mm remain; 160 × 1440 / 25.4 is
    // 9070.87, rounded to 9071. The sums below rest on this number, so the test stops here if it
    // differs.
    ASSERT_EQ(width, 9071);
    DesignSpec layout = d;
    layout.document_layout = DocumentLayout{.orientation = LayoutOrientation::portrait};
    DesignSpec defined = d;
    defined.tables["fees"] = TableDef{.columns = {ColumnDef{.name = "项目", .align = "right", .width = 0.3},
                                                  ColumnDef{.name = "金额", .width = 0.7}}};
    // Each case picks a design and a header, and says whether the columns come out as equal
    // shares. Five columns, evidence wording, a document layout or a matching table definition
    // each turn equal shares off; a plain table of four columns keeps them.
    const struct {
        std::string name;
        const DesignSpec* design;
        std::vector<IrInlines> header;
        bool equal;  // equal shares (the last taking the rest)
    } cases[] = {
        {"no header", &d, {}, true},
        {"four plain columns", &d, cells({"甲", "乙", "丙", "丁"}), true},
        {"five columns fit the content", &d, cells({"序号", "名称", "说明", "日期", "备注"}), false},
        {"an evidence list fits too", &d, cells({"序号", "证据名称", "证明目的", "页码"}), false},
        {"under a layout the header fits", &layout, cells({"序号", "事项", "说明"}), false},
        {"a definition", &defined, cells({"项目", "金额"}), false},
    };
    for (const auto& c : cases) {
        const std::string table = write_docx_table(*c.design, c.header, rows_of(2, c.header.size(), "较长的一段单元格文字内容"));
        const std::vector<std::int64_t> grid = grid_of(table);
        // A table without header cells still gets one grid column, hence the minimum of 1. The
        // check has to stop the test, because an empty grid would make the division and the end()
        // - 1 below invalid.
        ASSERT_EQ(grid.size(), std::max<std::size_t>(c.header.size(), 1)) << c.name;
        // Rounding must not lose or add a twip: whatever the column rule, the widths add up to
        // exactly the text width.
        EXPECT_EQ(std::accumulate(grid.begin(), grid.end(), std::int64_t{0}), width) << c.name;
        const std::int64_t share = width / static_cast<std::int64_t>(grid.size());
        // The last column is left out because it takes the remainder. Four columns of 9071 twips
        // give 2267 three times and 2270 at the end. With a single column the range is empty, so
        // the result is true.
        const bool equal = std::all_of(grid.begin(), grid.end() - 1, [&](std::int64_t w) { return w == share; });
        EXPECT_EQ(equal, c.equal) << c.name << " " << table;
    }
    const std::string fees = write_docx_table(defined, cells({"项目", "金额"}), rows_of(1, 2));
    // The definition gives the first column 0.3 of 9071, which is 2721.3 and becomes 2721. The
    // second column takes what is left, 9071 - 2721 = 6350.
    EXPECT_EQ(grid_of(fees), (std::vector<std::int64_t>{2721, 6350}));
    EXPECT_NE(fees.find(R"(<w:jc w:val="right"/>)"), std::string::npos) << "the definition's alignment";
}

TEST(DesignDocxTables, BordersByKind) {
    DesignSpec d = a4_design();
    // Cuts out only the table-level borders, so that the counts below are not mixed with the
    // borders written on single cells.
    const auto table_borders = [](const std::string& t) {
        return t.substr(t.find("<w:tblBorders>"), t.find("</w:tblBorders>") - t.find("<w:tblBorders>"));
    };
    d.blocks.table.kind = "grid";
    std::string t = write_docx_table(d, cells({"甲", "乙"}), rows_of(2, 2));
    // Border sizes are in eighths of a point, so 4 is half a point. The six matches are the four
    // outer edges and the two inside directions, all in the table_border colour.
    EXPECT_EQ(count_of(table_borders(t), R"(w:val="single" w:sz="4" w:space="0" w:color="333333")"), 6u) << t;

    d.blocks.table.kind = "action";
    d.blocks.table.row_pt = 1;
    t = write_docx_table(d, cells({"甲", "乙"}), rows_of(2, 2));
    // Of the six table-level borders only the horizontal inside line is drawn. It takes row_pt, 1
    // pt or 8 eighths, and the table_row_line colour; the other five are switched off explicitly
    // with nil.
    EXPECT_EQ(count_of(table_borders(t), R"(w:val="nil")"), 5u);
    EXPECT_NE(table_borders(t).find(R"(<w:insideH w:val="single" w:sz="8" w:space="0" w:color="999999"/>)"), std::string::npos);

    d.blocks.table = TableBlockSpec{.kind = "three_line", .row_pt = 0.5, .outer_pt = 1.5, .header_bottom_pt = 0.75};
    // The three-line kind turns off all six table-level borders and draws its rules on the cells,
    // so each rule is counted once per column. With two columns and three body rows that is 2
    // header tops at 1.5 pt (size 12), 2 header bottoms at 0.75 pt (size 6), 4 lines under the
    // first two body rows at 0.5 pt (size 4) and 2 closing lines at 1.5 pt.
    t = write_docx_table(d, cells({"甲", "乙"}), rows_of(3, 2));
    EXPECT_EQ(count_of(table_borders(t), R"(w:val="nil")"), 6u);
    EXPECT_EQ(count_of(t, R"(<w:tblHeader w:val="true"/>)"), 1u) << "a three-line header always repeats";
    EXPECT_EQ(count_of(t, R"(<w:top w:val="single" w:sz="12" w:space="0" w:color="333333"/>)"), 2u) << "header top";
    EXPECT_EQ(count_of(t, R"(<w:bottom w:val="single" w:sz="6" w:space="0" w:color="333333"/>)"), 2u) << "header bottom";
    EXPECT_EQ(count_of(t, R"(<w:bottom w:val="single" w:sz="4" w:space="0" w:color="999999"/>)"), 4u) << "inner rows";
    EXPECT_EQ(count_of(t, R"(<w:bottom w:val="single" w:sz="12" w:space="0" w:color="333333"/>)"), 2u) << "last row";

    // All three widths are left unset here. The top rule is still drawn, at size 2, which is a
    // quarter of a point.
    d.blocks.table = TableBlockSpec{.kind = "three_line"};
    t = write_docx_table(d, cells({"甲"}), rows_of(1, 1));
    EXPECT_NE(t.find(R"(<w:top w:val="single" w:sz="2")"), std::string::npos) << "no default width: the thinnest rule";
}

TEST(DesignDocxTables, ShrinkRowsKeepAndRisk) {
    DesignSpec d = a4_design();
    StyleSpec cell;
    cell.size_pt = 14;
    cell.line = LineSpec{.rule = "exact", .pt = 20};
    d.styles["单元格"] = cell;
    // Five columns make this a fitted table, and there the 14 pt cell style is brought down to 12
    // pt. Sizes are written in half points, so 24 stands for 12 pt and 28 would be the unshrunk 14
    // pt. One header row and one body row of five cells give the ten runs.
    std::string t = write_docx_table(d, cells({"一", "二", "三", "四", "五"}), rows_of(1, 5));
    EXPECT_EQ(count_of(t, R"(<w:sz w:val="24"/>)"), 10u) << "cell runs at 12 pt in a fitted table: " << t;
    EXPECT_EQ(count_of(t, R"(<w:sz w:val="28"/>)"), 0u);
    // The line height shrinks by the same ratio as the type: 20 × 12 / 14 is 17.14 pt, or 342.9
    // twips, written as 343. Without this the smaller text would keep the line spacing meant for
    // 14 pt.
    EXPECT_NE(t.find(R"(w:line="343" w:lineRule="exact")"), std::string::npos) << "20 pt × 12 / 14";

    d.styles.erase("单元格");
    d.blocks.table.keep_together = true;
    // These two sizes sit on either side of the limit: a table with seven body rows is kept
    // together and one with eight is not.
    const struct { std::size_t rows; std::size_t kept; } keeps[] = {{7, 7 * 2 - 1}, {8, 0}};
    for (const auto& k : keeps) {
        t = write_docx_table(d, cells({"甲", "乙"}), rows_of(k.rows, 2));
        // Every row but the last body row: the header row and rows 1..n-1.
        EXPECT_EQ(count_of(t, R"(<w:keepNext w:val="true"/>)"), k.rows == 7 ? 14u : 0u) << k.rows;
        EXPECT_EQ(count_of(t, R"(<w:cantSplit w:val="true"/>)"), k.rows + 1) << "no layout: every row stays whole";
    }
    DesignSpec layout = d;
    layout.document_layout = DocumentLayout{.orientation = LayoutOrientation::portrait};
    t = write_docx_table(layout, cells({"甲", "乙"}), rows_of(7, 2));
    // Under a document layout keep_together adds no marks, even at seven rows, a size that was
    // kept together without a layout.
    EXPECT_EQ(count_of(t, R"(<w:keepNext w:val="true"/>)"), 0u);
    std::vector<std::vector<IrInlines>> tall = rows_of(1, 2);
    // 200 line breaks make the row far taller than a page can hold. Such a row has to be allowed
    // to split, so only the header row keeps its cantSplit mark.
    tall[0][0] = text_inline(std::string(200, '\n'));
    t = write_docx_table(layout, cells({"甲", "乙"}), tall);
    EXPECT_EQ(count_of(t, R"(<w:cantSplit w:val="true"/>)"), 1u) << "only the header: the tall row may split";
    // A cell of 100001 characters gets an infinite height estimate. Any comparison with a real
    // page height then treats the row as too tall.
    EXPECT_TRUE(std::isinf(estimate_table_row_height(layout, {4000}, {text_inline(std::string(100001, 'a'))}, false,
                                                     LineSpec{.rule = "exact", .pt = 20})));

    StyleSpec risk;
    risk.size_pt = 10;
    d.styles["风险色块"] = risk;
    // Only the cell reading 高 counts as a risk level with a colour; 无 sits in the same column and
    // stays unshaded, so the shading is found exactly once.
    std::vector<std::vector<IrInlines>> rows = {cells({"逾期付款", "高"}), cells({"质量", "无"})};
    t = write_docx_table(d, cells({"事项", "风险等级"}), rows);
    EXPECT_EQ(count_of(t, R"(<w:shd w:val="clear" w:color="auto" w:fill="FF0000"/>)"), 1u);
    const std::size_t risk_cell = t.find(R"(w:fill="FF0000")");
    // Takes the text from the shading to the end of that same cell, so the style, the centring and
    // the white text colour checked next must belong to the risk cell and not to a neighbour.
    const std::string after = t.substr(risk_cell, t.find("</w:tc>", risk_cell) - risk_cell);
    EXPECT_NE(after.find(R"(<w:pStyle w:val=")" + docx_style_id("风险色块") + R"("/>)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"(<w:jc w:val="center"/>)"), std::string::npos);
    EXPECT_NE(after.find(R"(<w:color w:val="FFFFFF"/>)"), std::string::npos) << after;
}

TEST(DesignDocxTables, CalloutBoxes) {
    DesignSpec d = a4_design();
    StyleSpec body = d.styles["正文"];
    // One character of indent is the body size, so 14 pt makes it 280 twips. The widths expected
    // in the cases below depend on this.
    body.size_pt = 14;
    d.styles["正文"] = body;
    // The indent is taken off on both sides: 9071 - 2 × 280 = 8511 wide, set in by 280. Border
    // widths are in eighths of a point, so 3 pt becomes 24. Padding is 160 twips when unset, and 6
    // pt gives 120. An unknown colour name falls back to black. An indent of 400 characters
    // exceeds the page, and the width then stops at 200 instead of going negative.
    const struct {
        CalloutBlockSpec spec;
        std::vector<std::string> has;
    } cases[] = {
        {CalloutBlockSpec{.kind = "left_bar", .left_border_pt = 3, .left_border_color = "bar", .indent_chars = 1},
         {R"(<w:tblW w:w="8511" w:type="dxa"/>)", R"(<w:tblInd w:w="280" w:type="dxa"/>)",
          R"(<w:left w:val="single" w:sz="24" w:space="0" w:color="00AA00"/>)", R"(<w:top w:w="160" w:type="dxa"/>)"}},
        {CalloutBlockSpec{.kind = "top_bar", .top_border_pt = 1, .top_border_color = "missing", .fill = "fill", .pad_pt = 6},
         {R"(<w:top w:val="single" w:sz="8" w:space="0" w:color="000000"/>)", R"(w:fill="EEEEEE")",
          R"(<w:top w:w="120" w:type="dxa"/>)"}},
        {CalloutBlockSpec{.indent_chars = 400}, {R"(<w:tblW w:w="200" w:type="dxa"/>)"}},
    };
    for (const auto& c : cases) {
        const std::string box = write_docx_callout_box(d, c.spec, "");
        for (const std::string& piece : c.has) EXPECT_NE(box.find(piece), std::string::npos) << piece << "\n" << box;
        // The content passed in is empty, yet the box ends with an empty paragraph.
        // WordprocessingML needs a paragraph at the end of a table cell, and Word may refuse a
        // file without one.
        EXPECT_NE(box.find(docx_empty_paragraph() + "</w:tc></w:tr></w:tbl>"), std::string::npos);
    }
}

// ---- Body ---------------------------------------------------------------------

struct Body {
    DesignSpec design = a4_design();
    IdentityContext identity;
    std::vector<DesignDocxImage> images;
    std::uint32_t counter = 0;
    std::string write(const IrBlocks& blocks, bool skip_title = false, const std::vector<TocEntry>& anchors = {}) {
        return write_docx_body(DocxBodyContext{design, identity, images, counter}, blocks, skip_title, anchors);
    }
};

TEST(DesignDocxBody, TitleTablesAndTheirSpacing) {
    Body b;
    // The title comes from the identity when the blocks hold no title of their own. It is trimmed,
    // and the 2.25 pt rule under it is written as a bottom border of size 18, in eighths of a
    // point.
    b.design.styles["文书标题"] = StyleSpec{.size_pt = 22};
    b.design.blocks.title_rule = RuleBlockSpec{.pt = 2.25, .color = "text"};
    b.identity.title = "  借款合同纠纷  ";
    const IrBlock table{IrTable{cells({"甲", "乙"}), rows_of(1, 2), {}}};
    const IrBlock para{IrParagraph{text_inline("正文段落")}};
    std::string out = b.write({table, table, para, table});
    EXPECT_TRUE(out.starts_with("<w:p><w:pPr><w:pStyle w:val=\"" + docx_style_id("文书标题") + "\"/>")) << out;
    EXPECT_NE(out.find(R"(<w:bottom w:val="single" w:sz="18" w:space="3")"), std::string::npos);
    EXPECT_NE(out.find(">借款合同纠纷<"), std::string::npos);
    // Word joins two tables that follow each other directly, so an empty paragraph goes between
    // the first two. The third table comes after a paragraph and needs none, which leaves exactly
    // one spacer.
    EXPECT_EQ(count_of(out, "</w:tbl>" + docx_empty_paragraph() + "<w:tbl>"), 1u);
    EXPECT_EQ(count_of(out, docx_empty_paragraph()), 1u) << "a table before a paragraph gets no spacer";

    out = b.write({IrBlock{IrTitle{"标题块", text_inline("标题块")}}, para});
    EXPECT_EQ(out.find("借款合同纠纷"), std::string::npos) << "a title block stands for the title";
    // With skip_title set, the title block is dropped and the identity's title does not come back
    // in its place. Covers already show the title, so either one would repeat it.
    out = b.write({IrBlock{IrTitle{"标题块", text_inline("标题块")}}, para}, true);
    EXPECT_EQ(out.find("标题块"), std::string::npos);
    EXPECT_EQ(out.find("借款合同纠纷"), std::string::npos);
}

TEST(DesignDocxBody, SalutationNotesQuotesAndBookmarks) {
    const IrBlocks closing = {IrBlock{IrParagraph{text_inline("请依法判决。")}}, IrBlock{IrParagraph{text_inline("此致")}},
                              IrBlock{IrParagraph{text_inline("某某人民法院")}}};
    Body plain;
    std::string out = plain.write(closing);
    EXPECT_EQ(count_of(out, R"(<w:pStyle w:val=")" + docx_style_id("正文") + R"("/>)"), 3u) << "without 此致 all body";

    Body legal;
    // The same three paragraphs now split by style: the line 此致 gets its own, and the paragraph
    // right after it gets the style of the addressed body. Both styles have to exist in the
    // design; the plain design above lacks them and sets all three as body text.
    legal.design.styles["此致"] = StyleSpec{.size_pt = 12};
    legal.design.styles["受文机关"] = StyleSpec{.size_pt = 12};
    out = legal.write(closing);
    EXPECT_NE(out.find(R"(<w:pStyle w:val=")" + docx_style_id("此致") + R"("/>)"), std::string::npos);
    EXPECT_NE(out.find(R"(<w:pStyle w:val=")" + docx_style_id("受文机关") + R"("/>)"), std::string::npos) << out;

    legal.design.styles["表注"] = StyleSpec{.size_pt = 9};
    // A paragraph starting with 来源： right after a table is taken as its note and gets the 表注
    // style. Since it stands between the two tables, no empty paragraph is added.
    out = legal.write({IrBlock{IrTable{cells({"甲", "乙"}), rows_of(1, 2), {}}},
                       IrBlock{IrParagraph{text_inline("来源：裁判文书网")}},
                       IrBlock{IrTable{cells({"甲", "乙"}), rows_of(1, 2), {}}}});
    EXPECT_EQ(count_of(out, "来源：裁判文书网"), 1u);
    EXPECT_NE(out.find(R"(<w:pStyle w:val=")" + docx_style_id("表注") + R"("/>)"), std::string::npos);
    EXPECT_EQ(count_of(out, docx_empty_paragraph()), 0u) << "the note separates the tables";

    Body boxed;
    boxed.design.blocks.quote = CalloutBlockSpec{.kind = "left_bar", .left_border_pt = 2, .left_border_color = "bar"};
    // The quote ends in a table on purpose. The box is itself a table, so the output holds nested
    // tables, and the spacing rule has to apply between the two boxes as well as inside them.
    const IrBlock quote{IrQuote{std::nullopt, {IrBlock{IrParagraph{text_inline("第五百零九条")}},
                                               IrBlock{IrTable{cells({"甲", "乙"}), rows_of(1, 2), {}}}}}};
    out = boxed.write({quote, quote});
    EXPECT_EQ(count_of(out, R"(<w:left w:val="single" w:sz="16")"), 2u) << "two boxes";
    // The pattern ends in an opening table tag, so it matches only the spacer between the two
    // boxes and not a paragraph that closes a box after its inner table.
    EXPECT_EQ(count_of(out, "</w:tc></w:tr></w:tbl>" + docx_empty_paragraph() + "<w:tbl>"), 1u) << out;
    out = plain.write({quote});
    EXPECT_EQ(out.find("w:sz=\"16\""), std::string::npos) << "no quote box in the design";
    EXPECT_NE(out.find("第五百零九条"), std::string::npos);

    IrBlocks blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(IrBlock{IrParagraph{text_inline("段" + std::to_string(i))}});
    // The bookmark number is the block index plus one: block 4 gives id 5 and the name QMHeading5,
    // although it is the first and only entry in the list. Links from a table of contents must be
    // built from the same number.
    out = plain.write(blocks, false, {TocEntry{.text = "段4", .block_index = 4, .level = 1}});
    const std::size_t start = out.find(R"(<w:bookmarkStart w:id="5" w:name="QMHeading5"/>)");
    ASSERT_NE(start, std::string::npos) << out;
    // The start mark has to come before the heading text and the end mark after it, so that the
    // bookmark encloses the heading.
    EXPECT_LT(start, out.find("段4"));
    EXPECT_GT(out.find(R"(<w:bookmarkEnd w:id="5"/>)"), out.find("段4"));
}

TEST(DesignDocxBody, SignatureZoneTablesAndOneSetOfSignatureLines) {
    Body b;
    b.design.id = "T2";
    b.design.styles["签章"] = StyleSpec{.size_pt = 12, .align = "right"};
    // The rule divides the body from the signature zone. The two paragraphs after it, the firm and
    // the date, take the 签章 style, while the paragraph before it stays body text.
    const IrBlocks zone = {IrBlock{IrParagraph{text_inline("正文")}}, IrBlock{IrRule{}},
                           IrBlock{IrParagraph{text_inline("某某律师事务所")}},
                           IrBlock{IrParagraph{text_inline("二〇二六年一月一日")}}};
    std::string out = b.write(zone);
    EXPECT_EQ(count_of(out, R"(<w:pStyle w:val=")" + docx_style_id("签章") + R"("/>)"), 2u) << out;
    EXPECT_EQ(out.find("w:pBdr"), std::string::npos) << "the rule before the signature is not drawn";

    // Signature lines come once, after the body, not inside a boxed table.
    b.identity.identity_present = true;
    b.identity.firm_name = IdentityValue::of("某某律所");
    b.design.blocks.quote = CalloutBlockSpec{.kind = "left_bar"};
    out = b.write({IrBlock{IrParagraph{text_inline("意见如下。")}},
                   IrBlock{IrQuote{std::nullopt, {IrBlock{IrTable{cells({"甲", "乙"}), rows_of(1, 2), {}}}}}}});
    EXPECT_EQ(count_of(out, "某某律所"), 1u) << out;

    Body contract;
    contract.design.document_type = LegalDocumentType::contract;
    contract.design.styles["表头"] = StyleSpec{.size_pt = 11, .bold = true};
    // Repeating and bold headers are both switched on here, so their absence below can only come
    // from the table being recognised as a signature table by its 盖章 headers.
    contract.design.blocks.table.repeat_header = true;
    out = contract.write({IrBlock{IrTable{cells({"甲方（盖章）", "乙方（盖章）"}), rows_of(2, 2, "日期："), {}}}});
    EXPECT_EQ(out.find("<w:tblHeader"), std::string::npos) << "a signature table repeats no header";
    EXPECT_EQ(out.find("<w:b/>"), std::string::npos) << "nor is its header bold";
    // The header row and the first of the two body rows carry the mark, 2 rows × 2 cells = 4. The
    // last row has none.
    EXPECT_EQ(count_of(out, R"(<w:keepNext w:val="true"/>)"), 4u) << "it stays together: " << out;
}

// ---- Covers -------------------------------------------------------------------

TEST(DesignDocxCovers, LetterheadCover) {
    Body b;
    b.design.cover = CoverSpec{.has_cover = true, .layout = "mainstream_center"};
    // The text width becomes 210 - 25 - 25.1 = 159.9 mm, or 9065 twips. An odd number is needed to
    // see which half takes the extra twip.
    b.design.page.margin_right_mm = 25.1;  // an odd text width
    std::string out = write_docx_letterhead_cover(DocxBodyContext{b.design, b.identity, b.images, b.counter}, {});
    // Without a firm name and a logo, the cover starts directly with its first gap and has no
    // letterhead table.
    EXPECT_TRUE(out.starts_with(docx_fixed_height_paragraph(b.design, cover_geometry(b.design).first_gap_mm))) << out;
    EXPECT_EQ(out.find("<w:tbl>"), std::string::npos);

    b.identity.images["export-identity-logo"] = "";
    b.images.push_back(DesignDocxImage{.reference = "export-identity-logo", .rel_id = "rId6",
                                       .file_name = "image1.png", .width = 400, .height = 100});
    b.identity.firm_name = IdentityValue::of("某某律师事务所");
    out = write_docx_letterhead_cover(DocxBodyContext{b.design, b.identity, b.images, b.counter}, {});
    // The logo drawing takes one number from the shared counter. Body pictures written afterwards
    // with the same counter therefore go on from there and do not reuse its id.
    EXPECT_EQ(b.counter, 1u);
    // Drawing sizes are in EMU, 36000 to a millimetre, so the logo is 56 mm by 14 mm. That keeps
    // the 4 to 1 shape of the 400 × 100 picture.
    EXPECT_NE(out.find(R"(<wp:extent cx="2016000" cy="504000"/>)"), std::string::npos);
    const std::vector<std::int64_t> grid = grid_of(out);
    ASSERT_EQ(grid.size(), 2u);
    EXPECT_EQ(grid[0] + grid[1], docx_text_width(b.design));
    // 9065 splits into 4532 for the firm name on the left and 4533 for the logo on the right, so
    // the sum still equals the text width.
    EXPECT_EQ(grid[1], grid[0] + 1) << "the odd twip goes right";
    EXPECT_LT(out.find("某某律师事务所"), out.find("<w:drawing>"));
}

TEST(DesignDocxCovers, DocumentAndBandCovers) {
    DesignSpec d = a4_design();
    d.document_type = LegalDocumentType::due_diligence;
    d.styles["封面文书名"] = StyleSpec{.size_pt = 26};
    IdentityContext identity;
    // The title of a due diligence report is broken after 的, which puts the kind of report on a
    // line of its own. The contract further down has the same title and gets no break, so the
    // document type decides.
    identity.title = "××有限公司关于某某项目收购的法律尽职调查报告";
    std::string out = docx_document_cover(d, identity, {});
    EXPECT_NE(out.find("××有限公司关于某某项目收购的</w:t></w:r><w:r>"), std::string::npos) << out;
    EXPECT_NE(out.find("<w:br/>"), std::string::npos);
    EXPECT_EQ(count_of(out, docx_fixed_height_paragraph(d, 40)), 2u);
    d.document_type = LegalDocumentType::contract;
    EXPECT_EQ(docx_document_cover(d, identity, {}).find("<w:br/>"), std::string::npos);
    // A short title without such a break point stays on one line, even at a type size far too
    // large for the page.
    identity.title = "尽调报告";
    d.document_type = LegalDocumentType::due_diligence;
    d.styles["封面文书名"] = StyleSpec{.size_pt = 300};
    EXPECT_EQ(docx_document_cover(d, identity, {}).find("<w:br/>"), std::string::npos);
    d.document_layout = DocumentLayout{};
    d.page.margin_top_mm = 28;
    d.page.margin_bottom_mm = 25;
    // Under a document layout the two gaps follow the page instead of being a fixed 40 mm. The
    // margins of 28 and 25 mm leave 297 - 53 = 244 mm, and 0.15 of that is 36.6 mm.
    EXPECT_EQ(count_of(docx_document_cover(d, identity, {}), docx_fixed_height_paragraph(d, 0.15 * 244)), 2u);

    // A band height of 0 means the default, 85 mm or 4819 twips; a height of 60 mm gives 3402. The
    // row height is exact, so the band does not grow with its text.
    const struct { double band_mm; std::string height; } bands[] = {{0, "4819"}, {60, "3402"}};
    for (const auto& c : bands) {
        d.cover.band_height_mm = c.band_mm;
        out = docx_band_cover(d, IdentityContext{}, {});
        EXPECT_NE(out.find(R"(<w:trHeight w:val=")" + c.height + R"(" w:hRule="exact"/>)"), std::string::npos) << out;
        EXPECT_NE(out.find(R"(w:fill="12464F")"), std::string::npos);
        EXPECT_EQ(count_of(out, "<w:tbl>"), 1u) << "no info table without identity";
        EXPECT_NE(out.find(docx_fixed_height_paragraph(d, 18)), std::string::npos);
        EXPECT_NE(out.find(docx_fixed_height_paragraph(d, 70)), std::string::npos);
        // With an empty identity the band has nothing to show, but its cell still holds a
        // paragraph, as a table cell must.
        EXPECT_NE(out.find("</w:tcPr>" + docx_empty_paragraph() + "</w:tc>"), std::string::npos) << "an empty band cell";
    }
    IdentityContext sample;
    // The sample flag alone fills the cover: no other identity field is set, and the title, the
    // client, the version and the firm come from built-in sample text. This also brings in the
    // second table, the one with the details.
    sample.sample = true;
    out = docx_band_cover(d, sample, {});
    for (std::string_view piece : {"××科技有限公司法律尽职调查报告", "（摘要版）", "委托方", "××贸易有限公司",
                                   "摘要版\u3000V0.9", "××律师事务所"})
        EXPECT_NE(out.find(piece), std::string::npos) << piece;
    EXPECT_EQ(count_of(out, "<w:tbl>"), 2u);
}

// ---- The package --------------------------------------------------------------

std::string part(const std::string& package, const char* name) {
    auto text = read_docx_part(package, name);
    return text ? *text : std::string();
}

// A picture is no UTF-8 text: only a missing entry counts as absent.
bool has_part(const std::string& package, const char* name) {
    // Depends on the wording of the reader's message: an error starting with "docx 缺少" means no
    // such entry, and other errors mean that it exists but is not text. If that message changes,
    // each entry would seem to be present.
    auto text = read_docx_part(package, name);
    return text || !text.error().starts_with("docx 缺少");
}

TEST(DesignDocxWriter, AgreementProfilePageAndFooter) {
    const DesignSpec d = legal_document_profile_styles(DocumentKind::agreement);
    auto bytes = write_design_docx(d, "# 合作协议\n\n甲方：某甲公司\n\n乙方：某乙公司\n\n## 一、合作内容\n\n双方合作。", IdentityContext{});
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string document = part(*bytes, "word/document.xml");
    EXPECT_NE(document.find(R"(<w:pgSz w:w="11906" w:h="16838"/>)"), std::string::npos);
    // The margins are in twips: 37 mm at the top, 26 right, 35 at the bottom and 28 left, which
    // differ from those of a4_design.
    EXPECT_NE(document.find(R"(<w:pgMar w:top="2098" w:right="1474" w:bottom="1984" w:left="1587")"), std::string::npos);
    EXPECT_NE(document.find("双方合作。"), std::string::npos);
    const std::string footer = part(*bytes, "word/footer1.xml");
    // The footer text is searched in pieces because the page number and the page count are fields
    // of their own between the words.
    EXPECT_NE(footer.find(">第 <"), std::string::npos) << footer;
    EXPECT_NE(footer.find(" 页 共 "), std::string::npos);
    // The text has no footnotes, so neither the part nor a relationship to it may appear. A
    // relationship pointing to a part that is not there would leave the package inconsistent.
    EXPECT_FALSE(has_part(*bytes, "word/footnotes.xml"));
    EXPECT_EQ(part(*bytes, "word/_rels/document.xml.rels").find("footnotes"), std::string::npos);
    auto again = write_design_docx(d, "# 合作协议\n\n甲方：某甲公司\n\n乙方：某乙公司\n\n## 一、合作内容\n\n双方合作。", IdentityContext{});
    EXPECT_EQ(*again, *bytes) << "the same document gives the same bytes";
}

TEST(DesignDocxWriter, CoversPicturesFootnotesAndRefusals) {
    auto t2 = resolve_design_template("design:T2");
    ASSERT_TRUE(t2) << t2.error();
    IdentityContext identity;
    identity.firm_name = IdentityValue::of("某某律师事务所");
    const std::string markdown = "# 关于股权转让的法律意见书\n\n## 一、结论\n\n转让有效[^1]。\n\n[^1]: 依据公司法。";
    auto bytes = write_design_docx(*t2, markdown, identity);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string document = part(*bytes, "word/document.xml");
    // A section break sits inside the properties of the last paragraph of its section, while the
    // final section's properties stand directly in the body. This pattern therefore finds the end
    // of the cover, and the next checks place the firm name before it and the opinion after it.
    const std::size_t cover_end = document.find("</w:sectPr></w:pPr></w:p>");
    ASSERT_NE(cover_end, std::string::npos) << "the cover has its own section";
    EXPECT_LT(document.find("某某律师事务所"), cover_end);
    EXPECT_GT(document.find("转让有效"), cover_end);
    // A footnote needs three things to agree: the part itself, its relationship and the footnote
    // settings. They are checked together.
    EXPECT_TRUE(has_part(*bytes, "word/footnotes.xml"));
    EXPECT_NE(part(*bytes, "word/_rels/document.xml.rels").find(R"(Id="rIdFootnotes")"), std::string::npos);
    EXPECT_NE(part(*bytes, "word/settings.xml").find("<w:footnotePr>"), std::string::npos);

    // Pictures: the first one is rId6 / media/image1.png, a JPEG is left out.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x01\x08\x06\0\0\0", 29);
    IdentityContext pictured;
    pictured.images["a.png"] = png;
    pictured.images["b.jpg"] = std::string("\xff\xd8\xff\xe0", 4) + std::string(40, '\0');
    auto with_pictures = write_design_docx(a4_design(), "![流程图](a.png)\n\n![照片](b.jpg)", pictured);
    ASSERT_TRUE(with_pictures) << with_pictures.error();
    EXPECT_TRUE(has_part(*with_pictures, "word/media/image1.png"));
    EXPECT_FALSE(has_part(*with_pictures, "word/media/image2.png"));
    const std::string body = part(*with_pictures, "word/document.xml");
    EXPECT_NE(body.find(R"(<a:blip r:embed="rId6"/>)"), std::string::npos);
    // A picture that is left out leaves its alternative text in brackets, so the reader still sees
    // that something stood there.
    EXPECT_NE(body.find("[图：照片]"), std::string::npos);
    EXPECT_NE(part(*with_pictures, "[Content_Types].xml").find(R"(<Default Extension="png")"), std::string::npos);

    DesignSpec cover_toc = a4_design();
    cover_toc.document_layout = DocumentLayout{.structure = LayoutStructure::cover_toc};
    // Counts the matching lines in the log, which is shared by the whole process. The test
    // compares the count before and after, because an absolute number would depend on which tests
    // ran earlier.
    const auto logged = [] {
        return std::ranges::count_if(base::recent_log_lines(), [](const std::string& l) {
            return l.find("cover_toc rejected: body has no effective outline heading") != std::string::npos;
        });
    };
    const auto before = logged();
    // A contents page needs at least one heading to list. The text has none, so the writer refuses
    // with a message for the user and logs the reason once.
    EXPECT_EQ(write_design_docx(cover_toc, "只有正文。", IdentityContext{}).error(),
              "cover_toc 需要正文中至少一个有效标题，请补充真实章节标题后重试");
    EXPECT_EQ(logged(), before + 1);

    DesignSpec bad_footer = a4_design();
    // An unknown footer kind is an error that names the kind, and not a document with its footer
    // silently missing.
    bad_footer.footer = FooterSpec{.enabled = true, .kind = "roman"};
    EXPECT_EQ(write_design_docx(bad_footer, "正文", IdentityContext{}).error(), "页脚 kind `roman` 尚未实现");
}

// Both Word writers carry the same core-properties part when they are given
// an author and a time, and none otherwise (the same input still gives the
// same bytes); an author XML cannot hold is refused.
TEST(WordDocumentProperties, BothWritersShareThePart) {
    auto t1 = resolve_design_template("design:T1");
    ASSERT_TRUE(t1);
    using Writer = std::function<std::expected<std::string, std::string>(const DocumentProperties*)>;
    const struct {
        std::string name;
        Writer write;
    } writers[] = {
        {"markdown",
         [](const DocumentProperties* p) -> std::expected<std::string, std::string> {
             auto out = write_markdown_docx("标题", "正文", WordLayout::Base, base_word_template(), nullptr, nullptr,
                                            nullptr, p);
             // This writer has an error type of its own, which is turned into its text here so
             // that both writers report a plain string.
             if (!out) return std::unexpected(out.error().text());
             return std::move(*out);
         }},
        {"design",
         [&](const DocumentProperties* p) {
             return write_design_docx(*t1, "# 起诉状\n\n正文", IdentityContext{}, nullptr, p);
         }},
    };
    // The ampersand and the angle brackets must be escaped in the XML. The parsed values are
    // compared below, so missing or doubled escaping would show as a different author.
    const DocumentProperties props{"张三 & <李四>", "2026-05-01T08:09:10Z"};
    const DocumentProperties bad{"作者\x01", "2026-05-01T08:09:10Z"};
    for (const auto& w : writers) {
        auto plain = w.write(nullptr);
        ASSERT_TRUE(plain) << w.name << plain.error();
        EXPECT_FALSE(read_docx_part(*plain, "docProps/core.xml")) << w.name;
        EXPECT_EQ(*w.write(nullptr), *plain) << w.name;

        auto with = w.write(&props);
        ASSERT_TRUE(with) << w.name << with.error();
        auto part = read_docx_part(*with, "docProps/core.xml");
        ASSERT_TRUE(part) << w.name << part.error();
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(part->c_str())) << *part;
        // pugixml does not resolve namespaces and matches names as written, prefix included.
        // Changing a prefix in the writer would fail these lookups even though the XML meant the
        // same.
        const auto root = doc.child("cp:coreProperties");
        EXPECT_STREQ(root.child_value("dc:creator"), "张三 & <李四>") << *part;
        EXPECT_STREQ(root.child_value("cp:lastModifiedBy"), "张三 & <李四>") << *part;
        EXPECT_STREQ(root.child_value("dcterms:created"), "2026-05-01T08:09:10Z") << *part;
        EXPECT_STREQ(root.child("dcterms:created").attribute("xsi:type").value(), "dcterms:W3CDTF");
        EXPECT_NE(read_docx_part(*with, "[Content_Types].xml")->find(
                      R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"),
                  std::string::npos)
            << w.name;
        pugi::xml_document rels;
        ASSERT_TRUE(rels.load_string(read_docx_part(*with, "_rels/.rels")->c_str()));
        // Relationship ids must be unique within a part. The insert reports false for a repeated
        // id, so adding the properties with an id already in use is caught here.
        std::set<std::string> ids;
        bool linked = false;
        for (auto r : rels.child("Relationships").children("Relationship")) {
            EXPECT_TRUE(ids.insert(r.attribute("Id").value()).second) << w.name;
            linked = linked || (std::string_view(r.attribute("Target").value()) == "docProps/core.xml" &&
                                std::string_view(r.attribute("Type").value()).ends_with("/metadata/core-properties"));
        }
        EXPECT_TRUE(linked) << w.name;

        auto refused = w.write(&bad);
        ASSERT_FALSE(refused) << w.name;
        EXPECT_EQ(refused.error(), "OOXML 作者包含 XML 1.0 非法字符 U+0001") << w.name;
    }
}

// LibreOffice opens what the writer makes: the body text and the cover's
// lines are there for a court family, an agreement profile and a report
// with its band cover.
TEST(DesignDocxWriterLibreOffice, FamiliesOpen) {
    // Skips only when the program cannot be run at all; its exit status is not looked at. A failed
    // conversion further down is a real failure.
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    auto t1 = resolve_design_template("design:T1");
    auto t4 = resolve_design_template("design:T4");
    ASSERT_TRUE(t1 && t4);
    IdentityContext sample;
    sample.sample = true;
    const struct {
        std::string name;
        DesignSpec design;
        IdentityContext identity;
        std::string markdown;
        std::vector<std::string> shown;
    } cases[] = {
        {"t1", *t1, IdentityContext{},
         "# 民事起诉状\n\n原告：张三\n\n## 一、诉讼请求\n\n1. 判令被告支付货款 & 利息。\n\n| 序号 | 证据名称 | 证明目的 |\n|---|---|---|\n| 1 | 合同 | 交易存在 |\n\n此致\n\n某某人民法院",
         {"判令被告支付货款 & 利息。", "交易存在", "某某人民法院"}},
        {"agreement", legal_document_profile_styles(DocumentKind::agreement), IdentityContext{},
         "# 合作协议\n\n甲方：某甲公司\n\n## 一、合作内容\n\n双方合作。\n\n> 注意：付款期限。",
         {"合作协议", "双方合作。", "付款期限"}},
        {"report", *t4, sample, "# 尽职调查报告\n\n## 一、概况\n\n目标公司概况。\n\n## 二、风险\n\n| 事项 | 风险等级 |\n|---|---|\n| 诉讼 | 高 |",
         {"××科技有限公司法律尽职调查报告", "目标公司概况。", "诉讼"}},
    };
    qm::testing::TempDir dir;
    for (const auto& c : cases) {
        auto bytes = write_design_docx(c.design, c.markdown, c.identity);
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        const auto file = dir / (c.name + ".docx");
        ASSERT_TRUE(write_file_atomically(file, *bytes, "docx"));
        auto converted = core::run_process(core::ProcessSpec{
            .program = "soffice",
            .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                     "txt:Text (encoded):UTF8", "--outdir", dir.path().string(), file.string()}});
        ASSERT_TRUE(converted && converted->success()) << c.name;
        std::ifstream in(dir / (c.name + ".txt"), std::ios::binary);
        // The extra parentheses around the first iterator are needed: without them the line would
        // declare a function instead of reading the file.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const std::string& piece : c.shown) EXPECT_NE(text.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << text;
    }
}

}  // namespace
}  // namespace qm::exports

namespace qm::exports {
namespace {

using namespace export_design;

// The ampersand in the author has to be escaped in the XML and come back whole from the reader, so
// the tests look for it in both forms.
const critic_markup::ReviewMarkOptions kReviewer{.author = "王&李", .date = "2026-01-02T03:04:05Z"};
// The text holds one insertion, one deletion, one substitution, a highlight with a comment, a
// comment on its own and marks inside code. The reader test counts paragraphs and characters in
// it, so an edit here shifts the offsets expected there.
constexpr std::string_view kReviewed =
    "# 审阅稿\n\n付款期限为{++十五++}日，{--逾期不候--}。\n\n违约金为{~~百分之五~>百分之三~~}。\n\n"
    "{==争议解决==}{>>改为仲裁<<}条款不变{>>请再核<<}。\n\n`代码{++不算++}`\n";

// Review marks reach the designed package: tracked insertions and deletions
// and comments, ids of comments first, revisions after them.
TEST(DesignDocxReviewMarks, MarksBecomeTrackedChangesAndComments) {
    const DesignSpec d = legal_document_profile_styles(DocumentKind::agreement);
    auto bytes = write_design_docx(d, kReviewed, IdentityContext{}, &kReviewer);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string document = part(*bytes, "word/document.xml");
    // Two each, because the substitution is written as a deletion of the old words and an
    // insertion of the new ones, next to the single insertion and the single deletion.
    EXPECT_EQ(count_of(document, "<w:ins "), 2u);
    EXPECT_EQ(count_of(document, "<w:del "), 2u);
    EXPECT_NE(document.find(R"(<w:ins w:id="2" w:author="王&amp;李" w:date="2026-01-02T03:04:05Z">)"), std::string::npos)
        << "two comments take ids 0 and 1";
    EXPECT_NE(document.find("<w:delText xml:space=\"preserve\">逾期不候</w:delText>"), std::string::npos);
    EXPECT_NE(document.find("代码{++不算++}"), std::string::npos) << "marks in code stay as written";
    EXPECT_EQ(count_of(document, "<w:commentReference "), 2u);
    const std::string comments = part(*bytes, "word/comments.xml");
    EXPECT_NE(comments.find("改为仲裁"), std::string::npos);
    EXPECT_NE(comments.find(R"(w:author="王&amp;李")"), std::string::npos);
    EXPECT_NE(part(*bytes, "word/_rels/document.xml.rels").find(R"(Id="rIdComments")"), std::string::npos);

    const std::string plain = "# 审阅稿\n\n没有审阅标记。";
    // Passing a reviewer changes nothing by itself. Only marks in the text bring in the comments
    // part and its relationship.
    EXPECT_EQ(*write_design_docx(d, plain, IdentityContext{}, &kReviewer), *write_design_docx(d, plain, IdentityContext{}))
        << "a body without marks gives the same package";
    EXPECT_FALSE(has_part(*write_design_docx(d, plain, IdentityContext{}, &kReviewer), "word/comments.xml"));
}

// Our review-mark reader finds in the designed package what the writer put
// there: each change and the ranged comment at their offsets, the author
// intact; the point comment has no range and says so.
TEST(DesignDocxReviewMarks, OurReaderFindsThemWithOffsets) {
    const DesignSpec d = legal_document_profile_styles(DocumentKind::agreement);
    auto bytes = write_design_docx(d, kReviewed, IdentityContext{}, &kReviewer);
    ASSERT_TRUE(bytes) << bytes.error();
    auto report = word_review::read_docx_annotations(*bytes);
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->body_paragraphs.size(), 5u);
    EXPECT_EQ(report->body_paragraphs[4], "代码{++不算++}");

    struct Expected {
        std::string kind, text;
        std::size_t paragraph, start, end;
    };
    // Offsets count characters, not bytes, over a paragraph that contains both inserted and
    // deleted text. In the first paragraph after the heading, five characters come before 十五,
    // which takes 5 to 7; two more follow, so the deletion starts at 9. In the substitution the
    // old words take 4 to 8 and the new ones follow at 8 to 12.
    const std::vector<Expected> revisions{
        {"insertion", "十五", 1, 5, 7},
        {"deletion", "逾期不候", 1, 9, 13},
        {"deletion", "百分之五", 2, 4, 8},
        {"insertion", "百分之三", 2, 8, 12},
    };
    ASSERT_EQ(report->revisions.size(), revisions.size());
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        const auto& got = report->revisions[i];
        const auto& want = revisions[i];
        SCOPED_TRACE(want.kind + " " + want.text);
        EXPECT_EQ(got.kind, want.kind);
        // An insertion carries its words as new text and a deletion as original text, so the field
        // to compare depends on the kind.
        EXPECT_EQ(want.kind == "insertion" ? got.new_text : got.original_text, want.text);
        EXPECT_EQ(got.author, "王&李");
        ASSERT_TRUE(got.anchor);
        EXPECT_EQ(got.anchor->paragraph_index, want.paragraph);
        EXPECT_EQ(got.anchor->start, want.start);
        EXPECT_EQ(got.anchor->end, want.end);
    }

    ASSERT_EQ(report->comments.size(), 2u);
    const auto& ranged = report->comments[0];
    EXPECT_EQ(ranged.text, "改为仲裁");
    EXPECT_EQ(ranged.original_text, "争议解决");
    EXPECT_EQ(ranged.author, "王&李");
    ASSERT_TRUE(ranged.anchor);
    EXPECT_EQ(ranged.anchor->paragraph_index, 3u);
    // The highlighted words open the paragraph, so the range runs from 0 to 4, with the end one
    // past the last character.
    EXPECT_EQ(ranged.anchor->start, 0u);
    EXPECT_EQ(ranged.anchor->end, 4u);
    const auto& point = report->comments[1];
    EXPECT_EQ(point.text, "请再核");
    // A point comment still knows its paragraph, the same one as the ranged comment, but has no
    // anchor to read offsets from. Callers must test the anchor before they use it.
    EXPECT_EQ(point.paragraph_index, std::optional<std::size_t>(3));
    EXPECT_FALSE(point.anchor);
    EXPECT_TRUE(point.location_note);
}

TEST(DesignDocxReviewMarksLibreOffice, ChangesAndAnnotationsShow) {
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    auto t1 = resolve_design_template("design:T1");
    ASSERT_TRUE(t1);
    auto bytes = write_design_docx(*t1, kReviewed, IdentityContext{}, &kReviewer);
    ASSERT_TRUE(bytes) << bytes.error();
    qm::testing::TempDir dir;
    const auto file = dir / "reviewed.docx";
    ASSERT_TRUE(write_file_atomically(file, *bytes, "docx"));
    auto converted = core::run_process(core::ProcessSpec{
        .program = "soffice",
        .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", "fodt",
                 "--outdir", dir.path().string(), file.string()}});
    ASSERT_TRUE(converted && converted->success());
    std::ifstream in(dir / "reviewed.fodt", std::ios::binary);
    const std::string flat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(count_of(flat, "<text:insertion>"), 2u);
    EXPECT_EQ(count_of(flat, "<text:deletion>"), 2u);
    // The shorter tag name is also the beginning of the end tag's name, so the first count
    // includes the range ends. Taking those off leaves the two annotations themselves.
    EXPECT_EQ(count_of(flat, "<office:annotation") - count_of(flat, "<office:annotation-end"), 2u);
    EXPECT_NE(flat.find("王&amp;李"), std::string::npos);
    EXPECT_NE(flat.find("请再核"), std::string::npos);
}

}  // namespace
}  // namespace qm::exports
