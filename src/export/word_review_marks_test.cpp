/*
 * Checks how CriticMarkup review marks in Markdown turn into Word tracked changes and comments, at
 * three levels. The first tests wrap or write single runs, the next cuts runs apart at sentinel
 * characters, and the last ones build a whole document body and search its XML. The small helpers
 * supply one fixed author and date and one base template, so expected strings can be written out
 * in full. Ids matter throughout: comments are numbered from 0 and tracked changes continue after
 * them.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "core/utf8.h"
#include "export/word_body.h"

namespace qm::exports {
namespace {

using critic_markup::ReviewMarkOptions;
using critic_markup::RevisionKind;
using critic_markup::RevisionTag;
using RK = RunReview::Kind;

// The ampersand in the author is deliberate test data: expected attributes must show it as &amp;.
const ReviewMarkOptions kReview{.author = "王&李", .date = "2024-03-01T08:00:00Z"};

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Passing nullptr for `review` builds the same Markdown without review marks, which gives the
// tests their baseline.
DocumentBody reviewed(std::string_view markdown, const ReviewMarkOptions* review = &kReview) {
    const WordTemplate& t = base_word_template();
    return build_document_xml("", markdown, t.layout, t, std::nullopt, std::nullopt, nullptr, std::nullopt, review);
}

// Expected strings embed this output, so the wrapper cases depend on what is put around a run and
// not on the run's own markup.
std::string plain_run(std::string_view text) {
    return write_run(DocxRun{.text = std::string(text)}, ParagraphRole::Body, WordLayout::Base, base_word_template());
}

// Every kind other than Insertion is tagged as a Deletion, so call this only for those two kinds.
RunReview tracked(RK kind, std::uint32_t id) {
    return {.kind = kind,
            .revision = RevisionTag{kind == RK::Insertion ? RevisionKind::Insertion : RevisionKind::Deletion, id,
                                    kReview.author, kReview.date}};
}

TEST(WordReviewRuns, WrappersAndAnchors) {
    const std::string run = plain_run("x");
    const std::string attrs = R"(w:author="王&amp;李" w:date="2024-03-01T08:00:00Z")";
    struct Case {
        RunReview review;
        std::string xml;
        std::string expected;
    };
    // A tracked mark around empty XML yields nothing, not an empty w:ins or w:del. A deletion also
    // has its w:t renamed to w:delText. The anchor kinds write their own elements from empty
    // input, and a CommentReference opens and closes its range on the spot, for a comment that
    // covers no text.
    const Case cases[] = {
        {{}, run, run},
        {tracked(RK::Insertion, 7), run, R"(<w:ins w:id="7" )" + attrs + ">" + run + "</w:ins>"},
        {tracked(RK::Insertion, 7), "", ""},
        {tracked(RK::Deletion, 8), "<w:r><w:t>a</w:t></w:r>",
         R"(<w:del w:id="8" )" + attrs + "><w:r><w:delText>a</w:delText></w:r></w:del>"},
        {tracked(RK::Deletion, 8), "", ""},
        {{.kind = RK::CommentRangeStart, .comment_id = 3}, "", R"(<w:commentRangeStart w:id="3"/>)"},
        {{.kind = RK::CommentRangeEnd, .comment_id = 3}, "",
         R"(<w:commentRangeEnd w:id="3"/><w:r><w:commentReference w:id="3"/></w:r>)"},
        {{.kind = RK::CommentReference, .comment_id = 4}, "",
         R"(<w:commentRangeStart w:id="4"/><w:commentRangeEnd w:id="4"/><w:r><w:commentReference w:id="4"/></w:r>)"},
    };
    for (const Case& c : cases) EXPECT_EQ(wrap_run_review(c.review, c.xml), c.expected) << c.expected;
}

TEST(WordReviewRuns, RunWritersApplyTheMark) {
    const WordTemplate& base = base_word_template();
    DocxRun deleted{.text = "x", .review = tracked(RK::Deletion, 1)};
    const std::string xml = write_run(deleted, ParagraphRole::Body, WordLayout::Base, base);
    EXPECT_TRUE(xml.starts_with(R"(<w:del w:id="1" )")) << xml;
    EXPECT_NE(xml.find(R"(<w:delText xml:space="preserve">x</w:delText>)"), std::string::npos) << xml;
    // The tag is left open so that it also matches a w:t with attributes; "<w:delText" does not
    // contain it, so a hit means text that was not renamed.
    EXPECT_EQ(xml.find("<w:t"), std::string::npos);
    // An anchor run has no text of its own; a footnote reference is wrapped too.
    EXPECT_EQ(write_run(DocxRun{.review = {.kind = RK::CommentRangeStart, .comment_id = 0}}, ParagraphRole::Body,
                        WordLayout::Base, base),
              R"(<w:commentRangeStart w:id="0"/>)");
    EXPECT_TRUE(write_run(DocxRun{.footnote_label = "1", .review = tracked(RK::Insertion, 2)}, ParagraphRole::Body,
                          WordLayout::Base, base)
                    .find("<w:footnoteReference ") != std::string::npos);
    // Styled runs go through a separate writer, which has to apply the mark as well.
    const PresentationTextStyle style = builtin_presentation_style().table_text;
    EXPECT_TRUE(write_styled_run(DocxRun{.text = "y", .review = tracked(RK::Insertion, 2)}, style)
                    .starts_with(R"(<w:ins w:id="2" )"));
}

TEST(WordReviewRuns, SplittingKeepsFormattingAndClosesOpenRangesAtTheEnd) {
    std::string open_highlight;
    // The sentinel is a single code point placed in the run's text; the base value itself stands
    // for comment 0, as the anchors below show.
    core::append_utf8(open_highlight, critic_markup::kHighlightOpenBase);
    // One comment holds id 0, so revisions start at 1.
    critic_markup::CriticState state{.author = "a", .date = "d", .comments = {"注"}, .next_revision_id = 1};
    const std::vector<DocxRun> runs{DocxRun{.text = open_highlight + "甲", .bold = true}};
    const std::vector<DocxRun> out = split_runs_at_review_marks(runs, state);
    ASSERT_EQ(out.size(), 3u);
    // The opening anchor inherits bold from the run it was cut out of, while the closing one,
    // added after the last run, has no formatting. Both leave comment_id at its default.
    EXPECT_EQ(out[0], (DocxRun{.bold = true, .review = {.kind = RK::CommentRangeStart}}));
    EXPECT_EQ(out[1], (DocxRun{.text = "甲", .bold = true}));
    EXPECT_EQ(out[2], (DocxRun{.review = {.kind = RK::CommentRangeEnd}})) << "a plain run closes the range";
    // Placing the anchors also records the comment as referenced in the state.
    EXPECT_EQ(state.referenced, (std::vector<std::uint32_t>{0}));
}

TEST(WordReviewBody, TrackedChangesAndCommentsInTheDocument) {
    struct Case {
        const char* markdown;
        std::vector<const char*> in_order;  // fragments that appear in this order
        const char* absent;
    };
    const std::string ins = R"(<w:ins w:id=")";
    // Each row lists XML fragments in document order. A substitution takes two ids, one for the
    // deletion and the next for the insertion, and a mark that spans differently formatted runs
    // takes one id per run.
    const Case cases[] = {
        // Spread over a bold and a plain run: two insertions with consecutive ids.
        {"甲{++**新**增++}乙", {">甲<", R"(<w:ins w:id="0" )", "<w:b/>", ">新<", R"(<w:ins w:id="1" )", ">增<", ">乙<"},
         R"(w:id="2")"},
        {"付{~~十万~>二十万~~}元",
         {R"(<w:del w:id="0" )", R"(<w:delText xml:space="preserve">十万</w:delText>)", R"(<w:ins w:id="1" )",
          ">二十万<", ">元<"},
         nullptr},
        // With two comments the first tracked change gets id 2.
        {"{==合同==}{>>核对<<}第{>>点评<<}条{++新++}",
         {R"(<w:commentRangeStart w:id="0"/>)", ">合同<", R"(<w:commentRangeEnd w:id="0"/>)",
          R"(<w:commentReference w:id="0"/>)", ">第<", R"(<w:commentRangeStart w:id="1"/><w:commentRangeEnd w:id="1"/>)",
          ">条<", R"(<w:ins w:id="2" w:author="王&amp;李" w:date="2024-03-01T08:00:00Z">)"},
         nullptr},
        {"| 项 |\n|---|\n| {--旧--} |\n", {"<w:tbl>", R"(<w:del w:id="0" )", ">旧<", "</w:tbl>"}, nullptr},
        // An indented code block shows the marks as written.
        {"正文\n\n    {++x++}\n", {"{++x++}"}, "<w:ins "},
        {"# 标题{--旧--}\n", {R"(<w:del w:id="0" )"}, nullptr},
    };
    for (const Case& c : cases) {
        const DocumentBody body = reviewed(c.markdown);
        // Parsing catches wrappers that are not properly nested, which the fragment search alone
        // would miss.
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(body.document_xml.c_str())) << c.markdown;
        std::size_t at = 0;
        for (const char* fragment : c.in_order) {
            const std::size_t found = body.document_xml.find(fragment, at);
            ASSERT_NE(found, std::string::npos) << c.markdown << ": " << fragment << "\n" << body.document_xml;
            // The next search starts at this match, not after it, so the same fragment listed
            // twice in a row would be met by one occurrence.
            at = found;
        }
        if (c.absent) EXPECT_EQ(body.document_xml.find(c.absent), std::string::npos) << c.markdown;
        // These two bytes begin the UTF-8 form of U+E100 to U+E13F, so a single search covers that
        // whole block.
        EXPECT_EQ(count_of(body.document_xml, "\xEE\x84"), 0u) << "no sentinel reaches the document";
    }
    (void)ins;
}

TEST(WordReviewBody, CommentsPartOnlyForPlacedComments) {
    const DocumentBody with = reviewed("{==甲==}{>>第一行\r\n第二行<<}\n");
    ASSERT_TRUE(with.comments_xml);
    EXPECT_NE(with.comments_xml->find(R"(<w:comment w:id="0" w:author="王&amp;李" w:date="2024-03-01T08:00:00Z" w:initials="">)"),
              std::string::npos);
    // The CRLF inside the comment counts as one line break: two lines, two paragraphs.
    EXPECT_EQ(count_of(*with.comments_xml, "<w:p>"), 2u);
    // Without a placed comment, or with review switched off, the optional part stays empty.
    EXPECT_FALSE(reviewed("{++只有修订++}").comments_xml);
    EXPECT_FALSE(reviewed("{>>注<<}", nullptr).comments_xml);
}

TEST(WordReviewBody, FootnotesAndUnconvertedTextShowTheMarksAsWritten) {
    // The same insertion syntax appears in the body and in the note, but only the body's copy
    // becomes a tracked change; the note keeps its braces as text.
    const DocumentBody notes = reviewed("甲[^1]{++乙++}\n\n[^1]: 见{++新++}第三条\n");
    ASSERT_EQ(notes.footnotes.size(), 1u);
    std::string text;
    for (const auto& paragraph : notes.footnotes[0].paragraphs)
        for (const DocxRun& r : paragraph) text += r.text;
    EXPECT_EQ(text, "见{++新++}第三条");
    EXPECT_NE(notes.document_xml.find("<w:ins "), std::string::npos);

    // No mark, or a text already holding a sentinel: the same body as without review marks.
    for (const std::string markdown : {std::string("普通正文"), std::string("\xEE\x84\x80{++新++}")}) {
        // The second input already contains U+E100, which could not be told apart from an inserted
        // sentinel, so its valid insertion mark is left unconverted too.
        const DocumentBody a = reviewed(markdown);
        const DocumentBody b = reviewed(markdown, nullptr);
        EXPECT_EQ(a.document_xml, b.document_xml) << markdown;
        EXPECT_FALSE(a.comments_xml);
    }
}

}  // namespace
}  // namespace qm::exports
