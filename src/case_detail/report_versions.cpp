// One version's text of a report in the case's report chain: the case
// overview report (by its report version), an ordinary workbench document
// (by its document version) or a report artifact of an agent run.

#include "case_detail/case_detail.h"
#include "case_detail/query.h"

namespace qm::case_detail {

using detail::query;

namespace {

using Fail = std::unexpected<std::string>;

Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

}  // namespace

std::expected<void, std::string> ensure_case_report_scope(db::Connection& c, std::string_view data_space_id,
                                                          std::string_view case_file_id) {
    auto stmt = query(c, "SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
                      case_file_id, data_space_id);
    if (!stmt) return fail("读取案件报告 scope 失败:", stmt.error());
    auto row = stmt->step_row();
    if (!row) return fail("读取案件报告 scope 失败:", row.error());
    if (stmt->column_int64(0) != 1) return Fail(std::string("案件报告 scope 不存在或已归档"));
    return {};
}

std::expected<CaseReportVersionText, std::string> load_case_report_version(db::Pool& pool,
                                                                           std::string_view data_space_id,
                                                                           const CaseReportVersionRef& ref) {
    auto lease = pool.acquire();
    if (!lease) return Fail("读取案件报告 scope 失败:" + lease.error().text());
    db::Connection& c = lease->get();
    if (auto scope = ensure_case_report_scope(c, data_space_id, ref.case_file_id); !scope)
        return Fail(scope.error());
    if (ref.version < 1) return Fail(std::string("报告版本无效"));

    // The workspace and the document or artifact must belong to the case's
    // unarchived case workspace; every query binds data space, case, report
    // id and (where used) version in that order.
    if (ref.source_kind == "workbench_document") {
        bool overview = false;
        {
            auto stmt = query(c,
                              "SELECT EXISTS (SELECT 1 FROM workbench_workspaces w JOIN workbench_documents d ON "
                              "d.workspace_id = w.id AND d.data_space_id = w.data_space_id JOIN case_overview_report_heads h "
                              "ON h.document_id = d.id AND h.workspace_id = w.id AND h.data_space_id = w.data_space_id AND "
                              "h.case_file_id = w.case_id WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND "
                              "w.case_id = ?2 AND w.archived_at IS NULL AND d.id = ?3 AND d.archived_at IS NULL)",
                              data_space_id, ref.case_file_id, ref.report_id);
            if (!stmt) return fail("识别案件总览文稿失败:", stmt.error());
            auto row = stmt->step_row();
            if (!row) return fail("识别案件总览文稿失败:", row.error());
            overview = stmt->column_int64(0) != 0;
        }
        const std::string_view sql =
            overview
                ? "SELECT d.title, dv.body FROM workbench_workspaces w JOIN workbench_documents d ON d.workspace_id = "
                  "w.id AND d.data_space_id = w.data_space_id JOIN case_overview_report_heads h ON h.document_id = d.id "
                  "AND h.workspace_id = w.id AND h.data_space_id = w.data_space_id AND h.case_file_id = w.case_id JOIN "
                  "case_overview_report_versions v ON v.report_head_id = h.id AND v.data_space_id = h.data_space_id AND "
                  "v.workbench_document_id = d.id JOIN workbench_document_versions dv ON dv.document_id = d.id AND "
                  "dv.version = v.workbench_document_version WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND "
                  "w.case_id = ?2 AND w.archived_at IS NULL AND d.id = ?3 AND d.archived_at IS NULL AND "
                  "v.report_version = ?4"
                : "SELECT d.title, dv.body FROM workbench_workspaces w JOIN workbench_documents d ON d.workspace_id = "
                  "w.id AND d.data_space_id = w.data_space_id JOIN workbench_document_versions dv ON dv.document_id = "
                  "d.id WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS "
                  "NULL AND d.id = ?3 AND d.archived_at IS NULL AND dv.version = ?4 AND NOT EXISTS (SELECT 1 FROM "
                  "material_workspace_documents m WHERE m.data_space_id = d.data_space_id AND m.document_id = d.id)";
        const std::string_view prefix = overview ? "读取案件总览文稿版本失败:" : "读取工作台文稿版本失败:";
        auto stmt = query(c, sql, data_space_id, ref.case_file_id, ref.report_id, ref.version);
        if (!stmt) return fail(prefix, stmt.error());
        auto row = stmt->step();
        if (!row) return fail(prefix, row.error());
        if (!*row) return Fail(std::string("报告文稿版本不存在"));
        return CaseReportVersionText{stmt->column_text(0), stmt->column_text(1)};
    }
    if (ref.source_kind == "workbench_artifact") {
        auto stmt = query(c,
                          "SELECT a.title, av.content_locator FROM workbench_workspaces w JOIN workbench_artifacts a ON "
                          "a.workspace_id = w.id AND a.data_space_id = w.data_space_id JOIN workbench_artifact_versions "
                          "av ON av.artifact_id = a.id WHERE w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id "
                          "= ?2 AND w.archived_at IS NULL AND a.id = ?3 AND a.archived_at IS NULL AND a.kind IN "
                          "('report', 'legacy_case_report', 'legacy_risk_assessment_report', 'legacy_deep_dive_report', "
                          "'legacy_full_report') AND av.version = ?4",
                          data_space_id, ref.case_file_id, ref.report_id, ref.version);
        if (!stmt) return fail("读取报告产物版本失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取报告产物版本失败:", row.error());
        if (!*row) return Fail(std::string("报告产物版本不存在"));
        // No writer of managed artifact files exists in this build yet, so
        // there is no verified reader to hand the version's file to.
        return Fail(std::string("读取报告产物版本失败:报告产物文件读取尚未接入"));
    }
    return Fail(std::string("报告来源类型无效"));
}

core::Json case_report_version_text_to_json(const CaseReportVersionText& text) {
    core::Json out = core::Json::object();
    out["title"] = text.title;
    out["markdown"] = text.markdown;
    return out;
}

}  // namespace qm::case_detail
