/*
 * Turns documents of a court delivery into a pending confirmation for one window, and tells
 * whether that confirmation is still open. The offer first checks the scope and the window, then
 * commits the database row, then stores the raw SMS in shared process memory under the row's
 * managed_ingress_id, and last returns the prompt with the plain reference. The open check and the
 * waiting loop read only the database, found by data space and that same id.
 */
#include "enforcement/court_sms/offer.h"

#include "foundation/core/ids.h"
#include "enforcement/court_sms/confirmations.h"
#include "enforcement/court_sms/intake.h"
#include "enforcement/court_sms/private_states.h"
#include "foundation/db/database.h"
#include "workspace/workbench/surface_registry.h"

namespace qm::court_sms {

std::expected<CourtDeliveryOffer, std::string> offer_court_delivery_confirmation(
    db::Pool& pool, const CourtRunScope& scope, const CourtSmsListing& listing,
    const std::vector<CourtDocumentSummary>& documents, const std::optional<std::string>& normalized_case_number,
    const std::string& case_match, std::string raw_sms, std::span<const unsigned char> key, core::SystemTime now) {
    const auto no = [](std::string why) { return std::unexpected(std::move(why)); };
    // A listing without a link has an empty delivery_ref, so it stops here too.
    if (documents.empty() || listing.delivery_ref.size() != 64) return no("nothing_to_retry");
    auto revision = court_run_scope_revision(pool, scope);
    if (!revision) return no("scope_inactive");
    // A confirmation belongs to one window: with none, or with the case
    // open in several, the lawyer is asked nowhere.
    const auto shown = workbench::WorkbenchSurfaceRegistry::shared().showing(scope.data_space_id, scope.workspace_id);
    if (shown.empty()) return no("no_window");
    if (shown.size() > 1) return no("several_windows");
    const auto& [label, surface] = shown.front();
    // The window must show the revision read above, which is also the one written to the row; a
    // window still on an older revision is refused.
    if (surface.principal_id != scope.principal_id || surface.case_id != scope.case_file_id ||
        surface.surface_revision != *revision)
        return no("surface_stale");

    CourtDeliveryConfirmation row;
    row.data_space_id = scope.data_space_id;
    row.workspace_id = scope.workspace_id;
    row.case_file_id = scope.case_file_id;
    row.session_id = scope.session_id;
    row.run_id = scope.run_id;
    row.principal_id = scope.principal_id;
    row.case_scope_revision = *revision;
    row.delivery_ref = listing.delivery_ref;
    // The whole list as shown, so that the redeem sees any change of it.
    std::vector<ApprovedCourtDocument> set;
    for (const auto& s : listing.summaries) set.push_back({s.document_ref, s.display_name, s.media_type});
    // With three documents listed and one to retry, the digest covers all three, while the insert
    // below receives just the one.
    row.document_set_digest = court_document_set_digest(std::move(set));
    row.managed_ingress_id = random_hex_token(16);
    row.surface_window_label = label;
    row.surface_epoch_digest = surface_epoch_digest(key, surface.surface_epoch);

    std::string ref = random_hex_token(32);
    // The row gets only this keyed digest; the plain reference leaves through the prompt alone.
    const std::string digest = confirmation_digest(key, ref);
    const std::string created = core::format_rfc3339(now);
    const std::string expires = core::format_rfc3339(now + kCourtConfirmationLifetime);
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return no("store_failed");
        if (!insert_pending_court_delivery_confirmation(txn->conn(), row, digest, created, expires, documents))
            return no("store_failed");
        if (!txn->commit()) return no("store_failed");
    }
    // Comes after the commit, so a failed store leaves no raw SMS in memory.
    CourtDeliveryPrivateStates::shared().put(row.managed_ingress_id, std::move(raw_sms));

    CourtDeliveryOffer offer;
    offer.window_label = label;
    offer.managed_ingress_id = row.managed_ingress_id;
    auto& p = offer.prompt;
    p.control_id = core::new_uuid_v4();
    p.confirmation_ref = std::move(ref);
    p.delivery_ref = listing.delivery_ref;
    p.court = listing.court;
    p.normalized_case_number = normalized_case_number;
    p.case_match = case_match;
    for (const auto& d : documents) p.documents.push_back({d.document_ref, d.display_name, d.media_type});
    p.expires_at = expires;
    p.requires_user_confirmation = true;
    return offer;
}

bool court_delivery_offer_open(db::Pool& pool, std::string_view data_space_id, std::string_view managed_ingress_id,
                               core::SystemTime now) {
    // A database failure counts as not open, which also ends the waiting loop.
    auto conn = pool.acquire();
    if (!conn) return false;
    // A consumed row counts whatever its expiry, a pending one only while expires_at is later than
    // now; at the exact moment of expiry it is closed. Both times come from the same formatter, so
    // they are compared as text.
    auto st = (*conn)->query(
        "SELECT COUNT(*) FROM court_delivery_confirmations WHERE data_space_id = ?1 AND managed_ingress_id = ?2 "
        "AND (state = 'consumed' OR (state = 'pending' AND expires_at > ?3))",
        data_space_id, managed_ingress_id, core::format_rfc3339(now));
    if (!st) return false;
    auto row = st->step();
    return row && *row && st->column_int64(0) > 0;
}

void wait_for_court_delivery_offer(db::Pool& pool, std::string_view data_space_id,
                                   std::string_view managed_ingress_id, const core::Clock& clock,
                                   const core::CancelToken& cancel, std::chrono::milliseconds period) {
    // Checks before the first sleep, so an offer already closed returns at once. The caller is not
    // told whether closing or cancelling ended the wait.
    while (court_delivery_offer_open(pool, data_space_id, managed_ingress_id, clock.now()))
        if (!core::sleep_for(period, cancel)) return;
}

}  // namespace qm::court_sms
