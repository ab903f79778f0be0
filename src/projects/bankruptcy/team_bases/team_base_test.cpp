/*
 * Drives the making, resuming, recovering, sharing and filling of Feishu Bases against a fake
 * command-line tool, a shared test database and a hand-moved clock, and compares exact messages,
 * JSON and stored rows. Tests bend the setting from three sides: fault rules change what the tool
 * answers, SQL rewrites the stored row, and the fake's own Base file is edited to stand for
 * changes made remotely. The derived fixtures start from a creation whose answer was lost, or from
 * a finished team Base with work to push. Recovery and sharing run in two steps: a preview hands
 * out a confirmationId, and the confirmation spends it, so a preview has to come first.
 */
#include "projects/bankruptcy/team_bases/team_base.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/standard_template.h"
#include "projects/bankruptcy/team_bases/team_base_recovery.h"
#include "projects/bankruptcy/team_bases/team_base_share.h"
#include "projects/bankruptcy/transfer/team_push.h"
#include "foundation/core/ids.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using core::Json;
using testing::FakeLarkCli;

// Counts from 1 within the process. Joined with the process id it gives installation ids such as
// inst-tb-4711x1 and inst-tb-4711x2, so neither two fixtures of one run nor two test processes at
// the same time share rows.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The refusal expected as long as nobody knows whether a Base was made. The run that lost the
// answer returns it, and so does each later run until a recovery settles the row.
constexpr const char* kRecovery =
    "生成结果待核对。请在设置中选择「我已在飞书核对，没有生成成功，重新生成」或「粘贴已生成的表格链接」，预览确认后继续。";

// Generations against the fake tool, which makes Bases, tables, records
// and views in its own state folder.
struct TeamBase : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Reads the tool path from the fake, so it has to be declared after it: members are
    // initialised in the order of their declaration.
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    // Feeds the Feishu caches through the global hook and the previews through their clock
    // argument, so one advance ages both. It does not move times kept in the database; tests shift
    // those with unixepoch() in SQL.
    core::ManualClock cache_clock;
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-tb-" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    // Starts with a blank and FROM, so it can be put straight behind a select list. It is built
    // from inst and must stay below it.
    const std::string where = " FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'";

    // The clock goes in before the sign-in, so nothing is cached under real time. lp1 is the one
    // local project the tests can name; derived fixtures that override this have to call it first,
    // or they run without account and project.
    void SetUp() override {
        set_feishu_cache_clock(&cache_clock);
        fake.sign_in();
        test_support::add_local_projects(database, inst, {{"lp1", "甲公司破产", std::nullopt}});
    }
    // The clock is a member of the fixture and dies with it. Without this reset the global hook
    // would keep pointing at a destroyed object when the next test runs.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // Writes behind the back of the code under test, to reach row states that would otherwise need
    // a failure at one exact moment or minutes of waiting.
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database, sql); }

    // Without a project it works on the team Base's row, with one on that project's own. Calling
    // it again is the resume path, which is why many tests call it twice and compare the two
    // outcomes.
    std::expected<ScopedBase, std::string> create(std::optional<std::string> project = std::nullopt) {
        return create_or_resume_scoped(ctx, database.pool(), inst, project);
    }
    // Parses the fake's file anew at each call. The result is a snapshot: to see what a later run
    // did, read it again, and to change the remote side, hand the edited copy to put_base.
    Json base_file(const std::string& token) const {
        std::ifstream in(fake.state() / "bases" / (token + ".json"));
        return Json::parse(in);
    }
    void put_base(const std::string& token, const Json& base) { fake.base(token, base); }
    // The first table of that name wins. An unknown name gives an empty string, so a comparison
    // with a recorded id fails with a readable message and nothing throws.
    std::string table_id(const Json& base, const std::string& name) const {
        for (const Json& t : base["tables"])
            if (t["name"] == name) return t["table_id"].get<std::string>();
        return {};
    }
    // Counts from the start of the fixture, not since the last look. Tests that care about one
    // step take the number before it and compare afterwards.
    std::size_t runs(const char* verb) const { return fake.count({"base", verb}); }
    // Past the 30 s identity and 600 s answer caches.
    void later() { cache_clock.advance(std::chrono::seconds(601)); }
    // Uses EXPECT because the ASSERT macros need a function returning void. After a failure the
    // caller gets an empty target, so a test that goes on to open the Base should first check that
    // base_token is filled.
    BaseTarget generated() {
        auto made = create();
        EXPECT_TRUE(made) << made.error();
        return made ? made->target : BaseTarget{};
    }
};

// The first half pins what a full run leaves behind, remotely and in the row. The second half
// repeats the call on the finished row, which has to return an equal target from the database
// alone.
TEST_F(TeamBase, GeneratesNineTablesTheMarkerAndTheReviewViewThenOnlyChecksAgain) {
    auto made = create();
    ASSERT_TRUE(made) << made.error();
    const BaseTarget& t = made->target;
    EXPECT_EQ(made->warning, std::nullopt);
    EXPECT_EQ(t.stage, "ready");
    EXPECT_EQ(t.base_url, "https://acme.feishu.cn/base/" + t.base_token);  // receipt's query and fragment dropped
    EXPECT_EQ(text("SELECT base_url||'|'||stage||'|'||pending_creates_json" + where),
              t.base_url + "|ready|{}");
    const Json base = base_file(t.base_token);
    EXPECT_EQ(base["name"], "卷宗台 · 团队飞书表");
    // The row keeps table ids under template keys, the fake keeps them beside the shown names.
    // Going through both for each key catches two ids that were stored under each other's key,
    // which the plain count of nine would miss.
    for (std::string_view key : kTemplateKeys) {
        const std::string name(template_table_name(key));
        EXPECT_EQ(t.table_ids.at(std::string(key)), table_id(base, name)) << name;
    }
    EXPECT_EQ(base["tables"].size(), 9u);  // the first table adopted, not made again
    const Json marker = base["records"][t.table_ids.at("instructions")];
    ASSERT_EQ(marker.size(), 1u);
    EXPECT_EQ(marker[0]["模板标识"], "quillmark-bankruptcy");
    EXPECT_EQ(marker[0]["模板版本"], "1");
    EXPECT_EQ(runs("+view-create"), 1u);
    EXPECT_EQ(runs("+view-set-sort"), 1u);

    // Remembers how many calls were made so far, so that the loop below looks only at those of the
    // second run. Commands outside the base group, such as an account check, are allowed there.
    const auto invocations = fake.invocations().size();
    auto again = create();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->target, t);
    const auto all = fake.invocations();
    for (auto inv = all.begin() + invocations; inv != all.end(); ++inv)
        EXPECT_NE(inv->args.at(0), "base") << inv->args.at(1);  // no remote read or write of the Base

    auto status = team_base_status(database.pool(), inst);
    ASSERT_TRUE(status) << status.error();
    // Compares the dumped text, so the order of the members is pinned along with their values.
    EXPECT_EQ(status->dump(), R"({"target":{"baseUrl":")" + t.base_url +
                                  R"(","stage":"ready","templateVersion":1,"completedTables":9,"totalTables":9,"needsCreationRecovery":false},"warning":null})");
}

// A clear refusal proves that no Base exists, so the row goes away and a later run may start
// afresh. The other three answers leave it open whether a Base was made: the row stays at creating
// with a _base_create entry, which blocks a second send that could leave two Bases.
TEST_F(TeamBase, ABaseCreationFailureLeavesNoRowAnUnknownOutcomeAsksForRecovery) {
    struct Case {
        const char* what;
        Json rule;
        std::string message;
        bool row_left;
    };
    const Json refused = {{"match", {"base", "+base-create"}},
                          {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"},
                          {"exit", 1}};
    // With apply set, the fake carries out the command and only then answers with the error. A
    // Base now exists whose token the caller never received.
    const Json lost = {{"match", {"base", "+base-create"}},
                       {"apply", true},
                       {"stderr", R"({"ok":false,"error":{"type":"network","message":"reset"}})"},
                       {"exit", 1}};
    // The answer reports success and has a link but no token. The token is not taken from the
    // link; the run stops and asks the user.
    const Json no_token = {{"match", {"base", "+base-create"}},
                           {"stdout", R"({"ok":true,"identity":"user","data":{"base":{"url":"https://acme.feishu.cn/base/bX"}}})"}};
    // The reverse case: a token but no link. The row check below expects an empty base_token here
    // too, so half a receipt is not stored.
    const Json no_link = {{"match", {"base", "+base-create"}},
                          {"stdout", R"({"ok":true,"identity":"user","data":{"app":{"app_token":"bX1"}}})"}};
    const Case cases[] = {
        {"refused", refused, "飞书登录已失效或当前用户无权读取，请检查登录与资源权限。", false},
        {"answer lost", lost, kRecovery, true},
        {"no token", no_token, "生成回执缺少团队表标识，请在设置的生成结果核对区选择重新生成或粘贴已有链接。", true},
        {"no link", no_link, "生成回执缺少团队表链接，请在设置的生成结果核对区选择重新生成或粘贴已有链接。", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has to begin without a row. Otherwise the pending creation of the case before
        // would answer with the recovery message before the new fault was ever reached.
        exec("DELETE FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'");
        fake.faults(Json::array({c.rule}));
        auto made = create();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.message);
        // Folds row and pending entry into one text. An open creation reads "|creating|object":
        // the token before the first bar is still empty, and json_type names the pending entry an
        // object. With no row the inner select is empty and coalesce gives 'no row'.
        EXPECT_EQ(text("SELECT coalesce((SELECT base_token||'|'||stage||'|'||json_type(pending_creates_json,"
                       "'$._base_create')" + where + "),'no row')"),
                  c.row_left ? "|creating|object" : "no row");
        if (!c.row_left) continue;
        // Until the recovery settles it, nothing is sent again.
        const auto before = runs("+base-create");
        auto again = create();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), kRecovery);
        EXPECT_EQ(runs("+base-create"), before);
        auto status = team_base_status(database.pool(), inst);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["target"].dump(),
                  R"({"baseUrl":"","stage":"creating","templateVersion":1,"completedTables":0,"totalTables":9,"needsCreationRecovery":true})");
    }
    fake.faults(Json::array());
    exec("DELETE FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'");
    auto status = team_base_status(database.pool(), inst);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"({"target":null,"warning":null})");
}

// Here token and link sit directly under data, as app_token and base_url. A rule that only sets
// stdout answers without doing the work, so the Base is put into the fake beforehand. It has no
// tables, hence no first table to take over, and all nine are made. The query and fragment of the
// link are cut before it is stored.
TEST_F(TeamBase, AReceiptWithTheOtherMemberNamesIsAccepted) {
    put_base("bAlt1", {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}});
    fake.faults(Json::array({{{"match", {"base", "+base-create"}},
                              {"times", 1},
                              {"stdout", R"({"ok":true,"identity":"user","data":{"app_token":"bAlt1","base_url":"https://acme.feishu.cn/base/bAlt1?table=t#x"}})"}}}));
    auto made = create();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(text("SELECT base_token||' '||base_url" + where), "bAlt1 https://acme.feishu.cn/base/bAlt1");
    EXPECT_EQ(base_file("bAlt1")["tables"].size(), 9u);  // all nine made, the first one too
}

// The first table-create does its work but its answer is lost, so the run stops without an id for
// tasks. The next run has to find that table by name and record it. A tenth table in the file
// would show that it had been made again.
TEST_F(TeamBase, ATableWhoseReceiptWasLostIsAdoptedByNameAndNoneIsMadeTwice) {
    fake.faults(Json::array({{{"match", {"base", "+table-create"}},
                              {"times", 1},
                              {"apply", true},
                              {"stderr", R"({"ok":false,"error":{"type":"network","message":"reset"}})"},
                              {"exit", 1}}}));
    auto first = create();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "建表结果待核对，请点继续生成；卷宗台会先检查同名表。");
    // json_type gives NULL for a path that does not exist, which coalesce turns into 'none': the
    // id of the table in doubt has not been recorded.
    EXPECT_EQ(text("SELECT coalesce(json_type(table_ids_json,'$.tasks'),'none')" + where), "none");
    auto second = create();
    ASSERT_TRUE(second) << second.error();
    const Json base = base_file(second->target.base_token);
    EXPECT_EQ(base["tables"].size(), 9u);
    EXPECT_EQ(second->target.table_ids.at("tasks"), table_id(base, "任务表"));
}

// Each case finishes a Base, sets the stage back to creating so that the next run checks the
// remote side again, and spoils one thing there. The run has to stop with its own message, make no
// table and leave the stage at creating, so that it can be resumed once a person has settled the
// matter.
TEST_F(TeamBase, AResumedRunStopsOnWhatItCannotProve) {
    struct Case {
        const char* what;
        // Both arguments are references, but only the Base is written back to the fake. The target
        // is there to look up table ids; changing it would have no effect on the row.
        std::function<void(Json& base, BaseTarget& t)> change;
        std::string message;
    };
    // Takes the table out of the list only. Its fields and records stay in the file under the old
    // id.
    const auto drop = [this](Json& base, const std::string& id) {
        Json kept = Json::array();
        for (const Json& t : base["tables"])
            if (t["table_id"] != id) kept.push_back(t);
        base["tables"] = kept;
    };
    const Case cases[] = {
        {"a recorded table is gone",
         [&](Json& base, BaseTarget& t) { drop(base, t.table_ids.at("tasks")); },
         "已生成的数据表找不到了，请先核对；卷宗台不会重新建表。"},
        {"two tables of one name",
         [&](Json& base, BaseTarget&) { base["tables"].push_back({{"table_id", "tblTwin"}, {"name", "档案表"}}); },
         "团队飞书表中有重名数据表，请先在飞书核对；卷宗台不会改动或删除。"},
        {"another id under the name",
         [&](Json& base, BaseTarget& t) {
             // The name stays and the id changes, so looking the table up by name succeeds and
             // contradicts the recorded id. Adopting the newcomer silently would send later
             // records into a different table.
             for (Json& tb : base["tables"])
                 if (tb["table_id"] == t.table_ids.at("drafts")) tb["table_id"] = "tblOther";
         },
         "团队飞书表的表标识已变化，请先核对。"},
        {"a field changed its type",
         [&](Json& base, BaseTarget& t) {
             // Table id and name still match here, so only the comparison of the fields with the
             // template can object.
             for (Json& f : base["fields"][t.table_ids.at("dispatches")])
                 if (f["name"] == "文件名") f["type"] = "number";
         },
         "已有同名表的字段不符合团队表模板，请先在飞书核对；卷宗台不会修改或删除。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before leaves a row at creating that points to a spoilt Base. Without the
        // delete, generated() would resume that one and fail.
        exec("DELETE FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'");
        BaseTarget t = generated();
        // generated() returns an empty target when it fails, and an empty token names no Base file
        // to read below.
        ASSERT_FALSE(t.base_token.empty());
        exec("UPDATE bankruptcy_sync_targets SET stage='creating' WHERE installation_id='" + inst + "'");
        Json base = base_file(t.base_token);
        c.change(base, t);
        put_base(t.base_token, base);
        const auto made = runs("+table-create");
        auto again = create();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.message);
        EXPECT_EQ(runs("+table-create"), made);
        EXPECT_EQ(text("SELECT stage" + where), "creating");
    }
}

// Dropping the recorded id makes the resumed run meet a submissions table it has no note of. It
// takes the table over by name, as the unchanged table_ids show, but tries no view in it and
// reports the warning instead. The run still counts as a success.
TEST_F(TeamBase, AnAdoptedSubmissionsTableWarnsWithoutViewWrites) {
    BaseTarget t = generated();
    exec("UPDATE bankruptcy_sync_targets SET stage='creating',table_ids_json=json_remove(table_ids_json,'$.submissions') "
         "WHERE installation_id='" + inst + "'");
    const auto views = runs("+view-create");
    auto again = create();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->warning, "待审查视图未建成，可在飞书里手动建");
    EXPECT_EQ(again->target.table_ids, t.table_ids);
    EXPECT_EQ(runs("+view-create"), views);
    EXPECT_EQ(base_file(t.base_token)["records"][t.table_ids.at("instructions")].size(), 1u);  // marker found, not rewritten
}

// The view is a convenience, so its failure must not hold back the Base: the stage reaches ready
// and only a warning is returned. The filter is set before the sort, and after the failed filter
// no sort is sent.
TEST_F(TeamBase, AFailedViewWriteOnlyWarns) {
    fake.faults(Json::array({{{"match", {"base", "+view-set-filter"}},
                              {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"},
                              {"exit", 1}}}));
    auto made = create();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->target.stage, "ready");
    EXPECT_EQ(made->warning, "待审查视图未建成，可在飞书里手动建");
    EXPECT_EQ(runs("+view-set-sort"), 0u);
}

// Stage creating is needed because a finished row would send no base command anyway. later() lets
// the cached identity run out; without it the run would still see the first account. The loop
// refuses reads of the Base as well as writes.
TEST_F(TeamBase, AnotherAccountStopsTheTeamBaseBeforeAnyWrite) {
    generated();
    exec("UPDATE bankruptcy_sync_targets SET stage='creating' WHERE installation_id='" + inst + "'");
    fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
    later();
    const auto before = fake.invocations().size();
    auto again = create();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "飞书账号已变化，请使用生成团队飞书表时的账号重新确认。");
    const auto all = fake.invocations();
    for (auto inv = all.begin() + before; inv != all.end(); ++inv) EXPECT_NE(inv->args.at(0), "base") << inv->args.at(1);
}

// marker_exists has three kinds of answer: true for exactly one good marker, false for a table
// read to its end without any, and an error for everything that cannot be decided. The difference
// between false and an error matters, since false is what permits writing a marker.
TEST_F(TeamBase, TheMarkerCheckReadsTheWholeTable) {
    const BaseTarget t = generated();
    const std::string table = t.table_ids.at("instructions");
    const Json good = base_file(t.base_token)["records"][table][0];
    struct Case {
        const char* what;
        std::function<void(Json& base)> change;
        std::expected<bool, std::string> answer;
    };
    // Builds a change that replaces the records of the instructions table. The list is captured by
    // value because the parameter is gone once this lambda returns, long before the change is
    // applied.
    const auto records = [&](Json list) { return [&, list](Json& base) { base["records"][table] = list; }; };
    Json v2 = good;
    v2["模板版本"] = "2";
    // The right text, but as a list of text segments where a plain string is expected. It gets the
    // same refusal as a wrong version.
    Json segments = good;
    segments["模板标识"] = Json::array({{{"text", "quillmark-bankruptcy"}}});
    Json other = good;
    // Equal to the good marker in all but its record id, so only the rule that there is one marker
    // can refuse the pair.
    other["record_id"] = "recOther";
    const Case cases[] = {
        {"one marker", records(Json::array({good})), true},
        {"none", records(Json::array()), false},
        {"version 2", records(Json::array({v2})), std::unexpected(std::string("说明表模板标识或版本不符合当前团队表。"))},
        {"text segments", records(Json::array({segments})),
         std::unexpected(std::string("说明表模板标识或版本不符合当前团队表。"))},
        {"two", records(Json::array({good, other})), std::unexpected(std::string("说明表模板标识不唯一，请先核对。"))},
        {"more pages",
         [&](Json& base) {
             // With one record to a page, the first page holds a single good marker and says there
             // is more. Taking that page for the whole table would answer true although two
             // markers exist.
             base["records"][table] = Json::array({good, other});
             base["page_size"] = 1;
         },
         std::unexpected(std::string("说明表查询不完整，不能确认模板状态。"))},
        {"a Base of an earlier version, its id column named as then",
         [&](Json& base) {
             for (Json& f : base["fields"][table])
                 if (f["name"] == "卷宗台 ID") f["name"] = "vu ID";
             Json marker = good;
             marker["vu ID"] = marker["卷宗台 ID"];
             marker.erase("卷宗台 ID");
             base["records"][table] = Json::array({marker});
         },
         true},
        {"a field lost", [&](Json& base) { base["fields"][table].erase(1); },
         std::unexpected(std::string("团队飞书表说明字段已变化，请先核对。"))},
    };
    // put_base overwrites the file, so each case starts from this untouched copy and not from what
    // the case before left.
    const Json original = base_file(t.base_token);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json base = original;
        c.change(base);
        put_base(t.base_token, base);
        // Checks that asking is free of side effects: even where the answer is false,
        // marker_exists itself writes no marker.
        const auto writes = runs("+record-batch-create");
        EXPECT_EQ(marker_exists(ctx, t), c.answer);
        EXPECT_EQ(runs("+record-batch-create"), writes);
    }
}

// The first run sends the marker and notes when under _template_marker. The second comes at once
// and must not send again, since the record might only be slow to appear; the count of one write
// proves it. Only after 300 seconds may a complete read-back that finds nothing lead to another
// write.
TEST_F(TeamBase, AMarkerSentButNotFoundWaitsFiveMinutes) {
    // The marker write answers without writing; the read-back finds nothing.
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create"}},
                              {"stdout", R"({"ok":true,"identity":"user","data":{}})"}}}));
    auto first = create();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "尚未核实模板标识。满 5 分钟后点继续生成，卷宗台会先完整回查。");
    EXPECT_EQ(text("SELECT json_type(pending_creates_json,'$._template_marker')" + where), "object");
    auto second = create();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "此前创建结果仍待核对。距上次发送满 5 分钟后，可再次点击；卷宗台仅在完整回查确认没有记录时再创建一次。");
    EXPECT_EQ(runs("+record-batch-create"), 1u);
    // Five minutes later the read-back decides again and the marker is written.
    exec("UPDATE bankruptcy_sync_targets SET pending_creates_json=json_set(pending_creates_json,"
         "'$._template_marker.started_at',unixepoch()-301) WHERE installation_id='" + inst + "'");
    // With the rule still in place, the third run's write would again be answered without being
    // stored, and its read-back would fail as the first one did.
    fake.faults(Json::array());
    auto third = create();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(text("SELECT stage||pending_creates_json" + where), "ready{}");
}

// Walks through the order in which the status looks for a Base: first the project's own, then a
// team Base it is linked into, and neither when another account is signed in. Each step removes
// the better answer to show the next one.
TEST_F(TeamBase, AProjectBaseIsKeptPerAccountAndItsStatusPrefersIt) {
    auto made = create("lp1");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(base_file(made->target.base_token)["name"], "卷宗台 · 甲公司破产");
    const std::string own = " FROM bankruptcy_project_bases WHERE installation_id='" + inst + "' AND project_id='lp1'";
    EXPECT_EQ(text("SELECT stage||' '||base_url" + own), "ready " + made->target.base_url);
    // The team table has no row for this installation, so making a project Base did not touch the
    // team's progress.
    EXPECT_EQ(text("SELECT count(*)" + where), "0");

    auto status = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["target"]["baseUrl"], made->target.base_url);

    // A team Base the project is linked into, made by the same account.
    BaseTarget team = generated();
    // The link row is the only tie between the project and the team Base, and it is written by
    // hand because nothing has been pushed here.
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + team.base_token + "','tblP','recP','" + inst + "','project','lp1','x','x')");
    status = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["target"]["baseUrl"], made->target.base_url);  // its own Base first

    // With its own Base gone, the project falls back to the team Base through the link written
    // above.
    exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
    status = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["target"]["baseUrl"], team.base_url);

    // The own row was deleted already, so this shows that the linked team Base is also withheld
    // from an account that did not make it. The answer is an empty target, not an error.
    fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
    later();
    status = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->dump(), R"({"target":null,"warning":null})");
    // The other account starts a Base of its own.
    auto bobs = create("lp1");
    ASSERT_TRUE(bobs) << bobs.error();
    EXPECT_NE(bobs->target.base_token, made->target.base_token);
    EXPECT_NE(bobs->target.account_fingerprint, team.account_fingerprint);
}

// The switch matters only once there is a Base to show. A project that has one is refused with a
// message and one log line; the same project without a Base gets the ordinary empty answer
// although the switch is still off.
TEST_F(TeamBase, AProjectBaseStatusWithTheSwitchOffIsRefusedAndLogged) {
    auto made = create("lp1");
    ASSERT_TRUE(made) << made.error();
    exec("INSERT OR REPLACE INTO bankruptcy_collaboration_settings(installation_id,project_libraries_enabled,"
         "team_members_enabled,team_transfer_enabled,material_inbox_enabled) VALUES ('" + inst + "',0,1,1,0)");
    // Taken after the creation and just before the status call, so that the one log line counted
    // belongs to that call.
    base::testing::LogMark mark;
    auto status = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "项目库协作功能未开启，请先在设置中开启。");
    EXPECT_EQ(mark.lines_with("[bankruptcy] project_base_navigation_disabled").size(), 1u);
    // Without a tie the switch is not asked.
    exec("DELETE FROM bankruptcy_project_bases WHERE installation_id='" + inst + "'");
    auto other = project_base_status(database.pool(), locate, inst, "lp1");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->dump(), R"({"target":null,"warning":null})");
}

// The project is looked up before the tool is asked to make anything, so a mistyped id leaves no
// stray Base behind. Creation and status give the same message for it.
TEST_F(TeamBase, AProjectBaseNeedsItsProject) {
    auto made = create("lp-missing");
    ASSERT_FALSE(made);
    EXPECT_EQ(runs("+base-create"), 0u);
    auto status = project_base_status(database.pool(), locate, inst, "lp-missing");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), made.error());
}

// Restart accepts a missing or blank link, where tab and the ideographic space count as blank, and
// refuses a real one so that a pasted link is not dropped unnoticed. Adopt needs a link whose path
// is /base/ and a token; a wiki link or a trailing slash is refused. Blanks around the link and
// its query and fragment are cut.
TEST(TeamBaseRecoveryInput, TheLinkMustNameABaseAndOnlyForAnAdoption) {
    struct Case {
        RecoveryAction action;
        std::optional<std::string> link;
        // Three outcomes in two layers: an error for refused input, an empty optional for a valid
        // restart, and the cleaned link for an adoption.
        std::expected<std::optional<std::string>, std::string> answer;  // the adopted link
    };
    const Case cases[] = {
        {RecoveryAction::Restart, std::nullopt, std::nullopt},
        {RecoveryAction::Restart, " \t\u3000", std::nullopt},
        {RecoveryAction::Restart, "https://acme.feishu.cn/base/bA1", std::unexpected("重新生成无需填写链接，请先清空链接。")},
        {RecoveryAction::Adopt, " https://acme.feishu.cn/base/bA1?table=tbl1#rec ",
         std::optional<std::string>("https://acme.feishu.cn/base/bA1")},
        {RecoveryAction::Adopt, "https://acme.feishu.cn/wiki/wA1",
         std::unexpected("请输入飞书 Base 链接，不能使用知识库或其他链接。")},
        {RecoveryAction::Adopt, "https://acme.feishu.cn/base/bA1/",
         std::unexpected("请输入飞书 Base 链接，不能使用知识库或其他链接。")},
        {RecoveryAction::Adopt, "not a link", std::unexpected("请输入有效的飞书 Base 链接。")},
        {RecoveryAction::Adopt, std::nullopt, std::unexpected("请输入有效的飞书 Base 链接。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link.value_or("(none)"));
        auto base = recovery_base({c.action, c.link});
        ASSERT_EQ(base.has_value(), c.answer.has_value()) << (base ? "" : base.error());
        if (!base) {
            EXPECT_EQ(base.error(), c.answer.error());
            continue;
        }
        // The first dereference opens the expected, the second the optional Base inside it. For a
        // restart the inner one is empty, which has to match the nullopt in the table.
        EXPECT_EQ(*base ? std::optional((*base)->base_url) : std::nullopt, *c.answer);
    }
}

// A team Base whose creation answer was lost after the fake made it.
struct TeamBaseRecovery : TeamBase {
    void SetUp() override {
        TeamBase::SetUp();
        // times 1 limits the loss to the first creation, so a later restart gets a normal answer.
        // apply leaves one real Base in the fake, which is what the adoption test needs.
        fake.faults(Json::array({{{"match", {"base", "+base-create"}},
                                  {"times", 1},
                                  {"apply", true},
                                  {"stderr", R"({"ok":false,"error":{"type":"network","message":"reset"}})"},
                                  {"exit", 1}}}));
        auto lost = create();
        ASSERT_FALSE(lost);
        ASSERT_EQ(lost.error(), kRecovery);
    }
    // The token of the Base the lost answer would have named.
    std::string made_token() const {
        // Takes whichever file the directory lists first, so the answer is certain only while
        // there is a single Base. Call it before a restart makes a second. stem() cuts the .json
        // and leaves the token.
        for (const auto& entry : std::filesystem::directory_iterator(fake.state() / "bases"))
            return entry.path().stem().string();
        return {};
    }
    // The nullopt before the input stands for the project, so this previews the recovery of the
    // team Base.
    std::expected<Json, std::string> preview(RecoveryAction action, std::optional<std::string> link = std::nullopt) {
        return preview_base_recovery(database.pool(), locate, inst, std::nullopt, {action, link}, cache_clock);
    }
    // Only the confirmationId goes back. Action and link are not repeated, so the confirmation
    // acts on what the preview showed.
    std::expected<Json, std::string> confirm(const Json& preview) {
        return confirm_base_recovery(database.pool(), locate, inst, preview["confirmationId"].get<std::string>(),
                                     cache_clock);
    }
};

// After an adoption the same run goes on to the nine tables and stage ready. The count of
// base-create stays at 1, the lost one, so no second Base was made. A second confirmation with the
// same id is refused, since success spends it too.
TEST_F(TeamBaseRecovery, AdoptingThePastedBaseContinuesInTheSameRow) {
    const std::string token = made_token();
    auto shown = preview(RecoveryAction::Adopt, "https://acme.feishu.cn/base/" + token + "?table=x#y");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(core::is_uuid_v4((*shown)["confirmationId"].get<std::string>()));
    EXPECT_EQ((*shown)["baseUrl"], "https://acme.feishu.cn/base/" + token);
    // Read before the confirmation. If the row were deleted and inserted again, its token would be
    // right but this time would be likely to differ.
    const auto created_at = text("SELECT created_at" + where);
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["target"]["stage"], "ready");
    EXPECT_EQ(text("SELECT base_token||' '||created_at" + where), token + " " + *created_at);
    EXPECT_EQ(base_file(token)["tables"].size(), 9u);
    EXPECT_EQ(runs("+base-create"), 1u);
    auto twice = confirm(*shown);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "恢复预览已失效，请重新预览。");
}

TEST_F(TeamBaseRecovery, RestartingMakesANewBase) {
    // Has to be read before the confirmation, while the lost Base is still the only one in the
    // fake.
    const std::string lost = made_token();
    auto shown = preview(RecoveryAction::Restart, "  ");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["baseUrl"], Json());
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    const auto token = text("SELECT base_token" + where);
    ASSERT_TRUE(token);
    EXPECT_NE(*token, lost);
    EXPECT_EQ((*done)["target"]["baseUrl"], "https://acme.feishu.cn/base/" + *token);
    EXPECT_EQ((*done)["target"]["completedTables"], 9);
}

// Each case changes one thing between preview and confirmation and expects the matching refusal. A
// refused confirmation uses up the preview as well, so the second attempt always reports an
// expired one and the user has to look at a fresh preview.
TEST_F(TeamBaseRecovery, AConfirmationHoldsOnlyForItsPreviewItsTimeAndItsAccount) {
    struct Case {
        const char* what;
        std::function<void(const Json& first)> between;  // after the preview, before the confirmation
        std::string refusal;
    };
    // The second case lands exactly on the limit: a preview 300 seconds old has already expired.
    // The account case waits only 31 seconds, enough for the new sign-in to be noticed while the
    // preview still lives, so that the account check gives the answer and not the expiry.
    const Case cases[] = {
        {"a newer preview of the same scope",
         [&](const Json&) { ASSERT_TRUE(preview(RecoveryAction::Restart)); },
         "恢复预览已失效，请重新预览。"},
        {"300 seconds", [&](const Json&) { cache_clock.advance(std::chrono::seconds(300)); }, "恢复预览已失效，请重新预览。"},
        {"another account",
         [&](const Json&) {
             fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
             cache_clock.advance(std::chrono::seconds(31));  // past the sign-in cache, not the preview
         },
         "飞书账号已变化，请使用生成团队飞书表时的账号重新确认。"},
        {"the row changed",
         [&](const Json&) {
             exec("UPDATE bankruptcy_sync_targets SET table_ids_json='{\"projects\":\"tblX\"}' WHERE installation_id='" +
                  inst + "'");
         },
         "生成进度已变化，请重新预览。"},
    };
    // Taken before any case runs and compared at the end, to show that no refused confirmation
    // changed the stored progress.
    const auto row = text("SELECT base_token||stage||table_ids_json||pending_creates_json" + where);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the account change of an earlier case. The jump of 601 seconds makes the cached
        // identity and the previews of the case before run out, so none of them reaches into this
        // one.
        fake.sign_in();
        later();
        exec("UPDATE bankruptcy_sync_targets SET table_ids_json='{}' WHERE installation_id='" + inst + "'");
        auto first = preview(RecoveryAction::Restart);
        ASSERT_TRUE(first) << first.error();
        c.between(*first);
        auto refused = confirm(*first);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);
        auto again = confirm(*first);  // used up, whatever the reason
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "恢复预览已失效，请重新预览。");
    }
    // The last case wrote table ids by hand. They are put back so that the comparison with the
    // first snapshot shows only what the confirmations did.
    exec("UPDATE bankruptcy_sync_targets SET table_ids_json='{}' WHERE installation_id='" + inst + "'");
    EXPECT_EQ(text("SELECT base_token||stage||table_ids_json||pending_creates_json" + where), row);
    EXPECT_EQ(runs("+base-create"), 1u);
}

// Recovery is for a creation whose result is unknown. A row that already has a token and link
// needs none, and without a row there is nothing to recover; the two get different messages.
TEST_F(TeamBaseRecovery, APreviewNeedsAnUnfinishedCreation) {
    fake.sign_in();
    const std::string token = made_token();
    // Only token and link are filled in; the _base_create entry from the lost answer is still
    // there. The known Base is what ends the need for recovery, even with that entry present.
    exec("UPDATE bankruptcy_sync_targets SET base_token='" + token + "',base_url='https://acme.feishu.cn/base/" + token +
         "' WHERE installation_id='" + inst + "'");
    auto shown = preview(RecoveryAction::Restart);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "当前生成进度无需恢复，请重新读取团队飞书表。");
    exec("DELETE FROM bankruptcy_sync_targets WHERE installation_id='" + inst + "'");
    shown = preview(RecoveryAction::Restart);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "没有需要核对的生成记录。");
}

// The locator here always fails with its own message, so any other message proves that an earlier
// check answered. The steps show the order: input and stored row come first, the tool is looked
// for last, and a user without it still learns what state the Base is in.
TEST_F(TeamBase, ATeamPreviewReadsItsRowBeforeItNeedsTheTool) {
    const CliLocator missing = []() -> std::expected<FeishuCliContext, std::string> {
        return std::unexpected(std::string("尚未安装飞书 CLI。"));
    };
    // Turns both outcomes into text. A success would read "answered", which equals none of the
    // expected messages and so fails the comparison visibly.
    const auto recovery = [&](std::optional<std::string> link = std::nullopt) {
        auto got = preview_base_recovery(database.pool(), missing, inst, std::nullopt,
                                         {RecoveryAction::Restart, link}, cache_clock);
        return got ? std::string("answered") : got.error();
    };
    const auto share = [&] {
        auto got = preview_base_share(database.pool(), missing, inst, std::nullopt,
                                      {{"zhang@acme.cn"}, SharePermission::Edit}, cache_clock);
        return got ? std::string("answered") : got.error();
    };
    EXPECT_EQ(recovery(), "没有需要核对的生成记录。");
    EXPECT_EQ(share(), "请先生成团队飞书表。");
    generated();
    EXPECT_EQ(recovery(), "当前生成进度无需恢复，请重新读取团队飞书表。");
    EXPECT_EQ(share(), "尚未安装飞书 CLI。");  // a finished Base: the tool comes next
    // Puts the finished row back to a creation without a token. The pending entries are still
    // empty from the finished run, yet the recovery gets past its row check below, so stage and
    // empty token are enough for it.
    exec("UPDATE bankruptcy_sync_targets SET stage='creating',base_token='',base_url='',table_ids_json='{}' WHERE "
         "installation_id='" + inst + "'");
    EXPECT_EQ(share(), "团队飞书表尚未生成完，请先继续生成。");
    EXPECT_EQ(recovery("https://acme.feishu.cn/base/bX1"), "重新生成无需填写链接，请先清空链接。");
    EXPECT_EQ(recovery(), "尚未安装飞书 CLI。");
}

// Between 1 and 10 addresses are allowed, and both edges are tested. Blanks around an address are
// cut, the ideographic space included, and the spelling is kept. Two addresses that differ only in
// the case of their domain count as the same one. A hyphen at the end or an underscore at the
// start of the name part is accepted.
TEST(TeamBaseShareInput, AddressesAreTrimmedCheckedAndNamedOnce) {
    std::vector<std::string> ten;
    // Makes c0 to c9. The eleventh, c10, is valid and new, so the longer list can be refused only
    // for its length.
    for (int i = 0; i < 10; ++i) ten.push_back("c" + std::to_string(i) + "@acme.cn");
    std::vector<std::string> eleven = ten;
    eleven.push_back("c10@acme.cn");
    struct Case {
        std::vector<std::string> emails;
        std::expected<std::vector<std::string>, std::string> answer;
    };
    const Case cases[] = {
        {{}, std::unexpected("请填写1到10个同事邮箱。")},
        {eleven, std::unexpected("请填写1到10个同事邮箱。")},
        {ten, ten},
        {{"   "}, std::unexpected("邮箱格式不正确，请逐个检查。")},
        {{" \u3000Zhang@Acme.cn "}, std::vector<std::string>{"Zhang@Acme.cn"}},
        {{"zhang@acme.cn", "zhang@ACME.cn"}, std::unexpected("同一个邮箱只需填写一次。")},
        {{"li-@acme.cn", "_wang@acme.cn"}, std::vector<std::string>{"li-@acme.cn", "_wang@acme.cn"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emails.empty() ? "(none)" : c.emails.front());
        auto valid = validate_share_input({c.emails, SharePermission::Edit});
        ASSERT_EQ(valid.has_value(), c.answer.has_value()) << (valid ? "" : valid.error());
        if (valid) {
            EXPECT_EQ(valid->emails, *c.answer);
            EXPECT_EQ(valid->permission, SharePermission::Edit);
        } else {
            EXPECT_EQ(valid.error(), c.answer.error());
        }
    }
}

// Previews and confirms shares against the same clock. The edit permission is fixed here, so the
// tests vary only addresses and project.
struct TeamBaseShare : TeamBase {
    std::expected<Json, std::string> preview(std::vector<std::string> emails,
                                             std::optional<std::string> project = std::nullopt) {
        return preview_base_share(database.pool(), locate, inst, project, {std::move(emails), SharePermission::Edit},
                                  cache_clock);
    }
    std::expected<Json, std::string> confirm(const Json& shown) {
        return confirm_base_share(database.pool(), locate, inst, shown["confirmationId"].get<std::string>(),
                                  cache_clock);
    }
    // The fake logs each member it really added as a line of token, address and permission.
    // Without a log the result is an empty string, which tests use to show that nothing has been
    // sent.
    std::string members() const {
        std::ifstream in(fake.state() / "members.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

// The addresses are sent one by one, and a failure in the middle neither stops the next nor undoes
// the one before. A network error leaves open whether the share took effect, so its message asks
// the user to look in Feishu. Three member-add calls for three addresses show that the failed one
// was not sent a second time.
TEST_F(TeamBaseShare, OneResultPerAddressAndAnUnknownOutcomeIsNotRepeated) {
    const BaseTarget t = generated();
    fake.faults(Json::array({{{"match", {"drive", "+member-add", "--token", t.base_token, "--type", "bitable",
                                         "--member-type", "email", "--member-id", "li@acme.cn"}},
                              {"stderr", R"({"ok":false,"error":{"type":"network","message":"timeout"}})"},
                              {"exit", 1}}}));
    auto shown = preview({"zhang@acme.cn", " li@acme.cn", "wang@acme.cn"});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["baseUrl"], t.base_url);
    EXPECT_EQ((*shown)["emails"].dump(), R"(["zhang@acme.cn","li@acme.cn","wang@acme.cn"])");
    EXPECT_EQ(members(), "");  // the preview sends nothing
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["results"].dump(),
              R"([{"email":"zhang@acme.cn","status":"success","message":"已分享。"},)"
              R"({"email":"li@acme.cn","status":"failed","message":"分享结果待核对，请在飞书确认权限后再操作。"},)"
              R"({"email":"wang@acme.cn","status":"success","message":"已分享。"}])");
    EXPECT_EQ(members(), t.base_token + " zhang@acme.cn edit\n" + t.base_token + " wang@acme.cn edit\n");
    EXPECT_EQ(fake.count({"drive", "+member-add"}), 3u);
    auto twice = confirm(*shown);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "分享预览已失效，请重新预览。");
}

// A Base is needed, it has to be finished, and the account must still be the one that made it. The
// first two are checked at the preview; the last is checked again at the confirmation, since the
// sign-in can change in between, and it stops the share before any address is sent.
TEST_F(TeamBaseShare, APreviewNeedsAFinishedBaseOfTheSameAccount) {
    auto none = preview({"zhang@acme.cn"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "请先生成团队飞书表。");
    generated();
    exec("UPDATE bankruptcy_sync_targets SET stage='creating' WHERE installation_id='" + inst + "'");
    auto creating = preview({"zhang@acme.cn"});
    ASSERT_FALSE(creating);
    EXPECT_EQ(creating.error(), "团队飞书表尚未生成完，请先继续生成。");
    exec("UPDATE bankruptcy_sync_targets SET stage='ready' WHERE installation_id='" + inst + "'");

    auto shown = preview({"zhang@acme.cn"});
    ASSERT_TRUE(shown) << shown.error();
    fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
    cache_clock.advance(std::chrono::seconds(31));  // past the sign-in cache, not the preview
    auto refused = confirm(*shown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "飞书账号已变化，请使用生成团队飞书表时的账号重新确认。");
    EXPECT_EQ(fake.count({"drive", "+member-add"}), 0u);
}

// All 64 previews concern the same Base and address, and each still takes a place. Recovery
// differs here, as a newer preview of the same scope replaces the older one.
TEST_F(TeamBaseShare, AtMostSixtyFourPreviewsWaitAndEachLastsSixHundredSeconds) {
    generated();
    std::vector<Json> shown;
    // The clock stands still during the loop, so all 64 previews get the same age and run out
    // together below.
    for (int i = 0; i < 64; ++i) {
        auto one = preview({"zhang@acme.cn"});
        ASSERT_TRUE(one) << i << one.error();
        shown.push_back(*one);
    }
    auto over = preview({"zhang@acme.cn"});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "待确认的分享过多，请稍后再试。");
    // Exactly the lifetime: at 600 seconds a share preview has already expired.
    cache_clock.advance(std::chrono::seconds(600));
    auto late = confirm(shown.front());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "分享预览已失效，请重新预览。");
    auto next = preview({"zhang@acme.cn"});  // the expired ones are swept first
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(confirm(*next));
}

// The confirmation is given no project, only the installation and the id. That the share reaches
// the project's Base therefore depends on the scope kept with the preview.
TEST_F(TeamBaseShare, AProjectBaseIsSharedUnderItsOwnScope) {
    auto made = create("lp1");
    ASSERT_TRUE(made) << made.error();
    auto shown = preview({"zhang@acme.cn"}, "lp1");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["baseUrl"], made->target.base_url);
    auto done = confirm(*shown);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["results"][0]["status"], "success");
    EXPECT_EQ(members(), made->target.base_token + " zhang@acme.cn edit\n");
}

// A generated team Base and a workbench of one project with a task, a
// progress entry of it and a management item.
struct TeamPush : TeamBase {
    // Collects the progress reports of each push in this test. They pile up over several pushes,
    // so clear the list before checking a single one.
    std::vector<Json> events;
    BaseTarget team;
    // The rows form a small tree: task lt1 and item li1 hang on project lp1, and progress entry
    // lg1 hangs on lt1. Their ids return in the item keys, such as task:lt1, and the tree decides
    // which items have to wait when a parent fails.
    void SetUp() override {
        TeamBase::SetUp();
        team = generated();
        exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,category,start_date,created_at,"
             "updated_at) VALUES ('" + inst + "','lt1','lp1','债权审查','审查','2024-03-05','1','x')");
        exec("INSERT INTO bankruptcy_task_progress(installation_id,id,source,account_fingerprint,base_url,project_id,"
             "task_id,case_id,note,created_at) VALUES ('" + inst + "','lg1','local','','','lp1','lt1','c1','办了',"
             "'2024-03-05T10:00:00+08:00')");
        exec("INSERT INTO bankruptcy_local_management_items(installation_id,id,project_id,title,item_type,created_at,"
             "updated_at) VALUES ('" + inst + "','li1','lp1','协调会','协调','1','2024-03-06T08:00:00Z')");
    }
    // Without a list everything is pushed; with one, only the items whose keys it names, and
    // parents are not added by themselves.
    std::expected<Json, std::string> push(std::optional<std::vector<std::string>> retry = std::nullopt) {
        return run_team_base_push(database.pool(), locate, inst, retry, [this](const Json& p) { events.push_back(p); });
    }
    std::vector<std::string> messages(const Json& run) const {
        std::vector<std::string> out;
        for (const Json& i : run["items"]) out.push_back(i["key"].get<std::string>() + " " + i["message"].get<std::string>());
        return out;
    }
    // Takes a template key such as tasks, not the shown name of the table, and reads the fake's
    // present state at each call.
    Json records(const std::string& key) const { return base_file(team.base_token)["records"][team.table_ids.at(key)]; }
    // Finds the id the fake gave to a field, needed where an answer names the field by id and not
    // by its shown name.
    std::string field_id(const std::string& key, const std::string& name) const {
        const Json base = base_file(team.base_token);
        for (const Json& f : base["fields"][team.table_ids.at(key)])
            if (f["name"] == name) return f["field_id"].get<std::string>();
        return {};
    }
};

// Follows the success message of a project item. It is a warning only: the project counts as
// pushed and its children are sent.
constexpr const char* kUnbound = "项目负责人未绑定，发布后无法在卷宗台内审查";

// The parents go first because a child's record has to hold the record id of its parent. The
// second push must report the same success without creating a record.
TEST_F(TeamPush, PushesEachItemOnceLinkedToItsParentsAndAgainWritesNothing) {
    auto run = push();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(messages(*run), (std::vector<std::string>{"project:lp1 已推到团队表。" + std::string(kUnbound),
                                                       "task:lt1 已推到团队表。", "progress:lg1 已推到团队表。",
                                                       "item:li1 已推到团队表。"}));
    // One report before the first item and one after each of the four make five. The last equals
    // the returned result, so a caller that only follows the reports ends up with the same
    // content.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.front().dump(), R"({"items":[],"total":4,"completed":0})");
    EXPECT_EQ(events.back(), *run);
    const std::string project_record = records("projects")[0]["record_id"].get<std::string>();
    const Json task = records("tasks")[0];
    EXPECT_EQ(task["卷宗台 ID"], "lt1");
    EXPECT_EQ(task["所属项目"].dump(), R"([{"id":")" + project_record + R"("}])");
    // 2024-03-05 at midnight in UTC+8, in milliseconds: midnight in UTC would be 1709596800
    // seconds, less 8 hours of 28800 gives 1709568000. Reading the date as UTC would give a
    // different number.
    EXPECT_EQ(task["任务开始日期"], 1709568000000);
    EXPECT_EQ(records("submissions")[0]["所属任务"][0]["id"], task["record_id"]);
    // The inner select orders by entity so that group_concat gets the project before the task;
    // without it the text could come out in either order.
    EXPECT_EQ(text("SELECT group_concat(entity||'='||record_id,',') FROM (SELECT * FROM bankruptcy_sync_links WHERE "
                   "installation_id='" + inst + "' AND entity IN ('project','task') ORDER BY entity)"),
              "project=" + project_record + ",task=" + task["record_id"].get<std::string>());

    const auto writes = runs("+record-batch-create");
    auto again = push();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(runs("+record-batch-create"), writes);
    EXPECT_EQ(messages(*again), (std::vector<std::string>{"project:lp1 已推到团队表。" + std::string(kUnbound),
                                                         "task:lt1 已推到团队表。", "progress:lg1 已推到团队表。",
                                                         "item:li1 已推到团队表。"}));
}

// The fake stores the task and then loses the answer. The push looks for the record by its local
// id, finds it and reports an ordinary success. One record and an empty pending map show that
// nothing was sent twice and nothing is left to settle. The rule names the tasks table, so the
// project before it goes through untouched.
TEST_F(TeamPush, ARecordMadeBeforeTheAnswerWasLostIsAdoptedByItsVuId) {
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create", "--base-token", team.base_token, "--table-id",
                                         team.table_ids.at("tasks")}},
                              {"times", 1},
                              {"apply", true},
                              {"stderr", R"({"ok":false,"error":{"type":"network","message":"timeout"}})"},
                              {"exit", 1}}}));
    auto run = push();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)["items"][1]["message"], "已推到团队表。");
    EXPECT_EQ(records("tasks").size(), 1u);
    EXPECT_EQ(text("SELECT pending_creates_json" + where), "{}");
}

// No apply this time, so the project record really is missing and the read-back cannot prove
// anything yet. Task, progress and item are held back, as they would have no parent record to
// point to. An early retry sends nothing; after five minutes a complete read-back finds no record
// and the project is created, once.
TEST_F(TeamPush, ALostAnswerWithoutARecordWaitsFiveMinutesAndItsChildrenWait) {
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create", "--base-token", team.base_token, "--table-id",
                                         team.table_ids.at("projects")}},
                              {"times", 1},
                              {"stderr", R"({"ok":false,"error":{"type":"network","message":"timeout"}})"},
                              {"exit", 1}}}));
    auto first = push();
    ASSERT_TRUE(first) << first.error();
    const std::string parent = "上级项目或任务推送失败，本条尚未发送。";
    EXPECT_EQ(messages(*first),
              (std::vector<std::string>{
                  "project:lp1 推送结果待核对。请先在飞书按卷宗台 ID 核对；满 5 分钟后重试失败项，卷宗台会完整回查后再决定是否重新创建。",
                  "task:lt1 " + parent, "progress:lg1 " + parent, "item:li1 " + parent}));
    auto soon = push(std::vector<std::string>{"project:lp1"});
    ASSERT_TRUE(soon) << soon.error();
    EXPECT_EQ((*soon)["items"][0]["message"],
              "此前创建结果仍待核对。距上次发送满 5 分钟后，可再次点击；卷宗台仅在完整回查确认没有记录时再创建一次。");
    EXPECT_EQ((*soon)["total"], 1);
    // A task retried alone before its project has a record waits for it.
    auto orphan = push(std::vector<std::string>{"task:lt1"});
    ASSERT_TRUE(orphan);
    EXPECT_EQ((*orphan)["items"][0]["message"], "上级项目或任务尚未推送成功，请先重试上级条目。");
    // Ages each pending entry by 301 seconds without knowing its key: json_each takes the map
    // apart, json_set moves started_at, and json_group_object puts it together again.
    exec("UPDATE bankruptcy_sync_targets SET pending_creates_json=(SELECT json_group_object(key,json_set(value,"
         "'$.started_at',unixepoch()-301)) FROM json_each(pending_creates_json)) WHERE installation_id='" + inst + "'");
    auto later_push = push();
    ASSERT_TRUE(later_push) << later_push.error();
    EXPECT_EQ((*later_push)["items"][0]["message"], "已推到团队表。" + std::string(kUnbound));
    EXPECT_EQ((*later_push)["items"][3]["status"], "success");
    EXPECT_EQ(records("projects").size(), 1u);
}

// Two kinds of bad data with different reach. Content the table cannot take fails its own item and
// holds back the progress entry below it, while the rest goes on. A date in the wrong form refuses
// the whole push before the first progress report.
TEST_F(TeamPush, WhatTheTableCannotHoldFailsTheItemAndABadDateTheWholePush) {
    exec("UPDATE bankruptcy_local_tasks SET requirements='" + std::string(100'001, 'x') + "' WHERE installation_id='" +
         inst + "'");
    auto run = push();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)["items"][1]["message"], "推送内容与团队表字段类型不匹配，请核对模板。");
    EXPECT_EQ((*run)["items"][2]["message"], "上级项目或任务推送失败，本条尚未发送。");
    EXPECT_EQ((*run)["items"][3]["status"], "success");  // the item has no task
    EXPECT_TRUE(records("tasks").empty());
    // Clears the long text as well, so that the date is the only thing left that can refuse this
    // push.
    exec("UPDATE bankruptcy_local_tasks SET requirements=NULL,start_date='2024/03/05' WHERE installation_id='" + inst +
         "'");
    events.clear();
    auto refused = push();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "本机日期格式无效，请改成日期后重试。");
    EXPECT_TRUE(events.empty());
}

// The record is written, but the answer lists two fields as ignored, one by field id and one by
// name. The message has to show both by name, and in an order of its own: the answer lists them
// the other way round.
TEST_F(TeamPush, FieldsTheAnswerSaysWereIgnoredAreNamed) {
    fake.faults(Json::array({{{"match", {"base", "+record-batch-create", "--base-token", team.base_token, "--table-id",
                                         team.table_ids.at("tasks")}},
                              {"apply", true},
                              {"stdout", R"({"ok":true,"identity":"user","data":{"ignored_fields":[")" +
                                             field_id("tasks", "任务类别") + R"(","任务名称"]}})"}}}));
    // The project is named too, because a task pushed alone would be held back until its project
    // has a record.
    auto run = push(std::vector<std::string>{"project:lp1", "task:lt1"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)["items"][1]["message"], "已推到团队表。飞书未写入字段：任务名称、任务类别。");
}

}  // namespace
}  // namespace qm::bankruptcy
