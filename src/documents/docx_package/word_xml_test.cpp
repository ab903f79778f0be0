/*
 * Pins down how Word XML is cut into paragraphs and runs, what text a run yields, and which header
 * and footer names are accepted. Most tests walk a table of small inputs and print the input when
 * a row fails. Spans are checked by cutting them out of the source and comparing the piece, which
 * also proves that their offsets fit the original text. The run tests go through
 * parse_paragraph_runs, so the tag search and the expat reading are exercised together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "documents/docx_package/word_xml.h"

namespace qm::docx_package {
namespace {

// The span must lie within `text`; a start past its end would make substr throw.
std::string_view slice(std::string_view text, const XmlSpan& span) {
    return text.substr(span.start, span.end - span.start);
}

TEST(WordXml, FindsElementsByWholeName) {
    // `from` is the offset at which the search begins, and `found` is the expected element as
    // text, or nullopt when nothing complete follows.
    struct Case {
        std::string_view xml, name;
        std::size_t from;
        std::optional<std::string_view> found;
    };
    for (const Case& c : {
             // The first row passes over "w:pPr", which merely begins with the same letters.
             // Starting at 1 instead of 0 skips the first paragraph, since its "<" is then behind
             // the search. An offset of 9 in a text of 6 characters gives no result rather than an
             // error.
             Case{"<w:pPr/><w:p>a</w:p>", "w:p", 0, "<w:p>a</w:p>"},
             Case{"<w:p w:rsidR=\"1\"/><w:p>b</w:p>", "w:p", 0, "<w:p w:rsidR=\"1\"/>"},
             Case{"<w:p w:rsidR=\"1\"/><w:p>b</w:p>", "w:p", 1, "<w:p>b</w:p>"},
             Case{"<w:p\n>x</w:p>", "w:p", 0, "<w:p\n>x</w:p>"},
             // The first closing tag ends the element; nesting is not balanced.
             Case{"<w:p><w:p>in</w:p>out</w:p>", "w:p", 0, "<w:p><w:p>in</w:p>"},
             Case{"<w:rPr><w:b/></w:rPr><w:r><w:t>x</w:t></w:r>", "w:r", 0, "<w:r><w:t>x</w:t></w:r>"},
             Case{"<w:p>no end", "w:p", 0, std::nullopt},
             Case{"<w:p", "w:p", 0, std::nullopt},
             Case{"<w:p x=\"1\"", "w:p", 0, std::nullopt},
             Case{"<w:pPr>", "w:p", 0, std::nullopt},
             Case{"", "w:p", 0, std::nullopt},
             Case{"<w:p/>", "w:p", 9, std::nullopt},
         }) {
        const auto span = find_xml_element(c.xml, c.name, c.from);
        // This has to be an ASSERT: it guarantees that `c.found` holds a value before it is
        // dereferenced below.
        ASSERT_EQ(span.has_value(), c.found.has_value()) << c.xml;
        if (span) {
            EXPECT_EQ(slice(c.xml, *span), *c.found) << c.xml;
        }
    }
}

TEST(WordXml, ParagraphRangesInDocumentOrder) {
    // The middle paragraph sits in a table cell. It takes its place in the same numbering as the
    // paragraphs around the table, and the self-closing form counts too.
    const std::string xml =
        "<w:body><w:p><w:pPr/><w:r><w:t>一</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
        "<w:p><w:r><w:t>二</w:t></w:r></w:p><w:sectPr/></w:body>";
    const auto ranges = list_paragraph_ranges(xml);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(slice(xml, ranges[0]), "<w:p><w:pPr/><w:r><w:t>一</w:t></w:r></w:p>");
    EXPECT_EQ(slice(xml, ranges[1]), "<w:p/>");
    EXPECT_EQ(slice(xml, ranges[2]), "<w:p><w:r><w:t>二</w:t></w:r></w:p>");
    EXPECT_TRUE(list_paragraph_ranges("<w:body><w:sectPr/></w:body>").empty());
}

TEST(WordXml, RunTextAndPlainness) {
    struct Case {
        std::string_view run;
        std::string_view text;
        bool plain;
    };
    for (const Case& c : {
             // Both character references are legal: hex 4E00 is 一, and decimal 20108 is hex 4E8C,
             // 二. "&nbsp;" is not predefined in XML and 0 is no XML character, so both vanish and
             // clear `plain`. CDATA content is left out without clearing it. In the row with the
             // unclosed w:x the parser fails at the mismatched end tag, and the text read until
             // then is kept.
             Case{"<w:r><w:t xml:space=\"preserve\"> A </w:t><w:tab/><w:t>B</w:t><w:br/></w:r>", " A \tB\n", true},
             Case{"<w:r><w:rPr><w:b/><w:rFonts w:ascii=\"x\"/></w:rPr><w:t>粗</w:t></w:r>", "粗", true},
             Case{"<w:r><w:t>&amp;&lt;&#x4E00;&#20108;</w:t></w:r>", "&<一二", true},
             Case{"<w:r><w:t>a&nbsp;b</w:t></w:r>", "ab", false},
             Case{"<w:r><w:t>a&#0;b</w:t></w:r>", "ab", false},
             Case{"<w:r><w:lastRenderedPageBreak/><w:t>x</w:t></w:r>", "x", false},
             Case{"<w:r><w:drawing><wp:inline/></w:drawing></w:r>", "", false},
             Case{"<w:r><w:delText>旧</w:delText></w:r>", "", false},
             Case{"<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>", "", false},
             Case{"<w:r><w:instrText> PAGE </w:instrText></w:r>", "", false},
             Case{"<w:r><w:t><![CDATA[c]]>d</w:t></w:r>", "d", true},
             Case{"<w:r><w:t>前</w:t><w:t>断<w:x></w:r>", "前断", false},
             Case{"<w:r><w:t></w:t><w:t/></w:r>", "", true},
         }) {
        // The run is located by its tags before expat sees it, so even the row with broken XML
        // yields exactly one run.
        const auto runs = parse_paragraph_runs(std::string("<w:p>") + std::string(c.run) + "</w:p>");
        ASSERT_EQ(runs.size(), 1u) << c.run;
        EXPECT_EQ(runs[0].text, c.text) << c.run;
        EXPECT_EQ(runs[0].plain, c.plain) << c.run;
    }
}

TEST(WordXml, RunsInsideWrappersAndTheirSpans) {
    // The paragraph's own properties hold a w:rPr with bold that belongs to no run. The first run
    // must report its italic one instead.
    const std::string p =
        "<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr><w:i/></w:rPr><w:t>甲</w:t></w:r>"
        "<w:ins w:id=\"1\" w:author=\"a\"><w:r><w:t>乙</w:t></w:r></w:ins>"
        "<w:del w:id=\"2\" w:author=\"a\"><w:r><w:delText>丙</w:delText></w:r></w:del>"
        "<w:hyperlink r:id=\"rId9\"><w:r><w:t>丁</w:t></w:r></w:hyperlink></w:p>";
    const auto runs = parse_paragraph_runs(p);
    // The run inside w:del is counted as well; it just has no text, because w:delText is not
    // collected.
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].rpr_xml, "<w:rPr><w:i/></w:rPr>");
    // Offsets are relative to the paragraph string, so they can be used on it directly.
    EXPECT_EQ(p.substr(runs[0].start, runs[0].end - runs[0].start),
              "<w:r><w:rPr><w:i/></w:rPr><w:t>甲</w:t></w:r>");
    EXPECT_EQ(runs[1].rpr_xml, "");
    EXPECT_EQ(runs[1].text, "乙");
    EXPECT_EQ(runs[2].text, "");
    EXPECT_EQ(runs[3].text, "丁");
    EXPECT_EQ(paragraph_plain_text(p), "甲乙丁") << "deleted text is not part of the paragraph";
    EXPECT_EQ(paragraph_plain_text("<w:p/>"), "");
}

TEST(WordXml, HeaderAndFooterNames) {
    // A `kind` of nullopt means the stem must be refused; `number` is not compared then.
    struct Case {
        std::string_view stem;
        std::optional<StoryPartKind> kind;
        std::uint32_t number;
    };
    // "footnotes" shares four letters with "footer" but not the whole prefix. The comparison is
    // case-sensitive, and one stray letter after the digits is enough for a refusal.
    for (const Case& c : {Case{"header1", StoryPartKind::header, 1}, Case{"footer10", StoryPartKind::footer, 10},
                          Case{"header0", StoryPartKind::header, 0}, Case{"footer07", StoryPartKind::footer, 7},
                          Case{"header100", std::nullopt, 0}, Case{"header", std::nullopt, 0},
                          Case{"headerA", std::nullopt, 0}, Case{"Header1", std::nullopt, 0},
                          Case{"footnotes", std::nullopt, 0}, Case{"header1a", std::nullopt, 0}}) {
        const auto parsed = parse_header_footer_stem(c.stem);
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.stem;
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, *c.kind) << c.stem;
        EXPECT_EQ(parsed->number, c.number) << c.stem;
    }
    EXPECT_EQ(parse_header_footer_part_name("word/header3.xml"), "header3");
    EXPECT_EQ(parse_header_footer_part_name("word/footer12.xml"), "footer12");
    // Relationship files are kept out in two ways: this name does not end in ".xml", and the next
    // one leaves the stem "_rels/header3", which does not start with "header".
    EXPECT_EQ(parse_header_footer_part_name("word/header3.xml.rels"), std::nullopt);
    EXPECT_EQ(parse_header_footer_part_name("word/_rels/header3.xml"), std::nullopt);
    EXPECT_EQ(parse_header_footer_part_name("header3.xml"), std::nullopt);
    // Both affixes match here and nothing is left between them, so the empty stem is what gets
    // refused.
    EXPECT_EQ(parse_header_footer_part_name("word/.xml"), std::nullopt);
}

}  // namespace
}  // namespace qm::docx_package
