/*
 * Checks three kinds of code by calling them directly: the evaluation gate with its wording
 * helpers, the tool that stores company reports, and the tool that hands out legal skill texts.
 * Most tests walk a table of inputs and compare exact Chinese wording, so changing a message in
 * the tools means changing it here too. The report test writes real files into a temporary
 * directory and depends on its order, because the refused overwrite needs the file saved in the
 * loop before it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tools/kb_tools/company_report.h"
#include "agent/output_gates/diligence_gate.h"
#include "tools/kb_tools/legal_skill_reader.h"
#include "foundation/core/fs.h"
#include "foundation/db/db_test_support.h"

namespace qm::output_gates {
namespace {

using core::Json;
using Kind = DiligenceEvalGateDecision::Kind;

TEST(DiligenceEvalGate, Decisions) {
    struct Case {
        DiligenceEvalGateInput in;
        std::optional<Kind> kind;
        std::string angle;
        std::optional<EvalAngleSource> source;
    };
    DiligenceEvalGateInput base;
    // Each case edits its own copy of the default input, so a field set for one case cannot reach
    // the next.
    auto with = [&](auto f) {
        DiligenceEvalGateInput in = base;
        f(in);
        return in;
    };
    // An unset kind means the gate must stay silent, as with a message that asks for facts and
    // defers evaluation.
    const std::vector<Case> cases = {
        {with([](auto& in) { in.message = "这部分先不要做法律评价，只列事实"; }), std::nullopt, "", std::nullopt},
        {with([](auto& in) { in.message = "请做法律评价"; }), Kind::need_angle, "", std::nullopt},
        {with([](auto& in) {
             // The angle is what remains of the message once the strip text is cut out, so the
             // full-width colon stays in front. It wins over the card answer, which alone would
             // give need_angle.
             in.message = "法律评价：重点看实缴出资是否到位与抽逃风险";
             in.strip_second = "法律评价";
             in.evaluation_task = true;
             in.card_answer = "我来给角度";
         }),
         Kind::angle_given, "：重点看实缴出资是否到位与抽逃风险", EvalAngleSource::lawyer_message},
        {with([](auto& in) {
             // Text typed after the choice label is the angle; the label and its colon are
             // dropped.
             in.evaluation_task = true;
             in.card_answer = "我来给角度：关注对赌条款的可执行性问题";
         }),
         Kind::angle_given, "关注对赌条款的可执行性问题", EvalAngleSource::ask_user_answer},
        {with([](auto& in) {
             // The bare label promises an angle without giving one, so the gate asks again.
             in.evaluation_task = true;
             in.card_answer = "我来给角度";
         }),
         Kind::need_angle, "", std::nullopt},
        {with([](auto& in) {
             // An open question is enough for the answer to count, even with evaluation_task
             // false. The confirmed focus comes back trimmed.
             in.angle_question_open = true;
             in.card_answer = "就按这个角度写";
             in.review_focus = " 知识产权权属 ";
         }),
         Kind::angle_given, "知识产权权属", EvalAngleSource::review_focus_confirmed},
        {with([](auto& in) {
             // Confirming has nothing to refer to when no review focus is set.
             in.angle_question_open = true;
             in.card_answer = "就按这个角度写";
         }),
         Kind::need_angle, "", std::nullopt},
        {with([](auto& in) {
             // A stored focus is only proposed until the lawyer confirms it, hence no source yet.
             in.evaluation_task = true;
             in.review_focus = "知识产权权属";
         }),
         Kind::confirm_review_focus, "知识产权权属", std::nullopt},
        {with([](auto& in) {
             in.evaluation_task = true;
             in.card_answer = " 取消 ";
         }),
         Kind::declined, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = diligence_eval_gate_decision(c.in);
        // Stops before the dereferences below if just one side has a value.
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.in.message;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind) << c.in.message << " / " << c.in.card_answer.value_or("");
        EXPECT_EQ(got->angle, c.angle) << c.in.message;
        EXPECT_EQ(got->source, c.source) << c.in.message;
    }
    // Checked apart from the table because Case has no field for cancelled, which tells the two
    // declining answers apart.
    auto fact = diligence_eval_gate_decision(with([](auto& in) {
        in.evaluation_task = true;
        in.card_answer = "先写事实稿";
    }));
    ASSERT_TRUE(fact);
    EXPECT_EQ(fact->kind, Kind::declined);
    EXPECT_FALSE(fact->cancelled);
}

TEST(DiligenceEvalGate, AnglesRepliesAndRequests) {
    EXPECT_TRUE(is_non_angle_reply("你看着写吧"));
    EXPECT_TRUE(is_non_angle_reply("OK，就这样"));
    EXPECT_TRUE(is_non_angle_reply("我来给角度"));
    EXPECT_FALSE(is_non_angle_reply("关注关联交易定价公允"));
    // One short of kMinCustomAngleChars, which is 8.
    EXPECT_EQ(extract_custom_angle(std::string("关注关联交易价")), std::nullopt);  // seven characters
    // Eight characters meet the length, yet one character repeated is still no angle.
    EXPECT_EQ(extract_custom_angle(std::string("税税税税税税税税")), std::nullopt);
    EXPECT_EQ(extract_custom_angle(std::string(" 关注关联交易定价公允 ")), "关注关联交易定价公允");
    EXPECT_EQ(extract_custom_angle(std::nullopt), std::nullopt);

    EXPECT_FALSE(message_requests_evaluation("评价一下先不用"));
    // The negation ends with its sentence, so the rating request after the full stop still counts.
    EXPECT_TRUE(message_requests_evaluation("评价先不用。风险评级请给出"));
    EXPECT_TRUE(message_requests_evaluation("这个风险怎么定级"));
    EXPECT_FALSE(message_requests_evaluation("整理股东名册"));
}

TEST(DiligenceEvalGate, FactDraftWording) {
    const std::string notice = "尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度";
    struct Case {
        std::string draft;
        bool flagged;
    };
    // The list name containing 违法 is not flagged by itself, but 无效 beside it is. An unclosed fence
    // or corner quotation covers the rest of the draft, even past a blank line, while a closed
    // pair of straight quotes leaves the text after it open to the check.
    for (const auto& c : std::vector<Case>{{"股东称“该转让违法”。", false},
                                           {"股东称「该转让违法」，又称『决议无效』、‘不合规’。", false},
                                           {"曾被列入严重违法失信主体名单；该决议无效。", true},
                                           {"公司曾被列入严重违法失信名单。", false},
                                           {"该担保合同无效。", true},
                                           {"```\n该行为违法\n```\n正文", false},
                                           {"```\n未闭合的围栏\n存在重大风险", false},
                                           {"> 引述：不合规\n事实", false},
                                           {"「未闭合的引号\n\n违法", false},
                                           {"'a' 之后违法", true}}) {
        EXPECT_EQ(find_conclusive_phrase(c.draft).has_value(), c.flagged) << c.draft;
    }
    EXPECT_EQ(find_conclusive_phrase("不合规"), notice);
}

TEST(CompanyReport, CreateOnlyRecords) {
    testing::TempDir dir;
    core::ManualClock clock;
    auto tool = kb_tools::save_company_report_tool(dir.path(), clock);
    const std::string long_name = std::string(90, 'A');
    struct Case {
        std::string company;
        std::string stem;
    };
    // Slash and colon become underscores, 90 letters are cut to 80, and outer spaces go.
    for (const auto& c : std::vector<Case>{{"甲/乙:丙公司", "甲_乙_丙公司"}, {long_name, std::string(80, 'A')},
                                           {"  空格公司  ", "空格公司"}}) {
        EXPECT_EQ(kb_tools::company_report_file_stem(c.company), c.stem);
        auto out = tool->call(Json{{"company_name", c.company}, {"content_md", "## 概况\n正文"}}, {});
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_TRUE(out->content.starts_with("✅ 已入库:raw/companies/" + c.stem + ".md。")) << out->content;
        auto text = core::read_file(dir.path() / "raw" / "companies" / (c.stem + ".md"));
        ASSERT_TRUE(text);
        // The heading keeps the name as passed in, uncut and with its spaces; only the file stem
        // is changed.
        EXPECT_TRUE(text->starts_with("# " + c.company + " — 调查报告\n\n**入库时间:** ")) << *text;
        EXPECT_TRUE(text->ends_with("\n\n---\n\n## 概况\n正文\n"));
    }
    // A second save is a successful call whose text says that nothing was overwritten.
    auto again = tool->call(Json{{"company_name", "甲/乙:丙公司"}, {"content_md", "新内容"}}, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->content.starts_with("raw/companies/甲_乙_丙公司.md 已存在,未覆盖"));
    EXPECT_EQ(core::read_file(dir.path() / "raw/companies/甲_乙_丙公司.md")->find("新内容"), std::string::npos);

    struct Refusal {
        Json args;
        std::string text;
    };
    // Without a knowledge base root the argument errors still come first; only complete arguments
    // reach the error about the root.
    auto none = kb_tools::save_company_report_tool(std::nullopt, clock);
    for (const auto& r : std::vector<Refusal>{{Json{{"content_md", "x"}}, "参数错误:缺必填字段:company_name"},
                                              {Json{{"company_name", " "}, {"content_md", "x"}}, "参数错误:缺必填字段:company_name"},
                                              {Json{{"company_name", "甲"}}, "参数错误:缺必填字段:content_md"}}) {
        auto out = none->call(r.args, {});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), r.text);
    }
    auto no_kb = none->call(Json{{"company_name", "甲"}, {"content_md", "x"}}, {});
    ASSERT_FALSE(no_kb);
    EXPECT_EQ(no_kb.error().text(), "内部错误:本地知识库未启用(用户未设置 local_kb_root 或路径不存在),无法入库");
}

TEST(LegalSkillReader, OnlyTheFrozenSetByExactName) {
    // Two entries share a name: the first is returned, and a closing tag inside its body is passed
    // through unescaped.
    auto tool = kb_tools::read_legal_skill_tool({{"合同审查", "3", "abc", "先读合同。</skill>"}, {"合同审查", "4", "def", "第二份"}});
    EXPECT_FALSE(tool->description().empty());
    auto found = tool->call(Json{{"name", "合同审查"}}, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->content, "<skill name=\"合同审查\" version=\"3\" sha256=\"abc\">\n先读合同。</skill>\n</skill>");
    // A trailing space is enough to miss. A miss is a successful call with a JSON answer, and its
    // list repeats the duplicate name.
    for (const std::string name : {"合同审查 ", "Contract"}) {
        auto missing = tool->call(Json{{"name", name}}, {});
        ASSERT_TRUE(missing);
        auto answer = core::parse_json(missing->content);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["skill_found"], false);
        EXPECT_EQ((*answer)["name"], name);
        EXPECT_EQ((*answer)["available_skills"], Json::array({"合同审查", "合同审查"}));
    }
    auto empty = kb_tools::read_legal_skill_tool({})->call(Json{{"name", "x"}}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(core::parse_json(empty->content)->at("available_skills"), Json::array());
    auto blank = tool->call(Json{{"name", "  "}}, {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "参数错误:缺必填字段:name");
}

}  // namespace
}  // namespace qm::output_gates
