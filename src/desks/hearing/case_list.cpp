/*
 * Builds the list in one pass by joining two reads: the home board's case projections and a
 * grouped count of undeleted hearing sessions. The counts go into a map that the loop over the
 * cases looks up, so no query runs per case. A failure in either read ends the whole call with a
 * persistence error, never a partial list.
 */
#include "desks/hearing/case_list.h"

#include <algorithm>
#include <map>

#include "foundation/core/time.h"
#include "case/home_board/home_projection.h"

namespace qm::hearing {

void sort_hearing_case_list(std::vector<HearingCaseListItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const HearingCaseListItem& a, const HearingCaseListItem& b) {
        // Settles keyed against unkeyed items first, so the next line may dereference b's key once
        // a has one. Keys 200, none, 100 come out as 100, 200, none.
        if (a.sort_key.has_value() != b.sort_key.has_value()) return a.sort_key.has_value();
        if (a.sort_key && *a.sort_key != *b.sort_key) return *a.sort_key < *b.sort_key;
        // The timestamps are compared as text, so newest first holds only while they share one
        // sortable format.
        return a.updated_at > b.updated_at;
    });
}

HearingResult<std::vector<HearingCaseListItem>> list_hearing_cases(const HearingContext& ctx) {
    constexpr std::string_view op = "list_hearing_cases_core";
    auto board = home_board::load_home_case_projections(*ctx.pool, ctx.space, std::chrono::system_clock::now(), true);
    if (!board) return std::unexpected(hearing_persistence_failure(op, board.error().text()));
    std::map<std::string, std::int64_t> counts;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
        auto stmt = conn->get().query(
            "SELECT case_id, COUNT(*) FROM hearing_sessions WHERE data_space_id = ?1 AND deleted_at IS NULL GROUP BY "
            "case_id",
            ctx.space);
        if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
        while (true) {
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
            if (!*has) break;
            counts[stmt->column_text(0)] = stmt->column_int64(1);
        }
    }
    std::vector<HearingCaseListItem> items;
    for (const auto& c : board->list.cases) {
        // Skipped cases may still have sessions in counts; those entries are simply never looked
        // up.
        if (c.classification == "criminal" || c.classification == "execution") continue;
        HearingCaseListItem item;
        item.case_id = c.case_id;
        item.title = c.title;
        item.case_number = c.case_number;
        item.updated_at = c.updated_at;
        item.next_hearing = home_board::home_next_hearing_json(c.next_hearing);
        const auto& h = c.next_hearing;
        // In other states the item still carries the next_hearing JSON but gets no date and no
        // sort key, which puts it in the later group.
        if (h.state == "confirmed_upcoming" || h.state == "ai_upcoming") {
            item.next_hearing_date = h.schedule.value;
            item.sort_key = h.business_sort_millis;
        }
        // GROUP BY yields no row for a case without sessions, so a missing entry means the default
        // 0 stays.
        if (const auto it = counts.find(c.case_id); it != counts.end()) item.hearing_session_count = it->second;
        items.push_back(std::move(item));
    }
    sort_hearing_case_list(items);
    return items;
}

}  // namespace qm::hearing
