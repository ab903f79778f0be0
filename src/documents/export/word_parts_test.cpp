/*
 * Builds the fixed parts of a Word package as strings and checks them by exact fragments, by
 * element counts and by parsing with pugixml. expect_xml suits whole parts only, since it demands
 * the XML declaration at the start; the body pieces in the last test are fragments without one and
 * are compared as text. Expected fragments are spelled out with element and attribute order, so
 * reordering the output breaks a test even where the XML would mean the same. The tests share no
 * state and can run in any order.
 */
#include "documents/export/word_parts.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace qm::exports {
namespace {

// Patterns often end in a space or bracket to match one element name: "w:fldChar " does not count
// the attribute w:fldCharType. The search resumes one character after a hit, so overlapping hits
// count too.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every part is one well-formed XML text.
void expect_xml(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml.substr(0, 200);
    EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
}

TEST(WordParts, FooterFieldsFollowThePageNumberStyle) {
    const std::string filing = footer_xml(*page_number_style(*find_word_template("legal_filing")), nullptr);
    expect_xml(filing);
    // A complex field takes three w:fldChar marks (begin, separate, end), so PAGE and NUMPAGES
    // together give six, and the opinion letter with PAGE alone gives three.
    EXPECT_EQ(count_of(filing, "w:fldChar "), 6u);
    // With a null presentation the text runs carry no w:rPr, which is why the fragment can have
    // w:t directly after w:r.
    EXPECT_NE(filing.find(R"(<w:jc w:val="center"/></w:pPr><w:r><w:t>第 </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/>)"
                          R"(</w:r><w:r><w:instrText xml:space="preserve"> PAGE </w:instrText></w:r>)"),
              std::string::npos);
    // No run between the after-page text and the total's field when before_total is empty.
    EXPECT_NE(filing.find(R"(<w:r><w:t> 页 / 共 </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r>)"
                          R"(<w:r><w:instrText xml:space="preserve"> NUMPAGES </w:instrText></w:r>)"),
              std::string::npos);
    EXPECT_TRUE(filing.ends_with(R"(<w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t> 页</w:t></w:r></w:p></w:ftr>)"));

    const std::string opinion = footer_xml(*page_number_style(*find_word_template("opinion_letter")), nullptr);
    EXPECT_EQ(count_of(opinion, "w:fldChar "), 3u);
    // Empty text is not dropped everywhere: this footer keeps two empty w:t elements, while the
    // filing's empty before_total leaves no run.
    EXPECT_EQ(count_of(opinion, "<w:t></w:t>"), 2u);
    EXPECT_EQ(count_of(opinion, "NUMPAGES"), 0u);

    // Markup characters in the labels prove the escaping, and a filled before_total proves that
    // its run is written when there is text for it.
    PageNumberStyle odd{"A&B ", " <页>", "共", "", true};
    const PresentationStyle p = builtin_presentation_style();
    const std::string styled = footer_xml(odd, &p);
    expect_xml(styled);
    EXPECT_NE(styled.find("<w:t>A&amp;B </w:t>"), std::string::npos);
    EXPECT_NE(styled.find("<w:t> &lt;页&gt;</w:t>"), std::string::npos);
    EXPECT_NE(styled.find("<w:t>共</w:t>"), std::string::npos);
    // Comparing with the number of runs, not a fixed figure, shows that the field runs take the
    // footer colour as well as the text runs.
    EXPECT_EQ(count_of(styled, R"(<w:color w:val="90A4AE"/>)"), count_of(styled, "<w:r>"));
}

TEST(WordParts, LineHeaderRulesTheLastLine) {
    // A single line is both first and last, so it carries the rule itself.
    const std::string one = header_xml_from_lines({"某某律师事务所"});
    expect_xml(one);
    EXPECT_EQ(count_of(one, "<w:pBdr>"), 1u);
    const std::string two = header_xml_from_lines({"甲 & 乙", "<第二行>"});
    expect_xml(two);
    EXPECT_EQ(count_of(two, "<w:pBdr>"), 1u);
    // The rule stands in the second paragraph, after the first line's text.
    EXPECT_GT(two.find("<w:pBdr>"), two.find("甲 &amp; 乙"));
    // Borders belong to the paragraph properties, which precede the runs, so the rule of the
    // second paragraph comes before that paragraph's text.
    EXPECT_LT(two.find("<w:pBdr>"), two.find("&lt;第二行&gt;"));
}

TEST(WordParts, FootnotesKeepTheirMarkEvenWhenEmpty) {
    // Three shapes of note: two paragraphs, one paragraph with an empty run, and no paragraphs at
    // all.
    std::vector<NumberedFootnote> notes;
    notes.push_back({1, {{DocxRun{.text = "见《民法典》", .bold = true}, DocxRun{.text = "第 5 条 & 注", .italic = true}},
                         {DocxRun{.text = "第二段", .underline = true}}}});
    notes.push_back({2, {{DocxRun{.text = ""}}}});
    notes.push_back({3, {}});
    const std::string xml = footnotes_xml(notes, "仿宋_GB2312", "Times New Roman");
    expect_xml(xml);
    EXPECT_EQ(count_of(xml, "<w:footnoteRef/>"), 3u) << "one mark per footnote, in its first paragraph";
    // The separators have w:type before w:id, so this pattern counts real footnotes only.
    EXPECT_EQ(count_of(xml, R"(<w:footnote w:id=")"), 3u);
    EXPECT_NE(xml.find(R"(<w:footnote w:type="separator" w:id="-1">)"), std::string::npos);
    // w:sz counts half-points, so 18 is 9 pt. Size follows bold and precedes underline, the order
    // the schema sets inside w:rPr.
    EXPECT_NE(xml.find(R"(<w:b/><w:bCs/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">见《民法典》)"),
              std::string::npos);
    EXPECT_NE(xml.find("第 5 条 &amp; 注"), std::string::npos);
    EXPECT_NE(xml.find(R"(<w:szCs w:val="18"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">第二段)"),
              std::string::npos);
    // Two separator paragraphs, two for note 1, one for note 2 and one made for note 3 to hold its
    // mark: 2 + 2 + 1 + 1 = 6.
    EXPECT_EQ(count_of(xml, "<w:p>"), 6u);
}

TEST(WordParts, FootnotesPartOfPlainEntriesAndFragmentText) {
    // Ids are written as given and not renumbered from 1; the entry with empty text still gets its
    // mark.
    const std::string xml = build_footnotes_part({{3, "见 A&B"}, {4, ""}});
    expect_xml(xml);
    EXPECT_LT(xml.find(R"(<w:footnote w:type="separator" w:id="-1">)"), xml.find(R"(<w:footnote w:id="3">)"));
    EXPECT_EQ(xml.find(R"(<w:footnote w:id=")"), xml.find(R"(<w:footnote w:id="3">)")) << "the first entry is found first";
    EXPECT_NE(xml.find(R"(w:eastAsia="仿宋_GB2312"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">见 A&amp;B)"),
              std::string::npos);
    EXPECT_EQ(count_of(xml, "<w:footnoteRef/>"), 2u);
    EXPECT_TRUE(xml.ends_with("</w:footnote></w:footnotes>"));

    struct Case {
        const char* xml;
        const char* text;
    };
    // A fragment needs no single root: the first case is two sibling runs, the third an insertion
    // followed by a w:proofErr, which adds no text. Neighbouring runs join without a separator.
    const Case cases[] = {
        {R"(<w:r><w:t xml:space="preserve">甲 </w:t><w:tab/><w:t>乙</w:t><w:br/></w:r><w:r><w:t>丙</w:t></w:r>)", "甲 \t乙\n丙"},
        {R"(<w:del w:id="1"><w:r><w:delText>旧</w:delText></w:r></w:del>)", ""},
        {R"(<w:ins w:id="2"><w:r><w:t>A&amp;B</w:t><w:cr/></w:r></w:ins><w:proofErr w:type="spellStart"/>)", "A&B\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fragment_text(c.xml), c.text) << c.xml;
}

TEST(WordParts, PackageListsFollowTheOptionalParts) {
    struct Case {
        PackageParts parts;
        std::vector<std::string> rel_ids;
    };
    // Each optional part has its own fixed id, so a footer without a header is still rId5 and rId4
    // stays unused.
    const Case cases[] = {
        {{}, {"rId1", "rId2", "rId3"}},
        {{.footer = true}, {"rId1", "rId2", "rId3", "rId5"}},
        {{.footer = true, .header = true, .picture = true}, {"rId1", "rId2", "rId3", "rId4", "rId5", "rId6"}},
    };
    for (const Case& c : cases) {
        const std::string rels = document_rels_xml(c.parts);
        expect_xml(rels);
        pugi::xml_document doc;
        doc.load_string(rels.c_str());
        std::vector<std::string> ids;
        for (const auto& n : doc.select_nodes("//Relationship")) ids.emplace_back(n.node().attribute("Id").value());
        EXPECT_EQ(ids, c.rel_ids);
        const std::string types = content_types_xml(c.parts);
        expect_xml(types);
        // Comparing the two booleans checks both directions: a part that is present must be
        // declared, and an absent one must not be.
        EXPECT_EQ(types.find("header1.xml") != std::string::npos, c.parts.header);
        EXPECT_EQ(types.find("footer1.xml") != std::string::npos, c.parts.footer);
        EXPECT_EQ(types.find(R"(Extension="png")") != std::string::npos, c.parts.picture);
    }
    expect_xml(package_rels_xml());
    expect_xml(font_table_xml());
    const std::string plain = settings_xml(false), updating = settings_xml(true);
    expect_xml(plain);
    expect_xml(updating);
    EXPECT_EQ(plain.find("updateFields"), std::string::npos);
    // The schema fixes the order of settings, so w:updateFields has to stand before w:compat.
    EXPECT_NE(updating.find(R"(<w:updateFields w:val="true"/><w:compat>)"), std::string::npos);
}

TEST(WordParts, SectionsCodeBordersAndPictures) {
    const WordTemplate official = *find_word_template("official");
    // Sizes are in twips, 1440 to the inch: 11906 by 16838 is A4 upright, and the top margin of
    // 2098 is about 37 mm.
    EXPECT_EQ(section_properties_xml(official, kHeaderRelId, kFooterRelId),
              R"(<w:sectPr><w:headerReference w:type="default" r:id="rId4"/>)"
              R"(<w:footerReference w:type="default" r:id="rId5"/><w:pgSz w:w="11906" w:h="16838" w:orient="portrait"/>)"
              R"(<w:pgMar w:top="2098" w:right="1474" w:bottom="1985" w:left="1588" w:header="708" w:footer="708" w:gutter="0"/>)"
              R"(<w:docGrid w:linePitch="360"/></w:sectPr>)");
    const std::string br = section_break_paragraph(official);
    EXPECT_TRUE(br.starts_with(R"(<w:p><w:pPr><w:sectPr><w:type w:val="nextPage"/><w:pgSz )"));
    EXPECT_EQ(br.find("Reference"), std::string::npos);

    const std::string code = code_block_paragraph("a < b\r\n\nlast\n");
    // The text splits into "a < b", "", "last" and "": four lines need three breaks, and only the
    // two filled lines get a w:t. The carriage return is dropped.
    EXPECT_EQ(count_of(code, "<w:br/>"), 3u);
    EXPECT_EQ(count_of(code, "<w:t "), 2u);
    EXPECT_NE(code.find(">a &lt; b</w:t>"), std::string::npos);
    EXPECT_EQ(count_of(code_block_paragraph(""), "<w:r>"), 0u);

    // Names are trimmed and the output keeps the order top, left, bottom, right whatever the input
    // order. A name must match whole, so "lefty" below gives nothing.
    EXPECT_EQ(border_elements(" right , left,top", "single", 14, "B8860B"),
              R"(<w:top w:val="single" w:sz="14" w:space="8" w:color="B8860B"/>)"
              R"(<w:left w:val="single" w:sz="14" w:space="8" w:color="B8860B"/>)"
              R"(<w:right w:val="single" w:sz="14" w:space="8" w:color="B8860B"/>)");
    EXPECT_EQ(border_elements("lefty", "single", 1, "x"), "");

    struct Picture {
        std::uint32_t width, height;
        const char* extent;
    };
    // One pixel at 96 dpi is 914400 / 96 = 9525 EMU, so 800 gives 7620000. A width of 2000 would
    // give 19050000; it is cut to 9777600 and the height shrinks in proportion, from 9525000 to
    // 4888800. A zero size becomes 1.
    for (const Picture& p : {Picture{800, 600, R"(cx="7620000" cy="5715000")"},
                             Picture{2000, 1000, R"(cx="9777600" cy="4888800")"},
                             Picture{0, 0, R"(cx="1" cy="1")"}}) {
        const std::string xml = image_paragraph("rId6", p.width, p.height);
        EXPECT_NE(xml.find(std::string("<wp:extent ") + p.extent + "/>"), std::string::npos) << p.width;
        EXPECT_NE(xml.find(R"(<a:blip r:embed="rId6"/>)"), std::string::npos);
    }
}

}  // namespace
}  // namespace qm::exports
