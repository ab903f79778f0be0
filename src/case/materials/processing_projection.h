// The material processing projection of one case: the newest sealed
// inventory revision laid over the case's active source views and their
// coverage, the exclusions of the material root, the coverage summary of
// the case's analysis job and the state of the whole. Reads only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "case/materials/coverage_summary.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/material_read_records.h"

namespace qm::materials {

// The case's analysis as the case read model reports it; only the job's id
// and state are read here.
struct ProjectionAnalysis {
    std::string id;
    std::string state;
};

struct ProjectionInventoryView {
    std::string revision_id;
    int64_t scan_generation = 0;
    std::string scan_completeness;  // "complete", "partial", "failed", "legacy_unknown"
    std::vector<std::string> warning_codes;
    int64_t legacy_deferred_count = 0;
};

struct ProjectionMaterialItem {
    std::string inventory_ref;
    std::optional<std::string> document_link_id;
    std::string relative_path, file_name, access_state, observation_state;
    std::optional<std::string> observation_reason_code;
    bool legacy_deferred = false;
    std::optional<std::string> legacy_deferred_reason;
    std::string quality_state, processing_state;
    std::optional<std::string> content_key;
    bool has_derived_text = false;
    std::optional<std::string> display_name, summary, material_type, importance;
    std::vector<std::string> party_sides;
    std::optional<std::string> category, evidence_attitude, submission_stage;
    // What was read of a file too large to read whole ("文件过大（…），只读取了前 N 字").
    std::optional<std::string> read_note;
    int64_t metadata_revision = 0;
    bool has_visual_annotation = false, image_only_docx = false, vision_transcribed = false;
};

struct ProjectionExclusionItem {
    std::string id, material_root_id, target_kind;
    std::optional<std::string> document_link_id, relative_path;
    bool recursive = false;
    std::string source, state, reason_code;
    int64_t revision = 0;
    std::string created_at, updated_at;
};

struct CoverageFailureView {
    std::string unit_ref, analysis_dimension, relative_path, reason_code;
};
struct CoverageOmissionView {
    std::string unit_ref, analysis_dimension, relative_path, state;
    bool required = false;
    std::string reason_code;
};
struct ProjectionCoverageView {
    std::string snapshot_state = "preliminary";
    int64_t failed = 0, skipped = 0, excluded = 0, not_applicable = 0;
    std::vector<CoverageFailureView> failures;
    std::vector<CoverageOmissionView> omissions;
};

struct IncrementalRoundView {
    int64_t report_version = 0, base_report_version = 0, deep_read_count = 0, inherited_count = 0;
};

struct CaseMaterialProcessingProjection {
    bool material_root_confirmed = false;
    std::optional<ProjectionInventoryView> inventory;
    std::vector<ProjectionMaterialItem> items;
    std::vector<ProjectionExclusionItem> exclusions;
    ProjectionCoverageView coverage;
    std::optional<ProjectionAnalysis> analysis;
    std::optional<IncrementalRoundView> last_incremental_round;
};

// The items of a revision matched to the material rows (pure).
std::vector<ProjectionMaterialItem> project_inventory_items(const InventoryRevision& revision,
                                                            const std::vector<CaseMaterialRow>& rows);
// "preliminary", "partial" or "complete".
std::string projection_snapshot_state(const std::optional<ProjectionAnalysis>& analysis,
                                      const std::optional<LoadedInventory>& inventory,
                                      const std::vector<ProjectionMaterialItem>& items);

std::expected<CaseMaterialProcessingProjection, std::string> load_case_material_processing_projection(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    std::optional<ProjectionAnalysis> analysis);

// The projection as the case detail writes it (camelCase keys).
std::string case_material_processing_projection_json(const CaseMaterialProcessingProjection& p);

// Every exclusion of a material root, newest first, the pre-link ones as
// "prelink_source" under the newest observed path of their source; the
// columns of `ProjectionExclusionItem` in order. ?1 data space, ?2 root.
std::string_view material_root_exclusions_sql();

}  // namespace qm::materials
