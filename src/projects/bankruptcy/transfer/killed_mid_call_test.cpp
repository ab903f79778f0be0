// The program killed (SIGKILL) while the Feishu tool runs one of its calls:
// a forked child runs the command on its own pool of the test's database, the
// tool's stand-in kills it at a kill point, and the test, as the restarted
// program, opens the database anew and checks what the lawyer is shown.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/sources/base_deletion_run.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/team_bases/team_base_recovery.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using core::Json;
using testing::FakeLarkCli;

// The whole refusal text a plain retry must give while an earlier creation's outcome is open. It
// offers two ways out, regenerating after a check in Feishu or pasting the made Base's link; the
// first test takes the second way.
constexpr const char* kRecovery =
    "生成结果待核对。请在设置中选择「我已在飞书核对，没有生成成功，重新生成」或「粘贴已生成的表格链接」，预览确认后继续。";

// Counts up within the process, starting at 1. Joined with the process id in `suffix`, it keeps
// the ids of tests apart even when several test processes run at once.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The order of the members matters, since later ones are built from earlier ones: `ctx` from
// `fake`, `paths` from `dir`, `where` from `inst`, and `inst` from `suffix`.
struct KilledMidCall : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    qm::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    // Optional so that killed_during can close the database and put a newly opened one in its
    // place. A Pool reference taken before that call is dead after it, so the tests call pool()
    // anew.
    std::optional<db::V5Database> database;
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-k" + suffix;
    // The tail of a query on this installation's target row, with its leading space, so that a
    // test writes just "SELECT column" before it.
    const std::string where = " FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'";

    // Seeds the local project lp1, to which the task and the Base row of the later tests refer.
    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','lp1','甲公司破产','x','x')");
    }
    // The cache clock is held by pointer and `clock` dies with the fixture, so the pointer is
    // cleared before that.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    db::Pool& pool() { return database->pool(); }
    void exec(const std::string& sql) { db::testing::exec_unguarded(*database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(*database, sql); }
    // An entry names the arguments of the call to match and the moment of the kill: "before"
    // leaves Feishu without the call's effect, "after" leaves the effect in place with its answer
    // unread.
    void kill_points(const Json& points) { fake.write("killpoints.json", points.dump()); }
    Json base_file(const std::string& token) const {
        std::ifstream in(fake.state() / "bases" / (token + ".json"));
        return Json::parse(in);
    }

    // Runs `call` in a child process with a pool of its own on the database;
    // no connection crosses the fork. Answers whether a kill point ended the
    // child. The database is opened again afterwards, as after a restart.
    bool killed_during(const std::function<void(db::Pool&)>& call) {
        // The pool is closed before the fork because an SQLite connection must not be carried into
        // a child process.
        database.reset();
        // Output still buffered here would be copied into the child and could be written twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            auto own = db::open_v5_pool(paths);
            // When `call` returns, no kill point has fired. The child then leaves through _exit,
            // which skips the destructors and exit handlers it inherited from the test, so the
            // parent's fixture stays untouched.
            if (own) call(own->pool());
            ::_exit(own ? 0 : 3);
        }
        int status = 0;
        // A failed fork gives -1, and waitpid(-1) would wait for whichever child comes first,
        // hence the check on `child`.
        const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
        auto reopened = db::open_v5_pool(paths);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // answers a bool.
        EXPECT_TRUE(reopened) << reopened.error().text();
        if (reopened) database.emplace(std::move(*reopened));
        // A normal exit, the exit code 3 for a database that would not open, or a crash by another
        // signal gives false, so a kill point that was missed fails the calling test.
        return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

TEST_F(KilledMidCall, AGenerationKilledOnceTheBaseWasMadeAsksForRecoveryAndAdoptsIt) {
    kill_points(Json::array({{{"match", {"base", "+base-create"}}, {"at", "after"}}}));
    ASSERT_TRUE(killed_during([&](db::Pool& p) { (void)create_or_resume_scoped(ctx, p, inst, std::nullopt); }));
    std::string made;
    // The file stem is the Base's token. The killed creation made the sole Base of this test, so
    // the last name the loop meets is the right one.
    for (const auto& entry : std::filesystem::directory_iterator(fake.state() / "bases")) made = entry.path().stem();
    ASSERT_FALSE(made.empty());  // the Base exists in Feishu; the program never read its answer

    auto status = team_base_status(pool(), inst);
    ASSERT_TRUE(status) << status.error();
    // The empty link and the 0 of 9 tables show that the row holds just the intent to create: the
    // token and link were in the answer that was lost.
    EXPECT_EQ((*status)["target"].dump(),
              R"({"baseUrl":"","stage":"creating","templateVersion":1,"completedTables":0,"totalTables":9,"needsCreationRecovery":true})");
    auto again = create_or_resume_scoped(ctx, pool(), inst, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kRecovery);
    // The one call counted is the killed one, so the refused retry sent no second create.
    EXPECT_EQ(fake.count({"base", "+base-create"}), 1u);

    // Taken before the recovery and compared after it: adoption has to fill in the existing target
    // row, not replace it with a new one.
    const auto created_at = text("SELECT created_at" + where);
    // The pasted link carries a query and a fragment on purpose. The token stored later must equal
    // `made` alone, without "?table=x#y".
    auto shown = preview_base_recovery(pool(), locate, inst, std::nullopt,
                                       {RecoveryAction::Adopt, "https://acme.feishu.cn/base/" + made + "?table=x#y"},
                                       clock);
    ASSERT_TRUE(shown) << shown.error();
    auto done = confirm_base_recovery(pool(), locate, inst, (*shown)["confirmationId"].get<std::string>(), clock);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["target"]["stage"], "ready");
    EXPECT_EQ(text("SELECT base_token||' '||created_at" + where), made + " " + *created_at);
    // The nine tables of `totalTables` stand in the adopted Base, so the confirmation also
    // finished the interrupted setup.
    EXPECT_EQ(base_file(made)["tables"].size(), 9u);
    EXPECT_EQ(fake.count({"base", "+base-create"}), 1u);
}

TEST_F(KilledMidCall, APushKilledAtTheCreateIsSettledByTheNextPushWithoutADuplicate) {
    auto made = create_or_resume_scoped(ctx, pool(), inst, std::nullopt);
    ASSERT_TRUE(made) << made.error();
    const BaseTarget team = made->target;
    // The task belongs to lp1, which has not been pushed yet either, so a push reports the project
    // as items[0] and the task as items[1].
    exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,category,start_date,created_at,"
         "updated_at) VALUES ('" + inst + "','lt1','lp1','债权审查','审查','2024-03-05','1','x')");
    const auto tasks = [&] { return base_file(team.base_token)["records"][team.table_ids.at("tasks")]; };
    const auto push = [&](db::Pool& p) {
        return run_team_base_push(p, locate, inst, std::nullopt, [](const Json&) {});
    };
    struct Case {
        const char* at;
        bool landed;             // the record exists in Feishu after the kill
        const char* first_retry; // the task's message on the push right after the restart
    } cases[] = {
        {"after", true, "已推到团队表。"},
        {"before", false,
         "此前创建结果仍待核对。距上次发送满 5 分钟后，可再次点击；卷宗台仅在完整回查确认没有记录时再创建一次。"},
    };
    // Both cases run on the same Base and database, so each starts by undoing what the former
    // left: the link, the pending intent and the record.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        // Without its link the task counts as not yet sent, and the push goes for a create.
        exec("DELETE FROM bankruptcy_sync_links WHERE installation_id='" + inst + "' AND entity='task'");
        exec("UPDATE bankruptcy_sync_targets SET pending_creates_json='{}' WHERE installation_id='" + inst + "'");
        Json base = base_file(team.base_token);
        // A record left from the "after" case would be found by the "before" case and hide that
        // its create did not land.
        base["records"][team.table_ids.at("tasks")] = Json::array();
        fake.base(team.base_token, base);
        // The table id is part of the match, so the create of the project in its own table passes
        // and the kill falls on the task's create.
        kill_points(Json::array({{{"match", {"base", "+record-batch-create", "--base-token", team.base_token,
                                             "--table-id", team.table_ids.at("tasks")}},
                                  {"at", c.at}}}));
        // The marker of a fired point keeps it from firing again, which lets the pushes after the
        // restart through. It is removed so that the second case can be killed too; in the first
        // case there is nothing to remove, which is no error.
        std::filesystem::remove(fake.state() / "killpoint-0.fired");
        ASSERT_TRUE(killed_during([&](db::Pool& p) { (void)push(p); }));
        EXPECT_EQ(tasks().size(), c.landed ? 1u : 0u);
        // The create's intent is what the killed program left.
        EXPECT_NE(text("SELECT pending_creates_json" + where), "{}");

        auto next = push(pool());
        ASSERT_TRUE(next) << next.error();
        // After "after" the record is found in Feishu and linked at once. After "before" it is not
        // found, and the intent is too young for a second create.
        EXPECT_EQ((*next)["items"][1]["message"], c.first_retry);
        if (!c.landed) {
            // Moves the start of the pending intents back by 301 seconds, one more than the 5
            // minutes of the message, and keeps their keys. The time comes from SQLite's own
            // clock, so the manual clock would not help here.
            exec("UPDATE bankruptcy_sync_targets SET pending_creates_json=(SELECT json_group_object(key,json_set(value,"
                 "'$.started_at',unixepoch()-301)) FROM json_each(pending_creates_json)) WHERE installation_id='" +
                 inst + "'");
            auto later = push(pool());
            ASSERT_TRUE(later) << later.error();
            EXPECT_EQ((*later)["items"][1]["message"], "已推到团队表。");
        }
        ASSERT_EQ(tasks().size(), 1u);
        EXPECT_EQ(tasks()[0]["卷宗台 ID"], "lt1");
        EXPECT_EQ(text("SELECT record_id FROM bankruptcy_sync_links WHERE installation_id='" + inst +
                       "' AND entity='task'"),
                  tasks()[0]["record_id"].get<std::string>());
        // A settled create takes its intent away, so a later push has nothing left to check.
        EXPECT_EQ(text("SELECT pending_creates_json" + where), "{}");
    }
}

TEST_F(KilledMidCall, ADeletionKilledInTheCallIsShownUnknownAndSettledByTheLiveCheck) {
    const std::string token = "bK" + suffix;
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    Json base = {{"title", "破产账册"}, {"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
    // The table's id, its name and its primary field. The first entry spells out the tuple type so
    // that the others can be bare braces.
    for (auto [id, name, field] : {std::tuple<const char*, const char*, const char*>{"tblP", "项目表", "项目名称"},
                                   {"tblT", "任务表", "任务名称"}, {"tblA", "档案表", "文件名"},
                                   {"tblR", "归档申请", "文件名"}, {"tblD", "文件起草", "文件名"},
                                   {"tblS", "发文记录", "文件名"}}) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = Json::array({{{"field_id", "f1"}, {"name", field}, {"type", "text"}, {"is_primary", true}}});
        base["records"][id] = Json::array();
    }
    base["records"]["tblP"] = Json::array({{{"record_id", "recP1"}, {"项目名称", "甲公司破产"}}});
    fake.base(token, base);
    exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
         "stage,created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice + "','" + token +
         "','https://acme.feishu.cn/base/" + token + "','ready','x','x')");
    // The preview opens the operation, and the confirmation has to name its id together with the
    // Base's title.
    auto shown = preview_delete_source(pool(), locate, inst, token, clock);
    ASSERT_TRUE(shown) << shown.error();
    const std::string operation = (*shown)["operationId"].get<std::string>();
    kill_points(Json::array({{{"match", {"drive", "+delete"}}, {"at", "after"}}}));
    ASSERT_TRUE(killed_during([&](db::Pool& p) { (void)confirm_delete_source(p, locate, inst, operation, "破产账册", clock); }));
    EXPECT_FALSE(std::filesystem::exists(fake.state() / "bases" / (token + ".json")));  // deleted in Feishu

    // The restarted program knows nothing of the run but its journal row.
    ASSERT_TRUE(recover_local_cleanup(pool(), inst));
    // This process did not run the deletion itself, so the block on the token comes from the
    // recovery reading the journal.
    EXPECT_FALSE(check_not_deleting(token));
    auto status = delete_source_status(pool(), locate, inst, token);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["operation"]["state"], "unknown");
    EXPECT_EQ((*status)["canDelete"], false);
    // Confirming the same operation again is refused while its outcome is unknown; the count stays
    // at the killed call.
    auto again = confirm_delete_source(pool(), locate, inst, operation, "破产账册", clock);
    EXPECT_FALSE(again);
    EXPECT_EQ(fake.count({"drive", "+delete"}), 1u);

    // The query looks at Feishu, finds the Base gone, settles the operation as succeeded and lifts
    // the block on the token.
    auto queried = query_delete_source(pool(), locate, inst, operation);
    ASSERT_TRUE(queried) << queried.error();
    auto settled = load_delete_operation(pool(), inst, operation);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, "succeeded");
    EXPECT_TRUE(check_not_deleting(token));
    // The mark is kept by token, outside this test's database, so it is cleared here as well.
    unmark_base_deleting(token);
}

}  // namespace
}  // namespace qm::bankruptcy
