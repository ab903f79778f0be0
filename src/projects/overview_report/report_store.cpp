// The analysis worker's view of the report tables: whether a job committed a
// report, the receipt rebuilt for a report committed but never published,
// and the publication's verification. Projection work is the projection
// module's; it reaches this store through hooks.
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using analysis_worker::AnalysisWorkerError;
using analysis_worker::ReportWriteReceipt;
using analysis_worker::VerifiedReportVersion;

// Failures take two forms here: a database error is passed on as such, while refuse marks data
// that was read but does not meet the rules.
AnalysisWorkerError db_failure(const db::DbError& e) { return AnalysisWorkerError::database(e); }
AnalysisWorkerError refuse(std::string m) { return AnalysisWorkerError::execution(std::move(m)); }

// Binds the arguments to the question marks by position, so their order at each call must follow
// the SQL text.
template <class... A>
std::expected<db::Statement, AnalysisWorkerError> query(db::Connection& c, std::string_view sql, const A&... args) {
    return QM_TRY_MAP(c.query(sql, args...), db_failure);
}

// Has three answers: nullopt when the text is not a JSON array of strings, false when it is one
// but breaks a rule, true when it holds. With ["a","b"], a count of 2 and 0 tokens give true, a
// count of 3 gives false, and [1] gives nullopt.
std::optional<bool> deep_list_valid(const std::string& json, int64_t count, int64_t tokens) {
    auto parsed = core::parse_json(json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& v : *parsed)
        if (!v.is_string()) return std::nullopt;
    // A count of zero is refused even when the list is empty too, since a report must rest on at
    // least one deep read. Refusing negative tokens here is also what allows the later cast to
    // unsigned.
    if (count <= 0 || tokens < 0 || static_cast<int64_t>(parsed->size()) != count) return false;
    for (const auto& v : *parsed)
        if (core::is_blank(v.get_ref<const std::string&>())) return false;
    return true;
}

// Two kinds of reads live here. The job lookups acquire their own connection, while verification
// and coverage loading use the one the caller hands in and so see that caller's uncommitted work.
// Projection and governance are only forwarded to the hooks.
class TableReportStore final : public analysis_worker::ReportStore {
public:
    TableReportStore(std::shared_ptr<const db::V5Database> database, ReportStoreHooks hooks)
        : database_(std::move(database)), hooks_(std::move(hooks)) {}

    // Answers only whether a receipt row exists for the job. It does not ask whether that report
    // is still the current one or its text intact; the recovery below does.
    std::expected<bool, AnalysisWorkerError> job_has_report_write_receipt(const analysis_jobs::AnalysisJob& job) override {
        auto conn = QM_TRY_MAP(database_->acquire(), db_failure);
        auto st = QM_TRY(query(conn.get(),
                               "SELECT EXISTS (SELECT 1 FROM case_overview_report_write_receipts WHERE "
                               "data_space_id = ? AND case_file_id = ? AND analysis_job_id = ?)",
                               job.data_space_id, job.owner_id, job.id));
        // EXISTS yields one row in either case, so a missing row here is a failure and not a "no".
        QM_TRY_MAP(st.step_row(), db_failure);
        return st.column_int64(0) != 0;
    }

    // Rebuilds a receipt from the stored rows. An empty optional means the job wrote no report; a
    // receipt that exists but does not hold together is an error, so the two cannot be mistaken
    // for each other.
    std::expected<std::optional<ReportWriteReceipt>, AnalysisWorkerError> recover_case_overview_report_receipt(
        const analysis_jobs::AnalysisJob& job) override {
        auto conn = QM_TRY_MAP(database_->acquire(), db_failure);
        // The joins are the consistency check: receipt, version, coverage, document version and
        // head must agree on their shared identity, and any disagreement silently drops the row.
        // The head must still point at this version, but its freshness is not asked about here;
        // verify_report_receipt does that. The select list is read by position below, columns 0 to
        // 18.
        auto st = QM_TRY(query(
            conn.get(),
            "SELECT r.receipt_id, r.analysis_job_id, r.writer_run_id, r.writer_session_id, r.catalog_id, "
            "r.catalog_manifest_sha256, r.report_head_id, r.report_version_id, v.report_version, "
            "r.workbench_document_id, r.workbench_document_version, r.body_sha256, dv.body, cov.deep_count, "
            "cov.deep_item_refs_json, cov.summary_item_refs_json, cov.unread_item_refs_json, "
            "cov.failed_item_refs_json, cov.cumulative_input_tokens "
            "FROM case_overview_report_write_receipts r "
            "JOIN case_overview_report_versions v ON v.id = r.report_version_id AND v.data_space_id = r.data_space_id "
            " AND v.case_file_id = r.case_file_id AND v.analysis_job_id = r.analysis_job_id "
            " AND v.catalog_id = r.catalog_id AND v.catalog_manifest_sha256 = r.catalog_manifest_sha256 "
            " AND v.report_head_id = r.report_head_id AND v.workbench_document_id = r.workbench_document_id "
            " AND v.workbench_document_version = r.workbench_document_version AND v.body_sha256 = r.body_sha256 "
            " AND v.writer_run_id = r.writer_run_id AND v.writer_session_id = r.writer_session_id "
            " AND v.origin_kind = 'generated' "
            "JOIN case_overview_report_read_coverages cov ON cov.report_version_id = v.id "
            " AND cov.data_space_id = v.data_space_id AND cov.case_file_id = v.case_file_id "
            " AND cov.catalog_id = v.catalog_id AND cov.catalog_manifest_sha256 = v.catalog_manifest_sha256 "
            "JOIN workbench_document_versions dv ON dv.document_id = v.workbench_document_id "
            " AND dv.version = v.workbench_document_version AND dv.source_run_id = v.writer_run_id "
            " AND dv.source_session_id = v.writer_session_id "
            "JOIN case_overview_report_heads h ON h.id = r.report_head_id AND h.data_space_id = r.data_space_id "
            " AND h.current_report_version = v.report_version "
            "WHERE r.data_space_id = ? AND r.case_file_id = ? AND r.analysis_job_id = ?",
            job.data_space_id, job.owner_id, job.id));
        // Holds, beside the receipt, the columns that are needed only to check it and to derive
        // the coverage hash.
        struct Row {
            ReportWriteReceipt receipt;
            std::string body, deep, summary, unread, failed;
            int64_t deep_count = 0, tokens = 0;
        };
        std::vector<Row> rows;
        // Reads every row instead of stopping at the first, so that more than one match can be
        // noticed and refused.
        while (QM_TRY_MAP(st.step(), db_failure)) {
            Row row;
            ReportWriteReceipt& r = row.receipt;
            r.receipt_id = st.column_text(0);
            r.analysis_job_id = st.column_text(1);
            r.writer_run_id = st.column_text(2);
            r.writer_session_id = st.column_text(3);
            r.catalog_id = st.column_text(4);
            r.catalog_manifest_sha256 = st.column_text(5);
            r.report_head_id = st.column_text(6);
            r.report_version_id = st.column_text(7);
            r.report_version = st.column_int64(8);
            r.workbench_document_id = st.column_text(9);
            r.workbench_document_version = st.column_int64(10);
            r.body_sha256 = st.column_text(11);
            row.body = st.column_text(12);
            row.deep_count = st.column_int64(13);
            row.deep = st.column_text(14);
            row.summary = st.column_text(15);
            row.unread = st.column_text(16);
            row.failed = st.column_text(17);
            row.tokens = st.column_int64(18);
            rows.push_back(std::move(row));
        }
        // Counts receipts without the joins, to tell why no row came back. A count of 0 means
        // nothing was written and gives the empty optional; a count of 1 with no joined row means
        // the receipt no longer fits the current head or its own records, and is refused.
        auto count = QM_TRY(query(conn.get(),
                                  "SELECT COUNT(*) FROM case_overview_report_write_receipts WHERE data_space_id = ? "
                                  "AND case_file_id = ? AND analysis_job_id = ?",
                                  job.data_space_id, job.owner_id, job.id));
        QM_TRY_MAP(count.step_row(), db_failure);
        if (count.column_int64(0) == 0) return std::optional<ReportWriteReceipt>();
        if (rows.size() != 1) return std::unexpected(refuse("恢复收口要求该 job 的当前报告 head 恰有一份案件总览 report receipt"));
        Row& row = rows.front();
        // The order matters: the outer test must come before the value is read, because a text
        // that cannot be parsed has no true or false answer.
        auto valid = deep_list_valid(row.deep, row.deep_count, row.tokens);
        if (!valid) return std::unexpected(refuse("恢复收口 receipt 的深读覆盖无法解析"));
        if (!*valid) return std::unexpected(refuse("恢复收口 receipt 缺少有效的受治理正文深读覆盖"));
        // The join compared recorded hashes with each other only. This one is computed from the
        // stored text, so a body changed underneath its records is found here.
        if (core::sha256_hex(row.body) != row.receipt.body_sha256)
            return std::unexpected(refuse("恢复收口 receipt 的 Workbench 正文 hash 不匹配"));
        // The coverage hash is computed from the stored JSON texts exactly as they were read,
        // without encoding them again, since other spacing or order would be another input. The
        // token count cannot wrap in the cast because deep_list_valid refused negative values.
        row.receipt.coverage_sha256 = analysis_worker::report_coverage_identity(
            row.deep, row.summary, row.unread, row.failed, static_cast<uint64_t>(row.tokens));
        return std::optional<ReportWriteReceipt>(std::move(row.receipt));
    }

    // Confirms that a receipt still describes the current report and returns the version with its
    // text. It reads through the caller's connection, so the answer belongs to the same
    // transaction as whatever the caller does with it.
    std::expected<VerifiedReportVersion, AnalysisWorkerError> verify_report_receipt(
        db::Connection& txn, const analysis_jobs::AnalysisJob& job, const ReportWriteReceipt& receipt) override {
        // Stricter than the recovery query. Beyond the matching identities, the head must be
        // 'current' and on the same catalogue, at least one item must have been read deeply, and
        // the document must be unarchived, at this very version and with an unchanged body.
        // Editing the document after the report was written is thus enough to find no row. The
        // receipt's fields are bound in the order of the question marks, with the data space and
        // case taken from the job.
        auto st = QM_TRY(query(
            txn,
            "SELECT v.data_space_id, v.case_file_id, h.workspace_id, h.id, h.revision, v.id, v.report_version, "
            "v.origin_kind, v.catalog_id, v.catalog_manifest_sha256, v.workbench_document_id, "
            "v.workbench_document_version, v.body_sha256, h.freshness_state, h.stale_reason, dv.body "
            "FROM case_overview_report_write_receipts r "
            "JOIN case_overview_report_versions v ON v.id = r.report_version_id AND v.data_space_id = r.data_space_id "
            " AND v.case_file_id = r.case_file_id AND v.analysis_job_id = r.analysis_job_id "
            " AND v.catalog_id = r.catalog_id AND v.catalog_manifest_sha256 = r.catalog_manifest_sha256 "
            " AND v.report_head_id = r.report_head_id AND v.workbench_document_id = r.workbench_document_id "
            " AND v.workbench_document_version = r.workbench_document_version AND v.body_sha256 = r.body_sha256 "
            " AND v.writer_run_id = r.writer_run_id AND v.writer_session_id = r.writer_session_id "
            " AND v.origin_kind = 'generated' "
            "JOIN case_overview_report_read_coverages cov ON cov.report_version_id = v.id "
            " AND cov.data_space_id = v.data_space_id AND cov.case_file_id = v.case_file_id "
            " AND cov.catalog_id = v.catalog_id AND cov.catalog_manifest_sha256 = v.catalog_manifest_sha256 "
            " AND cov.deep_count > 0 "
            "JOIN case_overview_report_heads h ON h.id = v.report_head_id AND h.data_space_id = v.data_space_id "
            " AND h.case_file_id = v.case_file_id AND h.current_report_version = v.report_version "
            " AND h.current_catalog_id = v.catalog_id AND h.current_catalog_manifest_sha256 = v.catalog_manifest_sha256 "
            " AND h.freshness_state = 'current' "
            "JOIN workbench_documents d ON d.id = v.workbench_document_id AND d.data_space_id = v.data_space_id "
            " AND d.workspace_id = h.workspace_id AND d.current_version = v.workbench_document_version "
            " AND d.archived_at IS NULL "
            "JOIN workbench_document_versions dv ON dv.document_id = v.workbench_document_id "
            " AND dv.version = v.workbench_document_version AND dv.source_run_id = v.writer_run_id "
            " AND dv.source_session_id = v.writer_session_id AND dv.body = d.current_body "
            "WHERE r.receipt_id = ? AND r.data_space_id = ? AND r.case_file_id = ? AND r.analysis_job_id = ? "
            " AND r.writer_run_id = ? AND r.writer_session_id = ? AND r.catalog_id = ? "
            " AND r.catalog_manifest_sha256 = ? AND r.report_head_id = ? AND r.report_version_id = ? "
            " AND v.report_version = ? AND r.workbench_document_id = ? AND r.workbench_document_version = ? "
            " AND r.body_sha256 = ?",
            receipt.receipt_id, job.data_space_id, job.owner_id, receipt.analysis_job_id, receipt.writer_run_id,
            receipt.writer_session_id, receipt.catalog_id, receipt.catalog_manifest_sha256, receipt.report_head_id,
            receipt.report_version_id, receipt.report_version, receipt.workbench_document_id,
            receipt.workbench_document_version, receipt.body_sha256));
        // Any failed condition shows up as no row, so one message covers them all and cannot say
        // which of them failed.
        if (!QM_TRY_MAP(st.step(), db_failure))
            return std::unexpected(refuse("自动发布拒绝：本任务 report receipt 已不再对应当前材料 head/catalog/version"));
        VerifiedReportVersion v;
        v.data_space_id = st.column_text(0);
        v.case_file_id = st.column_text(1);
        v.workspace_id = st.column_text(2);
        v.report_head_id = st.column_text(3);
        v.head_revision = st.column_int64(4);
        v.report_version_id = st.column_text(5);
        v.report_version = st.column_int64(6);
        v.origin_kind = st.column_text(7);
        v.catalog_id = st.column_text(8);
        v.catalog_manifest_sha256 = st.column_text(9);
        v.workbench_document_id = st.column_text(10);
        v.workbench_document_version = st.column_int64(11);
        // This hash is the recorded one; body_sha256 below is computed from the text just read.
        // Both are handed back and no comparison is made here.
        v.declared_body_sha256 = st.column_text(12);
        v.freshness_state = st.column_text(13);
        v.stale_reason = st.column_optional_text(14);
        v.body = st.column_text(15);
        v.body_sha256 = core::sha256_hex(v.body);
        return v;
    }

    // Looks the coverage up by version, data space, case and catalogue together. No match is an
    // empty optional and not an error, so the caller has to handle both.
    std::expected<std::optional<analysis_worker::ReportReadCoverage>, AnalysisWorkerError> load_report_read_coverage(
        db::Connection& txn, const VerifiedReportVersion& version) override {
        auto st = QM_TRY(query(txn,
                               "SELECT deep_count, deep_item_refs_json, summary_item_refs_json, "
                               "unread_item_refs_json, failed_item_refs_json, cumulative_input_tokens FROM "
                               "case_overview_report_read_coverages WHERE report_version_id = ? AND "
                               "data_space_id = ? AND case_file_id = ? AND catalog_id = ? AND "
                               "catalog_manifest_sha256 = ?",
                               version.report_version_id, version.data_space_id, version.case_file_id,
                               version.catalog_id, version.catalog_manifest_sha256));
        if (!QM_TRY_MAP(st.step(), db_failure)) return std::optional<analysis_worker::ReportReadCoverage>();
        analysis_worker::ReportReadCoverage c;
        c.deep_count = st.column_int64(0);
        // The lists stay as stored text and are not parsed, which keeps them usable as input for
        // the coverage hash.
        c.deep_item_refs_json = st.column_text(1);
        c.summary_item_refs_json = st.column_text(2);
        c.unread_item_refs_json = st.column_text(3);
        c.failed_item_refs_json = st.column_text(4);
        c.cumulative_input_tokens = st.column_int64(5);
        return std::optional<analysis_worker::ReportReadCoverage>(std::move(c));
    }

    // Without a hook the answer is false, the same as for a head that was not projected, so the
    // caller gets no error from here.
    bool report_head_projected_at_version(const VerifiedReportVersion& version) override {
        return hooks_.report_head_projected_at_version && hooks_.report_head_projected_at_version(*database_, version);
    }

    // Here a missing hook is an error, unlike in the query above: pretending success would leave a
    // stored report without its projection. The cancel token and the deadline are passed on and
    // not looked at here.
    std::expected<void, std::string> project_report(const analysis_jobs::AnalysisJob& job,
                                                    const VerifiedReportVersion& version,
                                                    const core::CancelToken& stop, core::Deadline deadline) override {
        if (!hooks_.project_report) return std::unexpected(std::string("案件总览投影未接入，报告已落库但无法投影看板"));
        return hooks_.project_report(*database_, job, version, stop, deadline);
    }

    // Follows the same rule as project_report, an error when no hook is set, but takes neither a
    // cancel token nor a deadline.
    std::expected<void, std::string> apply_catalog_governance(
        const VerifiedReportVersion& version, const analysis_worker::ReportCatalogTables& tables) override {
        if (!hooks_.apply_catalog_governance) return std::unexpected(std::string("案件总览材料治理未接入"));
        return hooks_.apply_catalog_governance(*database_, version, tables);
    }

private:
    // Shared ownership keeps the database alive as long as this store; the hooks receive it by
    // reference for the length of a call.
    std::shared_ptr<const db::V5Database> database_;
    // Each hook may be empty and is tested before it is called, since calling an empty
    // std::function would throw.
    ReportStoreHooks hooks_;
};

}  // namespace

// The class sits in an unnamed namespace, so other files get a store only through this function
// and see only the interface.
std::shared_ptr<analysis_worker::ReportStore> make_report_store(std::shared_ptr<const db::V5Database> database,
                                                                ReportStoreHooks hooks) {
    return std::make_shared<TableReportStore>(std::move(database), std::move(hooks));
}

}  // namespace qm::overview_report
