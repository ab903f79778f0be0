// A program killed after its writes and before their commit: after the
// restart nothing of the deletion or the registration is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/progress.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Returns the first column of the first row as text, which is why the expectations below compare
// with "0" or "1/1/1" and not with numbers. A query without a row fails the test and prints its
// SQL.
std::string scalar(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    EXPECT_TRUE(conn);
    auto st = conn->get().prepare_uncached(sql);
    EXPECT_TRUE(st);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->column_text(0);
}

TEST(LocalWorkbenchKilled, UncommittedWorkIsGoneAfterTheRestart) {
    db::testing::TempDir dir;
    const base::V5Paths paths = db::testing::fresh_layout(dir);
    // The temporary directory may itself be reached through a link. The resolved path is stored as
    // the material root, so it agrees with the canonical paths the progress code compares.
    const fs::path folder = fs::canonical(dir.path()) / "甲案原件";
    fs::create_directories(folder);
    std::ofstream(folder / "a.pdf") << "x";
    const std::string installation = "inst-kill";
    std::string project_id, task_id;
    {
        // The database lives inside this block and is closed at its end. An open SQLite connection
        // must not be carried across the fork below.
        auto database = db::testing::copy_business_database(paths);
        ASSERT_TRUE(database);
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        db::testing::exec_unguarded(
            *database, "",
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space', 'personal', " + t +
                "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES "
                "('p', 'space', 'local_user', 'i', " + t + "); INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                "created_by_principal_id, created_at, updated_at) VALUES ('case', 'space', '甲案', 'litigation', "
                "'litigation', 'civil_commercial', 'p', " + t + ", " + t +
                "); INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, "
                "canonical_path, file_identity, confirmed_at, updated_at) VALUES ('root', 'space', 'case', 'case', '" +
                folder.string() + "', '" + folder.string() + "', 'linux:1:2', " + t + ", " + t + ")");
        LocalProjectFields project;
        project.name = "甲公司";
        auto snap = create_local_project(*database, installation, project);
        ASSERT_TRUE(snap) << snap.error();
        project_id = (*snap)["projects"][0]["id"];
        LocalTaskFields task;
        task.name = "债权审查";
        snap = create_local_task(*database, installation, CreateLocalTaskInput{project_id, task});
        ASSERT_TRUE(snap) << snap.error();
        task_id = (*snap)["tasks"][0]["id"];
        LocalItemFields item;
        item.title = "协调债委会";
        item.item_type = "协调";
        ASSERT_TRUE(create_local_item(*database, installation, CreateLocalItemInput{project_id, item}));
        // Links against project revision 1 and leaves the project at 2, the number the deletion
        // passes and the last expectation looks for.
        ASSERT_TRUE(link_local_project_case(*database, installation, LinkLocalCaseInput{project_id, 1, "case"}, {}));
    }
    // Both stages use the same database, one after the other. The registration can succeed up to
    // its commit just because the killed deletion left the project and the task in place.
    for (const std::string stage : {"delete", "register"}) {
        SCOPED_TRACE(stage);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child opens a pool of its own and shares no connection with the parent. It
            // leaves through _exit, so the parent's copied test state is not torn down a second
            // time.
            auto database = db::open_v5_pool(paths);
            if (!database) ::_exit(3);
            // The probe is called with the stage's name right before the commit. SIGKILL cannot be
            // caught, so no destructor, rollback or flush of this process runs afterwards.
            set_local_commit_probe([&](std::string_view at) {
                if (at == stage) ::raise(SIGKILL);
            });
            if (stage == "delete") {
                (void)delete_local_record(*database, installation,
                                          DeleteLocalInput{LocalRecordKind::Project, project_id, 2}, {});
            } else {
                RegisterTaskProgressInput in;
                in.scope = TaskProgressScope{Origin::Local, project_id, task_id, {}, {}, {}};
                in.note = "已审查";
                in.files = {"a.pdf"};
                // Matches the task's current revision. With another number the registration would
                // be refused before it reached the probe, and the child would end with 4.
                in.expected_revision = 1;
                (void)register_task_progress(*database, default_cli_locator(), installation, in);
            }
            ::_exit(4);  // the probe was not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Death by this signal shows that the probe was reached; the exit codes 3 and 4 both fail
        // here, so a run that was never interrupted cannot pass.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        // A fresh pool stands for the restarted program and sees what SQLite recovers from disk.
        auto database = db::open_v5_pool(paths);
        ASSERT_TRUE(database);
        // Counts live projects, tasks and management items in that order; a deletion that had
        // taken effect would turn at least one of them into 0.
        EXPECT_EQ(scalar(*database,
                         "SELECT (SELECT COUNT(*) FROM bankruptcy_local_projects WHERE deleted_at IS NULL) || '/' || "
                         "(SELECT COUNT(*) FROM bankruptcy_local_tasks WHERE deleted_at IS NULL) || '/' || "
                         "(SELECT COUNT(*) FROM bankruptcy_local_management_items WHERE deleted_at IS NULL)"),
                  "1/1/1");
        EXPECT_EQ(scalar(*database, "SELECT COUNT(*) FROM bankruptcy_task_progress"), "0");
        // A registration that had been committed would have raised the task from 1 to 2.
        EXPECT_EQ(scalar(*database, "SELECT revision FROM bankruptcy_local_tasks"), "1");
        EXPECT_EQ(scalar(*database, "SELECT revision FROM bankruptcy_local_projects"), "2");
    }
}

}  // namespace
}  // namespace qm::bankruptcy
