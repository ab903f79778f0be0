// A data space, its principal and a case of their own for each test, in the
// business database the tests of this module share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::case_domain::testing {

// Tests derive from this fixture and get fresh ids per test, which keeps their rows apart in the
// shared database. Queries in a test should filter by case_id or space, since rows of other tests
// may be present.
class CaseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        // The data space goes in before the principal, whose row refers to it, and both must exist
        // before the case is created in their name.
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space +
             "', 'personal', '2026-01-01T00:00:00+00:00');"
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() +
             "', '2026-01-01T00:00:00+00:00')");
        // create_case_file opens no transaction of its own, so its inserts are grouped here and
        // become lasting with the commit below.
        auto txn = begin();
        auto created = create_case_file(txn->conn(), case_id, space, principal, "测试案件",
                                        CaseClassification::civil_commercial);
        ASSERT_TRUE(created) << created.error().text();
        ASSERT_TRUE(txn->commit());
    }

    static db::V5Database& database() { return db::testing::shared_business_database(); }

    // Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function with
    // a result. A failure gives nullopt.
    std::optional<db::WriteTxn> begin() {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn) << txn.error().text();
        if (!txn) return std::nullopt;
        return std::move(*txn);
    }

    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // `read` applied to the first row of `sql`, which must have one.
    template <class Read>
    auto first_row(const std::string& sql, Read read) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(stmt) << stmt.error().text();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        // The value is read while the statement still stands on its row.
        return read(*stmt);
    }

    int64_t scalar(const std::string& sql) {
        return first_row(sql, [](auto& stmt) { return stmt.column_int64(0); });
    }

    std::string text(const std::string& sql) {
        return first_row(sql, [](auto& stmt) { return stmt.column_text(0); });
    }

    // Gives 1 right after SetUp and 2 after one successful advance_case_domain_revision.
    int64_t revision() {
        return scalar("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + case_id + "'");
    }

    std::string space, principal, case_id;
};

}  // namespace qm::case_domain::testing
