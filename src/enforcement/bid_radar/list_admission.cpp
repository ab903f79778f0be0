/*
 * Counts a drafted notice, puts it through filter_notice and, for a tender, appends the kept draft
 * to the caller's list.
 */
#include "enforcement/bid_radar/list_admission.h"

#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/text.h"

namespace qm::bid_radar {

bool admit_award_notice(const BidRadarRunContext& context, const BidNoticeDraft& draft, SourceOutcome& outcome) {
    ++outcome.awards_scanned;
    // The budget is passed unset, so the filter judges an award without an amount. The scan was
    // counted above, so rejected awards count too.
    const auto verdict = filter_notice(
        {std::nullopt, draft.title, draft.category_raw, draft.category_code, draft.region}, context.settings);
    return !verdict.rejection;
}

void admit_tender_notice(const BidRadarRunContext& context, BidNoticeDraft draft, SourceOutcome& outcome,
                         std::vector<BidNoticeDraft>& notices, const std::optional<std::string>& service_text) {
    // Counted before the filter and apart from it, so a notice the filter rejects can still raise
    // region_matched.
    if (region_matches_subscription(draft.region, context.settings.regions) &&
        city_matches_subscription(draft.region, context.settings.cities))
        ++outcome.region_matched;
    auto verdict = filter_notice(
        {draft.budget_amount_cents, draft.title, draft.category_raw, draft.category_code, draft.region},
        context.settings);
    if (verdict.rejection) return;
    ++outcome.keyword_matched;
    draft.matched_keywords = std::move(verdict.keywords);
    // An engaged but empty service_text still replaces the title.
    draft.legal_service_tag = classify_legal_service(service_text ? *service_text : draft.title);
    notices.push_back(std::move(draft));
}

}  // namespace qm::bid_radar
