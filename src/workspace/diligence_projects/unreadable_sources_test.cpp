// The unreadable files a supplement round asks for again, read from the
// project's own materials and its latest index job.
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fs_test_support.h"
#include "case/materials/coverage_units.h"

namespace qm::diligence_projects {
namespace {

db::V5Database& database() { return db::testing::shared_business_database(); }

// Feeds the collector one unindexed material and five coverage rows, then checks which come back,
// in what order and with what phrase. The pair that shares a path must yield one entry, worded by
// the unindexed material.
TEST(UnreadableSources, MaterialsWithoutTextComeBeforeTheIndexJobsSourcesOfTheSamePath) {
    // The local identity has to exist before the data space and the principal can be resolved from
    // it.
    ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
    const auto space = db::resolve_host_data_space(database().pool()).value();
    const auto principal = db::resolve_host_principal(database().pool(), space).value();
    testing::TempDir folder;
    testing::write_file(folder / "章程.txt", "公司章程");
    auto project = create_diligence_project(database(), space, principal,
                                            CreateDiligenceProjectInput{"甲公司", folder.path().string(), {}, {}});
    ASSERT_TRUE(project) << diligence_error_code(project.error());
    const std::string id = project->project_id;
    std::string job;
    {
        // Creating the project is expected to have left an index job behind. Its id is needed
        // because the coverage rows below hang on that job, so the test stops here without it.
        auto conn = database().acquire();
        auto st = conn.value()->query("SELECT id FROM analysis_jobs WHERE owner_id = ?1 AND goal = "
                                      "'diligence_material_index_v1'",
                                      id);
        ASSERT_TRUE(st && st->step().value_or(false));
        job = st->column_text(0);
    }
    struct Coverage {
        std::string path, state;
        int required;
        std::optional<std::string> reason;
    };
    std::string sql;
    // Row by row: the password exclusion shares its path with the unindexed material below; the
    // required failure is listed; the optional failure is not; the system's too_large exclusion is
    // not; the user's ocr_failed exclusion is.
    for (const auto& c : std::vector<Coverage>{{"合同/租赁合同.pdf", "excluded", 0, "excluded:user:ocr_password_required"},
                                               {"扫描/旧档.pdf", "failed", 1, std::nullopt},
                                               {"扫描/可选.pdf", "failed", 0, std::nullopt},
                                               {"扫描/略过.pdf", "excluded", 0, "excluded:system:too_large"},
                                               {"扫描/用户略过.pdf", "excluded", 0, "excluded:user:ocr_failed"}})
        sql += "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, unit_ref, coverage_kind, state, "
               "required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job +
               "', '" + materials::prelink_unit_ref(c.path) + "', 'source_view', '" + c.state + "', " +
               std::to_string(c.required) + ", " + (c.reason ? "'" + *c.reason + "'" : std::string("NULL")) +
               ", '2026-01-01T00:00:00Z');";
    // Has the path of the first coverage row but another reason, so the result shows which of the
    // two sources won.
    sql += "INSERT INTO diligence_unindexed_materials (id, data_space_id, case_id, material_root_id, relative_path, "
           "reason_code, message, created_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
           id + "', '" + project->material_root_id + "', '合同/租赁合同.pdf', 'ocr_deterministic_reject', '文件损坏', "
           "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
    db::testing::exec_unguarded(database(), "coverage_items", sql);

    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto found = diligence::collect_unreadable_materials(conn.value().get(), space, id);
    ASSERT_TRUE(found);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : *found) got.emplace_back(m.display_name, m.reason_phrase);
    // Names are the last part of the path: "合同/租赁合同.pdf" shows as "租赁合同.pdf". Comparing whole
    // vectors also fixes the order and rules out a second entry for that file.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"租赁合同.pdf", "文件损坏"}, {"旧档.pdf", "多次识别失败"}, {"用户略过.pdf", "多次识别失败"}}));
}

}  // namespace
}  // namespace qm::diligence_projects
