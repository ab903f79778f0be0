// Unread materials of a project set aside by the lawyer, and taken back: the
// source-view coverage items of the project's latest index job.
#include <set>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/materials/coverage_units.h"
#include "case/materials/root_observation.h"

namespace qm::diligence_projects {
namespace {

// Stands before the earlier reason of an item the user set aside. Skipping writes it and restoring
// looks for it, so changing the text would leave rows already stored with the old prefix
// impossible to restore.
constexpr std::string_view kUserPrefix = "excluded:user:";

}  // namespace

// The limit counts bytes, not characters: a path of three-byte UTF-8 characters may have at most
// 1365 of them.
bool is_safe_material_relative_path(std::string_view path) {
    // The names this system can address inside the material folder; "\",
    // "X:" and "a..b" are ordinary names here.
    return path.size() <= 4096 && !core::is_blank(path) && materials::is_safe_relative_path(path);
}

// Answers an error when the read fails, an empty optional when the project has no such job, and
// otherwise the newest job's id. The id breaks ties between jobs created at the same time, so
// repeated calls agree.
std::expected<std::optional<std::string>, std::string> latest_diligence_index_job_id(db::V5Database& database,
                                                                                     std::string_view space,
                                                                                     std::string_view project_id) {
    const std::string prefix = "读取尽调材料处理任务失败:";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(prefix + conn.error().text());
    auto st = (*conn)->query(
        "SELECT id FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id = ?2 AND "
        "goal = 'diligence_material_index_v1' ORDER BY created_at DESC, id DESC LIMIT 1",
        space, project_id);
    if (!st) return std::unexpected(prefix + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(prefix + row.error().text());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->column_text(0));
}

// Serves both directions: skipping lists the "failed" items, restoring the "excluded" ones.
std::expected<std::vector<DiligenceCoverageItem>, std::string> list_diligence_coverage_items(
    db::V5Database& database, std::string_view space, std::string_view job_id, std::string_view state) {
    const std::string prefix = "读取材料处理结果失败:";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(prefix + conn.error().text());
    // The LEFT JOINs keep items that have no source view or no binding; their path may still come
    // from `unit_ref`.
    auto st = (*conn)->query(
        "SELECT ci.id, ci.reason_code, binding.relative_path, ci.unit_ref FROM coverage_items ci "
        "LEFT JOIN source_views view ON view.id = ci.source_view_id AND view.data_space_id = ci.data_space_id "
        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
        "binding.data_space_id = view.data_space_id "
        "WHERE ci.data_space_id = ?1 AND ci.analysis_job_id = ?2 AND ci.coverage_kind = 'source_view' AND "
        "ci.state = ?3",
        space, job_id, state);
    if (!st) return std::unexpected(prefix + st.error().text());
    std::vector<DiligenceCoverageItem> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(prefix + row.error().text());
        if (!*row) break;
        DiligenceCoverageItem item;
        item.id = st->column_text(0);
        // A NULL reason becomes an empty string here, so callers cannot tell the two apart.
        item.reason_code = st->column_is_null(1) ? std::string() : st->column_text(1);
        std::optional<std::string> path;
        if (!st->column_is_null(2) && is_safe_material_relative_path(st->column_text(2))) path = st->column_text(2);
        // The fallback runs when the binding has no path and also when its path fails the check.
        // The decoded path must pass the same check, otherwise the item is returned without a
        // path.
        if (!path && !st->column_is_null(3)) {
            auto decoded = materials::parse_prelink_unit_ref(st->column_text(3));
            if (decoded && *decoded && is_safe_material_relative_path(**decoded)) path = **decoded;
        }
        item.relative_path = std::move(path);
        out.push_back(std::move(item));
    }
    return out;
}

// Returns the number of coverage items changed, which can differ from the number of paths asked
// for: items sharing a path each count, and materials skipped earlier add nothing.
std::expected<std::int64_t, std::string> skip_diligence_unread_materials(db::V5Database& database,
                                                                         std::string_view space,
                                                                         const SkipDiligenceUnreadInput& input) {
    if (auto p = load_diligence_project(database, space, input.project_id); !p)
        return std::unexpected("diligence_skip_" + std::string(diligence_error_code(p.error())));
    if (input.relative_paths.empty() && !input.all_unread) return std::unexpected(std::string("请选择要跳过的材料"));
    // The limit applies to the list as sent, repeated paths included. It does not bound how many
    // items `all_unread` may reach.
    if (input.relative_paths.size() > 800) return std::unexpected(std::string("一次最多跳过 800 份"));
    // One bad path refuses the whole request before the job is looked up, even when `all_unread`
    // is set.
    for (const auto& p : input.relative_paths)
        if (!is_safe_material_relative_path(p)) return std::unexpected(std::string("材料路径无效"));
    auto job = latest_diligence_index_job_id(database, space, input.project_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(std::string("还没有材料处理记录，不能跳过"));
    auto unread = list_diligence_coverage_items(database, space, **job, "failed");
    if (!unread) return std::unexpected(unread.error());
    const std::set<std::string> requested(input.relative_paths.begin(), input.relative_paths.end());
    std::set<std::string> matched;
    std::vector<std::string> targets;
    for (const auto& item : *unread) {
        // An item without a path is passed over even for `all_unread`, since restoring finds items
        // by path and could not bring it back.
        if (!item.relative_path) continue;
        if (!input.all_unread && !requested.contains(*item.relative_path)) continue;
        // Prevents a second prefix in front of a reason that already has one.
        if (item.reason_code.starts_with(kUserPrefix)) continue;
        // Paths are collected once each, but every item goes into the targets: two failed items
        // with one path give one match and two updates.
        matched.insert(*item.relative_path);
        targets.push_back(item.id);
    }
    if (!input.all_unread)
        for (const auto& p : input.relative_paths) {
            // A requested path with no failed item to skip is accepted if it is already excluded,
            // whatever the reason, so repeating a skip is no error. A path found in neither list
            // refuses the request before anything is written.
            if (matched.contains(p)) continue;
            auto skipped = list_diligence_coverage_items(database, space, **job, "excluded");
            if (!skipped) return std::unexpected(skipped.error());
            bool found = false;
            for (const auto& item : *skipped) found = found || item.relative_path == std::optional<std::string>(p);
            if (!found) return std::unexpected(std::string("没有找到这份没读出来的材料"));
        }
    // Everything asked for was skipped earlier, or nothing is unread; no write transaction is
    // opened.
    if (targets.empty()) return 0;
    const std::string now = core::now_rfc3339();
    // The items were listed before this transaction began, so their state may have changed since.
    // The UPDATE therefore tests for 'failed' again.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected("开启跳过事务失败:" + txn.error().text());
    for (const auto& id : targets) {
        // The old reason is kept behind the prefix for a later restore. A NULL reason becomes
        // "excluded:user:unread", and restoring that gives "unread", not NULL.
        auto changed = txn->conn().execute(
            "UPDATE coverage_items SET state = 'excluded', required = 0, reason_code = ?1 || COALESCE(reason_code, "
            "'unread'), updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 AND state = 'failed'",
            kUserPrefix, now, id, space);
        if (!changed) return std::unexpected("跳过材料失败:" + changed.error().text());
        // Another change got there first. Returning before the commit means the batch is not
        // committed in part.
        if (*changed != 1) return std::unexpected(std::string("材料处理状态已经变化，请刷新后再跳过"));
    }
    if (auto c = txn->commit(); !c) return std::unexpected("提交跳过失败:" + c.error().text());
    return static_cast<std::int64_t>(targets.size());
}

// Reverses a skip for every item of the latest job with this path, and returns how many were
// selected. Items excluded for other reasons lack the user prefix and are not touched.
std::expected<std::int64_t, std::string> restore_diligence_skipped_material(db::V5Database& database,
                                                                            std::string_view space,
                                                                            std::string_view project_id,
                                                                            std::string_view relative_path) {
    if (auto p = load_diligence_project(database, space, project_id); !p)
        return std::unexpected("diligence_skip_" + std::string(diligence_error_code(p.error())));
    if (!is_safe_material_relative_path(relative_path)) return std::unexpected(std::string("材料路径无效"));
    auto job = latest_diligence_index_job_id(database, space, project_id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(std::string("还没有材料处理记录，不能恢复"));
    auto excluded = list_diligence_coverage_items(database, space, **job, "excluded");
    if (!excluded) return std::unexpected(excluded.error());
    // Holds pointers into `excluded`, which must stay alive and unchanged until the updates are
    // done.
    std::vector<const DiligenceCoverageItem*> kept;
    for (const auto& item : *excluded)
        if (item.reason_code.starts_with(kUserPrefix) && item.relative_path == std::optional<std::string>(relative_path))
            kept.push_back(&item);
    if (kept.empty()) return std::unexpected(std::string("这份材料不在已跳过清单里"));
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected("开启恢复事务失败:" + txn.error().text());
    for (const auto* item : kept) {
        // The filter above has checked the prefix, so cutting off its length stays within the
        // string. "excluded:user:unread" leaves "unread".
        const std::string_view rest = core::trim_unicode_whitespace(std::string_view(item->reason_code).substr(kUserPrefix.size()));
        // With nothing behind the prefix the column goes back to NULL, not to an empty string.
        const std::optional<std::string> reason = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
        // Sets `required` back to 1 along with the state, undoing both changes the skip made.
        auto changed = txn->conn().execute(
            "UPDATE coverage_items SET state = 'failed', required = 1, reason_code = ?1, updated_at = ?2 WHERE id = "
            "?3 AND data_space_id = ?4 AND state = 'excluded'",
            reason, now, item->id, space);
        if (!changed) return std::unexpected("恢复跳过的材料失败:" + changed.error().text());
    }
    if (auto c = txn->commit(); !c) return std::unexpected("提交恢复失败:" + c.error().text());
    return static_cast<std::int64_t>(kept.size());
}

}  // namespace qm::diligence_projects
