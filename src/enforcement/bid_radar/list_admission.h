// What every list reader does with a drafted notice once it knows whether
// the notice announces an award: the counts of the source's outcome, the
// subscription's filter, and the keywords and tag a kept notice carries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"

namespace qm::bid_radar {

// An award notice: counted as scanned; true when the filter keeps it (the
// caller then makes its awards).
bool admit_award_notice(const BidRadarRunContext& context, const BidNoticeDraft& draft, SourceOutcome& outcome);

// A tender notice: counted against the subscribed regions and cities, and
// kept with its matched keywords and legal-service tag when the filter
// passes. The tag is read from `service_text`, the title when it is unset.
void admit_tender_notice(const BidRadarRunContext& context, BidNoticeDraft draft, SourceOutcome& outcome,
                         std::vector<BidNoticeDraft>& notices, const std::optional<std::string>& service_text = {});

}  // namespace qm::bid_radar
