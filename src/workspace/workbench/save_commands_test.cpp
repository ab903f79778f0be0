/*
 * Calls the three save commands by name and pins the exact JSON they answer. A single test walks
 * one document through a refused save, a good save, a stale save and the discarding of its
 * candidate, so each step depends on the revision left by the one before. It ends with an
 * assistant answer that is refused and a call that lacks arguments.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/core/ids.h"
#include "workspace/workbench/save_commands.h"
#include "workspace/workbench/saves_test_fixture.h"

namespace qm::workbench {
namespace {

class SaveCommandsTest : public testing::CommandsOn<testing::SavesFixture> {
protected:
    void SetUp() override {
        CommandsOn::SetUp();
        register_workbench_save_commands(table);
        // The hub belongs to the fixture, so the shared pointer gets a deleter that does nothing;
        // the default one would delete an object it does not own.
        state.manage(std::shared_ptr<commands::EventHub>(&hub, [](commands::EventHub*) {}));
    }
};

TEST_F(SaveCommandsTest, TheCommandsAnswerTheirRecordsOnTheHostsOneDataSpace) {
    const core::Json save_args{{"workspaceId", workspace}, {"expectedWorkspaceRevision", 1}, {"documentId", doc},
                               {"expectedRevision", 1},    {"requestId", "editor-1"},       {"body", "# 起诉状"}};
    // Two data spaces still exist, so the save is refused. The same arguments succeed below, which
    // shows that the refusal left the document at revision 1.
    auto two = call("save_workbench_document_version_v5", save_args);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"");
    leave_one_data_space();

    auto saved = call("save_workbench_document_version_v5", save_args);
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ(saved.body(), R"({"kind":"saved","version":1,"revision":2})");
    EXPECT_EQ(events_text(), "case-data-changed case=null workspace=" + workspace + " scope=artifacts");
    core::Json stale_args = save_args;
    // A new request id makes this a separate save and not a repeat. It still expects revision 1
    // while the document is at 2, so it turns into a conflict.
    stale_args["requestId"] = "editor-2";
    stale_args["body"] = "# 答辩状";
    auto stale = call("save_workbench_document_version_v5", stale_args);
    ASSERT_TRUE(stale.ok()) << stale.body();
    const core::Json outcome = *stale.json();
    EXPECT_EQ(outcome["kind"], "stale_conflict");
    // Joins the keys in the order they are sent, so a renamed, added or moved field breaks the
    // comparison.
    std::string keys;
    for (const auto& [key, value] : outcome["candidate"].items()) keys += key + ",";
    EXPECT_EQ(keys, "id,workspaceId,documentId,principalId,requestId,baseRevision,actualRevision,proposedBody,createdAt,status,");

    // The decision names revision 2, the document's current one. Discarding drops the proposed
    // text and changes no body, so the revision stays 2.
    auto discarded = call("resolve_workbench_document_conflict_v5",
                          {{"workspaceId", workspace}, {"expectedWorkspaceRevision", 1}, {"documentId", doc},
                           {"expectedRevision", 2}, {"candidateId", outcome["candidate"]["id"]}, {"requestId", "d"},
                           {"action", "discard"}});
    ASSERT_TRUE(discarded.ok()) << discarded.body();
    EXPECT_EQ(discarded.body(), R"({"kind":"discarded","revision":2})");

    auto refused = call("save_workbench_assistant_output_v5",
                        {{"workspaceId", workspace}, {"expectedWorkspaceRevision", 1}, {"sessionId", "s"},
                         {"runId", "r"}, {"messageId", "message:r:assistant"}, {"requestId", core::new_uuid_v4()}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.body(), "\"workbench_assistant_output_scope_rejected\"");
    auto missing = call("save_workbench_document_version_v5", {{"workspaceId", workspace}});
    EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace qm::workbench
