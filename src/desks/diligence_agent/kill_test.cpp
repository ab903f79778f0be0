// A program killed during the first start of a project's agent session.
#include <gtest/gtest.h>

#include <signal.h>

#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/db/business_db_test_support.h"
#include "desks/diligence_agent/access.h"
#include "fs_test_support.h"
#include "casework/independent_pi/runtime.h"

namespace qm::diligence_agent {
namespace {

namespace fs = std::filesystem;

// Checks that a process killed in the middle of a session start leaves no half-written state
// behind. The test fills a database with a space, a principal, a case and a material root, lets go
// of it, and runs the probe program, which kills itself once the session row is written. It then
// reopens the same database, expects both session tables to be empty, and runs the start again in
// this process. The helper here reads the single number of a COUNT query.
int64_t count(db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    EXPECT_TRUE(conn);
    auto st = (*conn)->query(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
}

TEST(KilledStart, AStartKilledAfterTheSessionRowLeavesNothingAndTheNextStartCreatesOne) {
    qm::testing::TempDir home;
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    // The probe builds the same path from the data home it is given; if the two differ, it opens
    // another database than the one filled here.
    const fs::path data_root = home.path() / std::string(base::app_variant_data_folder_name(base::AppVariant::Stable)) / "data";
    const fs::path folder = home.path() / "材料";
    fs::create_directories(data_root);
    fs::create_directories(folder);
    const auto paths = base::build_v5_paths(data_root, base::AppVariant::Stable);
    const std::string space = core::new_uuid_v4(), principal = core::new_uuid_v4(), project = core::new_uuid_v4();
    {
        // Lives only in this block, so the test holds no pool of its own while the probe writes to
        // the database.
        auto database = db::testing::copy_business_database(paths);
        ASSERT_TRUE(database) << database.error().text();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // The space comes first because the other rows carry its id, and the case comes before the
        // material root that names it as owner.
        for (const std::string& sql : {
                 "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ")",
                 "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                     principal + "', '" + space + "', 'local_user', 'inst', " + t + ")",
                 "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                 "created_by_principal_id, created_at, updated_at) VALUES ('" + project + "', '" + space +
                     "', '甲公司尽调', 'diligence', 'diligence', NULL, '" + principal + "', " + t + ", " + t + ")",
                 "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                 "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
                     "', 'case', '" + project + "', '" + folder.string() + "', '" + folder.string() + "', 'linux:1:2', " +
                     t + ", " + t + ")"}) {
            auto conn = database->acquire();
            ASSERT_TRUE(conn);
            ASSERT_TRUE((*conn)->execute(sql)) << sql;
        }
    }

    core::ProcessSpec spec;
    spec.program = QM_START_PROBE_EXE;
    spec.args = {home.path().string(), project};
    auto probe = core::ChildProcess::spawn(spec);
    ASSERT_TRUE(probe);
    // The wait has no cancellation: it lasts until the probe ends by itself.
    auto ended = probe->wait(core::CancelToken::never());
    ASSERT_TRUE(ended);
    // The signal has to be checked. A probe that failed earlier exits with 1 and would also leave
    // both tables empty, so the counts below would prove nothing.
    ASSERT_EQ(ended->signal, SIGKILL) << ended->text();

    auto database = db::open_v5_pool(paths);
    ASSERT_TRUE(database) << database.error().text();
    // The session row was written but not committed, so neither it nor a binding may be visible
    // now.
    EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM independent_pi_sessions"), 0);
    EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM diligence_agent_sessions"), 0);
    independent_pi::IndependentPiRuntime runtime;
    // Same installation id and project as in the probe; "inst" is also what the principal row
    // above holds.
    auto started = start_diligence_session(*database, "inst", runtime, project);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM independent_pi_sessions"), 1);
    EXPECT_EQ(count(*database, "SELECT COUNT(*) FROM diligence_agent_sessions"), 1);
}

}  // namespace
}  // namespace qm::diligence_agent
