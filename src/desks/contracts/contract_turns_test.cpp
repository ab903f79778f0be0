// A contract review run whole on our runtime process against the fake model:
// the task's session keeps only the summary and the fixed reply, the model
// gets the contract under the contract rules with the contract tools, and
// its answer comes back checked and saved.
#include "desks/contracts/contract_turns.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "agent/agent_store/runs.h"
#include "casework/contract_review/contract_fixture_test_support.h"
#include "casework/contract_review/history.h"
#include "casework/contract_workbench/task_workspaces.h"
#include "casework/contract_workbench/contract_task_test_support.h"
#include "casework/contract_workbench/stop_registry.h"
#include "fakes/chat_completions_fake.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/hub.h"
#include "assembly/run_contract/deepseek_run_test_support.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "desks/practice_tools/practice_tools_test_support.h"

namespace qm::contracts {
namespace {

// The turns' tool lists carry the practice areas' tools, as the program's do.
const bool practice_tools_installed = practice_tools::testing::install_practice_tools();

using namespace run_contract;

using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// The same key goes to the run builder and to the credential broker, so both sides of the fixture
// agree.
constexpr const char* kKey = "sk-contract-review-secret-0123456789";

// Set in the child that the kill test starts: the pipe it reports on.
constexpr const char* kKillReportEnv = "QM_CONTRACT_REVIEW_KILL_REPORT";

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    // Used to find the runtime that the killed program had started. Entries without a readable
    // stat line are skipped, which covers plain files in /proc and processes that end during the
    // scan.
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself hold spaces or brackets, so the
        // search runs from the end. In "12 (a (b) c) S 7" the text after the last bracket is "S
        // 7": state S, parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) out.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return out;
}
// A zombie counts as gone: it no longer runs, but its stat file stays until its new parent
// collects it. The test cannot wait for such a process itself, as it is a grandchild and not a
// child.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    // The state letter sits two places after the last bracket; the length is checked so that a
    // short line is not read past its end.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A complete review with one risk. Its anchor text occurs in the fixture's contract, and its title
// is what the first run test later looks for, in vain, in the session's messages.
constexpr std::string_view kReview =
    R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
    R"("risks":[{"level":"P1","title":"违约金过高","clause_ref":"第三条","paragraph_index":1,"anchor_text":"出卖人",)"
    R"("consequence":"可能被调减","basis":"","suggestion":"调低","recommended_text":"","action":"comment"}]})";

// Names the same provider as the settings, the broker and the run builder that the fixture
// installs.
class TestHost final : public run_contract::testing::RuntimeHost {
public:
    TestHost() : RuntimeHost({"deepseek", "DeepSeek", "deepseek-chat", false}) {}
};

TEST(ContractTurnMemory, AReviewIsAnalysisAndEveryDraftingTaskIsDrafting) {
    using Kind = contract_workbench::ContractTaskKind;
    // The comparison below is exact, so order and duplicates count; both lists stand in byte
    // order. The drafting list is longer than the words passed in, because three general document
    // terms are added on the way.
    const std::vector<std::string> review = {"分析", "合同", "合同审查", "案件对话"};
    const std::vector<std::string> drafting = {"全部诉讼文书", "合同", "合同起草", "所有文书", "文书", "案件对话", "起草"};
    struct Case {
        Kind kind;
        std::string verb;  // the mode the memory service loads by
        std::vector<std::string> terms;
    };
    // The kinds are listed by hand, so a new kind is checked only once it has a row here.
    const Case cases[] = {
        {Kind::review, "分析", review},
        {Kind::draft_plan, "起草", drafting},
        {Kind::draft_generate, "起草", drafting},
        {Kind::draft_revise, "起草", drafting},
    };
    for (const auto& c : cases) {
        const MemoryTurnTerms terms = contract_turn_memory_terms(c.kind);
        EXPECT_EQ(terms.scenario_word, "案件对话");
        EXPECT_EQ(terms.verb, c.verb);
        EXPECT_EQ(terms.query_terms, c.terms);
    }
}

// Runs the real task path, runner and hub against a scripted model. The setup prepares a workspace
// with one contract and wires a context whose settings, credentials and model address all belong
// to the test; review then runs the task to its end on the calling thread.
class ContractTurnRun : public contract_workbench::testing::ContractTaskFixture {
protected:
    void SetUp() override {
        ContractTaskFixture::SetUp();
        // The skip leaves the setup here and the test body does not run, so the members below may
        // stay unset.
        if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
        using contract_review::testing::odf_paragraph;
        // Title and text are fixed because the tests search for them: the title returns in the
        // name of the saved result, and the seller's line must reach the model but not the
        // session.
        const auto docx = contract_review::testing::make_docx(
            dir, "设备买卖合同", odf_paragraph("设备买卖合同") + odf_paragraph("出卖人：甲公司；买受人：乙公司。"));
        const Json prepared_task = prepared({{"sourcePaths", {docx.string()}}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        attachment = prepared_task["attachmentIds"][0].get<std::string>();
        // Lies inside the temporary folder; the kill test passes this path to its parent, which
        // later looks there for leftover copies.
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);

        auto sink = live_session::discard_event_sink();
        // This local hub hides the fixture's own one of the same name. It drives the runs and
        // lives on in the context, while review hands the fixture's hub to the task for its
        // events.
        auto hub = std::make_shared<live_session::WorkbenchRunHub>(live_session::make_live_session_bridge(database(), sink),
                                                                   sink);
        context = std::make_shared<AssemblyContext>(database(), paths, hub, std::make_shared<TestHost>());
        // Sends the run's model calls to the fake server instead of a real provider.
        context->build_run = run_contract::testing::deepseek_runs_on(model.base_url(), kKey);
        context->settings_document = [] { return std::expected<settings::V5Settings, std::string>(run_contract::testing::deepseek_settings()); };
        // Without a verified provider the turn would stop at its provider check, before any model
        // call.
        context->broker = run_contract::testing::verified_deepseek_broker(database(), space, cred_home, kKey);
        ASSERT_TRUE(context->broker);
        runner = make_contract_turn_runner(context);
    }

    // Blocks until the task is over, so the tests that stop or kill it start it on another thread.
    // The environment holds raw pointers into the fixture, which therefore has to outlive the
    // call.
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

    // Joins the messages as role:content with a bar between them. The inner query sorts by
    // revision so that they are read in the order of the conversation.
    std::string messages() {
        return text("SELECT group_concat(role || ':' || content, '|') FROM (SELECT role, content FROM "
                    "agent_session_messages WHERE session_id = " + q(session) + " ORDER BY revision)");
    }

    db::testing::TempDir cred_home;
    // Members are destroyed in reverse order, so the runner and the context let go before this
    // server and the credential folder disappear.
    FakeChatCompletions model;
    std::shared_ptr<AssemblyContext> context;
    std::shared_ptr<contract_workbench::ContractTurnRunner> runner;
    std::string workspace, session, attachment;
};

TEST_F(ContractTurnRun, TheReviewIsAnsweredFromTheModelWhileTheSessionKeepsNoContractText) {
    // The answer comes in three pieces and inside a code fence, so the test also covers joining
    // the pieces and removing the fence.
    model.script(FakeAnswer::say({"```json\n", std::string(kReview), "\n```"}));
    auto answer = review();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["kind"], "review");
    EXPECT_EQ((*answer)["response"]["result"]["conclusion"]["verdict"], "修改后可签");
    // The saved result names the run it came from, which leads to the run's row in the database.
    const std::string run_id = (*answer)["artifact"]["sourceRunId"].get<std::string>();
    // The table calls a successful end completed, whereas the turn tests for the state succeeded.
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run_id)), "completed");
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " +
                   q((*answer)["artifact"]["documentId"].get<std::string>())),
              "设备买卖合同审查成果");
    // Exactly one record, so a review entered twice would fail here too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_review_records WHERE status = 'completed' AND workspace_id = " +
                    q(workspace)),
              1);

    // The session's record: the summary and the fixed reply, never the text.
    const std::string ledger = messages();
    EXPECT_NE(ledger.find("assistant:合同审查结构化成果已返回，正文不入账本。"), std::string::npos) << ledger;
    EXPECT_EQ(ledger.find("出卖人：甲公司"), std::string::npos) << ledger;
    // The risk's title stands only in the model's answer, so this shows that the answer stays out
    // of the session, as the check before does for the contract.
    EXPECT_EQ(ledger.find("违约金过高"), std::string::npos) << ledger;

    // The model: the contract under the contract rules, at 0.2, without
    // the tools a contract task may not call.
    const auto sent = model.requests();
    ASSERT_FALSE(sent.empty());
    const Json& body = sent.front().body;
    const std::string text_sent = body.dump();
    EXPECT_NE(text_sent.find("出卖人：甲公司"), std::string::npos);
    EXPECT_NE(text_sent.find("Host 合同任务宪法（最高优先级）"), std::string::npos);
    ASSERT_TRUE(body.contains("temperature")) << text_sent;
    // The constant is a float, and 0.2 as a float differs from the double by about 3e-9, hence a
    // tolerance instead of equality.
    EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
    for (const auto& tool : body.value("tools", Json::array())) {
        const std::string name = tool["function"].value("name", "");
        for (const char* excluded : {"law_db_search", "law_db_get_article", "law_semantic_search", "drafting_export_word"})
            EXPECT_NE(name, excluded);
    }
}

TEST_F(ContractTurnRun, AStopWhileTheModelAnswersEndsTheReviewAsCancelled) {
    auto stalling = FakeAnswer::say({"{\"contract_type\":", "\"不应到达\"}"});
    // The first piece is sent and the second held back for 30 seconds, which leaves time to stop
    // the review in the middle of an answer.
    stalling.stall_after = 1;
    stalling.stall_for = std::chrono::milliseconds(30'000);
    model.script(stalling);
    // The review blocks, so it needs its own thread. Should an assertion fail before the result is
    // fetched, the future's destructor still waits for the review to end before the fixture is
    // taken down.
    auto running = std::async(std::launch::async, [&] { return review(); });
    // The stop is given once the model has been asked.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // All waits in this test share the one deadline of 60 seconds, so together they cannot take
    // longer than that.
    while (model.requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(model.requests().empty());
    // Repeated until the stop is accepted, since one attempt may find no task to stop.
    while (!contract_workbench::request_contract_task_stop(workspace) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "已停止审查，后台不再调用模型。");
    // A stopped review keeps its history row, marked cancelled, but saves no result document, as
    // the next check shows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_review_records WHERE status = 'cancelled' AND workspace_id = " +
                    q(workspace)),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE title = '设备买卖合同审查成果'"), 0);
    // The run the review no longer waits for ends cancelled by itself.
    const std::string state_sql = "SELECT COALESCE(MAX(state), '') FROM agent_runs WHERE session_id = " + q(session);
    // The review returns without waiting for its run, so the state is polled instead of read once.
    while (text(state_sql) != "cancelled" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(text(state_sql), "cancelled");
}

// The program is killed while the model is still answering. After the
// restart nothing of the review is half written: the run is settled by the
// start-up reconciliation, no history row or artifact exists, the next
// preparation retires the workspace and the copies' sweep has nothing left.
TEST_F(ContractTurnRun, AReviewKilledWhileTheModelHoldsTheAnswerLeavesNothingHalfWritten) {
    // The same test body plays both roles. With the variable set it is the child, which has gone
    // through its own setup and so works on its own folder and database; without it, it is the
    // parent that starts and kills the child.
    if (const char* report_fd = std::getenv(kKillReportEnv)) {
        // The child: the review runs until the model has been asked, then the
        // parent learns where the data lies and kills this process. What the
        // review starts does not keep the pipe.
        const int fd = std::atoi(report_fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        auto stalling = FakeAnswer::say({"{\"contract_type\":", "\"不应到达\"}"});
        stalling.stall_after = 1;
        // Long enough that the answer is still unfinished while the parent reads the report and
        // kills the process.
        stalling.stall_for = std::chrono::milliseconds(120'000);
        model.script(stalling);
        // Detached because this thread still has to report; the review is never joined, as the
        // process ends by being killed.
        std::thread([this] { (void)review(); }).detach();
        while (model.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Five lines, each closed by a newline: database file, data folder, space, workspace,
        // session. The parent counts newlines and reads the lines by position, so both sides must
        // change together.
        const std::string report = text("SELECT file FROM pragma_database_list WHERE name = 'main'") + "\n" +
                                   paths.v5_dir.string() + "\n" + space + "\n" + workspace + "\n" + session + "\n";
        // A report written only in part ends the child with its own exit code, which the parent
        // then sees as something other than a kill.
        if (::write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) std::_Exit(4);
        ::close(fd);
        // Keeps the process and its review alive until the signal arrives.
        for (;;) ::pause();
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child executes the program again instead of going on after the fork, because a fork
    // copies only the calling thread and the servers' threads would be missing.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv(kKillReportEnv, std::to_string(fds[1]).c_str(), 1);
        // Limits the new process to this one test.
        const std::string filter = std::string("--gtest_filter=") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ::execl("/proc/self/exe", "contract-review-kill", filter.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. Leaving this way skips the exit handlers and
        // destructors copied from the parent.
        std::_Exit(7);
    }
    // After this the parent closes its writing end; otherwise a child that died early would not
    // show as the end of the pipe.
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    // Up to the fifth line, waiting two minutes at most for each piece.
    while (std::count(report.begin(), report.end(), '\n') < 5) {
        pollfd ready{fds[0], POLLIN, 0};
        // Anything but one ready descriptor, so a timeout or an error, ends the reading; the line
        // count below then reports the failure.
        if (::poll(&ready, 1, 120'000) != 1) break;
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        // A read may end in the middle of a line, so the pieces are gathered and newlines are
        // counted over the whole text.
        report.append(buffer, got);
    }
    ::close(fds[0]);
    // Taken before the kill: once their parent is dead these processes get another one and could
    // no longer be found by its id.
    const std::vector<pid_t> helpers = children_of(pid);  // our runtime among them
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Proves that the child died by the signal and did not leave earlier with an exit code such as
    // 4 or 7.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << "the child reported: " << report;
    const std::string &db_path = lines[0], &space_id = lines[2], &ws = lines[3], &sess = lines[4];
    const std::filesystem::path v5_dir = lines[1];

    // The runtime the killed program started does not outlive it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pid_t helper : helpers) {
        while (!gone(helper) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A helper still running is killed so that it does not outlive the test, which is marked
        // as failed but goes on.
        if (!gone(helper)) {
            ::kill(helper, SIGKILL);
            ADD_FAILURE() << "process " << helper << " outlived the killed program";
        }
    }

    auto restarted = db::testing::open_test_pool(db_path);
    ASSERT_TRUE(restarted) << restarted.error().text();
    // A query without a value reads as <null>, which keeps it apart from an empty text.
    const auto scalar = [&](const std::string& sql) { return db::testing::scalar_text_on(*restarted, sql).value_or("<null>"); };
    const std::string run_state = "SELECT group_concat(state) FROM agent_runs WHERE session_id = " + q(sess);
    // Runs the sweep in a committed transaction of its own. It is used twice, before and after the
    // reconciliation, and must give different results.
    const auto next_preparation_sweeps = [&] {
        auto txn = db::begin_immediate_transaction(restarted->pool());
        ASSERT_TRUE(txn) << txn.error().text();
        contract_workbench::sweep_contract_task_workspaces(txn->conn(), space_id, "");
        ASSERT_TRUE(txn->commit());
    };
    const std::string archived_sql = "SELECT COUNT(*) FROM workbench_workspaces WHERE archived_at IS NOT NULL AND id = " + q(ws);

    // Until the reconciliation the run looks alive, so its workspace stays.
    EXPECT_TRUE(scalar(run_state) == "running" || scalar(run_state) == "accepted") << scalar(run_state);
    next_preparation_sweeps();
    EXPECT_EQ(scalar(archived_sql), "0");

    auto reconciled = agent_store::reconcile_live_runs(*restarted);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    // The interrupted run is settled as failed, not cancelled, because nobody asked it to stop.
    EXPECT_EQ(scalar(run_state), "failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contract_review_records WHERE workspace_id = " + q(ws)), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(ws) +
                     " AND title = '设备买卖合同审查成果'"),
              "0");
    // Joining no rows gives a null, so <null> means that no message holds the held-back piece.
    EXPECT_EQ(scalar("SELECT group_concat(content, '|') FROM agent_session_messages WHERE session_id = " + q(sess) +
                     " AND content LIKE '%不应到达%'"),
              "<null>")
        << "nothing of the unfinished answer is kept";

    // The same sweep as before now archives the workspace, since its run is no longer alive.
    next_preparation_sweeps();
    EXPECT_EQ(scalar(archived_sql), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contract_task_workspaces WHERE disposed_at IS NULL AND workspace_id = " + q(ws)),
              "0");

    // Ten minutes on, the start-up sweep finds no copy of this review.
    core::ManualClock later{std::chrono::system_clock::now() + std::chrono::seconds(600)};
    ASSERT_TRUE(contract_review::sweep_contract_review_copies(restarted->pool(), v5_dir, later));
    std::error_code ec;
    const auto copies = v5_dir / std::string(contract_review::kManagedCopyFolder);
    // Either is fine: the folder was never made, or it exists and is empty.
    EXPECT_TRUE(!std::filesystem::exists(copies, ec) || std::filesystem::is_empty(copies, ec));
}

}  // namespace
}  // namespace qm::contracts
