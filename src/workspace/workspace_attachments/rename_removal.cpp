/*
 * Renames and soft-removes attachment rows through guarded SQL updates. Both operations run the
 * workspace check first, then match a row only if its id, data space and workspace fit and
 * removed_at is still null. The rename validates the new name before it acquires a connection. The
 * removal takes the text lock, reads the reference to the derived text, marks the row and deletes
 * the file last. Failures come back as text, with a prefix naming the step when the database
 * failed.
 */
#include "workspace/workspace_attachments/rename_removal.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/workspace_attachments/attachments.h"
#include "workspace/workspace_attachments/derived_text.h"

namespace qm::workspace_attachments {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<std::string, std::string> validate_attachment_display_name(std::string_view raw) {
    const std::string_view name = core::trim_unicode_whitespace(raw);
    if (name.empty()) return refuse("材料名称不能为空");
    // Counts Unicode scalars, not bytes: 120 times "字" passes although it takes 360 bytes in
    // UTF-8. White space at the ends was trimmed before, so it does not use up the limit.
    if (core::count_scalars(name) > kMaxAttachmentNameChars)
        return refuse(fmt::format("材料名称最多 {} 个字", kMaxAttachmentNameChars));
    if (name.find_first_of("/\\") != std::string_view::npos) return refuse("材料名称不能包含斜杠：那会被当成目录层级");
    // Covers 0x00 to 0x1F and 0x7F to 0x9F. The test needs scalars: "一" is E4 B8 80 in UTF-8, and
    // its last byte alone would look like a control character.
    for (const core::Utf8Step s : core::Utf8Scalars(name))
        if (s.scalar <= 0x1F || (s.scalar >= 0x7F && s.scalar <= 0x9F)) return refuse("材料名称不能包含控制字符");
    return std::string(name);
}

std::expected<void, std::string> rename_workspace_attachment(db::Pool& pool, std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             std::string_view attachment_id,
                                                             std::string_view display_name) {
    QM_TRY(verify_user_attachment_workspace(pool, workspace_id, data_space_id));
    const std::string name = QM_TRY(validate_attachment_display_name(display_name));
    constexpr std::string_view prefix = "重命名工作区材料失败:";
    auto conn = pool.acquire();
    if (!conn) return refuse(std::string(prefix) + conn.error().text());
    auto changed = (*conn)->execute(
        "UPDATE workspace_attachments SET display_name = ?1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 "
        "AND workspace_id = ?5 AND removed_at IS NULL",
        name, core::now_rfc3339(), attachment_id, data_space_id, workspace_id);
    if (!changed) return refuse(std::string(prefix) + changed.error().text());
    // Zero rows can mean an unknown id, another workspace or data space, or a removed row; the
    // update cannot tell them apart, so one answer covers them.
    if (*changed == 0) return refuse("材料不存在或不属于当前工作区");
    return {};
}

std::expected<void, std::string> remove_workspace_attachment(db::Pool& pool, const base::V5Paths& paths,
                                                             std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             std::string_view attachment_id) {
    QM_TRY(verify_user_attachment_workspace(pool, workspace_id, data_space_id));
    // Held to the deletion, so a writer of this text cannot put a fresh file
    // in place between the removal and the deletion.
    const AttachmentTextLock text_lock = lock_attachment_derived_text(attachment_id);
    // Stays empty when the column is NULL, and then no file is deleted.
    std::optional<std::string> derived_ref;
    {
        constexpr std::string_view prefix = "读取待移除附件失败:";
        auto conn = pool.acquire();
        if (!conn) return refuse(std::string(prefix) + conn.error().text());
        auto st = (*conn)->query("SELECT derived_text_ref FROM workspace_attachments WHERE id = ?1 AND "
                                 "data_space_id = ?2 AND workspace_id = ?3 AND removed_at IS NULL",
                                 attachment_id, data_space_id, workspace_id);
        if (!st) return refuse(std::string(prefix) + st.error().text());
        auto row = st->step();
        if (!row) return refuse(std::string(prefix) + row.error().text());
        if (!*row) return refuse("附件不存在或不属于当前工作区");
        derived_ref = st->column_optional_text(0);
    }
    {
        constexpr std::string_view prefix = "移除工作区附件失败:";
        const std::string now = core::now_rfc3339();
        auto conn = pool.acquire();
        if (!conn) return refuse(std::string(prefix) + conn.error().text());
        // One timestamp fills both columns, so they are equal after a removal. The removed_at
        // condition keeps an earlier removal time from being overwritten.
        auto changed = (*conn)->execute(
            "UPDATE workspace_attachments SET removed_at = ?1, updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 "
            "AND workspace_id = ?4 AND removed_at IS NULL",
            now, attachment_id, data_space_id, workspace_id);
        if (!changed) return refuse(std::string(prefix) + changed.error().text());
    }
    // Reached only once the row is marked: a failed update returns above and leaves the still
    // active row its text.
    if (derived_ref) {
        // Only the derived text goes; the source file is the lawyer's.
        std::error_code ignored;
        // The error_code overload reports failure without throwing, and the result is dropped, so
        // a missing file does not turn a finished removal into an error.
        std::filesystem::remove(derived_text_file(paths, *derived_ref), ignored);
    }
    return {};
}

}  // namespace qm::workspace_attachments
