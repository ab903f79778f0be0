/*
 * Takes CriticMarkup insertions, deletions, substitutions and comments through the Word writer and
 * checks each stage: a single run, split runs, the body XML, the whole package, and the package as
 * read back by the project's annotation reader and by LibreOffice. Inside the writer a mark
 * travels as a sentinel character, which split_runs_at_review_marks turns into runs with a
 * RunReview; wrap_run_review writes these as w:ins, w:del or comment anchors, and
 * settle_comment_anchors mends the anchors once the body is complete. CriticState carries the
 * comments and the list of those referenced between these steps. Several tests share kReview and
 * kReviewedBody, so changing either shifts expected counts, offsets and attributes further down.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <fstream>

#include "foundation/core/utf8.h"
#include "foundation/core/process.h"
#include "documents/export/word_body.h"
#include "documents/export/word_copy.h"
#include "documents/export/word_docx.h"
#include "fs_test_support.h"
#include "documents/word_review/annotations.h"

namespace qm::exports {
namespace {

using critic_markup::ReviewMarkOptions;
using critic_markup::RevisionKind;
using critic_markup::RevisionTag;
using RK = RunReview::Kind;

// The ampersand in the author makes the tests that compare this name check escaping as well: the
// XML must hold &amp; while the reader must give back a plain &.
const ReviewMarkOptions kReview{.author = "王&李", .date = "2024-03-01T08:00:00Z"};

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Builds only the body, with an empty title and the base template. Passing nullptr for review
// turns the conversion off, so the marks stay in the text as typed.
DocumentBody reviewed(std::string_view markdown, const ReviewMarkOptions* review = &kReview) {
    const WordTemplate& t = base_word_template();
    return build_document_xml("", markdown, t.layout, t, std::nullopt, std::nullopt, nullptr, std::nullopt, review);
}

// The writer's own output for an unmarked run, so that the wrapper cases need not repeat its font
// properties.
std::string plain_run(std::string_view text) {
    return write_run(DocxRun{.text = std::string(text)}, ParagraphRole::Body, WordLayout::Base, base_word_template());
}

// Keeps the run's kind and the kind inside the revision tag in step. Anything but Insertion gets a
// Deletion tag, so call it with those two kinds only.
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
    // A tracked change around empty XML gives nothing, not an empty w:ins or w:del. A deletion
    // also renames w:t to w:delText. The end of a range brings the reference run with it, and a
    // point comment (CommentReference) writes start, end and reference together with nothing
    // between.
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
    // This prefix matches w:t with or without attributes, so no ordinary text element may remain
    // beside the w:delText.
    EXPECT_EQ(xml.find("<w:t"), std::string::npos);
    // An anchor run has no text of its own; a footnote reference is wrapped too.
    EXPECT_EQ(write_run(DocxRun{.review = {.kind = RK::CommentRangeStart, .comment_id = 0}}, ParagraphRole::Body,
                        WordLayout::Base, base),
              R"(<w:commentRangeStart w:id="0"/>)");
    EXPECT_TRUE(write_run(DocxRun{.footnote_label = "1", .review = tracked(RK::Insertion, 2)}, ParagraphRole::Body,
                          WordLayout::Base, base)
                    .find("<w:footnoteReference ") != std::string::npos);
    // Runs styled by a presentation go through a second writer, which has to apply the mark too.
    const PresentationTextStyle style = builtin_presentation_style().table_text;
    EXPECT_TRUE(write_styled_run(DocxRun{.text = "y", .review = tracked(RK::Insertion, 2)}, style)
                    .starts_with(R"(<w:ins w:id="2" )"));
}

TEST(WordReviewRuns, SplittingKeepsFormattingAndClosesOpenRangesAtTheEnd) {
    // The base character stands for comment 0, the only one in the state. No closing sentinel
    // follows, so the split itself must add the end of the range.
    std::string open_highlight;
    core::append_utf8(open_highlight, critic_markup::kHighlightOpenBase);
    critic_markup::CriticState state{.author = "a", .date = "d", .comments = {"注"}, .next_revision_id = 1};
    const std::vector<DocxRun> runs{DocxRun{.text = open_highlight + "甲", .bold = true}};
    const std::vector<DocxRun> out = split_runs_at_review_marks(runs, state);
    ASSERT_EQ(out.size(), 3u);
    // The opening anchor takes over the bold of the run it was cut from but has no text; the end
    // added after the last run has no formatting.
    EXPECT_EQ(out[0], (DocxRun{.bold = true, .review = {.kind = RK::CommentRangeStart}}));
    EXPECT_EQ(out[1], (DocxRun{.text = "甲", .bold = true}));
    EXPECT_EQ(out[2], (DocxRun{.review = {.kind = RK::CommentRangeEnd}})) << "a plain run closes the range";
    // Placing an anchor records the comment's id in the state, and this list is what later tells
    // which comments have a place in the body.
    EXPECT_EQ(state.referenced, (std::vector<std::uint32_t>{0}));
}

TEST(WordReviewBody, TrackedChangesAndCommentsInTheDocument) {
    struct Case {
        const char* markdown;
        std::vector<const char*> in_order;  // fragments that appear in this order
        const char* absent;
    };
    // A substitution becomes a deletion followed by an insertion, each with an id of its own.
    // Marks are converted in table cells and headings as well as in plain paragraphs.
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
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(body.document_xml.c_str())) << c.markdown;
        // Each search starts at the previous hit, which proves the order of the fragments. Two
        // equal neighbours in a list would match the same place, so neighbours have to differ.
        std::size_t at = 0;
        for (const char* fragment : c.in_order) {
            const std::size_t found = body.document_xml.find(fragment, at);
            ASSERT_NE(found, std::string::npos) << c.markdown << ": " << fragment << "\n" << body.document_xml;
            at = found;
        }
        if (c.absent) EXPECT_EQ(body.document_xml.find(c.absent), std::string::npos) << c.markdown;
        // These two bytes open the UTF-8 form of U+E100 to U+E13F, in the private use area, so one
        // count covers that whole block whatever the third byte is.
        EXPECT_EQ(count_of(body.document_xml, "\xEE\x84"), 0u) << "no sentinel reaches the document";
    }
}

TEST(WordReviewBody, CommentsPartOnlyForPlacedComments) {
    // The comment text breaks at CRLF, which must count as one line end: two paragraphs are
    // expected below, not three.
    const DocumentBody with = reviewed("{==甲==}{>>第一行\r\n第二行<<}\n");
    ASSERT_TRUE(with.comments_xml);
    EXPECT_NE(with.comments_xml->find(R"(<w:comment w:id="0" w:author="王&amp;李" w:date="2024-03-01T08:00:00Z" w:initials="">)"),
              std::string::npos);
    EXPECT_EQ(count_of(*with.comments_xml, "<w:p>"), 2u);
    // The optional stays empty when there are only tracked changes, and also when review is null,
    // even if the text holds a comment.
    EXPECT_FALSE(reviewed("{++只有修订++}").comments_xml);
    EXPECT_FALSE(reviewed("{>>注<<}", nullptr).comments_xml);
}

TEST(WordReviewBody, FootnotesAndUnconvertedTextShowTheMarksAsWritten) {
    // The same mark is tried in two places of one document: in the body it becomes a w:ins, in the
    // footnote definition it stays literal text.
    const DocumentBody notes = reviewed("甲[^1]{++乙++}\n\n[^1]: 见{++新++}第三条\n");
    ASSERT_EQ(notes.footnotes.size(), 1u);
    std::string text;
    for (const auto& paragraph : notes.footnotes[0].paragraphs)
        for (const DocxRun& r : paragraph) text += r.text;
    EXPECT_EQ(text, "见{++新++}第三条");
    EXPECT_NE(notes.document_xml.find("<w:ins "), std::string::npos);

    // No mark, or a text already holding a sentinel: the same body as without review marks.
    for (const std::string markdown : {std::string("普通正文"), std::string("\xEE\x84\x80{++新++}")}) {
        // The second text holds U+E100 itself, which could not be told from a mark set by the
        // writer. The whole text is then left unconverted, so its {++新++} stays literal in both
        // bodies.
        const DocumentBody a = reviewed(markdown);
        const DocumentBody b = reviewed(markdown, nullptr);
        EXPECT_EQ(a.document_xml, b.document_xml) << markdown;
        EXPECT_FALSE(a.comments_xml);
    }
}

// Holds two insertions and two deletions, one of each coming from the substitution, then a comment
// on a range (id 0, with a CRLF in its text) and a point comment (id 1). The package, reader and
// LibreOffice tests take their counts and character offsets from this text.
const char kReviewedBody[] =
    "甲{++新增++}乙{--删除--}丙{~~旧~>新~~}。\n\n{==合同==}{>>请核对\r\n第二行<<}与{>>点评<<}。\n";

// A failed write is recorded as a test failure and gives an empty string, so callers can go on
// without checking the result themselves.
std::string reviewed_package(std::string_view body, const ReviewMarkOptions* review = &kReview) {
    auto bytes = write_markdown_docx("审阅", body, WordLayout::Base, base_word_template(), nullptr, nullptr, review);
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? *bytes : std::string();
}

// A missing part reads as an empty string here, so tests that a part is absent call read_docx_part
// directly.
std::string part_of(const std::string& docx, std::string_view name) {
    auto text = read_docx_part(docx, name);
    return text ? *text : std::string();
}

TEST(WordReviewPackage, ChangesAndCommentsReachTheCheckedPackage) {
    const std::string docx = reviewed_package(kReviewedBody);
    const std::string document = part_of(docx, "word/document.xml");
    EXPECT_EQ(count_of(document, "<w:ins "), 2u);
    EXPECT_EQ(count_of(document, "<w:del "), 2u);
    EXPECT_EQ(count_of(document, "<w:commentReference "), 2u);
    const std::string comments = part_of(docx, "word/comments.xml");
    EXPECT_EQ(count_of(comments, "<w:comment "), 2u);
    // The CRLF inside the comment becomes a paragraph boundary in the part, and no carriage return
    // is left at the end of the first line.
    EXPECT_NE(comments.find(">请核对</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">第二行<"), std::string::npos);
    // The part alone is not enough: Word finds it through the document's relationships and needs
    // its content type declared, so both entries are checked.
    EXPECT_NE(part_of(docx, "[Content_Types].xml").find("/word/comments.xml"), std::string::npos);
    EXPECT_NE(part_of(docx, "word/_rels/document.xml.rels").find(R"(Id="rIdComments")"), std::string::npos);
    EXPECT_TRUE(verify_comments_part(docx, true));

    // Tracked changes alone give no comments part.
    const std::string changes_only = reviewed_package("甲{++新++}");
    EXPECT_FALSE(read_docx_part(changes_only, "word/comments.xml"));
    EXPECT_NE(part_of(changes_only, "word/document.xml").find("<w:ins "), std::string::npos);
}

TEST(WordReviewPackage, WithoutMarksOrOptionsTheTextIsWrittenAsItIs) {
    const std::string plain = "# 意见\n\n正文，无修订。\n";
    // Whole packages are compared byte for byte, so this also relies on two writes of the same
    // text giving identical bytes.
    EXPECT_EQ(reviewed_package(plain), reviewed_package(plain, nullptr));
    const std::string literal = reviewed_package(kReviewedBody, nullptr);
    EXPECT_FALSE(read_docx_part(literal, "word/comments.xml"));
    EXPECT_NE(part_of(literal, "word/document.xml").find("{++新增++}"), std::string::npos);
    // The template route writes no review marks.
    auto styled = render_docx_with_style("审阅", kReviewedBody, "legal_filing");
    ASSERT_TRUE(styled) << styled.error().text();
    EXPECT_FALSE(read_docx_part(*styled, "word/comments.xml"));
    EXPECT_EQ(part_of(*styled, "word/document.xml").find("<w:ins "), std::string::npos);
}

// The writer's passes take apart the closing block of a filing, drop a
// leading heading that repeats the title or a "目录" heading, and move a
// document-information table onto the cover. A comment inside such a block
// keeps its anchors where the block's runs survive and is left out where
// they do not; the package checks pass either way, and only comments with
// their range and reference in the body reach the comments part.
TEST(WordReviewPackage, ACommentInABlockAPassRewritesKeepsThePackageWhole) {
    struct Case {
        const char* what;
        const char* template_id;
        std::string title, body;
        // A kept comment must appear in comments.xml with its anchors in the body; a dropped one
        // must be missing from both.
        std::vector<std::string> kept, dropped;  // comment texts
    };
    // In the filing, the comment on 此致 goes with the closing block while the one in the body
    // stays. In the opinion letter the lead-in and its paragraph are joined, and both comments
    // survive. In the presentation the comments in value cells (副题, 值) move with their values,
    // whereas those in a key cell (键) and on the contents heading (目录注) are lost.
    const std::vector<Case> cases = {
        {"closing block of a filing", "legal_filing", "起诉状",
         "请求判令被告还款{>>正文批注<<}。\n\n此致{>>核对法院<<}\n\n某某人民法院\n\n具状人：张三\n\n2024年3月1日\n",
         {"正文批注"}, {"核对法院"}},
        {"leading heading equal to the title", "legal_filing", "意见", "# 意见{>>题注<<}\n\n正文{==一段==}{>>留下<<}。\n",
         {"留下"}, {"题注"}},
        {"summary lead-in joined to its paragraph", "opinion_letter", "意见书",
         "# 意见书\n\n综上{>>合并前<<}\n\n被告应当还款{>>合并后<<}。\n", {"合并前", "合并后"}, {}},
        {"contents heading and document table of the presentation", "legal_presentation", "报告",
         "| 文档信息 | 内容 |\n|---|---|\n| 副标题 | 关于{==还款==}{>>副题<<} |\n| 编{>>键<<}号 | 一号{>>值<<} |\n\n"
         "# 目录{>>目录注<<}\n\n# 一、事实\n\n正文{>>正文注<<}。\n",
         {"副题", "值", "正文注"}, {"键", "目录注"}},
    };
    for (const Case& c : cases) {
        auto found = find_word_template(c.template_id);
        ASSERT_TRUE(found) << c.what;
        auto bytes = write_markdown_docx(c.title, c.body, found->layout, *found, nullptr, nullptr, &kReview);
        ASSERT_TRUE(bytes) << c.what << ": " << bytes.error().text();
        EXPECT_TRUE(verify_comments_part(*bytes, true)) << c.what;
        const std::string document = part_of(*bytes, "word/document.xml");
        const std::string comments = part_of(*bytes, "word/comments.xml");
        // Starts, references and entries must all equal the number of kept comments, so a dropped
        // comment may leave neither a stray anchor nor an entry without one.
        EXPECT_EQ(count_of(document, "<w:commentRangeStart "), c.kept.size()) << c.what;
        EXPECT_EQ(count_of(document, "<w:commentReference "), c.kept.size()) << c.what;
        EXPECT_EQ(count_of(comments, "<w:comment "), c.kept.size()) << c.what;
        // The brackets around the text make it the whole content of an element, not part of a
        // longer comment.
        for (const std::string& t : c.kept) EXPECT_NE(comments.find(">" + t + "<"), std::string::npos) << c.what << " " << t;
        for (const std::string& t : c.dropped) EXPECT_EQ(comments.find(t), std::string::npos) << c.what << " " << t;
        EXPECT_EQ(document.find("{>>"), std::string::npos) << c.what;
    }
}

// The anchors settled after the body is written, one by one.
TEST(WordReviewPackage, AnchorsAreSettledAfterThePasses) {
    // The state as the writer would leave it: four comments, all listed as referenced although the
    // XML below no longer holds a full set of anchors for each.
    critic_markup::CriticState state;
    state.comments = {"零", "一", "二", "三"};
    state.referenced = {0, 1, 2, 3};
    const auto start = [](int n) { return "<w:commentRangeStart w:id=\"" + std::to_string(n) + "\"/>"; };
    // The end always comes with its reference run, in the form wrap_run_review writes.
    const auto end = [](int n) {
        const std::string id = std::to_string(n);
        return "<w:commentRangeEnd w:id=\"" + id + "\"/><w:r><w:commentReference w:id=\"" + id + "\"/></w:r>";
    };
    // 0 whole; 1 lost its end; 2 lost its start; 3 written twice.
    std::string xml = "<w:p>" + start(0) + "a" + end(0) + start(1) + "b</w:p><w:p>c" + end(2) + start(3) + "d" + end(3) +
                      "</w:p><w:p>" + start(3) + "d" + end(3) + "</w:p>";
    // Both arguments are changed. Comment 1, a start without an end, loses its anchor and its
    // place in the referenced list. Comment 2 gets a new start directly before its end and so
    // becomes a point comment. Comment 3 keeps its first set of anchors, and the second set goes
    // while its text "d" stays.
    settle_comment_anchors(xml, state);
    EXPECT_EQ(xml, "<w:p>" + start(0) + "a" + end(0) + "b</w:p><w:p>c" + start(2) + end(2) + start(3) + "d" + end(3) +
                       "</w:p><w:p>d</w:p>");
    EXPECT_EQ(state.referenced, (std::vector<std::uint32_t>{0, 2, 3}));
}

// Our own reader of review marks, handed the written package, finds each
// change and comment where the writer put it, author and text intact. The
// point comment has no range to anchor to, and says so.
TEST(WordReviewPackage, OurReaderFindsTheChangesAndCommentsWithOffsets) {
    auto report = word_review::read_docx_annotations(reviewed_package(kReviewedBody));
    ASSERT_TRUE(report) << report.error();
    // The title is paragraph 0, so the marked paragraphs are 1 and 2. The paragraph text holds
    // deleted and inserted words alike, which is what the offsets below count in.
    const std::vector<std::string> paragraphs{"审阅", "甲新增乙删除丙旧新。", "合同与。"};
    EXPECT_EQ(report->body_paragraphs, paragraphs);

    struct Expected {
        std::string kind, text;
        std::size_t start, end;
    };
    // Offsets count characters, not bytes, and the end is exclusive. In 甲新增乙删除丙旧新。 the insertion
    // 新增 takes places 1 and 2, so it runs from 1 to 3; the substitution gives 旧 at 7 to 8 and 新 at
    // 8 to 9.
    const std::vector<Expected> revisions{
        {"insertion", "新增", 1, 3},
        {"deletion", "删除", 4, 6},
        {"deletion", "旧", 7, 8},
        {"insertion", "新", 8, 9},
    };
    ASSERT_EQ(report->revisions.size(), revisions.size());
    for (std::size_t i = 0; i < revisions.size(); ++i) {
        const auto& got = report->revisions[i];
        const auto& want = revisions[i];
        SCOPED_TRACE(want.kind + " " + want.text);
        EXPECT_EQ(got.kind, want.kind);
        // An insertion carries its words in new_text, a deletion in original_text.
        EXPECT_EQ(want.kind == "insertion" ? got.new_text : got.original_text, want.text);
        EXPECT_EQ(got.author, "王&李");
        EXPECT_EQ(got.date, "2024-03-01T08:00:00Z");
        ASSERT_TRUE(got.anchor);
        EXPECT_EQ(got.anchor->paragraph_index, 1u);
        EXPECT_EQ(got.anchor->start, want.start);
        EXPECT_EQ(got.anchor->end, want.end);
    }

    ASSERT_EQ(report->comments.size(), 2u);
    const auto& ranged = report->comments[0];
    EXPECT_EQ(ranged.id, "comment:0");
    // The two paragraphs of the comment are joined again with a single line feed; the CRLF of the
    // source does not come back.
    EXPECT_EQ(ranged.text, "请核对\n第二行");
    // For a comment on a range this is the text it covers: characters 0 to 2 of 合同与。
    EXPECT_EQ(ranged.original_text, "合同");
    EXPECT_EQ(ranged.author, "王&李");
    ASSERT_TRUE(ranged.anchor);
    EXPECT_EQ(ranged.anchor->paragraph_index, 2u);
    EXPECT_EQ(ranged.anchor->start, 0u);
    EXPECT_EQ(ranged.anchor->end, 2u);

    const auto& point = report->comments[1];
    EXPECT_EQ(point.id, "comment:1");
    EXPECT_EQ(point.text, "点评");
    // The paragraph is still known although there is no range, so a caller has to test anchor
    // before using offsets.
    EXPECT_EQ(point.paragraph_index, std::optional<std::size_t>(2));
    EXPECT_FALSE(point.anchor);
    EXPECT_EQ(point.location_note, std::optional<std::string>("跨段、非正文或缺失/重复锚点，无法精确定位"));
}

// LibreOffice, an independent reader, opens the package and finds the
// tracked changes and the comments with their author.
TEST(WordReviewLibreOffice, OpensWithChangesAndComments) {
    // This only asks whether soffice can be started; without it the test is skipped, not failed.
    if (!core::run_process(core::ProcessSpec{.program = "soffice", .args = {"--version"}}))
        GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto file = dir / "reviewed.docx";
    ASSERT_TRUE(write_file_atomically(file, reviewed_package(kReviewedBody), "docx"));
    // A profile inside the temporary directory keeps the run apart from the user's own LibreOffice
    // settings and from an instance already open. The extension is passed separately because the
    // target may name a filter after a colon, as "txt:Text (encoded):UTF8" does, while the output
    // file is just reviewed.txt.
    auto convert = [&](std::string_view to, std::string_view extension) {
        auto converted = core::run_process(core::ProcessSpec{
            .program = "soffice",
            .args = {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to",
                     std::string(to), "--outdir", dir.path().string(), file.string()}});
        EXPECT_TRUE(converted && converted->success()) << (converted ? converted->stderr_data : converted.error().text());
        std::ifstream in(dir / ("reviewed." + std::string(extension)), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string text = convert("txt:Text (encoded):UTF8", "txt");
    // The text export is expected to show deleted and inserted words side by side, as in the
    // reader test above.
    EXPECT_NE(text.find("甲新增乙删除丙旧新。"), std::string::npos) << text;
    EXPECT_NE(text.find("合同与。"), std::string::npos) << text;
    const std::string flat = convert("fodt", "fodt");
    EXPECT_EQ(count_of(flat, "<text:insertion>"), 2u);
    EXPECT_EQ(count_of(flat, "<text:deletion>"), 2u);
    EXPECT_EQ(count_of(flat, "<dc:creator>王&amp;李</dc:creator>"), 6u) << "four changes and two comments";
    EXPECT_EQ(count_of(flat, "<office:annotation "), 2u);
    EXPECT_NE(flat.find("<text:p>请核对</text:p>"), std::string::npos);
    EXPECT_NE(flat.find("<text:p>第二行</text:p>"), std::string::npos);
    // Flat ODF puts the annotation with its text at the start of the range and an annotation-end
    // at its close, so the commented word has to lie between the two. Both searches start from the
    // comment text to skip earlier matches.
    const auto anchored = flat.find("<text:p>请核对</text:p>");
    const auto highlighted = flat.find(">合同<", anchored);
    EXPECT_LT(highlighted, flat.find("<office:annotation-end ", anchored)) << "the comment spans the highlighted text";
}

}  // namespace
}  // namespace qm::exports
