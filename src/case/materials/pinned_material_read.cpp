/*
 * Looks up the stored material that a frozen source view still stands for, with one joined query
 * keyed by view id, revision, content version, case, root and data space. read_pinned_material
 * takes the ids out of an inventory query, passes them to load_pinned_inventory_material and turns
 * a database error into plain text. Nothing is written, and no state is kept between calls.
 */
#include "case/materials/pinned_material_read.h"

#include "foundation/core/error.h"

namespace qm::materials {
namespace {

// The view is taken whatever its state: a frozen run keeps reading the
// revision it was given, as long as its link is live and its bytes verified.
constexpr std::string_view kPinnedMaterialSql = R"SQL(
SELECT l.id AS document_link_id, r.canonical_path AS root_canonical_path, d.id AS document_id,
       d.source_sha256 AS source_sha256, s.id AS source_view_id, s.revision AS source_view_revision,
       s.quality_state AS quality_state, b.source_ref AS source_ref, b.relative_path AS binding_relative_path,
       s.markdown_ref AS markdown_ref
  FROM case_files c
  JOIN document_links l ON l.case_file_id = c.id AND l.data_space_id = c.data_space_id AND l.unlinked_at IS NULL
  JOIN documents d ON d.id = l.document_id AND d.data_space_id = l.data_space_id
  JOIN material_roots r ON r.id = ?1 AND r.data_space_id = l.data_space_id
   AND r.owner_kind = 'case' AND r.owner_id = c.id
  JOIN source_views s ON s.document_link_id = l.id AND s.data_space_id = l.data_space_id
   AND s.id = ?2 AND s.revision = ?3 AND s.content_version_id = ?4
  JOIN document_content_versions v ON v.id = s.content_version_id AND v.data_space_id = s.data_space_id
   AND v.document_link_id = l.id AND v.source_sha256 = d.source_sha256 AND v.verification_state = 'verified'
  JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
   AND b.material_root_id = r.id
 WHERE c.id = ?5 AND c.data_space_id = ?6 AND c.archived_at IS NULL)SQL";

}  // namespace

// A mismatch, such as an unlinked document, an archived case or a root owned by another case,
// drops the row in a join. It therefore shows as an empty vector, while an error means that a
// database step failed.
db::DbResult<std::vector<CurrentInventoryMaterialRow>> load_pinned_inventory_material(
    db::Connection& conn, std::string_view material_root_id, const FrozenSourceViewIdentity& frozen,
    std::string_view case_file_id, std::string_view data_space_id) {
    auto stmt = QM_TRY(conn.prepare(kPinnedMaterialSql));
    // The index is the N of ?N in the SQL, not the place in its text: ?5 and ?6, the case and data
    // space, stand in the last line of the query.
    QM_TRY(stmt.bind(1, material_root_id));
    QM_TRY(stmt.bind(2, std::string_view(frozen.source_view_id)));
    QM_TRY(stmt.bind(3, frozen.source_view_revision));
    QM_TRY(stmt.bind(4, std::string_view(frozen.content_version_id)));
    QM_TRY(stmt.bind(5, case_file_id));
    QM_TRY(stmt.bind(6, data_space_id));
    std::vector<CurrentInventoryMaterialRow> rows;
    while (QM_TRY(stmt.step())) rows.push_back(QM_TRY(read_current_inventory_material_row(stmt)));
    return rows;
}

std::expected<std::vector<CurrentInventoryMaterialRow>, std::string> read_pinned_material(
    db::Connection& conn, const CurrentInventoryQuery& query, const FrozenSourceViewIdentity& frozen) {
    auto rows = load_pinned_inventory_material(conn, query.material_root_id, frozen, query.case_file_id,
                                               query.data_space_id);
    // Only a failed read ends here; an empty vector passes through as a success.
    if (!rows) return std::unexpected(rows.error().text());
    return std::move(*rows);
}

}  // namespace qm::materials
