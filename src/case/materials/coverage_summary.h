// The coverage of one analysis job summed up: every unit validated, the
// pre-link exclusions no stored unit accounts for, counts by state and by
// exclusion source, the failures, and whether everything required is done.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "case/materials/coverage_units.h"

namespace qm::materials {

struct CoverageFailure {
    std::string unit_ref;
    std::string workspace_relative_path;
    std::string reason_code;
    CoverageKind kind = CoverageKind::source_view;
};

struct AnalysisCoverageSummary {
    std::string analysis_job_id;
    std::vector<CoverageUnit> units;
    std::vector<CoverageFailure> failures;
    uint64_t required_count = 0;
    uint64_t pending_count = 0, completed_count = 0, partial_count = 0, failed_count = 0, skipped_count = 0,
             cancelled_count = 0, not_applicable_count = 0, awaiting_confirmation_count = 0;
    uint64_t excluded_count = 0, user_excluded_count = 0, import_rule_excluded_count = 0;
    uint64_t stale_modified_count = 0, stale_missing_count = 0;
    bool all_required_completed = true;
};

// Steps after the reads: `rows` in the coverage read's order, `prelink` in
// the order of the pre-link exclusion read (the first per path wins).
std::expected<AnalysisCoverageSummary, PipelineError> summarize_analysis_coverage(
    std::string analysis_job_id, std::vector<CoverageRow> rows, const std::vector<PrelinkExclusionRow>& prelink);

// Reads only: three statements on `conn` (a pooled connection or an open
// transaction).
std::expected<AnalysisCoverageSummary, PipelineError> load_analysis_coverage(db::Connection& conn,
                                                                             std::string_view data_space_id,
                                                                             std::string_view analysis_job_id);

}  // namespace qm::materials
