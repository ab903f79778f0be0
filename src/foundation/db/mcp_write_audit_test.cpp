/*
 * Checks the audit insert and the active-case test against a real database shared between tests.
 * The fixture seeds two data spaces, with one open and one archived case in the first, and the
 * tests count audit rows through its helper. Fresh ids in each test keep the counts apart from
 * rows that other tests left behind.
 */
#include "foundation/db/mcp_write_audit.h"

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::db {
namespace {

class McpWriteAudit : public ::testing::Test {
protected:
    V5Database& database = testing::shared_business_database();
    const std::string space = core::new_uuid_v4(), other_space = core::new_uuid_v4();
    const std::string case_id = core::new_uuid_v4(), archived = core::new_uuid_v4();

    void SetUp() override {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        const std::string principal = core::new_uuid_v4();
        std::string sql;
        // `other_space` gets a row too, so the lookup through it fails for the case's owner and
        // not for want of the space.
        for (const auto& s : {space, other_space})
            sql += "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + s + "', 'personal', " + t + ");";
        sql += "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
               principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");";
        // `when` is pasted in without quotes: it is either the bare word NULL or `t`, which
        // already carries its own.
        for (const auto& [id, when] : {std::pair{case_id, std::string("NULL")}, std::pair{archived, t}})
            sql += "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                   "created_by_principal_id, archived_at, created_at, updated_at) VALUES ('" + id + "', '" + space +
                   "', '案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + when + ", " + t +
                   ", " + t + ");";
        testing::exec_on(database, sql);
    }
    int64_t rows(const std::string& where) {
        auto conn = database.acquire();
        auto stmt = conn.value()->prepare_uncached("SELECT count(*) FROM mcp_write_audit_events WHERE " + where);
        // A failed prepare or step is reported here as a test failure.
        EXPECT_TRUE(stmt && stmt->step().value_or(false));
        return stmt->column_int64(0);
    }
};

TEST_F(McpWriteAudit, OnlyAnUnarchivedCaseOfTheDataSpaceIsActive) {
    EXPECT_EQ(require_active_case(database, space, case_id), true);
    EXPECT_EQ(require_active_case(database, space, archived), false);
    EXPECT_EQ(require_active_case(database, other_space, case_id), false);
    EXPECT_EQ(require_active_case(database, space, "no-such-case"), false);
}

TEST_F(McpWriteAudit, WritesOneRowAndLogsARefusedOne) {
    McpWriteAuditRow row{space, case_id, "attach_case_file", "产出/报告.pdf", 12, std::string(64, 'a'), "succeeded", std::nullopt};
    record_mcp_write_audit(database, row);
    EXPECT_EQ(rows("case_file_id = '" + case_id + "' AND relative_path = '产出/报告.pdf' AND bytes = 12 AND "
                   "reason_code IS NULL AND outcome = 'succeeded'"),
              1);
    // The table takes only lower-case digests; the caller's answer is not affected.
    row.sha256 = std::string(64, 'A');
    record_mcp_write_audit(database, row);
    // Clearing the digest leaves the unknown case id as the one reason for the next insert to be
    // refused.
    row.sha256.reset();
    row.case_file_id = "no-such-case";
    record_mcp_write_audit(database, row);
    // All three calls used this data space, so a count of 1 shows that neither refused row was
    // stored.
    EXPECT_EQ(rows("data_space_id = '" + space + "'"), 1);
}

}  // namespace
}  // namespace qm::db
