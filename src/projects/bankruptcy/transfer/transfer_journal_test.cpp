/*
 * Checks the digests on fixed JSON values and the journal against a real database shared between
 * tests. The digest tests compare results with SHA-256 of text written out by hand, so a change in
 * the stored form shows up. The database tests use a fixture whose installation id and base token
 * are unique, which keeps their rows apart from those of other tests. They walk an entry through
 * intent, forced status and read-back, then inspect the journal row and the sync link to see what
 * moved and what stayed.
 */
#include "projects/bankruptcy/transfer/transfer_journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <variant>

#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// Counts from 1 within the process and is shared by the fixture's suffix and the row ids, so no
// number is handed out twice in one run.
int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

TEST(TransferDigests, TheCanonicalTextIsCompactSortedAndUnescapedBeyondControls) {
    Json value = Json::object();
    value["b"] = 1;
    // The tab must come out as the escape \t, while the Chinese and accented letters stay as raw
    // UTF-8. Members go in as b, a, c to show that the digest does not depend on insertion order.
    value["a"] = "甲\té";
    value["c"] = Json{{"z", nullptr}, {"y", Json::array({2, "\x01"})}};
    // Sorting reaches the nested object, where y moves ahead of z, but the array keeps its order
    // of 2 and then the control character.
    EXPECT_EQ(json_value_digest(value), core::sha256_hex("{\"a\":\"甲\\té\",\"b\":1,\"c\":{\"y\":[2,\"\\u0001\"],\"z\":null}}"));
    EXPECT_EQ(remote_record_hash(value), json_value_digest(value));

    // The tokens stand as f3, none, f1, f3, so both the sort and its stability are visible: the
    // result is none, f1, the plain f3, then the f3 that carries n.
    const Json record = {{"record_id", "rec1"},
                         {"材料", Json::array({{{"file_token", "f3"}}, {{"name", "无令牌"}}, {{"file_token", "f1"}},
                                               {{"file_token", "f3"}, {"n", 2}}})},
                         {"文本", "x"}};
    EXPECT_EQ(record_without_field(record, "材料"), (Json{{"record_id", "rec1"}, {"文本", "x"}}));
    struct Case {
        const char* name;
        std::string field;
        std::optional<std::string> token;
        Json want;
    };
    const std::vector<Case> cases = {
        {"all, by token, equal ones in order", "材料", std::nullopt,
         Json::array({{{"name", "无令牌"}}, {{"file_token", "f1"}}, {{"file_token", "f3"}},
                      {{"file_token", "f3"}, {"n", 2}}})},
        {"one token left out", "材料", "f3", Json::array({{{"name", "无令牌"}}, {{"file_token", "f1"}}})},
        {"not an array", "文本", std::nullopt, Json::array()},
        {"missing", "无此列", std::nullopt, Json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(attachments_except_token(record, c.field, c.token), c.want);
    }
}

// The baseline of a row counts in the digest taken at every depth and, for
// rows pushed before it, in the old form with only top-level keys sorted.
TEST(TransferDigests, TheBaselineHoldsInEitherStoredForm) {
    // The attachment lists name before file_token, which is not sorted order. That nested pair is
    // what makes the two stored forms differ.
    const Json record = Json::parse(
        R"({"卷宗台 ID":"p1","record_id":"rec1","附件":[{"name":"清单.pdf","file_token":"boxA"}],"项目名称":"甲"})");
    // Only the top level is written in byte order here: record_id, then the keys starting at
    // U+5377, U+9644 and U+9879. Since Json keeps insertion order, the dump reproduces exactly
    // this text.
    const std::string top_sorted = core::sha256_hex(Json::parse(
        R"({"record_id":"rec1","卷宗台 ID":"p1","附件":[{"name":"清单.pdf","file_token":"boxA"}],"项目名称":"甲"})").dump());
    // The change sits inside an attachment, so the case shows that an edit below the top level
    // also voids the baseline.
    Json edited = record;
    edited["附件"][0]["name"] = "清单(2).pdf";
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"digest at every depth", *remote_record_hash(record), true},
        {"old top-level form", top_sorted, true},
        {"another record's digest", *remote_record_hash(edited), false},
        {"no baseline", std::nullopt, false},
        {"empty baseline", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transfer_baseline_holds(c.stored, record), c.holds);
    }
    // If both forms gave the same digest, the old-form case would already match on the first
    // comparison and never reach the fallback.
    EXPECT_NE(top_sorted, *remote_record_hash(record));
}

// Members initialise in the order they are declared, so suffix must stay above target, which is
// built from it. The values fp and lp1 are repeated as literals in the SQL of the tests and have
// to agree with it.
struct TransferJournal : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    BaseTarget target{"inst-" + suffix, "fp", "bJ" + suffix, "", "ready", std::string("lp1"), 1, {}};
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    // Returns empty text when the key has no row. Filtering on installation and item key is enough
    // because the installation id is unique to each fixture.
    std::string operation_id(const std::string& key) {
        auto conn = database.pool().acquire();
        auto q = conn->get().query(
            "SELECT operation_id FROM bankruptcy_transfer_operations WHERE installation_id=? AND item_key=?",
            target.installation_id, key);
        auto row = q->step();
        return *row ? q->column_text(0) : std::string();
    }
};

TEST_F(TransferJournal, OnlyASettledRowTakesANewIntent) {
    ASSERT_TRUE(record_transfer_intent(database.pool(), target, "task:t1", R"({"keys":[],"digest":"d1"})"));
    const std::string first = operation_id("task:t1");
    EXPECT_EQ(load_transfer_operation(database.pool(), target, "task:t1")->value().status, "pending");
    struct Case {
        const char* status;
        bool admits;
    };
    // Each round forces the status first, so the 'pending' left behind by an admitted intent does
    // not affect the next one.
    for (const Case& c : std::vector<Case>{{"pending", false}, {"unknown", false}, {"not_sent", true},
                                           {"success", true}}) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(set_transfer_operation_status(database.pool(), target, "task:t1", c.status));
        const std::string before = operation_id("task:t1");
        auto again = record_transfer_intent(database.pool(), target, "task:t1", R"({"keys":[],"digest":"d2"})");
        auto row = load_transfer_operation(database.pool(), target, "task:t1");
        ASSERT_TRUE(row && *row);
        // An admitted intent must replace the operation id and the expected content and reopen the
        // row. A refused one must leave the id and status as they were.
        if (c.admits) {
            ASSERT_TRUE(again) << again.error();
            EXPECT_NE(operation_id("task:t1"), before);
            EXPECT_EQ((*row)->status, "pending");
            EXPECT_EQ((*row)->expected["digest"], "d2");
        } else {
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), "上次发送结果待核对，本次未重复发送。");
            EXPECT_EQ(operation_id("task:t1"), before);
            EXPECT_EQ((*row)->status, c.status);
        }
    }
    EXPECT_NE(operation_id("task:t1"), first);
    // An unknown key is a successful load of nothing, not an error, hence the two separate checks.
    auto none = load_transfer_operation(database.pool(), target, "task:none");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A lone brace is not valid JSON, so the loader has to report a damaged entry.
    exec("UPDATE bankruptcy_transfer_operations SET expected_json='{' WHERE installation_id='" +
         target.installation_id + "'");
    EXPECT_EQ(load_transfer_operation(database.pool(), target, "task:t1").error(), "发布操作记录损坏。");
    // The intent is refused for its missing project before any row is written.
    BaseTarget unscoped = target;
    unscoped.project_id.reset();
    EXPECT_EQ(record_transfer_intent(database.pool(), unscoped, "task:t2", "{}").error(), "缺少项目范围。");
}

TEST_F(TransferJournal, TheBaselineMovesToTheRecordReadBack) {
    exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,entity,"
         "local_id,table_id,record_id,last_remote_hash,pushed_local_revision,created_at,updated_at) VALUES ('" +
         target.installation_id + "','fp','" + target.base_token + "','lp1','task','t1','tblT','rec1','old',1,'x','x')");
    const Json record = {{"record_id", "rec1"}, {"任务名称", "债权审查"}};
    // A record without record_id is rejected before the update, so the link still holds 'old' and
    // 1 when the valid call follows.
    EXPECT_EQ(record_transfer_baseline(database.pool(), target, "task", "t1", 4, Json{{"任务名称", "x"}}).error(),
              "飞书记录ID无效。");
    ASSERT_TRUE(record_transfer_baseline(database.pool(), target, "task", "t1", 4, record));
    auto conn = database.pool().acquire();
    auto q = conn->get().query(
        "SELECT last_remote_hash,pushed_local_revision FROM bankruptcy_project_sync_links WHERE installation_id=?",
        target.installation_id);
    ASSERT_TRUE(*q->step());
    // Both columns must move together, from 'old' and revision 1 to the record's digest and
    // revision 4.
    EXPECT_EQ(q->column_text(0), *remote_record_hash(record));
    EXPECT_EQ(q->column_int64(1), 4);
}

// What an update sent, journaled as its cells' digest, is recognised in the
// team record read back however Feishu lists a person cell; only then is the
// entry closed and the baseline moved.
TEST_F(TransferJournal, AnOpenUpdateIsClosedOnlyWhenTheRecordHoldsWhatWasSent) {
    const PushFieldMap columns = {{"任务名称", {"fld1", "任务名称", "text", std::nullopt, std::nullopt, {}}},
                                  {"经办人", {"fld2", "经办人", "user", std::nullopt, std::nullopt, {}}},
                                  {"任务要求", {"fld3", "任务要求", "text", std::nullopt, std::nullopt, {}}}};
    // The people are planned as ou_b, ou_a and one column is sent as null, to be matched against a
    // read-back that shows both differently.
    const Json planned = {{"任务名称", "债权审查"},
                          {"经办人", Json::parse(R"([{"id":"ou_b"},{"id":"ou_a"}])")},
                          {"任务要求", nullptr}};
    const std::vector<std::string> keys = {"任务名称", "任务要求", "经办人"};
    const std::string sent = *remote_keys_digest(keys, planned, columns);
    // Here the people come in the other order with names added, plus an entry without an id, and
    // 任务要求 is absent altogether. The person column still reduces to ou_a, ou_b and the absent
    // column to null, so the digest equals the planned one.
    const Json landed = {{"record_id", "rec1"},
                         {"经办人", Json::parse(R"([{"name":"甲","id":"ou_a"},{"id":"ou_b"},{"name":"无"}])")},
                         {"任务名称", "债权审查"}};
    const Json other = {{"record_id", "rec1"}, {"任务名称", "别人改过"}, {"经办人", Json::parse(R"([{"id":"ou_a"}])")}};
    const Json good = {{"keys", keys}, {"digest", sent}};
    struct Case {
        const char* name;
        std::optional<std::string> status;
        Json expected;
        Json before;
        // The bool is the expected answer, true while the row still waits; the text is the
        // expected error.
        std::variant<bool, std::string> want;
        std::string status_after;
        bool baseline_moved;
    };
    // The 'not_sent' case uses a matching record and the 'success' case a differing one, which
    // shows that a settled status decides before any content is compared. The three damaged or
    // outdated entries must fail without closing the row.
    const std::vector<Case> cases = {
        {"no entry", std::nullopt, good, landed, false, "", false},
        {"landed while pending", "pending", good, landed, false, "success", true},
        {"landed while unknown", "unknown", good, landed, false, "success", true},
        {"not landed", "pending", good, other, true, "pending", false},
        {"settled entries are left alone", "not_sent", good, landed, false, "not_sent", false},
        {"success stays", "success", good, other, false, "success", false},
        {"keys not a list", "unknown", Json{{"keys", "任务名称"}, {"digest", sent}}, landed,
         std::string("待核对字段列表损坏。"), "unknown", false},
        {"a key not text", "pending", Json{{"keys", Json::array({1})}, {"digest", sent}}, landed,
         std::string("待核对字段列表损坏。"), "pending", false},
        {"a column gone", "pending", Json{{"keys", Json::array({"已删除列"})}, {"digest", sent}}, landed,
         std::string("字段已变化。"), "pending", false},
    };
    // A fresh id per case gives each its own link and journal row, so no case sees the status left
    // by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "t" + std::to_string(next_number());
        exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,"
             "entity,local_id,table_id,record_id,last_remote_hash,pushed_local_revision,created_at,updated_at) "
             "VALUES ('" + target.installation_id + "','fp','" + target.base_token + "','lp1','task','" + id +
             "','tblT','rec" + id + "','old',1,'x','x')");
        Json before = c.before;
        // The baseline update also filters on record_id, so the record must carry the id of the
        // link just inserted. The id is not among the journaled keys and leaves their digest
        // alone.
        before["record_id"] = "rec" + id;
        if (c.status) {
            ASSERT_TRUE(record_transfer_intent(database.pool(), target, "task:" + id, c.expected.dump()));
            // The intent has to come first, because the status update changes an existing row and
            // creates none.
            ASSERT_TRUE(set_transfer_operation_status(database.pool(), target, "task:" + id, *c.status));
        }
        auto got = settle_open_update(database.pool(), target, "task", id, 5, before, columns);
        if (std::holds_alternative<std::string>(c.want)) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), std::get<std::string>(c.want));
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, std::get<bool>(c.want));
        }
        auto row = load_transfer_operation(database.pool(), target, "task:" + id);
        ASSERT_TRUE(row);
        EXPECT_EQ(*row ? (*row)->status : std::string(), c.status_after);
        // Hash and revision are read as one text, so a case that must not move the baseline has to
        // show exactly 'old 1', and a settled one the new digest followed by 5.
        EXPECT_EQ(db::testing::scalar_text_on(database,
                                              "SELECT last_remote_hash||' '||pushed_local_revision FROM "
                                              "bankruptcy_project_sync_links WHERE installation_id='" +
                                                  target.installation_id + "' AND local_id='" + id + "'"),
                  c.baseline_moved ? *remote_record_hash(before) + " 5" : std::string("old 1"));
    }
}

}  // namespace
}  // namespace qm::bankruptcy
