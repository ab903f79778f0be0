/*
 * Handles the export command: it checks the save path, finds the data space, gathers the
 * document's inputs from the database and hands them to write_case_memory_file. `gather` reads the
 * clock once and uses that instant for the export date, the board and the near-term window, so
 * they agree on the present. The near-term dates come last because they are collected from the
 * loaded board. Errors travel up as text and end the export, and a use is counted only once the
 * file is written.
 */
#include "desks/case_memory/commands.h"

#include <algorithm>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_domain/projection.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "desks/case_memory/case_memory_export.h"
#include "case/home_board/home_dates.h"
#include "case/home_board/home_projection.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::case_memory {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// A clock registered in the managed state takes precedence over the system clock, so the export
// can be run at a fixed time.
const core::Clock& clock_of(const CommandCall& call) {
    if (const core::Clock* c = call.managed_state().get<core::Clock>()) return *c;
    return core::system_clock_instance();
}

// The report-recorded hearings and expiries of the near-term window, by case
// and date, and whether some timeline rows could not be read.
std::expected<void, std::string> gather_upcoming(db::V5Database& database, const std::string& space,
                                                 core::SystemTime now, const home_board::HomeCaseProjectionList& board,
                                                 CaseMemoryInputs& in) {
    auto pending = reminders::collect_timeline_pending(database, space, now, board);
    if (!pending) return std::unexpected(pending.error().text());
    // Today is taken in the application's zone and turned into a day number, so the distance to
    // each due date is a plain count of days. Without it no window can be applied, hence the
    // error; an unreadable due date below drops only its own item.
    const auto today = home_board::date_key_days(home_board::today_in_application_zone(now));
    if (!today) return std::unexpected(std::string("提醒中枢读取失败：当前日期无法读取"));
    for (const auto& item : pending->reminders) {
        if (item.kind != "timeline_pending_hearing" && item.kind != "timeline_pending_preservation") continue;
        if (!item.case_file_id) continue;
        const auto due = home_board::date_key_days(item.due_local_date);
        if (!due) continue;
        const bool hearing = item.source_kind == "hearing";
        const int64_t ahead = *due - *today;
        // Both ends are included: an expiry due today or 60 days ahead stays, while one 61 days
        // ahead or due yesterday goes. Hearings are kept up to 365 days ahead.
        if (ahead < 0 || ahead > (hearing ? 365 : 60)) continue;
        // Staleness is known per case, so all entries of a stale case are marked.
        in.upcoming.push_back(CaseMemoryUpcomingEntry{*item.case_file_id, item.due_local_date, hearing,
                                                      pending->stale_case_ids.contains(*item.case_file_id)});
    }
    // Year-first dates sort correctly as text. The stable sort keeps the feed's order for entries
    // with the same case and date.
    std::stable_sort(in.upcoming.begin(), in.upcoming.end(), [](const auto& a, const auto& b) {
        return std::tie(a.case_id, a.date) < std::tie(b.case_id, b.date);
    });
    // Rows that could not be read do not fail the export; they only set this flag for the
    // renderer.
    in.timeline_incomplete = !pending->reason_codes.empty();
    return {};
}

std::expected<CaseMemoryInputs, std::string> gather(const CommandCall& call, db::V5Database& database,
                                                    const std::string& space) {
    CaseMemoryInputs in;
    const core::SystemTime now = clock_of(call).now();
    in.local_zone = local_time_zone_name();
    in.export_date = local_date_text(now, in.local_zone);
    auto board = home_board::load_home_case_projections(database.pool(), space, now, true);
    if (!board) return std::unexpected(board.error().text());
    in.skipped_unsupported = static_cast<int64_t>(board->skipped);
    // Ended cases are kept here so that they can be counted as skipped; only the overview loading
    // below passes over them.
    for (const auto& item : board->list.cases) in.cards.push_back(home_board::home_case_projection_item_json(item));
    in.parties = QM_TRY(load_case_memory_parties(database.pool(), space));
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected("提醒中枢读取失败：" + conn.error().text());
    for (const auto& card : in.cards) {
        if (is_ended_case(card)) continue;
        const std::string id = card["caseId"];
        auto active = case_domain::load_active_case_projection_json(conn->get(), id);
        // Null both when the load fails and when the case has no active projection; the overview
        // is still requested. The pointer refers into `active`, so it is valid for this round of
        // the loop only.
        const case_domain::CaseProjection* projection = active && *active ? &**active : nullptr;
        auto overview = case_detail::load_case_elements_projection(conn->get(), space, id, projection);
        if (!overview) return std::unexpected(overview.error());
        // A null overview gets no entry, so a key in the map means that the case has one.
        if (!overview->is_null()) in.overviews[id] = std::move(*overview);
    }
    QM_TRY(gather_upcoming(database, space, now, board->list, in));
    return in;
}

}  // namespace

void register_case_memory_commands(commands::CommandTable& table) {
    table.add_async("export_case_memory_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string save_path = QM_TRY(call.arg<std::string>("savePath"));
        if (core::is_blank(save_path)) return CommandError(std::string("保存路径为空"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Logs the text and answers with the same text; used for failures before the write.
        auto fail = [](std::string text) {
            base::append_diagnostic_log_line("[case-memory-export] operation=build failed: " + text);
            return CommandError(std::move(text));
        };
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return fail(space.error());
        auto inputs = gather(call, *database, *space);
        if (!inputs) return fail(inputs.error());
        auto summary = write_case_memory_file(save_path, *inputs);
        // Not passed through `fail`, whose log line would name the build step instead of the
        // write.
        if (!summary) return CommandError(summary.error());
        commands::count_feature_usage(call.managed_state(), "action:case_memory_export");
        return case_memory_summary_json(*summary);
    });
}

}  // namespace qm::case_memory
