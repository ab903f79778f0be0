/*
 * Builds one JSON view of a case's enforcement work and registers the async command that answers
 * with it. The case must first pass a gate as an enforcement case; then the sections are loaded in
 * turn, and some feed later ones: overview, baseline and repayments give the gaps, and the rows
 * read from the report serve the modified check, the lead comparison and the coverage. The loaders
 * here acquire their own connections, so the sections need not show the same instant. Some
 * failures end the build with one of two error kinds, while others are logged or absorbed and
 * leave a default value.
 */
#include "enforcement/execution_workspace/workspace_view.h"

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/time.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_deadlines/report_lead_delta.h"
#include "enforcement/execution_deadlines/report_quality.h"
#include "enforcement/execution_workspace/baseline.h"
#include "enforcement/execution_workspace/coverage.h"
#include "enforcement/execution_workspace/gaps.h"
#include "case/home_board/home_dates.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "case/schedule_review/preservation_review.h"
#include "runs/workbench_messages/admission.h"
#include "runs/workbench_messages/run_outcome.h"

namespace qm::execution_workspace {

namespace {

using core::Json;
using Kind = ExecutionWorkspaceError::Kind;
using Failure = std::unexpected<ExecutionWorkspaceError>;

Failure scope_not_found() { return Failure(ExecutionWorkspaceError{Kind::ScopeNotFound}); }
Failure persistence_failed() { return Failure(ExecutionWorkspaceError{Kind::PersistenceFailed}); }
// A step's own workspace error keeps a scope failure; all else is persistence.
Failure mapped(const ExecutionWorkspaceError& e) {
    return e.kind == Kind::ScopeNotFound ? scope_not_found() : persistence_failed();
}

// Absent text becomes an explicit null, so the key stays in the object.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The gate, asked again by every step that writes its own list.
std::expected<bool, ExecutionWorkspaceError> gate(const db::V5Database& database, std::string_view ds,
                                                  std::string_view case_id) {
    // An id that fails the check gives false rather than an error, before a connection is taken.
    // The caller decides what a closed gate means: a missing scope, a persistence failure or
    // simply no answer.
    if (!case_domain::is_trimmed_non_empty(ds) || !case_domain::is_trimmed_non_empty(case_id)) return false;
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    auto open = workbench_messages::is_enforcement_case(conn->get(), ds, case_id);
    if (!open) return persistence_failed();
    return *open;
}

std::expected<Json, ExecutionWorkspaceError> load_overview(const db::V5Database& database, std::string_view ds,
                                                           std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    auto& c = conn->get();
    // Both values are filled in two passes, first from the case projection and then from
    // case_files for whatever is still absent.
    std::optional<std::string> title, classification;
    {
        // The probe separates a case without a projection, which goes straight on to case_files,
        // from one whose projection exists but cannot be resolved.
        auto st = c.query("SELECT 1 FROM active_case_projections WHERE data_space_id = ? AND case_file_id = ?", ds,
                          case_id);
        if (!st) return persistence_failed();
        auto has = st->step();
        if (!has) return persistence_failed();
        if (*has) {
            // The resolver is handed the pool, not this connection, and runs while this connection
            // is still held.
            auto read = case_detail::resolve_case_overview_scope(database.pool(), ds, case_id);
            if (read) {
                title = read->projection.title;
                // Only a stale projection may fall back to case_files. Any other resolver error
                // ends the load, so that a real read failure is not passed off as older data.
                classification = read->projection.primary_classification;
            } else if (case_domain::is_case_projection_stale(read.error())) {
                base::append_diagnostic_log_line(
                    "[execution-workspace] case overview stale; degrading overview to case_files");
            } else {
                return persistence_failed();
            }
        }
    }
    {
        auto st = c.query(
            "SELECT title, primary_classification FROM case_files WHERE id = ? AND data_space_id = ? "
            "AND archived_at IS NULL LIMIT 1",
            case_id, ds);
        if (!st) return persistence_failed();
        auto row = st->step();
        if (!row) return persistence_failed();
        // The projection wins field by field. If it gave a title but no classification, the title
        // stays and only the classification comes from here. An archived or absent case_files row
        // is no failure; what is still missing becomes null.
        if (*row) {
            if (!title) title = st->column_optional_text(0);
            if (!classification) classification = st->column_optional_text(1);
        }
    }
    Json overview = Json::object();
    overview["caseFileId"] = std::string(case_id);
    overview["caseTitle"] = opt(title);
    overview["primaryClassification"] = opt(classification);
    // The procedure keys are set to null up front, so the overview has the same shape with or
    // without a procedure. The gap rules read a null procedureId as no procedure.
    for (const char* key : {"procedureId", "procedureLabel", "procedureCaseNo", "procedureAuthority",
                            "procedureLifecycleState"})
        overview[key] = nullptr;
    Json handlers = Json::array();
    // The procedure of the newest focus event, when it is a confirmed
    // enforcement procedure that is active now.
    auto st = c.query(
        "SELECT p.id, r.display_name, p.case_number_raw, p.authority, p.lifecycle_state FROM procedures p "
        "JOIN procedure_type_registry r ON r.id = p.procedure_type_id "
        "WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND p.domain = 'enforcement' "
        "AND p.assertion_status = 'confirmed' "
        "AND p.id = (SELECT f.procedure_id FROM case_focus_events f WHERE f.data_space_id = ?1 "
        "AND f.case_file_id = ?2 ORDER BY f.result_revision DESC, f.created_at DESC LIMIT 1) "
        "AND (SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = ?1 AND s.case_file_id = ?2 "
        "AND s.object_type = 'procedure' AND s.object_id = p.id ORDER BY s.result_revision DESC, s.created_at DESC "
        "LIMIT 1) = 'active' LIMIT 1",
        ds, case_id);
    if (!st) return persistence_failed();
    auto row = st->step();
    if (!row) return persistence_failed();
    // The query picks the newest focus event first and tests its procedure afterwards; it does not
    // go back to an older event. If revision 7 focuses a closed procedure and revision 5 an active
    // one, there is no row, and the procedure keys stay null with an empty handler list.
    if (*row) {
        const std::string procedure = st->column_text(0);
        overview["procedureId"] = procedure;
        overview["procedureLabel"] = st->column_text(1);
        overview["procedureCaseNo"] = opt(st->column_optional_text(2));
        overview["procedureAuthority"] = opt(st->column_optional_text(3));
        overview["procedureLifecycleState"] = st->column_text(4);
        auto h = c.query(
            "SELECT name, role, phone FROM procedure_handlers WHERE data_space_id = ? AND case_file_id = ? "
            "AND procedure_id = ? ORDER BY role, name, id",
            ds, case_id, procedure);
        if (!h) return persistence_failed();
        for (;;) {
            auto next = h->step();
            // A failure part way through drops the whole overview, so a shortened handler list is
            // not shown as complete.
            if (!next) return persistence_failed();
            if (!*next) break;
            Json one = Json::object();
            one["name"] = h->column_text(0);
            one["role"] = h->column_text(1);
            one["phone"] = opt(h->column_optional_text(2));
            handlers.push_back(std::move(one));
        }
    }
    overview["procedureHandlers"] = std::move(handlers);
    return overview;
}

std::expected<Json, ExecutionWorkspaceError> load_baseline(const db::V5Database& database, std::string_view ds,
                                                           std::string_view case_id) {
    // A closed gate counts as a persistence failure here, unlike in gated_list. The build has
    // already passed the gate once, so a gate closed at this point means the case changed in
    // between or the read failed.
    auto open = gate(database, ds, case_id);
    if (!open || !*open) return persistence_failed();
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    // The baseline's procedure is looked up by its own function and not taken from the overview,
    // so a change to the overview query does not carry over to the baseline.
    auto procedure = baseline_procedure_id(conn->get(), ds, case_id);
    if (!procedure) return persistence_failed();
    auto baseline = load_execution_baseline(conn->get(), ds, case_id, *procedure);
    if (!baseline) return persistence_failed();
    return std::move(*baseline);
}

// A gated list of a ledger module; nothing when the ledger is not wired.
std::expected<Json, ExecutionWorkspaceError> gated_list(const ExecutionLedgerReads::List& read,
                                                        const db::V5Database& database, std::string_view ds,
                                                        std::string_view case_id, bool gated) {
    // The gate comes before the test for a wired reader, so a case that is not an enforcement case
    // is refused even when the list would have been empty.
    if (gated) {
        auto open = gate(database, ds, case_id);
        if (!open) return mapped(open.error());
        if (!*open) return scope_not_found();
    }
    // An unwired reader gives an empty array, which keeps the section a list for its consumers.
    if (!read) return Json::array();
    auto list = read(database, ds, case_id);
    if (!list) return mapped(list.error());
    return std::move(*list);
}

// Whether the lawyer changed a report the board or the rows were taken from.
std::expected<bool, ExecutionWorkspaceError> body_was_edited(db::Connection& c, std::string_view ds,
                                                             std::string_view case_id, std::string_view document_id,
                                                             int64_t version) {
    // The current body is compared with the body of the given version, not with that of the
    // current version. If the rows came from version 3 and the document now stands at version 5
    // with other text, the answer is true. IS NOT also treats null against text as a difference. A
    // document that is archived, belongs to another case or lacks one of the two versions matches
    // nothing and so counts as unedited.
    auto st = c.query(
        "SELECT EXISTS (SELECT 1 FROM workbench_documents d "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "AND w.case_id = ?2 AND w.archived_at IS NULL "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = ?4 "
        "JOIN workbench_document_versions cur ON cur.document_id = d.id AND cur.version = d.current_version "
        "WHERE d.id = ?3 AND d.data_space_id = ?1 AND d.archived_at IS NULL AND d.current_body IS NOT v.body)",
        ds, case_id, document_id, version);
    if (!st) return persistence_failed();
    auto row = st->step();
    // SELECT EXISTS yields one row whatever it finds, so a missing row is treated as a failed read
    // and not as unedited.
    if (!row || !*row) return persistence_failed();
    return st->column_int64(0) != 0;
}

// Answers in two stages. An edit to a source document of the board or the rows gives true at once.
// Otherwise the latest report's newest acceptable receipt decides, and true then means that its
// corrections were projected only in part.
std::expected<bool, ExecutionWorkspaceError> report_modified(const db::V5Database& database, std::string_view ds,
                                                             std::string_view case_id, const Json& board,
                                                             const std::optional<execution_deadlines::ReportSectionSnapshot>& rows) {
    std::vector<std::pair<std::string, int64_t>> candidates;
    // A null board adds no candidate. An object board must hold a text id and an integer version,
    // since both are read without a check.
    if (board.is_object())
        candidates.emplace_back(board["sourceDocumentId"].get<std::string>(),
                                board["sourceDocumentVersion"].get<int64_t>());
    // The rows may come from another document or version than the board, so both sources are
    // compared.
    if (rows) candidates.emplace_back(rows->document_id, rows->document_version);
    if (!candidates.empty()) {
        auto conn = database.acquire();
        if (!conn) return persistence_failed();
        for (const auto& [document, version] : candidates) {
            auto edited = body_was_edited(conn->get(), ds, case_id, document, version);
            if (!edited) return std::unexpected(edited.error());
            if (*edited) return true;
        }
    }
    auto latest = execution_ledgers::latest_execution_report_version(database, ds, case_id);
    if (!latest) return persistence_failed();
    // Without a report there is no receipt to judge, and the answer is false.
    if (!*latest) return false;
    const auto& report = **latest;
    auto conn = database.acquire();
    if (!conn) return persistence_failed();
    // The joins let receipts through only while this version is still the document's current one,
    // names a run and a session, and has the same body as the document. If one of these fails
    // there are no rows and the answer is false. Receipts come newest first.
    auto st = conn->get().query(
        "SELECT d.title, d.revision, v.source_run_id, v.source_session_id, v.version, d.id, a.detail_json "
        "FROM workbench_documents d "
        "JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
        "AND w.case_id = ?2 AND w.archived_at IS NULL "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = ?4 "
        "AND v.version = d.current_version AND v.source_run_id IS NOT NULL AND v.source_session_id IS NOT NULL "
        "AND v.body = d.current_body "
        "JOIN workbench_audit_events a ON a.data_space_id = d.data_space_id AND a.subject_kind = 'document' "
        "AND a.subject_id = d.id AND a.action = 'execution_report_receipt' "
        "WHERE d.id = ?3 AND d.data_space_id = ?1 AND d.archived_at IS NULL ORDER BY a.id DESC",
        ds, case_id, report.document_id, report.version);
    if (!st) return persistence_failed();
    for (;;) {
        auto row = st->step();
        if (!row) return persistence_failed();
        if (!*row) return false;
        const std::string title = st->column_text(0);
        const int64_t revision = st->column_int64(1);
        auto detail = workbench_messages::decode_execution_report_receipt_detail(st->column_text(6));
        // An unreadable receipt is passed over, so an older one can still decide.
        if (!detail) continue;
        const auto& d = *detail;
        // One empty reference spoils the receipt; a list with no references passes this test.
        bool references_ok = true;
        for (const auto& r : d.source_references) references_ok = references_ok && !r.empty();
        // The receipt must agree with the stored row on case, document, version, title, run and
        // session before its status counts. Its revision may be older than the document's but not
        // newer: at document revision 4, a receipt for 3 is accepted, while 0 and 5 are refused. A
        // receipt that fails is skipped like an unreadable one.
        if (d.schema != "execution_report_receipt/v1" ||
            d.kind != workbench_messages::ExecutionReportGenerationKind::execution_report ||
            d.case_file_id != case_id || d.document_id != st->column_text(5) ||
            d.document_version != st->column_int64(4) || d.document_revision < 1 || d.document_revision > revision ||
            d.title != title || title != execution_ledgers::kExecutionWorkReportTitle || d.run_id.empty() ||
            d.session_id.empty() || d.run_id != st->column_text(2) || d.session_id != st->column_text(3) ||
            !d.source_appendix_valid || !references_ok || !d.correction_projection_status ||
            (*d.correction_projection_status != "saved" && *d.correction_projection_status != "partial"))
            continue;
        // The first receipt to pass ends the search, so older ones cannot override it. At this
        // point the status is either saved, giving false, or partial, giving true.
        return *d.correction_projection_status == "partial";
    }
}

// Later of two times: as instants when both read, else byte by byte.
bool later_than(const std::string& a, const std::string& b) {
    // Offsets make the text order unreliable: on the same day 09:00+08:00 is 01:00Z and so earlier
    // than 02:00Z, although its text sorts after it. If either side does not parse, both are
    // compared as text. Equal times are not later.
    auto ta = core::parse_rfc3339(a), tb = core::parse_rfc3339(b);
    if (ta && tb) return *ta > *tb;
    return a > b;
}

// Compares the time of the latest enforcement report with that of the case overview report's
// current version. It returns a plain bool, so trouble in here cannot fail the view; apart from
// the lookup of the latest report, a failed step answers false.
bool report_stale(const db::V5Database& database, std::string_view ds, std::string_view case_id) {
    auto open = gate(database, ds, case_id);
    if (!open || !*open) return false;
    auto latest = execution_ledgers::latest_execution_report_version(database, ds, case_id);
    // No report, or a failed lookup of it, counts as stale. The view's hasExecutionReport tells a
    // missing report from an outdated one.
    if (!latest || !*latest) return true;
    auto conn = database.acquire();
    if (!conn) return false;
    auto report_time = conn->get().query(
        "SELECT created_at FROM workbench_document_versions WHERE document_id = ? AND version = ?",
        (*latest)->document_id, (*latest)->version);
    if (!report_time) return false;
    auto r = report_time->step();
    if (!r || !*r) return false;
    const std::string report_at = report_time->column_text(0);
    auto overview_time = conn->get().query(
        "SELECT v.created_at FROM case_overview_report_heads h "
        "JOIN workbench_documents d ON d.id = h.document_id AND d.data_space_id = h.data_space_id "
        "AND d.archived_at IS NULL AND d.current_version > 0 "
        "JOIN workbench_document_versions v ON v.document_id = d.id AND v.version = d.current_version "
        "WHERE h.data_space_id = ? AND h.case_file_id = ? AND h.current_report_version > 0 LIMIT 1",
        ds, case_id);
    if (!overview_time) return false;
    auto o = overview_time->step();
    // Without a current overview report there is nothing newer to catch up with, so the report is
    // not stale.
    if (!o || !*o) return false;
    // Only a strictly later overview makes the report stale; one created at the same instant does
    // not.
    return later_than(overview_time->column_text(0), report_at);
}

// A stored lookup of one person, in its own key order; none when it does
// not read as one. A missing kind is a natural person's, the masks optional.
std::optional<Json> lookup_snapshot(std::string_view payload) {
    auto parsed = core::parse_json(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    const auto text = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    const auto text_or_none = [&](const char* k) { return !j.contains(k) || j[k].is_string() || j[k].is_null(); };
    // Name, run, time and pages are required. The optional fields may be missing or null, but
    // another type, such as a number for a mask, rejects the whole record.
    if (!text("personName") || !text("runId") || !text("queriedAt") || !j.contains("pages") || !j["pages"].is_array() ||
        !text_or_none("subjectKind") || !text_or_none("idCardMasked") || !text_or_none("orgCodeMasked"))
        return std::nullopt;
    const auto or_null = [&](const char* k) { return j.contains(k) ? j[k] : Json(nullptr); };
    Json out = Json::object();
    out["personName"] = j["personName"];
    // The test is for text and not just for the key, so a stored null also becomes the default
    // kind.
    out["subjectKind"] = text("subjectKind") ? j["subjectKind"] : Json("natural_person");
    out["idCardMasked"] = or_null("idCardMasked");
    out["orgCodeMasked"] = or_null("orgCodeMasked");
    out["runId"] = j["runId"];
    out["queriedAt"] = j["queriedAt"];
    out["pages"] = j["pages"];
    return out;
}

// Lookups are a supplement to the view: a read failure is logged and gives an empty list instead
// of an error. The newest query comes first, and people queried at the same time are ordered by
// name.
Json load_lookup_snapshots(const db::V5Database& database, std::string_view ds, std::string_view case_id) {
    Json out = Json::array();
    auto conn = database.acquire();
    if (!conn) {
        base::append_diagnostic_log_line("[enforcement-lookup] snapshot read failed: " + conn.error().text());
        return out;
    }
    auto st = conn->get().query(
        "SELECT payload_json FROM enforcement_lookup_person_snapshots WHERE data_space_id = ? AND case_file_id = ? "
        "ORDER BY queried_at DESC, person_name ASC",
        ds, case_id);
    if (!st) {
        base::append_diagnostic_log_line("[enforcement-lookup] snapshot read failed: " + st.error().text());
        return out;
    }
    for (;;) {
        auto row = st->step();
        if (!row) {
            base::append_diagnostic_log_line("[enforcement-lookup] snapshot read failed: " + row.error().text());
            // Rows gathered before the failure are dropped, so a partial list is not mistaken for
            // all the stored lookups.
            return Json::array();
        }
        if (!*row) break;
        // A payload that does not read as a snapshot is left out without a log line, and the
        // others are kept.
        if (auto snapshot = lookup_snapshot(st->column_text(0))) out.push_back(std::move(*snapshot));
    }
    return out;
}

// Works for each row type that has a report_row_json overload, which lets progress, leads and next
// steps share it. The order of the rows is kept.
template <class Row>
Json rows_json(const std::vector<Row>& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(execution_deadlines::report_row_json(r));
    return out;
}

}  // namespace

// Only this one code survives as a scope failure; other codes become a persistence failure and
// their detail is not carried along.
ExecutionWorkspaceError execution_workspace_error_from_coded(const base::CodedError& error) {
    return ExecutionWorkspaceError{error.code == "scope_not_found" ? Kind::ScopeNotFound : Kind::PersistenceFailed};
}

// Runs in two passes, because the anchors to keep are known only once the confirmed measures have
// been read. If a confirmed measure cites a1 and a2, an unconfirmed one cites a3, and a1 and a3
// are available, only a1 is returned.
Json select_confirmed_preservations(const Json& review) {
    Json measures = Json::array();
    std::set<std::string> cited;
    if (review.contains("measures"))
        for (const auto& m : review["measures"]) {
            // A measure without a status counts as unconfirmed, and its citations are not
            // collected.
            if (m.value("status", std::string()) != "confirmed") continue;
            if (m.contains("evidenceAnchorIds"))
                for (const auto& id : m["evidenceAnchorIds"])
                    if (id.is_string()) cited.insert(id.get<std::string>());
            measures.push_back(m);
        }
    Json anchors = Json::array();
    if (review.contains("availableEvidenceAnchors"))
        for (const auto& a : review["availableEvidenceAnchors"])
            if (a.contains("id") && a["id"].is_string() && cited.contains(a["id"].get<std::string>()))
                anchors.push_back(a);
    Json out = Json::object();
    out["measures"] = std::move(measures);
    out["sourceAnchors"] = std::move(anchors);
    return out;
}

std::expected<Json, ExecutionWorkspaceError> build_execution_workspace(const db::V5Database& database,
                                                                       std::string_view ds, std::string_view case_id,
                                                                       const ExecutionLedgerReads& ledgers) {
    if (!case_domain::is_trimmed_non_empty(ds) || !case_domain::is_trimmed_non_empty(case_id))
        return scope_not_found();
    {
        // The gate runs before the loaders so that a case outside enforcement is reported as a
        // missing scope. Left to load_baseline, the same case would come out as a persistence
        // failure.
        auto open = gate(database, ds, case_id);
        if (!open) return mapped(open.error());
        if (!*open) return scope_not_found();
    }
    Json view = Json::object();
    // The view has 23 keys, always: their room is taken up front, so that the
    // key list is not reallocated (and the heap consolidated) while the large
    // sections go in.
    view.get_ref<Json::object_t&>().reserve(23);
    auto overview = load_overview(database, ds, case_id);
    if (!overview) return mapped(overview.error());
    auto baseline = load_baseline(database, ds, case_id);
    if (!baseline) return persistence_failed();
    auto repayments = gated_list(ledgers.repayments, database, ds, case_id, true);
    if (!repayments) return mapped(repayments.error());
    auto work_records = gated_list(ledgers.work_records, database, ds, case_id, true);
    if (!work_records) return mapped(work_records.error());
    // Progress events are read without asking the gate again, and a failure here is reported as
    // persistence even if the reader names the scope.
    auto progress = gated_list(ledgers.progress_events, database, ds, case_id, false);
    if (!progress) return persistence_failed();
    auto review = schedule_review::list_case_preservations(database.pool(), ds, case_id);
    if (!review) return mapped(execution_workspace_error_from_coded(review.error()));
    Json preservations = select_confirmed_preservations(*review);
    // The gaps need overview, baseline and repayments intact, so they are built before those are
    // moved into the view.
    Json gaps = build_execution_workspace_gaps(*overview, *baseline, *repayments);

    auto board_row = execution_ledgers::load_execution_board_projection(database, ds, case_id);
    Json board = board_row ? execution_ledgers::execution_board_projection_json(*board_row) : Json(nullptr);
    auto pending = execution_ledgers::execution_board_pending_notice(database, ds, case_id);
    if (!pending) return persistence_failed();
    // One snapshot of the rows serves the modified check, the lead comparison, the coverage and
    // the three report lists, so these agree on document and version.
    const auto rows = execution_deadlines::load_report_section_rows(database, ds, case_id);
    auto latest = execution_ledgers::latest_execution_report_version(database, ds, case_id);
    if (!latest) return persistence_failed();

    Json quality = Json::array();
    if (*latest) {
        auto body = execution_ledgers::read_execution_report_body(database, ds, **latest);
        if (!body) {
            // The report's quality is extra information: an unreadable body is logged and the view
            // goes on with an empty issue list.
            base::append_diagnostic_log_line("[execution-workspace] report quality read failed: " + body.error());
        } else {
            const auto parsed = execution_deadlines::parse_execution_report_sections(*body);
            for (const auto& issue : execution_deadlines::check_execution_report_quality(*body, parsed))
                quality.push_back(execution_deadlines::execution_report_issue_json(issue));
        }
    }
    auto modified = report_modified(database, ds, case_id, board, rows);
    if (!modified) return persistence_failed();

    // Stays null without report rows, when the comparison fails, which is logged, or when the
    // loader has no comparison to give.
    Json delta = nullptr;
    if (rows) {
        auto loaded = execution_deadlines::load_report_lead_delta(database, ds, case_id, rows->document_id,
                                                                  rows->document_version, rows->rows.leads);
        if (!loaded)
            base::append_diagnostic_log_line("[execution-delta] comparison read failed: " + loaded.error());
        else if (*loaded)
            delta = execution_deadlines::report_lead_delta_json(**loaded);
    }
    const bool stale = report_stale(database, ds, case_id);
    Json lookups = load_lookup_snapshots(database, ds, case_id);
    Json coverage = Json::array();
    {
        // The shared empty list has the same type as the rows' leads, so the choice below binds a
        // reference without copying. Coverage is thus still built when no report rows exist.
        static const std::vector<execution_deadlines::ReportLeadRow> kNoLeads;
        auto built = load_execution_coverage(database, ds, case_id, lookups, rows ? rows->rows.leads : kNoLeads);
        if (!built)
            base::append_diagnostic_log_line("[execution-workspace] coverage read failed: " + built.error());
        else
            coverage = std::move(*built);
    }
    Json deadlines = Json::array();
    if (ledgers.upcoming_deadlines) {
        // The day is taken in China's time zone and not the host's: at 17:00 UTC it is already
        // 01:00 of the next day there, which moves the day the deadlines are read for.
        const auto today = home_board::today_in_zone(core::system_clock_instance().now(), "Asia/Shanghai");
        if (!today) return persistence_failed();
        auto synced = ledgers.upcoming_deadlines(database, ds, case_id, *today);
        if (!synced) return persistence_failed();
        deadlines = std::move(*synced);
    }
    // Without a wired readiness check, registration is refused and the fallback note says why.
    RegistrationReadiness readiness{false, std::string(workbench_messages::kRegistrationFallbackNote)};
    if (ledgers.registration_readiness) {
        auto ready = ledgers.registration_readiness(database, ds, case_id);
        if (!ready) return mapped(ready.error());
        readiness = std::move(*ready);
    }
    // The note goes with a refusal, so it is cleared when registration is possible, even if the
    // check supplied one.
    if (readiness.can_register) readiness.note.reset();

    // The steps that can return an error are done by now, so no half-filled view is handed out. A
    // key added or removed here also changes the number reserved above.
    view["overview"] = std::move(*overview);
    view["board"] = std::move(board);
    view["boardPending"] = *pending ? execution_ledgers::execution_board_pending_notice_json(**pending) : Json(nullptr);
    view["baseline"] = std::move(*baseline);
    view["repayments"] = std::move(*repayments);
    view["workRecords"] = std::move(*work_records);
    view["progressEvents"] = std::move(*progress);
    view["preservations"] = std::move(preservations);
    view["gaps"] = std::move(gaps);
    view["reportProgress"] = rows ? rows_json(rows->rows.progress) : Json::array();
    view["reportLeads"] = rows ? rows_json(rows->rows.leads) : Json::array();
    view["reportLeadDelta"] = std::move(delta);
    // The outer result was checked above, so this asks only whether a report version exists.
    view["hasExecutionReport"] = latest->has_value();
    view["coverage"] = std::move(coverage);
    view["reportQualityIssues"] = std::move(quality);
    view["reportNextSteps"] = rows ? rows_json(rows->rows.next_steps) : Json::array();
    view["enforcementLookup"] = std::move(lookups);
    view["executionReportStale"] = stale;
    view["executionReportModified"] = *modified;
    view["deadlineRuleNotes"] = ledgers.deadline_rule_notes ? ledgers.deadline_rule_notes() : Json::array();
    view["upcomingDeadlines"] = std::move(deadlines);
    view["canRegisterProgress"] = readiness.can_register;
    view["progressRegistrationNote"] = opt(readiness.note);
    return view;
}

// The command takes over the ledger readers and keeps them in its closure, so they live as long as
// the registered handler.
void register_execution_workspace_commands(commands::CommandTable& table, ExecutionLedgerReads ledgers) {
    table.add_async("get_execution_workspace_v5",
                    [ledgers = std::move(ledgers)](commands::CommandCall& call) -> commands::CommandAnswer {
                        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
                        const std::string case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
                        // The data space comes from the host, and the caller supplies only the
                        // case id, so a request cannot name another space.
                        auto space = db::resolve_host_data_space(database->pool());
                        // The resolver logs its own line; its text is not passed on.
                        if (!space)
                            return commands::CommandAnswer::failure(
                                std::string(workbench_messages::kWorkspaceHostUnavailable));
                        auto view = build_execution_workspace(*database, *space, case_file_id, ledgers);
                        if (!view) return commands::CommandAnswer::failure(execution_workspace_error_text(view.error()));
                        // This key is added only when its reader is wired, after the build and on
                        // top of the reserved ones. Code that calls build_execution_workspace
                        // directly does not get it.
                        if (ledgers.lookup_candidates)
                            (*view)["lookupCandidates"] = ledgers.lookup_candidates(*database, *space, case_file_id);
                        return commands::CommandAnswer(std::move(*view));
                    });
}

}  // namespace qm::execution_workspace
