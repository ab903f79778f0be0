/*
 * These tests pin how links, connection records and collaboration records are decoded, how the
 * join fingerprint is formed, and when a joined Base may be loaded from the database. The first
 * group works on plain values: text goes through the strict decoders, and the outcome is compared
 * with an exact value, a refusal or an exact sentence. The Repository group writes rows straight
 * into the shared business database and reads them back through the loading functions. Those rows
 * are written without going through the decoders, so a test can store a row whose columns and JSON
 * disagree and check that loading refuses it.
 */
#include "projects/bankruptcy/core/repository.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/core/base_deletion.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

// These names equal the defaults that the decoder fills in for omitted kinds, so a record built
// with them compares equal to one built from an empty tableNames.
const std::string kTables =
    R"({"projects":"项目表","tasks":"任务表","archives":"档案表","archiveRequests":"归档申请","drafts":"文件起草","dispatches":"发文记录"})";

// Joins the parts as they are, without escaping. The tail lands just before the closing brace, so
// it must start with its own comma, as in ,"extra":1.
std::string connection_text(const std::string& url, const std::string& tables = kTables,
                            const std::string& tail = "") {
    return R"({"baseUrl":")" + url + R"(","tableNames":)" + tables + tail + "}";
}

TEST(BaseLinks, TakeTheTokenOnlyFromABasePath) {
    // Sits exactly on the length limit; one more letter, 257 in all, must give no token.
    const std::string t256(256, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://x.feishu.cn/base/AbC_1-2", "AbC_1-2"},
        {"http://example.org:8080/base/tok?table=t1&view=v1#f", "tok"},
        {"https://x.feishu.cn/base/tok/", std::nullopt},
        {"https://x.feishu.cn/Base/tok", std::nullopt},
        {"https://x.feishu.cn/wiki/tok", std::nullopt},
        {"https://x.feishu.cn/base/tok/more", std::nullopt},
        {"https://x.feishu.cn/base/" + t256, t256},
        {"https://x.feishu.cn/base/" + t256 + "a", std::nullopt},
        {"https://x.feishu.cn/base/to k", std::nullopt},
        {"https://x.feishu.cn/base/表", std::nullopt},
        {"https://x.feishu.cn/base/", std::nullopt},
        {"not a link", std::nullopt},
    };
    // The link is printed with a mismatch, since all cases share this one line.
    for (const auto& [link, token] : cases) EXPECT_EQ(base_token_from_url(link), token) << link;
    EXPECT_EQ(*session_project_table_scope("https://x.feishu.cn/base/tok"), "tok");
    EXPECT_EQ(session_project_table_scope("https://x.feishu.cn/wiki/tok").error(),
              "专项会话缺少有效飞书项目表范围，请从任务页重新打开。");
}

// Decoding has two layers: the shape of the JSON, then the values in it. A good record comes back
// normalized, with the query and fragment gone from the link and an absent dueSoonDays written out
// as null.
TEST(ConnectionRecord, DecodesStrictlyAndValidates) {
    auto plain = connection_from_json(connection_text("https://x.feishu.cn/base/tok?table=t#x"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->base_url, "https://x.feishu.cn/base/tok");
    EXPECT_EQ(plain->due_soon_days, std::nullopt);
    EXPECT_EQ(connection_to_json(*plain),
              R"({"baseUrl":"https://x.feishu.cn/base/tok","tableNames":{"projects":"项目表","tasks":"任务表","archives":"档案表","archiveRequests":"归档申请","drafts":"文件起草","dispatches":"发文记录"},"dueSoonDays":null})");
    // The array form in field order.
    auto array = connection_from_json(R"(["https://x.feishu.cn/base/tok",{},7])");
    // The third array value is dueSoonDays, and the empty object in second place still yields all
    // the default table names.
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->due_soon_days, 7);
    EXPECT_EQ(array->table_names.at(TableKind::Dispatches), "发文记录");
    // A repeated kind: the later name wins.
    auto repeated = connection_from_json(
        connection_text("https://x.feishu.cn/base/tok", R"({"projects":"甲","projects":"  乙 "})"));
    ASSERT_TRUE(repeated) << repeated.error();
    // Besides the later name winning, the spaces around it are trimmed before it is kept.
    EXPECT_EQ(repeated->table_names.at(TableKind::Projects), "乙");

    const std::string bad_format = "连接配置格式无效，请核对这张飞书表。";
    // Shape errors share this one sentence: an unknown, repeated or missing key, an unknown kind,
    // a negative day count, broken JSON. Value errors have their own. So -1 fails as a bad format,
    // while 366 decodes and is then refused by the 0 to 365 range check.
    const std::pair<std::string, std::string> refused[] = {
        {connection_text("https://x.feishu.cn/base/tok", kTables, R"(,"extra":1)"), bad_format},
        {R"({"baseUrl":"https://x.feishu.cn/base/tok","baseUrl":"https://x.feishu.cn/base/tok","tableNames":{}})",
         bad_format},
        {R"({"baseUrl":"https://x.feishu.cn/base/tok"})", bad_format},
        {connection_text("https://x.feishu.cn/base/tok", R"({"minutes":"会议"})"), bad_format},
        {connection_text("https://x.feishu.cn/base/tok", kTables, R"(,"dueSoonDays":-1)"), bad_format},
        {"{", bad_format},
        {connection_text("https://x.feishu.cn/base/tok", kTables, R"(,"dueSoonDays":366)"),
         "临期天数须在 0–365 天之间，留空则不标临期。"},
        {connection_text("https://x.feishu.cn/docx/tok"), "请输入飞书 Base 或知识库中的多维表格链接。"},
        {connection_text("https://x.feishu.cn/base/tok/x"), "请输入飞书 Base 或知识库中的多维表格链接。"},
        {connection_text("https://evil.example/base/tok"), "只接受飞书或 Lark 官方 HTTPS 资源链接。"},
        {connection_text("https://x.feishu.cn/base/tok", R"({"tasks":" 项目表 "})"),
         "每类业务来源必须绑定不同的数据表。"},
        {connection_text("https://x.feishu.cn/base/tok", R"({"tasks":"任务\t表"})"), "数据表名称为空或格式无效。"},
        {connection_text("https://x.feishu.cn/base/tok", R"({"tasks":"\u3000"})"), "数据表名称为空或格式无效。"},
        {connection_text("https://x.feishu.cn/base/tok", R"({"tasks":"任\u0085务"})"), "数据表名称为空或格式无效。"},
    };
    // The assertion must come before error() is read, because reading the error of a result that
    // holds a value is undefined. Among the cases, a name of one ideographic space trims to
    // nothing, and tasks named 项目表 collides with the default name of projects once its spaces are
    // gone.
    for (const auto& [text, sentence] : refused) {
        auto r = connection_from_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), sentence) << text;
    }
}

// With two values the day count stays unset. One value, four values or an empty array are format
// errors, not records with defaults.
TEST(ConnectionRecord, ArrayFormTakesTwoOrThreeValuesAndWritesKindsInOrder) {
    auto two = connection_from_json(R"(["https://x.feishu.cn/base/tok",{"dispatches":"发文","projects":"项目"}])");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->due_soon_days, std::nullopt);
    // Written in the kinds' order, whatever order they came in.
    EXPECT_EQ(connection_to_json(*two),
              R"({"baseUrl":"https://x.feishu.cn/base/tok","tableNames":{"projects":"项目","tasks":"任务表","archives":"档案表","archiveRequests":"归档申请","drafts":"文件起草","dispatches":"发文"},"dueSoonDays":null})");
    for (const std::string text : {R"(["https://x.feishu.cn/base/tok"])", R"(["https://x.feishu.cn/base/tok",{},7,1])",
                                   R"([])"})
        EXPECT_EQ(connection_from_json(text).error(), "连接配置格式无效，请核对这张飞书表。") << text;
}

// Each 表 takes three bytes in UTF-8, so one hundred of them are 300 bytes and still pass. A limit
// counted in bytes would refuse the first case; the 101st character must be refused.
TEST(ConnectionRecord, TableNameLengthCountsCharacters) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "表";
    // The same record also covers a wiki link and the upper limit of 365 days, both of which are
    // accepted.
    Connection c{"https://x.feishu.cn/wiki/w1", {{TableKind::Projects, hundred}}, 365};
    auto ok = validate_bankruptcy_source_bindings(c);
    ASSERT_TRUE(ok) << ok.error();
    // One name went in and six come out: validation fills the missing kinds with their defaults.
    EXPECT_EQ(ok->table_names.size(), 6u);
    c.table_names[TableKind::Projects] = hundred + "表";
    EXPECT_EQ(validate_bankruptcy_source_bindings(c).error(), "数据表名称为空或格式无效。");
}

// Both names are required and no other key is allowed; the array form carries them in order,
// management first.
TEST(CollaborationRecord, IsStrictAndHasDefaults) {
    EXPECT_TRUE(collaboration_config_from_json(R"({"managementTableName":"a","submissionsTableName":"b"})"));
    EXPECT_TRUE(collaboration_config_from_json(R"(["a","b"])"));
    EXPECT_FALSE(collaboration_config_from_json(R"({"managementTableName":"a"})"));
    EXPECT_FALSE(collaboration_config_from_json(R"({"managementTableName":"a","submissionsTableName":"b","x":1})"));
    EXPECT_EQ(default_collaboration_config().management_table_name, "管理事项");
    EXPECT_EQ(default_collaboration_config().submissions_table_name, "办理提交记录");
}

// Sets just the three values these tests vary; names, fields and records stay at their defaults.
SourceTableRead table(TableKind kind, std::string id, ReadStatus status) {
    SourceTableRead t;
    t.kind = kind;
    t.table_id = std::move(id);
    t.status = status;
    return t;
}

// The fingerprint must stay the same when only the key order of the stored JSON differs, and must
// change with the account, the token, the connection values or whether a table is readable.
TEST(JoinFingerprint, BindsAccountTokenConnectionAndReadableTables) {
    auto a = *connection_from_json(connection_text("https://x.feishu.cn/base/tok"));
    // The same values as the first record with the keys in another order; neither sets
    // dueSoonDays.
    auto b = *connection_from_json(
        R"({"tableNames":{"dispatches":"发文记录","drafts":"文件起草","archiveRequests":"归档申请","archives":"档案表","tasks":"任务表","projects":"项目表"},"baseUrl":"https://x.feishu.cn/base/tok"})");
    // One table is Ready and one Empty on purpose: both count as readable and appear as true in
    // the hashed text below.
    const std::vector<SourceTableRead> reads = {table(TableKind::Projects, "tblP", ReadStatus::Ready),
                                                table(TableKind::Tasks, "tblT", ReadStatus::Empty)};
    const std::string base = *join_fingerprint("fp", "tok", a, reads);
    // SHA-256 written as hex digits, two for each of its 32 bytes.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(*join_fingerprint("fp", "tok", b, reads), base);
    auto forbidden = reads;
    // Only the status changes here, so the table id alone is not enough to keep the fingerprint.
    forbidden[1].status = ReadStatus::Forbidden;
    auto c = a;
    c.due_soon_days = 3;
    EXPECT_NE(*join_fingerprint("fp", "tok", a, forbidden), base);
    EXPECT_NE(*join_fingerprint("fp2", "tok", a, reads), base);
    EXPECT_NE(*join_fingerprint("fp", "tok2", a, reads), base);
    EXPECT_NE(*join_fingerprint("fp", "tok", c, reads), base);
    // The digest of the documented bytes: sorted keys, no white space.
    const std::string expected_text =
        R"(["fp","tok",{"baseUrl":"https://x.feishu.cn/base/tok","dueSoonDays":null,"tableNames":{"archiveRequests":"归档申请","archives":"档案表","dispatches":"发文记录","drafts":"文件起草","projects":"项目表","tasks":"任务表"}},{"projects":["tblP",true],"tasks":["tblT",true]}])";
    EXPECT_EQ(base, core::sha256_hex(expected_text));
}

// The stored link is compared as text with the one rebuilt from the Base link, table id and record
// id. A link with the same two parameters in the other order is therefore refused too.
TEST(SourceRecordLink, MustBeTheRebuiltLink) {
    const std::string base = "https://x.feishu.cn/base/tok";
    SourceRecord r{TableKind::Tasks, "tblT", "rec1", base + "?table=tblT&record=rec1"};
    EXPECT_TRUE(check_source_record_link(base, r));
    auto dotted = r;
    dotted.record_id = "rec.1";
    // This record still carries the link of rec1, yet the answer names the identifier: the id is
    // checked before the link is compared.
    EXPECT_EQ(check_source_record_link(base, dotted).error(), "来源记录标识无效。");
    const std::string changed = "来源链接已变化，请刷新后从原记录入口打开。";
    for (const std::string& url : {base + "?table=tblX&record=rec1", std::string("https://y.feishu.cn/base/tok?table=tblT&record=rec1"),
                                   base + "?record=rec1&table=tblT"}) {
        auto other = r;
        other.url = url;
        EXPECT_EQ(check_source_record_link(base, other).error(), changed) << url;
    }
}

// All rows of this fixture share one installation id; the account, fpA unless given, and the token
// tell them apart.
struct Repository : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "00000000-0000-4000-8000-0000000000a1";
    // The values are spliced into the SQL as they are, so none may contain a single quote.
    // config_sql is a whole SQL expression: either NULL or a literal that brings its own quotes.
    // The token, base_url and connection arguments are independent, which lets a test store a
    // contradictory row.
    void insert(const std::string& token, const std::string& base_url, const std::string& connection,
                const std::string& config_sql = "NULL", int paused = 0, const std::string& fp = "fpA") {
        db::testing::exec_unguarded(database, "",
            "INSERT INTO bankruptcy_joined_bases(installation_id,account_fingerprint,base_token,base_url,"
            "connection_json,collaboration_config_json,paused,created_at,updated_at) VALUES ('" + inst + "','" + fp +
            "','" + token + "','" + base_url + "','" + connection + "'," + config_sql + "," + std::to_string(paused) +
            ",'2027-01-01T00:00:00+00:00','2027-01-01T00:00:00+00:00')");
    }
};

// Three outcomes are kept apart: a consistent row loads, a row that does not exist is an empty
// result without an error, and a malformed scope or contradictory row is an error. require_joined
// turns the empty result into a sentence asking the user to join again.
TEST_F(Repository, LoadsOnlyConsistentRowsOfTheAccount) {
    const std::string link = "https://x.feishu.cn/base/tok";
    // Stored as paused, to show that pausing does not keep a row from loading.
    insert("tok", link, connection_text(link), "NULL", 1);
    auto loaded = load_joined(database.pool(), inst, "fpA", "tok");
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_TRUE((*loaded)->paused);
    EXPECT_FALSE((*loaded)->collaboration_config);
    EXPECT_TRUE(require_joined(database.pool(), inst, "fpA", "tok"));
    EXPECT_FALSE(*load_joined(database.pool(), inst, "fpB", "tok"));
    EXPECT_EQ(require_joined(database.pool(), inst, "fpB", "tok").error(), "此账号已退出这张飞书项目表，请重新加入。");

    const std::string invalid = "飞书账号或项目表范围无效。";
    // An empty account, an empty or 257-character token, and tokens with a dot or percent sign are
    // refused as invalid scope instead of being reported as not joined.
    for (const auto& [fp, token] : std::vector<std::pair<std::string, std::string>>{
             {"", "tok"}, {"fpA", std::string(257, 'a')}, {"fpA", "to.k"}, {"fpA", "to%k"}, {"fpA", ""}})
        EXPECT_EQ(load_joined(database.pool(), inst, fp, token).error(), invalid) << fp << " " << token;
    // A token of 256 characters is well formed, so the answer is a plain absence.
    EXPECT_TRUE(*load_joined(database.pool(), inst, "fpA", std::string(256, 'a')) == std::nullopt);

    const std::string scope = "飞书项目表的登记范围不一致，请重新核对。";
    // The column names tok2 while the JSON names other, so the row contradicts itself.
    insert("tok2", "https://x.feishu.cn/base/tok2", connection_text("https://x.feishu.cn/base/other"));
    EXPECT_EQ(load_joined(database.pool(), inst, "fpA", "tok2").error(), scope);
    // Both links carry the same token, but one is a wiki link and the other a base link; that
    // difference alone makes the row inconsistent.
    insert("tok3", "https://x.feishu.cn/wiki/tok3", connection_text("https://x.feishu.cn/base/tok3"));
    EXPECT_EQ(load_joined(database.pool(), inst, "fpA", "tok3").error(), scope);
    insert("tok4", "https://x.feishu.cn/base/tok4", connection_text("https://x.feishu.cn/base/tok4"),
           "'{\"managementTableName\":1}'");
    EXPECT_EQ(load_joined(database.pool(), inst, "fpA", "tok4").error(), "协作配置格式无效，请核对这张飞书表。");
    insert("tok5", "https://x.feishu.cn/base/tok5", "{}");
    EXPECT_EQ(load_joined(database.pool(), inst, "fpA", "tok5").error(), "连接配置格式无效，请核对这张飞书表。");
}

// The stored connection is decoded and compared by value, so another key order or an explicit null
// for dueSoonDays still counts as unchanged. The collaboration settings are compared as well.
TEST_F(Repository, UnchangedGuardComparesValuesNotKeyOrder) {
    const std::string link = "https://x.feishu.cn/base/tok";
    const std::string reordered =
        R"({"tableNames":{"dispatches":"发文记录","drafts":"文件起草","archiveRequests":"归档申请","archives":"档案表","tasks":"任务表","projects":"项目表"},"baseUrl":"https://x.feishu.cn/base/tok","dueSoonDays":null})";
    insert("tok", link, reordered);
    const Connection mine = *connection_from_json(connection_text(link));
    // The row holds NULL for its collaboration settings, and that matches the defaults passed
    // here.
    EXPECT_TRUE(require_joined_unchanged(database.pool(), inst, "fpA", "tok", mine, default_collaboration_config()));
    const std::string changed = "这张飞书项目表的连接或协作配置已变化，请重新读取。";
    auto other = mine;
    other.due_soon_days = 2;
    EXPECT_EQ(require_joined_unchanged(database.pool(), inst, "fpA", "tok", other, default_collaboration_config())
                  .error(),
              changed);
    EXPECT_EQ(require_joined_unchanged(database.pool(), inst, "fpA", "tok", mine, {"管理事项", "提交"}).error(), changed);
    // A missing row is reported as an account that has left, with its own sentence, not as a
    // changed configuration.
    EXPECT_EQ(require_joined_unchanged(database.pool(), inst, "fpB", "tok", mine, default_collaboration_config())
                  .error(),
              "此账号已退出这张飞书项目表。");
}

// Whether a Base can be loaded depends on its deletion journal as well as on its own row.
TEST_F(Repository, ABaseUnderDeletionIsNotLoaded) {
    const std::string link = "https://x.feishu.cn/base/tok";
    insert("tok", link, connection_text(link));
    // The entry belongs to the account fpOther while the test loads as fpA, so a deletion by one
    // account also blocks the others on this installation.
    const auto journal = [&](const std::string& op, const std::string& state, int cleanup) {
        db::testing::exec_unguarded(database, "",
            "INSERT INTO bankruptcy_base_deletions(installation_id,operation_id,account_fingerprint,base_token,"
            "owner_id,title,state,cleanup_pending,created_at,updated_at) VALUES ('" + inst + "','" + op +
            "','fpOther','tok','o','t','" + state + "'," + std::to_string(cleanup) + ",'x','x')");
    };
    // Neither a failed deletion nor a finished one with no cleanup left blocks loading.
    journal("op1", "failed", 0);
    journal("op2", "succeeded", 0);
    EXPECT_TRUE(load_joined(database.pool(), inst, "fpA", "tok"));
    // The deletion succeeded but cleanup is still pending, and that alone blocks the Base.
    journal("op3", "succeeded", 1);
    EXPECT_EQ(load_joined(database.pool(), inst, "fpA", "tok").error(), std::string(kDeletionPendingText));
    // An empty token passes the check, and so does the blocked token under another installation
    // id.
    EXPECT_TRUE(ensure_base_available(database.pool(), inst, "fpA", ""));
    EXPECT_TRUE(ensure_base_available(database.pool(), "another-installation", "fpA", "tok"));
}

}  // namespace
}  // namespace qm::bankruptcy
