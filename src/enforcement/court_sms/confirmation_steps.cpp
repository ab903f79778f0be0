/*
 * Holds the shared steps around a confirmation: checking the window's surface, closing a consumed
 * row and shaping the outcome as JSON. Closing is a single conditional update whose changed-row
 * count decides between success and conflict. The rejecting variant builds on it, so its answer
 * depends on whether the row could really be closed.
 */
#include "enforcement/court_sms/confirmation_steps.h"

#include "enforcement/court_sms/confirmations.h"
#include "workspace/workbench/surface_registry.h"

namespace qm::court_sms {

namespace {

// Keeps the key in the JSON with a null value when the text is absent, so readers can rely on the
// key being there.
core::Json text_or_null(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

core::Json ingress_outcome_to_json(const CourtDeliveryIngressOutcome& outcome) {
    core::Json items = core::Json::array();
    for (const auto& item : outcome.items) {
        core::Json j = core::Json::object();
        j["documentRef"] = item.document_ref;
        j["attachmentId"] = text_or_null(item.attachment_id);
        j["displayName"] = item.display_name;
        j["status"] = item.status;
        j["reasonCode"] = text_or_null(item.reason_code);
        j["retryable"] = item.retryable;
        items.push_back(std::move(j));
    }
    core::Json out = core::Json::object();
    out["status"] = outcome.status;
    out["reasonCode"] = text_or_null(outcome.reason_code);
    out["items"] = std::move(items);
    // Written only as a pair: a reference without its expiry, or the reverse, leaves both keys
    // out. Unlike the reason code, they are omitted and not set to null.
    if (outcome.retry_confirmation_ref && outcome.retry_expires_at) {
        out["retryConfirmationRef"] = *outcome.retry_confirmation_ref;
        out["retryExpiresAt"] = *outcome.retry_expires_at;
    }
    return out;
}

// Leaves the items empty and both retry fields unset, so the JSON has an empty array and no retry
// keys.
CourtDeliveryIngressOutcome rejected_ingress_outcome(std::string reason_code) {
    CourtDeliveryIngressOutcome outcome;
    outcome.status = "rejected";
    outcome.reason_code = std::move(reason_code);
    return outcome;
}

std::expected<void, std::string> finalize_court_delivery_confirmation(db::Pool& pool, std::string_view digest,
                                                                      std::string_view result_status,
                                                                      std::string_view now) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("confirmation_finalize_failed"));
    // The condition on 'consumed' lets a row be completed once. A second call for the same digest
    // finds 'completed', changes 0 rows and gets the conflict error, so the first result and
    // completion time stay as they were.
    auto changed = (*conn)->execute(
        "UPDATE court_delivery_confirmations SET state = 'completed', result_status = ?1, completed_at = ?2, "
        "updated_at = ?2 WHERE confirmation_digest = ?3 AND state = 'consumed'",
        result_status, now, digest);
    if (!changed) return std::unexpected(std::string("confirmation_finalize_failed"));
    if (*changed != 1) return std::unexpected(std::string("confirmation_finalize_conflict"));
    return {};
}

CourtDeliveryIngressOutcome reject_consumed_court_delivery_confirmation(db::Pool& pool, std::string_view digest,
                                                                        std::string reason_code, std::string_view now) {
    // Conflict and database failure are treated alike here: the caller's reason code is dropped,
    // and the answer reports that the row was not closed.
    if (!finalize_court_delivery_confirmation(pool, digest, "failed", now))
        return rejected_ingress_outcome("confirmation_finalize_failed");
    return rejected_ingress_outcome(std::move(reason_code));
}

bool verify_court_delivery_surface(std::string_view window_label, const CourtDeliveryConfirmation& confirmation,
                                   std::span<const unsigned char> key) {
    const auto surface = workbench::WorkbenchSurfaceRegistry::shared().find(window_label);
    if (!surface) return false;
    // The comparisons stop at the first mismatch. The surface's case id is optional and must be
    // tested before it is dereferenced, so a window showing no case fails the check. The revision
    // must match exactly: a confirmation granted at revision 7 fails once the surface shows 8. The
    // epoch is digested last, only when all else agrees, and with the key that produced the stored
    // digest, since another key would not match.
    return surface->data_space_id == confirmation.data_space_id && surface->workspace_id == confirmation.workspace_id &&
           surface->principal_id == confirmation.principal_id && surface->case_id &&
           *surface->case_id == confirmation.case_file_id &&
           surface->surface_revision == confirmation.case_scope_revision &&
           surface_epoch_digest(key, surface->surface_epoch) == confirmation.surface_epoch_digest;
}

}  // namespace qm::court_sms
