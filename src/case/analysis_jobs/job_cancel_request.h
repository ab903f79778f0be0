// The cancel request of an analysis job, as the lawyer (or a host service
// acting for the lawyer) makes it: a durable request row, the publication
// fence moved from open to cancel_requested, the job's unpublished staged
// projections rejected, and a job still queued finished as cancelled at
// once. A running job keeps its worker, which finds the fence closed at its
// next publication step. A second request for the same job succeeds and
// changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/pool.h"

namespace qm::analysis_jobs {

struct AnalysisJobCancelOutcome {
    std::string analysis_job_id;
    std::string agent_task_id;
    int64_t task_revision = 0;  // as read
};

// The refusal texts of the runtime repository: "task is invalid",
// "runtime object not found", "terminal task cannot transition",
// "optimistic concurrency conflict:expected={},actual={}" and
// "runtime repository database error:{}".
struct AnalysisJobCancelError {
    // What refused the request: the request itself, a missing job, a task
    // revision that moved, a job or task already past cancelling, or the
    // database.
    enum class Kind { Invalid, NotFound, RevisionConflict, Terminal, Database };
    std::string message;
    Kind kind = Kind::Invalid;
    std::string text() const { return message; }
};

// One write transaction, committed only on success. `timestamp` serves for
// every time the call writes.
std::expected<AnalysisJobCancelOutcome, AnalysisJobCancelError> cancel_analysis_job_through_fence(
    db::Pool& pool, std::string_view data_space_id, std::string_view job_id, int64_t expected_task_revision,
    std::string_view timestamp);

}  // namespace qm::analysis_jobs
