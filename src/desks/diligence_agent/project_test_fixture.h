// A diligence project of the test's own, with its case workspace.
#pragma once

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/tools.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::diligence_agent::testing {

using core::Json;

// Turns the case of the source view fixture into a diligence project with a workspace of its own,
// and gives tests short ways to call the project's tools. The base SetUp has to run first, since
// the case id and the principal come from it. Tool calls go through run, while card writes rows
// straight into the tables, so a test can reach any index state without running the indexing.
class DiligenceProjectFixture : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        SourceViewFixture::SetUp();
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = " + q(case_id));
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "尽调台", space, principal,
                                                       workbench::WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(w) << w.error().text();
        // A failed ASSERT above returns before this line, leaving the workspace uncommitted.
        ASSERT_TRUE(txn->commit());
        workspace = w->id;
    }
    // Only adds the quotes and escapes nothing, so the text must not contain a single quote.
    static std::string q(const std::string& s) { return "'" + s + "'"; }

    ToolResult run(const std::string& name, const Json& args) {
        return run_diligence_tool(database(), space, case_id, name, args);
    }
    std::string error_of(const std::string& name, const Json& args) {
        auto r = run(name, args);
        EXPECT_FALSE(r) << (r ? r->dump() : "");
        return r ? std::string() : r.error().text();
    }
    // A material with one card on its active source view.
    void card(const std::string& status, const std::string& summary, const std::string& updated_at = kT) {
        // The new id in the path keeps the materials of several cards apart.
        const auto m = add_material("材料/" + core::new_uuid_v4() + ".pdf");
        const std::string view = core::new_uuid_v4();
        exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
             "quality_state, revision, created_at, activated_at) VALUES (" + q(view) + ", " + q(space) + ", " +
             q(m.link_id) + ", " + q(m.version_id) + ", 'active', 'views/" + view + ".md', 'verified', 1, " + q(kT) +
             ", " + q(kT) + ")");
        // The summary is stored only for "ok" and an error text only for "failed"; any other
        // status leaves both NULL, whatever summary was passed.
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, status, error, created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) +
             ", " + q(space) + ", " + q(case_id) + ", " + q(m.link_id) + ", " + q(view) + ", 1, " +
             (status == "ok" ? q(summary) : "NULL") + ", " + q(status) + ", " + (status == "failed" ? "'读取失败'" : "NULL") +
             ", " + q(kT) + ", " + q(updated_at) + ")");
    }

    std::string workspace;
};

}  // namespace qm::diligence_agent::testing
