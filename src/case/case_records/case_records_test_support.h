// A business database of its own for each test, with the one data space and
// local principal the host scope needs, cases added by the tests, and the
// to-do and work-log commands on a table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "case/case_records/commands.h"
#include "case/case_records/case_todos.h"
#include "test_scope.h"

namespace qm::case_records::testing {

using core::Json;

// Tests reach the commands through call(), which needs both the filled command table and the state
// holding the pool; SetUp prepares them, and the SQL helpers go round the commands to arrange or
// inspect rows directly.
class CaseRecordsFixture : public ::testing::Test {
protected:
    CaseRecordsFixture() : table_(&queue()) {}

    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        ASSERT_TRUE(opened) << opened.error().text();
        db_path_ = db::testing::fresh_layout(dir_).database_path;
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // The rows are added only if the copied database has none, because the ids are read back
        // below without a WHERE clause and so rely on a single row.
        if (count("SELECT count(*) FROM data_spaces") == 0) {
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                 "', 'personal', '2026-01-01T00:00:00+00:00')");
        }
        scope.data_space_id = text("SELECT id FROM data_spaces");
        if (count("SELECT count(*) FROM execution_principals") == 0) {
            exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + scope.data_space_id + "', 'local_user', '" + core::new_uuid_v4() +
                 "', '2026-01-01T00:00:00+00:00')");
        }
        scope.principal_id = text("SELECT id FROM execution_principals");
        // Registered once per test: reopen() replaces the pool and the state but keeps this table.
        register_case_records_commands(table_);
        state_->manage(db_);
    }

    // A new pool on the same file, as after a restart of the program.
    void reopen() {
        // The state was handed the old pool, so it is replaced before db_ is reset; a reference
        // kept there would otherwise hold the old pool open while the new one is created.
        state_ = std::make_unique<commands::ManagedState>();
        db_.reset();
        auto opened = db::testing::open_test_pool(db_path_);
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        state_->manage(db_);
    }

    // A function-local static, built on first use and shared by the tables of all tests in the
    // process.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }

    db::Pool& pool() { return db_->pool(); }

    // Goes through the domain function in its own transaction. The EXPECT checks record a failure
    // without stopping, so the id is returned even then.
    std::string add_case(const std::string& title) {
        const std::string id = "case-" + core::new_uuid_v4();
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), id, scope.data_space_id, scope.principal_id, title,
                                                     case_domain::CaseClassification::civil_commercial);
        EXPECT_TRUE(created) << created.error().text();
        EXPECT_TRUE(txn->commit());
        return id;
    }
    // Sets the column by plain SQL, without calling the domain code.
    void archive(const std::string& case_id) {
        exec("UPDATE case_files SET archived_at = '2026-03-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    }
    // The number a request must carry as expectedDomainRevision for its write to be accepted.
    int64_t revision(const std::string& case_id) {
        return count("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + case_id + "'");
    }

    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db_, sql); }
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(*db_, sql).value_or(""); }

    commands::CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(
            table_, *state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    // The answer of a call that must succeed.
    Json ok(std::string name, Json args = Json::object()) {
        const auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << a.body();
        // An answer without a JSON body becomes a default Json, so the caller can go on after a
        // recorded failure.
        return a.json() ? *a.json() : Json();
    }
    std::string refusal(std::string name, Json args = Json::object()) {
        const auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }

    // Members are destroyed in reverse order, so the state and the pool go before the directory
    // that holds the database file.
    qm::testing::TempDir dir_;
    std::filesystem::path db_path_;
    std::shared_ptr<db::V5Database> db_;
    CaseTodoScope scope;
    commands::CommandTable table_;
    std::unique_ptr<commands::ManagedState> state_ = std::make_unique<commands::ManagedState>();
};

}  // namespace qm::case_records::testing
