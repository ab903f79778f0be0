#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "workspace/workbench/commands.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

class WorkbenchDocumentCommandsTest : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        workspace = committed_workspace();
        doc = committed_document(workspace);
    }
    std::string workspace, doc;
};

TEST_F(WorkbenchDocumentCommandsTest, RenameAndArchiveAnswerNullOrTheirText) {
    const core::Json rename_args{{"workspaceId", workspace}, {"documentId", doc}, {"title", " 起诉状 "}};
    const core::Json archive_args{{"workspaceId", workspace}, {"documentId", doc}};
    // Two data spaces: neither command chooses one.
    auto two = call("workbench_rename_document_v5", rename_args);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"");
    EXPECT_FALSE(call("workbench_archive_document_v5", archive_args).ok());

    leave_one_data_space();
    auto renamed = call("workbench_rename_document_v5", rename_args);
    ASSERT_TRUE(renamed.ok()) << renamed.body();
    EXPECT_EQ(renamed.body(), "null");
    EXPECT_EQ(text("SELECT title || '|' || revision FROM workbench_documents WHERE id = " + q(doc)), "起诉状|2");

    auto archived = call("workbench_archive_document_v5", archive_args);
    ASSERT_TRUE(archived.ok()) << archived.body();
    auto again = call("workbench_archive_document_v5", archive_args);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.body(), "\"该文稿已在回收站\"");
    auto late = call("workbench_rename_document_v5", rename_args);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.body(), "\"workbench 对象已归档,拒绝写入\"");
}

// Two renames that both read revision 1 race for the write lock: one wins,
// and the other is told both revisions instead of overwriting the winner.
// While the test holds the lock both have read the document; should one of
// them read only after the winner's commit, it renames revision 2 in turn
// (no race), and the round is tried again on a new document.
TEST_F(WorkbenchDocumentCommandsTest, OfTwoRacingRenamesTheLoserIsToldBothRevisions) {
    leave_one_data_space();
    bool raced = false;
    for (int round = 0; round < 5 && !raced; ++round) {
        const std::string d = round == 0 ? doc : committed_document(workspace);
        std::optional<commands::CommandAnswer> first, second;
        {
            auto lock = db::begin_immediate_transaction(database().pool());
            ASSERT_TRUE(lock) << lock.error().text();
            std::thread a([&] { first = call("workbench_rename_document_v5", {{"workspaceId", workspace}, {"documentId", d}, {"title", "甲"}}); });
            std::thread b([&] { second = call("workbench_rename_document_v5", {{"workspaceId", workspace}, {"documentId", d}, {"title", "乙"}}); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(lock->commit());
            a.join();
            b.join();
        }
        ASSERT_TRUE(first && second);
        ASSERT_TRUE(first->ok() || second->ok()) << first->body() << " / " << second->body();
        if (first->ok() && second->ok()) {
            EXPECT_EQ(text("SELECT revision FROM workbench_documents WHERE id = " + q(d)), "3");
            continue;
        }
        raced = true;
        const auto& winner = first->ok() ? "甲" : "乙";
        const auto& loser = first->ok() ? *second : *first;
        EXPECT_EQ(loser.body(), "\"乐观并发冲突:expected_revision=1,当前 revision=2\"");
        EXPECT_EQ(text("SELECT title || '|' || revision FROM workbench_documents WHERE id = " + q(d)),
                  std::string(winner) + "|2");
        EXPECT_EQ(text("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(d) + " AND action = 'renamed'"),
                  "1");
    }
    EXPECT_TRUE(raced) << "no round raced";
}

}  // namespace
}  // namespace qm::workbench
