/*
 * Turns parsed documents into a compact string notation and compares it with expected strings, so
 * a table of Markdown samples can pin down the reader's output. The dump overloads call one
 * another down through nested blocks and inline runs. What the notation leaves out, such as table
 * body cells and the inline runs of headings, is checked by reaching into the variants directly.
 * Further tests cover footnote numbering, review marks, footnote line rewriting, plain text and a
 * builder fed with unbalanced events.
 */
#include "documents/export_design/document_ir.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

// Declared ahead because runs nest: the overload for one run calls this one for its children, and
// this one calls back for each element.
std::string dump(const IrInlines& inlines);

// Gives one run as a short token. A marked run prints as INS for form 0 and as DEL for any other
// form, followed by its id. Author and date are not printed, so a comparison of dumps does not
// check them.
std::string dump(const IrInline& i) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branch is chosen at compile time, so each one may use members that only its own
            // alternative has.
            if constexpr (std::is_same_v<T, IrText>) return "T'" + v.text + "'";
            else if constexpr (std::is_same_v<T, IrStrong>) return "B" + dump(v.children);
            else if constexpr (std::is_same_v<T, IrEmphasis>) return "I" + dump(v.children);
            else if constexpr (std::is_same_v<T, IrCode>) return "C'" + v.text + "'";
            else if constexpr (std::is_same_v<T, IrLink>) return "L(" + v.url + "," + v.title + ")" + dump(v.children);
            else if constexpr (std::is_same_v<T, IrLineBreak>) return "BR";
            else if constexpr (std::is_same_v<T, IrFootnoteRef>) return "FN" + std::to_string(v.number);
            else if constexpr (std::is_same_v<T, IrMarkedText>)
                return (v.mark.form == 0 ? "INS" : "DEL") + std::to_string(v.mark.id) + "'" + v.text + "'";
            else if constexpr (std::is_same_v<T, IrReviewAnchor>)
                return std::string(v.mark.anchor == ReviewMark::Anchor::range_start ? "CS"
                                   : v.mark.anchor == ReviewMark::Anchor::range_end ? "CE"
                                                                                   : "CP") +
                       std::to_string(v.mark.id);
            else return "?";
        },
        i.value);
}

std::string dump(const IrInlines& inlines) {
    std::string out = "[";
    for (size_t k = 0; k < inlines.size(); ++k) out += (k ? "," : "") + dump(inlines[k]);
    return out + "]";
}

std::string dump(const IrBlocks& blocks);

// Gives one block as a token. Titles and headings print their plain text and not their runs, and a
// quote without a label prints "-", which keeps it apart from a quote with an empty label.
std::string dump(const IrBlock& b) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, IrTitle>) return "Title'" + v.text + "'";
            else if constexpr (std::is_same_v<T, IrHeading>) return "H" + std::to_string(v.level) + "'" + v.text + "'";
            else if constexpr (std::is_same_v<T, IrParagraph>) return "P" + dump(v.inlines);
            else if constexpr (std::is_same_v<T, IrList>) {
                std::string out = std::string(v.ordered ? "OL" : "UL") + std::to_string(v.start) + "{";
                for (size_t k = 0; k < v.items.size(); ++k) out += (k ? "|" : "") + dump(v.items[k]);
                return out + "}";
            } else if constexpr (std::is_same_v<T, IrQuote>) return "Q(" + v.label.value_or("-") + "){" + dump(v.blocks) + "}";
            else if constexpr (std::is_same_v<T, IrTable>) {
                std::string out = "Tab(";
                // Each column adds its enum value as one digit, so left, center and right give
                // "123".
                for (TableAlign a : v.alignments) out += std::to_string(static_cast<int>(a));
                out += ")h";
                for (const auto& c : v.header) out += dump(c);
                // Only the number of body rows is printed; a test that cares about their cells has
                // to read them from the table.
                out += " rows" + std::to_string(v.rows.size());
                return out;
            } else if constexpr (std::is_same_v<T, IrImage>) return "Img(" + v.alt + "," + v.url + "," + v.title + ")";
            else return "Rule";
        },
        b.value);
}

// Blocks are joined by one space and an empty list gives an empty string, which is why a quote
// holding nothing but its label ends in "{}".
std::string dump(const IrBlocks& blocks) {
    std::string out;
    for (size_t k = 0; k < blocks.size(); ++k) out += (k ? " " : "") + dump(blocks[k]);
    return out;
}

struct Case {
    const char* markdown;
    const char* blocks;
};

// The first level-1 heading becomes the title even when other headings precede it, and the
// remaining levels move up by one and stop at 3: "##" gives H1, "###" gives H2, "####" and deeper
// give H3. Pictures leave their paragraph, heading or table and follow it as blocks of their own.
// A code block becomes one paragraph per line, with blank lines kept.
TEST(ReadMarkdownDocument, BlocksAsTheWritersSeeThem) {
    // In the quote samples, bold text with its colon inside the marks moves into the label, while
    // a colon outside leaves the bold text in the body. Bold text inside a list in the quote gives
    // no label.
    const Case cases[] = {
        {"", ""},
        {"# A\n\n# B\n", "Title'A' H1'B'"},
        {"## x\n\n# y\n", "H1'x' Title'y'"},
        {"# t\n\n#### a\n\n##### b\n\n###### c\n\n### d\n", "Title't' H3'a' H3'b' H3'c' H2'd'"},
        {"\u3000\u3000\n", ""},
        {"See ![seal](seal.png) below\n", "P[T'See ',T' below'] Img(seal,seal.png,)"},
        {"![seal](seal.png \"印\")\n", "Img(seal,seal.png,印)"},
        // Every picture of a paragraph stays, in order.
        {"![a](1.png) and ![b](2.png)\n", "P[T' and '] Img(a,1.png,) Img(b,2.png,)"},
        {"# 标题 ![logo](l.png)\n\n正文\n", "Title'标题 ' Img(logo,l.png,) P[T'正文']"},
        {"|a|b|\n|-|-|\n|![x](x.png)|y|\n", "Tab(00)h[T'a'][T'b'] rows1 Img(x,x.png,)"},
        {"~~void~~ text\n", "P[T'void',T' text']"},
        {"- [x] done\n- [ ] open\n", "UL1{P[T'☑ ',T'done']|P[T'☐ ',T'open']}"},
        {"3. c\n4. d\n", "OL3{P[T'c']|P[T'd']}"},
        {"```rust\na\n\nb\n```\n", "P[C'a'] P[C''] P[C'b']"},
        {"```\n```\n", "P[C'']"},
        {"one\ntwo\n", "P[T'one',T' ',T'two']"},
        {"one  \ntwo\n", "P[T'one',BR,T'two']"},
        {"> **核心结论：** 无效\n", "Q(核心结论){P[T' 无效']}"},
        {"> **风险：** 合同无效\n", "Q(风险){P[T' 合同无效']}"},
        {"> **风险提示**：注意\n", "Q(风险){P[B[T'风险提示'],T'：注意']}"},
        {"> **本案结论** 无效\n", "Q(-){P[B[T'本案结论'],T' 无效']}"},
        {"> **争议焦点**\n", "Q(争议焦点){}"},
        {"> - **风险** a\n", "Q(-){UL1{P[B[T'风险'],T' a']}}"},
        {"|a|b|c|\n|:--|:-:|--:|\n", "Tab(123)h[T'a'][T'b'][T'c'] rows0"},
        {"<u>x</u>\n", "P[T'<u>',T'x',T'</u>']"},
        {"<div>\n块\n</div>\n", "P[T'<div>\n'] P[T'块\n'] P[T'</div>\n']"},
        {"a\n\n---\n\nb\n", "P[T'a'] Rule P[T'b']"},
        {"[法条](https://a.cn \"t\")\n", "P[L(https://a.cn,t)[T'法条']]"},
        {"**“合同”**无效\n", "P[B[T'“合同”'],T'无效']"},
        {"`x`*y*\n", "P[C'x',I[T'y']]"},
        {"见[^1]\n", "P[T'见[^1]']"},
    };
    for (const Case& c : cases) {
        // Names the Markdown sample in a failure message, since all samples share the same
        // expectation line.
        SCOPED_TRACE(c.markdown);
        const DocumentIr doc = read_markdown_document(c.markdown);
        EXPECT_EQ(dump(doc.blocks), c.blocks);
    }
}

// Two references that differ only in case reach the same definition, yet each gets its own number
// and its own copy of the content. The definition uses a full-width colon, so the rewriting of
// such lines is covered too.
TEST(ReadMarkdownDocument, FootnotesNumberedPerReference) {
    const DocumentIr doc = read_markdown_document("甲[^a]，乙[^A]。\n\n[^a]：注释\n");
    EXPECT_EQ(dump(doc.blocks), "P[T'甲',FN1,T'，乙',FN2,T'。']");
    // A fatal check, because the loop below indexes both notes.
    ASSERT_EQ(doc.footnotes.size(), 2u);
    for (uint32_t k = 0; k < 2; ++k) {
        EXPECT_EQ(doc.footnotes[k].number, k + 1);
        ASSERT_EQ(doc.footnotes[k].content.size(), 1u);
        EXPECT_EQ(dump(doc.footnotes[k].content[0]), "[T'注释']");
    }
}

// Each paragraph of a note stays a separate entry, while the list collapses into a single text run
// with its items separated by a line break.
TEST(ReadMarkdownDocument, FootnoteContentFlattensOtherBlocks) {
    const DocumentIr doc = read_markdown_document("甲[^n]\n\n[^n]: 第一段\n\n    - 一\n    - 二\n");
    ASSERT_EQ(doc.footnotes.size(), 1u);
    ASSERT_EQ(doc.footnotes[0].content.size(), 2u);
    EXPECT_EQ(dump(doc.footnotes[0].content[0]), "[T'第一段']");
    EXPECT_EQ(dump(doc.footnotes[0].content[1]), "[T'一\n二']");
}

// With review options the marks become marked text and comment anchors in
// headings, paragraphs and cells; code, pictures and footnotes keep them as
// the author wrote them; without options the text stays literal.
TEST(ReadMarkdownDocument, ReviewMarksWithOptions) {
    const critic_markup::ReviewMarkOptions options{.author = "审阅人", .date = "2026-01-01T00:00:00Z"};
    const std::string markdown =
        "## 第{--一--}{++二++}条\n\n甲{==乙==}{>>说明<<}丙 `码{++x++}`\n\n| 列 |\n|---|\n| {~~旧~>新~~} |\n\n"
        "![图{++a++}](p.png)\n\n注[^1]\n\n[^1]: 脚{++注++}";
    // Ids run through the whole body: the comment has 0, the heading's deletion and insertion 1
    // and 2, and the cell's pair 3 and 4.
    const DocumentIr doc = read_markdown_document(markdown, &options);
    ASSERT_TRUE(doc.review);
    ASSERT_EQ(doc.blocks.size(), 5u);
    const auto& heading = std::get<IrHeading>(doc.blocks[0].value);
    EXPECT_EQ(dump(heading.inlines), "[T'第',DEL1'一',INS2'二',T'条']") << "the comment takes id 0";
    // The heading's plain text follows its marks: the deleted character is gone and the inserted
    // one stays.
    EXPECT_EQ(heading.text, "第二条");
    EXPECT_EQ(dump(std::get<IrParagraph>(doc.blocks[1].value).inlines), "[T'甲',CS0,T'乙',CE0,T'丙 ',C'码{++x++}']");
    const auto& table = std::get<IrTable>(doc.blocks[2].value);
    EXPECT_EQ(dump(table.rows.at(0).at(0)), "[DEL3'旧',INS4'新']");
    EXPECT_EQ(std::get<IrImage>(doc.blocks[3].value).alt, "图{++a++}");
    ASSERT_EQ(doc.footnotes.size(), 1u);
    EXPECT_EQ(dump(doc.footnotes[0].content.at(0)), "[T'脚{++注++}']");

    const DocumentIr literal = read_markdown_document(markdown);
    EXPECT_FALSE(literal.review);
    EXPECT_EQ(std::get<IrHeading>(literal.blocks[0].value).text, "第{--一--}{++二++}条");
}

// The second expectation keeps the first one meaningful: the same sample does yield a footnote
// through the full reader, so the lack of FN comes from reading the body only.
TEST(ReadMarkdownBlocks, KeepsFootnoteSyntaxAsText) {
    const std::string blocks = dump(read_markdown_blocks("甲[^a]\n\n[^a]: 注\n"));
    EXPECT_EQ(blocks.find("FN"), std::string::npos) << blocks;
    EXPECT_EQ(read_markdown_document("甲[^a]\n\n[^a]: 注\n").footnotes.size(), 1u);
}

// Up to three leading spaces are accepted, but four are not, as Markdown then reads indented code.
// An empty label or one containing "]" is no definition. Spaces after a full-width colon shrink to
// one, and CRLF line ends survive.
TEST(FootnoteLines, ColonsAndDetection) {
    const struct {
        const char* in;
        const char* normalized;
        bool has;
    } cases[] = {
        {"[^1]：注释", "[^1]: 注释", true},
        {"   [^1]：  注释\r\n正文", "   [^1]: 注释\r\n正文", true},
        {"    [^1]：注释", "    [^1]：注释", false},
        {"[^]：x", "[^]：x", false},
        {"[^1]: x", "[^1]: x", true},
        {"正文[^1]", "正文[^1]", false},
        {"[^a]b]: x", "[^a]b]: x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_footnote_colons(c.in), c.normalized);
        // Detection runs on the rewritten text, so lines with a full-width colon count as
        // definitions here.
        EXPECT_EQ(has_footnote_definitions(normalize_footnote_colons(c.in)), c.has);
    }
}

// Nested runs contribute their text, a line break gives a newline, and footnote references and
// deleted text give nothing, which leaves "ab\n留".
TEST(PlainText, InlinesAndBlocks) {
    IrInlines ins;
    ins.push_back({IrText{"a"}});
    ins.push_back({IrStrong{{IrInline{IrCode{"b"}}}}});
    ins.push_back({IrLineBreak{}});
    ins.push_back({IrFootnoteRef{1}});
    ins.push_back({IrMarkedText{"删", ReviewMark{1, {}, {}}}});
    ins.push_back({IrMarkedText{"留", ReviewMark{0, {}, {}}}});
    EXPECT_EQ(inline_plain_text(ins), "ab\n留");
    // An ideographic space and a line break both count as blank.
    EXPECT_TRUE(inlines_are_blank({IrInline{IrText{" \u3000"}}, IrInline{IrLineBreak{}}}));
    EXPECT_FALSE(inlines_are_blank(ins));

    const DocumentIr doc = read_markdown_document("|a|b|\n|-|-|\n|1|2|\n\n> x\n>\n> y\n");
    ASSERT_EQ(doc.blocks.size(), 2u);
    // Cells are joined by tabs and rows by newlines, with the header as the first row.
    EXPECT_EQ(block_plain_text(doc.blocks[0]), "a\tb\n1\t2");
    EXPECT_EQ(block_plain_text(doc.blocks[1]), "x\ny");
    EXPECT_EQ(block_plain_text(IrBlock{IrRule{}}), "");
}

// End events without a start must not break the builder. The stray item and cell ends leave no
// trace, while the stray strong end leaves an empty bold run, the "B[]" in the result.
TEST(IrBuilder, ToleratesUnbalancedEvents) {
    IrBuilder b;
    IrEvent end_item;
    end_item.kind = IrEventKind::end;
    end_item.tag = IrTag::item;
    b.handle_event(end_item);
    IrEvent end_cell = end_item;
    end_cell.tag = IrTag::table_cell;
    b.handle_event(end_cell);
    IrEvent end_strong = end_item;
    end_strong.tag = IrTag::strong;
    b.handle_event(end_strong);
    // A new event is of kind text by default, so only its text has to be set.
    IrEvent text;
    text.text = "尾";
    b.handle_event(text);
    EXPECT_EQ(dump(b.finish()), "P[B[],T'尾']");
}

}  // namespace
}  // namespace qm::export_design
