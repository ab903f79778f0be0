/*
 * Checks the reading view and the label search against small documents assembled from XML strings.
 * The fixture writes a package to a temporary directory and renders it from disk, while the label
 * and tracked-change tests call their functions directly on XML. Expected texts are compared
 * mostly in full, so a change to the wording, spacing or numbering of the output has to be made
 * here as well.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fs_test_support.h"
#include "documents/word_review/read_view.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::word_review {
namespace {

using testing::docx;
using testing::p;
using testing::story_xml;

// Takes finished markup, not text, so a cell can hold paragraphs, a nested table or both. Cells
// that need their own properties or no paragraph are written out by hand in the tests.
std::string cell(std::string_view inner) { return "<w:tc><w:tcPr/>" + std::string(inner) + "</w:tc>"; }
std::string row(const std::vector<std::string>& cells) {
    std::string out = "<w:tr>";
    for (const auto& c : cells) out += c;
    return out + "</w:tr>";
}
// The w:tblPr matters: its tag begins like w:tbl, so each table built here also checks that it
// isn't mistaken for a nested one.
std::string table(const std::vector<std::string>& rows) {
    std::string out = "<w:tbl><w:tblPr/>";
    for (const auto& r : rows) out += r;
    return out + "</w:tbl>";
}
// The w:ins has attributes and stands outside w:pPr, the two conditions for being marked as
// pending.
const std::string kInserted =
    "<w:p><w:ins w:id=\"1\" w:author=\"王\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>新增</w:t></w:r></w:ins></w:p>";

class ReadView : public ::testing::Test {
protected:
    // Every call overwrites the same file, so one test can render several documents or windows in
    // turn.
    std::string view(const std::string& bytes, std::size_t start = 0, std::optional<std::size_t> limit = std::nullopt) {
        const auto path = dir_ / "读.docx";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read back.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        auto out = render_docx_read_view(path, start, limit);
        // The streamed part is evaluated only when the check fails, so error() isn't called on a
        // result that holds a value.
        EXPECT_TRUE(out) << out.error();
        return out ? *out : std::string();
    }
    qm::testing::TempDir dir_;
};

TEST_F(ReadView, NumbersParagraphsAndCells) {
    // The outer and inner paragraphs still take numbers 1 and 2, but get no cell label, and the
    // next table is numbered 1 because this one isn't counted.
    const std::string nested = table({row({cell(p("外") + table({row({cell(p("内"))})}))})});
    const std::string body =
        p("标题") + nested + table({row({cell(p("甲")), cell(p("乙")), cell(p("丙"))}),
                                    row({cell(p("丁")), cell(p("戊")), cell(kInserted)})}) +
        "<w:p/>" + p("结尾");
    EXPECT_EQ(view(docx(body)),
              "[#0] 标题\n"
              "[#1] 外\n"
              "[#2] 内\n"
              "[#3]（表1 第1行 第1格） 甲\n"
              "[#4]（表1 第1行 第2格） 乙\n"
              "[#5]（表1 第1行 第3格） 丙\n"
              "[#6]（表1 第2行 第1格） 丁\n"
              "[#7]（表1 第2行 第2格） 戊\n"
              "[#8]（表1 第2行 第3格）（有未处理修订） 新增\n"
              "[#9]\n"
              "[#10] 结尾\n"
              "（正文共 11 段）\n");
}

TEST_F(ReadView, WindowByStartAndLimit) {
    const std::string bytes = docx(p("零") + p("一") + p("二"));
    struct Case {
        std::size_t start;
        std::optional<std::size_t> limit;
        std::string_view expected;
    };
    // With three paragraphs, start 7 clamps to 3 and leaves nothing to print. The SIZE_MAX cases
    // guard the addition of start and limit: 2 + SIZE_MAX would wrap to 1 and lose paragraph 2,
    // and SIZE_MAX + 5 would wrap to 4.
    for (const Case& c : {Case{1, 1, "[#1] 一\n（正文共 3 段）\n"}, Case{0, 0, "（正文共 3 段）\n"},
                          Case{7, std::nullopt, "（正文共 3 段）\n"}, Case{2, SIZE_MAX, "[#2] 二\n（正文共 3 段）\n"},
                          Case{SIZE_MAX, 5, "（正文共 3 段）\n"}}) {
        EXPECT_EQ(view(bytes, c.start, c.limit), c.expected) << c.start;
    }
}

TEST_F(ReadView, CutsTheBodyAtFiftyThousandCharacters) {
    const std::string long_text(9994, 'x');  // each line 10,000 characters with label and line feed
    std::string body;
    for (int i = 0; i < 6; ++i) body += p(long_text);
    // The header is there to show that it's still printed after the body has been cut.
    const std::string bytes = docx(body, {{"word/header1.xml", story_xml("hdr", p("页眉字"))}});
    const std::string first = view(bytes);
    EXPECT_NE(first.find("[#4] "), std::string::npos) << "exactly 50,000 characters fit";
    EXPECT_EQ(first.find("[#5]"), std::string::npos);
    EXPECT_TRUE(first.ends_with("\n（已达 50000 字符上限，请用 start/limit 分页。正文共 6 段）\n== 页眉 part=header1 ==\n[#0] 页眉字\n"))
        << first.substr(first.size() - 200);
    // The cut notice also gives the total, but without a bracket directly before it, so this
    // matches only the closing line of an uncut body.
    EXPECT_EQ(first.find("（正文共 6 段）"), std::string::npos);
    // The count starts afresh for each call, and the paragraph keeps its number 5 on the second
    // page.
    const std::string next = view(bytes, 5);
    EXPECT_TRUE(next.starts_with("[#5] xxx")) << next.substr(0, 20);
}

TEST_F(ReadView, HeadersThenFootersInNumberOrder) {
    std::string many;
    // One more than the listing limit for a part, so the last paragraph is replaced by the note on
    // the total.
    for (int i = 0; i < 51; ++i) many += p("行");
    // An insertion inside w:pPr concerns only the paragraph mark and must not be reported.
    const std::string mark_only =
        "<w:p><w:pPr><w:rPr><w:ins w:id=\"3\" w:author=\"a\"/></w:rPr></w:pPr><w:r><w:t>仅段落标记</w:t></w:r></w:p>";
    const std::string bare_ins = "<w:p><w:ins><w:r><w:t>无属性</w:t></w:r></w:ins></w:p>";
    // The parts are given out of order, with header10 ahead of header2, to test sorting by number.
    // The names header100 and headerA aren't accepted as header parts, and header3 is skipped
    // because the byte 0xFF can't occur in UTF-8.
    const std::string bytes =
        docx(p("正文"), {{"word/footer1.xml", story_xml("ftr", p("页脚"))},
                         {"word/header10.xml", story_xml("hdr", p("十"))},
                         {"word/header2.xml", story_xml("hdr", mark_only + bare_ins + kInserted + "<w:p/>")},
                         {"word/header100.xml", story_xml("hdr", p("百"))},
                         {"word/headerA.xml", story_xml("hdr", p("字母"))},
                         {"word/header3.xml", "<w:hdr>\xff</w:hdr>"},
                         {"word/header1.xml", story_xml("hdr", many)}});
    const std::string out = view(bytes);
    // Numbering starts again at 0 in each part.
    std::string expected = "[#0] 正文\n（正文共 1 段）\n== 页眉 part=header1 ==\n";
    for (int i = 0; i < 50; ++i) expected += "[#" + std::to_string(i) + "] 行\n";
    expected +=
        "（该部件共 51 段，只列出前 50 段）\n"
        "== 页眉 part=header2 ==\n[#0] 仅段落标记\n[#1] 无属性\n[#2]（有未处理修订） 新增\n[#3]\n"
        "== 页眉 part=header10 ==\n[#0] 十\n"
        "== 页脚 part=footer1 ==\n[#0] 页脚\n";
    EXPECT_EQ(out, expected);
}

TEST_F(ReadView, PassesTheOpenersMessageOn) {
    EXPECT_EQ(render_docx_read_view(dir_ / "无此文件.docx", 0, std::nullopt).error(),
              "打开 .docx 失败: No such file or directory (os error 2)");
    // A body without paragraphs is a valid view holding just the total, not an error.
    EXPECT_EQ(view(docx("", {})), "（正文共 0 段）\n");
    const auto path = dir_ / "x.docx";
    std::ofstream(path, std::ios::binary) << testing::zip_parts({{"xl/workbook.xml", "<workbook/>"}});
    EXPECT_EQ(render_docx_read_view(path, 0, std::nullopt).error(), ".docx 内找不到 word/document.xml");
}

TEST(CellLabels, Normalizes) {
    // Inner spaces, including the ideographic one, go first; then the three mixed colons are
    // stripped from the end one by one.
    EXPECT_EQ(normalize_cell_label(" 签 约\u3000地点：:： "), "签约地点");
    EXPECT_EQ(normalize_cell_label("：\t"), "");
    EXPECT_EQ(normalize_cell_label("a:b"), "a:b");
}

TEST(CellLabels, FindsTheEmptyCellRightOfTheLabel) {
    // Paragraph numbers run 0 for the text before the table, 1 and 2 in the first row, 3 to 5 in
    // the second, 6 and 7 in the third and 8 in the last.
    const std::string form = testing::document_xml(
        p("表前") + table({row({cell(p("甲方名称:")), cell("<w:p/>")}),
                           row({cell(p("签约地点")), cell("<w:p><w:pPr/></w:p>" + p("") )}),
                           row({cell(p("金额")), cell(p("  100 元，已由对方确认的合同总价款（含税）"))}),
                           row({cell(p("末格"))})}));
    struct Case {
        std::string_view label;
        std::expected<std::size_t, std::string> expected;
    };
    // The second case returns 4, the first of two empty paragraphs in its cell. The amount is
    // quoted without its leading spaces and cut after 20 characters, while the label is quoted as
    // the caller typed it.
    for (const Case& c : {
             Case{"甲方名称", 2}, Case{"签 约 地 点：", 4}, Case{"  ", std::unexpected("cell_label 不能为空")},
             Case{"乙方", std::unexpected("表格里找不到标签「乙方」（要与左格的文字一致，可先用 docx_read 看）")},
             Case{"末格", std::unexpected("标签「末格」右边没有格")},
             Case{"金额：", std::unexpected("标签「金额：」右边的格已有文字「100 元，已由对方确认的合同总价款（含」；"
                                            "cell_label 只用来往空格里填字，改已有文字请用段落编号 + anchor_text")},
         }) {
        EXPECT_EQ(find_label_cell_paragraph(form, c.label), c.expected) << c.label;
    }
}

TEST(CellLabels, RefusesAmbiguousAndMergedRows) {
    // The labels differ only by a colon, so they are equal once normalized. The second one's
    // filled neighbour doesn't rule it out.
    const std::string twice = testing::document_xml(table({row({cell(p("日期")), cell("<w:p/>")})}) +
                                                    table({row({cell(p("日期：")), cell(p("已填"))})}));
    EXPECT_EQ(find_label_cell_paragraph(twice, "日期").error(),
              "标签「日期」在表格里出现了 2 次，请改用 docx_read 的段落编号定位");
    // The value cell is empty and has a paragraph, so the merge alone causes the refusal.
    const std::string merged = testing::document_xml(
        table({row({cell(p("住所")), "<w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr><w:p/></w:tc>"})}));
    EXPECT_EQ(find_label_cell_paragraph(merged, "住所").error(),
              "标签「住所」所在行有纵向合并的格，这种行请用 docx_read 的段落编号 + anchor_text 修改");
    const std::string no_paragraph = testing::document_xml(table({row({cell(p("备注")), "<w:tc><w:tcPr/></w:tc>"})}));
    EXPECT_EQ(find_label_cell_paragraph(no_paragraph, "备注").error(), "标签「备注」右边的格里没有段落");
    // A row holding a nested table is not searched.
    const std::string nested = testing::document_xml(
        table({row({cell(p("电话")), cell(table({row({cell(p("x"))})}))})}));
    EXPECT_EQ(find_label_cell_paragraph(nested, "电话").error(),
              "表格里找不到标签「电话」（要与左格的文字一致，可先用 docx_read 看）");
}

TEST(TrackedChanges, OnlyOutsideParagraphProperties) {
    struct Case {
        std::string_view xml;
        bool changed;
    };
    // The last three stay unmarked for different reasons: the deletion is in the properties, the
    // w:ins has no attributes, and the escaped text holds no real tag.
    for (const Case& c : {Case{"<w:p><w:ins w:id=\"1\"><w:r/></w:ins></w:p>", true},
                          Case{"<w:p><w:del w:id=\"1\"/></w:p>", true},
                          Case{"<w:p><w:moveFrom w:id=\"1\"/></w:p>", true},
                          Case{"<w:p><w:moveTo w:id=\"1\"/></w:p>", true},
                          Case{"<w:p><w:pPr><w:rPr><w:del w:id=\"1\"/></w:rPr></w:pPr><w:r/></w:p>", false},
                          Case{"<w:p><w:ins><w:r/></w:ins></w:p>", false},
                          Case{"<w:p><w:r><w:t>&lt;w:ins </w:t></w:r></w:p>", false}}) {
        EXPECT_EQ(paragraph_has_tracked_changes(c.xml), c.changed) << c.xml;
    }
    // The first character is skipped, so only a second table tag counts. That is why the plain
    // table below, holding just w:tblPr, gives false.
    EXPECT_TRUE(contains_nested_table("<w:tbl><w:tbl>"));
    EXPECT_TRUE(contains_nested_table("<w:tc><w:tbl/>"));
    EXPECT_FALSE(contains_nested_table("<w:tbl><w:tblPr/></w:tbl>"));
    EXPECT_FALSE(contains_nested_table(""));
}

}  // namespace
}  // namespace qm::word_review
