// The pieces of a fetch run that do not fetch: the progress records of each
// stage, the outcomes of a failed or skipped source, and the storing of a
// source's awards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

BidRadarProgress progress_round_started(std::string_view run_id, std::int64_t total);
BidRadarProgress progress_source_started(std::string_view run_id, std::string_view source_id,
                                         std::string_view source_name, std::int64_t index, std::int64_t total);
BidRadarProgress progress_source_finished(std::string_view run_id, std::string_view source_id,
                                          std::string_view source_name, std::int64_t index, std::int64_t total,
                                          const SourceOutcome& outcome, std::int64_t elapsed_ms);
BidRadarProgress progress_wrapup_started(std::string_view run_id, std::string_view step);
BidRadarProgress progress_round_finished(std::string_view run_id, std::int64_t total);

SourceOutcome failed_source_outcome(std::string_view source_id, std::string text);
// The outcome of a regional source the user has not subscribed to, or
// nothing when the province is subscribed.
std::optional<SourceOutcome> region_skip_outcome(std::string_view source_id, std::string_view province,
                                                 const BidRadarSettings& settings);

// Upserts the awards (counting the new ones) and links them to the source's
// notices; failures go to the outcome.
void store_award_drafts(const db::V5Database& database, const std::vector<BidAwardDraft>& drafts,
                        SourceOutcome& outcome);

}  // namespace qm::bid_radar
