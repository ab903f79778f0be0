/*
 * These GoogleTest cases pin how review marks are converted, split, restored and written out as
 * the comments part. Most of them parse a string with the shared options, then compare either the
 * marked text, made readable by a small printer, or the segments that a helper cuts from it.
 * Splitting changes the state it is given, and the comments part lists just the comments recorded
 * there as placed, so a test must split, or fill that list by hand, before it writes the part.
 */
#include "documents/critic_markup/critic_markup.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"

namespace qm::critic_markup {
namespace {

using SK = CriticSegment::Kind;

// Revision tags built by tracked() carry these same two values, so it can only match segments
// whose state was parsed with these options.
const ReviewMarkOptions kOptions{.author = "李律师", .date = "2024-03-01T08:00:00Z"};

// One code point as UTF-8, for splicing sentinels into literals: 0xE100 becomes the three bytes EE
// 84 80.
std::string u(char32_t c) {
    std::string out;
    core::append_utf8(out, c);
    return out;
}

// The marked text with each sentinel written as a readable tag.
std::string show(std::string_view text) {
    std::string out;
    for (const core::Utf8Step& s : core::Utf8Scalars(text)) {
        const char32_t c = s.scalar;
        // The eight fixed sentinels print as their offset, so 0xE105, the substitution separator,
        // shows as <5>. The id blocks print the comment id: 0xE403 shows as <H3>.
        if (c >= 0xE100 && c <= 0xE107) out += "<" + std::to_string(c - 0xE100) + ">";
        else if (c >= 0xE400 && c < 0xE800) out += "<H" + std::to_string(c - 0xE400) + ">";
        else if (c >= 0xE800 && c <= 0xEBFF) out += "<C" + std::to_string(c - 0xE800) + ">";
        else core::append_utf8(out, c);
    }
    return out;
}

// Treats the whole text as a single run of a single paragraph. The state is changed on the way:
// revision ids are used up and comments become placed, so a second call on the same object would
// not give the same segments.
std::vector<CriticSegment> split_all(MarkedText& marked) {
    std::vector<CriticSegment> out;
    CriticRunContext context;
    split_critic_segments(marked.state, context, marked.text, out);
    // Ranges still open after the last run end here, behind all the text, as they would at a
    // paragraph's end.
    for (std::uint32_t id : close_open_comment_ranges(context, marked.state))
        out.push_back({.kind = SK::CommentRangeEnd, .comment_id = id});
    return out;
}

CriticSegment text(std::string t) { return {.kind = SK::Text, .text = std::move(t)}; }
CriticSegment tracked(std::string t, RevisionKind kind, std::uint32_t id) {
    return {.kind = SK::Text, .text = std::move(t), .revision = RevisionTag{kind, id, kOptions.author, kOptions.date}};
}
CriticSegment marker(SK kind, std::uint32_t id) { return {.kind = kind, .comment_id = id}; }

TEST(CriticMarkupConversion, MarkedTextOfEachKind) {
    struct Case {
        const char* input;
        const char* shown;  // nullptr: nothing is converted
    };
    // Some rows turn on small differences. A highlight with no comment directly behind it loses
    // its delimiters and gets no sentinels, yet still counts as converted. A substitution may have
    // either half empty, but needs its separator. The fence of four tildes is not closed by three,
    // so its content stays code, and two backticks are not closed by one, so the mark after them
    // converts.
    const Case cases[] = {
        {"甲{++新增++}乙", "甲<0>新增<1>乙"},
        {"甲{--删除--}乙", "甲<2>删除<3>乙"},
        {"{~~旧~>新~~}", "<4>旧<5>新<6>"},
        {"{~~~>新~~}", "<4><5>新<6>"},
        {"{~~旧~>~~}", "<4>旧<5><6>"},
        {"{==重点==}{>>请核对<<}", "<H0>重点<7><C0>"},
        {"{==重点==}", "重点"},
        {"{==重点==} {>>请核对<<}", "重点 <C0>"},
        {"见{>>点评<<}此", "见<C0>此"},
        // Not converted: literal text, or the whole text left alone.
        {"纯文本", nullptr},
        {"{~~旧新~~}", nullptr},
        {"{++   ++}", nullptr},
        {"{>>  <<}", nullptr},
        {"{++未闭合", nullptr},
        {"{+", nullptr},
        {"{++a\n\nb++}", nullptr},
        {"{++a\n- b++}", nullptr},
        {"{++a\n# b++}", nullptr},
        {"{++a\n3. b++}", nullptr},
        {"{++a\n```b++}", nullptr},
        {"{++a\nb++}", "<0>a\nb<1>"},
        {"{++a\n2024年b++}", "<0>a\n2024年b<1>"},
        // Nesting: the first closer ends the outer mark.
        {"{++外{++内++}尾++}", "<0>外{++内<1>尾++}"},
        // Code is left literal; an indented line outside a fence is not code here.
        {"`{++x++}`", nullptr},
        {"{++a `b` c++}", nullptr},
        {"```\n{++x++}\n```\n", nullptr},
        {"~~~~\n{++x++}\n~~~\n", nullptr},
        {"```\n{++x++}\n", nullptr},
        {"```\ncode\n```\n{++x++}", "```\ncode\n```\n<0>x<1>"},
        {"    {++x++}", "    <0>x<1>"},
        {"``a ` {++x++}", "``a ` <0>x<1>"},
        {"`` {++x++} `", "`` <0>x<1> `"},
    };
    for (const Case& c : cases) {
        auto marked = parse_critic_markup(c.input, kOptions);
        if (!c.shown) {
            // The streamed message is evaluated only when the expectation fails, which is when
            // marked holds a value, so reading its text here is valid.
            EXPECT_FALSE(marked) << c.input << " -> " << show(marked->text);
            continue;
        }
        // Ends the whole test on failure, because the next line dereferences the optional.
        ASSERT_TRUE(marked) << c.input;
        EXPECT_EQ(show(marked->text), c.shown) << c.input;
    }
}

TEST(CriticMarkupConversion, StateStartsWithCommentsAndRevisionIdsAfterThem) {
    // The first comment has outer spaces and a CRLF inside: the spaces are trimmed and the line
    // break is stored as a single \n.
    auto marked = parse_critic_markup("{==甲==}{>>  第一\r\n第二 <<}与{>>乙<<}，{++丙++}", kOptions);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->state.author, kOptions.author);
    EXPECT_EQ(marked->state.date, kOptions.date);
    EXPECT_EQ(marked->state.comments, (std::vector<std::string>{"第一\n第二", "乙"}));
    EXPECT_TRUE(marked->state.referenced.empty());
    EXPECT_TRUE(marked->state.used.empty());
    // Comments take ids 0 and 1, so the first tracked change gets 2.
    EXPECT_EQ(marked->state.next_revision_id, 2u);
    const auto segments = split_all(*marked);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.back(), tracked("丙", RevisionKind::Insertion, 2));
}

TEST(CriticMarkupConversion, TextHoldingASentinelIsLeftAlone) {
    // 0xE100 and 0xEBFF are the lowest and highest sentinels, the latter being 0xE800 + 1023.
    // Their neighbours 0xE0FF and 0xEC00 lie just outside and must not stop the conversion.
    EXPECT_FALSE(parse_critic_markup("{++新++}" + u(0xE100), kOptions));
    EXPECT_FALSE(parse_critic_markup(u(0xEBFF) + "{>>注<<}", kOptions));
    EXPECT_TRUE(parse_critic_markup(u(0xE0FF) + "{++新++}" + u(0xEC00), kOptions));
}

TEST(CriticMarkupConversion, The1025thCommentStaysLiteral) {
    std::string input;
    // Ids would run from 0 to 1024, but 0xE800 + 1024 is 0xEC00, past the end of the comment
    // block.
    for (int i = 0; i < 1025; ++i) input += "{>>注" + std::to_string(i) + "<<}";
    auto marked = parse_critic_markup(input, kOptions);
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->state.comments.size(), 1024u);
    EXPECT_TRUE(show(marked->text).ends_with("<C1023>{>>注1024<<}"));
}

TEST(CriticMarkupLines, InlineContentTable) {
    struct Case {
        const char* content;
        bool inline_content;
    };
    // Only lines after the first are checked for block starts. A trailing newline leaves an empty
    // last line, which counts as blank, and digits start a list item only when "." or ")" follows:
    // "12b" and a bare "12" pass.
    const Case cases[] = {
        {"一行", true},       {"# 第一行可以是任何字", true}, {"a\nb", true},   {"a\n  b", true},
        {"a\n", false},       {"a\n   ", false},          {"a\n#b", false}, {"a\n*b", false},
        {"a\n+b", false},     {"a\n- b", false},          {"a\n> b", false}, {"a\n| b", false},
        {"a\n~~~", false},    {"a\n12) b", false},        {"a\n12. b", false}, {"a\n12b", true},
        {"a\n12", true},      {"a\nb\n\nc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_inline_mark_content(c.content), c.inline_content) << c.content;
}

TEST(CriticSegments, InsertionBetweenPlainWords) {
    auto marked = parse_critic_markup("甲 {++新++} 乙", kOptions);
    ASSERT_TRUE(marked);
    EXPECT_EQ(split_all(*marked),
              (std::vector<CriticSegment>{text("甲 "), tracked("新", RevisionKind::Insertion, 0), text(" 乙")}));
}

TEST(CriticSegments, SubstitutionIsADeletionThenAnInsertion) {
    auto marked = parse_critic_markup("{~~十万~>二十万~~}元", kOptions);
    ASSERT_TRUE(marked);
    // One substitution takes two revision ids, 0 for the old text and 1 for the new.
    EXPECT_EQ(split_all(*marked),
              (std::vector<CriticSegment>{tracked("十万", RevisionKind::Deletion, 0),
                                          tracked("二十万", RevisionKind::Insertion, 1), text("元")}));
}

TEST(CriticSegments, HighlightWithCommentAndPointComment) {
    auto marked = parse_critic_markup("{==合同==}{>>核对<<} 与 {==附件==} {>>另见<<}", kOptions);
    ASSERT_TRUE(marked);
    // The anchored comment 0 yields a start and an end but no CommentReference, which is kept for
    // the point comment. The space after the second highlight breaks its link to the comment, so
    // its words join the plain text around them.
    EXPECT_EQ(split_all(*marked),
              (std::vector<CriticSegment>{marker(SK::CommentRangeStart, 0), text("合同"),
                                          marker(SK::CommentRangeEnd, 0), text(" 与 附件 "),
                                          marker(SK::CommentReference, 1)}));
    // Closing a range counts as placing its comment, so 0 is listed although no CommentReference
    // was made for it.
    EXPECT_EQ(marked->state.referenced, (std::vector<std::uint32_t>{0, 1}));
}

TEST(CriticSegments, RangesAndModesCarryOverRunsAndCloseAtParagraphEnd) {
    // Built by hand with one comment, hence revision ids start at 1.
    CriticState state{.author = "a", .date = "d", .comments = {"注"}, .next_revision_id = 1};
    CriticRunContext context;
    std::vector<CriticSegment> out;
    split_critic_segments(state, context, u(0xE400) + u(0xE100) + "甲", out);
    split_critic_segments(state, context, "乙", out);
    split_critic_segments(state, context, u(0xE101) + "丙", out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], marker(SK::CommentRangeStart, 0));
    // A single insertion spread over two runs gets a fresh id for each piece, 1 and then 2.
    EXPECT_EQ(out[1].revision->id, 1u);
    EXPECT_EQ(out[2].revision->id, 2u);
    EXPECT_EQ(out[3], text("丙"));
    // Neither a highlight closer nor the comment's own sentinel arrived, so the paragraph end has
    // to close range 0.
    EXPECT_EQ(close_open_comment_ranges(context, state), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(context.mode, RevisionMode::None);
    EXPECT_TRUE(context.open.empty());
    // Once placed, the comment's sentinels are ignored; so is an unknown id.
    out.clear();
    // Comment 0 is already placed and id 5 has no entry in the one-element comment list, so three
    // sentinels vanish and just the letter is left.
    split_critic_segments(state, context, u(0xE400) + "x" + u(0xE800) + u(0xE805), out);
    EXPECT_EQ(out, (std::vector<CriticSegment>{text("x")}));
    EXPECT_EQ(state.referenced, (std::vector<std::uint32_t>{0}));
}

TEST(CriticRestore, SentinelsBackToCriticMarkup) {
    auto marked = parse_critic_markup("{++a++}{--b--}{~~c~>d~~}{==e==}{>>注<<}{>>点<<}", kOptions);
    ASSERT_TRUE(marked);
    EXPECT_EQ(restore_critic_markup(marked->text, marked->state), "{++a++}{--b--}{~~c~>d~~}{==e==}{>>注<<}{>>点<<}");
    // An id without a stored comment gives an empty mark instead of failing.
    EXPECT_EQ(restore_critic_markup(u(0xE805), marked->state), "{>><<}");
    EXPECT_EQ(restore_critic_markup("无标记", marked->state), "无标记");
}

TEST(CriticCommentsPart, WrittenForPlacedCommentsInIdOrder) {
    CriticState state{.author = "张&李 \"所\"", .date = "2024<1>", .comments = {"一\n\n三", "未放置", "O'K <b>"}};
    EXPECT_FALSE(write_comments_part(state));
    // Placed in the order 2, 0 but written as 0, 2; comment 1 was never placed and is left out.
    state.referenced = {2, 0};
    // Each line of a comment becomes its own paragraph, so the blank line in "一\n\n三" yields one
    // with empty text.
    EXPECT_EQ(*write_comments_part(state),
              R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              R"(<w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
              R"(<w:comment w:id="0" w:author="张&amp;李 &quot;所&quot;" w:date="2024&lt;1&gt;" w:initials="">)"
              R"(<w:p><w:r><w:t xml:space="preserve">一</w:t></w:r></w:p>)"
              R"(<w:p><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)"
              R"(<w:p><w:r><w:t xml:space="preserve">三</w:t></w:r></w:p></w:comment>)"
              R"(<w:comment w:id="2" w:author="张&amp;李 &quot;所&quot;" w:date="2024&lt;1&gt;" w:initials="">)"
              R"(<w:p><w:r><w:t xml:space="preserve">O'K &lt;b&gt;</w:t></w:r></w:p></w:comment></w:comments>)");
}

TEST(CriticCommentsPart, CommentWithCrLfBecomesTwoParagraphs) {
    auto marked = parse_critic_markup("文{>>第一行\r\n第二行<<}", kOptions);
    ASSERT_TRUE(marked);
    // Called for its effect on the state: without a placed comment the part would be empty and the
    // dereference below undefined.
    split_all(*marked);
    const std::string part = *write_comments_part(marked->state);
    EXPECT_NE(part.find(R"(第一行</w:t></w:r></w:p><w:p><w:r><w:t xml:space="preserve">第二行)"), std::string::npos);
}

}  // namespace
}  // namespace qm::critic_markup
