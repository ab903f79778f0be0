/*
 * Carries requested pause, resume and retry controls from the ledger to a final state. Resume and
 * retry go through one call that frees expired claims, claims the first such control, records the
 * dispatch start, calls the dispatcher and completes the control. A pause is claimed in the same
 * way, but the job's own worker applies it by stopping the job and completing the control in one
 * transaction. The steps are tied together by worker id, claim token and an unexpired lease, which
 * the later updates check again. State changes are written together with their audit event.
 */
#include "case/analysis_jobs/job_control_worker.h"

#include <algorithm>
#include <exception>

#include "case/analysis_jobs/job_claim_stop.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

using Kind = AnalysisJobControlError::Kind;
using Error = AnalysisJobControlError;
using A = AnalysisJobControlAction;

Error error(Kind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }
Error db_error(const db::DbError& e) { return error(Kind::database_failure, e.text()); }

// Worker times carry milliseconds and "Z"; every comparison goes through
// julianday, so they order correctly against the submit's "+00:00" texts.
std::string worker_time(core::SystemTime t) { return core::format_rfc3339(t, core::Rfc3339Digits::Millis, true); }

// The claim revalidates the job in the statement itself: every condition the
// ledger's insert guard holds a new control to, against the live job, plus
// the job states the action may act on. An exclusion is never claimable.
constexpr std::string_view kClaimSql =
    "UPDATE analysis_job_control_operations SET state = 'claimed', claimed_by_worker_id = ?3, claim_token = ?4, "
    "claimed_at = ?5, lease_expires_at = ?6, operation_revision = operation_revision + 1 "
    "WHERE id = ?1 AND data_space_id = ?2 AND analysis_job_id = ?7 AND state = 'requested' "
    "AND action IN ('pause', 'resume', 'retry_failures') "
    "AND EXISTS ("
    " SELECT 1 FROM analysis_jobs j"
    " JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id"
    "  AND r.owner_kind = 'case' AND r.owner_id = j.owner_id"
    " JOIN case_files cf ON cf.id = j.owner_id AND cf.data_space_id = j.data_space_id AND cf.archived_at IS NULL"
    " JOIN execution_principals p ON p.id = analysis_job_control_operations.requested_by_principal_id"
    "  AND p.data_space_id = analysis_job_control_operations.data_space_id"
    " JOIN analysis_checkpoints k ON k.id = analysis_job_control_operations.checkpoint_id"
    "  AND k.data_space_id = j.data_space_id AND k.analysis_job_id = j.id"
    " WHERE j.id = analysis_job_control_operations.analysis_job_id"
    "  AND j.data_space_id = analysis_job_control_operations.data_space_id"
    "  AND j.agent_task_id = analysis_job_control_operations.agent_task_id"
    "  AND j.owner_kind = analysis_job_control_operations.owner_kind"
    "  AND j.owner_id = analysis_job_control_operations.owner_id"
    "  AND j.owner_kind = 'case_file'"
    "  AND j.revision = analysis_job_control_operations.expected_job_revision"
    "  AND (j.publication_fence_state = 'open'"
    "   OR (analysis_job_control_operations.action IN ('resume', 'retry_failures')"
    "    AND j.state IN ('partial', 'failed') AND j.publication_fence_state = 'closed'))"
    "  AND k.sequence = analysis_job_control_operations.checkpoint_sequence"
    "  AND k.sequence = (SELECT MAX(k2.sequence) FROM analysis_checkpoints k2"
    "   WHERE k2.data_space_id = j.data_space_id AND k2.analysis_job_id = j.id)"
    "  AND k.job_revision = j.revision"
    "  AND k.capability_snapshot_id = analysis_job_control_operations.capability_snapshot_id"
    "  AND k.capability_snapshot_id = j.capability_snapshot_id"
    "  AND ((analysis_job_control_operations.action = 'pause' AND j.state = 'running')"
    "   OR (analysis_job_control_operations.action = 'resume'"
    "    AND j.state IN ('paused', 'awaiting_provider', 'partial', 'failed'))"
    "   OR (analysis_job_control_operations.action = 'retry_failures'"
    "    AND j.state IN ('paused', 'partial', 'failed'))))";

// Stops at the first bad id and does not say which one it was. Callers run it before they touch
// the ledger.
std::expected<void, Error> require_safe_ids(std::initializer_list<std::string_view> ids) {
    for (auto id : ids)
        if (!is_safe_control_id(id)) return std::unexpected(error(Kind::invalid_input, "unsafe id"));
    return {};
}

// Calls the dispatcher; a thrown exception is a failed revalidation, so it
// never leaves the worker's step.
bool dispatch(JobControlDispatcher& dispatcher, const AnalysisJobControlOperation& control) {
    try {
        // The dispatcher returns true for a failure, not for success. Any action other than resume
        // ends up in retry_failures, so the caller must have ruled out a pause before this point.
        return control.action == A::resume ? dispatcher.resume(control) : dispatcher.retry_failures(control);
    } catch (...) {
        return true;
    }
}

// Keeps the control error beside its display text so callers can still tell the kind. Pause errors
// that do not come from a control error leave that second member empty.
SafeBoundaryPauseError pause_error(const Error& e) { return {std::string(e.display_text()), e}; }

}  // namespace

// The id is fixed per goal, so every run for one goal shares it and only the claim token tells two
// claims apart. The pause path uses it both to claim the control and as the worker named in the
// stop. An unknown goal gives nullopt; add new goals here or their jobs cannot be paused.
std::optional<std::string_view> analysis_worker_id_for_goal(std::string_view goal) {
    if (goal == to_text(AnalysisJobGoal::initial_case_analysis)) return "worker:initial-case-analysis:v1";
    if (goal == to_text(AnalysisJobGoal::diligence_material_index_v1)) return "worker:diligence-material-index:v1";
    if (goal == to_text(AnalysisJobGoal::diligence_checklist_match_v1)) return "worker:diligence-checklist-match:v1";
    return std::nullopt;
}

// Puts expired claims back to 'requested' so that they can be claimed again, and returns how many.
// Listing, updates and audit events share one write transaction and one time reading, so an error
// part way leaves no claim half released.
std::expected<int64_t, AnalysisJobControlError> reclaim_expired_job_control_claims(db::Pool& pool,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view analysis_job_id,
                                                                                   const core::Clock& clock) {
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    const std::string now = worker_time(clock.now());
    const auto expired = QM_TRY(list_expired_job_control_claims(txn.conn(), data_space_id, analysis_job_id, now));
    int64_t reclaimed = 0;
    for (const auto& op : expired) {
        // Clearing the token shuts out the former holder, whose completion no longer matches.
        // Clearing dispatch_started_at lets the next claim start a dispatch, while
        // dispatch_attempt is kept and goes on counting. A lease ending exactly now counts as
        // expired here and as over in the later steps, which ask for a strictly later end, so it
        // is never both reclaimable and usable.
        const int64_t changed = QM_TRY_MAP(
            txn->execute("UPDATE analysis_job_control_operations SET state = 'requested', claimed_by_worker_id = NULL, "
                         "claim_token = NULL, claimed_at = NULL, lease_expires_at = NULL, dispatch_started_at = NULL, "
                         "operation_revision = operation_revision + 1 WHERE id = ?1 AND data_space_id = ?2 "
                         "AND state = 'claimed' AND julianday(lease_expires_at) <= julianday(?3)",
                         op.id, op.data_space_id, now),
            db_error);
        // A row that no longer meets the condition is neither counted nor audited.
        if (changed != 1) continue;
        ++reclaimed;
        QM_TRY(insert_job_control_audit_event(txn.conn(), op.id, op.data_space_id, op.analysis_job_id, op.action,
                                              "reclaimed", op.reason_code, "worker", kJobControlLeaseReclaimer, now));
    }
    QM_TRY_MAP(txn.commit(), db_error);
    return reclaimed;
}

// Takes one requested control for a worker. On success the operation carries the token and lease
// that the following steps need; on a refusal the error kind says whether it is missing, no longer
// valid for the job, or no longer open to a claim.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> claim_job_control_operation(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view operation_id,
    std::string_view worker_id, std::chrono::seconds lease, const core::Clock& clock) {
    QM_TRY(require_safe_ids({data_space_id, analysis_job_id, worker_id}));
    // Both ends are allowed: 600 seconds passes and 601 does not. A lease of 0 ends at the moment
    // of the claim, so such a claim is expired at once and cannot start a dispatch.
    if (lease < std::chrono::seconds{0} || lease > std::chrono::seconds{600})
        return std::unexpected(error(Kind::invalid_input, "lease"));
    // A new token for each claim separates this claim from an earlier one by the same worker id,
    // so a late completion of the earlier one cannot match.
    const std::string token = core::new_uuid_v4();
    const core::SystemTime now_t = clock.now();
    const std::string claimed_at = worker_time(now_t);
    const std::string lease_end = worker_time(now_t + lease);
    {
        auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
        // The conditional update is the lock: of two workers, only the first still finds the row
        // 'requested'. It also changes nothing if the job has moved on. A control that expects
        // revision 4 fails once the job is at 5, and one bound to checkpoint 3 fails once
        // checkpoint 4 exists.
        const int64_t changed = QM_TRY_MAP(txn->execute(kClaimSql, operation_id, data_space_id, worker_id, token,
                                                        claimed_at, lease_end, analysis_job_id),
                                           db_error);
        if (changed == 1) {
            // Read again inside the transaction so that the result holds the token, the lease and
            // the raised operation revision.
            AnalysisJobControlOperation op = QM_TRY(load_job_control_operation(txn.conn(), data_space_id, operation_id));
            QM_TRY(insert_job_control_audit_event(txn.conn(), op.id, op.data_space_id, op.analysis_job_id, op.action,
                                                  "claimed", op.reason_code, "worker", worker_id, claimed_at));
            QM_TRY_MAP(txn.commit(), db_error);
            return op;
        }
        // Dropped uncommitted: rolled back.
    }
    // The update does not say why it matched nothing, so the state is read afterwards to choose
    // the error. This is a separate read, and the state may have changed since the attempt.
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    const auto state = QM_TRY(load_job_control_state(conn.get(), data_space_id, operation_id));
    if (!state) return std::unexpected(error(Kind::not_found, "control operation"));
    // Still 'requested' means that nobody took it and one of the claim's other conditions failed.
    if (*state == "requested") return std::unexpected(error(Kind::checkpoint_mismatch, "revalidation failed"));
    // Covers every other state, so a control that has already been applied or rejected is reported
    // in this way too.
    return std::unexpected(error(Kind::already_claimed));
}

// Records that the dispatcher is about to be called. It needs the operation returned by the claim,
// because the worker and token are matched against the row.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> start_job_control_dispatch(
    db::Pool& pool, const AnalysisJobControlOperation& claimed, const core::Clock& clock) {
    // Both values are dereferenced in the update below, so they must be present.
    if (!claimed.claimed_by_worker_id || !claimed.claim_token)
        return std::unexpected(error(Kind::corrupt_operation, "claimed control without worker or token"));
    const std::string now = worker_time(clock.now());
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    // Requiring an empty dispatch_started_at allows one start per claim: a second call with the
    // same operation changes no row and returns already_claimed, as does an expired lease.
    const int64_t changed = QM_TRY_MAP(
        txn->execute("UPDATE analysis_job_control_operations SET dispatch_started_at = ?5, "
                     "dispatch_attempt = dispatch_attempt + 1, operation_revision = operation_revision + 1 "
                     "WHERE id = ?1 AND data_space_id = ?2 AND state = 'claimed' AND claimed_by_worker_id = ?3 "
                     "AND claim_token = ?4 AND dispatch_started_at IS NULL "
                     "AND julianday(lease_expires_at) > julianday(?5)",
                     claimed.id, claimed.data_space_id, *claimed.claimed_by_worker_id, *claimed.claim_token, now),
        db_error);
    if (changed != 1) return std::unexpected(error(Kind::already_claimed, "dispatch start"));
    AnalysisJobControlOperation op = QM_TRY(load_job_control_operation(txn.conn(), claimed.data_space_id, claimed.id));
    QM_TRY(insert_job_control_audit_event(txn.conn(), op.id, op.data_space_id, op.analysis_job_id, op.action,
                                          "dispatch_started", op.reason_code, "worker", *claimed.claimed_by_worker_id,
                                          now));
    QM_TRY_MAP(txn.commit(), db_error);
    return op;
}

// Ends a claimed control. It takes a connection and does not commit, so the caller can join the
// completion with other changes, as the pause does with the job's stop. After an error the caller
// must not commit as if the control had been completed.
std::expected<AnalysisJobControlOperation, AnalysisJobControlError> complete_job_control_operation(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id, std::string_view worker_id,
    std::string_view claim_token, AnalysisJobControlState new_state, std::string_view outcome_code,
    const core::Clock& clock) {
    if (new_state != AnalysisJobControlState::applied && new_state != AnalysisJobControlState::rejected)
        return std::unexpected(error(Kind::invalid_input, "completion state"));
    if (!is_control_code(outcome_code) || claim_token.empty() || !is_safe_control_id(data_space_id) ||
        !is_safe_control_id(operation_id) || !is_safe_control_id(worker_id))
        return std::unexpected(error(Kind::corrupt_operation, "completion input"));
    const std::string now = worker_time(clock.now());
    // Worker, token and unexpired lease must all still match, so a worker whose claim was
    // reclaimed cannot overwrite the result of a newer one. The three are then cleared, while
    // claimed_at and dispatch_started_at stay as a record.
    const int64_t changed = QM_TRY_MAP(
        conn.execute("UPDATE analysis_job_control_operations SET state = ?5, outcome_code = ?6, completed_at = ?7, "
                     "claimed_by_worker_id = NULL, claim_token = NULL, lease_expires_at = NULL, "
                     "operation_revision = operation_revision + 1 WHERE id = ?1 AND data_space_id = ?2 "
                     "AND state = 'claimed' AND claimed_by_worker_id = ?3 AND claim_token = ?4 "
                     "AND julianday(lease_expires_at) > julianday(?7)",
                     operation_id, data_space_id, worker_id, claim_token, to_text(new_state), outcome_code, now),
        db_error);
    // A wrong token, an expired lease and a control that is already finished all end here and
    // cannot be told apart by the error.
    if (changed != 1) return std::unexpected(error(Kind::already_claimed, "completion"));
    AnalysisJobControlOperation op = QM_TRY(load_job_control_operation(conn, data_space_id, operation_id));
    // The worker comes from the argument because the update has just cleared it from the row.
    QM_TRY(insert_job_control_audit_event(conn, op.id, op.data_space_id, op.analysis_job_id, op.action,
                                          to_text(new_state), op.reason_code, "worker", worker_id, now));
    return op;
}

// Handles at most one resume or retry per call. An empty optional means there was none to handle.
// A dispatcher failure is not an error here: the operation comes back as rejected, so callers must
// look at its state.
std::expected<std::optional<AnalysisJobControlOperation>, AnalysisJobControlError> claim_and_dispatch_job_control(
    db::Pool& pool, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view worker_id,
    JobControlDispatcher& dispatcher, const core::Clock& clock) {
    QM_TRY(require_safe_ids({data_space_id, analysis_job_id}));
    // Runs before the listing so that a control left behind by an expired claim can be picked up
    // in this same call.
    QM_TRY(reclaim_expired_job_control_claims(pool, data_space_id, analysis_job_id, clock));

    std::optional<AnalysisJobControlOperation> candidate;
    {
        auto conn = QM_TRY_MAP(pool.acquire(), db_error);
        const auto requested = QM_TRY(list_requested_job_controls(conn.get(), data_space_id, analysis_job_id));
        // Pauses are passed over, since they belong to the job's running worker and the dispatcter
        // has no call for them. The first match in the listed order is taken.
        const auto first = std::find_if(requested.begin(), requested.end(), [](const auto& op) {
            return op.action == A::resume || op.action == A::retry_failures;
        });
        if (first != requested.end()) candidate = *first;
    }
    if (!candidate) return std::optional<AnalysisJobControlOperation>{};

    // Another worker may take the candidate between the listing and this claim. That comes back as
    // already_claimed, not as an empty result.
    const AnalysisJobControlOperation claimed = QM_TRY(
        claim_job_control_operation(pool, data_space_id, analysis_job_id, candidate->id, worker_id, kJobControlLease,
                                    clock));
    // The start is committed before the dispatcher runs, so an interrupted dispatch leaves a
    // trace. The control then stays claimed until its lease runs out and a reclaim frees it.
    const AnalysisJobControlOperation started = QM_TRY(start_job_control_dispatch(pool, claimed, clock));
    // The action is checked on the row as read back, because dispatch() would send anything but a
    // resume to retry_failures.
    if (started.action != A::resume && started.action != A::retry_failures)
        return std::unexpected(error(Kind::corrupt_operation, "dispatcher has no such action"));

    if (!started.claim_token) return std::unexpected(error(Kind::corrupt_operation, "claim token"));

    // No transaction of this function is open during the call, so the dispatcher's work is not
    // undone if the completion fails. The control may then be reclaimed and dispatched again, so a
    // dispatcher must cope with seeing the same control twice. It must also finish within
    // kJobControlLease, or the completion is refused.
    const bool failed = dispatch(dispatcher, started);
    const bool resume = started.action == A::resume;
    const std::string_view outcome = failed ? (resume ? "resume_revalidation_failed" : "retry_revalidation_failed")
                                            : (resume ? "resume_scheduled" : "retry_scheduled");

    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
    AnalysisJobControlOperation done = QM_TRY(complete_job_control_operation(
        txn.conn(), data_space_id, started.id, worker_id, *started.claim_token,
        failed ? AnalysisJobControlState::rejected : AnalysisJobControlState::applied, outcome, clock));
    QM_TRY_MAP(txn.commit(), db_error);
    return std::optional<AnalysisJobControlOperation>{std::move(done)};
}

// Called by the job's worker at a point where it can stop. True means the job is paused, or was
// cancelled by the stop made here; false means there is no pause to apply now. An error does not
// always mean that nothing changed, since a rejection or the stop itself may already be committed.
std::expected<bool, SafeBoundaryPauseError> apply_pause_at_safe_boundary(const AnalysisWorkerContext& context,
                                                                         std::string_view data_space_id,
                                                                         std::string_view analysis_job_id) {
    if (!context.pool || !context.clock) return std::unexpected(SafeBoundaryPauseError{"pause worker context 不完整", {}});
    db::Pool& pool = *context.pool;
    const core::Clock& clock = *context.clock;

    AnalysisJob job;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(pause_error(db_error(conn.error())));
        auto read = fetch_analysis_job(conn->get(), analysis_job_id, data_space_id);
        if (!read) return std::unexpected(SafeBoundaryPauseError{read.error().text(), {}});
        job = std::move(*read);
    }
    // A job that is already paused gives true without claiming a control or sending an event. Any
    // other state that is not running gives false, even cancelled.
    if (job.state != AnalysisJobState::running) return job.state == AnalysisJobState::paused;

    const auto worker = analysis_worker_id_for_goal(job.goal);
    if (!worker) return std::unexpected(SafeBoundaryPauseError{"pause goal 未注册", {}});
    const std::string worker_id(*worker);
    if (auto ids = require_safe_ids({data_space_id, analysis_job_id, worker_id}); !ids)
        return std::unexpected(pause_error(ids.error()));
    // Frees a pause whose earlier claim expired, so that the search below can find it as
    // requested.
    if (auto r = reclaim_expired_job_control_claims(pool, data_space_id, analysis_job_id, clock); !r)
        return std::unexpected(pause_error(r.error()));

    std::optional<AnalysisJobControlOperation> candidate;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(pause_error(db_error(conn.error())));
        auto requested = list_requested_job_controls(conn->get(), data_space_id, analysis_job_id);
        if (!requested) return std::unexpected(pause_error(requested.error()));
        // Pauses asked at another revision stay requested; the claim would refuse them.
        for (auto& op : *requested) {
            // With the job at revision 5, a pause asked for at revision 4 is skipped and a later
            // one asked for at 5 is still found.
            if (op.action == A::pause && op.expected_job_revision == job.revision) {
                candidate = std::move(op);
                break;
            }
        }
    }
    if (!candidate) return false;

    // The claim commits on its own. If the work below ends without a commit, the control stays
    // claimed until its lease ends. No dispatch start is recorded for a pause, and the completion
    // does not ask for one.
    auto claimed = claim_job_control_operation(pool, data_space_id, analysis_job_id, candidate->id, worker_id,
                                               kJobControlLease, clock);
    if (!claimed) return std::unexpected(pause_error(claimed.error()));
    if (!claimed->claim_token) return std::unexpected(pause_error(error(Kind::corrupt_operation, "claim token")));

    {
        // The stop and the completion share this transaction, so nobody sees a paused job whose
        // control is still claimed, or an applied control whose job is still running.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return std::unexpected(pause_error(db_error(txn.error())));
        db::Connection& conn = txn->conn();
        // A refused stop must leave nothing of itself behind when the
        // rejection is committed.
        if (auto sp = conn.exec("SAVEPOINT pause_stop"); !sp) return std::unexpected(pause_error(db_error(sp.error())));
        // Uses the revision read at the start, the same one the pause was matched against, so the
        // stop is asked for on the job as it was seen then.
        auto stopped = stop_running_analysis_job(conn, data_space_id, analysis_job_id, job.revision, worker_id,
                                                 AnalysisJobState::paused, false, clock);
        if (!stopped) {
            // ROLLBACK TO undoes the changes but keeps the savepoint open, so it has to be
            // released as well before the transaction goes on.
            if (auto rb = conn.exec("ROLLBACK TO pause_stop; RELEASE pause_stop"); !rb)
                return std::unexpected(pause_error(db_error(rb.error())));
            auto rejected = complete_job_control_operation(conn, data_space_id, claimed->id, worker_id,
                                                           *claimed->claim_token, AnalysisJobControlState::rejected,
                                                           "safe_boundary_revalidation_failed", clock);
            if (!rejected) return std::unexpected(pause_error(rejected.error()));
            // The rejection is committed although the function then returns an error. The control
            // is thus final and will not be tried again; a new pause has to be requested.
            if (auto c = txn->commit(); !c) return std::unexpected(pause_error(db_error(c.error())));
            return std::unexpected(pause_error(error(Kind::invalid_state, stopped.error().text())));
        }
        if (auto rel = conn.exec("RELEASE pause_stop"); !rel) return std::unexpected(pause_error(db_error(rel.error())));
        std::string_view outcome;
        // A stop that was asked to pause may end in cancelled instead. The pause still counts as
        // applied, because the job has stopped, and the outcome code tells the two apart. In any
        // other state the return drops the transaction, which undoes the stop and leaves the
        // control claimed.
        if (stopped->job.state == AnalysisJobState::paused)
            outcome = "paused_at_safe_boundary";
        else if (stopped->job.state == AnalysisJobState::cancelled)
            outcome = "cancel_preempted_pause";
        else
            return std::unexpected(pause_error(error(Kind::corrupt_operation, "stop left the job running")));
        auto applied = complete_job_control_operation(conn, data_space_id, claimed->id, worker_id,
                                                      *claimed->claim_token, AnalysisJobControlState::applied, outcome,
                                                      clock);
        if (!applied) return std::unexpected(pause_error(applied.error()));
        if (auto c = txn->commit(); !c) return std::unexpected(pause_error(db_error(c.error())));
    }

    // Read again on a new connection after the commit, so that the check and the event use the
    // stored job and not the stop's return value.
    AnalysisJob after;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(pause_error(db_error(conn.error())));
        auto read = fetch_analysis_job(conn->get(), analysis_job_id, data_space_id);
        if (!read) return std::unexpected(SafeBoundaryPauseError{read.error().text(), {}});
        after = std::move(*read);
    }
    // An error from here on does not take back the stop, which is already committed.
    if (after.state != AnalysisJobState::paused && after.state != AnalysisJobState::cancelled)
        return std::unexpected(SafeBoundaryPauseError{"pause safe boundary 未形成可见停止状态", {}});
    // The listener is optional. It is called after the commit and without a connection held here,
    // and it is told of a cancelled job as well as a paused one.
    if (context.emit_job_event) {
        // The stop is committed; a failing listener must not turn it into an error.
        try {
            context.emit_job_event(after);
        } catch (...) {
        }
    }
    return true;
}

}  // namespace qm::analysis_jobs
