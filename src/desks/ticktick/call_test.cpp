/*
 * Drives the actions through dispatch_ticktick_action against a fake service and a store in a
 * temporary directory, then checks the answers, the saved state, the log and the requests the fake
 * received. TickTickCallTest starts unconnected and without a database, so a test must call
 * connect() or assign services_.database when it needs them. MirrorRoundTest builds on it with a
 * connected, empty project, and its tests alternate local edits, edits on the fake and sync
 * rounds.
 */
#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "foundation/core/time.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "fakes/fake_ticktick.h"
#include "desks/ticktick/ticktick.h"
#include "desks/ticktick/ticktick_test_support.h"

namespace qm::ticktick {
namespace {

using qm::testing::FakeTickTick;
using qm::testing::TempDir;
using testing::LogLines;
using testing::services_for;
using Json = core::Json;

// The helpers come in pairs: ok() and fails() check the outcome of an action, while state() and
// save() go around the actions to inspect or plant stored values.
class TickTickCallTest : public ::testing::Test {
protected:
    // The initializers depend on the order of the members below: the directory, the fake and the
    // log must exist before services_ is built from them.
    TickTickCallTest() : log_(std::make_shared<LogLines>()), services_(services_for(dir_ / "app", fake_.base(), log_)) {}

    ActionResult call(std::string_view action, const Json& payload = Json()) {
        return dispatch_ticktick_action(services_, action, payload);
    }
    // A failure is recorded but does not stop the test; the caller then goes on with a null Json.
    Json ok(std::string_view action, const Json& payload = Json()) {
        auto r = call(action, payload);
        EXPECT_TRUE(r) << action << ": " << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Returns the error text so tests can compare the exact wording; an unexpected success is
    // recorded and gives an empty string.
    std::string fails(std::string_view action, const Json& payload = Json()) {
        auto r = call(action, payload);
        EXPECT_FALSE(r) << action << " answered " << (r ? r->dump() : "");
        return r ? std::string() : r.error();
    }
    // The test's business database with its one data space.
    db::V5Database& database() {
        // The identity is created under the same installation id the services use. The helper does
        // not connect the two: a test must still set services_.database itself.
        auto& database = db::testing::shared_business_database();
        auto identity = db::ensure_local_identity(database.pool(), *services_.setup.installation_id);
        EXPECT_TRUE(identity) << (identity ? "" : identity.error().text());
        return database;
    }
    // The space and newline around the token make each use of this helper cover the trimming as
    // well.
    void connect() { ok("connectToken", {{"token", " " + fake_.token() + "\n"}}); }
    // Loads from the store on each call, so a copy taken earlier does not see later actions. A
    // failed load is not handled here.
    TickTickState state() { return *load_ticktick_state(services_.store); }
    // Writes the whole state back, so the copy should be a fresh one, or newer changes are
    // overwritten. The ASSERT leaves only this helper, not the calling test.
    void save(const TickTickState& s) { ASSERT_TRUE(save_ticktick_state(services_.store, s)); }

    TempDir dir_;
    FakeTickTick fake_;
    std::shared_ptr<LogLines> log_;
    TickTickServices services_;
};

// A store that was never written reads as defaults instead of an error: auto-sync is on,
// everything else is empty or zero.
TEST_F(TickTickCallTest, StatusOfAMissingStore) {
    EXPECT_EQ(ok("status"), (Json{{"connected", false},
                                  {"projectId", nullptr},
                                  {"projectName", nullptr},
                                  {"cutoffMs", 0},
                                  {"lastSyncMs", 0},
                                  {"itemCount", 0},
                                  {"autoSync", true},
                                  {"lastError", nullptr}}));
}

// Follows a connect from rejected payloads through a rejected token to a saved connection. The
// order matters, because the missing store file is only meaningful before the first success.
TEST_F(TickTickCallTest, ConnectChecksTheTokenFindsTheInboxAndKeepsTheTokenSealed) {
    // No payload, blank text, a number and an array all end in the same message as an empty token,
    // before any request.
    for (const Json& payload : {Json(), Json{{"token", "  \n"}}, Json{{"token", 5}}, Json::array()}) {
        EXPECT_EQ(fails("connectToken", payload), "请先粘贴 API 口令") << payload.dump();
    }
    EXPECT_EQ(fails("connectToken", {{"token", "tp_wrong"}}),
              "API 口令无效或无权限(验证失败):清单列表 401:API 口令无效或已失效");
    // The rejected token left no file behind, so the check does come before the first write.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "app" / "ticktick_sync.json"));

    connect();
    const Json status = ok("status");
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["projectId"], FakeTickTick::inbox_id());
    EXPECT_EQ(status["projectName"], "📥 收件箱");
    EXPECT_GT(status["cutoffMs"].get<std::int64_t>(), 0);
    // Finding the inbox takes one created task and one deletion, and afterwards the inbox must be
    // empty again: the probe leaves nothing for the user to clean up.
    EXPECT_EQ(fake_.count("POST", "task"), 1u);
    EXPECT_EQ(fake_.count("DELETE", "project/.*/task/.*"), 1u);
    EXPECT_TRUE(fake_.tasks_in(FakeTickTick::inbox_id()).empty());
    bool probed = false;
    for (const auto& seen : fake_.seen()) {
        probed = probed || (seen.method == "POST" && seen.body.find("QuillMark·收件箱探测(可删)") != std::string::npos);
    }
    EXPECT_TRUE(probed);

    const auto path = dir_ / "app" / "ticktick_sync.json";
    EXPECT_EQ(qm::testing::mode_of(path), 0600u);
    // The token must not appear as plain text in the file. The file mode checked above is a
    // separate protection.
    EXPECT_EQ(core::read_file(path)->find(fake_.token()), std::string::npos);

    // A new process reads the same connection.
    TickTickServices restarted = services_for(dir_ / "app", fake_.base());
    EXPECT_EQ((*dispatch_ticktick_action(restarted, "status", Json()))["connected"], true);
}

// Both bases lead to the same fake. The added slash is what lets the saved config show which one
// was picked.
TEST_F(TickTickCallTest, ConnectPicksTheServiceAndKeepsAnEarlierCutoff) {
    services_.setup.ticktick_api_base = fake_.base() + "/";
    ok("connectToken", {{"token", fake_.token()}, {"server", "ticktick"}});
    EXPECT_EQ(state().config.api_base, fake_.base() + "/");
    const auto cutoff = state().sync_enabled_at_ms;
    const auto probes = fake_.count("POST", "task");
    // A different case, another name and null all select the default service, so only the exact
    // spelling counts.
    for (const Json& server : {Json("TickTick"), Json("dida"), Json(nullptr)}) {
        ok("connectToken", {{"token", fake_.token()}, {"server", server}});
        EXPECT_EQ(state().config.api_base, fake_.base()) << server.dump();
    }
    // Reconnecting three times must not move the cutoff, since it marks when syncing began.
    EXPECT_EQ(state().sync_enabled_at_ms, cutoff);
    // The project was set by the first connect: no further inbox requests.
    EXPECT_EQ(fake_.count("POST", "task"), probes);
}

// An unknown action returns an error in each case, but only the two sync prefixes produce a log
// line. The last check shows that names are case-sensitive.
TEST_F(TickTickCallTest, UnknownActionsAndCaseFailuresAreLogged) {
    EXPECT_EQ(fails("foo"), "未知 action:foo");
    EXPECT_FALSE(log_->has("[ticktick-case] action=foo failed"));
    EXPECT_EQ(fails("caseSyncFoo"), "未知 action:caseSyncFoo");
    EXPECT_TRUE(log_->has("[ticktick-case] action=caseSyncFoo failed"));
    EXPECT_EQ(fails("reminderSyncBar"), "未知 action:reminderSyncBar");
    EXPECT_TRUE(log_->has("[ticktick-reminder] action=reminderSyncBar failed"));
    EXPECT_EQ(fails("Status"), "未知 action:Status");
}

// The cases run on one unconnected fixture, which works because each is refused before anything is
// saved. The last three need a connection, and syncNow words its refusal differently from the
// actions that ask for the token.
TEST_F(TickTickCallTest, PayloadChecksOfTheStoreActions) {
    const struct {
        const char* action;
        Json payload;
        const char* error;
    } cases[] = {
        {"setProject", Json{{"projectId", nullptr}}, "缺 projectId"},
        {"setProject", Json::array(), "缺 projectId"},
        {"setAutoSync", Json{{"on", "true"}}, "缺 on"},
        {"setAutoSync", Json(), "缺 on"},
        {"toggleItem", Json{{"done", true}}, "缺 id"},
        {"deleteItem", Json{{"id", 3}}, "缺 id"},
        {"addItem", Json{{"title", "  "}}, "待办内容不能为空"},
        {"toggleItem", Json{{"id", "nope"}}, "待办不存在"},
        {"listProjects", Json(), "未连接滴答清单"},
        {"setProject", Json{{"projectId", "__inbox__"}}, "未连接滴答清单"},
        {"syncNow", Json(), "尚未连接滴答清单"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(c.action, c.payload), c.error) << c.action << " " << c.payload.dump();
}

// Uses three choices in turn: a first project, the same one again, then the inbox. Only the last
// is a change and may empty the list.
TEST_F(TickTickCallTest, ProjectChoiceResetsTheMirrorListOnlyForAnotherProject) {
    connect();
    const auto p = fake_.add_project("工作");
    ok("setProject", {{"projectId", p}, {"projectName", "工作"}});
    ok("addItem", {{"title", "写起诉状"}});
    // No round has run yet, so the baseline and the sync time are planted by hand; otherwise the
    // later checks for reset values would pass without any reset.
    auto s = state();
    s.baseline_captured = true;
    s.baseline_ids = {"x"};
    s.last_sync_ms = 9;
    save(s);
    // Same id but no name: the list and baseline survive, while the saved name is gone.
    ok("setProject", {{"projectId", p}});
    EXPECT_EQ(state().items.size(), 1u);
    EXPECT_TRUE(state().baseline_captured);
    EXPECT_FALSE(state().config.project_name);

    // The placeholder must be stored as the real inbox id with the short name, and every mirror
    // value planted above must be back at its start.
    ok("setProject", {{"projectId", "__inbox__"}});
    EXPECT_EQ(state().config.project_id, FakeTickTick::inbox_id());
    EXPECT_EQ(state().config.project_name, "📥 收件箱");
    EXPECT_TRUE(state().items.empty());
    EXPECT_FALSE(state().baseline_captured);
    EXPECT_TRUE(state().baseline_ids.empty());
    EXPECT_EQ(state().last_sync_ms, 0);

    ok("clearProject");
    EXPECT_FALSE(state().config.project_id);
    ok("setAutoSync", {{"on", false}});
    EXPECT_FALSE(state().config.auto_sync);
}

// The fake also lists its own inbox as a normal project, so the inbox shows up twice: once as the
// placeholder and once under its real id.
TEST_F(TickTickCallTest, ListProjectsOffersTheInboxFirstAndHidesBoundProjects) {
    connect();
    const auto shown = fake_.add_project("工作");
    EXPECT_EQ(ok("listProjects"),
              (Json{{{"id", "__inbox__"}, {"name", "📥 收件箱(Inbox)"}}, {{"id", "inbox-0001"}, {"name", "Inbox"}},
                    {{"id", shown}, {"name", "工作"}}}));
    // Without a database nothing is hidden, and the line says why.
    EXPECT_TRUE(log_->has("[ticktick-case] 读取排除清单失败，镜像清单继续显示"));

    // The local variable has the same name as the helper, so this-> is needed to reach the
    // function.
    auto& database = this->database();
    services_.database = &database;
    const auto bound = fake_.add_project("案件待办");
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    // The row is inserted directly and is already detached, which shows that a project stays
    // hidden after its sync is switched off.
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO ticktick_case_sync_bindings (id, data_space_id, api_base, remote_project_id, "
        "owner_installation_id, state, created_at, updated_at) VALUES ('b1', 's', 'x', ?, 'i', 'detached', 't', 't')",
        bound));
    const Json listed = ok("listProjects");
    for (const auto& entry : listed) EXPECT_NE(entry["id"], bound);
    // Four candidates are the placeholder, the fake's inbox and two added projects; the bound one
    // is taken away, leaving three.
    EXPECT_EQ(listed.size(), 4u - 1u);
}

// Covers an entry's local life without any round: its defaults, order, toggling and both ways of
// deleting.
TEST_F(TickTickCallTest, MirrorEntriesAreListedOpenFirstNewestFirst) {
    connect();
    const Json a = ok("addItem", {{"title", " 甲 "}, {"due", " 2030-01-02"}});
    EXPECT_EQ(a["title"], "甲");
    // The title is trimmed but the due text keeps its leading space: only a blank due text is
    // replaced, by today's date as checked below.
    EXPECT_EQ(a["due"], " 2030-01-02");
    EXPECT_EQ(a["dirty"], true);
    EXPECT_TRUE(a["ticktickId"].is_null());
    // Guards the shape of the answer: adding or dropping a field of the entry has to be a
    // deliberate change here.
    EXPECT_EQ(a.size(), 9u);
    const Json b = ok("addItem", {{"title", "乙"}, {"due", "   "}});
    EXPECT_EQ(b["due"], core::format_local_date(core::system_clock_instance().now()));
    ok("addItem", {{"title", "丙"}});

    auto s = state();
    // Entries added in quick succession could share a time, so fixed values make the order
    // certain.
    s.items[0].updated_at_ms = 100;
    s.items[1].updated_at_ms = 300;
    s.items[2].updated_at_ms = 200;
    s.items[2].done = true;
    // This entry has the newest time of all but is marked deleted. It must be missing from the
    // list and from the count of 3.
    s.items.push_back(MirrorItem{"d", "t-x", "丁", false, std::nullopt, 1, 999, true, true});
    save(s);
    std::vector<std::string> titles;
    for (const auto& item : ok("listItems")) titles.push_back(item["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"乙", "甲", "丙"}));
    EXPECT_EQ(ok("status")["itemCount"], 3);

    ok("toggleItem", {{"id", a["id"]}, {"done", true}});
    EXPECT_TRUE(state().items[0].done);
    // Leaving out "done" means false, so this call reopens the entry.
    ok("toggleItem", {{"id", a["id"]}});
    EXPECT_FALSE(state().items[0].done);

    // Never pushed: gone at once. Pushed: kept, marked for the next round.
    ok("deleteItem", {{"id", b["id"]}});
    EXPECT_EQ(state().items.size(), 3u);
    s = state();
    // A task id is planted to imitate an entry that was pushed. Clearing dirty makes the later
    // check prove that the deletion itself sets it.
    s.items[0].ticktick_id = "t-a";
    s.items[0].dirty = false;
    save(s);
    ok("deleteItem", {{"id", a["id"]}});
    EXPECT_TRUE(state().items[0].deleted);
    EXPECT_TRUE(state().items[0].dirty);
    // Unlike toggling, deleting an unknown id is a success.
    EXPECT_EQ(ok("deleteItem", {{"id", "no-such"}}), (Json{{"ok", true}}));
}

// Without a database the case sync cannot be disabled, and that step comes first. The failed
// disconnect must therefore leave the connection usable.
TEST_F(TickTickCallTest, DisconnectNeedsTheDatabaseAndThenForgetsTheConnection) {
    connect();
    ok("addItem", {{"title", "甲"}});
    EXPECT_EQ(fails("disconnect"), "案件数据库尚未就绪");
    EXPECT_EQ(ok("status")["connected"], true);
    EXPECT_EQ(fails("caseSyncDisable"), "案件数据库尚未就绪");
    EXPECT_TRUE(log_->has("[ticktick-case] action=caseSyncDisable failed"));

    auto& database = this->database();
    services_.database = &database;
    ok("disconnect");
    const auto s = state();
    EXPECT_FALSE(s.tokens.access_token);
    EXPECT_EQ(s.sync_enabled_at_ms, 0);
    EXPECT_TRUE(s.items.empty());
    EXPECT_FALSE(s.config.project_id);
    // The service base survives while token, cutoff, entries and project are gone.
    EXPECT_EQ(s.config.api_base, fake_.base());
    EXPECT_EQ(ok("status")["connected"], false);
}

// Disabling detaches the binding and its links in the database. A link that was waiting for review
// gets its reason prefixed, so the pending review can still be recognised afterwards.
TEST_F(TickTickCallTest, DisablingTheCaseSyncDetachesItsLinksAndKeepsReviewReasons) {
    auto& database = this->database();
    services_.database = &database;
    auto space = db::resolve_host_data_space(database.pool());
    ASSERT_TRUE(space) << space.error();
    auto conn = database.pool().acquire();
    ASSERT_TRUE(conn);
    auto& c = conn->get();
    ASSERT_TRUE(c.execute(
        "INSERT INTO ticktick_case_sync_bindings (id, data_space_id, api_base, remote_project_id, "
        "owner_installation_id, state, created_at, updated_at) VALUES ('b1', ?, 'x', 'p', 'other', 'active', 't', 't')",
        *space));
    // One link per case: under review with a reason, under review without one, synced with a
    // reason to keep, and already detached.
    const char* links[][3] = {{"w1", "needs_review", "remote_moved"}, {"w2", "needs_review", nullptr},
                              {"w3", "synced", "conflict_local_wins"}, {"w4", "detached", "user_detached"}};
    for (const auto& l : links) {
        ASSERT_TRUE(c.execute("INSERT INTO ticktick_case_todo_links (work_item_id, data_space_id, case_file_id, "
                              "binding_id, create_marker, state, review_reason, created_at, updated_at) VALUES "
                              "(?, ?, 'c', 'b1', 'm', ?, ?, 't', 't')",
                              std::string(l[0]), *space, std::string(l[1]),
                              l[2] ? std::optional<std::string>(l[2]) : std::nullopt));
    }
    ok("caseSyncDisable");
    // The rows start with 't' as updated_at, so a value still equal to 't' shows that the row was
    // not written.
    auto st = c.prepare("SELECT work_item_id, state, review_reason, updated_at FROM ticktick_case_todo_links ORDER BY 1");
    ASSERT_TRUE(st);
    std::vector<std::string> rows;
    while (*st->step()) {
        rows.push_back(st->column_text(0) + " " + st->column_text(1) + " " + st->column_text(2) +
                       (st->column_text(3) == "t" ? " untouched" : ""));
    }
    // w1 turns from remote_moved into resume_review:remote_moved, and w2 has only the prefix
    // because its reason was null. w3 keeps its reason as it was, and w4 must not be touched at
    // all.
    EXPECT_EQ(rows, (std::vector<std::string>{"w1 detached resume_review:remote_moved", "w2 detached resume_review:",
                                              "w3 detached conflict_local_wins", "w4 detached user_detached untouched"}));
    auto state_of = c.prepare("SELECT state FROM ticktick_case_sync_bindings WHERE id = 'b1'");
    ASSERT_TRUE(state_of && *state_of->step());
    EXPECT_EQ(state_of->column_text(0), "detached");
    // Nothing active: still a success.
    ok("caseSyncDisable");
    ok("reminderSyncDisable");
}

// ---- the mirror round

class MirrorRoundTest : public TickTickCallTest {
protected:
    void SetUp() override {
        connect();
        project_ = fake_.add_project("镜像");
        ok("setProject", {{"projectId", project_}, {"projectName", "镜像"}});
    }
    // Runs one mirror round. The first one in a test only records which tasks already exist, so
    // most tests spend one before adding anything.
    Json round() { return ok("syncNow"); }
    std::string project_;
};

// The first round takes the existing task ids as a baseline and imports nothing; tasks that appear
// later are pulled once.
TEST_F(MirrorRoundTest, TasksAlreadyThereAreNotImportedButLaterOnesAre) {
    const auto before = fake_.add_task({{"projectId", project_}, {"title", "旧任务"}});
    Json first = round();
    EXPECT_EQ(first, (Json{{"pulled", 0}, {"pushed", 0}, {"completedRemote", 0}, {"deletedRemote", 0},
                           {"errors", Json::array()}}));
    // The old task is remembered by id. That is what keeps it out in later rounds too, where the
    // count is 1 for the new task alone.
    EXPECT_EQ(state().baseline_ids, std::vector<std::string>{before});
    EXPECT_TRUE(state().items.empty());

    fake_.add_task({{"projectId", project_}, {"title", "新任务"}, {"startDate", "2030-02-03T00:00:00.000+0800"}});
    EXPECT_EQ(round()["pulled"], 1);
    ASSERT_EQ(state().items.size(), 1u);
    EXPECT_EQ(state().items[0].title, "新任务");
    // The task has a start date and no due date, so the start date fills in, and the service's
    // text is stored unchanged.
    EXPECT_EQ(state().items[0].due, "2030-02-03T00:00:00.000+0800");
    EXPECT_FALSE(state().items[0].dirty);
    // Pulling again finds the entry by its task id, so nothing is imported twice.
    EXPECT_EQ(round()["pulled"], 0);
    EXPECT_EQ(state().last_error, std::nullopt);
    EXPECT_GT(state().last_sync_ms, 0);
}

// Takes one entry through creation, completion, reopening and deletion, with a round after each
// step to carry it to the fake.
TEST_F(MirrorRoundTest, AddToggleAndDeleteReachTheService) {
    round();
    const Json item = ok("addItem", {{"title", "交证据"}, {"due", "2030-04-01"}});
    EXPECT_EQ(round()["pushed"], 1);
    const auto id = state().items[0].ticktick_id;
    ASSERT_TRUE(id);
    const auto task = fake_.task(*id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->at("title"), "交证据");
    // A plain local date is sent as an all-day task with a time added: 2030-04-01 becomes
    // 2030-04-01T09:00:00+0800.
    EXPECT_EQ(task->at("dueDate"), "2030-04-01T09:00:00+0800");
    EXPECT_EQ(task->at("isAllDay"), true);
    // The next fetch finds the entry by its task: no duplicate.
    EXPECT_EQ(round()["pulled"], 0);
    EXPECT_EQ(state().items.size(), 1u);

    ok("toggleItem", {{"id", item["id"]}, {"done", true}});
    EXPECT_EQ(round()["pushed"], 1);
    // Done is sent as status 2 and open as status 0.
    EXPECT_EQ(fake_.task(*id)->at("status"), 2);
    ok("toggleItem", {{"id", item["id"]}, {"done", false}});
    EXPECT_EQ(round()["pushed"], 1);
    EXPECT_EQ(fake_.task(*id)->at("status"), 0);

    ok("deleteItem", {{"id", item["id"]}});
    Json deleted = round();
    EXPECT_EQ(deleted["deletedRemote"], 1);
    // The round that deletes the task must not import it again as new, and the marked entry leaves
    // the store once the deletion succeeded.
    EXPECT_EQ(deleted["pulled"], 0);
    EXPECT_FALSE(fake_.task(*id));
    EXPECT_TRUE(state().items.empty());
}

// Both tasks are completed on the service, but only the entry without a pending local change may
// take that over.
TEST_F(MirrorRoundTest, ATaskCompletedOnTheServiceMarksItsEntryDone) {
    round();
    ok("addItem", {{"title", "甲"}});
    ok("addItem", {{"title", "乙"}});
    round();
    auto s = state();
    fake_.edit_task(*s.items[0].ticktick_id, {{"status", 2}});
    fake_.edit_task(*s.items[1].ticktick_id, {{"status", 2}});
    ok("toggleItem", {{"id", s.items[1].id}, {"done", false}});  // a local change waits for its own push
    // The queued failure keeps the second entry's push from succeeding, so its dirty flag is still
    // visible after the round.
    fake_.answer_next("POST", "task/.*", 500, "busy");
    Json r = round();
    // One and not two: the dirty entry is skipped although its task is completed as well.
    EXPECT_EQ(r["completedRemote"], 1);
    s = state();
    EXPECT_TRUE(s.items[0].done);
    EXPECT_FALSE(s.items[1].done);
    EXPECT_TRUE(s.items[1].dirty);
}

// Runs the same kind of remote edit twice, first against a newer local time and then against an
// older one, to show that the later change wins.
TEST_F(MirrorRoundTest, ChangesOnTheServiceReplaceOlderLocalValuesOnly) {
    round();
    ok("addItem", {{"title", "原标题"}});
    round();
    auto s = state();
    const auto tid = *s.items[0].ticktick_id;
    // The fake's times lie in 2030; a local change after them wins.
    s.items[0].updated_at_ms = 1'900'000'000'000 + 1'000'000'000;
    save(s);
    fake_.edit_task(tid, {{"title", "远端改"}});
    round();
    EXPECT_EQ(state().items[0].title, "原标题");

    s = state();
    // A time of 1 ms makes the local value older than any edit made by the fake.
    s.items[0].updated_at_ms = 1;
    save(s);
    fake_.edit_task(tid, {{"title", "远端改"}, {"dueDate", "2030-06-01T00:00:00.000+0800"}});
    round();
    EXPECT_EQ(state().items[0].title, "远端改");
    EXPECT_EQ(state().items[0].due, "2030-06-01T00:00:00.000+0800");
    // Taking over the remote values does not set a new local time; it stays at the planted 1.
    EXPECT_EQ(state().items[0].updated_at_ms, 1);
}

// One failed request does not end the round: the second entry is still tried, and both messages
// are kept.
TEST_F(MirrorRoundTest, FailedRequestsAreJoinedIntoTheLastError) {
    round();
    ok("addItem", {{"title", "甲"}});
    ok("addItem", {{"title", "乙"}});
    // The two queued answers are used up in order, so the first entry gets the 500 and the second
    // the 503.
    fake_.answer_next("POST", "task", 500, "one");
    fake_.answer_next("POST", "task", 503, "two");
    Json r = round();
    EXPECT_EQ(r["errors"], Json::array({"创建任务 500:one", "创建任务 503:two"}));
    EXPECT_EQ(state().last_error, "创建任务 500:one; 创建任务 503:two");
    EXPECT_EQ(ok("status")["lastError"], "创建任务 500:one; 创建任务 503:two");
    // No task id was stored, so the entry still counts as not created and the next round tries
    // again.
    EXPECT_FALSE(state().items[0].ticktick_id);
    round();
    // A round without failures clears the earlier error.
    EXPECT_EQ(state().last_error, std::nullopt);
    EXPECT_TRUE(state().items[1].ticktick_id);
}

// The task still exists on the service after the failed deletion. The marked entry has to stay,
// since it holds the task's id: it allows another attempt and keeps the task from being pulled as
// new.
TEST_F(MirrorRoundTest, AFailedDeletionKeepsTheEntryAndImportsNothing) {
    round();
    const Json item = ok("addItem", {{"title", "甲"}});
    round();
    ok("deleteItem", {{"id", item["id"]}});
    fake_.answer_next("DELETE", ".*", 500, "no");
    Json r = round();
    EXPECT_EQ(r["errors"], Json::array({"删除任务 500:no"}));
    EXPECT_EQ(r["pulled"], 0);
    ASSERT_EQ(state().items.size(), 1u);
    EXPECT_TRUE(state().items[0].deleted);
}

// Goes through three reasons for a refusal, one at a time: the fetch fails, no project is chosen,
// and the cutoff is 0.
TEST_F(MirrorRoundTest, RoundsThatCannotStartChangeNothing) {
    fake_.answer_next("GET", "project/.*/data", 500, "down");
    EXPECT_EQ(fails("syncNow"), "清单任务 500:down");
    // A failed fetch must not count as an empty baseline, or the tasks already there would look
    // new in the next round.
    EXPECT_FALSE(state().baseline_captured);
    ok("clearProject");
    EXPECT_EQ(fails("syncNow"), "请先选择要同步的清单");
    auto s = state();
    // The project is put back so that only the cutoff is missing. The token is still saved, which
    // shows that a cutoff of 0 alone means not connected.
    s.config.project_id = project_;
    s.sync_enabled_at_ms = 0;
    save(s);
    EXPECT_EQ(fails("syncNow"), "尚未连接滴答清单");
}

}  // namespace
}  // namespace qm::ticktick
