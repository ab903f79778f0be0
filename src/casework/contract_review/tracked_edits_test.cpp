/*
 * Checks the engine from outside by building small Word packages as strings, running edits on them
 * and searching the rewritten parts for exact pieces of XML. The fixture helpers nest: runs go
 * into paragraphs, paragraphs into a document, the document into package bytes; those pass through
 * the apply helper, and the result is reopened to read one part. Tables of cases share one loop in
 * several tests, and notes are compared whole, so rewording a note in the engine means changing it
 * here too. The footnote functions and the comment text builder are also called directly. The last
 * test needs LibreOffice and reads the revisions back through two independent readers.
 */
#include "casework/contract_review/tracked_edits.h"

#include <gtest/gtest.h>

#include <fstream>

#include "contract_fixture_test_support.h"
#include "foundation/core/fs.h"
#include "documents/word_review/annotations.h"

namespace qm::contract_review {
namespace {

namespace fs = std::filesystem;

// Two visibly different formats, so that an expected piece shows which source run a rewritten run
// took its properties from.
constexpr std::string_view kBold = "<w:rPr><w:b/></w:rPr>";
constexpr std::string_view kItalic = "<w:rPr><w:i/></w:rPr>";

// The text goes in unescaped, so it must already be valid XML content. The text element carries no
// xml:space attribute here, while the pieces expected from the engine do; finding one with
// xml:space="preserve" therefore shows that the engine wrote that run and that it is not left over
// from the fixture.
std::string run(std::string_view rpr, std::string_view text) {
    return "<w:r>" + std::string(rpr) + "<w:t>" + std::string(text) + "</w:t></w:r>";
}
// Paragraph properties must be the first child of a Word paragraph, so the runs are added after
// them.
std::string para(std::string_view runs) { return "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>" + std::string(runs) + "</w:p>"; }
std::string bold_para(std::string_view text) { return para(run(kBold, text)); }

// Only the w prefix is declared, so body fragments passed in must keep to it.
std::string document_xml(std::string_view body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           std::string(body) + "</w:body></w:document>";
}

// A small package of our own, with the extra parts given.
std::string package(std::string_view body, std::vector<DocxPart> extra = {}) {
    // The base package has no comments part and no footnotes part. When a test finds one in the
    // output without having passed it in, the call under test created it.
    std::vector<DocxPart> parts{
        {"[Content_Types].xml",
         R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
        {"_rels/.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
        {"word/document.xml", document_xml(body)},
        {"word/_rels/document.xml.rels",
         R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId5" Type="x" Target="styles.xml"/></Relationships>)"}};
    // An extra named like a base part takes that part's place; the footnote test relies on this to
    // swap in its own relationships.
    for (auto& p : extra) put_package_entry(parts, p.name, std::move(p.bytes));
    auto bytes = write_docx_package(parts);
    // A helper that returns a value cannot use the ASSERT macros, which return void. A failure is
    // recorded here and the caller goes on with an empty string.
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

// Matches the full entry name, such as word/comments.xml. An absent entry gives an empty string,
// in which a search for any piece of text finds nothing.
std::string part_of(const std::string& bytes, std::string_view name) {
    auto opened = docx_package::open_docx_package(bytes);
    EXPECT_TRUE(opened) << opened.error();
    for (const auto& p : opened->parts)
        if (p.name == name) return p.bytes;
    return {};
}

// Counts matches that do not overlap, because the search resumes after the whole match. The sought
// text must not be empty: the position would then never advance and the loop would not end.
size_t count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// 1798761600 seconds after the epoch is 2027-01-01 00:00:00 UTC. A fixed time keeps the outcome
// independent of the day the tests run.
core::ManualClock clock_at_2027() { return core::ManualClock(core::SystemTime{std::chrono::seconds{1798761600}}); }

// An omitted comment or part stays unset, which differs from an empty one: no replacement means no
// text change, while an empty replacement asks for a deletion. The footnote is left unset here and
// added by the one test that needs it.
TrackedEdit edit(size_t index, std::string anchor, std::optional<std::string> replacement,
                 std::optional<std::string> comment = std::nullopt, std::optional<std::string> part = std::nullopt) {
    TrackedEdit e;
    e.paragraph_index = index;
    e.anchor_text = std::move(anchor);
    e.replacement = std::move(replacement);
    e.comment = std::move(comment);
    e.part = std::move(part);
    return e;
}

std::expected<TrackedEditsOutcome, std::string> apply(const std::string& bytes, const std::vector<TrackedEdit>& edits,
                                                      bool track = true) {
    // The engine takes the clock by reference, so it is held in a local that lives through the
    // call.
    const auto clock = clock_at_2027();
    return apply_tracked_edits(bytes, edits, "王 律师", track, clock);
}

// Each case runs alone on the same source, so its notes all speak of edit 1. Notes count edits
// from one but paragraphs from zero: an index of 5 is reported as 5, out of 2 paragraphs.
TEST(TrackedEdits, EachEditByItsContent) {
    const std::string body = bold_para("甲方应于收货后三十日内付款。") + bold_para("乙方应按期交货，交货地点为甲方仓库。");
    const std::string header =
        R"(<?xml version="1.0" encoding="UTF-8"?><w:hdr xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)" +
        bold_para("设备买卖合同（草稿）") + "</w:hdr>";
    const std::string source = package(body, {{"word/header1.xml", header}});
    struct Case {
        std::string name;
        TrackedEdit edit;
        bool track;
        std::vector<std::string> in_document;  // pieces of the rewritten part
        std::vector<std::string> not_in_document;
        // Compared as whole lists, so an unexpected extra note fails the case as surely as a
        // missing one. A note under skipped does not mean that nothing was done: a header edit
        // with both a comment and a replacement loses the comment, gets a note, and still counts
        // as one inline change.
        std::vector<std::string> skipped, degraded;
        std::uint64_t inline_count, comment_count;
        // The cases that leave this out look at the body; those that edit the header must name its
        // entry, or the wrong part would be searched.
        std::string part = "word/document.xml";
    };
    // Changing 三十日 to 四十日 leaves the shared ending 十日 alone, so only 三 may stand in the deletion.
    // The case also rules out a deletion that starts with the whole anchor.
    const std::string del3 = R"(<w:delText xml:space="preserve">三</w:delText>)";
    // Pairs of cases mark the borders between outcomes. The name header100 has too many digits to
    // be a part name, while footer7 is well formed but absent, and each has its own note. 交货
    // stands twice in paragraph 1: tracked, the edit becomes a comment on the paragraph and is
    // listed as degraded; untracked, it adds no comment and is listed as skipped. An anchor found
    // only in the neighbouring paragraph is still changed there, with a degraded note.
    const Case cases[] = {
        {"one character in the middle",
         edit(0, "三十日", "四十日"),
         true,
         {"<w:r><w:rPr><w:b/></w:rPr>" + del3 + "</w:r></w:del>",
          R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">四</w:t></w:r></w:ins>)",
          R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">十日</w:t></w:r>)"},
         {"<w:delText xml:space=\"preserve\">三十日"},
         {},
         {},
         1,
         0},
        {"spaces only delete the anchor",
         edit(0, "三十日内", "   "),
         true,
         {R"(<w:delText xml:space="preserve">三十日内</w:delText>)"},
         {"<w:ins "},
         {},
         {},
         1,
         0},
        {"untracked changes the words", edit(0, "三十日", "四十日"), false, {"四"}, {"<w:del ", "<w:ins ", "三十日"}, {}, {}, 1, 0},
        {"same words with a comment",
         edit(0, "三十日", "三十日", "期限偏长"),
         true,
         {"<w:commentRangeStart "},
         {"<w:del "},
         {"第 1 条：替换文字与原文相同，只添加了批注"},
         {},
         0,
         1},
        {"same words alone", edit(0, "三十日", "三十日"), true, {}, {"<w:del ", "<w:comment"}, {"第 1 条：替换文字与原文相同，未做修改"}, {}, 0, 0},
        {"nothing to do", edit(0, "三十日", std::nullopt, "  "), true, {}, {"<w:comment"}, {"第 1 条：既没有替换文字也没有批注"}, {}, 0, 0},
        {"paragraph out of range", edit(5, "三十日", "四十日"), true, {}, {"<w:del "}, {"第 1 条：段落编号 5 超出范围（共 2 段）"}, {}, 0, 0},
        {"deletion without anchor", edit(0, "", ""), true, {}, {"<w:del "}, {"第 1 条：删除需要提供要删除的原文片段 anchor_text"}, {}, 0, 0},
        {"invalid part", edit(0, "三十日", "四十日", std::nullopt, "header100"), true, {}, {},
         {"第 1 条：part「header100」不合法（只能是 body，或 docx_read 列出的 header1、footer1 这类名字）"}, {}, 0, 0},
        {"missing part", edit(0, "三十日", "四十日", std::nullopt, "footer7"), true, {}, {},
         {"第 1 条：part「footer7」在这份文档里不存在"}, {}, 0, 0},
        {"header comment alone", edit(0, "草稿", std::nullopt, "删去", "header1"), true, {}, {"<w:comment"},
         {"第 1 条：页眉页脚不能加批注"}, {}, 0, 0, "word/header1.xml"},
        {"header comment with a replacement",
         edit(0, "草稿", "定稿", "改", "header1"),
         true,
         {R"(<w:delText xml:space="preserve">草</w:delText>)", R"(<w:t xml:space="preserve">定</w:t></w:r></w:ins>)"},
         {"<w:comment"},
         {"第 1 条：页眉页脚不能加批注，批注未添加（替换照做）"},
         {},
         1,
         0,
         "word/header1.xml"},
        {"ambiguous, tracked",
         edit(1, "交货", "供货"),
         true,
         {"<w:commentRangeStart "},
         {"<w:del "},
         {},
         {"第 1 条：原文片段在该段出现多次，请提供更长的片段，已改为整段批注"},
         0,
         1},
        {"ambiguous, untracked",
         edit(1, "交货", "供货"),
         false,
         {},
         {"供货", "<w:comment"},
         {"第 1 条：原文片段在该段出现多次，请提供更长的片段，没有换字（不留痕新稿不改成批注）。请把 anchor_text "
          "缩短到同一格式、不跨制表符的一小段，或拆成几条重试"},
         {},
         0,
         0},
        {"anchor in the neighbour",
         edit(1, "三十日", "四十日"),
         true,
         {R"(<w:t xml:space="preserve">四</w:t></w:r></w:ins>)"},
         {},
         {},
         {"第 1 条：原文片段在第 0 段而非第 1 段，已按实际位置修改"},
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is not altered by a call, so every case starts from the same bytes.
        auto out = apply(source, {c.edit}, c.track);
        ASSERT_TRUE(out) << out.error();
        const std::string xml = part_of(out->bytes, c.part);
        for (const auto& piece : c.in_document) EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
        for (const auto& piece : c.not_in_document) EXPECT_EQ(xml.find(piece), std::string::npos) << piece << "\n" << xml;
        EXPECT_EQ(out->skipped, c.skipped);
        EXPECT_EQ(out->degraded, c.degraded);
        EXPECT_EQ(out->inline_count, c.inline_count);
        EXPECT_EQ(out->comment_count, c.comment_count);
    }
}

// The anchor 三十日 crosses a format border: 三十 is bold and 日 is italic. The same anchor is first
// commented on and then replaced, because the two paths treat that border differently.
TEST(TrackedEdits, RunsKeepTheirOwnPropertiesOnlyWhereTextChanges) {
    const std::string source = package(para(run(kBold, "付款期限为三十") + run(kItalic, "日内。")));
    auto marked = apply(source, {edit(0, "三十日", std::nullopt, "期限偏长")});
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_NE(part_of(marked->bytes, "word/document.xml").find(R"(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">三十日</w:t></w:r>)"),
              std::string::npos)
        << "a comment writes the anchor as one run with the first run's properties";

    // Compared with 十五日, only the final 日 is shared; 十 occurs in both but at different places, so
    // it is not kept. 三十 is deleted with its bold format, and 日 must come out still italic, since
    // its text did not change.
    auto changed = apply(source, {edit(0, "三十日", "十五日")});
    ASSERT_TRUE(changed) << changed.error();
    const std::string xml = part_of(changed->bytes, "word/document.xml");
    EXPECT_NE(xml.find(R"(<w:r><w:rPr><w:i/></w:rPr><w:t xml:space="preserve">日</w:t></w:r>)"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<w:r><w:rPr><w:b/></w:rPr><w:delText xml:space="preserve">三十</w:delText></w:r>)"), std::string::npos)
        << xml;
}

// Revision ids must not collide with ids already in the document, bookmarks included, nor with
// those of earlier edits in the same call.
TEST(TrackedEdits, IdentifiersStartAboveTheDocumentsAndRiseAcrossEdits) {
    struct Case {
        std::string largest;
        std::string first_revision;
    };
    // Numbering starts one above the largest id found, but not below 1000: 2400 leads to 2401,
    // while 57 leads to 1000 and not 58.
    const Case cases[] = {{"2400", "2401"}, {"57", "1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largest);
        const std::string source =
            package(bold_para("甲方应于收货后三十日内付款。") + R"(<w:bookmarkStart w:id=")" + c.largest +
                    R"(" w:name="a"/><w:bookmarkEnd w:id=")" + c.largest + R"("/>)" + bold_para("乙方交货。"));
        auto out = apply(source, {edit(0, "三十日", "四十日"), edit(0, "收货后", "验收后"), edit(1, "交货", std::nullopt, "地点？")});
        ASSERT_TRUE(out) << out.error();
        const std::string xml = part_of(out->bytes, "word/document.xml");
        const size_t first = xml.find("<w:del w:id=\"" + c.first_revision + "\"");
        ASSERT_NE(first, std::string::npos) << xml;
        // A replacement uses two ids, one for its deletion and one for its insertion, so the next
        // deletion is two higher: 2403 after 2401, or 1002 after 1000.
        const size_t second = xml.find("<w:del w:id=\"" + std::to_string(std::stoull(c.first_revision) + 2) + "\"");
        EXPECT_NE(second, std::string::npos) << "the second edit on the paragraph goes on from the first\n" << xml;
        // Comments are numbered apart from revisions. The source has none, so the first comment
        // gets 0 however large the bookmark id is.
        EXPECT_NE(xml.find(R"(<w:commentRangeStart w:id="0"/>)"), std::string::npos);
        // Three edits fall on two paragraphs, and the result is two entries, not three.
        EXPECT_EQ(out->named_paragraphs.size(), 2u);
    }
}

// An empty anchor is accepted here because the paragraph has no words to find. The paragraph is
// written as a self-closing element, so it has to be opened before it can hold the insertion.
TEST(TrackedEdits, AnEmptyParagraphTakesTheLinesAsOneInsertion) {
    const std::string source = package(bold_para("第一条") + "<w:p/>");
    // The carriage return and line feed together make one break, in a run of its own between the
    // two lines, all within a single insertion. The new runs have no properties, as the paragraph
    // offers none to copy.
    auto out = apply(source, {edit(1, "", "付款方式：\r\n银行转账")});
    ASSERT_TRUE(out) << out.error();
    const std::string xml = part_of(out->bytes, "word/document.xml");
    EXPECT_NE(xml.find(R"(<w:r><w:t xml:space="preserve">付款方式：</w:t></w:r><w:r><w:br/></w:r><w:r><w:t xml:space="preserve">银行转账</w:t></w:r></w:ins></w:p>)"),
              std::string::npos)
        << xml;
    EXPECT_EQ(count_of(xml, "<w:ins "), 1u);
    EXPECT_EQ(out->inline_count, 1u);
}

TEST(TrackedEdits, AnUnplaceableLongAnchorBecomesAParagraphCommentQuotingItsStart) {
    // The anchor is 90 characters long, 40 in a plain run and 50 inside a hyperlink. Crossing into
    // the hyperlink makes it unplaceable, and its length exceeds the 80 characters that the
    // comment quotes before the ellipsis.
    const std::string clause(90, 'x');
    const std::string source = package(para(run(kBold, clause.substr(0, 40)) + "<w:hyperlink>" + run(kBold, clause.substr(40)) +
                                            "</w:hyperlink>"));
    auto out = apply(source, {edit(0, clause, "短句")});
    ASSERT_TRUE(out) << out.error();
    const std::string comments = part_of(out->bytes, "word/comments.xml");
    EXPECT_NE(comments.find("原文：「" + clause.substr(0, 80) + "…」"), std::string::npos) << comments;
    EXPECT_NE(comments.find("建议改为：短句"), std::string::npos) << comments;
    EXPECT_EQ(out->degraded, std::vector<std::string>{"第 1 条：原文片段未能在该段精确定位，或覆盖到复杂格式，已改为整段批注"});
}

// Covers anchors that run across pending revisions or marks. Changes layered on another author's
// insertion succeed when tracked, and that author's markup must survive; moves, and pending work
// mixed with a bookmark, fall back to a paragraph comment.
TEST(TrackedEdits, ChangesAcrossAnotherAuthorsPendingWork) {
    const std::string theirs = R"(<w:ins w:id="5" w:author="李律师" w:date="2026-01-01T00:00:00Z">)";
    // The anchor 于三十日 begins before the insertion and ends inside it. Replaced by 于十五日, it keeps 于
    // and 日, so the changed words 三十 lie wholly within the other author's insertion.
    const std::string into_insertion = para(run(kBold, "甲方应于") + theirs + run(kBold, "三十日内") + "</w:ins>" + run(kBold, "付款。"));
    const std::string bookmark = R"(<w:bookmarkStart w:id="9" w:name="b"/>)";
    const std::string their_deletion =
        R"(<w:del w:id="6" w:author="李律师" w:date="2026-01-01T00:00:00Z"><w:r><w:delText>不</w:delText></w:r></w:del>)";
    // The general reason, expected when a bookmark alone is in the way. If pending work by someone
    // else is crossed as well, a more specific reason is expected instead.
    const std::string not_placed = "原文片段未能在该段精确定位，或覆盖到复杂格式";
    struct Case {
        std::string name, paragraph;
        TrackedEdit edit;
        bool track;
        std::uint64_t inline_count, layered_count;
        std::vector<std::string> skipped, degraded;
        std::vector<std::string> in_document;
        // Two copies mean their insertion was split. For the tracked replacement one piece holds
        // the struck 三十 and the other the remaining 日内, with the new words between them; for the
        // comment, the split falls where the range ends, before 内. Untracked, the insertion stays
        // whole, so the count is one. Their deletions and moves are not included in this number.
        size_t their_copies;  // start tags naming the other author
    };
    // Comment marks alone do not block an untracked change: the last case replaces the words
    // across a range start and keeps that mark, without counting the change as layered.
    const Case cases[] = {
        {"into their insertion, tracked", into_insertion, edit(0, "于三十日", "于十五日"), true, 1, 1, {}, {},
         {R"(<w:delText xml:space="preserve">三十</w:delText>)", R"(<w:t xml:space="preserve">十五</w:t></w:r></w:ins>)",
          R"(<w:t xml:space="preserve">日内</w:t></w:r></w:ins>)"},
         2},
        {"into their insertion, untracked", into_insertion, edit(0, "于三十日", "于十五日"), false, 0, 0,
         {"第 1 条：原文片段碰到了文件里别人没接受也没拒绝的修订，不留痕模式不能在别人的修订上直接换字；请改用留痕"
          "（track_changes:true），或请用户先在 Word 里处理这些修订。这一处没有换字"},
         {}, {}, 1},
        {"a comment across their insertion", into_insertion, edit(0, "于三十日", std::nullopt, "期限？"), false, 0, 1, {}, {},
         {"<w:commentRangeStart w:id=\"0\"/>"}, 2},
        {"a bookmark alone", para(run(kBold, "甲方应于") + bookmark + run(kBold, "三十日内付款。")), edit(0, "于三十日", "于十五日"),
         true, 0, 0, {}, {"第 1 条：" + not_placed + "，已改为整段批注"}, {}, 0},
        {"a bookmark and their deletion",
         para(run(kBold, "甲方应于") + bookmark + their_deletion + run(kBold, "三十日内付款。")), edit(0, "于三十日", "于十五日"), true,
         0, 0, {},
         {"第 1 条：原文片段跨到了别人没处理的修订或批注，同时又覆盖到超链接、书签、域等复杂格式，没法在上面叠加修订；请把 "
          "anchor_text 缩短，避开这些格式，或拆成几条，已改为整段批注"},
         {}, 0},
        {"their move", para(run(kBold, "甲方应于") + R"(<w:moveFrom w:id="7" w:author="李律师"><w:r><w:delText>旧</w:delText></w:r>)" +
                                "</w:moveFrom>" + run(kBold, "三十日内付款。")),
         edit(0, "于三十日", "于十五日"), true, 0, 0, {},
         {"第 1 条：原文片段落在别人的「移动」修订里，没法在上面叠加修订；请把 anchor_text 缩短到移动修订之外，或拆成几条，已改为整段批注"},
         {}, 0},
        {"their comment marks, untracked",
         para(run(kBold, "甲方应于") + R"(<w:commentRangeStart w:id="3"/>)" + run(kBold, "三十日内付款。") +
              R"(<w:commentRangeEnd w:id="3"/>)"),
         edit(0, "于三十日", "于十五日"), false, 1, 0, {}, {}, {"十五", R"(<w:commentRangeStart w:id="3"/>)"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = apply(package(c.paragraph), {c.edit}, c.track);
        ASSERT_TRUE(out) << out.error();
        const std::string xml = part_of(out->bytes, "word/document.xml");
        EXPECT_EQ(out->inline_count, c.inline_count);
        EXPECT_EQ(out->layered_count, c.layered_count);
        EXPECT_EQ(out->skipped, c.skipped);
        EXPECT_EQ(out->degraded, c.degraded);
        for (const auto& piece : c.in_document) EXPECT_NE(xml.find(piece), std::string::npos) << piece << "\n" << xml;
        // A deletion or move of theirs must come through exactly once, so each adds one: the
        // bookmark case with a deletion expects 0 + 1 + 0. The space after w:del in the search
        // matters, since the move also contains a w:delText element that must not be taken for a
        // deletion.
        EXPECT_EQ(count_of(xml, "w:author=\"李律师\""), c.their_copies + (c.paragraph.find("<w:del ") != std::string::npos ? 1 : 0) +
                                                          (c.paragraph.find("<w:moveFrom") != std::string::npos ? 1 : 0))
            << xml;
    }
}

TEST(TrackedEdits, DegradedCommentTexts) {
    struct Case {
        std::string anchor, replacement, comment, body;
    };
    // The parts come in a fixed order: quoted anchor, the comment trimmed of outer spaces, then
    // the suggestion. An empty anchor drops the quote, an empty comment drops its line, and an
    // empty replacement with an anchor turns the suggestion into a proposal to delete.
    const Case cases[] = {
        {"三十日", "十五日", " 期限偏长 ", "原文：「三十日」\n期限偏长\n建议改为：十五日"},
        {"三十日", "", "", "原文：「三十日」\n建议删除这段原文"},
        {"", "补充条款", "", "建议改为：补充条款"},
    };
    for (const auto& c : cases) EXPECT_EQ(degraded_comment_text(c.anchor, c.replacement, c.comment), c.body);
}

// Includes the two separator notes, with ids -1 and 0, so ordinary footnotes begin at 1.
std::string footnotes_with(std::string_view inner) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><w:footnotes xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
           R"(<w:footnote w:type="separator" w:id="-1"><w:p/></w:footnote><w:footnote w:type="continuationSeparator" w:id="0"><w:p/></w:footnote>)" +
           std::string(inner) + "</w:footnotes>";
}

TEST(TrackedEdits, FirstFreeFootnoteId) {
    struct Case {
        std::optional<std::string> part;
        std::int32_t id;
    };
    std::string four;
    for (int i = 1; i <= 4; ++i) four += "<w:footnote w:id=\"" + std::to_string(i) + "\"><w:p/></w:footnote>";
    // The next id is one above the largest, not the lowest gap: a part holding only 7 gives 8,
    // although 1 to 6 are unused. The id x9 is not a number and is passed over without an error.
    const Case cases[] = {
        {std::nullopt, 1},
        {footnotes_with(""), 1},
        {footnotes_with(four), 5},
        {footnotes_with(R"(<w:footnote w:id="7"><w:p/></w:footnote><w:footnote w:id="x9"><w:p/></w:footnote>)"), 8},
    };
    for (const auto& c : cases) {
        std::vector<DocxPart> parts;
        if (c.part) parts.push_back({"word/footnotes.xml", *c.part});
        EXPECT_EQ(next_footnote_id(parts), c.id) << c.part.value_or("<none>");
    }
}

// A part that is not UTF-8 is refused with the decoder's reason, so the
// message says where the bad byte stands.
TEST(TrackedEdits, FootnotePartsThatAreNotUtf8NameTheBadByte) {
    // The characters before the bad byte fill indexes 0 to 4, so it stands at index 5. The byte FF
    // cannot occur anywhere in UTF-8.
    const std::string bad = "<?xml\xFF?>";
    const std::string reason = "invalid utf-8 sequence of 1 bytes from index 5";
    const std::string types = R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"></Types>)";
    const std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"></Relationships>)";

    EXPECT_EQ(next_footnote_id({{"word/footnotes.xml", bad}}).error(), "word/footnotes.xml 非 UTF-8: " + reason);
    // The first case has no relationships part, yet its error is about the content types, so those
    // are checked first. The second needs sound content types to get as far as the relationships.
    struct Case {
        std::vector<DocxPart> parts;
        std::string error;
    } cases[] = {
        {{{"[Content_Types].xml", bad}}, "[Content_Types] 非 UTF-8: " + reason},
        {{{"[Content_Types].xml", types}, {"word/_rels/document.xml.rels", bad}}, "document.xml.rels 非 UTF-8: " + reason},
    };
    // Registering changes the parts it is given, so the cases are not const.
    for (auto& c : cases) {
        auto registered = register_footnotes_part(c.parts);
        ASSERT_FALSE(registered) << c.error;
        EXPECT_EQ(registered.error(), c.error);
    }
    // The same two parts with sound bytes are accepted, which ties the refusals above to the bad
    // byte alone.
    std::vector<DocxPart> sound = {{"[Content_Types].xml", types}, {"word/_rels/document.xml.rels", rels}};
    EXPECT_TRUE(register_footnotes_part(sound));
}

TEST(TrackedEdits, FootnotesArePartOfThePackage) {
    auto with_notes = [](TrackedEdit e, std::string note) {
        e.footnote = std::move(note);
        return e;
    };
    const std::string source = package(bold_para("甲方应于收货后三十日内付款。") + bold_para("乙方交货。"));
    // Neither edit changes text or adds a comment; a footnote alone is enough work to be carried
    // out. The second has no anchor, so its note goes to the end of the paragraph and is reported
    // as degraded.
    auto out = apply(source, {with_notes(edit(0, "三十日", std::nullopt), "依交易习惯"), with_notes(edit(1, "", std::nullopt), "另见附件")});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->footnote_count, 2u);
    EXPECT_EQ(out->degraded, std::vector<std::string>{"第 2 条：未提供原文片段，脚注挂在段末"});
    const std::string notes = part_of(out->bytes, "word/footnotes.xml");
    EXPECT_NE(notes.find(R"(<w:footnote w:id="1")"), std::string::npos) << notes;
    EXPECT_NE(notes.find(R"(<w:footnote w:id="2")"), std::string::npos) << notes;
    // Two footnotes still need just one content type entry and one relationship, as both live in
    // the same part.
    EXPECT_EQ(count_of(part_of(out->bytes, "[Content_Types].xml"), "/word/footnotes.xml"), 1u);
    EXPECT_EQ(count_of(part_of(out->bytes, "word/_rels/document.xml.rels"), "footnotes.xml"), 1u);
    EXPECT_NE(part_of(out->bytes, "word/document.xml").find(R"(<w:footnoteReference w:id="1"/>)"), std::string::npos);

    // Existing footnotes stay as they were, new ones go before the close.
    const std::string old_notes = footnotes_with(R"(<w:footnote w:id="3"><w:p><w:r><w:t>旧注</w:t></w:r></w:p></w:footnote>)");
    // These relationships already point to the footnotes part, so the call must leave them byte
    // for byte as they are, without a second entry.
    const std::string rels_with_notes =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId9" Type="x" Target="footnotes.xml"/></Relationships>)";
    auto merged = apply(package(bold_para("甲方付款。"), {{"word/footnotes.xml", old_notes}, {"word/_rels/document.xml.rels", rels_with_notes}}),
                        {with_notes(edit(0, "付款", std::nullopt), "新注")});
    ASSERT_TRUE(merged) << merged.error();
    const std::string kept = part_of(merged->bytes, "word/footnotes.xml");
    // Everything before the closing tag must be an unchanged prefix of the new part. The largest
    // existing id is 3, so the added note is 4.
    EXPECT_TRUE(kept.starts_with(old_notes.substr(0, old_notes.rfind("</w:footnotes>")))) << kept;
    EXPECT_NE(kept.find(R"(<w:footnote w:id="4")"), std::string::npos) << kept;
    EXPECT_EQ(part_of(merged->bytes, "word/_rels/document.xml.rels"), rels_with_notes);

    // Without a closing tag there is no place to put the new note. This refuses the whole call
    // with an error, unlike an edit that cannot be placed, which only leaves a note.
    auto broken = apply(package(bold_para("甲方付款。"), {{"word/footnotes.xml", "<w:footnotes>"}}),
                        {with_notes(edit(0, "付款", std::nullopt), "新注")});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "word/footnotes.xml 结构异常：缺少 </w:footnotes>");
}

TEST(TrackedEdits, OurReaderAndLibreOfficeReadTheRevisionsBack) {
    if (!testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
    qm::testing::TempDir dir;
    const auto source = testing::make_docx(dir, "设备买卖合同",
                                           testing::odf_paragraph("设备买卖合同") +
                                               testing::odf_paragraph("甲方应于收货后三十日内付款。"));
    auto bytes = core::read_file(source);
    ASSERT_TRUE(bytes);
    // The title is paragraph 0, so the clause is paragraph 1.
    auto out = apply(*bytes, {edit(1, "三十日", "十五日", "期限偏长")});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->inline_count, 1u);

    auto annotations = word_review::read_docx_annotations(out->bytes);
    ASSERT_TRUE(annotations) << annotations.error();
    std::vector<std::string> revisions;
    // A deletion fills only the original text and an insertion only the new text, so joining both
    // shows whichever one is present.
    for (const auto& r : annotations->revisions)
        revisions.push_back(r.kind + ":" + r.author + ":" + r.original_text + r.new_text);
    EXPECT_EQ(revisions, (std::vector<std::string>{"deletion:王 律师:三十", "insertion:王 律师:十五"}));
    ASSERT_EQ(annotations->comments.size(), 1u);
    EXPECT_EQ(annotations->comments[0].author, "王 律师");

    const auto target = dir / "修订稿.docx";
    ASSERT_TRUE(core::atomic_replace_file(target, out->bytes));
    // Flat ODF is a single XML file, so the revisions LibreOffice recognised can be counted as
    // plain text without unpacking an archive.
    const auto flat_path = testing::soffice_convert(dir, target, "fodt", "fodt");
    std::ifstream in(flat_path);
    const std::string flat((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(count_of(flat, "<text:deletion>"), 1u);
    EXPECT_EQ(count_of(flat, "<text:insertion>"), 1u);
    // The trailing space keeps the separate element that ends an annotated range,
    // office:annotation-end, out of the count.
    EXPECT_EQ(count_of(flat, "<office:annotation "), 1u);
}

}  // namespace
}  // namespace qm::contract_review
