/*
 * Exports a saved master-timeline view of a case as a PDF or a Word file and registers one command
 * for each. A command reads its arguments into a request, resolves the host data space and runs
 * the export there. The export takes the title and map from the database but the picture from the
 * caller, builds the whole document in memory, and only then hands the bytes to write_export_file.
 * Failures travel up as error strings; success answers with the path that was written.
 */
#include <algorithm>

#include "case/case_visual_workspace/case_visual_workspace.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "documents/export_pdf/typst_compile.h"
#include "casework/master_timeline_export/master_timeline_export.h"

namespace qm::master_timeline_export {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

using case_visual_workspace::CaseVisualViewPayload;

// The master-timeline view `view_id` of the case's workspace.
std::expected<CaseVisualViewPayload, std::string> master_timeline_view(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view case_file_id,
                                                                       std::string_view view_id) {
    auto workspace = case_visual_workspace::load_case_visual_workspace(pool, data_space_id, case_file_id);
    // Two layers are unwrapped here: the outer one carries a load error, the inner one is empty
    // when the case has no workspace.
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (!*workspace) return std::unexpected(std::string("visual_workspace_scope_not_found"));
    const auto& views = (*workspace)->workspace.views;
    const auto view =
        std::find_if(views.begin(), views.end(), [&](const CaseVisualViewPayload& v) { return v.id == view_id; });
    if (view == views.end()) return std::unexpected(std::string("visual_workspace_view_not_found"));
    // The kind is checked after the id, so a relation tree stored under the requested id gets its
    // own error, not "not found".
    if (view->kind != "master_timeline") return std::unexpected(std::string("visual_workspace_invalid_master_timeline"));
    // Returned as a copy, because the views belong to the local workspace and end with it.
    return *view;
}

// Runs `body` with the pool and the host data space and turns its result into the command's
// answer. The body is called before this returns, so the lambdas below may capture their request
// by reference.
template <class Body>
CommandAnswer with_space(CommandCall& call, Body body) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandAnswer::failure(space.error());
    auto path = body(database->pool(), *space);
    if (!path) return CommandAnswer::failure(path.error());
    return Json(*path);
}

}  // namespace

Result export_master_timeline_pdf(db::Pool& pool, std::string_view data_space_id, export_pdf::TypstEngine& engine,
                                  const PdfExportRequest& request, const BeforeReplace& before_replace) {
    auto view = master_timeline_view(pool, data_space_id, request.case_file_id, request.view_id);
    if (!view) return std::unexpected(std::move(view.error()));
    // A picture of nothing but blanks, such as " \n\t", is refused before the typesetter is
    // started.
    if (core::is_blank(request.svg)) return std::unexpected(std::string("visual_export_empty_content"));
    auto pdf = render_master_timeline_pdf(engine, view->title, request.svg, master_timeline_source_rows(view->map),
                                          master_timeline_omission_rows(view->map));
    if (!pdf) return pdf;
    return write_export_file(request.save_path, *pdf, ".pdf", before_replace);
}

Result export_master_timeline_docx(db::Pool& pool, std::string_view data_space_id, const DocxExportRequest& request,
                                   const BeforeReplace& before_replace) {
    auto view = master_timeline_view(pool, data_space_id, request.case_file_id, request.view_id);
    if (!view) return std::unexpected(std::move(view.error()));
    // Padding is required, so "iVB" is refused as invalid. An empty string decodes to zero bytes
    // and gets the separate error below.
    auto png = core::base64_decode(request.png_base64, core::Base64Padding::Required);
    if (!png) return std::unexpected(std::string("visual_export_invalid_content"));
    if (png->empty()) return std::unexpected(std::string("visual_export_empty_content"));
    auto docx = build_master_timeline_docx(view->title, view->map, *png);
    if (!docx) return docx;
    return write_export_file(request.save_path, *docx, ".docx", before_replace);
}

void register_master_timeline_export_commands(commands::CommandTable& table) {
    table.add_async("export_master_timeline_pdf_v5", [](CommandCall& call) -> CommandAnswer {
        PdfExportRequest request;
        request.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        request.view_id = QM_TRY(call.arg<std::string>("viewId"));
        request.svg = QM_TRY(call.arg<std::string>("svg"));
        request.save_path = QM_TRY(call.arg<std::string>("savePath"));
        // No hook is passed, so the default that goes with the declaration of before_replace
        // applies.
        return with_space(call, [&](db::Pool& pool, const std::string& space) {
            return export_master_timeline_pdf(pool, space, export_pdf::shared_typst_engine(), request);
        });
    });
    table.add_async("export_master_timeline_docx_v5", [](CommandCall& call) -> CommandAnswer {
        DocxExportRequest request;
        request.case_file_id = QM_TRY(call.arg<std::string>("caseFileId"));
        request.view_id = QM_TRY(call.arg<std::string>("viewId"));
        request.png_base64 = QM_TRY(call.arg<std::string>("pngBase64"));
        request.save_path = QM_TRY(call.arg<std::string>("savePath"));
        return with_space(call, [&](db::Pool& pool, const std::string& space) {
            return export_master_timeline_docx(pool, space, request);
        });
    });
}

}  // namespace qm::master_timeline_export
