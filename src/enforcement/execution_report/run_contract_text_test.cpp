/*
 * Builds run contracts from small in-memory inputs and checks the returned text by searching it
 * for fixed phrases. The first test takes the stance from a database row; the others leave the
 * stance at its default and vary the report kind, saved report, workspace view or working style.
 * Absent phrases matter as much as present ones, because they show that one variant's rules do not
 * leak into another. The expected wording is matched exactly, so a change to the contract text has
 * to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/core/json_text.h"
#include "enforcement/execution_report/execution_report_test_support.h"
#include "agent/agent_store/builtin_agents.h"
#include "enforcement/execution_report/run_contract_text.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;

// Counts matches that do not overlap, since each search resumes after the whole previous match.
// The phrase must not be empty, or the search position would never advance.
size_t occurrences(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A new case is built for each row of the table, so a side stored for one row cannot decide the
// next.
TEST(ExecutionStance, TheLawyersDeclaredSideDecidesTheStanceLine) {
    struct Case {
        std::optional<std::string> our_side;
        AgencyStance want;
    };
    for (const Case& c : {Case{"申请执行人", AgencyStance::applicant}, Case{"被执行人", AgencyStance::respondent},
                          Case{"第三人", AgencyStance::unconfirmed}, Case{std::nullopt, AgencyStance::unconfirmed}}) {
        testing::ExecutionCase ec;
        // Without a side no row is inserted at all, which covers the case where the lawyer has
        // declared nothing.
        if (c.our_side)
            ec.exec("case_lawyer_stance", "INSERT INTO case_lawyer_stance (data_space_id, case_file_id, our_side, source, "
                                          "revision, created_at, updated_at) VALUES (" + q(ec.space) + ", " + q(ec.case_id) +
                                              ", " + q(*c.our_side) + ", 'overview_edit', 1, 'a', 'a')");
        EXPECT_EQ(execution_agency_stance(*ec.db, ec.space, ec.case_id), c.want) << c.our_side.value_or("none");
    }
    EXPECT_TRUE(stance_line(AgencyStance::respondent).starts_with("代理立场：已确认我方代理被执行人。"));
}

// One input object is reused and changed step by step, so each later part inherits whatever the
// earlier ones set.
TEST(ExecutionRunContract, EachVariantCarriesItsOwnRules) {
    const Json view = Json::object();
    ExecutionRunContractInputs in;
    in.view = &view;
    in.page_context = "execution-report";
    in.scenario_rules = "\n【规则】\n";
    in.report_kind = workbench_messages::ExecutionReportGenerationKind::execution_report;
    const std::string report = build_execution_run_contract("前文", in);
    EXPECT_TRUE(report.starts_with("前文\n\n════════════════ Host 执行报告运行合同 ════════════════\n代理立场：当前没有可依赖的精确委托人确认。"));
    EXPECT_NE(report.find("本轮只生成“执行工作报告”；精确页面上下文为 execution-report。"), std::string::npos);
    EXPECT_NE(report.find(agent_store::execution_report_methodology_prompt()), std::string::npos);
    // A report run carries no workspace digest; its heading belongs to an ordinary turn.
    EXPECT_EQ(report.find("执行工作区（Host 同案只读上下文）"), std::string::npos);
    // With no working style set, the scenario rules are the last text of the contract.
    EXPECT_TRUE(report.ends_with("\n【规则】\n"));

    // The page context is still execution-report here, yet the text expected below names
    // execution-leads: for a report run the page named follows the report kind, not the input
    // field.
    in.report_kind = workbench_messages::ExecutionReportGenerationKind::execution_leads_report;
    const std::string leads = build_execution_run_contract("", in);
    EXPECT_NE(leads.find("本轮只生成“执行线索核验报告”；精确页面上下文为 execution-leads。"), std::string::npos);
    EXPECT_NE(leads.find("五、证据、来源与待补缺口\n"), std::string::npos);
    EXPECT_EQ(leads.find("封面「一、执行要素」就是执行看板"), std::string::npos);

    in.report_kind = workbench_messages::ExecutionReportGenerationKind::execution_report;
    // A saved report turns the run into a board refill even though a report kind is still set.
    in.saved_report = "# 执行工作报告\n正文";
    const std::string refill = build_execution_run_contract("", in);
    // An empty prompt still gets the blank line that separates it from the contract.
    EXPECT_TRUE(refill.starts_with("\n\n════════════════ Host 执行看板补填运行合同 ════════════════\n"));
    EXPECT_NE(refill.find("已保存的执行工作报告：\n# 执行工作报告\n正文\n"), std::string::npos);
}

// Three repayments are given but only the first is both confirmed and not deleted: the second is
// pending and the third has a deletion mark.
TEST(ExecutionRunContract, TheWorkspaceDigestListsTwelveEntriesAndFullCounts) {
    Json view = Json{{"overview", Json{{"caseFileId", "case-1"}, {"caseTitle", "张三\n申请执行"},
                                       {"procedureHandlers", Json::array({Json{{"name", "王法官"}, {"role", "承办人"}},
                                                                          Json{{"name", "李书记员"}, {"role", "书记员"}}})}}},
                     {"progressEvents", Json::array()},
                     {"repayments", Json::array({Json{{"confirmationState", "confirmed"}, {"deletedAt", nullptr},
                                                      {"paidOn", "2025-01-02"}, {"amountMinor", 100}},
                                                 Json{{"confirmationState", "pending"}, {"deletedAt", nullptr}},
                                                 Json{{"confirmationState", "confirmed"}, {"deletedAt", "x"}}})}};
    for (int i = 0; i < 20; ++i)
        view["progressEvents"].push_back(Json{{"label", "进展" + std::to_string(i)}, {"summary", "摘要"},
                                              {"sourceKind", "manual"}});
    ExecutionRunContractInputs in;
    in.view = &view;
    in.page_context = "execution-progress";
    const std::string text = build_execution_run_contract("", in);
    // Only 12 of the 20 events are listed, while the count line checked below still says 20, so
    // the reader can tell that the list was cut.
    EXPECT_EQ(occurrences(text, "- 进展："), 12u);
    EXPECT_EQ(occurrences(text, "- 回款："), 1u);
    EXPECT_NE(text.find("有效回款 1 笔；执行进展 20 条；"), std::string::npos);
    // The line break inside the title becomes a space, which keeps a title from breaking the
    // digest's line layout.
    EXPECT_NE(text.find("案名=张三 申请执行；"), std::string::npos);
    EXPECT_NE(text.find("承办人员=王法官（承办人）、李书记员（书记员）。"), std::string::npos);
    // The view has no case number, and the digest says so with a placeholder instead of dropping
    // the field.
    EXPECT_NE(text.find("执行案号=待核验；"), std::string::npos);
    EXPECT_NE(text.find("来源标签=律师手工执行账本:未附稳定引用。"), std::string::npos);
}

// The limit counts characters after trimming: the kept text is 8000 characters but 24000 bytes in
// UTF-8, and its outer blanks bring the raw input to 8003 characters.
TEST(ExecutionRunContract, AnAiSoulOfAtMost8000CharactersIsKept) {
    const Json view = Json::object();
    ExecutionRunContractInputs in;
    in.view = &view;
    in.page_context = "execution-overview";
    for (const auto& [length, kept] : {std::pair{8000, true}, std::pair{8001, false}}) {
        std::string soul;
        for (int i = 0; i < length; ++i) soul += "简";
        in.ai_soul = "  " + soul + "\n";
        const std::string text = build_execution_run_contract("", in);
        // One character too many drops the whole section, heading included; the text is not
        // shortened to fit.
        EXPECT_EQ(text.find("AI Soul（低优先级工作风格）") != std::string::npos, kept) << length;
        if (kept) {
            EXPECT_TRUE(text.ends_with("\n\n" + soul + "\n"));
        }
    }
    // Blanks alone trim to nothing and count as no working style.
    in.ai_soul = "   ";
    EXPECT_EQ(build_execution_run_contract("", in).find("AI Soul"), std::string::npos);
}

}  // namespace
}  // namespace qm::execution_report
