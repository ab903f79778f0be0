// Pause, resume and stop of a project's material index job. None changes the
// job itself: pause and resume go to the job's control ledger, stop to its
// cancel request; the analysis worker acts on them.
#include <fmt/format.h>

#include "case/analysis_jobs/job_cancel_request.h"
#include "case/analysis_jobs/job_controls.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// Labels the log lines in control_diligence_processing; the text handed back to the caller does
// not contain it. An action other than pause or resume gets the generic label instead of an error.
std::string_view command_name(analysis_jobs::AnalysisJobControlAction action) {
    switch (action) {
        case analysis_jobs::AnalysisJobControlAction::pause: return "pause_diligence_processing";
        case analysis_jobs::AnalysisJobControlAction::resume: return "resume_diligence_processing";
        default: return "control_diligence_processing";
    }
}

// Project and job lookup errors reach the caller in this form. Texts from the job submission or
// the database are passed on without the prefix.
std::string prefixed(E e) { return "diligence_project_" + std::string(diligence_error_code(e)); }

}  // namespace

// A project can have several index jobs, and the newest one counts, with id breaking a tie on
// created_at so the choice is stable. The detail read picks its job with the same filter and
// order; change both together, or the page would show one job while the commands act on another.
std::expected<IndexJobRef, DiligenceError> find_index_job(db::V5Database& database, std::string_view space,
                                                          std::string_view project_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(E::persistence_failed);
    auto st = (*conn)->query(
        "SELECT id, revision, agent_task_id, state, publication_fence_state FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = "
        "'case_file' AND owner_id = ?2 AND goal = 'diligence_material_index_v1' ORDER BY created_at DESC, id DESC "
        "LIMIT 1",
        space, project_id);
    if (!st) return std::unexpected(E::persistence_failed);
    auto row = st->step();
    if (!row) return std::unexpected(E::persistence_failed);
    // The step result has two layers: an empty outer value is a database failure, while an inner
    // false means the query ran and found no job.
    if (!*row) return std::unexpected(E::not_found);
    return IndexJobRef{st->column_text(0), st->column_int64(1), st->column_text(2), st->column_text(3),
                       st->column_text(4)};
}

// Pause and resume share this path: load the project, find its newest job, then submit the action
// with the revision that lookup returned. A failure at any of the three ends the call with a log
// line and an error text.
std::expected<analysis_jobs::AnalysisJobControlSummary, std::string> control_diligence_processing(
    db::V5Database& database, std::string_view space, std::string_view principal, std::string_view project_id,
    analysis_jobs::AnalysisJobControlAction action) {
    const auto name = command_name(action);
    if (auto project = load_diligence_project(database, space, project_id); !project) {
        base::write_diagnostic_log_line_direct(fmt::format("[diligence-control] command={} project={} access failed: {}",
                                                           name, project_id, diligence_error_text(project.error())));
        return std::unexpected(prefixed(project.error()));
    }
    auto job = find_index_job(database, space, project_id);
    if (!job) {
        base::write_diagnostic_log_line_direct(
            fmt::format("[diligence-control] {} job lookup failed: {}", name, diligence_error_text(job.error())));
        return std::unexpected(prefixed(job.error()));
    }
    analysis_jobs::AnalysisJobControlInput input;
    // Each call makes its own id, so repeating a command submits a new request and does not reuse
    // the earlier one.
    input.request_id = core::new_uuid_v4();
    input.data_space_id = std::string(space);
    input.principal_id = std::string(principal);
    input.analysis_job_id = job->id;
    // Revision, state and fence come from the same row read, so the submission names the revision
    // to which the state check below also refers.
    input.expected_job_revision = job->revision;
    input.action = action;
    auto submitted = analysis_jobs::submit_analysis_job_control_operation(database.pool(), input);
    if (!submitted) {
        // A job that never reached a checkpoint (a queued one) fails the
        // submission's checkpoint test; when its state or fence does not
        // admit the action anyway, that is the refusal the lawyer sees.
        auto refused = submitted.error();
        // Uses the state and fence read before the submission, without a second lookup. If they do
        // admit the action, the checkpoint mismatch stays as reported. The kind is replaced before
        // display_text() is called, because that one text goes to both the log and the caller.
        if (refused.kind == analysis_jobs::AnalysisJobControlError::Kind::checkpoint_mismatch &&
            !analysis_jobs::analysis_job_control_allowed(action, job->state, job->fence))
            refused.kind = analysis_jobs::AnalysisJobControlError::Kind::invalid_state;
        const std::string message(refused.display_text());
        base::write_diagnostic_log_line_direct(fmt::format("[diligence-control] command={} project={} action={} failed: {}",
                                                           name, project_id, analysis_jobs::to_text(action), message));
        return std::unexpected(message);
    }
    return std::move(*submitted);
}

// Stop goes by the revision of the job's agent task, where pause and resume send the job's own
// revision. That is why it needs an extra read between finding the job and cancelling it.
std::expected<void, std::string> cancel_diligence_processing(db::V5Database& database, std::string_view space,
                                                             std::string_view project_id) {
    if (auto project = load_diligence_project(database, space, project_id); !project)
        return std::unexpected(prefixed(project.error()));
    auto job = find_index_job(database, space, project_id);
    if (!job) return std::unexpected(prefixed(job.error()));
    std::int64_t task_revision = 0;
    {
        // The inner block ends the statement and the connection before the cancel call, which is
        // given the pool and not this connection.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        // The join matches the data space as well as the id, so a task from another space cannot
        // supply the revision. A job without a matching task yields no row and ends in the
        // row_not_found text below.
        auto st = (*conn)->query(
            "SELECT t.revision FROM agent_tasks t JOIN analysis_jobs j ON j.agent_task_id = t.id AND j.data_space_id = "
            "t.data_space_id WHERE j.id = ?1 AND j.data_space_id = ?2",
            job->id, space);
        if (!st) return std::unexpected(st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) return std::unexpected(db::DbError::row_not_found().text());
        task_revision = st->column_int64(0);
    }
    auto cancelled = analysis_jobs::cancel_analysis_job_through_fence(database.pool(), space, job->id, task_revision,
                                                                      core::now_rfc3339());
    if (!cancelled) return std::unexpected(cancelled.error().text());
    return {};
}

}  // namespace qm::diligence_projects
