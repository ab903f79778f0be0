#include <gtest/gtest.h>

#include "agent/agent_store/runs.h"
#include "case/analysis_jobs/job_claim_test_support.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {
namespace {

// Each call is recorded before the refusal is decided, so a refused pause or cancel still appears
// in calls. The detached flag alone answers has_no_live_run, and that query is not recorded.
class StandInRuns final : public TaskCenterRunPort {
public:
    std::expected<void, std::string> pause(std::string_view run_id) override {
        calls.push_back("pause " + std::string(run_id));
        if (refuse) return std::unexpected(std::string("runtime refused"));
        return {};
    }
    std::expected<void, std::string> cancel(std::string_view run_id) override {
        calls.push_back("cancel " + std::string(run_id));
        if (refuse) return std::unexpected(std::string("runtime refused"));
        return {};
    }
    bool has_no_live_run(std::string_view) override { return detached; }
    std::vector<std::string> calls;
    bool refuse = false, detached = false;
};

class TaskCenterTest : public analysis_jobs::test_support::JobClaimTest {
protected:
    // A failed listing marks the test as failed but still returns an empty vector, because
    // EXPECT_TRUE does not stop the test. The check on items below therefore has to stay.
    std::vector<Json> list() {
        auto items = list_task_center_items(database().pool(), space);
        EXPECT_TRUE(items) << (items ? "" : items.error());
        std::vector<Json> out;
        if (items)
            for (const auto& i : *items) out.push_back(task_center_item_to_json(i));
        return out;
    }
    // Searches the whole list instead of loading by id, so a null result means the task is not
    // listed. The nullptr turns into a JSON null, which callers test with is_null().
    Json card(const std::string& task_id) {
        for (const auto& j : list())
            if (j["id"] == task_id) return j;
        return nullptr;
    }
    // Gives "error: ..." when the call itself fails, the bare reason when the action is rejected,
    // and "accepted" for any other status. Each call carries a fresh uuid, so repeating an action
    // does not repeat its request id.
    std::string act(const std::string& task_id, const std::string& action, int64_t revision) {
        auto out = perform_task_center_action(database().pool(), space, {task_id, action, revision, core::new_uuid_v4()},
                                              &runs, [&] { ++wakes; }, clock);
        if (!out) return "error: " + out.error();
        Json j = task_center_outcome_to_json(*out);
        if (j["status"] == "rejected") return j["reason"].get<std::string>();
        return "accepted";
    }

    // A task with no job, and optionally a run whose envelope names it.
    std::string new_task(const std::string& state, const std::string& created = "2026-01-02T00:00:00+00:00") {
        const std::string id = "task-" + core::new_uuid_v4();
        // The revision is fixed at 4, which is why tests pass 4 to act() for these tasks. The
        // values are joined straight into the SQL, so state and created must not contain a single
        // quote.
        exec("INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, updated_at) VALUES ('" +
             id + "', '" + space + "', '后台任务', '" + state + "', 4, '" + created + "', '" + created + "')");
        return id;
    }
    // Writes a session, then a run that points to it, and returns the run id. Run state and
    // session state are separate arguments because some tests need them to disagree.
    std::string new_run(const std::string& task_id, const std::string& state, const std::string& invocation_kind,
                        const std::string& session_state = "active") {
        const std::string run = core::new_uuid_v4(), session = core::new_uuid_v4();
        const std::string t = "'2026-01-03T00:00:00+00:00'";
        exec("INSERT INTO agent_sessions (id, data_space_id, state, created_at, updated_at) VALUES ('" + session +
             "', '" + space + "', '" + session_state + "', " + t + ", " + t + ")");
        namespace cd = case_domain;
        agent_store::AgentRunEnvelope e;
        e.run_id = run;
        e.principal_id = principal;
        e.scope.value = cd::WorkspaceScope{cd::StandaloneWorkspaceScope{space, "ws"}};
        e.assistant.value = cd::StandaloneAssistant{space, "ws"};
        // The task id travels only inside the envelope: neither INSERT has a task column, so a
        // card can find its run only through this JSON. Any kind other than "delegated_task"
        // becomes a module background run.
        if (invocation_kind == "delegated_task") {
            e.invocation.value = cd::DelegatedTaskInvocation{task_id, "parent-gone", "deriv", std::nullopt};
        } else {
            e.invocation.value = cd::ModuleBackgroundInvocation{task_id};
        }
        e.session_id = session;
        e.runtime.value = cd::NativeRuntime{"deepseek", "deepseek-chat"};
        e.skill_set_snapshot_id = snapshot;
        e.context_provider_id = "workbench";
        e.capability_snapshot_id = capability;
        e.permission_profile_id = "default";
        std::string envelope = agent_store::run_envelope_to_json(e);
        std::string quoted;
        // Doubles single quotes so the envelope can sit inside an SQL string literal: it's becomes
        // it''s.
        for (char ch : envelope) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        unguarded("agent_runs",
                  "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
                  "envelope_json, state, created_at, updated_at) VALUES ('" + run + "', '" + space + "', '" + principal +
                      "', '" + session + "', '" + capability + "', '" + quoted + "', '" + state + "', " + t + ", " + t + ")");
        return run;
    }
    // Rows other subsystems would write through their own guarded paths.
    void unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql);
    }

    StandInRuns runs;
    int wakes = 0;
};

TEST_F(TaskCenterTest, JobCardsFollowTheirJob) {
    const std::string job = new_job();
    Json c = card(task);
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(c["status"], "queued");
    EXPECT_EQ(c["summary"], "案件材料分析");
    EXPECT_EQ(c["scope"], Json({{"kind", "case"}, {"label", "测试案件"}}));
    EXPECT_EQ(c["source"]["label"], "测试案件 · 任务");
    EXPECT_EQ(c["source"]["location"], Json({{"kind", "case-detail"}, {"caseId", case_id}, {"tab", "tasks"}}));
    EXPECT_EQ(c["runId"], nullptr);
    EXPECT_EQ(c["lastEventSequence"], nullptr);
    EXPECT_EQ(c["actionRevision"], fetch(job).revision);
    // The fence state is read from the row instead of assumed, so the expected action follows it:
    // cancel while it is "open", dismiss otherwise.
    const std::string fence_state = scalar("SELECT publication_fence_state FROM analysis_jobs WHERE id = '" + job + "'");
    EXPECT_EQ(c["availableActions"], fence_state == "open" ? Json({"cancel"}) : Json({"dismiss"}));

    ASSERT_TRUE(transition(fetch(job), analysis_jobs::AnalysisJobState::running, "worker-1"));
    // Two failures four days apart; the card must show the message of the later one, from
    // 2026-01-05.
    exec("INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, reason_code, message, "
         "created_at) VALUES ('f1-" + job + "', '" + space + "', '" + job + "', 0, 'x', '旧的失败', "
         "'2026-01-01T00:00:00+00:00'), ('f2-" + job + "', '" + space + "', '" + job + "', 0, 'x', '新的失败', "
         "'2026-01-05T00:00:00+00:00')");
    c = card(task);
    EXPECT_EQ(c["status"], "running");
    EXPECT_EQ(c["availableActions"], Json({"pause", "cancel"}));
    EXPECT_EQ(c["error"], "新的失败");
    EXPECT_EQ(c["actionRevision"], fetch(job).revision);

    // A stale revision is refused before anything is sent; dismissing a card
    // that still offers controls is refused.
    EXPECT_EQ(act(task, "pause", fetch(job).revision + 7), "任务 actionRevision 已变化,请刷新后重试");
    EXPECT_EQ(act(task, "dismiss", fetch(job).revision), "该任务仍有可操作的分析作业,请先暂停或取消后再清除");
    EXPECT_EQ(act(task, "retry", fetch(job).revision), "失败任务必须在材料页按当前 reasonCode 与精确 unit refs 重试");
    // Covers all three refusals above: stale pause, dismiss and retry each ended before reaching
    // the port.
    EXPECT_TRUE(runs.calls.empty());

    // A job of an archived case drops out of the list.
    unguarded("case_files", "UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    EXPECT_TRUE(card(task).is_null());
}

TEST_F(TaskCenterTest, CardsWithoutJobOrRun) {
    const std::string lone = new_task("failed");
    Json c = card(lone);
    ASSERT_FALSE(c.is_null());
    EXPECT_EQ(c["status"], "failed");
    EXPECT_EQ(c["summary"], nullptr);
    EXPECT_EQ(c["runId"], nullptr);
    EXPECT_EQ(c["scope"], Json({{"kind", "system"}, {"label", "系统任务"}}));
    EXPECT_EQ(c["source"], Json({{"label", "任务中心"}, {"location", {{"kind", "task-center"}, {"taskId", lone}}}}));
    EXPECT_EQ(c["availableActions"], Json({"dismiss"}));
    EXPECT_EQ(c["actionRevision"], 4);

    struct Case {
        std::string action, reason;
    };
    // Every row passes the current revision 4, so the reason comes from the action's own rule and
    // not from a revision mismatch.
    for (const auto& k : std::vector<Case>{
             {"pause", "任务没有活动 AgentRun,无法暂停"},
             {"resume", "AgentRun 恢复必须由 Workbench Host 重建完整 ResumeInput,请从工作台继续"},
             {"cancel", "该任务没有对应分析作业或活动 AgentRun,当前没有可用的取消治理入口"},
             {"retry", "失败任务必须在材料页按当前 reasonCode 与精确 unit refs 重试"}}) {
        EXPECT_EQ(act(lone, k.action, 4), k.reason) << k.action;
    }
    // An unknown task is a rejection with a reason, not a failed call, or act() would have put
    // "error: " in front.
    EXPECT_EQ(act("task-none", "dismiss", 4), "任务不存在或不属于当前 DataSpace");

    EXPECT_EQ(act(lone, "dismiss", 4), "accepted");
    const std::string first = scalar("SELECT dismissed_at FROM task_center_dismissals WHERE task_id = '" + lone + "'");
    // Moving the clock makes a rewritten dismissal visible: the second dismiss is accepted too,
    // but must keep the first timestamp.
    clock.advance(std::chrono::hours(1));
    EXPECT_EQ(act(lone, "dismiss", 4), "accepted");
    EXPECT_EQ(scalar("SELECT dismissed_at FROM task_center_dismissals WHERE task_id = '" + lone + "'"), first);
    EXPECT_TRUE(card(lone).is_null());
    auto loaded = load_task_center_item(database().pool(), space, lone);
    ASSERT_TRUE(loaded && *loaded);  // a dismissed task still loads by id
    EXPECT_EQ(wakes, 0);
}

TEST_F(TaskCenterTest, RunCardsAndTheirControls) {
    const std::string t1 = new_task("running"), t2 = new_task("running"), t3 = new_task("running");
    const std::string r1 = new_run(t1, "running", "module_background");
    const std::string r2 = new_run(t2, "running", "delegated_task");
    // The run is completed while its session is paused, and the card below must read paused, so
    // the run state alone does not decide the status.
    new_run(t3, "completed", "module_background", "paused");

    Json c1 = card(t1);
    EXPECT_EQ(c1["runId"], r1);
    EXPECT_EQ(c1["status"], "running");
    // A card with a run but no events reports 0, whereas the job card without a run reports null.
    EXPECT_EQ(c1["lastEventSequence"], 0);
    EXPECT_EQ(c1["availableActions"], Json({"pause", "cancel"}));
    EXPECT_EQ(card(t2)["availableActions"], Json({"cancel"}));
    Json c3 = card(t3);
    EXPECT_EQ(c3["status"], "paused");
    EXPECT_EQ(c3["availableActions"], Json({"cancel"}));
    // Without a workspace there is no workbench control to resume it through.
    EXPECT_FALSE(c3.contains("workbenchResume"));

    EXPECT_EQ(act(t1, "pause", 4), "accepted");
    EXPECT_EQ(act(t2, "pause", 4), "delegated child 由 parent Pi sidecar 承载,没有独立暂停控制入口");
    EXPECT_EQ(act(t1, "resume", 4), "AgentRun 恢复必须由 Workbench Host 重建完整 ResumeInput,请从工作台继续");
    // Only the first pause reached the port; pausing the delegated run and resuming were both
    // refused before it.
    EXPECT_EQ(runs.calls, std::vector<std::string>{"pause " + r1});

    runs.refuse = true;
    EXPECT_EQ(act(t1, "pause", 4), "Agent Runtime 暂停未被治理入口接受:runtime refused");
    EXPECT_EQ(act(t1, "cancel", 4), "Agent Runtime 取消未被治理入口接受:runtime refused");
    // A detached ordinary run is never closed by the task center.
    runs.detached = true;
    EXPECT_EQ(act(t1, "cancel", 4), "Agent Runtime 取消未被治理入口接受:runtime refused");
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + r1 + "'"), "running");
}

// A run left paused after its session went on must not break the list.
TEST_F(TaskCenterTest, APausedRunOfAnActiveSessionIsListedPaused) {
    // This local task hides the fixture member of the same name. The second task shows that the
    // paused run does not disturb the other cards.
    const std::string task = new_task("running"), other = new_task("running");
    new_run(task, "paused", "module_background", "active");
    new_run(other, "running", "module_background");
    Json c = card(task);
    EXPECT_EQ(c["status"], "paused");
    // Unlike the completed run of a paused session above, a paused run in an active session offers
    // only dismiss.
    EXPECT_EQ(c["availableActions"], Json({"dismiss"}));
    EXPECT_EQ(card(other)["status"], "running");
}

TEST_F(TaskCenterTest, LeftOverDelegatedRunClosure) {
    const std::string t = new_task("running");
    const std::string r = new_run(t, "cancelled", "delegated_task");
    runs.refuse = true;
    runs.detached = false;
    // The parent (and the child) still live: refused with the parent's note.
    exec("UPDATE agent_tasks SET state = 'running' WHERE id = '" + t + "'");
    EXPECT_EQ(card(t)["availableActions"], Json({"dismiss"}));  // a cancelled child offers no cancel
    // Two dereferences, one for the call's result and one for the optional item, so the task must
    // exist here. The item is loaded once and reused; the changed envelope further down still
    // takes effect, so the closure reads the run row itself.
    TaskCenterItem item = **load_task_center_item(database().pool(), space, t);
    StandInRuns live_parent;
    auto out = close_leftover_delegated_run(database().pool(), space, item, {t, "cancel", 4, "q"}, "gone", live_parent);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<TaskCenterRejected>(*out).reason, "Agent Runtime 取消未被治理入口接受:gone; delegated parent 仍在运行");
    // Parent gone and the child already cancelled: accepted without a write.
    live_parent.detached = true;
    out = close_leftover_delegated_run(database().pool(), space, item, {t, "cancel", 4, "q"}, "gone", live_parent);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::holds_alternative<TaskCenterAccepted>(*out));
    EXPECT_EQ(scalar("SELECT state FROM agent_runs WHERE id = '" + r + "'"), "cancelled");

    // An envelope that is no JSON is refused with the parse note.
    unguarded("agent_runs", "UPDATE agent_runs SET envelope_json = 'nope' WHERE id = '" + r + "'");
    // The parent still counts as detached here, so the refusal comes from the unreadable envelope
    // alone. Only the prefix is compared because the parser's own message follows it.
    out = close_leftover_delegated_run(database().pool(), space, item, {t, "cancel", 4, "q"}, "gone", live_parent);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::get<TaskCenterRejected>(*out).reason.starts_with("delegated parent 解析失败,拒绝运行期收口:"));
}

}  // namespace
}  // namespace qm::run_control
