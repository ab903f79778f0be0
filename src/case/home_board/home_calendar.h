// The home calendar: one dated list over every active litigation case
// (confirmed hearings, hearing candidates awaiting review, preservation
// renewals, open work items, dated timeline nodes) and the lawyer's own
// entries. A row that cannot be shown is left out with a reason code.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/home_board/deadline_text.h"
#include "case/home_board/manual_calendar.h"
#include "case/home_board/trusted_timeline.h"

namespace qm::home_board {

// In this order, which is also a sort key.
enum class HomeCalendarEventKind { hearing, mediation, preservation_renewal, repayment, timeline_node, work_item, reminder };
std::string_view to_string(HomeCalendarEventKind kind);

struct CalendarEventRecord {
    std::string id, date;
    std::optional<std::string> time;
    std::string title;
    HomeCalendarEventKind kind = HomeCalendarEventKind::reminder;
    std::optional<std::string> case_id;
    std::string case_title;
    std::optional<std::string> note, manual_reminder_id;
    std::optional<HearingPlace> hearing_place;
    std::string match_text;
    std::optional<std::string> preservation_started_on;
    std::optional<PreservationAssetCode> preservation_asset_kind;
};

struct HomeCalendarProjection {
    std::set<std::string> reason_codes;
    std::vector<CalendarEventRecord> items;
};

// Timeline nodes that name a procedural step, or expire within 90 days.
std::vector<CalendarEventRecord> timeline_node_calendar_events(const std::vector<TrustedTimelineNode>& nodes,
                                                               core::SystemTime now);

std::expected<HomeCalendarProjection, HomeCalendarError> collect_home_calendar_events(db::Pool& pool,
                                                                                     std::string_view data_space_id,
                                                                                     core::SystemTime now);

core::Json home_calendar_projection_json(const HomeCalendarProjection& projection);

}  // namespace qm::home_board
