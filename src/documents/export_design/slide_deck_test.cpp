/*
 * Checks the path from markdown to slides and from slides to HTML. The first group feeds small
 * texts to build_slide_deck, section_slides and their helpers and compares titles, bodies, kinds
 * and speaker notes. The second group builds decks by hand, so the page is tested apart from the
 * markdown rules, and looks for exact pieces of the output. The expected strings therefore pin the
 * markup and the Chinese wording: a change to either shows up here.
 */
#include "documents/export_design/slide_deck.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "documents/export_design/html_writer.h"

namespace qm::export_design {
namespace {

// Sets both date forms and leaves the title open. Without a title the deck has to find one in the
// markdown.
IdentityContext plain_context(std::optional<std::string> title = std::nullopt) {
    IdentityContext c;
    c.date_cn = "二〇二六年十月十七日";
    c.date_arabic = "2026 年 10 月 17 日";
    c.title = std::move(title);
    return c;
}

// Reduces a deck to its slide titles, so one comparison checks the number of slides, their order
// and their names.
std::vector<std::string> titles(const Deck& deck) {
    std::vector<std::string> out;
    for (const auto& s : deck.slides) out.push_back(s.title);
    return out;
}

// Covers where the cover's title and subtitle come from, and how text outside any section is
// grouped.
TEST(SlideDeckTest, TitleSubtitleAndGroups) {
    // A title and one paragraph: the paragraph is the subtitle, nothing else.
    Deck d = build_slide_deck("# 报告\n\n第一句话。第二句话。", plain_context());
    // ASSERT stops the test here, since the lines below index into the slides.
    ASSERT_EQ(d.slides.size(), 1u);
    EXPECT_EQ(d.title, "报告");
    // Only the paragraph's first sentence becomes the subtitle, and the cover shows the same text
    // as its body.
    EXPECT_EQ(d.subtitle, "第一句话。");
    EXPECT_EQ(d.slides[0].kind, SlideKind::cover);
    EXPECT_EQ(d.slides[0].body, "第一句话。");
    EXPECT_EQ(d.slides[0].note.seconds, 30u);

    // A 50-character subtitle source whose only mark is a comma at 30.
    std::string long_source;
    for (int i = 0; i < 29; ++i) long_source += "字";
    // The comma is the 30th character, and 20 more follow it.
    long_source += "，";
    for (int i = 0; i < 20; ++i) long_source += "文";
    d = build_slide_deck("# 报告\n\n" + long_source, plain_context());
    std::string want;
    for (int i = 0; i < 29; ++i) want += "字";
    // The cut falls just after the comma, which is kept, and an ellipsis marks the missing 20
    // characters.
    EXPECT_EQ(d.subtitle, want + "，…");

    // No headings: one group 正文; a section before it makes 前言.
    d = build_slide_deck("第一段。\n\n第二段。", plain_context("题目"));
    EXPECT_EQ(titles(d), (std::vector<std::string>{"题目", "正文"}));
    d = build_slide_deck("导语。\n\n## 一节\n\n内容。", plain_context());
    // With neither a heading nor a title in the context, the cover's title is empty but the cover
    // is still there.
    EXPECT_EQ(titles(d), (std::vector<std::string>{"", "前言", "一节"}));
    // Empty text: the cover alone.
    EXPECT_EQ(build_slide_deck("", plain_context()).slides.size(), 1u);
}

// Covers when an agenda is added, what it lists, and how a long section is spread over several
// slides.
TEST(SlideDeckTest, AgendaAndContinuedTitles) {
    // Three sections of one slide each go without an agenda.
    EXPECT_EQ(titles(build_slide_deck("# T\n\n## A\n\n甲。\n\n## B\n\n乙。\n\n## C\n\n丙。", plain_context())),
              (std::vector<std::string>{"T", "A", "B", "C"}));
    // Four sections, the first with three paragraphs, do get one, directly after the cover.
    Deck d = build_slide_deck("# T\n\n## A\n\n一。\n\n二。\n\n三。\n\n## B\n\n乙。\n\n## C\n\n丙。\n\n## D\n\n丁。",
                              plain_context());
    ASSERT_GE(d.slides.size(), 2u);
    EXPECT_EQ(d.slides[1].title, "议程");
    EXPECT_EQ(d.slides[1].kind, SlideKind::section);
    // The agenda lists slides, not headings: section A fills two content slides, so its
    // continuation has an entry of its own.
    EXPECT_EQ(d.slides[1].bullets, (std::vector<std::string>{"A", "A（续）", "B", "C", "D"}));
    EXPECT_EQ(d.slides[1].note.points, (std::vector<std::string>{"A", "A（续）", "B", "C", "D"}));

    // Five paragraphs: three content slides with 2, 2 and 1 leads.
    auto slides = section_slides("节", read_markdown_blocks("甲一。甲二。甲三。\n\n乙。\n\n丙。\n\n丁。\n\n戊。"));
    ASSERT_EQ(slides.size(), 3u);
    EXPECT_EQ(slides[0].title, "节");
    EXPECT_EQ(slides[1].title, "节（续）");
    // Later continuations carry the same mark without a number.
    EXPECT_EQ(slides[2].title, "节（续）");
    // Each paragraph gives its first two sentences, so 甲三 is left out, and two paragraphs share a
    // slide with a newline between them.
    EXPECT_EQ(slides[0].body, "甲一。甲二。\n乙。");
    EXPECT_EQ(slides[2].body, "戊。");
}

TEST(SlideDeckTest, BigFiguresLeadsAndTitles) {
    // Spaces inside an amount are dropped, while a word before the number, a final full stop, a
    // duration, a year or a second decimal point rules the text out. A bare 42 is enough.
    const struct {
        const char* text;
        std::optional<std::string> figure;
    } cases[] = {{"1,234.5万元", "1,234.5万元"}, {"+35%", "+35%"},  {"¥ 200 万", "¥200万"}, {"约100家", std::nullopt},
                 {"3个月", std::nullopt},        {"2023年", std::nullopt}, {"12项。", std::nullopt},
                 {"1.2.3", std::nullopt},        {"", std::nullopt},       {"42", "42"}};
    for (const auto& c : cases) EXPECT_EQ(detect_big_number(c.text), c.figure) << c.text;

    // Outer spaces go and two sentences stay, whichever mark ends them.
    EXPECT_EQ(lead_text("  第一句。第二句！第三句？ "), "第一句。第二句！");
    // The point in 3.5 does not end a sentence, and the unfinished 其后 after the full stop is left
    // off.
    EXPECT_EQ(lead_text("金额 3.5 万元。其后"), "金额 3.5 万元。");
    EXPECT_EQ(lead_text("Done. Next. Later."), "Done. Next.");
    // Text without a sentence end is cut at 80 characters, here with no ellipsis.
    EXPECT_EQ(lead_text(std::string(100, 'a')), std::string(80, 'a'));

    // The cursor remembers what a section has already named. A second table in a row is numbered,
    // but a table that follows an ordinary slide is marked as a continuation, so the order of
    // calls matters.
    TitleCursor c{"节"};
    EXPECT_EQ(next_table_title(c), "节");
    EXPECT_EQ(next_table_title(c), "节（表 2）");
    TitleCursor d{"节"};
    EXPECT_EQ(next_slide_title(d), "节");
    EXPECT_EQ(next_table_title(d), "节（续）");
}

// Covers the choice between a matrix and a plain table, and what becomes of content a slide cannot
// show.
TEST(SlideDeckTest, TablesMatricesAndSkippedContent) {
    // A header-only table: one table slide with one empty row.
    auto slides = section_slides("表", read_markdown_blocks("| 甲 | 乙 |\n|---|---|\n"));
    ASSERT_EQ(slides.size(), 1u);
    EXPECT_EQ(slides[0].kind, SlideKind::table);
    // Checked before the arrow below, since the table is optional.
    ASSERT_TRUE(slides[0].table);
    EXPECT_EQ(slides[0].table->rows.size(), 1u);

    // Three of the four rows have a grade on both axes; 很高 in the last one is not a recognised
    // level.
    const std::string matrix =
        "| 事项 | 影响 | 可能性 | 等级 |\n|---|---|---|---|\n| 甲 | 高 | 高 | 高 |\n| 乙 | 中 | 低 | 中 |\n"
        "| 丙 | 低 | 中 | 低 |\n| 名称 | 很高 | 中 |  |\n";
    slides = section_slides("风险", read_markdown_blocks(matrix));
    ASSERT_EQ(slides.size(), 1u);
    EXPECT_EQ(slides[0].kind, SlideKind::matrix);
    // The row that cannot be placed is kept with its label and its original wording on both axes.
    EXPECT_EQ(slides[0].ungraded, (std::vector<std::string>{"名称（影响 很高 · 可能性 中）"}));
    // Replacing 丙's impact with a question mark leaves two graded rows of four, and the slide
    // falls back to a table.
    slides = section_slides("风险", read_markdown_blocks(core::replace_every(matrix, "| 丙 | 低 |", "| 丙 | ? |")));
    ASSERT_FALSE(slides.empty());
    EXPECT_EQ(slides[0].kind, SlideKind::table);

    // Code lines give one note; a picture without text; a picture alone is a divider.
    slides = section_slides("码", read_markdown_blocks("说明。\n\n```\na\nb\n```\n\n![](x.png)"));
    ASSERT_EQ(slides.size(), 1u);
    // Notes on skipped content come after the spoken points, one for the code block and one for
    // the picture.
    EXPECT_EQ(slides[0].note.points,
              (std::vector<std::string>{"说明。", "本页已略过：代码块", "本页已略过：图片（无说明）"}));
    slides = section_slides("图", read_markdown_blocks("![流程图](x.png)"));
    ASSERT_EQ(slides.size(), 1u);
    EXPECT_EQ(slides[0].kind, SlideKind::section);
    EXPECT_EQ(slides[0].note.seconds, 20u);
    EXPECT_EQ(slides[0].note.points, (std::vector<std::string>{"本页已略过：图片（流程图）"}));
}

// A picture the context holds a drawing for stands on a slide of its own,
// led in by the paragraphs before it; the text after it goes on; any other
// picture is still left to the notes.
TEST(SlideDeckTest, ADrawingGetsItsOwnSlide) {
    IdentityContext context = plain_context("汇报");
    // The key is the same text as the picture's target in the markdown; that match is what makes
    // it a drawing.
    context.svg_images["figure-1"] = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"20\"/>";
    const std::string markdown = "# 汇报\n\n# 关系\n\n甲乙之间如下。\n\n![](figure-1)\n\n![](x.png)\n\n结论一句。\n";
    const Deck deck = build_slide_deck(markdown, context);
    // Cover, figure and the remaining text: the heading that repeats the title adds no slide.
    ASSERT_EQ(deck.slides.size(), 3u);
    const Slide& figure = deck.slides[1];
    EXPECT_EQ(figure.kind, SlideKind::figure);
    EXPECT_EQ(figure.title, "关系");
    EXPECT_EQ(figure.figure, std::optional<std::string>("figure-1"));
    EXPECT_EQ(figure.body, std::optional<std::string>("甲乙之间如下。"));
    EXPECT_EQ(deck.slides[2].kind, SlideKind::content);
    // The text after the drawing belongs to the same section, so its title is marked as continued.
    EXPECT_EQ(deck.slides[2].title, "关系（续）");
    // The picture without a drawing is reported on the slide that follows it, after that slide's
    // own point.
    EXPECT_EQ(deck.slides[2].note.points, (std::vector<std::string>{"结论一句。", "本页已略过：图片（无说明）"}));
    EXPECT_EQ(deck_json(deck)["slides"][1]["kind"], "figure");

    auto html = render_report_html(deck, context);
    ASSERT_TRUE(html) << html.error();
    const size_t slide = html->find("data-kind=\"figure\"");
    ASSERT_NE(slide, std::string::npos);
    // The search starts at the figure slide, so an earlier match elsewhere cannot satisfy it.
    const size_t picture = html->find("<img class=\"drawing\" alt=\"图\" src=\"data:image/svg+xml;base64,", slide);
    // If the lead-in were missing, find would return npos, the largest value, and the comparison
    // would fail as it should.
    EXPECT_LT(html->find("<p class=\"lead-in\">甲乙之间如下。</p>", slide), picture);
    EXPECT_LT(picture, html->find("</section>", slide));
    EXPECT_EQ(html->find("<img", picture + 1), std::string::npos) << "x.png is not on the page";

    // Without the drawing in its context, the same document leaves the picture to the notes.
    const Deck plain = build_slide_deck(markdown, plain_context("汇报"));
    for (const Slide& s : plain.slides) EXPECT_NE(s.kind, SlideKind::figure);
}

// Covers title length, escaping, page marks, the sync id and the refusal of outside resources on
// one small deck.
TEST(SlideDeckHtmlTest, PageHoldsTheDeckAndEscapesIt) {
    Deck deck;
    deck.title = "讲演";
    Slide cover;
    cover.kind = SlideKind::cover;
    cover.title = "一二三四五六七八九十一二三四五六七八九十一二三四五";  // 25
    Slide content;
    content.kind = SlideKind::content;
    content.title = "一二三四五六七八九十一二三四五六七八九十一二三四";  // 24
    // Holds the characters that matter in each place: a closing script tag, a line separator and
    // an ampersand.
    content.body = "正文 </script> \u2028 & 完";
    deck.slides = {cover, content};
    auto html = render_report_html(deck, plain_context());
    ASSERT_TRUE(html) << html.error();
    // The cover's 25 characters are cut to 24 and an ellipsis; the 24 of the next title stay as
    // they are.
    EXPECT_NE(html->find("一二三四五六七八九十一二三四五六七八九十一二三四…</div>"), std::string::npos);
    EXPECT_NE(html->find("<h1>一二三四五六七八九十一二三四五六七八九十一二三四</h1>"), std::string::npos);
    // This is the body as it stands in the JSON block, where the escapes are literal backslash
    // sequences.
    EXPECT_NE(html->find("\\u003c/script\\u003e \\u2028 \\u0026"), std::string::npos);
    EXPECT_EQ(html->find("</script> \u2028"), std::string::npos);
    EXPECT_NE(html->find("<div class=\"pg\">2 / 2</div>"), std::string::npos);
    EXPECT_NE(html->find("<section class=\"slide on dark\" data-kind=\"cover\" data-index=\"0\">"), std::string::npos);
    EXPECT_NE(html->find("二〇二六年十月十七日"), std::string::npos);
    EXPECT_FALSE(has_external_resource(*html));

    // Same title and count, same sync id; another count, another.
    Deck other = deck;
    other.slides[1].body = "别的";
    EXPECT_EQ(deck_sync_id(deck), deck_sync_id(other));
    other.slides.push_back(content);
    EXPECT_NE(deck_sync_id(deck), deck_sync_id(other));
    // Three characters of prefix and 16 hex digits.
    EXPECT_EQ(deck_sync_id(deck).size(), 19u);

    // These stand in ordinary slide text, not in tags, and the page is refused all the same,
    // because the check reads the whole output.
    for (const char* bad : {"url(http://x/a.png)", "@import 'x.css'", "src=http://x/a.js"}) {
        Deck d = deck;
        d.slides[1].body = bad;
        auto refused = render_report_html(d, plain_context());
        // Must hold before error() is read, as an expected that has a value has no error to give.
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "讲演 HTML 含禁止的外链资源");
    }
}

TEST(SlideDeckHtmlTest, ExternalResourceCheck) {
    // The pairs mark the borders of the check: an anchor passes and a javascript: link does not;
    // data: passes inside url() and a relative path does not; upper case and spaces around "="
    // change nothing. In "var src=1" the value read is "1</script", which matches none of the
    // refused beginnings.
    const struct {
        const char* html;
        bool external;
    } cases[] = {
        {"<img src=\"data:image/png;base64,AA\">", false},
        {"<img src='https://x/a.png'>", true},
        {"<a HREF = //x/>", true},
        {"<a href=\"javascript:alert(1)\">", true},
        {"<a href=\"#3\">", false},
        {"<div style=\"background:url( 'data:image/png;base64,AA')\">", false},
        {"<div style=\"background:url(a.png)\">", true},
        {"<SCRIPT type=x SRC=\"a.js\"></script>", true},
        {"<script>var src=1</script>", false},
        {"<LINK rel=stylesheet>", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_external_resource(c.html), c.external) << c.html;
}

TEST(SlideDeckHtmlTest, SlideTablesAndSampleText) {
    // One row matches the header, one is too short, and one is too long with a trailing space
    // after its grade.
    SlideTable t{{"事项", "风险"}, {{"甲", "高"}, {"乙"}, {"丙", "高 ", "多"}}};
    // The short row is padded, the long row keeps its extra cell, and "高 " gets no tag because the
    // grade must match exactly.
    EXPECT_EQ(render_slide_table_html(t, true),
              "<table class=\"mini\"><thead><tr><th>事项</th><th>风险</th></tr></thead><tbody>"
              "<tr><td>甲</td><td><span class=\"tag h\">高</span></td></tr><tr><td>乙</td><td></td></tr>"
              "<tr><td>丙</td><td>高 </td><td>多</td></tr></tbody></table>");
    EXPECT_EQ(render_slide_table_html(t, false).find("tag"), std::string::npos);

    Deck deck;
    deck.title = "讲演";
    Slide m;
    m.kind = SlideKind::matrix;
    m.title = "风险";
    // Neither an impact nor a likelihood column is present, though the slide claims to be a
    // matrix.
    m.table = SlideTable{{"事项", "等级"}, {{"甲", "高"}}};
    deck.slides = {m};
    IdentityContext sample = plain_context("别的题");
    sample.sample = true;
    auto html = render_report_html(deck, sample);
    ASSERT_TRUE(html);
    // The sample text wins over the title passed in the context.
    EXPECT_NE(html->find("<div class=\"kicker\">内部汇报 · 示例</div>"), std::string::npos);
    // Looked up in the JSON because this deck has no cover, the one kind of slide that prints the
    // foot. The placeholder firm is kept since this is a sample.
    EXPECT_NE(html->find("\"foot\":\"××律师事务所"), std::string::npos);
    // No impact or likelihood column: an empty grid.
    size_t dashes = 0;
    for (size_t at = html->find("<div class=\" cell\">\u2014</div>"); at != std::string::npos;
         at = html->find("<div class=\" cell\">\u2014</div>", at + 1))
        ++dashes;
    // Nine cells, three by three, each with a dash and none marked high, although the row's grade
    // is 高.
    EXPECT_EQ(dashes, 9u);
}

}  // namespace
}  // namespace qm::export_design
