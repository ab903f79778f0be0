// The task contract block of each task type, the task prompts and the
// prompt a quick action sends.
#include "assembly/run_contract/task_contracts.h"

#include <gtest/gtest.h>

namespace qm::run_contract {
namespace {

using workbench_messages::WorkbenchQuickAction;
using T = WorkbenchTaskType;

// Written out again because the originals sit in an anonymous namespace of the source file. Any
// change of wording there has to be made here as well, which keeps the prompt text from changing
// unnoticed.
const std::string kThresholds =
    "- 方法论门槛(所有任务通用):\n"
    "  - 涉及本案事实的每条结论都要落在 A 材料直接记载 / B 较强推断 / C 竞争解释并存 / D 待核验 四档之一,"
    "并在措辞上体现出来\n"
    "  - 写 D 档必须给出可执行的补证动作:向谁要、要什么、用来验证或排除哪一个具体判断;只写「进一步核实」不算完成\n"
    "  - 本轮产出多份成果时,同一实体使用同一称谓和同一编号,同一事实在各成果中的档位必须一致\n"
    "  - 宣布完成前内部自检:成果是否真的落盘、必填字段是否为空、占位符是否残留;普通聊天仅报告行动必要事项，"
    "工具真正成功前不得说已保存或已生成，不逐项披露内部检查\n";

const std::string kReadOnlyRule =
    "《案件结构底稿》《案件总览》只读参考,不得用 edit_artifact 改写,新用途用 save_artifact 另存为新成果,"
    "已有同用途普通成果先读最新版再用 edit_artifact 增量更新;发现底稿有误时在回复里指出并建议用户点「深度分析」更新;"
    "改其他成果文稿照常使用 edit_artifact";

// Compares one whole block, so line breaks, bullet order and punctuation are all fixed here. The
// table test below checks only the start, the end and the number of criteria.
TEST(TaskContract, FreeQuestionRendersLineByLine) {
    EXPECT_EQ(task_contract_for(T::FreeQa),
              "\n════════════════ 本轮任务契约 ════════════════\n"
              "- 任务: 自由问答\n"
              "- 必要工具: 按需使用工具\n"
              "- 引用要求: 引用本案材料、法条或案例时必须给出来源\n"
              "- 追问要求: 信息不足时可追问,不要自行脑补关键事实\n"
              "- 成果形态: 长文档按用户意图落 artifact,短答可直接回复;" +
                  kReadOnlyRule +
                  "\n"
                  "- 成功标准:\n"
                  "  - 涉及本案事实时必须先基于 Host 注入的案件上下文、引用文件或工具结果;证据不足时明确说不确定\n"
                  "  - 涉及法条、案例、法院口径时必须先用工具核验,不能凭训练记忆编条号或案号\n"
                  "  - 用户要求起草、改写、生成长文档时优先落 artifact,聊天里只给摘要和待确认点\n" +
                  kThresholds);
}

// FreeQa is missing from the table because the test above already covers it in full.
TEST(TaskContract, EachTaskNamesItsToolsAndModes) {
    struct Case {
        T type;
        std::string name, tools, citation, follow_up, deliverable;
        std::size_t criteria;
    };
    // The sentences are spelled out instead of being derived from the modes, so a contract that
    // switches to another mode fails on the visible text.
    const std::string verified = "凡形成法律结论、法条或类案判断,必须有工具核验来源和 <CITATIONS>";
    const std::string source = "引用本案材料、法条或案例时必须给出来源";
    const std::string may_ask = "信息不足时可追问,不要自行脑补关键事实";
    const std::string gates = "最终输出前必须完成要求的 ask_user 确认闸,未确认不得继续写最终稿";
    const std::string no_ask = "本任务不得调用 ask_user；信息或来源缺项必须写“待核实”，在本轮直接完成可编辑成果";
    // The semicolon at the end of the first part is the only separator before the read-only rule,
    // just as in the rendered block.
    const std::string optional = "长文档按用户意图落 artifact,短答可直接回复;" + kReadOnlyRule;
    const std::string required = "最终成果必须使用 save_artifact 落盘,聊天只给摘要和入口;" + kReadOnlyRule;
    const std::string workpaper =
        "最终成果必须落盘:没有底稿使用 save_artifact 新建,已有底稿使用 edit_artifact 增量更新,聊天只给摘要和入口;"
        "《案件总览》只读,只能通过「重新分析」更新";
    // The tools column is the joined text, so it checks the order and the " / " separator as well
    // as the names.
    const std::vector<Case> cases = {
        {T::LegalBasisList, "法律依据清单",
         "search_local_kb / read_kb_file / search_laws / get_law_article / law_vector_search", verified, may_ask,
         optional, 4},
        {T::SimilarCases, "类案检索",
         "search_local_kb / read_kb_file / search_cases_authority / search_cases_normal / case_vector_search / "
         "get_case_detail / ask_user / save_artifact / list_artifacts / read_artifact",
         verified, gates, required, 5},
        {T::CitationCheck, "草稿引用核校", "read_case_doc / verify_legal_citations", verified, may_ask, optional, 3},
        {T::SimulateOpposition, "模拟对抗",
         "list_case_docs / read_case_doc / search_local_kb / read_kb_file / search_laws / get_law_article / "
         "search_cases_normal",
         verified, may_ask, optional, 3},
        {T::CaseVisualization, "案情可视化", "list_case_docs / read_case_doc / ask_user", source, gates, optional, 2},
        {T::CivilDeepAnalysis, "民事深度分析",
         "list_case_docs / read_case_doc / search_local_kb / read_kb_file / search_laws / get_law_article / ask_user / "
         "save_artifact",
         verified, gates, required, 3},
        {T::CaseWorkpaper, "案件结构底稿",
         "list_artifacts / read_artifact / list_case_docs / read_case_doc / search_local_kb / read_kb_file / "
         "search_laws / get_law_article / ask_user / save_artifact / edit_artifact",
         verified, gates, workpaper, 6},
        {T::CriminalDeepAnalysis, "刑事深度分析",
         "list_case_docs / read_case_doc / search_local_kb / read_kb_file / search_laws / get_law_article / ask_user / "
         "save_artifact",
         verified, gates, required, 3},
        {T::CrossExamination, "出质证意见", "list_case_docs / read_case_doc / save_artifact", verified, no_ask, required,
         4},
        {T::DiligenceMaterialQa, "尽调材料问答", "list_case_docs / read_case_doc / find_in_document", verified, may_ask,
         optional, 3},
        {T::DiligenceLegalEvaluation, "尽调法律评价", "list_artifacts / read_artifact / ask_user / save_artifact",
         verified, gates, required, 5},
    };
    // Every row renders its block anew from the type, so a failure in one row does not affect the
    // others.
    for (const auto& c : cases) {
        const std::string block = task_contract_for(c.type);
        // Rebuilds everything up to the criteria heading. The criteria follow it and are not
        // compared word for word.
        const std::string head = "\n════════════════ 本轮任务契约 ════════════════\n- 任务: " + c.name +
                                 "\n- 必要工具: " + c.tools + "\n- 引用要求: " + c.citation +
                                 "\n- 追问要求: " + c.follow_up + "\n- 成果形态: " + c.deliverable +
                                 "\n- 成功标准:\n";
        EXPECT_TRUE(block.starts_with(head)) << c.name << "\n" << block;
        // The thresholds must be the very last text, so anything appended after them in
        // render_task_contract would fail here.
        EXPECT_TRUE(block.ends_with(kThresholds)) << c.name;
        // Counts entries after adjacent literals are joined: SimilarCases has seven literals but
        // five criteria. A comma lost or added in the contract changes this number.
        EXPECT_EQ(builtin_task_contract(c.type).success_criteria.size(), c.criteria) << c.name;
    }
    // The work paper keeps its own deliverable text, without the read-only rule.
    EXPECT_EQ(task_contract_for(T::CaseWorkpaper).find(kReadOnlyRule), std::string::npos);
}

TEST(TaskPrompt, TenTasksCarryOneAndQuickActionsSendTheirs) {
    // Walks the enum by number, so a type added within the count is tested without touching this
    // loop.
    for (int i = 0; i < workbench_messages::kWorkbenchTaskTypeCount; ++i) {
        const auto type = static_cast<T>(i);
        // A new type without a prompt fails below until it gets one or is added to this exception.
        const bool none = type == T::FreeQa || type == T::CaseVisualization;
        EXPECT_EQ(task_prompt_for(type).has_value(), !none) << i;
    }
    // An action with its own prompt sends it; the analysis actions send their
    // task's; the lifecycle action sends nothing.
    EXPECT_EQ(quick_action_prompt(WorkbenchQuickAction::write_complaint),
              workbench_messages::quick_action_own_prompt(WorkbenchQuickAction::write_complaint));
    EXPECT_EQ(quick_action_prompt(WorkbenchQuickAction::compile_legal_basis), task_prompt_for(T::LegalBasisList));
    // The action and the task type have different names, so this pins the mapping between them as
    // well as the text.
    EXPECT_EQ(quick_action_prompt(WorkbenchQuickAction::criminal_evidence_review), task_prompt_for(T::CrossExamination));
    EXPECT_EQ(quick_action_prompt(WorkbenchQuickAction::diligence_legal_evaluation),
              task_prompt_for(T::DiligenceLegalEvaluation));
    // Checked on its own because the loop below skips this action and would not notice if it began
    // to send a prompt.
    EXPECT_EQ(quick_action_prompt(WorkbenchQuickAction::criminal_case_review), std::nullopt);
    for (const auto action : workbench_messages::all_quick_actions()) {
        if (action == WorkbenchQuickAction::criminal_case_review) continue;
        // The key is printed on failure because the loop gives no other hint which action lost its
        // prompt.
        EXPECT_TRUE(quick_action_prompt(action)) << workbench_messages::quick_action_key(action);
    }
    // The legal-basis prompt states the stage rule the contract checks.
    EXPECT_NE(task_prompt_for(T::LegalBasisList)->find("阶段判断:依据不足,暂按审理阶段"), std::string_view::npos);
    // Pins a heading that the prompt orders the model to use literally, so rewording it is a
    // deliberate change in two places.
    EXPECT_NE(task_prompt_for(T::CrossExamination)->find("### 四、围绕构成要件的辩方分析论证"), std::string_view::npos);
}

// Covers both ways to a free question, no contract at all and a contract that names it, and the
// one scenario here that leads elsewhere.
TEST(TaskType, TheScenarioContractGivesTheDefault) {
    using promptvault::WorkbenchScenario;
    EXPECT_EQ(default_task_type(std::nullopt), T::FreeQa);
    // The only expectation that needs the name lookup to succeed. A mismatch between the
    // scenario's text and the type name would fall back to FreeQa and fail here.
    EXPECT_EQ(default_task_type(promptvault::scenario_contract_for(WorkbenchScenario::diligence)),
              T::DiligenceMaterialQa);
    // These four expect FreeQa, which is also the fallback value, so they would pass even if the
    // name in the contract matched no type.
    for (auto s : {WorkbenchScenario::litigation, WorkbenchScenario::criminal, WorkbenchScenario::enforcement,
                   WorkbenchScenario::consultation})
        EXPECT_EQ(default_task_type(promptvault::scenario_contract_for(s)), T::FreeQa);
}

}  // namespace
}  // namespace qm::run_contract
