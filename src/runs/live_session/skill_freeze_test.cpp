/*
 * Checks on a fresh copy of the business database that a frozen skill set stays as it was taken:
 * it freezes once, disables one skill directly in the table, freezes again and compares the entry
 * counts stored under the two snapshot ids. The setup order matters, since the identity supplies
 * the data space and the seeding fills the skills that both freezes read.
 */
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/local_identity.h"
#include "runs/live_session/prepare.h"
#include "models/skills/built_ins.h"

namespace qm::live_session {
namespace {

std::int64_t count(const db::V5Database& database, const std::string& sql) {
    auto conn = database.acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_int64(0);
}

// A turn pins the usable skills of the moment: disabling one reaches only
// the turns frozen after it.
TEST(TurnSkillFreeze, PinsTheEnabledSkillsAndDisablingReachesOnlyLaterTurns) {
    db::testing::TempDir dir;
    const auto paths = db::testing::fresh_layout(dir);
    auto database = db::testing::copy_business_database(paths);
    ASSERT_TRUE(database) << database.error().text();
    auto identity = db::ensure_local_identity(database->pool(), core::new_uuid_v4());
    ASSERT_TRUE(identity);
    const std::string space = identity->data_space.id;
    ASSERT_TRUE(skills::seed_built_in_skills({database->pool(), paths, space, identity->principal.id}));

    auto before = freeze_enabled_skill_set(*database, space);
    ASSERT_TRUE(before) << before.error();
    auto conn = database->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().exec("UPDATE skills SET enabled = 0 WHERE name = 'hearing-quick-lookup'"));
    auto after = freeze_enabled_skill_set(*database, space);
    ASSERT_TRUE(after) << after.error();
    // Both counts are read after the update, so a first count still at 47 shows the earlier
    // snapshot was not rewritten; the second is 47 - 1 = 46.
    EXPECT_EQ(count(*database, "SELECT entry_count FROM skill_set_snapshots WHERE id = '" + *before + "'"), 47);
    EXPECT_EQ(count(*database, "SELECT entry_count FROM skill_set_snapshots WHERE id = '" + *after + "'"), 46);
}

}  // namespace
}  // namespace qm::live_session
