// Row records of the material reads: plain value types, one field per
// column in decoding order, filled by column name. A missing column or a
// NULL where a value is wanted fails the whole read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"

namespace qm::materials {

using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

struct CaseMaterialRow {
    std::string source_ref, relative_path, document_link_id, document_id, source_sha256, source_view_id;
    int64_t source_view_revision = 0;
    OptText quality_state, processing_state;
    int64_t has_derived_text = 0;
    OptText display_name, summary, material_type, importance, party_sides_csv, category, evidence_attitude,
        submission_stage;
    // What was read of a file too large to read whole.
    OptText read_note;
    int64_t metadata_revision = 0, has_visual_annotation = 0, has_ocr_provenance = 0, vision_transcribed = 0;
};

struct CurrentInventoryMaterialRow {
    std::string document_link_id, root_canonical_path, document_id, source_sha256, source_view_id;
    int64_t source_view_revision = 0;
    std::string quality_state, source_ref, binding_relative_path;
    OptText markdown_ref;
};

struct CaseSourceDocumentRow {
    std::string document_id;
    int64_t source_view_revision = 0;
    std::string display_name;
    OptText extracted_at;
};

struct FactEvidenceAnchorRow {
    std::string fact_assertion_id, document_id;
    int64_t page_number = 0;
    OptInt line_start, line_end, character_start, character_end;
    std::string matched_fragment;
    int64_t source_view_revision = 0, active_link_count = 0;
    OptInt current_source_view_revision;
};

struct EvidenceAnchorDetailRow {
    std::string id, document_id, source_sha256, extracted_text_sha256;
    int64_t source_view_revision = 0, page_number = 0;
    OptInt line_start, line_end, character_start, character_end;
    std::string matched_fragment, extractor_kind, extractor_id, extracted_at;
    bool stale_source_at_commit = false;
    int64_t active_link_count = 0;
    OptInt current_source_view_revision;
};

struct CaseDeadlineRow {
    std::string id, title, status;
    OptText due_at, timezone;
    std::string procedure_id;
};

struct CaseWorkItemRow {
    std::string id, title, status;
    OptText deadline_id;
    int64_t source_revision = 0;
};

struct AnalysisJobMaterialRow {
    std::string source_view_id, document_id, content_version;
    int64_t source_view_revision = 0;
    std::string quality_state, relative_path;
};

struct CoveredSourceViewRow {
    std::string source_view_id, document_link_id;
    int64_t source_view_revision = 0;
    std::string markdown_ref, relative_path, coverage_state;
};

struct CatalogSourceMaterialRow {
    std::string relative_path, source_view_id;
    int64_t source_view_revision = 0;
    std::string content_version_id, markdown_ref, quality_state, text_sha256;
};

struct CatalogSourcePageRow {
    std::string source_view_id;
    int64_t page_number = 0;
    OptText text_ref;
    std::string content_sha256;
};

struct EvidenceAnchorSummaryRow {
    std::string id, document_id;
    int64_t source_view_revision = 0, page_number = 0;
    std::string matched_fragment;
    OptText source_path;
};

struct VerifiedSourceMetadataRow {
    std::string document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    OptText display_name, category, submission_stage;
};

struct CourtDocumentCandidateRow {
    std::string document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    std::string display_name;
    OptText submission_stage;
};

struct CategorisedMaterialRow {
    std::string document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    std::string display_name, category;
};

struct EnforcementTitleRow {
    std::string id, case_file_id, procedure_id, instrument_kind, display_name;
    OptText instrument_number;
    std::string effective_state;
    OptText effective_on;
    std::string document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    std::string review_state;
    int64_t revision = 0;
    std::string created_at, updated_at;
};

struct RepaymentEvidenceRow {
    std::string id, document_link_id, source_view_id;
    int64_t source_view_revision = 0;
    std::string created_at;
};

struct CaseSearchHitRow {
    std::string id, title, matter_kind;
};

// Reads one column of the current row by name, as the record's type wants it.
template <typename T>
db::DbResult<T> column_by_name(const db::Statement& stmt, std::string_view name) {
    auto index = stmt.column_index(name);
    if (!index) return std::unexpected(db::DbError{db::DbError::Kind::Decode, 0, "no column found for name: " + std::string(name)});
    return stmt.get<T>(*index);
}

// The current row of a query that selects every column of the record by name.
db::DbResult<CurrentInventoryMaterialRow> read_current_inventory_material_row(const db::Statement& stmt);
// The positions of those columns in a statement, found once for all its rows.
struct CurrentInventoryMaterialColumns {
    int document_link_id, root_canonical_path, document_id, source_sha256, source_view_id, source_view_revision,
        quality_state, source_ref, binding_relative_path, markdown_ref;
};
db::DbResult<CurrentInventoryMaterialColumns> current_inventory_material_columns(const db::Statement& stmt);
db::DbResult<CurrentInventoryMaterialRow> read_current_inventory_material_row(
    const db::Statement& stmt, const CurrentInventoryMaterialColumns& columns);

// The active source views bound to the material root, of live links of the
// case, with their metadata and computed flags; by source_ref, then newest
// revision. Without a job id every processing_state is absent.
db::DbResult<std::vector<CaseMaterialRow>> load_case_material_rows(db::Connection& conn, std::string_view data_space_id,
                                                                   std::string_view material_root_id,
                                                                   std::string_view case_file_id,
                                                                   const std::optional<std::string>& analysis_job_id);

// Every source view of revision 1 or more of every link of the case, in any
// state, named by the link's newest observation ("案件材料" without one).
db::DbResult<std::vector<CaseSourceDocumentRow>> load_case_source_documents(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id);

}  // namespace qm::materials
