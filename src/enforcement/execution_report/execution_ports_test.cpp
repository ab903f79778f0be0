/*
 * Drives the composed ports over a case in a real database, in two kinds of turn: a report run,
 * whose context tool answers from input frozen beforehand, and an ordinary progress turn, whose
 * tool reads the workspace as it stands. Each test fills a turn from the fixture's ids, lets the
 * port settle the tool set, calls tools from it and then looks for marker phrases in the contract
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/agent_store/builtin_agents.h"
#include "foundation/core/json_text.h"
#include "enforcement/execution_report/execution_ports.h"
#include "enforcement/execution_report/execution_report_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;
using wm_page = workbench_messages::CaseDetailPageContext;

// The ports as the program composes them, over a case whose ledgers are
// read by the given readers (none here: the view shows empty ledgers).
struct ExecutionPorts : ::testing::Test {
    // The case must be declared before the ports: members are initialised in declaration order,
    // and the ports are built from its database and paths.
    testing::ExecutionCase c;
    ExecutionWorkspacePorts ports = execution_page_ports(*c.db, c.paths, {});

    // Joins the names in set order, so a comparison checks the order of the tools as well as their
    // presence.
    std::string names(const host_tools::ToolSet& set) {
        std::string out;
        for (const auto& t : set) out += (out.empty() ? "" : ",") + t->name();
        return out;
    }
};

TEST_F(ExecutionPorts, AReportRunGetsItsSixToolsItsFrozenInputAndItsContract) {
    auto frozen = ports.load_context(c.space, c.workspace, c.case_id);
    ASSERT_TRUE(frozen) << frozen.error();
    // The fixture adds neither a case overview nor an execution basis, so both gaps are reported,
    // in this order.
    EXPECT_EQ(core::to_json_text((*frozen)["gaps"]), R"(["尚缺可引用的案件总览","尚缺执行依据"])");

    const auto run = c.run("a");
    ExecutionTabToolsTurn turn;
    turn.database = c.db;
    turn.data_space_id = c.space;
    turn.workspace_id = c.workspace;
    turn.case_id = c.case_id;
    turn.page = wm_page::execution_report;
    turn.report_kind = workbench_messages::ExecutionReportGenerationKind::execution_report;
    // The turn gets its own copy of the context, taken before the stance row below exists.
    turn.report_input = *frozen;
    turn.run_id = run.run_id;
    turn.session_id = run.session_id;
    // The set starts with two tools that are absent from the expected names, so the check shows
    // that the port replaces what a turn brought along and does not just append to it.
    host_tools::ToolSet tools = run_contract::testing::named_tools({"list_artifacts", "ask_user"});
    ASSERT_TRUE(ports.tab_tools(tools, turn));
    EXPECT_EQ(names(tools), "get_execution_workspace_context,list_case_docs,read_case_doc,find_in_document,save_artifact,"
                            "submit_execution_board_projection");
    // The frozen input stays what it was when the run was prepared.
    auto* context_tool = host_tools::find_tool_by_name(tools, "get_execution_workspace_context");
    auto before = context_tool->call(Json{{"section", "report"}}, c.context());
    // Changes the case between the two calls. The stance is something the run contract does read
    // live, as the last check of this test shows, so equal answers mean the tool kept to its
    // frozen input.
    c.exec("case_lawyer_stance", "INSERT INTO case_lawyer_stance (data_space_id, case_file_id, our_side, source, revision, "
                                 "created_at, updated_at) VALUES (" + q(c.space) + ", " + q(c.case_id) +
                                     ", '申请执行人', 'import', 1, 'a', 'a')");
    auto after = context_tool->call(Json{{"section", "report"}}, c.context());
    ASSERT_TRUE(before && after) << (before ? "" : before.error().text());
    EXPECT_EQ(before->content, after->content);
    EXPECT_EQ(after->content, core::canonical_json_text(Json{{"reportInput", *frozen},
                                                             {"section", "report"},
                                                             {"sourceLabel", "Host frozen execution report input"}}));
    // A report saved with the tool lands with its receipt.
    auto* save = host_tools::find_tool_by_name(tools, "save_artifact");
    // The appendix says 尚缺 where the default one cites an overview and a material, since this case
    // has neither.
    auto saved = save->call(Json{{"title", "执行工作报告"}, {"content_md", testing::work_report(testing::kCover, "尚缺\n")}},
                            c.context());
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());

    // The contract is built after the insert and reads the case anew, so it states the confirmed
    // stance although the frozen input was taken before it.
    ExecutionRunContractTurn contract;
    contract.data_space_id = c.space;
    contract.case_id = c.case_id;
    contract.page = wm_page::execution_report;
    contract.report_kind = turn.report_kind;
    contract.scenario_rules = "\n【本轮任务契约】\n";
    auto text = ports.run_contract(contract);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("Host 执行报告运行合同"), std::string::npos);
    EXPECT_NE(text->find(agent_store::execution_report_methodology_prompt()), std::string::npos);
    EXPECT_NE(text->find("代理立场：已确认我方代理申请执行人。"), std::string::npos);
}

TEST_F(ExecutionPorts, AnOrdinaryTabTurnReadsTheLiveWorkspace) {
    const auto run = c.run("a");
    ExecutionTabToolsTurn turn;
    turn.database = c.db;
    turn.data_space_id = c.space;
    turn.workspace_id = c.workspace;
    turn.case_id = c.case_id;
    // With no report kind, correction input or refill set, the port freezes nothing, and an empty
    // set ends up with the context tool alone.
    turn.page = wm_page::execution_progress;
    turn.run_id = run.run_id;
    turn.session_id = run.session_id;
    host_tools::ToolSet tools;
    ASSERT_TRUE(ports.tab_tools(tools, turn));
    EXPECT_EQ(names(tools), "get_execution_workspace_context");
    auto live = tools[0]->call(Json{{"section", "progress"}}, c.context());
    ASSERT_TRUE(live) << live.error().text();
    // Empty ledgers show as empty arrays; their keys are not left out.
    EXPECT_EQ(live->content, R"({"progressEvents":[],"repayments":[],"section":"progress","sourceLabel":)"
                             R"("Host verified execution workspace projection","workRecords":[]})");
    ExecutionRunContractTurn contract;
    contract.data_space_id = c.space;
    contract.case_id = c.case_id;
    contract.page = wm_page::execution_progress;
    auto text = ports.run_contract(contract);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("当前标签：执行进展。"), std::string::npos);
    // case-1 is the fixture's default case id.
    EXPECT_NE(text->find("执行定位：case_file_id=case-1；"), std::string::npos);
}

}  // namespace
}  // namespace qm::execution_report
