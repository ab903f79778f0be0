// The quick-action and page vocabulary, the scenario checks and the caps.
#include "runs/workbench_messages/quick_actions.h"

#include <gtest/gtest.h>

#include <set>

namespace qm::workbench_messages {
namespace {

using QA = WorkbenchQuickAction;
using Page = CaseDetailPageContext;
using TT = WorkbenchTaskType;
using MK = MatterKind;

// The 13 rows are samples of the 42 actions, picked so that each kind of availability appears at
// least once. Three of them share the label 出质证意见, so a label does not identify an action; only
// the key does.
TEST(QuickActions, TableRowsCarryLabelSkillTaskTypeAndAvailability) {
    ASSERT_EQ(all_quick_actions().size(), 42u);
    struct Row {
        QA action;
        std::string_view key, label;
        std::optional<std::string_view> skill;
        std::optional<TT> type;
        // The loop below asks about all four kinds and compares with this set both ways. An empty
        // set, as the two diligence rows have, therefore demands a refusal for every kind rather
        // than skipping the check.
        std::set<MK> kinds;
    };
    const Row rows[] = {
        {QA::compile_legal_basis, "compile_legal_basis", "法律依据", "compile-legal-basis", TT::LegalBasisList,
         {MK::civil_commercial}},
        {QA::build_case_workpaper, "build_case_workpaper", "深度分析", "build-case-workpaper", TT::CaseWorkpaper,
         {MK::civil_commercial}},
        {QA::deep_analysis, "deep_analysis", "请求权论证", "deep-case-analysis", TT::CivilDeepAnalysis,
         {MK::civil_commercial}},
        {QA::draft_cross_examination, "draft_cross_examination", "出质证意见", "legal-document-writing", TT::FreeQa,
         {MK::civil_commercial}},
        {QA::criminal_case_review, "criminal_case_review", "刑事阅卷分析", std::nullopt, std::nullopt,
         {MK::criminal}},
        {QA::criminal_evidence_review, "criminal_evidence_review", "出质证意见", "criminal-evidence-review",
         TT::CrossExamination, {MK::criminal}},
        {QA::query_courier, "query_courier", "查询快递", "courier-tracking", TT::FreeQa,
         {MK::civil_commercial, MK::criminal, MK::administrative, MK::enforcement}},
        {QA::draw_legal_relation, "draw_legal_relation", "画法律关系图", "litigation-visualization", TT::FreeQa,
         {MK::civil_commercial, MK::administrative}},
        {QA::administrative_cross_examination, "administrative_cross_examination", "出质证意见",
         "administrative-litigation-docs", TT::FreeQa, {MK::administrative}},
        {QA::judge_reference, "judge_reference", "承办法官裁判参考", "judge-reference", TT::FreeQa,
         {MK::civil_commercial}},
        {QA::diligence_legal_evaluation, "diligence_legal_evaluation", "法律评价", "diligence-legal-evaluation",
         TT::DiligenceLegalEvaluation, {}},
        {QA::diligence_officer_enforcement, "diligence_officer_enforcement", "执行信息核查",
         "enforcement-person-lookup", TT::DiligenceMaterialQa, {}},
        {QA::hearing_find_cases, "hearing_find_cases", "找有利类案", "hearing-quick-lookup", TT::FreeQa,
         {MK::civil_commercial, MK::administrative}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(quick_action_key(r.action), r.key);
        EXPECT_EQ(parse_quick_action(r.key), r.action);
        EXPECT_EQ(quick_action_label(r.action), r.label);
        EXPECT_EQ(quick_action_skill(r.action), r.skill);
        EXPECT_EQ(task_type_for_quick_action(r.action), r.type);
        for (MK k : {MK::civil_commercial, MK::criminal, MK::administrative, MK::enforcement})
            EXPECT_EQ(quick_action_allowed_for_matter_kind(r.action, k), r.kinds.contains(k));
    }
    EXPECT_EQ(task_type_name(TT::CaseWorkpaper), "案件结构底稿");
    // Key lookup is exact: a key with capitals is unknown, not folded to lower case.
    EXPECT_FALSE(parse_quick_action("Write_Complaint"));
}

// An action's prompt comes either from its task type or from the action itself, never from both
// and never from neither. With 42 actions, eight of them task-prompted and criminal_case_review
// without a prompt, 33 must carry their own. A new action has to join one of these groups or this
// test fails.
TEST(QuickActions, EveryActionHasItsPromptFromOneSource) {
    const std::set<QA> task_prompted = {QA::compile_legal_basis,   QA::simulate_opposition,
                                        QA::find_similar_cases,    QA::build_case_workpaper,
                                        QA::deep_analysis,         QA::criminal_deep_analysis,
                                        QA::criminal_evidence_review, QA::diligence_legal_evaluation};
    std::set<std::string_view> keys;
    for (QA a : all_quick_actions()) {
        SCOPED_TRACE(quick_action_key(a));
        // The insert reports false for a key already seen, so two actions sharing a key fail here.
        // Without unique keys the round trip on the next line could not work for both.
        EXPECT_TRUE(keys.insert(quick_action_key(a)).second);
        EXPECT_EQ(parse_quick_action(quick_action_key(a)), a);
        EXPECT_FALSE(quick_action_label(a).empty());
        // The lifecycle action must have no prompt from either source. It leaves the loop early
        // because the checks after this block demand a task type and a skill, which it lacks.
        if (a == QA::criminal_case_review) {
            EXPECT_FALSE(quick_action_own_prompt(a));
            EXPECT_FALSE(quick_action_takes_task_prompt(a));
            continue;
        }
        EXPECT_TRUE(task_type_for_quick_action(a));
        EXPECT_TRUE(quick_action_skill(a));
        EXPECT_EQ(quick_action_takes_task_prompt(a), task_prompted.contains(a));
        EXPECT_EQ(quick_action_own_prompt(a).has_value(), !task_prompted.contains(a));
    }
    // This prompt is compared whole, so changing its wording, the tool name or the include_self
    // argument needs the same change here. The next two prompts are pinned only by their opening
    // words or by one term they must contain.
    EXPECT_EQ(*quick_action_own_prompt(QA::lawyer_power),
              "请按对方律师战力技能，找出本案对方代理律师，用 scout_opposing_lawyer 取数（include_self=true），"
              "然后用一两句话俏皮地点评，别复述数字。");
    EXPECT_TRUE(quick_action_own_prompt(QA::write_evidence_list)->starts_with("请根据本案已整理的材料标签,只选我方一侧"));
    EXPECT_TRUE(quick_action_own_prompt(QA::draw_relation_tree)->find("quillmark-visual") != std::string_view::npos);
}

// The first half tests the action rule alone; the second half tests the wider check, which also
// weighs the page and the targets of a message.
TEST(QuickActions, ScenarioRules) {
    const auto civil = std::optional(MK::civil_commercial);
    // Judge reference: litigation with a civil case only.
    for (int s = 0; s <= 4; ++s)
        for (MK k : {MK::civil_commercial, MK::criminal, MK::administrative, MK::enforcement})
            EXPECT_EQ(quick_action_allowed_in_scenario(s, k, QA::judge_reference),
                      s == kScenarioLitigation && k == MK::civil_commercial)
                << s;
    // The right scenario is not enough: without a matter kind the action is refused even in
    // litigation.
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioLitigation, std::nullopt, QA::judge_reference));
    // Case scenarios need a matter kind even without an action.
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioCriminal, std::nullopt, std::nullopt));
    EXPECT_TRUE(quick_action_allowed_in_scenario(kScenarioEnforcement, MK::enforcement, std::nullopt));
    EXPECT_TRUE(quick_action_allowed_in_scenario(kScenarioEnforcement, MK::enforcement, QA::query_courier));
    // The kind matches the workspace here, so the refusal comes from the action itself. Courier
    // lookup passes just above because it is open to all four kinds.
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioEnforcement, MK::enforcement, QA::write_complaint));
    // Diligence: no case, no action or a diligence action.
    EXPECT_TRUE(quick_action_allowed_in_scenario(kScenarioDiligence, std::nullopt, QA::diligence_public_compare));
    EXPECT_TRUE(quick_action_allowed_in_scenario(kScenarioDiligence, std::nullopt, std::nullopt));
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioDiligence, std::nullopt, QA::write_complaint));
    // Giving a matter kind is enough to refuse in a diligence workspace, even when the message has
    // no action.
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioDiligence, civil, std::nullopt));
    // The separation holds in the other direction too: a litigation workspace does not take a
    // diligence action.
    EXPECT_FALSE(quick_action_allowed_in_scenario(kScenarioLitigation, civil, QA::diligence_public_compare));

    // One request is reused, and each step changes only the page. The empty request passes, a case
    // page turns it into a refusal, and a diligence page makes it pass again.
    PageActionRequest req;
    EXPECT_TRUE(page_and_action_allowed(kScenarioDiligence, std::nullopt, req));
    req.page = Page::overview;
    EXPECT_FALSE(page_and_action_allowed(kScenarioDiligence, std::nullopt, req));
    req.page = Page::diligence_materials;
    EXPECT_TRUE(page_and_action_allowed(kScenarioDiligence, std::nullopt, req));
    EXPECT_FALSE(page_and_action_allowed(kScenarioLitigation, civil, req));
    // The reset drops the diligence page set above. Otherwise the litigation refusal below could
    // come from the page instead of the section task.
    req = {};
    req.has_diligence_section_task = true;
    EXPECT_FALSE(page_and_action_allowed(kScenarioLitigation, civil, req));
    EXPECT_TRUE(page_and_action_allowed(kScenarioDiligence, std::nullopt, req));
    // Consultation takes plain text only.
    EXPECT_TRUE(page_and_action_allowed(kScenarioConsultation, std::nullopt, {}));
    // Each function sets one field of a fresh request, so a refusal can be traced to that field
    // alone. Consultation refuses all seven requests, while litigation with a civil case accepts
    // six and refuses only the diligence page. The lambdas capture nothing, which is what lets
    // them convert to the plain function pointers of the list.
    for (auto mutate : std::initializer_list<void (*)(PageActionRequest&)>{
             [](PageActionRequest& r) { r.page = Page::overview; },
             [](PageActionRequest& r) { r.page = Page::diligence_overview; },
             [](PageActionRequest& r) { r.quick_action = QA::query_courier; },
             [](PageActionRequest& r) { r.has_editing_target = true; },
             [](PageActionRequest& r) { r.has_selected_material = true; },
             [](PageActionRequest& r) { r.has_inline_quote = true; },
             [](PageActionRequest& r) { r.ask_user_reply = true; }}) {
        PageActionRequest r;
        mutate(r);
        EXPECT_FALSE(page_and_action_allowed(kScenarioConsultation, std::nullopt, r));
        // The same targets are fine in a litigation workspace (unless a diligence page).
        EXPECT_EQ(page_and_action_allowed(kScenarioLitigation, civil, r), r.page != Page::diligence_overview);
    }
}

TEST(QuickActions, PagesAndTheirLayer) {
    ASSERT_EQ(all_page_contexts().size(), 14u);
    // Execution page keys are written with hyphens and diligence page keys with underscores. The
    // spelling is part of the key, which is why "execution_report" is expected to be unknown
    // further down.
    EXPECT_EQ(page_context_key(Page::execution_report), "execution-report");
    EXPECT_EQ(page_context_key(Page::diligence_results), "diligence_results");
    EXPECT_EQ(page_context_text(Page::materials), "用户正在查看材料列表（源文件视图与 AI 视图）；可重新识别指定材料。");
    EXPECT_EQ(page_context_text(Page::diligence_results),
              "用户正在查看尽调成果；当前只可基于已读取材料回答，不得把尚未生成的成果说成已经存在。");
    for (Page p : all_page_contexts()) {
        EXPECT_EQ(parse_page_context(page_context_key(p)), p);
        EXPECT_FALSE(page_context_text(p).empty());
        // Two functions classify execution pages independently, and they must agree on all 14
        // pages: a page has an execution key exactly when it counts as an execution page.
        EXPECT_EQ(execution_page_key(p).has_value(), is_execution_page(p));
    }
    EXPECT_FALSE(parse_page_context("execution_report"));

    // The whole layer is pinned: the prompt, a blank line, the banner, the fixed governance text,
    // the page's own text and a closing newline. The scenario is criminal, so execution pages are
    // open to more than enforcement workspaces.
    const std::string layer = append_page_context_block("BASE", Page::execution_report, kScenarioCriminal);
    EXPECT_EQ(layer, std::string("BASE\n\n════════════════ 当前详情页场景（仅追加环境说明）════════════════\n") +
                         "本层不替换、不删减前述 Host 宪法、方法论、案件定位、任务契约、AI Soul 或工具治理。页面不是新增权限；"
                         "只能使用 Host 已注册的本案工具，并继续遵守原件只读、隐私与审计底线。\n"
                         "用户正在查看执行报告；报告是可编辑草稿，未选中或未生成时必须如实说明。\n");
    for (int s : {kScenarioLitigation, kScenarioEnforcement})
        EXPECT_NE(append_page_context_block("BASE", Page::execution_report, s), "BASE");
    // Three ways to get the prompt back untouched: a page of another scenario, a consultation
    // workspace, and no page at all.
    EXPECT_EQ(append_page_context_block("BASE", Page::diligence_checklist, kScenarioLitigation), "BASE");
    EXPECT_EQ(append_page_context_block("BASE", Page::overview, kScenarioConsultation), "BASE");
    EXPECT_EQ(append_page_context_block("BASE", std::nullopt, kScenarioLitigation), "BASE");
}

TEST(QuickActions, ExecutionPageBindingAndAnswerPage) {
    using K = ExecutionReportGenerationKind;
    const std::optional<std::string> doc = "doc-1";
    // The report kind outranks the page: the message sits on execution_overview, yet the binding
    // names execution-leads. The document id is dropped because only execution-report carries one.
    auto b = execution_page_binding(Page::execution_overview, K::execution_leads_report, doc);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->page_key, "execution-leads");
    EXPECT_FALSE(b->report_document_id);
    // The overview page is not an execution page, so the kind alone gives the binding, and this
    // time the document id is kept.
    b = execution_page_binding(Page::overview, K::execution_report, doc);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->page_key, "execution-report");
    EXPECT_EQ(b->report_document_id, doc);
    // With no report kind the page decides. The id passed in is still dropped, since the page is
    // not execution-report.
    b = execution_page_binding(Page::execution_progress, std::nullopt, doc);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->page_key, "execution-progress");
    EXPECT_FALSE(b->report_document_id);
    EXPECT_FALSE(execution_page_binding(Page::overview, std::nullopt, doc));
    EXPECT_FALSE(execution_page_binding(std::nullopt, std::nullopt, doc));

    EXPECT_EQ(parse_execution_page_key("execution-preservation"), Page::execution_preservation);
    EXPECT_FALSE(parse_execution_page_key("overview"));
    // Confirming the leads is enough by itself: a general workspace purpose and a missing stored
    // key do not prevent the leads page.
    auto a = answer_turn_page(true, "general", std::nullopt, doc);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->page, Page::execution_leads);
    // Without that confirmation both the purpose and the stored key must fit. The two refusals
    // below each break one of them: a general purpose, then a stored key that names no execution
    // page.
    a = answer_turn_page(false, "execution", "execution-report", doc);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->report_document_id, doc);
    EXPECT_FALSE(answer_turn_page(false, "general", "execution-report", doc));
    EXPECT_FALSE(answer_turn_page(false, "execution", "timeline", doc));

    EXPECT_EQ(parse_workspace_purpose("execution_report"), "execution_report");
    EXPECT_FALSE(parse_workspace_purpose("Execution"));
}

TEST(QuickActions, ConversationCaps) {
    // Both caps are inclusive: exactly 200 messages and exactly 524288 bytes (512 × 1024) still
    // pass, and one more of either is refused.
    EXPECT_FALSE(conversation_cap_notice(200, 524288));
    EXPECT_EQ(conversation_cap_notice(201, 10),
              "本对话消息数已达上限（200 条），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失，仍可随时查看。");
    // When both caps are exceeded the message count is reported, so the text is the same with ten
    // million bytes as with none.
    EXPECT_EQ(conversation_cap_notice(201, 10'000'000), conversation_cap_notice(201, 0));
    EXPECT_EQ(conversation_cap_notice(5, 524289),
              "本对话累计内容已达上限（约 512 KB），无法继续发送。请新开一个对话继续；已有内容和成果不会丢失。"
              "长材料建议拖进工作区作为附件引用，而不是整段粘贴进对话。");
}

}  // namespace
}  // namespace qm::workbench_messages
