// A business database of its own for the home board's tests, with one data
// space and one principal, and a way to seed rows that other subsystems write
// through their own guarded paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "case/case_domain/case_files.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "test_scope.h"

namespace qm::home_board::testing {

// Runs this test program again as `name` with `env` set, so that a static
// initialiser of the child does one write and dies by SIGKILL inside it;
// whether it died so.
inline ::testing::AssertionResult rerun_killed(const char* name,
                                               const std::vector<std::pair<const char*, std::string>>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only the child's environment changes. It has to be set before execl, which starts the
        // program afresh with it and so runs the static initialisers again. If they return,
        // --gtest_list_tests makes the child list its tests instead of running them.
        for (const auto& [key, value] : env) ::setenv(key, value.c_str(), 1);
        ::execl("/proc/self/exe", name, "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only when execl failed. _Exit skips the exit handlers and static destructors
        // inherited from the parent; the parent then sees an ordinary exit, on Linux reported
        // below as status 1536 (6 * 256), and fails the assertion.
        std::_Exit(6);
    }
    int status = 0;
    // Waits without a time limit, so a child that neither dies nor exits would hang the test.
    if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
    // WTERMSIG has a meaning only once WIFSIGNALED holds, hence the order. Death by another signal
    // counts as a failure.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << status;
}

// Rows other subsystems write through their own guarded paths: the
// statements run with the triggers of the tables they touch set aside.
inline void seed_past_guards(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    ASSERT_TRUE(conn);
    std::vector<std::pair<std::string, std::string>> triggers;
    // The CREATE text of the triggers is saved before anything is dropped, as it is what restores
    // them.
    auto t = conn->get().prepare_uncached("SELECT name, sql, tbl_name FROM sqlite_master WHERE type = 'trigger'");
    ASSERT_TRUE(t);
    // A trigger is picked when its table's name occurs anywhere in the statements, even inside a
    // value or a longer name. An extra match does no harm because it is re-created like the rest,
    // but a table the statements do not name keeps its triggers.
    while (*t->step())
        if (sql.find(t->column_text(2)) != std::string::npos) triggers.emplace_back(t->column_text(0), t->column_text(1));
    // Assigning an error destroys the statement held in `t`, so the read of sqlite_master is over
    // before its triggers are dropped on the same connection.
    t = std::unexpected(db::DbError::other("done"));
    ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON; BEGIN"));
    for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec("DROP TRIGGER " + tr.first));
    auto done = conn->get().exec(sql);
    for (const auto& tr : triggers) ASSERT_TRUE(conn->get().exec(tr.second));
    // SQLite's schema changes are transactional, so a rollback undoes the drops and re-creations
    // together with the rows.
    ASSERT_TRUE(conn->get().exec(done ? "COMMIT" : "ROLLBACK"));
    ASSERT_TRUE(conn->get().exec("PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(done) << done.error().text();
}

// A current report head with a trusted projection whose "case_timeline"
// rows are (logical key, payload) in ordinal order.
inline void add_trusted_timeline_rows(db::V5Database& database, const std::string& space, const std::string& case_id,
                                      const std::vector<std::pair<std::string, std::string>>& rows) {
    // Quotes without escaping, so ids, logical keys and payloads must not contain a single quote;
    // a payload with "it's" would end the literal early.
    const auto s = [](const std::string& v) { return "'" + v + "'"; };
    // The ids derive from the case id alone, such as head-c1 and proj-c1 for case c1, so a second
    // call for the same case would write the same ids again.
    const std::string ds = s(space), c = s(case_id), head = s("head-" + case_id), proj = s("proj-" + case_id),
                      rv = s("rv-" + case_id), doc = s("doc-" + case_id);
    // Head, projection and receipt repeat the same revision, report version, document, body hash,
    // payload hash and rule version. A value changed in one of them has to be changed in the
    // others to keep them in agreement.
    std::string sql =
        "INSERT INTO case_overview_report_heads (id, data_space_id, case_file_id, workspace_id, document_id, "
        "current_report_version, freshness_state, current_catalog_id, current_catalog_manifest_sha256, "
        "projection_state, revision, created_at, updated_at) VALUES (" + head + ", " + ds + ", " + c +
        ", 'ws', " + doc + ", 1, 'current', 'cat', 'sha', 'projected', 1, 'x', 'x');"
        "INSERT INTO case_overview_host_projections (id, data_space_id, case_file_id, report_head_id, "
        "head_revision, report_version_id, report_version, origin_kind, catalog_id, catalog_manifest_sha256, "
        "workbench_document_id, workbench_document_version, body_sha256, provenance_kind, rule_version, status, "
        "payload_json, payload_sha256, row_count, created_at, updated_at) VALUES (" + proj + ", " + ds + ", " + c +
        ", " + head + ", 1, " + rv + ", 1, 'report', 'cat', 'sha', " + doc + ", 1, 'body', 'agent', 'r1', "
        "'generated_unconfirmed', '{}', 'psha', " + std::to_string(rows.size()) + ", 'x', 'x');"
        "INSERT INTO case_overview_host_projection_receipts (receipt_id, data_space_id, case_file_id, "
        "projection_id, report_head_id, head_revision, report_version_id, report_version, workbench_document_id, "
        "workbench_document_version, body_sha256, projection_payload_sha256, provenance_kind, rule_version, "
        "created_at) VALUES (" + s("rc-" + case_id) + ", " + ds + ", " + c + ", " + proj + ", " + head +
        ", 1, " + rv + ", 1, " + doc + ", 1, 'body', 'psha', 'agent', 'r1', 'x');";
    // The position in `rows` becomes the ordinal and the end of the row id: the first row of case
    // c1 is row-c1-0 with ordinal 0. The projection's row_count above is the size of the same
    // vector.
    for (size_t i = 0; i < rows.size(); ++i)
        sql += "INSERT INTO case_overview_host_projection_rows (projection_id, data_space_id, row_id, table_name, "
               "logical_key, ordinal, payload_json, payload_sha256, status, created_at, updated_at) VALUES (" +
               proj + ", " + ds + ", " + s("row-" + case_id + "-" + std::to_string(i)) + ", 'case_timeline', " +
               s(rows[i].first) + ", " + std::to_string(i) + ", " + s(rows[i].second) + ", 'x', 'active', 'x', "
               "'x');";
    // Everything goes in one call and thus one transaction, so a failing row leaves no head or
    // projection behind.
    seed_past_guards(database, sql);
}

// Gives each test its own copy of the business database, plus helpers that fill it with cases,
// procedures, hearings, timelines and measures. SetUp leaves the space and principal ids in
// members that the helpers write into their rows, so a derived SetUp has to run this one before it
// calls them. Cases go through the domain function, while the other helpers insert rows directly
// with the guards set aside. A case should be added before the rows that refer to it, because
// foreign keys are off during seeding and would not reject a wrong id.
class HomeBoardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        paths_ = db::testing::fresh_layout(dir_);
        auto opened = db::testing::copy_business_database(paths_);
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // Inserted only when the copied database has no data space yet. The space has to be
        // settled before the principal, whose row carries its id.
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM data_spaces") == 0)
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                 "', 'personal', '2026-01-01T00:00:00+00:00')");
        space_ = db::testing::scalar_text_on(*db_, "SELECT id FROM data_spaces").value_or("");
        if (db::testing::scalar_int_on(*db_, "SELECT count(*) FROM execution_principals") == 0)
            exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + space_ + "', 'local_user', '" + core::new_uuid_v4() +
                 "', '2026-01-01T00:00:00+00:00')");
        principal_ = db::testing::scalar_text_on(*db_, "SELECT id FROM execution_principals").value_or("");
    }
    // Runs with triggers and constraints in force, unlike `seed`.
    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    // Rows other subsystems write through their own guarded paths.
    void seed(const std::string& sql) { seed_past_guards(*db_, sql); }

    std::string add_case(const std::string& id, const std::string& title,
                         case_domain::CaseClassification k = case_domain::CaseClassification::civil_commercial) {
        // The case is committed before `seed` runs, as that opens a transaction of its own and has
        // to find the row. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), id, space_, principal_, title, k);
        EXPECT_TRUE(created) << created.error().text();
        EXPECT_TRUE(txn->commit());
        // Replaces the creation-time stamps by fixed ones a day apart, so tests can compare
        // against known values.
        seed("UPDATE case_files SET created_at = '2025-01-02T03:04:05+00:00', "
             "updated_at = '2025-01-03T03:04:05+00:00' WHERE id = '" + id + "'");
        return id;
    }

    // Does not escape, so values with a single quote cannot be passed.
    std::string s(const std::string& v) { return "'" + v + "'"; }
    std::string db_path() const { return paths_.database_path.string(); }

    // A confirmed civil first instance the case is focused on.
    void add_procedure(const std::string& case_id, const std::string& procedure_id) {
        const std::string ds = s(space_);
        // OR IGNORE lets several procedures share the one type row, and keeps a row already there
        // with its own display name. The procedure, its focus event and its status event are
        // written together, the two events with the same revision 5.
        seed("INSERT OR IGNORE INTO procedure_type_registry (id, domain, display_name, created_at) VALUES "
             "('trial_first', 'civil', '一审', 'x');"
             "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
             "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
             "created_operation_id, created_at, updated_at) VALUES (" + s(procedure_id) + ", " + ds + ", " +
             s(case_id) + ", 'trial_first', 'civil', 1, 1, 'in_progress', 'firm_handled', 'confirmed', 'user', 0, "
             "'op', 'x', 'x');"
             "INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, operation_id, "
             "result_revision, created_at) VALUES (" + s(core::new_uuid_v4()) + ", " + ds + ", " + s(case_id) + ", " +
             s(procedure_id) + ", 'op', 5, 'x');"
             "INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, object_id, "
             "state, operation_id, result_revision, created_at) VALUES (" + s(core::new_uuid_v4()) + ", " + ds +
             ", " + s(case_id) + ", 'procedure', " + s(procedure_id) + ", 'active', 'op', 5, 'x');");
    }
    // Version `version` of a date-only hearing (the event row with version 1).
    void add_hearing_version(const std::string& case_id, const std::string& procedure_id, const std::string& event_id,
                             int version, const std::string& local_date, const std::string& status = "confirmed") {
        const std::string ds = s(space_);
        std::string sql;
        // Version 1 has to be added before later ones of the same event, since only it writes the
        // event row that they refer to.
        if (version == 1)
            sql = "INSERT INTO case_schedule_events (id, data_space_id, case_file_id, procedure_id, event_kind, "
                  "created_at) VALUES (" + s(event_id) + ", " + ds + ", " + s(case_id) + ", " + s(procedure_id) +
                  ", 'hearing', 'x');";
        // The version number also serves as source revision and sort value: version 2 gets
        // business_sort_millis 2 whatever its date, so an order by that column says nothing about
        // the dates. The row id is built the same way, for example h1-v2 for event h1.
        sql += "INSERT INTO case_schedule_event_versions (id, data_space_id, case_file_id, event_id, version, status, "
               "temporal_precision, starts_at_utc, local_date, timezone, title, original_time_text, "
               "source_fact_assertion_id, source_revision, operation_id, reviewed_by_principal_id, "
               "business_sort_millis, created_at) VALUES (" + s(event_id + "-v" + std::to_string(version)) + ", " +
               ds + ", " + s(case_id) + ", " + s(event_id) + ", " + std::to_string(version) + ", " + s(status) +
               ", 'date_only', NULL, " + s(local_date) + ", 'Asia/Shanghai', '一审开庭', " + s(local_date) +
               ", 'fa', " + std::to_string(version) + ", 'op', " + s(principal_) + ", " + std::to_string(version) +
               ", 'x');";
        seed(sql);
    }
    // A current report head with a trusted projection whose "case_timeline"
    // rows are (logical key, payload) in ordinal order.
    void add_trusted_timeline(const std::string& case_id,
                              const std::vector<std::pair<std::string, std::string>>& rows) {
        add_trusted_timeline_rows(*db_, space_, case_id, rows);
    }
    void add_measure(const std::string& case_id, const std::string& measure_id, const std::string& started_on,
                     const std::string& expires_on) {
        // The expiry is stored as passed and not computed from the start and the one-year
        // duration, so a test can also set dates that do not fit together. Each call writes
        // version 1, so a second measure needs its own id.
        seed("INSERT INTO case_preservation_measure_versions (id, data_space_id, case_file_id, measure_id, version, "
             "status, asset_kind, measure_kind, asset_label, started_on, duration_years, rule_version, expires_on, "
             "renewal_status, original_time_text, source_fact_assertion_id, source_revision, operation_id, "
             "reviewed_by_principal_id, created_at) VALUES (" + s(measure_id + "-v1") + ", " + s(space_) + ", " +
             s(case_id) + ", " + s(measure_id) + ", 1, 'confirmed', 'bank_account', 'freeze', '工商银行账户', " +
             s(started_on) + ", 1, 'prc_cpl_preservation_duration_v1', " + s(expires_on) + ", 'not_renewed', " +
             "'自起冻结', 'fa', 1, 'op', " + s(principal_) + ", 'x')");
    }

    // Members are destroyed in reverse order, so the fixture lets go of the database before the
    // directory that holds its files.
    qm::testing::TempDir dir_;
    base::V5Paths paths_;
    std::shared_ptr<db::V5Database> db_;
    std::string space_, principal_;
};

}  // namespace qm::home_board::testing
