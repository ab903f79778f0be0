/*
 * Checks the output folder key against a fixed digest and against hashes of hand-written JSON,
 * then takes a session binding from its table row through the loader to JSON. The binding test
 * works in a shared database, so it uses a fresh session id, and it meets the loader's three
 * results in turn: no row, a readable row and a row it must refuse.
 */
#include <gtest/gtest.h>

#include "projects/bankruptcy/workbench/task_sessions.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

TEST(TaskOutputFolder, KeyIsTheDigestOfTheIdsAsCompactJson) {
    // A fixed value pins the hashed text and the length of the key; changing either would give
    // existing tasks a different folder name.
    EXPECT_EQ(progress_output_key(Origin::Local, "p1", "t1"), "f504c050");
    EXPECT_EQ(bankruptcy_progress_output_dir(Origin::Local, "p1", "t1"), "产出/破产-f504c050");
    // The same ids under the other source must not share a folder.
    EXPECT_NE(progress_output_key(Origin::Feishu, "p1", "t1"), "f504c050");
    // Quotes and line breaks are escaped, other characters hashed as UTF-8.
    struct Case {
        std::string project, task, json;
    } cases[] = {{"p\"1", "t\n1", "[\"local\",\"p\\\"1\",\"t\\n1\"]"},
                 {"项目/一", "t\x01", "[\"local\",\"项目/一\",\"t\\u0001\"]"}};
    for (const auto& c : cases)
        EXPECT_EQ(progress_output_key(Origin::Local, c.project, c.task), core::sha256_hex(c.json).substr(0, 8)) << c.json;
}

TEST(TaskSessionBindings, ReadBackByColumnName) {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string session = core::new_uuid_v4();
    auto none = load_bankruptcy_task_session(database, session);
    ASSERT_TRUE(none) << none.error();
    // The read itself succeeded above; here the optional inside it has to be empty.
    EXPECT_FALSE(*none);
    db::testing::exec_unguarded(database, "",
                                "INSERT INTO bankruptcy_task_sessions (session_id, installation_id, account_fingerprint, "
                                "base_url, project_id, task_id, task_revision, case_id, created_at, origin) VALUES ('" +
                                    session + "', 'inst', '', '', 'p1', 't1', '3', 'case-1', 'a', 'local')");
    auto found = load_bankruptcy_task_session(database, session);
    ASSERT_TRUE(found && *found);
    // The INSERT leaves out the projects table id and the link revision, which come back as an
    // empty string and null.
    EXPECT_EQ(task_session_binding_json(**found),
              (Json{{"sessionId", session}, {"installationId", "inst"}, {"accountFingerprint", ""}, {"baseUrl", ""},
                    {"projectsTableId", ""}, {"projectLinkRevision", nullptr}, {"projectId", "p1"}, {"taskId", "t1"},
                    {"taskRevision", "3"}, {"caseId", "case-1"}, {"createdAt", "a"}, {"origin", "local"}}));
    // Only the origin changes, so the failure below comes from the loader's check of that value.
    db::testing::exec_unguarded(database, "",
                                "UPDATE bankruptcy_task_sessions SET origin = 'other' WHERE session_id = '" + session + "'");
    auto bad = load_bankruptcy_task_session(database, session);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "无法核对专项会话绑定。");
}

}  // namespace
}  // namespace qm::bankruptcy
