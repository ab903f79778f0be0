// A contract review run whole on our runtime process against the fake model:
// the task's session keeps only the summary and the fixed reply, the model
// gets the contract under the contract rules with the contract tools, and
// its answer comes back checked and saved.
#include "run_contract/contract_turns.h"

#include <gtest/gtest.h>

#include <future>

#include "contract_review/contract_fixture_test_support.h"
#include "contract_workbench/contract_task_test_support.h"
#include "contract_workbench/stop_registry.h"
#include "fakes/chat_completions_fake.h"
#include "live_session/bridge.h"
#include "live_session/hub.h"
#include "run_contract/deepseek_run_test_support.h"
#include "run_contract/runtime_host_test_support.h"

namespace qm::run_contract {
namespace {

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// Handed to both the run builder and the credential broker, so the two sides of the fixture hold
// the same key.
constexpr const char* kKey = "sk-contract-review-secret-0123456789";

// The scripted review. Its verdict is read back from the answer, its risk title must not turn up
// in the session's messages, and its anchor text occurs in the party line of the contract made in
// SetUp.
constexpr std::string_view kReview =
    R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
    R"("risks":[{"level":"P1","title":"违约金过高","clause_ref":"第三条","paragraph_index":1,"anchor_text":"出卖人",)"
    R"("consequence":"可能被调减","basis":"","suggestion":"调低","recommended_text":"","action":"comment"}]})";

// Fixes the provider arguments of the host so that SetUp can create it without any.
class TestHost final : public testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

// Prepares one contract task per test and a runner whose model calls go to the fake. The ids
// filled in SetUp are what review() sends and what the queries of the tests filter on.
class ContractTurnRun : public contract_workbench::testing::ContractTaskFixture {
protected:
    void SetUp() override {
        ContractTaskFixture::SetUp();
        // A skip in SetUp also keeps the test body from running, so no test meets the members
        // still unset at this point.
        if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
        using contract_review::testing::odf_paragraph;
        // The title paragraph also gives the name the saved document is expected under, and the
        // party line is the text that must reach the model but stay out of the session.
        const auto docx = contract_review::testing::make_docx(
            dir, "设备买卖合同", odf_paragraph("设备买卖合同") + odf_paragraph("出卖人：甲公司；买受人：乙公司。"));
        const Json prepared_task = prepared({{"sourcePaths", {docx.string()}}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        attachment = prepared_task["attachmentIds"][0].get<std::string>();
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);

        auto sink = live_session::discard_event_sink();
        auto hub = std::make_shared<live_session::WorkbenchRunHub>(live_session::make_live_session_bridge(database(), sink),
                                                                   sink);
        context = std::make_shared<AssemblyContext>(database(), paths, hub, std::make_shared<TestHost>());
        // The context's run builder, settings and broker are filled in before the runner is made
        // from it.
        context->build_run = testing::deepseek_runs_on(model.base_url(), kKey);
        context->settings_document = [] { return std::expected<settings::V5Settings, std::string>(testing::deepseek_settings()); };
        context->broker = testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        // A fatal failure here ends SetUp, and GoogleTest then leaves out the test body, so a
        // missing broker is reported once instead of failing later inside a run.
        ASSERT_TRUE(context->broker);
        runner = make_contract_turn_runner(context);
    }

    // Blocks until the task has ended. The environment holds plain pointers into the fixture, so
    // the call must return before the fixture is torn down.
    std::expected<Json, std::string> review() {
        contract_workbench::ContractRunEnv env;
        env.pool = &database().pool();
        env.paths = &paths;
        env.events = hub.get();
        env.runner = runner.get();
        const Json task = {{"kind", "review"}, {"source_attachment_id", attachment}, {"stance", "甲方"},
                           {"strictness", ""},  {"contract_type_hint", ""},           {"reviewer_name", "王律师"}};
        return contract_workbench::run_contract_workbench_task(env, {workspace, session, task});
    }

    // Joins the session's messages in revision order into one string such as
    // "user:...|assistant:...". The role prefix lets a single search check who said a text as well
    // as the text.
    std::string messages() {
        return text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT role, content FROM "
                    "agent_session_messages WHERE session_id = " + q(session) + " ORDER BY revision)");
    }

    db::testing::TempDir cred_home;
    FakeChatCompletions model;
    std::shared_ptr<AssemblyContext> context;
    std::shared_ptr<contract_workbench::ContractTurnRunner> runner;
    std::string workspace, session, attachment;
};

TEST_F(ContractTurnRun, TheReviewIsAnsweredFromTheModelWhileTheSessionKeepsNoContractText) {
    // The JSON comes inside a Markdown code fence and in three pieces, so the review passes only
    // if the pieces are joined and the fence is tolerated.
    model.script(FakeAnswer::say({"```json\n", std::string(kReview), "\n```"}));
    auto answer = review();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["kind"], "review");
    EXPECT_EQ((*answer)["response"]["result"]["conclusion"]["verdict"], "修改后可签");
    // The run is looked up by the id the artifact names, which ties the saved result to a
    // completed run.
    const std::string run_id = (*answer)["artifact"]["sourceRunId"].get<std::string>();
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run_id)), "completed");
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " +
                   q((*answer)["artifact"]["documentId"].get<std::string>())),
              "设备买卖合同审查成果");
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_review_records WHERE status = 'completed' AND workspace_id = " +
                    q(workspace)),
              1);

    // The session's record: the summary and the fixed reply, never the text.
    const std::string ledger = messages();
    EXPECT_NE(ledger.find("assistant:合同审查结构化成果已返回，正文不入账本。"), std::string::npos) << ledger;
    // The two absent texts cover both directions: the party line comes from the contract sent in,
    // the risk title from the model's answer.
    EXPECT_EQ(ledger.find("出卖人：甲公司"), std::string::npos) << ledger;
    EXPECT_EQ(ledger.find("违约金过高"), std::string::npos) << ledger;

    // The model: the contract under the contract rules, at 0.2, without
    // the tools a contract task may not call.
    const auto sent = model.requests();
    // Fatal, because front() on an empty list is undefined.
    ASSERT_FALSE(sent.empty());
    const Json& body = sent.front().body;
    // dump() leaves non-ASCII characters unescaped by default, so the Chinese texts can be
    // searched for directly.
    const std::string text_sent = body.dump();
    EXPECT_NE(text_sent.find("出卖人：甲公司"), std::string::npos);
    EXPECT_NE(text_sent.find("Host 合同任务宪法（最高优先级）"), std::string::npos);
    // Checked first because the const operator[] below must not be used with a missing key.
    ASSERT_TRUE(body.contains("temperature")) << text_sent;
    EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
    // A request without a tools field passes this loop with nothing to compare.
    for (const auto& tool : body.value("tools", Json::array())) {
        const std::string name = tool["function"].value("name", "");
        for (const char* excluded : {"law_db_search", "law_db_get_article", "law_semantic_search", "drafting_export_word"})
            EXPECT_NE(name, excluded);
    }
}

TEST_F(ContractTurnRun, AStopWhileTheModelAnswersEndsTheReviewAsCancelled) {
    // With a stall after the first of two pieces, the answer is still unfinished for 30 seconds,
    // which leaves room for the stop.
    auto stalling = FakeAnswer::say({"{\"contract_type\":", "\"不应到达\"}"});
    stalling.stall_after = 1;
    stalling.stall_for = std::chrono::milliseconds(30'000);
    model.script(stalling);
    // review() blocks, so it runs on a second thread while this one gives the stop. If an
    // assertion returns early, the future's destructor still waits for that thread, so the fixture
    // outlives its use there.
    auto running = std::async(std::launch::async, [&] { return review(); });
    // The stop is given once the model has been asked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline is one 60-second limit shared by the three waiting loops, not 60 seconds for
    // each.
    while (model.requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(model.requests().empty());
    // Asked again until the registry accepts the stop. Running out of time is not asserted here;
    // the result of the review then decides the test.
    while (!contract_workbench::request_contract_task_stop(workspace) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "已停止审查，后台不再调用模型。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_review_records WHERE status = 'cancelled' AND workspace_id = " +
                    q(workspace)),
              1);
    // A cancelled review must leave no saved document behind, only its record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE title = '设备买卖合同审查成果'"), 0);
    // The run the review no longer waits for ends cancelled by itself.
    const std::string state_sql = "SELECT COALESCE(MAX(state), '') FROM agent_runs WHERE session_id = " + q(session);
    // Polled because the run's state may change after review() has returned. COALESCE yields an
    // empty string while the session has no run, so the query always has a text to compare.
    while (text(state_sql) != "cancelled" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text(state_sql), "cancelled");
}

}  // namespace
}  // namespace qm::run_contract
