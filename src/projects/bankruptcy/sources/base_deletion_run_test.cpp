/*
 * Checks Base deletion at two levels: the judging functions get literal JSON, and the status,
 * preview, confirm and query commands run against a scripted command-line tool and a shared test
 * database. The fixture gives each test its own installation id and Base token, so rows left in
 * that database do not collide. The usual path is preview, then confirm with the preview's
 * operation id, then query while the outcome is open, and the helpers read the result back from
 * the journal row. A manual clock drives preview expiry and the Feishu cache. The block on a Base
 * under deletion lives in process memory and is lifted in teardown.
 */
#include "projects/bankruptcy/sources/base_deletion_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "foundation/base/log_test_support.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "foundation/base/log_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;

Json parse(const char* text) { return Json::parse(text); }

// The refused rows vary one condition of an acceptable answer, so the exact text shows which check
// refused it. An absent "failed_list" and a null one both mean no failures, while an object there
// is a format error. Two metas are refused even when both describe the right Base. The document
// type matches in any letter case: "BiTable" passes, "docx" does not.
TEST(DeletionAnswers, OwnerMetadataIsJudgedStrictly) {
    const std::string meta = R"({"doc_token":"bT1","doc_type":"bitable","owner_id":"ou_a","title":" 账册 ","url":"https://x.feishu.cn/base/bT1"})";
    struct Row {
        std::string data;
        std::string error;  // empty: accepted
    } rows[] = {
        {R"({"metas":[)" + meta + R"(],"failed_list":null})", ""},
        {R"({"metas":[)" + meta + "]}", ""},
        {R"({"metas":[{"doc_token":"bT1","doc_type":"BiTable","owner_id":"ou_a","title":"t","url":"u"}]})", ""},
        {R"({"metas":[)" + meta + R"(],"failed_list":{}})", "飞书所有者信息格式无法识别。"},
        {R"({"metas":[],"failed_list":[{"token":"bT1","code":970005}]})", "飞书未能读取表所有者信息，请核对权限后重试。"},
        {R"({"metas":{}})", "飞书所有者信息格式无法识别。"},
        {R"({"metas":[)" + meta + "," + meta + "]}", "飞书所有者信息范围不一致。"},
        {R"({"metas":[{"doc_token":"bT2","doc_type":"bitable","owner_id":"ou_a","title":"t","url":"u"}]})", "飞书所有者信息与目标表不一致。"},
        {R"({"metas":[{"doc_token":"bT1","doc_type":"docx","owner_id":"ou_a","title":"t","url":"u"}]})", "飞书所有者信息与目标表不一致。"},
        {R"({"metas":[{"doc_token":"bT1","doc_type":"bitable","owner_id":"","title":"t","url":"u"}]})", "飞书未返回表所有者。"},
        {R"({"metas":[{"doc_token":"bT1","doc_type":"bitable","owner_id":"ou_a","title":"   ","url":"u"}]})", "飞书未返回有效表标题。"},
        {R"({"metas":[{"doc_token":"bT1","doc_type":"bitable","owner_id":"ou_a","title":"t"}]})", "飞书未返回表位置。"},
    };
    for (const Row& row : rows) {
        auto got = parse_base_owner_metadata(Json::parse(row.data), "bT1");
        if (row.error.empty()) {
            ASSERT_TRUE(got) << row.data << " → " << got.error();
        } else {
            ASSERT_FALSE(got) << row.data;
            EXPECT_EQ(got.error(), row.error) << row.data;
        }
    }
    // A blank title is refused, yet a title with outer spaces is returned untouched. Trimming
    // belongs to the blank check and not to the stored value.
    auto kept = parse_base_owner_metadata(Json::parse(R"({"metas":[)" + meta + "]}"), "bT1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->title, " 账册 ");  // as Feishu wrote it
}

// The link check needs a whole URL, so the bare path "/wiki/wikN1" is not a wiki link, and the
// slash after "wiki" counts, so "/wikis/bT1" is not one either.
TEST(DeletionAnswers, LinksAndNodesTellAKnowledgeSpaceApart) {
    for (auto [text, wiki] : std::initializer_list<std::pair<const char*, bool>>{
             {"https://x.feishu.cn/wiki/wikN1", true},
             {"https://x.feishu.cn/base/bT1", false},
             {"https://x.feishu.cn/wikis/bT1", false},
             {"/wiki/wikN1", false},
             {"not a link", false}})
        EXPECT_EQ(is_wiki_link(text), wiki) << text;
    // Here the type is compared exactly: "Bitable" fails although the owner metadata accepts other
    // letter cases. A node answer also fails when the node token contains a slash or the space id
    // is empty, even if the object token is the right one.
    for (auto [data, matches] : std::initializer_list<std::pair<const char*, bool>>{
             {R"({"obj_token":"bT1","obj_type":"bitable","node_token":"wikN1","space_id":"s1"})", true},
             {R"({"obj_token":"bT1","obj_type":"Bitable","node_token":"wikN1","space_id":"s1"})", false},
             {R"({"obj_token":"bT2","obj_type":"bitable","node_token":"wikN1","space_id":"s1"})", false},
             {R"({"obj_token":"bT1","obj_type":"bitable","node_token":"wik/N1","space_id":"s1"})", false},
             {R"({"obj_token":"bT1","obj_type":"bitable","node_token":"wikN1","space_id":""})", false}})
        EXPECT_EQ(wiki_node_matches_base(Json::parse(data), "bT1"), matches) << data;
}

// The length limit is tested on both sides: 1024 bytes pass and 1025 do not. A number is refused
// rather than turned into text.
TEST(DeletionAnswers, TaskIdsAndReceiptsKeepOnlyWhatIsSafe) {
    EXPECT_EQ(delete_task_id(Json{{"task_id", "t-1"}}), std::optional<std::string>("t-1"));
    EXPECT_EQ(delete_task_id(Json{{"task_id", std::string(1024, 'a')}}), std::optional<std::string>(std::string(1024, 'a')));
    EXPECT_EQ(delete_task_id(Json{{"task_id", std::string(1025, 'a')}}), std::nullopt);
    EXPECT_EQ(delete_task_id(Json{{"task_id", "t\n1"}}), std::nullopt);
    // In UTF-8 this control character is the two bytes C2 85, both above the ASCII range, so a
    // check for bytes below 0x20 alone would let it through. The literal is split because "\x85"
    // followed directly by "1" would be read as one longer hex escape.
    EXPECT_EQ(delete_task_id(Json{{"task_id", "t\xc2\x85" "1"}}), std::nullopt);  // U+0085
    EXPECT_EQ(delete_task_id(Json{{"task_id", 7}}), std::nullopt);
    // Three members are dropped: "secret", which is not a known one, "ready", which came as text
    // instead of a boolean, and the status "running". The receipt can therefore hold less than the
    // tool sent.
    EXPECT_EQ(Json::parse(delete_receipt_json(parse(
                  R"({"timed_out":true,"status":"running","scenario":"task_check","task_id":"t1","secret":"x","ready":"yes"})"))),
              parse(R"({"timed_out":true,"scenario":"task_check","task_id":"t1"})"));
}

// In strict mode success needs the scenario, the expected task id, the success status, "ready"
// true and "failed" false all together; leaving out "failed" already gives "unknown". A failure
// reported for task t2 does not settle t1. In lenient mode "deleted": true is enough, but a
// failure flag beside it wins, and the text "true" does not count as the boolean.
TEST(DeletionAnswers, TheTaskCheckIsStrictTheDeletionAnswerLenient) {
    const std::optional<std::string> t1("t1");
    struct Row {
        const char* data;
        bool strict;
        const char* state;
    } rows[] = {
        {R"({"scenario":"task_check","task_id":"t1","status":"success","ready":true,"failed":false})", true, "succeeded"},
        {R"({"scenario":"task_check","task_id":"t1","status":"success","ready":true})", true, "unknown"},
        {R"({"scenario":"task_check","task_id":"t2","failed":true})", true, "unknown"},
        {R"({"task_id":"t1","status":"success","ready":true,"failed":false})", true, "unknown"},
        {R"({"scenario":"task_check","task_id":"t1","status":"fail"})", true, "failed"},
        {R"({"deleted":true})", false, "succeeded"},
        {R"({"deleted":true,"failed":true})", false, "failed"},
        {R"({"deleted":"true"})", false, "unknown"},
        {R"({"status":"failed"})", false, "failed"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(classify_delete_answer(parse(row.data), row.strict, t1), row.state) << row.data;

    // The message is taken from the first source that is not blank: in the second case
    // "error.message" is a space and "message" is empty, so "status_msg" is used. With no text at
    // all, a fixed sentence is chosen by state, and for "unknown" also by whether a query is
    // asking. A success carries no message even when the answer has one.
    EXPECT_EQ(delete_result_message(parse(R"({"message":"无权删除"})"), "failed", true), "无权删除");
    EXPECT_EQ(delete_result_message(parse(R"({"error":{"message":" "},"message":"","status_msg":"任务失败"})"), "failed", true),
              "任务失败");
    EXPECT_EQ(delete_result_message(parse("{}"), "failed", true), "飞书删除任务失败，请在飞书核对原任务。");
    EXPECT_EQ(delete_result_message(parse("{}"), "unknown", true), "原删除任务尚未确认完成，请稍后查询；不能重复删除。");
    EXPECT_EQ(delete_result_message(parse("{}"), "unknown", false), "删除结果待核对，请查询原删除任务；不能重复删除。");
    EXPECT_EQ(delete_result_message(parse(R"({"message":"x"})"), "succeeded", true), std::nullopt);
}

// A deletion counts as done only when the single failed entry names this Base with code 970005 and
// "metas" is absent or an empty array. The same code for bT2, another code, a repeated entry or a
// malformed "metas" leaves the outcome open. Readable metadata for the Base means it still exists,
// so the deletion is judged "failed".
TEST(DeletionAnswers, TheLiveCheckConcludesOnlyFromClearAnswers) {
    struct Row {
        const char* data;
        const char* state;
    } rows[] = {
        {R"({"failed_list":[{"token":"bT1","code":970005}]})", "succeeded"},
        {R"({"metas":[],"failed_list":[{"token":"bT1","code":970005}]})", "succeeded"},
        {R"({"failed_list":[{"token":"bT1","code":970004}]})", "unknown"},
        {R"({"failed_list":[{"token":"bT2","code":970005}]})", "unknown"},
        {R"({"failed_list":[{"token":"bT1","code":970005},{"token":"bT1","code":970005}]})", "unknown"},
        {R"({"metas":{},"failed_list":[{"token":"bT1","code":970005}]})", "unknown"},
        {R"({"failed_list":[],"metas":[{"doc_token":"bT1","doc_type":"bitable","owner_id":"ou_a","title":"t","url":"u"}]})", "failed"},
        {R"({})", "unknown"},
    };
    for (const Row& row : rows) EXPECT_EQ(classify_live_check(parse(row.data), "bT1").state, row.state) << row.data;
}

// With two project names, P and Q, neither is accepted, since neither alone stands for the whole
// Base. A name equal to the title is not listed twice.
TEST(DeletionAnswers, OnlyASingleDistinctProjectNameMayBeTyped) {
    using V = std::vector<std::string>;
    EXPECT_EQ(deletion_allowed_titles("T", {"P"}), (V{"T", "P"}));
    EXPECT_EQ(deletion_allowed_titles("T", {"P", "Q"}), (V{"T"}));
    EXPECT_EQ(deletion_allowed_titles("T", {"T"}), (V{"T"}));
    EXPECT_EQ(deletion_allowed_titles("T", {"  "}), (V{"T"}));
    EXPECT_EQ(deletion_allowed_titles("T", {}), (V{"T"}));
}

// The number tells fixtures within one process apart. Joined to the process id in the suffix, it
// also separates test processes running at the same time.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// One Base of the six default tables with one project record, tied to a
// local project of this test's installation.
struct BaseDeletion : ::testing::Test {
    // Members are initialised in declaration order, and later ones read earlier ones: the context
    // needs the tool's path, and the ids need the suffix. Reordering these fields would read
    // uninitialised members.
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    // The lambda copies the context on each call, so a test may still change it after setup, as
    // the hanging deletion does with the length of a second.
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    core::ManualClock clock;
    db::V5Database& database = db::testing::shared_business_database();
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    const std::string inst = "inst-" + suffix;
    const std::string token = "bD" + suffix;
    // This has to equal the fingerprint the commands compute for the default sign-in of the fake
    // tool. Otherwise the tied Base would count as having no local connection for the account.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");

    void SetUp() override {
        // The cache keeps a pointer to this fixture's clock, which is why teardown resets it
        // before the clock is destroyed.
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        put_base(token, Json::object());
        // Only lp1 is tied to the Base below. lp2 exists so that the preview test can link it and
        // then mark it deleted.
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
             "','lp1','甲公司破产','x','x'),('" + inst + "','lp2','乙公司破产','x','x')");
        tie();
    }
    // Records the connection between lp1 and the Base for the account in "alice". It replaces an
    // existing row, so a test can call it again after a successful deletion has removed the
    // connection.
    void tie() {
        exec("INSERT OR REPLACE INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,"
             "stage,created_at,updated_at) VALUES ('" + inst + "','lp1','" + alice + "','" + token +
             "','https://acme.feishu.cn/base/" + token + "','ready','x','x')");
    }
    void TearDown() override {
        // Marks outlive the fixture because they belong to the process. Lifting this one covers
        // tests that end with the deletion still open.
        unmark_base_deleting(token);
        set_feishu_cache_clock(nullptr);
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database, sql); }
    std::int64_t flag(const std::string& sql) { return db::testing::scalar_int_on(database, sql); }
    // Writes the Base into the fake tool's state, replacing what was there, so it also brings back
    // a Base that an earlier step deleted.
    void put_base(const std::string& t, const Json& extra, const char* projects =
                      R"([{"record_id":"recP1","项目名称":"甲公司破产"}])") {
        Json base = {{"title", "破产账册"}, {"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        const auto add = [&](const char* id, const char* name, const char* fields, const char* records) {
            base["tables"].push_back({{"table_id", id}, {"name", name}});
            base["fields"][id] = Json::parse(fields);
            base["records"][id] = Json::parse(records);
        };
        add("tblP", "项目表", R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true}])", projects);
        add("tblT", "任务表", R"([{"field_id":"fT1","name":"任务名称","type":"text"}])", "[]");
        for (auto [id, name] : {std::pair<const char*, const char*>{"tblA", "档案表"}, {"tblR", "归档申请"},
                                {"tblD", "文件起草"}, {"tblS", "发文记录"}})
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", "[]");
        // Extra members go in last and replace defaults of the same name as a whole: {"title":
        // "Ledger"} changes the title and keeps the six tables.
        for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
        fake.base(t, base);
    }
    bool base_exists() const { return std::filesystem::exists(fake.state() / "bases" / (token + ".json")); }
    // Looks for one exact argument in all calls made since the fixture began. It cannot tell which
    // step made the call, so a false result says more than a true one.
    bool ran(const std::string& word) const {
        for (const auto& inv : fake.invocations())
            for (const auto& a : inv.args)
                if (a == word) return true;
        return false;
    }
    DeletePreview preview() {
        auto got = preview_delete_source(database.pool(), locate, inst, token, clock);
        // ASSERT macros return without a value and so cannot be used in a function that returns a
        // preview. A refusal is recorded here and an empty preview returned, which lets the test
        // run on.
        EXPECT_TRUE(got) << (got ? "" : got.error());
        if (!got) return {};
        return core::decode_json<DeletePreview>(*got).value();
    }
    // Passes on a refusal, but after an accepted confirmation it ignores the returned JSON and
    // loads the journal row, so tests judge what was stored.
    std::expected<DeleteOperation, std::string> confirm(const DeletePreview& p, const std::string& typed) {
        auto got = confirm_delete_source(database.pool(), locate, inst, p.operation_id, typed, clock);
        if (!got) return std::unexpected(got.error());
        return load_delete_operation(database.pool(), inst, p.operation_id);
    }
    std::expected<DeleteOperation, std::string> query(const std::string& operation_id) {
        auto got = query_delete_source(database.pool(), locate, inst, operation_id);
        if (!got) return std::unexpected(got.error());
        return load_delete_operation(database.pool(), inst, operation_id);
    }
    // Writes a journal row directly, as if an earlier deletion had left it. The task argument is
    // pasted in as an SQL expression, so a text value must bring its own quotes, as in "'t1'", and
    // the default is a real NULL.
    void journal(const std::string& op, const std::string& state, const std::string& task = "NULL") {
        exec("INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,owner_id,"
             "title,state,task_id,created_at,updated_at) VALUES ('" + inst + "','" + op + "','" + alice + "','" + token +
             "','ou_alice','破产账册','" + state + "'," + task + ",'x','x')");
        // Open states also block the Base in memory, as a running or unsettled deletion does. A
        // settled row sets no mark.
        if (state == "unknown" || state == "running") mark_base_deleting(token);
    }
};

// An owner elsewhere and a wiki link each switch deletion off with their own reason. A refusal of
// this kind is an ordinary answer for the pages and not an error.
TEST_F(BaseDeletion, StatusOffersDeletionOnlyToTheOwnerOutsideAKnowledgeSpace) {
    struct Row {
        Json base;
        bool can_delete, wiki;
        std::optional<std::string> reason;
    } rows[] = {
        {Json::object(), true, false, std::nullopt},
        {{{"owner", "ou_bob"}}, false, false, "只有当前飞书账号是表所有者时才能删除。"},
        {{{"url", "https://acme.feishu.cn/wiki/wikX1"}}, false, true, "知识库中的飞书表暂不支持删除，请在飞书打开。"},
    };
    for (const Row& row : rows) {
        put_base(token, row.base);
        auto status = delete_source_status(database.pool(), locate, inst, token);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["canDelete"], row.can_delete) << row.base.dump();
        EXPECT_EQ((*status)["isWiki"], row.wiki) << row.base.dump();
        EXPECT_EQ((*status)["reason"], row.reason ? Json(*row.reason) : Json(nullptr)) << row.base.dump();
    }
    // The status never proves the location.
    EXPECT_FALSE(ran("+node-get"));
    EXPECT_FALSE(ran("files"));
    // A token with a slash, one of 257 bytes and an empty one are errors of the command itself. A
    // well-formed token with no local connection, tried further down, gets an answer with a reason
    // instead.
    for (const std::string bad : {std::string("a/b"), std::string(257, 'a'), std::string()}) {
        auto refused = delete_source_status(database.pool(), locate, inst, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "飞书表标识无效。");
    }
    auto foreign = delete_source_status(database.pool(), locate, inst, "bUnknown" + suffix);
    ASSERT_TRUE(foreign);
    EXPECT_EQ((*foreign)["reason"], "此账号没有这张飞书表的本机连接。");
}

TEST_F(BaseDeletion, AStoredConnectionIsParsedThenCheckedWithItsOwnAnswer) {
    Connection twice;
    twice.base_url = "https://acme.feishu.cn/base/" + token;
    for (TableKind kind : kAllTableKinds) twice.table_names[kind] = std::string(default_table_name(kind));
    // Two kinds now name the same table. The stored text still parses, so this row gets past the
    // JSON check and fails the later rule that each kind needs its own table.
    twice.table_names[TableKind::Tasks] = twice.table_names[TableKind::Projects];
    const struct {
        std::string stored;
        std::string error;
        const char* logged;
    } rows[] = {
        {"{", "飞书表连接配置无效。", "[bankruptcy] operation_failed op=base_deletion.connection error_class=json category="},
        {connection_to_json(twice), "每类业务来源必须绑定不同的数据表。",
         "[bankruptcy] delete_source_failed reason=每类业务来源必须绑定不同的数据表。"},
    };
    for (const auto& row : rows) {
        exec("DELETE FROM bankruptcy_joined_bases WHERE installation_id='" + inst + "'");
        // The stored text is pasted between single quotes in the SQL, so a row added to this table
        // must not contain an apostrophe.
        exec("INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
             "connection_json,created_at,updated_at) VALUES ('" + inst + "','" + alice + "','" + token +
             "','https://acme.feishu.cn/base/" + token + "','" + row.stored + "','x','x')");
        const base::testing::LogMark mark;
        auto refused = preview_delete_source(database.pool(), locate, inst, token, clock);
        ASSERT_FALSE(refused) << row.stored;
        EXPECT_EQ(refused.error(), row.error);
        // The two refusals leave different log lines: the parse failure names the operation and
        // its error class, the rule violation repeats the text shown to the user. Each is expected
        // exactly once.
        EXPECT_EQ(mark.lines_with(row.logged).size(), 1u) << row.stored;
    }
}

TEST_F(BaseDeletion, AnUnsettledDeletionIsShownWithoutAskingFeishu) {
    journal("op-" + suffix, "unknown");
    auto status = delete_source_status(database.pool(), locate, inst, token);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["canDelete"], false);
    EXPECT_EQ((*status)["reason"], "删除结果待核对，请查询删除结果。");
    EXPECT_EQ((*status)["operation"]["state"], "unknown");
    // No call at all shows that the answer came from the journal alone, so an open deletion stays
    // visible even when the tool cannot answer.
    EXPECT_TRUE(fake.invocations().empty());
    auto refused = preview_delete_source(database.pool(), locate, inst, token, clock);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kDeletionPendingText);
}

TEST_F(BaseDeletion, ThePreviewListsWhatGoesAndTheTitlesThatMayBeTyped) {
    // Both local projects are linked to records of this Base, but lp2 is then marked deleted. The
    // preview must list lp1 alone as the local project affected.
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + token + "','tblP','recP1','" + inst + "','project','lp1','x','x'),('" + token +
         "','tblP','recP2','" + inst + "','project','lp2','x','x')");
    exec("UPDATE bankruptcy_local_projects SET deleted_at='x' WHERE installation_id='" + inst + "' AND id='lp2'");
    const DeletePreview p = preview();
    EXPECT_EQ(p.title, "破产账册");
    EXPECT_EQ(p.owner_id, "ou_alice");
    EXPECT_EQ(p.account_fingerprint, alice);
    // The project names come from the records of the Base's project table, where one record
    // exists. Being the single name and different from the title, it also becomes the second title
    // that may be typed.
    EXPECT_EQ(p.project_names, std::vector<std::string>{"甲公司破产"});
    EXPECT_EQ(p.allowed_titles, (std::vector<std::string>{"破产账册", "甲公司破产"}));
    EXPECT_EQ(p.local_projects, (std::vector<DeletePreviewProject>{{"lp1", "甲公司破产"}}));
    // The manual clock does not move during the preview, so the expiry can be compared exactly
    // with 600 s from now.
    EXPECT_EQ(core::parse_rfc3339_detailed(p.expires_at)->utc, clock.now() + std::chrono::seconds(600));
    EXPECT_EQ(p.operation_id.size(), 36u);
    EXPECT_TRUE(ran("+node-get"));  // the location was proved
    // A second preview keeps the first.
    const DeletePreview second = preview();
    EXPECT_NE(second.operation_id, p.operation_id);
    EXPECT_EQ(text("SELECT operation_id FROM bankruptcy_base_delete_previews WHERE installation_id='" + inst +
                   "' AND operation_id='" + p.operation_id + "'"),
              p.operation_id);
}

// The node lookup is made to answer for another object, which forces the Drive walk in each row. A
// row describes the Drive as a list of pages per folder. Incomplete or inconsistent paging has its
// own refusal, so an unfinished search is not reported as a Base that is absent.
TEST_F(BaseDeletion, TheLocationIsProvedThroughTheDriveWhenTheNodeLookupSaysNothing) {
    const auto page = [](Json files, bool more, std::optional<std::string> next = std::nullopt) {
        Json p = {{"files", std::move(files)}, {"has_more", more}};
        if (next) p["next_page_token"] = *next;
        return p;
    };
    const Json self = {{"token", token}, {"type", "bitable"}};
    // This entry carries the Base's own token and type, and only "shortcut_info" sets it apart.
    // Matching on token and type alone would take it for the Base.
    const Json shortcut = {{"token", token}, {"type", "bitable"}, {"shortcut_info", {{"target_token", token}}}};
    const Json folder_a = {{"token", "fldA"}, {"type", "folder"}};
    // 199 documents and one folder make 200 entries, a full page. A full root page is accepted
    // when it says there is no more, and refused when it says there is, even with a page token;
    // folders below the root are paged.
    Json wide = Json::array();
    for (int i = 0; i < 199; ++i) wide.push_back({{"token", "doc" + std::to_string(i)}, {"type", "docx"}});
    wide.push_back(folder_a);
    // The root is listing 1 and fldN is listing N + 2, so fld38 is the 40th and fld39 would be the
    // 41st. The walk has to stop there although the chain goes on.
    Json chain = Json::object();  // 41 folders, each holding the next
    chain[""] = Json::array({page(Json::array({{{"token", "fld0"}, {"type", "folder"}}}), false)});
    for (int i = 0; i < 41; ++i)
        chain["fld" + std::to_string(i)] =
            Json::array({page(Json::array({{{"token", "fld" + std::to_string(i + 1)}, {"type", "folder"}}}), false)});
    struct Row {
        const char* name;
        Json drive;
        std::optional<std::string> error;
    } rows[] = {
        {"in a folder after a full root page", {{"", {page(wide, false)}}, {"fldA", {page({self}, false)}}}, std::nullopt},
        {"on the second page of a folder",
         {{"", {page({folder_a}, false)}}, {"fldA", {page(Json::array(), true, "p1"), page({self}, false)}}},
         std::nullopt},
        {"only a shortcut", {{"", {page({shortcut}, false)}}}, "未能证实这张表位于可访问的飞书云空间，请在飞书打开核对。"},
        {"root has more", {{"", {page(wide, true, "p1")}}}, "飞书根目录清单未完整返回，未执行删除。"},
        {"more without a token", {{"", {page({folder_a}, false)}}, {"fldA", {page(Json::array(), true)}}},
         "飞书云空间分页信息缺失，未执行删除。"},
        {"a page token twice",
         {{"", {page({folder_a}, false)}}, {"fldA", {page(Json::array(), true, "p1"), page(Json::array(), true, "p1")}}},
         "飞书云空间分页重复，未执行删除。"},
        {"no paging flag", {{"", {{{"files", Json::array()}}}}}, "飞书云空间分页状态缺失，未执行删除。"},
        {"no file list", {{"", {{{"has_more", false}}}}}, "飞书云空间清单格式无法识别，未执行删除。"},
        {"the 41st listing", chain, "无法在限定范围内证实这张表位于飞书云空间，请在飞书打开核对。"},
    };
    // The node lookup answers something that is not this Base.
    fake.faults(Json::array({{{"match", {"wiki", "+node-get"}},
                              {"stdout", R"({"ok":true,"identity":"user","data":{"obj_token":"other"}})"}}}));
    for (const Row& row : rows) {
        fake.write("drive.json", row.drive.dump());
        auto got = preview_delete_source(database.pool(), locate, inst, token, clock);
        if (!row.error) {
            EXPECT_TRUE(got) << row.name << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error(), *row.error) << row.name;
        }
    }
}

// The root holds A and B, A holds B, and B holds A. Without remembering visited folders the walk
// would circle until its listing limit and report that limit instead of a Base not found. Here the
// node lookup fails outright, which also leads to the Drive walk.
TEST_F(BaseDeletion, AFolderReachedTwiceIsListedOnce) {
    fake.faults(Json::array({{{"match", {"wiki", "+node-get"}}, {"exit", 1}, {"stderr", "boom"}}}));
    const Json a = {{"token", "fldA"}, {"type", "folder"}}, b = {{"token", "fldB"}, {"type", "folder"}};
    fake.write("drive.json", Json({{"", {{{"files", {a, b}}, {"has_more", false}}}},
                                   {"fldA", {{{"files", {b}}, {"has_more", false}}}},
                                   {"fldB", {{{"files", {a}}, {"has_more", false}}}}})
                                 .dump());
    auto got = preview_delete_source(database.pool(), locate, inst, token, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "未能证实这张表位于可访问的飞书云空间，请在飞书打开核对。");
    EXPECT_EQ(fake.count({"drive", "files", "list", "--as", "user", "--page-size", "200", "--folder-token", "fldB"}), 1u);
}

// A wrong or empty title does not use up the preview: the later attempt is told that it has
// expired, not that it does not exist.
TEST_F(BaseDeletion, AConfirmationNeedsTheTypedTitleWhileThePreviewLives) {
    const DeletePreview p = preview();
    struct Row {
        std::string typed;
        std::string error;
    } rows[] = {
        {"破产账册X", "输入的表标题或项目名不一致。"},
        {"", "输入的表标题或项目名不一致。"},
    };
    for (const Row& row : rows) {
        auto refused = confirm(p, row.typed);
        ASSERT_FALSE(refused) << row.typed;
        EXPECT_EQ(refused.error(), row.error);
    }
    // The end of the period is exclusive, so a confirmation at exactly 600 s is already too late
    // even with the right title.
    clock.advance(std::chrono::seconds(600));  // exactly at its expiry
    auto late = confirm(p, "破产账册");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "删除预览已过期，请重新预览。");
    EXPECT_TRUE(base_exists());
    EXPECT_FALSE(ran("+delete"));
}

// Outer spaces are ignored when titles are compared, but letter case is not: "  Ledger " confirms
// and "ledger" does not.
TEST_F(BaseDeletion, TitlesCompareInTheirOwnLetterCase) {
    put_base(token, {{"title", "Ledger"}});
    const DeletePreview p = preview();
    auto refused = confirm(p, "ledger");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "输入的表标题或项目名不一致。");
    auto done = confirm(p, "  Ledger ");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, "succeeded");
}

// The project's name serves as well as the title. The tool reports the deletion at once, so no
// task id is stored, the local connection goes and the block on the Base is lifted.
TEST_F(BaseDeletion, AConfirmedDeletionRunsOnceAndCleansUp) {
    const DeletePreview p = preview();
    auto done = confirm(p, "  甲公司破产 ");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, "succeeded");
    EXPECT_FALSE(done->cleanup_pending);
    EXPECT_EQ(done->task_id, std::nullopt);
    EXPECT_FALSE(base_exists());
    EXPECT_EQ(flag("SELECT EXISTS(SELECT 1 FROM bankruptcy_project_bases WHERE installation_id='" + inst + "')"), 0);
    EXPECT_TRUE(check_not_deleting(token));
    // A successful confirmation uses up the preview, so repeating it finds nothing to confirm and
    // cannot start another deletion.
    auto twice = confirm(p, "甲公司破产");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "删除预览不存在，请重新预览。");
}

TEST_F(BaseDeletion, AnAccountSwitchedAfterThePreviewStopsBeforeTheJournal) {
    const DeletePreview p = preview();
    fake.sign_in({{"openId", "ou_bob"}});
    // The Feishu cache runs on this clock too, so moving it on lets the new sign-in be noticed
    // instead of an answer cached for the first account. At 31 s the preview is still well within
    // its 600 s, so expiry is not what stops the confirmation.
    clock.advance(std::chrono::seconds(31));
    auto refused = confirm(p, "破产账册");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base_exists());
    // The account is checked before the journal is written, so the refusal leaves no deletion row
    // that would later need settling.
    EXPECT_EQ(flag("SELECT EXISTS(SELECT 1 FROM bankruptcy_base_deletions WHERE installation_id='" + inst + "')"), 0);
}

// Both rows look the same to the caller, a tool that gives no answer, so both must be stored as
// "unknown". Only the later look at the Base's metadata tells them apart: the missing Base settles
// as "succeeded", the one still there as "failed".
TEST_F(BaseDeletion, ADeletionWithoutAnAnswerStaysUnknownUntilTheLiveCheck) {
    ctx.second = std::chrono::milliseconds(40);  // the 90 s limit passes in 3.6 s
    struct Row {
        bool lands;  // whether the hanging tool deleted the Base
        const char* settled;
    } rows[] = {{true, "succeeded"}, {false, "failed"}};
    for (const Row& row : rows) {
        // The first row ends with the Base and its connection gone, so both are put back before
        // the second row asks for a preview.
        put_base(token, Json::object());
        tie();
        fake.faults(Json::array({{{"match", {"drive", "+delete"}}, {"hang", true}, {"land", row.lands}}}));
        const DeletePreview p = preview();
        auto open = confirm(p, "破产账册");
        // An open outcome is a successful answer of the confirmation and not an error, so the
        // caller still gets the operation to query.
        ASSERT_TRUE(open) << open.error();
        EXPECT_EQ(open->state, "unknown");
        EXPECT_FALSE(check_not_deleting(token));  // the Base stays blocked
        auto blocked = preview_delete_source(database.pool(), locate, inst, token, clock);
        ASSERT_FALSE(blocked);

        auto settled = query(p.operation_id);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(settled->state, row.settled) << row.lands;
        EXPECT_EQ(bool(check_not_deleting(token)), true);
        fake.faults(Json::array());
        // When the Base turns out to exist, the block is lifted in the journal as well as in
        // memory, which makes a new preview possible.
        if (!row.lands) {
            EXPECT_EQ(settled->message, "现场核对确认飞书表仍存在，删除未完成；已解除锁定，请重新预览后重试。");
            EXPECT_TRUE(ensure_base_available(database.pool(), inst, alice, token));
        }
    }
}

// With a task id in the answer, the confirmation stores "unknown" together with that id, and the
// query settles it through the task check. The waiting message is cleared once the deletion has
// succeeded.
TEST_F(BaseDeletion, ATaskIdIsSettledByTheTaskCheck) {
    put_base(token, {{"delete_task", true}});
    const DeletePreview p = preview();
    auto open = confirm(p, "破产账册");
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->state, "unknown");
    EXPECT_EQ(open->task_id, "task_" + token);
    EXPECT_EQ(open->message, "删除结果待核对，请查询原删除任务；不能重复删除。");
    auto settled = query(p.operation_id);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, "succeeded");
    EXPECT_FALSE(settled->cleanup_pending);
    EXPECT_EQ(settled->message, std::nullopt);
    EXPECT_EQ(fake.count({"drive", "+delete"}), 1u);  // never a second delete
}

// The journal rows belong to ou_alice while ou_bob is signed in. Settled rows are refused just
// like the open one, so the account is checked whatever the state, and a refused query leaves the
// row as it was.
TEST_F(BaseDeletion, TheQueryAnswersOnlyTheConfirmingAccount) {
    struct Row {
        const char* state;
    } rows[] = {{"unknown"}, {"failed"}, {"succeeded"}};
    fake.sign_in({{"openId", "ou_bob"}});
    for (const Row& row : rows) {
        const std::string op = "op-" + std::string(row.state) + suffix;
        journal(op, row.state);
        auto refused = query(op);
        ASSERT_FALSE(refused) << row.state;
        EXPECT_EQ(refused.error(), "请切回发起删除时的飞书账号及应用后查询。");
        EXPECT_EQ(load_delete_operation(database.pool(), inst, op)->state, row.state);
        // Row and mark are both removed so that the next state starts without an earlier deletion
        // of the same Base.
        exec("DELETE FROM bankruptcy_base_deletions WHERE installation_id='" + inst + "'");
        unmark_base_deleting(token);
    }
    auto missing = query_delete_source(database.pool(), locate, inst, "op-none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "删除操作不存在。");
}

// The SQL text holds a real line break, so the stored id breaks the rule for task ids. It is
// checked again when read back: the operation stays "unknown" with a message of its own, and no
// task check is run.
TEST_F(BaseDeletion, AnInvalidStoredTaskIdIsNotSent) {
    journal("op-" + suffix, "unknown", "'t\n1'");
    auto settled = query("op-" + suffix);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, "unknown");
    EXPECT_EQ(settled->message, "删除任务标识无效。");
    EXPECT_FALSE(ran("+task_result"));
}

// A refused task check says nothing about the deletion itself, so the state stays "unknown" and
// the task id is kept for another query. The tool's own message is stored up to 4000 characters,
// so 4001 lose one, and a general sentence stands in when the error has no message.
TEST_F(BaseDeletion, ATaskCheckRefusedInItsAnswerKeepsFeishusOwnWords) {
    struct Row {
        std::string stdout_text;
        std::string message;
        const char* phase;
    } rows[] = {
        {R"({"ok":false,"error":{"message":"task expired"}})", "task expired", "Rejected"},
        {R"({"ok":false,"error":{"message":")" + std::string(4001, 'x') + R"("}})", std::string(4000, 'x'),
         "Rejected"},
        {R"({"ok":false,"error":{"code":7}})", "飞书读取失败，请检查连接、表权限与 CLI 版本后重试。", "Rejected"},
    };
    for (const Row& row : rows) {
        // A fresh number gives each row its own operation id.
        const std::string op = "op-" + std::to_string(next_number()) + suffix;
        journal(op, "unknown", "'t1'");
        fake.faults(Json::array({{{"match", {"drive", "+task_result"}}, {"stdout", row.stdout_text}}}));
        base::testing::LogMark mark;
        auto settled = query(op);
        ASSERT_TRUE(settled) << settled.error();
        EXPECT_EQ(settled->state, "unknown") << row.stdout_text;
        EXPECT_EQ(settled->task_id, "t1");
        EXPECT_EQ(settled->message, row.message) << row.stdout_text;
        EXPECT_EQ(mark.lines_with(std::string("[bankruptcy] delete_query_error phase=") + row.phase).size(), 1u)
            << row.stdout_text;
        exec("DELETE FROM bankruptcy_base_deletions WHERE installation_id='" + inst + "'");
        unmark_base_deleting(token);
    }
    fake.faults(Json::array());
}

// The journal says "running", but the process that ran the deletion is gone, so nobody can know
// how it ended. Recovery turns the row into "unknown" and blocks the Base again from what the
// database holds. A new process has to run it before its in-memory check can refuse such a Base.
TEST_F(BaseDeletion, ARunInterruptedMidDeletionIsShownUnknownAfterRestart) {
    journal("op-" + suffix, "running");
    unmark_base_deleting(token);  // a new process knows nothing
    ASSERT_TRUE(recover_local_cleanup(database.pool(), inst));
    EXPECT_FALSE(check_not_deleting(token));
    auto status = delete_source_status(database.pool(), locate, inst, token);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["operation"]["state"], "unknown");
}

}  // namespace
}  // namespace qm::bankruptcy
