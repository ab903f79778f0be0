/*
 * Checks the HTML page writer by comparing parts of its text output, from single CSS values up to
 * whole pages. A design comes either from a built-in family parsed from JSON or from a hand-filled
 * DesignSpec. Markdown or hand-built blocks then go through one render function, and small string
 * helpers cut single rules out of the result. Tests often change one field of a local design and
 * render again, so later expectations in a test depend on the changes made before them. The print
 * test goes further: it has Chromium make a PDF and reads the page texts back with pdftotext.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/core/html.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"

#include "documents/export_design/design_family.h"
#include "documents/export_design/html_writer.h"

namespace qm::export_design {
namespace {

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, as each search resumes behind the last match. The part must
// not be empty: the position would then never move on and the loop would not end.
size_t count(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Parses a built-in family. A parse failure is recorded against the id, and the caller still gets
// a default DesignSpec, so the test runs on without reading an empty result.
DesignSpec family(std::string_view id) {
    auto spec = parse_design_family(builtin_design_family_json(id));
    EXPECT_TRUE(spec) << id;
    return spec ? *spec : DesignSpec{};
}

// The text between the first "@page {name} {" (or the document's "@page {")
// and the closing line of that rule.
std::string page_rule(const std::string& css, std::string_view name) {
    // The head runs to the brace and its line break, so the name must match in full: "ch1" does
    // not find the rule of a page called "ch10".
    const std::string head = name.empty() ? std::string("@page {\n") : "@page " + std::string(name) + " {\n";
    const size_t from = css.find(head);
    if (from == std::string::npos) return {};
    // Margin boxes inside the rule close with an indented brace, so a brace at the start of a line
    // can only be the end of the page rule. The returned text leaves that brace out.
    const size_t to = css.find("\n}", from);
    return css.substr(from, to - from);
}

// Cuts one margin box out of the text of a page rule, without its closing brace. It relies on the
// two-space indent that render_margin_box writes, and gives an empty string when the box is
// missing.
std::string box(const std::string& rule, std::string_view name) {
    const size_t from = rule.find("@" + std::string(name) + " {");
    if (from == std::string::npos) return {};
    return rule.substr(from, rule.find("\n  }", from) - from);
}

TEST(CssValues, NumbersColoursLinesAndStrings) {
    EXPECT_EQ(format_css_number(12), "12");
    EXPECT_EQ(format_css_number(10.5), "10.5");
    EXPECT_EQ(format_css_number(0.25), "0.25");
    EXPECT_EQ(format_css_number(1e-7), "0.0000001");

    DesignSpec d;
    // A stored colour is trimmed, given its leading hash and put in upper case, so " 3949ab "
    // becomes "#3949AB". A key the design lacks gives black instead. Three-digit colours keep
    // their length.
    d.colors["primary"] = " 3949ab ";
    d.colors["short"] = "#fff";
    d.colors["empty"] = "";
    EXPECT_EQ(design_color(d, "missing"), "#000000");
    EXPECT_EQ(design_color(d, "primary"), "#3949AB");
    EXPECT_EQ(design_color(d, "short"), "#FFF");
    EXPECT_EQ(design_color(d, "empty"), "#");

    // Fields are rule, points, multiple. "exact" takes the points even when they are 0 and ignores
    // the multiple. "multiple" writes a unitless number with four decimals, 1.15 times the value:
    // 1.5 gives 1.7250. "auto" with no points falls back to 20pt, while a rule that is not named
    // still uses its 18 points.
    const struct {
        LineSpec line;
        std::string css;
    } lines[] = {
        {{"exact", 16, 0}, "16pt"}, {{"exact", 0, 3}, "0pt"},  {{"multiple", 0, 1.5}, "1.7250"},
        {{"auto", 0, 0}, "20pt"},   {{"", 18, 0}, "18pt"},
    };
    for (const auto& c : lines) EXPECT_EQ(css_line_height(c.line), c.css) << c.line.rule << c.line.pt;

    // A hex escape needs the blank behind it. In "A&B<C>" the letter after the ampersand is itself
    // a hex digit, so without the blank "\26B" would read as one code point. Tabs and carriage
    // returns become the same escape as a line feed, other control characters are dropped, and a
    // no-break space stays as it is.
    const struct {
        std::string in, out;
    } strings[] = {
        {"", "\"\""},
        {"一\n二", "\"一\\a 二\""},
        {"a\tb\rc", "\"a\\a b\\a c\""},
        {"say \"x\" \\ y", "\"say \\\"x\\\" \\\\ y\""},
        {"A&B<C>", "\"A\\26 B\\3c C\\3e \""},
        {std::string("a\x01\x7f", 3) + "\u0085b", "\"ab\""},
        {"x\u00A0y", "\"x\u00A0y\""},
    };
    for (const auto& c : strings) EXPECT_EQ(css_string(c.in), c.out) << c.in;
}

// An unknown font key takes the font of the body text. Each step below adds one entry to the same
// design, so the expectations follow the fallback chain from the built-in stack to the design's
// own fonts.
TEST(CssValues, FontFallsBackThroughTheBodyStyle) {
    DesignSpec d;
    const std::string builtin = "\"SimSun\",\"Songti SC\",\"STSong\",serif";
    EXPECT_EQ(font_stack(d, "heading"), builtin);
    d.fonts["body"] = FontSpec{"FangSong", "Arial", "\"FangSong\",serif"};
    EXPECT_EQ(font_stack(d, "heading"), "\"FangSong\",serif");
    // Once 正文 names a font key, the fallback follows that key alone. "text" is not defined yet, so
    // the built-in stack returns, although the "body" entry is still there.
    d.styles["正文"].font = "text";
    EXPECT_EQ(font_stack(d, "heading"), builtin);
    d.fonts["text"] = FontSpec{"KaiTi", "Arial", "\"KaiTi\""};
    EXPECT_EQ(font_stack(d, "heading"), "\"KaiTi\"");
    EXPECT_EQ(fallback_font(d).east_asia, "KaiTi");
    // A key that exists is used directly, whatever font 正文 points to.
    EXPECT_EQ(font_stack(d, "body"), "\"FangSong\",serif");
}

// A design with known margins, header texts and footer kind, shared by the margin box tests. It
// has no styles or colours, so a test adds those it wants to see in the output.
DesignSpec paged_design() {
    DesignSpec d;
    d.id = "T3";
    d.page.margin_top_mm = 25;
    d.page.margin_right_mm = 20;
    d.page.margin_bottom_mm = 22;
    d.page.margin_left_mm = 28;
    d.header.enabled = true;
    d.header.left = "示例页眉";
    d.header.right = "机密";
    d.footer.enabled = true;
    d.footer.kind = "center_page";
    return d;
}

TEST(PageRules, DisabledHeaderLeavesEveryTopBoxEmpty) {
    DesignSpec d = family("T4");
    d.header.enabled = false;
    IdentityContext c;
    // Two level-2 headings make the chapter pages ch1 and ch2. These carry their own top boxes, so
    // switching the header off has to reach them as well as the document's rule, which the empty
    // name below selects.
    const std::string css = render_page_rules(d, c, read_markdown_blocks("# 报告\n\n## 1 概述\n\n正文\n\n## 2 风险\n"));
    for (std::string_view page : {"", "toc", "ch1", "ch2"}) {
        const std::string rule = page_rule(css, page);
        ASSERT_FALSE(rule.empty()) << page;
        // The whole box is compared, not just a part of it: a disabled box may hold no font,
        // colour or rule line beside its empty content.
        for (std::string_view b : {"top-left", "top-center", "top-right"})
            EXPECT_EQ(box(rule, b), "@" + std::string(b) + " {\n    content: none;") << page << b;
    }
}

TEST(PageRules, ChapterPagesOfTheReportFamily) {
    DesignSpec d = family("T4");
    ASSERT_TRUE(d.cover.has_cover);
    // Naming the key is enough to insert a default style. Its presence makes the heading 此致 a
    // salutation, which opens no chapter page.
    d.styles["此致"];
    d.header.enabled = true;
    IdentityContext c;
    const std::string css = render_page_rules(d, c, read_markdown_blocks("# 报告\n\n## 1 概述\n\n## 此致\n\n## 风险\n\n### 2 小节\n"));
    EXPECT_TRUE(has(page_rule(css, "cover"), "  margin: 0;"));
    EXPECT_TRUE(has(box(page_rule(css, "cover"), "top-left"), "content: none;"));
    // The contents page carries an empty header text: the box shows a no-break space.
    EXPECT_TRUE(has(box(page_rule(css, "toc"), "top-right"), "content: \"\u00A0\";"));
    // A chapter's number and title are joined by an ideographic space, whatever blank the Markdown
    // had; a heading without a number shows its title alone.
    EXPECT_TRUE(has(box(page_rule(css, "ch1"), "top-right"), "content: \"1\u3000概述\";"));
    EXPECT_TRUE(has(box(page_rule(css, "ch2"), "top-right"), "content: \"风险\";"));
    // Four headings follow the title, but 此致 is a salutation and "2 小节" sits one level lower. That
    // leaves 概述 as ch1 and 风险 as ch2, with no gap in the numbering.
    EXPECT_FALSE(has(css, "@page ch3"));
    // These classes tie the sections of the markup to the named pages. A changed page name has to
    // change here and in the page rules together, or the section falls back to the document's
    // rule.
    EXPECT_TRUE(has(css, ".cover { page: cover; }\n.toc-page { page: toc; }\n"
                         ".ch1 { page: ch1; break-before: page; page-break-before: always; }\n"
                         ".ch2 { page: ch2; break-before: page; page-break-before: always; }"));
}

TEST(PageRules, OnlyTheOpinionAndReportFamiliesNamePages) {
    IdentityContext c;
    const IrBlocks blocks = read_markdown_blocks("# 报告\n\n## 1 概述\n\n## 2 结论\n");
    DesignSpec t2 = family("T2");
    ASSERT_TRUE(t2.cover.has_cover);
    EXPECT_TRUE(has(render_page_rules(t2, c, blocks), "@page cover {"));
    // With the cover off, only the document's own page rule is left, even though the Markdown has
    // two chapters. Chapter pages therefore depend on the family, not on the headings alone.
    t2.cover.has_cover = false;
    EXPECT_EQ(count(render_page_rules(t2, c, blocks), "@page"), 1u);
    EXPECT_FALSE(has(render_page_rules(t2, c, blocks), "{ page:"));
    for (std::string_view id : {"T1", "T3", "T5"}) {
        const std::string css = render_page_rules(family(id), c, blocks);
        EXPECT_EQ(count(css, "@page"), 1u) << id;
        EXPECT_FALSE(has(css, "{ page:")) << id;
    }
}

TEST(PageRules, MarginBoxTexts) {
    DesignSpec d = paged_design();
    IdentityContext c;
    NamedPage page;
    page.show_header = page.show_footer = true;
    // Outside sample mode the bottom-left box is an empty string.
    std::string boxes = render_page_margin_boxes(d, c, page, "标题");
    EXPECT_TRUE(has(box(boxes, "bottom-left"), "content: \"\";"));
    // Outside sample mode the label passed in fills the left box; the design's own left text
    // appears only in sample mode, as checked further down. An empty header box gets a no-break
    // space instead of an empty string.
    EXPECT_TRUE(has(box(boxes, "top-left"), "content: \"标题\";"));
    EXPECT_TRUE(has(box(boxes, "top-center"), "content: \"\u00A0\";"));
    EXPECT_TRUE(has(box(boxes, "top-right"), "content: \"机密\";"));
    c.sample = true;
    boxes = render_page_margin_boxes(d, c, page, "标题");
    EXPECT_TRUE(has(box(boxes, "bottom-left"), "content: \"示例文本 · 内容虚构\";"));
    EXPECT_TRUE(has(box(boxes, "top-left"), "content: \"示例页眉\";"));
    c.sample = false;
    // A placeholder right text is dropped outside sample mode.
    d.header.right = "××律师事务所";
    EXPECT_TRUE(has(box(render_page_margin_boxes(d, c, page, ""), "top-right"), "content: \"\u00A0\";"));
    // A footer kind the writer does not know leaves centre and right empty.
    d.footer.kind = "roman";
    boxes = render_page_margin_boxes(d, c, page, "");
    EXPECT_EQ(box(boxes, "bottom-center"), "@bottom-center {\n    content: none;");
    EXPECT_EQ(box(boxes, "bottom-right"), "@bottom-right {\n    content: none;");
    EXPECT_TRUE(has(box(boxes, "bottom-left"), "content: \"\";"));
    // The header rule sits under the header text.
    d.styles["页眉"].border_bottom = BorderSpec{0.75, "rule", 0};
    d.colors["rule"] = "c0c0c0";
    boxes = render_page_margin_boxes(d, c, page, "");
    // The line is a background image: two equal gradient stops paint one solid colour. "0 16.59mm"
    // is its position from the top left of the box, and "100% 0.75pt" its width and thickness.
    EXPECT_TRUE(has(box(boxes, "top-left"),
                    "background: linear-gradient(#C0C0C0, #C0C0C0) 0 16.59mm / 100% 0.75pt no-repeat;"));
    // The indents are part of the contract here, since box() and page_rule() tell the two kinds of
    // closing brace apart by them.
    EXPECT_TRUE(has(render_margin_box("top-left", {"a;", "b;"}), "  @top-left {\n    a;\n    b;\n  }"));
}

TEST(PageRules, FooterKinds) {
    DesignSpec d = paged_design();
    IdentityContext c;
    c.firm_name = IdentityValue::of("海川律师事务所");
    NamedPage page;
    page.show_header = page.show_footer = true;
    // The counters must stand outside the quoted pieces. CSS joins strings and counter() values
    // into one text, whereas a counter() inside quotes would be printed as plain words.
    const struct {
        std::string kind, center, right;
    } kinds[] = {
        {"center_page", "content: counter(page);", "content: none;"},
        {"dash_page", "content: \"— \" counter(page) \" —\";", "content: none;"},
        {"page_of_total_cn", "content: \"第 \" counter(page) \" 页 共 \" counter(pages) \" 页\";", "content: none;"},
        {"left_firm_right_slash", "content: \"海川律师事务所 · 备忘录\";", "content: counter(page) \" / \" counter(pages);"},
        {"left_secret_right_page", "content: \"\";", "content: counter(page);"},
    };
    for (const auto& k : kinds) {
        d.footer.kind = k.kind;
        // The placeholder text on the left must not reach the page outside sample mode. With
        // left_firm_right_slash the firm comes from the identity context instead, and it is
        // written into the centre box despite the kind's name.
        d.footer.left = "××所";
        const std::string boxes = render_page_margin_boxes(d, c, page, "");
        EXPECT_TRUE(has(box(boxes, "bottom-center"), k.center)) << k.kind << "\n" << boxes;
        EXPECT_TRUE(has(box(boxes, "bottom-right"), k.right)) << k.kind;
    }
}

// With no 正文 style, the body properties come from the zero defaults of a style and from the shared
// fallbacks: the built-in font stack and the 20pt line.
TEST(StyleSheet, BodyPropertiesWithoutABodyStyle) {
    DesignSpec d;
    IdentityContext c;
    const std::string css = render_design_css(d, c, {});
    EXPECT_TRUE(has(css, "  --t-body-size: 0pt;\n  --t-body-font: \"SimSun\",\"Songti SC\",\"STSong\",serif;\n"
                         "  --t-body-line: 20pt;\n  --t-body-after: 0pt;\n  --t-indent: 0em;\n"));
    EXPECT_TRUE(css.starts_with(":root {\n"));
}

// The dot, the prefix and the line break after the brace pick the role's main rule. One-line
// additions such as ".s-doc-title { border-bottom" and rules for nested elements do not match.
std::string role_rule(const std::string& css, std::string_view cls) {
    const size_t from = css.find(".s-" + std::string(cls) + " {\n");
    if (from == std::string::npos) return {};
    return css.substr(from, css.find("\n}", from) - from);
}

TEST(StyleSheet, RoleClasses) {
    DesignSpec d;
    d.fonts["song"] = FontSpec{"SimSun", "Times New Roman", "\"SimSun\",serif"};
    StyleSpec h;
    h.font = "song";
    h.bold = true;
    h.size_pt = 12;
    // An outline level makes the style a heading, which by itself asks for no page break after it.
    // "distribute" below has no counterpart in the expected output and is written as justify.
    h.outline_level = 0;
    h.align = "distribute";
    d.styles["标题 1"] = h;
    IdentityContext c;
    std::string rule = role_rule(render_design_css(d, c, {}), "h1");
    EXPECT_TRUE(has(rule, "font-weight: 700;"));
    // Bold SimSun at 12pt gets a synthetic weight and a thin stroke. The next steps show what
    // switches this off: a size of 14pt, or an explicit html_weight.
    EXPECT_TRUE(has(rule, "font-synthesis: weight;\n  -webkit-text-stroke: 0.45px currentColor;"));
    EXPECT_TRUE(has(rule, "text-align: justify;"));
    EXPECT_TRUE(has(rule, "break-after: avoid;\n  page-break-after: avoid;"));
    d.styles["标题 1"].size_pt = 14;
    EXPECT_FALSE(has(role_rule(render_design_css(d, c, {}), "h1"), "font-synthesis"));
    // The size goes back to 12 first, so that the missing synthesis below can only come from
    // html_weight. That weight also replaces the 700 that bold would give.
    d.styles["标题 1"].size_pt = 12;
    d.styles["标题 1"].html_weight = 600;
    rule = role_rule(render_design_css(d, c, {}), "h1");
    EXPECT_TRUE(has(rule, "font-weight: 600;"));
    EXPECT_FALSE(has(rule, "font-synthesis"));
    // An explicit false overrides what the outline level implies. In the other direction, the body
    // style below has no outline level and keeps with the next block only because it says so.
    d.styles["标题 1"].keep_with_next = false;
    EXPECT_FALSE(has(role_rule(render_design_css(d, c, {}), "h1"), "break-after: avoid;"));

    StyleSpec body;
    // Hanging and first-line indent are both set, and the hanging one wins. Two characters give a
    // left padding of 2em, the first line is pulled back by 1em, and no 2em first-line indent is
    // written.
    body.hanging_chars = 2;
    body.first_line_chars = 2;
    body.keep_with_next = true;
    d.styles["正文"] = body;
    rule = role_rule(render_design_css(d, c, {}), "body");
    EXPECT_TRUE(has(rule, "text-align: left;"));
    EXPECT_TRUE(has(rule, "padding-left: 2em;\n  text-indent: -1em;"));
    EXPECT_FALSE(has(rule, "text-indent: 2em;"));
    EXPECT_TRUE(has(rule, "break-after: avoid;"));
    // A role outside the table is its own class.
    EXPECT_EQ(role_class_name("签名"), "签名");
    EXPECT_EQ(role_class_name(""), "");
    EXPECT_EQ(role_class_name("封面题行16"), "cover-t16");
    // An unknown table kind falls back to the box class, unlike an unknown role, which keeps its
    // own name.
    EXPECT_EQ(table_kind_class("three_line"), "three");
    EXPECT_EQ(table_kind_class("other"), "box");
}

TEST(StyleSheet, TablesCalloutsAndFamilyAdditions) {
    DesignSpec d;
    d.colors["risk_high"] = "#a00";
    d.blocks.table.kind = "grid";
    d.blocks.table.border_pt = 0.5;
    d.blocks.risk = CalloutBlockSpec{"top_bar", 3, "danger", 0, "", "", 0, 0};
    IdentityContext c;
    std::string css = render_design_css(d, c, {});
    // Colour keys become custom properties with the underscore turned into a hyphen. The risk rule
    // reads the property by that name and carries a fixed colour for designs that do not define
    // it.
    EXPECT_TRUE(has(css, "  --t-color-risk-high: #A00;"));
    EXPECT_TRUE(has(css, ".risk.high { background: var(--t-color-risk-high, #A63D40); }"));
    EXPECT_TRUE(has(css, "table.data.grid { border: 0.5pt solid #000000; }"));
    EXPECT_FALSE(has(css, "thead th { background"));
    // "danger" is not among the design's colours, so the bar is black. A padding of 0 counts as
    // not set and becomes 8pt; the summary callout in the next test sets 6 and keeps it.
    EXPECT_TRUE(has(css, ".callout.risk {  }\n.callout.risk td { border-left: 3pt solid #000000;  padding: 8pt; }\n"));
    d.blocks.table.kind = "action";
    EXPECT_TRUE(has(render_design_css(d, c, {}), "table.data.action thead th {\n  background: #000000;"));
    // The family's additions must come last in the sheet, so a section added behind them fails
    // here. The checks below keep one family's additions out of another's sheet.
    EXPECT_TRUE(render_design_css(family("T5"), c, {}).ends_with(
        ".viz .s-fig-cap { page-break-after: avoid; break-after: avoid; }\n"));
    EXPECT_FALSE(has(render_design_css(family("T3"), c, {}), ".viz"));
    EXPECT_FALSE(has(render_design_css(family("T3"), c, {}), ".band"));
    EXPECT_TRUE(has(render_design_css(family("T1"), c, {}), ".s-party strong { font-weight: 700; }\n"));
}

TEST(StyleSheet, SectionsInOrder) {
    DesignSpec d;
    d.id = "T2";
    d.styles["文书标题"];
    d.blocks.title_rule = RuleBlockSpec{1.5, "primary"};
    d.blocks.meta_rule = RuleBlockSpec{0.5, "rule"};
    d.blocks.summary = CalloutBlockSpec{"", 2, "accent", 0, "", "fill", 6, 2};
    IdentityContext c;
    const std::string css = render_design_css(d, c, {});
    // Order matters because, between rules of equal specificity, the later one wins. The title's
    // border at the tail, for example, has the same selector as its role rule and must follow it.
    const size_t root = css.find(":root {"), page = css.find("@page {"), base = css.find("\n* { box-sizing"),
                 role = css.find(".s-doc-title {"), table = css.find("table.data th, table.data td {\n  padding"),
                 callout = css.find(".callout.summary {"), tail = css.find(".s-doc-title { border-bottom");
    EXPECT_LT(root, page);
    EXPECT_LT(page, base);
    EXPECT_LT(base, role);
    EXPECT_LT(role, table);
    EXPECT_LT(table, callout);
    EXPECT_LT(callout, tail);
    // A search that fails gives the largest size_t. A missing earlier section therefore fails the
    // next comparison, but a missing tail would pass its own, so it is checked by itself.
    ASSERT_NE(tail, std::string::npos);
    EXPECT_TRUE(has(css, "/* UA heading 默认 2em/bold/段距不得叠到 tokens 的 .s-* 上。 */\nh1, h2, h3, h4, h5, h6 {\n"));
    EXPECT_TRUE(has(css, "@media print {\n  html, body {\n    background: #fff;\n"));
    // The indent of 2 applies on both sides, so the width gives up 4em in total. Without that, a
    // full-width table plus its margins would run past the text area.
    EXPECT_TRUE(has(css, ".callout.summary { margin-left: 2em; margin-right: 2em; width: calc(100% - 4em); }\n"
                         ".callout.summary td { border-left: 2pt solid #000000; background: #000000; padding: 6pt; }\n"));
    EXPECT_TRUE(has(css, ".s-doc-title { border-bottom: 1.5pt solid #000000; padding-bottom: 4pt; }\n"
                         ".meta-rule { border-bottom: 0.5pt solid #000000; }\n"));
    EXPECT_TRUE(has(css, "  .doc-body { page-break-before: always; break-before: page; }\n}\n"));
}

TEST(HtmlText, EscapesAndDropsControls) {
    EXPECT_EQ(core::escape_html("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    // The length is given so that exactly the nine listed characters are passed. Three controls
    // are dropped, while tab, line feed and carriage return stay.
    EXPECT_EQ(core::escape_html(std::string("x\x01\x0b\x0cy\tz\n\r", 9)), "xy\tz\n\r");
    EXPECT_EQ(core::escape_html("a\uFFFEb\uFFFF中"), "ab中");
    // This design lacks 正文 as well as 此致, and the paragraph still gets the body class.
    EXPECT_EQ(role_element(DesignSpec{}, "此致", "x"), "<p class=\"s-body\">x</p>");
}

// Each case is a small document under one family and what its body must
// (or must not) hold.
TEST(DesignBlocksHtml, BlocksAsSmallDocuments) {
    // Two tables in a row get an empty paragraph between them; a table before a heading does not.
    // Rows follow the header's three columns: the row with one cell is filled up with two empty
    // ones, and the fourth cell of the longer row is dropped. Only a cell that is exactly 高 is
    // graded, not 较高. Outside links become text with the address behind it, while links within the
    // page stay links.
    const struct {
        std::string family, markdown;
        // The absent parts guard the other side of a case. For T1, （一）事实 is written as a paragraph
        // and takes no number, so 诉讼请求 is h-1 and no h-2 may appear.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"T3", "| a | b |\n|---|---|\n| 1 | 2 |\n\n| c | d |\n|---|---|\n| 3 | 4 |\n", {"</table><p></p><table"}, {}},
        {"T3", "| a | b |\n|---|---|\n| 1 | 2 |\n\n## 下节\n", {"</table><h2"}, {"<p></p>"}},
        {"T3", "| 事项 | 风险 |\n|---|---|\n| 甲 | 高 |\n| 乙 | 较高 |\n",
         {"<span class=\"risk high\">高</span>", "<td class=\"s-td\" style=\"text-align:left\">较高</td>"},
         {"risk high\">较高"}},
        {"T3", "| a | b | c |\n|---|---|---|\n| 1 |\n| 4 | 5 | 6 | 7 |\n",
         {"<tr><td class=\"s-td\" style=\"text-align:left\">1</td><td class=\"s-td\" style=\"text-align:left\"></td>"
          "<td class=\"s-td\" style=\"text-align:left\"></td></tr>"},
         {">7<"}},
        {"T3", "![流程图](missing.png)\n", {"<div class=\"fig viz\">", "[图：流程图]</p></div>"}, {"<img"}},
        {"T3", "见[官网](https://example.com/a?b=1&c=2)与[第三节](#h-3)。\n",
         {"官网 (https://example.com/a?b=1&amp;c=2)", "<a href=\"#h-3\">第三节</a>"}, {"href=\"https"}},
        {"T1", "# 起诉状\n\n## （一）事实\n\n## 一、诉讼请求\n",
         {"<p class=\"s-body\">（一）事实</p>", "<h3 class=\"s-h2\" id=\"h-1\">一、诉讼请求</h3>"}, {"id=\"h-2\""}},
        {"T3", "甲 < 乙 & \"丙\" '丁'\x01\x02\t戊\n",
         {"甲 &lt; 乙 &amp; &quot;丙&quot; &#39;丁&#39;\t戊"}, {"\x01", "< 乙"}},
        {"T3", "<script>alert(1)</script>\n", {}, {"<script>"}},
    };
    for (const auto& c : cases) {
        const DesignSpec d = family(c.family);
        IdentityContext context;
        // The last two arguments say that no cover has taken the title and that this is the
        // outermost walk, not the content of a list item or quote.
        const std::string html = render_design_blocks_html(d, context, read_markdown_blocks(c.markdown), false, false);
        for (const std::string& p : c.present) EXPECT_TRUE(has(html, p)) << c.markdown << "\n" << html;
        for (const std::string& a : c.absent) EXPECT_FALSE(has(html, a)) << c.markdown << "\n" << html;
    }
}

// One unformatted run as inline content. Building cells directly keeps their blanks under the
// test's control, without the Markdown reader in between.
IrInlines text(std::string t) { return {IrInline{IrText{std::move(t)}}}; }

TEST(DesignBlocksHtml, RiskCellWithATrailingBlankIsGraded) {
    IrTable table;
    table.header = {text("事项"), text("等级")};
    // The grade is compared after trimming and the trimmed text is written, so "高 " and " 低" are
    // marked without their blanks. 较高 contains a grade but is not one, hence two marks in all.
    table.rows = {{text("甲"), text("高 ")}, {text("乙"), text("较高")}, {text("丙"), text(" 低")}};
    const std::string html =
        render_design_blocks_html(family("T3"), IdentityContext{}, IrBlocks{IrBlock{table}}, false, false);
    EXPECT_TRUE(has(html, "<td class=\"s-td\" style=\"text-align:center\"><span class=\"risk high\">高</span></td>"))
        << html;
    EXPECT_TRUE(has(html, "<span class=\"risk low\">低</span>"));
    EXPECT_EQ(count(html, "<span class=\"risk"), 2u);
}

TEST(DesignBlocksHtml, SalutationTakesTheClosingLines) {
    DesignSpec d = family("T1");
    d.styles["此致"];
    IdentityContext context;
    const std::string html = render_design_blocks_html(
        d, context, read_markdown_blocks("# 民事起诉状\n\n原告：张三\n\n## 此致\n\n某某人民法院\n\n具状人：张三\n\n2026年5月1日\n"),
        false, false);
    EXPECT_TRUE(has(html, "<p class=\"s-closing\">此致</p>")) << html;
    // The search leaves the heading level open, so 此致 may not appear as a heading of any level.
    EXPECT_FALSE(has(html, ">此致</h"));
    EXPECT_TRUE(has(html, "某某人民法院</p>"));
    // The salutation depends on the style alone. Without it, the same line is an ordinary heading
    // again.
    d.styles.erase("此致");
    EXPECT_TRUE(has(render_design_blocks_html(d, context, read_markdown_blocks("# 函\n\n## 此致\n"), false, false), ">此致</h2>"));
}

TEST(DesignHtmlPage, ReportChaptersCoverAndContents) {
    const DesignSpec d = family("T4");
    IdentityContext context;
    context.title = "尽调报告";
    const std::string page =
        render_export_style_html(d, "# 海川科技尽职调查报告\n\n引言\n\n## 1 概述\n\n甲\n\n## 2 风险\n\n乙\n", context);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"));
    EXPECT_TRUE(has(page, "<body class=\"has-cover\">"));
    // The title heading of the Markdown goes before the title in the context, which differs here
    // on purpose. The context's title is used when the Markdown has no such heading, as in the
    // next test.
    EXPECT_TRUE(has(page, "<title>海川科技尽职调查报告</title>"));
    EXPECT_TRUE(has(page, "<section class=\"cover\"><div class=\"band\">"));
    const size_t toc = page.find("<section class=\"toc-page\">");
    const size_t ch1 = page.find("<section class=\"ch1\">");
    const size_t ch2 = page.find("<section class=\"ch2\">");
    ASSERT_NE(toc, std::string::npos);
    ASSERT_NE(ch1, std::string::npos);
    ASSERT_NE(ch2, std::string::npos);
    // The contents stay open until the first chapter; content before it sits inside.
    const std::string before = page.substr(toc, ch1 - toc);
    EXPECT_TRUE(has(before, "引言"));
    EXPECT_TRUE(before.ends_with("</section>"));
    EXPECT_TRUE(has(page.substr(ch1, ch2 - ch1), "</section>"));
    // No further chapter follows to close the last one, so its section has to be closed at the end
    // of the article.
    EXPECT_TRUE(has(page, "</section>\n</article>"));
    EXPECT_EQ(count(page, "<section"), count(page, "</section>"));
    EXPECT_TRUE(has(page, "<a href=\"#h-1\">1\u3000概述</a>"));
}

TEST(DesignHtmlPage, PlainFamilyWithoutCover) {
    const DesignSpec d = family("T3");
    IdentityContext context;
    context.title = "备忘<录>";
    const std::string page = render_export_style_html(d, "正文一段\n", context);
    EXPECT_TRUE(has(page, "<body>\n<article class=\"sheet\">"));
    // The search is for the markup's attribute, since class names can also occur in the style
    // sheet of the same page.
    EXPECT_FALSE(has(page, "class=\"cover\""));
    EXPECT_TRUE(has(page, "备忘&lt;录&gt;"));
    EXPECT_FALSE(has(page, "备忘<录>"));
    // A title reaches the running header as a CSS string: it cannot close
    // the style element.
    DesignSpec t4 = family("T4");
    t4.header.enabled = true;
    const std::string hostile = render_export_style_html(t4, "# </style><script>x</script>\n\n## 1 一\n", IdentityContext{});
    // The one match is the page's own closing tag. Had the title reached the sheet unescaped,
    // there would be a second one and the sheet would end early.
    EXPECT_EQ(count(hostile, "</style>"), 1u);
    EXPECT_FALSE(has(hostile, "<script"));
    // The running header shortens long titles: of 26 characters, 24 are kept and an ellipsis
    // follows. The cut counts the raw characters and comes before escaping, so no escape is split.
    EXPECT_TRUE(has(hostile, "content: \"\\3c /style\\3e \\3c script\\3e x\\3c /scrip…\";")) << hostile;
    // An empty text still gives a whole page.
    const std::string empty = render_export_style_html(d, "", IdentityContext{});
    // With neither a heading nor a context title, the design's name becomes the page title.
    EXPECT_TRUE(has(empty, "<title>" + d.name + "</title>") || d.name.empty());
    EXPECT_TRUE(empty.ends_with("</article>\n</body>\n</html>\n"));
}

// Printed by Debian's Chromium: a report's cover, contents and chapter
// pages; with its header switched off the chapter title stands only in its
// heading, on no page's top line.
TEST(DesignHtmlPrint, ReportPagesAndADisabledHeader) {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time apart, and removing the directory first
    // clears what an earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("qm-design-html-print-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto print = [&](const DesignSpec& d, const std::string& name) {
        const fs::path html = dir / (name + ".html"), pdf = dir / (name + ".pdf");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before Chromium opens it.
        std::ofstream(html) << render_export_style_html(
            d, "# 海川报告\n\n## 1 概述\n\n概述正文。\n\n## 2 风险\n\n风险正文。\n", IdentityContext{});
        // A profile inside the test directory keeps the run apart from the user's own browser.
        // Chromium's own header and footer are off because their text would mix with the margin
        // boxes under test.
        core::ProcessSpec spec{.program = "/usr/bin/chromium",
                               .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                        "--user-data-dir=" + (dir / "profile").string(), "--no-pdf-header-footer",
                                        "--print-to-pdf=" + pdf.string(), "file://" + html.string()}};
        (void)core::run_process(spec);
        core::ProcessSpec text{.program = "pdftotext", .args = {"-layout", pdf.string(), "-"}};
        const auto ran = core::run_process(text);
        // When pdftotext cannot be run, the text is empty. The result of the print itself is not
        // looked at; the assertions on the body text below catch both cases.
        return ran ? ran->stdout_data : std::string();
    };
    DesignSpec d = family("T4");
    d.header.enabled = true;
    const std::string shown = print(d, "shown");
    d.header.enabled = false;
    const std::string hidden = print(d, "hidden");
    // The clean-up stands before the assertions, since a failed ASSERT leaves the test at once and
    // the directory would stay behind.
    fs::remove_all(dir);
    ASSERT_TRUE(has(shown, "概述正文")) << shown;
    ASSERT_TRUE(has(hidden, "概述正文")) << hidden;
    // The chapter page: its heading, and with the header on its title again
    // above it (pdftotext writes the ideographic space as a blank).
    const auto chapter_page = [](const std::string& text) {
        // 概述正文 occurs only in the chapter's body, not in the contents, so it leads to the right
        // page. Form feeds separate the pages. With none before the match, from is npos and from +
        // 1 wraps to 0, so the length counts from the start of the text.
        const size_t at = text.find("概述正文");
        const size_t from = text.rfind('\f', at);
        return text.substr(from == std::string::npos ? 0 : from + 1, text.find('\f', at) - (from + 1));
    };
    EXPECT_EQ(count(chapter_page(shown), "1 概述"), 2u) << shown;
    EXPECT_EQ(count(chapter_page(hidden), "1 概述"), 1u) << hidden;
    // Hiding the header must not change the page count: the margin stays the same size, with or
    // without text in it.
    EXPECT_EQ(count(shown, "\f"), count(hidden, "\f"));
    // Page by page: the cover without a number, the contents, then one page
    // per chapter with its title on top and the page counter at the foot.
    std::vector<std::string> pages;
    // pdftotext ends each page with a form feed, so text is taken only up to one and nothing is
    // left over after the last page.
    for (size_t from = 0, at; (at = shown.find('\f', from)) != std::string::npos; from = at + 1)
        pages.push_back(shown.substr(from, at - from));
    ASSERT_EQ(pages.size(), 4u) << shown;
    // Gives the last word of a page, which is the page number when the footer shows one. For a
    // page of a single word, start is npos and start + 1 wraps to 0, which takes the whole word.
    const auto last_word = [](const std::string& text) {
        const size_t end = text.find_last_not_of(" \n");
        const size_t start = text.find_last_of(" \n", end);
        return text.substr(start + 1, end - start);
    };
    EXPECT_TRUE(has(pages[0], "海川报告"));
    EXPECT_FALSE(has(pages[0], "1 概述")) << pages[0];
    EXPECT_FALSE(has(pages[0], "保密")) << pages[0];
    EXPECT_TRUE(has(pages[1], "1 概述") && has(pages[1], "2 风险")) << pages[1];
    // The counter includes the cover, so the contents are page 2 and the two chapters pages 3 and
    // 4.
    EXPECT_EQ(last_word(pages[1]), "2") << pages[1];
    EXPECT_EQ(count(pages[2], "1 概述"), 2u) << pages[2];
    EXPECT_EQ(last_word(pages[2]), "3") << pages[2];
    EXPECT_EQ(count(pages[3], "2 风险"), 2u) << pages[3];
    EXPECT_FALSE(has(pages[3], "1 概述")) << pages[3];
    EXPECT_EQ(last_word(pages[3]), "4") << pages[3];
}

TEST(DesignBlocksHtml, SealBlocksMetaTablesCalloutsAndLists) {
    IdentityContext context;
    // A closing rule and short signature lines become the seal block.
    const DesignSpec t2 = family("T2");
    std::string html = render_design_blocks_html(
        t2, context, read_markdown_blocks("# 函\n\n正文。\n\n---\n\n海川律师事务所\n\n经办律师：李四\n\n2026年5月1日\n"), true,
        false);
    EXPECT_TRUE(has(html, "<div class=\"seal-block\"><p class=\"s-seal\">海川律师事务所</p><p class=\"s-seal\">经办律师：李四</p>"))
        << html;
    // The rule before the signature lines only marks where the block begins and is not drawn as
    // well.
    EXPECT_FALSE(has(html, "doc-rule"));
    EXPECT_FALSE(has(html, ">函<")) << "the cover carries the title";
    // Without one, T2 generates the lines from the saved identity.
    context.identity_present = true;
    context.firm_name = IdentityValue::of("海川律师事务所");
    context.lawyer_name = IdentityValue::of("李四");
    context.date_cn = "二〇二六年五月一日";
    html = render_design_blocks_html(t2, context, read_markdown_blocks("# 函\n\n正文到此为止。\n"), true, false);
    EXPECT_TRUE(has(html, "<div class=\"seal-block\"><p class=\"s-seal\">海川律师事务所</p><p class=\"s-seal\">"
                          "经办律师：李四</p><p class=\"s-seal\">二〇二六年五月一日</p></div>"))
        << html;
    // The text already has a signing line of its own, though no rule stands before it. The saved
    // identity must not add a second signature with another name.
    html = render_design_blocks_html(t2, context, read_markdown_blocks("# 函\n\n正文。\n\n经办律师：王五\n"), true, false);
    EXPECT_FALSE(has(html, "seal-block")) << html;
    // A list handed to a nested walk gets no seal block of its own.
    html = render_design_blocks_html(t2, context, read_markdown_blocks("# 函\n\n- 甲\n\n  > 引文\n"), true, false);
    EXPECT_EQ(count(html, "seal-block"), 1u) << html;

    const DesignSpec t3 = family("T3");
    IdentityContext plain;
    // The header row of such a two-column table is data like the others, so 致 becomes the first
    // label and not a column title.
    html = render_design_blocks_html(t3, plain, read_markdown_blocks("| 致 | 张三 |\n|---|---|\n| 日期 | 2026年5月1日 |\n"),
                                     false, false);
    EXPECT_TRUE(has(html, "<table class=\"meta-table\"><colgroup><col style=\"width:"));
    EXPECT_TRUE(has(html, "<tr><td class=\"lab s-meta-label\">致</td><td class=\"s-meta-value\">张三</td></tr>")) << html;
    // List items are written as paragraphs with the number or middle dot as text, so the marker
    // does not depend on the browser's list style.
    html = render_design_blocks_html(t3, plain, read_markdown_blocks("1. 甲\n2. 乙\n\n- 丙\n"), false, false);
    EXPECT_TRUE(has(html, ">1. 甲</p>") && has(html, ">2. 乙</p>") && has(html, ">\u00B7 丙</p>")) << html;

    // The bold lead 核心结论 turns the quote into the summary callout. Both paragraphs must end up in
    // the same table cell, which the second check covers.
    html = render_design_blocks_html(t2, plain, read_markdown_blocks("> **核心结论**：合同可以解除。\n>\n> 理由如下。\n"),
                                     false, false);
    EXPECT_TRUE(has(html, "<table class=\"callout summary\"><tr><td>")) << html;
    EXPECT_TRUE(has(html, "理由如下。</p></td></tr></table>")) << html;
}

TEST(DesignHtmlPage, CoversContentsAndIdentityValues) {
    IdentityContext context;
    // Level-3 headings take a number but no row of the contents.
    DesignSpec t4 = family("T4");
    std::string page = render_export_style_html(t4, "# 报告\n\n## 1 一\n\n#### 细节\n\n## 2 二\n", context);
    EXPECT_TRUE(has(page, "<a href=\"#h-1\">1\u3000一</a>"));
    // Rows link by the number given in the body, so the link jumps from h-1 to h-3 past the lower
    // heading.
    EXPECT_TRUE(has(page, "<a href=\"#h-3\">2\u3000二</a>")) << page;
    EXPECT_TRUE(has(page, "<h4 class=\"s-h3\" id=\"h-2\">细节</h4>")) << page;
    EXPECT_FALSE(has(page, "<a href=\"#h-2\">"));
    // A layout set on the design overrides the structure of its family: plain takes the contents
    // away from T4, and cover_toc below gives them to T3, which has none by itself.
    t4.document_layout = DocumentLayout{std::nullopt, LayoutStructure::plain, std::nullopt};
    page = render_export_style_html(t4, "# 报告\n\n## 1 一\n", context);
    // The quote and bracket limit the search to markup, as the style sheet may still contain the
    // class name.
    EXPECT_FALSE(has(page, "toc-page\">"));
    EXPECT_EQ(count(page, "<section"), count(page, "</section>"));
    DesignSpec t3 = family("T3");
    t3.document_layout = DocumentLayout{std::nullopt, LayoutStructure::cover_toc, std::nullopt};
    page = render_export_style_html(t3, "# 报告\n\n## 1 一\n", context);
    EXPECT_TRUE(has(page, "<section class=\"toc-page\"><h2 class=\"s-")) << page;
    EXPECT_EQ(count(page, "<section"), count(page, "</section>"));

    // A heading the body writes as a paragraph takes no row and no number,
    // so every row still links to its heading.
    DesignSpec t1 = family("T1");
    t1.document_layout = DocumentLayout{std::nullopt, LayoutStructure::cover_toc, std::nullopt};
    page = render_export_style_html(t1, "# 起诉状\n\n## （一）事实\n\n## 1 理由\n", context);
    EXPECT_TRUE(has(page, "<a href=\"#h-1\">1\u3000理由</a>")) << page;
    EXPECT_TRUE(has(page, "id=\"h-1\">1 理由<")) << page;
    EXPECT_FALSE(has(page, "\">（一）事实</a>"));

    // Outside sample mode an unset value writes nothing, a blank one the line.
    const DesignSpec t2 = family("T2");
    page = render_export_style_html(t2, "# 关于某某事项的法律意见书\n\n正文\n", context);
    EXPECT_FALSE(has(page, "××律师事务所"));
    EXPECT_TRUE(has(page, "<section class=\"doc-body\">"));
    // A blank value is not the same as an unset one: it prints a line to fill in by hand, while
    // the unset firm above left no trace on the page.
    context.firm_name = IdentityValue::blank();
    page = render_export_style_html(t2, "# 关于某某事项的法律意见书\n\n正文\n", context);
    EXPECT_TRUE(has(page, "<p class=\"s-cover-head-firm\">＿＿＿＿＿＿</p>")) << page;
    IdentityContext sample;
    sample.sample = true;
    // In sample mode even an empty text gives a filled cover, with placeholder names where the
    // identity and the Markdown supply nothing.
    page = render_export_style_html(t2, "", sample);
    EXPECT_TRUE(has(page, "××律师事务所"));
    EXPECT_TRUE(has(page, "××贸易有限公司"));
    EXPECT_TRUE(has(page, ">解除采购合同相关事项</p>"));
    // A forty-character title becomes lines of sixteen, sixteen and eight.
    const std::string forty = "关于海川科技有限公司与某某贸易有限公司采购合同解除及违约责任承担事项的分析备忘录";
    // Checks the premise of the line split, counted in characters and not in bytes: 16 + 16 + 8 =
    // 40. The last line therefore holds the final eight characters.
    ASSERT_EQ(core::count_scalars(forty), 40u);
    page = render_export_style_html(t2, "# " + forty + "\n\n正文\n", IdentityContext{});
    EXPECT_EQ(count(page, "<p class=\"s-cover-t18\">"), 3u) << page;
    EXPECT_TRUE(has(page, "<p class=\"s-cover-t18\">事项的分析备忘录</p>"));
}

}  // namespace
}  // namespace qm::export_design
