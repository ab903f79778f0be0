/*
 * Checks how an attachment's stored state is presented to users and which rows its database table
 * refuses. The first three tests call functions on literal input: the display word, the error text
 * a user may see, and the JSON form. The others run on fixtures derived from AttachmentFixture and
 * work against a real database. AttachmentTable sends raw SQL, so a refusal there comes from the
 * table's own rules and not from a C++ check in front of it. Its helpers return the database's
 * error text, so an empty string means the statement was accepted.
 */
#include "workspace/workspace_attachments/attachments.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::workspace_attachments {
namespace {

using testing::AttachmentFixture;

// The word depends on the status first and then on a marker at the start of the note. One stored
// status can therefore give several words: "ready" becomes "partial" or "review" under a marker,
// but stays "ready" with no note or an unmarked one. A "needs_ocr" row without a note counts as
// queued.
TEST(AttachmentDisplayStatus, WordsOfEveryStatusAndMarker) {
    struct Case {
        const char* status;
        std::optional<std::string> error;
        const char* word;
    };
    const Case cases[] = {
        {"ready", "[vision_transcription:partial] 第 3 页没读出来", "partial"},
        {"ready", "[direct_text_quality:suspect] 文字层质量可疑，建议重新识别", "review"},
        {"ready", std::nullopt, "ready"},
        {"ready", "别的说明", "ready"},
        {"needs_ocr", "[workspace_ocr:processing] ", "processing"},
        {"needs_ocr", "[workspace_ocr:queued] 原生抽取不可用或正文质量不足", "queued"},
        {"needs_ocr", std::nullopt, "queued"},
        {"unsupported", "audio_transcription_pending", "unsupported"},
        {"failed", "读取失败", "failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_display_status(c.status, c.error), c.word) << c.status;
}

// A failed court delivery shows one fixed code whatever was stored, even when nothing was, while
// other failures show their stored text. Queue notes and the note of an unsupported file stay
// hidden.
TEST(AttachmentPublicError, ShowsOnlyFailuresAndTextNotes) {
    struct Case {
        const char* status;
        bool court;
        std::optional<std::string> stored;
        std::optional<std::string> shown;
    };
    // Both strings serve as stored and as expected value, which requires the note to come back
    // unchanged, marker included.
    const std::string suspect = "[direct_text_quality:suspect] 文字层质量可疑，建议重新识别";
    const std::string partial = "[vision_transcription:partial] 缺页";
    const Case cases[] = {
        {"failed", true, "OCR 失败:超时", "court_attachment_processing_failed"},
        {"failed", true, std::nullopt, "court_attachment_processing_failed"},
        {"failed", false, "OCR 失败:超时", "OCR 失败:超时"},
        {"needs_ocr", false, "[workspace_ocr:queued] 原生抽取不可用或正文质量不足", std::nullopt},
        {"ready", false, suspect, suspect},
        {"ready", true, partial, partial},
        {"unsupported", false, "audio_transcription_pending", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_public_error(c.status, c.court, c.stored), c.shown) << c.status;
}

// Compares the dumped text and not a parsed object, so a change in key order fails as well as a
// change in a value. The initialiser is positional: reordering the struct's fields would shift
// these values.
TEST(AddedAttachmentJson, KeysInTheirOrder) {
    const AddedAttachment a{"id-1", "a.pdf", "卷/a.pdf", "accessible", true, "review", std::string("说明")};
    EXPECT_EQ(core::encode_json(a).dump(),
              R"({"id":"id-1","filename":"a.pdf","displayName":"卷/a.pdf","accessState":"accessible",)"
              R"("hasDerivedText":true,"extractionStatus":"review","lastError":"说明"})");
}

class UserAttachmentWorkspace : public AttachmentFixture {};

TEST_F(UserAttachmentWorkspace, StandaloneAndConsultationTakeAttachmentsOthersDoNot) {
    // One message covers a litigation workspace, an archived one, an unknown id and a workspace of
    // another data space, so the caller cannot tell these cases apart.
    const std::string refused = "工作区不存在、已归档或不允许挂工作区材料";
    EXPECT_TRUE(verify_user_attachment_workspace(database().pool(), standalone_workspace(), space));
    EXPECT_TRUE(verify_user_attachment_workspace(database().pool(), case_workspace("consultation"), space));
    EXPECT_EQ(verify_user_attachment_workspace(database().pool(), case_workspace("litigation"), space).error(), refused);
    // Starts as a standalone workspace of the kind accepted above, so archived_at is the one thing
    // that can cause the refusal.
    const std::string archived = standalone_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(workbench::testing::kT) + " WHERE id = " + q(archived));
    EXPECT_EQ(verify_user_attachment_workspace(database().pool(), archived, space).error(), refused);
    EXPECT_EQ(verify_user_attachment_workspace(database().pool(), core::new_uuid_v4(), space).error(), refused);
    EXPECT_EQ(verify_user_attachment_workspace(database().pool(), standalone_workspace(), other_space).error(), refused);
}

// The table's own guards, which every writer relies on.
class AttachmentTable : public AttachmentFixture {
protected:
    // The error text of inserting a user-selected row, "" when it went in.
    std::string insert(const std::string& workspace, const std::string& path = "/m/a.pdf",
                       const std::string& extra_columns = "", const std::string& extra_values = "",
                       const std::string& status = "'needs_ocr', NULL, NULL", const std::string& removed = "NULL") {
        // A fresh id for each call keeps a primary key clash from being mistaken for the rule
        // under test. last_id is set before the statement runs, so it changes even when the insert
        // is refused.
        const std::string id = core::new_uuid_v4();
        last_id = id;
        auto conn = database().acquire();
        // The arguments are pasted in as SQL. The extra columns and values must each begin with a
        // comma, status must supply three values (status, text reference, text hash), and removed
        // is an SQL expression. The path fills both source_path and canonical_path.
        auto done = (*conn)->exec(
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, "
            "derived_text_ref, derived_text_sha256, created_at, updated_at, removed_at" + extra_columns + ") VALUES (" +
            q(id) + ", " + q(space) + ", " + q(workspace) + ", 'a.pdf', 'a.pdf', " + q(path) + ", " + q(path) +
            ", 'linux:1:2', " + q(core::sha256_hex("a")) + ", 1, 'accessible', " + status + ", " +
            q(workbench::testing::kT) + ", " + q(workbench::testing::kT) + ", " + removed + extra_values + ")");
        return done ? "" : done.error().text();
    }
    // Returns the error text instead of failing the test, so callers can look for the wording of a
    // particular guard.
    std::string run(const std::string& sql) {
        auto conn = database().acquire();
        auto done = (*conn)->exec(sql);
        return done ? "" : done.error().text();
    }
    std::string last_id;
};

// Searching for the guard's message, and not just for some error, shows that the origin rule
// refused the row and not another constraint.
TEST_F(AttachmentTable, InsertGuardTakesOnlyUserWorkspacesAndNoManagedColumns) {
    const std::string invalid = "workspace attachment origin scope is invalid";
    EXPECT_NE(insert(case_workspace("litigation")).find(invalid), std::string::npos);
    EXPECT_EQ(insert(case_workspace("consultation")), "");
    const std::string archived = standalone_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(workbench::testing::kT) + " WHERE id = " + q(archived));
    EXPECT_NE(insert(archived).find(invalid), std::string::npos);

    const std::string ws = standalone_workspace();
    // Each of these columns is tried alone in a row that is otherwise acceptable, so a guard that
    // overlooks one of them fails under that column's name.
    const std::pair<const char*, std::string> managed[] = {
        {"managed_ingress_ref", q(std::string(32, 'a'))}, {"managed_case_id", q(core::new_uuid_v4())},
        {"managed_principal_id", q(principal)},           {"managed_document_ref", q(std::string(64, 'b'))},
        {"downloaded_at", q(workbench::testing::kT)},     {"managed_processing_state", "'processing_pending'"},
    };
    // Gives the rows the paths /m/1 to /m/6, so the rule of one active row per path cannot be what
    // refuses them.
    int n = 0;
    for (const auto& [column, value] : managed)
        EXPECT_NE(insert(ws, "/m/" + std::to_string(++n), std::string(", ") + column, ", " + value).find(invalid),
                  std::string::npos)
            << column;
    // The counter-check: an extra column that is not a managed one goes in, so the refusals above
    // are not caused by the way extra columns are added.
    EXPECT_EQ(insert(ws, "/m/media", ", media_type", ", 'application/pdf'"), "");
}

TEST_F(AttachmentTable, IdentityUpdatesDeletesAndTheDerivedTextRule) {
    const std::string ws = standalone_workspace();
    ASSERT_EQ(insert(ws), "");
    // Copied now because the inserts further down overwrite last_id.
    const std::string id = last_id;
    // The new owner is itself a valid workspace, so the refusal concerns the change of owner and
    // not the target.
    EXPECT_NE(run("UPDATE workspace_attachments SET workspace_id = " + q(standalone_workspace()) + " WHERE id = " + q(id))
                  .find("workspace attachment owner identity is immutable"),
              std::string::npos);
    EXPECT_NE(run("UPDATE workspace_attachments SET origin_kind = 'court_delivery' WHERE id = " + q(id))
                  .find("workspace attachment managed identity is immutable"),
              std::string::npos);
    EXPECT_NE(run("DELETE FROM workspace_attachments WHERE id = " + q(id))
                  .find("workspace attachments use logical removal outside governed purge"),
              std::string::npos);
    // A ready row keeps a derived text; no other row does.
    EXPECT_NE(insert(ws, "/m/r", "", "", "'ready', NULL, NULL"), "");
    // Uses a path of its own, as do its neighbours, so the path rule stays out of the result.
    EXPECT_NE(insert(ws, "/m/f", "", "", "'failed', 'workspace-attachments/x.md', NULL"), "");
    EXPECT_EQ(insert(ws, "/m/ok", "", "", "'ready', 'workspace-attachments/x.md', " + q(core::sha256_hex("t"))), "");
}

// Uniqueness covers the pair of workspace and path, and counts only rows whose removed_at is NULL.
TEST_F(AttachmentTable, OneActiveRowPerPathAndWorkspace) {
    const std::string ws = standalone_workspace(), other = standalone_workspace();
    ASSERT_EQ(insert(ws, "/m/same"), "");
    EXPECT_NE(insert(ws, "/m/same"), "");
    EXPECT_EQ(insert(other, "/m/same"), "");
    // This row goes in already removed, so the active row with the same path that follows is
    // accepted. It is how a file can be added again after its removal.
    EXPECT_EQ(insert(ws, "/m/gone", "", "", "'needs_ocr', NULL, NULL", q(workbench::testing::kT)), "");
    EXPECT_EQ(insert(ws, "/m/gone"), "");
}

}  // namespace
}  // namespace qm::workspace_attachments
