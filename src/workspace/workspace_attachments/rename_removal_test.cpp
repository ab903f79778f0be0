/*
 * Checks the name rules by direct calls, and renaming and removal through the workbench commands
 * against the fixture's database and files. The command tests attach a text file through the
 * intake, act on the id it returns, then read rows and paths back with SQL. Refusals are compared
 * by their exact text, so a reworded message has to be changed here as well.
 */
#include "workspace/workspace_attachments/rename_removal.h"

#include <gtest/gtest.h>

#include "foundation/core/fs.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;
using testing::AttachmentFixture;

TEST(ValidateAttachmentDisplayName, LimitsInOrder) {
    struct Case {
        std::string raw;
        std::string result;  // the name, or the refusal
        bool ok;
    };
    // Exactly at the limit; one more character makes the refused case. The number is written out
    // here and in the expected message, so a new kMaxAttachmentNameChars needs both changed.
    const std::string s120 = [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "字";
        return s;
    }();
    const Case cases[] = {
        {"  起诉状.pdf \t", "起诉状.pdf", true},
        {s120, s120, true},
        {s120 + "多", "材料名称最多 120 个字", false},
        {"   ", "材料名称不能为空", false},
        {"", "材料名称不能为空", false},
        {"一审/起诉状.pdf", "材料名称不能包含斜杠：那会被当成目录层级", false},
        {"一审\\起诉状.pdf", "材料名称不能包含斜杠：那会被当成目录层级", false},
        {"起诉\t状.pdf", "材料名称不能包含控制字符", false},
        {"起诉\x7f状.pdf", "材料名称不能包含控制字符", false},
    };
    for (const auto& c : cases) {
        auto got = validate_attachment_display_name(c.raw);
        // Has to stop the test on a mismatch, because the next line reads the value or the error
        // according to c.ok, and reading the one that is not held is invalid.
        ASSERT_EQ(got.has_value(), c.ok) << c.raw;
        EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.raw;
    }
}

class RenameAndRemoval : public AttachmentFixture {
protected:
    // A text file attached through the intake; gives its id.
    std::string attach(const std::string& workspace, const std::string& name = "案情摘要.txt") {
        // The same name gives the same path and content, so a second call stands for picking the
        // same source file again.
        const fs::path file = dir.path() / "picked" / name;
        qm::testing::write_file(file, "原告诉称被告拖欠借款十万元，约定月底归还。");
        auto answer = add(workspace, {file});
        EXPECT_TRUE(answer.ok()) << answer.body();
        const core::Json& added = (*answer.json())["added"];
        EXPECT_EQ(added.size(), 1u) << answer.body();
        // Gives an empty id instead of indexing an empty array; the expectation above has already
        // recorded the failure by then.
        return added.empty() ? std::string() : added[0]["id"].get<std::string>();
    }
    // Success gives an empty string, so a comparison with a refusal text also fails when the
    // command went through.
    std::string error_of(const commands::CommandAnswer& a) { return a.ok() ? "" : a.error()->text(); }
    commands::CommandAnswer rename(const std::string& ws, const std::string& id, const std::string& name) {
        return call("workbench_rename_attachment_v5", {{"workspaceId", ws}, {"attachmentId", id}, {"displayName", name}});
    }
    commands::CommandAnswer remove(const std::string& ws, const std::string& id) {
        return call("workbench_remove_attachment_v5", {{"workspaceId", ws}, {"attachmentId", id}});
    }
    fs::path derived_of(const std::string& id) {
        return paths.source_views_dir / text("SELECT derived_text_ref FROM workspace_attachments WHERE id = " + q(id));
    }
};

TEST_F(RenameAndRemoval, RenameStoresTheTrimmedNameOfTheActiveRowOnly) {
    const std::string ws = standalone_workspace();
    const std::string id = attach(ws);
    EXPECT_TRUE(rename(ws, id, "  借款事实.txt  ").ok());
    // The filename column is read along with the display name to show that a rename leaves the
    // original name alone.
    EXPECT_EQ(text("SELECT display_name || '|' || filename FROM workspace_attachments WHERE id = " + q(id)),
              "借款事实.txt|案情摘要.txt");
    EXPECT_EQ(error_of(rename(ws, id, "a/b")), "材料名称不能包含斜杠：那会被当成目录层级");
    // An existing id asked for from another workspace gets the same answer as an unknown one.
    EXPECT_EQ(error_of(rename(standalone_workspace(), id, "别处")), "材料不存在或不属于当前工作区");
    // From here on the row fails the removed_at condition: the rename is refused by its update,
    // the second removal by its first read.
    ASSERT_TRUE(remove(ws, id).ok());
    EXPECT_EQ(error_of(rename(ws, id, "再改")), "材料不存在或不属于当前工作区");
    EXPECT_EQ(error_of(remove(ws, id)), "附件不存在或不属于当前工作区");
}

TEST_F(RenameAndRemoval, RemovalDeletesOnlyTheDerivedTextAndTheFileCanComeBack) {
    const std::string ws = standalone_workspace();
    const std::string id = attach(ws);
    // Taken before the removal, so that the same path can be checked on both sides of it.
    const fs::path derived = derived_of(id);
    ASSERT_TRUE(fs::exists(derived));
    ASSERT_TRUE(remove(ws, id).ok());
    EXPECT_FALSE(fs::exists(derived));
    EXPECT_TRUE(fs::exists(dir.path() / "picked" / "案情摘要.txt"));
    // The row survives as a record: both times come from one timestamp, and the extraction status
    // is still the one it had before the removal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE id = " + q(id) +
                    " AND removed_at IS NOT NULL AND removed_at = updated_at AND extraction_status = 'ready'"),
              1);
    // Attached again: a new row with a text file of its own.
    const std::string again = attach(ws);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again, id);
    EXPECT_TRUE(fs::exists(derived_of(again)));
    // Its derived text deleted by hand: the removal still goes through.
    fs::remove(derived_of(again));
    EXPECT_TRUE(remove(ws, again).ok());
}

TEST_F(RenameAndRemoval, AWorkspaceThatTakesNoAttachmentsRefusesBoth) {
    const std::string ws = case_workspace("consultation");
    const std::string id = attach(ws);
    ASSERT_FALSE(id.empty());
    // The case turns into litigation: its attachment stays, but the
    // workspace no longer takes changes to attachments.
    exec("UPDATE case_files SET matter_kind = 'litigation', scenario = 'litigation', primary_classification = "
         "'civil_commercial' WHERE id = "
         "(SELECT case_id FROM workbench_workspaces WHERE id = " + q(ws) + ")");
    // One text fits both commands because each begins with the same workspace check. It runs ahead
    // of the row update and the file deletion, which is why the derived text must still exist at
    // the end.
    const std::string refused = "工作区不存在、已归档或不允许挂工作区材料";
    EXPECT_EQ(error_of(rename(ws, id, "新名")), refused);
    EXPECT_EQ(error_of(remove(ws, id)), refused);
    EXPECT_TRUE(fs::exists(derived_of(id)));
}

}  // namespace
}  // namespace qm::workspace_attachments
