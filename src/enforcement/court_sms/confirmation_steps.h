// The steps a confirmed court delivery intake takes on its confirmation:
// the row as the intake reads it, the outcome it answers, the check that the
// calling window still shows the surface the confirmation was granted on,
// and the closing of a consumed confirmation with its result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::court_sms {

struct CourtDeliveryConfirmation {
    std::string confirmation_digest, data_space_id, workspace_id, case_file_id, session_id, run_id, principal_id;
    std::int64_t case_scope_revision = 0;
    std::string delivery_ref, document_set_digest, managed_ingress_id, surface_window_label, surface_epoch_digest;
    std::string state, expires_at;
};

struct CourtDeliveryIngressItem {
    std::string document_ref;
    std::optional<std::string> attachment_id;
    std::string display_name;
    std::string status;
    std::optional<std::string> reason_code;
    bool retryable = false;
};

struct CourtDeliveryIngressOutcome {
    std::string status;  // "rejected", "succeeded", "partial" or "failed"
    std::optional<std::string> reason_code;
    std::vector<CourtDeliveryIngressItem> items;
    // Both or neither: the pending confirmation that retries the failed ones.
    std::optional<std::string> retry_confirmation_ref, retry_expires_at;
};

// camelCase keys in the record's order; the retry keys only when present.
core::Json ingress_outcome_to_json(const CourtDeliveryIngressOutcome& outcome);

CourtDeliveryIngressOutcome rejected_ingress_outcome(std::string reason_code);

// Consumed → completed with `result_status` at `now` (RFC 3339). Errors:
// "confirmation_finalize_conflict" (no consumed row of the digest),
// "confirmation_finalize_failed" (the database).
std::expected<void, std::string> finalize_court_delivery_confirmation(db::Pool& pool, std::string_view digest,
                                                                      std::string_view result_status,
                                                                      std::string_view now);

// Closes a consumed confirmation as 'failed' and answers the rejection with
// `reason_code`, or with "confirmation_finalize_failed" when it cannot be
// closed.
CourtDeliveryIngressOutcome reject_consumed_court_delivery_confirmation(db::Pool& pool, std::string_view digest,
                                                                        std::string reason_code, std::string_view now);

// Whether the window still shows the confirmation's surface: the same data
// space, workspace, principal, case and case revision, under the epoch whose
// digest the confirmation holds.
bool verify_court_delivery_surface(std::string_view window_label, const CourtDeliveryConfirmation& confirmation,
                                   std::span<const unsigned char> key);

}  // namespace qm::court_sms
