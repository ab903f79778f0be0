#include <gtest/gtest.h>

#include "workbench/commands.h"
#include "workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// The commands act on the host's one data space; the fixture's second one is
// what they must refuse to choose between.
class WorkbenchDocumentCommandsTest : public testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
        doc = committed_document(workspace);
        register_workbench_commands(table);
        state.manage(std::make_shared<db::V5Database>(database()));
    }
    commands::CommandAnswer call(const std::string& name, core::Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    void leave_one_data_space() {
        db::testing::exec_unguarded(database(), "",
                                    "DELETE FROM workbench_audit_events WHERE data_space_id = " + q(other_space) +
                                        "; DELETE FROM execution_principals WHERE data_space_id = " + q(other_space) +
                                        "; DELETE FROM data_spaces WHERE id = " + q(other_space));
    }
    commands::CommandTable table;
    commands::ManagedState state;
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

}  // namespace
}  // namespace qm::workbench
