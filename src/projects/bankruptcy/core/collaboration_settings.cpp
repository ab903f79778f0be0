/*
 * Loads and stores one row of four switches per installation, and turns a switch that is off into
 * a refusal for the feature behind it. The require and recheck functions go through
 * require_switch, which loads the settings from the database on each call, so a saved change takes
 * effect at the next check with no cache to clear. Database errors are logged with their detail,
 * while the caller receives a fixed sentence.
 */
#include "projects/bankruptcy/core/collaboration_settings.h"

#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

std::expected<CollaborationSettings, std::string> load_bankruptcy_collaboration_settings(
    db::Pool& pool, const std::string& installation_id) {
    // Returns the bare sentence, which the callers wrap in std::unexpected; the lambda of the same
    // name in the save function returns it already wrapped.
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=collaboration_settings.load error_class=database detail=" + detail);
        return std::string("无法读取协作功能设置。");
    };
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(failure(conn.error().text()));
    // The column order here is shared by kColumns, values and the returned aggregate, so a new or
    // moved column must change in all of them.
    auto q = conn->get().query(
        "SELECT project_libraries_enabled,team_members_enabled,team_transfer_enabled,material_inbox_enabled "
        "FROM bankruptcy_collaboration_settings WHERE installation_id=?",
        installation_id);
    if (!q) return std::unexpected(failure(q.error().text()));
    auto row = q->step();
    if (!row) return std::unexpected(failure(row.error().text()));
    // An installation that has never saved is not an error: it gets the member defaults, with
    // material_inbox_enabled off and the other three on.
    if (!*row) return CollaborationSettings{};
    static constexpr const char* kColumns[] = {"project_libraries_enabled", "team_members_enabled",
                                               "team_transfer_enabled", "material_inbox_enabled"};
    bool values[4] = {};
    for (int i = 0; i < 4; ++i) {
        // A null is reported as a failure, so it is never taken for a switch that is off.
        if (q->column_is_null(i)) return std::unexpected(failure(std::string("column ") + kColumns[i] + " is null"));
        const auto v = q->column_int64(i);
        // Only 0 and 1 are accepted. A stored 2 in the second column fails with the detail "column
        // team_members_enabled is not a boolean" and is not treated as on.
        if (v != 0 && v != 1)
            return std::unexpected(failure(std::string("column ") + kColumns[i] + " is not a boolean"));
        values[i] = v == 1;
    }
    // Filled by position. All members are bool, so a swapped pair would still compile and exchange
    // two switches.
    return CollaborationSettings{values[0], values[1], values[2], values[3]};
}

std::expected<void, std::string> save_bankruptcy_collaboration_settings(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const CollaborationSettings& settings) {
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=collaboration_settings.save error_class=database detail=" + detail);
        return std::unexpected(std::string("无法保存协作功能设置。"));
    };
    auto conn = pool.acquire();
    if (!conn) return failure(conn.error().text());
    const auto flag = [](bool on) -> std::int64_t { return on ? 1 : 0; };
    // The first save inserts the row and later ones overwrite all four switches, so a caller
    // changing one must pass the current values of the rest. updated_at is set here only on the
    // overwriting path.
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_collaboration_settings(installation_id,project_libraries_enabled,team_members_enabled,"
        "team_transfer_enabled,material_inbox_enabled) VALUES(?,?,?,?,?) ON CONFLICT(installation_id) DO UPDATE SET "
        "project_libraries_enabled=excluded.project_libraries_enabled,team_members_enabled=excluded.team_members_enabled,"
        "team_transfer_enabled=excluded.team_transfer_enabled,material_inbox_enabled=excluded.material_inbox_enabled,"
        "updated_at=CURRENT_TIMESTAMP",
        installation_id, flag(settings.project_libraries_enabled), flag(settings.team_members_enabled),
        flag(settings.team_transfer_enabled), flag(settings.material_inbox_enabled));
    if (!done) return failure(done.error().text());
    return {};
}

namespace {

// The member pointer picks which switch is tested. A failed load is returned before the test, so
// the feature stays closed when its setting cannot be read.
std::expected<void, std::string> require_switch(db::Pool& pool, const std::string& installation_id,
                                                bool CollaborationSettings::*on, const char* refusal) {
    auto settings = load_bankruptcy_collaboration_settings(pool, installation_id);
    if (!settings) return std::unexpected(settings.error());
    if (!((*settings).*on)) return std::unexpected(std::string(refusal));
    return {};
}

}  // namespace

// Passes for an installation with no row, because this switch defaults to on.
std::expected<void, std::string> require_team_transfer_enabled(db::Pool& pool, const std::string& installation_id) {
    return require_switch(pool, installation_id, &CollaborationSettings::team_transfer_enabled,
                          "请先在工作台设置中启用项目发布与材料上传。");
}

// Refuses an installation with no row, because this switch defaults to off; it must be saved as on
// first.
std::expected<void, std::string> require_material_inbox_enabled(db::Pool& pool, const std::string& installation_id) {
    return require_switch(pool, installation_id, &CollaborationSettings::material_inbox_enabled,
                          "请先在协作设置中开启材料接收。");
}

std::expected<void, std::string> require_team_members_enabled(db::Pool& pool, const std::string& installation_id) {
    return require_switch(pool, installation_id, &CollaborationSettings::team_members_enabled,
                          "请先在工作台设置开启项目成员。");
}

// Reads the row afresh, so a switch turned off since the first check is noticed; only the refusal
// text differs from require_team_members_enabled.
std::expected<void, std::string> recheck_team_members_enabled(db::Pool& pool, const std::string& installation_id) {
    return require_switch(pool, installation_id, &CollaborationSettings::team_members_enabled, "项目成员功能已关闭。");
}

}  // namespace qm::bankruptcy
