// The two wrap-up passes of a fetch run: stored notices that still lack the
// purchaser, the budget or the deadline, and awards without a winner or an
// amount, completed from their own detail pages (zcy-sh, jsggzy, ggzy and
// sinopec only; at most 20 notices per site, 40 for ggzy, and 10 awards).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run.h"
#include "enforcement/bid_radar/run_context.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

// Emits "detail_started"/"detail_finished" per site with candidates;
// failures go to the sites' outcomes. Never fails as a whole.
void enrich_notice_details(const db::V5Database& database, const BidRadarRunContext& context,
                           std::vector<SourceOutcome>& outcomes, std::string_view run_id,
                           const BidRadarProgressSink& sink, const BidRadarRunOptions& options,
                           const core::CancelToken& cancel);
void enrich_award_details(const db::V5Database& database, const BidRadarRunContext& context,
                          std::vector<SourceOutcome>& outcomes, const BidRadarRunOptions& options,
                          const core::CancelToken& cancel);

BidRadarProgress progress_detail_started(std::string_view run_id, std::string_view source_id,
                                         std::string_view source_name, std::int64_t total);
BidRadarProgress progress_detail_finished(std::string_view run_id, std::string_view source_id,
                                          std::string_view source_name, std::int64_t index, std::int64_t total,
                                          std::int64_t updated, std::optional<std::string> failure,
                                          std::int64_t elapsed_ms);
void push_source_failure(std::vector<SourceOutcome>& outcomes, std::string_view source_id, std::string text);
void mark_source_rate_limited(std::vector<SourceOutcome>& outcomes, std::string_view source_id);
void fail_detail_sources(std::vector<SourceOutcome>& outcomes, std::string_view run_id,
                         const BidRadarProgressSink& sink, const std::string& text);

struct AwardPage {
    AwardPart part;
    std::optional<std::string> project_no;
};
// The winner, credit code and amount of an award page: its award tables,
// else its running text, else the labels of the plain text.
AwardPage read_award_page(std::string_view page);
bool looks_like_captcha(std::string_view text);
bool page_announces_changed_deadline(std::string_view page);

}  // namespace qm::bid_radar
