/*
 * Checks the catalogue of Word looks and the style sheet built from it. The catalogue tests
 * compare lookups, ids and chosen field values with literals, so a changed constant shows up as a
 * failure. The sheet tests parse the output with pugixml to prove it is well-formed and query it
 * by element name, and compare text directly where the exact form matters. pugixml does not
 * resolve namespaces, so the "w:" prefix is simply part of each name in the queries.
 */
#include "documents/export/word_templates.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace qm::exports {
namespace {

// The id list is written out instead of being taken from the code, so adding, renaming or
// reordering a look must be repeated here.
TEST(WordTemplates, LookupIsExactAndNamesTheSupportedIds) {
    const std::string ids = "legal_filing、legal_presentation、opinion_letter、editor、official";
    EXPECT_EQ(word_template_ids(), ids);
    for (const WordTemplate& t : word_templates()) {
        auto found = find_word_template(t.id);
        ASSERT_TRUE(found.has_value()) << t.id;
        EXPECT_EQ(*found, t);
    }
    // Near misses: wrong case, a space on either side, the empty id. "base" is the id of a real
    // template, but one outside the list, so it must be refused as well.
    for (const char* id : {"foo", "", "Legal_Filing", " legal_filing", "legal_filing ", "base"}) {
        auto found = find_word_template(id);
        ASSERT_FALSE(found.has_value()) << id;
        EXPECT_EQ(found.error().text(), "Word 模板不存在: " + std::string(id) + "（支持 " + ids + "）");
    }
    // The whole message once more as a single literal, independent of the ids string assembled
    // into the check above.
    EXPECT_EQ(find_word_template("foo").error().text(),
              "Word 模板不存在: foo（支持 legal_filing、legal_presentation、opinion_letter、editor、official）");
}

TEST(WordTemplates, CatalogueValuesThatCallersRelyOn) {
    // Fields that no builder sets keep their header defaults; this loop notices if one look starts
    // to differ in them.
    for (const WordTemplate& t : word_templates()) {
        EXPECT_EQ(t.page_width, 11906u) << t.id;
        EXPECT_EQ(t.page_height, 16838u) << t.id;
        EXPECT_EQ(t.first_line_indent_chars, 2) << t.id;
        EXPECT_EQ(t.body_alignment, Alignment::Justify) << t.id;
        for (const RoleStyle& r : t.roles) EXPECT_EQ(r.ascii, "Times New Roman") << t.id;
    }
    // The unchecked dereference needs the id to exist; the lookup test asserts that for each
    // listed look.
    const WordTemplate official = *find_word_template("official");
    // All five roles, the title included, must use the exact height.
    for (const ParagraphSpacing& s : official.paragraph_spacing) EXPECT_EQ(s.line, LineSpacing::exact(560));
    EXPECT_EQ(official.body_line_spacing, LineSpacing::exact(560));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{official.margin_top, official.margin_right, official.margin_bottom, official.margin_left}),
              (std::array<std::uint32_t, 4>{2098, 1474, 1985, 1588}));
    EXPECT_EQ(official.layout, WordLayout::Official);

    const WordTemplate& base = base_word_template();
    EXPECT_EQ(base.id, "base");
    // Empty optional, not a footer with empty texts: the base look has no page numbers at all.
    EXPECT_FALSE(page_number_style(base).has_value());
    for (const RoleStyle& r : base.roles) EXPECT_FALSE(r.bold);

    const auto filing = page_number_style(*find_word_template("legal_filing"));
    ASSERT_TRUE(filing.has_value());
    // The third text is empty because the words before the total are already part of the second.
    EXPECT_EQ(*filing, (PageNumberStyle{"第 ", " 页 / 共 ", "", " 页", true}));
    EXPECT_EQ(legal_filing_template(), *find_word_template("legal_filing"));
    EXPECT_TRUE(legal_filing_template().court_closing_layout);
    EXPECT_TRUE(legal_filing_template().has_trusted_header);

    const WordTemplate editor = *find_word_template("editor");
    EXPECT_TRUE(editor.promote_leading_heading_to_title && editor.court_closing_layout);
    EXPECT_EQ(editor.layout, WordLayout::Opinion);
}

TEST(WordTemplates, BuiltinPresentationCopiesAreEqualAndIndependent) {
    PresentationStyle a = builtin_presentation_style();
    const PresentationStyle b = builtin_presentation_style();
    EXPECT_EQ(a, b);
    // Changing one copy must affect neither the earlier copy nor one made afterwards, which the
    // last comparison of the two checks.
    a.role_colors[0] = "000000";
    EXPECT_NE(a, b);
    EXPECT_EQ(builtin_presentation_style(), b);
    EXPECT_EQ(b.numbering_levels.size(), 3u);
    EXPECT_EQ(b.numbering_levels[1].prefix_template, "（{2:cjk}）");
}

TEST(WordStyles, EscapingAndSpacingAttributes) {
    // All four escaped characters in one input; the apostrophe at the end must come out unchanged.
    EXPECT_EQ(escape_xml_text("a&<b>\"'"), "a&amp;&lt;b&gt;&quot;'");
    EXPECT_EQ(escape_xml_text("仿宋"), "仿宋");
    EXPECT_EQ(line_spacing_attributes(LineSpacing::multiple(360)), R"(w:line="360" w:lineRule="auto")");
    EXPECT_EQ(line_spacing_attributes(LineSpacing::exact(560)), R"(w:line="560" w:lineRule="exact")");
    EXPECT_EQ(alignment_value(Alignment::Justify), "both");
}

TEST(WordStyles, WithoutPresentationOnlyNormal) {
    // The base look plus the first and last of the list, legal_filing and official. They differ
    // widely in fonts, margins and spacing, yet the same sheet is expected for each.
    for (const WordTemplate* t : {&base_word_template(), &word_templates()[0], &word_templates()[4]}) {
        const std::string xml = styles_xml(*t, nullptr);
        EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                    R"(<w:styles mc:Ignorable="w14 w15" xmlns:mc=)"));
        EXPECT_TRUE(xml.ends_with(R"(<w:docDefaults><w:rPrDefault/><w:pPrDefault/></w:docDefaults>)"
                                  R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal">)"
                                  R"(<w:name w:val="Normal"/><w:qFormat/></w:style></w:styles>)"));
        // Parsing proves that the constant sheet is well-formed, which the text comparisons at its
        // two ends cannot show.
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.c_str()));
        EXPECT_EQ(doc.select_nodes("//w:style").size(), 1u);
    }
}

TEST(WordStyles, PresentationAddsHeadingsAndContentsStyles) {
    const WordTemplate t = *find_word_template("legal_presentation");
    const PresentationStyle p = builtin_presentation_style();
    const std::string xml = styles_xml(t, &p);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    std::vector<std::string> ids;
    for (const auto& n : doc.select_nodes("//w:style")) ids.emplace_back(n.node().attribute("w:styleId").value());
    // The comparison covers order as well as content: Normal from the constant sheet, then the
    // headings, then the contents styles.
    EXPECT_EQ(ids, (std::vector<std::string>{"Normal", "Heading1", "Heading2", "Heading3", "TOC1", "TOC2"}));

    // The first three role colours of the built-in presentation; the fourth belongs to the body
    // and has no style here.
    const char* colors[] = {"263238", "37474F", "546E7A"};
    for (int n = 1; n <= 3; ++n) {
        const auto style = doc.select_node(("//w:style[@w:styleId='Heading" + std::to_string(n) + "']").c_str()).node();
        EXPECT_EQ(std::string(style.child("w:rPr").child("w:color").attribute("w:val").value()), colors[n - 1]);
        EXPECT_TRUE(style.child("w:pPr").child("w:keepNext"));
        EXPECT_TRUE(style.child("w:pPr").child("w:keepLines"));
        EXPECT_EQ(style.child("w:pPr").child("w:outlineLvl").attribute("w:val").as_int(), n - 1);
    }
    // One complete style as text, to pin attribute and element order too. Spacing 320/140 and size
    // 26 come from slot 2 of the template arrays, while the colour comes from slot 1 of the
    // presentation's role colours.
    EXPECT_NE(xml.find(R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/>)"
                       R"(<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr>)"
                       R"(<w:spacing w:before="320" w:after="140" w:line="400" w:lineRule="auto"/>)"
                       R"(<w:keepNext/><w:keepLines/><w:jc w:val="left"/><w:outlineLvl w:val="1"/></w:pPr>)"
                       R"(<w:rPr><w:rFonts w:ascii="Times New Roman" w:eastAsia="SimHei"/><w:b/><w:bCs/>)"
                       R"(<w:color w:val="37474F"/><w:sz w:val="26"/><w:szCs w:val="26"/></w:rPr></w:style>)"),
              std::string::npos);
    // Heading3 of this look is not bold.
    EXPECT_FALSE(doc.select_node("//w:style[@w:styleId='Heading3']/w:rPr/w:b"));
    for (const char* id : {"TOC1", "TOC2"}) {
        const auto tab = doc.select_node((std::string("//w:style[@w:styleId='") + id + "']//w:tab").c_str()).node();
        EXPECT_EQ(std::string(tab.attribute("w:leader").value()), "dot");
        EXPECT_EQ(tab.attribute("w:pos").as_int(), 9350);
    }
    EXPECT_EQ(doc.select_node("//w:style[@w:styleId='TOC2']/w:pPr/w:ind").node().attribute("w:left").as_int(), 420);
    EXPECT_TRUE(doc.select_node("//w:style[@w:styleId='TOC1']/w:rPr/w:b"));
    EXPECT_FALSE(doc.select_node("//w:style[@w:styleId='TOC2']/w:rPr/w:b"));
}

// Puts markup characters into one font name from the template and one colour from the
// presentation, covering both sources of text in the sheet.
TEST(WordStyles, OutsideFontNamesAreEscaped) {
    WordTemplate t = *find_word_template("legal_presentation");
    // Slot 1 is Heading1, the style queried below.
    t.roles[1].east_asia = "A&B\"<x>";
    PresentationStyle p = builtin_presentation_style();
    // Unescaped, the leading quote would end the w:val attribute and the rest would be read as an
    // element of its own.
    p.toc1.text.color = "\"/><w:evil/>";
    const std::string xml = styles_xml(t, &p);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    // The parser undoes the escaping, so the attribute must read back exactly as it was set.
    EXPECT_EQ(std::string(doc.select_node("//w:style[@w:styleId='Heading1']/w:rPr/w:rFonts")
                              .node()
                              .attribute("w:eastAsia")
                              .value()),
              "A&B\"<x>");
    EXPECT_FALSE(doc.select_node("//w:evil"));
}

}  // namespace
}  // namespace qm::exports
