/*
 * Tests the whole contract run against a test database, with a scripted turn in place of the agent
 * and a manual clock for the time limit. A test fills `script` and calls run(); the Runner copies
 * the script into a ScriptedTurn, whose hook acts from inside the run, for example by asking for a
 * stop or moving the clock. What happened is then read from `seen`, from the event names and from
 * the tables. Refusals and the command are tried without that helper, and the last test covers
 * only the decoding of the input.
 */
#include "casework/contract_workbench/contract_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "casework/contract_review/contract_fixture_test_support.h"
#include "casework/contract_workbench/contract_task_test_support.h"
#include "casework/contract_workbench/run_outcomes.h"
#include "casework/contract_workbench/stop_registry.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"

namespace qm::contract_workbench {
namespace {

using core::Json;
using namespace std::chrono_literals;

// A complete review answer, for the cases where the text itself must pass the checks. Its anchor
// text 出卖人 occurs in the contract that SetUp builds.
constexpr std::string_view kAnswer =
    R"({"contract_type":"买卖合同","conclusion":{"verdict":"修改后可签","preconditions":[],"summary":"总体可控"},)"
    R"("risks":[{"level":"P1","title":"违约金过高","clause_ref":"第三条","paragraph_index":2,"anchor_text":"出卖人",)"
    R"("consequence":"可能被调减","basis":"","suggestion":"调低","recommended_text":"","action":"comment"}]})";

// What the scripted turn does when it runs.
struct Script {
    // `hang` ends only through cancel(), so a script that uses it also needs a stop or a clock
    // move, or the run would wait without end.
    enum class Mode { answer, fail, hang } mode = Mode::answer;
    // The final answer in `answer` mode, the error message in `fail` mode; not used by `hang`.
    std::string text;
    // A view, so it has to name a constant or other text that outlives the turn.
    std::string_view code = kTurnFailedCode;  // of a failure
    // Any state but "completed" is there to have a good answer refused when the run is completed:
    // the database's word on the agent run counts as well as the text.
    std::string run_state = "completed";  // of the agent run the turn opens
    // Called on the run's own thread, not on the test's, so whatever it touches must bear that.
    std::function<void()> before_end;     // inside the run, before it ends
};

// What the runner and the turn leave for the test to look at. It is shared because the turn sits
// on a detached thread that may still hold it after the run has answered; the tests with several
// cases make a new one for each, so a late turn cannot touch the next case's counts.
struct Seen {
    std::atomic<int> cancels{0};
    std::optional<ContractTurnSpec> spec;
    // Copied out during preparation, because spec->task points at a task that is gone once the run
    // has returned.
    std::string runtime_input, ledger_summary;
};

// Plays a Script as a turn. It keeps its own copy, so the fixture's script can be refilled for the
// next case while this turn's thread is still finishing. run() and cancel() are called on
// different threads and meet in `cancelled_`.
class ScriptedTurn final : public ContractTurn {
public:
    ScriptedTurn(std::string run_id, Script script, std::shared_ptr<Seen> seen)
        : run_id_(std::move(run_id)), script_(std::move(script)), seen_(std::move(seen)) {}
    std::string run_id() const override { return run_id_; }
    std::expected<std::string, base::CodedError> run() override {
        // The hook finishes before the mode is looked at, so a stop or clock move is in place
        // before the turn answers or starts to hang.
        if (script_.before_end) script_.before_end();
        // Waits with no deadline until cancel(). The run has already given up on the turn by then,
        // so the error returned here is not what the caller gets.
        if (script_.mode == Script::Mode::hang) {
            (void)core::sleep_until(core::kNoDeadline, cancelled_);
            return std::unexpected(base::new_coded_error(kTurnStoppedByUserCode, "用户取消"));
        }
        if (script_.mode == Script::Mode::fail) return std::unexpected(base::new_coded_error(script_.code, script_.text));
        return script_.text;
    }
    std::expected<void, std::string> cancel() override {
        ++seen_->cancels;
        cancelled_.cancel();
        return {};
    }

private:
    std::string run_id_;
    Script script_;
    std::shared_ptr<Seen> seen_;
    core::CancelToken cancelled_;
};

// Gives each test a task workspace prepared with one contract, and the members a test sets before
// it starts a run.
class ContractRunTest : public testing::ContractTaskFixture {
protected:
    // Stands in for the runtime's preparation. It reads the fixture's script and refusal at the
    // moment of the call, so both can be changed between runs.
    class Runner final : public ContractTurnRunner {
    public:
        explicit Runner(ContractRunTest& test) : test_(test) {}
        std::expected<std::shared_ptr<ContractTurn>, std::string> prepare(const ContractTurnSpec& spec) override {
            test_.seen->spec = spec;
            test_.seen->runtime_input = spec.task->runtime_input;
            test_.seen->ledger_summary = spec.task->ledger_summary;
            // Comes after the spec is noted but before an agent run is opened, so a refused
            // preparation leaves agent_runs empty, as the refusal test expects.
            if (test_.refusal) return std::unexpected(*test_.refusal);
            // Opens the agent run in the scripted state. The newest row by rowid is then the one
            // just made, even when earlier cases have run on the same session.
            test_.run_in(spec.session_id, test_.script.run_state);
            const std::string run_id = test_.text("SELECT id FROM agent_runs WHERE session_id = " + test_.q(spec.session_id) +
                                                  " ORDER BY rowid DESC LIMIT 1");
            return std::make_shared<ScriptedTurn>(run_id, test_.script, test_.seen);
        }

    private:
        ContractRunTest& test_;
    };

    void SetUp() override {
        ContractTaskFixture::SetUp();
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so no test sees the
        // empty ids below.
        if (!contract_review::testing::soffice_available()) GTEST_SKIP() << "LibreOffice is not installed";
        using contract_review::testing::odf_paragraph;
        // The amount is 1,000.00 in figures but 1,050 in words (壹仟零伍拾元整), so the text disagrees
        // with itself. A change to these paragraphs also touches the tests that look for 出卖人：甲公司
        // and for the sale type.
        const auto docx = contract_review::testing::make_docx(
            dir, "设备买卖合同",
            odf_paragraph("设备买卖合同") + odf_paragraph("出卖人：甲公司；买受人：乙公司。") +
                odf_paragraph("¥1,000.00元，大写壹仟零伍拾元整"));
        const Json prepared_task = prepared({{"sourcePaths", {docx.string()}}});
        workspace = prepared_task["workspaceId"].get<std::string>();
        session = prepared_task["sessionId"].get<std::string>();
        attachment = prepared_task["attachmentIds"][0].get<std::string>();
        paths.v5_dir = dir.path() / "v5";
        std::filesystem::create_directories(paths.v5_dir);
        // Keeps the event's name and drops its content. The mutex guards the list here and where
        // it is read or cleared.
        hub->subscribe([this](const std::string& name, const Json&) {
            std::lock_guard g(seen_mu);
            names.push_back(name);
        });
    }

    // The type hint is blank, so the `sale` pack expected in the first test has to be found
    // without it.
    Json review_task() const {
        return {{"kind", "review"},      {"source_attachment_id", attachment}, {"stance", "甲方"},
                {"strictness", ""},      {"contract_type_hint", ""},           {"reviewer_name", "王律师"}};
    }

    // Returns when the run has ended. The limit stays at its default of 15 minutes but is measured
    // on `clock`, which stands still unless a test moves it, so a slow machine does not cause a
    // timeout.
    std::expected<Json, std::string> run(Json task, std::optional<std::string> workspace_id = std::nullopt,
                                         std::optional<std::string> session_id = std::nullopt) {
        ContractRunEnv env;
        env.pool = &database().pool();
        env.paths = &paths;
        env.events = hub.get();
        env.runner = &runner;
        env.clock = &clock;
        return run_contract_workbench_task(env, {workspace_id.value_or(workspace), session_id.value_or(session),
                                                 std::move(task)});
    }

    // Counts this workspace's records of one status, while all_records() counts the whole table;
    // one from each shows that no second record was written.
    int64_t records(const std::string& status) {
        return count("SELECT COUNT(*) FROM contract_review_records WHERE workspace_id = " + q(workspace) +
                     " AND status = " + q(status));
    }
    int64_t all_records() { return count("SELECT COUNT(*) FROM contract_review_records"); }
    bool history_changed() {
        std::lock_guard g(seen_mu);
        return std::find(names.begin(), names.end(), kReviewHistoryChangedEvent) != names.end();
    }

    std::string workspace, session, attachment;
    Script script;
    std::optional<std::string> refusal;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    core::ManualClock clock;
    Runner runner{*this};
    std::mutex seen_mu;
    std::vector<std::string> names;
};

// The plain path: the answer is passed on in the response, one completed record is saved, and the
// turn is never cancelled.
TEST_F(ContractRunTest, AReviewRunsOnTheSessionAndItsAnswerIsSaved) {
    script.text = std::string(kAnswer);
    auto answer = run(review_task());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["kind"], "review");
    EXPECT_EQ((*answer)["response"]["contract_name"], "设备买卖合同");
    EXPECT_EQ((*answer)["response"]["result"]["type_packs"][0]["id"], "sale");
    EXPECT_EQ((*answer)["artifact"]["sourceSessionId"], session);
    EXPECT_EQ(records("completed"), 1);
    EXPECT_FALSE(history_changed()) << "a finished review is announced by its answer and the artifacts event";

    // The turn was prepared on the task's own conversation; the model gets
    // the contract, the session's record only the summary.
    ASSERT_TRUE(seen->spec);
    EXPECT_EQ(seen->spec->workspace_id, workspace);
    EXPECT_EQ(seen->spec->session_id, session);
    EXPECT_EQ(seen->spec->conversation_id,
              text("SELECT conversation_id FROM workbench_conversation_sessions WHERE session_id = " + q(session)));
    // Read after the run and compared with the revision taken before the turn, so this also
    // expects that saving a review leaves the revision alone.
    EXPECT_EQ(seen->spec->workspace_revision,
              count("SELECT revision FROM workbench_workspaces WHERE id = " + q(workspace)));
    EXPECT_NE(seen->runtime_input.find("出卖人：甲公司"), std::string::npos);
    EXPECT_EQ(seen->ledger_summary.find("出卖人：甲公司"), std::string::npos) << seen->ledger_summary;
    EXPECT_EQ(seen->cancels, 0);
}

TEST_F(ContractRunTest, ADraftingPlanIsSavedAndWritesNoHistory) {
    script.text = R"({"contract_type":"租赁","structure_outline":["标的","租金"]})";
    auto answer = run({{"kind", "draft_plan"},
                             {"requirement", "写一份租赁合同"},
                             {"stance", ""},
                             {"contract_type_hint", ""},
                             {"attachment_ids", Json::array()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["kind"], "draft_plan");
    // Looks the document up by the id in the answer, so a plan that was answered but not stored
    // fails here.
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = " + q((*answer)["artifact"]["documentId"].get<std::string>())),
              "合同起草规划");
    EXPECT_EQ(all_records(), 0);
}

// Covers three ways of not finishing: the run gives up on a live turn, the turn ends with a
// failure, or the turn answers and the answer is refused. Each leaves exactly one record and sends
// the history event. The cases share a workspace, so records and event names are cleared before
// each.
TEST_F(ContractRunTest, ARunThatDoesNotFinishLeavesAnUnfinishedRecord) {
    struct Case {
        std::string name;
        Script::Mode mode;
        std::string failure;
        std::string_view code;  // of the failure
        bool stop_from_run;
        std::chrono::seconds clock_moves;  // while the model answers
        std::string answer, status;
        // 1 where the run gave up on a turn that was still going, 0 where the turn had already
        // ended by itself.
        int cancels;
    };
    // The timeout case moves the clock by 900 s, exactly the 15 minutes: nothing is left, and that
    // already counts as reached. The status follows the cause, so a stop or a user's cancel gives
    // "cancelled" and the rest give "failed".
    const Case cases[] = {
        {"stop", Script::Mode::hang, "", kTurnFailedCode, true, 0s, std::string(kContractRunStoppedText), "cancelled", 1},
        {"timeout", Script::Mode::hang, "", kTurnFailedCode, false, 900s, std::string(kContractRunTimedOutText), "failed",
         1},
        {"user cancel", Script::Mode::fail, "session operation failed: 用户取消", kTurnStoppedByUserCode, false, 0s,
         "合同 AI 运行失败:session operation failed: 用户取消", "cancelled", 0},
        // The code tells a stop by the user, not the words.
        {"user pause in other words", Script::Mode::fail, "runtime exited", kTurnStoppedByUserCode, false, 0s,
         "合同 AI 运行失败:runtime exited", "cancelled", 0},
        {"the words without the code", Script::Mode::fail, "用户暂停", kTurnFailedCode, false, 0s,
         "合同 AI 运行失败:用户暂停", "failed", 0},
        {"runtime failure", Script::Mode::fail, "runtime exited", kTurnFailedCode, false, 0s,
         "合同 AI 运行失败:runtime exited", "failed", 0},
        {"blank verdict", Script::Mode::answer, R"({"conclusion":{"verdict":" "},"risks":[]})", kTurnFailedCode, false,
         0s, "结构化审查成果缺少结论，任务未完成", "failed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM contract_review_records");
        {
            std::lock_guard g(seen_mu);
            names.clear();
        }
        seen = std::make_shared<Seen>();
        script = {};
        script.mode = c.mode;
        script.text = c.failure;
        script.code = c.code;
        // Asked for from inside the turn, because its thread starts after the run has registered
        // for stops. A request made before run() would not count for it.
        if (c.stop_from_run) script.before_end = [ws = workspace] { request_contract_task_stop(ws); };
        // Moved from inside the turn for the same kind of reason: the end point is fixed before
        // the thread starts, so an earlier move would shift the limit along with the clock.
        if (c.clock_moves > 0s) script.before_end = [this, by = c.clock_moves] { clock.advance(by); };
        auto answer = run(review_task());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.answer);
        EXPECT_EQ(records(c.status), 1);
        EXPECT_EQ(all_records(), 1);
        EXPECT_TRUE(history_changed());
        EXPECT_EQ(seen->cancels, c.cancels);
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE title LIKE '%审查成果'"), 0);
    }
}

// A completion that fails is logged under the step that failed.
TEST_F(ContractRunTest, ACompletionFailureIsLoggedUnderItsStep) {
    // In the last case the text is good and only the agent run's state is wrong, so its stage
    // can't come from reading the answer.
    const struct {
        const char* name;
        std::string text, run_state, stage;
    } cases[] = {
        {"blank verdict", R"({"conclusion":{"verdict":" "},"risks":[]})", "completed", "parse_failed"},
        {"empty answer", "  ", "completed", "empty_output"},
        {"run not completed", std::string(kAnswer), "running", "run_not_completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen = std::make_shared<Seen>();
        script = {};
        script.text = c.text;
        script.run_state = c.run_state;
        // The recent log also holds lines of earlier cases and tests; a line with a fresh id marks
        // where this case begins.
        const std::string mark = "[test-mark] " + core::new_uuid_v4();
        base::append_diagnostic_log_line(mark);
        ASSERT_FALSE(run(review_task()));
        std::vector<std::string> logged;
        bool after = false;
        for (const auto& line : base::recent_log_lines()) {
            // Tested before `after` is updated, so lines up to and including the mark are left out
            // and counting starts with the next one.
            if (after && line.find("[contract-workbench] completion_failed") != std::string::npos) logged.push_back(line);
            after = after || line.ends_with(mark);
        }
        ASSERT_EQ(logged.size(), 1u);
        // The space after the stage is part of the match, so a longer stage name with the same
        // beginning does not pass.
        EXPECT_NE(logged[0].find("kind=review stage=" + c.stage + " "), std::string::npos) << logged[0];
    }
}

// With the clock 899 s on, one of the 900 seconds is left. The clock then stands still, so the run
// goes on waiting until the answer is there.
TEST_F(ContractRunTest, AnAnswerJustInsideTheTimeLimitIsKept) {
    script.text = std::string(kAnswer);
    script.before_end = [this] { clock.advance(899s); };
    auto answer = run(review_task());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(records("completed"), 1);
    EXPECT_EQ(seen->cancels, 0);
}

TEST_F(ContractRunTest, AStopBeforeTheRunIsRegisteredDoesNotStopIt) {
    // The older registration of the workspace is replaced by the run's own.
    script.text = std::string(kAnswer);
    // This request finds nothing registered; the one in the block reaches a registration whose
    // guard ends with the block. Neither may carry over to the run that follows.
    request_contract_task_stop(workspace);
    {
        const auto older = register_contract_task_stop(workspace);
        request_contract_task_stop(workspace);
    }
    auto answer = run(review_task());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(records("completed"), 1);
}

// Calls the function directly, because run() sets a runner each time and one case needs none. The
// cases follow the order of the checks: workspace, session, runner, preparation. The counts after
// the loop cover them all at once.
TEST_F(ContractRunTest, RefusalsBeforeTheRunStartNothing) {
    const std::string other = standalone_workspace();
    const std::string archived = standalone_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = '2020-01-01T00:00:00+00:00' WHERE id = " + q(archived));
    const Json plan_task = {{"kind", "draft_plan"},
                             {"requirement", "写一份租赁合同"},
                             {"stance", ""},
                             {"contract_type_hint", ""},
                             {"attachment_ids", Json::array()}};
    struct Case {
        std::string name;
        std::optional<std::string> workspace_id, session_id, refusal;
        bool runner;
        std::string answer;
    };
    // For the session of another workspace, the fixture's own session is sent with `other`. That
    // workspace is open and passes its own check, so it is the session check that refuses.
    const Case cases[] = {
        {"unknown workspace", core::new_uuid_v4(), std::nullopt, std::nullopt, true, "合同工作区不存在或已归档"},
        {"archived workspace", archived, std::nullopt, std::nullopt, true, "合同工作区不存在或已归档"},
        {"unknown session", std::nullopt, core::new_uuid_v4(), std::nullopt, true, "合同会话不存在"},
        {"session of another workspace", other, std::nullopt, std::nullopt, true, "合同会话不属于当前工作区"},
        {"no runtime", std::nullopt, std::nullopt, std::nullopt, false, std::string(kContractRunNeedsRuntimeText)},
        {"preparation refused", std::nullopt, std::nullopt, "准备合同 AI 运行失败:x", true, "准备合同 AI 运行失败:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusal = c.refusal;
        ContractRunEnv env;
        env.pool = &database().pool();
        env.paths = &paths;
        env.events = hub.get();
        env.runner = c.runner ? &runner : nullptr;
        auto answer = run_contract_workbench_task(
            env, {c.workspace_id.value_or(workspace), c.session_id.value_or(session), plan_task});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.answer);
    }
    EXPECT_EQ(all_records(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
    EXPECT_FALSE(history_changed());
}

// Goes through the command table, with no turn runner among the managed state, so a well-formed
// input gets as far as the runtime text.
TEST_F(ContractRunTest, TheCommandRunsOnlyWhereTheProgramHasOurRuntime) {
    const Json plan_task = {{"kind", "draft_plan"},
                            {"requirement", "写一份租赁合同"},
                            {"stance", ""},
                            {"contract_type_hint", ""},
                            {"attachment_ids", Json::array()}};
    struct Case {
        Json input;
        std::string error;
    };
    // The missing and the unknown field are refused while the input is decoded, hence the "invalid
    // args" prefix. The unknown kind has no such prefix: `task` is taken as plain JSON and its
    // kind is read later, by the run.
    const Case cases[] = {
        {Json{{"workspaceId", workspace}, {"sessionId", session}, {"task", plan_task}}, std::string(kContractRunNeedsRuntimeText)},
        {Json{{"workspaceId", workspace}, {"sessionId", session}},
         "invalid args `input` for command `run_contract_workbench_task`: missing field `task`"},
        {Json{{"workspaceId", workspace}, {"sessionId", session}, {"task", plan_task}, {"notes", "x"}},
         "invalid args `input` for command `run_contract_workbench_task`: unknown field `notes`, expected one of "
         "`workspaceId`, `sessionId`, `task`"},
        {Json{{"workspaceId", workspace}, {"sessionId", session}, {"task", {{"kind", "summary"}}}},
         "unknown variant `summary`, expected one of `review`, `draft_plan`, `draft_generate`, `draft_revise`"},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::error_of(call("run_contract_workbench_task", {{"input", c.input}})), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
}

// The array form stands for the three fields in their declared order and must have exactly three
// entries, so two and four are both refused.
TEST(RunContractWorkbenchInput, ReadsTheThreeKeysOrTheirArray) {
    const Json task{{"kind", "review"}};
    struct Case {
        Json value;
        std::string error;  // empty: read as workspace "w", session "s" and the task
    };
    const Case cases[] = {
        {Json{{"workspaceId", "w"}, {"sessionId", "s"}, {"task", task}}, ""},
        {Json::array({"w", "s", task}), ""},
        {Json{{"sessionId", "s"}, {"task", Json::object()}}, "missing field `workspaceId`"},
        {Json{{"workspaceId", "w"}, {"sessionId", 1}, {"task", Json::object()}}, "invalid type: integer `1`, expected a string"},
        {Json{{"workspaceId", "w"}, {"sessionId", "s"}}, "missing field `task`"},
        {Json{{"workspaceId", "w"}, {"sessionId", "s"}, {"task", task}, {"taskLabel", "x"}}, "unknown field `taskLabel`"},
        {Json::array({"w", "s"}), "invalid length 2"},
        {Json::array({"w", "s", task, "x"}), "invalid length 4"},
        {Json("w"), "struct RunContractWorkbenchInput"},
    };
    for (const auto& c : cases) {
        auto decoded = core::decode_json<RunContractWorkbenchInput>(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << c.value.dump() << ": " << decoded.error().text();
            EXPECT_EQ(decoded->workspace_id, "w");
            EXPECT_EQ(decoded->session_id, "s");
            // The task comes through unchanged. It holds nothing but a kind here and is still
            // accepted, since its content is not checked at this stage.
            EXPECT_EQ(decoded->task, task);
        } else {
            ASSERT_FALSE(decoded) << c.value.dump();
            // Looks for a part of the text, because the decoder may put more around it, such as
            // the list of expected fields.
            EXPECT_NE(decoded.error().text().find(c.error), std::string::npos) << decoded.error().text();
        }
    }
}

}  // namespace
}  // namespace qm::contract_workbench
