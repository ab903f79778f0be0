// Job claim and state changes: the worker's claim of a job, the one
// compare-and-set state change every later job change goes through, the
// capability binding a checkpoint freezes, and the agent-task follow-up.
// All but claim_analysis_job work inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case/analysis_jobs/analysis_job.h"

namespace qm::analysis_jobs {

struct CheckpointCapability {
    std::string capability_snapshot_id;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> credential_handle;
    std::optional<int64_t> credential_revision;
    bool operator==(const CheckpointCapability&) const = default;
};

// 1..512 bytes of A-Z a-z 0-9 - . / : @ _, no drive ("x:"), no leading "/",
// no ".." segment.
bool is_safe_binding_ref(std::string_view text);
// Refuses anything but stable references (the unsafe-payload error).
std::expected<void, PipelineError> validate_checkpoint_capability(const CheckpointCapability& capability);
// Compact JSON array; above 65,536 bytes one "<prefix><sha256 of the array>".
std::string encode_ref_list(const std::vector<std::string>& refs, std::string_view set_prefix);

std::expected<AnalysisJob, PipelineError> load_analysis_job(db::Connection& conn, std::string_view job_id,
                                                            std::string_view data_space_id);
std::expected<std::optional<CheckpointCapability>, PipelineError> find_latest_checkpoint_capability(
    db::Connection& conn, const AnalysisJob& job);
// As find_latest_checkpoint_capability, but a job without checkpoint is corrupt.
std::expected<CheckpointCapability, PipelineError> load_latest_checkpoint_capability(db::Connection& conn,
                                                                                     const AnalysisJob& job);

// Rejects the job's unpublished staged projections; returns the rows changed.
std::expected<int64_t, PipelineError> reject_pending_projection_staging(
    db::Connection& conn, const AnalysisJob& job, const core::Clock& clock = core::system_clock_instance());
// The same for a job named by its ids, stamped with `timestamp`.
std::expected<int64_t, PipelineError> reject_pending_projection_staging(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view job_id,
                                                                        std::string_view timestamp);

// Keeps the job's own agent task (not one shared by several jobs) in step.
std::expected<void, PipelineError> sync_agent_task_with_job(db::Connection& conn, const AnalysisJob& job,
                                                            const core::Clock& clock = core::system_clock_instance());

// Compare-and-set change of `job` (as last read) to `target`; returns the job
// re-read after the change.
std::expected<AnalysisJob, PipelineError> transition_analysis_job_state(
    db::Connection& conn, const AnalysisJob& job, AnalysisJobState target,
    const std::optional<std::string>& worker_id, const core::Clock& clock = core::system_clock_instance());

// Claims a queued, paused or awaiting-provider job for `worker_id` in its own
// write transaction.
std::expected<AnalysisJob, PipelineError> claim_analysis_job(
    db::Pool& pool, std::string_view job_id, std::string_view data_space_id, int64_t expected_revision,
    std::string_view worker_id, AnalysisPhase phase, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
