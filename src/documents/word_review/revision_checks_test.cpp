/*
 * Checks fragment derivation, residual search, duplicate numbering and prefix parsing against
 * exact results. Pure text functions run over tables of cases, while the package checks get small
 * .docx files zipped in memory by the support header. Expected locations and messages are compared
 * literally, so a change to wording, ordering or zero-based paragraph numbers shows up here.
 */
#include <gtest/gtest.h>

#include "documents/word_review/revision_checks.h"
#include "documents/word_review/word_review_test_support.h"

namespace qm::word_review {
namespace {

using testing::docx;
using testing::p;
using testing::story_xml;
using Fragments = std::vector<std::string>;

TEST(ReplacedFragments, AlignsAnchorAndReplacement) {
    struct Case {
        const char* what;
        std::vector<ReplacementEdit> edits;
        Fragments expected;
    };
    // 1001 times 1000 is 1,001,000 cells, just above the alignment limit, and 1001 characters also
    // exceed the 20 allowed for a whole anchor. Both routes therefore yield nothing.
    const std::string long_anchor(1001, 'a');
    const std::string long_replacement(1000, 'b');
    for (const Case& c : std::vector<Case>{
             {"a party name inside a sentence",
              {{"本合同由甲方北京星河科技有限公司与乙方签订", "本合同由甲方上海月光贸易商行与乙方签订"}},
              {"北京星河科技有限公司"}},
             {"one CJK character changed: the short anchor itself", {{"第三条", "第四条"}}, {"第三条"}},
             {"three digits changed", {{"编号123号", "编号456号"}}, {"编号123号"}},
             {"a long anchor with a small change yields nothing",
              {{"本协议自双方签字盖章之日起生效，有效期为三年，期满自动续期", "本协议自双方签字盖章之日起生效，有效期为五年，期满自动续期"}},
              {}},
             {"the anchor inside its own replacement", {{"张三", "张三（身份证号略）"}}, {}},
             {"a fragment that another edit writes back", {{"张三", "李四"}, {"王五", "张三"}}, {"王五"}},
             {"edits without a replacement or blank ones are skipped",
              {{"赵六", std::nullopt}, {"  ", "钱七"}, {"孙八", " \u3000"}},
              {}},
             {"repeated fragments once", {{"旧名称公司", "新号"}, {"旧名称公司", "新号"}}, {"旧名称公司"}},
             {"too long to align and too long to take whole", {{long_anchor, long_replacement}}, {}},
             {"ASCII runs: four letters kept", {{"Party ACME Ltd signs", "Party Zeta Ltd signs"}}, {"ACME"}},
             {"trailing anchor characters after the replacement ends",
              {{"甲方：王某某，乙方：李某某", "甲方：王某某"}},
              {"，乙方：李某某"}},
         }) {
        EXPECT_EQ(derive_replaced_fragments(c.edits), c.expected) << c.what;
    }
}

TEST(ReplacedFragments, AtMostThirty) {
    std::vector<ReplacementEdit> edits;
    // No anchor shares a character with 新, so each is deleted whole and gives one distinct
    // fragment. The limit is reached at i = 29, which is why the last one ends in 1029.
    for (int i = 0; i < 40; ++i) edits.push_back({"旧称" + std::to_string(1000 + i), "新"});
    const auto fragments = derive_replaced_fragments(edits);
    ASSERT_EQ(fragments.size(), 30u);
    EXPECT_EQ(fragments.front(), "旧称1000");
    EXPECT_EQ(fragments.back(), "旧称1029");
}

TEST(ResidualFragments, CountsBodyThenHeadersAndFooters) {
    std::string body;
    // Paragraph 2 lacks the name, leaving six paragraphs with two occurrences each and a gap in
    // the expected locations.
    for (int i = 0; i < 7; ++i) body += p(i == 2 ? "无关" : "星河公司与星河公司");
    // The name starts, breaks off and starts again, so it counts once here. This is also the only
    // place where 公星 occurs.
    body += p("星河公星河公司");
    const std::string bytes =
        docx(body, {{"word/footer1.xml", story_xml("ftr", p("星河公司"))},
                    {"word/header1.xml", story_xml("hdr", "<w:p/>" + p("页眉星河公司"))}});
    // The empty fragment and the absent one must produce no hit, so the results hold two entries
    // for four inputs.
    auto hits = find_residual_fragments(bytes, {"星河公司", "", "没有的", "公星"});
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].fragment, "星河公司");
    // Twelve from the six paragraphs, one from paragraph 7, and one each from header and footer
    // make 15. The name is in nine places, so the footer is counted but falls off the list of
    // eight. The header's empty first paragraph shifts its hit to index 1.
    EXPECT_EQ((*hits)[0].occurrences, 6u * 2 + 1 + 2);
    EXPECT_EQ((*hits)[0].locations, (Fragments{"第 0 段", "第 1 段", "第 3 段", "第 4 段", "第 5 段", "第 6 段",
                                               "第 7 段", "页眉 header1 第 1 段"}));
    EXPECT_EQ((*hits)[1].fragment, "公星");
    EXPECT_EQ((*hits)[1].occurrences, 1u);
    EXPECT_EQ((*hits)[1].locations, (Fragments{"第 7 段"}));

    EXPECT_EQ(find_residual_fragments("不是压缩包", {"x"}).error().rfind("读 .docx zip 失败: ", 0), 0u);
}

TEST(ResidualFragments, CountsWithoutOverlap) {
    // Two matches in aaaa and one in aaa; overlapping matches would give five.
    auto hits = find_residual_fragments(docx(p("aaaa") + p("aaa")), {"aa"});
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].occurrences, 3u);
}

// The numId element is passed as raw XML so that a case can switch numbering off while w:numPr
// stays present.
std::string numbered(std::string_view text, std::string_view num_id = "<w:numId w:val=\"3\"/>") {
    return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/>" + std::string(num_id) + "</w:numPr></w:pPr><w:r><w:t>" +
           std::string(text) + "</w:t></w:r></w:p>";
}

TEST(DuplicateNumbering, ReportsAutoNumberedParagraphsWithHandWrittenNumbers) {
    // Only paragraphs 1 and 5 qualify. Paragraph 0 is not auto-numbered, 2 starts with a decimal,
    // 3 has nothing behind its number, 4 has numId 0 and 6 has no typed number.
    const std::string body = p("一、未编号的段落") + numbered("一、 诉讼请求") + numbered("1.5倍的违约金") +
                             numbered("（一）") + numbered("二、关闭编号", "<w:numId w:val=\"0\"/>") +
                             numbered("（3)请求") + numbered("正文");
    EXPECT_EQ(find_duplicate_list_numbering(docx(body)),
              "重复序号：新稿有 2 个 Word 自动编号段落，文字本身又以手写序号开头（第 1 段「一、」、第 5 段「（3)」），"
              "打开会显示成「一、 一、」。请对这些段再调一次 docx_revise，anchor_text 填手写序号、replacement "
              "填空字符串删掉。");
    EXPECT_EQ(find_duplicate_list_numbering(docx(p("一、手写") + numbered("正文"))), std::nullopt);
    EXPECT_EQ(find_duplicate_list_numbering("不是压缩包"), std::nullopt);
}

TEST(DuplicateNumbering, ListsEightOfMore) {
    std::string body;
    // Paragraph i carries the number i + 1, so the eighth and last listed item is paragraph 7 with
    // 8., followed directly by the closing bracket.
    for (int i = 0; i < 10; ++i) body += numbered(std::to_string(i + 1) + ".条款");
    const auto message = find_duplicate_list_numbering(docx(body));
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("新稿有 10 个"), std::string::npos);
    EXPECT_NE(message->find("第 7 段「8.」）"), std::string::npos) << *message;
    EXPECT_EQ(message->find("第 8 段"), std::string::npos);
}

TEST(ListNumberPrefix, RecognisesHandWrittenNumbers) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> rest;
    };
    // The accepted cases mix bracket widths, marks and spacing. The refused ones cover a decimal,
    // empty or unclosed brackets, a number without text, a character before the number, and a
    // leading tab, which is not skipped although one after the number is.
    for (const Case& c : {
             Case{"一、总则", "总则"}, Case{"\u3000 十二、 其他", "其他"}, Case{"（一）甲方", "甲方"},
             Case{"(2) 乙方", "乙方"}, Case{"（3)混合", "混合"}, Case{"(四）混合", "混合"}, Case{"1.\t定义", "定义"},
             Case{"2）条款", "条款"}, Case{"3．全角点", "全角点"}, Case{"〇、零", "零"}, Case{"百.x", "x"},
             Case{"1.5倍", std::nullopt}, Case{"（一）", std::nullopt}, Case{"一、 \t", std::nullopt},
             Case{"（）空", std::nullopt}, Case{"（一空", std::nullopt}, Case{"第一条 总则", std::nullopt},
             Case{"甲、乙", std::nullopt}, Case{"12", std::nullopt}, Case{"", std::nullopt},
             Case{"\t一、制表符开头", std::nullopt},
         }) {
        EXPECT_EQ(strip_list_number_prefix(c.text), c.rest) << c.text;
    }
}

}  // namespace
}  // namespace qm::word_review
