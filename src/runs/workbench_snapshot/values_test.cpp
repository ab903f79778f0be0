// The snapshot values that follow the pipeline's rules: failed-run texts,
// the conversation budget warning and the quick tasks on offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {
namespace {

using workbench::RunFailureReason;

// Walks through the branches of run_failure_text: state not failed, no reason, table row, quota,
// HTTP status with and without advice, status out of range, and the four forms of the fuse's first
// cause.
TEST(RunFailureText, EachCodeSaysWhatHappenedAndWhatToDo) {
    // An empty text means that no text at all is expected, which differs from an empty string.
    struct Case {
        std::string state;
        std::optional<RunFailureReason> reason;
        std::optional<std::string> text;
    };
    // Written out again because the constants in values.cpp sit in an unnamed namespace; a change
    // of wording there has to be repeated here.
    const std::string retry = "本轮 AI 运行失败，请重试。";
    // The sentence before any first cause; the cases below append the brackets or, with neither
    // tool nor reason, nothing.
    const std::string fuse = "本轮 AI 运行失败（tool_failure_fuse）：AI 连续几次操作都没成功，本轮已先停下：可以把要求说得更具体，或拆成小步再发";
    // The reason's fields are given in the order code, first tool, first reason.
    const std::vector<Case> cases = {
        {"completed", RunFailureReason{"runtime_unavailable"}, std::nullopt},
        {"failed", std::nullopt, retry},
        {"failed", RunFailureReason{"runtime_unavailable"},
         "本轮 AI 运行失败（runtime_unavailable）：AI 运行环境没有启动起来：请完全退出软件后重新打开再试"},
        // Two codes, one sentence, each with its own code in the brackets.
        {"failed", RunFailureReason{"provider_connection_failed"},
         "本轮 AI 运行失败（provider_connection_failed）：网络连不上服务（多为代理/VPN 或网络拦截）：请检查网络，关掉全局代理/VPN 或换个网络后再试"},
        {"failed", RunFailureReason{"provider_first_event_timeout"},
         "本轮 AI 运行失败（provider_first_event_timeout）：网络连不上服务（多为代理/VPN 或网络拦截）：请检查网络，关掉全局代理/VPN 或换个网络后再试"},
        {"failed", RunFailureReason{"provider_quota_exhausted"},
         "本轮 AI 运行失败（provider_quota_exhausted）：账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试"},
        {"failed", RunFailureReason{"provider_http_401"},
         "本轮 AI 运行失败（provider_http_401）：API Key 无效或已失效：请到「设置 → AI」重新填写并点验证"},
        {"failed", RunFailureReason{"provider_http_418"}, "本轮 AI 运行失败（模型供应商返回 HTTP 418），请重试。"},
        {"failed", RunFailureReason{"provider_http_200"}, retry},
        {"failed", RunFailureReason{"tool_failure_fuse", "read_case_doc", "超时"}, fuse + "（首次原因：read_case_doc：超时）"},
        {"failed", RunFailureReason{"tool_failure_fuse", "read_case_doc", ""}, fuse + "（首次原因：read_case_doc）"},
        {"failed", RunFailureReason{"tool_failure_fuse", std::nullopt, "超时"}, fuse + "（首次原因：超时）"},
        {"failed", RunFailureReason{"tool_failure_fuse"}, fuse},
        {"failed", RunFailureReason{"sidecar_exit_zero"},
         "本轮 AI 运行失败（sidecar_exit_zero）：AI 引擎中途退出，本轮没有完成：请重试"},
    };
    for (const auto& c : cases) {
        // Names the code in a failure message, since the loop gives all cases the same source
        // line. The four fuse cases share one code and are told apart by their expected text.
        SCOPED_TRACE(c.reason ? c.reason->code : "none");
        EXPECT_EQ(run_failure_text(c.state, c.reason), c.text);
    }
}

// Tests both sides of each limit: the four-fifths mark and the cap, for bytes and for messages.
TEST(SessionBudgetWarning, FromFourFifthsOfTheBudgetUntilSendingStops) {
    // 419431 bytes divided by 1024 is 409.6, shown as 409.
    const std::string warning =
        "本对话已使用 409/512 KB、159/200 条消息，接近上限。建议新开一个对话继续；长材料可拖进工作区作为附件引用，不占对话额度。";
    // One byte short of the mark: 419430 times 5 is 2097150, while four times the cap of 524288 is
    // 2097152. The 159 messages are also just below their own mark of 160.
    EXPECT_FALSE(session_budget_warning(419'430, 159));
    EXPECT_EQ(session_budget_warning(419'431, 159), warning);
    // Messages alone can bring the warning, even with no bytes used.
    EXPECT_TRUE(session_budget_warning(0, 160));
    // Exactly at both caps sending is still possible, so the warning stays.
    EXPECT_TRUE(session_budget_warning(524'288, 200));
    // One byte or one message past its cap ends the warning, however small the other figure is.
    EXPECT_FALSE(session_budget_warning(524'289, 10));
    EXPECT_FALSE(session_budget_warning(10, 201));
}

TEST(QuickTasks, ScenarioClassificationSkillAndToolsDecide) {
    using promptvault::WorkbenchScenario;
    // The inputs are filled by position: scenario, classification, hearing, installed skills.
    auto offered = [](WorkbenchScenario scenario, std::optional<std::string> classification, bool hearing,
                      std::vector<std::string> skills) {
        return choose_quick_tasks({scenario, std::move(classification), hearing, std::move(skills)});
    };
    // Held constant in all cases but one, so that differences between those results come from
    // scenario, classification and hearing.
    const std::vector<std::string> all_skills = {
        "compile-legal-basis", "criminal-case-review", "court-delivery-intake", "element-document", "judge-reference",
        "diligence-checklist", "hearing-quick-lookup", "legal-document-writing", "administrative-case-analysis"};
    // The vectors are compared element by element, so these expectations fix the order of the
    // tasks as well as the choice.
    EXPECT_EQ(offered(WorkbenchScenario::litigation, "civil_commercial", false, all_skills),
              (std::vector<std::string>{"compile_legal_basis", "write_complaint", "write_defense", "write_evidence_list",
                                        "draft_cross_examination", "process_court_delivery", "element_document",
                                        "judge_reference"}));
    // Covers the case review, whose skill name choose_quick_tasks supplies itself.
    EXPECT_EQ(offered(WorkbenchScenario::criminal, "criminal", false, all_skills),
              (std::vector<std::string>{"criminal_case_review", "process_court_delivery"}));
    EXPECT_EQ(offered(WorkbenchScenario::litigation, "administrative", false, all_skills),
              (std::vector<std::string>{"process_court_delivery", "administrative_deep_analysis", "element_document"}));
    // The diligence scenario allows its own, and only with its tools.
    EXPECT_EQ(offered(WorkbenchScenario::diligence, std::nullopt, false, all_skills),
              (std::vector<std::string>{"diligence_checklist_review"}));
    // A hearing offers only the hearing tasks.
    EXPECT_EQ(offered(WorkbenchScenario::litigation, "civil_commercial", true, all_skills),
              (std::vector<std::string>{"hearing_locate_material", "hearing_prep_pack_lookup", "hearing_law_lookup",
                                        "hearing_counter_new_point", "hearing_find_cases"}));
    // Same scenario, classification and hearing as the case above, but without the skills its five
    // tasks need, so nothing is left.
    EXPECT_TRUE(offered(WorkbenchScenario::litigation, "civil_commercial", true, {"compile-legal-basis"}).empty());
    // Having every skill of the list does not help where the scenario admits none of the tasks.
    EXPECT_TRUE(offered(WorkbenchScenario::enforcement, std::nullopt, false, all_skills).empty());
}

}  // namespace
}  // namespace qm::workbench_snapshot
