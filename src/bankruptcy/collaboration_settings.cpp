/*
 * Reads the four collaboration switches of one installation from its database row and checks them
 * strictly before handing them out. An installation without a row gets the default settings, while
 * a database error or a malformed value fails the whole load, so no partly read settings are
 * returned.
 */
#include "bankruptcy/collaboration_settings.h"

#include "base/diagnostic_log.h"

namespace qm::bankruptcy {

std::expected<CollaborationSettings, std::string> load_bankruptcy_collaboration_settings(
    db::Pool& pool, const std::string& installation_id) {
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=collaboration_settings.load error_class=database detail=" + detail);
        return std::string("无法读取协作功能设置。");
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(failure(conn.error().text()));
    auto q = conn->get().query(
        "SELECT project_libraries_enabled,team_members_enabled,team_transfer_enabled,material_inbox_enabled "
        "FROM bankruptcy_collaboration_settings WHERE installation_id=?",
        installation_id);
    if (!q) return std::unexpected(failure(q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(failure(row.error().text()));
    if (!*row) return CollaborationSettings{};
    // The names serve the log texts only, but must keep the order of the SELECT list, since both
    // are addressed by the same index.
    static constexpr const char* kColumns[] = {"project_libraries_enabled", "team_members_enabled",
                                               "team_transfer_enabled", "material_inbox_enabled"};
    bool values[4] = {};
    for (int i = 0; i < 4; ++i) {
        // Checked before the integer is read, because SQLite converts NULL to 0 and the column
        // would pass as switched off.
        if (q->column_is_null(i)) return std::unexpected(failure(std::string("column ") + kColumns[i] + " is null"));
        const auto v = q->column_int64(i);
        if (v != 0 && v != 1)
            return std::unexpected(failure(std::string("column ") + kColumns[i] + " is not a boolean"));
        values[i] = v == 1;
    }
    // Filled by position: a row of 1,0,1,0 gives true, false, true, false, whereas a 2 in any
    // column has already failed above.
    return CollaborationSettings{values[0], values[1], values[2], values[3]};
}

}  // namespace qm::bankruptcy
