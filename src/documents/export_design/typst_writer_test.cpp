/*
 * Checks the designer's Typst output in two ways: by searching the generated source for exact
 * pieces, and by compiling it with the real engine and reading the PDF back with command line
 * tools. For the first, `Writer` holds a design and an identity that a test changes freely, and
 * builds a new context on each call. For the second, `DesignedPdf` gives every test a directory of
 * its own and the tests save, extract text and compare. The PDF tests depend on the poppler tools
 * and on the fonts of the machine. Most source checks compare literal text, so a change of spacing
 * or argument order in the writer shows up here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/core/process.h"
#include "documents/export_design/design_family.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/pdf_words_test_support.h"
#include "documents/export_pdf/typst_compile.h"
#include "foundation/settings/export_identity_logo_test_support.h"

namespace qm::export_design {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// A PNG header is all the writer reads of a picture.
std::string png_header(uint32_t w, uint32_t h) {
    // The lengths are given explicitly because the literals contain zero bytes, at which a plain C
    // string would stop.
    std::string b("\x89PNG\r\n\x1a\n", 8);
    b += std::string("\0\0\0\x0dIHDR", 8);
    // Width and height are written most significant byte first, as PNG stores them. They land at
    // offsets 16 to 23, so a reader needs at least 24 bytes to see both.
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
    b += std::string("\x08\x06\0\0\0", 5);
    return b;
}

// Must stay an aggregate, since a later test fills it with designated initialisers. Fonts and
// pictures are worked out anew on each call, so a change to `design` or `identity` between two
// calls takes effect in the second one.
struct Writer {
    DesignSpec design;
    IdentityContext identity;
    std::string blocks(std::string_view md, bool title_elsewhere = false) {
        return ir(read_markdown_blocks(md), title_elsewhere);
    }
    // Takes blocks built by hand, for cases that are easier to state as a tree than as Markdown.
    // The context refers to the members of this object and lives only for the call.
    std::string ir(const IrBlocks& b, bool title_elsewhere = false) {
        TypstWriterContext c{design, identity, typst_font_stacks(design), collect_typst_images(identity, b)};
        return write_typst_blocks(c, b, title_elsewhere);
    }
    // Unlike `blocks`, this writes the whole source with page setup, header and footer, and so can
    // fail, for instance on a footer kind that is not supported.
    std::expected<std::string, std::string> document(std::string_view md) {
        const IrBlocks b = read_markdown_blocks(md);
        TypstWriterContext c{design, identity, typst_font_stacks(design), collect_typst_images(identity, b)};
        return write_typst_document(c, b);
    }
    // Hands the style over directly instead of by name, so a test need not register it in the
    // design. No pictures are collected, as a paragraph places none.
    std::string paragraph(const StyleSpec& style, const IrInlines& inlines, bool inline_only = false) {
        TypstWriterContext c{design, identity, typst_font_stacks(design), {}};
        return typst_paragraph_markup(c, inlines, style, inline_only);
    }
};

IrInlines text(std::string t) { return {IrInline{IrText{std::move(t)}}}; }

TEST(TypstValues, NumbersColoursAndStrings) {
    EXPECT_EQ(typst_number(10.5), "10.5");
    EXPECT_EQ(typst_number(12.0), "12");
    EXPECT_EQ(typst_number(0.35), "0.35");
    // The difference is not exactly 6.575 in binary. The shortest text that reads back to the same
    // double has these sixteen digits, and the same number appears as a bottom edge in the line
    // box test.
    EXPECT_EQ(typst_number(20.5 - 13.925), "6.574999999999999");
    EXPECT_EQ(typst_number(1e-7), "0.0000001");

    DesignSpec d;
    // The roles check that a looked-up value goes through the same hash clean-up as a literal one:
    // "odd" holds two hashes and comes out with one. The text after the hash is copied without
    // being parsed, as "bad" shows.
    d.colors = {{"accent", "#1F3A5F"}, {"odd", "##ABCDEF"}, {"bad", "not a colour"}};
    const struct { std::string_view value, want; } colours[] = {
        {"#112233", "rgb(\"#112233\")"},   {"##445566", "rgb(\"#445566\")"}, {"accent", "rgb(\"#1F3A5F\")"},
        {"odd", "rgb(\"#ABCDEF\")"},       {"missing", "rgb(\"#000000\")"},  {"", "rgb(\"#000000\")"},
        {"#", "rgb(\"#000000\")"},         {"bad", "rgb(\"#not a colour\")"},
    };
    for (const auto& c : colours) EXPECT_EQ(typst_color(d, c.value), c.want) << c.value;

    // The bell character vanishes, while the tab, the quote and the backslash survive in escaped
    // form.
    EXPECT_EQ(quote_typst_string("标\t题\"甲\a乙\\"), "\"标\\t题\\\"甲乙\\\\\"");
    // The literal is split because a hex escape takes in all hex digits that follow, and the "b"
    // would become part of it.
    EXPECT_EQ(quote_typst_string("a\xC2\x85" "b"), "\"ab\"");  // C1 controls dropped from titles
    // Characters with a meaning in Typst markup pass unchanged inside the string; only the control
    // character is dropped, and the line feed is written as an escape.
    EXPECT_EQ(typst_markup_string("#[*甲方//乙方*] = 合计\x01\n"), "#\"#[*甲方//乙方*] = 合计\\n\"");
    EXPECT_EQ(typst_markup_string("\xEF\xBF\xBF" "x"), "#\"x\"");
    EXPECT_EQ(design_font_tuple({"SimSun"}), "(\"SimSun\")");
    EXPECT_EQ(design_font_tuple({"A", "B C"}), "(\"A\", \"B C\")");
    // Justified text is not an alignment of its own here: the paragraph's `justify` setting
    // carries it, and the alignment stays left.
    EXPECT_EQ(typst_align("both"), "left");
    EXPECT_EQ(typst_align("center"), "center");
    EXPECT_EQ(typst_align("right"), "right");
    EXPECT_EQ(typst_vspace(0), "");
    EXPECT_EQ(typst_vspace(-3), "");
    EXPECT_EQ(typst_vspace(6.5), "#v(6.5pt, weak: true)\n");
}

TEST(TypstValues, LineBoxAndGeometry) {
    DesignSpec d;
    StyleSpec plain;
    plain.size_pt = 10.5;
    StyleSpec exact16;
    exact16.size_pt = 10;
    exact16.line = {"exact", 16, 0};
    StyleSpec exact20;
    exact20.size_pt = 10.5;
    exact20.line = {"exact", 20.5, 0};
    StyleSpec multiple;
    multiple.size_pt = 10;
    multiple.line = {"multiple", 0, 1.5};
    // Expected values follow from size × 0.35 plus half the line. Without a line setting the line
    // is 1.2 × 10.5 = 12.6, so the top is 3.675 + 6.3 = 9.975 and the bottom 2.625. The multiple
    // case has a line of 1.15 × 10 × 1.5 = 17.25; it is written as a formula so that it rounds the
    // same way as the code, since the comparison is exact.
    const struct { const StyleSpec* style; double size, top, bottom; } cases[] = {
        {&plain, 10.5, 9.975, 2.625},
        {&exact16, 10, 11.5, 4.5},
        {&exact20, 10.5, 13.925, 6.574999999999999},
        {&multiple, 10, 3.5 + 0.5 * 17.25, 17.25 - (3.5 + 0.5 * 17.25)},
    };
    for (const auto& c : cases) {
        const TypstLineBox box = typst_line_box(d, *c.style);
        EXPECT_EQ(box.size, c.size);
        EXPECT_EQ(box.top_edge, c.top);
        EXPECT_EQ(box.bottom_edge, c.bottom);
    }
    // A style without a size takes the body's.
    d.styles["正文"].size_pt = 12;
    EXPECT_EQ(typst_line_box(d, StyleSpec{}).size, 12);

    StyleSpec indented;
    indented.size_pt = 10;
    indented.first_line_chars = 2;
    indented.first_line_pt = 3;
    indented.hanging_chars = 1;
    indented.align = "justify";
    const auto g = typst_paragraph_geometry(d, indented, false);
    // Two characters at the style's own size 10 plus 3pt make 23. The body size of 12 set above
    // plays no part, because it only fills in for a style without a size.
    EXPECT_EQ(g.first_line_indent, 23);
    EXPECT_EQ(g.hanging_indent, 10);
    EXPECT_TRUE(g.justify);
    // Only the two indents are dropped when no indent is wanted.
    const auto none = typst_paragraph_geometry(d, indented, true);
    EXPECT_EQ(none.first_line_indent, 0);
    EXPECT_EQ(none.hanging_indent, 0);
}

TEST(TypstFonts, FamilyListsAndStacks) {
    // Covers a comma inside quotes, which does not split the name, generic families in either
    // letter case, a repeated name and an entry of nothing but spaces.
    EXPECT_EQ(parse_font_family_list("\"Songti SC\", 'Noto Serif, CJK', serif, SimSun, SimSun,  ,Sans-Serif"),
              (std::vector<std::string>{"Songti SC", "Noto Serif, CJK", "SimSun"}));
    // The fields are the East Asian name, the ASCII name and the family list. The result puts the
    // list between the two names, trims the blanks around the first and doesn't repeat it when the
    // list names it again.
    FontSpec spec{" 方正仿宋 ", "Times New Roman", "\"方正仿宋\", FangSong, serif"};
    EXPECT_EQ(font_spec_families(spec), (std::vector<std::string>{"方正仿宋", "FangSong", "Times New Roman"}));

    Writer w;
    w.design.fonts["body"] = FontSpec{"KaiTi", "", ""};
    w.design.fonts["empty"] = FontSpec{};
    const auto stacks = typst_font_stacks(w.design);
    // A font role without any name still gets a usable stack, so the entry is never an empty list
    // here.
    EXPECT_EQ(stacks.at("empty"), (std::vector<std::string>{"SimSun", "Songti SC", "STSong"}));
    TypstWriterContext c{w.design, w.identity, stacks, {}};
    StyleSpec s;
    s.font = "empty";
    EXPECT_EQ(typst_style_fonts(c, s), "(\"SimSun\", \"Songti SC\", \"STSong\")");
    s.font = "unknown";  // falls to the body role
    EXPECT_EQ(typst_style_fonts(c, s), "(\"KaiTi\")");
    // With no stacks at all even the body role is missing, and the writer's own fixed pair is
    // used.
    TypstWriterContext bare{w.design, w.identity, {}, {}};
    EXPECT_EQ(typst_style_fonts(bare, s), "(\"Songti SC\", \"SimSun\")");

    // The machine's Chinese faces close every stack, each kind its own.
    w.design.fonts["h1"] = FontSpec{"SimHei", "Georgia", "\"Georgia\", \"SimHei\", sans-serif"};
    w.design.fonts["mono"] = FontSpec{"", "Consolas", ""};
    w.design.fonts["sans"] = FontSpec{"", "", "Noto Sans CJK SC"};
    // The first list closes serif stacks, the second sans ones. "h1" counts as sans through
    // SimHei, while "mono", with no Chinese face to judge by, takes the serif fallback. "sans"
    // already names the fallback family and doesn't get it twice.
    const auto fallen = typst_font_stacks(w.design, FontFallback{{"Noto Serif CJK SC"}, {"Noto Sans CJK SC"}});
    EXPECT_EQ(fallen.at("body"), (std::vector<std::string>{"KaiTi", "Noto Serif CJK SC"}));
    EXPECT_EQ(fallen.at("empty"), (std::vector<std::string>{"SimSun", "Songti SC", "STSong", "Noto Serif CJK SC"}));
    EXPECT_EQ(fallen.at("h1"), (std::vector<std::string>{"SimHei", "Georgia", "Noto Sans CJK SC"}));
    EXPECT_EQ(fallen.at("mono"), (std::vector<std::string>{"Consolas", "Noto Serif CJK SC"}));
    EXPECT_EQ(fallen.at("sans"), (std::vector<std::string>{"Noto Sans CJK SC"}));
}

// With an empty design every value comes from defaults: 10.5pt text in black with edges 9.975 and
// 2.625. Rules for headings and contents entries are tied to styles, so none may appear.
TEST(TypstFrame, DesignWithoutStylesWritesTheFixedFrame) {
    Writer w;
    auto src = w.document("正文一段");
    ASSERT_TRUE(src) << src.error();
    EXPECT_TRUE(has(*src, "#set document(title: \"\")\n"));
    EXPECT_TRUE(has(*src,
                    "#set text(font: (\"Songti SC\", \"SimSun\"), size: 10.5pt, fill: rgb(\"#000000\"), lang: \"zh\", "
                    "region: \"CN\", hyphenate: false, top-edge: 9.975pt, bottom-edge: -2.625pt)\n"))
        << *src;
    EXPECT_TRUE(has(*src, "#set par(justify: false, leading: 0pt, spacing: 0pt, first-line-indent: 0pt)\n"));
    EXPECT_TRUE(has(*src,
                    "#set heading(numbering: none)\n#show heading: it => {\n  set text(size: 1em)\n"
                    "  block(sticky: true, above: 0pt, below: 0pt, it.body)\n}\n#set table(inset: 0pt)\n"));
    EXPECT_FALSE(has(*src, "outline.entry"));
    EXPECT_FALSE(has(*src, "heading.where"));
    EXPECT_TRUE(has(*src, "  header: none,\n  footer: none,\n)\n"));
    EXPECT_TRUE(has(*src, "#\"正文一段\""));
}

TEST(TypstFrame, HeadingRulesContentsAndPage) {
    Writer w;
    w.design.id = "t2";
    w.design.document_layout = DocumentLayout{std::nullopt, LayoutStructure::cover_toc, std::nullopt};
    w.design.colors = {{"emphasis", "#AA0000"}, {"text", "#111111"}};
    w.design.fonts["h1_num"] = FontSpec{"", "Georgia", ""};
    w.design.styles["标题 1"] = StyleSpec{.size_pt = 16, .bold = true, .align = "center"};
    w.design.styles["标题 3"] = StyleSpec{.size_pt = 12, .char_spacing_pt = -0.5};
    w.design.styles["目录二级"] = StyleSpec{.size_pt = 10, .left_chars = 2, .left_indent_pt = 1, .space_before_pt = -2};
    // The order is page width and height, then top, bottom, left and right margins, then header
    // and footer distances. The ascent is the top margin less the header distance, 30 − 15 = 15mm,
    // and the descent is 25 − 10 = 15mm.
    w.design.page = PageSpec{210, 297, 30, 25, 28, 26, 15, 10};
    auto src = w.document("## 一章\n\n正文");
    ASSERT_TRUE(src) << src.error();
    // The heading's edges come from the usual line box: size 16 has a 19.2pt line, so the top is
    // 5.6 + 9.6 = 15.2 and the bottom 4. The separate number font shows up as a rule on the digits
    // inside the heading, with its own size, colour and weight.
    EXPECT_TRUE(has(*src, "#show heading.where(level: 1): it => {\n  set text(font: (\"Songti SC\", \"SimSun\"), "
                          "size: 16pt, fill: rgb(\"#111111\"), weight: \"bold\", top-edge: 15.2pt, bottom-edge: -4pt)\n"
                          "  block(sticky: true, above: 0pt, below: 0pt, {\n    show regex(\"[0-9]+\"): set text("
                          "font: (\"Georgia\"), size: 20pt, fill: rgb(\"#AA0000\"), weight: \"regular\")\n"
                          "    par(leading: 0pt, justify: false, first-line-indent: (amount: 0pt, all: true), "
                          "hanging-indent: 0pt)[#it.body]\n  })\n}\n"))
        << *src;
    // The design has no 标题 2 style, so level 2 gets no rule although levels 1 and 3 do.
    EXPECT_FALSE(has(*src, "heading.where(level: 2): it"));
    EXPECT_TRUE(has(*src, "heading.where(level: 3): it => {\n  set text(font: (\"Songti SC\", \"SimSun\"), size: 12pt, "
                          "fill: rgb(\"#111111\"), weight: \"regular\", top-edge: 11.399999999999999pt, bottom-edge: -3pt, "
                          "tracking: -0.5pt)\n"));
    // The contents style asks for −2pt before, which is written as 0pt.
    EXPECT_TRUE(has(*src, "#show outline.entry.where(level: 2): set block(above: 0pt, below: 0pt)\n"));
    EXPECT_TRUE(has(*src, "#set page(\n  paper: \"a4\",\n  margin: (top: 30mm, bottom: 25mm, left: 28mm, right: 26mm),\n"
                          "  header-ascent: 15mm,\n  footer-descent: 15mm,\n"));
    EXPECT_TRUE(has(*src, "#\"目\u3000录\""));
    // The step per level is the contents style's left indent, 2 characters × 10pt + 1pt = 21pt.
    EXPECT_TRUE(has(*src, "#outline(title: none, depth: 2, indent: n => n * 21pt)\n#pagebreak()\n"));
    // Only the design id changes here. What follows the contents changes with it, from a page
    // break to a 12pt gap.
    w.design.id = "T5";
    EXPECT_TRUE(has(*w.document("## 一章"), "#outline(title: none, depth: 2, indent: n => n * 21pt)\n#v(12pt)\n"));
}

TEST(TypstFrame, RunningHeaderAndFooter) {
    Writer w;
    w.design.header.enabled = true;
    w.design.header.right = "机密";
    w.design.footer.enabled = true;
    // The left side of the running header is the document title taken from the identity; the
    // Markdown itself has no title.
    w.identity.title = "房屋租赁合同纠纷代理意见";
    auto src = w.document("正文");
    ASSERT_TRUE(src) << src.error();
    EXPECT_TRUE(has(*src, "  header: {\n  set text(font: (\"Songti SC\", \"SimSun\"), size: 9pt, fill: rgb(\"#000000\"))\n"
                          "  set par(leading: 0.8em, first-line-indent: 0pt, hanging-indent: 0pt, justify: false)\n"
                          "  block(width: 100%, below: 2pt)[\n    #grid(columns: (1fr, auto), align: (left, right), "
                          "[#\"房屋租赁合同纠纷代理意见\"], [#\"机密\"])\n  ]\n},\n"))
        << *src;
    // An empty kind is the dashed page number.
    EXPECT_TRUE(has(*src, "[#context {\n  let n = counter(page).get().first()\n  [— #n —]\n}],\n    [],\n  )\n},\n"));

    // The running heading appears only when a top-level chapter heading exists.
    w.design.header.right_styleref = "标题 1";
    // `###` is not a chapter heading, so there is nothing to query and the fixed right text stays.
    EXPECT_TRUE(has(*w.document("### 小节\n\n正文"), "[#\"机密\"])"));
    EXPECT_TRUE(has(*w.document("## 一章\n\n正文"), "query(selector(heading.where(level: 1)).before(here()))"));

    // Enabled without a left text, or disabled with one: no header.
    w.identity.title.reset();
    // Needs the title reset as well as the header enabled: the header is written only when both
    // the switch and a left text are there. The next check turns this around.
    EXPECT_TRUE(has(*w.document("正文"), "  header: none,\n"));
    w.identity.title = "标题";
    w.design.header.enabled = false;
    EXPECT_TRUE(has(*w.document("正文"), "  header: none,\n"));

    // Every text contains the empty string, so a row with an empty `right` makes no claim about
    // the right side. The last row reaches into the page number's own text call to see the 7pt
    // size set below.
    const struct { std::string kind; std::string_view centre, right; } kinds[] = {
        {"dash_page", "[— #n —]", ""},
        {"center_page", "  [#n]\n}", ""},
        {"page_of_total_cn", "[第 #n 页 共 #t 页]", ""},
        {"left_firm_right_slash", "#\"备忘录\"", "[#n / #t]"},
        {"left_secret_right_page", "#\"备忘录\"", "#text(font: (\"Songti SC\", \"SimSun\"), size: 7pt, fill: rgb(\"#000000\"))[#context"},
    };
    w.identity.identity_present = true;
    w.design.footer.page_size_pt = 7;
    for (const auto& k : kinds) {
        w.design.footer.kind = k.kind;
        auto s = w.document("正文");
        ASSERT_TRUE(s) << k.kind;
        EXPECT_TRUE(has(*s, k.centre)) << k.kind << *s;
        EXPECT_TRUE(has(*s, k.right)) << k.kind;
    }
    w.design.footer.kind = "roman_page";
    // An unknown kind has to come back as an error naming it, not as a missing footer. Once the
    // footer is disabled the same kind no longer matters.
    EXPECT_EQ(w.document("正文").error(), "页脚 kind `roman_page` 尚未实现");
    w.design.footer.enabled = false;
    EXPECT_TRUE(has(*w.document("正文"), "  footer: none,\n"));

    w.design.footer.enabled = true;
    w.design.footer.kind = "";
    // A sample document carries a notice that its content is fictitious, also when the footer kind
    // is empty.
    w.identity.sample = true;
    EXPECT_TRUE(has(*w.document("正文"), "[#text(size: 8pt, fill: rgb(\"#000000\"))[#\"示例文本 · 内容虚构\"]]"));
}

TEST(TypstImages, OnlyWellFormedPicturesAreCollectedInOrder) {
    IdentityContext id;
    // The pictures probe the limits one by one: 20001 pixels wide is refused while 20000 × 20000
    // passes, 23 bytes miss the last byte of the height, and one file lacks the PNG signature.
    id.images = {{"wide.png", png_header(20001, 10)}, {"big.png", png_header(20000, 20000)},
                 {"short.png", png_header(1, 1).substr(0, 23)}, {"jpeg.png", "\xFF\xD8\xFF" + std::string(30, 'x')},
                 {"small.png", png_header(3, 4)}};
    // The Markdown also names a picture the identity doesn't hold and repeats the first one. The
    // result must be in order of first use with no repeats, because a picture's position in the
    // list becomes its file number.
    const IrBlocks blocks = read_markdown_blocks(
        "![](small.png)\n\n![](wide.png)\n\n![](big.png)\n\n![](short.png)\n\n![](jpeg.png)\n\n![](none.png)\n\n"
        "![](small.png)\n");
    const auto images = collect_typst_images(id, blocks);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].source, "small.png");
    EXPECT_EQ(images[0].width_px, 3u);
    EXPECT_EQ(images[0].height_px, 4u);
    EXPECT_EQ(images[1].source, "big.png");
}

TEST(TypstParagraphs, StyleSettingsAroundTheContent) {
    Writer w;
    const IrInlines body = text("段落");
    StyleSpec outline;
    outline.outline_level = 1;
    // An outline level alone is enough to make the paragraph sticky, and stickiness needs a block.
    // Setting `keep_with_next` to false afterwards overrides the level and the block goes away.
    EXPECT_TRUE(w.paragraph(outline, body).starts_with("#block(width: 100%, above: 0pt, below: 0pt, sticky: true, "
                                                       "fill: none, breakable: true)[\n#par("));
    outline.keep_with_next = false;
    EXPECT_FALSE(has(w.paragraph(outline, body), "#block("));

    StyleSpec shaded;
    shaded.shading = "#EEEEEE";
    // The first-line indent in points becomes the left inset of a shaded paragraph. At zero the
    // inset falls back to 6pt on both sides.
    shaded.first_line_pt = 6;
    EXPECT_TRUE(has(w.paragraph(shaded, body), "sticky: false, fill: rgb(\"#EEEEEE\"), inset: (left: 6pt, y: 4pt), breakable"));
    shaded.first_line_pt = 0;
    EXPECT_TRUE(has(w.paragraph(shaded, body), "fill: rgb(\"#EEEEEE\"), inset: (x: 6pt, y: 4pt), breakable"));

    StyleSpec hanging;
    hanging.hanging_chars = 2;
    hanging.left_chars = 2;
    // `left_chars` is set as well, to show that a hanging indent suppresses the padding it would
    // otherwise produce.
    EXPECT_FALSE(has(w.paragraph(hanging, body), "#pad("));
    StyleSpec padded;
    padded.size_pt = 10;
    padded.left_chars = 2;
    padded.right_indent_pt = 3;
    // Two characters at size 10 make the 20pt on the left; the right side is given in points and
    // used as it is.
    EXPECT_TRUE(has(w.paragraph(padded, body), "#pad(left: 20pt, right: 3pt)[#par("));

    // Both spellings of justified text set `justify` and get no alignment wrapper, whereas centred
    // and right-aligned text is wrapped and not justified. An empty alignment does neither.
    const struct { std::string align; bool wrapped; bool justified; } aligns[] = {
        {"both", false, true}, {"justify", false, true}, {"center", true, false}, {"right", true, false}, {"", false, false}};
    for (const auto& a : aligns) {
        StyleSpec s;
        s.align = a.align;
        const std::string out = w.paragraph(s, body);
        EXPECT_EQ(has(out, "#align("), a.wrapped) << a.align;
        if (a.wrapped) EXPECT_TRUE(out.starts_with("#align(" + a.align + ")[#par(")) << out;
        EXPECT_EQ(has(out, "justify: true"), a.justified) << a.align;
    }

    StyleSpec spaced;
    spaced.space_before_pt = 6;
    spaced.space_after_pt = -1;
    spaced.page_break_before = true;
    // A paragraph without content still writes its settings, so an empty line keeps the height of
    // its style. The order matters too: page break, then weak space, then paragraph. The negative
    // space after writes nothing.
    const std::string empty = w.paragraph(spaced, {});
    EXPECT_TRUE(empty.starts_with("#pagebreak(weak: true)\n#v(6pt, weak: true)\n#par(leading: 0pt"));
    EXPECT_TRUE(has(empty, "pt)[#set text(font: (\"Songti SC\", \"SimSun\"), size: 10.5pt, fill: rgb(\"#000000\"), "
                           "weight: \"regular\", top-edge: 9.975pt, bottom-edge: -2.625pt)\n]\n"))
        << empty;

    // The page break stands before the block: Typst allows none inside one.
    StyleSpec chapter;
    chapter.outline_level = 0;
    chapter.page_break_before = true;
    EXPECT_TRUE(w.paragraph(chapter, body).starts_with("#pagebreak(weak: true)\n#block(width: 100%, above: 0pt"));
    {
        TypstWriterContext boxed{w.design, w.identity, {}, {}};
        // Marks the text as standing inside one box. The block must still be written but without
        // the page break before it.
        boxed.box_depth = 1;
        EXPECT_TRUE(typst_paragraph_markup(boxed, body, chapter, false).starts_with("#block(width: 100%"));
    }

    StyleSpec centred;
    centred.align = "center";
    centred.space_before_pt = 9;
    // In the inline form the 9pt space before is ignored, while the alignment and the text
    // settings stay.
    const std::string cell = w.paragraph(centred, body, true);
    EXPECT_TRUE(cell.starts_with("#align(center)[#set text("));
    EXPECT_TRUE(cell.ends_with("#\"段落\"\n]\n"));
    EXPECT_FALSE(has(cell, "#v("));
}

TEST(TypstParagraphs, InlineMarkup) {
    // The strong run inside the emphasis must come out as one text call with weight and style,
    // beside the plain italic run and not nested in it.
    IrInlines strong_in_emphasis{IrInline{IrEmphasis{{IrInline{IrText{"斜"}}, IrInline{IrStrong{{IrInline{IrText{"粗"}}}}}}}}};
    EXPECT_EQ(typst_inline_markup(strong_in_emphasis, false, false),
              "#text(style: \"italic\")[#\"斜\"]#text(weight: \"bold\", style: \"italic\")[#\"粗\"]");
    IrInlines code_in_strong{IrInline{IrStrong{{IrInline{IrCode{"a*b"}}}}}};
    // Code keeps its own font and does not take the bold of the strong run around it.
    EXPECT_EQ(typst_inline_markup(code_in_strong, false, false),
              "#text(font: (\"DengXian\", \"Menlo\", \"Consolas\"))[#\"a*b\"]");
    // One of each remaining inline kind. The link leaves its label, the marked text its text and
    // the line break a call; the footnote reference and the review anchor leave nothing. The bold
    // flag comes from outside and reaches the link's children.
    IrInlines mixed{IrInline{IrLink{{IrInline{IrText{"链接"}}}, "https://example.com", "题"}},
                    IrInline{IrFootnoteRef{1}}, IrInline{IrLineBreak{}},
                    IrInline{IrMarkedText{"删去", ReviewMark{1, "a", "b"}}}, IrInline{IrReviewAnchor{}}};
    EXPECT_EQ(typst_inline_markup(mixed, true, false),
              "#text(weight: \"bold\")[#\"链接\"]#linebreak()#text(weight: \"bold\")[#\"删去\"]");
}

TEST(TypstBlocks, TitlesPartiesAndTheClosing) {
    Writer w;
    // The blanks around the title must not reach the page. The Markdown has no title block, so
    // this title is written first, ahead of the case number.
    w.identity.title = " 民事起诉状 ";
    // Here and below each style gets a size of its own. The size found next to a text in the
    // output then tells which style it was written with.
    w.design.styles["文书标题"] = StyleSpec{.size_pt = 22};
    w.design.styles["元信息"] = StyleSpec{.size_pt = 9};
    w.design.styles["当事人"] = StyleSpec{.size_pt = 11};
    std::string out = w.blocks("（2026）粤0000民初0000号\n\n原告：张三，男\n\n事实");
    EXPECT_TRUE(out.starts_with("#par(") && has(out.substr(0, 400), "size: 22pt")) << out;
    EXPECT_LT(out.find("#\"民事起诉状\""), out.find("size: 9pt"));
    // The edges identify the size 11 style: a 13.2pt line gives 3.85 + 6.6 = 10.45 above the
    // baseline and 2.75 below.
    EXPECT_TRUE(has(out, "size: 11pt, fill: rgb(\"#000000\"), weight: \"regular\", top-edge: 10.45pt, bottom-edge: "
                         "-2.75pt)\n#\"原告：张三，男\""))
        << out;
    // With the title on the cover a title block writes nothing.
    EXPECT_FALSE(has(w.blocks("# 标题\n\n正文", true), "#\"标题\""));

    w.design.styles["此致"] = StyleSpec{.size_pt = 13};
    w.design.styles["受文机关"] = StyleSpec{.size_pt = 14};
    w.design.styles["落款"] = StyleSpec{.size_pt = 15};
    // A date directly follows 此致, so there is no receiving authority and its 14pt style must not
    // appear. Date and signer both take the 15pt closing style, and 此致 is not written as a heading
    // although the Markdown marks it as one.
    out = w.blocks("## 此致\n\n二〇二六年一月一日\n\n具状人：张三\n\n之后");
    EXPECT_TRUE(has(out, "size: 13pt") && has(out, "#\"此致\"")) << out;
    EXPECT_TRUE(has(out, "size: 15pt, fill: rgb(\"#000000\"), weight: \"regular\", top-edge: 14.25pt, bottom-edge: "
                         "-3.75pt)\n#\"二〇二六年一月一日\""))
        << out;
    EXPECT_TRUE(has(out, "-3.75pt)\n#\"具状人：张三\""));
    EXPECT_FALSE(has(out, "size: 14pt"));
    EXPECT_FALSE(has(out, "#heading("));
    // Here a court follows 此致 and gets the authority's style. At size 14 the line is 16.8pt, so
    // the edges are 4.9 + 8.4 = 13.3 and 3.5.
    out = w.blocks("此致\n\n某某人民法院\n\n之后");
    EXPECT_TRUE(has(out, "size: 14pt, fill: rgb(\"#000000\"), weight: \"regular\", top-edge: 13.3pt, bottom-edge: "
                         "-3.5pt)\n#\"某某人民法院\""))
        << out;
    // A lone 附 heading gets a colon added.
    EXPECT_TRUE(has(w.blocks("## 附"), "#\"附：\""));

    // The closing treatment depends on the style being there: without it 此致 is an ordinary
    // first-level heading.
    w.design.styles.erase("此致");
    EXPECT_TRUE(has(w.blocks("## 此致"), "#heading(level: 1, outlined: true)[#\"此致\"]"));
}

TEST(TypstBlocks, Headings) {
    Writer w;
    w.design.styles["标题 1"] = StyleSpec{.size_pt = 16, .space_before_pt = 12, .page_break_before = true};
    w.design.styles["标题 2"] = StyleSpec{.size_pt = 14};
    // The first `#` is the document title, so `##` becomes level 1, `###` level 2 and `####` level
    // 3. A later `#` is a chapter as well and also gets level 1.
    std::string out = w.blocks("# 文\n\n## 第一章\n\n正文\n\n# 另一\n\n### 小节 **粗**\n\n#### 更小");
    // The page break and the space stand before the `#[` group that holds the heading's set rules,
    // since Typst accepts a page break only outside containers.
    EXPECT_TRUE(has(out, "#pagebreak(weak: true)\n#v(12pt, weak: true)\n#[\n#set text(font: (\"Songti SC\", "
                         "\"SimSun\"), size: 16pt"))
        << out;
    EXPECT_TRUE(has(out, "#heading(level: 1, outlined: true)[#\"第一章\"]\n]\n"));
    EXPECT_TRUE(has(out, "#heading(level: 1, outlined: true)[#\"另一\"]\n]\n"));
    // Emphasis inside a heading is flattened to plain text.
    EXPECT_TRUE(has(out, "#heading(level: 2, outlined: true)[#\"小节 粗\"]\n]\n"));
    EXPECT_TRUE(has(out, "#heading(level: 3, outlined: true)[#\"更小\"]\n]\n"));

    w.design.fonts["h1_num"] = FontSpec{"", "Georgia", ""};
    // With a font for numbers the leading "1." is cut into a digit and a fixed gap, and the dot is
    // dropped.
    EXPECT_TRUE(has(w.blocks("## 1. 案情"), "#heading(level: 1, outlined: true)[#\"1\"#h(0.6em)#\"案情\"]"));

    w.design.heading_by_numbering = true;
    // Both lines are `##` in the Markdown, but now the numbering decides. 二、 gives a level 2
    // heading, and （一） is written as a paragraph and not as a heading.
    out = w.blocks("## （一）违约事实\n\n## 二、诉讼请求");
    EXPECT_FALSE(has(out, "#\"（一）违约事实\"]\n]"));
    EXPECT_TRUE(has(out, "#par(") && has(out, "#\"（一）违约事实\""));
    EXPECT_TRUE(has(out, "#heading(level: 2, outlined: true)[#\"二、诉讼请求\"]"));
    const size_t level2 = out.find("#heading(level: 2");
    // Searches backwards from the heading for the closest 14pt setting and the closest group
    // opening. The setting must come after the opening, which shows it belongs to this heading's
    // own group and not to an earlier one.
    EXPECT_NE(out.rfind("size: 14pt", level2), std::string::npos);
    EXPECT_LT(out.rfind("size: 14pt", level2), level2);
    EXPECT_GT(out.rfind("size: 14pt", level2), out.rfind("#[\n", level2));
}

TEST(TypstBlocks, ListsQuotesAndCallouts) {
    Writer w;
    std::string out = w.blocks("- 第一段\n\n  第二段\n- \n\n1. 甲\n2. 乙\n");
    // The second paragraph of an item is joined with `#parbreak()`, and an item without content is
    // still written as empty brackets, so the number of items is kept.
    EXPECT_TRUE(has(out, "#list(\n  [#\"第一段\"#parbreak()#\"第二段\"],\n  [[]],\n)\n]\n")) << out;
    EXPECT_TRUE(has(out, "#enum(start: 1,\n  [#\"甲\"],\n  [#\"乙\"],\n)\n]\n"));
    EXPECT_TRUE(has(out, "#block(breakable: true)[\n#set text("));
    EXPECT_TRUE(has(out, "#set par(leading: 0pt, spacing: 0pt, justify: false, first-line-indent: (amount: 0pt, all: "
                         "true), hanging-indent: 0pt)\n#list("));

    w.design.styles["正文"] = StyleSpec{.size_pt = 10};
    // The outset on the left is the indent in characters times the body size, 2 × 10 = 20pt. An
    // empty border colour is written as black.
    w.design.blocks.summary = CalloutBlockSpec{.kind = "left_bar", .left_border_pt = 3, .left_border_color = "",
                                               .fill = "#F0F0F0", .indent_chars = 2};
    // Built by hand so that the quote has both a label and a first paragraph repeating that label.
    const IrBlocks labelled{IrBlock{IrQuote{"核心结论", {IrBlock{IrParagraph{text("核心结论")}},
                                                        IrBlock{IrParagraph{text("结论在此")}}}}}};
    out = w.ir(labelled);
    EXPECT_TRUE(has(out, "#block(width: 100%, breakable: true, inset: 8pt, fill: rgb(\"#F0F0F0\"), stroke: (left: "
                         "3pt + rgb(\"#000000\"), rest: none), outset: (left: 20pt, rest: 0pt))[\n"
                         "#set par(first-line-indent: 0pt)\n"))
        << out;
    EXPECT_TRUE(has(out, "#\"结论在此\""));
    // The first and the last find agree only if the label isn't printed a second time by the
    // repeated paragraph.
    EXPECT_EQ(out.find("#\"核心结论\""), out.rfind("#\"核心结论\"")) << out;
    // A first paragraph that names the label and says more is the label line itself.
    out = w.blocks("> **核心结论**：违约成立\n>\n> 理由如下\n");
    EXPECT_TRUE(has(out, "outset: (left: 20pt")) << out;
    EXPECT_TRUE(has(out, "#\"理由如下\""));

    // A plain quote without a quote design: no box.
    out = w.blocks("> 第五百七十七条 当事人一方不履行合同义务\n");
    EXPECT_FALSE(has(out, "#block(width: 100%, breakable: true, inset"));
    EXPECT_TRUE(has(out, "#\"第五百七十七条 当事人一方不履行合同义务\""));
    w.design.blocks.quote = CalloutBlockSpec{.kind = "top_bar", .top_border_pt = 1, .top_border_color = "#333333"};
    w.design.styles["法条出处"] = StyleSpec{.size_pt = 9};
    w.design.styles["法条正文"] = StyleSpec{.size_pt = 11};
    // With a quote design the statute name in the first paragraph takes the source style, size 9,
    // and the article below it the text style, size 11. No indent is given, so the left outset is
    // 0pt.
    out = w.blocks("> 《中华人民共和国民法典》\n>\n> 第五百七十七条\n");
    EXPECT_TRUE(has(out, "stroke: (top: 1pt + rgb(\"#333333\"), rest: none), outset: (left: 0pt, rest: 0pt))")) << out;
    EXPECT_LT(out.find("size: 9pt"), out.find("#\"《中华人民共和国民法典》\""));
    EXPECT_LT(out.find("size: 11pt"), out.find("#\"第五百七十七条\""));
}

TEST(TypstBlocks, Tables) {
    Writer w;
    w.design.colors = {{"risk_high", "#FF0000"}};
    IrTable risk;
    risk.header = {text("事项"), text("风险"), text("说明")};
    // The rows are uneven on purpose: four cells under three headings, then two, then one. The
    // header decides the number of columns, so the extra cell is dropped and the short rows are
    // filled up.
    risk.rows = {{text("甲"), text("高"), text("一"), text("四")}, {text("乙"), text("未知")}, {text("丙")}};
    std::string out = w.ir(IrBlocks{IrBlock{risk}});
    EXPECT_TRUE(has(out, "#table(\n  columns: (0.333fr, 0.333fr, 0.333fr),\n  inset: (top: 3pt, bottom: 3pt, left: 4pt, "
                         "right: 4pt),\n  stroke: none,\n  table.cell(align: center + horizon, breakable: false, fill: none)["))
        << out;
    EXPECT_TRUE(has(out, "table.cell(align: center + horizon, breakable: false, fill: rgb(\"#FF0000\"))[#set text("));
    EXPECT_FALSE(has(out, "#\"四\""));
    EXPECT_TRUE(has(out, "#\"未知\"\n]"));
    // First and last find are the same place, so one cell alone is coloured: 高 maps to the
    // `risk_high` role, and the unknown level 未知 stays without a fill.
    EXPECT_EQ(out.find("fill: rgb(\"#FF0000\")"), out.rfind("fill: rgb(\"#FF0000\")"));
    // 乙 lacks one cell, 丙 two.
    size_t empty_cells = 0;
    for (size_t at = out.find("table.cell(breakable: false)[],\n"); at != std::string::npos;
         at = out.find("table.cell(breakable: false)[],\n", at + 1))
        ++empty_cells;
    EXPECT_EQ(empty_cells, 3u);
    EXPECT_TRUE(out.ends_with(")\n"));

    w.design.blocks.table = TableBlockSpec{.kind = "three_line", .border_color = "#222222"};
    out = w.blocks("|甲|乙|\n|-|-|\n|1|2|\n|3|4|\n");
    // Rows count from 0 with the header first, so with two data rows the closing line belongs to
    // row 2.
    EXPECT_TRUE(has(out, "stroke: (x, y) => {\n    if y == 0 { (top: 1.5pt + rgb(\"#222222\"), bottom: 0.75pt + "
                         "rgb(\"#222222\"), rest: none) }\n    else if y == 2 {"))
        << out;
    EXPECT_TRUE(has(out, "  table.header(\n") && has(out, "],\n  ),\n  table.cell("));

    w.design.styles["表题"] = StyleSpec{.size_pt = 9};
    w.design.styles["表注"] = StyleSpec{.size_pt = 8};
    // The paragraph before the table is its caption and the one after it its note. At size 8 the
    // note has a 9.6pt line, so its edges are 2.8 + 4.8 = 7.6 and 2.
    out = w.blocks("表 1 费用明细\n\n|甲|乙|\n|-|-|\n|1|2|\n\n资料来源：合同附件\n\n其后");
    EXPECT_LT(out.find("#\"表 1 费用明细\"\n"), out.find("#table("));
    EXPECT_TRUE(has(out, "top-edge: 7.6pt, bottom-edge: -2pt)\n#\"资料来源：合同附件\"")) << out;
}

TEST(TypstBlocks, Figures) {
    Writer w;
    w.design.page = PageSpec{210, 297, 20, 20, 25, 25, 0, 0};
    w.identity.images = {{"wide.png", png_header(4000, 1000)}, {"tall.png", png_header(1000, 4000)}};
    std::string out = w.blocks("![现场 ](wide.png \"拍摄于现场\")\n\n![](tall.png)\n\n![缺图](none.png)");
    EXPECT_TRUE(has(out, "#\"现场\""));
    // The text is 210 − 25 − 25 = 160mm wide, and a 4000 × 1000 picture filling it is 40mm high.
    // The file number is the picture's place in the collected list, starting from 0.
    EXPECT_TRUE(has(out, "#block(width: 100%, breakable: false, above: 0pt, below: 0pt, inset: (x: 0mm))[\n"
                         "  #set par(leading: 0.5em, first-line-indent: 0pt)\n  #align(center)[#image(\"/img/0.png\", "
                         "width: 160mm, height: 40mm, fit: \"contain\")]\n]\n"))
        << out;
    EXPECT_LT(out.find("/img/0.png"), out.find("#\"拍摄于现场\""));
    // The tall picture is limited by height: 133.65mm is 0.45 of the 297mm page, and a quarter of
    // that, 33.4125mm, keeps its 1:4 shape.
    EXPECT_TRUE(has(out, "#image(\"/img/1.png\", width: 33.4125mm, height: 133.65mm, fit: \"contain\")"));
    // A picture that isn't in the identity leaves a bracketed text with its description in place
    // of the image.
    EXPECT_TRUE(has(out, "#\"[图：缺图]\""));
}

TEST(TypstBlocks, TrailingSignatureBlock) {
    Writer w;
    w.design.styles["签章"] = StyleSpec{.size_pt = 12, .space_before_pt = 18};
    const std::string out = w.blocks("正文\n\n---\n\n具状人：张三\n\n二〇二六年一月一日\n");
    // The `---` only sets the signature block apart and is not drawn as a line when such a block
    // follows.
    EXPECT_FALSE(has(out, "stroke: (bottom: 0.5pt")) << out;
    // The first signature line takes the style's full 18pt before it, the following one a 6pt gap.
    const size_t first = out.find("#v(18pt, weak: true)");
    const size_t second = out.find("#v(6pt, weak: true)");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, out.find("#\"具状人：张三\""));
    EXPECT_LT(second, out.find("#\"二〇二六年一月一日\""));
}

TEST(TypstBlocks, OpinionLettersAreSignedOnceWhateverTheirNesting) {
    auto t2 = parse_design_family(builtin_design_family_json("T2"));
    ASSERT_TRUE(t2) << t2.error();
    settings::ExportIdentitySettings s;
    s.lawyer_name = {settings::IdentityFieldMode::fill, "张律师"};
    Writer w{.design = *t2,
             .identity = make_export_context(s, std::nullopt, std::nullopt,
                                             std::chrono::sys_days{std::chrono::year{2026} / 3 / 1})};
    // The variants differ in what is nested: nothing, a heading in a quote, a table in a list
    // item, a list in a quote. Nested blocks go through the same block writer as the document, so
    // each could add a signature of its own; `nesting_depth` in the context is there to tell them
    // apart.
    for (const std::string_view md : {
             "# 意见\n\n结论如下。\n",
             "# 意见\n\n> 引述\n>\n> ## 小标题\n\n结论如下。\n",
             "# 意见\n\n- 第一项\n\n  | 项 | 值 |\n  |---|---|\n  | 甲 | 乙 |\n\n结论如下。\n",
             "# 意见\n\n> - 引述中的列表\n>\n>   段落\n\n结论如下。\n",
         }) {
        const std::string out = w.blocks(md);
        size_t signed_lines = 0;
        for (size_t at = out.find("经办律师：张律师"); at != std::string::npos; at = out.find("经办律师：张律师", at + 1))
            ++signed_lines;
        EXPECT_EQ(signed_lines, 1u) << md << "\n" << out;
        // The signature has to come after the last paragraph, not merely occur once.
        EXPECT_GT(out.rfind("经办律师：张律师"), out.rfind("结论如下。")) << md;
    }
}

// ---- Typeset through the real engine ----------------------------------------

std::string run_tool(const std::string& tool, const fs::path& file) {
    core::ProcessSpec spec;
    spec.program = tool;
    spec.args = {file.string()};
    // `pdftotext` writes to a file unless "-" names standard output, and `pdfimages` needs `-list`
    // ahead of the file to print a table instead of extracting the pictures.
    if (tool == "pdftotext") spec.args.push_back("-");
    if (tool == "pdfimages") spec.args.insert(spec.args.begin(), "-list");
    auto out = core::run_process(spec);
    return out ? out->stdout_data : std::string();
}

class DesignedPdf : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs apart. Anything left behind by an
        // aborted run under the same name is removed before the directory is made.
        dir_ = fs::temp_directory_path() / ("qm-typst-design-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path save(const std::string& bytes) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a tool opens the path. Every save overwrites the same file; read what you need
        // from one PDF before saving the next.
        std::ofstream(dir_ / "out.pdf", std::ios::binary) << bytes;
        return dir_ / "out.pdf";
    }
    fs::path dir_;
};

TEST_F(DesignedPdf, FamiliesWithoutCoverTypesetEveryText) {
    export_pdf::TypstEngine engine;
    const std::string md =
        "# 民事起诉状\n\n案号：（2026）粤0000民初0000号\n\n起诉人（原告）：张三\n\n## 一、诉讼请求\n\n"
        "甲方//乙方 后面，约~100，*强调*与**加粗**，`代码`\n\n= 合计\n\n- 第一项\n- 第二项\n\n"
        "|事项|风险|\n|-|-|\n|逾期付款|高|\n\n> 第五百七十七条 当事人一方不履行合同义务\n\n此致\n\n某某人民法院\n\n"
        "具状人：张三\n\n二〇二六年一月一日\n";
    for (std::string_view family : {"T1", "T3", "T5"}) {
        auto design = parse_design_family(builtin_design_family_json(family));
        ASSERT_TRUE(design) << design.error();
        IdentityContext identity;
        identity.date_cn = "二〇二七年一月一日";
        auto pdf = prepare_typst_design(engine, *design, md, identity);
        ASSERT_TRUE(pdf) << family << ": " << pdf.error();
        const auto file = save(*pdf);
        const std::string text = run_tool("pdftotext", file);
        for (const char* piece : {"民事起诉状", "一、诉讼请求", "甲方//乙方 后面", "约~100", "= 合计", "代码", "第二项",
                                  "逾期付款", "第五百七十七条", "此致", "某某人民法院", "具状人：张三"})
            EXPECT_TRUE(has(text, piece)) << family << " lacks " << piece << "\n" << text;
        EXPECT_TRUE(has(run_tool("pdffonts", file), "NotoSerifCJK") || has(run_tool("pdffonts", file), "NotoSansCJK"))
            << family;
        // A4 is 210 × 297mm, which at 72 points per inch comes to these figures.
        EXPECT_TRUE(has(run_tool("pdfinfo", file), "595.276 x 841.89 pts (A4)")) << family;
        // pdftotext sets a space between Chinese and digits.
        std::string joined = text;
        std::erase(joined, ' ');
        if (family == "T1") EXPECT_TRUE(has(joined, "（2026）粤0000民初0000号-提交人：原告")) << text;
    }
}

// An opinion letter whose body nests headings and tables in a quote and a
// list is signed once on the printed page, below its last paragraph.
TEST_F(DesignedPdf, AnOpinionLetterIsSignedOnceOnThePage) {
    export_pdf::TypstEngine engine;
    auto t2 = parse_design_family(builtin_design_family_json("T2"));
    ASSERT_TRUE(t2) << t2.error();
    settings::ExportIdentitySettings s;
    s.lawyer_name = {settings::IdentityFieldMode::fill, "张律师"};
    const auto identity =
        make_export_context(s, std::nullopt, std::nullopt, std::chrono::sys_days{std::chrono::year{2026} / 3 / 1});
    const std::string md =
        "# 意见\n\n> 引述\n>\n> ## 小标题\n\n- 第一项\n\n  | 项 | 值 |\n  |---|---|\n  | 甲 | 乙 |\n\n结论如下。\n";
    auto pdf = prepare_typst_design(engine, *t2, md, identity);
    ASSERT_TRUE(pdf) << pdf.error();
    const auto file = save(*pdf);
    std::string text = run_tool("pdftotext", file);
    // The extracted text may have spaces between Chinese characters and digits or at font changes.
    // With all of them removed, the pieces can be searched without knowing where they fall.
    std::erase(text, ' ');
    size_t signed_lines = 0;
    for (size_t at = text.find("经办律师：张律师"); at != std::string::npos; at = text.find("经办律师：张律师", at + 1))
        ++signed_lines;
    EXPECT_EQ(signed_lines, 1u) << text;
    EXPECT_GT(text.rfind("经办律师：张律师"), text.rfind("结论如下。")) << text;
    for (const char* piece : {"引述", "小标题", "第一项", "甲", "乙"}) EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
}

// A decodable PNG of w × 1 grey pixels (stored deflate blocks, no compression).
std::string decodable_png(uint32_t w) {
    using settings::testing::png_chunk;
    using settings::testing::put_be32;
    // One leading byte for the row's filter type, then three bytes per pixel. A width of 4 makes
    // 13 bytes, a width of 40 makes 121.
    std::string raw(1, '\0');
    raw += std::string(w * 3, '\x80');
    std::string z = "\x78\x01";
    z.push_back('\x01');
    // A stored block gives its length in 16 bits, followed by the complement, both low byte first.
    // The row is 3w + 1 bytes, so this helper works up to a width of 21844; one more would make
    // 65536 and wrap to 0.
    const auto len = static_cast<uint16_t>(raw.size());
    z.push_back(char(len & 0xFF));
    z.push_back(char(len >> 8));
    z.push_back(char(~len & 0xFF));
    z.push_back(char((~len >> 8) & 0xFF));
    z += raw;
    uint32_t a = 1, b = 0;
    for (char c : raw) {
        // The Adler-32 checksum that closes a zlib stream, taken over the uncompressed bytes. The
        // cast matters, because `char` may be signed and 0x80 would then count as −128.
        a = (a + uint8_t(c)) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(z, (b << 16) | a);
    std::string ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, 1);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", z) + png_chunk("IEND", "");
}

// Every construct the writer draws, typeset under each family's frame and
// styles (the cover left out; the covers are typeset on their own below).
TEST_F(DesignedPdf, EveryConstructCompilesUnderEveryFamily) {
    export_pdf::TypstEngine engine;
    const std::string md =
        "# 法律意见书\n\n致：某某公司\n\n## 1. 概述\n\n正文有*斜*、**粗**、`code`、[链接](https://example.com)与脚注[^1]。\\\n"
        "换行之后\n\n## 二、分析\n\n### （一）事实\n\n> **核心结论**：违约成立\n>\n> 理由如下\n\n> **风险**\n>\n> 逾期\n\n"
        "> 《中华人民共和国民法典》\n>\n> 第五百七十七条\n\n表 1 风险清单\n\n|事项|风险等级|说明|\n|:-|:-:|-:|\n"
        "|付款|高|逾期|\n|交付|低|\n\n资料来源：合同附件\n\n|名称|某某公司|\n|-|-|\n|地址|某市某路|\n\n"
        "![现场照片](shot.png \"拍摄于现场\")\n\n3. 第三\n4. 第四\n   - 嵌套\n\n此致\n\n某某公司\n\n---\n\n"
        "某某律师事务所\n\n二〇二六年一月一日\n";
    for (std::string_view family : {"T1", "T2", "T3", "T4", "T5"}) {
        auto design = parse_design_family(builtin_design_family_json(family));
        ASSERT_TRUE(design) << design.error();
        design->cover.has_cover = false;
        IdentityContext identity;
        identity.date_cn = "二〇二七年一月一日";
        identity.sample = true;
        identity.identity_present = true;
        identity.firm_name = IdentityValue::of("某某律师事务所");
        identity.images["shot.png"] = decodable_png(4);
        // Goes through the source and the compiler separately instead of `prepare_typst_design`,
        // so that a failing compile can print the source it was given.
        auto made = typst_design_source(*design, md, identity);
        ASSERT_TRUE(made) << family << ": " << made.error();
        auto pdf = engine.compile(made->source, export_pdf::CompileExtras{{}, made->files});
        ASSERT_TRUE(pdf) << family << ": " << pdf.error() << "\n" << made->source;
        const auto file = save(*pdf);
        std::string text = run_tool("pdftotext", file);
        std::erase(text, ' ');
        // The second piece runs across emphasis, strong text, code and a link, which shows that
        // the style changes lose no characters and that the link prints its label.
        for (const char* piece : {"概述", "正文有斜、粗、code、链接与脚注", "换行之后", "事实", "理由如下", "逾期",
                                  "第五百七十七条", "风险清单", "付款", "资料来源：合同附件", "某市某路", "拍摄于现场",
                                  "第四", "嵌套", "此致", "某某律师事务所"})
            EXPECT_TRUE(has(text, piece)) << family << " lacks " << piece << "\n" << text;
        EXPECT_TRUE(has(run_tool("pdfimages", file), "image")) << family;
    }
}

// The covers through the real engine: the letterhead cover of T2 with the
// saved letterhead and logo, the band cover of T4; neither carries the
// running header or footer, which start on the next page.
TEST_F(DesignedPdf, CoversTypesetOnTheirOwnFirstPage) {
    export_pdf::TypstEngine engine;
    const struct {
        std::string family, markdown;
        std::vector<std::string> cover, body;
        bool logo;
    } cases[] = {
        {"T2",
         "# 关于股权转让事项的法律意见书\n\n## 一、结论\n\n转让有效。",
         {"某某律师事务所", "某市某路1号", "电话：010-12345678", "关于股权转让事项的法律意见书", "（2027）某意字第1号",
          "二〇二七年一月一日"},
         {"一、结论", "转让有效。", "第2页共2页"},
         true},
        {"T4",
         "# 某某科技有限公司尽职调查报告\n\n## 一、概况\n\n公司设立于二〇二〇年。",
         {"某某科技有限公司尽职调查报告", "委托方", "某某投资有限公司", "报告日期", "二〇二七年一月一日", "某某律师事务所"},
         {"一、概况", "公司设立于二〇二〇年。"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        auto design = parse_design_family(builtin_design_family_json(c.family));
        ASSERT_TRUE(design) << design.error();
        ASSERT_TRUE(design->cover.has_cover);
        IdentityContext identity;
        identity.date_cn = "二〇二七年一月一日";
        identity.identity_present = true;
        identity.firm_name = IdentityValue::of("某某律师事务所");
        identity.address = IdentityValue::of("某市某路 1 号");
        identity.phone = IdentityValue::of("010-12345678");
        identity.doc_no_prefix = IdentityValue::of("（2027）某意字第 1 号");
        identity.addressee = IdentityValue::of("某某投资有限公司");
        if (c.logo) identity.logo_png = decodable_png(40);
        auto pdf = prepare_typst_design(engine, *design, c.markdown, identity);
        ASSERT_TRUE(pdf) << pdf.error();
        const auto file = save(*pdf);
        std::string text = run_tool("pdftotext", file);
        std::erase(text, ' ');
        // `pdftotext` ends each page with a form feed, so everything up to the first one is the
        // cover.
        const size_t cover_end = text.find('\f');
        ASSERT_NE(cover_end, std::string::npos) << text;
        const std::string cover = text.substr(0, cover_end), rest = text.substr(cover_end);
        for (const auto& piece : c.cover) EXPECT_TRUE(has(cover, piece)) << piece << "\n" << cover;
        for (const auto& piece : c.body) EXPECT_TRUE(has(rest, piece)) << piece << "\n" << rest;
        EXPECT_FALSE(has(cover, "页")) << cover;  // no page number on the cover
        EXPECT_FALSE(has(cover, "一、")) << cover;
        EXPECT_TRUE(has(run_tool("pdfinfo", file), "595.276 x 841.89 pts (A4)"));
        // 宋体 and 黑体 are not on this machine: the Chinese faces of the
        // plain library stand in, in their simplified Chinese forms.
        const std::string fonts = run_tool("pdffonts", file);
        // The font names carry the region, which is why `sc` is asked for and `jp` ruled out: the
        // same characters have different shapes in the two.
        EXPECT_TRUE(has(fonts, "NotoSerifCJKsc") && has(fonts, "NotoSansCJKsc")) << fonts;
        EXPECT_FALSE(has(fonts, "CJKjp")) << fonts;
        const std::string images = run_tool("pdfimages", file);
        // A picture is expected exactly when a logo was given, so the band cover must be drawn
        // without any bitmap.
        EXPECT_EQ(has(images, " image "), c.logo) << images;
    }
}

// A heading whose style starts a new page may stand inside a callout or a
// list item, where Typst allows no page break.
TEST_F(DesignedPdf, PageBreakingHeadingsInsideBoxesStillTypeset) {
    export_pdf::TypstEngine engine;
    auto design = parse_design_family(builtin_design_family_json("T4"));
    ASSERT_TRUE(design) << design.error();
    // The test means something only while this family's chapter style starts a new page, so that
    // is checked first. If the family changes, this line fails instead of the page counts below.
    ASSERT_TRUE(design->styles.at("标题 1").page_break_before);
    design->cover.has_cover = false;
    const std::string md = "## 第一章\n\n正文\n\n> **重要发现**\n>\n> ## 框内标题\n>\n> 框内正文\n\n- ## 列表标题\n\n## 第二章\n\n尾";
    auto pdf = prepare_typst_design(engine, *design, md, IdentityContext{});
    ASSERT_TRUE(pdf) << pdf.error();
    std::string text = run_tool("pdftotext", save(*pdf));
    for (const char* piece : {"第一章", "框内标题", "框内正文", "列表标题", "第二章"})
        EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
    // The top-level chapters still start their pages (the contents page comes first).
    const auto page_of = [&](size_t at) { return std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\f'); };
    EXPECT_EQ(page_of(text.rfind("框内标题")), page_of(text.rfind("第一章")));
    EXPECT_EQ(page_of(text.rfind("列表标题")), page_of(text.rfind("第一章")));
    EXPECT_EQ(page_of(text.rfind("第二章")), page_of(text.rfind("第一章")) + 1);
}

// An 18-digit identity number and a long last heading, typeset under every
// family: every piece of a cell's text lies inside its column, and the table
// inside the text width.
TEST_F(DesignedPdf, TableCellsStayInsideTheirColumns) {
    export_pdf::TypstEngine engine;
    // The last heading and the last cell are too long for one line of a fifth of the page, and the
    // 18 digits offer no natural place to break.
    const std::vector<std::string> header = {"序", "当事人", "身份证号码", "借款金额", "备注（逾期利息与违约金的计算依据及说明）"};
    const std::vector<std::string> cells = {"甲", "张伟", "110101199001011234", "1000000000000000元", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ"};
    std::string md = "正文\n\n|";
    for (const auto& h : header) md += h + "|";
    md += "\n|-|-|-|-|-|\n|";
    for (const auto& c : cells) md += c + "|";
    md += "\n";
    for (std::string_view family : {"T1", "T2", "T3", "T4", "T5"}) {
        auto design = parse_design_family(builtin_design_family_json(family));
        ASSERT_TRUE(design) << design.error();
        design->cover.has_cover = false;
        // Header and footer are switched off so that their words are not taken for table cells.
        design->header.enabled = false;
        design->footer.enabled = false;
        IdentityContext identity;
        identity.date_cn = "二〇二七年一月一日";
        auto made = typst_design_source(*design, md, identity);
        ASSERT_TRUE(made) << family << ": " << made.error();
        auto pdf = engine.compile(made->source, export_pdf::CompileExtras{{}, made->files});
        ASSERT_TRUE(pdf) << family << ": " << pdf.error();
        const auto words = export_pdf::testing::pdf_page_words(save(*pdf));
        const double pt_per_mm = 72.0 / 25.4;
        const double left = design->page.margin_left_mm * pt_per_mm;
        const double right = (210.0 - design->page.margin_right_mm) * pt_per_mm;
        // Assumes columns of equal width over the whole text width, which is what the table writer
        // gives for five headings.
        const double column = (right - left) / double(header.size());
        std::vector<std::string> found(header.size() * 2);
        // The table follows the paragraph "正文"; what stands above (a contents page's title) is not looked at.
        const auto above = std::ranges::find(words, std::string("正文"), &export_pdf::testing::PdfWord::text);
        ASSERT_NE(above, words.end()) << family;
        for (const auto& w : words) {
            // Skips the paragraph's own line and all above it; the half point absorbs rounding in
            // the extracted positions.
            if (w.y_min <= above->y_min + 0.5) continue;
            EXPECT_GE(w.x_min, left - 0.5) << family << " " << w.text;
            EXPECT_LE(w.x_max, right + 0.5) << family << " " << w.text;
            // The column is found from the word's left edge. The inner limit avoids turning a
            // slightly negative distance into a huge unsigned number, and the outer one keeps a
            // word at the right border in the last column.
            const size_t c = std::min(size_t(std::max(w.x_min - left, 0.0) / column), header.size() - 1);
            EXPECT_LE(w.x_max, left + double(c + 1) * column + 0.5)
                << family << ": \"" << w.text << "\" runs past column " << c << "\n" << made->source;
            // Heading lines first, then the row's.
            const bool in_header = std::ranges::any_of(header, [&](const std::string& h) { return has(h, w.text); });
            // A cell that wraps arrives as several words, which are joined again per column. A
            // word counts as heading text when it occurs in some heading, so the cell texts must
            // not share a piece with the headings.
            found[c * 2 + (in_header ? 0 : 1)] += w.text;
        }
        for (size_t c = 0; c < header.size(); ++c) {
            EXPECT_EQ(found[c * 2], header[c]) << family << " column " << c;
            EXPECT_EQ(found[c * 2 + 1], cells[c]) << family << " column " << c;
        }
    }
}

TEST_F(DesignedPdf, PicturesReachTheCompilerAndFailuresKeepTheFirstText) {
    export_pdf::TypstEngine engine;
    auto design = parse_design_family(builtin_design_family_json("T5"));
    ASSERT_TRUE(design) << design.error();
    // A real 2 × 1 PNG (one red, one blue pixel).
    const std::string png = std::string(
        "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x01\x08\x02\0\0\0\x7b\x40\xe8\xdd\0\0\0\x0f"
        "IDATx\x9c\x63\xf8\xcf\xc0\xc0\xf0\x9f\x01\0\x07\xfe\x01\xff\x6c\x3a\x0e\x9d\0\0\0\0IEND\xae\x42\x60\x82",
        69);
    IdentityContext identity;
    identity.images["a.png"] = png;
    auto made = typst_design_source(*design, "![图一](a.png)\n\n正文", identity);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->files.size(), 1u);
    EXPECT_EQ(made->files[0].first, "/img/0.png");
    EXPECT_EQ(made->files[0].second, png);

    // A footer this build cannot draw fails both passes; the first text is kept.
    design->footer.enabled = true;
    design->footer.kind = "roman";
    // The logo is what brings about the second pass. The footer error doesn't depend on it, so
    // that pass fails too and the first message must be the one returned.
    identity.logo_png = png;
    auto pdf = prepare_typst_design(engine, *design, "正文", identity);
    ASSERT_FALSE(pdf);
    EXPECT_EQ(pdf.error(), "页脚 kind `roman` 尚未实现");
}

}  // namespace
}  // namespace qm::export_design
