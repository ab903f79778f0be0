/*
 * Cancels a pending confirmation in two database steps, a read and then a guarded update, with the
 * caller checked in between. The read fetches the window label and surface epoch digest stored
 * with the row. Both are compared in memory with the calling window and its currently registered
 * surface. The private state held under the row's ingress id is discarded last, once the update
 * has taken effect.
 */
#include "enforcement/court_sms/cancel.h"

#include "foundation/core/time.h"
#include "enforcement/court_sms/confirmations.h"
#include "enforcement/court_sms/private_states.h"
#include "foundation/credentials/master_key.h"
#include "workspace/workbench/surface_registry.h"

namespace qm::court_sms {

std::expected<bool, std::string> cancel_court_delivery_confirmation(db::Pool& pool,
                                                                    const std::filesystem::path& master_key_path,
                                                                    std::string_view window_label,
                                                                    std::string_view confirmation_ref) {
    if (!well_formed_confirmation_ref(confirmation_ref)) return false;
    auto key = credentials::load_master_key(master_key_path);
    if (!key) return std::unexpected(std::string("court_delivery_confirmation_key_unavailable"));
    // Taken over the reference exactly as received: no case folding.
    const std::string digest = confirmation_digest(key->bytes(), confirmation_ref);
    // These outlive the inner block, which ends the statement and its connection handle before the
    // update acquires a connection of its own.
    std::string ingress, shown_in, epoch_digest;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(std::string("confirmation_cancel_query_failed"));
        auto st = (*conn)->query(
            "SELECT managed_ingress_id, surface_window_label, surface_epoch_digest FROM court_delivery_confirmations WHERE "
            "confirmation_digest = ?1 AND state = 'pending'",
            digest);
        if (!st) return std::unexpected(std::string("confirmation_cancel_query_failed"));
        auto row = st->step();
        if (!row) return std::unexpected(std::string("confirmation_cancel_query_failed"));
        // A failed step was handled above; here the step worked but found no row, so an unknown
        // reference and one no longer pending look alike.
        if (!*row) return false;
        ingress = st->column_text(0);
        shown_in = st->column_text(1);
        epoch_digest = st->column_text(2);
    }
    if (shown_in != window_label) return false;
    const auto surface = workbench::WorkbenchSurfaceRegistry::shared().find(window_label);
    // The label alone does not tell a reloaded window from the one that showed the confirmation.
    // The row holds only a digest of the epoch, so the live epoch is digested under the same key
    // before comparing.
    if (!surface || surface_epoch_digest(key->bytes(), surface->surface_epoch) != epoch_digest) return false;
    key->wipe();
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("confirmation_cancel_failed"));
    const std::string now = core::now_rfc3339();
    // The state is tested again because the row may have changed since the read. If two calls both
    // read 'pending', the first update changes 1 row and the second changes 0, so the second
    // returns false and leaves the private state alone.
    auto changed = (*conn)->execute(
        "UPDATE court_delivery_confirmations SET state = 'cancelled', cancelled_at = ?2, updated_at = ?2 WHERE "
        "confirmation_digest = ?1 AND state = 'pending'",
        digest, now);
    if (!changed) return std::unexpected(std::string("confirmation_cancel_failed"));
    if (*changed != 1) return false;
    CourtDeliveryPrivateStates::shared().discard(ingress);
    return true;
}

}  // namespace qm::court_sms
