/*
 * Exercises how the team Base's record is loaded, saved and guarded against double creation, on a
 * shared business database. The fixture plants a row through raw SQL, so malformed values can be
 * stored too, and then calls the functions with a target whose account and token match that row. A
 * hand-driven clock steps through the five-minute wait without sleeping. The last test repeats the
 * reservation for a single project's Base, whose row lives in another table.
 */
#include "projects/bankruptcy/core/team_target.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

struct TeamTarget : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-team";
    // Moves only when a test advances it. reserve() passes it on, so ages of intents are exact to
    // the second.
    core::ManualClock clock;
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::optional<std::string> text(const std::string& sql) { return db::testing::scalar_text_on(database, sql); }
    // Deletes earlier rows first, so the queries below can read the record without a WHERE clause.
    // The arguments are pasted into the SQL unescaped and must hold no single quote.
    void row(const std::string& version = "1", const std::string& map = "{}", const std::string& pending = "{}") {
        exec("DELETE FROM bankruptcy_sync_targets");
        exec("INSERT INTO bankruptcy_sync_targets(installation_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,table_ids_json,pending_creates_json,created_at,updated_at) VALUES ('" + inst +
             "','acct','bTeam','https://acme.feishu.cn/base/bTeam','" + version + "','creating','" + map + "','" +
             pending + "','x','x')");
    }
    // Account, token and stage repeat what row() stores; a test changes one of them to make the
    // target miss the row.
    BaseTarget target() const {
        BaseTarget t;
        t.installation_id = inst;
        t.account_fingerprint = "acct";
        t.base_token = "bTeam";
        t.stage = "creating";
        return t;
    }
    // Kind, name and hash are fixed, so repeated calls compete for the same intent.
    std::expected<void, std::string> reserve(bool resend) {
        return reserve_create(database.pool(), inst, target(), "task", "t1", "h1", resend, clock);
    }
};

TEST_F(TeamTarget, TheStoredRecordLoadsOnlyInItsOwnForm) {
    struct Case {
        const char* what;
        std::string version, map;
        std::optional<std::string> refusal;
    };
    // A sign is accepted and a leading blank is not. A value of the wrong JSON type is reported as
    // a damaged record, while a well-formed map with an unknown key or an overlong id counts as
    // incompatible.
    const std::vector<Case> cases = {
        {"plus one", "+1", R"({"projects":"tblP"})", std::nullopt},
        {"a space", " 1", "{}", "团队飞书表模板版本无效。"},
        {"version two", "2", "{}", "团队飞书表生成记录不兼容，请先核对。"},
        {"a key outside the template", "1", R"({"creditors":"tblC"})", "团队飞书表生成记录不兼容，请先核对。"},
        {"an id of 257 bytes", "1", R"({"projects":")" + std::string(257, 'a') + R"("})",
         "团队飞书表生成记录不兼容，请先核对。"},
        {"a number", "1", R"({"projects":1})", "团队飞书表生成记录损坏，请先核对。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        row(c.version, c.map);
        auto loaded = load_target(database.pool(), inst);
        if (c.refusal) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *c.refusal);
        } else {
            ASSERT_TRUE(loaded) << loaded.error();
            // The outer result tells of a failed read, the inner optional of a missing row; both
            // must hold a value.
            ASSERT_TRUE(*loaded);
            EXPECT_EQ((*loaded)->table_ids.at("projects"), "tblP");
            EXPECT_FALSE((*loaded)->project_id);
        }
    }
}

TEST_F(TeamTarget, AVersionThatIsNoIntegerIsLoggedWithTheParsersOwnWords) {
    struct Case {
        std::string version;
        const char* detail;
    } cases[] = {
        {"", "cannot parse integer from empty string"},
        {"-", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},
        {"99999999999999999999", "number too large to fit in target type"},
        {"-99999999999999999999", "number too small to fit in target type"},
    };
    // The caller's sentence is the same in each case, so only the log detail tells them apart.
    // Twenty nines exceed even an unsigned 64-bit integer, hence "too large", or "too small" with
    // the minus sign.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        row(c.version);
        base::testing::LogMark mark;
        auto loaded = load_target(database.pool(), inst);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "团队飞书表模板版本无效。");
        const auto lines = mark.lines_with("[bankruptcy] operation_failed op=standard_base.load_target error_class=format");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(std::string("detail=") + c.detail)) << lines[0];
    }
}

TEST_F(TeamTarget, AReservedCreateBlocksASecondSendForFiveMinutes) {
    row();
    ASSERT_TRUE(reserve(true));
    const std::string path = create_intent_path("task", "t1");
    EXPECT_EQ(text("SELECT json_extract(pending_creates_json,'" + path + ".hash') FROM bankruptcy_sync_targets"), "h1");
    // At 299 s a resend is refused although it is allowed by the caller. The refusal does not
    // restart the wait, since one more second is enough below.
    clock.advance(std::chrono::seconds(299));
    auto young = reserve(true);
    ASSERT_FALSE(young);
    EXPECT_EQ(young.error(), std::string(kCreatePendingText));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(reserve(false));  // never without a read-back that allows it
    EXPECT_TRUE(reserve(true));    // exactly 300 s
    // The accepted resend has just started a new wait; clearing removes the intent, so the next
    // reservation passes at once and without the resend permission.
    ASSERT_TRUE(clear_create(database.pool(), inst, target(), "task", "t1"));
    EXPECT_TRUE(reserve(false));

    // The older form, the hash alone, counts from now.
    row("1", "{}", R"({")" + path.substr(2) + R"(":"h0"})");
    EXPECT_FALSE(reserve(true));
    // The planted value was a bare string under the path's key, yet ".hash" now finds it: the
    // refused call rewrote it as an object and kept the old hash.
    EXPECT_EQ(text("SELECT json_extract(pending_creates_json,'" + path + ".hash') FROM bankruptcy_sync_targets"), "h0");

    // Another account's reservation does not match the row.
    BaseTarget other = target();
    // "t2" has no earlier intent, so the refusal comes from the account alone.
    other.account_fingerprint = "other";
    EXPECT_EQ(reserve_create(database.pool(), inst, other, "task", "t2", "h", true, clock).error(),
              std::string(kCreatePendingText));
}

TEST_F(TeamTarget, SavingAndClearingMatchTheRowOrSayItChanged) {
    row("1", "{}", R"({"_base_create":{"started_at":1}})");
    BaseTarget t = target();
    t.table_ids = {{"projects", "tblP"}};
    ASSERT_TRUE(save_target(database.pool(), t));
    // Saving stores the table ids and also drops the "_base_create" intent, leaving an empty
    // object.
    EXPECT_EQ(text("SELECT table_ids_json||pending_creates_json FROM bankruptcy_sync_targets"), R"({"projects":"tblP"}{})");
    t.account_fingerprint = "other";
    EXPECT_EQ(save_target(database.pool(), t).error(), "团队飞书表配置已变化，未保存进度。");
    // Clearing what is not there succeeds and still touches the row.
    exec("UPDATE bankruptcy_sync_targets SET updated_at='x'");
    ASSERT_TRUE(clear_create(database.pool(), inst, target(), "task", "none"));
    EXPECT_NE(text("SELECT updated_at FROM bankruptcy_sync_targets"), "x");
    EXPECT_EQ(create_intent_path("_template", "a"), create_intent_path("_template", "b"));
    EXPECT_EQ(create_intent_path("_template", "a"), "$._template_marker");
}

TEST_F(TeamTarget, AProjectsRowIsAddressedByItsIdInHexadecimal) {
    BaseTarget t = target();
    t.project_id = "p1";
    // "p1" is the bytes 70 and 31. The added condition brings no placeholder, so the installation
    // id stays the first bound value.
    EXPECT_EQ(scope_statement(t, "UPDATE bankruptcy_sync_targets SET x=1 WHERE installation_id=?"),
              "UPDATE bankruptcy_project_bases SET x=1 WHERE hex(project_id)='7031' AND installation_id=?");
    exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,created_at,updated_at) VALUES ('" + inst +
         "','p1','甲','x','x')");
    exec("INSERT INTO bankruptcy_project_bases(installation_id,project_id,account_fingerprint,base_token,base_url,stage,"
         "created_at,updated_at) VALUES ('" + inst + "','p1','acct','bTeam','','creating','x','x')");
    ASSERT_TRUE(reserve_create(database.pool(), inst, t, "_template", "marker", "v1", true, clock));
    EXPECT_EQ(text("SELECT json_extract(pending_creates_json,'$._template_marker.hash') FROM bankruptcy_project_bases"),
              "v1");
}

}  // namespace
}  // namespace qm::bankruptcy
