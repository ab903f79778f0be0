/*
 * Checks the helpers that surround a workbench run: the label a turn gets in the history, the
 * error for a workspace kind without AI chat, the chain of acceptance gates, the mobile tool
 * subset and the handle on a shared service. Each test builds its own inputs, so the tests share
 * no state and can run in any order. Gate, NamedTool and ProgramService carry just enough identity
 * to show which object came back and in what order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "assembly/run_contract/support_ops.h"

namespace qm::run_contract {
namespace {

namespace wm = workbench_messages;

TEST(TurnHistoryLabel, AReportRunIsNamedAQuoteOrSectionTaskKeepsTheTypedTextOtherwiseNone) {
    struct Case {
        std::string name;
        std::function<void(wm::WorkbenchTurnRequest&)> change;
        std::optional<std::string> label;
    };
    // Each row changes a plain turn and gives the label expected for it: a report's fixed name,
    // the typed text, or nothing.
    const std::vector<Case> cases = {
        {"plain", [](auto&) {}, std::nullopt},
        {"execution report", [](auto& t) { t.execution_report_kind = wm::ExecutionReportGenerationKind::execution_report; },
         "分析执行案情"},
        {"execution leads report",
         [](auto& t) { t.execution_report_kind = wm::ExecutionReportGenerationKind::execution_leads_report; }, "分析执行线索"},
        {"report run that also quotes",
         [](auto& t) {
             // With both fields set the report name has to win. If turn_history_label looked at
             // the quote first, this row would give 改一下.
             t.execution_report_kind = wm::ExecutionReportGenerationKind::execution_report;
             t.inline_quote = wm::AdmittedInlineQuote{"d", "报告", "一段"};
         },
         "分析执行案情"},
        {"quoted selection", [](auto& t) { t.inline_quote = wm::AdmittedInlineQuote{"d", "起诉状", "一段"}; }, "改一下"},
        {"diligence section task",
         [](auto& t) { t.diligence_section_task = wm::DiligenceSectionTaskInput{"equity", wm::DiligenceSectionTaskKind::evaluation}; },
         "改一下"},
    };
    for (const auto& c : cases) {
        // A new turn per row keeps a field set by one row from leaking into the next.
        wm::WorkbenchTurnRequest turn;
        turn.content = "改一下";
        c.change(turn);
        EXPECT_EQ(turn_history_label(turn), c.label) << c.name;
    }
    wm::WorkbenchTurnRequest quoted;
    quoted.content = "改一下";
    // The content is already set here, so the empty result shows that typed text is handed back
    // only beside a quote.
    EXPECT_FALSE(user_text_when_quoted(quoted));
    quoted.inline_quote = wm::AdmittedInlineQuote{"d", "起诉状", "一段"};
    EXPECT_EQ(user_text_when_quoted(quoted), "改一下");
}

TEST(UnsupportedWorkspaceKind, TheCaseGroupHasItsOwnSentenceEveryOtherKindIsNamed) {
    EXPECT_EQ(unsupported_workspace_kind_error("case_series"), "案件组工作台暂不支持 AI 对话，请进入单个案件工作台后重试");
    // The underscore and hyphen spellings must lead to the same sentence; any difference would
    // send one of them to the generic text below.
    EXPECT_EQ(unsupported_workspace_kind_error("case-series"), "案件组工作台暂不支持 AI 对话，请进入单个案件工作台后重试");
    EXPECT_EQ(unsupported_workspace_kind_error("team"), "当前工作台类型 team 暂不支持 AI 对话");
}

// A gate of the test's own: the chain records which gates judge the run.
struct Gate {
    std::vector<std::string> names;
};

TEST(TaskAcceptanceGates, OnlyACrossExaminationRunGetsTheCrossExaminationGate) {
    auto cross = [] { return std::make_shared<Gate>(Gate{{"cross"}}); };
    auto both = [](std::shared_ptr<Gate> first, std::shared_ptr<Gate> second) {
        // Joining into a copy leaves the caller's gate unchanged, since `existing` is used in more
        // than one expectation.
        auto joined = std::make_shared<Gate>(*first);
        joined->names.insert(joined->names.end(), second->names.begin(), second->names.end());
        return joined;
    };
    using T = wm::WorkbenchTaskType;
    const auto existing = std::make_shared<Gate>(Gate{{"caller"}});
    // Another task type keeps its chain, empty or not.
    EXPECT_EQ(attach_task_acceptance_gates(T::FreeQa, existing, cross, both), existing);
    EXPECT_EQ(attach_task_acceptance_gates(T::LegalBasisList, std::shared_ptr<Gate>(), cross, both), nullptr);
    // `both` dereferences its two arguments, so with a null chain the new gate has to be returned
    // alone, without calling the joiner.
    auto alone = attach_task_acceptance_gates(T::CrossExamination, std::shared_ptr<Gate>(), cross, both);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->names, (std::vector<std::string>{"cross"}));
    auto wrapped = attach_task_acceptance_gates(T::CrossExamination, existing, cross, both);
    ASSERT_NE(wrapped, nullptr);
    // The caller's gate stays first because it is passed as `first`; swapped arguments would give
    // cross, caller.
    EXPECT_EQ(wrapped->names, (std::vector<std::string>{"caller", "cross"}));
}

class NamedTool final : public host_tools::HostTool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_; }
    core::Json input_schema() const override { return core::Json{{"type", "object"}}; }
    // Only the tool names matter to the test, so a call just returns an empty output.
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&, const host_tools::ToolCallContext&) const override {
        return host_tools::ToolOutput{};
    }

private:
    std::string name_;
};

TEST(FeishuMobileTools, TheRemoteRoadsToolsComeInTheirOrderAndWithoutThemTheSetIsEmpty) {
    EXPECT_TRUE(feishu_mobile_tool_set({}).empty());
    auto offered = [] {
        host_tools::ToolSet tools;
        // The names are out of order and open_browser does not belong, so the result proves both
        // the fixed order and the filtering.
        for (const char* name : {"send_mobile_case_file", "list_mobile_cases", "open_browser", "read_mobile_case_summary"})
            tools.push_back(std::make_unique<NamedTool>(name));
        return tools;
    };
    std::vector<std::string> names;
    for (const auto& tool : feishu_mobile_tool_set(offered)) names.push_back(tool->name());
    EXPECT_EQ(names, (std::vector<std::string>{"list_mobile_cases", "read_mobile_case_summary", "send_mobile_case_file"}));
}

struct ProgramService {
    int value = 0;
};

TEST(SharedServiceHandle, IsANewReferenceToTheRegisteredServiceOrNone) {
    EXPECT_EQ(shared_service_handle<ProgramService>(nullptr), nullptr);
    commands::ManagedState state;
    EXPECT_EQ(shared_service_handle<ProgramService>(&state), nullptr);
    auto service = std::make_shared<ProgramService>(ProgramService{7});
    state.manage(service);
    auto handle = shared_service_handle<ProgramService>(&state);
    ASSERT_EQ(handle, service);
    // Three owners: `service`, the reference held by `state`, and `handle`. A copied service would
    // fail the comparison above.
    EXPECT_EQ(service.use_count(), 3);
}

}  // namespace
}  // namespace qm::run_contract
