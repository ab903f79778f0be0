// The append-only checkpoints of an analysis job: at the job's current
// revision they freeze the capability binding and the sorted sets of
// completed, failed, retryable and confirmation-pending units and of the
// source revisions seen. Only references and hashes are stored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_claim.h"
#include "case/materials/coverage_units.h"

namespace qm::analysis_jobs {

struct AnalysisCheckpoint {
    std::string id;
    std::string data_space_id;
    std::string analysis_job_id;
    int64_t job_revision = 0;
    int64_t sequence = 0;
    std::string skill_set_snapshot_id;
    std::string skill_revisions_json;
    std::string completed_unit_refs_json;
    std::string failed_unit_refs_json;
    std::string retry_unit_refs_json;
    std::string pending_confirmation_refs_json;
    std::string source_revision_refs_json;
    CheckpointCapability capability;
    std::string created_at;
};

// 1..512 bytes of A-Z a-z 0-9 - . : @ _, longer than and starting with
// `prefix`, second character not ":".
bool is_safe_prefixed_ref(std::string_view text, std::string_view prefix);
// The unit_ref itself when safe, else "unit:coverage:" + its SHA-256 hex.
std::string stable_coverage_unit_ref(std::string_view unit_ref);
// "source-revision:" + SHA-256 hex of document NUL version NUL revision.
std::string source_revision_ref(const materials::CoverageKey& key);

// Writes the job's next checkpoint in the caller's transaction; `job` must be
// at its current revision.
std::expected<AnalysisCheckpoint, PipelineError> write_analysis_checkpoint(
    db::Connection& conn, const AnalysisJob& job, const CheckpointCapability& capability,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
