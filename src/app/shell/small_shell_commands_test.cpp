#include "app/shell/small_shell_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/core/fs.h"
#include "foundation/db/db_test_support.h"

namespace qm::shell {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

namespace fs = std::filesystem;

// A database with just the tables the profile listing reads.
class LawyerProfiles : public ::testing::Test {
protected:
    LawyerProfiles() : table_(&queue()) {
        auto opened = db::testing::open_test_pool(dir_.path() / "q.db");
        EXPECT_TRUE(opened.has_value());
        database_ = std::make_shared<db::V5Database>(std::move(*opened));
        db::testing::exec_on(*database_, std::string(db::testing::kIdentityTablesSql) +
                                             ";CREATE TABLE lawyer_profiles (id TEXT PRIMARY KEY, data_space_id TEXT, "
                                             "name TEXT, bar_number TEXT, law_firm TEXT, id_number TEXT, phone TEXT, "
                                             "address TEXT, is_default INTEGER, created_at TEXT, updated_at TEXT)");
        state_.manage(database_);
        register_small_shell_commands(table_);
    }
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer list() {
        return call_command(table_, state_, CommandRequest{"list_lawyer_profiles", CommandPayload::json(Json::object()), {}});
    }

    qm::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> database_;
    CommandTable table_;
    ManagedState state_;
};

TEST_F(LawyerProfiles, DefaultFirstThenNewestWithNullsKept) {
    db::testing::exec_on(*database_, "INSERT INTO data_spaces VALUES ('ds1', 'personal', '2026-01-01')");
    const CommandAnswer empty = list();
    ASSERT_TRUE(empty.ok()) << empty.body();
    EXPECT_EQ(empty.body(), "[]");
    db::testing::exec_on(*database_,
                         "INSERT INTO lawyer_profiles VALUES ('a','ds1','甲',NULL,NULL,NULL,NULL,NULL,0,'2026-01-01','u');"
                         "INSERT INTO lawyer_profiles VALUES ('b','ds1','乙','123','所',NULL,NULL,NULL,0,'2026-03-01','u');"
                         "INSERT INTO lawyer_profiles VALUES ('c','ds1','丙',NULL,NULL,NULL,NULL,NULL,1,'2025-01-01','u');"
                         "INSERT INTO lawyer_profiles VALUES ('x','other','外',NULL,NULL,NULL,NULL,NULL,1,'2027-01-01','u')");
    const CommandAnswer a = list();
    ASSERT_TRUE(a.ok()) << a.body();
    ASSERT_EQ(a.json()->size(), 3u);
    EXPECT_EQ((*a.json())[0]["id"], "c");
    EXPECT_EQ((*a.json())[1]["id"], "b");
    EXPECT_EQ((*a.json())[2]["id"], "a");
    EXPECT_TRUE((*a.json())[2].contains("bar_number"));
    EXPECT_TRUE((*a.json())[2]["bar_number"].is_null());
    EXPECT_EQ((*a.json())[0]["is_default"], true);
    EXPECT_TRUE(a.body().starts_with(R"([{"id":"c","name":"丙","bar_number":null,"law_firm":null,)")) << a.body();
}

TEST_F(LawyerProfiles, TheDataSpaceMustBeTheOnlyOne) {
    EXPECT_EQ(list().error()->text(), "v5 data_space 尚未初始化");
    db::testing::exec_on(*database_, "INSERT INTO data_spaces VALUES ('ds1', 'personal', '1');"
                                     "INSERT INTO data_spaces VALUES ('ds2', 'personal', '2')");
    EXPECT_EQ(list().error()->text(), "v5 data_space 不唯一，拒绝写入能力激活状态");
}

}  // namespace
}  // namespace qm::shell
