// A case with its material folder, recognised materials, a workbench and
// recorded procedures, in the business database the tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/workspaces.h"

namespace qm::pleadings_fill::testing {

// Adds a temporary case folder and short builders for rows to the base fixture, whose data space,
// case, principal and timestamp the builders use. Each builder returns the id of what it made,
// ready for the next call.
class CaseFixture : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        SourceViewFixture::SetUp();
        // The canonical form resolves links in the temporary path, so paths derived from it have
        // one spelling.
        files = std::filesystem::canonical(dir.path());
        // The recognised texts live under the same temporary root as the case files.
        paths.source_views_dir = files / "source-views";
        std::filesystem::create_directories(paths.source_views_dir);
    }

    // Quotes a string for SQL without escaping, so test values must not contain an apostrophe.
    static std::string q(const std::string& s) { return "'" + s + "'"; }
    void unguarded(const std::string& table, const std::string& sql) {
        db::testing::exec_unguarded(database(), table, sql);
    }
    // A recognised material at `relative_path` of the case folder; its
    // document link id.
    std::string material(const std::string& relative_path, const std::string& text = "识别稿正文") {
        return add_readable_view(paths.source_views_dir, files, relative_path, text);
    }
    // Creates the workbench through the production function and commits it, so that other
    // connections can see it. The checks are EXPECT because gtest's ASSERT macros need a void
    // function; if creation fails the id is empty.
    std::string workspace() {
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "工作台", space, principal,
                                                       workbench::WorkspaceScope::for_case(case_id));
        EXPECT_TRUE(w) << w.error().text();
        EXPECT_TRUE(txn->commit());
        return w ? w->id : std::string();
    }
    // Inserts a live document directly. Its version is 1 and its revision 3, so a test notices if
    // the two are mixed up. `kind` is not given and takes the column's default.
    std::string document(const std::string& workspace_id, const std::string& title, const std::string& body) {
        const std::string id = core::new_uuid_v4();
        unguarded("workbench_documents",
                  "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_version, "
                  "current_body, revision, archived_at, created_at, updated_at) VALUES (" +
                      q(id) + ", " + q(space) + ", " + q(workspace_id) + ", " + q(title) + ", 1, " + q(body) +
                      ", 3, NULL, " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // Inserts a first-instance civil procedure in progress for the fixture's case. It writes only
    // the procedure row: parties and status events are left to the test.
    std::string procedure() {
        const std::string id = core::new_uuid_v4();
        unguarded("procedures",
                  "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, sequence, "
                  "case_number_raw, legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, "
                  "user_locked, created_operation_id, created_at, updated_at) VALUES (" +
                      q(id) + ", " + q(space) + ", " + q(case_id) + ", 'trial_first', 'civil', 1, NULL, 1, "
                      "'in_progress', 'firm_handled', 'confirmed', 'user', 0, 'op-1', " + q(kT) + ", " + q(kT) + ")");
        return id;
    }

    // Keeps the folder alive as long as the fixture; `files` and `paths` point into it.
    qm::testing::TempDir dir;
    std::filesystem::path files;
    base::V5Paths paths;
};

}  // namespace qm::pleadings_fill::testing
