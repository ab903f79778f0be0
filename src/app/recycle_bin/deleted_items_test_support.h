// A business database of its own for each recycle-bin test, with the host
// data space and principal, the commands on a table, and short ways to seed
// cases, workspaces, documents, hearing sessions, contract review records
// and analysis jobs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "case/analysis_jobs/analysis_job.h"
#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_shutdown.h"
#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "app/recycle_bin/commands.h"
#include "test_scope.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::recycle_bin::testing {

using core::Json;

// Counts the wake-ups; lists and cancels nothing itself.
struct CountingShutdown final : analysis_jobs::AnalysisJobShutdownPort {
    // The empty list is a success, not an error, so code that asks for running jobs sees none and
    // has nothing from this list to cancel.
    std::expected<std::vector<analysis_jobs::RunningAnalysisJob>, std::string> list_running_analysis_jobs() override {
        return std::vector<analysis_jobs::RunningAnalysisJob>{};
    }
    // Success for whichever job is passed. The argument is not recorded, so a test cannot tell
    // from this object that a cancel was asked for.
    std::expected<void, std::string> request_analysis_job_cancel(const analysis_jobs::RunningAnalysisJob&) override {
        return {};
    }
    // A plain int without a lock: read it on the thread that makes the calls, or after they are
    // over.
    void wake_analysis_worker() override { ++wakes; }
    int wakes = 0;
};

// Each test gets a new fixture object and so its own folder, database, command table and managed
// state. SetUp must have run before a helper is used, since the helpers need db_ and most of them
// ds and principal. Seeding goes straight to the database, by domain functions or plain SQL, while
// call() and the helpers built on it go through the command table as a caller of the commands
// would.
class DeletedItemsFixture : public ::testing::Test {
protected:
    // The table gets the queue's address, which stays valid because the queue is a function static
    // and not a member.
    DeletedItemsFixture() : table_(&queue()) {}

    // The order matters: the database comes first, then the data space, then the principal whose
    // row refers to it, and the managed state last, once db_ is set.
    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir_));
        // ASSERT leaves SetUp at once, so the error is printed and the failed result is not
        // dereferenced below.
        ASSERT_TRUE(opened) << opened.error().text();
        db_ = std::make_shared<db::V5Database>(std::move(*opened));
        // Inserts only into an empty table, so a data space that came with the copied database is
        // kept and used. The id is read back afterwards, which serves both cases.
        if (count("SELECT count(*) FROM data_spaces") == 0) {
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + core::new_uuid_v4() +
                 "', 'personal', '2026-01-01T00:00:00+00:00')");
        }
        ds = text("SELECT id FROM data_spaces");
        if (count("SELECT count(*) FROM execution_principals") == 0) {
            exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + ds + "', 'local_user', '" + core::new_uuid_v4() +
                 "', '2026-01-01T00:00:00+00:00')");
        }
        principal = text("SELECT id FROM execution_principals");
        register_recycle_bin_commands(table_);
        state_->manage(db_);
        // Handed over as the port type, while shutdown_ keeps the concrete type so that a test can
        // still read wakes.
        state_->manage(std::shared_ptr<analysis_jobs::AnalysisJobShutdownPort>(shutdown_));
        state_->manage(projection_);
    }

    // One queue for the whole test process, built on first use and shared by the tests; nothing of
    // a single test should be kept in it.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    db::Pool& pool() { return db_->pool(); }

    // Adds the outer quotes only and does not double an inner one, so ids, titles and times passed
    // through it must hold no single quote.
    static std::string q(const std::string& v) { return "'" + v + "'"; }
    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    int64_t count(const std::string& sql) { return db::testing::scalar_int_on(*db_, sql); }
    // A missing value comes back as the four letters NULL, so a comparison with "NULL" cannot tell
    // it from that same stored text.
    std::string text(const std::string& sql) { return db::testing::scalar_text_on(*db_, sql).value_or("NULL"); }

    // Goes through the domain function inside its own write transaction, so the case gets whatever
    // rows that function writes. Do not call it while the test holds another write transaction on
    // this database: SQLite lets one writer in at a time.
    std::string add_case(const std::string& title) {
        const std::string id = "case-" + core::new_uuid_v4();
        auto txn = db::begin_immediate_transaction(*db_);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and would not compile
        // in a helper that returns one.
        EXPECT_TRUE(txn);
        auto created = case_domain::create_case_file(txn->conn(), id, ds, principal, title,
                                                     case_domain::CaseClassification::civil_commercial);
        EXPECT_TRUE(created) << created.error().text();
        EXPECT_TRUE(txn->commit());
        return id;
    }
    // A case of another kind: its row and its domain revision 1.
    std::string add_matter(const std::string& title, const std::string& kind) {
        const std::string id = "case-" + core::new_uuid_v4();
        // The text carries its own quotes because NULL must stay bare: through q() it would become
        // the string 'NULL'. Only "litigation" gets a classification.
        const std::string cls = kind == "litigation" ? "'civil_commercial'" : "NULL";
        // The kind fills both matter_kind and scenario.
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" + q(id) + ", " + q(ds) + ", " + q(title) +
             ", " + q(kind) + ", " + q(kind) + ", " + cls + ", " + q(principal) +
             ", '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
        // This path bypasses create_case_file, so the revision row is written by hand; revision()
        // reads it.
        exec("INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES (" +
             q(id) + ", " + q(ds) + ", 1, '2026-01-01T00:00:00+00:00')");
        return id;
    }
    // Sets archived_at alone. The domain revision and updated_at stay as they were, so an
    // add_matter case still answers 1 from revision() afterwards.
    void archive_row(const std::string& case_id, const std::string& at = "2026-03-01T00:00:00+00:00") {
        exec("UPDATE case_files SET archived_at = " + q(at) + " WHERE id = " + q(case_id));
    }
    int64_t revision(const std::string& case_id) {
        return count("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = " + q(case_id));
    }

    std::string add_workspace(const workbench::WorkspaceScope& scope, const std::string& title = "工作台") {
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), title, ds, principal, scope);
        EXPECT_TRUE(w) << w.error().text();
        EXPECT_TRUE(txn->commit());
        // An empty id after a failure, which has already been reported above; the caller runs on
        // with it.
        return w ? w->id : "";
    }
    std::string add_document(const std::string& workspace, const std::string& title = "文稿") {
        auto txn = db::begin_immediate_transaction(*db_);
        EXPECT_TRUE(txn);
        // The fields are given by position: data space, workspace, title, principal. Swapping two
        // texts here would still compile.
        auto d = workbench::create_workbench_document(txn->conn(), {ds, workspace, title, principal});
        EXPECT_TRUE(d) << d.error().text();
        EXPECT_TRUE(txn->commit());
        return d ? d->id : "";
    }
    // Unlike archive_row this also raises the row's revision: a row at 3 ends at 4, so a revision
    // read before the call is out of date. The table name goes into the SQL as it is.
    void archive_workbench(const std::string& table, const std::string& id, const std::string& at) {
        exec("UPDATE " + table + " SET archived_at = " + q(at) + ", revision = revision + 1 WHERE id = " + q(id));
    }
    std::string add_hearing(const std::string& case_id, const std::string& title = "第一次开庭") {
        const std::string id = core::new_uuid_v4();
        // The next number is the count of the case's rows plus one: 1 for the first hearing, 2 for
        // the second. This holds while no hearing row is removed; with 1, 2, 3 and the first one
        // deleted, it would give 3 again.
        const int64_t seq = count("SELECT count(*) + 1 FROM hearing_sessions WHERE case_id = " + q(case_id));
        exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, started_at, created_at, "
             "updated_at) VALUES (" + q(id) + ", " + q(ds) + ", " + q(case_id) + ", " + std::to_string(seq) + ", " +
             q(title) + ", 'plaintiff', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', "
             "'2026-01-02T00:00:00+00:00')");
        return id;
    }
    // The record hangs on the data space and no case. Its source path is only text: no file is
    // created for it.
    std::string add_contract_review(const std::string& name) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO contract_review_records (id, data_space_id, contract_name, stance, strictness, "
             "reviewer_name, source_path, result_json, created_at) VALUES (" + q(id) + ", " + q(ds) + ", " +
             q(name) + ", 'neutral', 'normal', '律师', '/tmp/合同.docx', '{}', '2026-01-02T00:00:00+00:00')");
        return id;
    }

    // A queued analysis job of the case, with its agent task and the case's
    // material root.
    std::string add_job(const std::string& case_id) {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        const std::string task = "task-" + core::new_uuid_v4();
        // A reference into the map, so the id made below is remembered and a second job of the
        // same case reuses the root instead of inserting another.
        std::string& root = roots_[case_id];
        if (root.empty()) {
            root = "root-" + core::new_uuid_v4();
            // The root's id is part of the canonical path and the file identity, so the roots of
            // two cases differ in both.
            exec("INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                 "file_identity, confirmed_at, updated_at) VALUES (" + q(root) + ", " + q(ds) + ", 'case', " +
                 q(case_id) + ", '/m', '/m/" + root + "', 'linux:1:" + root + "', " + t + ", " + t + ")");
        }
        const std::string cap = "cap-" + core::new_uuid_v4(), snap = "snap-" + core::new_uuid_v4();
        // Four statements in one text. The skill set snapshot goes in unsealed and gets its
        // sealed_at before the job refers to it.
        exec("INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES (" + q(task) +
             ", " + q(ds) + ", '案件分析', 'pending', " + t + ", " + t + ");" +
             "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES (" + q(cap) + ", " + q(ds) +
             ", 1, '{}', '{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
             "\"supports_images\":false,\"supports_tools\":true,\"supports_strict_schema\":false,"
             "\"context_window_tokens\":64000}', '" + std::string(64, 'c') + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES (" +
             q(snap) + ", " + q(ds) + ", 0, '" + std::string(64, 'd') + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = " + q(snap));
        analysis_jobs::NewAnalysisJob j;
        j.id = "job-" + core::new_uuid_v4();
        j.data_space_id = ds;
        j.agent_task_id = task;
        // The job names its owner kind "case_file", while the material root above uses 'case' for
        // the same id.
        j.owner_kind = "case_file";
        j.owner_id = case_id;
        j.material_root_id = root;
        j.goal = "initial_case_analysis";
        j.skill_set_snapshot_id = snap;
        j.scan_generation = 1;
        j.capability_snapshot_id = cap;
        // Provider, model, tool support and the window of 64000 repeat the capability snapshot's
        // JSON above; change both together.
        j.model.provider_id = "deepseek";
        j.model.model_id = "deepseek-chat";
        j.model.model_name = "DeepSeek Chat";
        j.model.model_api = "openai-completions";
        j.model.supports_tool_calls = true;
        j.model.context_window_tokens = 64000;
        j.model.max_tokens = 8192;
        j.model.catalog_revision = "catalog-r1";
        auto conn = db_->acquire();
        EXPECT_TRUE(conn);
        auto r = analysis_jobs::insert_analysis_job(conn->get(), j, clock_);
        EXPECT_TRUE(r) << r.error().text();
        return j.id;
    }
    commands::CommandAnswer call(std::string name, Json args = Json::object()) {
        return commands::call_command(
            table_, *state_, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    }
    Json ok(std::string name, Json args = Json::object()) {
        // A refused command fails the test here with its name and body, yet the helper still
        // returns, so later lines run.
        const auto a = call(name, std::move(args));
        EXPECT_TRUE(a.ok()) << name << ": " << a.body();
        return a.json() ? *a.json() : Json();
    }
    std::string refusal(std::string name, Json args = Json::object()) {
        const auto a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        // Empty when the command succeeded against expectation, so a comparison of the text fails
        // as well.
        return a.error() ? a.error()->text() : "";
    }
    Json restore(const std::string& type, const std::string& id, int64_t revision) {
        // The revision is the one the caller believes the item has; pass a stale one to
        // restore_refusal to look at the answer to it.
        return ok("restore_deleted_item_v5", Json{{"objectType", type}, {"itemId", id}, {"expectedRevision", revision}});
    }
    std::string restore_refusal(const std::string& type, const std::string& id, int64_t revision) {
        return refusal("restore_deleted_item_v5",
                       Json{{"objectType", type}, {"itemId", id}, {"expectedRevision", revision}});
    }
    // The list's entry of one item, null when it is not listed.
    Json listed(const std::string& id) {
        // Matches by id alone, whatever the item's type. The entry is returned as a copy, since
        // the list lives only as long as the loop.
        for (const auto& item : ok("list_deleted_items_v5")) {
            if (item["id"] == id) return item;
        }
        return Json();
    }

    core::ManualClock clock_;
    std::map<std::string, std::string> roots_;
    // Declared before db_ and state_, so it is destroyed after them and the folder outlasts the
    // fixture's hold on the database.
    qm::testing::TempDir dir_;
    std::shared_ptr<db::V5Database> db_;
    std::shared_ptr<CountingShutdown> shutdown_ = std::make_shared<CountingShutdown>();
    std::shared_ptr<workbench_events::WorkbenchLiveProjection> projection_ =
        std::make_shared<workbench_events::WorkbenchLiveProjection>();
    std::unique_ptr<commands::ManagedState> state_ = std::make_unique<commands::ManagedState>();
    commands::CommandTable table_;
    std::string ds, principal;
};

}  // namespace qm::recycle_bin::testing
