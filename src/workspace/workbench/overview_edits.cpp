// The lawyer's edit of a case overview report document becomes a report
// version of its own, so the report chain never points at a document
// version other than the one the lawyer sees.
#include <limits>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "workspace/workbench/saves_internal.h"

namespace qm::workbench::saves_internal {

namespace {

// The head row as it stood when the save began. Its values feed the next version and are also the
// expected values in the final UPDATE, so they must stay as read. Both catalog columns can be null
// in storage, and such a head is refused before either is used.
struct OverviewReportHeadRow {
    std::string id, case_file_id;
    int64_t current_report_version = 0;
    std::optional<std::string> current_catalog_id, current_catalog_manifest_sha256;
    int64_t revision = 0;
};

// What the edited version inherits from the one before it. The four lists stay JSON text and are
// written back unparsed, so the counts are carried along with them and not worked out again.
struct OverviewPriorCoverageRow {
    std::string catalog_id, catalog_manifest_sha256, analysis_job_id;
    std::string deep_item_refs_json, summary_item_refs_json, unread_item_refs_json, failed_item_refs_json;
    int64_t deep_count = 0, summary_count = 0, unread_count = 0, failed_count = 0, cumulative_input_tokens = 0;
};

std::unexpected<std::string> fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

}  // namespace

// Loads the head and its current version with coverage, appends the next version as 'edited',
// copies the coverage and moves the head on. A document without a head succeeds with nothing
// written. No transaction is opened or rolled back here, so the caller must hold one and undo it
// on any error; otherwise a new version could remain that the head does not point at.
std::expected<void, std::string> record_edited_overview_version(db::Connection& conn, std::string_view data_space_id,
                                                                std::string_view workspace_id,
                                                                std::string_view document_id, int64_t saved_version,
                                                                std::string_view payload_sha256) {
    // A lambda, so that a database error leaves it as DbError and gets its message prefix in one
    // place below. The data space and workspace are part of the match, so a document id from
    // another scope finds no head.
    auto read_head = [&]() -> db::DbResult<std::optional<OverviewReportHeadRow>> {
        auto s = QM_TRY(conn.query(
            "SELECT id, case_file_id, current_report_version, current_catalog_id, current_catalog_manifest_sha256, "
            "revision FROM case_overview_report_heads WHERE data_space_id = ? AND workspace_id = ? AND document_id = ?",
            data_space_id, workspace_id, document_id));
        // No row is an ordinary answer, kept apart from a database error. The column numbers below
        // follow the order of the SELECT list.
        if (!QM_TRY(s.step())) return std::nullopt;
        OverviewReportHeadRow h;
        h.id = QM_TRY(s.get<std::string>(0));
        h.case_file_id = QM_TRY(s.get<std::string>(1));
        h.current_report_version = QM_TRY(s.get<int64_t>(2));
        h.current_catalog_id = QM_TRY(s.get<std::optional<std::string>>(3));
        h.current_catalog_manifest_sha256 = QM_TRY(s.get<std::optional<std::string>>(4));
        h.revision = QM_TRY(s.get<int64_t>(5));
        return h;
    };
    auto found = read_head();
    if (!found) return fail("读取案件总览报告 metadata 失败:", found.error());
    if (!*found) return {};  // not an overview report document
    const OverviewReportHeadRow& head = **found;
    // Published versions count from 1. At 0 there is no earlier version whose catalog and coverage
    // could be inherited.
    if (head.current_report_version < 1)
        return std::unexpected(std::string("案件总览报告 metadata 尚无可继承的已发布版本"));
    // Both catalog values are dereferenced as query arguments further down, so these two checks
    // must come first.
    if (!head.current_catalog_id) return std::unexpected(std::string("案件总览报告 metadata 缺失当前 catalog"));
    if (!head.current_catalog_manifest_sha256)
        return std::unexpected(std::string("案件总览报告 metadata 缺失当前 catalog manifest"));

    // The join accepts a coverage row only if it agrees with its version on data space, case,
    // catalog and manifest. The WHERE clause also ties the version to this document and to the
    // head's own catalog, so any disagreement between the three tables gives no row.
    auto read_prior = [&]() -> db::DbResult<std::optional<OverviewPriorCoverageRow>> {
        auto s = QM_TRY(conn.query(
            "SELECT v.catalog_id, v.catalog_manifest_sha256, v.analysis_job_id, c.deep_item_refs_json, "
            "c.summary_item_refs_json, c.unread_item_refs_json, c.failed_item_refs_json, c.deep_count, "
            "c.summary_count, c.unread_count, c.failed_count, c.cumulative_input_tokens FROM "
            "case_overview_report_versions v JOIN case_overview_report_read_coverages c ON c.report_version_id = v.id "
            "AND c.data_space_id = v.data_space_id AND c.case_file_id = v.case_file_id AND c.catalog_id = v.catalog_id "
            "AND c.catalog_manifest_sha256 = v.catalog_manifest_sha256 WHERE v.data_space_id = ? AND v.case_file_id = ? "
            "AND v.report_head_id = ? AND v.report_version = ? AND v.workbench_document_id = ? AND v.catalog_id = ? AND "
            "v.catalog_manifest_sha256 = ?",
            data_space_id, head.case_file_id, head.id, head.current_report_version, document_id,
            *head.current_catalog_id, *head.current_catalog_manifest_sha256));
        if (!QM_TRY(s.step())) return std::nullopt;
        OverviewPriorCoverageRow p;
        p.catalog_id = QM_TRY(s.get<std::string>(0));
        p.catalog_manifest_sha256 = QM_TRY(s.get<std::string>(1));
        p.analysis_job_id = QM_TRY(s.get<std::string>(2));
        p.deep_item_refs_json = QM_TRY(s.get<std::string>(3));
        p.summary_item_refs_json = QM_TRY(s.get<std::string>(4));
        p.unread_item_refs_json = QM_TRY(s.get<std::string>(5));
        p.failed_item_refs_json = QM_TRY(s.get<std::string>(6));
        p.deep_count = QM_TRY(s.get<int64_t>(7));
        p.summary_count = QM_TRY(s.get<int64_t>(8));
        p.unread_count = QM_TRY(s.get<int64_t>(9));
        p.failed_count = QM_TRY(s.get<int64_t>(10));
        p.cumulative_input_tokens = QM_TRY(s.get<int64_t>(11));
        return p;
    };
    auto prior_found = read_prior();
    if (!prior_found) return fail("读取案件总览上一版本 coverage 失败:", prior_found.error());
    // Unlike a missing head, a missing row here is an error: the document is a report, but there
    // is nothing consistent to inherit.
    if (!*prior_found) return std::unexpected(std::string("案件总览上一版本或 coverage 缺失,保存事务已回滚"));
    const OverviewPriorCoverageRow& prior = **prior_found;
    // Tested before the addition because signed overflow is undefined. A head at 3 gives 4; a head
    // at 9223372036854775807 is refused.
    if (head.current_report_version == std::numeric_limits<int64_t>::max())
        return std::unexpected(std::string("案件总览报告版本号溢出"));
    const int64_t next = head.current_report_version + 1;

    // The id ties the new version to its coverage row, and the single timestamp makes both rows
    // and the head's updated_at agree.
    const std::string version_id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    // The saved document version and body hash come from the caller, while the catalog and
    // analysis job come from the prior version. The writer run and session are stored as NULL.
    auto inserted = conn.execute(
        "INSERT INTO case_overview_report_versions (id, data_space_id, case_file_id, report_head_id, report_version, "
        "origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id, workbench_document_version, "
        "body_sha256, analysis_job_id, writer_run_id, writer_session_id, created_at) VALUES (?, ?, ?, ?, ?, 'edited', "
        "?, ?, ?, ?, ?, ?, NULL, NULL, ?)",
        version_id, data_space_id, head.case_file_id, head.id, next, prior.catalog_id, prior.catalog_manifest_sha256,
        document_id, saved_version, payload_sha256, prior.analysis_job_id, now);
    if (!inserted) return fail("追加律师编辑案件总览版本失败:", inserted.error());

    // The next edit finds its coverage by report_version_id. Without this copy, that edit would
    // stop at the missing coverage error above.
    auto copied = conn.execute(
        "INSERT INTO case_overview_report_read_coverages (report_version_id, data_space_id, case_file_id, catalog_id, "
        "catalog_manifest_sha256, deep_item_refs_json, summary_item_refs_json, unread_item_refs_json, "
        "failed_item_refs_json, deep_count, summary_count, unread_count, failed_count, cumulative_input_tokens, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        version_id, data_space_id, head.case_file_id, prior.catalog_id, prior.catalog_manifest_sha256,
        prior.deep_item_refs_json, prior.summary_item_refs_json, prior.unread_item_refs_json,
        prior.failed_item_refs_json, prior.deep_count, prior.summary_count, prior.unread_count, prior.failed_count,
        prior.cumulative_input_tokens, now);
    if (!copied) return fail("复制律师编辑案件总览 coverage 失败:", copied.error());

    // A compare and swap: the WHERE clause repeats the values read at the start. With version 3
    // and revision 7 read, it writes 4 and 8; another save that also read 3 and 7 then matches no
    // row. An existing projection shows an earlier version, so it is marked 'stale'.
    auto advanced = conn.execute(
        "UPDATE case_overview_report_heads SET current_report_version = ?, freshness_state = 'current', "
        "current_catalog_id = ?, current_catalog_manifest_sha256 = ?, stale_reason = NULL, stale_at = NULL, "
        "projection_state = CASE WHEN projected_report_version_id IS NULL THEN 'not_projected' ELSE 'stale' END, "
        "revision = revision + 1, updated_at = ? WHERE id = ? AND data_space_id = ? AND case_file_id = ? AND "
        "workspace_id = ? AND document_id = ? AND current_report_version = ? AND revision = ? AND current_catalog_id = ? "
        "AND current_catalog_manifest_sha256 = ?",
        next, prior.catalog_id, prior.catalog_manifest_sha256, now, head.id, data_space_id, head.case_file_id,
        workspace_id, document_id, head.current_report_version, head.revision, *head.current_catalog_id,
        *head.current_catalog_manifest_sha256);
    if (!advanced) return fail("推进律师编辑案件总览 head 失败:", advanced.error());
    // Zero rows is not a database error, so it needs its own check. It means the head changed
    // after it was read, and the two rows inserted above must go with the rollback.
    if (*advanced != 1) return std::unexpected(std::string("案件总览 head CAS 冲突,保存事务已回滚"));
    return {};
}

}  // namespace qm::workbench::saves_internal
