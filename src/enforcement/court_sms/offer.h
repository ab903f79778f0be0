// The first pending confirmation of a court delivery: when the agent's
// intake of a pasted SMS could not fetch some documents for a reason worth
// trying again, the window that shows the run's case workspace is offered a
// confirmation for just those documents. The lawyer redeems it there (the
// confirmed intake brings them in as case attachments) or lets it go; the
// front end alone holds its reference, the raw SMS stays in memory.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "enforcement/court_sms/auto_ingest.h"
#include "enforcement/court_sms/listing.h"
#include "foundation/db/pool.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::court_sms {

struct CourtDeliveryOffer {
    std::string window_label, managed_ingress_id;
    workbench_events::CourtDeliveryConfirmationPrompt prompt;
};

// Records a pending confirmation of `documents` (a part of `listing`) bound
// to the run's scope and to the one window whose surface shows the run's
// case workspace at the case's current revision, and holds `raw_sms` for it.
// Otherwise why not: "nothing_to_retry", "no_window", "several_windows",
// "surface_stale" (the window shows another principal or revision),
// "scope_inactive" or "store_failed".
std::expected<CourtDeliveryOffer, std::string> offer_court_delivery_confirmation(
    db::Pool& pool, const CourtRunScope& scope, const CourtSmsListing& listing,
    const std::vector<CourtDocumentSummary>& documents, const std::optional<std::string>& normalized_case_number,
    const std::string& case_match, std::string raw_sms, std::span<const unsigned char> key, core::SystemTime now);

// Whether the lawyer may still act on the delivery: one of its
// confirmations is pending and not expired at `now`, or is being redeemed.
bool court_delivery_offer_open(db::Pool& pool, std::string_view data_space_id, std::string_view managed_ingress_id,
                               core::SystemTime now);

// Waits, polling every `period`, until the offer is no longer open or
// `cancel` fires.
void wait_for_court_delivery_offer(db::Pool& pool, std::string_view data_space_id,
                                   std::string_view managed_ingress_id, const core::Clock& clock,
                                   const core::CancelToken& cancel,
                                   std::chrono::milliseconds period = std::chrono::milliseconds(500));

}  // namespace qm::court_sms
