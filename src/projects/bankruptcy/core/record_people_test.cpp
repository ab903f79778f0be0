/*
 * Runs the record name lookup and the identity binding check against rows written straight into
 * the business database. The fixture supplies two projects and one task; each test then varies the
 * reference or the stored binding and compares the complete result, error sentence included.
 */
#include "projects/bankruptcy/core/record_people.h"

#include <gtest/gtest.h>

#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

// SQL is assembled by joining strings, so values handed to bind() must not contain a single quote.
struct RecordPeople : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-people";
    void exec(const std::string& sql) { db::testing::exec_unguarded(database, "", sql); }
    // The rows differ on purpose: p1 is at revision 3 with two owners, p2 has an owners text that
    // is not JSON, and t1 belongs to p1 at revision 2. The expected results below depend on these
    // numbers.
    void SetUp() override {
        exec("INSERT INTO bankruptcy_local_projects(installation_id,id,name,owners_json,revision,created_at,updated_at)"
             " VALUES ('" + inst + R"(','p1','甲','["张三","李四"]',3,'x','x'),(')" + inst +
             R"(','p2','乙','not json',1,'x','x'))");
        exec("INSERT INTO bankruptcy_local_tasks(installation_id,id,project_id,name,owners_json,revision,created_at,"
             "updated_at) VALUES ('" + inst + R"(','t1','p1','申报','["王五"]',2,'x','x'))");
    }
    // Replacing lets a test bind the same record repeatedly. The stored record_revision stays 1
    // although p1 is at 3, so a binding accepted below also shows that this column is not
    // compared.
    void bind(const std::string& kind, const std::string& id, const std::string& refs) {
        exec("INSERT OR REPLACE INTO bankruptcy_record_people(installation_id,account_fingerprint,base_token,project_id,"
             "record_kind,record_id,record_revision,refs_json) VALUES ('" + inst + "','acct','bTeam','p1','" + kind +
             "','" + id + "',1,'" + refs + "')");
    }
};

TEST_F(RecordPeople, NamesComeFromTheRecordAtItsRevision) {
    struct Case {
        RecordRef record;
        std::expected<std::vector<std::string>, std::string> names;
    };
    // Each refused case breaks one condition: an old revision, a project reference whose two ids
    // differ, a task looked up under the wrong project, owners that cannot be decoded, and an
    // unknown kind. The last fails before any table is read.
    const std::vector<Case> cases = {
        {{"p1", "project", "p1", 3}, std::vector<std::string>{"张三", "李四"}},
        {{"p1", "project", "p1", 2}, std::unexpected(std::string("本机记录已变化，请刷新后重新选择人员。"))},
        {{"p1", "project", "p2", 1}, std::unexpected(std::string("本机记录已变化，请刷新后重新选择人员。"))},
        {{"p1", "task", "t1", 2}, std::vector<std::string>{"王五"}},
        {{"p2", "task", "t1", 2}, std::unexpected(std::string("本机记录已变化，请刷新后重新选择人员。"))},
        {{"p2", "project", "p2", 1}, std::unexpected(std::string("本机人员记录无法识别。"))},
        {{"p1", "case", "p1", 3}, std::unexpected(std::string("人员所属记录类型无效。"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.kind + "/" + c.record.record_id + "@" + std::to_string(c.record.revision));
        // Comparing the expected objects covers both outcomes: two values must be equal, or two
        // errors must carry the same sentence.
        EXPECT_EQ(record_names(database.pool(), inst, c.record), c.names);
    }
}

TEST_F(RecordPeople, ABindingCountsOnlyWhileAllItsNamesStand) {
    const RecordRef project{"p1", "project", "p1", 3};
    const std::vector<std::string> names = {"张三", "李四"};
    // The reference and the names stay fixed, so a change in the result between calls comes from
    // the binding alone.
    const auto people = [&] {
        return valid_record_people(database.pool(), inst, "acct", "bTeam", project, names);
    };
    EXPECT_EQ(people(), std::vector<PersonRef>{});  // no binding yet
    bind("project", "p1", R"([{"openId":"ou_z","name":"张三"},{"openId":"ou_l","name":"李四"}])");
    EXPECT_EQ(people(), (std::vector<PersonRef>{{"ou_z", "张三"}, {"ou_l", "李四"}}));
    // 王五 is not among the names, so 张三 is dropped with him although his own entry still matches.
    bind("project", "p1", R"([{"openId":"ou_z","name":"张三"},{"openId":"ou_w","name":"王五"}])");
    EXPECT_EQ(people(), std::vector<PersonRef>{});
    // The extra dept key makes decoding fail. That is reported as an error, unlike an outdated
    // binding, which gives an empty list.
    bind("project", "p1", R"([{"openId":"ou_z","name":"张三","dept":"x"}])");
    auto broken = people();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "人员身份绑定无法识别。");
    // Another account's or Base's binding is not this one.
    EXPECT_EQ(valid_record_people(database.pool(), inst, "other", "bTeam", project, names), std::vector<PersonRef>{});
}

}  // namespace
}  // namespace qm::bankruptcy
