// Stopping a job: applying the one host cancel request of a job and the
// worker's stop of a running job at a safe boundary (pause or cancel). Each
// ends with a checkpoint bound to the newest capability.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_claim_checkpoint.h"

namespace qm::analysis_jobs {

struct StoppedAnalysisJob {
    AnalysisJob job;
    AnalysisCheckpoint checkpoint;
};

// In the caller's transaction: cancels a non-terminal job that has its cancel
// request, rejecting its pending staged projections.
std::expected<StoppedAnalysisJob, PipelineError> cancel_analysis_job(
    db::Connection& conn, const AnalysisJob& job, const std::optional<std::string>& worker_id,
    const std::optional<CheckpointCapability>& fallback, const core::Clock& clock = core::system_clock_instance());

// The same in its own write transaction, at the revision the caller saw.
std::expected<StoppedAnalysisJob, PipelineError> cancel_analysis_job_at_revision(
    db::Pool& pool, std::string_view data_space_id, std::string_view job_id, int64_t expected_revision,
    const std::optional<std::string>& worker_id, const std::optional<CheckpointCapability>& fallback,
    const core::Clock& clock = core::system_clock_instance());

// The worker's stop of its running job; `target` is paused or cancelled.
std::expected<StoppedAnalysisJob, PipelineError> stop_running_analysis_job(
    db::Connection& conn, std::string_view data_space_id, std::string_view job_id, int64_t expected_revision,
    std::string_view worker_id, AnalysisJobState target, bool host_cancel_seen,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
