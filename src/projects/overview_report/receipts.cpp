// Write receipts read back: a run's current receipt is trusted only while its
// version is the head's current one and its document version is still the
// document's current body.
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

// Looks up the receipt of one writer run and checks it again before handing it back.
// verify_case_overview_receipt first obtains a current authorization and compares it with the
// frozen one, then passes the frozen ids to find_current_receipt. That function runs one wide join
// whose conditions decide whether the receipt is still current, then tests the row's contents in
// code. Two outcomes must be kept apart: an empty optional means no row met the join, while an
// error means that a row was found but its contents do not hold together, or that a step failed.
ReportError dbe(const db::DbError& e) { return ReportError::database(e); }

// The receipt joined to its version, coverage, current head, document and
// document version; the columns every reader of receipts decodes.
constexpr std::string_view kCurrentReceiptSql =
    "SELECT r.receipt_id, r.analysis_job_id, r.writer_run_id, r.writer_session_id, r.catalog_id AS source_set_id, "
    "r.catalog_manifest_sha256, r.report_head_id, r.report_version_id, v.report_version, r.workbench_document_id, "
    "r.workbench_document_version, r.body_sha256, dv.body AS document_body, cov.deep_count, cov.deep_item_refs_json, "
    "cov.summary_item_refs_json, cov.unread_item_refs_json, cov.failed_item_refs_json, cov.cumulative_input_tokens "
    "FROM case_overview_report_write_receipts r "
    "JOIN case_overview_report_versions v ON v.id = r.report_version_id AND v.data_space_id = r.data_space_id "
    " AND v.case_file_id = r.case_file_id AND v.analysis_job_id = r.analysis_job_id AND v.catalog_id = r.catalog_id "
    " AND v.catalog_manifest_sha256 = r.catalog_manifest_sha256 AND v.report_head_id = r.report_head_id "
    " AND v.workbench_document_id = r.workbench_document_id "
    " AND v.workbench_document_version = r.workbench_document_version AND v.body_sha256 = r.body_sha256 "
    " AND v.writer_run_id = r.writer_run_id AND v.writer_session_id = r.writer_session_id "
    " AND v.origin_kind = 'generated' "
    "JOIN case_overview_report_read_coverages cov ON cov.report_version_id = v.id "
    " AND cov.data_space_id = v.data_space_id AND cov.case_file_id = v.case_file_id "
    " AND cov.catalog_id = v.catalog_id AND cov.catalog_manifest_sha256 = v.catalog_manifest_sha256 "
    "JOIN case_overview_report_heads h ON h.id = v.report_head_id AND h.data_space_id = v.data_space_id "
    " AND h.case_file_id = v.case_file_id AND h.current_report_version = v.report_version "
    " AND h.current_catalog_id = v.catalog_id AND h.current_catalog_manifest_sha256 = v.catalog_manifest_sha256 "
    " AND h.freshness_state = 'current' "
    "JOIN workbench_documents d ON d.id = v.workbench_document_id AND d.data_space_id = v.data_space_id "
    " AND d.workspace_id = h.workspace_id AND d.archived_at IS NULL "
    " AND d.current_version = v.workbench_document_version "
    "JOIN workbench_document_versions dv ON dv.document_id = v.workbench_document_id "
    " AND dv.version = v.workbench_document_version AND dv.source_run_id = v.writer_run_id "
    " AND dv.source_session_id = v.writer_session_id AND dv.body = d.current_body "
    "JOIN case_overview_reporter_sessions rs ON rs.session_id = v.writer_session_id "
    " AND rs.data_space_id = v.data_space_id AND rs.analysis_job_id = v.analysis_job_id "
    " AND rs.catalog_id = v.catalog_id AND rs.case_file_id = v.case_file_id "
    " AND rs.catalog_manifest_sha256 = v.catalog_manifest_sha256 "
    "JOIN agent_runs ru ON ru.id = v.writer_run_id AND ru.data_space_id = v.data_space_id "
    " AND ru.session_id = v.writer_session_id AND ru.state IN ('running', 'completed') "
    "WHERE r.data_space_id = ? AND r.case_file_id = ? AND r.analysis_job_id = ? AND r.catalog_id = ? "
    " AND r.catalog_manifest_sha256 = ? AND r.writer_run_id = ? AND r.writer_session_id = ?";

// A stored deep list that names at least one ref, as many as its count.
std::optional<bool> deep_list_valid(const std::string& json, int64_t count) {
    // Gives three answers: nullopt when the text is not a JSON array of strings, false when it is
    // one but proves no deep read, true otherwise. With count 2, ["a","b"] is true and ["a"] is
    // false, while [1] is nullopt whatever the count.
    auto parsed = core::parse_json(json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& v : *parsed)
        if (!v.is_string()) return std::nullopt;
    // The test for a positive count is needed on its own, since an empty list with count 0 would
    // otherwise pass as a match.
    if (count <= 0 || static_cast<int64_t>(parsed->size()) != count) return false;
    for (const auto& v : *parsed)
        if (core::is_blank(v.get_ref<const std::string&>())) return false;
    return true;
}

}  // namespace

// Returns the receipt for exactly this run, session, job and catalog, or an empty optional. The
// join drops the row once the head moves to another report version or loses its 'current' state,
// the document is archived or gains a newer version, or the run is neither running nor completed.
// Callers must test the optional as well as the result.
ReportResult<std::optional<VerifiedReportReceipt>> find_current_receipt(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view analysis_job_id, std::string_view catalog_id, std::string_view catalog_manifest_sha256,
    std::string_view writer_run_id, std::string_view writer_session_id) {
    auto st = QM_TRY_MAP(conn.prepare(kCurrentReceiptSql), dbe);
    int i = 1;
    // The order here must follow the placeholders in the WHERE clause. All seven values are text,
    // so two swapped ones would still compile and simply find nothing.
    for (std::string_view v : {data_space_id, case_file_id, analysis_job_id, catalog_id, catalog_manifest_sha256,
                               writer_run_id, writer_session_id})
        QM_TRY_MAP(st.bind(i++, std::string(v)), dbe);
    if (!QM_TRY_MAP(st.step(), dbe)) return std::optional<VerifiedReportReceipt>();
    // Columns are read by position, so a change to the SELECT list must be matched here. Position
    // 4 is the catalog id, selected under the name source_set_id, and position 8 comes from the
    // version row, not the receipt.
    VerifiedReportReceipt out;
    out.receipt_id = st.column_text(0);
    out.analysis_job_id = st.column_text(1);
    out.writer_run_id = st.column_text(2);
    out.writer_session_id = st.column_text(3);
    out.source_set_id = st.column_text(4);
    out.catalog_manifest_sha256 = st.column_text(5);
    out.report_head_id = st.column_text(6);
    out.report_version_id = st.column_text(7);
    out.report_version = st.column_int64(8);
    out.workbench_document_id = st.column_text(9);
    out.workbench_document_version = st.column_int64(10);
    out.body_sha256 = st.column_text(11);
    // The body is needed only for the hash check below and is not part of the returned receipt.
    const std::string body = st.column_text(12);
    const int64_t deep_count = st.column_int64(13);
    const std::string deep = st.column_text(14), summary = st.column_text(15), unread = st.column_text(16),
                      failed = st.column_text(17);
    const int64_t tokens = st.column_int64(18);
    // Malformed JSON and a well-formed list that proves nothing get separate messages, hence the
    // two tests on one result.
    auto valid = deep_list_valid(deep, deep_count);
    if (!valid) return std::unexpected(ReportError::invalid_input("案件总览 receipt 深读覆盖无法解析"));
    if (!*valid) return std::unexpected(ReportError::invalid_input("案件总览 receipt 没有有效的受治理正文深读覆盖"));
    // The join only compares stored hashes with each other, so the text itself has to be hashed
    // here to show that it still matches them.
    if (core::sha256_hex(body) != out.body_sha256)
        return std::unexpected(ReportError::invalid_input("案件总览 receipt body hash 不匹配"));
    // Has to come before the cast to unsigned below, where -1 would turn into
    // 18446744073709551615.
    if (tokens < 0) return std::unexpected(ReportError::invalid_input("案件总览 receipt 累计输入 token 无效"));
    // The four lists go in as the stored JSON text, not decoded and encoded again. Only the deep
    // list has been parsed at this point.
    out.coverage_sha256 =
        case_overview_report_coverage_sha256(deep, summary, unread, failed, static_cast<uint64_t>(tokens));
    return std::optional<VerifiedReportReceipt>(std::move(out));
}

// Confirms that the reporter's authorization is unchanged before looking for its receipt. A
// missing authorizer is an error rather than a skipped check, and an error from the authorizer
// ends the call before any receipt is read.
ReportResult<std::optional<VerifiedReportReceipt>> verify_case_overview_receipt(
    const db::V5Database& database, std::string_view data_space_id, const JobSourceSetAuthorization& frozen,
    const ReporterRuntimeBinding& binding, const ReporterAuthorizer& authorize) {
    auto conn = QM_TRY_MAP(database.acquire(), dbe);
    if (!authorize) return std::unexpected(ReportError::invalid_state("Reporter 授权检查未接入，无法核验 receipt"));
    const JobSourceSetAuthorization current = QM_TRY(authorize(conn.get(), data_space_id, binding));
    // Any difference seen by this comparison stops the lookup, so the frozen values used below
    // also describe the current authorization.
    if (!(current == frozen)) return std::unexpected(ReportError::invalid_input("Reporter receipt authorization 已漂移"));
    // Case, job and catalog come from the frozen authorization, run and session from the binding,
    // so a receipt written by another run for the same catalog is not returned.
    return find_current_receipt(conn.get(), data_space_id, frozen.case_id, frozen.analysis_job_id,
                                frozen.source_set_id, frozen.catalog_manifest_sha256, binding.run_id,
                                binding.session_id);
}

}  // namespace qm::overview_report
