// Assembling a project's report: the drafts' current bodies rendered in
// template order and saved as the next version of the one assembled
// document the project records.
#include "desks/diligence_agent/report_assembly.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/save_outcomes.h"
#include "workspace/workbench/saves.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Names the document in both the workspace scope check and the save conflict text, so the two use
// the same wording.
constexpr std::string_view kSubject = "尽调报告汇编稿";

// The operation name and the underlying error go only to the diagnostic log. The caller gets the
// general persistence failure text, so database details stay out of the command's answer.
std::unexpected<std::string> persistence_failed(std::string_view operation, const std::string& error) {
    base::append_diagnostic_log_line(fmt::format("[diligence-report] {} failed: {}", operation, error));
    return std::unexpected(report_error_text(ReportError::persistence_failed));
}

// Unlike persistence_failed, this hands the message on unchanged, so the caller reads the actual
// reason the scope check or the save gave.
std::unexpected<std::string> save_failed(const std::string& message) {
    base::append_diagnostic_log_line("[diligence-report] assembly save failed: " + message);
    return std::unexpected(message);
}

// The current bodies of the drafts' live documents.
std::expected<DraftBodies, std::string> load_draft_bodies(const db::V5Database& database,
                                                          const SectionDraftIndex& drafts) {
    // One connection serves all the lookups. Errors return as raw text here because
    // assemble_diligence_report logs them and replaces them with the general failure.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    DraftBodies bodies;
    for (const auto& [key, row] : drafts) {
        // The index is keyed by section and kind, so two rows can name the same document; a body
        // already loaded is not read again.
        if (bodies.contains(row.document_id)) continue;
        auto st = (*conn)->query("SELECT current_body FROM workbench_documents WHERE id = ? AND archived_at IS NULL",
                                 row.document_id);
        if (!st) return std::unexpected(st.error().text());
        auto found = st->step();
        if (!found) return std::unexpected(found.error().text());
        // An archived or absent document gives no row, which is not an error. It simply gets no
        // entry, and the renderer treats a draft without an entry as unwritten.
        if (*found) bodies.emplace(row.document_id, st->column_text(0));
    }
    return bodies;
}

// The document this assembly saves into and the revisions the save starts from.
struct AssemblyTarget {
    // An empty id means no live document has been found yet; find_or_create_document tests for
    // exactly that before it creates one.
    std::string document_id;
    std::int64_t document_revision = 0, workspace_revision = 0;
};

// In one write transaction: the recorded live document, or a new empty one
// recorded in its place.
std::expected<AssemblyTarget, std::string> find_or_create_document(
    db::V5Database& database, std::string_view space, const diligence_projects::DiligenceProjectView& project,
    const ReportTemplate& tpl, const std::string& title, const std::string& assembled_at) {
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return persistence_failed("resolve_principal", principal.error());
    // The write lock is taken before the lookup, not at the first insert. Otherwise two assemblies
    // could both see no record and each create a document.
    auto txn = db::begin_immediate_transaction(database.pool());
    if (!txn) return persistence_failed("load_assembled_document_row", txn.error().text());
    auto& c = txn->conn();
    AssemblyTarget target;
    {
        // The LEFT JOIN keeps the record's row even when its document is gone, so three cases stay
        // apart: no record, a record without a document, and a record with a live or archived one.
        // The enclosing block ends this statement before the writes on the same connection.
        auto st = c.query(
            "SELECT report.document_id, document.revision, document.archived_at IS NOT NULL FROM "
            "diligence_report_document report LEFT JOIN workbench_documents document ON document.id = "
            "report.document_id AND document.data_space_id = report.data_space_id WHERE report.data_space_id = ? AND "
            "report.case_id = ?",
            space, project.project_id);
        if (!st) return persistence_failed("load_assembled_document_row", st.error().text());
        auto row = st->step();
        if (!row) return persistence_failed("load_assembled_document_row", row.error().text());
        if (*row) {
            // A NULL revision means the recorded document does not exist in this data space. That
            // counts as broken data and stops the assembly, whereas an archived document is
            // replaced.
            if (!st->column_optional_int64(1)) {
                base::append_diagnostic_log_line("[diligence-report] assemble: 既有汇编稿文档缺失 document_id=" +
                                                 st->column_text(0));
                return std::unexpected(report_error_text(ReportError::persistence_failed));
            }
            // With revision 7 and archived flag 0 the target becomes that id with 7, and the
            // workspace revision is filled in below. With flag 1 the target stays empty and a new
            // document is created.
            if (st->column_int64(2) == 0) target = {st->column_text(0), st->column_int64(1), 0};
        }
    }
    const workbench::ExpectedWorkspaceScope scope{"case", project.project_id, std::nullopt};
    if (target.document_id.empty()) {
        // Created on the transaction's connection, so the document and the record pointing to it
        // are committed together or not at all.
        auto created = workbench::create_workbench_document(c, {std::string(space), project.workspace_id, title,
                                                                *principal});
        if (!created) return persistence_failed("create_report_document", created.error().text());
        target.document_id = created->id;
        target.document_revision = created->revision;
        // There is one record per case, so when the earlier document was archived this overwrites
        // its id instead of adding a second row.
        auto recorded = c.execute(
            "INSERT INTO diligence_report_document (case_id, data_space_id, document_id, document_revision, "
            "template_key, template_version, assembled_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(case_id) DO "
            "UPDATE SET data_space_id = excluded.data_space_id, document_id = excluded.document_id, "
            "document_revision = excluded.document_revision, template_key = excluded.template_key, "
            "template_version = excluded.template_version, assembled_at = excluded.assembled_at",
            project.project_id, space, target.document_id, target.document_revision, tpl.template_key,
            tpl.template_version, assembled_at);
        if (!recorded) return persistence_failed("upsert_report_document", recorded.error().text());
    }
    // Read after the possible creation and inside the same transaction, so the revision already
    // includes any change that creating the document made to the workspace.
    auto workspace = workbench::load_workspace_scope(c, space, project.workspace_id, scope, kSubject);
    if (!workspace) return save_failed(workspace.error().message);
    target.workspace_revision = *workspace;
    // The target is returned only once committed, because the save that follows works through the
    // pool and has to find the document there.
    if (!txn->commit()) return persistence_failed("upsert_report_document", "commit failed");
    return target;
}

}  // namespace

// The report is fully rendered before the document is looked up or created, so a template or draft
// that fails to load leaves no new record. Then come three separate writes in fixed order: the
// document and its record, the new version, and the record's update. A later failure does not undo
// an earlier write.
std::expected<Json, std::string> assemble_diligence_report(db::V5Database& database, commands::EventHub* app,
                                                           std::string_view space, std::string_view project_id,
                                                           const ReportAssemblyHooks& hooks) {
    auto project = load_report_project(database, space, project_id);
    if (!project) return std::unexpected(report_error_text(project.error()));
    auto tpl = builtin_report_template();
    // ReportError has no code for a bad template, so the log line alone tells this case from a
    // database failure.
    if (!tpl) {
        base::append_diagnostic_log_line("[diligence-report] load template failed: InvalidTemplate");
        return std::unexpected(report_error_text(ReportError::persistence_failed));
    }
    auto drafts = load_section_drafts(database, space, project_id);
    if (!drafts) return std::unexpected(report_error_text(drafts.error()));
    auto bodies = load_draft_bodies(database, *drafts);
    if (!bodies) return persistence_failed("load_draft_bodies", bodies.error());

    const ReportCounts counts = count_report_sections(*tpl, *drafts);
    // Taken once, so the report's header, the record and the answer all carry the same time.
    const std::string assembled_at = core::now_rfc3339();
    const std::string text = render_report_markdown(*tpl, project->target_name, assembled_at, *drafts, *bodies);
    const std::string title = project->target_name + " · 尽职调查报告（汇编稿）";

    auto target = find_or_create_document(database, space, *project, *tpl, title, assembled_at);
    if (!target) return std::unexpected(target.error());
    // The check is needed because calling an empty std::function throws, and the default hooks
    // hold none.
    if (hooks.after_document_commit) hooks.after_document_commit();
    // A new id for each run makes every assembly its own save request, even when the text has not
    // changed.
    const std::string request_id = "diligence-report-assembly-" + core::new_uuid_v4();
    workbench::DocumentSaveRequest save;
    save.data_space_id = space;
    save.workspace_id = project->workspace_id;
    save.document_id = target->document_id;
    save.request_id = request_id;
    save.body = text;
    // Both expected revisions come from the committed transaction, so they describe the state this
    // assembly started from, not whatever is current when the save runs.
    save.expected_workspace_revision = target->workspace_revision;
    save.expected_revision = target->document_revision;
    auto saved = workbench::save_artifact_document_version(database.pool(), app, save);
    if (!saved) return save_failed(saved.error());
    using Kind = workbench::SaveWorkbenchDocumentVersionOutcome::Kind;
    // A save can fail in two ways: an error, handled above, or a completed call whose outcome is
    // not Saved. The second is turned into a conflict message, and the record is left as it was.
    if (saved->kind != Kind::Saved) return save_failed(workbench::save_conflict_message(saved->kind, kSubject));

    {
        auto conn = database.acquire();
        if (!conn) return persistence_failed("upsert_report_document", conn.error().text());
        // Matching on the document id as well keeps this revision off a record that has meanwhile
        // been pointed at another document; in that case no row changes.
        auto recorded = (*conn)->execute(
            "UPDATE diligence_report_document SET document_revision = ?, template_key = ?, template_version = ?, "
            "assembled_at = ? WHERE case_id = ? AND data_space_id = ? AND document_id = ?",
            saved->revision, tpl->template_key, tpl->template_version, assembled_at, project->project_id, space,
            target->document_id);
        if (!recorded) return persistence_failed("upsert_report_document", recorded.error().text());
    }

    Json missing = Json::array();
    for (auto& heading : missing_fact_headings(*tpl, *drafts)) missing.push_back(std::move(heading));
    // Only missing fact drafts change the notice: with 3 missing it says 3 sections lack one.
    // Missing evaluations are reported just as a count in the answer.
    const std::string notice =
        counts.facts_missing == 0
            ? std::string("汇编完成：模板中的每一节都已有事实稿。法律评价仍以律师写过的节为准。")
            : "汇编完成，但还有 " + std::to_string(counts.facts_missing) +
                  " 节没有事实稿；汇编稿里已逐节标出「本节底稿尚未撰写」。";
    return Json{{"documentId", target->document_id},
                {"title", title},
                {"documentRevision", saved->revision},
                {"assembledAt", assembled_at},
                {"sectionCount", counts.sections},
                {"writtenFactCount", counts.facts_written},
                {"writtenEvaluationCount", counts.evaluations_written},
                {"missingFactCount", counts.facts_missing},
                {"missingEvaluationCount", counts.evaluations_missing},
                {"missingSectionTitles", std::move(missing)},
                {"legalBasisVerified", tpl->legal_basis_verified},
                {"notice", notice}};
}

void register_report_assembly_commands(commands::CommandTable& table) {
    table.add_async("assemble_diligence_report_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string project_id = QM_TRY(call.arg<std::string>("projectId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The data space comes from the host, not from the call; the caller supplies only the
        // project id.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure("diligence_report_" + space.error());
        commands::EventHub* app = call.managed_state().get<commands::EventHub>();
        // Without a hub in the managed state the shared one is used, so the assembly is always
        // given a hub.
        if (app == nullptr) app = &commands::event_hub();
        auto assembled = assemble_diligence_report(*database, app, *space, project_id);
        if (!assembled) return commands::CommandAnswer::failure(assembled.error());
        return commands::CommandAnswer(std::move(*assembled));
    });
}

}  // namespace qm::diligence_agent
