// An enforcement case's deadlines as its workspace loads them, and the
// reminder rows that loading keeps.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desks/execution_deadline_sync/execution_deadline_sync.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"

namespace qm::execution_deadline_sync {
namespace {

// Shared by all loads here, so the dates keep fixed distances from it: 2024-05-01 lies two years
// back and 2026-07-01 one month ahead, whatever day the tests run.
constexpr std::string_view kToday = "2026-06-01";

// Adds to the ledger database the one kind of source these tests use, a manual progress event, and
// a view of the reminder rows. Each test builds its own instance, so no rows carry over between
// tests.
struct Deadlines : execution_ledgers::testing::LedgerDb {
    void event(const std::string& id, const std::string& due, const std::string& label = "申请续封",
               std::optional<std::string> supersedes = std::nullopt, const std::string& of_case = "case-1") {
        // All events share one created_at, so no expectation may rest on which was created first.
        // The superseding link is a real NULL, not an empty string, when none is given.
        seed("execution_progress_events",
             {{"id", id},
              {"case_file_id", of_case},
              {"label", label},
              {"summary", "s"},
              {"due_on", due},
              {"source_kind", "manual"},
              {"supersedes_event_id", supersedes ? execution_ledgers::testing::Val(*supersedes)
                                                 : execution_ledgers::testing::Val(nullptr)},
              {"created_at", "2026-01-01T00:00:00+00:00"}});
    }
    db::DbResult<std::vector<ExecutionDeadline>> load(const DeadlineSyncHooks& hooks = {}) {
        return load_execution_workspace_deadlines(db, space, case_id, kToday, hooks);
    }
    // id, status, due, completed_at, updated_at of each execution reminder, by source ref.
    std::vector<std::vector<std::string>> rows() {
        std::vector<std::vector<std::string>> out;
        auto conn = db.acquire();
        EXPECT_TRUE(conn);
        // Tests address these columns by position: 0 source_ref, 1 id, 2 status, 3 due date, 4
        // completed_at, 5 updated_at, 6 case. A NULL completion reads as an empty string.
        // Reordering the SELECT breaks the indexes used below.
        auto st = conn->get().prepare_uncached(
            "SELECT source_ref, id, status, due_local_date, COALESCE(completed_at, ''), updated_at, case_file_id "
            "FROM reminder_feed WHERE kind = 'execution_deadline' ORDER BY source_ref");
        EXPECT_TRUE(st);
        while (*st->step()) {
            std::vector<std::string> r;
            for (int i = 0; i < 7; ++i) r.push_back(st->column_text(i));
            out.push_back(std::move(r));
        }
        return out;
    }
};

TEST(ExecutionDeadlineSync, OldDatesStayInTheWorkspaceNotInTheCalendar) {
    Deadlines d;
    d.event("ev-old", "2024-05-01");
    auto listed = d.load();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].due_on, "2024-05-01");
    EXPECT_EQ((*listed)[0].title, "执行到期 · 申请续封");
    EXPECT_FALSE((*listed)[0].feed_id.empty());
    const auto j = execution_deadline_json((*listed)[0]);
    // The absent version must still be written as a key holding null.
    EXPECT_EQ(j["sourceDocumentVersion"], nullptr);
    EXPECT_EQ(j["sourceKind"], "execution_progress");

    // The same event goes through the calendar's collector, for no single case and with the same
    // day. It must come back empty, although the workspace load above listed the event.
    auto calendar = execution_deadlines::collect_execution_deadlines(d.db, d.space, std::nullopt, kToday);
    ASSERT_TRUE(calendar);
    EXPECT_TRUE(calendar->empty());
}

TEST(ExecutionDeadlineSync, AReloadChangesOnlyTheTime) {
    Deadlines d;
    d.event("ev-1", "2026-07-01");
    d.event("ev-2", "2026-07-01", "查询财产");
    auto first = d.load();
    ASSERT_TRUE(first);
    auto before = d.rows();
    auto second = d.load();
    ASSERT_TRUE(second);
    auto after = d.rows();
    // The reload lists the same reminders, by the ids their rows keep.
    const auto feed_ids = [](const std::vector<ExecutionDeadline>& listed) {
        std::vector<std::string> ids;
        for (const auto& l : listed) ids.push_back(l.feed_id);
        return ids;
    };
    EXPECT_EQ(feed_ids(*second), feed_ids(*first));
    // Both events fall due on the same day, so this also pins the listing order for equal dates to
    // the source_ref order that rows() uses: ev-1, then ev-2.
    EXPECT_EQ(feed_ids(*second), (std::vector<std::string>{after[0][1], after[1][1]}));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < before.size(); ++i) {
        auto b = before[i], a = after[i];
        // Position 5 is updated_at. It has to differ after a reload; it is then cut from both
        // copies so that the other six columns can be compared as a whole.
        EXPECT_NE(a[5], b[5]);
        b.erase(b.begin() + 5);
        a.erase(a.begin() + 5);
        EXPECT_EQ(a, b);
    }
}

// A reload that changes nothing but the time still clears a completion
// left on an active row, and leaves a completed row's completion alone.
TEST(ExecutionDeadlineSync, AnUnchangedReloadKeepsTheCompletionRule) {
    // Both cases start with completed_at 'c'. The active row must end with an empty completion,
    // the completed row must still hold 'c'.
    const struct {
        const char* status;
        const char* completed_after;
    } cases[] = {{"active", ""}, {"completed", "c"}};
    for (const auto& c : cases) {
        Deadlines d;
        d.event("ev-1", "2026-07-01");
        ASSERT_TRUE(d.load());
        // Written straight into the table, because this pairs an active status with a completion.
        // There is no WHERE: the single event gave the table a single reminder.
        d.exec("reminder_feed", std::string("UPDATE reminder_feed SET status = '") + c.status +
                                    "', completed_at = 'c', completed_reason = 'done'");
        const auto before = d.rows();
        ASSERT_TRUE(d.load());
        const auto after = d.rows();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0][2], c.status);
        EXPECT_EQ(after[0][4], c.completed_after) << c.status;
        EXPECT_NE(after[0][5], before[0][5]) << c.status;
        EXPECT_EQ(after[0][3], "2026-07-01");
    }
}

TEST(ExecutionDeadlineSync, CompletedStaysCompletedUntilTheDateChanges) {
    Deadlines d;
    d.event("ev-1", "2026-07-01");
    ASSERT_TRUE(d.load());
    d.exec("reminder_feed",
           "UPDATE reminder_feed SET status = 'completed', completed_at = 'c', completed_reason = 'done'");
    auto listed = d.load();
    ASSERT_TRUE(listed);
    // The row still has the event's date, so the completion stands and the deadline is not listed.
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(d.rows()[0][2], "completed");

    // The same source with another date brings the row back.
    d.exec("reminder_feed", "UPDATE reminder_feed SET due_local_date = '2026-06-20'");
    listed = d.load();
    ASSERT_TRUE(listed);
    // The stored date was moved to 2026-06-20 while the event still says 2026-07-01. The load sees
    // a changed date, reactivates the row, restores the event's date and clears the completion.
    ASSERT_EQ(listed->size(), 1u);
    const auto row = d.rows()[0];
    EXPECT_EQ(row[2], "active");
    EXPECT_EQ(row[3], "2026-07-01");
    EXPECT_EQ(row[4], "");
}

TEST(ExecutionDeadlineSync, ARetiredReminderComesBackOnTheSameDate) {
    Deadlines d;
    d.event("ev-1", "2026-07-01");
    ASSERT_TRUE(d.load());
    // Unlike a completed row, a retired one is reactivated even though its date is unchanged.
    d.exec("reminder_feed", "UPDATE reminder_feed SET status = 'retired'");
    auto listed = d.load();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(d.rows()[0][2], "active");
    // The old row is reused; a second row for the same source would be a duplicate.
    EXPECT_EQ(d.rows().size(), 1u);
}

TEST(ExecutionDeadlineSync, SupersededEntriesAndForeignRows) {
    Deadlines d;
    d.event("ev-1", "2026-07-01");
    ASSERT_TRUE(d.load());
    // The fourth argument makes this entry replace ev-1, so only ev-1b is listed from here on.
    d.event("ev-1b", "2026-08-01", "更正", "ev-1");
    auto listed = d.load();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].source_ref, "ev-1b");
    EXPECT_EQ(d.rows().size(), 2u);  // the superseded entry's row stays as it was

    // A row under the same key that belongs to another case is left alone.
    d.add_case("case-2", "enforcement");
    // Same source and kind as the reminder that ev-3 would get, but owned by case-2. It is seeded
    // before the event exists, so the next load of case-1 runs into it.
    d.seed("reminder_feed", {{"id", "foreign"},
                             {"source_kind", "execution_progress"},
                             {"source_ref", "ev-3"},
                             {"kind", "execution_deadline"},
                             {"case_file_id", "case-2"},
                             {"due_local_date", "2026-01-01"},
                             {"status", "active"},
                             {"updated_at", "old"}});
    d.event("ev-3", "2026-09-01");
    listed = d.load();
    ASSERT_TRUE(listed);
    // The one listed deadline is still ev-1b. ev-3 belongs to case-1 but is left out, since its
    // reminder key is held by the other case.
    EXPECT_EQ(listed->size(), 1u);
    for (const auto& r : d.rows())
        if (r[0] == "ev-3") {
            EXPECT_EQ(r[6], "case-2");
            EXPECT_EQ(r[5], "old");
        }
}

// The process dies inside the sync, after its writes and before the commit.
TEST(ExecutionDeadlineSync, KilledSyncLeavesTheRemindersAsBefore) {
    Deadlines d;
    d.event("ev-1", "2026-07-01");
    ASSERT_TRUE(d.load());
    const auto before = d.rows();
    d.event("ev-2", "2026-07-02");
    const auto paths = db::testing::fresh_layout(*d.dir);
    const std::string space = d.space;
    // SIGKILL cannot be caught, so no destructor runs and no code gets to roll the transaction
    // back. The child works through its own database handle, not the fixture's.
    ASSERT_TRUE(execution_ledgers::testing::dies_killed_inside(paths, [&](const db::V5Database& own) {
        (void)load_execution_workspace_deadlines(own, space, "case-1", kToday,
                                                 DeadlineSyncHooks{[] { raise(SIGKILL); }});
    }));
    auto reopened = db::open_v5_pool(paths);
    ASSERT_TRUE(reopened);
    // rows() reads through d.db, so the reopened pool has to replace it before the comparison.
    d.db = std::move(*reopened);
    // Equality covers updated_at too: it fails if a row for ev-2 survived or if only the new time
    // of ev-1 did.
    EXPECT_EQ(d.rows(), before);
}

}  // namespace
}  // namespace qm::execution_deadline_sync
