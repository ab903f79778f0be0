/*
 * Exercises both resolvers against a real database file that holds just the two identity tables.
 * Each test starts from empty tables, adds rows through the fixture helpers, and then checks the
 * returned value or error text. The refusal tests also search the recent log lines, because the
 * detail is reported there and not in the returned error.
 */
#include "foundation/db/host_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/db_test_support.h"

namespace qm::db {
namespace {

class HostScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = testing::open_test_pool(dir_ / "scope.db");
        ASSERT_TRUE(db) << db.error().text();
        db_.emplace(std::move(*db));
        exec(testing::kIdentityTablesSql);
    }
    // The fatal assertions inside exec_on end only that helper; a failed statement marks the test
    // as failed, but the test body carries on.
    void exec(const std::string& sql) { testing::exec_on(*db_, sql); }
    void add_space(const std::string& id, const std::string& at) {
        exec("INSERT INTO data_spaces VALUES ('" + id + "', 'personal', '" + at + "')");
    }
    // Principals all get the same created_at, so the query's order among them falls to the id.
    void add_principal(const std::string& id, const std::string& space) {
        exec("INSERT INTO execution_principals VALUES ('" + id + "', '" + space +
             "', 'local_user', 'i', '2026-01-01T00:00:00+00:00')");
    }
    // Matches the end of a line, so whatever the log puts in front of the message does not matter.
    static bool logged(const std::string& line) {
        const auto lines = base::recent_log_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); });
    }
    Pool& pool() { return db_->pool(); }

    // Members are destroyed in reverse order: db_ must stay declared after dir_ so that the
    // database closes before its folder goes away.
    testing::TempDir dir_;
    std::optional<V5Database> db_;
};

TEST_F(HostScopeTest, TheOneDataSpaceAndItsOnePrincipal) {
    add_space("space-b", "2026-01-02T00:00:00+00:00");
    add_principal("principal-b", "space-b");
    auto space = resolve_host_data_space(pool());
    ASSERT_TRUE(space) << space.error();
    EXPECT_EQ(*space, "space-b");
    auto principal = resolve_host_principal(pool(), *space);
    ASSERT_TRUE(principal) << principal.error();
    EXPECT_EQ(*principal, "principal-b");
}

// Starts with no rows, then jumps to two, covering both sides of the single accepted count.
TEST_F(HostScopeTest, DataSpaceRefusalsFailClosed) {
    auto none = resolve_host_data_space(pool());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "v5 data_space 尚未初始化");
    EXPECT_TRUE(logged("[host-scope] data_space 尚未初始化"));

    add_space("older", "2026-01-01T00:00:00+00:00");
    add_space("newer", "2026-01-02T00:00:00+00:00");
    auto two = resolve_host_data_space(pool());
    ASSERT_FALSE(two);  // not even the older one
    EXPECT_EQ(two.error(), "v5 data_space 不唯一,宿主命令 fail-closed");
    EXPECT_TRUE(logged("[host-scope] data_space 不唯一 count=2"));
}

TEST_F(HostScopeTest, PrincipalRefusalsCountOnlyTheGivenDataSpace) {
    add_space("space", "2026-01-01T00:00:00+00:00");
    // The identity tables declare no foreign key, so a principal may name a space that has no row.
    // If the query lost its filter, this row would be returned as the one principal and the first
    // check would fail.
    add_principal("elsewhere", "other-space");
    auto none = resolve_host_principal(pool(), "space");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "当前 DataSpace 缺少本地 principal");
    EXPECT_TRUE(logged("[host-scope] data_space 缺少 principal"));

    // Three principals now exist in total; the expected count of 2 shows that the one from the
    // other space is left out.
    add_principal("p1", "space");
    add_principal("p2", "space");
    auto two = resolve_host_principal(pool(), "space");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "当前 DataSpace principal 不唯一,宿主命令 fail-closed");
    EXPECT_TRUE(logged("[host-scope] principal 不唯一 count=2"));
}

TEST_F(HostScopeTest, UnreadableTablesKeepTheDetailInTheLog) {
    // With the tables gone the queries themselves fail, which must read differently from an empty
    // table: the caller sees a general failure text and the log keeps SQLite's message.
    exec("DROP TABLE data_spaces");
    exec("DROP TABLE execution_principals");
    auto space = resolve_host_data_space(pool());
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error(), "读取 v5 data_space 失败");
    EXPECT_TRUE(logged("[host-scope] 读取 v5 data_space 失败: error returned from database: (code: 1) no such table: "
                       "data_spaces"));
    auto principal = resolve_host_principal(pool(), "space");
    ASSERT_FALSE(principal);
    EXPECT_EQ(principal.error(), "读取 execution principal 失败");
    EXPECT_TRUE(logged("[host-scope] 读取 execution principal 失败 data_space=space error=error returned from "
                       "database: (code: 1) no such table: execution_principals"));
}

}  // namespace
}  // namespace qm::db
