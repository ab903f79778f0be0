/*
 * Exercises joining, opening, hiding, disconnecting, loading and refreshing a project's Base
 * against a fake command-line tool and a test business database. The fixture signs in an account,
 * publishes a Base in the fake and inserts local projects. A test then seeds rows with SQL, runs a
 * command and checks its result, the stored rows, the links handed to the opener or the log.
 * Cached identities and answers age by a manual clock, so a test that changes what the fake
 * answers after an earlier call must advance the clock before asking again.
 */
#include "projects/bankruptcy/sources/project_base_commands.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;

// Counts up from 1 within the process. Joined with the process id, it keeps the names of one test
// apart from those of another.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// Bases of the six default tables: one project record, one task of it.
struct ProjectBases : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Built from the fake's tool path, so `fake` has to stay declared above it: members are
    // initialised in the order of declaration.
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    std::function<void()> on_locate;  // what happens to the tool each time a command locates it
    // The hook runs before the context is returned, so a change it makes to the sign-in or the
    // clock is in place when the command next calls the tool.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        if (on_locate) on_locate();
        return ctx;
    };
    // The Feishu cache holds a pointer to this clock between SetUp and TearDown. Time stands still
    // until a test calls later().
    core::ManualClock clock;
    db::V5Database& database = db::testing::shared_business_database();
    // The x keeps the two numbers apart: process 12 with test 3 gives 12x3 and process 1 with test
    // 23 gives 1x23, where plain joining would give 123 for both.
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-" + suffix;
    const std::string token = "bP" + suffix;
    // Both fingerprints share the platform and the app id and differ in the open id alone, so a
    // tie of one is a foreign tie to the other. The fake's default sign-in is this first account.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    const std::string bob = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_bob");
    std::vector<std::string> opened;
    // Records the link and reports success, so a test can check both what would have been opened
    // and that nothing was.
    UrlOpener open = [this](std::string_view url) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return {};
    };

    // The direct form of a Base link, without query or fragment. It is what a join is expected to
    // store, whatever form was pasted.
    std::string link(const std::string& t) const { return "https://acme.feishu.cn/base/" + t; }
    // Gives a test a signed-in account, a readable Base with the management table, and three live
    // local projects without a tie.
    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        put_base(token, true);
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','lp1','甲公司破产','x','x'),('" + inst + "','lp2','乙公司破产','x','x'),('" + inst +
             "','lp3','丙公司破产','x','x')");
    }
    // The clock is a member of the fixture, so the cache must let go of it before the fixture is
    // destroyed, or it would be left with a dangling pointer.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // The statements are put together by plain joining, so a value with a single quote in it would
    // break the SQL.
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database, sql); }
    std::int64_t count(const std::string& sql) { return db::testing::scalar_int_on(database, sql); }

    // Builds the fake's state for one Base in three parts: the list of tables, then fields and
    // records keyed by table id. Calling it later for a token the fake did not know makes that
    // Base readable from then on.
    void put_base(const std::string& t, bool with_management) {
        Json base = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        // Enters a table in all three parts under the same id. The fields and records come as JSON
        // text, and parse throws if that text is malformed.
        const auto add = [&](const char* id, const char* name, const char* fields, const char* records) {
            base["tables"].push_back({{"table_id", id}, {"name", name}});
            base["fields"][id] = Json::parse(fields);
            base["records"][id] = Json::parse(records);
        };
        add("tblP", "项目表",
            R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},{"field_id":"fP2","name":"项目负责人","type":"user"}])",
            R"([{"record_id":"recP1","项目名称":"甲公司破产","项目负责人":[{"id":"ou_alice","name":"张三"}]}])");
        // recT1 links to recP1 through the field that points at tblP. It is a real record, but of
        // the wrong table, which the refusal cases use as a project record that must not be
        // accepted.
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},{"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"}])",
            R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}]}])");
        for (const auto& [id, name] : {std::pair<const char*, const char*>{"tblA", "档案表"},
                                       {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}})
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", "[]");
        // A seventh table, which the exact table map in the connect test expects to find.
        if (with_management) add("tblM", "管理事项", R"([{"field_id":"f1","name":"事项","type":"text"}])", "[]");
        fake.base(t, base);
    }
    // Leaving `remote` out means that no project record was given. A blank string is a different
    // input, which the command itself has to reduce to none.
    ConnectInput input(const std::string& url, std::optional<std::string> remote = std::nullopt,
                       std::string project = "lp1") {
        ConnectInput in;
        in.project_id = std::move(project);
        in.connection.base_url = url;
        in.remote_project_id = std::move(remote);
        return in;
    }
    // Writes the row directly, without the checks of a join, so a test can set up states that
    // connecting would refuse or not reach. An empty token also leaves the link empty, as for a
    // Base still being created. The timestamps are the marker 'x', which makes a later update
    // visible.
    void tie(const std::string& project, const std::string& account, const std::string& t, const std::string& stage,
             const std::string& map = "{}") {
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "stage,table_ids_json,created_at,updated_at) VALUES ('" + inst + "','" + project + "','" + account +
             "','" + t + "','" + (t.empty() ? std::string() : link(t)) + "','" + stage + "','" + map + "','x','x')");
    }
    // Past the identity and answer caches.
    void later() { clock.advance(std::chrono::seconds(601)); }
};

TEST_F(ProjectBases, ConnectStoresTheResolvedLinkAndTheTableMapOnce) {
    // The table, the view and the fragment must not reach the stored row: the checks below expect
    // the bare link, both in its column and inside config_json.
    auto done = connect_project_base(database.pool(), locate, inst, input(link(token) + "?table=tblP&view=v1#top"));
    ASSERT_TRUE(done) << done.error();
    const std::string where = " FROM bankruptcy_project_bases WHERE installation_id='" + inst + "' AND project_id='lp1'";
    EXPECT_EQ(text("SELECT base_url" + where), link(token));
    EXPECT_EQ(text("SELECT base_token||'|'||stage||'|'||template_version" + where), token + "|ready|1");
    EXPECT_EQ(text("SELECT json_extract(config_json,'$.baseUrl')" + where), link(token));
    // Compared as text, so the order of the keys counts. They are in byte order, where the capital
    // R of archiveRequests comes before the small s of archives.
    EXPECT_EQ(text("SELECT table_ids_json" + where),
              R"({"archiveRequests":"tblR","archives":"tblA","dispatches":"tblS","drafts":"tblD","management":"tblM","projects":"tblP","tasks":"tblT"})");
    EXPECT_EQ(text("SELECT account_fingerprint" + where), alice);

    // Even the same link is refused while a tie exists. The stored row must come through the
    // refusal unchanged.
    auto again = connect_project_base(database.pool(), locate, inst, input(link(token)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "此项目已有连接，请先移除本机连接后重新加入。");
    EXPECT_EQ(text("SELECT base_url" + where), link(token));
}

TEST_F(ProjectBases, ConnectRefusesWhatItCannotProve) {
    struct Case {
        const char* what;
        ConnectInput in;
        std::string refusal;
        // Set for the last case alone. The other cases run with the switch on, so their refusals
        // come from the input.
        bool switched_off = false;
    };
    // A record may be given as a bare id, as a link, or inside the pasted Base link. In the fifth
    // case the three spaces count as no record, so recT1 is taken from the Base link and then
    // refused because it belongs to tblT.
    const std::vector<Case> cases = {
        {"a record of another Base", input(link(token), link("bOther") + "?table=tblP&record=recP1"),
         "项目原记录链接属于另一个飞书库，未加入项目。"},
        {"a record of the tasks table", input(link(token), std::string("recT1")),
         "该项目记录不可读或不属于这个飞书库，未加入项目。"},
        {"a record link into a wiki", input(link(token), std::string("https://acme.feishu.cn/wiki/wk1?record=recP1")),
         "项目原记录链接必须指向飞书Base。"},
        {"a record value that is no id", input(link(token), link(token) + "?record_id=a%20b"), "项目原记录链接无效。"},
        {"a link of the pasted Base naming a task", input(link(token) + "?record_id=recT1", std::string("   ")),
         "该项目记录不可读或不属于这个飞书库，未加入项目。"},
        {"a project that does not exist", input(link(token), std::nullopt, "lpX"),
         "本机项目不存在或已删除，请重新选择项目。"},
        {"the switch off", input(link(token)), "项目库协作功能未开启，请先在设置中开启。", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the settings row of the previous turn, so the switch follows the case at hand.
        exec(std::string("INSERT OR REPLACE INTO bankruptcy_collaboration_settings(installation_id,"
                         "project_libraries_enabled,team_members_enabled,team_transfer_enabled,material_inbox_enabled)"
                         " VALUES ('") + inst + "'," + (c.switched_off ? "0" : "1") + ",1,1,0)");
        auto done = connect_project_base(database.pool(), locate, inst, c.in);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.refusal);
        // Checked after each case, since a refusal must leave no row. A leftover tie would also
        // make the next case fail for having a connection already.
        EXPECT_EQ(count("SELECT COUNT(*) FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"), 0);
    }
    // The record of the project table itself, by link, is kept.
    exec("UPDATE bankruptcy_collaboration_settings SET project_libraries_enabled=1");
    // The last case left the switch off, which is why it is turned on again first. The link has to
    // be reduced to its record id: recP1 is stored, not the URL.
    auto done = connect_project_base(database.pool(), locate, inst,
                                     input(link(token), link(token) + "?table=tblP&record=recP1"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(text("SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"),
              "recP1");
}

TEST_F(ProjectBases, ConnectResolvesAKnowledgeBaseLinkAgainBeforeItJoins) {
    const std::string wiki = "https://acme.feishu.cn/wiki/wk" + suffix;
    const std::string other = "bO" + suffix;
    // The second Base is readable too, so the refusal below comes from the changed target and not
    // from a Base that cannot be read.
    put_base(other, true);
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before a command can read it.
    std::ofstream(fake.state() / "wiki.json") << Json{{wiki, token}}.dump();
    // The node points at another Base by the time the scope is resolved.
    fake.faults(Json::array({{{"match", {"base", "+url-resolve"}},
                              {"after", 1},
                              {"stdout", Json{{"ok", true}, {"identity", "user"}, {"data", {{"base_token", other}}}}.dump()}}}));
    // The first resolve answers with `token` from wiki.json and a later one with `other` from the
    // fault. Joining on the first answer alone would tie the project to a Base the link no longer
    // names.
    auto moved = connect_project_base(database.pool(), locate, inst, input(wiki));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "项目库范围已变化，未加入项目。");
    EXPECT_EQ(count("SELECT COUNT(*) FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"), 0);

    fake.faults(Json::array());
    // Without this step the answers cached in the failed attempt could still be used, and the link
    // might not be resolved afresh.
    later();
    auto joined = connect_project_base(database.pool(), locate, inst, input(wiki));
    ASSERT_TRUE(joined) << joined.error();
    // The resolved Base link is stored in place of the wiki link, so the tie does not follow the
    // node if it moves again.
    EXPECT_EQ(text("SELECT base_url FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"), link(token));
}

TEST_F(ProjectBases, ARemoteProjectOfWhiteSpaceOnlyCountsAsNone) {
    // U+3000 is the ideographic space, three bytes in UTF-8, so a trim that knows ASCII blanks
    // alone would leave it standing as a record id.
    for (const std::string blank : {"   ", "\u3000", " \u3000\t"}) {
        SCOPED_TRACE(blank);
        // The tie of the previous turn has to go, because a second join of the same project is
        // refused.
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        auto done = connect_project_base(database.pool(), locate, inst, input(link(token), blank));
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(text("SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"),
                  std::nullopt);
    }
}

// The three ties cover the signed-in account's own Base, another account's tie to the same
// project, and a creation that has not finished.
TEST_F(ProjectBases, DisconnectLeavesAGenerationAndOtherAccountsAlone) {
    tie("lp1", alice, token, "ready");
    tie("lp1", bob, token, "ready");
    tie("lp2", alice, "", "creating");
    const std::string rows = "SELECT COUNT(*) FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'";

    auto creating = disconnect_project_base(database.pool(), locate, inst, "lp2");
    ASSERT_FALSE(creating);
    // A tie in the creating stage must stay, since it is the local trace of a generation whose
    // result is still to be checked.
    EXPECT_EQ(creating.error(), "生成结果仍待核对，请先恢复或完成生成后再移除连接。");
    EXPECT_EQ(count(rows), 3);

    ASSERT_TRUE(disconnect_project_base(database.pool(), locate, inst, "lp1"));
    // One of the three rows is gone. The tie of the other account to lp1 must be the one left for
    // that project, so the removal has to go by account as well as by project.
    EXPECT_EQ(count(rows), 2);
    EXPECT_EQ(text("SELECT account_fingerprint FROM bankruptcy_project_bases WHERE project_id='lp1' AND installation_id='" +
                   inst + "'"),
              bob);
    // No tie for this account: nothing to remove, no failure.
    ASSERT_TRUE(disconnect_project_base(database.pool(), locate, inst, "lp3"));

    // A broken table map stops it and the row stays.
    tie("lp3", alice, "bBroken" + suffix, "ready", R"({"projects":1})");
    // The map holds the number 1 where a table id must be a string. The tie is decoded before it
    // is deleted, so a map that cannot be read blocks the removal.
    auto broken = disconnect_project_base(database.pool(), locate, inst, "lp3");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "项目表映射已损坏，请核对。");
    // The two rows left after the removal of lp1 plus the broken tie just added.
    EXPECT_EQ(count(rows), 3);
}

TEST_F(ProjectBases, VisibilityChangesOnlyTheFlag) {
    tie("lp1", alice, token, "ready");
    ASSERT_TRUE(set_project_base_hidden(database.pool(), locate, inst, "lp1", true));
    // The tie was seeded with updated_at 'x', so the second 1 shows that the change of visibility
    // also stamps the row.
    EXPECT_EQ(text("SELECT hidden||'|'||(updated_at<>'x') FROM bankruptcy_project_bases WHERE installation_id='" +
                   inst + "'"),
              "1|1");
    ASSERT_TRUE(set_project_base_hidden(database.pool(), locate, inst, "lp1", false));
    EXPECT_EQ(text("SELECT hidden FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"), "0");
    ASSERT_TRUE(set_project_base_hidden(database.pool(), locate, inst, "lp2", true));  // no tie
    // Hiding a project without a tie succeeds but must not create a row for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'"), 1);
}

TEST_F(ProjectBases, OpenHandsTheBaseLinkToTheDesktopOnlyForTheSameAccount) {
    tie("lp1", alice, token, "ready");
    ASSERT_TRUE(open_project_base(database.pool(), locate, open, inst, "lp1"));
    EXPECT_EQ(opened, (std::vector<std::string>{link(token)}));

    // No tie, no pushed record.
    auto none = open_project_base(database.pool(), locate, open, inst, "lp2");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "此账号下项目没有已关联的飞书库。");

    // No tie, but the project was pushed into the team Base.
    const std::string team = "bT" + suffix;
    // The fallback needs two rows joined by the Base token: this one gives the account its team
    // Base and link, and the next one shows that the project was pushed into that Base.
    exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,template_version,"
         "stage,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + team + "','" + link(team) +
         "','1','ready','x','x')");
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + team + "','tblTP','rec9','" + inst + "','project','lp2','x','x')");
    ASSERT_TRUE(open_project_base(database.pool(), locate, open, inst, "lp2"));
    // The link of the team Base is opened as stored, without pointing at the record of the
    // project.
    EXPECT_EQ(opened.back(), link(team));

    // The account changes while the command runs: nothing is opened.
    opened.clear();
    // The command locates the tool more than once. The first time the original account is still
    // signed in; the second time the other one is, and the clock has moved past the identity
    // cache, so the repeated check sees the change.
    int located = 0;
    on_locate = [&] {
        if (++located == 2) {
            fake.sign_in({{"openId", "ou_bob"}});
            later();
        }
    };
    auto switched = open_project_base(database.pool(), locate, open, inst, "lp1");
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), "飞书账号已变化，请重新打开项目。");
    // The account must be confirmed again before the opener is called. The other order would show
    // the Base first and report the change too late.
    EXPECT_TRUE(opened.empty());
}

TEST_F(ProjectBases, OpenResolvesATeamLinkThatIsNotADirectBaseLink) {
    const std::string team = "bT" + suffix;
    // Unlike the stored token on purpose: the opened link can then come only from the resolver's
    // answer, not from the row.
    const std::string resolved = "bR" + suffix;
    put_base(resolved, false);
    // The query makes the stored link something other than a direct Base link, so it has to be
    // resolved before it is opened.
    exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,template_version,"
         "stage,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + team + "','" + link(team) +
         "?table=tbl1','1','ready','x','x')");
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + team + "','tblTP','rec9','" + inst + "','project','lp2','x','x')");
    // The match includes the full stored URL, so this answer is given only if the link is passed
    // on with its query intact.
    fake.faults(Json::array({{{"match", {"base", "+url-resolve", "--url", link(team) + "?table=tbl1"}},
                              {"stdout", Json{{"ok", true}, {"identity", "user"}, {"data", {{"base_token", resolved}}}}.dump()}}}));
    auto done = open_project_base(database.pool(), locate, open, inst, "lp2");
    fake.faults(Json::array());
    ASSERT_TRUE(done) << done.error();
    // One resolve is enough, and its answer has to be used for the link that is opened.
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 1u);
    EXPECT_EQ(opened, (std::vector<std::string>{link(resolved)}));
}

TEST_F(ProjectBases, RefreshListsEveryProjectAndStoresOnlyACompleteList) {
    const std::string missing = "bGone" + suffix;  // the tool knows no such Base
    // One Base that reads, one the tool does not know, and one that reads but is hidden by the
    // update below.
    tie("lp1", alice, token, "ready");
    tie("lp2", alice, missing, "ready");
    tie("lp3", alice, token, "ready");
    exec("UPDATE bankruptcy_project_bases SET hidden=1 WHERE project_id='lp3' AND installation_id='" + inst + "'");
    const std::string cached = "SELECT COUNT(*) FROM bankruptcy_read_cache WHERE installation_id='" + inst +
                               "' AND kind='project_bases'";

    auto list = refresh_project_bases(database.pool(), locate, inst, false);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    std::map<std::string, Json> by_project;
    // Keyed by project, so the checks do not depend on the order of the list.
    for (const Json& e : *list) by_project[e["projectId"].get<std::string>()] = e;
    EXPECT_TRUE(by_project["lp1"]["error"].is_null());
    EXPECT_TRUE(by_project["lp1"]["snapshot"].is_object());
    EXPECT_EQ(by_project["lp1"]["target"]["stage"], "ready");
    // A Base that fails carries its error in its own entry, while the call as a whole still
    // succeeds and the other entries keep their results.
    EXPECT_TRUE(by_project["lp2"]["error"].is_string());
    EXPECT_TRUE(by_project["lp2"]["snapshot"].is_null());
    EXPECT_TRUE(by_project["lp3"]["error"].is_null());
    // A hidden tie is listed without being read: it has neither a snapshot nor an error, though
    // its Base is the same readable one as that of lp1.
    EXPECT_TRUE(by_project["lp3"]["snapshot"].is_null());
    // The failure of lp2 keeps the list out of the cache, so a partial result is not served later
    // as the full one.
    EXPECT_EQ(count(cached), 0);

    // Once every entry reads, the list is stored.
    put_base(missing, false);
    // Both this step and the forced refresh are there to get past the earlier failed answer for
    // the Base that now exists.
    later();
    list = refresh_project_bases(database.pool(), locate, inst, true);
    ASSERT_TRUE(list) << list.error();
    for (const Json& e : *list) EXPECT_TRUE(e["error"].is_null()) << e.dump();
    // The hidden entry still has no snapshot, yet the list counts as complete, because what holds
    // it back is an error.
    EXPECT_EQ(count(cached), 1);
}

TEST_F(ProjectBases, ATieLoadsOnlyWhenItsStoredFormHolds) {
    struct Case {
        const char* what;
        std::string map, version, stage;
        std::optional<std::string> refusal;
    };
    // A map that does not decode to strings is reported as damaged, while a string that is no
    // usable id is reported as invalid. The length limit is tested on both sides, with 256 bytes
    // accepted and 257 refused. The version is stored as text and must read as a whole number: +1
    // loads as 1, but 1.0 does not load.
    const std::vector<Case> cases = {
        {"ids of letters and digits", R"({"projects":"tblP1","tasks":"tbl_T-2"})", "1", "ready", std::nullopt},
        {"a version with a plus", "{}", "+1", "ready", std::nullopt},
        {"an id of 256 bytes", R"({"projects":")" + std::string(256, 'a') + R"("})", "1", "ready", std::nullopt},
        {"an id of 257 bytes", R"({"projects":")" + std::string(257, 'a') + R"("})", "1", "ready", "项目表映射无效。"},
        {"an id with a space", R"({"projects":"tbl P"})", "1", "ready", "项目表映射无效。"},
        {"an empty id", R"({"projects":""})", "1", "ready", "项目表映射无效。"},
        {"a number", R"({"projects":1})", "1", "ready", "项目表映射已损坏，请核对。"},
        {"a decimal version", "{}", "1.0", "ready", "项目表版本无效。"},
        {"an empty version", "{}", "", "ready", "项目表版本无效。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        // Written out in full because tie() does not set template_version, which these cases vary.
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,table_ids_json,created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice +
             "','" + token + "','" + link(token) + "','" + c.version + "','" + c.stage + "','" + c.map + "','x','x')");
        auto loaded = load_for_account(database.pool(), inst, "lp1", alice);
        if (c.refusal) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *c.refusal);
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            // Two layers are checked: the call succeeded, and it found a tie. A missing tie is
            // success with an empty optional.
            ASSERT_TRUE(*loaded);
            EXPECT_EQ((*loaded)->template_version, 1);
        }
    }
    // Another account has no tie; a deleted project none at all.
    auto other = load_for_account(database.pool(), inst, "lp1", bob);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    // The project is marked as deleted while its tie stays in place, so the refusal comes from the
    // state of the project and not from a missing row.
    exec("UPDATE bankruptcy_local_projects SET deleted_at='x' WHERE id='lp1' AND installation_id='" + inst + "'");
    auto gone = load_for_account(database.pool(), inst, "lp1", alice);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "本机项目不存在或已删除，请重新选择项目。");
}

TEST_F(ProjectBases, ABrokenTableMapIsLoggedWhereTheDecoderStopped) {
    struct Case {
        const char* map;
        const char* logged;
    } cases[] = {
        {R"({"a":1})", "category=Data line=1 column=6"},
        {R"({"a":null})", "category=Data line=1 column=9"},
        {"{\n\"a\":[]}", "category=Data line=2 column="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map);
        exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,table_ids_json,created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice +
             "','" + token + "','" + link(token) + "','1','ready','" + c.map + "','x','x')");
        // Set before the load, so the lines of earlier turns are not counted and exactly one new
        // line is expected.
        base::testing::LogMark mark;
        auto loaded = load_for_account(database.pool(), inst, "lp1", alice);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "项目表映射已损坏，请核对。");
        const auto lines = mark.lines_with("[bankruptcy] project_bases_failed op=load_for_account ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    }
}

TEST_F(ProjectBases, AForcedRefreshLogsTheDatabasesOwnErrorWhenTheTokensCannotBeRead) {
    // A list whose rows fail while they are read, not when it is asked.
    exec("DROP TABLE bankruptcy_project_bases");
    // The view takes the place of the dropped table and offers one row that matches this
    // installation and account. SQLite's json() raises its error when that row's token is
    // evaluated, so preparing the query can still succeed.
    exec("CREATE VIEW bankruptcy_project_bases AS SELECT '" + inst + "' AS installation_id,'" + alice +
         "' AS account_fingerprint,json('not json') AS base_token");
    base::testing::LogMark mark;
    auto list = refresh_project_bases(database.pool(), locate, inst, true);
    ASSERT_FALSE(list);
    // The caller gets a fixed message; the database's own text goes to the log, where the last
    // check looks for it.
    EXPECT_EQ(list.error(), "无法读取本人项目库。");
    const auto lines = mark.lines_with("[bankruptcy] project_bases_failed op=force_refresh error_class=database detail=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("malformed JSON"), std::string::npos) << lines[0];
}

TEST_F(ProjectBases, TheSwitchesReadTheirRowOrTheDefaults) {
    // No settings row exists yet for this installation, so the values come from the defaults: the
    // first three switches on and the material inbox off.
    auto defaults = load_bankruptcy_collaboration_settings(database.pool(), inst);
    ASSERT_TRUE(defaults) << defaults.error();
    EXPECT_EQ(*defaults, (CollaborationSettings{true, true, true, false}));
    exec("INSERT INTO bankruptcy_collaboration_settings(installation_id,project_libraries_enabled,team_members_enabled,"
         "team_transfer_enabled,material_inbox_enabled) VALUES ('" + inst + "',0,1,0,1)");
    auto stored = load_bankruptcy_collaboration_settings(database.pool(), inst);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, (CollaborationSettings{false, true, false, true}));
    // The tie is complete and ready, so the switch stored as 0 above is what makes the next call
    // refuse it.
    tie("lp1", alice, token, "ready");
    auto ready = require_ready_project_base(database.pool(), inst, "lp1", alice);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "项目库协作功能未开启，请先在设置中开启。");
}

}  // namespace
}  // namespace qm::bankruptcy
