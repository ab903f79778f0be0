/*
 * Pins down the DOCX export of a design by comparing generated WordprocessingML text with exact
 * strings, from single properties up to a finished package. Most tests start from one small
 * design, change the field under test and look for the resulting XML fragment, so unit
 * conversions, element order and fallbacks are all part of what is checked. The package tests
 * assemble a parts structure, zip it, read it back and verify it. The last two tests convert a
 * package with LibreOffice and search the converted text, and they are skipped where that program
 * cannot be run.
 */
#include "documents/export/design_docx.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"
#include "foundation/core/zip_writer.h"
#include "documents/docx_package/docx_package.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "documents/export_design/conventions.h"
#include "documents/export_design/legal_profiles.h"
#include "documents/export_design/pictures.h"
#include "fs_test_support.h"

namespace qm::exports {
namespace {

using namespace export_design;

// Counts occurrences that do not overlap, because the search resumes after the whole match: "aa"
// is found once in "aaa". The searched text must not be empty, since the position would then stop
// advancing and the loop would not end.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Wraps plain text as a one-element inline list. The list is filled with push_back and a moved
// string, the same way the tests build mixed inlines by hand.
IrInlines text_inline(std::string text) {
    IrInlines out;
    out.push_back(IrInline{IrText{std::move(text)}});
    return out;
}

// A small design: A4 with the margins of a court filing, a palette, fonts
// and the roles the frame reads.
DesignSpec small_design() {
    // The numbers here are the source of many expected strings. One millimetre is 1440/25.4 twips,
    // so 210 mm becomes 11906, 297 mm becomes 16838 and the 37 mm top margin becomes 2098. The
    // text width is 210 - 28 - 26 = 156 mm, which gives the 8844 twips used for right tab stops
    // and 4422 for centre tab stops.
    DesignSpec d;
    d.id = "x1";
    d.page = PageSpec{.width_mm = 210, .height_mm = 297, .margin_top_mm = 37, .margin_bottom_mm = 35,
                      .margin_left_mm = 28, .margin_right_mm = 26, .header_mm = 12, .footer_mm = 16};
    d.colors = {{"text", "#111111"}, {"muted", "#666666"}, {"sample", "#999999"}, {"primary", "#3949ab"}};
    d.fonts = {{"body", FontSpec{.east_asia = "仿宋", .ascii = "Times New Roman"}},
               {"header", FontSpec{.east_asia = "宋体", .ascii = "Arial"}},
               {"footer", FontSpec{.east_asia = "宋体", .ascii = "Arial"}}};
    // The 正文 style doubles as a fallback for other styles: its 16 pt shows up as 32 half-points
    // and its exact 28 pt line as 560 twips. Changing either breaks expectations in tests that do
    // not mention 正文 sizes themselves.
    StyleSpec body;
    body.font = "body";
    body.size_pt = 16;
    body.color = "text";
    body.line = LineSpec{.rule = "exact", .pt = 28};
    d.styles["正文"] = body;
    return d;
}

// ---- XML text and small properties ------------------------------------------

TEST(DesignDocxXmlText, EscapeKeepsWhatXmlAllowsAndDropsTheRest) {
    // XML 1.0 allows tab, line feed and carriage return but no other control characters below the
    // space, nor U+FFFE and U+FFFF. The literal with \x01 is joined to "c" separately because
    // "\x01c" would be read as one hex escape, and the string with a null byte passes its length 3
    // so that it is not cut at the null.
    const struct { std::string in, out; } cases[] = {
        {"a'b", "a'b"},
        {"<&>\"", "&lt;&amp;&gt;&quot;"},
        {std::string("a\fb\x01") + "c", "abc"},
        {"x\uFFFEy\uFFFFz", "xyz"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {std::string("a\0b", 3), "ab"},
        {"中\uFFFD文", "中\uFFFD文"},
    };
    for (const auto& c : cases) EXPECT_EQ(docx_escape_text(c.in), c.out) << c.in;
}

// An indent given in characters is written twice: in twips from the font size, and in hundredths
// of a character. Two characters at 10.5 pt are 21 pt, so 420 twips and 200 hundredths. An indent
// given in points has the twip form alone.
TEST(DesignDocxXmlText, IndentationInTwipsAndHundredths) {
    // Builds a style in place from a small fill function, so that each table row shows just the
    // fields that differ from a default style.
    const auto style = [](auto fill) {
        StyleSpec s;
        fill(s);
        return s;
    };
    // Without a font size a character counts as 12 pt, hence 480 twips for two characters. In the
    // last row both a hanging and a first-line indent are set, and the hanging one wins: 3
    // characters at 10 pt give left 600, 1 character gives hanging 200, and no firstLine is
    // written.
    const struct { StyleSpec s; std::string out; } cases[] = {
        {StyleSpec{}, ""},
        {style([](StyleSpec& s) { s.hanging_chars = 2; s.size_pt = 10.5; }),
         R"(<w:ind w:left="420" w:leftChars="200" w:hanging="420" w:hangingChars="200"/>)"},
        {style([](StyleSpec& s) { s.first_line_chars = 2; }), R"(<w:ind w:firstLine="480" w:firstLineChars="200"/>)"},
        {style([](StyleSpec& s) { s.first_line_pt = 6; }), R"(<w:ind w:firstLine="120"/>)"},
        {style([](StyleSpec& s) { s.left_chars = 1; s.right_indent_pt = 3; s.size_pt = 16; }),
         R"(<w:ind w:left="320" w:leftChars="100" w:right="60"/>)"},
        {style([](StyleSpec& s) { s.hanging_chars = 1; s.left_chars = 3; s.first_line_chars = 2; s.size_pt = 10; }),
         R"(<w:ind w:left="600" w:leftChars="300" w:hanging="200" w:hangingChars="100"/>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(docx_indentation(c.s), c.out);
}

TEST(DesignDocxXmlText, AlignmentStyleIdsShadingAndRounding) {
    // Matching is exact: "Center" with a capital and " right" with a leading space are unknown
    // values, and unknown or empty values fall back to left.
    const struct { std::string_view in, out; } jc[] = {
        {"both", "both"}, {"justify", "both"}, {"right", "right"}, {"center", "center"},
        {"Center", "left"}, {"distribute", "distribute"}, {"", "left"}, {" right", "left"}};
    for (const auto& c : jc) EXPECT_EQ(docx_jc_value(c.in), c.out) << c.in;
    // Heading roles shown up to level 3 map to Word's built-in ids, while 标题 4 keeps its name with
    // the ASCII space removed. The ideographic space U+3000 is not removed, so two roles that
    // differ by it keep different ids.
    const struct { std::string_view in, out; } ids[] = {
        {"标题 1", "Heading1"}, {"标题 3", "Heading3"}, {"标题 4", "标题4"}, {"目录 1", "目录1"}, {"正文", "正文"},
        {"a\u3000b", "a\u3000b"}};
    for (const auto& c : ids) EXPECT_EQ(docx_style_id(c.in), c.out) << c.in;

    DesignSpec d = small_design();
    StyleSpec s;
    // A colour name the palette lacks still gives shading, with fill 000000; leaving the shading
    // field unset is what produces no element at all.
    s.shading = "absent";
    EXPECT_EQ(docx_shading(d, s), R"(<w:shd w:val="clear" w:color="auto" w:fill="000000"/>)");
    s.shading = "primary";
    EXPECT_EQ(docx_shading(d, s), R"(<w:shd w:val="clear" w:color="auto" w:fill="3949AB"/>)");
    EXPECT_EQ(docx_shading(d, StyleSpec{}), "");

    // Halves round away from zero in both directions. NaN becomes 0 and a value beyond the 64-bit
    // range is clamped to its maximum, because converting such a double to an integer directly
    // would be undefined behaviour.
    EXPECT_EQ(docx_round(2.5), 3);
    EXPECT_EQ(docx_round(-2.5), -3);
    EXPECT_EQ(docx_round(std::nan("")), 0);
    EXPECT_EQ(docx_round(1e300), std::numeric_limits<std::int64_t>::max());
}

// ---- Paragraph and run properties -------------------------------------------

TEST(DesignDocxProperties, KeepWithNextWidowControlAndKeepLines) {
    // An outline level alone makes a paragraph keep with the next one, which holds a heading to
    // the text below it. An explicit keep_with_next overrides that default in both directions:
    // false removes it from a heading, true adds it to plain text.
    DesignSpec d = small_design();
    StyleSpec heading;
    heading.outline_level = 0;
    EXPECT_NE(docx_paragraph_properties(d, "标题 1", heading, "").find("<w:keepNext"), std::string::npos);
    heading.keep_with_next = false;
    EXPECT_EQ(docx_paragraph_properties(d, "标题 1", heading, "").find("<w:keepNext"), std::string::npos);
    StyleSpec plain;
    EXPECT_EQ(docx_paragraph_properties(d, "正文", plain, "").find("<w:keepNext"), std::string::npos);
    plain.keep_with_next = true;
    EXPECT_NE(docx_paragraph_properties(d, "正文", plain, "").find("<w:keepNext"), std::string::npos);

    // keep_lines takes effect only once the design has a legal document type; in a free design the
    // same style yields neither keepLines nor widowControl.
    StyleSpec kept;
    kept.keep_lines = true;
    kept.align = "justify";
    const std::string free_form = docx_paragraph_properties(d, "正文", kept, "");
    EXPECT_EQ(free_form.find("keepLines"), std::string::npos);
    EXPECT_EQ(free_form.find("widowControl"), std::string::npos);
    d.document_type = LegalDocumentType::complaint;
    const std::string legal = docx_paragraph_properties(d, "正文", kept, "");
    // The whole string is compared because the schema fixes the order of children in pPr: style,
    // keep flags, widow control, spacing, then alignment. The line value 400 comes from the
    // default line rule of the style passed in, not from the 28 pt of the design's 正文.
    EXPECT_EQ(legal,
              R"(<w:pPr><w:pStyle w:val="正文"/><w:keepLines w:val="true"/><w:widowControl w:val="true"/>)"
              R"(<w:spacing w:before="0" w:after="0" w:line="400" w:lineRule="exact"/><w:jc w:val="both"/></w:pPr>)");
}

TEST(DesignDocxProperties, SpacingBordersAndColours) {
    // A line value is in twips under the exact rule and in 240ths of a line under auto. An exact
    // rule without points falls back to 20 pt (400), a multiple of 1.5 gives 360, and a multiple
    // that also carries points is written as exact. The last flag forces single spacing, 240 auto,
    // whatever the line spec says.
    const struct { LineSpec line; bool single; std::string out; } spacing[] = {
        {LineSpec{.rule = "exact"}, false, R"(<w:spacing w:before="0" w:after="0" w:line="400" w:lineRule="exact"/>)"},
        {LineSpec{.rule = "multiple", .multiple = 1.5}, false,
         R"(<w:spacing w:before="0" w:after="0" w:line="360" w:lineRule="auto"/>)"},
        {LineSpec{.rule = "multiple", .pt = 16}, false,
         R"(<w:spacing w:before="0" w:after="0" w:line="320" w:lineRule="exact"/>)"},
        {LineSpec{.rule = "exact", .pt = 28}, true, R"(<w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/>)"},
    };
    for (const auto& c : spacing) EXPECT_EQ(docx_spacing(0, 0, c.line, c.single), c.out);
    // Space before and after are points as well, so 4 and 8 become 80 and 160 twips.
    EXPECT_EQ(docx_spacing(4, 8, LineSpec{.rule = "exact", .pt = 4}, false),
              R"(<w:spacing w:before="80" w:after="160" w:line="80" w:lineRule="exact"/>)");

    const DesignSpec d = small_design();
    // Border width is counted in eighths of a point with a floor of 2: 2.25 pt gives 18 and 0.375
    // pt gives 3, while 0 is raised to 2 so that the rule stays visible.
    const struct { double pt; std::string sz; } widths[] = {{0.25, "2"}, {0, "2"}, {0.375, "3"}, {0.5, "4"}, {2.25, "18"}};
    for (const auto& c : widths)
        EXPECT_NE(docx_bottom_rule_border(d, c.pt, "primary", 3).find(R"(w:sz=")" + c.sz + R"(" w:space="3" w:color="3949AB")"),
                  std::string::npos) << c.pt;
    // Without a colour the side is written as nil with width 0, even though a width of 1 pt was
    // passed. The colour, not the width, decides whether a table border is drawn.
    EXPECT_EQ(docx_border_side("insideH", 1, std::nullopt), R"(<w:insideH w:val="nil" w:sz="0" w:space="0" w:color="auto"/>)");
    EXPECT_EQ(docx_border_side("top", 0.5, std::string("#ab12cd")), R"(<w:top w:val="single" w:sz="4" w:space="0" w:color="AB12CD"/>)");
    StyleSpec bordered;
    // A border colour missing from the palette falls back to black, as it does for shading, so the
    // border is kept rather than dropped.
    bordered.border_bottom = BorderSpec{.pt = 1, .color = "missing"};
    EXPECT_EQ(docx_style_bottom_border(d, bordered),
              R"(<w:pBdr><w:bottom w:val="single" w:sz="8" w:space="1" w:color="000000"/></w:pBdr>)");

    // Surrounding blanks and any number of leading hash signs are stripped and the digits are put
    // in upper case. An empty colour stays empty instead of becoming black; the fallback to black
    // happens in the callers that look up palette names.
    const struct { std::string_view in, out; } colours[] = {{"#3949ab", "3949AB"}, {"##abc", "ABC"}, {"  #a1b2c3 ", "A1B2C3"}, {"", ""}};
    for (const auto& c : colours) EXPECT_EQ(docx_color_hex(c.in), c.out) << c.in;
}

TEST(DesignDocxProperties, RunPropertiesFontsSizeAndSpacing) {
    // Exercises the fallbacks together: the style names a font and a colour the design lacks, and
    // 正文 is removed so that it cannot supply a size.
    DesignSpec d = small_design();
    StyleSpec s;
    s.font = "absent";
    s.color = "absent";
    d.styles.erase("正文");
    // With no size from the style or from 正文, the text is 10.5 pt, written as 21 because w:sz
    // counts half-points. Both w:sz and w:szCs are needed, since Word reads the second one for
    // complex scripts.
    EXPECT_EQ(docx_run_properties(d, s),
              R"(<w:rPr><w:rFonts w:ascii="Times New Roman" w:hAnsi="Times New Roman" w:eastAsia="SimSun" w:cs="Times New Roman" w:hint="eastAsia"/>)"
              R"(<w:b w:val="false"/><w:bCs w:val="false"/><w:color w:val="000000"/><w:sz w:val="21"/><w:szCs w:val="21"/></w:rPr>)");
    // Once 正文 exists again, its 16 pt stands in for the missing size, giving 32 half-points.
    d = small_design();
    EXPECT_NE(docx_run_properties(d, s).find(R"(<w:sz w:val="32"/>)"), std::string::npos) << "正文 size stands in";
    s.char_spacing_pt = 3;
    // The flags after the style are bold, italic and, in the call further down, code. They add to
    // the style's own look, and the 3 pt of character spacing becomes 60 twips, placed after the
    // colour as the schema order demands.
    const std::string spaced = docx_run_properties(d, s, true, true);
    EXPECT_NE(spaced.find(R"(<w:b w:val="true"/><w:bCs w:val="true"/><w:i/><w:iCs/><w:color w:val="000000"/><w:spacing w:val="60"/>)"),
              std::string::npos) << spaced;
    s.font = "body";
    // The code flag beats the font the style names: "body" exists in the design, yet the run is
    // set in the monospaced pair.
    const std::string code = docx_run_properties(d, s, false, false, true);
    EXPECT_NE(code.find(R"(w:ascii="Consolas" w:hAnsi="Consolas" w:eastAsia="DengXian")"), std::string::npos);
}

TEST(DesignDocxProperties, TextRunsSplitAtLineFeeds) {
    // Each line feed becomes a run of its own with a break, so two in a row give two breaks and a
    // trailing one is not lost. "P" stands for the run properties and must be repeated in every
    // run. A carriage return does not split the text; in the expected string it sits outside the
    // raw literal because a raw literal would not interpret the escape.
    const struct { std::string_view text; std::string out; } cases[] = {
        {"", ""},
        {"a\n\nb", R"(<w:r>P<w:t xml:space="preserve">a</w:t></w:r><w:r>P<w:br/></w:r><w:r>P<w:br/></w:r><w:r>P<w:t xml:space="preserve">b</w:t></w:r>)"},
        {"a\n", R"(<w:r>P<w:t xml:space="preserve">a</w:t></w:r><w:r>P<w:br/></w:r>)"},
        {"a\r<b", R"(<w:r>P<w:t xml:space="preserve">a)" "\r" R"(&lt;b</w:t></w:r>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(docx_text_runs("P", c.text), c.out) << c.text;
}

TEST(DesignDocxProperties, InlinesFootnoteInBoldLinkAndCode) {
    const DesignSpec d = small_design();
    // Puts a footnote reference inside bold text to show that boldness passes to the text child
    // but not to the reference mark.
    IrInlines strong_children;
    strong_children.push_back(IrInline{IrText{"粗"}});
    strong_children.push_back(IrInline{IrFootnoteRef{3}});
    IrInlines link_children = text_inline("见此");
    IrInlines inlines;
    inlines.push_back(IrInline{IrStrong{std::move(strong_children)}});
    inlines.push_back(IrInline{IrLink{std::move(link_children), "https://example.invalid/x", "t"}});
    inlines.push_back(IrInline{IrCode{"x"}});
    std::string out;
    docx_inline_runs(d, *d.style("正文"), inlines, false, false, out);
    // Exactly one bold run: the text 粗. The pattern does not match w:bCs, so the complex-script
    // twin is not counted as a second hit.
    EXPECT_EQ(count_of(out, R"(<w:b w:val="true"/>)"), 1u) << out;
    const std::size_t ref = out.find(R"(<w:footnoteReference w:id="3"/>)");
    ASSERT_NE(ref, std::string::npos);
    // Searches backwards from the reference to the start of its run, so that the property checks
    // below apply to that run and not to its bold neighbour.
    const std::size_t run = out.rfind("<w:r>", ref);
    const std::string_view ref_run = std::string_view(out).substr(run, ref - run);
    EXPECT_NE(ref_run.find(R"(<w:b w:val="false"/>)"), std::string::npos);
    EXPECT_NE(ref_run.find(R"(<w:vertAlign w:val="superscript"/></w:rPr>)"), std::string::npos);
    // A link contributes its visible text alone. The address and a hyperlink element are both
    // absent, since a hyperlink to an outside target would need a relationship entry of its own.
    EXPECT_NE(out.find("见此"), std::string::npos);
    EXPECT_EQ(out.find("example.invalid"), std::string::npos);
    EXPECT_EQ(out.find("hyperlink"), std::string::npos);
    EXPECT_NE(out.find(R"(w:ascii="Consolas")"), std::string::npos);
}

TEST(DesignDocxProperties, ParagraphsContainersAndSpacers) {
    const DesignSpec d = small_design();
    // A role the design does not define is still written as the paragraph's style name, with the
    // spacing and alignment of a default style. Empty text gives a paragraph without runs rather
    // than no paragraph.
    const std::string missing_role = docx_text_paragraph(d, "不存在", "");
    EXPECT_EQ(missing_role,
              R"(<w:p><w:pPr><w:pStyle w:val="不存在"/><w:spacing w:before="0" w:after="0" w:line="400" w:lineRule="exact"/><w:jc w:val="left"/></w:pPr></w:p>)");
    const std::string empty = docx_empty_paragraph();
    // A table cell must end with a paragraph or Word reports the file as damaged. Blank content is
    // therefore replaced by an empty paragraph, content ending in a table gets one appended, and
    // content that already ends in a paragraph is left as it is.
    const struct { std::string_view in; std::string out; } containers[] = {
        {"   ", empty},
        {"", empty},
        {"<w:tbl></w:tbl>\n", std::string("<w:tbl></w:tbl>\n") + empty},
        {"<w:p></w:p>", "<w:p></w:p>"},
    };
    for (const auto& c : containers) EXPECT_EQ(docx_close_container(c.in), c.out) << c.in;
    // A height of 0 is raised to 1 pt, which is 20 twips of exact line height and a font size of 2
    // half-points. The no-break space gives the paragraph a character to carry that size.
    const std::string spacer = docx_fixed_height_paragraph(d, 0);
    EXPECT_NE(spacer.find(R"(w:line="20" w:lineRule="exact")"), std::string::npos) << spacer;
    EXPECT_NE(spacer.find(R"(<w:sz w:val="2"/>)"), std::string::npos);
    EXPECT_NE(spacer.find("\u00a0"), std::string::npos);
}

// ---- Sections, header, footers ----------------------------------------------

TEST(DesignDocxFrame, SectionSizeMarginsNumberingAndOrientation) {
    DesignSpec d = small_design();
    // The two flags add the header and footer references, and rId4 and rId5 must match the ids in
    // the document's relationships part. References come before page size and margins because the
    // section schema is ordered.
    EXPECT_EQ(docx_section_properties(d, true, true),
              R"(<w:sectPr><w:headerReference w:type="default" r:id="rId4"/><w:footerReference w:type="default" r:id="rId5"/>)"
              R"(<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="2098" w:right="1474" w:bottom="1984" w:left="1587" w:header="680" w:footer="907" w:gutter="0"/></w:sectPr>)");
    // Page numbering restarts in two cases: a document layout writes decimal from 1, and due
    // diligence writes the start without a format. A contract and an untyped design get no
    // numbering element, so Word's own default applies.
    const struct {
        std::optional<DocumentLayout> layout;
        std::optional<LegalDocumentType> type;
        std::string_view numbering;
    } cases[] = {
        {DocumentLayout{}, std::nullopt, R"(<w:pgNumType w:fmt="decimal" w:start="1"/>)"},
        {std::nullopt, LegalDocumentType::due_diligence, R"(<w:pgNumType w:start="1"/>)"},
        {std::nullopt, LegalDocumentType::contract, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        d.document_layout = c.layout;
        d.document_type = c.type;
        const std::string s = docx_section_properties(d, false, false);
        if (c.numbering.empty()) EXPECT_EQ(s.find("pgNumType"), std::string::npos) << s;
        else EXPECT_NE(s.find(c.numbering), std::string::npos) << s;
    }
    d.document_layout = DocumentLayout{.orientation = LayoutOrientation::landscape};
    EXPECT_NE(docx_section_properties(d, false, false).find(R"(<w:pgSz w:w="11906" w:h="16838" w:orient="landscape"/>)"),
              std::string::npos);
}

TEST(DesignDocxFrame, FullBleedCoverSectionHasNoMargins) {
    DesignSpec d = small_design();
    // A full-bleed cover gets a section of its own with zero margins, so that artwork reaches the
    // paper edge without changing the margins of the body.
    d.cover.full_bleed = true;
    const std::string doc = docx_document_part(d, "<w:p>封面</w:p>", "<w:p>正文</w:p>", false, false);
    // Word stores the properties of an earlier section in the last paragraph of that section, so
    // the cover's sectPr is wrapped in an empty paragraph between the cover and the body. Header
    // and footer distances stay at their normal values; just the four margins are zeroed.
    EXPECT_NE(doc.find(R"(<w:p>封面</w:p><w:p><w:pPr><w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
                       R"(<w:pgMar w:top="0" w:right="0" w:bottom="0" w:left="0" w:header="680" w:footer="907" w:gutter="0"/></w:sectPr></w:pPr></w:p><w:p>正文</w:p>)"),
              std::string::npos) << doc;
    // The last section is different: its properties stand directly at the end of the body, and
    // here they carry the design's ordinary margins again.
    EXPECT_TRUE(doc.ends_with(R"(w:left="1587" w:header="680" w:footer="907" w:gutter="0"/></w:sectPr></w:body></w:document>)"));
    EXPECT_EQ(count_of(doc, "<w:sectPr>"), 2u);
    // With an empty cover text the full-bleed setting has no effect, and a blank first page is
    // avoided.
    const std::string bare = docx_document_part(d, "", "<w:p/>", false, false);
    EXPECT_EQ(count_of(bare, "<w:sectPr>"), 1u);
}

TEST(DesignDocxFrame, HeaderStylerefAndAlignment) {
    const DesignSpec d = small_design();
    // The two block lists decide whether a running-title field makes sense: STYLEREF repeats the
    // nearest heading of a given style, and Word prints an error text in the header when no such
    // heading exists.
    IrBlocks with_h1;
    with_h1.push_back(IrBlock{IrHeading{1, "一、事实", text_inline("一、事实")}});
    const IrBlocks without_h1;
    // A bare level number is written unquoted and a style name is quoted. With no level 1 heading
    // the fixed right text replaces the field. When the left text is empty the paragraph is simply
    // right-aligned; otherwise a right tab stop at 8844, the text width, carries the right part.
    // An empty value in the last column means nothing is checked for absence.
    const struct {
        std::string right, styleref;
        const IrBlocks* blocks;
        std::string left;
        std::string_view expect, absent;
    } cases[] = {
        {"", "1", &with_h1, "左", " STYLEREF 1 ", "STYLEREF \""},
        {"", "标题 1", &with_h1, "左", " STYLEREF \"标题 1\" ", ""},
        {"保密", "1", &without_h1, "左", "保密", "STYLEREF"},
        {"保密", "", &without_h1, "", R"(<w:jc w:val="right"/>)", "<w:tabs>"},
        {"保密", "", &without_h1, "左", R"(<w:tabs><w:tab w:val="right" w:pos="8844"/></w:tabs>)", R"(w:val="right"/></w:pPr>)"},
    };
    for (const auto& c : cases) {
        HeaderSpec h;
        h.enabled = true;
        h.right = c.right;
        h.right_styleref = c.styleref;
        const std::string part = docx_header_part(d, h, *c.blocks, c.left);
        EXPECT_NE(part.find(c.expect), std::string::npos) << part;
        if (!c.absent.empty()) EXPECT_EQ(part.find(c.absent), std::string::npos) << part;
    }
}

TEST(DesignDocxFrame, FooterKinds) {
    // The same design and identity serve all the kinds, so the differences in output come from the
    // kind alone. The firm name matters just for the kind that prints it.
    DesignSpec d = small_design();
    d.footer.enabled = true;
    IdentityContext identity;
    identity.firm_name = IdentityValue::of("某某律师事务所");
    // The second column has one entry for each page field the footer should contain, and its
    // length is compared with the number of field starts found.
    const struct { std::string kind; std::vector<std::string> cached; std::vector<std::string> texts; } cases[] = {
        {"center_page", {"1"}, {}},
        {"dash_page", {"1"}, {"— ", " —"}},
        {"page_of_total_cn", {"1", "1"}, {"第 ", " 页 共 ", " 页"}},
        {"left_firm_right_slash", {"1", "2"}, {" / "}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        d.footer.kind = c.kind;
        auto part = docx_footer_part(d, identity);
        ASSERT_TRUE(part) << c.kind;
        // Collects the visible text run by run, in brackets, so that run boundaries are compared
        // too. The offset 26 is the length of the opening text tag that the loop searches for.
        std::string shown;
        for (std::size_t at = part->find(R"(<w:t xml:space="preserve">)"); at != std::string::npos;
             at = part->find(R"(<w:t xml:space="preserve">)", at + 1)) {
            const std::size_t from = at + 26;
            shown += "[" + part->substr(from, part->find("</w:t>", from) - from) + "]";
        }
        // The digits are the cached results that a reader shows until it recalculates the fields.
        // An empty kind leaves this string empty: the footer part exists but shows nothing.
        std::string expect;
        if (c.kind == "page_of_total_cn") expect = "[第 ][1][ 页 共 ][1][ 页]";
        else if (c.kind == "dash_page") expect = "[— ][1][ —]";
        else if (c.kind == "left_firm_right_slash") expect = "[某某律师事务所 · 备忘录][1][ / ][2]";
        else if (c.kind == "center_page") expect = "[1]";
        EXPECT_EQ(shown, expect) << c.kind;
        // Fields in footers are not marked dirty, because Word works out page numbers during
        // layout without being asked to update them. The tab stops are present for every kind in
        // the table, the empty one included.
        EXPECT_EQ(count_of(*part, "<w:fldChar w:fldCharType=\"begin\"/>"), c.cached.size()) << c.kind;
        EXPECT_EQ(part->find("dirty"), std::string::npos);
        EXPECT_NE(part->find(R"(<w:tab w:val="center" w:pos="4422"/><w:tab w:val="right" w:pos="8844"/>)"), std::string::npos);
    }
    // An unknown kind is an error that names the kind, not a silent fallback to an empty footer.
    d.footer.kind = "two_column";
    EXPECT_EQ(docx_footer_part(d, identity).error(), "页脚 kind `two_column` 尚未实现");
}

TEST(DesignDocxFrame, SampleNoteAndSampleSecretText) {
    // The left text is itself recognised as sample text, which lets one design show both outcomes:
    // such text is suppressed in a real document and printed in a sample.
    DesignSpec d = small_design();
    d.footer.enabled = true;
    d.footer.kind = "left_secret_right_page";
    d.footer.left = "示例文本";
    d.footer.page_size_pt = 14;
    IdentityContext identity;
    ASSERT_TRUE(is_sample_text(d.footer.left));
    auto real = docx_footer_part(d, identity);
    ASSERT_TRUE(real);
    // The left text disappears but both tabs stay, so the page number keeps its place at the right
    // tab stop.
    EXPECT_EQ(real->find("示例文本"), std::string::npos);
    EXPECT_EQ(count_of(*real, "<w:r><w:tab/></w:r>"), 2u);
    // The page number's own 14 pt size becomes 28 half-points and does not follow the rest of the
    // footer.
    EXPECT_NE(real->find(R"(<w:sz w:val="28"/>)"), std::string::npos) << "page number in its own look";
    identity.sample = true;
    auto sample = docx_footer_part(d, identity);
    ASSERT_TRUE(sample);
    // In sample mode a note about fictitious content appears before the first tab, that is, in the
    // left part of the footer. The longer note contains the left text as a prefix, so the last
    // check looks for that text as a complete run of its own.
    const std::size_t note = sample->find("示例文本 · 内容虚构");
    ASSERT_NE(note, std::string::npos);
    EXPECT_LT(note, sample->find("<w:r><w:tab/></w:r>"));
    EXPECT_NE(sample->find(R"(<w:t xml:space="preserve">示例文本</w:t>)"), std::string::npos);
}

TEST(DesignDocxFrame, FrameDecisionUnderADocumentLayout) {
    // Sets up everything a free design would react to: a running title with a matching heading,
    // sample mode, and a 页脚 style with 6 pt before. The checks then show that a document layout
    // ignores each of these.
    DesignSpec d = small_design();
    d.document_layout = DocumentLayout{};
    d.footer.enabled = true;
    d.footer.kind = "center_page";
    d.header.enabled = true;
    d.header.right_styleref = "1";
    StyleSpec footer_style;
    footer_style.space_before_pt = 6;
    d.styles["页脚"] = footer_style;
    IdentityContext identity;
    identity.sample = true;
    identity.title = "借款合同";
    IrBlocks blocks;
    blocks.push_back(IrBlock{IrHeading{1, "一、总则", text_inline("一、总则")}});
    auto parts = docx_frame_parts(d, identity, blocks);
    ASSERT_TRUE(parts);
    ASSERT_TRUE(parts->footer1);
    // Under a document layout the footer is a plain centred paragraph. It has no tab stops and no
    // sample note, and the 6 pt of the 页脚 style, which would be 120 twips, is not applied.
    EXPECT_EQ(parts->footer1->find("<w:tabs>"), std::string::npos);
    EXPECT_EQ(parts->footer1->find("示例文本"), std::string::npos);
    EXPECT_EQ(parts->footer1->find(R"(w:before="120")"), std::string::npos);
    EXPECT_NE(parts->footer1->find(R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr>)"), std::string::npos);
    ASSERT_TRUE(parts->header1);
    // The header shows the placeholder firm name instead of a STYLEREF field, although the design
    // asks for one and the blocks contain a level 1 heading.
    EXPECT_NE(parts->header1->find("××律师事务所"), std::string::npos) << *parts->header1;
    EXPECT_EQ(parts->header1->find("STYLEREF"), std::string::npos);

    // Disabled parts come back as empty optionals, not as empty strings. The difference matters
    // because a part that is present, even with no text, is declared in the package.
    d.header.enabled = false;
    d.footer.enabled = false;
    parts = docx_frame_parts(d, identity, blocks);
    ASSERT_TRUE(parts);
    EXPECT_FALSE(parts->header1);
    EXPECT_FALSE(parts->footer1);
    d.footer.enabled = true;
    d.footer.kind = "two_column";
    // The layout is removed first so that the footer kind is consulted again; the footer's error
    // then passes through docx_frame_parts unchanged.
    d.document_layout.reset();
    EXPECT_EQ(docx_frame_parts(d, identity, blocks).error(), "页脚 kind `two_column` 尚未实现");
}

TEST(DesignDocxFrame, AgreementProfileFrame) {
    // Uses the built-in agreement profile rather than the small design, to tie the profile's page
    // geometry and footer kind to the strings a reader will see.
    const std::optional<DesignSpec> d = legal_document_profile_styles(LegalDocumentType::agreement);
    const std::string section = docx_section_properties(*d, false, true);
    EXPECT_NE(section.find(R"(<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="2098" w:right="1474" w:bottom="1984" w:left="1587")"),
              std::string::npos) << section;
    ASSERT_EQ(d->footer.kind, "page_of_total_cn");
    // Empty blocks and an empty identity are enough here: the page footer does not depend on
    // headings or names.
    auto frame = docx_frame_parts(*d, IdentityContext{}, {});
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(frame->footer1);
    std::string shown;
    // Here the runs are joined without brackets, since the wording as a whole is what counts; 26
    // is again the length of the opening text tag.
    for (std::size_t at = frame->footer1->find(R"(<w:t xml:space="preserve">)"); at != std::string::npos;
         at = frame->footer1->find(R"(<w:t xml:space="preserve">)", at + 1)) {
        const std::size_t from = at + 26;
        shown += frame->footer1->substr(from, frame->footer1->find("</w:t>", from) - from);
    }
    EXPECT_EQ(shown, "第 1 页 共 1 页");
}

TEST(DesignDocxFrame, FieldRuns) {
    // A complex field takes five runs: begin, instruction, separator, cached result and end. The
    // instruction is padded with a blank on both sides, the result is escaped like ordinary text,
    // and the final flag puts the dirty mark on the begin run so that Word refreshes the field on
    // opening.
    EXPECT_EQ(docx_field_runs("R", R"(TOC \o "1-2")", "a<b", true),
              R"(<w:r>R<w:fldChar w:fldCharType="begin" w:dirty="true"/></w:r>)"
              R"(<w:r>R<w:instrText xml:space="preserve"> TOC \o "1-2" </w:instrText></w:r>)"
              R"(<w:r>R<w:fldChar w:fldCharType="separate"/></w:r><w:r>R<w:t xml:space="preserve">a&lt;b</w:t></w:r>)"
              R"(<w:r>R<w:fldChar w:fldCharType="end"/></w:r>)");
    // The contents footer takes its cached page number from the caller, a roman numeral here. It
    // declares no relationship namespace because it refers to no other part.
    const std::string toc_footer = docx_toc_footer_part(small_design(), "i");
    EXPECT_NE(toc_footer.find(R"(<w:t xml:space="preserve">i</w:t>)"), std::string::npos);
    EXPECT_EQ(toc_footer.find("xmlns:r="), std::string::npos);
}

// ---- Styles, settings, font table, footnotes --------------------------------

TEST(DesignDocxStyles, OrderNamesMarkersTabsAndKeepNext) {
    DesignSpec d = small_design();
    // Margins of 27 and 25 mm leave 158 mm of text, or 8957 twips. These values differ from the
    // small design's so that the dotted tab position below is shown to follow the page rather than
    // a constant.
    d.page.margin_left_mm = 27;
    d.page.margin_right_mm = 25;
    StyleSpec h1;
    h1.outline_level = 0;
    d.styles["标题 1"] = h1;
    StyleSpec footer;
    d.styles["页脚"] = footer;
    // This style brings its own Word id and name. It is written under them and without the
    // customStyle mark, so Word treats it as its built-in contents style and reuses it when the
    // field is updated.
    StyleSpec toc;
    toc.word_style_id = "TOC1";
    toc.word_name = "toc 1";
    toc.toc_dot_tab = true;
    d.styles["目录 1"] = toc;
    const std::string styles = docx_styles_part(d);
    // The first 197 characters are the XML declaration, the root element and the document
    // defaults, all ASCII, so comparing that prefix fixes the head of the part without listing the
    // styles.
    EXPECT_EQ(styles.substr(0, 197),
              R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
              R"(<w:docDefaults><w:rPrDefault/><w:pPrDefault/></w:docDefaults>)");
    const std::size_t normal = styles.find(R"(w:styleId="Normal")");
    const std::size_t heading = styles.find(R"(<w:style w:type="paragraph" w:customStyle="1" w:styleId="Heading1"><w:name w:val="heading 1"/>)");
    const std::size_t body = styles.find(R"(w:styleId="正文")");
    const std::size_t foot = styles.find(R"(w:styleId="页脚")");
    const std::size_t toc1 = styles.find(R"(<w:style w:type="paragraph" w:styleId="TOC1"><w:name w:val="toc 1"/>)");
    ASSERT_NE(heading, std::string::npos) << styles;
    ASSERT_NE(toc1, std::string::npos) << styles;
    // Normal comes first, followed by the roles in byte order of their UTF-8 names. 标 (E6 A0)
    // sorts before 正 (E6 AD), which is why the heading precedes the body text.
    EXPECT_LT(normal, heading);
    EXPECT_LT(heading, body);
    EXPECT_LT(body, toc1);  // 目 (E7 9B) sorts between 正 (E6 AD) and 页 (E9 A1)
    EXPECT_LT(toc1, foot);
    // Cuts out one style element, so that a property found in a neighbouring style cannot satisfy
    // or spoil a check.
    const auto style_text = [&](std::size_t at) { return styles.substr(at, styles.find("</w:style>", at) - at); };
    EXPECT_NE(style_text(heading).find("<w:keepNext"), std::string::npos);
    EXPECT_EQ(style_text(body).find("<w:keepNext"), std::string::npos);
    EXPECT_NE(style_text(toc1).find(R"(<w:tab w:val="right" w:leader="dot" w:pos="8957"/>)"), std::string::npos);
    // Normal takes its line height from 正文: 28 pt becomes 560 twips. Paragraphs without a named
    // style therefore follow the body text.
    EXPECT_NE(style_text(normal).find(R"(<w:pPr><w:spacing w:before="0" w:after="0" w:line="560" w:lineRule="exact"/></w:pPr><w:rPr>)"),
              std::string::npos);

    // A design with no styles at all still produces a Normal style, with the default exact line of
    // 20 pt.
    DesignSpec bare;
    EXPECT_NE(docx_styles_part(bare).find(
                  R"(<w:qFormat/><w:pPr><w:spacing w:before="0" w:after="0" w:line="400" w:lineRule="exact"/></w:pPr>)"),
              std::string::npos);
}

TEST(DesignDocxStyles, SettingsAndFontTable) {
    // Element order in settings is fixed by the schema, so each expected string spans the
    // neighbouring elements instead of testing for presence alone.
    const std::string plain = docx_settings_part(false, false);
    EXPECT_NE(plain.find(R"(mc:Ignorable="w14"><w:evenAndOddHeaders w:val="false"/><w:compat>)"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("updateFields"), std::string::npos);
    const std::string both = docx_settings_part(true, true);
    // The ids -1 and 0 belong to the two separator notes, so real footnotes can be numbered from 1
    // without a clash.
    EXPECT_NE(both.find(R"(<w:updateFields w:val="true"/><w:footnotePr><w:footnote w:id="-1"/><w:footnote w:id="0"/></w:footnotePr><w:compat>)"),
              std::string::npos);
    // The font table is compared by its byte length alone, so any change in its text that alters
    // the length shows up here.
    EXPECT_EQ(docx_font_table_part().size(), 136u);
}

TEST(DesignDocxStyles, FootnotesPart) {
    const DesignSpec d = small_design();
    // The first note is left without content and the second gets three paragraphs, which covers
    // both the empty case and the case where the number must not be repeated.
    std::vector<IrFootnote> notes(2);
    notes[0].number = 1;
    notes[1].number = 2;
    for (const char* text : {"一", "二", "三"}) notes[1].content.push_back(text_inline(text));
    const std::string part = docx_footnotes_part(d, notes);
    // The first 560 characters hold the head of the part and the two separator notes; the numbered
    // notes must start after them. Any change in that fixed text shifts this boundary.
    EXPECT_NE(part.substr(560).find(R"(<w:footnote w:id="1"><w:p><w:pPr>)"), std::string::npos);
    EXPECT_TRUE(part.substr(0, 560).ends_with("<w:continuationSeparator/></w:r></w:p></w:footnote>"));
    EXPECT_EQ(count_of(part, "<w:footnoteRef/>"), 2u);
    const std::size_t second = part.find(R"(<w:footnote w:id="2">)");
    // Three content entries become three paragraphs, but the number mark stands in the first one
    // alone.
    const std::string note2 = part.substr(second, part.find("</w:footnote>", second) - second);
    EXPECT_EQ(count_of(note2, "<w:p>"), 3u);
    EXPECT_EQ(count_of(note2, "<w:footnoteRef/>"), 1u);
    const std::size_t first = part.find(R"(<w:footnote w:id="1">)");
    const std::string note1 = part.substr(first, second - first);
    // An empty note still gets a paragraph with its mark and a blank, because a footnote element
    // needs block content and the reference in the body has to lead somewhere.
    EXPECT_EQ(count_of(note1, "<w:p>"), 1u);
    EXPECT_NE(note1.find(R"(<w:vertAlign w:val="superscript"/></w:rPr><w:footnoteRef/>)"), std::string::npos);
    EXPECT_NE(note1.find(R"(<w:t xml:space="preserve"> </w:t>)"), std::string::npos);
    // With no footnote style in the design, notes are set in 9 pt, written as 18 half-points.
    EXPECT_NE(part.find(R"(<w:sz w:val="18"/>)"), std::string::npos);
}

// ---- Front matter --------------------------------------------------------------

IrBlocks headings(int level1_count) {
    // Produces a heading and a paragraph for each chapter, so the heading of chapter n sits at
    // block index 2(n - 1). Tests on bookmarks rely on this: the third chapter is block 4.
    IrBlocks blocks;
    for (int i = 0; i < level1_count; ++i) {
        const std::string text = "第" + std::to_string(i + 1) + "章";
        blocks.push_back(IrBlock{IrHeading{1, text, text_inline(text)}});
        blocks.push_back(IrBlock{IrParagraph{text_inline("正文")}});
    }
    return blocks;
}

TEST(DesignDocxFront, ContentsByDesignAndTheT2PageBreak) {
    const IdentityContext identity;
    // The design id decides, without regard to case but on the full id, so "t22" is not taken for
    // "t2". T4 gets contents even with no chapters, T2 gets them for three chapters but not for
    // two, and T1 gets none with five.
    const struct { std::string id; int chapters; bool contents; bool page_break; } cases[] = {
        {"T4", 0, true, false}, {"t4", 3, true, false}, {"T2", 3, true, true}, {"t2", 2, false, false},
        {"T1", 5, false, false}, {"t22", 5, false, false},
    };
    for (const auto& c : cases) {
        DesignSpec d = small_design();
        d.id = c.id;
        const std::string front = docx_front_matter(d, identity, headings(c.chapters), {});
        EXPECT_EQ(front.find(R"( TOC \o "1-2" \h \z \u )") != std::string::npos, c.contents) << c.id << c.chapters;
        // The separate page-break paragraph follows the contents of T2 when no addressee is set,
        // so that the body starts on a new page.
        EXPECT_EQ(front.find(R"(<w:p><w:pPr><w:pageBreakBefore w:val="true"/></w:pPr></w:p>)") != std::string::npos,
                  c.page_break) << c.id << c.chapters;
        if (c.contents) {
            // No entries are passed, so the contents field is marked dirty and shows a line saying
            // that it will be filled once the document is opened. The title borrows Heading1 when
            // the design has no style for it.
            EXPECT_NE(front.find(R"(<w:fldChar w:fldCharType="begin" w:dirty="true"/>)"), std::string::npos);
            EXPECT_NE(front.find("目录将在打开文档后更新"), std::string::npos);
            EXPECT_NE(front.find(R"(<w:pStyle w:val="Heading1"/>)"), std::string::npos) << "no 目录标题 style";
            EXPECT_TRUE(front.ends_with(docx_empty_paragraph()) || c.page_break);
        }
    }
}

TEST(DesignDocxFront, AddresseeStartsANewPage) {
    DesignSpec d = small_design();
    d.id = "T2";
    IdentityContext identity;
    identity.addressee = IdentityValue::of("某某公司");
    // The addressee line depends on a 致送 style as well as on an addressee; without the style the
    // function returns nothing, even with the name set.
    EXPECT_FALSE(docx_addressee_paragraph(d, identity)) << "no 致送 style, no line";
    StyleSpec to;
    to.font = "body";
    to.size_pt = 14;
    d.styles["致送"] = to;
    const auto para = docx_addressee_paragraph(d, identity);
    ASSERT_TRUE(para);
    // The addressee paragraph carries the page break in its own properties. The front matter then
    // leaves out the separate break paragraph, which would otherwise add a blank page.
    EXPECT_NE(para->find(R"(<w:pStyle w:val="致送"/><w:pageBreakBefore w:val="true"/>)"), std::string::npos) << *para;
    EXPECT_NE(para->find("致：某某公司"), std::string::npos);
    const std::string front = docx_front_matter(d, identity, headings(3), {});
    EXPECT_EQ(front.find(R"(<w:p><w:pPr><w:pageBreakBefore w:val="true"/></w:pPr></w:p>)"), std::string::npos);
    EXPECT_TRUE(front.ends_with(*para));
}

TEST(DesignDocxFront, PrefilledContentsLinksTheHeadingsAndEndsItsSection) {
    DesignSpec d = small_design();
    // This structure needs real entries before Word opens the file, so the contents are built from
    // headings whose style has an outline level. That is why 标题 1 is given level 0 here.
    d.document_layout = DocumentLayout{.structure = LayoutStructure::cover_toc};
    StyleSpec h1;
    h1.outline_level = 0;
    d.styles["标题 1"] = h1;

    const IrBlocks none = {IrBlock{IrParagraph{text_inline("只有正文")}}};
    // Counts matching log lines before and after the call and compares the difference, since the
    // recent log may already hold the same message from an earlier test in the process.
    const std::size_t logged_before = std::ranges::count(base::recent_log_lines(), true, [](const std::string& l) {
        return l.find("cover_toc rejected: body has no effective outline heading") != std::string::npos;
    });
    // A body without an outline heading is refused with an error for the user instead of producing
    // an empty contents page.
    EXPECT_EQ(docx_contents_entries(d, none).error(), "cover_toc 需要正文中至少一个有效标题，请补充真实章节标题后重试");
    const std::size_t logged_after = std::ranges::count(base::recent_log_lines(), true, [](const std::string& l) {
        return l.find("cover_toc rejected: body has no effective outline heading") != std::string::npos;
    });
    EXPECT_EQ(logged_after, logged_before + 1);

    // One chapter covers the case where the first entry is also the last; three chapters show that
    // the entries share a single field, with one begin and one end around all of them.
    for (int chapters : {1, 3}) {
        const IrBlocks blocks = headings(chapters);
        auto entries = docx_contents_entries(d, blocks);
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), static_cast<std::size_t>(chapters));
        const std::string toc = docx_toc_block(d, *entries);
        EXPECT_EQ(count_of(toc, R"(<w:fldChar w:fldCharType="begin" w:dirty="true"/>)"), 1u);
        EXPECT_EQ(count_of(toc, R"(<w:fldChar w:fldCharType="end"/>)"), 1u);
        // The anchor is the block index plus one: block 0 gives QMHeading1 and block 4 gives
        // QMHeading5. It has to equal the name docx_bookmark_first_paragraph writes for the same
        // block, or the link leads nowhere.
        EXPECT_NE(toc.find(R"(<w:hyperlink w:anchor="QMHeading1" w:history="1">)"), std::string::npos);
        if (chapters == 3) EXPECT_NE(toc.find(R"(w:anchor="QMHeading5")"), std::string::npos) << "block index 4";
        EXPECT_NE(toc.find(R"(<w:pStyle w:val="TOCHeading"/><w:keepNext w:val="true"/>)"), std::string::npos) << toc;
        // Outline level 9 means body text in Word, which keeps the contents title itself out of
        // the contents when the field is updated.
        EXPECT_NE(toc.find(R"(<w:outlineLvl w:val="9"/>)"), std::string::npos);
        EXPECT_NE(toc.find(R"(<w:pStyle w:val="TOC1"/>)"), std::string::npos);
        // The contents close with a section of their own, numbered in lower-case roman from 1 and
        // with its own footer reference. Package code must supply the footer2 part behind
        // rIdTocFooter whenever this section is written.
        EXPECT_TRUE(toc.ends_with(
            R"(<w:p><w:pPr><w:sectPr><w:footerReference w:type="default" r:id="rIdTocFooter"/><w:pgSz w:w="11906" w:h="16838"/>)"
            R"(<w:pgMar w:top="2098" w:right="1474" w:bottom="1984" w:left="1587" w:header="680" w:footer="907" w:gutter="0"/>)"
            R"(<w:pgNumType w:fmt="lowerRoman" w:start="1"/></w:sectPr></w:pPr></w:p>)"))
            << toc;
        // With real entries in place the line about a later update would be wrong, so it must be
        // absent.
        EXPECT_EQ(toc.find("目录将在打开文档后更新"), std::string::npos);
    }
}

// ---- Body blocks -----------------------------------------------------------------

TEST(DesignDocxBlocks, PictureSizeFitsWidthAndHeight) {
    DesignSpec d = small_design();
    // Margins of 25 mm on both sides leave 160 mm, or 9071 twips, as the full picture width.
    d.page.margin_left_mm = 25;
    d.page.margin_right_mm = 25;
    // Size follows from the aspect ratio, not the pixel count, so a small picture is enlarged.
    // Width is filled first: 2000 x 1000 gives 9071 x 4536. If that is too high, the height is
    // capped at 7577 twips, 0.45 of the 16838 page height, and the width shrinks with it: 100 x
    // 10000 becomes 76 wide. A share of 0.1 is raised to 0.15, giving 2526.
    const struct { std::uint32_t w, h; double pack, side; std::int64_t tw, th; } cases[] = {
        {2000, 1000, 0, 0, 9071, 4536},
        {100, 10000, 0, 0, 76, 7577},          // a very tall picture: limited in height, narrowed
        {0, 50, 0, 0, 152, 7577},             // width 0 counts as 1
        {1000, 1000, 0.1, 0, 2526, 2526},     // pack share at least 0.15
        {1000, 500, 0, 75, 567, 284},         // side margins leave 10 mm
    };
    for (const auto& c : cases) {
        d.figure.pack_height_frac = c.pack;
        d.figure.side_margin_mm = c.side;
        const DocxPictureSize size = docx_picture_size(d, c.w, c.h);
        // Drawing sizes are in EMU, 914400 to the inch, which makes 635 to the twip. The product
        // is exact because the twip value is rounded first.
        EXPECT_EQ(size.cx, c.tw * 635) << c.w << "x" << c.h;
        EXPECT_EQ(size.cy, c.th * 635) << c.w << "x" << c.h;
    }
}

TEST(DesignDocxBlocks, PictureCaptionNoteAndMissingPicture) {
    DesignSpec d = small_design();
    d.styles["图题"] = StyleSpec{};
    d.figure.source_text = "资料来源：示例文本";
    IdentityContext identity;
    std::vector<DesignDocxImage> images(1);
    images[0] = DesignDocxImage{.reference = "a.png", .rel_id = "rId6", .file_name = "image1.png", .width = 10, .height = 5};
    // The counter is passed by reference across calls, so that each picture placed in a document
    // gets a drawing id of its own.
    std::uint32_t counter = 0;
    // A reference with no matching image becomes a text placeholder with the trimmed alternative
    // text. It takes no drawing id, so the counter stays at 0.
    const std::string missing = docx_image_block(d, identity, images, counter, IrImage{" 流程图 ", "b.png", ""});
    EXPECT_NE(missing.find(">[图：流程图]</w:t>"), std::string::npos);
    EXPECT_EQ(counter, 0u);

    const std::string shown = docx_image_block(d, identity, images, counter, IrImage{"结构", "a.png", ""});
    EXPECT_EQ(counter, 1u);
    // The caption stands above the picture and keeps with it, so a page break cannot separate the
    // two.
    EXPECT_NE(shown.find(R"(<w:pStyle w:val="图题"/><w:keepNext w:val="true"/>)"), std::string::npos) << shown;
    EXPECT_LT(shown.find("结构"), shown.find("<w:drawing>"));
    // The picture's paragraph uses automatic single spacing instead of the body's exact 28 pt,
    // because an exact line height would cut an inline picture down to one line.
    EXPECT_NE(shown.find(R"(<w:p><w:pPr><w:keepNext w:val="true"/><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/><w:jc w:val="center"/></w:pPr><w:r><w:drawing>)"),
              std::string::npos);
    EXPECT_NE(shown.find(R"(<wp:docPr id="1" name="image1.png"/>)"), std::string::npos);
    EXPECT_NE(shown.find(R"(r:embed="rId6")"), std::string::npos);
    EXPECT_EQ(shown.find("资料来源"), std::string::npos) << "sample source text outside sample mode";
    // The source text of the design counts as sample text and is printed in sample mode alone. The
    // second drawing id shows the counter moving on.
    identity.sample = true;
    const std::string sample = docx_image_block(d, identity, images, counter, IrImage{"", "a.png", ""});
    EXPECT_NE(sample.find("资料来源：示例文本"), std::string::npos);
    EXPECT_NE(sample.find(R"(<wp:docPr id="2")"), std::string::npos);
    // A title on the image itself, trimmed, takes the place of the design's source text, even in
    // sample mode.
    const std::string titled = docx_image_block(d, identity, images, counter, IrImage{"", "a.png", " 图注文字 "});
    EXPECT_NE(titled.find(">图注文字</w:t>"), std::string::npos);
    EXPECT_EQ(titled.find("资料来源"), std::string::npos);
}

TEST(DesignDocxBlocks, LabelValueTableRuleAndTitleRule) {
    DesignSpec d = small_design();
    d.styles["信息标签"] = StyleSpec{};
    d.blocks.meta_rule = RuleBlockSpec{.pt = 0.5, .color = "primary"};
    d.blocks.title_rule = RuleBlockSpec{.pt = 2.25, .color = "primary"};
    std::vector<IrInlines> header = {text_inline("案号"), text_inline("（2026）粤0000民初0000号")};
    // The header counts as the first row of the table. A row needs two cells to form a label and a
    // value: the single-cell row is dropped and a third cell is ignored, so two rows remain.
    std::vector<std::vector<IrInlines>> rows = {{text_inline("单独一格")}, {text_inline("法院"), text_inline("某某法院"), text_inline("多余")}};
    // Both runs expect the same columns, because a label width of 0 falls back to 18 mm, or 1020
    // twips. The value column takes the rest of the text width, 8844 - 1020 = 7824.
    for (double label_mm : {18.0, 0.0}) {
        d.blocks.table.label_width_mm = label_mm;
        const std::string table = docx_label_value_table(d, header, rows);
        EXPECT_NE(table.find(R"(<w:gridCol w:w="1020"/><w:gridCol w:w="7824"/>)"), std::string::npos) << table;
        EXPECT_EQ(count_of(table, "<w:tr>"), 2u);
        EXPECT_EQ(table.find("单独一格"), std::string::npos);
        EXPECT_EQ(table.find("多余"), std::string::npos);
        EXPECT_NE(table.find(R"(<w:pStyle w:val="正文"/>)"), std::string::npos) << "no 信息值 style";
        // The rule under the table is an empty paragraph with a bottom border, 4 pt high with 4 pt
        // before and 8 pt after. It also puts a paragraph after the table, which keeps two tables
        // in a row from being merged by Word.
        EXPECT_TRUE(table.ends_with(
            R"(<w:p><w:pPr><w:pBdr><w:bottom w:val="single" w:sz="4" w:space="1" w:color="3949AB"/></w:pBdr>)"
            R"(<w:spacing w:before="80" w:after="160" w:line="80" w:lineRule="exact"/></w:pPr></w:p>)"));
    }
    EXPECT_EQ(docx_title_rule(d), R"(<w:pBdr><w:bottom w:val="single" w:sz="18" w:space="3" w:color="3949AB"/></w:pBdr>)");
    EXPECT_NE(docx_rule_block(d).find(R"(<w:bottom w:val="single" w:sz="4" w:space="1" w:color="000000"/>)"), std::string::npos);
}

TEST(DesignDocxBlocks, BookmarksAndPageBreaksOnTheFirstParagraph) {
    // Holds two paragraphs, so the expected strings also prove that the second one is left alone.
    std::string block = R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/><w:keepNext w:val="true"/><w:spacing/></w:pPr><w:r/></w:p><w:p><w:pPr></w:pPr></w:p>)";
    std::string marked = block;
    docx_bookmark_first_paragraph(marked, 4);
    // The bookmark starts after the paragraph properties, which must stay the first child, and
    // ends before the paragraph closes. Block index 4 gives both the id and the name the number 5.
    EXPECT_EQ(marked, R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/><w:keepNext w:val="true"/><w:spacing/></w:pPr><w:bookmarkStart w:id="5" w:name="QMHeading5"/><w:r/><w:bookmarkEnd w:id="5"/></w:p><w:p><w:pPr></w:pPr></w:p>)");
    // Text without a paragraph is returned unchanged by both functions; there is nowhere to attach
    // a bookmark or a break.
    std::string broken = "<w:tbl/>";
    docx_bookmark_first_paragraph(broken, 0);
    docx_page_break_first_paragraph(broken);
    EXPECT_EQ(broken, "<w:tbl/>");

    std::string paged = block;
    docx_page_break_first_paragraph(paged);
    // The break goes after keepNext and before spacing, since the schema prescribes that order and
    // putting it first or last would make the properties invalid.
    EXPECT_TRUE(paged.starts_with(R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/><w:keepNext w:val="true"/><w:pageBreakBefore w:val="true"/><w:spacing/></w:pPr><w:r/>)")) << paged;
    std::string twice = paged;
    // A second call changes nothing, so callers may ask for the break without knowing whether the
    // paragraph already has one.
    docx_page_break_first_paragraph(twice);
    EXPECT_EQ(twice, paged);
    std::string bare = "<w:p><w:pPr></w:pPr></w:p>";
    docx_page_break_first_paragraph(bare);
    EXPECT_EQ(bare, R"(<w:p><w:pPr><w:pageBreakBefore w:val="true"/></w:pPr></w:p>)");
}

TEST(DesignDocxBlocks, HeadingsByRoleNumberAndActionTable) {
    DesignSpec d = small_design();
    d.colors["emphasis"] = "#C00000";
    StyleSpec h1;
    h1.outline_level = 0;
    h1.bold = true;
    // Switches off the keep that a heading gets by default, so that the keepNext found in the
    // action table case below can come from that special rule alone.
    h1.keep_with_next = false;
    d.styles["标题 1"] = h1;
    const auto heading = [](uint8_t level, std::string text) {
        IrBlocks blocks;
        blocks.push_back(IrBlock{IrHeading{level, text, text_inline(text)}});
        return blocks;
    };
    // The result is optional, and the index points into the whole block list so that the function
    // can look at the block that follows.
    const std::string plain = *docx_heading_block(d, heading(1, "1. 事实与理由"), 0);
    EXPECT_EQ(count_of(plain, "<w:r>"), 1u) << "without h1_num one ordinary heading";
    EXPECT_NE(plain.find(R"(<w:pStyle w:val="Heading1"/>)"), std::string::npos);

    // The presence of a font named h1_num turns on the split heading; there is no separate switch
    // for it.
    d.fonts["h1_num"] = FontSpec{.east_asia = "Georgia", .ascii = "Georgia"};
    const std::string numbered = *docx_heading_block(d, heading(1, "1. 事实与理由"), 0);
    const std::size_t number = numbered.find(R"(<w:t xml:space="preserve">1</w:t>)");
    ASSERT_NE(number, std::string::npos) << numbered;
    // Takes the text from the start of the number's run up to the digit, so the checks cover the
    // number's properties and not those of the title.
    const std::string number_run = numbered.substr(numbered.rfind("<w:r>", number), number - numbered.rfind("<w:r>", number));
    EXPECT_NE(number_run.find(R"(w:ascii="Georgia")"), std::string::npos);
    // The number has a look of its own: not bold although the heading is, in the emphasis colour,
    // and 20 pt, written as 40 half-points.
    EXPECT_NE(number_run.find(R"(<w:b w:val="false"/>)"), std::string::npos);
    EXPECT_NE(number_run.find(R"(<w:color w:val="C00000"/>)"), std::string::npos);
    EXPECT_NE(number_run.find(R"(<w:sz w:val="40"/>)"), std::string::npos);
    // The dot and the blank after the number are dropped and an ideographic space leads the title
    // instead, so "1. 事实与理由" is shown as "1", U+3000, "事实与理由".
    EXPECT_NE(numbered.find(R"(<w:t xml:space="preserve">)" "\u3000" "事实与理由</w:t>"), std::string::npos);
    EXPECT_NE(numbered.find(R"(<w:b w:val="true"/>)"), std::string::npos);

    EXPECT_NE(docx_heading_block(d, heading(3, "细节"), 0)->find(R"(<w:pStyle w:val="正文"/>)"), std::string::npos)
        << "a level the design lacks falls back to 正文";

    // An action heading keeps with the next block when a table follows directly. The same heading
    // with nothing after it has no keepNext.
    IrBlocks action = heading(1, "下一步行动");
    action.push_back(IrBlock{IrTable{}});
    EXPECT_NE(docx_heading_block(d, action, 0)->find("<w:keepNext"), std::string::npos);
    EXPECT_EQ(docx_heading_block(d, heading(1, "下一步行动"), 0)->find("<w:keepNext"), std::string::npos);

    // With a 此致 style in the design some headings are read as closing matter. "附项" becomes the
    // line "附：", and a heading "此致" yields nothing, which tells the caller to write it by another
    // path.
    d.styles["此致"] = StyleSpec{};
    const std::string annex = *docx_heading_block(d, heading(2, "附项"), 0);
    EXPECT_NE(annex.find(">附：</w:t>"), std::string::npos) << annex;
    EXPECT_EQ(annex.find("附项"), std::string::npos);
    EXPECT_FALSE(docx_heading_block(d, heading(2, "此致"), 0));
}

TEST(DesignDocxBlocks, ParagraphRoles) {
    DesignSpec d = small_design();
    // The first caption is followed by a table and the third block is the last one, so the same
    // kind of text can be tested with and without a table behind it.
    IrBlocks blocks;
    blocks.push_back(IrBlock{IrParagraph{text_inline("表 1 收费明细")}});
    blocks.push_back(IrBlock{IrTable{}});
    blocks.push_back(IrBlock{IrParagraph{text_inline("表 2 收费明细")}});
    // A role is returned only if the design has a style for it; the text pattern and the table
    // that follows are not enough. The last argument asks for the 元信息 role under the same
    // condition.
    EXPECT_EQ(docx_paragraph_block_role(d, blocks, 0, false), "正文") << "no 表题 style";
    d.styles["表题"] = StyleSpec{};
    EXPECT_EQ(docx_paragraph_block_role(d, blocks, 0, false), "表题");
    EXPECT_EQ(docx_paragraph_block_role(d, blocks, 2, false), "正文") << "no table follows";
    EXPECT_EQ(docx_paragraph_block_role(d, blocks, 2, true), "正文") << "no 元信息 style";
    d.styles["元信息"] = StyleSpec{};
    EXPECT_EQ(docx_paragraph_block_role(d, blocks, 2, true), "元信息");
}

// Makes one paragraph block for each line, so that the index of a line in the call is also its
// block index in the tests.
IrBlocks paragraphs(std::initializer_list<std::string> lines) {
    IrBlocks blocks;
    for (const std::string& l : lines) blocks.push_back(IrBlock{IrParagraph{text_inline(l)}});
    return blocks;
}

TEST(DesignDocxClosing, ClosingLinesKeepTogetherUnderALegalLayout) {
    DesignSpec d = small_design();
    d.document_type = LegalDocumentType::complaint;
    for (const char* role : {"此致", "受文机关", "落款"}) d.styles[role] = StyleSpec{};
    // The lines run from the facts at index 0 through the salutation, the court, the signatory and
    // the date to the annex at index 5. The closing block starts at 2, after the salutation.
    const IrBlocks blocks = paragraphs({"事实与理由。", "此致", "某某人民法院", "具状人：张三", "2024年1月5日", "附：证据清单"});
    // Checked beforehand because what follows depends on it: if the signatory line were not
    // recognised as a signature, the keep rules below would fail for an unrelated reason.
    ASSERT_EQ(paragraph_role(d, blocks, 3).value_or(""), "落款");

    std::string out;
    // The return value is the index of the first block not written. Starting at 2 it takes the
    // court, the signatory and the date, and stops at the annex.
    EXPECT_EQ(write_docx_closing_block(d, blocks, 2, out), 5u);
    EXPECT_EQ(count_of(out, "<w:p>"), 3u);
    EXPECT_EQ(count_of(out, R"(<w:keepLines w:val="true"/>)"), 3u);
    const std::size_t addressee = out.find(R"(<w:pStyle w:val="受文机关"/>)");
    ASSERT_NE(addressee, std::string::npos) << out;
    // The first keepNext in the output must stand directly behind the addressee's style name,
    // which ties the property to that paragraph without cutting the text apart.
    EXPECT_EQ(out.find(R"(<w:keepNext w:val="true"/>)"), addressee + std::string_view(R"(<w:pStyle w:val="受文机关"/>)").size())
        << "the line before a signature line keeps with it";
    EXPECT_EQ(count_of(out, R"(<w:pStyle w:val="落款"/>)"), 2u);

    // The salutation looks past the court's line and finds a signature line behind it, so it keeps
    // with the next paragraph and the whole closing stays on one page.
    const std::string salutation = write_docx_closing_paragraph(d, "此致", text_inline("此致"), blocks, 1);
    EXPECT_NE(salutation.find(R"(<w:pStyle w:val="此致"/><w:keepNext w:val="true"/><w:keepLines w:val="true"/>)"),
              std::string::npos) << salutation;
    // An ordinary paragraph between the court and the signatory breaks the chain, and the
    // salutation is no longer held to what follows.
    const IrBlocks far = paragraphs({"事实。", "此致", "某某人民法院", "另有一段说明文字，不是落款。", "具状人：张三"});
    EXPECT_EQ(write_docx_closing_paragraph(d, "此致", text_inline("此致"), far, 1).find("keepNext"), std::string::npos);

    // Without a legal type the closing writer gives exactly what docx_paragraph gives, so free
    // designs are not affected by the keep rules.
    d.document_type.reset();
    const std::string plain = write_docx_closing_paragraph(d, "此致", text_inline("此致"), blocks, 1);
    EXPECT_EQ(plain.find("keepLines"), std::string::npos);
    EXPECT_EQ(plain, docx_paragraph(d, "此致", text_inline("此致"), ""));
}

TEST(DesignDocxClosing, DateLineAfterTheSalutationAndSignatureSpacing) {
    DesignSpec d = small_design();
    d.styles["受文机关"] = StyleSpec{};
    // The date follows the salutation directly, with no addressee between them. It must be taken
    // as a signature line, not as the addressee, and the long text after it must be left to the
    // body.
    const IrBlocks blocks = paragraphs({"此致", "2024年1月5日", "不是落款的一段较长说明文字，会留给正文写。"});
    std::string out;
    EXPECT_EQ(write_docx_closing_block(d, blocks, 1, out), 2u);
    EXPECT_NE(out.find(R"(<w:pStyle w:val="落款"/>)"), std::string::npos) << out;

    StyleSpec seal;
    seal.space_before_pt = 12;
    d.styles["签章"] = seal;
    // The first signature line uses the style's 12 pt before, 240 twips; later ones get 120, so
    // that the lines of one party group stay closer together.
    EXPECT_NE(write_docx_signature_line(d, text_inline("甲方："), true).find(R"(w:before="240")"), std::string::npos);
    EXPECT_NE(write_docx_signature_line(d, text_inline("乙方："), false).find(R"(w:before="120")"), std::string::npos);
}

// Makes one item for each text, with a single paragraph in it; tests add further blocks to an item
// to get continuation lines or nested lists.
std::vector<IrBlocks> list_items(std::initializer_list<std::string> texts) {
    std::vector<IrBlocks> items;
    for (const std::string& t : texts) items.push_back(paragraphs({t}));
    return items;
}

TEST(DesignDocxLists, MarkersWithoutALegalLayout) {
    DesignSpec d = small_design();
    StyleSpec list;
    list.size_pt = 10.5;
    d.styles["列表"] = list;
    // Numbering starts at 9 so that it passes from one digit to two. The callback is left empty
    // because these items hold paragraphs alone.
    const std::string out = write_docx_list(d, true, 9, list_items({"甲", "乙", "丙"}), false, 0, {});
    for (const char* marked : {">9. 甲</w:t>", ">10. 乙</w:t>", ">11. 丙</w:t>"})
        EXPECT_EQ(count_of(out, marked), 0u) << "marker and text are separate runs";
    for (const char* marker : {">9. </w:t>", ">10. </w:t>", ">11. </w:t>"}) EXPECT_EQ(count_of(out, marker), 1u) << marker;
    EXPECT_EQ(count_of(out, R"(<w:pStyle w:val="列表"/>)"), 3u);
    // A list in a design without a legal type has neither indents nor tabs; the marker is plain
    // text with a blank after it.
    EXPECT_EQ(out.find("<w:ind"), std::string::npos);
    EXPECT_EQ(out.find("<w:tab"), std::string::npos);

    // Covers items that do not begin with a paragraph: one empty, one starting with a nested list,
    // one holding a table.
    std::vector<IrBlocks> odd(3);
    odd[1] = {IrBlock{IrList{false, 1, list_items({"子项"})}}};
    odd[2] = {IrBlock{IrTable{}}};
    int others = 0;
    // Blocks that are not paragraphs or lists are handed to this callback, and its result is
    // inserted as it is. The counter shows that the table is passed on once and the nested list is
    // not.
    const std::string mixed = write_docx_list(d, true, 1, odd, false, 0, [&](const IrBlock&) {
        ++others;
        return std::string("<w:tbl/>");
    });
    EXPECT_EQ(count_of(mixed, ">1. </w:t>"), 1u) << "an empty item shows its marker";
    EXPECT_EQ(count_of(mixed, ">2. </w:t>"), 0u) << "an item that starts with a list shows none";
    EXPECT_EQ(count_of(mixed, ">3. </w:t>"), 0u);
    // The nested list writes its own bullet, so a number in front of it would leave two markers
    // side by side.
    EXPECT_EQ(count_of(mixed, "· "), 1u);
    EXPECT_EQ(others, 1);
}

TEST(DesignDocxLists, HangingIndentationUnderALegalLayout) {
    DesignSpec d = small_design();
    d.document_type = LegalDocumentType::complaint;
    StyleSpec list;
    list.size_pt = 10.5;
    list.first_line_chars = 2;
    d.styles["列表"] = list;
    std::vector<IrBlocks> items = list_items({"甲", "乙", "丙"});
    // Gives the first item a second paragraph, which has to line up with the item's text without
    // repeating the number.
    items[0].push_back(IrBlock{IrParagraph{text_inline("续行")}});
    const std::string out = write_docx_list(d, true, 9, items, false, 0, {});
    // A character is 210 twips at 10.5 pt. The first-line indent of 2 characters (420) plus a hang
    // of 3 (630) gives left 1050. All the items share that hang, so their texts align although
    // "9." is shorter than "11.".
    EXPECT_EQ(count_of(out, R"(<w:ind w:left="1050" w:hanging="630"/>)"), 3u) << out;
    // Four tab definitions belong to three items and one continuation, but there are just three
    // tab characters, because the continuation has no marker to separate from its text.
    EXPECT_EQ(count_of(out, R"(<w:tabs><w:tab w:val="left" w:pos="1050"/></w:tabs><w:spacing)"), 4u);
    EXPECT_NE(out.find(R"(<w:t xml:space="preserve">9.</w:t></w:r><w:r>)"), std::string::npos);
    EXPECT_EQ(count_of(out, "<w:tab/>"), 3u);
    const std::size_t cont = out.find(R"(<w:pStyle w:val="列表续行"/>)");
    ASSERT_NE(cont, std::string::npos);
    // The continuation uses the same left edge with a hang of 0, which places it under the text of
    // the item rather than under the number.
    EXPECT_NE(out.find(R"(<w:ind w:left="1050" w:hanging="0"/>)", cont), std::string::npos);
    // The style's first-line indent has been worked into the left edge; writing it as well would
    // conflict with the hanging indent, since a paragraph can have just one of the two.
    EXPECT_EQ(out.find("firstLine"), std::string::npos);

    // At 12 pt a character is 240 twips. A bullet hangs by 2 characters, so left is 480 + 480 =
    // 960.
    list.size_pt = 12;
    d.styles["列表"] = list;
    const std::string bullets = write_docx_list(d, false, 1, list_items({"甲"}), false, 0, {});
    EXPECT_NE(bullets.find(R"(<w:ind w:left="960" w:hanging="480"/>)"), std::string::npos);
    EXPECT_NE(bullets.find(">·</w:t>"), std::string::npos);

    list.size_pt = 10.5;
    d.styles["列表"] = list;
    std::vector<IrBlocks> nested = list_items({"父"});
    nested[0].push_back(IrBlock{IrList{false, 1, list_items({"子"})}});
    const std::string tree = write_docx_list(d, false, 1, nested, false, 0, {});
    EXPECT_NE(tree.find(R"(<w:ind w:left="840" w:hanging="420"/>)"), std::string::npos);
    // The child list is moved in by one more full step: the parent's left edge is 420 + 420 = 840
    // and the child's is 1680, with the same hang of 420.
    EXPECT_NE(tree.find(R"(<w:ind w:left="1680" w:hanging="420"/>)"), std::string::npos) << tree;
}

// ---- Package -------------------------------------------------------------------

std::string png_of(std::uint32_t w, std::uint32_t h) {
    // The lengths are passed explicitly because the literals contain null bytes. Signature, chunk
    // length and chunk name take 16 bytes, the two sizes follow as big-endian 32-bit numbers, and
    // 5 more bytes end the header fields. No checksum or image data is added, so these strings
    // suit code that reads the header alone.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
    png.append("\x08\x06\0\0\0", 5);
    return png;
}

TEST(DesignDocxPackage, PicturesAcceptedOnlyAsSoundPngs) {
    // A side may be from 1 to 20000 pixels. The JPEG row is padded to 34 bytes so that it fails by
    // its signature and not by its length, and the cut at 23 bytes removes the last byte of the
    // height.
    const struct { std::string bytes; bool ok; } cases[] = {
        {png_of(1, 1), true},
        {png_of(20000, 20000), true},
        {png_of(20001, 10), false},
        {png_of(10, 0), false},
        {std::string("\xff\xd8\xff\xe0", 4) + std::string(30, '\0'), false},
        {png_of(10, 10).substr(0, 23), false},
    };
    for (const auto& c : cases) EXPECT_EQ(docx_png_size(c.bytes).has_value(), c.ok);

    IdentityContext identity;
    IrBlocks blocks;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "p" + std::to_string(i);
        // The third picture is given GIF bytes and a further reference has no data at all. Both
        // must be skipped without leaving a gap in the numbering.
        identity.images[name] = i == 3 ? std::string("GIF89a") + std::string(30, '\0') : png_of(i, i);
        blocks.push_back(IrBlock{IrImage{"", name, ""}});
    }
    blocks.push_back(IrBlock{IrImage{"", "missing", ""}});
    const std::vector<DesignDocxImage> images = collect_docx_images(identity, blocks);
    // Of 13 references 11 remain. Numbers count accepted pictures, so p4 is third and gets rId8,
    // and p12 is the eleventh with rId16. Picture ids start at 6 because 4 and 5 belong to the
    // header and footer.
    ASSERT_EQ(images.size(), 11u);
    EXPECT_EQ(images[0].rel_id, "rId6");
    EXPECT_EQ(images[0].file_name, "image1.png");
    EXPECT_EQ(images[2].reference, "p4");
    EXPECT_EQ(images[2].rel_id, "rId8");
    EXPECT_EQ(images[10].rel_id, "rId16");
    EXPECT_EQ(images[10].width, 12u);

    DesignDocxParts parts;
    parts.images = images;
    const std::string rels = docx_document_rels_part(parts);
    // Relationships are in text order of the file names, where "image10" and "image11" come before
    // "image2". The ids still follow the order of the pictures in the document.
    const std::size_t at1 = rels.find("media/image1.png"), at10 = rels.find("media/image10.png"),
                      at11 = rels.find("media/image11.png"), at2 = rels.find("media/image2.png");
    EXPECT_LT(at1, at10);
    EXPECT_LT(at10, at11);
    EXPECT_LT(at11, at2);
    EXPECT_NE(rels.find(R"(<Relationship Id="rId15" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image10.png"/>)"),
              std::string::npos);
    // The PNG default is declared once for all pictures, ahead of the overrides, and is left out
    // when there are none.
    EXPECT_NE(docx_content_types_part(parts).find(R"(<Default Extension="png" ContentType="image/png"/><Override PartName="/word/document.xml")"),
              std::string::npos);
    EXPECT_EQ(docx_content_types_part(DesignDocxParts{}).find("png"), std::string::npos);
}

TEST(DesignDocxPackage, DeclarationsListOnlyThePartsThatExist) {
    DesignDocxParts parts;
    // An empty string still counts as a present part, because the optional is set; what is
    // declared depends on presence and not on content.
    parts.footnotes = "";
    std::string types = docx_content_types_part(parts);
    std::string rels = docx_document_rels_part(parts);
    // The first 285 characters hold the defaults, so no override may begin there.
    EXPECT_EQ(types.substr(0, 285).find("Override"), std::string::npos);
    EXPECT_NE(types.find("/word/footnotes.xml"), std::string::npos);
    EXPECT_NE(rels.find(R"(Id="rIdFootnotes")"), std::string::npos);
    EXPECT_EQ(types.find("header1"), std::string::npos);
    EXPECT_EQ(rels.find("footer1"), std::string::npos);

    // Set in a different order from the expected one, to show that the declarations have a fixed
    // order of their own.
    parts.footer2 = "";
    parts.comments = "";
    parts.header1 = "";
    types = docx_content_types_part(parts);
    rels = docx_document_rels_part(parts);
    EXPECT_TRUE(types.ends_with(
        R"(<Override PartName="/word/footer2.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>)"
        R"(<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/></Types>)"))
        << types;
    EXPECT_TRUE(rels.ends_with(
        R"(<Relationship Id="rIdTocFooter" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" Target="footer2.xml"/>)"
        R"(<Relationship Id="rIdComments" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments" Target="comments.xml"/></Relationships>)"))
        << rels;
    // The page header's entry comes before the contents footer, whose id is a name rather than a
    // number, so it cannot collide with the numbered picture ids.
    EXPECT_LT(rels.find(R"(Id="rId4")"), rels.find(R"(Id="rIdTocFooter")"));
}

// Assembles a minimal set of parts around one paragraph. The frame is dereferenced without a
// check, so the design must have a footer kind that docx_frame_parts accepts, or be without a
// footer.
DesignDocxParts parts_of(const DesignSpec& d, const IdentityContext& identity, std::string_view body_text) {
    IrBlocks blocks;
    DesignDocxParts parts;
    auto frame = docx_frame_parts(d, identity, blocks);
    parts.header1 = frame->header1;
    parts.footer1 = frame->footer1;
    parts.styles = docx_styles_part(d);
    parts.settings = docx_settings_part(false, false);
    // The two flags are taken from the parts just built, so the section refers to a header or
    // footer exactly when that part exists; a reference without its part would leave a dangling
    // relationship.
    parts.document = docx_document_part(d, "", docx_text_paragraph(d, "正文", body_text), parts.header1.has_value(),
                                        parts.footer1.has_value());
    return parts;
}

TEST(DesignDocxPackage, ZipIsCheckedAndCommentsMustAgree) {
    DesignSpec d = small_design();
    d.footer.enabled = true;
    d.footer.kind = "page_of_total_cn";
    const IdentityContext identity;
    auto bytes = zip_design_docx(parts_of(d, identity, "正文"));
    ASSERT_TRUE(bytes) << bytes.error();
    // The second argument says whether comments are expected. The same package passes without them
    // and fails when they are required.
    EXPECT_TRUE(verify_design_docx_package(*bytes, false));
    EXPECT_EQ(verify_design_docx_package(*bytes, true).error(), "docx 批注部件、关系与正文引用不一致");
    // Equal bytes for equal input mean that nothing time-dependent, such as a file date, gets into
    // the archive.
    auto again = zip_design_docx(parts_of(d, identity, "正文"));
    EXPECT_EQ(*again, *bytes) << "the same parts give the same bytes";
    auto footer = read_docx_part(*bytes, "word/footer1.xml");
    ASSERT_TRUE(footer);
    EXPECT_NE(footer->find("第 "), std::string::npos);

    // A comments part that the body does not refer to makes zipping fail, so an inconsistent
    // package is not returned to the caller.
    DesignDocxParts orphan = parts_of(d, identity, "正文");
    orphan.comments = R"(<?xml version="1.0"?><w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>)";
    EXPECT_EQ(zip_design_docx(std::move(orphan)).error(), "docx 批注部件、关系与正文引用不一致");
    EXPECT_TRUE(verify_design_docx_package("not a zip", false).error().starts_with("docx ZIP 无效:"));

    // The parts the check reads again must be there.
    const auto without = [&](std::string_view left_out) {
        auto package = docx_package::open_docx_package(*bytes);
        EXPECT_TRUE(package) << package.error();
        core::MemoryZipWriter zip;
        EXPECT_TRUE(zip.open());
        for (docx_package::DocxPart& p : package->parts)
            if (p.name != left_out) EXPECT_TRUE(zip.add(p.name, std::move(p.bytes)));
        auto out = zip.finish();
        EXPECT_TRUE(out);
        return out ? *out : std::string();
    };
    // Each missing part has its own message, and the first check that fails is the one reported.
    for (const auto& [left_out, error] : std::vector<std::pair<std::string, std::string>>{
             {"word/document.xml", "docx 缺少 word/document.xml"},
             {"[Content_Types].xml", "docx 缺少 [Content_Types].xml"},
             {"word/_rels/document.xml.rels", "docx 缺少 document.xml.rels"}}) {
        const auto checked = verify_design_docx_package(without(left_out), false);
        ASSERT_FALSE(checked) << left_out;
        EXPECT_EQ(checked.error(), error);
    }
}

// LibreOffice, an independent reader, opens a written package and finds the
// body, the running header and the footer with its fields.
TEST(DesignDocxLibreOffice, PackageOpensWithHeaderAndFooter) {
    // Asking for the version is a cheap way to find out whether the program can be started at all.
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    auto design = parse_design_family(builtin_design_family_json("T1"));
    ASSERT_TRUE(design) << design.error();
    IdentityContext identity;
    // Sample mode makes the footer note and the placeholder case details appear, which gives the
    // converted file texts to search for.
    identity.sample = true;
    auto bytes = zip_design_docx(parts_of(*design, identity, "原告与被告签订合同 & 付款"));
    ASSERT_TRUE(bytes) << bytes.error();
    qm::testing::TempDir dir;
    const auto file = dir / "designed.docx";
    ASSERT_TRUE(write_file_atomically(file, *bytes, "docx"));
    // The text format shows that the body survived, with the ampersand properly unescaped. The
    // flat XML format keeps headers, footers and fields, which plain text does not distinguish.
    for (const std::string format : {"txt:Text (encoded):UTF8", "fodt"}) {
        // A profile inside the temporary directory keeps the conversion apart from a running
        // LibreOffice, which would otherwise take over the request or lock the profile.
        auto converted = core::run_process(core::ProcessSpec{
            .program = "soffice",
            .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", format,
                     "--outdir", dir.path().string(), file.string()}});
        ASSERT_TRUE(converted && converted->success()) << (converted ? converted->stderr_data : converted.error().text());
    }
    // A file that cannot be opened reads as an empty string, so a conversion that wrote no output
    // shows up as a failed search below.
    const auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(slurp(dir / "designed.txt").find("原告与被告签订合同 & 付款"), std::string::npos);
    const std::string flat = slurp(dir / "designed.fodt");
    EXPECT_NE(flat.find("<style:header>"), std::string::npos);
    EXPECT_NE(flat.find("（2026）××0000民初0000号-提交人：原告"), std::string::npos);
    EXPECT_NE(flat.find("示例文本 · 内容虚构"), std::string::npos);
    EXPECT_NE(flat.find("第 "), std::string::npos);
    // These elements prove that the page number and page count were read as live fields and not as
    // the cached digits.
    EXPECT_NE(flat.find("<text:page-number"), std::string::npos);
    EXPECT_NE(flat.find("<text:page-count"), std::string::npos);
}

// The pre-filled contents open in LibreOffice: their own section numbered
// in lower-case roman, entries linked to the headings' bookmarks.
TEST(DesignDocxLibreOffice, PrefilledContentsSection) {
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    DesignSpec d = small_design();
    d.document_layout = DocumentLayout{.structure = LayoutStructure::cover_toc};
    d.footer.enabled = true;
    d.footer.kind = "page_of_total_cn";
    StyleSpec h1;
    h1.outline_level = 0;
    h1.size_pt = 18;
    d.styles["标题 1"] = h1;
    const IrBlocks blocks = headings(2);
    auto entries = docx_contents_entries(d, blocks);
    ASSERT_TRUE(entries) << entries.error();
    // Passing real entries selects the pre-filled contents with their own section; the same
    // function without entries writes the placeholder field.
    std::string main_text = docx_front_matter(d, IdentityContext{}, blocks, *entries);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        std::string out;
        // A block that is not a heading is written as a paragraph. std::get throws for any other
        // kind, which is fine here because headings() makes headings and paragraphs alone.
        if (auto heading = docx_heading_block(d, blocks, i)) out = *heading;
        else out = docx_paragraph(d, docx_paragraph_block_role(d, blocks, i, false),
                                  std::get<IrParagraph>(blocks[i].value).inlines, "");
        // The bookmark is added to the finished paragraph with the same block index the entry
        // carries, so that link and target get the same name.
        for (const TocEntry& e : *entries)
            if (e.block_index == i) docx_bookmark_first_paragraph(out, i);
        main_text += out;
    }
    auto frame = docx_frame_parts(d, IdentityContext{}, blocks);
    ASSERT_TRUE(frame);
    DesignDocxParts parts;
    parts.footer1 = frame->footer1;
    // The contents section refers to this footer by its fixed id, so the part has to be present
    // even though the body has a footer of its own.
    parts.footer2 = docx_toc_footer_part(d, "i");
    parts.styles = docx_styles_part(d);
    parts.settings = docx_settings_part(true, false);
    parts.document = docx_document_part(d, "", main_text, false, parts.footer1.has_value());
    auto bytes = zip_design_docx(std::move(parts));
    ASSERT_TRUE(bytes) << bytes.error();

    qm::testing::TempDir dir;
    const auto file = dir / "contents.docx";
    ASSERT_TRUE(write_file_atomically(file, *bytes, "docx"));
    auto converted = core::run_process(core::ProcessSpec{
        .program = "soffice",
        .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", "fodt",
                 "--outdir", dir.path().string(), file.string()}});
    ASSERT_TRUE(converted && converted->success()) << (converted ? converted->stderr_data : converted.error().text());
    std::ifstream in(dir / "contents.fodt", std::ios::binary);
    const std::string flat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(flat.find("目\u3000录"), std::string::npos);
    EXPECT_NE(flat.find(R"(text:name="QMHeading1")"), std::string::npos);
    // Two chapters put the headings at blocks 0 and 2, which gives bookmarks 1 and 3 and none with
    // the number 2.
    EXPECT_NE(flat.find(R"(text:name="QMHeading3")"), std::string::npos);
    EXPECT_NE(flat.find("#QMHeading3"), std::string::npos) << "the second entry links to block 2";
    // The roman number format comes from the contents section, while the footer wording checked
    // next belongs to the body, so both sections survived the conversion.
    EXPECT_NE(flat.find(R"(style:num-format="i")"), std::string::npos);
    EXPECT_NE(flat.find("第 "), std::string::npos);
}

}  // namespace
}  // namespace qm::exports
