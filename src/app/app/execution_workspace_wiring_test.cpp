// The execution workspace as the program composes it, after a process that
// died inside one of its writes: the next start's `get_execution_workspace_v5`
// shows nothing of the lost write, and its own load goes on from the rows
// the dead process left.
#include "app/app/execution_workspace_wiring.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "foundation/commands/command_table.h"
#include "desks/execution_deadline_sync/execution_deadline_sync.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"
#include "enforcement/execution_ledgers/repayments.h"
#include "enforcement/execution_workspace/workspace_view.h"

namespace qm::app {
namespace {

using core::Json;
using execution_ledgers::testing::dies_killed_inside;
using execution_ledgers::testing::LedgerDb;

struct RestartedWorkspace : LedgerDb {
    base::V5Paths paths = db::testing::fresh_layout(*dir);

    RestartedWorkspace() {
        exec("case_domain_revisions", "INSERT INTO case_domain_revisions (case_file_id, data_space_id, "
                                      "current_revision, updated_at) VALUES ('case-1', '" + space + "', 1, 'a')");
        current_procedure();
        add_document_link("dl-1");
        add_source_view("sv-1", "dl-1");
        add_obligation("ob-1", "proc-1");
    }
    void deadline(const std::string& id, const std::string& due) {
        seed("execution_progress_events", {{"id", id},
                                           {"case_file_id", case_id},
                                           {"label", "申请续封"},
                                           {"summary", "s"},
                                           {"due_on", due},
                                           {"source_kind", "manual"},
                                           {"supersedes_event_id", nullptr},
                                           {"created_at", "2026-01-01T00:00:00+00:00"}});
    }
    // The program started again on the same data home.
    void restart() {
        auto reopened = db::open_v5_pool(paths);
        ASSERT_TRUE(reopened) << reopened.error().text();
        db = std::move(*reopened);
    }
    // The workspace through the command the front end calls, composed as
    // the program composes it.
    Json workspace() {
        static commands::SyncCommandQueue queue("qm-test-ipc");
        commands::CommandTable table(&queue);
        execution_workspace::register_execution_workspace_commands(table, execution_ledger_reads());
        commands::ManagedState state;
        auto shared = std::make_shared<db::V5Database>(std::move(db));
        state.manage(shared);
        auto answer = commands::call_command(
            table, state,
            commands::CommandRequest{"get_execution_workspace_v5",
                                     commands::CommandPayload::json(Json{{"caseFileId", case_id}}), {}});
        db = std::move(*shared);
        EXPECT_TRUE(answer.ok()) << answer.body();
        return answer.ok() ? *answer.json() : Json();
    }
    // source ref, id and due date of each execution reminder.
    std::vector<std::vector<std::string>> reminders() {
        std::vector<std::vector<std::string>> out;
        auto conn = db.acquire();
        EXPECT_TRUE(conn);
        auto st = conn->get().prepare_uncached(
            "SELECT source_ref, id, status, due_local_date FROM reminder_feed WHERE kind = 'execution_deadline' "
            "ORDER BY source_ref");
        EXPECT_TRUE(st);
        while (*st->step()) out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
        return out;
    }
};

TEST(ExecutionWorkspaceRestart, AReceiptKilledBeforeItsCommitIsNotInTheView) {
    RestartedWorkspace w;
    const auto scope = w.scope();
    ASSERT_TRUE(dies_killed_inside(w.paths, [&](const db::V5Database& own) {
        execution_ledgers::CreateExecutionRepaymentInput in;
        in.case_file_id = "case-1";
        in.procedure_id.value = "proc-1";
        in.paid_on = "2026-05-01";
        in.amount_minor = 10000;
        in.channel = "court_disbursement";
        in.performance_kind = "enforcement_collection";
        in.evidence = {{"dl-1", "sv-1", 1}};
        in.allocations = {{std::string("ob-1"), "principal", 6000}};
        (void)execution_ledgers::create_execution_repayment(own, scope, in,
                                                            execution_ledgers::LedgerWriteHooks{[] { raise(SIGKILL); }});
    }));
    w.restart();
    const Json view = w.workspace();
    EXPECT_EQ(view["repayments"], Json::array());
    EXPECT_EQ(w.count("SELECT (SELECT count(*) FROM execution_repayment_evidence) + "
                      "(SELECT count(*) FROM execution_repayment_allocations)"),
              0);
}

TEST(ExecutionWorkspaceRestart, ASyncKilledBeforeItsCommitLeavesTheRemindersAndTheNextLoadCompletesIt) {
    RestartedWorkspace w;
    w.deadline("ev-1", "2099-07-01");
    const Json first = w.workspace();
    ASSERT_EQ(first["upcomingDeadlines"].size(), 1u);
    const auto before = w.reminders();
    ASSERT_EQ(before.size(), 1u);

    w.deadline("ev-2", "2099-07-02");
    const std::string space = w.space;
    ASSERT_TRUE(dies_killed_inside(w.paths, [&](const db::V5Database& own) {
        (void)execution_deadline_sync::load_execution_workspace_deadlines(
            own, space, "case-1", "2026-06-01", execution_deadline_sync::DeadlineSyncHooks{[] { raise(SIGKILL); }});
    }));
    w.restart();
    EXPECT_EQ(w.reminders(), before);

    // The restarted view lists both deadlines, each kept by one reminder; the
    // one that survived keeps its row.
    const Json view = w.workspace();
    ASSERT_EQ(view["upcomingDeadlines"].size(), 2u);
    std::vector<std::string> due;
    for (const auto& d : view["upcomingDeadlines"]) {
        due.push_back(d["dueOn"]);
        EXPECT_FALSE(d["feedId"].get<std::string>().empty()) << d.dump();
    }
    EXPECT_EQ(due, (std::vector<std::string>{"2099-07-01", "2099-07-02"}));
    const auto after = w.reminders();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], before[0]);
}

// The command adds the person lookup candidates for the 线索 page: a case
// without an overview says why the list is empty, and the agent's rules stay
// out of the page's answer.
TEST(ExecutionWorkspaceRestart, TheCommandListsTheLookupCandidates) {
    RestartedWorkspace w;
    const Json view = w.workspace();
    ASSERT_TRUE(view.contains("lookupCandidates")) << view.dump();
    const Json& c = view["lookupCandidates"];
    EXPECT_EQ(c["candidates"], Json::array());
    EXPECT_EQ(c["naturalPersonCount"], 0);
    EXPECT_TRUE(c["note"].get<std::string>().starts_with("本案总览还没生成")) << c.dump();
    EXPECT_FALSE(c.contains("model_contract"));
}

}  // namespace
}  // namespace qm::app
