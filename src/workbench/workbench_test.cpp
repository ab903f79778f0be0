/*
 * Checks workspace creation, its refusals and the error texts. The fixture works on a database
 * shared between tests and keeps them apart by giving each one fresh ids. Creation runs inside an
 * explicit transaction, and the rows are counted only after that transaction has been dropped or
 * committed.
 */
#include <gtest/gtest.h>

#include "core/ids.h"
#include "db/business_db_test_support.h"
#include "workbench/workbench.h"

namespace qm::workbench {
namespace {

class WorkbenchWorkspaceTest : public ::testing::Test {
protected:
    // The principal belongs to `space` only; `other_space` exists but has none, which is what the
    // cross-space refusal needs.
    void SetUp() override {
        space = core::new_uuid_v4();
        other_space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        // The SQL quotes are part of the string, so it can be joined into statements as it stands.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + "), ('" +
             other_space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    // Acquires its own connection, apart from the transaction under test. A failed step counts as
    // false through value_or, so the expectation then prints the SQL.
    int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }
    std::string space, other_space, principal;
};

TEST_F(WorkbenchWorkspaceTest, CreatingACaseWorkspaceRecordsItsCreatedEventInTheSameTransaction) {
    const std::string case_id = core::new_uuid_v4();
    // Declared outside the block so that the id survives the transaction and can be looked up
    // after the rollback.
    std::string id;
    {
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto w = create_workbench_workspace(txn->conn(), " 张三案 ", space, principal, WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(w) << w.error().text();
        EXPECT_EQ(w->revision, 1);
        EXPECT_EQ(w->title, " 张三案 ");
        EXPECT_EQ(w->created_at, w->updated_at);
        id = w->id;
        EXPECT_TRUE(core::is_uuid_v4(id));
        // Dropped: neither the workspace nor its event remains.
    }
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = '" + id + "'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE workspace_id = '" + id + "'"), 0);

    // The second round differs in being committed, so the zero counts above come from the rollback
    // and not from a query that matches nothing.
    auto txn = db::begin_immediate_transaction(database());
    auto w = create_workbench_workspace(txn->conn(), "张三案", space, principal, WorkspaceScope::for_case(case_id));
    ASSERT_TRUE(w);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = '" + w->id + "' AND scope_kind = 'case' AND "
                    "case_id = '" + case_id + "' AND case_series_id IS NULL AND archived_at IS NULL AND revision = 1"),
              1);
    // detail_json is compared as exact text, so a change in how the JSON is dumped, even in its
    // spacing, fails here.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE workspace_id = '" + w->id +
                    "' AND subject_kind = 'workspace' AND subject_id = '" + w->id + "' AND action = 'created' AND "
                    "detail_json = '{\"scope_kind\":\"case\"}' AND principal_id = '" + principal + "'"),
              1);
}

// Each refusal comes before the insert, so one transaction serves all three calls, and it is never
// committed.
TEST_F(WorkbenchWorkspaceTest, RefusesABlankTitleAndAPrincipalOfAnotherOrNoDataSpace) {
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    auto blank = create_workbench_workspace(txn->conn(), " \u3000 ", space, principal, WorkspaceScope{});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "workbench 非法输入:workspace 标题不能为空");
    // The principal exists, but in `space`; asking for `other_space` gives the cross-space error.
    // The random id below has no row at all and so gives the invalid-input text.
    auto foreign = create_workbench_workspace(txn->conn(), "标题", other_space, principal, WorkspaceScope{});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "拒绝跨 DataSpace 访问 workbench 对象");
    auto unknown = create_workbench_workspace(txn->conn(), "标题", space, core::new_uuid_v4(), WorkspaceScope{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "workbench 非法输入:principal 不存在");
}

TEST(WorkbenchRepositoryError, TextsOfEachCase) {
    using K = WorkbenchRepositoryError::Kind;
    EXPECT_EQ(WorkbenchRepositoryError::of(K::not_found).text(), "workbench 对象不存在");
    EXPECT_EQ(WorkbenchRepositoryError::of(K::archived).text(), "workbench 对象已归档,拒绝写入");
    // The braces fill kind, detail, expected and current in that order, so 3 is the revision the
    // caller expected and 4 the one found.
    EXPECT_EQ((WorkbenchRepositoryError{K::revision_conflict, {}, 3, 4}.text()), "乐观并发冲突:expected_revision=3,当前 revision=4");
    EXPECT_EQ(WorkbenchRepositoryError::corrupt("x").text(), "workbench 数据损坏:x");
}

}  // namespace
}  // namespace qm::workbench
