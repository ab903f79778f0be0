/*
 * Hands the hearing nodes of a data space's trusted timelines to the timeline promotion, with at
 * most one completed pass per data space in a process. The entry point fetches the cell of the
 * space, holds its mutex for the whole pass and marks it done only when the pass returns without
 * an error. The pass itself loads the nodes, keeps the hearings, groups them by case and promotes
 * each group under the host principal.
 */
#include "case/home_board/hearing_backfill.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/deadline_text.h"
#include "case/home_board/trusted_timeline.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

namespace tp = timeline_promotion;

namespace {

struct Cell {
    std::mutex running;  // one initialiser per data space at a time
    // Read and written only while `running` is held. It stays false after a failed pass, which is
    // what lets the next call scan again.
    bool done = false;
};

// The registry lock covers only the lookup, and the shared pointer keeps the cell usable after it
// is released, so a long pass in one space does not hold up another. Map and mutex are never
// freed, so they outlive static destruction.
std::shared_ptr<Cell> cell_of(std::string_view data_space_id) {
    static std::mutex* registry_mu = new std::mutex();
    static auto* registry = new std::map<std::string, std::shared_ptr<Cell>, std::less<>>();
    std::lock_guard lock(*registry_mu);
    auto it = registry->find(data_space_id);
    if (it == registry->end()) it = registry->emplace(std::string(data_space_id), std::make_shared<Cell>()).first;
    return it->second;
}

std::expected<tp::ExecutionPrincipal, std::string> host_principal(db::V5Database& database, std::string_view space) {
    auto id = db::resolve_host_principal(database.pool(), space);
    if (!id) return std::unexpected(id.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    // The columns are read by position into the aggregate below, so their order must match its
    // fields.
    auto st = conn->get().query(
        "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals "
        "WHERE id = ? AND data_space_id = ?",
        *id, space);
    if (!st) return std::unexpected(st.error().text());
    auto step = st->step();
    if (!step) return std::unexpected(step.error().text());
    if (!*step) return std::unexpected(std::string("execution principal 不存在"));
    return tp::ExecutionPrincipal{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                  st->column_text(4)};
}

std::expected<void, std::string> backfill(db::V5Database& database, std::string_view space) {
    auto timeline = load_trusted_timeline_nodes(database.pool(), space);
    if (!timeline) return std::unexpected("读取可信时间轴失败: " + timeline.error().text());
    std::map<std::string, std::vector<tp::TimelinePromotionRow>> groups;
    for (const auto& node : timeline->nodes) {
        const auto date = node.date_text ? std::optional<std::string_view>(*node.date_text) : std::nullopt;
        const auto note = node.note ? std::optional<std::string_view>(*node.note) : std::nullopt;
        if (!is_hearing_timeline_item(node.event, date, note)) continue;
        tp::TimelinePromotionRow row;
        row.row_id = node.row_id;
        row.event = node.event;
        row.date = node.date_text;
        row.note = node.note;
        row.expires_at = node.expiry_text ? node.expiry_text : node.expiry_date;
        groups[node.case_id].push_back(std::move(row));
    }
    size_t scanned_cases = 0, promoted = 0;
    // The principal is resolved only when there is something to promote; a space without hearing
    // nodes completes without one.
    if (!groups.empty()) {
        auto principal = host_principal(database, space);
        if (!principal) return std::unexpected(principal.error());
        for (const auto& [case_id, rows] : groups) {
            ++scanned_cases;
            // A failing case is logged and the loop goes on. The pass still returns success, so
            // the space counts as done.
            auto outcome = tp::promote_timeline_candidates(database, *principal, space, case_id, rows);
            if (outcome)
                promoted += outcome->promoted_row_ids.size();
            else
                base::append_diagnostic_log_line("[hearing_backfill] case " + case_id + " 补生成失败: " +
                                                 outcome.error().text());
        }
    }
    base::append_diagnostic_log_line("[hearing_backfill] 存量开庭补生成完成: scanned_cases=" +
                                     std::to_string(scanned_cases) + " promoted=" + std::to_string(promoted));
    return {};
}

}  // namespace

void run_hearing_backfill(db::V5Database& database, std::string_view data_space_id) {
    const auto cell = cell_of(data_space_id);
    // A second caller for the same space waits here until the running pass ends, then finds `done`
    // set or makes its own attempt.
    std::lock_guard running(cell->running);
    if (cell->done) return;
    if (auto r = backfill(database, data_space_id); !r) {
        base::append_diagnostic_log_line("[hearing_backfill] 存量开庭补生成未完成，下次读取再试: " + r.error());
        return;
    }
    cell->done = true;
}

}  // namespace qm::home_board
