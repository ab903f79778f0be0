#include "bankruptcy/transfer_journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "core/hash.h"
#include "db/business_db_test_support.h"
#include "db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

TEST(TransferDigests, TheCanonicalTextIsCompactSortedAndUnescapedBeyondControls) {
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = "甲\té";
    value["c"] = Json{{"z", nullptr}, {"y", Json::array({2, "\x01"})}};
    EXPECT_EQ(json_value_digest(value), core::sha256_hex("{\"a\":\"甲\\té\",\"b\":1,\"c\":{\"y\":[2,\"\\u0001\"],\"z\":null}}"));
    EXPECT_EQ(remote_record_hash(value), json_value_digest(value));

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

struct TransferJournal : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string suffix = std::to_string(::getpid()) + "x" + std::to_string(next_number());
    BaseTarget target{"inst-" + suffix, "fp", "bJ" + suffix, "", "ready", std::string("lp1"), 1, {}};
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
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
    for (const Case& c : std::vector<Case>{{"pending", false}, {"unknown", false}, {"not_sent", true},
                                           {"success", true}}) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(set_transfer_operation_status(database.pool(), target, "task:t1", c.status));
        const std::string before = operation_id("task:t1");
        auto again = record_transfer_intent(database.pool(), target, "task:t1", R"({"keys":[],"digest":"d2"})");
        auto row = load_transfer_operation(database.pool(), target, "task:t1");
        ASSERT_TRUE(row && *row);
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
    auto none = load_transfer_operation(database.pool(), target, "task:none");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    exec("UPDATE bankruptcy_transfer_operations SET expected_json='{' WHERE installation_id='" +
         target.installation_id + "'");
    EXPECT_EQ(load_transfer_operation(database.pool(), target, "task:t1").error(), "发布操作记录损坏。");
    BaseTarget unscoped = target;
    unscoped.project_id.reset();
    EXPECT_EQ(record_transfer_intent(database.pool(), unscoped, "task:t2", "{}").error(), "缺少项目范围。");
}

TEST_F(TransferJournal, TheBaselineMovesToTheRecordReadBack) {
    exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,entity,"
         "local_id,table_id,record_id,last_remote_hash,pushed_local_revision,created_at,updated_at) VALUES ('" +
         target.installation_id + "','fp','" + target.base_token + "','lp1','task','t1','tblT','rec1','old',1,'x','x')");
    const Json record = {{"record_id", "rec1"}, {"任务名称", "债权审查"}};
    EXPECT_EQ(record_transfer_baseline(database.pool(), target, "task", "t1", 4, Json{{"任务名称", "x"}}).error(),
              "飞书记录ID无效。");
    ASSERT_TRUE(record_transfer_baseline(database.pool(), target, "task", "t1", 4, record));
    auto conn = database.pool().acquire();
    auto q = conn->get().query(
        "SELECT last_remote_hash,pushed_local_revision FROM bankruptcy_project_sync_links WHERE installation_id=?",
        target.installation_id);
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->column_text(0), *remote_record_hash(record));
    EXPECT_EQ(q->column_int64(1), 4);
}

}  // namespace
}  // namespace qm::bankruptcy
