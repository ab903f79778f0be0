/*
 * Drives execute_feishu_write end to end against a fake command-line tool and the shared business
 * database. Each test binds a write scope to a context, passes operations through, then checks the
 * outcome, its phase and how often the tool really ran. A refusal made before the tool starts must
 * come back as NotLaunched with no run counted, while a run whose effect is uncertain must come
 * back as Ambiguous. The fixture seeds the rows that the scopes are checked against; tests then
 * change those rows, the fake's answers, the clock or the deletion marks to move one condition at
 * a time.
 */
#include "projects/bankruptcy/core/write_pipeline.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/creditors/context.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;
using K = FeishuOperation::Kind;

// Increments before returning, so the first fixture in a process gets 1. Joined to the process id
// it gives a suffix such as "4711x1", which keeps the rows of one test apart from those of
// another, or of a parallel process, in the shared database.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// The "data" object is what a caller gets back: the admission test reads
// (*outcome.result)["done"], not the surrounding envelope.
const char* kOkAnswer = R"({"ok":true,"identity":"user","data":{"done":true}})";

// A project with a ready Base (projects and submissions tables), a second
// project whose Base is still being made, and the team Base.
struct WritePipeline : ::testing::Test {
    // Must stay declared before ctx and folder, whose initialisers read from it; members are
    // initialised in the order of declaration.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    core::ManualClock clock;
    // Shared between tests and not emptied by this fixture, so every seeded row carries the test's
    // own installation id.
    db::V5Database& database = db::testing::shared_business_database();
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-" + suffix;
    // Deletion marks are process-wide and keyed by token: every test has its own.
    const std::string token = "bProj" + suffix;
    const std::string team = "bTeam" + suffix;
    // The two fingerprints differ only in the open id. The seeded Base and team rows belong to
    // alice, so a scope that names bob finds none of them.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    const std::string bob = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_bob");
    std::filesystem::path folder = fake.work();

    void SetUp() override {
        // The cache clock is process-wide. Pointing it at the manual clock lets a test age cached
        // answers at once instead of sleeping.
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        // Every write answers well; reads keep the fake's own answers.
        fake.faults(nlohmann::ordered_json::array(
            {{{"match", {"base", "+base-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+field-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+record-batch-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+record-batch-update"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+table-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+view-create"}}, {"stdout", kOkAnswer}},
             {{"match", {"base", "+record-upload-attachment"}}, {"stdout", kOkAnswer}},
             {{"match", {"drive", "+member-add"}}, {"stdout", kOkAnswer}}}));
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','lp1','甲公司破产','x','x'),('" + inst + "','lp2','乙公司破产','x','x')");
        // lp1 owns a ready Base with the tables tblP and tblS; lp2 is still at "creating" with an
        // empty token and no tables. Creating a Base is therefore admitted for lp2 and refused for
        // lp1.
        exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "stage,table_ids_json,created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice + "','" + token +
             "','https://acme.feishu.cn/base/" + token +
             "','ready','{\"projects\":\"tblP\",\"submissions\":\"tblS\"}','x','x'),('" + inst + "','lp2','" + alice +
             "','','','creating','{}','x','x')");
        // The team Base has table ids of its own, tblTP and tblTS, so that a project table can't
        // pass for a team table by accident.
        exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,table_ids_json,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" +
             team + "','https://acme.feishu.cn/base/" + team +
             "','1','ready','{\"projects\":\"tblTP\",\"submissions\":\"tblTS\"}','x','x')");
    }
    // Builds a connection to lp1's Base and returns it as the validator hands it back, so that the
    // stored row and the scopes hold the same form. The dereference expects validation to succeed.
    // due_soon is the one setting a test varies, to make a scope differ from the stored
    // connection.
    Connection joined_connection(std::optional<std::uint16_t> due_soon = std::nullopt) const {
        Connection c;
        c.base_url = "https://acme.feishu.cn/base/" + token;
        c.due_soon_days = due_soon;
        return *validate_bankruptcy_source_bindings(c);
    }
    // Stores alice's membership of lp1's Base with the default settings. collaboration_scope()
    // then agrees with the row, while collaboration_scope(7) does not. It is kept out of SetUp, so
    // a test that needs the membership has to call it first.
    void join() {
        exec("INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
             "connection_json,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + token +
             "','https://acme.feishu.cn/base/" + token + "','" + connection_to_json(joined_connection()) +
             "','x','x')");
    }
    // Both undo process-wide state. The clock pointer has to be cleared here because the clock it
    // points to is a member and is destroyed with the fixture.
    void TearDown() override {
        unmark_base_deleting(token);
        set_feishu_cache_clock(nullptr);
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }

    // Without a base the scope stands for a Base still to be made, the form the CreateBase cases
    // use; with one it covers writes into that Base.
    FeishuCliContext project_scope(std::optional<std::string> base, std::string project = "lp1") {
        return bind_write_scope(ctx, database.pool(), inst, ProjectBaseWriteScope{alice, project, std::move(base)});
    }
    // Only the account varies; the Base is the fixture's team Base. A foreign Base is tried
    // through the operation instead.
    FeishuCliContext team_scope(std::string account) {
        return bind_write_scope(ctx, database.pool(), inst, TeamBaseWriteScope{std::move(account), team});
    }
    // The last part of the confirmed tables is left unset: the project table is known as tblP, the
    // submissions table is not. The principal is attached in a second step, which is why a case
    // can take it away again and still keep the write scope.
    FeishuCliContext collaboration_scope(std::optional<std::uint16_t> due_soon = std::nullopt) {
        CollaborationWriteScope s;
        s.account_fingerprint = alice;
        s.connection = joined_connection(due_soon);
        s.config = {"管理事项", "办理提交记录"};
        s.tables = ConfirmedTables{token, {"管理事项", "办理提交记录"}, "tblP", std::nullopt};
        return with_feishu_scope(bind_write_scope(ctx, database.pool(), inst, s),
                                 FeishuPrincipal{alice, "ou_alice", "张三"});
    }
    // An empty base or account falls back to lp1's Base and alice. An empty table does not fall
    // back: it is passed on and stands for a creditors table that is still to be made.
    FeishuCliContext creditors_scope(std::string table = "tblC", std::string base = {}, std::string account = {}) {
        if (base.empty()) base = token;
        if (account.empty()) account = alice;
        return bind_write_scope(ctx, database.pool(), inst,
                                creditors::CreditorsWriteScope{account, "", "lp1", std::move(base), std::move(table)},
                                FeishuPrincipal{alice, "ou_alice", "张三"});
    }
    static FeishuOperation table_named(std::string base, std::string name) {
        FeishuOperation o = op(K::CreateTable, std::move(base));
        o.name = std::move(name);
        return o;
    }
    // Every kind gets the same payload, an empty record list, since these tests turn on the kind,
    // the Base and the table rather than on the records sent.
    static FeishuOperation op(K kind, std::string base, std::string table = {}) {
        FeishuOperation o;
        o.kind = kind;
        o.base_token = std::move(base);
        o.table_id = std::move(table);
        o.json = R"({"records":[]})";
        return o;
    }
    // Counts tool runs whose first argument is "base" or "drive", so sign-in and other helper runs
    // stay out. Reads of a Base are counted too, which makes an unchanged number a stronger
    // statement than "no write".
    std::size_t tool_writes() {
        std::size_t n = 0;
        for (const auto& inv : fake.invocations())
            if (inv.args.size() > 1 && (inv.args[0] == "base" || inv.args[0] == "drive")) ++n;
        return n;
    }
};

// Each case pairs one bound scope with one operation and names either the exact refusal or none.
// Neighbouring cases differ in as little as possible, such as tblS against tblP for a record
// update, so that a failure points at one rule.
TEST_F(WritePipeline, AdmitsOnlyWhatTheBoundScopeCovers) {
    struct Case {
        const char* what;
        // Built by a call rather than stored as a value, so the scope is bound inside the loop,
        // after join() has put the membership row in place.
        std::function<FeishuCliContext()> context;
        std::function<FeishuOperation()> operation;
        std::optional<std::string> refusal;  // none: the tool runs
    };
    // The prefix "ou_" has 3 bytes and 125 letters follow, 128 in total: the longest id that is
    // admitted. Adding one more "a" gives 129 and is refused.
    const std::string open_id_128 = "ou_" + std::string(125, 'a');
    const std::vector<Case> cases = {
        {"no scope", [&] { return ctx; }, [&] { return op(K::WriteRecords, token, "tblP"); },
         "此调用没有绑定经授权的写入范围，未执行写入。"},
        {"a Base to make", [&] { return project_scope(std::nullopt, "lp2"); }, [&] { return op(K::CreateBase, ""); },
         std::nullopt},
        {"a Base to make, but a field", [&] { return project_scope(std::nullopt, "lp2"); },
         [&] { return op(K::CreateField, token, "tblP"); }, "写入目标不属于这个项目的飞书表。"},
        {"a Base to make on a ready row", [&] { return project_scope(std::nullopt, "lp1"); },
         [&] { return op(K::CreateBase, ""); }, "写入前邀请、账号或项目飞书表已变化，已停止写入。"},
        {"record update outside submissions", [&] { return project_scope(token); },
         [&] { return op(K::UpdateRecords, token, "tblP"); }, "数据表不属于这个项目的飞书表。"},
        {"publishing updates a project row",
         [&] { return bind_write_scope(ctx, database.pool(), inst, ProjectBaseWriteScope{alice, "lp1", token, true}); },
         [&] { return op(K::UpdateRecords, token, "tblP"); }, std::nullopt},
        {"publishing, a table of another Base",
         [&] { return bind_write_scope(ctx, database.pool(), inst, ProjectBaseWriteScope{alice, "lp1", token, true}); },
         [&] { return op(K::UpdateRecords, token, "tblX"); }, "数据表不属于这个项目的飞书表。"},
        {"review update on submissions", [&] { return project_scope(token); },
         [&] { return op(K::UpdateRecords, token, "tblS"); }, std::nullopt},
        {"a table of another Base", [&] { return project_scope(token); },
         [&] { return op(K::WriteRecords, token, "tblX"); }, "数据表不属于这个项目的飞书表。"},
        {"project scope, creditor kind", [&] { return project_scope(token); },
         [&] { return op(K::CreateCreditorRecords, token, "tblP"); }, "该写入不属于已确认的授权范围。"},
        {"team view on submissions", [&] { return team_scope(alice); },
         [&] { return op(K::ConfigureReviewView, team, "tblTS"); }, std::nullopt},
        {"team view elsewhere", [&] { return team_scope(alice); },
         [&] { return op(K::ConfigureReviewView, team, "tblTP"); }, "数据表不在已确认的团队飞书表范围内。"},
        {"team records on any table", [&] { return team_scope(alice); },
         [&] { return op(K::WriteRecords, team, "tblTP"); }, std::nullopt},
        {"team review update", [&] { return team_scope(alice); },
         [&] { return op(K::UpdateRecords, team, "tblTS"); }, "该写入不属于已确认的授权范围。"},
        {"team target of another account", [&] { return team_scope(bob); },
         [&] { return op(K::CreateTable, team); }, "写入前邀请、账号或团队飞书表已变化，已停止写入。"},
        {"team scope, project Base", [&] { return team_scope(alice); },
         [&] { return op(K::WriteRecords, token, "tblP"); }, "写入目标不在已确认的团队飞书表范围内。"},
        {"creditors, kind 2", [&] { return creditors_scope(); }, [&] { return op(K::WriteRecords, token, "tblC"); },
         "该写入不属于已确认的授权范围。"},
        {"creditors, its own table", [&] { return creditors_scope(); },
         [&] { return op(K::CreateCreditorRecords, token, "tblC"); }, std::nullopt},
        {"creditors, an update of its own table", [&] { return creditors_scope(); },
         [&] { return op(K::UpdateCreditorRecords, token, "tblC"); }, std::nullopt},
        {"creditors, another table", [&] { return creditors_scope(); },
         [&] { return op(K::UpdateCreditorRecords, token, "tblD"); }, "该写入不属于已确认的授权范围。"},
        {"creditors on a registered business table", [&] { return creditors_scope("tblS"); },
         [&] { return op(K::CreateCreditorRecords, token, "tblS"); }, "写入前授权或项目登记已变化，债权操作已停止。"},
        {"creditors, the project's Base is another now", [&] { return creditors_scope("tblC", team); },
         [&] { return op(K::CreateCreditorRecords, team, "tblC"); }, "写入前授权或项目登记已变化，债权操作已停止。"},
        {"creditors, an account without the project", [&] { return creditors_scope("tblC", token, bob); },
         [&] { return op(K::CreateCreditorRecords, token, "tblC"); }, "写入前授权或项目登记已变化，债权操作已停止。"},
        {"creditors, the table to make", [&] { return creditors_scope(""); },
         [&] { return table_named(token, "债权人总表"); }, std::nullopt},
        {"creditors, another table to make", [&] { return creditors_scope(""); },
         [&] { return table_named(token, "管理事项"); }, "该写入不属于已确认的授权范围。"},
        {"creditors, a record before the table is made", [&] { return creditors_scope(""); },
         [&] { return op(K::CreateCreditorRecords, token, ""); }, "该写入不属于已确认的授权范围。"},
        {"creditors, the table made twice", [&] { return creditors_scope(); },
         [&] { return table_named(token, "债权人总表"); }, "该写入不属于已确认的授权范围。"},
        {"collaboration without its data table", [&] { return collaboration_scope(); },
         [&] { return op(K::UpdateRecords, token, "tblP"); }, "写入目标不属于已确认的飞书项目表或协作数据表。"},
        {"collaboration, a table of another name", [&] { return collaboration_scope(); },
         [&] {
             // The configured names are 管理事项 and 办理提交记录; this one is neither, so creating it falls
             // outside the scope even though the Base is right.
             auto o = op(K::CreateTable, token);
             o.name = "别的表";
             return o;
         },
         "写入目标不属于已确认的飞书项目表或协作数据表。"},
        {"collaboration, the joined table's settings changed", [&] { return collaboration_scope(7); },
         [&] { return op(K::CreateRecords, token, "tblP"); }, "写入前邀请或连接配置已变化，已停止远端写入。"},
        {"collaboration, a record in the project table", [&] { return collaboration_scope(); },
         [&] { return op(K::CreateRecords, token, "tblP"); }, std::nullopt},
        {"collaboration without its principal",
         [&] {
             // Drops only the principal from an otherwise valid context. The same operation is
             // admitted in the case before, so the refusal can only come from the missing user.
             auto c = collaboration_scope();
             c.principal.reset();
             return c;
         },
         [&] { return op(K::CreateRecords, token, "tblP"); }, "写入未绑定原确认用户，已停止操作。"},
        {"open id ou_", [&] { return project_scope(token); },
         [&] {
             // The bare prefix is admitted: the check sets no minimum length after "ou_".
             auto o = op(K::AddMemberByOpenId, token);
             o.member = "ou_";
             return o;
         },
         std::nullopt},
        {"open id of 128 bytes", [&] { return project_scope(token); },
         [&] {
             auto o = op(K::AddMemberByOpenId, token);
             o.member = open_id_128;
             return o;
         },
         std::nullopt},
        {"open id of 129 bytes", [&] { return project_scope(token); },
         [&] {
             auto o = op(K::AddMemberByOpenId, token);
             o.member = open_id_128 + "a";
             return o;
         },
         "飞书成员身份无效，未执行邀请。"},
        {"open id with a dot", [&] { return project_scope(token); },
         [&] {
             // The length is fine here; the dot alone makes the id unacceptable.
             auto o = op(K::AddMemberByOpenId, token);
             o.member = "ou_a.b";
             return o;
         },
         "飞书成员身份无效，未执行邀请。"},
        {"empty address", [&] { return project_scope(token); },
         [&] { return op(K::AddMemberByEmail, token); }, "邮箱格式不正确，未执行分享。"},
        {"another confirming user",
         [&] { return with_feishu_scope(project_scope(token), FeishuPrincipal{alice, "ou_carol", "王五"}); },
         [&] { return op(K::WriteRecords, token, "tblP"); }, "飞书用户已变化，请用原确认用户重新连接并核对结果。"},
    };
    // Has to run before the loop, because the collaboration cases compare their connection with
    // this row when they execute.
    join();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, as the fake keeps its list of runs for the whole test.
        const std::size_t before = tool_writes();
        const auto outcome = execute_feishu_write(c.context(), folder, c.operation());
        // A refusal is checked from three sides: the sentence, the NotLaunched phase with launched
        // unset, and the fake's own count. The last would catch a tool run that the outcome failed
        // to report.
        if (c.refusal) {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error().message, *c.refusal);
            EXPECT_EQ(outcome.result.error().phase, RequestPhase::NotLaunched);
            EXPECT_FALSE(outcome.launched);
            EXPECT_EQ(tool_writes(), before);
        } else {
            ASSERT_TRUE(outcome.result) << outcome.result.error().message;
            EXPECT_EQ((*outcome.result)["done"], true);
            EXPECT_TRUE(outcome.launched);
            // Exactly one more run: an admitted write goes out once, and the checks before it make
            // no extra "base" or "drive" calls of their own in these cases.
            EXPECT_EQ(tool_writes(), before + 1);
        }
    }
}

// The outward sentence must be the same for both causes, and the log may carry it only once,
// without the cause.
TEST_F(WritePipeline, AProjectBaseCheckShowsAndLogsOnlyItsSummary) {
    // The inner reason (a project gone, a Base already made) stays unsaid.
    join();
    // lp9 has no project row at all; lp1 has one, but its Base already exists. They fail in
    // different inner checks yet must look alike from outside.
    const struct {
        const char* project;
        const char* inner;
    } cases[] = {{"lp9", "本机项目不存在或已删除"}, {"lp1", "项目飞书库写入范围已变化。"}};
    for (const auto& c : cases) {
        // A fresh mark for each round limits the search to this call's lines. Both rounds log the
        // same sentence, so a mark shared by the two would find it twice in the second.
        const base::testing::LogMark mark;
        const auto outcome = execute_feishu_write(project_scope(std::nullopt, c.project), folder, op(K::CreateBase, ""));
        ASSERT_FALSE(outcome.result) << c.project;
        EXPECT_EQ(outcome.result.error().message, "写入前邀请、账号或项目飞书表已变化，已停止写入。");
        EXPECT_EQ(mark.lines_with("request_not_launched message=写入前邀请、账号或项目飞书表已变化，已停止写入。").size(),
                  1u);
        EXPECT_TRUE(mark.lines_with(c.inner).empty()) << c.project;
    }
}

// Two separate sources can stop the write: the mark held in the process and a deletion row in the
// database. Each has its own sentence, so the test sets them one after the other.
TEST_F(WritePipeline, ABaseUnderDeletionIsNotTouched) {
    mark_base_deleting(token);
    auto outcome = execute_feishu_write(project_scope(token), folder, op(K::WriteRecords, token, "tblP"));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, "这张飞书表正在删除或已删除，请先查询删除结果。");
    EXPECT_FALSE(outcome.launched);
    // Removed before the second half, so that the refusal there can only come from the journal
    // row.
    unmark_base_deleting(token);

    // A deletion whose result is still open in the journal.
    exec("INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,owner_id,"
         "title,state,created_at,updated_at) VALUES ('" + inst + "','op1','" + alice + "','" + token +
         "','ou_alice','甲','unknown','x','x')");
    outcome = execute_feishu_write(project_scope(token), folder, op(K::WriteRecords, token, "tblP"));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, "这张飞书表的删除结果仍待核对，已停止操作。");
    // Covers both attempts at once: neither reached the tool.
    EXPECT_EQ(tool_writes(), 0u);
}

// The deletion has to begin after the tool has started and before it answers. The fake holds the
// update until the test writes "go", which opens that window without any sleeping.
TEST_F(WritePipeline, ADeletionBegunDuringTheRunLeavesTheResultToBeCheckedBack) {
    fake.faults(nlohmann::ordered_json::array(
        {{{"match", {"base", "+record-batch-update"}}, {"wait_for", "go"}, {"stdout", kOkAnswer}}}));
    // Starts as an error because the outcome needs some value before the thread assigns the real
    // one. The main thread reads it only after join(), so the two never touch it at the same time.
    FeishuWriteOutcome outcome{std::unexpected(FeishuCliError{}), false};
    const auto scoped = project_scope(token);
    auto update = op(K::UpdateRecords, token, "tblS");
    std::thread writer([&] { outcome = execute_feishu_write(scoped, folder, update); });
    // Waits until the fake has recorded the run. A mark set earlier would be caught by the check
    // before launch and give the NotLaunched refusal of the test above.
    ASSERT_TRUE(db::testing::eventually([&] { return fake.count({"base", "+record-batch-update"}) == 1; }));
    mark_base_deleting(token);
    // Releases the tool only once the mark is in place, so the check after the run is sure to see
    // it.
    fake.write("go", "");
    writer.join();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message,
              "这张飞书表的删除状态已变化，本次调用的远端结果须回查，不能直接重复提交。");
    // The fake answered ok, yet the result is withheld as Ambiguous: the write may have taken
    // effect, so the caller must look it up instead of sending it again.
    EXPECT_EQ(outcome.result.error().phase, RequestPhase::Ambiguous);
    EXPECT_TRUE(outcome.launched);
}

// A repeated write could create the same records twice, whereas a repeated read changes nothing.
// That is why only the read gets a second attempt.
TEST_F(WritePipeline, AWriteThatTimesOutIsNotRepeatedAReadIsAskedOnceMore) {
    // Shortens the context's unit of time so that the hanging tool times out quickly. It must be
    // set before team_scope() builds its context from ctx.
    ctx.second = std::chrono::milliseconds(20);
    // The write hangs on every run, while the list hangs once and then falls back to the fake's
    // own answer. The second read can therefore succeed, and a second write would show up in the
    // count.
    fake.faults(nlohmann::ordered_json::array({{{"match", {"base", "+record-batch-create"}}, {"hang", true}},
                                               {{"match", {"base", "+record-list"}}, {"hang", true}, {"times", 1}}}));
    auto create = op(K::WriteRecords, team, "tblTP");
    auto outcome = execute_feishu_write(team_scope(alice), folder, create);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message, "飞书调用超时，写入结果须先回查，不能直接重复提交。");
    EXPECT_EQ(outcome.result.error().phase, RequestPhase::Ambiguous);
    EXPECT_TRUE(outcome.launched);
    EXPECT_EQ(fake.count({"base", "+record-batch-create"}), 1u);

    // One record in the table, which is the records_count of 1 expected from the retried read.
    fake.base(team, {{"tables", {{{"table_id", "tblTP"}, {"name", "项目"}}}},
                     {"records", {{"tblTP", {{{"record_id", "rec1"}}}}}}});
    auto read = op(K::ReadRecords, team, "tblTP");
    read.output = "page.ndjson";
    outcome = execute_feishu_write(ctx, folder, read);  // a read needs no scope
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ((*outcome.result)["records_count"], 1);
    // Two runs: the one that timed out and the single retry.
    EXPECT_EQ(fake.count({"base", "+record-list"}), 2u);
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(
        lines, [](const std::string& l) { return l.find("[bankruptcy] read_timeout_retry kind=remote_records") != std::string::npos; }));
}

// Walks one scope through three stages: a matching table, a table whose fields have changed, and
// an account that has left. The scope object stays the same throughout, so what changes the answer
// is the state it is checked against at the time of each write.
TEST_F(WritePipeline, AnOwnTaskIsCreatedOnlyInTheTaskTableAsConfirmed) {
    join();
    // Used both for the fake's table and for the confirmed schema below, so the two agree until
    // the test changes one of them.
    const Json task_fields = Json::parse(
        R"([{"field_id":"fT1","name":"任务名称","type":"text"},{"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"}])");
    Json base = {{"tables", {{{"table_id", "tblP"}, {"name", "项目表"}}, {{"table_id", "tblT"}, {"name", "任务表"}}}},
                 {"fields",
                  {{"tblP", Json::parse(
                                R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},{"field_id":"fP2","name":"项目负责人","type":"user"}])")},
                   {"tblT", task_fields}}},
                 {"records",
                  {{"tblP", Json::parse(R"([{"record_id":"recP1","项目名称":"甲公司破产","项目负责人":[{"id":"ou_alice"}]}])")},
                   {"tblT", Json::array()}}}};
    fake.base(token, base);
    // Records what the user confirmed: the Base, the task table with its fields, the project
    // record and the person. tblP is in the same Base but is not the confirmed task table, so the
    // second write is refused.
    OwnTaskWriteScope s;
    s.account_fingerprint = alice;
    s.base_token = token;
    s.task_table_id = "tblT";
    s.connection = joined_connection();
    s.project_record_id = "recP1";
    s.open_id = "ou_alice";
    s.schema = *parse_feishu_write_fields("tblT", "任务表", Json{{"fields", task_fields}});
    const auto scoped = bind_write_scope(ctx, database.pool(), inst, s);

    auto created = execute_feishu_write(scoped, folder, op(K::CreateBoundRecords, token, "tblT"));
    ASSERT_TRUE(created.result) << created.result.error().message;
    EXPECT_EQ(fake.count({"base", "+record-batch-create"}), 1u);

    auto elsewhere = execute_feishu_write(scoped, folder, op(K::CreateBoundRecords, token, "tblP"));
    ASSERT_FALSE(elsewhere.result);
    EXPECT_EQ(elsewhere.result.error().message, "该写入不属于已确认的授权范围。");

    // The task table gained a field since the user confirmed.
    base["fields"]["tblT"].push_back({{"field_id", "fT3"}, {"name", "备注"}, {"type", "text"}});
    fake.base(token, base);
    // Lets answers cached during the first write grow old, so that the next check reads the new
    // field list instead of the remembered one.
    clock.advance(std::chrono::seconds(601));
    auto changed = execute_feishu_write(scoped, folder, op(K::CreateBoundRecords, token, "tblT"));
    ASSERT_FALSE(changed.result);
    EXPECT_EQ(changed.result.error().message, "写入前项目成员、账号或任务表已变化，未新建任务。");
    EXPECT_EQ(changed.result.error().phase, RequestPhase::NotLaunched);
    EXPECT_FALSE(changed.launched);
    // Still the one creation from the first stage.
    EXPECT_EQ(fake.count({"base", "+record-batch-create"}), 1u);
    const auto lines = base::recent_log_lines();
    // The outcome carries only the general sentence, and the precise reason goes to the log. The
    // line is matched by its start and its end because the elapsed time between them varies.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[bankruptcy] command_failed op=own_task_write_scope elapsed_ms=") != std::string::npos &&
               l.ends_with("error_class=host_error message=任务表字段已变化，请刷新后重新新建。");
    }));

    // The account left the project Base: stopped before the tool runs, the
    // step's own sentence logged.
    exec("DELETE FROM bankruptcy_joined_bases WHERE installation_id='" + inst + "'");
    // Counts every run of the tool, not just "base" and "drive" ones. Equality afterwards shows
    // that the membership is checked before anything is read remotely.
    const std::size_t runs = fake.invocations().size();
    const base::testing::LogMark mark;
    auto left = execute_feishu_write(scoped, folder, op(K::CreateBoundRecords, token, "tblT"));
    ASSERT_FALSE(left.result);
    EXPECT_EQ(left.result.error().message, "写入前项目成员、账号或任务表已变化，未新建任务。");
    EXPECT_EQ(fake.invocations().size(), runs);
    EXPECT_EQ(mark.lines_with("[bankruptcy] own_task_error message=此账号已退出这张飞书项目表，请重新加入。").size(), 1u);
}

}  // namespace
}  // namespace qm::bankruptcy
