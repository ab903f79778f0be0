/*
 * Checks how case deadlines become TickTick tasks, from single functions up to whole rounds. The
 * first tests call the title, error and planning functions directly, so they need no database and
 * no server. The later ones drive dispatch_ticktick_action against a seeded database, a fake
 * TickTick server and a clock set by hand, then compare the tasks on the server with the link rows
 * in the database. Those tests keep one order: connect with a token, enable the sync, which also
 * runs a first round, then change the data and call reminderSyncNow.
 */
#include "desks/ticktick/reminder_sync.h"

#include <gtest/gtest.h>

#include "casework/appeal_deadline/appeal_deadline.h"
#include "case/case_records/case_records_test_support.h"
#include "fakes/fake_ticktick.h"
#include "case/home_board/home_board_test_support.h"
#include "case/home_board/manual_calendar.h"
#include "desks/ticktick/ticktick_test_support.h"

namespace qm::ticktick {
namespace {

using qm::testing::FakeTickTick;
using Json = core::Json;
using K = ReminderSyncAction::Kind;

// The source kind decides what is cut from a title: a schedule event loses its leading 下一, and a
// preservation measure loses the trailing confirmation mark. Blanks around the text go in these
// cases too, so "  交材料 " becomes "交材料".
TEST(ReminderTitles, FeedTitlesAsTasksCarryThem) {
    const struct {
        const char* kind;
        const char* title;
        const char* expected;
    } cases[] = {
        {"appeal_deadline", "一审判决上诉期", "上诉期届满"},
        {"schedule_event", "下一开庭", "开庭"},
        {"schedule_event", " 下一开庭 · 第三法庭 ", "开庭 · 第三法庭"},
        {"preservation_measure", "  查封续封 · 律师确认  ", "查封续封"},
        {"manual_calendar", "  交材料 ", "交材料"},
    };
    for (const auto& c : cases) EXPECT_EQ(reminder_source_title(c.kind, c.title), c.expected) << c.title;
    // The case name here has eleven characters and comes out as its first nine plus an ellipsis,
    // ten in all, so that the reminder's own words stay visible after the bracket.
    EXPECT_EQ(reminder_task_title({"r", "c", "甲诉乙合同纠纷案件十一", "2030-01-01", "开庭", true}),
              "【甲诉乙合同纠纷案件…】开庭");
}

// A busy or locked database waits for the next round; the mark is made
// where the driver's failure is met and carried by the sources' failures.
TEST(ReminderSources, BusyAndLockedDatabasesWaitForTheNextRound) {
    // SQLite keeps the primary code in the low byte of an extended one: 261 is 256 + 5 and 517 is
    // 2 * 256 + 5, both busy, while 262 is 256 + 6, locked. Code 65 with the text "5" makes sure
    // that a stray digit is not taken for code 5, and the code 1 row with "Busy" shows that the
    // driver's text can count as well.
    const struct {
        db::DbError error;
        bool busy;
    } cases[] = {
        {db::DbError::sqlite(5, "database is locked"), true},
        {db::DbError::sqlite(6, "database table is locked"), true},
        {db::DbError::sqlite(262, "database table is locked"), true},
        {db::DbError::sqlite(261, "database is locked"), true},
        {db::DbError::sqlite(517, "database is locked"), true},
        {db::DbError::pool_timed_out(), true},
        {db::DbError::sqlite(1, "cannot commit - SQL statements in progress: Busy"), true},
        {db::DbError::sqlite(1, "no such table: reminder_feed"), false},
        {db::DbError::sqlite(11, "database disk image is malformed"), false},
        {db::DbError::sqlite(65, "5"), false},
        {db::DbError::pool_closed(), false},
        // Our own sentences around a driver text are not the driver's failure.
        {db::DbError::other("error returned from database: (code: 5) database is locked"), false},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, since the expectations below are the same for each
        // row.
        SCOPED_TRACE(c.error.text());
        EXPECT_EQ(db::is_contention(c.error), c.busy);
        // The flag has to survive the wrapping: the appeal error puts its own sentence before the
        // driver text, and a caller could no longer tell contention from that text, as the last
        // row shows.
        const auto appeal = appeal_deadline::AppealDeadlineError::from_db(c.error);
        EXPECT_EQ(appeal.busy, c.busy);
        EXPECT_EQ(appeal.text(), "上诉期读取失败：" + c.error.text());
    }
    // An error raised for bad input has no driver failure behind it, so it must not ask for
    // another round.
    EXPECT_FALSE(appeal_deadline::AppealDeadlineError::of(appeal_deadline::AppealDeadlineError::Kind::InvalidReceivedOn).busy);
}

// Builds a link that was pushed and is in step with its task: open and due 2030-05-01. The
// defaults put the retired date after the tests' today of 2030-04-01 with no round counted yet, so
// a case passes just the values that make it differ.
ReminderLinkView synced(std::string id, ReminderFeedStateKind state, std::string date = "2030-05-01",
                        std::int64_t rounds = 0, bool grace = true) {
    ReminderLinkView v;
    v.reminder_id = std::move(id);
    v.case_file_id = "c";
    v.state = "synced";
    // base_due and base_status are what the planner compares a source with. A source due on
    // another date gives an update, and one with the same date and an open status gives nothing.
    v.base_due = "2030-05-01";
    v.base_status = "open";
    v.feed_state = state;
    v.retired_date = std::move(date);
    v.retired_rounds = rounds;
    v.grace_on_retire = grace;
    return v;
}

// Reduces a plan to kind and count, which EXPECT_EQ can compare as a whole, so a surplus action or
// a wrong order fails too. Due dates are left out and need a check of their own.
std::vector<std::pair<K, std::int64_t>> kinds(const std::vector<ReminderSyncAction>& plan) {
    std::vector<std::pair<K, std::int64_t>> out;
    for (const auto& a : plan) out.emplace_back(a.kind, a.count);
    return out;
}

// Covers links whose reminder no longer comes as a source. With the date still ahead, the first
// round counts 1 and the second cancels, so a reminder that is missing for one round keeps its
// task. A date already past (c) or a link without grace (d) is completed at once, and a link that
// turns active again (f) has its count set back to 0.
TEST(ReminderPlan, RetiredRemindersGetTwoRoundsOfGrace) {
    const std::string today = "2030-04-01";
    const struct {
        ReminderLinkView view;
        std::vector<std::pair<K, std::int64_t>> expected;
    } cases[] = {
        {synced("a", ReminderFeedStateKind::Retired), {{K::SetRetiredRounds, 1}}},
        {synced("b", ReminderFeedStateKind::Retired, "2030-05-01", 1), {{K::Cancel, 0}}},
        {synced("c", ReminderFeedStateKind::Retired, "2030-03-01"), {{K::Complete, 0}}},
        {synced("d", ReminderFeedStateKind::Retired, "2030-05-01", 0, false), {{K::Complete, 0}}},
        {synced("e", ReminderFeedStateKind::Completed), {{K::Complete, 0}}},
        {synced("f", ReminderFeedStateKind::Active, "", 1), {{K::SetRetiredRounds, 0}}},
        {synced("g", ReminderFeedStateKind::Other), {}},
    };
    // The arguments are today, the sources, the links, the held case ids and the archived case
    // ids. Each link is planned alone, so no row can affect another.
    for (const auto& c : cases) {
        EXPECT_EQ(kinds(plan_reminder_sync(today, {}, {c.view}, {}, {})), c.expected) << c.view.reminder_id;
    }
    // A held case keeps a schedule-event link as it is.
    auto held = synced("schedule_event:e1", ReminderFeedStateKind::Retired, "");
    // The hold is looked up by case, here "c", which is the case the helper gives its links. The
    // flag marks the link as one that comes from a schedule event.
    held.from_schedule_event = true;
    EXPECT_TRUE(plan_reminder_sync(today, {}, {held}, {"c"}, {}).empty());
    // An archived case plans nothing.
    EXPECT_TRUE(plan_reminder_sync(today, {}, {synced("a", ReminderFeedStateKind::Completed)}, {}, {"c"}).empty());
}

// Covers the sources that do come in, first without a link and then against a link that already
// has a task.
TEST(ReminderPlan, SourcesAreCreatedMovedOrReopened) {
    const std::string today = "2030-04-01";
    // The last argument says whether the due date lies inside the push window. The planner takes
    // it as given and does not work it out from the date.
    auto src = [](std::string id, std::string due, bool window = true) {
        return ReminderPushSource{std::move(id), "c", "甲案", std::move(due), "开庭", window};
    };
    // A reminder due today still gets a task; the cut falls between today and yesterday, as the
    // next check shows.
    EXPECT_EQ(kinds(plan_reminder_sync(today, {src("a", "2030-04-01")}, {}, {}, {})),
              (std::vector<std::pair<K, std::int64_t>>{{K::Create, 0}}));
    EXPECT_TRUE(plan_reminder_sync(today, {src("a", "2030-03-31")}, {}, {}, {}).empty());
    // Outside the window no task is created, although the date is in the future.
    EXPECT_TRUE(plan_reminder_sync(today, {src("a", "2030-09-01", false)}, {}, {}, {}).empty());
    // A due text that is not a date cannot be compared with today, and it still yields one action
    // instead of being dropped as past.
    EXPECT_EQ(plan_reminder_sync(today, {src("a", "明天")}, {}, {}, {}).size(), 1u);

    // The link's base date is 2030-05-01, so a source due 2030-06-01 counts as moved, and the
    // action must carry the new date.
    auto moved = synced("a", ReminderFeedStateKind::Active);
    auto plan = plan_reminder_sync(today, {src("a", "2030-06-01")}, {moved}, {}, {});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].kind, K::UpdateDue);
    EXPECT_EQ(plan[0].due, "2030-06-01");
    // The task was completed but the source is still delivered with the same date, so the plan
    // opens the task again instead of creating a second one.
    auto done = moved;
    done.base_status = "completed";
    EXPECT_EQ(plan_reminder_sync(today, {src("a", "2030-05-01")}, {done}, {}, {})[0].kind, K::Reopen);
    EXPECT_TRUE(plan_reminder_sync(today, {src("a", "2030-05-01")}, {moved}, {}, {}).empty());

    // A pending link was written before its task was confirmed. If the create was attempted, the
    // task may exist on the server, so the plan has to resolve it; if nothing was sent, the link
    // can simply be dropped.
    ReminderLinkView pending;
    pending.reminder_id = "p";
    pending.case_file_id = "c";
    pending.state = "pending_create";
    pending.create_attempted = true;
    EXPECT_EQ(plan_reminder_sync(today, {}, {pending}, {}, {})[0].kind, K::ResolvePending);
    pending.create_attempted = false;
    EXPECT_EQ(plan_reminder_sync(today, {}, {pending}, {}, {})[0].kind, K::DropPending);
}

// Runs whole rounds through the same action names that callers use. The fake server, the log and
// the clock are members, so a test can change the remote side and the local data between two
// rounds.
class ReminderSyncTest : public case_records::testing::CaseRecordsFixture {
protected:
    // The database and the clock have to be in place before connectToken, because that call
    // already works with these services. ASSERT stops here if the connection fails, as the tests
    // rely on it.
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        services_ = testing::services_for(dir_ / "app", fake_.base(), log_);
        services_.database = db_.get();
        services_.clock = &clock_;
        ASSERT_TRUE(dispatch_ticktick_action(services_, "connectToken", Json{{"token", fake_.token()}}));
    }
    // Runs an action that is expected to succeed. A failure is recorded with its message and gives
    // an empty Json, so the test goes on; tests that expect an error call dispatch_ticktick_action
    // themselves.
    Json act(std::string_view action) {
        auto r = dispatch_ticktick_action(services_, action, Json());
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Adds a manual calendar reminder to a case and returns its id, or an empty string after
    // recording the failure.
    std::string reminder(const std::string& case_id, const std::string& title, const std::string& date) {
        home_board::CreateManualCalendarReminderInput input;
        input.title = title;
        input.date = date;
        input.case_id = case_id;
        auto id = home_board::create_manual_calendar_reminder(*db_, scope.data_space_id, input, clock_.now());
        EXPECT_TRUE(id) << (id ? "" : id.error().text());
        return id ? *id : std::string();
    }
    // The remote project of the active binding, so it is meaningful only after reminderSyncEnable.
    std::string project() {
        return text("SELECT remote_project_id FROM ticktick_reminder_sync_bindings WHERE state = 'active'");
    }

    FakeTickTick fake_;
    std::shared_ptr<testing::LogLines> log_ = std::make_shared<testing::LogLines>();
    // The value is 17:46:40 UTC on that day, so reminders dated April 2030 lie ahead, and it stays
    // put between rounds.
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds(1'900'000'000)}};  // 2030-03-17
    TickTickServices services_;
};

// A project of the expected name is there before the sync is enabled, so enabling must bind to it
// instead of creating a second one with the same name.
TEST_F(ReminderSyncTest, EnableReusesTheProjectAndPushesReminders) {
    const auto existing = fake_.add_project("开庭与期限");
    const auto c = add_case("甲公司诉乙公司买卖合同纠纷");
    const auto entry = reminder(c, "提交代理词", "2030-04-02");
    // The preview works before there is a binding and counts what enabling would push.
    EXPECT_EQ(act("reminderSyncPreview")["count"], 1);
    act("reminderSyncEnable");
    EXPECT_EQ(project(), existing);
    // No reminderSyncNow has been called yet: the task comes from the round that enabling runs
    // itself.
    const auto tasks = fake_.tasks_in(existing);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["title"], "【甲公司诉乙公司买卖…】提交代理词");
    // The reminder has a date without a time, which is sent as midnight at +08:00.
    EXPECT_EQ(tasks[0]["dueDate"], "2030-04-02T00:00:00+0800");
    EXPECT_EQ(tasks[0]["tags"], Json::array({"卷宗台"}));
    EXPECT_EQ(act("reminderSyncStatus")["enabled"], true);
    EXPECT_EQ(act("reminderSyncStatus")["projectName"], "开庭与期限");

    // Done on the calendar: the task is completed.
    ASSERT_TRUE(home_board::set_manual_reminder_status(*db_, scope.data_space_id, entry, "completed", clock_.now()));
    act("reminderSyncNow");
    // Status 2 is a completed task on the TickTick side. The link's base status must follow, or
    // the next round would again see a difference.
    EXPECT_EQ(fake_.task(tasks[0]["id"])->at("status"), 2);
    EXPECT_EQ(text("SELECT base_status FROM ticktick_reminder_links"), "completed");
}

// Someone may delete a task in TickTick on purpose. The round must then let go of the link and not
// put the task back.
TEST_F(ReminderSyncTest, ATaskDeletedInTickTickDetachesItsLink) {
    const auto c = add_case("甲案");
    reminder(c, "交材料", "2030-04-02");
    act("reminderSyncEnable");
    const auto task = fake_.tasks_in(project()).at(0)["id"].get<std::string>();
    fake_.delete_task(task);
    // Makes the link differ from its reminder, which is due 2030-04-02, so that the next round has
    // an update to send and runs into the missing task. With equal dates the plan would hold
    // nothing for this link.
    exec("UPDATE ticktick_reminder_links SET base_due = '2030-01-01'");
    act("reminderSyncNow");
    EXPECT_EQ(text("SELECT state FROM ticktick_reminder_links"), "detached");
    // The reminder is still open and ahead, so this second round proves that a detached link also
    // keeps a new task from being created.
    act("reminderSyncNow");
    EXPECT_TRUE(fake_.tasks_in(project()).empty());
}

// A server that keeps failing should not be asked once for each remaining reminder: the round
// gives up after the fifth failure and reports the count with the first cause.
TEST_F(ReminderSyncTest, FiveFailuresEndTheRound) {
    const auto c = add_case("甲案");
    // Enabled while there is nothing to push, so that its own first round succeeds and the
    // failures queued below are left for reminderSyncNow.
    act("reminderSyncEnable");
    // Six reminders, one more than the limit, due from 2030-04-02 to 2030-04-07.
    for (int i = 0; i < 6; ++i) reminder(c, "事项" + std::to_string(i), "2030-04-0" + std::to_string(i + 2));
    // Six failures are queued as well, so a sixth request would fail like the others; the
    // difference in request counts shows that it was not sent.
    for (int i = 0; i < 6; ++i) fake_.answer_next("POST", "task", 500, "down");
    const auto creates = fake_.count("POST", "task");
    auto r = dispatch_ticktick_action(services_, "reminderSyncNow", Json());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "5 条开庭与期限同步失败：创建案件任务 500");
    EXPECT_EQ(fake_.count("POST", "task") - creates, 5u);  // the sixth is not sent
    // The message is kept for the status, not just returned to the caller, and disabling the sync
    // clears it.
    EXPECT_EQ(act("reminderSyncStatus")["lastError"], "5 条开庭与期限同步失败：创建案件任务 500");
    EXPECT_TRUE(log_->has("[ticktick] 开庭与期限同步失败"));
    act("reminderSyncDisable");
    EXPECT_TRUE(act("reminderSyncStatus")["lastError"].is_null());
}

// The appeal deadline reaches the task list through the same feed as manual reminders, with its
// title turned from the period into its expiry.
TEST_F(ReminderSyncTest, AnAppealDeadlineIsPushedAsItsExpiry) {
    const auto c = add_case("甲公司诉乙公司买卖合同纠纷");
    act("reminderSyncEnable");
    appeal_deadline::AppealRecordOptions options;
    // The deadline is recorded on the same clock as the rounds, so both agree on what is still
    // ahead.
    options.clock = &clock_;
    const auto recorded = appeal_deadline::record_case_appeal_deadline(*db_, nullptr, scope.data_space_id, c,
                                                                       "2030-03-12", "user", options);
    ASSERT_TRUE(recorded) << recorded.error().text();
    act("reminderSyncNow");
    const auto tasks = fake_.tasks_in(project());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["title"], "【甲公司诉乙公司买卖…】上诉期届满");
    // The due date is taken from the recorded result, so this test does not depend on how the
    // deadline itself is calculated.
    EXPECT_EQ(tasks[0]["dueDate"], recorded->due_on + "T00:00:00+0800");
    EXPECT_EQ(tasks[0]["tags"], Json::array({"卷宗台"}));

    // Recorded again with another receipt date: the same task moves.
    const auto moved = appeal_deadline::record_case_appeal_deadline(*db_, nullptr, scope.data_space_id, c,
                                                                    "2030-03-16", "user", options);
    ASSERT_TRUE(moved) << moved.error().text();
    // Without two different due dates the checks below would pass even if the task had never
    // moved.
    ASSERT_NE(moved->due_on, recorded->due_on);
    act("reminderSyncNow");
    const auto after = fake_.tasks_in(project());
    ASSERT_EQ(after.size(), 1u);
    // The same id shows that the task was updated in place and not deleted and created again.
    EXPECT_EQ(after[0]["id"], tasks[0]["id"]);
    EXPECT_EQ(after[0]["dueDate"], moved->due_on + "T00:00:00+0800");
}

// The binding belongs to the installation that enabled it. Two computers that share the data would
// otherwise both push the same reminders.
TEST_F(ReminderSyncTest, AnotherComputerSendsNothing) {
    const auto c = add_case("甲案");
    act("reminderSyncEnable");
    // Added after enabling, so there is a task to create and a round that sends nothing is a real
    // result.
    reminder(c, "交材料", "2030-04-02");
    const auto before = fake_.seen().size();
    // Same database, clock and server, with just the installation id changed, so nothing else can
    // explain the difference.
    TickTickServices other = services_;
    other.setup.installation_id = "33333333-3333-4333-8333-333333333333";
    // A round on the other device counts as a success, not an error, although it makes no request
    // at all.
    ASSERT_TRUE(dispatch_ticktick_action(other, "reminderSyncNow", Json()));
    EXPECT_EQ(fake_.seen().size(), before);
    EXPECT_EQ((*dispatch_ticktick_action(other, "reminderSyncStatus", Json()))["isOwnerDevice"], false);
    // Enabling cannot take the binding over while it is active; it is refused with a message.
    auto again = dispatch_ticktick_action(other, "reminderSyncEnable", Json());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "开庭与期限同步已开启");
}

}  // namespace
}  // namespace qm::ticktick

namespace qm::ticktick {
namespace {

// Uses the home board fixture for its cases, procedures and hearing versions. It has no sync
// set-up of its own, so the tests below build their services themselves.
class ReminderHearingTest : public home_board::testing::HomeBoardFixture {};

// A hearing without evidence rows counts as reviewed and is pushed on its own date.
TEST_F(ReminderHearingTest, AReviewedHearingIsPushedWithItsDate) {
    FakeTickTick fake;
    core::ManualClock clock{core::SystemTime{std::chrono::seconds(1'900'000'000)}};  // 2030-03-17
    TickTickServices s = testing::services_for(dir_ / "app", fake.base());
    s.database = db_.get();
    s.clock = &clock;
    ASSERT_TRUE(dispatch_ticktick_action(s, "connectToken", Json{{"token", fake.token()}}));
    add_case("case-h", "丙诉丁借款纠纷");
    add_procedure("case-h", "proc-h");
    add_hearing_version("case-h", "proc-h", "ev-h", 1, "2030-04-10");
    ASSERT_TRUE(dispatch_ticktick_action(s, "reminderSyncEnable", Json()));
    const auto project = db::testing::scalar_text_on(
        *db_, "SELECT remote_project_id FROM ticktick_reminder_sync_bindings WHERE state = 'active'");
    ASSERT_TRUE(project);
    const auto tasks = fake.tasks_in(*project);
    ASSERT_EQ(tasks.size(), 1u);
    // Only the beginning is compared, which leaves open what the title adds after 开庭.
    EXPECT_TRUE(tasks[0]["title"].get<std::string>().starts_with("【丙诉丁借款纠纷】开庭")) << tasks[0]["title"];
    EXPECT_EQ(tasks[0]["dueDate"], "2030-04-10T00:00:00+0800");
}

// Walks the two rounds of grace from end to end: the planner's count is stored in the link row
// between rounds, so it has to be written and read back correctly.
TEST_F(ReminderHearingTest, ACancelledHearingStillAheadIsCancelledAtTheSecondRound) {
    FakeTickTick fake;
    core::ManualClock clock{core::SystemTime{std::chrono::seconds(1'900'000'000)}};  // 2030-03-17
    TickTickServices s = testing::services_for(dir_ / "app", fake.base());
    s.database = db_.get();
    s.clock = &clock;
    ASSERT_TRUE(dispatch_ticktick_action(s, "connectToken", Json{{"token", fake.token()}}));
    add_case("case-h", "丙诉丁借款纠纷");
    add_procedure("case-h", "proc-h");
    add_hearing_version("case-h", "proc-h", "ev-h", 1, "2030-04-10");
    ASSERT_TRUE(dispatch_ticktick_action(s, "reminderSyncEnable", Json()));
    const auto project = db::testing::scalar_text_on(
        *db_, "SELECT remote_project_id FROM ticktick_reminder_sync_bindings WHERE state = 'active'");
    ASSERT_TRUE(project);
    ASSERT_EQ(fake.tasks_in(*project).size(), 1u);
    const std::string task = fake.tasks_in(*project)[0]["id"];

    // Version 2 replaces version 1 with the same date. As 2030-04-10 is still ahead of the clock,
    // the link gets its grace; a past date would complete the task at once.
    add_hearing_version("case-h", "proc-h", "ev-h", 2, "2030-04-10", "cancelled");
    ASSERT_TRUE(dispatch_ticktick_action(s, "reminderSyncNow", Json()));
    EXPECT_EQ(fake.task(task)->at("status"), 0);  // the first round only counts
    EXPECT_EQ(db::testing::scalar_int_on(*db_, "SELECT retired_rounds FROM ticktick_reminder_links"), 1);
    ASSERT_TRUE(dispatch_ticktick_action(s, "reminderSyncNow", Json()));
    // Status -1 is the cancelled task, set apart from 2 for a completed one, and the link's base
    // status records the same end.
    EXPECT_EQ(fake.task(task)->at("status"), -1);
    EXPECT_EQ(db::testing::scalar_text_on(*db_, "SELECT base_status FROM ticktick_reminder_links"), "cancelled");
    // A third round must leave the closed task alone, although the hearing is still cancelled.
    ASSERT_TRUE(dispatch_ticktick_action(s, "reminderSyncNow", Json()));
    EXPECT_EQ(fake.task(task)->at("status"), -1);
}

}  // namespace
}  // namespace qm::ticktick

namespace qm::ticktick {
namespace {

// A hearing counts as reviewed only when its evidence still points at the
// current reading of a document; one that has evidence but none of it
// traceable holds its case and gets no task.
class ReminderEvidenceTest : public home_board::testing::HomeBoardFixture {
protected:
    // With no flag set the anchor is traceable. Each flag breaks the way back to the current
    // reading at a different point, so a row can test one cause at a time.
    struct Anchor {
        bool stale = false;           // stale against its source at commit
        bool newer_revision = false;  // the document was read again since
        bool unlinked = false;        // the document left the case
        bool view_retired = false;    // its reading is no longer active
    };
    // One document of the case with its current reading, and an anchor on it
    // that the event's version 1 cites.
    void add_evidence(const std::string& case_id, const std::string& event_id, const Anchor& a) {
        // The counter keeps ids and hashes apart when a case has several documents. Document 7
        // gives "0007", which after 60 letters makes the 64 characters of a SHA-256 in hex; the
        // padding expects at most four digits.
        const std::string n = std::to_string(++documents_);
        const std::string padded = std::string(4 - n.size(), '0') + n;
        const std::string doc = s("doc-" + n), link = s("link-" + n), content = s("content-" + n),
                          sha = s(std::string(60, 'a') + padded), text_sha = s(std::string(60, 'b') + padded),
                          ds = s(space_), c = s(case_id);
        // The rows go in from the document down to the citation, so each names rows that already
        // exist. The citation points at version "-v1" of the event, so add_hearing_version has to
        // run before this.
        std::string sql =
            "INSERT INTO documents (id, data_space_id, source_sha256, extracted_text_sha256, created_at) VALUES (" +
            doc + ", " + ds + ", " + sha + ", " + text_sha + ", 'x');"
            "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
            "file_identity, linked_at, unlinked_at) VALUES (" + link + ", " + ds + ", " + doc + ", " + c +
            ", 'a/" + n + ".pdf', '/m/a/" + n + ".pdf', 'linux:1:" + n + "', 'x', " +
            (a.unlinked ? "'y'" : "NULL") + ");"
            "INSERT INTO document_content_versions (id, data_space_id, document_id, document_link_id, source_sha256, "
            "byte_size, stable_read_at, verification_state, created_at) VALUES (" + content + ", " + ds + ", " + doc +
            ", " + link + ", " + sha + ", 1, 'x', 'verified', 'x');"
            "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
            "source_sha256, extracted_text_sha256, activated_at) VALUES (" + ds + ", " + c + ", " + doc + ", 1, " +
            sha + ", " + text_sha + ", 'x');"
            "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
            "quality_state, revision, created_at, activated_at, retired_at) VALUES (" + s("view-" + n) + ", " + ds +
            ", " + link + ", " + content + ", " + (a.view_retired ? "'retired'" : "'active'") + ", 'views/" + n +
            ".md', 'verified', 1, 'x', 'x', " + (a.view_retired ? "'y'" : "NULL") + ");"
            "INSERT INTO evidence_anchors (id, data_space_id, case_file_id, document_id, source_sha256, "
            "extracted_text_sha256, source_view_revision, page_number, line_start, line_end, matched_fragment, "
            "extractor_kind, extractor_id, extracted_at, stale_source_at_commit, created_at) VALUES (" +
            s("anchor-" + n) + ", " + ds + ", " + c + ", " + doc + ", " + sha + ", " + text_sha + ", 1, 1, 1, 2, "
            "'本院定于', 'pi', 'run-1', 'x', " + (a.stale ? "1" : "0") + ", 'x');"
            "INSERT INTO case_schedule_event_evidence (data_space_id, case_file_id, event_id, version_id, "
            "evidence_anchor_id) VALUES (" + ds + ", " + c + ", " + s(event_id) + ", " + s(event_id + "-v1") + ", " +
            s("anchor-" + n) + ");";
        // Revision 2 repeats both hashes, while the anchor still cites revision 1. The revision
        // number alone therefore makes the anchor out of date.
        if (a.newer_revision)
            sql += "INSERT INTO source_view_revisions (data_space_id, case_file_id, document_id, source_view_revision, "
                   "source_sha256, extracted_text_sha256, activated_at) VALUES (" + ds + ", " + c + ", " + doc +
                   ", 2, " + sha + ", " + text_sha + ", 'x');";
        seed(sql);
    }
    // Starts at 0 for each test, as gtest builds a new fixture, and runs on across the cases
    // within one test.
    int documents_ = 0;
};

// One traceable anchor is enough, even beside a stale one, and so is having no evidence. A hearing
// is held back when it has anchors and none of them can be traced.
TEST_F(ReminderEvidenceTest, OnlyHearingsWithTraceableOrNoEvidenceArePushed) {
    const struct {
        const char* title;
        std::vector<Anchor> anchors;
        bool pushed;
    } cases[] = {
        {"无证据案", {}, true},
        {"可追溯案", {Anchor{}}, true},
        {"一真一旧案", {Anchor{}, Anchor{.stale = true}}, true},
        {"旧锚点案", {Anchor{.stale = true}}, false},
        {"已重读案", {Anchor{.newer_revision = true}}, false},
        {"已移出案", {Anchor{.unlinked = true}}, false},
        {"视图停用案", {Anchor{.view_retired = true}}, false},
        {"两处皆旧案", {Anchor{.stale = true}, Anchor{.newer_revision = true}}, false},
    };
    FakeTickTick fake;
    core::ManualClock clock{core::SystemTime{std::chrono::seconds(1'900'000'000)}};  // 2030-03-17
    TickTickServices services = testing::services_for(dir_ / "app", fake.base());
    services.database = db_.get();
    services.clock = &clock;
    ASSERT_TRUE(dispatch_ticktick_action(services, "connectToken", Json{{"token", fake.token()}}));
    std::set<std::string> expected;
    int i = 0;
    // Each row gets its own case, procedure and hearing, so an untraceable hearing holds back its
    // own case and no other. The names differ and are short enough not to be cut, so a title
    // identifies its row.
    for (const auto& c : cases) {
        const std::string id = "case-" + std::to_string(++i);
        add_case(id, c.title);
        add_procedure(id, "proc-" + std::to_string(i));
        add_hearing_version(id, "proc-" + std::to_string(i), "ev-" + std::to_string(i), 1, "2030-04-10");
        for (const auto& a : c.anchors) add_evidence(id, "ev-" + std::to_string(i), a);
        if (c.pushed) expected.insert(std::string("【") + c.title + "】开庭");
    }
    // The preview is read before anything is pushed and compared with the same set as the tasks,
    // so what the user is shown cannot drift from what is sent.
    auto preview = dispatch_ticktick_action(services, "reminderSyncPreview", Json());
    ASSERT_TRUE(preview) << preview.error();
    std::set<std::string> previewed;
    for (const auto& item : (*preview)["items"]) previewed.insert(item["title"].get<std::string>());
    EXPECT_EQ(previewed, expected);

    ASSERT_TRUE(dispatch_ticktick_action(services, "reminderSyncEnable", Json()));
    const auto project = db::testing::scalar_text_on(
        *db_, "SELECT remote_project_id FROM ticktick_reminder_sync_bindings WHERE state = 'active'");
    ASSERT_TRUE(project);
    std::set<std::string> pushed;
    for (const auto& task : fake.tasks_in(*project)) pushed.insert(task["title"].get<std::string>());
    EXPECT_EQ(pushed, expected);
}

}  // namespace
}  // namespace qm::ticktick
