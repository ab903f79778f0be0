// An execution report run as the program composes it: a turn on the report
// page of an enforcement case, our runtime process with the fake model as
// the agent, and the execution ports of the program. The model reads the
// frozen input, saves its report, and the run's outcome is "succeeded". A
// report whose cover could not be read owes its board; 补填 then runs one
// more turn on the same road, in which the model submits the board.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/agent_host/case_run_test_support.h"
#include "app/app/execution_workspace_wiring.h"
#include "app/app/run_desks.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_text.h"
#include "enforcement/execution_report/execution_report_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/dispatch.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "enforcement/execution_report/refill.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "runs/workbench_messages/quick_actions.h"
#include "runs/workbench_messages/run_outcome.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::app {
namespace {

namespace wm = workbench_messages;
using core::Json;
using execution_report::testing::q;
using qm::testing::FakeAnswer;
using qm::testing::FakeChatCompletions;

// The run builder and the verified broker in SetUp both receive this key, so the two sides of the
// run agree on it.
constexpr const char* kKey = "sk-execution-report-run-0123456789";

struct Host final : run_contract::testing::RuntimeHost {
    Host() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// Keeps the order of the request, because the tests compare the whole list and not just
// membership. A tool without a name becomes an empty string, which makes such a comparison fail
// instead of hiding the entry.
std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> names;
    if (body.contains("tools"))
        for (const auto& tool : body["tools"]) names.push_back(tool["function"].value("name", ""));
    return names;
}
// Returns the first system message only. Content that is not a plain string is dumped as JSON
// text, so a substring search works on either form. The body must have `messages`; without a
// system message the result is empty.
std::string system_text(const Json& body) {
    for (const auto& m : body["messages"])
        if (m.value("role", "") == "system") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return "";
}

// GoogleTest builds a new fixture object for each test, so the case, the scripted answers and the
// recorded requests start afresh. The tests count rows across whole tables and depend on that.
class ExecutionReportRun : public ::testing::Test {
protected:
    execution_report::testing::ExecutionCase c;
    // Declared before `context` on purpose: members are destroyed in reverse order, and the sink
    // made in SetUp holds a pointer to this hub.
    commands::EventHub events;
    FakeChatCompletions fake;
    qm::testing::TempDir cred_home;
    std::shared_ptr<run_contract::AssemblyContext> context;
    const std::string session = "session-turn";

    void SetUp() override {
        // The session has to exist before the row that attaches it to the conversation, and before
        // report_turn reads its revision, which starts at 1.
        c.exec("agent_sessions", "INSERT INTO agent_sessions (id, data_space_id, conversation_id, state, revision, "
                                 "created_at, updated_at) VALUES (" + q(session) + ", " + q(c.space) + ", " +
                                     q(c.conversation) + ", 'active', 1, 'a', 'a')");
        c.exec("workbench_conversation_sessions", "INSERT INTO workbench_conversation_sessions (conversation_id, "
                                                  "session_id, attach_order, attached_at) VALUES (" + q(c.conversation) +
                                                      ", " + q(session) + ", 1, 'a')");
        // One sink serves both the live session bridge and the run hub, so what either emits
        // arrives in the fixture's own EventHub.
        auto sink = live_session::event_hub_sink(&events);
        auto hub = std::make_shared<live_session::WorkbenchRunHub>(live_session::make_live_session_bridge(*c.db, sink), sink);
        context = std::make_shared<run_contract::AssemblyContext>(*c.db, c.paths, hub, std::make_shared<Host>());
        // Model requests go to the local fake's address, which is how each test can script the
        // answers and later inspect what was sent.
        context->build_run = run_contract::testing::deepseek_runs_on(fake.base_url(), kKey);
        context->settings_document = [] {
            return std::expected<settings::V5Settings, std::string>(run_contract::testing::deepseek_settings());
        };
        context->broker = run_contract::testing::verified_deepseek_broker(*c.db, c.space, cred_home, kKey);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null broker.
        ASSERT_TRUE(context->broker);
        // The desks exactly as the program registers them.
        register_run_desks(context->desks, *c.db, c.paths);
    }

    // The lawyer's click on 生成执行报告 as the admission hands it over.
    wm::WorkbenchTurnRequest report_turn() {
        wm::WorkbenchTurnRequest turn;
        turn.data_space_id = c.space;
        turn.principal_id = c.principal;
        // A new id for each call keeps the two turns of the baseline test apart as separate
        // requests.
        turn.request_id = core::new_uuid_v4();
        turn.workspace_id = c.workspace;
        turn.conversation_id = c.conversation;
        turn.session_id = session;
        turn.scope_kind = "case";
        turn.workspace_purpose = "user";
        // Both revisions are read from the database when the turn is built, not fixed as
        // constants. Build the turn right before handing it over, so that a second turn carries
        // whatever the first run left behind.
        turn.workspace_revision = c.count("SELECT revision FROM workbench_workspaces WHERE id = " + q(c.workspace));
        turn.session_revision = c.count("SELECT revision FROM agent_sessions WHERE id = " + q(session));
        turn.case_id = c.case_id;
        turn.content = "生成执行报告";
        turn.scenario = wm::kScenarioEnforcement;
        turn.page_context = wm::parse_page_context("execution-report");
        turn.execution_report_kind = wm::ExecutionReportGenerationKind::execution_report;
        return turn;
    }

    // Bounded only so that a broken run cannot hang the suite.
    std::string settled_state(const std::string& run_id) {
        // 1200 rounds of 50 ms allow about 60 seconds of waiting. "accepted", "running" and
        // "<null>" keep the loop going; another state, a failure included, is returned at once, so
        // a failed run is reported without using up the limit.
        for (int i = 0; i < 1200; ++i) {
            const std::string s = c.text("SELECT state FROM agent_runs WHERE id = " + q(run_id));
            if (s != "running" && s != "accepted" && s != "<null>") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // This word differs from the "completed" the tests expect, so a timeout shows up by name
        // in the failed comparison.
        return "unsettled";
    }
};

// Three scripted answers drive the run: read the context, save the report, say it is done. Each
// tool result travels in the next request, so requests[0] shows the tools on offer and requests[1]
// the answer to c1. The answers are scripted before the turn is handed over, because the run may
// ask for the first one straight away.
TEST_F(ExecutionReportRun, TheModelReadsTheFrozenInputSavesTheReportAndTheRunSucceeds) {
    const auto ports = execution_workspace_ports(*c.db, c.paths);
    // Checked first so that an unset port is reported here and not as a run that ends badly later.
    ASSERT_TRUE(ports.tab_tools && ports.load_context && ports.run_contract);
    fake.script(FakeAnswer::call("c1", "get_execution_workspace_context", R"({"section":"report"})"));
    const std::string report = execution_report::testing::work_report(execution_report::testing::kCover, "尚缺\n");
    // The report goes through Json and dump so that its line breaks and quotes are escaped inside
    // the tool arguments.
    fake.script(FakeAnswer::call("c2", "save_artifact",
                                 Json{{"title", "执行工作报告"}, {"content_md", report}}.dump()));
    fake.script(FakeAnswer::say({"执行工作报告已保存。"}));

    auto receipt = run_contract::assemble_workbench_run_contract(*context, report_turn());
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string run_id = receipt->run.run_id;
    // Waiting comes before any look at the requests or tables, since the run proceeds after the
    // receipt is returned. A fatal check stops the test from reading half-finished results.
    ASSERT_EQ(settled_state(run_id), "completed");

    const auto requests = fake.requests();
    // Fatal because the lines below index into the list. Three means one request for each scripted
    // answer, with no extra round.
    ASSERT_EQ(requests.size(), 3u);
    // An exact, ordered list: adding, removing or reordering a tool of the report turn has to be
    // matched here.
    EXPECT_EQ(tool_names(requests[0].body),
              (std::vector<std::string>{"get_execution_workspace_context", "list_case_docs", "read_case_doc",
                                        "find_in_document", "save_artifact", "submit_execution_board_projection"}));
    EXPECT_NE(system_text(requests[0].body).find("Host 执行报告运行合同"), std::string::npos);
    // The context answered the input frozen for this run.
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[1].body, "Host frozen execution report input"))
        << requests[1].body.dump();
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[1].body, "尚缺可引用的案件总览"));

    // One version of the report with its receipt, the cover on the board
    // and the tables as rows.
    const std::string document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
    // Filtering by source_run_id ties the version to this run and not merely to the title.
    EXPECT_EQ(c.count("SELECT count(*) FROM workbench_document_versions WHERE source_run_id = " + q(run_id)), 1);
    EXPECT_EQ(c.count("SELECT count(*) FROM workbench_audit_events WHERE action = 'execution_report_receipt'"), 1);
    auto detail = wm::decode_execution_report_receipt_detail(
        c.text("SELECT detail_json FROM workbench_audit_events WHERE action = 'execution_report_receipt'"));
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->document_id, document);
    EXPECT_EQ(detail->document_version, 1);
    EXPECT_TRUE(detail->board_projection_expected);
    // The script never calls submit_execution_board_projection in this test, so the case number on
    // the board can only have come from the saved report's cover.
    EXPECT_EQ(c.text("SELECT json_extract(payload_json, '$.enforcementCaseNumber') FROM execution_board_projections "
                     "WHERE document_id = " + q(document)),
              "（2025）京0105执123号");
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_report_section_rows WHERE document_id = " + q(document)), 2);

    // "completed" above is the state stored in agent_runs; the outcome is a separate judgement
    // computed for this case, workspace, session and run. A run can be checked for both, and the
    // test needs both.
    wm::ExecutionReportRunOutcomeInput input{c.case_id, c.workspace, session, run_id,
                                             wm::ExecutionReportGenerationKind::execution_report};
    auto outcome = wm::execution_report_run_outcome(*c.db, input);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->state, "succeeded") << core::to_json_text(wm::outcome_to_json(*outcome));
    ASSERT_TRUE(outcome->receipt);
    EXPECT_EQ(outcome->receipt->document_id, document);
}

// Runs two turns in one case: the first leaves the board owed, the second settles it. The same
// pending notice is read before and after, so the test shows the change and not just the end
// state.
TEST_F(ExecutionReportRun, AnOwedBoardIsRefilledByARealRunOnTheSameRoad) {
    // The model saves a report whose cover has no table: the board is owed.
    fake.script(FakeAnswer::call("c1", "get_execution_workspace_context", R"({"section":"report"})"));
    // The cover heading is there but holds a sentence where a table would be, so the report is
    // saved without the board's values.
    const std::string report = execution_report::testing::work_report("## 一、执行要素\n（封面待整理）\n", "尚缺\n");
    fake.script(FakeAnswer::call("c2", "save_artifact",
                                 Json{{"title", "执行工作报告"}, {"content_md", report}}.dump()));
    fake.script(FakeAnswer::say({"执行工作报告已保存。"}));
    auto receipt = run_contract::assemble_workbench_run_contract(*context, report_turn());
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(settled_state(receipt->run.run_id), "completed");
    auto owed = execution_ledgers::execution_board_pending_notice(*c.db, c.space, c.case_id);
    // Two layers are checked: first that the read itself worked, then that it holds a notice.
    ASSERT_TRUE(owed) << owed.error();
    ASSERT_TRUE(*owed) << "the cover should have left the board owed";

    // 补填: the refill turn gets only the context and the board tool, and
    // what the model submits is the board.
    fake.script(FakeAnswer::call("r1", "get_execution_workspace_context", R"({"section":"report"})"));
    // The board is submitted under Chinese labels, yet the query below finds the number at
    // enforcementCaseNumber, so this also covers the mapping of 执行案号 to that field.
    fake.script(FakeAnswer::call(
        "r2", "submit_execution_board_projection",
        Json{{"board", Json{{"执行案号", "（2025）京0105执123号"}, {"申请执行人", "张三"}}}}.dump()));
    fake.script(FakeAnswer::say({"已补填执行看板。"}));
    // The fake keeps the requests of the first run. With three recorded so far, the refill's are
    // requests[3] to requests[5].
    const std::size_t before = fake.requests().size();
    // No settled_state call follows, because the requests and the board are read as soon as this
    // returns; the test relies on the refill waiting for its own run.
    auto refilled = execution_report::refill_execution_board_projection(
        *c.db, execution_report::board_refill_run_port(context).run, c.case_id);
    ASSERT_TRUE(refilled) << refilled.error();

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 3);
    // save_artifact is absent from the refill's tools, which fits the last check that the document
    // still has one version.
    EXPECT_EQ(tool_names(requests[before].body),
              (std::vector<std::string>{"get_execution_workspace_context", "submit_execution_board_projection"}));
    // The third request of the refill carries the result of r2, so this is where the answer to the
    // submitted board can be seen.
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[before + 2].body, "accepted"))
        << requests[before + 2].body.dump();
    const std::string document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
    EXPECT_EQ(c.text("SELECT json_extract(payload_json, '$.enforcementCaseNumber') FROM execution_board_projections "
                     "WHERE document_id = " + q(document)),
              "（2025）京0105执123号");
    auto after = execution_ledgers::execution_board_pending_notice(*c.db, c.space, c.case_id);
    ASSERT_TRUE(after) << after.error();
    // The read succeeded but now holds no notice: the board is no longer owed.
    EXPECT_FALSE(*after);
    // The refill wrote no second report version.
    EXPECT_EQ(c.count("SELECT count(*) FROM workbench_document_versions WHERE document_id = " + q(document)), 1);
}

TEST_F(ExecutionReportRun, TheNextReportIsComparedWithTheLeadsOfTheLastOne) {
    const std::string report = execution_report::testing::work_report(
        execution_report::testing::kCover, "尚缺\n");
    // Scripts and finishes one whole report run. It waits for the run to settle, since the next
    // run can take the report as its baseline only once it is saved. EXPECT does not stop on
    // failure, hence the `if` before the receipt is dereferenced.
    const auto run_once = [&] {
        fake.script(FakeAnswer::call("c1", "get_execution_workspace_context", R"({"section":"report"})"));
        fake.script(FakeAnswer::call("c2", "save_artifact",
                                     Json{{"title", "执行工作报告"}, {"content_md", report}}.dump()));
        fake.script(FakeAnswer::say({"执行工作报告已保存。"}));
        auto receipt = run_contract::assemble_workbench_run_contract(*context, report_turn());
        EXPECT_TRUE(receipt) << receipt.error();
        if (receipt) EXPECT_EQ(settled_state(receipt->run.run_id), "completed");
    };
    run_once();
    // Read between the runs, while the title can match only the first report.
    const std::string document = c.text("SELECT id FROM workbench_documents WHERE title = '执行工作报告'");
    const std::size_t before = fake.requests().size();
    run_once();

    // The second run's frozen input names the first report as its baseline,
    // and its receipt records that baseline with the lead limit.
    const auto requests = fake.requests();
    // The highest index used below is before + 1, the request that carries the second run's
    // context, so two new requests are enough for safe indexing.
    ASSERT_GE(requests.size(), before + 2);
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[before + 1].body, "previousLeads"));
    EXPECT_TRUE(agent_host::testing::tool_results_carry(requests[before + 1].body, document))
        << requests[before + 1].body.dump();
    // Both runs leave a receipt, so the newest is taken. If the two share the same occurred_at,
    // the higher rowid, the later insert, decides.
    const std::string detail_json = c.text(
        "SELECT detail_json FROM workbench_audit_events WHERE action = 'execution_report_receipt' "
        "ORDER BY occurred_at DESC, rowid DESC LIMIT 1");
    auto detail = wm::decode_execution_report_receipt_detail(detail_json);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ(detail->baseline_document_id, document) << detail_json;
    // Version 1 is the one the first run saved; the baseline pins a version as well as a document.
    EXPECT_EQ(detail->baseline_document_version, 1);
    EXPECT_EQ(detail->baseline_lead_limit, 60u);
}

}  // namespace
}  // namespace qm::app
