// The case timelines that can still be trusted: the "case_timeline" rows of
// each active litigation case's current overview projection (its receipt
// agreeing with it, its report head pointing at it), with the lawyer's field
// overrides applied. Read by the calendar, the feed, the hearing backfill
// and the case memory export. A bad row is left out with a warning code.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::home_board {

struct TrustedTimelineRow {
    std::string case_id, case_title, row_state;
    std::optional<std::string> logical_key, payload_json, row_id;
    std::optional<int64_t> ordinal;
    std::optional<std::string> projection_id, event_override_json, date_override_json, note_override_json,
        expires_at_override_json;
};

struct TrustedTimelineNode {
    std::string case_id, case_title, row_id, projection_id, logical_key, row_state, event;
    std::optional<std::string> date, date_text, note, expiry_date, expiry_text;
    int64_t ordinal = 0;
};

struct TimelineTextField {
    enum class Kind { none, text, invalid };
    Kind kind = Kind::none;
    std::string text;
};
TimelineTextField timeline_text_field(const core::Json& payload, std::string_view key,
                                      const std::optional<std::string>& override_json);

struct ReadTimelineRow {
    std::optional<TrustedTimelineNode> node;
    std::set<std::string> warnings;
};
ReadTimelineRow read_trusted_timeline_row(const TrustedTimelineRow& row);

struct TrustedTimeline {
    std::vector<TrustedTimelineNode> nodes;  // by case id, then ordinal
    std::set<std::string> reason_codes;
};
// Its one statement (the data space bound to both parameters).
std::string_view trusted_timeline_sql();
db::DbResult<TrustedTimeline> load_trusted_timeline_nodes(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::home_board
