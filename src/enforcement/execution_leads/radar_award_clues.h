// After a bid radar run: the awards it found or completed are compared with
// the enterprise debtors of every confirmed enforcement case, and each match
// becomes an award hit of the case with the source "radar".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"

namespace qm::execution_leads {

struct RadarAwardMatch {
    std::int64_t new_hits = 0;
    std::int64_t cases_skipped = 0;  // active cases that are no confirmed enforcement case
};

// Awards with a winner first seen or checked at or after `run_started_at`
// (compared as instants). Writes its log lines itself.
std::expected<RadarAwardMatch, std::string> match_radar_award_clues(const db::V5Database& database,
                                                                    std::string_view run_started_at);

// The bid radar's post-run step as the program wires it: the matching
// above, its outcome left to the log lines.
std::function<void(std::string_view run_started_at)> radar_award_clue_hook(db::V5Database database);

}  // namespace qm::execution_leads
