/*
 * Checks how work left open by a stopped process is settled at startup, and how delegated child
 * runs are started, completed and closed. Each test writes runs, tasks and connector calls into
 * the database, mostly with raw SQL so that states can be combined freely, calls the store
 * function, then reads the rows back as text. The delegation fixture builds on the reconcile one
 * and adds helpers for a valid request, since children must be started through the store under a
 * running parent. Startup tests also match log lines, flushing the log before they read the
 * counts.
 */
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/base/log_test_support.h"

namespace qm::agent_store {
namespace {

namespace cd = case_domain;

class ReconcileTest : public test_support::StoreTest {
protected:
    // A connector call of the run in the given state.
    std::string invocation(const Made& m, const std::string& state) {
        // The id doubles as the tool call id, so several calls of one run differ in both columns
        // while sharing turn 't'.
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
             "created_at, updated_at) VALUES ('" + id + "', '" + m.run_id + "', '" + m.session_id + "', 't', '" + id +
             "', 'yuandian', '" + state + "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        return id;
    }
    std::string invocation_state(const std::string& id) {
        return scalar("SELECT state FROM connector_invocations WHERE id = '" + id + "'");
    }
    // An assistant answer recorded for the run (its projection rows are not
    // part of this test, so the foreign keys are off for the insert).
    void answered(const Made& m) {
        // The answer row below names run epoch 1, so the run's epoch is set up first. The event id
        // 'evt' is a literal that this helper writes no row for.
        add_epoch(m);
        exec_unguarded("agent_assistant_turns",
                       "INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
                       "created_at) VALUES ('" + m.run_id + "', '" + m.session_id + "', 1, 'evt', "
                       "'2026-01-01T00:00:00+00:00')");
    }
    // An independent-agent run, written as its runner writes it: born running.
    Made independent_run(const std::string& kind) {
        // This fixture run stays in the database as running beside the one returned, so each call
        // adds two open runs to what a reconcile pass counts. A test that expects a total must
        // include both.
        auto m = make_run("running");
        auto conn = database().acquire();
        // The stored envelope of such a run names its own invocation kind.
        std::string json = scalar("SELECT envelope_json FROM agent_runs WHERE id = '" + m.run_id + "'");
        // Only the invocation part is replaced. The rest of the envelope stays as the fixture
        // wrote it, so the run differs from an ordinary one in its kind and not in some other
        // missing field.
        Json j = Json::parse(json);
        j["invocation"] = Json{{"kind", kind}, {"job_id", "j"}};
        const std::string id = core::new_uuid_v4();
        // The new run shares session and snapshot with the fixture's run; only the run id is its
        // own.
        Made other{id, m.session_id, m.snapshot_id};
        EXPECT_TRUE(conn->get().execute(
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
            "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, ?7)",
            id, space, principal, m.session_id, m.snapshot_id, j.dump(), std::string("2026-01-01T00:00:00+00:00")));
        return other;
    }
    // The lines this test logged that contain `needle`.
    std::vector<std::string> log_lines_with(std::string_view needle) { return log_.lines_with(needle); }
    // GoogleTest builds a new fixture object for each test, so the mark is new as well and a count
    // of one log line covers that test alone.
    base::testing::LogMark log_;
};

// With no open run the pass still succeeds: the result holds 0 rather than an error, and no
// summary line is logged.
TEST_F(ReconcileTest, NothingOpenChangesNothing) {
    auto done = make_run("completed");
    auto r = reconcile_live_runs(database());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(run_state(done.run_id), "completed");
    EXPECT_TRUE(log_lines_with("[startup] 收殓").empty());
}

// One pass meets every kind of leftover at once: accepted, running with an answer, paused, an
// independent agent's run and a run whose envelope cannot be parsed. Each gets a connector call
// where the call's fate matters.
TEST_F(ReconcileTest, OpenRunsFailAndIndependentCallsBecomeUnknown) {
    auto accepted = make_run("accepted");
    auto running = make_run("running");
    answered(running);
    auto paused = make_run("paused");
    auto paused_call = invocation(paused, "authorized");
    auto interactive_call = invocation(running, "running");
    auto recheck = independent_run("web_recheck");
    auto half_done = invocation(recheck, "running");
    auto finished = invocation(recheck, "succeeded");
    auto conn = database().acquire();
    // A run whose envelope is not JSON must neither stop the pass nor stay open. It is inserted by
    // hand because the helpers parse and copy a valid envelope.
    const std::string broken = core::new_uuid_v4();
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
        "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'not json', 'accepted', ?6, ?6)",
        broken, space, principal, running.session_id, running.snapshot_id, std::string("2026-01-01T00:00:00+00:00")));
    // Wrapping the ids in a Made lets invocation() attach a call to the hand-written run.
    Made broken_run{broken, running.session_id, running.snapshot_id};
    auto broken_call = invocation(broken_run, "proposed");
    conn->release();

    auto r = reconcile_live_runs(database());
    ASSERT_TRUE(r) << r.error().text();
    // The five are accepted, running, the two rows left by independent_run and the one with the
    // broken envelope. The paused run is not counted.
    EXPECT_EQ(*r, 5u);  // the independent run's fixture run is failed too
    EXPECT_EQ(run_state(accepted.run_id), "failed");
    EXPECT_EQ(run_state(running.run_id), "failed");
    EXPECT_EQ(run_state(recheck.run_id), "failed");
    EXPECT_EQ(run_state(broken), "failed");
    EXPECT_EQ(run_state(paused.run_id), "paused");
    // Every closed run's half-done calls become unknown; the log counts the
    // independent agents' ones.
    EXPECT_EQ(invocation_state(interactive_call), "unknown");
    // A call that was under way may or may not have taken effect, so its outcome is recorded as
    // unknown and not as failed. The succeeded call of the same run keeps its known result.
    EXPECT_EQ(invocation_state(half_done), "unknown");
    EXPECT_EQ(invocation_state(finished), "succeeded");
    // This call was only proposed, and its run's envelope is unreadable, yet it is closed like the
    // others: marking calls does not depend on knowing the run's kind.
    EXPECT_EQ(invocation_state(broken_call), "unknown");
    // A paused run is not closed, nor are its calls.
    EXPECT_EQ(invocation_state(paused_call), "authorized");
    base::flush_diagnostic_log();
    // Of the five closed runs only `running` went through answered(), hence the 1 in brackets.
    EXPECT_EQ(log_lines_with("[startup] 收殓 5 条跨进程无法恢复的交互 run(其中 1 条答案已产出、仅未收口)").size(), 1u);
    // Three calls became unknown, but only half_done belongs to a run whose envelope names an
    // independent agent. The calls of `running` and of the broken run are left out of this figure.
    EXPECT_EQ(log_lines_with("[startup] 独立 Agent 元典半截调用 1 条归入 unknown(待对账)").size(), 1u);
}

TEST_F(ReconcileTest, AWorkbenchTurnsTaskFailsWithItsOpenRun) {
    // The field `after` is the task's state and revision joined by a colon. A change raises the
    // revision by exactly one, so running at 1 becomes "failed:2", while an untouched task keeps
    // its old number.
    struct Case {
        std::string run_state, kind, task_state;
        int revision;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"running", "interactive", "running", 1, "failed:2"},
        {"accepted", "interactive", "pending", 0, "failed:1"},
        // A paused turn waits for its resume; its task keeps running.
        {"paused", "interactive", "running", 1, "running:1"},
        // A settled task is never reopened or changed.
        {"running", "interactive", "completed", 2, "completed:2"},
        // Only the turns' own tasks: another kind naming a task is left alone.
        {"running", "module_background", "running", 1, "running:1"},
    };
    // The cases are all written first and reconciled in a single pass, so a task changed on behalf
    // of the wrong run would show up as well.
    auto conn = database().acquire();
    std::vector<std::string> tasks;
    for (const auto& c : cases) {
        // The fixture's run lends its session and snapshot to a run whose
        // envelope names the task.
        auto m = make_run("completed");
        Json j = Json::parse(scalar("SELECT envelope_json FROM agent_runs WHERE id = '" + m.run_id + "'"));
        const std::string task = core::new_uuid_v4(), run = core::new_uuid_v4();
        // Both kinds carry a task_id. The module_background case therefore proves that the kind
        // decides, and not the absence of a task to find.
        j["invocation"] = c.kind == "interactive" ? Json{{"kind", c.kind}, {"conversation_id", "c"}, {"task_id", task}}
                                                  : Json{{"kind", c.kind}, {"task_id", task}};
        // The insert has no task column: the envelope's JSON is the only link between this run and
        // its task.
        ASSERT_TRUE(conn->get().execute(
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, envelope_json, "
            "state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
            run, space, principal, m.session_id, m.snapshot_id, j.dump(), c.run_state,
            std::string("2026-01-01T00:00:00+00:00")));
        ASSERT_TRUE(conn->get().execute(
            "INSERT INTO agent_tasks (id, data_space_id, title, state, revision, created_at, updated_at) "
            "VALUES (?1, ?2, '工作台对话', ?3, ?4, ?5, ?5)",
            task, space, c.task_state, static_cast<std::int64_t>(c.revision), std::string("2026-01-01T00:00:00+00:00")));
        // Pushed in the order of the cases, so tasks[i] belongs to cases[i] in the check below.
        tasks.push_back(task);
    }
    conn->release();
    ASSERT_TRUE(reconcile_live_runs(database()));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(scalar("SELECT state || ':' || revision FROM agent_tasks WHERE id = '" + tasks[i] + "'"),
                  cases[i].after)
            << i;
}

// Closing runs and marking their calls must stand or fall together. If a run cannot be failed, its
// call must still read "authorized", or the database would show an unknown call under a run that
// is still running.
TEST_F(ReconcileTest, AFailedRunUpdateLeavesTheInvocationsAsTheyWere) {
    auto recheck = independent_run("kb_curate");
    auto call = invocation(recheck, "authorized");
    // The trigger fires on updates of the state column only, so it is created after the rows are
    // in place and then refuses the pass's first attempt to close a run.
    exec("CREATE TRIGGER reconcile_test_refuse BEFORE UPDATE OF state ON agent_runs BEGIN "
         "SELECT RAISE(ABORT, 'refused by test'); END");
    auto r = reconcile_live_runs(database());
    ASSERT_FALSE(r);
    // Start and end of the message are checked apart, which leaves open what the database layer
    // puts between its prefix and the trigger's text.
    EXPECT_TRUE(r.error().text().starts_with("runtime repository database error:")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("refused by test")) << r.error().text();
    EXPECT_EQ(invocation_state(call), "authorized");
    EXPECT_EQ(run_state(recheck.run_id), "running");
}

// --- delegated children ----------------------------------------------------------------------

class DelegationTest : public ReconcileTest {
protected:
    // The defaults form a request that is accepted under a running parent, so a test can spoil one
    // field and know what caused the refusal. The spaces around the task are deliberate: the title
    // check relies on them being trimmed. Both leading ids are the same on every call, and
    // repeated starts under one parent still succeed.
    DelegationStartRequest request(const std::string& parent, std::vector<std::string> caps = {"case.read"}) {
        return DelegationStartRequest{"req-1", "del-1", parent, "检索助手", "  查找类案  ", std::move(caps), 1, 1};
    }
    // A failed start is reported here, and an empty child is returned so that the test goes on
    // without an exception. ASSERT_TRUE cannot be used in a function that returns a value.
    DelegatedChildRun start(const std::string& parent) {
        auto r = start_delegated_child_run(database().pool(), request(parent));
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(DelegatedChildRun{});
    }
    // Joining the revision to the state shows in one comparison both where the task ended and how
    // often it was changed.
    std::string task_state(const std::string& task) {
        return scalar("SELECT state || ':' || revision FROM agent_tasks WHERE id = '" + task + "'");
    }
};

TEST_F(DelegationTest, StartCreatesARunningChildWithANarrowerSnapshot) {
    auto parent = make_run("running");
    auto child = start(parent.run_id);
    EXPECT_EQ(child.parent_run_id, parent.run_id);
    EXPECT_EQ(child.skill_set_snapshot_id, skills);
    EXPECT_EQ(run_state(child.run_id), "running");
    EXPECT_EQ(task_state(child.task_id), "running:1");
    // The title is made of the agent's name, a colon and the trimmed task.
    EXPECT_EQ(scalar("SELECT title FROM agent_tasks WHERE id = '" + child.task_id + "'"), "检索助手: 查找类案");
    // quote() turns SQL NULL into the text NULL, so a missing parent task can be compared as a
    // string.
    EXPECT_EQ(scalar("SELECT quote(parent_task_id) FROM agent_tasks WHERE id = '" + child.task_id + "'"), "NULL");
    EXPECT_EQ(scalar("SELECT capabilities_json FROM capability_snapshots WHERE id = '" + child.capability_snapshot_id + "'"),
              "[\"case.read\"]");
    // Sequence and type are joined for each event, so "1accepted" means exactly one event,
    // numbered 1, even though the run is already running.
    EXPECT_EQ(scalar("SELECT group_concat(sequence || event_type) FROM agent_run_events WHERE run_id = '" + child.run_id + "'"),
              "1accepted");
    EXPECT_EQ(scalar("SELECT json_extract(envelope_json, '$.invocation.parent_run_id') || ':' || "
                     "quote(json_extract(envelope_json, '$.credit_threshold_policy_snapshot_id')) FROM agent_runs "
                     "WHERE id = '" + child.run_id + "'"),
              parent.run_id + ":NULL");
}

TEST_F(DelegationTest, StartRefusals) {
    auto parent = make_run("running");
    auto paused = make_run("paused");
    struct Case {
        DelegationStartRequest req;
        std::string error;
    };
    // Each bad request is a valid one with a single field changed, so no other check can explain
    // its refusal.
    auto deep = request(parent.run_id);
    deep.depth = 2;
    auto long_task = request(parent.run_id);
    long_task.task = std::string(20001, 'a');
    auto blank_task = request(parent.run_id);
    // Three spaces are not an empty string, but they count as no task.
    blank_task.task = "   ";
    const std::string expands = "delegation capability/skill set expands parent";
    // A paused parent gets the same answer as one that does not exist. The capability cases share
    // one text too: an empty list and a repeated entry are refused like a foreign capability,
    // although "case.read" on its own is accepted.
    const std::vector<Case> cases = {
        {deep, "delegation request invalid:request id/task/depth/manifest 无效"},
        {long_task, "delegation request invalid:request id/task/depth/manifest 无效"},
        {blank_task, "delegation request invalid:request id/task/depth/manifest 无效"},
        {request(paused.run_id), "delegation parent not found"},
        {request("no-such-run"), "delegation parent not found"},
        {request(parent.run_id, {"case.read", "kb.search", "web.search"}), expands},
        {request(parent.run_id, {}), expands},
        {request(parent.run_id, {"case.read", "case.read"}), expands},
        {request(parent.run_id, {"other"}), expands},
        {request(parent.run_id, {"Kb.PerMission"}), expands},
    };
    for (const auto& c : cases) {
        auto r = start_delegated_child_run(database().pool(), c.req);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    // A child cannot delegate again.
    auto child = start(parent.run_id);
    // The child is itself running, so it is refused for being a child and not for its state. Its
    // own start also shows that the eight refused requests made under this parent did not use up
    // the parent's limit of eight.
    auto again = start_delegated_child_run(database().pool(), request(child.run_id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "delegation request invalid:child 不得继续委派，且 parent binding 必须一致");
}

TEST_F(DelegationTest, AParentHasAtMostEightChildren) {
    auto parent = make_run("running");
    for (int i = 0; i < 8; ++i) {
        auto c = start(parent.run_id);
        if (i == 0) {
            auto conn = database().acquire();
            // The first child is failed straight away but still takes one of the eight places. If
            // only open children counted, seven would be open after the loop and the ninth start
            // would succeed.
            ASSERT_TRUE(transition_agent_run(conn->get(), c.run_id, {"running"}, "failed"));
        }
    }
    auto ninth = start_delegated_child_run(database().pool(), request(parent.run_id));
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error().text(), "delegation request invalid:parent delegation manifest 已耗尽");
}

// Three wrong targets are tried before the real completion: a child under another parent, a run
// that was never delegated and an unknown id. The child can still be completed afterwards, so the
// refusals did not change it.
TEST_F(DelegationTest, CompletionClosesTaskAndRunOnce) {
    auto parent = make_run("running");
    auto other_parent = make_run("running");
    auto child = start(parent.run_id);
    auto foreign = complete_delegated_child_run(database().pool(), child.run_id, other_parent.run_id, true);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "delegation request invalid:delegation completion 不属于当前 parent run");
    auto not_delegated = complete_delegated_child_run(database().pool(), parent.run_id, parent.run_id, true);
    ASSERT_FALSE(not_delegated);
    EXPECT_EQ(not_delegated.error().text(), "delegation request invalid:completion target 不是 delegated run");
    auto unknown = complete_delegated_child_run(database().pool(), "no-such", parent.run_id, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "delegation parent not found");

    // The flag true ends both rows as completed, and the task moves from revision 1 to 2.
    ASSERT_TRUE(complete_delegated_child_run(database().pool(), child.run_id, parent.run_id, true));
    EXPECT_EQ(run_state(child.run_id), "completed");
    EXPECT_EQ(task_state(child.task_id), "completed:2");
    // The second call reports failure instead of success, and is refused because the run has
    // already left the running state.
    auto twice = complete_delegated_child_run(database().pool(), child.run_id, parent.run_id, false);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "delegation request invalid:delegated run 不在 running 状态");
}

TEST_F(DelegationTest, CompletionAfterACancelIsHarmless) {
    auto parent = make_run("running");
    auto child = start(parent.run_id);
    auto conn = database().acquire();
    // The parent has to stop first, because closing its children is refused while it is running.
    ASSERT_TRUE(transition_agent_run(conn->get(), parent.run_id, {"running"}, "cancelled"));
    conn->release();
    {
        auto txn = db::begin_immediate_transaction(database());
        auto closed = close_delegated_children_of_parent(txn->conn(), parent.run_id, DelegatedCloseMode::cancel);
        ASSERT_TRUE(closed) << closed.error().text();
        EXPECT_EQ(*closed, 1u);
        // The reads that follow do not go through this transaction, and SQLite shows uncommitted
        // changes to no other connection, so the commit must come before them.
        ASSERT_TRUE(txn->commit());
    }
    EXPECT_EQ(run_state(child.run_id), "cancelled");
    EXPECT_EQ(task_state(child.task_id), "cancelled:2");
    // A child that finishes after its cancellation gets a success, unlike one completed twice, but
    // nothing is written: the task stays at "cancelled:2".
    EXPECT_TRUE(complete_delegated_child_run(database().pool(), child.run_id, parent.run_id, true));
    EXPECT_EQ(task_state(child.task_id), "cancelled:2");
}

TEST_F(DelegationTest, ClosingChildrenNeedsAParentThatHasStopped) {
    auto parent = make_run("running");
    auto txn = db::begin_immediate_transaction(database());
    // No child was started here, so the refusal rests on the parent's state alone and not on
    // anything found among its children.
    auto running = close_delegated_children_of_parent(txn->conn(), parent.run_id, DelegatedCloseMode::cancel);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().text(),
              "delegation runtime validation failed:父 run 不是 delegated child 可收口的终态/暂停态:Some(\"running\")");
    // The same transaction serves a second call after the refusal. An unknown parent is refused as
    // well, with None in the place where the state would be.
    auto missing = close_delegated_children_of_parent(txn->conn(), "no-such", DelegatedCloseMode::fail);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().ends_with(":None"));
}

TEST_F(DelegationTest, StartupClosesOpenChildrenAndSkipsTheIrreconcilable) {
    auto parent = make_run("running");
    auto open_child = start(parent.run_id);
    auto refused_child = start(parent.run_id);
    // The refused child's task completed, but its run stayed running.
    exec("UPDATE agent_tasks SET state = 'completed', revision = 2 WHERE id = '" + refused_child.task_id + "'");

    // The parent is still running at this point: unlike closing by parent, the startup pass does
    // not need it to have stopped. A completed task under a running run contradicts itself, so
    // that child is skipped and logged, and the result counts only the other one.
    auto closed = reconcile_delegated_runs(database().pool());
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed, 1u);
    EXPECT_EQ(run_state(open_child.run_id), "failed");
    EXPECT_EQ(task_state(open_child.task_id), "failed:2");
    EXPECT_EQ(run_state(refused_child.run_id), "running");
    base::flush_diagnostic_log();
    EXPECT_EQ(log_lines_with("[startup] 跳过 1 条损坏或无法确认的 delegated orphan run 候选").size(), 1u);

    // Then the live reconcile fails what is left, the parent included.
    ASSERT_TRUE(reconcile_live_runs(database()));
    EXPECT_EQ(run_state(parent.run_id), "failed");
    EXPECT_EQ(run_state(refused_child.run_id), "failed");
    // With no open child left, a repeated pass returns 0.
    auto none = reconcile_delegated_runs(database().pool());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
}

// A task that is already cancelled agrees with the requested close, so only the run is left to
// change.
TEST_F(DelegationTest, CancellingAChildWhoseTaskIsAlreadyCancelledStillClosesTheRun) {
    auto parent = make_run("running");
    auto child = start(parent.run_id);
    exec("UPDATE agent_tasks SET state = 'cancelled', revision = 2 WHERE id = '" + child.task_id + "'");
    // The update above has to be finished first, since an immediate transaction takes SQLite's
    // write lock.
    auto txn = db::begin_immediate_transaction(database());
    auto envelope = cd::parse_agent_run_envelope(scalar("SELECT envelope_json FROM agent_runs WHERE id = '" + child.run_id + "'"));
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(close_delegated_child_run(txn->conn(), child.run_id, *envelope, DelegatedCloseMode::cancel));
    // The first close is visible inside its own transaction, so this one finds the run no longer
    // running and its compare-and-set matches no row.
    auto again = close_delegated_child_run(txn->conn(), child.run_id, *envelope, DelegatedCloseMode::cancel);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "delegation runtime validation failed:delegated child run 终态 CAS 失败");
}

}  // namespace
}  // namespace qm::agent_store
