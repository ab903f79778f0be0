/*
 * Checks how the result of a workbench document save is turned into the outcome a team artifact
 * reads, and which sentence is then shown for it. The first test feeds hand-made save results
 * through team_artifact_save_outcome and passes the kind on to artifact_write_failure_text,
 * without a database. The second gets its refusal from a real save on the shared business
 * database, so it also covers what the save itself answers for an archived workspace.
 */
#include "app/app/team_channel_wiring.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/saves.h"

namespace qm::app {
namespace {

namespace team = collaboration::team;
using Save = workbench::SaveWorkbenchDocumentVersionOutcome;

// Each refusal of the workbench document save answers its own sentence when
// a team artifact's version is adopted or joined; a store failure and any
// other refusal answer the general one.
TEST(TeamArtifactSave, EachRefusalOfTheDocumentSaveHasItsText) {
    struct Case {
        std::expected<Save, std::string> saved;
        team::ArtifactDocumentSaveOutcome::Kind kind;
        std::string text;
    };
    using T = team::ArtifactDocumentSaveOutcome::Kind;
    // The last two rows end in the same kind and sentence from different causes: a workspace
    // revision conflict, and an error string in place of an outcome. The words "database is
    // locked" therefore do not reach the sentence shown.
    const Case cases[] = {
        {Save::of(Save::Kind::WorkspaceArchivedRejected), T::workspace_archived, "工作区已归档，无法写入这份成果。"},
        {Save::of(Save::Kind::DocumentArchivedRejected), T::document_archived, "这份成果已归档，无法写入。"},
        {Save::of(Save::Kind::BodyTooLargeRejected), T::body_too_large, "这份成果超过本机文稿上限，无法写入。"},
        {Save::of(Save::Kind::ConflictCandidateLimitRejected), T::candidate_limit,
         "冲突候选已满，请先处理本机文稿里的冲突。"},
        {Save::of(Save::Kind::IdempotencyConflict), T::request_used, "这次保存已经提交过，请刷新后再试。"},
        {Save::of(Save::Kind::ScopeRejected), T::out_of_scope, "这份成果不属于当前工作区。"},
        {Save::workspace_revision_conflict(3, 4), T::refused, "采用或加入成果失败。"},
        {std::unexpected(std::string("database is locked")), T::refused, "采用或加入成果失败。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto out = team_artifact_save_outcome(c.saved);
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(team::artifact_write_failure_text(out.kind), c.text);
    }
    // A successful save carries both numbers across. They differ, 2 for the version and 5 for the
    // revision, so that swapping them would fail the checks.
    const auto saved = team_artifact_save_outcome(Save::saved(2, 5));
    EXPECT_EQ(saved.kind, T::saved);
    EXPECT_EQ(saved.version, 2);
    EXPECT_EQ(saved.revision, 5);
}

// Adopting into a document whose workspace was archived: the save refuses,
// writes nothing, and the adoption is told so.
TEST(TeamArtifactSave, AnArchivedWorkspaceRefusesTheAdoptedVersion) {
    auto& database = db::testing::shared_business_database();
    // Fresh ids keep these rows apart from whatever the shared database already holds, so the
    // queries below can filter on this document alone.
    const std::string space = core::new_uuid_v4(), workspace = core::new_uuid_v4(), document = core::new_uuid_v4();
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    // Rows go in parents first, and the workspace is archived by the last statement, once the
    // document is in it.
    db::testing::exec_on(
        database,
        "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");"
        "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
            core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");"
        "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
            workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");"
        "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, created_at, updated_at) VALUES ('" +
            document + "', '" + space + "', '" + workspace + "', '尽调报告', " + t + ", " + t + ");"
        "UPDATE workbench_workspaces SET archived_at = " + t + " WHERE id = '" + workspace + "'");
    const std::string before = db::testing::scalar_text_on(
        database, "SELECT revision FROM workbench_documents WHERE id = '" + document + "'").value_or("");
    // Read after the archiving, so the save gets the workspace's current revision and is refused
    // for the archive, not for a stale revision.
    const auto workspace_revision =
        db::testing::scalar_int_on(database, "SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'");
    auto saved = workbench::commit_workbench_document_save(
        database.pool(), {space, workspace, document, core::new_uuid_v4(), "采来的正文", workspace_revision,
                          std::stoll(before)});
    const auto out = team_artifact_save_outcome(saved);
    EXPECT_EQ(team::artifact_write_failure_text(out.kind), "工作区已归档，无法写入这份成果。")
        << (saved ? "" : saved.error());
    // The document was inserted without a version row, so an unchanged revision and a count of 0
    // together show that the refused save wrote nothing.
    EXPECT_EQ(db::testing::scalar_text_on(database,
                                          "SELECT revision FROM workbench_documents WHERE id = '" + document + "'")
                  .value_or(""),
              before);
    EXPECT_EQ(db::testing::scalar_int_on(database, "SELECT count(*) FROM workbench_document_versions WHERE "
                                                   "document_id = '" + document + "'"),
              0);
}

}  // namespace
}  // namespace qm::app
