/*
 * Pins the built-in designs value by value and checks how apply_common_structure changes or
 * refuses a design. Two table-driven tests walk the document kinds and the families; the others
 * cover refusals, layout changes made to a due-diligence design, and the contract design T6.
 * Designs are built afresh inside each test, so the tests share no state and can run in any order.
 * Sizes and spacings are compared exactly, so a number changed in a profile has to change here
 * too.
 */
#include "documents/export_design/legal_profiles.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

TEST(LegalProfiles, KindDesigns) {
    const struct {
        DocumentKind kind;
        const char* id;
        const char* name;
        const char* body_font;
        // Page margins, in the order PageSpec takes them: the contract row's 26, 26, 30, 26 means
        // 30 on the left and 26 on the other sides of a 210 by 297 page.
        double top, bottom, left, right;
        // Point sizes and spacings, matched to the rows by position. In the contract row 12, 22,
        // 12 are body size, title size and the space after the title; 12, 12, 4, 12 are both
        // heading sizes, the space after 标题 1 and the table header size.
        double body, title, title_after, h1, h2, h1_after, table;
        // Font role of the title style. A row saying "title" also requires the design to define a
        // font under that role; the other rows require that no such font exists.
        const char* title_role;
        const char* heading_role;
        const char* footer_kind;
    } cases[] = {
        {DocumentKind::contract, "legal:contract", "合同", "SimSun", 26, 26, 30, 26, 12, 22, 12, 12, 12, 4, 12, "heading", "heading", "page_of_total_cn"},
        {DocumentKind::agreement, "legal:agreement", "协议", "FangSong", 37, 35, 28, 26, 16, 22, 14, 16, 16, 3, 12, "heading", "heading", "page_of_total_cn"},
        {DocumentKind::lawyer_letter, "legal:lawyer_letter", "律师函", "SimSun", 30, 26, 28, 28, 14, 26, 12, 18, 14, 4, 12, "heading", "heading", "page_of_total_cn"},
        {DocumentKind::due_diligence, "legal:due_diligence", "尽调报告", "SimSun", 26, 26, 30, 26, 12, 22, 12, 15, 14, 8, 12, "heading", "heading", "center_page"},
        {DocumentKind::application, "legal:application", "申请书", "FangSong", 30, 25, 28, 25, 14, 22, 12, 14, 14, 0, 12, "title", "body", "page_of_total_cn"},
        {DocumentKind::complaint, "legal:complaint", "起诉状", "FangSong", 30, 25, 28, 25, 14, 22, 12, 14, 14, 0, 12, "title", "body", "page_of_total_cn"},
    };
    for (const auto& c : cases) {
        // EXPECT failures don't stop the loop, so the id is attached to each message to tell which
        // row failed.
        SCOPED_TRACE(c.id);
        const DesignSpec d = legal_document_profile_styles(c.kind);
        EXPECT_EQ(d.id, c.id);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.document_type, c.kind);
        // A kind design carries no layout of its own; the record appears once
        // apply_common_structure has run, as the layout test shows.
        EXPECT_FALSE(d.document_layout);
        EXPECT_FALSE(d.heading_by_numbering);
        EXPECT_EQ(d.fonts.at("body").east_asia, c.body_font);
        EXPECT_EQ(d.fonts.count("title"), std::string_view(c.title_role) == "title" ? 1u : 0u);
        for (const auto& [role, font] : d.fonts) EXPECT_EQ(font.ascii, "Times New Roman") << role;
        EXPECT_EQ(d.colors, (std::map<std::string, std::string>{{"table_border", "#000000"}, {"text", "#000000"}}));
        EXPECT_EQ(d.page, (PageSpec{210, 297, c.top, c.bottom, c.left, c.right, 12, 16}));
        // Styles are found by their Chinese display name, so renaming one in the profiles means
        // renaming it here.
        EXPECT_EQ(d.style("正文")->size_pt, c.body);
        EXPECT_EQ(d.style("文书标题")->size_pt, c.title);
        EXPECT_EQ(d.style("文书标题")->font, c.title_role);
        EXPECT_EQ(d.style("文书标题")->space_after_pt, c.title_after);
        EXPECT_EQ(d.style("标题 1")->size_pt, c.h1);
        EXPECT_EQ(d.style("标题 2")->size_pt, c.h2);
        // Outline levels count from zero, which makes the third heading level 2.
        EXPECT_EQ(d.style("标题 3")->outline_level, 2u);
        EXPECT_EQ(d.style("标题 1")->space_after_pt, c.h1_after);
        EXPECT_EQ(d.style("标题 2")->font, c.heading_role);
        EXPECT_EQ(d.style("表头")->size_pt, c.table);
        EXPECT_EQ(d.style("落款")->align, "right");
        EXPECT_EQ(d.style("此致")->align, "left");
        EXPECT_EQ(d.style("此致")->first_line_chars, 2);
        // Keeps the closing phrase on the same page as the paragraph after it.
        EXPECT_EQ(d.style("此致")->keep_with_next, true);
        EXPECT_EQ(d.style("当事人")->first_line_chars, 0);
        EXPECT_EQ(d.footer.kind, c.footer_kind);
        EXPECT_EQ(d.footer.size_pt, 10.5);
        EXPECT_FALSE(d.header.enabled);
        EXPECT_EQ(d.cover.has_cover, c.kind == DocumentKind::due_diligence);
    }
    const DesignSpec dd = legal_document_profile_styles(DocumentKind::due_diligence);
    EXPECT_EQ(dd.cover.layout, "legal_report");
    EXPECT_EQ(dd.style("封面文书名")->size_pt, 26);
    // The cover title may be parted from what follows, while the title in the text must stay with
    // its next paragraph.
    EXPECT_EQ(dd.style("封面文书名")->keep_with_next, false);
    EXPECT_EQ(dd.style("文书标题")->keep_with_next, true);
    // Line spacing comes in two forms: the complaint scales with the font at 1.5 lines, the
    // agreement fixes 26 pt under its 16 pt body.
    EXPECT_EQ(legal_document_profile_styles(DocumentKind::complaint).style("正文")->line, multiple_line(1.5));
    EXPECT_EQ(legal_document_profile_styles(DocumentKind::agreement).style("正文")->line, exact_line(26));
}

// A design is laid out either by its document kind or by a family, never both. Each refusal is
// matched on its full message, so rewording one in the code breaks this test.
TEST(LegalProfiles, CommonStructureRefusals) {
    const DesignSpec kind = legal_document_profile_styles(DocumentKind::contract);
    EXPECT_EQ(apply_common_structure(kind, {std::nullopt, LayoutFamily::business, std::nullopt}).error(),
              "family 与 document_type 不能同时使用");
    // An empty design has neither kind nor family, so an empty request gives nothing to lay out
    // by. The same design passes in the next check because the request names a family.
    EXPECT_EQ(apply_common_structure(DesignSpec{}, {}).error(),
              "共性结构只适用于六类文种或明确 family，不叠加内置/学习模板");
    EXPECT_TRUE(apply_common_structure(DesignSpec{}, {std::nullopt, LayoutFamily::court, std::nullopt}));
    const DesignSpec court = family_document_spec(LayoutFamily::court);
    EXPECT_EQ(apply_common_structure(court, {std::nullopt, LayoutFamily::analysis, std::nullopt}).error(),
              "不能把已确定的 family 改成另一家族；请从 family_document_spec 重新选择");
    // Naming the family the design already has is no change, so it passes just as an empty request
    // does.
    EXPECT_TRUE(apply_common_structure(court, {std::nullopt, LayoutFamily::court, std::nullopt}));
    EXPECT_TRUE(apply_common_structure(court, {}));
}

TEST(LegalProfiles, CommonStructureLayout) {
    DesignSpec d = legal_document_profile_styles(DocumentKind::due_diligence);
    // An extra style with values unlike the table defaults, to separate what the common structure
    // overwrites from what it leaves: font and size go from heading at 9 to table at 10.5, while
    // the red colour and bold survive.
    StyleSpec risk_block;
    risk_block.font = "heading";
    risk_block.size_pt = 9;
    risk_block.bold = true;
    risk_block.color = "#FF0000";
    d.styles["风险色块"] = risk_block;
    // Landscape swaps the page sides to 297 by 210. The plain structure switches the cover off and
    // empties its layout name, yet the cover styles stay in the design.
    auto landscape = apply_common_structure(d, {LayoutOrientation::landscape, std::nullopt, LayoutStructure::plain});
    ASSERT_TRUE(landscape) << landscape.error();
    EXPECT_EQ(landscape->page.width_mm, 297);
    EXPECT_EQ(landscape->page.height_mm, 210);
    EXPECT_FALSE(landscape->cover.has_cover);
    EXPECT_EQ(landscape->cover.layout, "");
    EXPECT_NE(landscape->style("封面文书名"), nullptr);
    EXPECT_EQ(landscape->footer.kind, "center_page");
    EXPECT_EQ(landscape->fonts.at("table").east_asia, "SimSun");
    EXPECT_EQ(landscape->blocks.table.line, exact_line(16));
    EXPECT_FALSE(landscape->blocks.table.cant_split);
    const StyleSpec& risk = *landscape->style("风险色块");
    EXPECT_EQ(risk.font, "table");
    EXPECT_EQ(risk.size_pt, 10.5);
    EXPECT_EQ(risk.color, "#FF0000");
    EXPECT_TRUE(risk.bold);
    EXPECT_EQ(landscape->style("单元格")->bold, false);
    EXPECT_EQ(landscape->style("表头")->color, "#000000");
    EXPECT_EQ(landscape->style("页脚")->size_pt, 9);
    EXPECT_TRUE(landscape->header.enabled);
    EXPECT_EQ(landscape->header.right_styleref, "");
    // Second pass over a design already laid out: only the orientation is requested, so the width
    // returns to 210 and the plain structure from the first pass is kept.
    auto back = apply_common_structure(*landscape, {LayoutOrientation::portrait, std::nullopt, std::nullopt});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->page.width_mm, 210);
    EXPECT_EQ(back->document_layout->structure, LayoutStructure::plain);

    // With no orientation requested the page is left as it is, even at an unusual width of 100.
    // The empty request still records a layout, whose orientation stays unset, and the report
    // cover remains.
    DesignSpec odd = d;
    odd.page.width_mm = 100;
    auto kept = apply_common_structure(odd, {});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->page.width_mm, 100);
    EXPECT_EQ(kept->cover.layout, "legal_report");
    EXPECT_EQ(kept->style("封面副题")->size_pt, 15);
    EXPECT_EQ(kept->style("封面副题")->font, "kai");
    ASSERT_TRUE(kept->document_layout);
    EXPECT_FALSE(kept->document_layout->orientation);

    // Asking for cover and contents replaces the report cover with the document cover and brings
    // in the contents styles.
    auto toc = apply_common_structure(d, {std::nullopt, std::nullopt, LayoutStructure::cover_toc});
    ASSERT_TRUE(toc);
    EXPECT_EQ(toc->cover.layout, "document_cover");
    EXPECT_EQ(toc->style("目录标题")->word_style_id, "TOCHeading");
    for (int n = 1; n <= 3; ++n) {
        const StyleSpec& s = *toc->style("目录 " + std::to_string(n));
        // Indent grows by one character per level, giving 0, 1 and 2, and only the first level is
        // bold. The ids TOC1 to TOC3 are Word's built-in contents styles, which Word applies when
        // it rebuilds a table of contents.
        EXPECT_EQ(s.left_chars, n - 1);
        EXPECT_EQ(s.bold, n == 1);
        EXPECT_EQ(s.word_style_id, "TOC" + std::to_string(n));
        EXPECT_EQ(s.word_name, "toc " + std::to_string(n));
        EXPECT_EQ(s.line, exact_line(18));
        EXPECT_EQ(s.space_after_pt, 3);
        EXPECT_TRUE(s.toc_dot_tab);
    }
}

TEST(LegalProfiles, FamilyDesigns) {
    const struct {
        LayoutFamily family;
        const char* id;
        const char* name;
        const char* styleref;
        double body;
    } cases[] = {
        {LayoutFamily::court, "family:court", "法院提交材料", "", 14},
        {LayoutFamily::analysis, "family:analysis", "分析报告", "1", 12},
        {LayoutFamily::business, "family:business", "商务材料", "", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const DesignSpec d = family_document_spec(c.family);
        EXPECT_EQ(d.id, c.id);
        EXPECT_EQ(d.name, c.name);
        EXPECT_FALSE(d.document_type);
        // Unlike a kind design, a family design starts with a complete layout: its family, plain
        // and portrait.
        EXPECT_EQ(d.document_layout, (DocumentLayout{c.family, LayoutStructure::plain, LayoutOrientation::portrait}));
        EXPECT_FALSE(d.cover.has_cover);
        EXPECT_EQ(d.footer.kind, "center_page");
        EXPECT_TRUE(d.header.enabled);
        EXPECT_EQ(d.header.size_pt, 9);
        EXPECT_EQ(d.header.right_styleref, c.styleref);
        EXPECT_EQ(d.style("正文")->size_pt, c.body);
        EXPECT_EQ(d.style("表头")->font, "table");
        EXPECT_EQ(d.style("单元格")->size_pt, 10.5);
    }
    // The cover title style is present even though the cover is off.
    EXPECT_NE(family_document_spec(LayoutFamily::analysis).style("封面文书名"), nullptr);
}

// T6 shares its name and document type with the contract kind but is a separate design, with its
// own margins and a layout already recorded. That layout has no family, since a document type and
// a family exclude each other.
TEST(LegalProfiles, PlainContractDesign) {
    const DesignSpec t6 = plain_contract_design();
    EXPECT_EQ(t6.id, "T6");
    EXPECT_EQ(t6.name, "合同");
    EXPECT_EQ(t6.page, (PageSpec{210, 297, 25, 22, 28, 25, 12, 12}));
    EXPECT_EQ(t6.document_type, DocumentKind::contract);
    EXPECT_EQ(t6.document_layout, (DocumentLayout{std::nullopt, LayoutStructure::plain, LayoutOrientation::portrait}));
    EXPECT_FALSE(t6.header.enabled);
    EXPECT_EQ(t6.footer.kind, "page_of_total_cn");
    EXPECT_EQ(t6.footer.size_pt, 9);
    EXPECT_FALSE(t6.footer.cover_hidden);
    EXPECT_EQ(t6.style("正文")->line, exact_line(20));
    EXPECT_EQ(t6.style("文书标题")->size_pt, 18);
    EXPECT_EQ(t6.style("文书标题")->line, exact_line(28));
    EXPECT_EQ(t6.style("标题 1")->font, "heading");
    // Only the first heading level uses the heading font here; the contract kind uses it for the
    // second level too.
    EXPECT_EQ(t6.style("标题 2")->font, "body");
    EXPECT_EQ(t6.style("标题 3")->space_before_pt, 0);
    EXPECT_EQ(t6.style("落款")->line, exact_line(20));
    EXPECT_EQ(t6.style("表头")->font, "table");
    // Building the design twice must give equal results, so no call may leave anything behind for
    // the next.
    EXPECT_EQ(plain_contract_design(), t6);
}

}  // namespace
}  // namespace qm::export_design
