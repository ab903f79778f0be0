/*
 * Turns a row's stored status and error into what the front end shows, and checks whether a
 * workspace takes user-selected attachments. The two mappings hand over to the workbench
 * snapshot's functions; the check makes one query.
 */
#include "workspace/workspace_attachments/attachments.h"

#include "foundation/db/connection.h"
#include "workspace/workbench/snapshot_values.h"

namespace qm::workspace_attachments {

std::string attachment_display_status(std::string_view extraction_status, const std::optional<std::string>& last_error) {
    // The snapshot shows its items by the same rule.
    return workbench::source_display_status(extraction_status, last_error);
}

std::optional<std::string> attachment_public_error(std::string_view extraction_status, bool court_delivery,
                                                   const std::optional<std::string>& last_error) {
    // Comes before the general rule, which would give the stored text; a court delivery in another
    // status falls through.
    if (extraction_status == "failed" && court_delivery) return std::string(kCourtAttachmentFailedCode);
    return workbench::source_last_error(extraction_status, last_error);
}

std::expected<void, std::string> verify_user_attachment_workspace(db::Pool& pool, std::string_view workspace_id,
                                                                  std::string_view data_space_id) {
    // Sets database failures apart from the plain refusal below.
    constexpr std::string_view prefix = "验证工作区附件作用域失败:";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    // The alias must stay "workspace", the one the shared condition was built for.
    const std::string sql = "SELECT EXISTS (SELECT 1 FROM workbench_workspaces workspace WHERE workspace.id = ?1 "
                            "AND workspace.data_space_id = ?2 AND " +
                            std::string(USER_ATTACHMENT_WORKSPACE_SQL) + ")";
    auto st = (*conn)->query(sql, workspace_id, data_space_id);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(std::string(prefix) + row.error().text());
    // An unknown id and a wrong data space get the same answer.
    if (!*row || st->column_int64(0) == 0)
        return std::unexpected(std::string("工作区不存在、已归档或不允许挂工作区材料"));
    return {};
}

}  // namespace qm::workspace_attachments
