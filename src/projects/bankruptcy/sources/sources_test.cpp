/*
 * Runs joining, refreshing, listing, pausing and leaving bankruptcy Bases against a fake Feishu
 * command line tool, a manual clock and a test database. The fixture publishes one small Base and
 * signs in one account; a test then joins it, changes the tool's answers, the clock or some rows,
 * and checks the answer, the stored rows and how often the tool ran. Answers are remembered for a
 * while, so a change on the tool's side has to be followed by a move of the clock before it is
 * seen. Two tests hold a read open on a second thread, and one kills a forked child, to check what
 * an interrupted operation leaves behind.
 */
#include "projects/bankruptcy/sources/sources.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/cached_read.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/local.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"
#include "case/global_search/global_search.h"
#include "case/home_board/home_projection.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;

// The counter is raised before it is returned, so the first fixture of a process gets 1. With
// process id 4321 the first two tokens are src4321x1 and src4321x2, which keeps both tests and
// parallel test processes apart.
int next_token_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// A Base of the six default tables: one project, one task of it, one row in
// each of the other tables.
struct Sources : ::testing::Test {
    // Has to stay above `ctx`: members are initialised in the order they are declared, and `ctx`
    // takes its tool path from this object.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // Hands out a copy of `ctx` and never fails, so an error seen in a test that uses it comes
    // from the operation itself. The test of a missing tool brings its own locator.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    // Time stands still for the Feishu caches until a test advances this clock, so their age
    // limits can be hit to the second without waiting.
    core::ManualClock clock;
    // The row counts and several updates below cover whole tables without naming an installation,
    // so a test relies on finding no joined Bases or cached reads left by another one.
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000c1";
    // Process-wide state (deletion marks, cached reads) is keyed by token:
    // every test gets its own.
    std::string token = "src" + std::to_string(::getpid()) + "x" + std::to_string(next_token_number());
    // The canonical form of the link, without query or fragment. Tests pass in longer forms and
    // expect this one to be stored.
    std::string link() const { return "https://acme.feishu.cn/base/" + token; }
    // Computed from the same identity that the plain `fake.sign_in()` reports. If the two drift
    // apart, rows inserted by hand under this fingerprint no longer belong to the signed-in
    // account.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    Json base;

    // The order of the `add` calls matters, because tests remove tables by position: projects are
    // 0, tasks 1, the archive 2, archive requests 3, drafts 4 and dispatches 5.
    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        base = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        // The person in charge is ou_alice, the signed-in user, which is why a preview shows the
        // role 负责人 and the owner name 张三. Another open id here would change both.
        add("tblP", "项目表",
            R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},{"field_id":"fP2","name":"项目负责人","type":"user"}])",
            R"([{"record_id":"recP1","项目名称":"甲公司破产","项目负责人":[{"id":"ou_alice","name":"张三"}]}])");
        // The link field points at tblP and the row at recP1, which is how the task ends up with
        // the project ids {recP1}. The assignee is ou_bob, so alice gains no second role from this
        // task.
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},{"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},{"field_id":"fT3","name":"经办人","type":"user"}])",
            R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}],"经办人":[{"id":"ou_bob","name":"李四"}]}])");
        const std::pair<const char*, const char*> others[] = {
            {"tblA", "档案表"}, {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}};
        // Each of these tables gets one text field and one row whose record id is the table id
        // followed by r1, as in tblAr1 for the archive.
        for (const auto& [id, name] : others)
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])",
                (std::string(R"([{"record_id":")") + id + R"(r1","文件名":"文书"}])").c_str());
        save();
    }
    // The caches hold a bare pointer to `clock`, a member of this fixture, so it is taken back
    // before the fixture is destroyed.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    // Lists the table and files its fields and rows under the table id. Erasing an entry of
    // `tables` alone is therefore enough to make a table vanish from the table list, while its
    // rows stay in `records` unlisted.
    void add(const char* id, const char* name, const char* fields, const char* records) {
        base["tables"].push_back({{"table_id", id}, {"name", name}});
        base["fields"][id] = Json::parse(fields);
        base["records"][id] = Json::parse(records);
    }
    // Edits to `base` reach the tool only through this call. After an earlier read, `later()` is
    // needed as well, or a remembered answer may be served instead of the edit.
    void save() { fake.base(token, base); }
    // Past the identity, source and answer caches.
    void later() { clock.advance(std::chrono::seconds(601)); }
    // Counts across accounts and installations, so a row stored under the wrong owner shows up
    // here too.
    std::int64_t joined_rows() {
        return db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_joined_bases");
    }
    std::int64_t cached_rows() {
        return db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_read_cache");
    }
    // Comparing this number before and after a call tells a real read of the tables from one
    // served out of memory, which the returned snapshot alone cannot show.
    std::size_t record_runs() { return fake.count({"base", "+record-list"}); }
    // Goes through preview and confirmation as a user would, so it also leaves a fresh read of the
    // tables in memory. A failed ASSERT leaves only this helper; the calling test carries on.
    void join() {
        auto preview = preview_join(database.pool(), locate, inst, link());
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_TRUE(confirm_join(database.pool(), locate, inst, *preview));
    }
};

TEST_F(Sources, PreviewShowsWhatJoiningStoresAndConfirmingTwiceKeepsOneRow) {
    // The link carries a table, a view and a fragment on purpose: the connection is expected to
    // keep only the canonical link.
    auto preview = preview_join(database.pool(), locate, inst, link() + "?table=tblT&view=vew1#top");
    ASSERT_TRUE(preview) << preview.error();
    const Json text = core::encode_json(*preview);
    std::vector<std::string> keys;
    // The keys are compared as an ordered list, so moving a field in the JSON record of
    // `JoinPreview` fails here just as renaming one does.
    for (const auto& [k, v] : text.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"baseToken", "accountFingerprint", "connection", "projectNames", "roles",
                                              "ownerName", "sources", "fingerprint"}));
    EXPECT_EQ(preview->base_token, token);
    EXPECT_EQ(preview->account_fingerprint, alice);
    EXPECT_EQ(preview->connection.base_url, link());
    EXPECT_EQ(preview->project_names, (std::vector<std::string>{"甲公司破产"}));
    EXPECT_EQ(preview->roles, (std::vector<std::string>{"负责人"}));
    EXPECT_EQ(preview->owner_name, "张三");
    EXPECT_EQ(preview->sources.size(), 6u);
    EXPECT_EQ(preview->fingerprint.size(), 64u);
    // A preview only reads. Nothing is joined until the confirmation, even though the preview
    // already holds the whole connection.
    EXPECT_EQ(joined_rows(), 0);

    // Sends back a preview whose display values were altered while its account, Base, connection
    // and fingerprint were left alone. The confirmation still goes through, but answers with the
    // names from its own fresh read, so the submitted names are never what counts.
    auto edited = core::decode_json<JoinPreview>(text);
    ASSERT_TRUE(edited);
    edited->project_names = {"别的项目"};
    edited->owner_name = "王五";
    auto first = confirm_join(database.pool(), locate, inst, *edited);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->project_names, (std::vector<std::string>{"甲公司破产"}));
    EXPECT_EQ(first->owner_name, "张三");
    EXPECT_EQ(first->source_types, (std::vector<std::string>{"joined"}));
    const Json answer = source_summary_json(*first);
    EXPECT_EQ(answer["baseUrl"], link());
    // Joining answers with a summary only: the snapshot, its time and the error stay null until a
    // refresh or the list fills them.
    EXPECT_TRUE(answer["snapshot"].is_null() && answer["readAt"].is_null() && answer["error"].is_null());
    // Pauses the row behind the back of the code. The second confirmation must find the existing
    // row and leave the pause in place, so joining again is no way to resume a source.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_joined_bases SET paused=1");
    auto second = confirm_join(database.pool(), locate, inst, *edited);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->paused);
    EXPECT_EQ(joined_rows(), 1);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT base_url FROM bankruptcy_joined_bases"), link());
    auto stored = load_joined(database.pool(), inst, alice, token);
    // Two separate questions: the outer value says that the lookup worked, the inner one that a
    // row was found.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->connection.table_names.at(TableKind::Dispatches), "发文记录");
}

TEST_F(Sources, ConfirmationRefusesAnotherAccountOrChangedTables) {
    auto preview = preview_join(database.pool(), locate, inst, link());
    ASSERT_TRUE(preview) << preview.error();
    const std::string changed = "项目表或账号已变化，请重新读取并确认加入。";
    // The preview was made for alice. With carol signed in and the remembered identity expired,
    // the fresh preview belongs to another account and the confirmation is refused.
    fake.sign_in({{"openId", "ou_carol"}});
    later();
    EXPECT_EQ(confirm_join(database.pool(), locate, inst, *preview).error(), changed);
    fake.sign_in();
    later();
    // By now alice is signed in again, so the account agrees and the missing table alone causes
    // the refusal. Position 5 is the last table added in `SetUp`.
    base["tables"].erase(5);  // the dispatches table goes away
    save();
    EXPECT_EQ(confirm_join(database.pool(), locate, inst, *preview).error(), changed);
    EXPECT_EQ(joined_rows(), 0);
}

TEST_F(Sources, AProjectsTableTheAccountCannotReadIsNotJoined) {
    // Only the field list of the projects table fails, and only for this Base. The other tables
    // remain readable, which shows that the projects table alone decides whether a Base can be
    // joined.
    fake.faults(Json::parse(R"([{"match":["base","+field-list","--base-token",")" + token +
                            R"(","--table-id","tblP"],"exit":1,"stdout":"{\"error\":{\"type\":\"permission\"}}"}])"));
    EXPECT_EQ(preview_join(database.pool(), locate, inst, link()).error(), "当前账号无法读取项目表，未加入。");
    fake.faults(Json::array());
    later();
    // Empty is not the same as unreadable: a projects table without rows still gives a preview,
    // just with no project names. The tasks are emptied too, so that no row refers to a project
    // that is gone.
    base["records"]["tblP"] = Json::array();
    base["records"]["tblT"] = Json::array();
    save();
    auto empty = preview_join(database.pool(), locate, inst, link());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->project_names.empty());
    EXPECT_EQ(preview_join(database.pool(), locate, inst, "https://acme.feishu.cn/docx/abc").error(),
              "请输入飞书 Base 或知识库中的多维表格链接。");
}

TEST_F(Sources, RefreshStoresOnlyACompleteReadOfAJoinedActiveBase) {
    // Nothing is joined yet, so the refresh is refused although the Base exists in the fake tool
    // and the account could read it.
    EXPECT_EQ(refresh_source(database.pool(), locate, inst, token).error(), "此账号已退出这张表。");
    join();
    // Taken after the join, whose confirmation has just read the tables. An unchanged count after
    // the refresh then proves that this read was reused.
    const std::size_t before = record_runs();
    auto snapshot = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->projects.size(), 1u);
    EXPECT_EQ(snapshot->tasks.size(), 1u);
    EXPECT_EQ(snapshot->tasks[0].project_ids, (std::vector<std::string>{"recP1"}));
    EXPECT_EQ(record_runs(), before);  // the join's read of a few seconds ago serves
    EXPECT_EQ(cached_rows(), 1);
    auto cached = read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, token});
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((**cached).payload["projects"][0]["name"], "甲公司破产");
    // The stored payload is decoded again and compared with the answer as a whole, so a snapshot
    // field that is lost in encoding or decoding fails here.
    EXPECT_EQ(management_snapshot_from_json(core::to_json_text((**cached).payload)).value(), *snapshot);

    // A table gone: answered, not stored.
    db::testing::exec_unguarded(database, "", "DELETE FROM bankruptcy_read_cache");
    later();
    // Removes the tasks table, which was second in the list and is also the second entry of
    // `sources`. The cache was emptied first, so the count of 0 below shows that this partial read
    // was not stored.
    base["tables"].erase(1);
    save();
    auto partial = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(partial->sources[1].status, ReadStatus::NotRead);
    EXPECT_EQ(cached_rows(), 0);

    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_joined_bases SET paused=1");
    // Both counters are taken before the refused refresh. Their staying equal shows that the pause
    // is checked before the tool lists tables or reads rows, not merely before the result is
    // stored.
    const std::size_t reads = record_runs(), lists = fake.count({"base", "+table-list"});
    EXPECT_EQ(refresh_source(database.pool(), locate, inst, token).error(), "这张表已暂停读取。");
    EXPECT_EQ(record_runs(), reads);
    EXPECT_EQ(fake.count({"base", "+table-list"}), lists);
}

TEST_F(Sources, TwoRefreshesWithinTwentySecondsReadTheTablesOnce) {
    join();
    // Ages out the read made by the join. Without this the first refresh would be served from it,
    // and the count would not rise as asserted below.
    later();
    const std::size_t before = record_runs();
    auto first = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(first) << first.error();
    const std::size_t read = record_runs();
    ASSERT_GT(read, before);
    // At 19 seconds the first read still serves, and one second later, at exactly 20, it no longer
    // does. Being served at 19 does not start the period anew, or the third refresh would find a
    // read only one second old.
    clock.advance(std::chrono::seconds(19));
    auto second = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(record_runs(), read);
    EXPECT_EQ(second->projects, first->projects);
    EXPECT_EQ(second->tasks, first->tasks);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(refresh_source(database.pool(), locate, inst, token));
    EXPECT_GT(record_runs(), read);
}

// The snapshot's size is steered by one material's name, written once.
TEST_F(Sources, ARefreshAboveTheStoreLimitIsAnsweredButNotStored) {
    join();
    // Empties the cache before each refresh, so the count of cached rows afterwards speaks for
    // that refresh alone. Gives back the size of the encoded snapshot in bytes, or 0 when the
    // refresh failed, which then fails the size checks as well.
    const auto refresh_with_name = [&](std::size_t length) -> std::size_t {
        db::testing::exec_unguarded(database, "", "DELETE FROM bankruptcy_read_cache");
        later();
        base["records"]["tblA"][0]["文件名"] = std::string(length, 'x');
        save();
        auto snapshot = refresh_source(database.pool(), locate, inst, token);
        EXPECT_TRUE(snapshot) << snapshot.error();
        return snapshot ? core::encode_json(*snapshot).dump().size() : 0;
    };
    const std::size_t one = refresh_with_name(1);
    // Confirms the assumption behind the next calculation: one more ASCII letter in the name makes
    // the encoded snapshot exactly one byte longer.
    ASSERT_EQ(refresh_with_name(2), one + 1);
    ASSERT_EQ(cached_rows(), 1);
    // A name of n letters gives a size of one + n - 1, so reaching the limit takes n = 1 + limit -
    // one. If a single letter gave 1000 bytes and the limit were 5000, n would be 4001 and the
    // size 1000 + 4000 = 5000.
    const std::size_t at_limit = 1 + kReadCachePayloadLimit - one;
    // Tries one byte above the limit, then the limit itself: the first is answered without being
    // stored, the second is stored. The limit is thus the largest size still allowed.
    EXPECT_EQ(refresh_with_name(at_limit + 1), kReadCachePayloadLimit + 1);
    EXPECT_EQ(cached_rows(), 0);
    EXPECT_EQ(refresh_with_name(at_limit), kReadCachePayloadLimit);
    EXPECT_EQ(cached_rows(), 1);
}

TEST_F(Sources, CachedReadChecksScopeAndDeletion) {
    auto none = read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, token});
    // No stored copy is a normal answer, an empty optional inside a successful result. Errors are
    // kept for a scope that is invalid or refused.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const std::string bad_scope = "本机快照的读取范围或已核对账号无效。";
    // In order: a workspace read that names a project, a project id over 256 characters, one with
    // a dot, an account of blanks only (the ideographic space included), and an account over 256
    // characters.
    const CachedReadInput refused[] = {
        {CacheKind::Workspace, std::string("p1"), alice, token},
        {CacheKind::ProjectCollaboration, std::string(257, 'a'), alice, token},
        {CacheKind::ProjectCollaboration, std::string("p.1"), alice, token},
        {CacheKind::Workspace, std::nullopt, " \u3000", token},
        {CacheKind::Workspace, std::nullopt, std::string(257, 'f'), token},
    };
    for (const auto& input : refused) EXPECT_EQ(read_cached_entry(database.pool(), inst, input).error(), bad_scope);
    // The boundary from the other side: 256 characters are still accepted, where 257 was refused
    // above.
    EXPECT_TRUE(read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, std::string(256, 'f'), token}));
    EXPECT_EQ(read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, "to.k"}).error(),
              "本机快照的飞书项目表范围无效，请重新选择项目表。");
    // Turns an answer into a marker text, so a read that unexpectedly succeeds shows up as a plain
    // mismatch instead of `error()` being called on a result that holds a value.
    const auto refusal = [&](const CachedReadInput& input) {
        auto read = read_cached_entry(database.pool(), inst, input);
        return read ? std::string("(answered)") : read.error();
    };
    // Leaves the Base token blank: for a project's collaboration the Base is looked up from the
    // project's own row, not taken from the caller.
    const CachedReadInput of_project{CacheKind::ProjectCollaboration, std::string("p1"), alice, ""};
    EXPECT_EQ(refusal(of_project), "本机项目不存在或已删除，请重新选择项目。");
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
        "','p1','甲公司破产','x','x')");
    // The project now exists but has no Base. That counts as nothing stored rather than as an
    // error, unlike the unknown project just before.
    auto no_project_base = read_cached_entry(database.pool(), inst, of_project);
    ASSERT_TRUE(no_project_base) << no_project_base.error();
    EXPECT_FALSE(*no_project_base);

    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint) VALUES ('" + inst + "','" +
        alice + "')");
    // Stores two reads, a workspace under the Base token and the list of project Bases under a
    // blank token, since that list belongs to the account and not to one Base.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,scope_id,payload_json,"
        "read_at) VALUES ('" + inst + "','" + alice + "','" + token + "','workspace','','{\"n\":1}','t1'),('" + inst +
        "','" + alice + "','','project_bases','','[]','t2')");
    auto hit = read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, token});
    ASSERT_TRUE(hit && *hit);
    // Compared as text, so both the order and the spelling of the result's fields are fixed here.
    EXPECT_EQ(core::to_json_text(cached_read_result_json(**hit)),
              R"({"payload":{"n":1},"readAt":"t1","accountFingerprint":")" + alice + R"(","baseToken":")" + token +
                  R"("})");
    // The token passed in plays no part for this kind: the row stored without a token is found all
    // the same, and the result reports that row's token.
    auto bases = read_cached_entry(database.pool(), inst, {CacheKind::ProjectBases, std::nullopt, alice, "ignored"});
    ASSERT_TRUE(bases && *bases);
    EXPECT_EQ((**bases).base_token, "");

    // A project's own copy is found through its Base, as the project store loads it.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,stage,"
        "created_at,updated_at) VALUES ('" + inst + "','p1','" + alice + "','" + token + "','" + link() +
        "','ready','x','x')");
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,scope_id,payload_json,"
        "read_at) VALUES ('" + inst + "','" + alice + "','" + token + "','project_collaboration','p1','{\"p\":1}','t3')");
    auto project = read_cached_entry(database.pool(), inst, of_project);
    ASSERT_TRUE(project && *project) << (project ? "none" : project.error());
    EXPECT_EQ((**project).base_token, token);
    EXPECT_EQ((**project).payload, Json::parse(R"({"p":1})"));
    // Two ways for the project's Base row to be unusable: a table mapping that is valid JSON but
    // holds a number where a table id belongs, and a template version that is not accepted. Each
    // has its own sentence, although a cached copy exists.
    const std::pair<const char*, const char*> broken[] = {
        {"table_ids_json='{\"projects\":1}'", "项目表映射已损坏，请核对。"},
        {"template_version='v1'", "项目表版本无效。"},
    };
    for (const auto& [change, sentence] : broken) {
        db::testing::exec_unguarded(database, "", std::string("UPDATE bankruptcy_project_bases SET ") + change);
        EXPECT_EQ(refusal(of_project), sentence) << change;
        // Restores both columns after each case, so the next one fails through its own change and
        // not through what the last one left.
        db::testing::exec_unguarded(database, "",
            "UPDATE bankruptcy_project_bases SET table_ids_json='{}',template_version='1'");
    }
    // Marks the project as deleted and keeps its row. The reader must treat it like a project that
    // never existed, hence the same sentence as above.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_local_projects SET deleted_at='x' WHERE id='p1'");
    EXPECT_EQ(refusal(of_project), "本机项目不存在或已删除，请重新选择项目。");

    // The workspace copy that was found earlier is still in the table. An unfinished deletion of
    // its Base is enough to withhold it.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,owner_id,"
        "title,state,created_at,updated_at) VALUES ('" + inst + "','op1','" + alice + "','" + token +
        "','o','t','running','x','x')");
    EXPECT_EQ(read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, token}).error(),
              "这张飞书表的删除结果仍待核对或本机收尾尚未完成，请先查询删除结果。");
}

TEST_F(Sources, OpensOnlyTheCanonicalLinkOfAJoinedRecord) {
    std::vector<std::string> opened;
    // Notes the link instead of opening it, so the test can tell which calls got as far as the
    // opener.
    const UrlOpener opener = [&](std::string_view url) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return {};
    };
    SourceRecord record{TableKind::Tasks, "tblT", "recT1", link() + "?table=tblT&record=recT1"};
    EXPECT_EQ(open_source_record(database.pool(), locate, opener, inst, token, record, alice).error(),
              "此账号已退出这张表。");
    join();
    // Names the same table and record with the two parameters swapped. It is refused, because the
    // link must match the canonical text and not just mean the same.
    auto reordered = record;
    reordered.url = link() + "?record=recT1&table=tblT";
    EXPECT_EQ(open_source_record(database.pool(), locate, opener, inst, token, reordered, alice).error(),
              "来源链接已变化，请刷新后从原记录入口打开。");
    // Only the record id is changed. It is refused for its form, with a different sentence from
    // that of a link that does not match.
    auto dotted = record;
    dotted.record_id = "rec.1";
    EXPECT_EQ(open_source_record(database.pool(), locate, opener, inst, token, dotted, alice).error(),
              "来源记录标识无效。");
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(open_source_record(database.pool(), locate, opener, inst, token, record, alice));
    EXPECT_EQ(opened, (std::vector<std::string>{record.url}));
    // Counted after the first successful opening, so the comparison further down covers only the
    // second one, which must not resolve the link or list the tables again.
    const std::size_t resolutions = fake.count({"base", "+url-resolve"}) + fake.count({"base", "+table-list"});

    // The opener's own error text stays out of sight: the user gets the general sentence that the
    // record could not be opened.
    const UrlOpener broken = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("NoHandler"));
    };
    EXPECT_EQ(open_source_record(database.pool(), locate, broken, inst, token, record, alice).error(),
              "无法打开飞书原记录。");
    EXPECT_EQ(fake.count({"base", "+url-resolve"}) + fake.count({"base", "+table-list"}), resolutions);
    // The caller still passes alice's fingerprint, as a page loaded before the switch would. With
    // carol signed in, the two disagree and nothing is opened.
    fake.sign_in({{"openId", "ou_carol"}});
    later();
    EXPECT_EQ(open_source_record(database.pool(), locate, opener, inst, token, record, alice).error(),
              "飞书账号或项目表已变化。");
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Sources, PauseLeaveAndRemoveTheLegacyConnection) {
    EXPECT_EQ(set_source_paused(database.pool(), locate, inst, token, true).error(), "此账号尚未加入这张表。");
    join();
    ASSERT_TRUE(refresh_source(database.pool(), locate, inst, token));
    ASSERT_EQ(cached_rows(), 1);
    // Kept to show further down that pausing changes the flag and leaves the stored connection
    // text exactly as it was.
    const auto connection = db::testing::scalar_text_on(database, "SELECT connection_json FROM bankruptcy_joined_bases");
    ASSERT_TRUE(set_source_paused(database.pool(), locate, inst, token, true));
    // Pausing a source that is already paused succeeds and leaves it paused, so a repeated request
    // does no harm.
    ASSERT_TRUE(set_source_paused(database.pool(), locate, inst, token, true));
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT paused FROM bankruptcy_joined_bases"), 1);
    EXPECT_EQ(cached_rows(), 1);  // pausing keeps the stored reads
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT connection_json FROM bankruptcy_joined_bases"), connection);
    // Gives the row to another account. It still exists under the same token, yet the signed-in
    // account is told it has not joined, so the lookup goes by account as well as by Base.
    db::testing::exec_unguarded(database, "",
        "UPDATE bankruptcy_joined_bases SET account_fingerprint='other' WHERE base_token='" + token + "'");
    EXPECT_EQ(set_source_paused(database.pool(), locate, inst, token, false).error(), "此账号尚未加入这张表。");
    db::testing::exec_unguarded(database, "",
        "UPDATE bankruptcy_joined_bases SET account_fingerprint='" + alice + "' WHERE base_token='" + token + "'");

    // A token that is too long, one with a slash and one with nothing in it are refused for their
    // form. A well-formed token that is not joined is accepted further down, so leaving twice is
    // fine.
    for (const std::string& bad : {std::string(257, 'a'), std::string("a/b"), std::string()})
        EXPECT_EQ(leave_source(database.pool(), locate, inst, bad).error(), "项目表范围无效。");
    ASSERT_TRUE(leave_source(database.pool(), locate, inst, token));
    EXPECT_EQ(joined_rows(), 0);
    EXPECT_EQ(cached_rows(), 0);  // the trigger drops the Base's stored reads
    EXPECT_TRUE(leave_source(database.pool(), locate, inst, token));  // not joined: still fine

    EXPECT_TRUE(remove_legacy_source(database.pool(), inst, "anything"));  // nothing to remove
    const std::string legacy = R"({"baseUrl":"https://acme.feishu.cn/base/old1","tableNames":{}})";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','" + legacy +
        "','x')");
    // The user saw a different link from the stored one, so the row stays. Only the link as stored
    // lets the removal go ahead.
    EXPECT_EQ(remove_legacy_source(database.pool(), inst, "https://acme.feishu.cn/base/old2").error(),
              "旧连接已变化，请重新核对后移除。");
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_connections"), 1);
    ASSERT_TRUE(remove_legacy_source(database.pool(), inst, "https://acme.feishu.cn/base/old1"));
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_connections"), 0);
    // A row that is not JSON holds no link to compare with, but the user must still be able to get
    // rid of it.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','not json','x')");
    ASSERT_TRUE(remove_legacy_source(database.pool(), inst, ""));
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_connections"), 0);
}

TEST_F(Sources, ListWithNothingRegisteredRunsNoTool) {
    // Fails whenever it is asked. The list below still succeeds, so with nothing registered the
    // missing tool must not surface as an error.
    const CliLocator missing = []() -> std::expected<FeishuCliContext, std::string> {
        return std::unexpected(std::string("尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。"));
    };
    auto empty = list_sources(database.pool(), missing, inst, false);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(fake.invocations().empty());
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst +
        R"(','{"baseUrl":"https://acme.feishu.cn/base/old1","tableNames":{}}','x'))");
    // Once a legacy connection exists, the missing tool is reported on that source's own summary
    // and not as a failure of the list. Token and account stay blank, while the link comes from
    // the stored row.
    auto legacy = list_sources(database.pool(), missing, inst, false);
    ASSERT_TRUE(legacy) << legacy.error();
    ASSERT_EQ(legacy->size(), 1u);
    const Json one = source_summary_json(legacy->front());
    EXPECT_EQ(one["sourceTypes"], Json::array({"legacy"}));
    EXPECT_EQ(one["baseToken"], "");
    EXPECT_EQ(one["accountFingerprint"], "");
    EXPECT_EQ(one["baseUrl"], "https://acme.feishu.cn/base/old1");
    EXPECT_EQ(one["error"], "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。");
}

TEST_F(Sources, ListReadsJoinedBasesLiveOrFromTheCache) {
    join();
    auto live = list_sources(database.pool(), locate, inst, false);
    ASSERT_TRUE(live) << live.error();
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->front().base_token, token);
    ASSERT_TRUE(live->front().snapshot);
    EXPECT_EQ(live->front().snapshot->projects.size(), 1u);
    EXPECT_EQ(live->front().project_names, (std::vector<std::string>{"甲公司破产"}));
    EXPECT_EQ(cached_rows(), 1);

    // The cached list must give back the same snapshot the live list has just stored, compared as
    // a whole.
    auto cached = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(cached) << cached.error();
    ASSERT_TRUE(cached->front().snapshot);
    EXPECT_EQ(*cached->front().snapshot, *live->front().snapshot);
    // A paused source keeps its project names and the time of its last read, but its snapshot is
    // withheld even though the cached row still exists.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_joined_bases SET paused=1");
    cached = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->front().snapshot);
    EXPECT_TRUE(cached->front().paused);
    EXPECT_EQ(cached->front().project_names, (std::vector<std::string>{"甲公司破产"}));
    EXPECT_TRUE(cached->front().read_at);

    // The same Base as a local project's Base: one summary of both types.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_joined_bases SET paused=0");
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
        "','lp1','本地项目','x','x')");
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,stage,"
        "created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice + "','" + token + "','" + link() +
        "','ready','x','x')");
    cached = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(cached) << cached.error();
    ASSERT_EQ(cached->size(), 1u);
    // The two registrations share one token and account, so they are merged into one summary that
    // lists both types and the ids of the local projects behind it.
    EXPECT_EQ(cached->front().source_types, (std::vector<std::string>{"joined", "project"}));
    EXPECT_EQ(cached->front().project_ids, (std::vector<std::string>{"lp1"}));
}

TEST_F(Sources, ListSettlesAnInterruptedDeletion) {
    join();
    // A deletion marked as running that no operation in this process is carrying out, as after a
    // crash in the middle of it.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,owner_id,"
        "title,state,created_at,updated_at) VALUES ('" + inst + "','op1','" + alice + "','" + token +
        "','o','t','running','x','x')");
    auto list = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(list) << list.error();
    // Joins state and message into one text, so a single query shows that the deletion was settled
    // as unknown together with its explanation.
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT state||'|'||message FROM bankruptcy_base_deletions"),
              "unknown|删除过程被中断，请查询原删除任务；不能重复删除。");
    // The unfinished deletion blocks this one source, with an error and without a snapshot, while
    // the list as a whole still succeeds.
    EXPECT_EQ(list->front().error, std::string(kDeletionPendingText));
    EXPECT_FALSE(list->front().snapshot);
    EXPECT_FALSE(check_not_deleting(token));  // refused for the rest of the process
}

TEST_F(Sources, ATeamTargetThatCannotBeLoadedIsListedPausedWithItsReason) {
    // The template version v1 is not accepted; the same row with 1 is, as the end of this test
    // shows. Apart from the version the row is complete, so the summary can still show its Base
    // and link.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,template_version,"
        "stage,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + token + "','" + link() +
        "','v1','ready','x','x')");
    auto list = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    const Json team = source_summary_json(list->front());
    EXPECT_EQ(team["sourceTypes"], Json::array({"team"}));
    EXPECT_EQ(team["baseToken"], token);
    EXPECT_EQ(team["baseUrl"], link());
    EXPECT_EQ(team["paused"], true);
    EXPECT_EQ(team["error"], "团队飞书表模板版本无效。");
    EXPECT_TRUE(team["snapshot"].is_null());

    // Another account's broken row is not listed; a sound one of ours is, as it stands.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_sync_targets SET account_fingerprint='other'");
    list = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    db::testing::exec_unguarded(database, "",
        "UPDATE bankruptcy_sync_targets SET account_fingerprint='" + alice + "',template_version='1'");
    list = list_sources(database.pool(), locate, inst, true);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE(list->front().paused);
    EXPECT_FALSE(list->front().error);
}

TEST_F(Sources, ListAdoptsTheLegacyConnection) {
    // The legacy link points at one table of the Base. After the adoption the joined row is
    // expected to hold the canonical link without that part.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst +
        R"(','{"baseUrl":")" + link() + R"(?table=tblP","tableNames":{}}','x'))");
    // The old installation-wide table names for collaboration have to move along with the
    // connection; they are expected unchanged in the joined row.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_collaboration_config(installation_id,config_json,updated_at) VALUES ('" + inst +
        R"(','{"managementTableName":"事项","submissionsTableName":"提交"}','x'))");
    auto list = list_sources(database.pool(), locate, inst, false);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().source_types, (std::vector<std::string>{"joined"})) << list->front().error.value_or("");
    EXPECT_EQ(list->front().base_token, token);
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_connections"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT base_url FROM bankruptcy_joined_bases"), link());
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT collaboration_config_json FROM bankruptcy_joined_bases"),
              R"({"managementTableName":"事项","submissionsTableName":"提交"})");
    EXPECT_EQ(cached_rows(), 0);  // the adopting read is not stored
}

TEST_F(Sources, AdoptionEmptiesTheCacheAndRaisesItsGenerationOnlyWhenTheProjectsTableReads) {
    const std::string legacy = R"({"baseUrl":")" + link() + R"(","tableNames":{}})";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','" + legacy +
        "','x')");
    // Starts from a known generation with one cached read, so the test can tell an untouched cache
    // from one that was emptied and moved on.
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache_identity(installation_id,account_fingerprint,generation) VALUES ('" + inst +
        "','" + alice + "',5)");
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_read_cache(installation_id,account_fingerprint,base_token,kind,scope_id,payload_json,"
        "read_at) VALUES ('" + inst + "','" + alice + "','','project_bases','','[]','t0')");
    const auto generation = [&] {
        return db::testing::scalar_int_on(database, "SELECT generation FROM bankruptcy_read_cache_identity");
    };

    // The account cannot read the projects table: nothing moves.
    fake.faults(Json::parse(R"([{"match":["base","+field-list","--base-token",")" + token +
                            R"(","--table-id","tblP"],"exit":1,"stdout":"{\"error\":{\"type\":\"permission\"}}"}])"));
    auto refused = list_sources(database.pool(), locate, inst, false);
    ASSERT_TRUE(refused) << refused.error();
    // The refused adoption must leave everything as it was: the summary is still legacy and
    // carries an error, the row keeps its exact text, nothing is joined, and the cache and its
    // generation are untouched.
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front().source_types, (std::vector<std::string>{"legacy"}));
    EXPECT_TRUE(refused->front().error);
    EXPECT_EQ(joined_rows(), 0);
    EXPECT_EQ(db::testing::scalar_text_on(database, "SELECT config_json FROM bankruptcy_connections"), legacy);
    EXPECT_EQ(cached_rows(), 1);
    EXPECT_EQ(generation(), 5);

    fake.faults(Json::array());
    // Clearing the fault is not enough, since the failed answer may still be remembered; the clock
    // has to pass its age limit.
    later();
    auto adopted = list_sources(database.pool(), locate, inst, false);
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_EQ(adopted->front().source_types, (std::vector<std::string>{"joined"}));
    EXPECT_EQ(joined_rows(), 1);
    EXPECT_EQ(cached_rows(), 0);
    // Only a rise is required, not a particular number, so the adoption may raise the generation
    // more than once.
    EXPECT_GT(generation(), 5);
}

TEST_F(Sources, AnAdoptionKilledBeforeItsCommitLeavesTheLegacyRowForTheNextList) {
    db::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    const std::string legacy = R"({"baseUrl":")" + link() + R"(?table=tblP","tableNames":{}})";
    {
        // Works on a database of its own on disk, because a second process has to open it. The
        // block closes this handle before the fork, so parent and child each open theirs anew.
        auto own = db::testing::copy_business_database(paths);
        ASSERT_TRUE(own);
        db::testing::exec_unguarded(*own, "",
            "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','" +
            legacy + "','x')");
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only by a signal or by `_exit`, so it never returns into the test runner or
    // runs the fixture's cleanup. Codes 3 and 4 tell a failed opening from an adoption that was
    // never reached.
    if (pid == 0) {
        auto own = db::open_v5_pool(paths);
        if (!own) ::_exit(3);
        // SIGKILL cannot be caught, so no destructor or rollback code gets to run. What the parent
        // finds afterwards is what the database itself guarantees for an uncommitted transaction.
        set_local_commit_probe([](std::string_view at) {
            if (at == "adopt") ::raise(SIGKILL);
        });
        (void)list_sources(own->pool(), locate, inst, false);
        ::_exit(4);  // the adoption was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Requires death by that very signal. A child that ended with code 3 or 4 would leave the
    // legacy row in place too, and the checks below would then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto own = db::open_v5_pool(paths);
    ASSERT_TRUE(own);
    // Both halves of the move are checked: the old row is still there with its exact text and no
    // joined row exists, so the next list can adopt the connection from the start.
    EXPECT_EQ(db::testing::scalar_text_on(*own, "SELECT config_json FROM bankruptcy_connections"), legacy);
    EXPECT_EQ(db::testing::scalar_int_on(*own, "SELECT COUNT(*) FROM bankruptcy_joined_bases"), 0);
    later();
    auto list = list_sources(own->pool(), locate, inst, false);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().source_types, (std::vector<std::string>{"joined"}));
    EXPECT_EQ(db::testing::scalar_int_on(*own, "SELECT COUNT(*) FROM bankruptcy_connections"), 0);
    EXPECT_EQ(db::testing::scalar_text_on(*own, "SELECT base_url FROM bankruptcy_joined_bases"), link());
}

TEST_F(Sources, AdoptionRefusesAChangedLegacyRow) {
    const std::string legacy = R"({"baseUrl":")" + link() + R"(","tableNames":{}})";
    db::testing::exec_unguarded(database, "",
        "INSERT INTO bankruptcy_connections(installation_id,config_json,updated_at) VALUES ('" + inst + "','" + legacy +
        "','x')");
    ManagementSnapshot snapshot;
    snapshot.account_fingerprint = alice;
    snapshot.base_token = token;
    // The added space leaves the JSON meaning the same, but the legacy row is compared by its
    // exact text. Any difference counts as a change, and neither half of the move takes place.
    EXPECT_EQ(adopt_legacy(database.pool(), inst, snapshot, link(), legacy + " ").error(), "旧连接已变化，请重新读取。");
    EXPECT_EQ(joined_rows(), 0);
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT COUNT(*) FROM bankruptcy_connections"), 1);
}

TEST_F(Sources, AnAccountSwitchedDuringTheListIsRefusedAtTheIdentityCheck) {
    join();
    later();
    // Holds the first page of the projects table until the file `gate` appears, and only once, so
    // the account can be switched while the list is in the middle of its read.
    fake.faults(Json::parse(R"([{"match":["base","+record-list","--base-token",")" + token +
                            R"(","--table-id","tblP"],"times":1,"wait_for":"gate"}])"));
    const std::vector<std::string> page = {"base", "+record-list", "--base-token", token, "--table-id", "tblP"};
    const std::size_t before = fake.count(page);
    auto list = std::async(std::launch::async, [&] { return list_sources(database.pool(), locate, inst, false); });
    // Waits until the tool has really been asked for the page. Switching the account any earlier
    // could let the list start out as carol and miss the case under test.
    while (fake.count(page) == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Order matters: the new account and the expired identity must both be in place before the
    // gate opens, or the final check could still see alice and accept the read.
    fake.sign_in({{"openId", "ou_carol"}});
    later();  // past the remembered identity
    fake.write("gate", "");
    auto result = list.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "飞书账号已变化，请重新读取。");
    EXPECT_EQ(cached_rows(), 0);
}

// The team Base pushed from the local workbench, joined as a source too.
TEST_F(Sources, RecordsPushedFromLocalWorkAreSetAsideInTheRefreshAndTheList) {
    join();
    const auto exec = [&](const std::string& sql) { db::testing::exec_unguarded(database, "", sql); };
    exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
         "','lp1','甲公司破产','x','x')");
    exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,created_at,updated_at) VALUES ('" +
         inst + "','lt1','lp1','债权审查','x','x')");
    exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,template_version,"
         "stage,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + token + "','" + link() +
         "','1','ready','x','x')");
    // Ties the project row recP1 to the local project lp1 and the task row recT1 to the local task
    // lt1. These pairs are what mark the rows of the Base as mirrors of local work.
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + token + "','tblP','recP1','" + inst + "','project','lp1','x','x'),('" + token +
         "','tblT','recT1','" + inst + "','task','lt1','x','x')");

    auto refreshed = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_TRUE(refreshed->projects.empty());
    ASSERT_EQ(refreshed->mirrored_projects.size(), 1u);
    EXPECT_EQ(refreshed->mirrored_projects[0].id, "recP1");
    EXPECT_TRUE(refreshed->tasks.empty());
    // Kept for the comparison at the end: setting projects and tasks aside, or giving them back,
    // must not touch the materials.
    const auto materials = refreshed->materials;
    auto cached = read_cached_entry(database.pool(), inst, {CacheKind::Workspace, std::nullopt, alice, token});
    ASSERT_TRUE(cached && *cached);
    // The cache stores the snapshot after the mirrors were set aside, so a later cached read shows
    // no duplicates either.
    EXPECT_EQ((**cached).payload["mirroredProjects"][0]["id"], "recP1");
    EXPECT_EQ((**cached).payload["projects"], Json::array());

    db::testing::exec_unguarded(database, "", "DELETE FROM bankruptcy_read_cache");
    later();
    auto live = list_sources(database.pool(), locate, inst, false);
    ASSERT_TRUE(live) << live.error();
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->front().source_types, (std::vector<std::string>{"joined", "team"}));
    ASSERT_TRUE(live->front().snapshot);
    EXPECT_TRUE(live->front().snapshot->projects.empty());
    EXPECT_EQ(live->front().snapshot->mirrored_projects.size(), 1u);
    EXPECT_TRUE(live->front().snapshot->tasks.empty());
    // The summary still names the project and the role, although the project now stands among the
    // mirrored ones. Only the snapshot's own lists leave it out.
    EXPECT_EQ(live->front().project_names, (std::vector<std::string>{"甲公司破产"}));
    EXPECT_EQ(live->front().roles, (std::vector<std::string>{"负责人"}));
    EXPECT_EQ(cached_rows(), 1);

    // The local project deleted: its record is the Base's own again.
    exec("UPDATE bankruptcy_local_projects SET deleted_at='x' WHERE id='lp1'");
    later();
    refreshed = refresh_source(database.pool(), locate, inst, token);
    ASSERT_TRUE(refreshed) << refreshed.error();
    // With the local project marked as deleted, both rows come back as the Base's own. The local
    // task was not deleted itself, yet its row returns as well, since its project is gone.
    EXPECT_EQ(refreshed->projects.size(), 1u);
    EXPECT_TRUE(refreshed->mirrored_projects.empty());
    EXPECT_EQ(refreshed->tasks.size(), 1u);
    EXPECT_EQ(refreshed->materials, materials);
}

// A case of the data space whose project record on the Base carries a link
// row: tied to bankruptcy work while the account has the Base joined.
TEST_F(Sources, ACaseLinkedToARecordOfAJoinedBaseCountsUntilTheBaseIsLeft) {
    const auto exec = [&](const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database, table, sql);
    };
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), case_id = "case-linked";
    exec("", "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', 'x')");
    exec("", "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 principal + "', '" + space + "', 'local_user', '" + inst + "', 'x')");
    exec("case_files",
         "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '甲公司重整债权案', 'litigation', 'litigation', 'civil_commercial', '" + principal +
             "', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    // This link names a table in its query, while joining stores the link without one. The two
    // still have to be recognised as the same Base.
    exec("", "INSERT INTO bankruptcy_project_links (installation_id, account_fingerprint, base_url, projects_table_id, "
             "project_id, case_id, created_at, updated_at) VALUES ('" + inst + "', '" + alice + "', '" + link() +
                 "?table=tblP', 'tblP', 'recP1', '" + case_id + "', 'x', 'x')");
    // Looks for this very case among the hits instead of counting them, so other hits would not
    // disturb the result.
    const auto found_by_search = [&] {
        auto hits = global_search::run_global_search(database.pool(), space, "重整债权",
                                                     global_search::GlobalSearchScopeInput{});
        EXPECT_TRUE(hits) << hits.error();
        return hits && std::ranges::any_of(*hits, [&](const auto& h) { return h.id == "case:" + case_id; });
    };
    // Joins the project's stage and the shown label with a bar. An absent stage leaves the left
    // side blank, as in |待核对, and anything but exactly one case on the board gives a marker text.
    const auto home_stage = [&]() -> std::string {
        auto board = home_board::load_home_case_projections(database.pool(), space, core::system_clock_instance().now(),
                                                            false);
        EXPECT_TRUE(board) << board.error().text();
        if (!board || board->list.cases.size() != 1) return "(no card)";
        return board->list.cases[0].project_procedure_stage.value_or("") + "|" +
               board->list.cases[0].current_procedure_label;
    };
    EXPECT_TRUE(found_by_search());
    EXPECT_EQ(home_stage(), "|待核对");

    join();
    // While the Base is joined, the case disappears from the general search and its card shows 破产
    // for both stage and label. Leaving the Base undoes both, with the link row untouched.
    EXPECT_FALSE(found_by_search());
    EXPECT_EQ(home_stage(), "破产|破产");

    ASSERT_TRUE(leave_source(database.pool(), locate, inst, token));
    EXPECT_TRUE(found_by_search());
    EXPECT_EQ(home_stage(), "|待核对");
}

TEST(SetAsideMirrored, MovesOnlyRecordsOfTheMirroredTables) {
    // Sets only the id and the table of the source, the two values that decide whether a record is
    // a mirror.
    const auto project = [](const char* table, const char* id) {
        Project p;
        p.id = id;
        p.source.table_id = table;
        return p;
    };
    const auto task = [](const char* table, const char* id) {
        Task t;
        t.id = id;
        t.source.table_id = table;
        return t;
    };
    ManagementSnapshot s;
    s.projects = {project("tblP", "p1"), project("tblP", "p2"), project("tblX", "p3")};
    s.mirrored_projects = {project("tblP", "old")};
    s.tasks = {task("tblT", "t1"), task("tblT", "t2")};
    global_search::TeamMirrors mirrors;
    // Mirrors are keyed by table and record id together. p2 of tblP matches, while the entry for
    // p3 names tblP and the snapshot's p3 lies in tblX, so that project stays.
    mirrors.projects[{"tblP", "p2"}] = "lp2";
    mirrors.projects[{"tblP", "p3"}] = "lp3";  // another table's record of that id
    mirrors.tasks[{"tblT", "t1"}] = "lt1";
    set_aside_mirrored(s, mirrors);
    EXPECT_EQ(s.projects, (std::vector<Project>{project("tblP", "p1"), project("tblX", "p3")}));
    // The earlier entry named old is gone: the list is built again on each call and does not add
    // to what was there.
    EXPECT_EQ(s.mirrored_projects, (std::vector<Project>{project("tblP", "p2")}));
    EXPECT_EQ(s.tasks, (std::vector<Task>{task("tblT", "t2")}));
    set_aside_mirrored(s, {});
    EXPECT_TRUE(s.mirrored_projects.empty());  // recomputed, not kept
}

TEST_F(Sources, APauseDuringTheReadDiscardsTheResult) {
    join();
    // The join has just read these tables, and a refresh within 20 seconds would be served from
    // that read. The held page would then never be asked for, and the loop below would have
    // nothing to wait for.
    later();
    // The project table's page waits until the test lets it go.
    fake.faults(Json::parse(R"([{"match":["base","+record-list","--base-token",")" + token +
                            R"(","--table-id","tblP"],"times":1,"wait_for":"gate"}])"));
    const std::vector<std::string> page = {"base", "+record-list", "--base-token", token, "--table-id", "tblP"};
    const std::size_t before = fake.count(page);
    auto refresh = std::async(std::launch::async, [&] { return refresh_source(database.pool(), locate, inst, token); });
    while (fake.count(page) == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pause arrives after the refresh has passed its first check and while it waits for the
    // page, so only a second look at the row after the read can notice it.
    db::testing::exec_unguarded(database, "", "UPDATE bankruptcy_joined_bases SET paused=1");
    fake.write("gate", "");
    auto result = refresh.get();
    ASSERT_FALSE(result);
    // The read itself succeeds once the gate opens, but the result is thrown away and not even
    // answered. The count of 0 below shows that it was not stored either.
    EXPECT_EQ(result.error(), "该表已暂停或连接已变化，已丢弃读取结果。");
    EXPECT_EQ(cached_rows(), 0);
}

}  // namespace
}  // namespace qm::bankruptcy
