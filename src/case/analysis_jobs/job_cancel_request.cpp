/*
 * Records a user's cancel request for one job and closes the job out at once if no worker has
 * started it. One immediate transaction covers the reads, the checks and the writes, so the fence
 * and revisions that were checked are still current when the updates run. The request row comes
 * first, then the fence leaves 'open', then pending staging is rejected, and a queued job also
 * gets a checkpoint and its final state. An early return leaves the transaction uncommitted, which
 * undoes whatever was written before it.
 */
#include "case/analysis_jobs/job_cancel_request.h"

#include <fmt/format.h>

#include <optional>

#include "case/analysis_jobs/job_claim.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

using Result = std::expected<AnalysisJobCancelOutcome, AnalysisJobCancelError>;

using Kind = AnalysisJobCancelError::Kind;

std::unexpected<AnalysisJobCancelError> refuse(std::string message, Kind kind = Kind::Invalid) {
    return std::unexpected(AnalysisJobCancelError{std::move(message), kind});
}
// Gives database failures the same text prefix as the staging failure further down, so callers see
// one form for both.
AnalysisJobCancelError db_error(const db::DbError& e) {
    return AnalysisJobCancelError{"runtime repository database error:" + e.text(), Kind::Database};
}

struct FenceRow {
    std::string agent_task_id;  // empty when the job has none
    std::string state;
    int64_t revision = 0;
    std::string fence_state;
    std::optional<std::string> skill_set_snapshot_id, skill_revisions_json, capability_snapshot_id;
    std::optional<std::string> provider_id, model_id;
};

}  // namespace

Result cancel_analysis_job_through_fence(db::Pool& pool, std::string_view data_space_id, std::string_view job_id,
                                         int64_t expected_task_revision, std::string_view timestamp) {
    // Trimming serves only this emptiness test; the queries bind job_id exactly as passed.
    // Checking here avoids taking the write lock for a request that cannot succeed.
    if (core::trim_unicode_whitespace(job_id).empty() || expected_task_revision < 0) return refuse("task is invalid");
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    db::Connection& conn = txn.conn();

    // Only remembered at this point. The job and task are still loaded first, so a repeated
    // request gets a full outcome with the task's current revision.
    bool already_requested = false;
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT id FROM analysis_job_cancel_requests WHERE analysis_job_id = ?1 "
                                            "AND data_space_id = ?2"),
                               db_error);
        QM_TRY_MAP(stmt.bind(1, job_id), db_error);
        QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
        already_requested = QM_TRY_MAP(stmt.step(), db_error);
    }

    FenceRow job;
    {
        auto stmt = QM_TRY_MAP(
            conn.prepare("SELECT agent_task_id, state, revision, publication_fence_state, skill_set_snapshot_id, "
                         "skill_revisions_json, capability_snapshot_id, provider_id, model_id FROM analysis_jobs "
                         "WHERE id = ?1 AND data_space_id = ?2"),
            db_error);
        QM_TRY_MAP(stmt.bind(1, job_id), db_error);
        QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
        if (!QM_TRY_MAP(stmt.step(), db_error)) return refuse("runtime object not found", Kind::NotFound);
        // A NULL task id becomes an empty string, and the task lookup below then decides whether
        // the call can go on.
        job.agent_task_id = stmt.column_optional_text(0).value_or("");
        job.state = stmt.column_text(1);
        job.revision = stmt.column_int64(2);
        job.fence_state = stmt.column_text(3);
        job.skill_set_snapshot_id = stmt.column_optional_text(4);
        job.skill_revisions_json = stmt.column_optional_text(5);
        job.capability_snapshot_id = stmt.column_optional_text(6);
        job.provider_id = stmt.column_optional_text(7);
        job.model_id = stmt.column_optional_text(8);
    }

    std::string task_state;
    int64_t task_revision = 0;
    {
        auto stmt = QM_TRY_MAP(
            conn.prepare("SELECT state, revision FROM agent_tasks WHERE id = ?1 AND data_space_id = ?2"), db_error);
        QM_TRY_MAP(stmt.bind(1, job.agent_task_id), db_error);
        QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
        if (!QM_TRY_MAP(stmt.step(), db_error)) return std::unexpected(db_error(db::DbError::row_not_found()));
        task_state = stmt.column_text(0);
        task_revision = stmt.column_int64(1);
    }
    // Built before the writes, so task_revision is the value read in this transaction. Nothing
    // below changes the agent_tasks row.
    const AnalysisJobCancelOutcome outcome{std::string(job_id), job.agent_task_id, task_revision};

    // A repetition: the first request stands.
    if (already_requested) {
        // This must come before the fence check: the first request moved the fence off 'open', so
        // a repetition would otherwise be refused as terminal. It also skips the revision
        // comparison.
        QM_TRY_MAP(txn.commit(), db_error);
        return outcome;
    }
    const auto state = parse_analysis_job_state(job.state);
    // State text that does not parse is not refused by the first half; the fence value alone then
    // decides.
    if ((state && is_terminal(*state)) || job.fence_state != "open") {
        return refuse("terminal task cannot transition", Kind::Terminal);
    }
    // A task that is already cancelled waives the comparison, so its job can still be cancelled by
    // a caller holding an old revision. With expected 0 and actual 3, a running task gives a
    // conflict and a cancelled one passes.
    if (expected_task_revision != task_revision && task_state != "cancelled") {
        return refuse(
            fmt::format("optimistic concurrency conflict:expected={},actual={}", expected_task_revision, task_revision),
            Kind::RevisionConflict);
    }

    // The request is attributed to the data space's oldest 'local_user' principal. Without one the
    // call is refused, as the request row would have no requester.
    std::string principal;
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT id FROM execution_principals WHERE data_space_id = ?1 "
                                            "AND kind = 'local_user' ORDER BY created_at LIMIT 1"),
                               db_error);
        QM_TRY_MAP(stmt.bind(1, data_space_id), db_error);
        if (!QM_TRY_MAP(stmt.step(), db_error)) return refuse("task is invalid");
        principal = stmt.column_text(0);
    }

    // Stores the job revision as read, before the queued branch raises it: a fresh job at revision
    // 0 is recorded with 0.
    QM_TRY_MAP(conn.execute("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, "
                            "expected_job_revision, requested_by_principal_id, reason_code, requested_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, 'user_requested', ?6)",
                            core::new_uuid_v4(), data_space_id, job_id, job.revision, principal, timestamp),
               db_error);
    // First of up to two fence steps. From 'open' at 0, a running job ends at 'cancel_requested'
    // 1, while a queued job goes on to 'closed' 2.
    QM_TRY_MAP(conn.execute("UPDATE analysis_jobs SET publication_fence_state = 'cancel_requested', "
                            "publication_fence_revision = publication_fence_revision + 1, updated_at = ?1 "
                            "WHERE id = ?2 AND data_space_id = ?3 AND publication_fence_state = 'open'",
                            timestamp, job_id, data_space_id),
               db_error);
    // Uses the overload taking ids and a timestamp, so the staging rows carry the same time as the
    // request.
    if (auto rejected = reject_pending_projection_staging(conn, data_space_id, job_id, timestamp); !rejected) {
        return std::unexpected(
            AnalysisJobCancelError{"runtime repository database error:" + rejected.error().detail, Kind::Database});
    }

    if (job.state == "queued") {
        // The three values are dereferenced for the checkpoint, so they must be present. Refusing
        // here also drops the request row and the fence change made above; provider and model may
        // stay empty.
        if (!job.skill_set_snapshot_id || !job.skill_revisions_json || !job.capability_snapshot_id) {
            return refuse("task is invalid");
        }
        // Writes checkpoint number 1 with empty unit lists, since the job never ran. Its
        // job_revision is the one before the cancellation, so a job cancelled from revision 0 to 1
        // has a checkpoint at 0.
        QM_TRY_MAP(conn.execute("INSERT INTO analysis_checkpoints (id, data_space_id, analysis_job_id, job_revision, "
                                "sequence, skill_set_snapshot_id, skill_revisions_json, current_unit_ref, "
                                "completed_unit_refs_json, failed_unit_refs_json, retry_unit_refs_json, "
                                "pending_confirmation_refs_json, capability_snapshot_id, source_revision_refs_json, "
                                "provider_id, model_id, credential_handle, credential_revision, created_at) "
                                "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, NULL, '[]', '[]', '[]', '[]', ?7, '[]', ?8, ?9, "
                                "NULL, NULL, ?10)",
                                core::new_uuid_v4(), data_space_id, job_id, job.revision, *job.skill_set_snapshot_id,
                                *job.skill_revisions_json, *job.capability_snapshot_id, job.provider_id, job.model_id,
                                timestamp),
                   db_error);
        // Matches only after the fence update above has set 'cancel_requested', so the two
        // statements cannot be swapped. No worker holds a queued job, which is why it can be
        // finished here instead of waiting for one.
        QM_TRY_MAP(conn.execute("UPDATE analysis_jobs SET state = 'cancelled', phase = NULL, active_worker_id = NULL, "
                                "revision = revision + 1, terminal_at = ?1, updated_at = ?1, "
                                "publication_fence_state = 'closed', "
                                "publication_fence_revision = publication_fence_revision + 1 "
                                "WHERE id = ?2 AND data_space_id = ?3 AND state = 'queued' "
                                "AND publication_fence_state = 'cancel_requested'",
                                timestamp, job_id, data_space_id),
                   db_error);
    }
    QM_TRY_MAP(txn.commit(), db_error);
    return outcome;
}

}  // namespace qm::analysis_jobs
