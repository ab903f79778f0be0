/*
 * Reads, exports and archives a case's reports, one version at a time. A command call fetches its
 * arguments, resolves the host's data space and hands both to the loader or the archive, which
 * first checks on a pooled connection that the case is live. Document bodies come straight from
 * the database, while an artifact gives a row first and its file is read after the connection has
 * gone back. The shared SQL pieces keep document lookups inside the case's live workspace.
 * Failures travel up as one text and become the command's failure answer.
 */
#include "workspace/workbench/report_chain.h"
#include "case/case_domain/feature_records.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "documents/export/export.h"
#include "documents/export_pdf/typst_compile.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/document_lifecycle.h"

namespace qm::workbench {

namespace {

using Fail = std::unexpected<std::string>;

Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

// The case's live case workspace joined to its live documents; every query
// of the chain binds data space, case, report id and (where used) version
// in that order.
constexpr std::string_view kLiveDocuments =
    "workbench_workspaces w JOIN workbench_documents d ON d.workspace_id = w.id AND d.data_space_id = "
    "w.data_space_id";
// The numbered placeholders let a query reuse a value wherever a piece needs it, and ?4 stays free
// for the version. The text relies on the aliases w and d, so it has to stand beside
// kLiveDocuments. Archiving either the workspace or the document is enough to hide the report.
constexpr std::string_view kLiveScope =
    "w.data_space_id = ?1 AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL AND d.id = ?3 AND "
    "d.archived_at IS NULL";
// The head that makes a document of that workspace the case's overview report.
constexpr std::string_view kOverviewHead =
    "case_overview_report_heads h ON h.document_id = d.id AND h.workspace_id = w.id AND h.data_space_id = "
    "w.data_space_id AND h.case_file_id = w.case_id";

// Glues the pieces with nothing between them, so callers supply the blanks themselves, as in "
// JOIN " and " WHERE "; without them two words would run together.
std::string sql(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Passes when the count is exactly 1. An unknown id, a case of another data space and an archived
// case all count 0 and get the same refusal, so the text doesn't tell them apart.
std::expected<void, std::string> scope_on(db::Connection& c, std::string_view data_space_id,
                                          std::string_view case_file_id) {
    // Here ?1 is the case and ?2 the data space, the reverse of the report queries, and the
    // arguments follow that order.
    auto stmt = c.query("SELECT COUNT(*) FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL",
                        case_file_id, data_space_id);
    if (!stmt) return fail("读取案件报告 scope 失败:", stmt.error());
    // COUNT yields a row even when nothing matches, so a failure here is a read error and not a
    // missing case.
    if (auto row = stmt->step_row(); !row) return fail("读取案件报告 scope 失败:", row.error());
    if (stmt->column_int64(0) != 1) return Fail(std::string("案件报告 scope 不存在或已归档"));
    return {};
}

std::expected<CaseReportVersionText, std::string> load_document_version(db::Connection& c,
                                                                        std::string_view data_space_id,
                                                                        const CaseReportVersionRef& ref) {
    bool overview = false;
    {
        // EXISTS answers one row of 0 or 1. An id that is absent, archived or of another case
        // gives 0 and goes on as an ordinary document, where the version query then finds no row.
        auto stmt = c.query(sql({"SELECT EXISTS (SELECT 1 FROM ", kLiveDocuments, " JOIN ", kOverviewHead, " WHERE ",
                                 kLiveScope, ")"}),
                            data_space_id, ref.case_file_id, ref.report_id);
        if (!stmt) return fail("识别案件总览文稿失败:", stmt.error());
        if (auto row = stmt->step_row(); !row) return fail("识别案件总览文稿失败:", row.error());
        overview = stmt->column_int64(0) != 0;
    }
    // The overview report is counted by its report versions, each naming the
    // document version that holds its body; an ordinary document by its own
    // versions, and a recognition draft is no report at all.
    const std::string query =
        overview ? sql({"SELECT d.title, dv.body FROM ", kLiveDocuments, " JOIN ", kOverviewHead,
                        " JOIN case_overview_report_versions v ON v.report_head_id = h.id AND v.data_space_id = "
                        "h.data_space_id AND v.workbench_document_id = d.id JOIN workbench_document_versions dv ON "
                        "dv.document_id = d.id AND dv.version = v.workbench_document_version WHERE ",
                        kLiveScope, " AND v.report_version = ?4"})
                 : sql({"SELECT d.title, dv.body FROM ", kLiveDocuments,
                        " JOIN workbench_document_versions dv ON dv.document_id = d.id WHERE ", kLiveScope,
                        " AND dv.version = ?4 AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
                        "m.data_space_id = d.data_space_id AND m.document_id = d.id)"});
    const std::string_view prefix = overview ? "读取案件总览文稿版本失败:" : "读取工作台文稿版本失败:";
    // Both query texts take the same four values in the same order, so one call serves either.
    auto stmt = c.query(query, data_space_id, ref.case_file_id, ref.report_id, ref.version);
    if (!stmt) return fail(prefix, stmt.error());
    // The result says two things: an unset one is a database error, a set one tells whether a row
    // came.
    auto row = stmt->step();
    if (!row) return fail(prefix, row.error());
    // A recognition draft, a document outside the live workspace and an absent version number all
    // end here with one text.
    if (!*row) return Fail(std::string("报告文稿版本不存在"));
    // The title belongs to the document and the body to the version, so an old version is shown
    // under the present title.
    return CaseReportVersionText{stmt->column_text(0), stmt->column_text(1)};
}

// What has to outlive the connection: the title, and the locator, digest and size by which the
// version's file is found and checked.
struct ArtifactVersionRow {
    std::string title, locator, sha256;
    int64_t byte_size = 0;
};

// Finds the version's row without touching its file. The kind list is part of the lookup, so an
// artifact of another kind is refused as a missing version, and a new report kind must be added
// here before its versions can be read.
std::expected<ArtifactVersionRow, std::string> artifact_version_row(db::Connection& c, std::string_view data_space_id,
                                                                    const CaseReportVersionRef& ref) {
    auto stmt = c.query(
        "SELECT a.title, av.content_locator, av.content_sha256, av.byte_size FROM workbench_workspaces w JOIN "
        "workbench_artifacts a ON a.workspace_id = w.id AND a.data_space_id = w.data_space_id JOIN "
        "workbench_artifact_versions av ON av.artifact_id = a.id WHERE w.data_space_id = ?1 AND w.scope_kind = "
        "'case' AND w.case_id = ?2 AND w.archived_at IS NULL AND a.id = ?3 AND a.archived_at IS NULL AND a.kind IN "
        "('report', 'legacy_case_report', 'legacy_risk_assessment_report', 'legacy_deep_dive_report', "
        "'legacy_full_report') AND av.version = ?4",
        data_space_id, ref.case_file_id, ref.report_id, ref.version);
    if (!stmt) return fail("读取报告产物版本失败:", stmt.error());
    auto row = stmt->step();
    if (!row) return fail("读取报告产物版本失败:", row.error());
    if (!*row) return Fail(std::string("报告产物版本不存在"));
    // Fields are filled by position, so the SELECT's column order and the struct's field order
    // must change together.
    return ArtifactVersionRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                              stmt->column_int64(3)};
}

}  // namespace

core::Json case_report_version_text_to_json(const CaseReportVersionText& text) {
    core::Json out = core::Json::object();
    out["title"] = text.title;
    out["markdown"] = text.markdown;
    return out;
}

// Borrows a connection for this check alone; the loader and the archive run scope_on on the
// connection they already hold.
std::expected<void, std::string> ensure_case_report_scope(db::Pool& pool, std::string_view data_space_id,
                                                          std::string_view case_file_id) {
    auto lease = pool.acquire();
    if (!lease) return fail("读取案件报告 scope 失败:", lease.error());
    return scope_on(lease->get(), data_space_id, case_file_id);
}

// Checks the case, then the version number, then the source kind, and the first to fail names the
// refusal. A document is answered inside the block; an artifact leaves it with its row and goes on
// to the file.
std::expected<CaseReportVersionText, std::string> load_case_report_version(db::Pool& pool,
                                                                           const base::V5Paths& paths,
                                                                           std::string_view data_space_id,
                                                                           const CaseReportVersionRef& ref) {
    // Declared outside the block so that the row survives the lease.
    ArtifactVersionRow artifact;
    {
        auto lease = pool.acquire();
        if (!lease) return fail("读取案件报告 scope 失败:", lease.error());
        db::Connection& c = lease->get();
        if (auto scope = scope_on(c, data_space_id, ref.case_file_id); !scope) return Fail(std::move(scope.error()));
        // Refuses negative numbers and 0, the default of CaseReportVersionRef, before any report
        // is looked up.
        if (ref.version < 1) return Fail(std::string("报告版本无效"));
        if (ref.source_kind == "workbench_document") return load_document_version(c, data_space_id, ref);
        if (ref.source_kind != "workbench_artifact") return Fail(std::string("报告来源类型无效"));
        auto row = artifact_version_row(c, data_space_id, ref);
        if (!row) return Fail(std::move(row.error()));
        artifact = std::move(*row);
    }
    // The file is read with no connection held.
    auto text = read_report_artifact_text(paths.artifacts_dir, artifact.locator, artifact.sha256, artifact.byte_size);
    if (!text) return Fail(std::move(text.error()));
    return CaseReportVersionText{std::move(artifact.title), std::move(*text)};
}

// Works in two stages: a lookup that settles whether this report may go, then the workbench's own
// archive of the document. The case is checked before the source kind, so an archived case is
// named even for an artifact.
std::expected<void, std::string> archive_case_report(db::Pool& pool, std::string_view data_space_id,
                                                     std::string_view case_file_id, std::string_view report_id,
                                                     std::string_view source_kind) {
    std::string workspace_id;
    {
        // This lease ends with the block; archive_workspace_document is handed the pool and not
        // this connection.
        auto lease = pool.acquire();
        if (!lease) return fail("读取案件报告 scope 失败:", lease.error());
        db::Connection& c = lease->get();
        if (auto scope = scope_on(c, data_space_id, case_file_id); !scope) return Fail(std::move(scope.error()));
        if (source_kind != "workbench_document") return Fail(std::string("该类报告成果暂不支持删除"));
        // The head is asked for as a column and not joined, because a join would drop ordinary
        // documents from the result. One row thus carries both the workspace id and the overview
        // flag.
        auto stmt = c.query(sql({"SELECT w.id, EXISTS (SELECT 1 FROM case_overview_report_heads h WHERE h.document_id "
                                 "= d.id AND h.workspace_id = w.id AND h.data_space_id = w.data_space_id AND "
                                 "h.case_file_id = w.case_id) FROM ",
                                 kLiveDocuments, " WHERE ", kLiveScope}),
                            data_space_id, case_file_id, report_id);
        if (!stmt) return fail("定位报告文稿失败:", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("定位报告文稿失败:", row.error());
        // A document already archived no longer matches kLiveScope, so archiving it a second time
        // ends here.
        if (!*row) return Fail(std::string("报告文稿不存在或已删除"));
        if (stmt->column_int64(1) != 0)
            return Fail(std::string("案件总览报告不能在成果库删除；需要更新时请用「重新分析」。"));
        // The workspace is taken from the matched row, so the archive gets the one that was just
        // checked against the case.
        workspace_id = stmt->column_text(0);
    }
    return archive_workspace_document(pool, data_space_id, workspace_id, report_id);
}

void register_workbench_report_chain_commands(commands::CommandTable& table, exports::LearnedTemplateSource learned) {
    using commands::CommandAnswer;
    using commands::CommandCall;
    // A missing argument or state ends the call at its QM_TRY, before the database is asked for
    // anything.
    table.add_async("read_case_report_version_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        CaseReportVersionRef ref;
        ref.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        ref.report_id = QM_TRY(call.arg<std::string>("reportId"));
        ref.source_kind = QM_TRY(call.arg<std::string>("sourceKind"));
        ref.version = QM_TRY(call.arg<int64_t>("version"));
        // The caller never names a data space; it is resolved on each call, and a failure to
        // settle on one becomes the answer.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto text = load_case_report_version(database->pool(), *paths, *space, ref);
        if (!text) return CommandAnswer::failure(std::move(text.error()));
        return CommandAnswer(case_report_version_text_to_json(*text));
    });
    // The report is read before its template or format is looked at, so a
    // version that is gone is named first.
    table.add_async("export_case_report_version_v5", [learned](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        CaseReportVersionRef ref;
        ref.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        ref.report_id = QM_TRY(call.arg<std::string>("reportId"));
        ref.source_kind = QM_TRY(call.arg<std::string>("sourceKind"));
        ref.version = QM_TRY(call.arg<int64_t>("version"));
        const auto format = QM_TRY(call.arg<std::string>("format"));
        const auto save_path = QM_TRY(call.arg<std::string>("savePath"));
        // Optional: with no template id the exporter gets an empty value and no writer.
        const auto template_id = QM_TRY(call.opt_arg<std::string>("templateId"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto text = load_case_report_version(database->pool(), *paths, *space, ref);
        if (!text) return CommandAnswer::failure(std::move(text.error()));
        // A learned template is loaded after the report is read, before
        // anything is written.
        std::optional<exports::LearnedDocxWriter> writer;
        // All three conditions are needed. Without a source in `learned`, a learned template id is
        // passed on to the exporter with no writer beside it.
        if (template_id && exports::is_learned_template(*template_id) && learned) {
            auto loaded = learned(call, *template_id);
            if (!loaded) return CommandAnswer::failure(std::move(loaded.error()));
            writer = std::move(*loaded);
        }
        // The markdown of every report, not just the overview, goes through
        // case_overview_report_for_reading, while the title goes out as stored. The writer is lent
        // as a pointer for this call, null when no learned template was loaded.
        auto written = exports::export_case_report(export_pdf::shared_typst_engine(), commands::path_grants(),
                                                   text->title, case_domain::case_overview_report_for_reading(text->markdown),
                                                   template_id, format, save_path,
                                                   writer ? &*writer : nullptr);
        if (!written) return CommandAnswer::failure(std::move(written.error()));
        // Reached after a successful write, so refused exports aren't counted.
        commands::count_feature_usage(call.managed_state(), "action:case_report_export");
        return CommandAnswer::of(*written);
    });
    table.add_async("archive_case_report_v5", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        const auto report_id = QM_TRY(call.arg<std::string>("reportId"));
        const auto source_kind = QM_TRY(call.arg<std::string>("sourceKind"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandAnswer::failure(std::move(space.error()));
        auto done = archive_case_report(database->pool(), *space, case_file_id, report_id, source_kind);
        if (!done) return CommandAnswer::failure(std::move(done.error()));
        return CommandAnswer::null();
    });
}

}  // namespace qm::workbench
