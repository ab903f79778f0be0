/*
 * Pins down how a model's raw reply turns into a contract plan, draft or revision, and how the
 * draft's Markdown turns into a titled Word file. Replies are stripped to their JSON object, read
 * strictly and then checked for the text a result cannot do without; the tables keep reading
 * errors apart from content refusals. The later tests cover the prompts' stance wording, the title
 * taken from a heading, and a Word file read back through the contract reader. No test depends on
 * another.
 */
#include "casework/contract_workbench/drafting_results.h"

#include <gtest/gtest.h>

#include <fstream>

#include "casework/contract_review/document.h"
#include "fs_test_support.h"

namespace qm::contract_workbench {
namespace {

// The least a plan needs: a type that is not blank and one outline entry. Keys left out here, such
// as required_info, are optional.
constexpr std::string_view kPlan = R"({"contract_type":"租赁","structure_outline":["标的"]})";

TEST(DraftReplyCleaning, ReasoningFencesAndProseAroundTheObject) {
    struct Case {
        std::string reply, cleaned;
    };
    // The first reply has braces inside its reasoning, so the reasoning must go before the object
    // is looked for, or the result would begin at {x}. A reply with no object comes back trimmed,
    // ideographic spaces included.
    const Case cases[] = {
        {"<think>想一想 {x}</think>\n```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"好的，结果如下：{\"a\":1} 以上。", R"({"a":1})"},
        {"```JSON\n{\"a\":1}\n```", R"({"a":1})"},  // the tag is dropped with the prose outside the braces
        {"\u3000 没有对象 \u3000", "没有对象"},
        {"{\"draft_md\":\"```sql\\nx\\n```\"}", "{\"draft_md\":\"```sql\\nx\\n"},  // cut at the last fence
    };
    for (const Case& c : cases) EXPECT_EQ(clean_contract_draft_reply(c.reply), c.cleaned) << c.reply;
}

TEST(DraftReplyParsing, PlansReadStrictlyAndNeedTypeAndOutline) {
    struct Case {
        std::string reply;
        std::string error;  // empty: parses
    };
    // Given when the JSON reads well but the content is too thin, so it carries no parse-failure
    // prefix.
    const std::string refused = "结构化起草规划缺少合同类型或结构大纲，任务未完成";
    // A key set to null is an error although optional keys may be absent, and a repeated key is
    // refused rather than the last one winning. In the array form values are taken by position, so
    // three entries reach as far as the outline.
    const Case cases[] = {
        {"<think>x</think>```json\n" + std::string(kPlan) + "\n```", ""},
        {R"({"contract_type":"  ","structure_outline":["标的"]})", refused},
        {R"({"contract_type":"租赁","structure_outline":[]})", refused},
        {R"({"contract_type":"租赁","structure_outline":[""]})", ""},  // only the number of entries counts
        {R"({"contract_type":"租赁","structure_outline":["a"],"required_info":[{"why":"x"}]})", "missing field `field`"},
        {R"({"contract_type":"租赁","structure_outline":["a"],"required_info":[{"field":"租金","required":"是"}]})",
         "invalid type"},
        {R"({"contract_type":"租赁","structure_outline":["a"],"required_info":[[]]})", "invalid length 0"},
        {R"({"contract_type":"租赁","contract_type":"买卖","structure_outline":["a"]})", "duplicate field `contract_type`"},
        {R"({"contract_type":null,"structure_outline":["a"]})", "invalid type: null"},
        {R"(["租赁","本质",["标的"]])", ""},  // the array form, shorter than the record
        {"没有花括号", "结构化起草规划解析失败:"},
    };
    for (const Case& c : cases) {
        auto plan = parse_contract_draft_plan(c.reply);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a plan that parsed.
            EXPECT_TRUE(plan) << c.reply << " → " << plan.error();
            continue;
        }
        // Has to be an ASSERT: the lines below call error(), which must not be called on a plan
        // holding a value.
        ASSERT_FALSE(plan) << c.reply;
        EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
        // Reading errors carry the prefix, with the detail somewhere after it; the refusal stands
        // alone.
        if (c.error != refused) {
            EXPECT_TRUE(plan.error().starts_with("结构化起草规划解析失败:")) << plan.error();
        }
    }
    // The unknown key "extra" is ignored, and the prose on both sides is cut away.
    auto plan = parse_contract_draft_plan(R"(x {"contract_type":" 租赁 ","structure_outline":["a"],"extra":1,)"
                                          R"("required_info":[["租金","定价","每月一万"]]} y)");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->contract_type, " 租赁 ") << "returned as read";
    ASSERT_EQ(plan->required_info.size(), 1u);
    // Three positions fill the first three members; the missing fourth falls back to false.
    EXPECT_EQ(plan->required_info[0], (RequiredField{"租金", "定价", "每月一万", false}));
}

TEST(DraftReplyParsing, DraftsAndRevisionsNeedTheirText) {
    // In the raw string \n is a JSON escape, so the body decodes to a space and a line break and
    // counts as blank.
    EXPECT_EQ(parse_contract_draft_result(R"({"draft_md":" \n"})").error(), "结构化合同草案缺少完整正文，任务未完成");
    EXPECT_TRUE(parse_contract_draft_result(R"({"draft_md":"x","risks":null})")
                    .error()
                    .starts_with("结构化合同草案解析失败:invalid type: null"));
    auto draft = parse_contract_draft_result(R"({"draft_md":"# 合同","key_clauses":[{"clause":"违约"}]})");
    ASSERT_TRUE(draft) << draft.error();
    EXPECT_TRUE(draft->risks.empty());
    // A clause without a rationale gets an empty one, while a rationale without its clause is an
    // error.
    EXPECT_EQ(draft->key_clauses, (std::vector<DraftKeyClause>{{"违约", ""}}));
    EXPECT_TRUE(parse_contract_draft_result(R"({"draft_md":"x","key_clauses":[{"rationale":"r"}]})")
                    .error()
                    .find("missing field `clause`") != std::string::npos);
    EXPECT_EQ(parse_contract_revise_result(R"({"draft_md":"全文","change_summary":""})").error(),
              "结构化合同修订缺少完整正文或修订说明，任务未完成");
    EXPECT_TRUE(parse_contract_revise_result(R"({"draft_md":"全文","change_summary":"改了"})"));
    // The second object stays in the text that is parsed, so the reply fails instead of being read
    // up to the first closing brace.
    EXPECT_TRUE(parse_contract_revise_result(R"({"draft_md":"x","change_summary":"y"} {})")
                    .error()
                    .starts_with("结构化合同修订解析失败:"));
}

TEST(DraftPrompts, StanceBlockAndPlaceholders) {
    // A blank type hint leaves out the whole second line, not just its value.
    EXPECT_EQ(contract_draft_stance_block("A", " \t"),
              "- 我方代表立场:甲方(我方代表甲方,条款设计优先保护甲方权益、控制甲方风险敞口)");
    EXPECT_EQ(contract_draft_stance_block("其他", " 房屋租赁 "),
              "- 我方代表立场:中立平衡(不偏向任一方,以交易整体公平、能安全落地为目标)\n"
              "- 用户提示的合同类型(供参考,以你三观分析判断为准):房屋租赁");
    // Finding the finished block word for word also shows that its placeholder was filled in both
    // prompts.
    const std::string block = contract_draft_stance_block("乙方", "买卖");
    EXPECT_NE(contract_draft_plan_prompt("乙方", "买卖").find(block), std::string::npos);
    EXPECT_NE(contract_draft_draft_prompt("乙方", "买卖").find(block), std::string::npos);
    // The stance code works in lower case too, and a revision has no type hint to show.
    const std::string revise = contract_draft_revise_prompt("b");
    EXPECT_NE(revise.find("乙方(我方代表乙方,条款设计优先保护乙方权益、控制乙方风险敞口)"), std::string::npos);
    EXPECT_EQ(revise.find("用户提示的合同类型"), std::string::npos);
}

TEST(DraftExportTitle, HeadingAndBody) {
    struct Case {
        std::string title, markdown, want_title, want_body;
    };
    // Only a single # followed by a space is a title, after blank lines or indentation if need be.
    // A given name wins, yet the heading still leaves the body: " 租约 " over a 《房屋租赁合同》 heading
    // gives 租约 and 第一条. Empty 《》 marks drop the line and fall back to 合同.
    const Case cases[] = {
        {"", "# 《房屋租赁合同》\n\n\n第一条 租赁物", "房屋租赁合同", "第一条 租赁物"},
        {" 租约 ", "# 《房屋租赁合同》\n\n第一条", "租约", "第一条"},
        {"", "\n  # 买卖合同", "买卖合同", ""},
        {"", "## 第一章\n正文", "合同", "## 第一章\n正文"},
        {"", "  #标题\n正文", "合同", "  #标题\n正文"},
        {"", "# 《》\n正文", "合同", "正文"},
        {" ", "正文", "合同", "正文"},
    };
    for (const Case& c : cases) {
        const auto [title, body] = split_draft_title_and_body(c.title, c.markdown);
        EXPECT_EQ(title, c.want_title) << c.markdown;
        EXPECT_EQ(body, c.want_body) << c.markdown;
    }
    EXPECT_EQ(draft_export_title("  "), "合同");
    EXPECT_EQ(draft_export_title(" 租约 "), "租约");
}

TEST(DraftWordFile, ReadsBackWithTitleAndBody) {
    qm::testing::TempDir dir;
    auto bytes = render_contract_draft_docx("房屋租赁合同", "第一条 租赁物为甲方所有的房屋。\n\n第二条 租期一年。");
    ASSERT_TRUE(bytes) << bytes.error();
    const auto path = dir / "租赁.docx";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read back.
    std::ofstream(path, std::ios::binary) << *bytes;
    auto read = contract_review::read_contract_docx(path);
    ASSERT_TRUE(read) << read.error();
    std::string text;
    for (const auto& p : read->paragraphs) text += p.text() + "\n";
    EXPECT_NE(text.find("房屋租赁合同"), std::string::npos) << text;
    EXPECT_NE(text.find("第二条 租期一年。"), std::string::npos) << text;
    // U+0001 is not allowed in XML 1.0, which Word parts are written in, so rendering must return
    // an error.
    EXPECT_FALSE(render_contract_draft_docx("标题", std::string("正文\x01")));
}

}  // namespace
}  // namespace qm::contract_workbench
