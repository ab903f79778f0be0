/*
 * These tests drive the body writer from three sides: Markdown parsed into blocks and runs, single
 * runs and tables turned into XML, and whole documents built by build_document_xml. The passes
 * that rewrite blocks (footnote numbering, closing block, summary lead-in, document information)
 * change the vector they are given, so those tests parse or build the blocks first, run the pass,
 * and then check both its result and the changed blocks. XML is mostly compared as exact
 * substrings, so attribute order and spacing in the writer's output are part of what is pinned
 * here.
 */
#include "documents/export/word_body.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace qm::exports {
namespace {

using Kind = DocxBlock::Kind;

// Joins the runs without their formatting, so a comparison holds however the text is cut into
// runs. A footnote reference adds nothing here, because its number is in footnote_label and not in
// text.
std::string text_of(const std::vector<DocxRun>& runs) {
    std::string out;
    for (const DocxRun& r : runs) out += r.text;
    return out;
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The block keeps the default role Body and level 0, so the passes see an ordinary paragraph
// outside any list.
DocxBlock body(std::string text) { return DocxBlock{.kind = Kind::Paragraph, .runs = {DocxRun{.text = std::move(text)}}}; }

TEST(WordBlocks, ParagraphTextsAfterConversion) {
    struct Case {
        const char* markdown;
        const char* text;
    };
    // Whether ASCII punctuation is widened depends on its neighbours. A colon after Chinese stays
    // before a digit but changes before Chinese or at the end; a final full stop stays; a
    // semicolon changes even before a Latin letter, while a comma there does not. An invalid byte
    // becomes U+FFFD, and the "!" after it is left alone. A comment that is never closed swallows
    // everything after it, the next paragraph included, while an unclosed tag or an unknown
    // highlight class stays as literal text.
    const Case cases[] = {
        {"中文,中文.", "中文，中文."},
        {"金额:100", "金额:100"},
        {"金额:一百", "金额：一百"},
        {"真的?是!", "真的？是！"},
        {",中文;a.", ",中文；a."},
        {"㐀.㐀,x 中:", "㐀。㐀,x 中："},
        {"中\xff!文", "中\xEF\xBF\xBD!文"},
        {"行1\n行2", "行1行2"},
        {"a <!-- note --> b", "a  b"},
        {"a <!-- never closed\n\nmore", "a"},
        {"<u>未闭合", "<u>未闭合"},
        {"<mark class=\"hl-red\">x</mark>", "<mark class=\"hl-red\">x</mark>"},
        {"**“合同”**约定", "“合同”约定"},
    };
    for (const Case& c : cases) {
        const MarkdownBlocks parsed = parse_markdown_docx_blocks(c.markdown, WordLayout::Base);
        // This has to be an ASSERT, because the next line indexes blocks[0].
        ASSERT_EQ(parsed.blocks.size(), 1u) << c.markdown;
        EXPECT_EQ(text_of(parsed.blocks[0].runs), c.text) << c.markdown;
    }
    // The runs are copied out by value. A reference would dangle, since the parsed result is a
    // temporary that dies at the end of this statement. Plain CommonMark would not close the
    // emphasis here: the closing asterisks follow punctuation and stand directly before a letter.
    const auto emphasis = parse_markdown_docx_blocks("**“合同”**约定", WordLayout::Base).blocks[0].runs;
    EXPECT_TRUE(emphasis[0].bold) << "emphasis next to Chinese quotes still counts";
    EXPECT_FALSE(emphasis[1].bold);
}

TEST(WordBlocks, InlineTagsBecomeFormatting) {
    const auto runs = parse_markdown_docx_blocks("<u>下划线</u><mark class=\"hl-blue\">标</mark>*", WordLayout::Base).blocks[0].runs;
    ASSERT_EQ(runs.size(), 2u) << "a text of asterisks adds no run";
    EXPECT_TRUE(runs[0].underline);
    EXPECT_EQ(runs[0].text, "下划线");
    // The class name and the Word highlight name differ: hl-blue is written as cyan.
    EXPECT_EQ(runs[1].highlight, std::optional<std::string>("cyan"));
    EXPECT_FALSE(runs[1].underline);
}

TEST(WordBlocks, ListsByLayout) {
    // The marker is a run of its own at the front of the item, and numbering goes on from the
    // number in the source, here 3. The nested bullet's path is {4, 0}: item 4 outside, 0 for the
    // bullet itself.
    const MarkdownBlocks parsed = parse_markdown_docx_blocks("3. 甲\n4. 乙\n   - 丙\n", WordLayout::Base);
    ASSERT_EQ(parsed.blocks.size(), 3u);
    EXPECT_EQ(parsed.blocks[0].runs[0].text, "3. ");
    EXPECT_EQ(parsed.blocks[1].runs[0].text, "4. ");
    EXPECT_EQ(parsed.blocks[2].runs[0].text, "• ");
    EXPECT_EQ(parsed.blocks[2].list_path, (std::vector<std::uint64_t>{4, 0}));
    EXPECT_EQ(parsed.blocks[2].level, 2);

    // In the filing layout a list item loses both its marker and its level, so later passes treat
    // it as an ordinary paragraph. layout_closing_block, for one, leaves a closing alone when a
    // list item stands in it.
    const MarkdownBlocks filing = parse_markdown_docx_blocks("- 甲\n\n---\n", WordLayout::Filing);
    ASSERT_EQ(filing.blocks.size(), 1u) << "no rule in a court filing";
    EXPECT_EQ(text_of(filing.blocks[0].runs), "甲");
    EXPECT_EQ(filing.blocks[0].level, 0);
}

TEST(WordBlocks, HeadingRolesByLayout) {
    const char* md = "# a\n\n## b\n\n### c\n\n#### d\n";
    struct Case {
        WordLayout layout;
        std::vector<ParagraphRole> roles;
    };
    using R = ParagraphRole;
    // Four Markdown levels share two or three roles. Base pairs them (1 and 2, 3 and 4), Opinion
    // maps one to one and holds level 4 at Heading3, and Presentation merges only the first two.
    const Case cases[] = {
        {WordLayout::Base, {R::Heading1, R::Heading1, R::Heading2, R::Heading2}},
        {WordLayout::Opinion, {R::Heading1, R::Heading2, R::Heading3, R::Heading3}},
        {WordLayout::Presentation, {R::Heading1, R::Heading1, R::Heading2, R::Heading3}},
    };
    for (const Case& c : cases) {
        const auto blocks = parse_markdown_docx_blocks(md, c.layout).blocks;
        std::vector<ParagraphRole> roles;
        for (const auto& b : blocks) roles.push_back(b.role);
        EXPECT_EQ(roles, c.roles) << static_cast<int>(c.layout);
    }
}

TEST(WordBlocks, FootnotesAreNumberedInReferenceOrder) {
    // The definitions stand in another order than the references, one uses the full-width colon,
    // and one is not referenced. The result is three notes: a is referenced twice and gets ids 1
    // and 3 with its own copy each time, b gets 2, and c is dropped.
    MarkdownBlocks parsed = parse_markdown_docx_blocks(
        "甲[^a]乙[^b]丙[^a]\n\n[^b]: 表\n[^a]：见合同\n[^c]: 无人引用\n", WordLayout::Base);
    const auto notes = number_footnotes(parsed.blocks, parsed.footnotes);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].id, 1u);
    EXPECT_EQ(notes[2].id, 3u);
    ASSERT_EQ(notes[0].paragraphs.size(), 1u);
    EXPECT_EQ(text_of(notes[0].paragraphs[0]), "见合同");
    EXPECT_EQ(text_of(notes[1].paragraphs[0]), "表");
    EXPECT_EQ(text_of(notes[2].paragraphs[0]), "见合同");
    std::vector<std::string> labels;
    // number_footnotes also writes the new numbers into the body's runs, replacing the labels a
    // and b, so references and notes match by number.
    for (const DocxRun& r : parsed.blocks[0].runs)
        if (r.footnote_label) labels.push_back(*r.footnote_label);
    EXPECT_EQ(labels, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(parsed.blocks.size(), 1u) << "definitions are not body text";

    // Footnotes hold only paragraphs, so a table inside one is flattened to one paragraph per row
    // with the cells joined by " | ". The four-space indent is what keeps the table inside the
    // definition.
    MarkdownBlocks table = parse_markdown_docx_blocks("x[^t]\n\n[^t]: 表\n\n    | 甲 | 乙 |\n    |---|---|\n    | 1 | 2 |\n",
                                                      WordLayout::Base);
    ASSERT_EQ(table.footnotes.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& p : table.footnotes[0].paragraphs) texts.push_back(text_of(p));
    EXPECT_EQ(texts, (std::vector<std::string>{"表", "甲 | 乙", "1 | 2"}));
}

TEST(WordRuns, EscapingCodeLookAndBold) {
    const WordTemplate opinion = *find_word_template("opinion_letter");
    const std::string plain = write_run(DocxRun{.text = "A&B<c>'"}, ParagraphRole::Body, WordLayout::Base, base_word_template());
    EXPECT_NE(plain.find(">A&amp;B&lt;c&gt;'</w:t>"), std::string::npos);
    const DocxRun code{.text = "x", .code = true};
    const std::string letter = write_run(code, ParagraphRole::Body, WordLayout::Opinion, opinion);
    EXPECT_NE(letter.find(R"(w:ascii="Menlo")"), std::string::npos);
    EXPECT_NE(letter.find("F0F0F0"), std::string::npos);
    // Outside the opinion letter's look, a code run in Base must come out identical to plain text.
    EXPECT_EQ(write_run(code, ParagraphRole::Body, WordLayout::Base, base_word_template()),
              write_run(DocxRun{.text = "x"}, ParagraphRole::Body, WordLayout::Base, base_word_template()));
    // A bold run in a heading role must still give a single w:b element.
    const std::string bold = write_run(DocxRun{.text = "x", .bold = true}, ParagraphRole::Heading1, WordLayout::Opinion, opinion);
    EXPECT_EQ(count_of(bold, "<w:b/>"), 1u);
    // A run with neither text nor label writes nothing, but one with only a footnote label still
    // writes its reference. The size 28 below is in half-points, so 14 pt.
    EXPECT_EQ(write_run(DocxRun{}, ParagraphRole::Body, WordLayout::Base, base_word_template()), "");
    EXPECT_EQ(write_run(DocxRun{.footnote_label = "2"}, ParagraphRole::Body, WordLayout::Base, base_word_template()),
              R"(<w:r><w:rPr><w:rFonts w:ascii="Times New Roman" w:eastAsia="仿宋_GB2312"/><w:sz w:val="28"/><w:szCs w:val="28"/>)"
              R"(<w:vertAlign w:val="superscript"/></w:rPr><w:footnoteReference w:id="2"/></w:r>)");
}

std::vector<DocxRun> runs_of(std::size_t chars) {
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += "字";
    return {DocxRun{.text = s}};
}

TEST(WordTables, ColumnWidths) {
    EXPECT_EQ(column_widths({TableRow{{runs_of(3)}}}, 9026, 1), std::vector<std::uint32_t>{9026});
    const std::vector<TableRow> two = {TableRow{{runs_of(1), runs_of(1)}, true}, TableRow{{runs_of(4), runs_of(40)}}};
    // The longest cells hold 4 and 40 characters, yet the columns share the width one to six, not
    // one to ten. 9026 / 7 is 1289.43, and the two results, 1289 and 7737, still add up to exactly
    // 9026.
    EXPECT_EQ(column_widths(two, 9026, 2), (std::vector<std::uint32_t>{1289, 7737}));
    // A header cell of three characters weighs 3, a body cell of three 2.
    EXPECT_EQ(column_widths({TableRow{{runs_of(3), runs_of(12)}, true}}, 9000, 2), (std::vector<std::uint32_t>{1800, 7200}));
    // Body cells of 3 and 5 characters weigh the same, so the width is halved. In the header row
    // above, 3 and 12 count in full: 9000 * 3 / 15 = 1800.
    EXPECT_EQ(column_widths({TableRow{{runs_of(3), runs_of(5)}}}, 9000, 2), (std::vector<std::uint32_t>{4500, 4500}));

    // The text area is 3000 wide, which would leave ten columns 300 each. Each column gets 360
    // instead, and the table width follows the sum, 3600, past the text area.
    WordTemplate narrow = base_word_template();
    narrow.page_width = 3000 + narrow.margin_left + narrow.margin_right;
    TableRow row;
    for (int i = 0; i < 10; ++i) row.cells.push_back(runs_of(1));
    const std::string xml = write_table({row}, WordLayout::Base, narrow, nullptr);
    EXPECT_NE(xml.find(R"(<w:tblW w:w="3600" w:type="dxa"/>)"), std::string::npos);
    EXPECT_EQ(count_of(xml, R"(<w:gridCol w:w="360"/>)"), 10u);
}

TEST(WordTables, PresentationTableRepeatsItsHeader) {
    const PresentationStyle p = builtin_presentation_style();
    const std::vector<TableRow> rows = {TableRow{{runs_of(2), runs_of(2)}, true}, TableRow{{runs_of(2), runs_of(2)}}};
    const std::string xml = write_table(rows, WordLayout::Presentation, *find_word_template("legal_presentation"), &p);
    pugi::xml_document doc;
    // pugixml does not resolve namespaces, so the fragment loads although nothing declares its w
    // prefix. This checks only that the XML is well formed.
    ASSERT_TRUE(doc.load_string(xml.c_str()));
    EXPECT_EQ(count_of(xml, R"(<w:tcW w:w="0" w:type="auto"/>)"), 4u);
    EXPECT_EQ(count_of(xml, "<w:tblHeader/>"), 1u);
    // With type pct the width counts fiftieths of a percent, so 5000 is the full width. The cells
    // are then left on auto.
    EXPECT_NE(xml.find(R"(<w:tblW w:w="5000" w:type="pct"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<w:top w:val="single" w:sz="12" w:space="0" w:color="263238"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<w:insideV w:val="nil" w:sz="0" w:space="0" w:color="auto"/>)"), std::string::npos);
    EXPECT_NE(xml.find("ECEFF1"), std::string::npos);
}

// Puts a body paragraph before the lines and leaves it out of both results. The pass may split a
// line into several blocks, so the texts and placements returned can outnumber the lines given;
// each placement belongs to the block at the same index.
std::vector<TailPlacement> closing_of(std::vector<std::string> lines, std::vector<std::string>* texts) {
    std::vector<DocxBlock> blocks = {body("正文段落")};
    for (auto& l : lines) blocks.push_back(body(l));
    auto placements = layout_closing_block(blocks);
    texts->clear();
    for (std::size_t i = 1; i < blocks.size(); ++i) texts->push_back(text_of(blocks[i].runs));
    return {placements.begin() + 1, placements.end()};
}

TEST(WordPasses, ClosingBlockOfACourtFiling) {
    using P = TailPlacement;
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> pieces;
        std::vector<P> places;
    };
    // A salutation glued to the court's name, or a date glued to the signer, is cut into blocks of
    // its own. The line after 此致 takes the addressee's place even when it is 敬礼！, and a blank date
    // still counts as a date: the spaces before it go, those inside it stay.
    const Case cases[] = {
        {{"此致", "北京市海淀区人民法院", "具状人：张三", "2024年1月5日"},
         {"此致", "北京市海淀区人民法院", "具状人：张三", "2024年1月5日"},
         {P::Salutation, P::Addressee, P::Signature, P::Date}},
        {{"此致北京市海淀区人民法院", "具状人：张三2024年1月5日"},
         {"此致", "北京市海淀区人民法院", "具状人：张三", "2024年1月5日"},
         {P::Salutation, P::Addressee, P::Signature, P::Date}},
        {{"此致", "敬礼！", "代理人：李四", "送达：某某仲裁委员会"},
         {"此致", "敬礼！", "代理人：李四", "送达：某某仲裁委员会"},
         {P::Salutation, P::Addressee, P::Signature, P::Signature}},
        {{"此致", "某法院", "具状人：    年  月  日"},
         {"此致", "某法院", "具状人：", "年  月  日"},
         {P::Salutation, P::Addressee, P::Signature, P::Date}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        EXPECT_EQ(closing_of(c.lines, &texts), c.places) << c.lines[0];
        EXPECT_EQ(texts, c.pieces) << c.lines[0];
    }
    // Left as they are: "此致敬礼" is no salutation; a long tail line; a list item in the tail.
    std::vector<std::string> texts;
    EXPECT_EQ(closing_of({"此致敬礼"}, &texts), std::vector<P>{P::Default});
    // The pass is all or nothing: one tail line of 81 characters leaves even the 此致 above it at
    // Default.
    EXPECT_EQ(closing_of({"此致", std::string(81 * 3, 'a').substr(0, 81)}, &texts), (std::vector<P>{P::Default, P::Default}));
    std::vector<DocxBlock> listed = {body("此致"), body("某法院")};
    listed[1].level = 1;
    EXPECT_EQ(layout_closing_block(listed), (std::vector<P>{P::Default, P::Default}));
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_TRUE(is_date_line("2024 年 1 月 5 日"));
    EXPECT_FALSE(is_date_line("20245年1月5日"));
}

TEST(WordPasses, SummaryLeadInNumbersAndDocumentInfo) {
    // Only the first lead-in, which stops at its comma, is joined to the paragraph below. The
    // second goes on after the comma and stays separate, so four blocks become three.
    std::vector<DocxBlock> blocks = {body("综上所述，"), body("应予支持。"), body("综上所述，本院认为"), body("其后")};
    merge_summary_lead_in(blocks);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(text_of(blocks[0].runs), "综上所述，应予支持。");
    EXPECT_EQ(text_of(blocks[1].runs), "综上所述，本院认为");

    // Ten is written without a leading 一, and 100 falls back to digits.
    const std::pair<std::uint32_t, const char*> numerals[] = {{0, "零"}, {10, "十"}, {15, "十五"}, {20, "二十"}, {21, "二十一"}, {100, "100"}};
    for (const auto& [n, text] : numerals) EXPECT_EQ(cjk_numeral(n), text) << n;
    const PresentationStyle p = builtin_presentation_style();
    // Levels count from 0 here, whereas a block's level is 0 outside lists. The built-in style has
    // templates for levels 0 to 2, and beyond them the result is null, so callers must check
    // before using it.
    EXPECT_EQ(render_numbering_template(find_numbering_template(p, 0)->prefix_template, {1}, "1"), "一、");
    EXPECT_EQ(render_numbering_template(find_numbering_template(p, 1)->prefix_template, {3, 2}, "2"), "（二）");
    EXPECT_EQ(render_numbering_template(find_numbering_template(p, 2)->prefix_template, {3, 2, 1}, "1"), "1.");
    EXPECT_EQ(find_numbering_template(p, 3), nullptr);
    // With an empty path the first two placeholders take the item's own number: decimal keeps "07"
    // as written, cjk reads it as 7. {1:roman} and the unclosed brace are copied unchanged.
    EXPECT_EQ(render_numbering_template("{0:decimal}-{x:cjk}-{1:roman}-{", {}, "07"), "07-七-{1:roman}-{");

    // The subtitle and short header title rows go to fields of their own and the row with an empty
    // value is dropped, which leaves one entry out of four rows.
    MarkdownBlocks parsed = parse_markdown_docx_blocks(
        "| 文档信息 | 内容 |\n|---|---|\n| 委托人 | 甲公司 |\n| 副标题 | 尽调报告 |\n| 页眉短题 | 甲项目 |\n| 空 |  |\n\n正文",
        WordLayout::Presentation);
    const auto info = extract_document_info(parsed.blocks);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->entries.size(), 1u);
    EXPECT_EQ(info->entries[0].first, "委托人");
    EXPECT_EQ(text_of(*info->subtitle), "尽调报告");
    EXPECT_EQ(info->header_short_title, std::optional<std::string>("甲项目"));
    ASSERT_EQ(parsed.blocks.size(), 1u) << "the table leaves the body";
}

// Takes the layout from the template itself so that the two agree, and passes no header, footer or
// picture.
std::string document_of(std::string_view title, std::string_view markdown, const WordTemplate& t) {
    return build_document_xml(title, markdown, t.layout, t, std::nullopt, std::nullopt, nullptr, std::nullopt).document_xml;
}

TEST(WordBody, TitleAndLeadingHeading) {
    const WordTemplate& base = base_word_template();
    const std::string empty = document_of("", "", base);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(empty.c_str()));
    // Empty input still gives a well-formed document, with section properties but no paragraph.
    EXPECT_EQ(count_of(empty, "<w:p>"), 0u);
    EXPECT_NE(empty.find("<w:body><w:sectPr>"), std::string::npos);

    // The title is compared without its surrounding spaces, so " T " and the heading "T" count as
    // the same.
    const std::string same = document_of(" T ", "# T\n\n正文", base);
    EXPECT_EQ(count_of(same, ">T</w:t>"), 1u) << "the heading is not repeated";
    const WordTemplate opinion = *find_word_template("opinion_letter");
    // In the opinion letter a leading heading replaces the given title even when the two differ.
    const std::string promoted = document_of("给定标题", "# 标题一\n\n正文", opinion);
    EXPECT_EQ(promoted.find("给定标题"), std::string::npos);
    EXPECT_NE(promoted.find(R"(w:eastAsia="SimHei"/><w:b/><w:bCs/><w:sz w:val="32"/>)"), std::string::npos)
        << "the heading takes the title role";
    // The hanging indent of 280 twentieths of a point is 14 pt, one character at the base body
    // size.
    EXPECT_NE(document_of("t", "- a\n  - b\n    - c\n", base).find(R"(<w:ind w:left="1540" w:hanging="280"/>)"),
              std::string::npos);
    // A table that ends the body is followed by an empty paragraph before the section properties.
    EXPECT_NE(document_of("t", "| a |\n|---|\n| 1 |\n", base).find("</w:tbl><w:p/><w:sectPr>"), std::string::npos);
}

TEST(WordBody, ClosingLinesAreIndentedAndAligned) {
    const WordTemplate filing = *find_word_template("legal_filing");
    const std::string xml = document_of("起诉状", "正文。\n\n此致\n\n北京市海淀区人民法院\n\n具状人：张三\n\n2024年1月5日\n", filing);
    // firstLineChars counts hundredths of a character, so 3500 is 35 characters; at 14 pt (280
    // twentieths) each, that makes the 9800 in firstLine.
    EXPECT_NE(xml.find(R"(<w:ind w:firstLineChars="3500" w:firstLine="9800"/><w:jc w:val="both"/></w:pPr><w:r>)"), std::string::npos);
    const auto date = xml.find(">2024年1月5日<");
    ASSERT_NE(date, std::string::npos);
    EXPECT_NE(xml.rfind(R"(<w:jc w:val="right"/>)", date), std::string::npos);
    const auto court = xml.find(">北京市海淀区人民法院<");
    // Searches back from the court's name to the start of its own paragraph, so indents of
    // neighbouring paragraphs cannot affect the check. The closing bracket in the search text
    // keeps it from matching w:pPr.
    const auto court_paragraph = xml.rfind("<w:p>", court);
    EXPECT_EQ(xml.substr(court_paragraph, court - court_paragraph).find("<w:ind"), std::string::npos) << "the addressee has no indent";
}

TEST(WordBody, PresentationFrontMatter) {
    const WordTemplate t = *find_word_template("legal_presentation");
    // Two headings are too few for a table of contents, but the cover still ends in a section
    // break.
    const std::string two = document_of("报告", "# 一\n\n正文\n\n# 二\n\n正文", t);
    EXPECT_EQ(two.find("TOC"), std::string::npos);
    EXPECT_EQ(count_of(two, R"(<w:type w:val="nextPage"/>)"), 1u);
    const std::string three = document_of("报告", "# 一\n\n正文\n\n# 二\n\n# 三\n\n# 目录\n", t);
    // Byte offsets stand for reading order: cover, page break, contents, section break, then the
    // first heading.
    const auto cover = three.find(">报告<");
    const auto page_break = three.find(R"(<w:br w:type="page"/>)");
    const auto toc = three.find(R"(<w:fldChar w:fldCharType="begin" w:dirty="true"/>)");
    const auto section = three.find(R"(<w:type w:val="nextPage"/>)");
    const auto first = three.find(">一<");
    EXPECT_TRUE(cover < page_break && page_break < toc && toc < section && section < first)
        << cover << " " << page_break << " " << toc << " " << section << " " << first;
    // The quotes are escaped because the field instruction is XML text. Its \o switch collects
    // paragraphs by heading style, so the headings must carry Heading1, as checked below.
    EXPECT_NE(three.find(R"( TOC \o &quot;1-2&quot; \h \z \u )"), std::string::npos);
    EXPECT_EQ(three.find(">目录<"), std::string::npos) << "the writer makes its own contents";
    EXPECT_NE(three.find(R"(<w:pStyle w:val="Heading1"/>)"), std::string::npos);

    const std::string quote = document_of("报告", "> **提示**：第一段\n>\n> 第二段\n", t);
    EXPECT_NE(quote.find(R"(<w:ind w:left="240" w:right="120"/>)"), std::string::npos);
    EXPECT_NE(quote.find(R"(<w:ind w:left="480" w:right="120"/>)"), std::string::npos);
    // Unlike Base, this layout replaces the source's decimal markers with the style's numbering:
    // 一、 at the outer level and （一） for the nested item.
    const std::string numbered = document_of("报告", "1. 甲\n2. 乙\n   1. 丙\n", t);
    EXPECT_NE(numbered.find(">一、<"), std::string::npos);
    EXPECT_NE(numbered.find(">二、<"), std::string::npos);
    EXPECT_NE(numbered.find(">（一）<"), std::string::npos);
}

}  // namespace
}  // namespace qm::exports
