/*
 * Pins the exact failure texts of the cross-examination checks, and which failure is reported for
 * a given defect. The structure test joins sections and an appendix into a valid report, then
 * breaks copies of those parts and expects one message for each. The citation test feeds whole
 * markdown strings and compares either the error or plain acceptance, then looks inside one
 * accepted block and at which wordings count as citing law. The shared strings are only read, so
 * no case depends on another.
 */
#include <gtest/gtest.h>

#include "tools/cross_review/cross_exam.h"

namespace qm::cross_review {
namespace {

const std::string kTitle = "《辩方审查报告（整合质证意见）》";

// Ends in a newline, so sections and the appendix can be joined directly and each "## " still
// starts a line. The cases cut or alter fragments of this text, so rewording it means updating
// them too.
std::string section(std::string heading = "## 第一起 盗窃") {
    return heading +
           "\n### 一、控方指控概述\n指控内容。\n### 二、相关证据逐份摘录\n#### 证据1 询问笔录\n"
           "来源：材料名：询问笔录；卷宗/文件：卷一；页码：12；日期：2024-03-01\n摘录正文。\n"
           "### 三、三性质证意见\n真实性存疑。\n### 四、围绕构成要件的辩方分析论证\n分级结论：证据不足。\n";
}

const std::string kAppendixText =
    "## 全案附录\n### 跨事实证据链\n链条。\n### 非法证据排除建议\n建议。\n### 通用书证\n书证。\n";

// Changes the first occurrence only. If `from` is absent, the expectation names it and
// text.replace at npos then throws std::out_of_range, so an outdated fragment can't pass
// unnoticed.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(CrossExam, StructureFailures) {
    // Mixes a Chinese numeral and an Arabic digit in the case headings, and has the exact H1
    // before the first one; both must be accepted.
    const std::string good = "# 辩方审查报告（整合质证意见）\n\n" + section() + section("## 第2起 诈骗") + kAppendixText;
    EXPECT_EQ(check_cross_exam_report(kTitle, good), std::nullopt);
    struct Case {
        std::string title, markdown, failure;
    };
    const std::string s = "## 第一起 盗窃";
    // A repeated fixed heading is reported as missing or repeated, while an unknown one such as
    // "### 补充" gets the message about the four frozen parts. The source line is strict: one
    // half-width ";" or an empty 页码 makes it count as incomplete.
    const std::vector<Case> cases = {
        {kTitle + " ", good, "出质证意见 artifact 标题必须精确为《辩方审查报告（整合质证意见）》。"},
        {kTitle, "正文", "出质证意见必须按“## 第X起...”分别组织，并以“## 全案附录”收束。"},
        {kTitle, kAppendixText, "出质证意见必须按“## 第X起...”分别组织。"},
        {kTitle, section() + kAppendixText + "## 第三起\n",
         "出质证意见的最后一个二级标题必须精确为“## 全案附录”，其后不得再有二级标题。"},
        {kTitle, section("## 第一至三起") + kAppendixText,
         "出质证意见二级标题只能是“## 第X起...”或最后的“## 全案附录”：## 第一至三起"},
        {kTitle, "# 辩方审查报告（整合质证意见）\n说明\n" + section() + kAppendixText,
         "出质证意见首个“## 第X起...”前只允许空白或精确 H1“# 辩方审查报告（整合质证意见）”。"},
        {kTitle, section() + replace(kAppendixText, "### 通用书证\n书证。\n", ""),
         "出质证意见全案附录缺少或重复精确标题：### 通用书证。"},
        {kTitle, section() + replace(kAppendixText, "建议。\n", ""), "出质证意见全案附录的### 非法证据排除建议缺少实质正文。"},
        {kTitle, replace(section(), "真实性存疑。\n", "真实性存疑。\n### 三、三性质证意见\n") + kAppendixText,
         s + " 缺少或重复固定段落：### 三、三性质证意见。"},
        {kTitle, replace(section(), "真实性存疑。\n", "真实性存疑。\n### 补充\n") + kAppendixText,
         s + " 的三级标题必须精确且仅为冻结四段。"},
        {kTitle, replace(section(), "指控内容。\n", "") + kAppendixText, s + " 的### 一、控方指控概述缺少实质正文。"},
        {kTitle, replace(section(), "；页码：12；", ";页码：12；") + kAppendixText,
         s + " 的#### 证据1 询问笔录缺少完整来源行。"},
        {kTitle, replace(section(), "页码：12", "页码：") + kAppendixText, s + " 的#### 证据1 询问笔录缺少完整来源行。"},
        {kTitle, replace(section(), "摘录正文。\n", "") + kAppendixText, s + " 的#### 证据1 询问笔录缺少实质摘录正文。"},
        {kTitle, replace(section(), "分级结论：证据不足。", "证据不足。") + kAppendixText, s + " 第四段缺少分级结论。"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_cross_exam_report(c.title, c.markdown), c.failure) << c.markdown;

    // The blank after "##" is required, four hashes are not level three, and headings with blank
    // lines alone are no substance.
    EXPECT_TRUE(is_case_section_heading("## 第12起 其他"));
    EXPECT_FALSE(is_case_section_heading("##第一起"));
    EXPECT_FALSE(is_level3_heading("#### 证据"));
    EXPECT_FALSE(has_substantive_line("### 标题\n#### 证据\n  \n"));
}

TEST(CrossExam, CitationsAndLawMentions) {
    struct Case {
        std::string markdown;
        // No value means that the markdown must be accepted.
        std::optional<std::string> failure;
    };
    // Having no block at all is fine, but a block with an empty array is not. One unparsable item
    // fails the whole block, a blank source counts as empty, and refs must be unique even across
    // different types.
    const std::vector<Case> cases = {
        {"正文", std::nullopt},
        {"正文<CITATIONS>[]", "出质证意见的 <CITATIONS> 必须唯一且完整闭合。"},
        {"</CITATIONS>正文<CITATIONS>", "出质证意见的 </CITATIONS> 必须位于唯一 <CITATIONS> 之后。"},
        {"<CITATIONS>{}</CITATIONS>", "出质证意见的 <CITATIONS> 必须是合法 JSON 数组。"},
        {"<CITATIONS> [] </CITATIONS>", "出质证意见的 <CITATIONS> JSON 数组不得为空。"},
        {R"(<CITATIONS>[{"ref":1,"type":"law","source":"刑法"},{"ref":2}]</CITATIONS>)",
         "出质证意见的 <CITATIONS> 每个数组项都必须可正常解析；不得混入无效引用。"},
        {R"(<CITATIONS>[{"ref":1,"type":"news","source":"x"}]</CITATIONS>)",
         "出质证意见的 <CITATIONS> 含不支持的 citation type：news。"},
        {R"(<CITATIONS>[{"ref":1,"type":"law","source":" "}]</CITATIONS>)", "出质证意见的每条 citation 都必须有非空 source。"},
        {R"(<CITATIONS>[{"ref":1,"type":"law","source":"a"},{"ref":1,"type":"doc","source":"b"}]</CITATIONS>)",
         "出质证意见的每条 citation ref 必须大于 0 且在数组内唯一。"},
        {R"(正文[1]<CITATIONS>[{"ref":1,"type":"doc","source":"d","quote":"q"}]</CITATIONS>)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = check_cross_exam_citations(c.markdown);
        if (c.failure) {
            // ASSERT leaves the test before error() is read, which is undefined on an expected
            // that holds a value.
            ASSERT_FALSE(got) << c.markdown;
            EXPECT_EQ(got.error(), *c.failure);
        } else {
            ASSERT_TRUE(got) << c.markdown << " " << got.error();
        }
    }
    auto ok = check_cross_exam_citations(R"(正文[1]<CITATIONS>[{"ref":1,"type":"doc","source":"d","quote":"q"}]</CITATIONS>)");
    EXPECT_EQ(ok->body, "正文[1]");
    EXPECT_EQ(ok->citations[0].quote_status, "missing");

    struct Mention {
        std::string text;
        bool cites;
    };
    // Ending in 法 is not enough for a title: 《工作方法》 and 《某公司管理办法》 are refused. An article number
    // needs a law's name before it; a comma between them is allowed, a full stop separates them.
    for (const auto& m : std::vector<Mention>{{"依据《中华人民共和国刑法（2020年修正）》", true},
                                              {"见《工作方法》一文", false},
                                              {"《最高人民法院关于适用刑事诉讼法的解释》", true},
                                              {"《某公司管理办法》", false},
                                              {"根据刑法第二百六十四条", true},
                                              {"根据刑法，第二百六十四条", true},
                                              {"刑法学者认为。第三条", false},
                                              {"参照指导性案例第27号", true},
                                              {"第三条 无关", false}}) {
        EXPECT_EQ(text_cites_law_or_case(m.text), m.cites) << m.text;
    }
}

}  // namespace
}  // namespace qm::cross_review
