/*
 * Checks that the assistant session is stable across repeated calls, is rebuilt from the point
 * where something was closed or archived, and is refused when two idle conversations compete. Each
 * test gets a fresh database copy with a local identity, changes rows directly through SQL to
 * reach the wanted state, and calls the function again. Results are judged by the returned ids and
 * by row counts, which cover whole tables and so rely on that fresh copy.
 */
#include "workspace/workbench/skill_assistant_session.h"

#include <gtest/gtest.h>

#include <optional>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "foundation/db/local_identity.h"

namespace qm::workbench {
namespace {

// A data home of its own: the assistant belongs to the one host data space.
class SkillAssistantSessionTest : public ::testing::Test {
protected:
    // The layout, database and identity depend on each other in this order. The identity must
    // exist before ensure() is called, since the function under test starts by resolving the
    // host's data space and principal.
    void SetUp() override {
        paths_.emplace(db::testing::fresh_layout(dir_));
        auto opened = db::testing::copy_business_database(*paths_);
        ASSERT_TRUE(opened) << opened.error().text();
        db_.emplace(std::move(*opened));
        auto identity = db::ensure_local_identity(db_->pool(), core::new_uuid_v4());
        ASSERT_TRUE(identity) << identity.error().text();
        space_ = identity->data_space.id;
    }
    // On failure the check is recorded and empty ids come back, so the test goes on to its other
    // checks instead of reading a missing value.
    SkillAssistantSession ensure() {
        auto got = ensure_skill_library_assistant_session(db_->pool());
        EXPECT_TRUE(got) << got.error();
        return got.value_or(SkillAssistantSession{});
    }
    // The step runs inside the check, and the column read after it depends on that step. A
    // statement that cannot be prepared gives -1, which no real count equals.
    std::int64_t count(const std::string& sql) {
        auto conn = db_->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_int64(0) : -1;
    }
    void exec(const std::string& sql) { db::testing::exec_on(*db_, sql); }
    std::string conversation_of(const std::string& session) {
        auto conn = db_->acquire();
        auto st = conn.value()->prepare_uncached("SELECT conversation_id FROM agent_sessions WHERE id = '" + session + "'");
        EXPECT_TRUE(st && st->step().value_or(false));
        return st ? st->column_text(0) : std::string();
    }

    // Declared before the database so that it is destroyed after it: members go in reverse order,
    // and the files are closed before the directory is removed.
    db::testing::TempDir dir_;
    std::optional<base::V5Paths> paths_;
    std::optional<db::V5Database> db_;
    std::string space_;
};

TEST_F(SkillAssistantSessionTest, EnsuringTwiceAnswersTheSameIds) {
    const auto first = ensure();
    EXPECT_TRUE(core::parse_uuid(first.workspace_id));
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE workspace_purpose = 'skill_assistant' AND "
                    "scope_kind = 'standalone' AND title = '技能库助手'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_conversations WHERE title = '技能库助手' AND purpose = 'user'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_conversation_sessions WHERE session_id = '" + first.session_id + "'"),
              1);
    // Nothing changed in between, so the second call must take the lookup path; the total counts
    // below would show any extra row.
    const auto second = ensure();
    EXPECT_EQ(second.workspace_id, first.workspace_id);
    EXPECT_EQ(second.session_id, first.session_id);
    EXPECT_EQ(count("SELECT count(*) FROM agent_sessions"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_conversations"), 1);
}

TEST_F(SkillAssistantSessionTest, EndedSessionsAndArchivedRowsAreReplaced) {
    const auto first = ensure();
    const std::string conversation = conversation_of(first.session_id);

    // The session leaves 'active': a new one bound to the same conversation.
    exec("UPDATE agent_sessions SET state = 'closed' WHERE id = '" + first.session_id + "'");
    // The conversation is now idle and the only one with the title, so it is reused. Its second
    // attachment brings the highest attach_order to 2.
    const auto second = ensure();
    EXPECT_EQ(second.workspace_id, first.workspace_id);
    EXPECT_NE(second.session_id, first.session_id);
    EXPECT_EQ(conversation_of(second.session_id), conversation);
    EXPECT_EQ(count("SELECT max(attach_order) FROM workbench_conversation_sessions WHERE conversation_id = '" +
                    conversation + "'"),
              2);

    // The conversation is archived: a new one in the same workspace.
    exec("UPDATE workbench_conversations SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + conversation +
         "'");
    // The second session is still active here, but its conversation is archived and drops out of
    // the lookup, so both a conversation and a session are created.
    const auto third = ensure();
    EXPECT_EQ(third.workspace_id, first.workspace_id);
    EXPECT_NE(conversation_of(third.session_id), conversation);

    // The workspace is archived: a new workspace; the old keeps its purpose.
    exec("UPDATE workbench_workspaces SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + first.workspace_id +
         "'");
    // The archived workspace no longer matches, although its conversation and session are
    // untouched. The count of 2 below is the old workspace plus the new one.
    const auto fourth = ensure();
    EXPECT_NE(fourth.workspace_id, first.workspace_id);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE workspace_purpose = 'skill_assistant'"), 2);
}

TEST_F(SkillAssistantSessionTest, TwoIdleConversationsAreAmbiguous) {
    const auto first = ensure();
    const std::string conversation = conversation_of(first.session_id);
    // Closing the session is what makes the duplicate matter: with an active session the function
    // would return it without counting conversations.
    exec("UPDATE agent_sessions SET state = 'closed' WHERE id = '" + first.session_id + "'");
    // Copies the conversation under a new id with the same title and workspace, which gives the
    // two matches reported as "(2)" in the error.
    exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, purpose, created_at, updated_at) "
         "SELECT '" + core::new_uuid_v4() + "', data_space_id, workspace_id, title, purpose, created_at, updated_at "
         "FROM workbench_conversations WHERE id = '" + conversation + "'");
    auto got = ensure_skill_library_assistant_session(db_->pool());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "skill_assistant_conversation_ambiguous:活动会话不唯一(2)");
    // The one remaining row is the session closed above.
    EXPECT_EQ(count("SELECT count(*) FROM agent_sessions"), 1) << "nothing of the failed call stays";
}

}  // namespace
}  // namespace qm::workbench
