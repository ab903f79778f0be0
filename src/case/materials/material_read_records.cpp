/*
 * Reads material records from SQLite into plain row structs. Two loaders own their query: each
 * prepares it, binds the scope ids, steps through the result and copies the columns by name. The
 * inventory functions work on a statement that the caller has prepared and stepped: one turns
 * column names into indexes, another reads the current row through them. Column names tie the SQL
 * to the reading code, so an alias and its reader have to change together.
 */
#include "case/materials/material_read_records.h"

#include "foundation/core/error.h"

namespace qm::materials {

namespace {

// One row per source binding of the root whose view is active and whose document link belongs to
// the case and is not unlinked. Provenance and metadata are left joins, so a material without them
// still appears, with nulls. Rows come grouped by source_ref with the highest view revision first,
// so the first row of a group is the newest. The joins and subqueries on tables that carry
// data_space_id repeat it, which keeps rows of another data space out.
constexpr std::string_view kCaseMaterialSql = R"SQL(
SELECT b.source_ref AS source_ref, b.relative_path AS relative_path, l.id AS document_link_id,
       d.id AS document_id, d.source_sha256 AS source_sha256, s.id AS source_view_id,
       s.revision AS source_view_revision, s.quality_state AS quality_state,
       (SELECT CASE WHEN sum(ci.state = 'failed') > 0 THEN 'failed'
                    WHEN sum(ci.state = 'partial') > 0 THEN 'partial'
                    WHEN sum(ci.state = 'completed') > 0 THEN 'completed' END
          FROM coverage_items ci
          JOIN source_views cs ON cs.id = ci.source_view_id AND cs.data_space_id = ci.data_space_id
         WHERE ?2 IS NOT NULL AND ci.analysis_job_id = ?3 AND ci.data_space_id = s.data_space_id
           AND cs.document_link_id = s.document_link_id AND cs.revision <= s.revision
           AND (cs.id = s.id OR NOT EXISTS (
                 SELECT 1 FROM source_views mid
                  WHERE mid.data_space_id = s.data_space_id AND mid.document_link_id = s.document_link_id
                    AND mid.revision > cs.revision AND mid.revision <= s.revision
                    AND mid.state IN ('active', 'retired')
                    AND NOT EXISTS (SELECT 1 FROM source_view_edit_origins eo
                                     WHERE eo.source_view_id = mid.id AND eo.data_space_id = mid.data_space_id
                                       AND eo.edit_kind = 'ai_visual')))
           AND ?4 IS NOT NULL) AS processing_state,
       CASE WHEN s.markdown_ref IS NOT NULL THEN 1 ELSE 0 END AS has_derived_text,
       md.display_name AS display_name,
       (SELECT e.controlled_summary FROM case_overview_material_catalog_entries e
          JOIN case_overview_material_catalogs c ON c.id = e.catalog_id AND c.data_space_id = e.data_space_id
         WHERE e.data_space_id = s.data_space_id AND e.case_file_id = l.case_file_id AND e.source_view_id = s.id
           AND e.source_view_revision = s.revision AND e.processing_status IN ('ready', 'partial')
         ORDER BY c.created_at DESC, c.catalog_revision DESC LIMIT 1) AS summary,
       (SELECT e.material_type FROM case_overview_material_catalog_entries e
          JOIN case_overview_material_catalogs c ON c.id = e.catalog_id AND c.data_space_id = e.data_space_id
         WHERE e.data_space_id = s.data_space_id AND e.case_file_id = l.case_file_id AND e.source_view_id = s.id
           AND e.source_view_revision = s.revision AND e.processing_status IN ('ready', 'partial')
         ORDER BY c.created_at DESC, c.catalog_revision DESC LIMIT 1) AS material_type,
       md.importance AS importance,
       (SELECT group_concat(ps.party_side, ',') FROM case_material_party_sides ps
         WHERE ps.data_space_id = l.data_space_id AND ps.document_link_id = l.id) AS party_sides_csv,
       md.category AS category, md.evidence_attitude AS evidence_attitude, md.submission_stage AS submission_stage,
       coalesce(md.revision, 0) AS metadata_revision,
       EXISTS (SELECT 1 FROM source_view_edit_origins eo WHERE eo.source_view_id = s.id
                 AND eo.data_space_id = s.data_space_id AND eo.edit_kind = 'ai_visual') AS has_visual_annotation,
       CASE WHEN json_valid(p.structure_json) THEN json_extract(p.structure_json, '$.read_note') END AS read_note,
       CASE WHEN p.ocr_artifact_id IS NOT NULL THEN 1 ELSE 0 END AS has_ocr_provenance,
       EXISTS (SELECT 1 FROM ocr_artifacts oa WHERE oa.id = p.ocr_artifact_id AND oa.data_space_id = p.data_space_id
                 AND oa.engine_id = ?1) AS vision_transcribed
  FROM source_view_source_bindings b
  JOIN source_views s ON s.id = b.source_view_id AND s.data_space_id = b.data_space_id AND s.state = 'active'
  JOIN document_links l ON l.id = s.document_link_id AND l.data_space_id = s.data_space_id
   AND l.case_file_id = ?7 AND l.unlinked_at IS NULL
  JOIN documents d ON d.id = l.document_id AND d.data_space_id = l.data_space_id
  LEFT JOIN source_view_provenance p ON p.source_view_id = s.id AND p.data_space_id = s.data_space_id
  LEFT JOIN case_material_metadata md ON md.data_space_id = l.data_space_id AND md.case_file_id = l.case_file_id
   AND md.document_link_id = l.id
 WHERE b.data_space_id = ?5 AND b.material_root_id = ?6
 ORDER BY b.source_ref, s.revision DESC, s.id DESC)SQL";

// Unlike the query above, this one filters neither on the view's state nor on unlinked_at, so
// older revisions and unlinked documents are listed too. The display name is the path from the
// link's latest observation, by scan generation, then time, then id; all revisions of a link
// therefore show the same name. Without an observation the subquery is null and coalesce supplies
// the fixed text.
constexpr std::string_view kCaseSourceDocumentsSql = R"SQL(
SELECT l.document_id AS document_id, s.revision AS source_view_revision,
       coalesce((SELECT o.relative_path FROM material_observations o
                  WHERE o.data_space_id = l.data_space_id AND o.document_link_id = l.id
                  ORDER BY o.scan_generation DESC, o.observed_at DESC, o.id DESC LIMIT 1), '案件材料') AS display_name,
       s.activated_at AS extracted_at
  FROM source_views s
  JOIN document_links l ON l.id = s.document_link_id AND l.data_space_id = s.data_space_id
 WHERE s.data_space_id = ?1 AND l.case_file_id = ?2 AND s.revision >= 1
 ORDER BY l.document_id, s.revision)SQL";

}  // namespace

db::DbResult<std::vector<CaseMaterialRow>> load_case_material_rows(db::Connection& conn, std::string_view data_space_id,
                                                                   std::string_view material_root_id,
                                                                   std::string_view case_file_id,
                                                                   const std::optional<std::string>& analysis_job_id) {
    auto stmt = QM_TRY(conn.prepare(kCaseMaterialSql));
    QM_TRY(stmt.bind(1, std::string_view("ai_vision_transcription")));
    // The three parameters carry the same job id: 3 is compared with the coverage items, 2 and 4
    // are null tests. When they are null, no coverage item qualifies and processing_state is null.
    for (int i = 2; i <= 4; ++i) QM_TRY(stmt.bind(i, analysis_job_id));
    QM_TRY(stmt.bind(5, data_space_id));
    QM_TRY(stmt.bind(6, material_root_id));
    QM_TRY(stmt.bind(7, case_file_id));
    std::vector<CaseMaterialRow> rows;
    while (QM_TRY(stmt.step())) {
        // A fresh row for each step, so no value of the previous row can linger.
        CaseMaterialRow r;
        r.source_ref = QM_TRY(column_by_name<std::string>(stmt, "source_ref"));
        r.relative_path = QM_TRY(column_by_name<std::string>(stmt, "relative_path"));
        r.document_link_id = QM_TRY(column_by_name<std::string>(stmt, "document_link_id"));
        r.document_id = QM_TRY(column_by_name<std::string>(stmt, "document_id"));
        r.source_sha256 = QM_TRY(column_by_name<std::string>(stmt, "source_sha256"));
        r.source_view_id = QM_TRY(column_by_name<std::string>(stmt, "source_view_id"));
        r.source_view_revision = QM_TRY(column_by_name<int64_t>(stmt, "source_view_revision"));
        r.quality_state = QM_TRY(column_by_name<OptText>(stmt, "quality_state"));
        // The worst state among the job's coverage items wins: failed, then partial, then
        // completed. Items of an earlier revision count only if every active or retired revision
        // after it, up to this one, is an 'ai_visual' edit. With coverage on revision 3 and a
        // visual edit as revision 4, revision 4 keeps the state; an ordinary edit as revision 4
        // drops it.
        r.processing_state = QM_TRY(column_by_name<OptText>(stmt, "processing_state"));
        r.has_derived_text = QM_TRY(column_by_name<int64_t>(stmt, "has_derived_text"));
        r.display_name = QM_TRY(column_by_name<OptText>(stmt, "display_name"));
        // Taken from the newest catalog with a ready or partial entry for exactly this view and
        // revision. A new revision therefore has no summary until a catalog covers it.
        r.summary = QM_TRY(column_by_name<OptText>(stmt, "summary"));
        // Picked by a second subquery with the same filter and order as the summary; change both
        // together, or the two may come from different catalogs.
        r.material_type = QM_TRY(column_by_name<OptText>(stmt, "material_type"));
        r.importance = QM_TRY(column_by_name<OptText>(stmt, "importance"));
        // The concatenation has no ORDER BY, so the order of the sides must not be relied on. Null
        // when the link has no sides.
        r.party_sides_csv = QM_TRY(column_by_name<OptText>(stmt, "party_sides_csv"));
        r.category = QM_TRY(column_by_name<OptText>(stmt, "category"));
        r.evidence_attitude = QM_TRY(column_by_name<OptText>(stmt, "evidence_attitude"));
        r.submission_stage = QM_TRY(column_by_name<OptText>(stmt, "submission_stage"));
        // 0 stands for a material without a metadata row, since the query coalesces the null.
        r.metadata_revision = QM_TRY(column_by_name<int64_t>(stmt, "metadata_revision"));
        r.has_visual_annotation = QM_TRY(column_by_name<int64_t>(stmt, "has_visual_annotation"));
        r.has_ocr_provenance = QM_TRY(column_by_name<int64_t>(stmt, "has_ocr_provenance"));
        // Needs an existing OCR artifact whose engine id is the text bound to parameter 1, whereas
        // has_ocr_provenance only needs the provenance row to name an artifact.
        r.vision_transcribed = QM_TRY(column_by_name<int64_t>(stmt, "vision_transcribed"));
        // The query checks json_valid first, because json_extract raises an error on malformed
        // JSON and would fail the whole load. Malformed structure_json gives null instead.
        r.read_note = QM_TRY(column_by_name<OptText>(stmt, "read_note"));
        rows.push_back(std::move(r));
    }
    return rows;
}

db::DbResult<std::vector<CaseSourceDocumentRow>> load_case_source_documents(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id) {
    auto stmt = QM_TRY(conn.prepare(kCaseSourceDocumentsSql));
    QM_TRY(stmt.bind(1, data_space_id));
    QM_TRY(stmt.bind(2, case_file_id));
    std::vector<CaseSourceDocumentRow> rows;
    while (QM_TRY(stmt.step())) {
        CaseSourceDocumentRow r;
        r.document_id = QM_TRY(column_by_name<std::string>(stmt, "document_id"));
        r.source_view_revision = QM_TRY(column_by_name<int64_t>(stmt, "source_view_revision"));
        // Read as plain text, not optional, because the query falls back to a fixed name.
        r.display_name = QM_TRY(column_by_name<std::string>(stmt, "display_name"));
        // Filled from the view's activated_at column, which the query renames.
        r.extracted_at = QM_TRY(column_by_name<OptText>(stmt, "extracted_at"));
        rows.push_back(std::move(r));
    }
    return rows;
}

// Looks up every name once, so that a loop over many rows can read by index. The first name that
// is not in the result ends the lookup with a Decode error that quotes it.
db::DbResult<CurrentInventoryMaterialColumns> current_inventory_material_columns(const db::Statement& stmt) {
    auto at = [&](std::string_view name) -> db::DbResult<int> {
        auto index = stmt.column_index(name);
        if (!index)
            return std::unexpected(db::DbError{db::DbError::Kind::Decode, 0, "no column found for name: " + std::string(name)});
        return *index;
    };
    CurrentInventoryMaterialColumns c{};
    c.document_link_id = QM_TRY(at("document_link_id"));
    c.root_canonical_path = QM_TRY(at("root_canonical_path"));
    c.document_id = QM_TRY(at("document_id"));
    c.source_sha256 = QM_TRY(at("source_sha256"));
    c.source_view_id = QM_TRY(at("source_view_id"));
    c.source_view_revision = QM_TRY(at("source_view_revision"));
    c.quality_state = QM_TRY(at("quality_state"));
    c.source_ref = QM_TRY(at("source_ref"));
    c.binding_relative_path = QM_TRY(at("binding_relative_path"));
    c.markdown_ref = QM_TRY(at("markdown_ref"));
    return c;
}

// `c` must come from this statement or one with the same column order; indexes taken from another
// select list would read the wrong columns. markdown_ref is the only column read as optional.
db::DbResult<CurrentInventoryMaterialRow> read_current_inventory_material_row(
    const db::Statement& stmt, const CurrentInventoryMaterialColumns& c) {
    CurrentInventoryMaterialRow r;
    r.document_link_id = QM_TRY(stmt.get<std::string>(c.document_link_id));
    r.root_canonical_path = QM_TRY(stmt.get<std::string>(c.root_canonical_path));
    r.document_id = QM_TRY(stmt.get<std::string>(c.document_id));
    r.source_sha256 = QM_TRY(stmt.get<std::string>(c.source_sha256));
    r.source_view_id = QM_TRY(stmt.get<std::string>(c.source_view_id));
    r.source_view_revision = QM_TRY(stmt.get<int64_t>(c.source_view_revision));
    r.quality_state = QM_TRY(stmt.get<std::string>(c.quality_state));
    r.source_ref = QM_TRY(stmt.get<std::string>(c.source_ref));
    r.binding_relative_path = QM_TRY(stmt.get<std::string>(c.binding_relative_path));
    r.markdown_ref = QM_TRY(stmt.get<OptText>(c.markdown_ref));
    return r;
}

// Resolves all ten names again on each call, which suits a single row. In a loop, resolve the
// columns once and pass them to the other overload.
db::DbResult<CurrentInventoryMaterialRow> read_current_inventory_material_row(const db::Statement& stmt) {
    const auto columns = QM_TRY(current_inventory_material_columns(stmt));
    return read_current_inventory_material_row(stmt, columns);
}

}  // namespace qm::materials
