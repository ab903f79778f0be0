/*
 * Takes a job to cancelled or paused and writes the checkpoint that goes with the new state,
 * returning both. Cancelling at a known revision opens its own transaction around the common
 * cancel routine, while a worker's stop checks ownership first and then either joins that routine
 * or pauses. In each path the capability is found before the state changes, and the checkpoint is
 * written last from the changed job. Routines that take a connection leave the commit to the
 * caller, who must not commit after an error, because the state may already have been changed.
 */
#include "case/analysis_jobs/job_claim_stop.h"

#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }


std::expected<std::string, PipelineError> fence_state(db::Connection& conn, const AnalysisJob& job) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT publication_fence_state FROM analysis_jobs WHERE id = ?1 "
                                        "AND data_space_id = ?2"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, job.id), db_error);
    QM_TRY_MAP(stmt.bind(2, job.data_space_id), db_error);
    QM_TRY_MAP(stmt.step_row(), db_error);
    return stmt.column_text(0);
}

// The job's frozen capability columns, when all three are set.
std::expected<std::optional<CheckpointCapability>, PipelineError> frozen_capability(db::Connection& conn,
                                                                                    const AnalysisJob& job) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT capability_snapshot_id, provider_id, model_id FROM analysis_jobs "
                                        "WHERE id = ?1 AND data_space_id = ?2"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, job.id), db_error);
    QM_TRY_MAP(stmt.bind(2, job.data_space_id), db_error);
    QM_TRY_MAP(stmt.step_row(), db_error);
    // One NULL column makes the whole binding empty. That is not an error, so the caller can go on
    // to its next source.
    if (stmt.column_is_null(0) || stmt.column_is_null(1) || stmt.column_is_null(2))
        return std::optional<CheckpointCapability>{};
    // These columns hold no credential, so handle and revision both stay empty; a capability with
    // just one of them would fail validation.
    return std::optional<CheckpointCapability>{
        CheckpointCapability{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), std::nullopt, std::nullopt}};
}

}  // namespace

std::expected<StoppedAnalysisJob, PipelineError> cancel_analysis_job(db::Connection& conn, const AnalysisJob& job,
                                                                     const std::optional<std::string>& worker_id,
                                                                     const std::optional<CheckpointCapability>& fallback,
                                                                     const core::Clock& clock) {
    if (is_terminal(job.state)) return std::unexpected(PipelineError::invalid_transition());
    // A running job can be cancelled only in the name of its active worker, and any other job only
    // without a worker name.
    if (job.state == AnalysisJobState::running) {
        if (!worker_id || job.active_worker_id != worker_id)
            return std::unexpected(PipelineError::active_worker_conflict());
    } else if (worker_id) {
        return std::unexpected(PipelineError::invalid_input("非 running AnalysisJob 取消不得冒充 active worker"));
    }
    // The count must be exactly 1, so a job without a stored request cannot be cancelled, whoever
    // calls.
    if (QM_TRY(count_cancel_requests(conn, job)) != 1)
        return std::unexpected(PipelineError::invalid_input("AnalysisJob 尚未收到唯一的 job-scoped cancel 请求"));

    // Sources are tried from newest to weakest: the latest checkpoint, the job's frozen columns,
    // then the caller's fallback. Only an empty result moves on to the next; a failed lookup
    // returns at once.
    std::optional<CheckpointCapability> binding = QM_TRY(find_latest_checkpoint_capability(conn, job));
    if (!binding) binding = QM_TRY(frozen_capability(conn, job));
    if (!binding) binding = fallback;
    if (!binding) return std::unexpected(PipelineError::corrupt("取消 AnalysisJob 前缺少冻结 capability provenance"));

    // From here on `cancelled` replaces `job`: the transition raises the revision, and a
    // checkpoint written from the old copy would carry the wrong one.
    AnalysisJob cancelled = QM_TRY(transition_analysis_job_state(conn, job, AnalysisJobState::cancelled, std::nullopt, clock));
    QM_TRY(reject_pending_projection_staging(conn, cancelled, clock));
    AnalysisCheckpoint checkpoint = QM_TRY(write_analysis_checkpoint(conn, cancelled, *binding, clock));
    return StoppedAnalysisJob{std::move(cancelled), std::move(checkpoint)};
}

std::expected<StoppedAnalysisJob, PipelineError> cancel_analysis_job_at_revision(
    db::Pool& pool, std::string_view data_space_id, std::string_view job_id, int64_t expected_revision,
    const std::optional<std::string>& worker_id, const std::optional<CheckpointCapability>& fallback,
    const core::Clock& clock) {
    // The write lock is taken at the start, so no other writer can change the job between the
    // revision check and the update.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    const AnalysisJob job = QM_TRY(load_analysis_job(txn.conn(), job_id, data_space_id));
    if (job.revision != expected_revision)
        return std::unexpected(PipelineError::revision_conflict(expected_revision, job.revision));
    StoppedAnalysisJob stopped = QM_TRY(cancel_analysis_job(txn.conn(), job, worker_id, fallback, clock));
    // Each early return above leaves before this commit, so a cancel whose checkpoint failed is
    // not committed on its own.
    QM_TRY_MAP(txn.commit(), db_error);
    return stopped;
}

std::expected<StoppedAnalysisJob, PipelineError> stop_running_analysis_job(
    db::Connection& conn, std::string_view data_space_id, std::string_view job_id, int64_t expected_revision,
    std::string_view worker_id, AnalysisJobState target, bool host_cancel_seen, const core::Clock& clock) {
    if (target != AnalysisJobState::paused && target != AnalysisJobState::cancelled)
        return std::unexpected(PipelineError::invalid_transition());
    const AnalysisJob job = QM_TRY(load_analysis_job(conn, job_id, data_space_id));
    if (job.revision != expected_revision)
        return std::unexpected(PipelineError::revision_conflict(expected_revision, job.revision));
    if (job.state != AnalysisJobState::running || job.active_worker_id != worker_id)
        return std::unexpected(PipelineError::active_worker_conflict());
    // The fence and the request count are read together because a pause depends on the pair, not
    // on either alone.
    const std::string fence = QM_TRY(fence_state(conn, job));
    const int64_t requests = QM_TRY(count_cancel_requests(conn, job));
    const std::optional<std::string> worker{std::string(worker_id)};

    if (target == AnalysisJobState::cancelled) {
        // The flag is only the caller's word; cancel_analysis_job still counts the stored request,
        // so both are needed.
        if (!host_cancel_seen)
            return std::unexpected(PipelineError::invalid_input("cancel 必须先收到宿主 durable request"));
        return cancel_analysis_job(conn, job, worker, std::nullopt, clock);
    }
    // A requested pause of a job the host asked to cancel becomes the cancel.
    if (requests == 1 && fence == "cancel_requested") return cancel_analysis_job(conn, job, worker, std::nullopt, clock);
    if (requests == 0 && fence == "open") {
        // Unlike a cancel, a pause does not turn to the frozen columns: without an earlier
        // checkpoint it fails here, before the state changes.
        const CheckpointCapability binding = QM_TRY(load_latest_checkpoint_capability(conn, job));
        AnalysisJob paused = QM_TRY(transition_analysis_job_state(conn, job, AnalysisJobState::paused, std::nullopt, clock));
        AnalysisCheckpoint checkpoint = QM_TRY(write_analysis_checkpoint(conn, paused, binding, clock));
        return StoppedAnalysisJob{std::move(paused), std::move(checkpoint)};
    }
    // Other pairs, such as one request with an open fence, contradict each other or mean a closed
    // job, so nothing is changed.
    return std::unexpected(PipelineError::invalid_transition());
}

}  // namespace qm::analysis_jobs
