/*
 * Pins the text rules that decide how a line, label or table of a legal document is recognised and
 * which named style it gets. Most checks pass short strings to one function and pair an accepted
 * form with a near miss. Tests that depend on a design load a built-in family by id, because the
 * same label can map to different styles in different families. The last test works on parsed
 * Markdown blocks.
 */
#include "export_design/conventions.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

// The failure message is evaluated only when the check fails, so error() is not called on a parsed
// spec. A failed parse is recorded and the test goes on with an empty DesignSpec.
DesignSpec family(std::string_view id) {
    auto spec = parse_design_family(builtin_design_family_json(id));
    EXPECT_TRUE(spec) << spec.error();
    return spec ? *spec : DesignSpec{};
}

TEST(DraftingConventions, LineRecognisers) {
    // A date needs at least year and month, and full-width blanks may stand for the digits:
    // "2026年10月" passes, "2026年" and "十月十七日" do not. Each date line here is also a signature line,
    // but not the reverse, as the 委托诉讼代理人 row shows. A bracketed note of 25 characters is too long
    // for a party label.
    const struct {
        const char* text;
        bool party_label, date, signature;
    } cases[] = {
        {"被告人：张三", true, false, false},
        {"甲方（出卖人）：某公司", true, false, false},
        {"甲方（一二三四五六七八九十一二三四五六七八九十一二三四五）：某", false, false, false},
        {"原告二：李四", true, false, false},
        {"二〇二六年十月十七日", false, true, true},
        {"2026 年 10 月 17 日", false, true, true},
        {"＿＿＿＿年＿＿月＿＿日", false, true, true},
        {"2026年10月", false, true, true},
        {"2026年", false, false, false},
        {"十月十七日", false, false, false},
        {"1234567890123456789年", false, false, false},
        {"日期：【占位】", false, true, true},
        {"具状人：王五", false, true, true},
        {"委托诉讼代理人：赵六", true, false, true},
        {"某某 律师事务所", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_party_label_line(c.text), c.party_label);
        EXPECT_EQ(is_date_line(c.text), c.date);
        EXPECT_EQ(is_signature_line(c.text), c.signature);
    }
    // is_date_line accepts this same text, so the two functions are not interchangeable.
    EXPECT_FALSE(is_signature_date_line("具状人：王五"));
    EXPECT_TRUE(is_party_line("  原告：甲公司"));
    // The party word has to open the line; here it comes at the end of a sentence.
    EXPECT_FALSE(is_party_line("本案的事实清楚，证据确实充分，原告"));
}

TEST(DraftingConventions, SplitsAndSmallTexts) {
    EXPECT_EQ(split_label_value(" 案号 ：（2026）粤01民初1号 "), (std::pair<std::string, std::string>{"案号", "（2026）粤01民初1号"}));
    // The first colon splits, whether half-width or full-width; later ones stay in the value.
    EXPECT_EQ(split_label_value("a:b：c")->first, "a");
    EXPECT_EQ(split_label_value("a：b:c")->first, "a");
    EXPECT_FALSE(split_label_value("无冒号"));
    EXPECT_EQ(split_leading_number("12、 条款"), (std::pair<std::string, std::string>{"12", "条款"}));
    // The rejected forms are three digits, a remainder that is only punctuation, and a number with
    // no separator after it.
    EXPECT_FALSE(split_leading_number("123 条款"));
    EXPECT_FALSE(split_leading_number("12、 ."));
    EXPECT_FALSE(split_leading_number("12条款"));
    // The number is characters per line, not lines: five characters at 2 give 2 + 2 + 1. Zero acts
    // as 1, and empty text gives no lines.
    EXPECT_EQ(split_chars_into_lines("法律意见书", 2), (std::vector<std::string>{"法律", "意见", "书"}));
    EXPECT_EQ(split_chars_into_lines("ab", 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_chars_into_lines("", 3).empty());
    EXPECT_EQ(risk_level_style(" 中 "), "risk_mid");
    // The label is trimmed but must then match whole, so a longer word starting with 中 has no
    // style.
    EXPECT_FALSE(risk_level_style("中等"));
    EXPECT_TRUE(is_table_caption("表 1 证据"));
    EXPECT_FALSE(is_table_caption("表一 证据"));
    EXPECT_TRUE(is_source_line("来源：裁判文书网"));
    EXPECT_TRUE(is_book_title_line("《民法典》第五百条"));
    EXPECT_TRUE(is_sample_text("××律师事务所"));
    EXPECT_EQ(drop_sample_text(false, "示例文本 · 内容虚构"), "");
    EXPECT_EQ(drop_sample_text(true, "示例文本 · 内容虚构"), "示例文本 · 内容虚构");
    EXPECT_TRUE(line_uses_multiple(LineSpec{"multiple", 0, 1.5}));
    EXPECT_FALSE(line_uses_multiple(LineSpec{"exact", 0, 1.5}));
    // Both conditions are needed: the rule "multiple" and a nonzero factor.
    EXPECT_FALSE(line_uses_multiple(LineSpec{"multiple", 0, 0}));
}

TEST(DraftingConventions, CalloutsAndTitlesByFamily) {
    const DesignSpec t2 = family("T2"), t3 = family("T3"), t5 = family("T5");
    EXPECT_EQ(block_label_styles(t2, "核心结论"), (std::pair<std::string, std::string>{"摘要标签", "摘要正文"}));
    EXPECT_EQ(block_label_styles(t3, "一句话结论"), (std::pair<std::string, std::string>{"要点标签", "要点句"}));
    EXPECT_EQ(block_label_styles(t5, "风险提示"), (std::pair<std::string, std::string>{"块标签警示", "块正文"}));
    // A fragment of a known label does not match and falls back to the body style for both label
    // and text.
    EXPECT_EQ(block_label_styles(t5, "风"), (std::pair<std::string, std::string>{"正文", "正文"}));
    EXPECT_TRUE(callout_spec_for_label(t5, "风险"));
    EXPECT_FALSE(callout_spec_for_label(t2, "风险"));
    EXPECT_EQ(title_style_name(family("T1")), "文书标题");
    EXPECT_EQ(title_style_name(t5), "文首标题");
    EXPECT_EQ(title_style_name(t3), "抬头");
    EXPECT_EQ(title_style_name(t2), "正文");
}

TEST(DraftingConventions, TableColumns) {
    const DesignSpec t1 = family("T1");
    EXPECT_TRUE(find_table_columns(t1, {"编号", "证据名称", "证明内容", "来源"}));
    // Headers must match exactly and in number: an inner space or a fifth column finds nothing.
    EXPECT_FALSE(find_table_columns(t1, {"编号", "证据名称", "证明内容", "来 源"}));
    EXPECT_FALSE(find_table_columns(t1, {"编号", "证据名称", "证明内容", "来源", "备注"}));
    // The empty second row checks that a row without the asked column is tolerated.
    const std::vector<std::vector<std::string>> short_rows = {{"1", "a"}, {}};
    const std::vector<std::vector<std::string>> long_rows = {{"一份很长的证据", "a"}};
    EXPECT_EQ(table_column_alignment("名称", 0, short_rows), "center");
    EXPECT_EQ(table_column_alignment("名称", 0, long_rows), "left");
    EXPECT_EQ(table_column_alignment("名称", 1, short_rows), "left");
    // Columns 3 and 2 lie beyond the two cells of the row, so no cell text can influence these
    // last two results.
    EXPECT_EQ(table_column_alignment("质押 / 冻结", 3, long_rows), "center");
    EXPECT_EQ(table_column_alignment("", 2, long_rows), "center");
}

TEST(DraftingConventions, SignatureBlockAfterTheLastRule) {
    const DesignSpec t2 = family("T2");
    const IrBlocks signed_doc = read_markdown_blocks("正文\n\n---\n\n某某律师事务所\n\n二〇二六年十月十七日\n");
    // Blocks are 0 body, 1 rule, 2 firm and 3 date, so the range starts at the rule and its end,
    // 4, is exclusive.
    EXPECT_EQ(trailing_signature_block(t2, signed_doc), (BlockRange{1, 4}));
    EXPECT_FALSE(trailing_signature_block(family("T1"), signed_doc));  // no 签章 style
    // A rule alone is not enough: plain closing words or a list item after it do not make a
    // signature block.
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n\n---\n\n附言一句\n")));
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n\n---\n\n- 律师\n")));
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n")));
    // The two trailing spaces are a hard break and yield separate lines, the ideographic space
    // paragraph adds none, and the heading ends the collection before 后文.
    EXPECT_EQ(leading_paragraph_lines(read_markdown_blocks("案号：1  \n原告：甲\n\n\u3000\n\n## 事实\n\n后文：x\n")),
              (std::vector<std::string>{"案号：1", "原告：甲"}));
}

}  // namespace
}  // namespace qm::export_design
