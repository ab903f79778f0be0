// How a running job ends other than by publication: a recorded failure, a
// cancel the lawyer asked for, the stop of a job whose case went to the
// recycle bin, and the stop that keeps a report already committed.
#include <fmt/format.h>

#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "case/analysis_jobs/job_claim_stop.h"
#include "case/analysis_jobs/job_control_worker.h"
#include "projects/analysis_worker/worker_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"

namespace qm::analysis_worker {

using namespace detail;
using analysis_jobs::AnalysisJobState;

namespace detail {

// Reads the job outside any transaction, so another worker may change the row as soon as this
// returns. The stops below that open their own transaction therefore load the job again inside it
// before they write, and use this copy just for early exits and for events.
std::expected<AnalysisJob, AnalysisWorkerError> load_job(db::Pool& pool, std::string_view job_id,
                                                         std::string_view data_space_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto job = analysis_jobs::load_analysis_job(conn->get(), job_id, data_space_id);
    if (!job) return std::unexpected(pipe_failure(job.error()));
    return std::move(*job);
}

// EXISTS gives 0 or 1, so a case row that is missing, or that belongs to another data space,
// counts as not archived. The query compares `owner_id` with `case_files.id`, which is meaningful
// just for jobs owned by a case; both callers test `owner_kind == "case_file"` first.
std::expected<bool, db::DbError> case_is_archived(db::Connection& conn, const AnalysisJob& job) {
    auto v = QM_TRY(query_int(conn,
                              "SELECT EXISTS( SELECT 1 FROM case_files WHERE id = ? AND data_space_id = ? "
                              "AND archived_at IS NOT NULL )",
                              job.owner_id, job.data_space_id));
    return v.value_or(0) != 0;
}

}  // namespace detail

namespace {

constexpr std::string_view kCaseArchivedMessage = "案件已移入回收站，分析已停止";

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, size_t n) {
    // `i` counts bytes and `count` counts characters. With n = 2 and "案件已" (three bytes per
    // character, nine in all) the loop steps i from 0 to 3 to 6 and the result is the first six
    // bytes, so a character is not split at the cut.
    size_t count = 0, i = 0;
    while (i < text.size() && count < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xE6 >> 4 is 0xE, hence 3. A byte that cannot
        // start a sequence, such as a stray continuation byte 0x80, counts as one character of
        // length 1, so the loop still moves forward on malformed UTF-8.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i += len;
        ++count;
    }
    // A sequence cut short at the end of the input can push `i` past the size: a lone 0xE6 gives i
    // = 3 for a one-byte text. The clamp keeps the length within the text.
    return std::string(text.substr(0, std::min(i, text.size())));
}

// Writes inside the caller's transaction and does not commit, so the failure row and the state
// change stand or fall together. The phase is a separate argument, not taken from `job`, because
// the caller passes the job as it is after the transition together with the phase it read
// beforehand.
std::expected<void, db::DbError> insert_failure_row(db::Connection& conn, const AnalysisJob& job,
                                                    std::optional<std::string_view> phase,
                                                    std::string_view reason_code, std::string_view message,
                                                    const core::Clock& clock) {
    std::optional<std::string> phase_text;
    if (phase) phase_text = std::string(*phase);
    QM_TRY(conn.execute("INSERT INTO analysis_job_failures( id, data_space_id, analysis_job_id, job_revision, phase, "
                        "reason_code, message, created_at ) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                        core::new_uuid_v4(), job.data_space_id, job.id, job.revision, phase_text,
                        std::string(reason_code), std::string(message), now_text(clock)));
    return {};
}

}  // namespace

// Needs an open transaction and leaves the commit to the caller, who also sends the event
// afterwards. The steps are: find the checkpoint binding, move the job to cancelled, reject its
// pending projection staging, write the checkpoint, record the reason. An error at any step
// returns at once, and the caller then drops the transaction, which undoes the earlier steps.
std::expected<AnalysisJob, PipelineError> stop_job_for_archived_case(db::Connection& txn, const AnalysisJob& job,
                                                                    const core::Clock& clock) {
    // Taken from the job as passed in, before the transition, so the failure row names the phase
    // the job was in when it was stopped.
    const auto phase = analysis_phase_name(job.phase);
    auto binding = QM_TRY(analysis_jobs::find_latest_checkpoint_capability(txn, job));
    AnalysisJob cancelled =
        QM_TRY(analysis_jobs::transition_analysis_job_state(txn, job, AnalysisJobState::cancelled, std::nullopt, clock));
    QM_TRY(analysis_jobs::reject_pending_projection_staging(txn, cancelled, clock));
    // A job without a checkpoint binding can still be stopped here; it just gets no new
    // checkpoint. stop_job_keeping_report and close_without_analysable_material differ: they
    // refuse to go on without one. The checkpoint is written for the cancelled job, not the one
    // passed in.
    if (binding) QM_TRY(analysis_jobs::write_analysis_checkpoint(txn, cancelled, *binding, clock));
    std::optional<std::string> phase_text;
    if (phase) phase_text = std::string(*phase);
    auto inserted = txn.execute(
        "INSERT INTO analysis_job_failures( id, data_space_id, analysis_job_id, job_revision, phase, reason_code, "
        "message, created_at ) VALUES(?, ?, ?, ?, ?, 'owner_case_archived', ?, ?)",
        core::new_uuid_v4(), cancelled.data_space_id, cancelled.id, cancelled.revision, phase_text,
        std::string(kCaseArchivedMessage), now_text(clock));
    if (!inserted) return std::unexpected(PipelineError::database(inserted.error()));
    return cancelled;
}

// Despite the name, the job may end as cancelled. Inside the write transaction a pending cancel is
// tried first, then an archived case, and failed is what remains. In the first two outcomes the
// given reason code and message are not stored by this function. A job that is not running is left
// as it is and counts as success.
std::expected<void, AnalysisWorkerError> fail_running_job(AnalysisWorker& worker, std::string_view data_space_id,
                                                          std::string_view job_id, std::string_view reason_code,
                                                          std::string_view message) {
    const core::Clock& clock = worker.clock();
    // This first read lets a job that has already ended return without opening a write
    // transaction, and the message is prepared before that transaction starts. It decides nothing
    // final: the state is tested again on the copy loaded under the transaction.
    AnalysisJob first = QM_TRY(load_job(worker.pool(), job_id, data_space_id));
    if (first.state != AnalysisJobState::running) return {};
    const auto phase = analysis_phase_name(first.phase);

    std::string stored(message);
    // When the message is recognised as a stale frozen authority, the stored text becomes the
    // friendlier one. The original goes to the diagnostic log first, since the failure row will no
    // longer contain it.
    if (auto friendly = frozen_authority_stale_message(message)) {
        base::append_diagnostic_log_line(fmt::format(
            "[initial-analysis] operation=fail_running_job reason_code={} status=frozen_authority_stale original={}",
            reason_code, message));
        stored = std::move(*friendly);
    }
    // The cut comes after the replacement, so the limit of 2048 characters holds for whichever
    // text is stored. It counts characters, not bytes: 2048 Chinese characters take 6144 bytes.
    // The blank test follows, so the row gets a default text instead of whitespace.
    stored = first_chars(stored, 2048);
    if (core::is_blank(stored, core::is_ascii_whitespace)) stored = "初次分析失败";

    // SQLite takes the write lock at the start of an immediate transaction, so no other connection
    // can change the job between the reload, the cancel and archive checks, and the commit.
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto job_r = analysis_jobs::load_analysis_job(txn->conn(), job_id, data_space_id);
    if (!job_r) return std::unexpected(pipe_failure(job_r.error()));
    AnalysisJob job = std::move(*job_r);
    if (job.state != AnalysisJobState::running) return {};  // dropped: rolled back

    // Both conditions must hold: a request row exists and the job's publication fence stands at
    // 'cancel_requested'. A request row alone does not turn the failure into a cancel. The job id
    // and data space are bound twice, first for the inner query and then for the outer one.
    auto cancel = query_int(txn->conn(),
                            "SELECT EXISTS( SELECT 1 FROM analysis_job_cancel_requests request "
                            "WHERE request.analysis_job_id = ? AND request.data_space_id = ? ) "
                            "AND publication_fence_state = 'cancel_requested' "
                            "FROM analysis_jobs WHERE id = ? AND data_space_id = ?",
                            job.id, job.data_space_id, job.id, job.data_space_id);
    if (!cancel) return std::unexpected(db_failure(cancel.error()));
    if (cancel->value_or(0) != 0) {
        auto stopped = analysis_jobs::cancel_analysis_job(txn->conn(), job, job.active_worker_id, std::nullopt, clock);
        if (!stopped) return std::unexpected(pipe_failure(stopped.error()));
        if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
        // Sent after the commit, as in the other branches, so a listener does not hear of a state
        // that was then rolled back.
        worker.emit_material_workbench_event(stopped->job, TaskState::cancelled);
        return {};
    }
    if (job.owner_kind == "case_file") {
        auto archived = case_is_archived(txn->conn(), job);
        if (!archived) return std::unexpected(db_failure(archived.error()));
        if (*archived) {
            auto stopped = stop_job_for_archived_case(txn->conn(), job, clock);
            if (!stopped) return std::unexpected(pipe_failure(stopped.error()));
            if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
            worker.emit_material_workbench_event(*stopped, TaskState::cancelled);
            return {};
        }
    }
    // Two layers: the outer value is the lookup's success, the inner one whether a binding exists.
    // A lookup error aborts the whole stop, while a missing binding merely skips the checkpoint.
    auto binding = analysis_jobs::find_latest_checkpoint_capability(txn->conn(), job);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    auto failed = analysis_jobs::transition_analysis_job_state(txn->conn(), job, AnalysisJobState::failed,
                                                               std::nullopt, clock);
    if (!failed) return std::unexpected(pipe_failure(failed.error()));
    if (*binding) {
        auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *failed, **binding, clock);
        if (!cp) return std::unexpected(pipe_failure(cp.error()));
    }
    if (auto row = insert_failure_row(txn->conn(), *failed, phase, reason_code, stored, clock); !row)
        return std::unexpected(db_failure(row.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    worker.emit_material_workbench_event(*failed, TaskState::failed);
    return {};
}

// Last resort for a caller that holds just a job id and an error. It returns nothing, so a lookup
// that fails, a job that is not running or a worker mismatch ends it silently, and the result of
// fail_running_job is dropped too.
void fail_running_job_with_error(AnalysisWorker& worker, std::string_view job_id, const AnalysisWorkerError& error) {
    std::string data_space_id, goal, active;
    {
        // The inner scope releases the statement and connection before fail_running_job asks the
        // pool for its own. The columns are copied into strings that outlive the statement.
        auto conn = worker.pool().acquire();
        if (!conn) return;
        auto stmt = conn->get().prepare(
            "SELECT data_space_id, goal, active_worker_id FROM analysis_jobs WHERE id = ? AND state = 'running' "
            "AND active_worker_id IS NOT NULL");
        if (!stmt || !stmt->bind(1, job_id)) return;
        auto row = stmt->step();
        if (!row || !*row) return;
        data_space_id = stmt->column_text(0);
        goal = stmt->column_text(1);
        active = stmt->column_text(2);
    }
    // The job is failed only if its active worker is the one registered for its goal. A job held
    // by a different worker id is left to that worker.
    const auto owner = worker_id_for_goal(goal);
    if (!owner || *owner != active) return;
    (void)fail_running_job(worker, data_space_id, job_id, error.reason_code(), error.text());
}

// --- cancellation ------------------------------------------------------------------------

std::expected<bool, AnalysisWorkerError> analysis_job_cancel_requested(db::Pool& pool, const AnalysisJob& job) {
    // The same two conditions as in fail_running_job, but read outside a write transaction. The
    // answer can be out of date by the time the caller acts, so the stop that follows checks the
    // job again.
    auto v = query_flag(pool,
                        "SELECT EXISTS( SELECT 1 FROM analysis_jobs job JOIN analysis_job_cancel_requests request "
                        "ON request.analysis_job_id = job.id AND request.data_space_id = job.data_space_id "
                        "WHERE job.id = ? AND job.data_space_id = ? AND job.publication_fence_state = 'cancel_requested' )",
                        job.id, job.data_space_id);
    if (!v) return std::unexpected(db_failure(v.error()));
    return *v;
}

// Accepts a job in any state that is not terminal, not just a running one, and does not check the
// worker. If the job has already ended, it succeeds without a write or an event, so calling it
// twice does no harm.
std::expected<void, AnalysisWorkerError> stop_archived_case_job(AnalysisWorker& worker, const AnalysisJob& job) {
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto current = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
    if (!current) return std::unexpected(pipe_failure(current.error()));
    if (analysis_jobs::is_terminal(current->state)) return {};
    auto stopped = stop_job_for_archived_case(txn->conn(), *current, worker.clock());
    if (!stopped) return std::unexpected(pipe_failure(stopped.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    worker.emit_material_workbench_event(*stopped, TaskState::cancelled);
    return {};
}

// Ends the job as partial instead of cancelled. The job must still be running under the worker
// registered for its goal, and must have a checkpoint binding; otherwise nothing is written. No
// event is sent here: cancellation_check does that once this succeeds.
std::expected<AnalysisJobState, AnalysisWorkerError> stop_job_keeping_report(AnalysisWorker& worker,
                                                                             const AnalysisJob& job) {
    const auto owner = worker_id_for_goal(job.goal);
    if (!owner) return std::unexpected(AnalysisWorkerError::execution("terminal goal 未注册"));
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto current = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
    if (!current) return std::unexpected(pipe_failure(current.error()));
    if (current->state != AnalysisJobState::running || current->active_worker_id != std::string(*owner))
        return std::unexpected(AnalysisWorkerError::execution("停止收口时 worker ownership 已失效"));
    auto binding = analysis_jobs::find_latest_checkpoint_capability(txn->conn(), *current);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    if (!*binding)
        return std::unexpected(pipe_failure(PipelineError::corrupt("停止 AnalysisJob 前缺少可恢复 checkpoint provenance")));
    std::optional<std::string> phase_text;
    if (auto p = analysis_phase_name(current->phase)) phase_text = std::string(*p);
    // Inserted before the transition, so the row carries the revision of the job while it was
    // still running. The failure rows of the other stops are written after it and carry the
    // revision of the ended job.
    auto row = txn->conn().execute(
        "INSERT INTO analysis_job_failures( id, data_space_id, analysis_job_id, job_revision, phase, reason_code, "
        "message, provider_id, created_at ) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
        core::new_uuid_v4(), current->data_space_id, current->id, current->revision, phase_text,
        std::string("overview_projection_pending"), std::string("看板待填：用户已停止，报告已保留"),
        std::optional<std::string>(), now_text(worker.clock()));
    if (!row) return std::unexpected(db_failure(row.error()));
    auto partial = analysis_jobs::transition_analysis_job_state(txn->conn(), *current, AnalysisJobState::partial,
                                                                std::nullopt, worker.clock());
    if (!partial) return std::unexpected(pipe_failure(partial.error()));
    auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *partial, **binding, worker.clock());
    if (!cp) return std::unexpected(pipe_failure(cp.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    return partial->state;
}

// Ends a job as partial with the same ownership and checkpoint demands as stop_job_keeping_report,
// but adds no failure row and sends no event itself.
std::expected<void, AnalysisWorkerError> close_without_analysable_material(AnalysisWorker& worker,
                                                                           const AnalysisJob& job) {
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto current = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
    if (!current) return std::unexpected(pipe_failure(current.error()));
    const auto owner = worker_id_for_goal(current->goal);
    if (!owner) return std::unexpected(AnalysisWorkerError::execution("terminal goal 未注册"));
    if (current->state != AnalysisJobState::running || current->active_worker_id != std::string(*owner))
        return std::unexpected(AnalysisWorkerError::execution("全部材料已排除收口时 worker ownership 已失效"));
    auto binding = analysis_jobs::find_latest_checkpoint_capability(txn->conn(), *current);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    if (!*binding)
        return std::unexpected(
            pipe_failure(PipelineError::corrupt("收口 AnalysisJob 前缺少可恢复 checkpoint provenance")));
    auto partial = analysis_jobs::transition_analysis_job_state(txn->conn(), *current, AnalysisJobState::partial,
                                                                std::nullopt, worker.clock());
    if (!partial) return std::unexpected(pipe_failure(partial.error()));
    auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *partial, **binding, worker.clock());
    if (!cp) return std::unexpected(pipe_failure(cp.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    // Both follow-ups run after the commit, so they start from a job that is already stored as
    // partial, and a rollback cannot leave them behind.
    record_diligence_unindexed_materials(worker, *partial);
    start_forced_reocr_follow_up_round(worker, *partial);
    return {};
}

namespace {

std::expected<bool, AnalysisWorkerError> has_report_receipt(AnalysisWorker& worker, const AnalysisJob& job) {
    // Without a report service the answer is no, and cancellation_check then takes the ordinary
    // cancel path.
    if (!worker.services().reports) return false;
    return worker.services().reports->job_has_report_write_receipt(job);
}

}  // namespace

// Success means the job may carry on. A stop is reported as an error even when it went well: the
// outcome text tells an archived case or a cancel from a real failure, so the caller must leave
// the job's work on any error. The archive check comes first and wins when both apply, the reverse
// of the order in fail_running_job.
std::expected<void, AnalysisWorkerError> cancellation_check(AnalysisWorker& worker, const AnalysisJob& job) {
    if (job.owner_kind == "case_file") {
        bool archived = false;
        {
            // The connection is returned at the end of this scope, so it is not held while
            // stop_archived_case_job takes another one from the pool for its transaction.
            auto conn = worker.pool().acquire();
            if (!conn) return std::unexpected(db_failure(conn.error()));
            auto a = case_is_archived(conn->get(), job);
            if (!a) return std::unexpected(db_failure(a.error()));
            archived = *a;
        }
        if (archived) {
            QM_TRY(stop_archived_case_job(worker, job));
            // The slot is released after the stop has succeeded, and then the worker is woken. If
            // the stop fails, QM_TRY returns its error first and the slot stays taken.
            worker.release_job_slot(job.id);
            worker.wake();
            return std::unexpected(AnalysisWorkerError::execution(std::string(kOwnerCaseArchivedOutcome)));
        }
    }
    if (!QM_TRY(analysis_job_cancel_requested(worker.pool(), job))) return {};
    const auto cancelled = AnalysisWorkerError::execution(std::string(kJobCancelledOutcome));
    if (QM_TRY(has_report_receipt(worker, job))) {
        auto kept = stop_job_keeping_report(worker, job);
        if (kept) {
            auto after = load_job(worker.pool(), job.id, job.data_space_id);
            // The stop is already committed, so a failed reload costs just the event; the outcome
            // is still cancelled.
            if (after) worker.emit_material_workbench_event(*after, TaskState::partial);
            return std::unexpected(cancelled);
        }
        // The keeping stop failed, so the stored state decides. If the job is still running, the
        // caller gets the real error. If it has ended some other way in the meantime, nothing is
        // left to stop and the result is cancelled.
        auto after = QM_TRY(load_job(worker.pool(), job.id, job.data_space_id));
        if (after.state == AnalysisJobState::running) return std::unexpected(kept.error());
        return std::unexpected(cancelled);
    }
    // Reloaded because the caller's copy may be old, and the cancel below is tied to the revision
    // read here. A job that is no longer running needs no second stop and no event from here.
    AnalysisJob current = QM_TRY(load_job(worker.pool(), job.id, job.data_space_id));
    if (current.state != AnalysisJobState::running) return std::unexpected(cancelled);
    const auto owner = worker_id_for_goal(current.goal);
    if (!owner) return std::unexpected(AnalysisWorkerError::execution("cancel goal 未注册"));
    auto stopped = analysis_jobs::cancel_analysis_job_at_revision(worker.pool(), current.data_space_id, current.id,
                                                                 current.revision, std::string(*owner), std::nullopt,
                                                                 worker.clock());
    if (!stopped) return std::unexpected(AnalysisWorkerError::execution(stopped.error().text()));
    worker.emit_material_workbench_event(stopped->job, TaskState::cancelled);
    return std::unexpected(cancelled);
}

// --- heartbeat -----------------------------------------------------------------------------

std::expected<bool, AnalysisWorkerError> refresh_job_heartbeat(db::Pool& pool, std::string_view job_id,
                                                               const core::Clock& clock) {
    std::string goal;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto stmt = conn->get().prepare("SELECT goal FROM analysis_jobs WHERE id = ?");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto b = stmt->bind(1, job_id); !b) return std::unexpected(db_failure(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (!*row) return std::unexpected(AnalysisWorkerError::database("analysis job 不存在"));
        goal = stmt->column_text(0);
    }
    const auto owner = worker_id_for_goal(goal);
    if (!owner) return std::unexpected(AnalysisWorkerError::execution("heartbeat goal 未注册"));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // The goal was read before this transaction, so the WHERE clause repeats it along with the
    // state and the worker derived from it. If any of them changed in between, no row is updated
    // and the late heartbeat cannot touch a job this worker has lost.
    auto changed = txn->conn().execute(
        "UPDATE analysis_jobs SET heartbeat_at = ? WHERE id = ? AND goal = ? AND state = 'running' "
        "AND active_worker_id = ?",
        now_text(clock), std::string(job_id), goal, std::string(*owner));
    if (!changed) return std::unexpected(db_failure(changed.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    return *changed == 1;
}

}  // namespace qm::analysis_worker
