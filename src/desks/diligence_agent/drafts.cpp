/*
 * Saves the text of one report section as a workbench document and records which document belongs
 * to that section. The stored binding is read first, then the state of the document it names; a
 * live document gets a new version, and otherwise a new document is created. The binding is
 * written last because it holds the id and revision that the save returned. Failures come back as
 * text for the user, and database errors met here are also logged with their detail.
 */
#include "desks/diligence_agent/drafts.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/report.h"
#include "workspace/workbench/artifact_documents.h"
#include "workspace/workbench/save_outcomes.h"
#include "workspace/workbench/saves.h"

namespace qm::diligence_agent {

namespace {

// Passed to the workbench calls as the name of what is being saved, including the one that words a
// save conflict.
constexpr std::string_view kSubject = "本节底稿";

// Splits a failure in two: the technical error goes to the log under its tag, and only the given
// text goes back to the caller. The result converts to any expected whose error is a string, so it
// can be returned directly.
std::unexpected<std::string> logged(std::string_view tag, const std::string& error, std::string text) {
    base::append_diagnostic_log_line("[diligence-report] " + std::string(tag) + ": " + error);
    return std::unexpected(std::move(text));
}

// Both ways of saving take their scope from here, so a new document and a new version are tied to
// the same project in the same way.
workbench::ExpectedWorkspaceScope project_scope(const SectionDraftSave& s) {
    return workbench::ExpectedWorkspaceScope{"case", s.project_id, std::nullopt};
}

std::expected<SavedSectionDraft, std::string> create_document(db::Pool& pool, const SectionDraftSave& s) {
    workbench::ArtifactDocumentRequest request;
    request.data_space_id = s.data_space_id;
    request.workspace_id = s.workspace_id;
    request.expected_scope = project_scope(s);
    request.title = s.title;
    request.body = s.body;
    request.request_id_prefix = "diligence-section-draft";
    request.subject_label = std::string(kSubject);
    auto created = workbench::create_artifact_document(pool, &commands::event_hub(), request);
    // The workbench error is passed on as it is, without a log line from here.
    if (!created) return std::unexpected(created.error());
    return SavedSectionDraft{created->document_id, created->revision};
}

std::expected<SavedSectionDraft, std::string> save_version(db::Pool& pool, const SectionDraftSave& s,
                                                           const std::string& document_id, std::int64_t revision) {
    // Read right before the save, because the save states which workspace revision it expects. The
    // document revision comes in from the caller for the same purpose.
    auto workspace_revision = workbench::load_workspace_scope(pool, s.data_space_id, s.workspace_id, project_scope(s), kSubject);
    if (!workspace_revision) return std::unexpected(workspace_revision.error().message);
    // Every call makes a new id, so saving the same text twice counts as two requests.
    const std::string request_id = core::new_uuid_v4();
    workbench::DocumentSaveRequest save;
    save.data_space_id = s.data_space_id;
    save.workspace_id = s.workspace_id;
    save.document_id = document_id;
    save.request_id = request_id;
    save.body = s.body;
    save.expected_workspace_revision = *workspace_revision;
    save.expected_revision = revision;
    auto outcome = workbench::save_artifact_document_version(pool, &commands::event_hub(), save);
    if (!outcome) return std::unexpected(outcome.error());
    // A call that returns without an error may still not have saved. Any other kind is turned into
    // a conflict message, and the binding then stays as it was.
    if (outcome->kind != workbench::SaveWorkbenchDocumentVersionOutcome::Kind::Saved)
        return std::unexpected(workbench::save_conflict_message(outcome->kind, kSubject));
    return SavedSectionDraft{document_id, outcome->revision};
}

}  // namespace

std::expected<SavedSectionDraft, std::string> store_diligence_section_draft(const db::V5Database& database,
                                                                            const SectionDraftSave& s) {
    // Only the insert below needs the template, but it is loaded first so that a failure here ends
    // the call before any document is written.
    auto tpl = builtin_report_template();
    if (!tpl) {
        base::append_diagnostic_log_line("[diligence-report] load template failed: InvalidTemplate");
        return std::unexpected(std::string("报告模板读取失败"));
    }
    auto conn = database.acquire();
    if (!conn) return logged("section_draft_read_failed", conn.error().text(), "读取报告底稿绑定失败（section_draft_read_failed）");
    std::optional<std::pair<std::string, std::int64_t>> bound;
    {
        // The section is identified by project, data space, node and kind, so different kinds of
        // draft for one node have separate bindings. The inner block ends the statement's life
        // before the connection is released.
        auto st = (*conn)->query("SELECT document_id, document_revision FROM diligence_section_draft WHERE case_id = ? "
                                 "AND data_space_id = ? AND node_key = ? AND kind = ?",
                                 s.project_id, s.data_space_id, s.node_key, s.kind);
        // Folds a failed query into the result type of a step, so that one check covers both.
        auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
        if (!row) return logged("section_draft_read_failed", row.error().text(), "读取报告底稿绑定失败（section_draft_read_failed）");
        if (*row) bound = std::pair(st->column_text(0), st->column_int64(1));
    }
    // Set only when the bound document exists and is not archived. The number comes from the
    // document itself, not from the binding: if the binding recorded revision 3 and the document
    // has since reached 5, the save must expect 5.
    std::optional<std::int64_t> live_revision;
    if (bound) {
        auto st = (*conn)->query("SELECT revision, archived_at FROM workbench_documents WHERE id = ? AND data_space_id = ?",
                                 bound->first, s.data_space_id);
        auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
        if (!row) return logged("document_read_failed", row.error().text(), "读取底稿状态失败（document_read_failed）");
        // A missing row or a filled archived_at leaves the revision unset, which sends the save
        // down the path that creates a new document.
        if (*row && st->column_is_null(1)) live_revision = st->column_int64(0);
    }
    conn->release();  // the saves below take connections of their own

    // A binding keeps the template and the time of its first save; later
    // saves move only the document, its revision, the title and the angle.
    const bool update = bound && live_revision;
    auto saved = update ? save_version(database.pool(), s, bound->first, *live_revision)
                        : create_document(database.pool(), s);
    // Nothing has been written to the binding yet, so after a failed save it still points to the
    // earlier document.
    if (!saved) return saved;
    // A failed acquire is not handled here; both branches below turn it into the same error type
    // as a failed write.
    auto again = database.acquire();
    const std::string now = core::now_rfc3339();
    const auto opt = [](const std::optional<std::string>& v) { return v; };
    // Also reached when a binding exists but its document is gone or archived. The insert then
    // meets the existing row, and the conflict clause points that row to the new document while
    // template_key, template_version and created_at keep their first values.
    if (!update) {
        auto written = again ? (*again)->execute(
                                   "INSERT INTO diligence_section_draft(case_id,data_space_id,node_key,kind,template_key,"
                                   "template_version,document_id,document_revision,title,created_at,updated_at,angle_text,"
                                   "angle_given_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(case_id,node_key,kind) DO "
                                   "UPDATE SET document_id=excluded.document_id,document_revision=excluded.document_revision,"
                                   "title=excluded.title,updated_at=excluded.updated_at,angle_text=excluded.angle_text,"
                                   "angle_given_at=excluded.angle_given_at",
                                   s.project_id, s.data_space_id, s.node_key, s.kind, tpl->template_key,
                                   tpl->template_version, saved->document_id, saved->revision, s.title, now, now,
                                   opt(s.angle_text), opt(s.angle_given_at))
                             : std::expected<std::int64_t, db::DbError>(std::unexpected(again.error()));
        if (!written)
            return logged("section_draft_insert_failed", written.error().text(), "写入报告底稿绑定失败（section_draft_insert_failed）");
    } else {
        // The angle columns are replaced with what this save carries, not merged with what stood
        // there, so they describe the angle of the current revision.
        auto written = again ? (*again)->execute(
                                   "UPDATE diligence_section_draft SET document_id=?,document_revision=?,title=?,updated_at=?,"
                                   "angle_text=?,angle_given_at=? WHERE case_id=? AND data_space_id=? AND node_key=? AND "
                                   "kind=?",
                                   saved->document_id, saved->revision, s.title, now,
                                   opt(s.angle_text), opt(s.angle_given_at), s.project_id, s.data_space_id, s.node_key,
                                   s.kind)
                             : std::expected<std::int64_t, db::DbError>(std::unexpected(again.error()));
        if (!written)
            return logged("section_draft_update_failed", written.error().text(), "更新报告底稿绑定失败（section_draft_update_failed）");
    }
    return saved;
}

}  // namespace qm::diligence_agent
