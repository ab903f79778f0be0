/*
 * Exercises the case sync from its title and marker rules up to whole rounds, which run through
 * dispatch_ticktick_action against a fake TickTick service and a test database. The CaseSyncTest
 * fixture connects an account and puts a manual clock into the services; its tests then arrange
 * to-dos, change one side or the other, run a round and compare link rows with the tasks the fake
 * holds. One test needs a process that dies in the middle of a round. It starts this same binary
 * again with an environment variable, which a static initializer checks before any test can run.
 */
#include "desks/ticktick/case_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "case/case_records/case_records_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_ticktick.h"
#include "desks/ticktick/ticktick_test_support.h"

namespace qm::ticktick {
namespace {

using qm::testing::FakeTickTick;
using Json = core::Json;

// In the child: one case round against the database, store and service the
// lines of the variable name, which dies once TickTick has answered the
// create and before the link records the task.
constexpr const char* kKillRoundEnv = "QM_TICKTICK_KILL_ROUND";
// Being a namespace-scope initializer, this runs before main, so the child never reaches the
// tests. In an ordinary run the variable is absent and it just yields false. The exit codes tell
// failures apart in the parent's message: 3 for arguments or a database that could not be used, 4
// for a round that came back without the kill.
[[maybe_unused]] const bool kill_child_ran = [] {
    const char* args = std::getenv(kKillRoundEnv);
    if (!args) return false;
    std::vector<std::string> parts;
    std::string rest = args;
    // Splits at newlines: "db\nstore\nbase" pushes "db" and "store" in the loop, and the last
    // part, which has no newline after it, is pushed below. The parts are then the database path,
    // the store directory and the service address.
    for (std::size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) parts.push_back(rest.substr(0, nl));
    parts.push_back(rest);
    if (parts.size() != 3) std::_Exit(3);
    auto pool = db::testing::open_test_pool(parts[0]);
    if (!pool) std::_Exit(3);
    TickTickServices s = testing::services_for(parts[1], parts[2]);
    s.database = &*pool;
    // SIGKILL cannot be caught, so no destructor, rollback or flush runs. What remains is what the
    // round had already written.
    s.after_remote_create = [] { ::raise(SIGKILL); };
    (void)run_case_sync(s);
    // Reached only when the hook was not called. The parent expects a death by signal, so this
    // exit fails its assertion.
    std::_Exit(4);
}();

// Ten characters stay whole; eleven become the first nine and "…". The Chinese titles take three
// bytes a character in UTF-8, so counting bytes would already cut the ten-character one. The last
// row shows that a leading space is kept.
TEST(CaseTaskConventions, ShortNamesCountCharacters) {
    const struct {
        const char* title;
        const char* short_name;
    } cases[] = {
        {"甲诉乙合同纠纷案件十", "甲诉乙合同纠纷案件十"},
        {"甲诉乙合同纠纷案件十一", "甲诉乙合同纠纷案件…"},
        {"0123456789", "0123456789"},
        {"0123456789A", "012345678…"},
        {" 甲案", " 甲案"},
    };
    for (const auto& c : cases) EXPECT_EQ(case_short_name(c.title), c.short_name) << c.title;
    EXPECT_EQ(case_task_title("甲案", " 立案 "), "【甲案】 立案 ");
}

// The third row matches both prefixes: the second would leave "任务", but the first one wins and
// only one is removed, which leaves "【乙】任务". The second row shows that the title is trimmed even
// when no prefix matches, and the last that an empty short name still matches "【】".
TEST(CaseTaskConventions, TitlePrefixesAreStrippedFirstMatchFirst) {
    const struct {
        const char* title;
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {
        {"  【甲公司诉乙公司】 递交证据 ", "甲公司诉乙公司", "x", "递交证据"},
        {"  【甲公司诉乙公司】 递交证据 ", "丙", "丁", "【甲公司诉乙公司】 递交证据"},
        {"【甲】【乙】任务", "甲", "甲】【乙", "【乙】任务"},
        {"【】任务", "", "", "任务"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_case_title_prefix(c.title, c.first, c.second), c.expected) << c.title;
    EXPECT_EQ(map_local_todo_status("in_progress"), "open");
    // Statuses are compared with their case, so a differently written one maps to none rather than
    // to "open".
    EXPECT_EQ(map_local_todo_status("In_Progress"), std::nullopt);
    EXPECT_EQ(map_local_todo_status("cancelled"), "cancelled");
}

TEST(CaseTaskConventions, MarkersAreWholeLines) {
    RemoteTask task;
    task.id = "t";
    EXPECT_FALSE(remote_task_has_marker(task, "m1"));
    // Both a carriage return and spaces around the marker are tolerated, while the further text
    // after the marker in the next sample makes the line a different one.
    task.content = "备注\r\n  卷宗台 · m1  ";
    EXPECT_TRUE(remote_task_has_marker(task, "m1"));
    task.content = "卷宗台 · m1 之后";
    EXPECT_FALSE(remote_task_has_marker(task, "m1"));
    task.content = "a\n卷宗台 · m1\nb";
    EXPECT_TRUE(remote_task_has_marker(task, "m1"));
}

class CaseSyncTest : public case_records::testing::CaseRecordsFixture {
protected:
    // The base fixture goes first because it provides the directory and database used here.
    // Connecting comes last, since the call already runs with the finished services.
    void SetUp() override {
        CaseRecordsFixture::SetUp();
        services_ = testing::services_for(dir_ / "app", fake_.base(), log_);
        services_.database = db_.get();
        services_.clock = &clock_;
        act("connectToken", {{"token", fake_.token()}});
    }
    ActionResult run(std::string_view action, const Json& payload = Json()) {
        return dispatch_ticktick_action(services_, action, payload);
    }
    Json act(std::string_view action, const Json& payload = Json()) {
        auto r = run(action, payload);
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // The counterpart of act: it expects a refusal and returns its text for comparison. An
    // unexpected success is recorded as a failure and gives an empty string, so the test goes on.
    std::string refused(std::string_view action, const Json& payload = Json()) {
        auto r = run(action, payload);
        EXPECT_FALSE(r) << action << " answered " << (r ? r->dump() : "");
        return r ? std::string() : r.error();
    }
    // Reads the case's current revision for each call and uses a new request id, so several to-dos
    // can be added to one case in a row.
    std::string add_todo(const std::string& case_id, const std::string& title,
                         std::optional<std::string> due = std::nullopt) {
        auto r = case_records::create_case_todo(
            pool(), scope, {"req-" + core::new_uuid_v4(), case_id, revision(case_id), title, due, std::nullopt});
        EXPECT_TRUE(r) << (r ? "" : std::string(r.error().message()));
        return r ? r->todo.id : std::string();
    }
    std::string project() { return text("SELECT remote_project_id FROM ticktick_case_sync_bindings WHERE state='active'"); }
    // NULL is returned as '<null>', so a test can tell an unset column from an empty one.
    std::string link(const std::string& todo, const std::string& column) {
        return text("SELECT COALESCE(" + column + ", '<null>') FROM ticktick_case_todo_links WHERE work_item_id = '" +
                    todo + "'");
    }
    std::string todo_field(const std::string& todo, const std::string& column) {
        return text("SELECT COALESCE(" + column + ", '<null>') FROM work_items WHERE id = '" + todo + "'");
    }
    // Dereferences the lookup without a check, so it may be used only after a round has recorded a
    // task that the fake still holds.
    Json task_of(const std::string& todo) { return *fake_.task(link(todo, "remote_task_id")); }

    FakeTickTick fake_;
    std::shared_ptr<testing::LogLines> log_ = std::make_shared<testing::LogLines>();
    // Time stands still unless a test advances it. The services keep a pointer to this clock, and
    // it is declared before them so that it outlives them.
    core::ManualClock clock_{core::SystemTime{std::chrono::seconds(1'900'000'000)}};
    TickTickServices services_;
};

TEST_F(CaseSyncTest, EnableCreatesTheProjectAndPushesOpenTodos) {
    const auto c = add_case("甲公司诉乙公司买卖合同纠纷");
    const auto open = add_todo(c, "递交证据", "2030-05-01");
    const auto archived_case = add_case("已归档案");
    add_todo(archived_case, "不推送");
    // The to-do of this case is open, so the archive date alone keeps it out; the single task
    // expected below proves it.
    archive(archived_case);

    EXPECT_EQ(act("caseSyncEnable"), (Json{{"ok", true}}));
    EXPECT_EQ(refused("caseSyncEnable"), "案件待办同步已开启");
    const auto p = project();
    ASSERT_EQ(fake_.tasks_in(p).size(), 1u);
    const Json task = task_of(open);
    // The case title has 13 characters, so the prefix holds its first nine, "甲公司诉乙公司买卖", followed
    // by "…".
    EXPECT_EQ(task["title"], "【甲公司诉乙公司买卖…】递交证据");
    EXPECT_EQ(task["tags"], Json::array({"卷宗台"}));
    EXPECT_EQ(task["dueDate"], "2030-05-01T00:00:00+0800");
    const std::string marker = link(open, "create_marker");
    // Enabling registers links in SQL with sixteen random bytes in hex, hence 32 digits without
    // dashes. The link the round adds further down has the 36-character form instead.
    EXPECT_TRUE(std::regex_match(marker, std::regex("[0-9a-f]{32}"))) << marker;
    EXPECT_EQ(task["content"], "卷宗台 · " + marker);
    EXPECT_EQ(link(open, "state"), "synced");
    EXPECT_EQ(link(open, "base_status"), "open");

    // A to-do made later gets a link with a fresh UUID marker in the next round.
    const auto later = add_todo(c, "开庭准备");
    act("caseSyncNow");
    EXPECT_TRUE(std::regex_match(link(later, "create_marker"), std::regex("[0-9a-f-]{36}")));
    EXPECT_EQ(task_of(later)["title"], "【甲公司诉乙公司买卖…】开庭准备");

    const Json status = act("caseSyncStatus");
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["projectName"], "案件待办");
    EXPECT_EQ(status["isOwnerDevice"], true);
    EXPECT_EQ(status["reviewCount"], 0);
    EXPECT_TRUE(status["lastSyncAt"].is_string());
    EXPECT_TRUE(status["lastError"].is_null());
}

// Each direction is tested against a to-do that has been synced before, so the round sees a change
// against the stored base values and not a first create.
TEST_F(CaseSyncTest, ChangesTravelBothWays) {
    const auto c = add_case("甲案");
    const auto todo = add_todo(c, "立案");
    act("caseSyncEnable");
    const std::string tid = link(todo, "remote_task_id");

    // Completed in TickTick: the to-do is completed, one revision later.
    const auto before = revision(c);
    fake_.edit_task(tid, {{"status", 2}});
    act("caseSyncNow");
    EXPECT_EQ(todo_field(todo, "status"), "completed");
    // The completion must count as exactly one change to the case, not one for the to-do and
    // another for the link.
    EXPECT_EQ(revision(c), before + 1);
    EXPECT_EQ(link(todo, "base_status"), "completed");

    // Changed locally: pushed with the marker kept and the prefix.
    const auto second = add_todo(c, "交证据");
    act("caseSyncNow");
    ASSERT_TRUE(case_records::update_case_todo(pool(), scope,
                                               {"u1", c, second, revision(c), "交补充证据", "2030-06-01", std::nullopt,
                                                "open"}));
    act("caseSyncNow");
    const Json pushed = task_of(second);
    EXPECT_EQ(pushed["title"], "【甲案】交补充证据");
    EXPECT_EQ(pushed["dueDate"], "2030-06-01T00:00:00+0800");
    // The push rewrites the task, and the marker line has to survive that, because it is what ties
    // the task to its link when the id is unknown.
    EXPECT_EQ(pushed["content"], "卷宗台 · " + link(second, "create_marker"));
}

// Covers two outcomes: a conflict the round settles itself and notes, and a change it refuses to
// apply and leaves for review.
TEST_F(CaseSyncTest, ConflictsAndRefusedTransitions) {
    const auto c = add_case("甲案");
    const auto a = add_todo(c, "原标题");
    const auto b = add_todo(c, "另一项");
    act("caseSyncEnable");

    // Both sides changed the title: the local one wins and is noted.
    fake_.edit_task(link(a, "remote_task_id"), {{"title", "【甲案】远端标题"}});
    ASSERT_TRUE(case_records::update_case_todo(pool(), scope,
                                               {"u-a", c, a, revision(c), "本地标题", std::nullopt, std::nullopt, "open"}));
    act("caseSyncNow");
    EXPECT_EQ(task_of(a)["title"], "【甲案】本地标题");
    EXPECT_EQ(link(a, "state"), "synced");
    EXPECT_EQ(link(a, "review_reason"), "conflict_local_wins");
    // Another round with nothing to merge must not clear the note; it stays until the user
    // acknowledges it.
    act("caseSyncNow");
    EXPECT_EQ(link(a, "review_reason"), "conflict_local_wins");

    // Cancelled remotely together with a new title: not a to-do's move.
    fake_.edit_task(link(b, "remote_task_id"), {{"status", -1}, {"title", "【甲案】改了"}});
    act("caseSyncNow");
    EXPECT_EQ(link(b, "state"), "needs_review");
    EXPECT_EQ(link(b, "review_reason"), "unsupported_local_transition");
    // The refused change must leave no trace on the local side, so the to-do is still open.
    EXPECT_EQ(todo_field(b, "status"), "open");

    const Json reviews = act("caseSyncListReviews", {{"caseFileId", c}});
    // Both links are listed, one as a conflict and one as a review, while the status counts only
    // the one in needs_review. That is why the next number is 1 and not 2.
    ASSERT_EQ(reviews.size(), 2u);
    EXPECT_EQ(act("caseSyncStatus")["reviewCount"], 1);
}

TEST_F(CaseSyncTest, Resolutions) {
    const auto c = add_case("甲案");
    const auto a = add_todo(c, "待确认");
    const auto b = add_todo(c, "待重推");
    const auto d = add_todo(c, "待解除");
    act("caseSyncEnable");
    // The states are written straight into the table, so the test covers the resolutions alone and
    // does not depend on how a round arrives at them.
    exec("UPDATE ticktick_case_todo_links SET review_reason = 'conflict_local_wins' WHERE work_item_id = '" + a + "'");
    exec("UPDATE ticktick_case_todo_links SET state = 'needs_review', review_reason = 'remote_moved' WHERE "
         "work_item_id IN ('" + b + "', '" + d + "')");
    const std::string old_task = link(b, "remote_task_id");

    // None of these calls may change a row, since the resolutions below start from the same links.
    // An id that is not a string counts as missing, and the last row is refused because that link
    // is in review and carries no conflict note.
    const struct {
        Json payload;
        const char* error;
    } refusals[] = {
        {Json{{"resolution", "acknowledge"}}, "缺待办编号"},
        {Json{{"workItemId", 5}, {"resolution", "acknowledge"}}, "缺待办编号"},
        {Json{{"workItemId", a}}, "缺处理方式"},
        {Json{{"workItemId", a}, {"resolution", "Repush"}}, "处理方式无效"},
        {Json{{"workItemId", a}, {"resolution", ""}}, "处理方式无效"},
        {Json{{"workItemId", b}, {"resolution", "acknowledge"}}, "同步提示已变化，请刷新后重试"},
    };
    for (const auto& r : refusals) EXPECT_EQ(refused("caseSyncResolve", r.payload), r.error) << r.payload.dump();
    EXPECT_TRUE(log_->has("[ticktick-case] action=caseSyncResolve failed"));

    act("caseSyncResolve", {{"workItemId", a}, {"resolution", "acknowledge"}});
    EXPECT_EQ(link(a, "review_reason"), "<null>");
    act("caseSyncResolve", {{"workItemId", b}, {"resolution", "repush"}});
    // Synced right away, because resolving with repush runs a round before it answers. The task id
    // must differ, which shows that the old task was not picked up again.
    EXPECT_EQ(link(b, "state"), "synced");
    EXPECT_NE(link(b, "remote_task_id"), old_task);
    act("caseSyncResolve", {{"workItemId", d}, {"resolution", "detach"}});
    EXPECT_EQ(link(d, "state"), "detached");
    EXPECT_EQ(link(d, "review_reason"), "user_detached");
    // Three open to-dos less the detached one. The acknowledged and the repushed to-do still
    // count.
    EXPECT_EQ(act("caseSyncPreview")["count"], 2);
}

// Switches the sync off and on twice: first with the project still there, where everything must be
// picked up again, then with the project removed, where the links start over.
TEST_F(CaseSyncTest, DisableThenEnableKeepsTheLinksAndAGoneProjectStartsOver) {
    const auto c = add_case("甲案");
    const auto todo = add_todo(c, "立案");
    act("caseSyncEnable");
    const auto first_project = project();
    const auto first_task = link(todo, "remote_task_id");
    // Gives the second binding a later created_at than the first. The last enable picks the newest
    // binding by that column, and the links hang on the second one; with equal times the choice
    // would be open.
    clock_.advance(std::chrono::seconds(1));
    act("caseSyncDisable");
    EXPECT_EQ(link(todo, "state"), "detached");
    act("caseSyncEnable");
    EXPECT_EQ(project(), first_project);
    EXPECT_EQ(link(todo, "state"), "synced");
    // The link kept its task id through the detached state, so the round goes on with the same
    // task and the project still holds just one.
    EXPECT_EQ(link(todo, "remote_task_id"), first_task);
    EXPECT_EQ(fake_.tasks_in(first_project).size(), 1u);

    clock_.advance(std::chrono::seconds(1));
    act("caseSyncDisable");
    fake_.remove_project(first_project);
    act("caseSyncEnable");
    EXPECT_NE(project(), first_project);
    EXPECT_TRUE(std::regex_match(link(todo, "create_marker"), std::regex("[0-9a-f]{32}")));
    ASSERT_EQ(fake_.tasks_in(project()).size(), 1u);
    // The earlier id pointed into the removed project, so the link must have been reset and given
    // a new task in the new one.
    EXPECT_NE(link(todo, "remote_task_id"), first_task);
}

// Follows one create whose answer is lost. The task exists on the service, but the link knows only
// that an attempt was made and when, so creating it again at once would produce a duplicate.
TEST_F(CaseSyncTest, ALostReplyIsClaimedByItsMarkerAfterAMinute) {
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    const auto todo = add_todo(c, "立案", "2030-05-01");
    fake_.apply_then_drop_next("POST", "task");
    // The round reports the failure, yet the attempt time stays on the link. The waiting period
    // below is measured from it.
    EXPECT_FALSE(run("caseSyncNow"));
    ASSERT_EQ(fake_.tasks_in(project()).size(), 1u);
    EXPECT_EQ(link(todo, "state"), "pending_create");
    EXPECT_NE(link(todo, "create_attempted_at"), "<null>");

    // At 59 seconds the round succeeds but leaves the link pending. One more second makes 60, and
    // the link is then bound to the task that already exists. The task count stays at one
    // throughout.
    clock_.advance(std::chrono::seconds(59));
    act("caseSyncNow");
    EXPECT_EQ(link(todo, "state"), "pending_create");
    clock_.advance(std::chrono::seconds(1));
    act("caseSyncNow");
    EXPECT_EQ(link(todo, "state"), "synced");
    ASSERT_EQ(fake_.tasks_in(project()).size(), 1u);
    EXPECT_EQ(link(todo, "remote_task_id"), fake_.tasks_in(project())[0]["id"]);
}

// The same gap as a lost reply, but produced by a real process death, so nothing in the process
// gets a chance to tidy up.
TEST_F(CaseSyncTest, AProcessKilledBetweenCreateAndRecordLeavesOneTask) {
    const auto c = add_case("甲案");
    act("caseSyncEnable");
    const auto todo = add_todo(c, "立案", "2030-05-01");
    // Between fork and exec the child only sets the variable and replaces itself. It must not
    // return into the test, which is why _Exit follows a failed exec.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kKillRoundEnv, (db_path_.string() + "\n" + (dir_ / "app").string() + "\n" + fake_.base()).c_str(), 1);
        ::execl("/proc/self/exe", "ticktick-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    // The parent must wait for the child's end before it looks at the database, or it would read
    // the link while the child's round is still under way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // The fake lives in the parent process, so the task it created for the child is still there
    // after the child's death.
    ASSERT_EQ(fake_.tasks_in(project()).size(), 1u);
    EXPECT_EQ(link(todo, "state"), "pending_create");

    // The stamp is the child's real time, long before this test's clock.
    act("caseSyncNow");
    EXPECT_EQ(link(todo, "state"), "synced");
    ASSERT_EQ(fake_.tasks_in(project()).size(), 1u);
    EXPECT_EQ(link(todo, "remote_task_id"), fake_.tasks_in(project())[0]["id"]);
}

// Two installations share one database and one store here and differ only in their installation
// id, so ownership alone decides what each may do.
TEST_F(CaseSyncTest, OnlyTheOwningComputerSyncsUntilItTakesOver) {
    const auto c = add_case("甲案");
    add_todo(c, "立案");
    act("caseSyncEnable");
    const auto requests = fake_.seen().size();

    TickTickServices other = services_;
    other.setup.installation_id = "22222222-2222-4222-8222-222222222222";
    add_todo(c, "第二项");
    // A round on a computer that does not own the binding is a success that sends nothing, not an
    // error; the unchanged number of requests proves it.
    ASSERT_TRUE(dispatch_ticktick_action(other, "caseSyncNow", Json()));
    EXPECT_EQ(fake_.seen().size(), requests);
    EXPECT_EQ((*dispatch_ticktick_action(other, "caseSyncStatus", Json()))["isOwnerDevice"], false);
    ASSERT_TRUE(dispatch_ticktick_action(other, "caseSyncTakeOver", Json()));
    EXPECT_EQ((*dispatch_ticktick_action(other, "caseSyncStatus", Json()))["isOwnerDevice"], true);
    EXPECT_EQ(act("caseSyncStatus")["isOwnerDevice"], false);
    EXPECT_EQ(count("SELECT count(*) FROM ticktick_case_sync_bindings WHERE state = 'active'"), 1);
    // The takeover ran a round of its own, which pushed the second to-do. Two tasks rather than
    // three show that the first link was carried over with its task.
    EXPECT_EQ(fake_.tasks_in(project()).size(), 2u);
}

// Here the second computer has a database and a store of its own. The copy brings along the
// binding and the links, and with them the first computer's ownership.
TEST_F(CaseSyncTest, ASecondComputerOnACopyOfTheDatabaseWaitsUntilItTakesOver) {
    const auto c = add_case("甲案");
    add_todo(c, "立案");
    act("caseSyncEnable");
    const auto copy_path = dir_ / "other" / "quillmark.db";
    std::filesystem::create_directories(copy_path.parent_path());
    // VACUUM INTO writes a consistent snapshot of the open database to a new file, but does not
    // create directories, so those are made beforehand.
    exec("VACUUM INTO '" + copy_path.string() + "'");
    auto copied = db::testing::open_test_pool(copy_path);
    ASSERT_TRUE(copied) << copied.error().text();
    db::V5Database copy = std::move(*copied);

    // Its own data home and installation: it connects with the same account.
    TickTickServices other = testing::services_for(dir_ / "other" / "app", fake_.base());
    other.setup.installation_id = "22222222-2222-4222-8222-222222222222";
    other.database = &copy;
    other.clock = &clock_;
    ASSERT_TRUE(dispatch_ticktick_action(other, "connectToken", Json{{"token", fake_.token()}}));
    // Created in the copy only, with the revision read from the copy. The original database does
    // not learn of this to-do.
    const auto later = case_records::create_case_todo(
        copy.pool(), scope,
        {"req-copy", c, db::testing::scalar_int_on(copy, "SELECT current_revision FROM case_domain_revisions WHERE "
                                               "case_file_id = '" + c + "'"),
         "副本新增", std::nullopt, std::nullopt});
    ASSERT_TRUE(later);
    const auto requests = fake_.seen().size();
    ASSERT_TRUE(dispatch_ticktick_action(other, "caseSyncNow", Json()));
    EXPECT_EQ(fake_.seen().size(), requests);  // not the owner: nothing sent
    EXPECT_EQ((*dispatch_ticktick_action(other, "caseSyncStatus", Json()))["isOwnerDevice"], false);

    ASSERT_TRUE(dispatch_ticktick_action(other, "caseSyncTakeOver", Json()));
    EXPECT_EQ((*dispatch_ticktick_action(other, "caseSyncStatus", Json()))["isOwnerDevice"], true);
    // A further round after the takeover must add nothing; the count of two below would catch a
    // duplicate.
    ASSERT_TRUE(dispatch_ticktick_action(other, "caseSyncNow", Json()));
    const auto copy_project = db::testing::scalar_text_on(
        copy, "SELECT remote_project_id FROM ticktick_case_sync_bindings WHERE state = 'active'");
    ASSERT_TRUE(copy_project);
    EXPECT_EQ(*copy_project, project());  // the same project, now fed by the copy
    const auto tasks = fake_.tasks_in(*copy_project);
    ASSERT_EQ(tasks.size(), 2u);
    std::set<std::string> titles;
    for (const auto& t : tasks) titles.insert(t["title"].get<std::string>());
    // Comparing the titles and not just the number shows that the earlier task was kept and the
    // new to-do was the one added.
    EXPECT_EQ(titles, (std::set<std::string>{"【甲案】立案", "【甲案】副本新增"}));
}

// Each way a round fails names its cause, in the round's answer and as the
// status's last error, and a failed round is logged; the failures of single
// links are counted and logged one by one while the walk goes on.
TEST_F(CaseSyncTest, AFailedRoundNamesItsCause) {
    const auto c = add_case("甲公司诉乙公司买卖合同纠纷");
    add_todo(c, "递交证据");
    act("caseSyncEnable");
    auto links = [&] { return text("SELECT count(*) FROM ticktick_case_todo_links"); };
    // Replaces the access token in the store, with the store lock held across load and save so
    // that no other writer comes between them. A failed ASSERT leaves only this lambda, not the
    // test.
    auto with_tokens = [&](std::optional<std::string> token) {
        auto guard = lock_ticktick_store();
        auto state = load_ticktick_state(services_.store);
        ASSERT_TRUE(state) << state.error();
        state->tokens.access_token = std::move(token);
        ASSERT_TRUE(save_ticktick_state(services_.store, *state));
    };
    struct Case {
        const char* name;
        std::function<void()> arrange, restore;
        std::function<void(const std::string&)> check;
    };
    std::optional<std::string> kept_token;
    {
        auto state = load_ticktick_state(services_.store);
        ASSERT_TRUE(state);
        kept_token = state->tokens.access_token;
    }
    // Set while one case is arranged and read when it is checked, so it has to outlive both
    // lambdas, which capture it by reference.
    std::string before_links;
    // The order of the cases matters. The third adds a to-do and fails before it is registered,
    // and the fourth adds another, so its round has two creates to fail and its message must say
    // 2.
    const Case cases[] = {
        {"not connected", [&] { with_tokens(std::string()); }, [&] { with_tokens(kept_token); },
         [](const std::string& e) { EXPECT_EQ(e, "请先连接滴答清单"); }},
        {"two active bindings",
         [&] {
             // Copies the active row under another id, since the round must refuse to choose
             // between two bindings.
             exec("INSERT INTO ticktick_case_sync_bindings SELECT 'second-binding', data_space_id, api_base, "
                  "remote_project_id, owner_installation_id, state, created_at, updated_at FROM "
                  "ticktick_case_sync_bindings WHERE state = 'active'");
         },
         [&] { exec("DELETE FROM ticktick_case_sync_bindings WHERE id = 'second-binding'"); },
         [](const std::string& e) { EXPECT_EQ(e, "案件同步绑定异常"); }},
        {"the project's tasks cannot be read",
         [&] {
             add_todo(c, "不应登记");
             before_links = links();
             fake_.answer_next("GET", "project/.*/data", 500, "{}");
         },
         [] {},
         [&](const std::string& e) {
             EXPECT_FALSE(e.empty());
             // A failure to read the project concerns the whole round, so it must not be worded
             // like the count of failed links.
             EXPECT_EQ(e.find("条案件待办同步失败"), std::string::npos) << e;
             EXPECT_EQ(links(), before_links) << "nothing registered before the tasks were read";
         }},
        {"two links fail",
         [&] {
             add_todo(c, "开庭准备");
             // The to-do the failed read left unregistered and this one.
             fake_.answer_next("POST", "task", 500, "{}");
             // One failing answer for each of the two creates. That both are used up shows that
             // the walk goes on after the first failure.
             fake_.answer_next("POST", "task", 500, "{}");
         },
         [] {},
         [&](const std::string& e) {
             EXPECT_TRUE(e.starts_with("2 条案件待办同步失败：")) << e;
             std::lock_guard lock(log_->mu);
             EXPECT_EQ(std::count(log_->lines.begin(), log_->lines.end(), "[ticktick-case-sync] 同步单条失败"), 2);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            // Emptied for each case, so the log check cannot be satisfied by a line from the case
            // before it.
            std::lock_guard lock(log_->mu);
            log_->lines.clear();
        }
        k.arrange();
        const std::string e = refused("caseSyncNow");
        k.check(e);
        EXPECT_TRUE(log_->has("[ticktick] 案件待办同步失败"));
        // Read before the cause is removed, and it must be the very text the round returned.
        EXPECT_EQ(act("caseSyncStatus")["lastError"], e);
        k.restore();
    }
    // Once the causes are gone the next round succeeds and clears the error.
    act("caseSyncNow");
    EXPECT_TRUE(act("caseSyncStatus")["lastError"].is_null());
}

// The fixture has connected the account, so only the binding is missing. A round then has nothing
// to do and succeeds, whereas a takeover is refused because there is nothing to take over.
TEST_F(CaseSyncTest, RoundsWithoutABindingOrConnectionAreQuiet) {
    act("caseSyncNow");
    EXPECT_TRUE(fake_.seen().size() > 0);
    EXPECT_EQ(refused("caseSyncTakeOver"), "案件待办同步尚未开启");
    const Json status = act("caseSyncStatus");
    EXPECT_EQ(status["enabled"], false);
    EXPECT_TRUE(status["projectName"].is_null());
    EXPECT_EQ(status["isOwnerDevice"], true);
    const Json preview = act("caseSyncPreview");
    // False because no earlier project was recorded, even though enabling would create one.
    EXPECT_EQ(preview["recreateMissingProject"], false);
    EXPECT_EQ(preview["count"], 0);
}

}  // namespace
}  // namespace qm::ticktick
