/*
 * Checks the audit functions together with the table behind them: how a detail is stored, which
 * rows the table refuses and which principal is accepted or chosen. Rows are written through
 * record and read back with plain SQL by a subject id made for the test, so entries of other
 * subjects do not disturb the result.
 */
#include <gtest/gtest.h>

#include "foundation/core/time.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// `workspace` is a new id without a workspace row behind it; an audit entry is accepted all the
// same.
class WorkbenchAuditTest : public testing::WorkbenchFixture {
protected:
    // Writes one entry in a transaction of its own and commits only when the insert succeeded, so
    // a refused entry leaves nothing behind. The action is the same for every entry, which later
    // checks rely on.
    WorkbenchResult<void> record(const std::string& subject_kind, core::Json detail, const std::string& subject) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        WorkbenchAuditEvent e;
        e.data_space_id = space;
        e.workspace_id = workspace;
        e.subject_kind = subject_kind;
        e.subject_id = subject;
        e.action = "version_saved";
        e.detail = std::move(detail);
        e.principal_id = principal;
        auto r = record_workbench_audit_event(txn->conn(), e);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = core::new_uuid_v4();
    }
    std::string workspace;
};

TEST_F(WorkbenchAuditTest, StoresTheDetailCompactWithItsKeysInByteOrder) {
    const std::string empty = core::new_uuid_v4(), ordered = core::new_uuid_v4();
    ASSERT_TRUE(record("document", core::Json::object(), empty));
    // The keys go in as version, revision, document_kind, nested and must come out sorted, inside
    // the nested object as well: z before a becomes a before z. The Chinese character is stored as
    // itself, not as an escape.
    core::Json detail = core::Json::object();
    detail["version"] = 2;
    detail["revision"] = 3;
    detail["document_kind"] = "workbench_document";
    detail["nested"] = core::Json{{"z", 1}, {"a", "文"}};
    ASSERT_TRUE(record("document", detail, ordered));

    EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE subject_id = " + q(empty)), "{}");
    EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE subject_id = " + q(ordered)),
              "{\"document_kind\":\"workbench_document\",\"nested\":{\"a\":\"文\",\"z\":1},\"revision\":3,\"version\":2}");
    const std::string at = text("SELECT occurred_at FROM workbench_audit_events WHERE subject_id = " + q(ordered));
    // UTC is written as the offset "+00:00", not as "Z".
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_TRUE(core::parse_rfc3339(at)) << at;
    // Puts every remaining column into one condition, so a value stored in the wrong column makes
    // the count 0.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(ordered) +
                    " AND data_space_id = " + q(space) + " AND workspace_id = " + q(workspace) +
                    " AND subject_kind = 'document' AND action = 'version_saved' AND principal_id = " + q(principal)),
              1);
}

TEST_F(WorkbenchAuditTest, AKindOutsideTheFourFailsAtTheTableWithTheDatabaseText) {
    // "folder" passes through the function unchecked and only the table refuses it.
    auto r = record("folder", core::Json::object(), core::new_uuid_v4());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkbenchRepositoryError::Kind::Database);
    EXPECT_EQ(r.error().code(), "database");
    // The text is a fixed Chinese prefix followed by SQLite's own message, so the cause is not
    // lost.
    EXPECT_TRUE(r.error().text().starts_with("workbench 数据库操作失败:")) << r.error().text();
    EXPECT_NE(r.error().text().find("CHECK constraint failed"), std::string::npos) << r.error().text();
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_kind = 'folder'"), 0);
}

TEST_F(WorkbenchAuditTest, TheTrailCanBeNeitherChangedNorDeleted) {
    const std::string subject = core::new_uuid_v4();
    ASSERT_TRUE(record("workspace", core::Json::object(), subject));
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // Plain SQL on a connection of its own, which shows that the database itself refuses the
    // change, whatever code asks for it.
    auto updated = (*conn)->exec("UPDATE workbench_audit_events SET action = 'x' WHERE subject_id = " + q(subject));
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().text().find("workbench_audit_events is append-only"), std::string::npos);
    auto deleted = (*conn)->exec("DELETE FROM workbench_audit_events WHERE subject_id = " + q(subject));
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().text().find("workbench_audit_events is append-only outside governed purge"),
              std::string::npos);
    // One count covers both attempts: a delete would have removed the row, an update would have
    // changed its action.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(subject) +
                    " AND action = 'version_saved'"),
              1);
}

TEST_F(WorkbenchAuditTest, PrincipalChecks) {
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(verify_workbench_principal(**conn, space, principal));
    // Here the principal comes before the data space. Both are string views, so the compiler would
    // not notice a swap.
    EXPECT_TRUE(ensure_principal_in_data_space(**conn, other_principal, other_space));
    // This principal exists, but in the other data space, so the answer is the cross-space refusal
    // and not "missing".
    auto foreign = verify_workbench_principal(**conn, space, other_principal);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "拒绝跨 DataSpace 访问 workbench 对象");
    auto missing = verify_workbench_principal(**conn, space, core::new_uuid_v4());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, WorkbenchRepositoryError::Kind::InvalidInput);
    EXPECT_EQ(missing.error().text(), "workbench 非法输入:principal 不存在");
}

TEST_F(WorkbenchAuditTest, TheDataSpacesFirstPrincipalIsTheEarliestThenTheLowestId) {
    // Two later principals of one time: the lower id wins; the earliest of all wins over both.
    const std::string empty_space = core::new_uuid_v4();
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(empty_space) + ", 'personal', " + q(testing::kT) + ")");
    // The earliest principal has the highest id on purpose: sorting by id alone would choose the
    // wrong one.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
         "('ffffffff-0000-4000-8000-000000000000', " + q(other_space) + ", 'local_user', " + q(core::new_uuid_v4()) +
         ", '2025-01-01T00:00:00+00:00'), ('00000000-0000-4000-8000-000000000001', " + q(other_space) +
         ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(testing::kT) + ")");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto first = first_principal_of_data_space(**conn, other_space);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, "ffffffff-0000-4000-8000-000000000000");
    // Gives all principals of the space the same time, so that only the id decides and the one
    // starting with zeros wins.
    exec("UPDATE execution_principals SET created_at = " + q(testing::kT) + " WHERE data_space_id = " + q(other_space));
    // value_or turns a failed lookup into an empty string, which fails the comparison instead of
    // reading a missing value.
    EXPECT_EQ(first_principal_of_data_space(**conn, other_space).value_or(""), "00000000-0000-4000-8000-000000000001");

    // This space was created without a principal. The caller named none, so it counts as damaged
    // data and not as invalid input.
    auto none = first_principal_of_data_space(**conn, empty_space);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "workbench 数据损坏:DataSpace 缺少本地 principal");
}

}  // namespace
}  // namespace qm::workbench
