// Continuing a stopped analysis job of a case ("继续分析"): what decides
// between resuming and analysing anew, the check that the job belongs to the
// case the lawyer is looking at, and the resume control itself, which the
// analysis worker later claims.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_controls.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::material_actions {

struct MaterialAnalysisResumeRequest {
    std::string request_id;
    std::string case_file_id;
    std::string analysis_job_id;
    int64_t expected_job_revision = 0;
};

struct AnalysisJobResumeContext {
    std::string goal, state;
    std::optional<std::string> provider_id, model_id, capability_catalog_revision, capability_catalog_entry_sha256;
    // "frozen_model_selection_mismatch", "frozen_catalog_revision_mismatch" or
    // "frozen_catalog_entry_mismatch", from the job's newest failure.
    std::optional<std::string> frozen_mismatch_code;
    // The reason code of the job's newest failure; none without failures.
    std::optional<std::string> newest_failure_reason_code;
};

// The first of the three codes found in `message`, else in `reason_code`.
std::optional<std::string> frozen_mismatch_code_in(std::string_view message, std::string_view reason_code);

// None when the job does not exist in the data space; the error is the database's text.
std::expected<std::optional<AnalysisJobResumeContext>, std::string> load_analysis_job_resume_context(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id);

// Success only for a job of this data space owned by exactly this case file,
// which is not archived; otherwise the sentence to answer.
std::expected<void, std::string> load_active_case_of_analysis_job(db::Pool& pool, std::string_view data_space_id,
                                                                  std::string_view case_file_id,
                                                                  std::string_view analysis_job_id);

// Records the resume control; the error is the sentence to answer (logged).
std::expected<analysis_jobs::AnalysisJobControlSummary, std::string> request_material_analysis_resume(
    db::Pool& pool, std::string_view data_space_id, const MaterialAnalysisResumeRequest& request);

}  // namespace qm::material_actions
