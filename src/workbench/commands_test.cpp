/*
 * Checks what the rename and archive commands answer and store for a workbench document. The
 * fixture commits one workspace and one document, and the single test takes that document through
 * its states in order: refused while two data spaces exist, renamed, archived, then refused once
 * archived. Later steps depend on the earlier ones.
 */
#include <gtest/gtest.h>

#include "workbench/commands.h"
#include "workbench/workbench_test_fixture.h"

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
    // The stored title has lost the blanks sent around it, and the revision stands at 2 after the
    // one rename that succeeded.
    EXPECT_EQ(text("SELECT title || '|' || revision FROM workbench_documents WHERE id = " + q(doc)), "起诉状|2");

    auto archived = call("workbench_archive_document_v5", archive_args);
    ASSERT_TRUE(archived.ok()) << archived.body();
    auto again = call("workbench_archive_document_v5", archive_args);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.body(), "\"该文稿已在回收站\"");
    // The arguments that succeeded before are refused now, purely because the document is
    // archived.
    auto late = call("workbench_rename_document_v5", rename_args);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.body(), "\"workbench 对象已归档,拒绝写入\"");
}

}  // namespace
}  // namespace qm::workbench
