// Hearing candidates that wait for the lawyer's review, as the home board and
// the calendar show them: the query of pending candidates and the projection
// of each row into a displayable candidate or a reason code. A candidate
// whose time a known hearing of the case already holds is hidden.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"

namespace qm::home_board {

struct PendingHearingCandidateRow {
    std::string candidate_id, case_id, case_title, procedure_id, procedure_label, payload_json;
};

// A local date key and an optional "%H:%M".
struct ScheduleKey {
    std::string local_date;
    std::optional<std::string> local_time;
};

struct PendingHearingCandidate {
    std::string temporal_precision;  // "date_time" or "date_only"
    std::string temporal_value;      // startsAtUtc or localDate
    std::string timezone;
    std::string case_id, case_title, candidate_id, procedure_id, title;
    std::optional<std::string> venue, courtroom;
    int64_t starts_at = 0;  // the resolved instant, Unix milliseconds
    int64_t days_until = 0;
};

struct ProjectedCandidates {
    std::vector<PendingHearingCandidate> candidates;
    std::set<std::string> reason_codes;
};

// Pending hearing candidates of the data space (of active litigation cases),
// or of one case whatever its state; by creation time, then id.
db::DbResult<std::vector<PendingHearingCandidateRow>> list_pending_hearing_candidates(
    db::Connection& conn, std::string_view data_space_id, const std::optional<std::string>& case_id = std::nullopt);

ProjectedCandidates project_pending_hearing_candidates(std::vector<PendingHearingCandidateRow> rows,
                                                       const std::vector<ScheduleKey>& keys, core::SystemTime now);

// The key under which an existing hearing version hides candidates.
std::optional<ScheduleKey> hearing_version_schedule_key(std::string_view precision,
                                                        const std::optional<std::string>& starts_at_utc,
                                                        const std::optional<std::string>& local_date,
                                                        std::string_view timezone);

// True unless a key of `keys` holds the candidate's date (and time).
bool candidate_not_already_scheduled(const std::optional<ScheduleKey>& candidate, const std::vector<ScheduleKey>& keys);

}  // namespace qm::home_board
