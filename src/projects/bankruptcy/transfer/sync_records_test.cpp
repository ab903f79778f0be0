/*
 * Runs the record lookups against a fake command-line tool that serves a Base described in JSON,
 * and against the shared test database. SetUp signs the fake in and gives it a projects table with
 * four records. A test that needs another Base edits the JSON and hands it to the fake again
 * before reading. Links and confirmed people are inserted with SQL under the test's own Base
 * token, which keeps them apart from other tests' rows.
 */
#include "projects/bankruptcy/transfer/sync_records.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;
using core::Json;

int next_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// A team Base whose projects table holds records with their 卷宗台 IDs.
struct SyncRecords : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Must be declared after fake: members are initialised in the order of declaration, and this
    // one asks fake for the tool's path.
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-sync";
    // The installation id is the same in all these tests, so the token has to differ: the process
    // id and a counter make it new for each fixture.
    const std::string token = "bSync" + std::to_string(::getpid()) + "x" + std::to_string(next_number());
    BaseTarget target;
    Json base;

    void SetUp() override {
        fake.sign_in();
        target.installation_id = inst;
        target.account_fingerprint = "acct";
        target.base_token = token;
        target.stage = "ready";
        // The records cover the outcomes of a search: lp1 is a plain string, lp2 is split into
        // text segments that must be joined, and lp3 stands in two records and so can't be
        // resolved.
        base = {{"tables", {{{"table_id", "tblP"}, {"name", "项目表"}}}},
                {"fields",
                 {{"tblP", Json::parse(R"([{"field_id":"fN","name":"项目名称","type":"text"},{"field_id":"fV","name":"卷宗台 ID","type":"text"}])")}}},
                {"records",
                 {{"tblP", Json::parse(R"([{"record_id":"rec1","项目名称":"甲","卷宗台 ID":"lp1"},
                                           {"record_id":"rec2","项目名称":"乙","卷宗台 ID":[{"text":"lp"},{"text":"2"}]},
                                           {"record_id":"rec3","项目名称":"丙","卷宗台 ID":"lp3"},
                                           {"record_id":"rec4","项目名称":"丙","卷宗台 ID":"lp3"}])")}}}};
        fake.base(token, base);
    }
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    std::map<std::string, FeishuWriteField> fields() {
        auto map = read_table_field_map(ctx, target, "tblP", fake.work());
        EXPECT_TRUE(map) << map.error();
        return map.value_or(std::map<std::string, FeishuWriteField>{});
    }
};

TEST_F(SyncRecords, AReadBackFindsTheOneRecordOfAnEntityOrProvesThereIsNone) {
    const auto map = fields();
    ASSERT_EQ(map.at("卷宗台 ID").id, "fV");
    struct Case {
        const char* board_id;
        std::optional<std::string> expected_record;
        std::optional<std::string> found;  // the record id; none: no record
        std::optional<std::string> refusal;
    };
    // lp9 succeeds with no record, which is different from the refusal of lp3. The last two cases
    // pass a receipt's record id: rec1 is read directly, while "rec 1" is refused for its space.
    const std::vector<Case> cases = {
        {"lp1", std::nullopt, "rec1", std::nullopt},
        {"lp2", std::nullopt, "rec2", std::nullopt},  // the cell in text segments
        {"lp9", std::nullopt, std::nullopt, std::nullopt},
        {"lp3", std::nullopt, std::nullopt, "同一卷宗台 ID 对应的记录数量异常，请到飞书核对。"},
        {"lp1", std::string("rec1"), "rec1", std::nullopt},
        {"lp1", std::string("rec 1"), std::nullopt, "团队表创建回执记录标识无效。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.board_id) + " " + c.expected_record.value_or("-"));
        auto found = read_back_by_board_id(ctx, target, "tblP", c.board_id, map, c.expected_record);
        if (c.refusal) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), *c.refusal);
        } else {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->has_value() ? std::optional<std::string>((**found)["record_id"]) : std::nullopt, c.found);
        }
    }
    // More pages to come: not a complete read-back.
    base["page_size"] = 0;
    fake.base(token, base);
    // The Base holds a single lp1, yet the answer is refused: an unread page could hold a second
    // one.
    auto partial = read_back_by_board_id(ctx, target, "tblP", "lp1", map, std::nullopt);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), "团队表回查范围不完整，已停止创建。");
    // A table without its 卷宗台 ID column cannot be read back at all.
    auto without = map;
    // The column is taken out of the caller's map while the Base still has it, so the refusal
    // comes from the map.
    without.erase("卷宗台 ID");
    auto none = read_back_by_board_id(ctx, target, "tblP", "lp1", without, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "团队表缺少卷宗台 ID 文本列。");
}

TEST_F(SyncRecords, ABaseOfAnEarlierVersionIsReadByItsOldIdColumn) {
    // Index 1 is the ID column in SetUp's field list. The records must be renamed along with it,
    // or their cells would no longer belong to a listed field.
    base["fields"]["tblP"][1]["name"] = "vu ID";
    for (Json& r : base["records"]["tblP"]) {
        r["vu ID"] = r["卷宗台 ID"];
        r.erase("卷宗台 ID");
    }
    fake.base(token, base);
    const auto map = fields();
    auto found = read_back_by_board_id(ctx, target, "tblP", "lp1", map, std::nullopt);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((**found)["record_id"], "rec1");
    auto twice = read_back_by_board_id(ctx, target, "tblP", "lp3", map, std::nullopt);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "同一卷宗台 ID 对应的记录数量异常，请到飞书核对。");
}

TEST_F(SyncRecords, FieldListsWithTwoFieldsOfOneNameAreRefused) {
    // The new field has its own id, fX, and shares just the name. A map keyed by name could keep
    // one of the two at most.
    base["fields"]["tblP"].push_back({{"field_id", "fX"}, {"name", "卷宗台 ID"}, {"type", "text"}});
    fake.base(token, base);
    auto map = read_table_field_map(ctx, target, "tblP", fake.work());
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), "团队表存在重名字段，请先在飞书核对。");
}

TEST_F(SyncRecords, AFieldIsNamedBeforeItsIdIsChecked) {
    // An empty object lacks name, id and type alike, so the message shows which check comes first.
    base["fields"]["tblP"].push_back(Json::object());
    fake.base(token, base);
    auto map = read_table_field_map(ctx, target, "tblP", fake.work());
    ASSERT_FALSE(map);
    EXPECT_EQ(map.error(), "团队表字段缺少名称。");
}

// Each refusal of a field list reaches the user in the team table's words.
TEST_F(SyncRecords, FieldListRefusalsInTheTeamTablesWords) {
    // Each field is wrong in one respect and is added to a list that is otherwise valid. The last
    // one has a new name but the id of 项目名称, and gets the same message as a repeated name.
    const struct {
        const char* what;
        Json field;
        std::string text;
    } cases[] = {
        {"no name", Json::object({{"field_id", "fA"}, {"type", "text"}}), "团队表字段缺少名称。"},
        {"empty name", Json::object({{"field_id", "fA"}, {"name", ""}, {"type", "text"}}), "团队表字段缺少名称。"},
        {"id with a space", Json::object({{"field_id", "f A"}, {"name", "备注"}, {"type", "text"}}), "团队表字段标识无效。"},
        {"no id", Json::object({{"name", "备注"}, {"type", "text"}}), "团队表字段标识无效。"},
        {"no type", Json::object({{"field_id", "fA"}, {"name", "备注"}}), "团队表字段类型无效。"},
        {"type not a string", Json::object({{"field_id", "fA"}, {"name", "备注"}, {"type", 1}}), "团队表字段类型无效。"},
        {"repeated id", Json::object({{"field_id", "fN"}, {"name", "备注"}, {"type", "text"}}),
         "团队表存在重名字段，请先在飞书核对。"},
    };
    // Restored before each case, so that the bad fields don't pile up.
    const Json kept = base;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base = kept;
        base["fields"]["tblP"].push_back(c.field);
        fake.base(token, base);
        auto map = read_table_field_map(ctx, target, "tblP", fake.work());
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), c.text);
    }
}

TEST_F(SyncRecords, LinksAreKeptPerBaseAndForProjectBasesPerAccount) {
    exec("INSERT INTO bankruptcy_sync_links(base_token,table_id,record_id,installation_id,entity,local_id,created_at,"
         "updated_at) VALUES ('" + token + "','tblP','rec1','" + inst + "','project','lp1','x','x')");
    exec("INSERT INTO bankruptcy_project_sync_links(installation_id,account_fingerprint,base_token,project_id,entity,"
         "local_id,table_id,record_id,created_at,updated_at) VALUES ('" + inst + "','acct','" + token +
         "','lp1','task','t1','tblT','recT','x','x')");
    EXPECT_EQ(read_sync_link(database.pool(), inst, target, "project", "lp1").value(), std::optional<std::string>("rec1"));
    BaseTarget project = target;
    // Setting the project id moves the lookup to the project link table, where the account counts
    // too. Under another account the same task has no link, and that is a success with an empty
    // value.
    project.project_id = "lp1";
    EXPECT_EQ(read_sync_link(database.pool(), inst, project, "task", "t1").value(), std::optional<std::string>("recT"));
    project.account_fingerprint = "other";
    EXPECT_EQ(read_sync_link(database.pool(), inst, project, "task", "t1").value(), std::optional<std::string>());
}

TEST_F(SyncRecords, AProjectsOwnerCellNeedsEveryOwnerConfirmed) {
    exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,owners_json,revision,created_at,updated_at) "
         "VALUES ('" + inst + R"(','lp1','甲','["张三","李四"]',2,'x','x'))");
    // Stores people for revision 2, the revision of both the project row and the pushed entity. A
    // later call replaces the people of the one before.
    const auto bind = [&](const std::string& refs) {
        exec("INSERT OR REPLACE INTO bankruptcy_record_people(installation_id,account_fingerprint,base_token,project_id,"
             "record_kind,record_id,record_revision,refs_json) VALUES ('" + inst + "','acct','" + token +
             "','lp1','project','lp1',2,'" + refs + "')");
    };
    const PushedEntity pushed{"project", "lp1", 2};
    const auto cell = [&] { return project_owner_binding(database.pool(), inst, target, pushed).value(); };
    bind(R"([{"openId":"ou_z","name":"张三"}])");
    EXPECT_EQ(cell(), std::optional<Json>());
    bind(R"([{"openId":"ou_z","name":"张三"},{"openId":"ou_l","name":"李四"}])");
    EXPECT_EQ(cell(), std::optional<Json>(Json::parse(R"([{"id":"ou_z"},{"id":"ou_l"}])")));
    // Both owners have a person here, but "u_l" lacks the ou_ prefix. The names match and the
    // finished cell is what fails, so the result is empty and a log line is written.
    bind(R"([{"openId":"ou_z","name":"张三"},{"openId":"u_l","name":"李四"}])");
    EXPECT_EQ(cell(), std::optional<Json>());
    // Before :: the compiler looks for namespaces and types and not for variables, so this is the
    // namespace base, although the fixture has a member of that name.
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
        return l.find("[bankruptcy] project_owner_binding_invalid") != std::string::npos;
    }));
    // Kinds other than project give nothing, before names or people are looked up.
    EXPECT_EQ(project_owner_binding(database.pool(), inst, target, {"task", "t1", 1}).value(), std::optional<Json>());

    // 51 distinct ids are one too many. Dropping the first leaves ou_1 to ou_50, which proves that
    // 50 itself is allowed.
    Json fifty_one = Json::array();
    for (int i = 0; i < 51; ++i) fifty_one.push_back({{"id", "ou_" + std::to_string(i)}});
    EXPECT_FALSE(is_valid_owner_cell(fifty_one));
    fifty_one.erase(fifty_one.begin());
    EXPECT_TRUE(is_valid_owner_cell(fifty_one));
    EXPECT_FALSE(is_valid_owner_cell(Json::parse(R"([{"id":"ou_a"},{"id":"ou_a"}])")));
}

}  // namespace
}  // namespace qm::bankruptcy
