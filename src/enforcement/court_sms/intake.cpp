/*
 * Redeems a pending confirmation of a court delivery and turns its approved documents into
 * attachments. The command checks the reference and loads the key; the body then claims the row in
 * one short write transaction, and after that commit takes the held SMS, lists the delivery anew,
 * downloads and registers. A refusal before the commit leaves the row pending, while one after it
 * closes the row as failed, so the order of the steps decides what can still be redeemed. The
 * table holds a keyed digest in place of the reference, and the raw SMS waits in a shared map
 * under the ingress id until the claim takes it.
 */
#include "enforcement/court_sms/intake.h"

#include "foundation/base/managed_paths.h"
#include "enforcement/court_sms/confirmations.h"
#include "enforcement/court_sms/download.h"
#include "enforcement/court_sms/private_states.h"
#include "enforcement/court_sms/registration.h"
#include "foundation/credentials/master_key.h"
#include "foundation/db/database.h"
#include "workspace/workspace_attachments/court_delivery.h"

namespace qm::court_sms {

namespace fs = std::filesystem;

namespace {

// True for an empty string too, so the caller has to check the length itself.
bool all_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Brings summaries into the form the set digest is computed over, so that a fresh listing and the
// stored digest can be compared.
std::vector<ApprovedCourtDocument> approved_of(const std::vector<CourtDocumentSummary>& summaries) {
    std::vector<ApprovedCourtDocument> out;
    out.reserve(summaries.size());
    for (const auto& s : summaries) out.push_back({s.document_ref, s.display_name, s.media_type});
    return out;
}

// An absent row and an unreadable one are kept apart because they end in different codes:
// "confirmation_not_found" and "confirmation_store_unavailable".
enum class Read { found, missing, failed };

// Runs on the connection of the claim's transaction, so the state it reads is the one the guarded
// update then acts on. On `failed`, `out` may be partly filled and must not be used.
Read read_confirmation(db::Connection& conn, const std::string& digest, CourtDeliveryConfirmation& out) {
    auto st = conn.query(
        "SELECT confirmation_digest, data_space_id, workspace_id, case_file_id, session_id, run_id, principal_id, "
        "case_scope_revision, delivery_ref, document_set_digest, managed_ingress_id, surface_window_label, "
        "surface_epoch_digest, state, expires_at FROM court_delivery_confirmations WHERE confirmation_digest = ?1",
        digest);
    if (!st) return Read::failed;
    auto row = st->step();
    if (!row) return Read::failed;
    if (!*row) return Read::missing;
    // Column numbers follow the SELECT list. The first column that can't be read ends the && chain
    // below and makes the whole read `failed`.
    auto text = [&](int i, std::string& into) {
        auto v = st->get<std::string>(i);
        if (!v) return false;
        into = std::move(*v);
        return true;
    };
    auto revision = st->get<std::int64_t>(7);
    if (!revision) return Read::failed;
    out.case_scope_revision = *revision;
    const bool decoded = text(0, out.confirmation_digest) && text(1, out.data_space_id) && text(2, out.workspace_id) &&
                         text(3, out.case_file_id) && text(4, out.session_id) && text(5, out.run_id) &&
                         text(6, out.principal_id) && text(8, out.delivery_ref) && text(9, out.document_set_digest) &&
                         text(10, out.managed_ingress_id) && text(11, out.surface_window_label) &&
                         text(12, out.surface_epoch_digest) && text(13, out.state) && text(14, out.expires_at);
    return decoded ? Read::found : Read::failed;
}

// The run's scope as it is now: the first difference from the grant names
// the refusal.
std::optional<std::string> check_scope(db::Connection& conn, const CourtDeliveryConfirmation& c) {
    // The inner joins demand a case not archived, a run accepted or running, an active session and
    // exactly one live user conversation of this workspace holding that session. When one of them
    // is lacking the query gives no row, which is reported as "confirmation_scope_inactive"
    // without saying which. What can differ while everything is still active is compared field by
    // field below.
    auto st = conn.query(
        "SELECT r.current_revision, w.id, w.case_id, ar.session_id, ar.principal_id FROM workbench_workspaces w "
        "JOIN case_files cf ON cf.id = w.case_id AND cf.data_space_id = w.data_space_id AND cf.archived_at IS NULL "
        "JOIN case_domain_revisions r ON r.case_file_id = cf.id AND r.data_space_id = cf.data_space_id "
        "JOIN agent_runs ar ON ar.id = ?1 AND ar.data_space_id = w.data_space_id AND ar.state IN ('accepted', 'running') "
        "JOIN agent_sessions s ON s.id = ar.session_id AND s.data_space_id = w.data_space_id AND s.state = 'active' "
        "WHERE w.id = ?2 AND w.data_space_id = ?3 AND w.scope_kind = 'case' AND w.workspace_purpose = 'user' "
        " AND w.archived_at IS NULL "
        " AND (SELECT count(*) FROM workbench_conversation_sessions cs "
        "      JOIN workbench_conversations cv ON cv.id = cs.conversation_id "
        "      WHERE cs.session_id = s.id AND cv.data_space_id = w.data_space_id AND cv.workspace_id = w.id "
        "        AND cv.purpose = 'user' AND cv.archived_at IS NULL) = 1",
        c.run_id, c.workspace_id, c.data_space_id);
    if (!st) return "confirmation_scope_query_failed";
    auto row = st->step();
    if (!row) return "confirmation_scope_query_failed";
    if (!*row) return "confirmation_scope_inactive";
    auto revision = st->get<std::int64_t>(0);
    auto workspace = st->get<std::string>(1), case_id = st->get<std::string>(2), session = st->get<std::string>(3),
         principal = st->get<std::string>(4);
    if (!revision || !workspace || !case_id || !session || !principal) return "confirmation_scope_query_failed";
    if (*workspace != c.workspace_id) return "confirmation_workspace_mismatch";
    if (*case_id != c.case_file_id) return "confirmation_case_mismatch";
    if (*session != c.session_id) return "confirmation_session_mismatch";
    if (*principal != c.principal_id) return "confirmation_principal_mismatch";
    // Equality, not order: a grant made at revision 2 is stale at 3, since the case has been
    // written to after the lawyer was asked.
    if (*revision != c.case_scope_revision) return "confirmation_scope_stale";
    return std::nullopt;
}

// The approved documents of a confirmation, by document_ref.
std::expected<std::vector<CourtDocumentSummary>, std::string> approved_summaries(db::Pool& pool, const std::string& digest) {
    // Takes a connection of its own from the pool, so it sees committed rows. An empty result is a
    // success here; the intake checks for it separately.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("query"));
    auto st = (*conn)->query(
        "SELECT document_ref, display_name, media_type FROM court_delivery_approved_documents "
        "WHERE confirmation_digest = ?1 ORDER BY document_ref",
        digest);
    if (!st) return std::unexpected(std::string("query"));
    std::vector<CourtDocumentSummary> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(std::string("query"));
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_text(2)});
    }
    return out;
}

struct Retry {
    std::string ref, expires_at;
};

// A new pending confirmation for just the documents worth retrying; the
// raw SMS goes back under the same ingress id.
std::optional<Retry> offer_retry(db::Pool& pool, const CourtDeliveryConfirmation& consumed,
                                 const std::set<std::string>& retry_refs, std::span<const unsigned char> key,
                                 std::string_view window_label, core::SystemTime intake_time,
                                 const std::string& now, std::string raw_sms) {
    // The window is checked a second time because the downloads lie between the claim and this
    // point, and the workbench may have been reloaded or closed meanwhile.
    if (!verify_court_delivery_surface(window_label, consumed, key)) return std::nullopt;
    auto approved = approved_summaries(pool, consumed.confirmation_digest);
    if (!approved) return std::nullopt;
    std::vector<CourtDocumentSummary> kept;
    for (const auto& s : *approved)
        if (retry_refs.contains(s.document_ref)) kept.push_back(s);
    std::set<std::string> covered;
    for (const auto& s : kept) covered.insert(s.document_ref);
    // All or nothing: if documents a and b are to be retried but only a is among the approved
    // rows, `covered` is {a}, differs from {a, b}, and no retry is offered. A retry can therefore
    // never reach beyond what was approved.
    if (covered != retry_refs) return std::nullopt;
    Retry retry;
    retry.ref = random_hex_token(32);
    // Only this digest is stored. The reference itself leaves through the outcome and can't be
    // read back from the table later.
    const std::string digest = confirmation_digest(key, retry.ref);
    // Counted from the start of the intake, not from the end of the downloads: if those took 40
    // seconds, 260 of the 300 remain.
    retry.expires_at = core::format_rfc3339(intake_time + kCourtConfirmationLifetime);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::nullopt;
    // `consumed` lends its scope, delivery, window and ingress id, and also the digest of the full
    // document set. With two documents of which one failed, the new row still carries the digest
    // of both, so the next intake can compare the whole delivery again, while `kept` limits what
    // it takes to the one.
    if (!insert_pending_court_delivery_confirmation(txn->conn(), consumed, digest, now, retry.expires_at, kept))
        return std::nullopt;
    if (!txn->commit()) return std::nullopt;
    // Put back only after the commit, so a retry that could not be stored leaves no SMS held for
    // it.
    CourtDeliveryPrivateStates::shared().put(consumed.managed_ingress_id, std::move(raw_sms));
    return retry;
}

}  // namespace

std::optional<std::string> detect_court_delivery_change(const CourtSmsPreview& refreshed,
                                                        const CourtDeliveryConfirmation& confirmation) {
    // The delivery is compared first, so another delivery is reported as such even when its
    // documents differ as well.
    if (refreshed.delivery_ref != confirmation.delivery_ref) return "court_delivery_changed";
    if (court_document_set_digest(approved_of(refreshed.docs)) != confirmation.document_set_digest)
        return "court_delivery_document_set_changed";
    return std::nullopt;
}

std::expected<fs::path, std::string> resolve_court_delivery_inbox(const base::V5Paths& paths,
                                                                  std::string_view managed_ingress_id) {
    // Hexadecimal digits leave no room for a dot or a separator, so the id is always a single
    // folder name below the inbox: "../" followed by 32 digits is long enough but stops at its
    // first character. 31 digits are refused, 32 pass, in either case of letters.
    if (managed_ingress_id.size() < 32 || !all_hex(managed_ingress_id))
        return std::unexpected(std::string("court_delivery_managed_identity_invalid"));
    auto folder = base::resolve_managed_appdata_path(
        paths.v5_dir, fs::path(std::string(workspace_attachments::kCourtDeliveryInbox)) / std::string(managed_ingress_id),
        true);
    if (!folder) return std::unexpected(std::string("court_delivery_managed_target_unavailable"));
    return *folder;
}

void retain_approved_documents(CourtSmsListing& listing, const std::set<std::string>& approved_refs) {
    // Both lists have to shrink together: the intake hands this listing to the download and takes
    // the names it shows from the summaries.
    std::erase_if(listing.documents, [&](const CourtDocument& d) { return !approved_refs.contains(d.document_ref); });
    std::erase_if(listing.summaries,
                  [&](const CourtDocumentSummary& s) { return !approved_refs.contains(s.document_ref); });
}

bool insert_pending_court_delivery_confirmation(db::Connection& conn, const CourtDeliveryConfirmation& scope,
                                                std::string_view digest, std::string_view created_at,
                                                std::string_view expires_at,
                                                const std::vector<CourtDocumentSummary>& approved) {
    // The scope's own digest, state and expiry are not used, which is why a consumed confirmation
    // can serve as the scope of its retry. ?15 fills both created_at and updated_at.
    auto inserted = conn.execute(
        "INSERT INTO court_delivery_confirmations (confirmation_digest, confirmation_digest_version, data_space_id, "
        "workspace_id, case_file_id, session_id, run_id, principal_id, case_scope_revision, delivery_ref, "
        "document_set_digest, managed_ingress_id, surface_window_label, surface_epoch_digest, state, result_status, "
        "expires_at, created_at, consumed_at, completed_at, cancelled_at, updated_at) VALUES (?1, 'hmac-sha256-v1', "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'pending', NULL, ?14, ?15, NULL, NULL, NULL, ?15)",
        digest, scope.data_space_id, scope.workspace_id, scope.case_file_id, scope.session_id, scope.run_id,
        scope.principal_id, scope.case_scope_revision, scope.delivery_ref, scope.document_set_digest,
        scope.managed_ingress_id, scope.surface_window_label, scope.surface_epoch_digest, expires_at, created_at);
    if (!inserted) return false;
    for (const auto& d : approved) {
        auto doc = conn.execute(
            "INSERT INTO court_delivery_approved_documents (confirmation_digest, managed_ingress_id, document_ref, "
            "display_name, media_type) VALUES (?1, ?2, ?3, ?4, ?5)",
            digest, scope.managed_ingress_id, d.document_ref, d.display_name, d.media_type);
        // The confirmation's row is already written at this point, so on false the caller must let
        // its transaction roll back; a commit would keep a confirmation with part of its
        // documents.
        if (!doc) return false;
    }
    return true;
}

CourtDeliveryIngressOutcome ingest_confirmed_court_delivery(std::string_view confirmation_ref,
                                                            std::span<const unsigned char> key,
                                                            std::string_view window_label, db::Pool& pool,
                                                            const base::V5Paths& paths,
                                                            core::SystemTime intake_time,
                                                            const CourtIntakeServices& services) {
    const std::string now = core::format_rfc3339(intake_time);
    const std::string digest = confirmation_digest(key, confirmation_ref);

    // The claim: read, checks and the guarded update in one transaction; a
    // rejection rolls back and leaves the confirmation as it was.
    CourtDeliveryConfirmation c;
    {
        // An immediate transaction takes SQLite's write lock before the row is read. Of two
        // redeems at once the second waits and then reads the state the first one left, instead of
        // both seeing 'pending'.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return rejected_ingress_outcome("confirmation_store_unavailable");
        switch (read_confirmation(txn->conn(), digest, c)) {
            case Read::failed: return rejected_ingress_outcome("confirmation_store_unavailable");
            case Read::missing: return rejected_ingress_outcome("confirmation_not_found");
            case Read::found: break;
        }
        if (c.state == "cancelled") return rejected_ingress_outcome("confirmation_cancelled");
        // Covers a confirmation already consumed and one already completed; a cancelled one has
        // its own code above.
        if (c.state != "pending") return rejected_ingress_outcome("confirmation_replayed");
        const auto expires = core::parse_rfc3339(c.expires_at);
        if (!expires) return rejected_ingress_outcome("confirmation_corrupt");
        // The expiry time itself is already too late: made at 12:00:00 for 300 seconds, it can be
        // redeemed up to but not at 12:05:00. The row stays pending, since nothing is written;
        // only the held SMS is dropped.
        if (intake_time >= *expires) {
            { db::WriteTxn rolled_back = std::move(*txn); }  // before the map is touched
            CourtDeliveryPrivateStates::shared().discard(c.managed_ingress_id);
            return rejected_ingress_outcome("confirmation_expired");
        }
        // The request must come from the window the confirmation was made for, and that window
        // must still show the same workspace, case, revision and epoch.
        if (window_label != c.surface_window_label || !verify_court_delivery_surface(window_label, c, key))
            return rejected_ingress_outcome("confirmation_surface_scope_stale");
        if (auto refused = check_scope(txn->conn(), c)) return rejected_ingress_outcome(*refused);
        // The WHERE clause repeats the state and expiry checks, so the change from pending to
        // consumed holds by itself. Comparing expires_at as text works because both times are
        // written by the same formatter.
        auto changed = txn->conn().execute(
            "UPDATE court_delivery_confirmations SET state = 'consumed', consumed_at = ?1, updated_at = ?1 "
            "WHERE confirmation_digest = ?2 AND state = 'pending' AND expires_at > ?1",
            now, digest);
        if (!changed) return rejected_ingress_outcome("confirmation_claim_failed");
        if (*changed != 1) return rejected_ingress_outcome("confirmation_replayed");
        if (!txn->commit()) return rejected_ingress_outcome("confirmation_claim_failed");
    }

    // Consumed: from here every refusal closes the confirmation as failed.
    auto reject = [&](std::string code) { return reject_consumed_court_delivery_confirmation(pool, digest, std::move(code), now); };
    // Takes the SMS out of the map for good. A refusal further down does not return it; only a
    // retry offer does.
    std::optional<std::string> raw_sms = CourtDeliveryPrivateStates::shared().take(c.managed_ingress_id);
    if (!raw_sms) return reject("confirmation_private_state_unavailable");
    auto listing = list_court_sms_documents(*raw_sms, services.court);
    if (!listing || !listing->has_link) return reject("court_delivery_refresh_failed");
    // Has to run on the full listing, before it is narrowed to the approved documents, because the
    // stored digest covers every document shown and not just the approved ones.
    if (auto change = detect_court_delivery_change(preview_of_listing(*listing), c)) return reject(*change);
    auto approved = approved_summaries(pool, digest);
    // Without approved rows the narrowing below would empty the listing and nothing would be
    // fetched, so this ends as a refusal of its own.
    if (!approved || approved->empty()) return reject("court_delivery_approved_documents_unavailable");
    std::set<std::string> approved_refs;
    for (const auto& a : *approved) approved_refs.insert(a.document_ref);
    retain_approved_documents(*listing, approved_refs);
    auto inbox = resolve_court_delivery_inbox(paths, c.managed_ingress_id);
    if (!inbox) return reject(inbox.error());

    // No transaction is open here. The claim is already committed, so a slow platform doesn't hold
    // up other writers.
    const CourtDownloadBatch batch =
        download_court_documents(default_court_download_policy(services.court), *listing, *inbox, services.court);

    CourtDeliveryIngressOutcome outcome;
    for (const auto& stored : batch.succeeded) {
        CourtDeliveryIngressItem item;
        item.document_ref = stored.document_ref;
        item.display_name = stored.file_name;
        // The name the lawyer was shown wins over the name of the stored file, which stays only
        // when no summary has this reference.
        for (const auto& s : listing->summaries)
            if (s.document_ref == stored.document_ref) {
                item.display_name = s.display_name;
                break;
            }
        // Set for every document that was downloaded, attached or not. The retry below therefore
        // also asks for a missing attachment id.
        item.retryable = true;
        CourtAttachmentRegistration in;
        in.data_space_id = c.data_space_id;
        in.workspace_id = c.workspace_id;
        in.case_id = c.case_file_id;
        in.principal_id = c.principal_id;
        in.managed_ingress_id = c.managed_ingress_id;
        in.document_ref = stored.document_ref;
        in.display_name = item.display_name;
        in.media_type = stored.media_type;
        in.source_path = *inbox / stored.file_name;
        in.expected_sha256 = stored.sha256;
        in.expected_bytes = stored.bytes;
        in.downloaded_at = now;
        // Stands as the result when no extraction port was given, so that case takes the same path
        // as a registration that failed. The text is not passed on; the item gets
        // "attachment_registration_failed".
        std::expected<workspace_attachments::AddedAttachment, std::string> added =
            std::unexpected(std::string("managed_attachment_extraction_unavailable"));
        if (services.extraction) added = register_court_delivery_attachment(pool, paths, *services.extraction, in);
        if (!added) {
            item.status = "failed";
            item.reason_code = "attachment_registration_failed";
        } else {
            item.attachment_id = added->id;
            // A registered attachment keeps its id even when its text could not be extracted. It
            // then counts as attached and is not offered again, but a "failed" extraction still
            // makes the whole outcome partial.
            item.status = added->extraction_status;
            if (added->last_error) item.reason_code = "extraction_failed";
        }
        outcome.items.push_back(std::move(item));
    }
    // Failures come after the successes, so the items are not always in the order of the listing.
    for (const auto& f : batch.failures)
        outcome.items.push_back({f.document_ref, std::nullopt, f.display_name, "failed",
                                 std::string(reason_code(f.reason)), reason_retryable(f.reason)});

    bool any_attached = false, any_missing = false;
    for (const auto& item : outcome.items) {
        any_attached = any_attached || item.attachment_id.has_value();
        any_missing = any_missing || !item.attachment_id || item.status == "failed";
    }
    // One document attached and one failed give any_attached and any_missing, hence "partial"; two
    // failed give "failed". Only when each item is attached, none has failed and the batch isn't
    // partial is it "succeeded".
    outcome.status = !any_attached                               ? "failed"
                     : any_missing || batch.status == "partial" ? "partial"
                                                                 : "succeeded";

    if (outcome.status != "succeeded") {
        std::set<std::string> retry_refs;
        for (const auto& item : outcome.items)
            if (!item.attachment_id && item.retryable) retry_refs.insert(item.document_ref);
        // With nothing worth retrying no offer is tried and no reason code is set. The code below
        // means that a retry was due but could not be made.
        if (!retry_refs.empty()) {
            auto retry = offer_retry(pool, c, retry_refs, key, window_label, intake_time, now, std::move(*raw_sms));
            if (retry) {
                outcome.retry_confirmation_ref = retry->ref;
                outcome.retry_expires_at = retry->expires_at;
            } else {
                outcome.reason_code = "court_delivery_retry_capability_unavailable";
            }
        }
    }
    // Closes the claimed row even when nothing was attached. If that fails, its code replaces one
    // set by the retry, while the status, the items and the retry reference stay in the outcome.
    if (!finalize_court_delivery_confirmation(pool, digest, outcome.status, now))
        outcome.reason_code = "confirmation_finalize_failed";
    return outcome;
}

CourtDeliveryIngressOutcome confirm_court_delivery_ingress(db::Pool& pool, const base::V5Paths& paths,
                                                           std::string_view window_label,
                                                           std::string_view confirmation_ref,
                                                           const CourtIntakeServices& services,
                                                           const core::Clock& clock) {
    // Comes before the key is loaded, so a malformed reference costs neither a key read nor a
    // database access.
    if (!well_formed_confirmation_ref(confirmation_ref)) return rejected_ingress_outcome("confirmation_ref_invalid");
    auto key = credentials::load_master_key(paths.master_key_path);
    if (!key) return rejected_ingress_outcome("court_delivery_confirmation_key_unavailable");
    // The body only borrows the key's bytes, so the wipe has to wait until it has returned. The
    // clock is read here once and every check and stamp of the intake uses that value.
    CourtDeliveryIngressOutcome outcome =
        ingest_confirmed_court_delivery(confirmation_ref, key->bytes(), window_label, pool, paths, clock.now(), services);
    key->wipe();
    return outcome;
}

}  // namespace qm::court_sms
