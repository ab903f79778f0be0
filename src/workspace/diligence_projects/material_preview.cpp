// Two small reads of the project page: one material of the data room as
// the references its original and recognised text are opened with, and a
// document written in the project's workspace.
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/material_access/material_access.h"

namespace qm::diligence_projects {
namespace {

// Refuses an id with white space around it instead of repairing it: " p1" fails because its
// trimmed form differs. The empty check is needed because an empty string equals its own trimmed
// form.
bool trimmed_and_present(std::string_view id) {
    return !id.empty() && core::trim_unicode_whitespace(id) == id;
}

}  // namespace

// Errors come in three forms: this function's own code for malformed ids, a "diligence_project_"
// code when the project cannot be loaded, and the resolver's error passed on unchanged.
std::expected<core::Json, std::string> load_diligence_material_preview(db::V5Database& database,
                                                                       std::string_view data_space_id,
                                                                       std::string_view project_id,
                                                                       std::string_view document_link_id) {
    // The cards of materials without a link carry these made-up ids.
    if (!trimmed_and_present(project_id) || !trimmed_and_present(document_link_id) ||
        document_link_id.starts_with("coverage:") || document_link_id.starts_with("unindexed:"))
        return std::unexpected(std::string("diligence_material_preview_invalid"));
    // The project is checked within the data space before the material is resolved, so a bad
    // project is reported as such and not as a missing material.
    if (auto project = load_diligence_project(database, data_space_id, project_id); !project)
        return std::unexpected("diligence_project_" + std::string(diligence_error_code(project.error())));
    auto found =
        material_access::resolve_case_material_original(database.pool(), data_space_id, project_id, document_link_id);
    if (!found) return std::unexpected(found.error());
    core::Json out = core::Json::object();
    out["inventoryRef"] = found->inventory_ref;
    out["documentLinkId"] = found->document_link_id;
    out["contentKey"] = found->content_key;
    // `filename` carries the bare file name, while `displayName` carries the relative path.
    out["filename"] = found->display_file_name;
    out["displayName"] = found->display_relative_path;
    out["hasDerivedText"] = found->has_derived_text;
    return out;
}

std::expected<core::Json, std::string> read_diligence_artifact(db::V5Database& database, std::string_view data_space_id,
                                                               std::string_view project_id, std::string_view item_id) {
    // Puts one prefix before every refusal of this function, so callers can tell its codes from
    // those of the preview.
    auto refused = [](std::string_view code) { return std::unexpected("diligence_artifact_" + std::string(code)); };
    if (!trimmed_and_present(project_id) || !trimmed_and_present(item_id))
        return refused(diligence_error_code(DiligenceError::invalid_input));
    if (auto project = load_diligence_project(database, data_space_id, project_id); !project)
        return refused(diligence_error_code(project.error()));
    struct Row {
        std::string title, body;
        std::optional<std::string> kind;
    };
    // The result has two layers: an error means the database failed, an empty optional means no
    // row matched. The lambda gives QM_TRY a database result to return early from, since the outer
    // function's error is a plain string.
    auto read = [&]() -> db::DbResult<std::optional<Row>> {
        auto conn = QM_TRY(database.acquire());
        // The document must belong to an unarchived case workspace of this project in the same
        // data space, be unarchived itself and have a version above 0. Documents linked to a
        // material in `material_workspace_documents` are left out, even when their id is given.
        auto st = QM_TRY(conn->query(
            "SELECT d.title, d.current_body, d.kind FROM workbench_documents d JOIN workbench_workspaces w ON w.id = "
            "d.workspace_id AND w.data_space_id = d.data_space_id WHERE d.data_space_id = ?1 AND w.scope_kind = 'case' "
            "AND w.case_id = ?2 AND w.archived_at IS NULL AND d.id = ?3 AND d.archived_at IS NULL AND "
            "d.current_version > 0 AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
            "m.data_space_id = d.data_space_id AND m.document_id = d.id) LIMIT 1",
            data_space_id, project_id, item_id));
        if (!QM_TRY(st.step())) return std::optional<Row>();
        Row r{st.column_text(0), st.column_text(1), std::nullopt};
        // The NULL test keeps an absent kind apart from an empty one; only the absent kind gets
        // the fallback below.
        if (!st.column_is_null(2)) r.kind = st.column_text(2);
        return std::optional<Row>(std::move(r));
    };
    auto row = read();
    if (!row) {
        // The database's own text goes to the log; the caller receives only the persistence code.
        base::append_diagnostic_log_line("[diligence-artifact] read failed: " + row.error().text());
        return refused(diligence_error_code(DiligenceError::persistence_failed));
    }
    // A body of nothing but white space is answered like a missing document. The row test comes
    // first because the body can be read only when a row exists.
    if (!*row || core::is_blank((*row)->body)) return refused(diligence_error_code(DiligenceError::not_found));
    core::Json out = core::Json::object();
    out["itemId"] = std::string(item_id);
    out["title"] = (*row)->title;
    out["markdown"] = (*row)->body;
    out["kind"] = (*row)->kind.value_or("workbench_document");
    return out;
}

}  // namespace qm::diligence_projects
