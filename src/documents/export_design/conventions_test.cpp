/*
 * Checks the recognisers of legal-document parts by feeding them short Chinese texts and comparing
 * the class, style name or level they return. Two sources supply the designs: built-in families
 * parsed from JSON, and small designs assembled by hand where just the document kind and heading
 * styles matter. Tests that depend on a block's position parse Markdown first and then ask about a
 * block by index, so the expected numbers count parsed blocks, not source lines. Near misses sit
 * beside accepted texts to mark where each rule stops.
 */
#include "documents/export_design/conventions.h"

#include <gtest/gtest.h>

namespace qm::export_design {
namespace {

// A parse failure is recorded without stopping the test, and a default design is returned so the
// caller still has an object. The message that reads error() is built only on the failure branch
// of the check.
DesignSpec family(std::string_view id) {
    auto spec = parse_design_family(builtin_design_family_json(id));
    EXPECT_TRUE(spec) << spec.error();
    return spec ? *spec : DesignSpec{};
}

TEST(DraftingConventions, LineRecognisers) {
    // The three columns are independent: 委托诉讼代理人 is both a party label and a signature line. Three
    // characters in the brackets after 甲方 still make a label, 25 do not. A year with a month is a
    // date, but a year alone, or a month and day without a year, is not.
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
        // The rows share the same three checks, so the trace tells which text failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_party_label_line(c.text), c.party_label);
        EXPECT_EQ(is_date_line(c.text), c.date);
        EXPECT_EQ(is_signature_line(c.text), c.signature);
    }
    // This text passes is_date_line above, so the two date functions are not interchangeable.
    EXPECT_FALSE(is_signature_date_line("具状人：王五"));
    EXPECT_TRUE(is_party_line("  原告：甲公司"));
    EXPECT_FALSE(is_party_line("本案的事实清楚，证据确实充分，原告"));
}

TEST(DraftingConventions, SplitsAndSmallTexts) {
    EXPECT_EQ(split_label_value(" 案号 ：（2026）粤01民初1号 "), (std::pair<std::string, std::string>{"案号", "（2026）粤01民初1号"}));
    // The two mixed orders show that neither colon has priority. Searching for one kind first
    // would return "a:b" here or "a：b" in the next check.
    EXPECT_EQ(split_label_value("a:b：c")->first, "a");
    EXPECT_EQ(split_label_value("a：b:c")->first, "a");
    EXPECT_FALSE(split_label_value("无冒号"));
    EXPECT_EQ(split_leading_number("12、 条款"), (std::pair<std::string, std::string>{"12", "条款"}));
    EXPECT_FALSE(split_leading_number("123 条款"));
    // A number needs real text after it; punctuation alone does not count.
    EXPECT_FALSE(split_leading_number("12、 ."));
    EXPECT_FALSE(split_leading_number("12条款"));
    // The size counts characters, not UTF-8 bytes: five characters at two per line give 2, 2 and
    // 1.
    EXPECT_EQ(split_chars_into_lines("法律意见书", 2), (std::vector<std::string>{"法律", "意见", "书"}));
    // A size of zero acts as one.
    EXPECT_EQ(split_chars_into_lines("ab", 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_chars_into_lines("", 3).empty());
    EXPECT_EQ(risk_level_style(" 中 "), "risk_mid");
    // The whole trimmed text must be the level, so a longer word starting with 中 has no style.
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
    EXPECT_FALSE(line_uses_multiple(LineSpec{"multiple", 0, 0}));
}

TEST(DraftingConventions, CalloutsAndTitlesByFamily) {
    const DesignSpec t2 = family("T2"), t3 = family("T3"), t5 = family("T5");
    EXPECT_EQ(block_label_styles(t2, "核心结论"), (std::pair<std::string, std::string>{"摘要标签", "摘要正文"}));
    EXPECT_EQ(block_label_styles(t3, "一句话结论"), (std::pair<std::string, std::string>{"要点标签", "要点句"}));
    EXPECT_EQ(block_label_styles(t5, "风险提示"), (std::pair<std::string, std::string>{"块标签警示", "块正文"}));
    // One character of 风险 is not enough to match, so label and body both fall back to the body
    // style.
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
    // Headers are compared strictly: a space inside 来源, or a fifth column as in the next check,
    // means no match.
    EXPECT_FALSE(find_table_columns(t1, {"编号", "证据名称", "证明内容", "来 源"}));
    EXPECT_FALSE(find_table_columns(t1, {"编号", "证据名称", "证明内容", "来源", "备注"}));
    // The empty row makes sure that rows shorter than the requested column are tolerated.
    const std::vector<std::vector<std::string>> short_rows = {{"1", "a"}, {}};
    const std::vector<std::vector<std::string>> long_rows = {{"一份很长的证据", "a"}};
    EXPECT_EQ(table_column_alignment("名称", 0, short_rows), "center");
    EXPECT_EQ(table_column_alignment("名称", 0, long_rows), "left");
    // Short cells centre column 0 but not column 1 under the same header.
    EXPECT_EQ(table_column_alignment("名称", 1, short_rows), "left");
    // The header decides here, as the row has two cells and no column 3.
    EXPECT_EQ(table_column_alignment("质押 / 冻结", 3, long_rows), "center");
    EXPECT_EQ(table_column_alignment("", 2, long_rows), "center");
}

TEST(DraftingConventions, SignatureBlockAfterTheLastRule) {
    const DesignSpec t2 = family("T2");
    const IrBlocks signed_doc = read_markdown_blocks("正文\n\n---\n\n某某律师事务所\n\n二〇二六年十月十七日\n");
    // Block 0 is the body, 1 the rule, 2 and 3 the signature lines. The range starts at the rule
    // itself and ends before 4.
    EXPECT_EQ(trailing_signature_block(t2, signed_doc), (BlockRange{1, 4}));
    EXPECT_FALSE(trailing_signature_block(family("T1"), signed_doc));  // no 签章 style
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n\n---\n\n附言一句\n")));
    // The text names a lawyer, but a list item is not a paragraph.
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n\n---\n\n- 律师\n")));
    EXPECT_FALSE(trailing_signature_block(t2, read_markdown_blocks("正文\n")));
    // One paragraph yields two lines, the ideographic space trims to nothing and is dropped, and
    // 后文 comes after the heading.
    EXPECT_EQ(leading_paragraph_lines(read_markdown_blocks("案号：1  \n原告：甲\n\n\u3000\n\n## 事实\n\n后文：x\n")),
              (std::vector<std::string>{"案号：1", "原告：甲"}));
}

}  // namespace
}  // namespace qm::export_design

namespace qm::export_design {
namespace {

DesignSpec kind_design(std::optional<LegalDocumentType> type) {
    DesignSpec d;
    d.document_type = type;
    // This loop must run before the levels are set, because it assigns fresh styles. Outline
    // levels count from zero, so 标题 1 has 0.
    for (const char* name : {"正文", "此致", "标题 1", "标题 2", "标题 3"}) d.styles[name] = StyleSpec{};
    d.styles["标题 1"].outline_level = 0;
    d.styles["标题 2"].outline_level = 1;
    d.styles["标题 3"].outline_level = 2;
    return d;
}

TEST(DraftingConventions, ClosingAndAnnexLines) {
    // A short number in front is ignored, with or without brackets, but four digits or numerals
    // are not taken as numbering. 附项 counts as an annex line while 附件 does not.
    const struct {
        const char* text;
        ClosingKind kind;
    } cases[] = {
        {"（一）此致", ClosingKind::salutation}, {"此致：", ClosingKind::salutation},
        {"一、附：", ClosingKind::annex},         {"附项", ClosingKind::annex},
        {"附件", ClosingKind::other},             {"1234.此致", ClosingKind::other},
        {"(1). 此致", ClosingKind::salutation},   {"（一二三四）此致", ClosingKind::other},
    };
    for (const auto& c : cases) EXPECT_EQ(closing_line_kind(c.text), c.kind) << c.text;
    auto heading = [](const char* text) { return IrBlock{IrHeading{1, text, {}}}; };
    EXPECT_TRUE(is_annex_title(heading("附件一：证据清单")));
    EXPECT_TRUE(is_annex_title(heading("附件十一")));
    EXPECT_TRUE(is_annex_title(heading("附件")));
    // After 附件 a numeral, a colon or the end may follow; other words make it an ordinary heading.
    EXPECT_FALSE(is_annex_title(heading("附件清单")));
    EXPECT_FALSE(is_annex_title(heading("附：清单")));
    EXPECT_FALSE(is_annex_title(heading("附件说明")));
    EXPECT_FALSE(is_annex_title(IrBlock{IrParagraph{}}));
    EXPECT_TRUE(is_annex_heading("附件：合同"));
    EXPECT_EQ(leading_numeral_run("12三x"), "12三");
    EXPECT_TRUE(title_is_letter_like("关于某事的律师函", ""));
    EXPECT_TRUE(title_is_letter_like("某公司尽调报告", "尽调报告"));
    EXPECT_FALSE(title_is_letter_like("起诉状", ""));
}

TEST(DraftingConventions, ParagraphRolesOfAComplaint) {
    const IrBlocks blocks = read_markdown_blocks(
        "# 民事起诉状\n\n原告：甲公司\n\n请求事项：\n\n一、判令被告付款。\n\n此致\n\n某某人民法院\n\n具状人：甲公司\n\n"
        "二〇二六年十月十七日\n");
    const DesignSpec complaint = kind_design(LegalDocumentType::complaint);
    std::vector<std::string> roles;
    // The dash stands for a block without a role, here the title at index 0.
    for (size_t k = 0; k < blocks.size(); ++k) roles.push_back(paragraph_role(complaint, blocks, k).value_or("-"));
    EXPECT_EQ(roles, (std::vector<std::string>{"-", "当事人", "标题 1", "正文", "正文", "正文", "落款", "落款"}));
    // The same line that is a heading in a complaint is body text in a contract.
    EXPECT_EQ(paragraph_role(kind_design(LegalDocumentType::contract), blocks, 2), "正文");
    EXPECT_EQ(paragraph_role(kind_design(std::nullopt), blocks, 1), std::nullopt);
    // The second block is never a signature line.
    EXPECT_EQ(paragraph_role(complaint, read_markdown_blocks("正文\n\n二〇二六年十月十七日\n"), 1), "正文");
    DesignSpec court;
    court.document_layout = DocumentLayout{LayoutFamily::court, std::nullopt, std::nullopt};
    // With no document type set, the kind comes from the layout family.
    EXPECT_EQ(effective_document_kind(court), LegalDocumentType::application);
}

TEST(DraftingConventions, NumberedHeadingsAndContents) {
    DesignSpec d = kind_design(LegalDocumentType::complaint);
    d.heading_by_numbering = true;
    // The three outcomes differ: （一） demotes the heading, 一、 moves level 1 to 2, and Arabic
    // numbers leave it as it was.
    EXPECT_EQ(heading_numbering_level(d, 1, "（一）事实"), (HeadingNumbering{true, 1}));
    EXPECT_EQ(heading_numbering_level(d, 1, "一、事实"), (HeadingNumbering{false, 2}));
    EXPECT_EQ(heading_numbering_level(d, 1, "1、事实"), (HeadingNumbering{false, 1}));
    EXPECT_EQ(heading_numbering_level(d, 1, "(1)事实"), (HeadingNumbering{false, 1}));
    d.heading_by_numbering = false;
    EXPECT_EQ(heading_numbering_level(d, 1, "一、事实"), (HeadingNumbering{false, 1}));

    const IrBlocks blocks = read_markdown_blocks("# t\n\n## 一、事实\n\n### 细节\n\n## 此致\n\n诉讼请求\n");
    d.heading_by_numbering = true;
    EXPECT_EQ(toc_entry_for_block(d, blocks, 1), (TocEntry{"一、事实", 1, 2}));
    // The contents level is not the count of # signs: this ### heading is listed at level 2.
    EXPECT_EQ(toc_entry_for_block(d, blocks, 2), (TocEntry{"细节", 2, 2}));
    EXPECT_EQ(toc_entry_for_block(d, blocks, 3), std::nullopt);
    // A plain paragraph can enter the contents too, whereas the closing heading and the title stay
    // out.
    EXPECT_EQ(toc_entry_for_block(d, blocks, 4), (TocEntry{"诉讼请求", 4, 1}));
    EXPECT_EQ(toc_entry_for_block(d, blocks, 0), std::nullopt);
}

TEST(DraftingConventions, TableKinds) {
    DesignSpec contract = kind_design(LegalDocumentType::contract);
    auto cells = [](std::initializer_list<const char*> texts) {
        std::vector<IrInlines> out;
        for (const char* t : texts) out.push_back({IrInline{IrText{t}}});
        return out;
    };
    EXPECT_TRUE(is_signature_table(contract, cells({"甲方（签章）", "乙方（签字）"}), 3));
    // One signing cell is not enough; the plain 乙方 beside it rules the table out.
    EXPECT_FALSE(is_signature_table(contract, cells({"甲方（签章）", "乙方"}), 3));
    EXPECT_FALSE(is_signature_table(contract, cells({"甲方（签章）", "乙方（签字）"}), 7));
    EXPECT_FALSE(is_signature_table(kind_design(LegalDocumentType::complaint), cells({"甲方签章", "乙方签章"}), 1));
    EXPECT_TRUE(is_label_value_table(cells({"致", "发自"}), {cells({"a", "b"})}));
    // Labels may end in a colon, and the first column must hold labels down the rows: 备注 in the
    // next check breaks it.
    EXPECT_TRUE(is_label_value_table(cells({"案号：", "x"}), {cells({"日期", "y"}), cells({"事由", "z"})}));
    EXPECT_FALSE(is_label_value_table(cells({"案号", "x"}), {cells({"备注", "y"})}));
    EXPECT_FALSE(is_label_value_table(cells({"致", "发自", "x"}), {}));
    EXPECT_TRUE(is_table_like_block(contract, IrBlock{IrTable{}}));
    EXPECT_FALSE(is_table_like_block(contract, IrBlock{IrQuote{}}));
    // Setting the quote style is what turns an unlabelled quote into a table-like block, so the
    // check above must come first. A quote labelled 风险 does not use it.
    contract.blocks.quote = CalloutBlockSpec{};
    EXPECT_TRUE(is_table_like_block(contract, IrBlock{IrQuote{}}));
    EXPECT_FALSE(is_table_like_block(contract, IrBlock{IrQuote{"风险", {}}}));
}

}  // namespace
}  // namespace qm::export_design
