// The worker side of the lawyer's job controls: claims under a lease with a
// fresh token, the hand-back of claims whose lease ended, the start of a
// dispatch, and the completion; the dispatch cycle's step for resume and
// retry, and the running task's pause at a safe boundary.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/analysis_job.h"
#include "case/analysis_jobs/job_controls.h"

namespace qm::analysis_jobs {

// The lease of every claim taken by the two worker entries.
inline constexpr std::chrono::seconds kJobControlLease{60};
// The actor of the audit row written when an ended lease is handed back.
inline constexpr std::string_view kJobControlLeaseReclaimer = "host:lease-reclaimer";

// The worker id registered for a goal ("worker:initial-case-analysis:v1",
// ...); none for a goal without its own worker.
std::optional<std::string_view> analysis_worker_id_for_goal(std::string_view goal);

// Carries out a claimed resume or retry. Each answers whether revalidation
// failed (true: the control is rejected); it runs outside any transaction
// while the control is claimed. A thrown exception counts as a failed
// revalidation.
class JobControlDispatcher {
public:
    virtual ~JobControlDispatcher() = default;
    virtual bool resume(const AnalysisJobControlOperation& control) = 0;
    virtual bool retry_failures(const AnalysisJobControlOperation& control) = 0;
};

// Hands the job's claimed controls whose lease has ended back to requested,
// oldest first, in one transaction; answers how many were handed back.
std::expected<int64_t, AnalysisJobControlError> reclaim_expired_job_control_claims(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id,
    const core::Clock& clock = core::system_clock_instance());

// Claims one requested control for `worker_id` while the job still matches
// what the control froze and its state allows the action. A control that is
// still requested but no longer matches is checkpoint_mismatch; one in any
// other state is already_claimed.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> claim_job_control_operation(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view operation_id,
    std::string_view worker_id, std::chrono::seconds lease = kJobControlLease,
    const core::Clock& clock = core::system_clock_instance());

// Marks the start of carrying out a claimed resume or retry (attempt + 1),
// while the claim is still this worker's and its lease is live.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> start_job_control_dispatch(
    db::Pool& pool, const AnalysisJobControlOperation& claimed, const core::Clock& clock = core::system_clock_instance());

// In the caller's transaction: completes a claim held by `worker_id` with
// `claim_token` under a live lease as applied or rejected; a lost claim is
// already_claimed.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> complete_job_control_operation(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id, std::string_view worker_id,
    std::string_view claim_token, AnalysisJobControlState new_state, std::string_view outcome_code,
    const core::Clock& clock = core::system_clock_instance());

// The dispatch cycle's step for one job: hands back ended leases, claims the
// oldest requested resume or retry, dispatches it and completes it. None when
// there was nothing to do.
std::expected<std::optional<AnalysisJobControlOperation>, AnalysisJobControlError> claim_and_dispatch_job_control(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view worker_id,
    JobControlDispatcher& dispatcher, const core::Clock& clock = core::system_clock_instance());

// What the running task lends the pause step.
struct AnalysisWorkerContext {
    db::Pool* pool = nullptr;
    const core::Clock* clock = &core::system_clock_instance();
    // Tells the front end that the job stopped (paused or cancelled); may be empty.
    std::function<void(const AnalysisJob&)> emit_job_event;
};

// The pause step's failure, as the analysis worker shows it: the control
// error's display text, the job read's text, or the step's own text.
struct SafeBoundaryPauseError {
    std::string message;
    std::optional<AnalysisJobControlError> control;
    const std::string& text() const { return message; }
};

// Called by the job's own worker between units of work: carries out the
// oldest requested pause at the job's current revision. True when the job is
// now paused or cancelled and the caller ends its work.
std::expected<bool, SafeBoundaryPauseError> apply_pause_at_safe_boundary(const AnalysisWorkerContext& context,
                                                                         std::string_view data_space_id,
                                                                         std::string_view analysis_job_id);

}  // namespace qm::analysis_jobs
