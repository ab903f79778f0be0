/*
 * Fills in plain progress and outcome values and moves award drafts into the database. Each
 * progress record starts from one helper that sets the run id and stage, and the stage decides
 * which further fields are filled. Database errors end up as texts in the outcome's failures, so
 * the caller has no error to handle and one failed draft does not stop the next.
 */
#include "enforcement/bid_radar/run_records.h"

#include <utility>

#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"

namespace qm::bid_radar {

namespace {

BidRadarProgress progress(std::string_view run_id, std::string_view stage) {
    BidRadarProgress p;
    p.run_id = std::string(run_id);
    p.stage = std::string(stage);
    return p;
}

}  // namespace

BidRadarProgress progress_round_started(std::string_view run_id, std::int64_t total) {
    BidRadarProgress p = progress(run_id, "round_started");
    p.total = total;
    return p;
}

BidRadarProgress progress_source_started(std::string_view run_id, std::string_view source_id,
                                         std::string_view source_name, std::int64_t index, std::int64_t total) {
    BidRadarProgress p = progress(run_id, "started");
    p.source_id = std::string(source_id);
    p.source_name = std::string(source_name);
    p.index = index;
    p.total = total;
    return p;
}

BidRadarProgress progress_source_finished(std::string_view run_id, std::string_view source_id,
                                          std::string_view source_name, std::int64_t index, std::int64_t total,
                                          const SourceOutcome& outcome, std::int64_t elapsed_ms) {
    BidRadarProgress p = progress_source_started(run_id, source_id, source_name, index, total);
    // Built on the started record so that source, index and total agree between the two; only the
    // stage has to be replaced.
    p.stage = "finished";
    p.scanned = static_cast<std::int64_t>(outcome.scanned);
    p.keyword_matched = static_cast<std::int64_t>(outcome.keyword_matched);
    p.inserted = static_cast<std::int64_t>(outcome.inserted);
    p.updated = static_cast<std::int64_t>(outcome.updated);
    // Just the first failure travels with the progress; the outcome keeps the full list. Without
    // failures the field stays at its default.
    if (!outcome.failures.empty()) p.failure = outcome.failures.front();
    p.elapsed_ms = elapsed_ms;
    return p;
}

BidRadarProgress progress_wrapup_started(std::string_view run_id, std::string_view step) {
    BidRadarProgress p = progress(run_id, "wrapup_started");
    // The step travels in source_name, while source_id stays empty because a wrap-up belongs to no
    // single source.
    p.source_name = std::string(step);
    return p;
}

BidRadarProgress progress_round_finished(std::string_view run_id, std::int64_t total) {
    BidRadarProgress p = progress(run_id, "round_finished");
    p.total = total;
    return p;
}

SourceOutcome failed_source_outcome(std::string_view source_id, std::string text) {
    SourceOutcome o;
    o.source_id = std::string(source_id);
    o.failures.push_back(std::move(text));
    return o;
}

std::optional<SourceOutcome> region_skip_outcome(std::string_view source_id, std::string_view province,
                                                 const BidRadarSettings& settings) {
    // Nothing returned means the caller goes on to fetch.
    if (region_matches_subscription(std::string(province), settings.regions)) return std::nullopt;
    SourceOutcome o;
    o.source_id = std::string(source_id);
    // A skip is a note, so failures stays empty and the source does not look broken.
    o.notes.push_back("未订阅该地区，已跳过");
    return o;
}

void store_award_drafts(const db::V5Database& database, const std::vector<BidAwardDraft>& drafts,
                        SourceOutcome& outcome) {
    // Besides saving work, this keeps front() below from being called on an empty vector.
    if (drafts.empty()) return;
    // Linking runs for this one source id, so all drafts of a call must come from the same source.
    const std::string source_id = drafts.front().source_id;
    for (const BidAwardDraft& draft : drafts) {
        auto stored = upsert_award_draft(database, draft);
        // Three results: an error is recorded and the loop goes on, true counts as a new award,
        // false means nothing new to count.
        if (!stored) {
            outcome.failures.push_back(stored.error().text());
        } else if (*stored) {
            ++outcome.awards_inserted;
        }
    }
    // Runs once after the loop, even when some drafts failed, so the awards that did get stored
    // are still linked.
    if (auto linked = link_awards_to_notices(database, source_id); !linked)
        outcome.failures.push_back(linked.error().text());
}

}  // namespace qm::bid_radar
