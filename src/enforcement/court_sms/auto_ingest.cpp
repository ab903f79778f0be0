/*
 * Takes the documents of a court delivery into a case's material folder and reports what happened.
 * The main path checks that the run is still bound to an active case, collects the case's numbers,
 * prepares the folder and downloads; then it enters a missing case number, asks for a rescan, sums
 * up and leaves an audit record. The report is filled along the way and later steps read what
 * earlier ones put there, so the order matters. Up to the download a problem ends the call with an
 * error code; afterwards it becomes part of the report, since files may already be on disk.
 */
#include "enforcement/court_sms/auto_ingest.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "case/case_detail/case_detail.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::court_sms {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The case's current domain revision when the run's scope is still exact
// and active: the same condition the confirmations' insert guard asks.
std::expected<std::int64_t, std::string> scope_revision(db::Pool& pool, const CourtRunScope& s) {
    auto conn = pool.acquire();
    if (!conn) return fail("court_delivery_scope_query_failed");
    // These are inner joins, so an archived case, an inactive session, a finished run or a row
    // from another data space leaves no result row. The count must be exactly 1: a session tied to
    // no open user conversation of this workspace, or to two, is refused as well.
    auto st = (*conn)->query(
        "SELECT r.current_revision FROM workbench_workspaces w "
        "JOIN case_files c ON c.id = w.case_id AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL "
        "JOIN case_domain_revisions r ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
        "JOIN execution_principals p ON p.id = ?1 AND p.data_space_id = w.data_space_id "
        "JOIN agent_sessions s ON s.id = ?2 AND s.data_space_id = w.data_space_id AND s.state = 'active' "
        "JOIN agent_runs ar ON ar.id = ?3 AND ar.data_space_id = w.data_space_id AND ar.session_id = s.id "
        " AND ar.principal_id = p.id AND ar.state IN ('accepted', 'running') "
        "WHERE w.id = ?4 AND w.data_space_id = ?5 AND w.case_id = ?6 AND w.scope_kind = 'case' "
        " AND w.workspace_purpose = 'user' AND w.case_series_id IS NULL AND w.archived_at IS NULL "
        " AND (SELECT count(*) FROM workbench_conversation_sessions cs "
        "      JOIN workbench_conversations cv ON cv.id = cs.conversation_id "
        "      WHERE cs.session_id = s.id AND cv.data_space_id = w.data_space_id AND cv.workspace_id = w.id "
        "        AND cv.purpose = 'user' AND cv.archived_at IS NULL) = 1",
        s.principal_id, s.session_id, s.run_id, s.workspace_id, s.data_space_id, s.case_file_id);
    if (!st) return fail("court_delivery_scope_query_failed");
    auto row = st->step();
    if (!row) return fail("court_delivery_scope_query_failed");
    // No row is an answer, not a database error: "rejected" means the scope does not hold,
    // "query_failed" that it could not be checked.
    if (!*row) return fail("court_delivery_scope_rejected");
    return st->column_int64(0);
}

// The numbers the case carries: its procedures', then the overview's trial
// and enforcement numbers not already there by compare form.
std::expected<std::vector<std::string>, std::string> known_case_numbers(db::Pool& pool, const CourtRunScope& s) {
    std::vector<std::string> known;
    {
        // The braces end the life of connection and statement before load_case_detail gets the
        // same pool, so this function does not hold one connection while another may be asked for.
        auto conn = pool.acquire();
        if (!conn) return fail("court_delivery_case_number_query_failed");
        auto st = (*conn)->query(
            "SELECT DISTINCT case_number_raw FROM procedures WHERE data_space_id = ?1 AND case_file_id = ?2 AND "
            "case_number_raw IS NOT NULL AND length(trim(case_number_raw)) > 0",
            s.data_space_id, s.case_file_id);
        if (!st) return fail("court_delivery_case_number_query_failed");
        while (true) {
            auto row = st->step();
            if (!row) return fail("court_delivery_case_number_query_failed");
            if (!*row) break;
            known.push_back(st->column_text(0));
        }
    }
    auto detail = case_detail::load_case_detail(pool, s.data_space_id, s.case_file_id);
    if (!detail) return fail("court_delivery_case_number_query_failed");
    // Points into detail, which lives until the function returns. It stays null when the overview
    // has no case_elements row, and the procedures' numbers are then the whole result.
    const core::Json* elements = nullptr;
    if (detail->is_object() && detail->contains("overview") && (*detail)["overview"].is_object()) {
        const core::Json& overview = (*detail)["overview"];
        if (overview.contains("reportProjection") && overview["reportProjection"].is_object() &&
            overview["reportProjection"].contains("rows") && overview["reportProjection"]["rows"].is_array())
            for (const auto& row : overview["reportProjection"]["rows"])
                if (row.is_object() && row.value("tableName", std::string()) == "case_elements" &&
                    row.contains("values") && row["values"].is_object()) {
                    elements = &row["values"];
                    break;
                }
    }
    if (elements)
        for (const char* field : {"trial_case_number", "enforcement_case_number"}) {
            auto it = elements->find(field);
            if (it == elements->end() || !it->is_string()) continue;
            const std::string value(core::trim_unicode_whitespace(it->get<std::string>()));
            if (value.empty()) continue;
            const std::string form = case_number_compare_form(value);
            bool seen = false;
            // The list grows in this loop, so the enforcement number is also compared with a trial
            // number added just before; the same number in both fields is entered once.
            for (const auto& k : known) seen = seen || case_number_compare_form(k) == form;
            if (!seen) known.push_back(value);
        }
    return known;
}

// The trial case number of a case that has none, as the lawyer's override
// of the current overview; the failure's text when it cannot be written.
std::expected<void, std::string> register_trial_case_number(db::Pool& pool, const CourtRunScope& s,
                                                            const std::string& compact) {
    // Revision and report version are read first and handed back with the write, which ties the
    // override to the overview as it was read here.
    auto expected = case_detail::load_overview_confirmation_expectations(pool, s.data_space_id, s.case_file_id,
                                                                         "trial_case_number");
    if (!expected) return std::unexpected(expected.error());
    if (!*expected) return std::unexpected(std::string("当前案件总览表中找不到案件要素，请重新分析后再试"));
    case_detail::UpdateCaseOverviewValueRequest request;
    request.case_file_id = s.case_file_id;
    request.table_name = "case_elements";
    request.logical_key = "case_elements:overview";
    request.field_name = "trial_case_number";
    request.value = compact;
    request.expected_revision = (*expected)->second;
    case_detail::OverviewWriteContext context;
    context.expected_report_version = (*expected)->first;
    auto written = case_detail::write_case_overview_value(pool, s.data_space_id, request,
                                                          case_detail::OverviewWriter::manual, context);
    if (!written) return std::unexpected(written.error());
    return {};
}

// The completed confirmation an automatic ingest leaves; its reference is
// made, digested and dropped here.
bool store_audit_record(db::Pool& pool, const CourtRunScope& s, std::int64_t revision,
                        const CourtDeliveryIngestReport& report, std::span<const unsigned char> key) {
    const std::string digest = confirmation_digest(key, random_hex_token(32));
    const std::string epoch = surface_epoch_digest(key, kAutoIngestEpoch);
    const std::string ingress = core::new_uuid_v4();
    const std::string set_digest = court_document_set_digest(report.documents);
    const std::string result = report.status == "ingested" || report.status == "already_ingested" ? "succeeded"
                               : report.status == "partial"                                       ? "partial"
                                                                                                   : "failed";
    // One time serves for all: ?15 fills expires_at, created_at, consumed_at, completed_at and
    // updated_at. The record is completed from the start and expires at the moment it is made, so
    // it does not stand as an open confirmation.
    const std::string now = core::now_rfc3339();
    // The confirmation and its documents belong together: a failed insert returns before the
    // commit, so no confirmation is committed with only part of its list.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return false;
    auto inserted = txn->conn().execute(
        "INSERT INTO court_delivery_confirmations (confirmation_digest, confirmation_digest_version, data_space_id, "
        "workspace_id, case_file_id, session_id, run_id, principal_id, case_scope_revision, delivery_ref, "
        "document_set_digest, managed_ingress_id, surface_window_label, surface_epoch_digest, state, result_status, "
        "expires_at, created_at, consumed_at, completed_at, cancelled_at, updated_at) VALUES (?1, 'hmac-sha256-v1', "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 'completed', ?14, ?15, ?15, ?15, ?15, NULL, ?15)",
        digest, s.data_space_id, s.workspace_id, s.case_file_id, s.session_id, s.run_id, s.principal_id, revision,
        report.delivery_ref, set_digest, ingress, kAutoIngestWindowLabel, epoch, result, now);
    if (!inserted) return false;
    // These are the documents of the listing, not only the downloaded ones; how the download went
    // is told by result_status.
    for (const auto& d : report.documents) {
        auto doc = txn->conn().execute(
            "INSERT INTO court_delivery_approved_documents (confirmation_digest, managed_ingress_id, document_ref, "
            "display_name, media_type) VALUES (?1, ?2, ?3, ?4, ?5)",
            digest, ingress, d.document_ref, d.display_name, d.media_type);
        if (!doc) return false;
    }
    return static_cast<bool>(txn->commit());
}

core::Json text_or_null(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

// Only the last level is created here; a missing material root is an error. lstat does not follow
// links, so a root or folder that is a symbolic link is refused even when it points to a
// directory.
std::expected<fs::path, std::string> prepare_court_delivery_folder(const std::string& material_root) {
    const fs::path root(material_root);
    if (!root.is_absolute()) return fail("court_delivery_material_root_invalid");
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("court_delivery_material_root_unavailable");
    const fs::path folder = root / std::string(kCourtDeliveryFolder);
    if (::lstat(folder.c_str(), &st) != 0) {
        // A missing folder is made by mkdir. If mkdir reports EEXIST, someone else made it in
        // between, which is accepted. Any other failure, for example EACCES from either call, ends
        // here. The second lstat is needed because st does not describe the folder yet.
        if (errno != ENOENT || ::mkdir(folder.c_str(), 0755) != 0) {
            if (errno != EEXIST) return fail("court_delivery_ingest_folder_unavailable");
        }
        if (::lstat(folder.c_str(), &st) != 0) return fail("court_delivery_ingest_folder_unavailable");
    }
    // Covers a folder that was found as well as one just made: a plain file of that name is
    // refused too.
    if (!S_ISDIR(st.st_mode)) return fail("court_delivery_ingest_folder_unavailable");
    return folder;
}

// Turns the results per document into items and one overall status with its next step. The caller
// passes report.documents as the approved list and the same report as the target; this works
// because only items, status and next_step are written here.
void summarize_court_delivery_ingest(const std::vector<ApprovedCourtDocument>& approved,
                                     const CourtDownloadBatch& batch, bool rescan_failed,
                                     CourtDeliveryIngestReport& report) {
    report.items.clear();
    bool all_replayed = true;
    for (const auto& d : batch.succeeded) {
        CourtDeliveryIngestItem item;
        item.document_ref = d.document_ref;
        item.display_name = d.file_name;
        for (const auto& a : approved)
            if (a.document_ref == d.document_ref) item.display_name = a.display_name;
        if (rescan_failed) {
            item.status = "downloaded_pending_rescan";
            item.reason_code = "court_delivery_rescan_failed";
        } else {
            item.status = d.replayed ? "already_ingested" : "ingested";
        }
        all_replayed = all_replayed && d.replayed;
        report.items.push_back(std::move(item));
    }
    for (const auto& f : batch.failures)
        report.items.push_back({f.document_ref, f.display_name, "failed", std::string(reason_code(f.reason))});
    // The order of the cases decides. Two files stored, one failed and a failed rescan give
    // partial with retry_rescan; the same with a good rescan gives partial with
    // reanalysis_required. Without failures, one new file beside a replayed one gives ingested,
    // and only replayed ones give already_ingested.
    if (batch.succeeded.empty()) {
        report.status = "failed";
        report.next_step.reset();
    } else if (rescan_failed) {
        report.status = "partial";
        report.next_step = "retry_rescan";
    } else if (!batch.failures.empty()) {
        report.status = "partial";
        report.next_step = "reanalysis_required";
    } else {
        report.status = all_replayed ? "already_ingested" : "ingested";
        report.next_step = "reanalysis_required";
    }
}

std::expected<CourtDeliveryIngestReport, std::string> auto_ingest_court_delivery(const CourtRunScope& scope,
                                                                                const CourtSmsListing& listing,
                                                                                std::span<const unsigned char> key,
                                                                                const AutoIngestServices& services) {
    db::Pool& pool = services.database->pool();
    // Checked before anything is fetched or written. The revision read here is the one the audit
    // record gets, even if the case changes during the download.
    auto scoped = scope_revision(pool, scope);
    if (!scoped) return std::unexpected(scoped.error());
    const std::int64_t revision = *scoped;
    auto known = known_case_numbers(pool, scope);
    if (!known) return std::unexpected(known.error());

    CourtDeliveryIngestReport report;
    report.delivery_ref = listing.delivery_ref;
    report.court = listing.court;
    for (const auto& d : listing.summaries) report.documents.push_back({d.document_ref, d.display_name, d.media_type});
    report.case_match = match_case_number(listing.case_no, *known);
    if (listing.case_no) {
        const std::string form = case_number_compare_form(*listing.case_no);
        if (!form.empty()) report.normalized_case_number = form;
    }
    // Only a mismatch lists the case's own numbers. The set drops spellings with the same compare
    // form, while the vector keeps the order in which they were found.
    if (report.case_match == "mismatch") {
        std::set<std::string> seen;
        for (const auto& k : *known) {
            const std::string form = case_number_compare_form(k);
            if (!form.empty() && seen.insert(form).second) report.registered_case_numbers.push_back(form);
        }
    }
    // With no reference or no documents, the report goes back with the match filled in, and no
    // folder, download or audit record is made.
    if (listing.delivery_ref.empty() || listing.documents.empty()) {
        report.status = "inspection_complete";
        report.reason_code = "court_delivery_not_ingestible";
        return report;
    }

    auto root = case_reads::load_case_material_root_coded(*services.database, scope.data_space_id, scope.case_file_id);
    if (!root)
        return fail(root.error() == case_reads::MaterialRootFailure::ScopeNotFound
                        ? "court_delivery_material_root_missing"
                        : "court_delivery_material_root_unavailable");
    auto folder = prepare_court_delivery_folder(root->canonical_path);
    if (!folder) return std::unexpected(folder.error());
    auto vetted = check_download_root(*folder);
    if (!vetted) return fail("court_delivery_ingest_folder_unavailable");

    const CourtDownloadBatch batch = download_court_documents(services.policy, listing, *vetted, services.court);
    const bool downloaded = !batch.succeeded.empty();

    bool registration_failed = false;
    // A number is entered only when the case has none, so an existing one is not replaced, and
    // only once a document has arrived. A failure does not stop the ingest: its text is dropped
    // and at most a notice remains.
    if (downloaded && known->empty() && listing.case_no) {
        const std::string compact = case_number_compact_form(*listing.case_no);
        if (!compact.empty()) {
            if (register_trial_case_number(pool, scope, compact)) {
                report.case_number_registered = true;
                report.registered_case_number = compact;
            } else {
                registration_failed = true;
            }
        }
    }

    bool rescan_failed = false;
    if (downloaded) {
        // An empty rescan function counts as a failed rescan. The materials event goes out only
        // after a good one. When nothing was downloaded neither is tried, and the flag stays
        // false.
        rescan_failed = !services.rescan || !services.rescan(scope.data_space_id, scope.case_file_id);
        if (!rescan_failed)
            workbench_events::emit_workbench_event(services.app, scope.case_file_id, std::nullopt, "materials");
    }
    summarize_court_delivery_ingest(report.documents, batch, rescan_failed, report);
    for (const auto& f : batch.failures) {
        if (!reason_retryable(f.reason)) continue;
        for (const auto& d : listing.summaries)
            if (d.document_ref == f.document_ref) report.retryable_failures.push_back(d);
    }

    bool store_failed = false;
    // Has to follow the summary, because the record's result is derived from report.status; a
    // failed download is recorded too. A reference of another length gets no record, and that does
    // not count as a store failure.
    if (listing.delivery_ref.size() == 64) store_failed = !store_audit_record(pool, scope, revision, report, key);

    // A failed rescan outranks a failed record. Failed downloads set no reason code here; their
    // reasons stand with the items.
    if (rescan_failed) report.reason_code = "court_delivery_rescan_failed";
    else if (store_failed) report.reason_code = "court_delivery_confirmation_store_failed";
    if (!report.reason_code) {
        if (registration_failed) report.notice_code = "case_number_registration_failed";
        else if (report.case_match == "mismatch") report.notice_code = "case_number_conflict_notice";
    }
    return report;
}

// Gives callers outside this file the same check; scope_revision itself has internal linkage.
std::expected<std::int64_t, std::string> court_run_scope_revision(db::Pool& pool, const CourtRunScope& scope) {
    return scope_revision(pool, scope);
}

core::Json ingest_report_to_json(const CourtDeliveryIngestReport& r) {
    core::Json documents = core::Json::array();
    for (const auto& d : r.documents)
        documents.push_back({{"displayName", d.display_name}, {"documentRef", d.document_ref}, {"mediaType", d.media_type}});
    core::Json items = core::Json::array();
    for (const auto& i : r.items)
        items.push_back({{"displayName", i.display_name}, {"documentRef", i.document_ref},
                         {"reasonCode", text_or_null(i.reason_code)}, {"status", i.status}});
    core::Json out = core::Json::object();
    out["caseMatch"] = r.case_match;
    out["caseNumberRegistered"] = r.case_number_registered;
    out["court"] = text_or_null(r.court);
    out["deliveryRef"] = r.delivery_ref;
    out["documents"] = std::move(documents);
    out["items"] = std::move(items);
    out["nextStep"] = text_or_null(r.next_step);
    out["normalizedCaseNumber"] = text_or_null(r.normalized_case_number);
    out["noticeCode"] = text_or_null(r.notice_code);
    out["reasonCode"] = text_or_null(r.reason_code);
    out["registeredCaseNumber"] = text_or_null(r.registered_case_number);
    out["registeredCaseNumbers"] = r.registered_case_numbers;
    out["status"] = r.status;
    return out;
}

}  // namespace qm::court_sms
