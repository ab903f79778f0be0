// The run of one started job: the case workspace, the materials (all of
// them, or only the failed ones on a retry), the phase advances, the coverage
// refresh, the check that something is analysable, and the model phase with
// its closings. Between stages the run stops at safe boundaries when the
// lawyer cancelled or paused it, or the case went to the recycle bin.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "case/analysis_jobs/job_control_worker.h"
#include "projects/analysis_worker/worker_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/core/worker_pool.h"
#include "case/materials/coverage_summary.h"
#include "case/materials/coverage_units.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::analysis_worker {

using namespace detail;
using analysis_jobs::AnalysisJobState;
using analysis_jobs::AnalysisPhase;
using materials::CoverageKind;

namespace {

// One row of execution_principals. The case workspace is created in the name of its id; the kind
// is checked on loading and otherwise not used here.
struct ExecutionPrincipal {
    std::string id, data_space_id, kind, installation_id, created_at;
};

// Checks the form alone: 36 characters, hyphens at positions 8, 13, 18 and 23, hex digits of
// either case elsewhere. The version and variant digits are not looked at. The length test comes
// first, so a short or empty string is refused before the loop. The cast to unsigned char is
// needed because isxdigit is undefined for negative values.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The stage runner's view of a job error: a stop outcome is passed on as it is.
using Result = std::expected<void, AnalysisWorkerError>;

// Cancel or archive first, then a requested pause. True: the run ends here
// (paused; or stopped, which comes back as the error).
std::expected<bool, AnalysisWorkerError> safe_boundary(JobRunContext& run) {
    AnalysisWorker& worker = *run.worker;
    // A stop leaves the function here as an error, so a pause is not applied to a job that is
    // already being cancelled or whose case is archived.
    QM_TRY(cancellation_check(worker, run.job));
    analysis_jobs::AnalysisWorkerContext context;
    context.pool = &worker.pool();
    context.clock = &worker.clock();
    // Job states without a matching task state send no event.
    context.emit_job_event = [&worker](const AnalysisJob& job) {
        if (auto state = task_state_of(job.state)) worker.emit_material_workbench_event(job, *state);
    };
    auto stopped = analysis_jobs::apply_pause_at_safe_boundary(context, run.job.data_space_id, run.job.id);
    if (!stopped) return std::unexpected(AnalysisWorkerError::execution(stopped.error().text()));
    return *stopped;
}

// Takes a fresh copy of the job row, since its revision and state can move while a stage runs.
// When loading fails, run.job keeps its former value.
Result reload(JobRunContext& run) {
    run.job = QM_TRY(load_job(run.worker->pool(), run.job.id, run.job.data_space_id));
    return {};
}

// Writes a checkpoint for the job as the database holds it now, not as run.job remembers it. The
// job, its latest capability binding and the new checkpoint share one transaction, so no other
// writer can slip in between the reads and the write. An early return leaves the transaction
// uncommitted.
Result record_stage_checkpoint(JobRunContext& run) {
    auto txn = db::begin_immediate_transaction(run.worker->pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    auto job = analysis_jobs::load_analysis_job(txn->conn(), run.job.id, run.job.data_space_id);
    if (!job) return std::unexpected(pipe_failure(job.error()));
    // The new checkpoint carries on the binding of the latest one, so it has to be read before the
    // write.
    auto binding = analysis_jobs::load_latest_checkpoint_capability(txn->conn(), *job);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *job, *binding, run.worker->clock());
    if (!cp) return std::unexpected(pipe_failure(cp.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    // Replaced only after the commit, so that run.job does not show a row that was rolled back.
    run.job = std::move(*job);
    return {};
}

// Moves the job to the target phase, checkpoints it and then tells the workbench. The reload comes
// first because the move is made against a given revision, and a stale one would not match. The
// event comes last, so that a listener that reads the job on hearing it finds the phase and the
// checkpoint already stored.
Result advance_phase(JobRunContext& run, AnalysisPhase target) {
    QM_TRY(reload(run));
    // Dereferenced below without a test: run_initial_case_analysis turns away a goal without a
    // worker id before it reaches a phase.
    const auto owner = worker_id_for_goal(run.job.goal);
    auto moved = analysis_jobs::advance_analysis_job_phase(run.worker->pool(), run.job.id, run.job.data_space_id,
                                                           std::string(*owner), run.job.revision, target,
                                                           run.worker->clock());
    if (!moved) return std::unexpected(pipe_failure(moved.error()));
    run.job = std::move(*moved);
    QM_TRY(record_stage_checkpoint(run));
    run.worker->emit_material_workbench_event(run.job, TaskState::running);
    return {};
}

// Picks the oldest principal of the data space, with the id as tie-breaker, so that repeated runs
// settle on the same one when there are several.
std::expected<ExecutionPrincipal, AnalysisWorkerError> load_execution_principal(db::Pool& pool,
                                                                                std::string_view data_space_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto stmt = conn->get().prepare(
        "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals "
        "WHERE data_space_id = ? ORDER BY created_at, id LIMIT 1");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto b = stmt->bind(1, data_space_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto row = stmt->step_row(); !row) return std::unexpected(db_failure(row.error()));
    ExecutionPrincipal p{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                         stmt->column_text(4)};
    // Both ids and the kind are checked before the principal is used, so a malformed row stops the
    // run instead of being written into a new workspace as its creator.
    if (!is_uuid(p.id) || !is_uuid(p.data_space_id))
        return std::unexpected(AnalysisWorkerError::provider("execution principal id 不是有效 UUID"));
    if (p.kind != "local_user" && p.kind != "local_agent" && p.kind != "system")
        return std::unexpected(AnalysisWorkerError::provider("unknown execution principal kind: " + p.kind));
    return p;
}

// --- the case workspace ------------------------------------------------------------------

constexpr std::string_view kWorkspaceExists =
    "SELECT EXISTS( SELECT 1 FROM workbench_workspaces WHERE data_space_id = ? AND scope_kind = 'case' "
    "AND case_id = ? AND archived_at IS NULL )";

// Makes sure the case has an unarchived workspace before its materials are worked on. The first
// look costs one read and settles the usual case without a write transaction. The title and the
// principal are fetched ahead of the transaction to keep it short, and for that reason existence
// is tested a second time inside it.
Result ensure_case_workspace(JobRunContext& run) {
    db::Pool& pool = run.worker->pool();
    const AnalysisJob& job = run.job;
    auto exists = query_flag(pool, kWorkspaceExists, job.data_space_id, job.owner_id);
    if (!exists) return std::unexpected(db_failure(exists.error()));
    if (*exists) return {};
    std::string title;
    {
        // The block gives this connection back before the principal lookup and the transaction ask
        // the pool for theirs; holding it would tie up two connections at once.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto stmt = conn->get().prepare(
            "SELECT title FROM case_files WHERE id = ? AND data_space_id = ? AND archived_at IS NULL");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto b = stmt->bind(1, job.owner_id); !b) return std::unexpected(db_failure(b.error()));
        if (auto b = stmt->bind(2, job.data_space_id); !b) return std::unexpected(db_failure(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // A missing or archived case and a NULL title all leave the title empty; none of them is
        // treated as an error at this point.
        if (*row) title = stmt->column_optional_text(0).value_or("");
    }
    const ExecutionPrincipal principal = QM_TRY(load_execution_principal(pool, job.data_space_id));
    if (!is_uuid(job.owner_id)) return std::unexpected(AnalysisWorkerError::execution("案件 owner ID 不是有效 UUID"));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // Another writer may have created the workspace since the first look. Inside the immediate
    // transaction the answer can no longer change before the insert, so two runs do not both
    // create one.
    auto again = query_int(txn->conn(), kWorkspaceExists, job.data_space_id, job.owner_id);
    if (!again) return std::unexpected(db_failure(again.error()));
    if (again->value_or(0) == 0) {
        auto created = workbench::create_workbench_workspace(txn->conn(), title, job.data_space_id, principal.id,
                                                             workbench::WorkspaceScope::for_case(job.owner_id));
        if (!created) return std::unexpected(AnalysisWorkerError::execution(created.error().text()));
    }
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    return {};
}

// --- retry of failed materials -----------------------------------------------------------

std::expected<bool, AnalysisWorkerError> retry_failed_materials(JobRunContext& run) {
    db::Pool& pool = run.worker->pool();
    // A copy, so that each unit ref is looked up under the same root and scan generation even if
    // run.job is replaced while a material is being recognised.
    const AnalysisJob job = run.job;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto stmt = conn->get().prepare(
            "SELECT canonical_path FROM material_roots WHERE id = ? AND data_space_id = ? AND owner_kind = 'case' "
            "AND owner_id = ?");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto b = stmt->bind(1, job.material_root_id); !b) return std::unexpected(db_failure(b.error()));
        if (auto b = stmt->bind(2, job.data_space_id); !b) return std::unexpected(db_failure(b.error()));
        if (auto b = stmt->bind(3, job.owner_id); !b) return std::unexpected(db_failure(b.error()));
        if (auto row = stmt->step_row(); !row) return std::unexpected(db_failure(row.error()));
        // The resolved path is thrown away; what counts is whether it resolves. A folder that is
        // gone or unreachable becomes a source error here, before a single material is tried.
        std::error_code ec;
        (void)std::filesystem::canonical(std::filesystem::path(stmt->column_text(0)), ec);
        if (ec) return std::unexpected(AnalysisWorkerError::source(ec.message()));
    }
    RecognitionStage* stage = run.worker->services().recognition.get();
    if (!stage) return std::unexpected(AnalysisWorkerError::execution("材料识别阶段不可用"));
    for (const std::string& ref : run.retry->unit_refs) {
        // Tested ahead of each material, because recognising one can take long and a stop should
        // not have to wait for the whole list.
        QM_TRY(cancellation_check(*run.worker, job));
        auto parsed = materials::parse_prelink_unit_ref(ref);
        if (!parsed) return std::unexpected(pipe_failure(parsed.error()));
        // A ref that does not name a prelink unit has no path to look up and is skipped; a ref
        // that cannot be parsed at all ends the retry.
        if (!*parsed) continue;
        const std::string& path = **parsed;
        MaterialRecord material;
        bool found = false;
        {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(db_failure(conn.error()));
            // Finds the file as the job's own scan saw it, by exact relative path and only while
            // marked accessible. The inner select adds the document link from the newest linked
            // observation of that path; it is NULL when the file has not been linked yet, hence
            // the optional field.
            auto stmt = conn->get().prepare(
                "SELECT observation.id, observation.source_ref, ( SELECT linked.document_link_id "
                "FROM material_observations linked WHERE linked.data_space_id = observation.data_space_id "
                "AND linked.material_root_id = observation.material_root_id "
                "AND linked.scan_generation = observation.scan_generation "
                "AND linked.relative_path = observation.relative_path "
                "ORDER BY linked.observed_at DESC, linked.id DESC LIMIT 1 ), observation.relative_path, "
                "observation.file_name, observation.source_sha256, observation.byte_size, observation.modified_at "
                "FROM prelink_material_observations observation WHERE observation.data_space_id = ? "
                "AND observation.material_root_id = ? AND observation.scan_generation = ? "
                "AND observation.relative_path = ? AND observation.access_state = 'accessible' LIMIT 1");
            if (!stmt) return std::unexpected(db_failure(stmt.error()));
            if (auto b = stmt->bind(1, job.data_space_id); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(2, job.material_root_id); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(3, job.scan_generation); !b) return std::unexpected(db_failure(b.error()));
            if (auto b = stmt->bind(4, path); !b) return std::unexpected(db_failure(b.error()));
            auto row = stmt->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            if (*row) {
                found = true;
                material = {stmt->column_text(0),          stmt->column_text(1),
                            stmt->column_optional_text(2), stmt->column_text(3),
                            stmt->column_text(4),          stmt->column_text(5),
                            stmt->column_int64(6),         stmt->column_optional_text(7)};
            }
        }
        // One material missing from the scan ends the whole retry. Materials handled earlier in
        // the loop keep what was already stored for them.
        if (!found) return std::unexpected(AnalysisWorkerError::source(fmt::format("失败材料已失联，无法重试：{}", path)));
        const MaterialPathOutcome outcome = QM_TRY(stage->recognise_one_material(run, material));
        // The case went to the recycle bin during recognition. The job is stopped first and the
        // fixed outcome text is then returned as the error, so the stages after this one do not
        // run.
        if (outcome == MaterialPathOutcome::CaseArchived) {
            QM_TRY(stop_archived_case_job(*run.worker, job));
            return std::unexpected(AnalysisWorkerError::execution(std::string(kOwnerCaseArchivedOutcome)));
        }
        // Other outcomes leave the failed coverage item as it is, so the material still counts as
        // failed.
        if (outcome == MaterialPathOutcome::Activated) {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(db_failure(conn.error()));
            // Clears the failure from the prelink item. This matters to the later refresh:
            // write_source_view_coverage skips paths whose prelink item is failed, so without this
            // update the newly activated view would get no coverage. With it, the refresh deletes
            // the prelink item and writes one for the view.
            auto changed = conn->get().execute(
                "UPDATE coverage_items SET state = 'completed', required = 1, reason_code = NULL, updated_at = ? "
                "WHERE data_space_id = ? AND analysis_job_id = ? AND unit_ref = ? AND coverage_kind = 'source_view' "
                "AND source_view_id IS NULL AND state = 'failed' AND reason_code = ?",
                now_text(run.worker->clock()), job.data_space_id, job.id, ref, run.retry->reason_code);
            if (!changed) return std::unexpected(db_failure(changed.error()));
            // The WHERE clause repeats the state and reason the retry was started for. A count of
            // 0 means that the item changed in the meantime, and the retry stops rather than build
            // on a state it did not expect.
            if (*changed != 1) return std::unexpected(AnalysisWorkerError::execution("失败材料 coverage 在重试前已变化"));
        }
        run.worker->notify_case_progress(job);
        // True passes a pause on to the caller, which ends the run without an error. The remaining
        // refs are not touched.
        if (QM_TRY(safe_boundary(run))) return true;
    }
    return false;
}

// --- the model phase ---------------------------------------------------------------------

Result announce_outcome(JobRunContext& run, AnalysisJobState state) {
    // The callers have closed or published the job before they get here. A failed load therefore
    // costs the event and nothing more; it is not turned into an error that would make a finished
    // job look failed.
    auto job = load_job(run.worker->pool(), run.job.id, run.job.data_space_id);
    if (job)
        run.worker->emit_material_workbench_event(
            *job, state == AnalysisJobState::partial ? TaskState::partial : TaskState::succeeded);
    return {};
}

// Tells whether the reporter has already committed a report for this job. Without a report store
// the answer is no, and a cancel is then handled as one with nothing to keep.
std::expected<bool, AnalysisWorkerError> has_receipt(JobRunContext& run) {
    ReportStore* reports = run.worker->services().reports.get();
    if (!reports) return false;
    return reports->job_has_report_write_receipt(run.job);
}

// Publishes what the reporter committed before its round ended without a
// receipt; none when it committed nothing.
std::expected<std::optional<AnalysisJobState>, AnalysisWorkerError> recover_and_publish(JobRunContext& run) {
    // No store and no receipt give the same empty result, which the callers read as nothing to
    // publish. A recovered receipt goes through the same publishing call as one returned by a
    // round that ended normally.
    ReportStore* reports = run.worker->services().reports.get();
    if (!reports) return std::optional<AnalysisJobState>();
    auto receipt = QM_TRY(reports->recover_case_overview_report_receipt(run.job));
    if (!receipt) return std::optional<AnalysisJobState>();
    return std::optional<AnalysisJobState>(QM_TRY(publish_case_overview_report(*run.worker, run.job, *receipt)));
}

// Closes a job cancelled after its report was committed: the job stops, the report stays, and the
// state chosen by the closing is the one announced.
Result keep_report(JobRunContext& run) {
    const AnalysisJobState state = QM_TRY(stop_job_keeping_report(*run.worker, run.job));
    return announce_outcome(run, state);
}

// A round that calls no model: the previous report becomes current again
// and the job succeeds; false (nothing committed) when that cannot be proven.
std::expected<bool, AnalysisWorkerError> close_path_only_round(JobRunContext& run, CaseOverviewReporter& reporter,
                                                               const RoundDecision& decision) {
    AnalysisWorker& worker = *run.worker;
    auto txn = db::begin_immediate_transaction(worker.pool());
    if (!txn) return std::unexpected(db_failure(txn.error()));
    // Loaded again inside the transaction, so the ownership test, the restored report and the
    // final state all rest on the same row.
    auto job = analysis_jobs::load_analysis_job(txn->conn(), run.job.id, run.job.data_space_id);
    if (!job) return std::unexpected(pipe_failure(job.error()));
    const auto owner = worker_id_for_goal(job->goal);
    if (!owner) return std::unexpected(AnalysisWorkerError::execution("terminal goal 未注册"));
    // The job must still be running and held by the worker its goal belongs to. Otherwise someone
    // else has taken or ended it, and closing it here would overwrite their result.
    if (job->state != AnalysisJobState::running || job->active_worker_id != std::string(*owner))
        return std::unexpected(AnalysisWorkerError::execution("纯路径重分析收口时 worker ownership 已失效"));
    // Works on this transaction's connection, so the restored report and the succeeded state are
    // committed together or not at all.
    auto restored = reporter.restore_path_only_report_head(txn->conn(), run, decision);
    if (!restored) return std::unexpected(AnalysisWorkerError::execution(restored.error()));
    // Leaving without a commit drops whatever was done on the transaction, and model_phase goes on
    // to a full round.
    if (!*restored) return false;
    // Read before the transition, then written with the succeeded job, so the last checkpoint
    // describes the final state.
    auto binding = analysis_jobs::load_latest_checkpoint_capability(txn->conn(), *job);
    if (!binding) return std::unexpected(pipe_failure(binding.error()));
    auto done = analysis_jobs::transition_analysis_job_state(txn->conn(), *job, AnalysisJobState::succeeded,
                                                             std::nullopt, worker.clock());
    if (!done) return std::unexpected(pipe_failure(done.error()));
    auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *done, *binding, worker.clock());
    if (!cp) return std::unexpected(pipe_failure(cp.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
    worker.emit_material_workbench_event(*done, TaskState::succeeded);
    return true;
}

// Decides what kind of round is needed, runs it on the shared pool and watches it tick by tick.
// After that it publishes, keeps, recovers or fails, depending on how the round ended and whether
// a report was committed. A paused run and a timed-out job both return without an error, because
// the job row already says what happened.
Result model_phase(JobRunContext& run) {
    AnalysisWorker& worker = *run.worker;
    CaseOverviewReporter* reporter = worker.services().reporter.get();
    if (!reporter) return std::unexpected(AnalysisWorkerError::execution("案件总览 Reporter 不可用"));
    const RoundDecision decision = QM_TRY(reporter->decide_case_overview_round(run));
    if (decision.kind == RoundDecision::Kind::PathOnly) {
        // Success ends the phase before a provider is looked at, so a round that needs no model
        // can close without a usable one.
        if (QM_TRY(close_path_only_round(run, *reporter, decision))) return {};
        base::append_diagnostic_log_line(
            "[case-overview] 纯路径快路写不出等价证明，回退走模型，避免 publication guard 1811");
    }
    // Stored in run before the submit, because the round reads run from another thread.
    run.frame = QM_TRY(prepare_analysis_run_frame(worker, run.job));
    if (!run.frame.provider_usable)
        return std::unexpected(AnalysisWorkerError::provider("Provider 在 Reporter 执行前失效"));

    // The round runs beside the ticks that watch for a stop; it never
    // outlives this stage.
    core::CancelToken stop = run.cancel.child();
    // The limit runs on the worker's clock from the round's start; it is
    // looked at every tick.
    const core::SteadyTime round_started = worker.clock().steady_now();
    // The round gets its own copy. A path-only decision that could not be closed becomes a full
    // round, while the original decision stays unchanged for the choice of error at the end.
    RoundDecision round = decision;
    if (round.kind == RoundDecision::Kind::PathOnly) round.kind = RoundDecision::Kind::Full;
    // The task holds run by reference and the rest by value. It must therefore have ended before
    // this function returns; the guard below sees to that on the early returns too.
    auto handle = core::WorkerPool::shared().submit(
        [&run, reporter, round, stop] { return reporter->run_case_overview_round(run, round, stop); }, stop);
    // Cancels the round and waits for it on each way out, including the returns hidden in QM_TRY.
    // Declared after the handle, it is destroyed before it, so the pointer is still good. After a
    // round that has already ended, the cancel has nothing left to stop.
    struct StopRound {
        core::CancelToken token;
        core::TaskHandle<std::expected<ReportWriteReceipt, std::string>>* handle;
        ~StopRound() {
            token.cancel();
            (void)handle->wait();
        }
    } guard{stop, &handle};
    const auto options = worker.services().options;
    // Looked at only after a tick has passed without a result, so the limit can be overrun by
    // about one tick plus the checks between. A round that ends in its last tick is taken as
    // ended, not as timed out.
    auto limit_reached = [&] { return worker.clock().steady_now() - round_started >= options.model_phase_limit; };
    // Stays empty when the limit is reached; a value holds either the receipt or the reason why
    // the round failed.
    std::optional<std::expected<ReportWriteReceipt, std::string>> ended;
    bool timed_out = false;
    while (true) {
        if (run.cancel.is_cancelled()) return std::unexpected(AnalysisWorkerError::execution("worker task aborted: cancelled"));
        // Returns when the round ends, when the run is cancelled or when the tick is over. The
        // last two come back as an error other than Panicked and fall through to the checks below.
        auto r = handle.wait(run.cancel, core::CancelToken::deadline_after(options.model_phase_tick));
        if (r) {
            ended = std::move(*r);
            break;
        }
        // A round that threw is treated like one that reported a failure, so a report it committed
        // before the throw can still be recovered below.
        if (r.error().kind == core::TaskErrorKind::Panicked) {
            ended = std::unexpected("worker task aborted: " + r.error().text());
            break;
        }
        if (limit_reached()) {
            // The round is dropped before the closing looks for its report,
            // so a write it had in flight is either committed and found, or
            // never made.
            timed_out = true;
            stop.cancel();
            (void)handle.wait();
            break;
        }
        // A tick: a stop after the commit keeps the report.
        if (QM_TRY(analysis_job_cancel_requested(worker.pool(), run.job)) && QM_TRY(has_receipt(run)))
            return keep_report(run);
        // Reached when there is no stop request with a committed report. A pause returns quietly
        // and a stop returns its error; in both cases the guard ends the round on the way out.
        if (QM_TRY(safe_boundary(run))) return {};
    }
    // Asked once more, since a cancel can arrive between the last tick and the end of the round.
    const bool cancel_requested = QM_TRY(analysis_job_cancel_requested(worker.pool(), run.job));
    // The order of the test matters: after a timeout ended holds no value, and the short circuit
    // keeps it from being dereferenced.
    if (!timed_out && *ended) {
        if (cancel_requested) return keep_report(run);
        const AnalysisJobState state = QM_TRY(publish_case_overview_report(worker, run.job, **ended));
        return announce_outcome(run, state);
    }
    // The round gave no receipt, yet it may have committed its report before it failed or was
    // stopped. With a cancel pending, that report is kept rather than published as a normal
    // result.
    if (cancel_requested && QM_TRY(has_receipt(run))) return keep_report(run);
    auto published = QM_TRY(recover_and_publish(run));
    if (published) return announce_outcome(run, *published);
    // Tried only after recovery found nothing, so a report committed just before the limit wins
    // over the timeout. The job is failed right here, which is why the run itself returns no
    // error.
    if (timed_out) {
        QM_TRY(fail_running_job(worker, run.job.data_space_id, run.job.id, "analysis_phase_timeout",
                                "模型分析超过 30 分钟，任务已停止，请重试。"));
        return {};
    }
    // A failed incremental round gets an error kind of its own, so the caller can tell it from a
    // failed full one. The value in ended is certain here, because the timeout has already
    // returned.
    if (decision.kind == RoundDecision::Kind::Incremental)
        return std::unexpected(AnalysisWorkerError::incremental(ended->error()));
    return std::unexpected(AnalysisWorkerError::execution(ended->error()));
}

}  // namespace

// --- the analysis policy and the coverage refresh ------------------------------------------

std::expected<AnalysisPolicy, PipelineError> AnalysisPolicy::make(std::vector<CoverageKind> dimensions) {
    // Drops repeated dimensions and keeps the order of first appearance: source_view given twice
    // becomes one entry. An empty list is refused, since a refresh under such a policy would write
    // no items and still look successful.
    AnalysisPolicy policy;
    for (CoverageKind d : dimensions)
        if (std::find(policy.dimensions_.begin(), policy.dimensions_.end(), d) == policy.dimensions_.end())
            policy.dimensions_.push_back(d);
    if (policy.dimensions_.empty())
        return std::unexpected(PipelineError::invalid_input("analysis policy 至少需要一个 coverage dimension"));
    return policy;
}

namespace {

// Whether the job may still have its coverage written: live, its fence open
// and no cancel request.
std::expected<bool, PipelineError> job_takes_coverage(db::Connection& c, const AnalysisJob& job) {
    auto dbe = [](const db::DbError& e) { return PipelineError::database(e); };
    {
        auto stmt = QM_TRY_MAP(c.prepare("SELECT job.state, job.publication_fence_state, ( SELECT COUNT(*) FROM "
                                         "analysis_job_cancel_requests cancel_request WHERE "
                                         "cancel_request.analysis_job_id = job.id AND cancel_request.data_space_id = "
                                         "job.data_space_id ) FROM analysis_jobs job WHERE job.id = ? AND "
                                         "job.data_space_id = ?"),
                               dbe);
        QM_TRY_MAP(stmt.bind(1, job.id), dbe);
        QM_TRY_MAP(stmt.bind(2, job.data_space_id), dbe);
        // A job that does not exist is an error, in contrast to one that exists but may no longer
        // be written, which gives false.
        if (!QM_TRY_MAP(stmt.step(), dbe)) return std::unexpected(PipelineError::not_found());
        const std::string state = stmt.column_text(0);
        // All three must hold: queued or running, fence open, no cancel request. A NULL fence
        // differs from open and so counts as closed.
        if ((state != "running" && state != "queued") || stmt.column_optional_text(1) != "open" ||
            stmt.column_int64(2) != 0)
            return false;
    }
    return true;
}

// The coverage of the case's active source views, on the caller's
// transaction; `only_path`: of that material alone (its view's items and its
// prelink item), leaving the rest of the job's coverage as it is.
std::expected<void, PipelineError> write_source_view_coverage(db::Connection& c, const AnalysisJob& job,
                                                              const AnalysisPolicy& analysis_policy,
                                                              const std::string& now,
                                                              std::optional<std::string_view> only_path) {
    const std::vector<CoverageKind>& policy = analysis_policy.dimensions();
    auto dbe = [](const db::DbError& e) { return PipelineError::database(e); };
    // Paths whose prelink item says failed. Their views are left out below, so that an older view
    // that is still active does not hide the failure of the current attempt.
    std::set<std::string> failed_paths;
    {
        auto stmt = QM_TRY_MAP(c.prepare("SELECT unit_ref FROM coverage_items WHERE data_space_id = ? AND "
                                         "analysis_job_id = ? AND source_view_id IS NULL AND coverage_kind = "
                                         "'source_view' AND state = 'failed'"),
                               dbe);
        QM_TRY_MAP(stmt.bind(1, job.data_space_id), dbe);
        QM_TRY_MAP(stmt.bind(2, job.id), dbe);
        while (QM_TRY_MAP(stmt.step(), dbe)) {
            auto path = QM_TRY(materials::parse_prelink_unit_ref(stmt.column_text(0)));
            // The query asks for items without a source view, and those must carry a prelink ref.
            // Anything else is damaged data, and the write stops rather than guess the path.
            if (!path) return std::unexpected(PipelineError::corrupt("failed prelink SourceView coverage 缺少 prelink unit_ref"));
            failed_paths.insert(*path);
        }
    }
    // The first four fields identify the exact version of a view that an item covers; the quality
    // decides its state, and the path ties it to its prelink item.
    struct ViewRow {
        std::string source_view_id, document_id, content_version;
        int64_t revision = 0;
        std::string quality_state, relative_path;
    };
    // A view qualifies only if it is active, its document is still linked to the case, it is bound
    // to the job's root, and the job's scan saw an accessible file with the same SHA-256. A view
    // made from older content therefore gets no item, even when the path still matches. The linked
    // observation must point to the same document link.
    std::vector<ViewRow> views;
    {
        // One material's write names its path outright, so that the search
        // goes straight to its observation instead of every one of the scan.
        const std::string sql = std::string(
                "SELECT view.id AS source_view_id, version.document_id, version.id AS content_version, view.revision "
                "AS source_view_revision, view.quality_state, observation.relative_path FROM analysis_jobs job JOIN "
                "material_roots root ON root.id = job.material_root_id AND root.data_space_id = job.data_space_id JOIN "
                "document_links link ON link.case_file_id = root.owner_id AND link.data_space_id = root.data_space_id "
                "JOIN source_views view ON view.document_link_id = link.id AND view.data_space_id = link.data_space_id "
                "AND view.state = 'active' JOIN document_content_versions version ON version.id = "
                "view.content_version_id AND version.data_space_id = view.data_space_id JOIN "
                "source_view_source_bindings binding ON binding.source_view_id = view.id AND binding.data_space_id = "
                "view.data_space_id AND binding.material_root_id = job.material_root_id JOIN "
                "prelink_material_observations observation ON observation.data_space_id = job.data_space_id AND "
                "observation.material_root_id = job.material_root_id AND observation.scan_generation = "
                "job.scan_generation AND (observation.source_ref = binding.source_ref OR observation.relative_path = "
                "binding.relative_path) AND observation.source_sha256 = version.source_sha256 AND "
                "observation.access_state = 'accessible' JOIN material_observations linked_observation ON "
                "linked_observation.data_space_id = observation.data_space_id AND linked_observation.material_root_id "
                "= observation.material_root_id AND linked_observation.scan_generation = observation.scan_generation "
                "AND linked_observation.relative_path = observation.relative_path AND "
                "linked_observation.document_link_id = link.id AND linked_observation.access_state = 'accessible' "
                "WHERE job.id = ?1 AND job.data_space_id = ?2 AND root.owner_kind = 'case' AND link.unlinked_at IS NULL ") +
            (only_path ? "AND observation.relative_path = ?3 " : "") + "ORDER BY observation.relative_path, view.id";
        auto stmt = QM_TRY_MAP(c.prepare(sql), dbe);
        QM_TRY_MAP(stmt.bind(1, job.id), dbe);
        QM_TRY_MAP(stmt.bind(2, job.data_space_id), dbe);
        // Bound only when the clause with ?3 was added to the text, since the statement has no
        // third parameter otherwise.
        if (only_path) QM_TRY_MAP(stmt.bind(3, *only_path), dbe);
        while (QM_TRY_MAP(stmt.step(), dbe)) {
            ViewRow r{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3),
                      stmt.column_optional_text(4).value_or(""), stmt.column_text(5)};
            // Filtered here and not in the SQL, because the failed paths come out of decoded unit
            // refs.
            if (!failed_paths.contains(r.relative_path)) views.push_back(std::move(r));
        }
    }
    // Items of retired views are marked stale, not deleted. An item that already has a stale
    // reason keeps it, so stale:missing is not turned into stale:modified. A write for one
    // material skips this step, because the update reaches across the whole job.
    if (!only_path)
        QM_TRY_MAP(c.execute("UPDATE coverage_items SET reason_code = 'stale:modified', updated_at = ? WHERE "
                             "analysis_job_id = ? AND data_space_id = ? AND source_view_id IN ( SELECT id FROM "
                             "source_views WHERE data_space_id = ? AND state = 'retired' ) AND (reason_code IS NULL OR "
                             "reason_code NOT LIKE 'stale:%')",
                             now, job.id, job.data_space_id, job.data_space_id),
                   dbe);
    // First pass: clears away what the current views replace. The prelink item stood for the file
    // before it had a view; left in place, the same material would be counted twice.
    for (const ViewRow& v : views) {
        QM_TRY_MAP(c.execute("DELETE FROM coverage_items WHERE data_space_id = ? AND analysis_job_id = ? AND "
                             "source_view_id IS NULL AND coverage_kind = 'source_view' AND unit_ref = ?",
                             job.data_space_id, job.id, materials::prelink_unit_ref(v.relative_path)),
                   dbe);
        // Collected first and updated after the query is done, so the rows are not changed while
        // they are being read.
        std::vector<std::string> changed;
        {
            auto stmt = QM_TRY_MAP(c.query("SELECT id, unit_ref FROM coverage_items WHERE data_space_id = ? AND "
                                           "analysis_job_id = ? AND source_view_id = ?",
                                           job.data_space_id, job.id, v.source_view_id),
                                   dbe);
            while (QM_TRY_MAP(stmt.step(), dbe)) {
                // The unit ref encodes document, content version and view revision. An item of
                // revision 2 for a view now at revision 3, for example, is marked stale:modified.
                // The second pass does not overwrite it, because the new key gives another unit
                // ref.
                auto key = QM_TRY(materials::decode_coverage_unit_ref(stmt.column_text(1)));
                if (key.document_id != v.document_id || key.content_version != v.content_version ||
                    key.source_view_revision != v.revision)
                    changed.push_back(stmt.column_text(0));
            }
        }
        for (const auto& id : changed)
            QM_TRY_MAP(c.execute("UPDATE coverage_items SET reason_code = 'stale:modified', updated_at = ? WHERE id = ? "
                                 "AND data_space_id = ?",
                                 now, id, job.data_space_id),
                       dbe);
    }
    // Second pass: one item for each view and policy dimension. Only source_view can be judged
    // here, from the quality of the view; other dimensions start as pending.
    for (const ViewRow& v : views) {
        for (CoverageKind dimension : policy) {
            const materials::CoverageKey key{v.document_id, v.content_version, v.revision, dimension};
            std::string state = "pending";
            std::optional<std::string> reason;
            if (dimension == CoverageKind::source_view) {
                // A missing quality was read as an empty string and so ends as partial too.
                // Partial still counts as analysable later in the run.
                if (v.quality_state == "verified") {
                    state = "completed";
                } else {
                    state = "partial";
                    reason = "source_view_partial";
                }
            }
            // Running the refresh again updates the same rows. An existing excluded item keeps its
            // state and reason and stays not required. A source_view item takes the new values.
            // Items of other kinds change only if they were stale:missing: the reason is cleared,
            // they are required again, and they go back to pending unless completed. In the SQL,
            // the quoted 'excluded' is a state, while the excluded. prefix means the row that was
            // to be inserted.
            QM_TRY_MAP(
                c.execute(
                    "INSERT INTO coverage_items( id, data_space_id, analysis_job_id, source_view_id, unit_ref, "
                    "coverage_kind, state, required, reason_code, updated_at ) VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?, ?) ON "
                    "CONFLICT(data_space_id, analysis_job_id, unit_ref, coverage_kind) DO UPDATE SET state = CASE WHEN "
                    "coverage_items.state = 'excluded' THEN 'excluded' WHEN excluded.coverage_kind = 'source_view' THEN "
                    "excluded.state WHEN coverage_items.reason_code = 'stale:missing' AND coverage_items.state != "
                    "'completed' THEN 'pending' ELSE coverage_items.state END, required = CASE WHEN "
                    "coverage_items.state = 'excluded' THEN 0 WHEN excluded.coverage_kind = 'source_view' THEN 1 WHEN "
                    "coverage_items.reason_code = 'stale:missing' THEN 1 ELSE coverage_items.required END, reason_code "
                    "= CASE WHEN coverage_items.state = 'excluded' THEN coverage_items.reason_code WHEN "
                    "excluded.coverage_kind = 'source_view' THEN excluded.reason_code WHEN coverage_items.reason_code = "
                    "'stale:missing' THEN NULL ELSE coverage_items.reason_code END, updated_at = CASE WHEN "
                    "coverage_items.state = 'excluded' THEN coverage_items.updated_at WHEN excluded.coverage_kind = "
                    "'source_view' THEN excluded.updated_at WHEN coverage_items.reason_code = 'stale:missing' THEN "
                    "excluded.updated_at ELSE coverage_items.updated_at END",
                    core::new_uuid_v4(), job.data_space_id, job.id, v.source_view_id, materials::coverage_unit_ref(key),
                    std::string(materials::coverage_kind_text(dimension)), state, reason, now),
                dbe);
        }
        // Runs after the upserts, so it sees the states just written. Partial items do not get the
        // mark.
        QM_TRY_MAP(c.execute("UPDATE coverage_items SET rule_processed = 1 WHERE data_space_id = ? AND analysis_job_id "
                             "= ? AND source_view_id = ? AND coverage_kind = 'source_view' AND state = 'completed'",
                             job.data_space_id, job.id, v.source_view_id),
                   dbe);
    }
    return {};
}

}  // namespace

// The refresh of the whole job, in a transaction of its own. The permission test and the writes
// share it, so a cancel or a closed fence cannot come in between. A job that takes no coverage is
// an error here, unlike in the variant for one material.
std::expected<void, PipelineError> refresh_source_view_coverage(db::Pool& pool, const AnalysisJob& job,
                                                                 const AnalysisPolicy& analysis_policy,
                                                                 const core::Clock& clock) {
    auto dbe = [](const db::DbError& e) { return PipelineError::database(e); };
    if (core::is_blank(job.id, core::is_space_tab_or_newline))
        return std::unexpected(PipelineError::invalid_input("AnalysisJob id 不能为空"));
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), dbe);
    if (!QM_TRY(job_takes_coverage(txn.conn(), job))) return std::unexpected(PipelineError::invalid_transition());
    QM_TRY(write_source_view_coverage(txn.conn(), job, analysis_policy, now_text(clock), std::nullopt));
    QM_TRY_MAP(txn.commit(), dbe);
    return {};
}

// Writes on the caller's transaction and does not commit, so the coverage stands or falls with the
// caller's other changes. False means that the job no longer takes coverage and nothing was
// written; the caller decides what follows from that.
std::expected<bool, PipelineError> refresh_material_source_view_coverage(db::Connection& conn, const AnalysisJob& job,
                                                                          const AnalysisPolicy& policy,
                                                                          const core::Clock& clock,
                                                                          std::string_view relative_path) {
    if (!QM_TRY(job_takes_coverage(conn, job))) return false;
    QM_TRY(write_source_view_coverage(conn, job, policy, now_text(clock), relative_path));
    return true;
}

// --- the run ----------------------------------------------------------------------------

std::expected<void, AnalysisWorkerError> run_initial_case_analysis(JobRunContext& run) {
    AnalysisWorker& worker = *run.worker;
    // Checked before anything is written; advance_phase later relies on the goal having a worker.
    if (!worker_id_for_goal(run.job.goal)) return std::unexpected(AnalysisWorkerError::execution("execution goal 未注册"));
    if (QM_TRY(safe_boundary(run))) return {};
    const bool material_index = run.job.goal == "diligence_material_index_v1";
    // Matching is a run of its own: it returns from this block and touches neither the case
    // workspace nor recognition, coverage or the model phase.
    if (run.job.goal == diligence_projects::kMatchGoal) {
        const auto& matcher = worker.services().diligence_matcher;
        if (!matcher) return std::unexpected(AnalysisWorkerError::execution("尽调清单匹配 agent 不可用"));
        // Stays empty for a first run. On a retry it holds just the ledger ids to be matched
        // again, with duplicates merged by the set.
        std::optional<std::set<std::string>> selection;
        if (run.retry) {
            selection.emplace();
            for (const auto& ref : run.retry->unit_refs) {
                if (!ref.starts_with("unit:ledger:"))
                    return std::unexpected(AnalysisWorkerError::execution("尽调重试 ledger ref 未规范化"));
                // The prefix is 12 characters long, so unit:ledger:A7 gives A7. The test above
                // makes sure there is a prefix to cut off.
                selection->insert(ref.substr(12));
            }
        }
        auto ended = diligence_projects::run_diligence_checklist_match(*worker.services().database, run.job,
                                                                       selection, *matcher, worker.clock());
        if (!ended) return std::unexpected(AnalysisWorkerError::execution(ended.error()));
        return announce_outcome(run, *ended);
    }
    QM_TRY(ensure_case_workspace(run));
    if (run.retry) {
        // A retry goes through the named materials alone and does not advance the phase; true
        // means that the run was paused.
        if (QM_TRY(retry_failed_materials(run))) return {};
    } else {
        RecognitionStage* stage = worker.services().recognition.get();
        if (!stage) return std::unexpected(AnalysisWorkerError::execution("材料识别阶段不可用"));
        if (QM_TRY(stage->run_material_recognition_stage(run))) return {};
        // A reopened run keeps the phase it has, here and before the model phase.
        if (!run.allow_reopen) QM_TRY(advance_phase(run, AnalysisPhase::extracting));
    }
    if (QM_TRY(safe_boundary(run))) return {};
    auto policy = AnalysisPolicy::make({CoverageKind::source_view});
    if (!policy) return std::unexpected(pipe_failure(policy.error()));
    // Recognition may have changed the job row, and the refresh should work from the current one.
    QM_TRY(reload(run));
    if (auto refreshed = refresh_source_view_coverage(worker.pool(), run.job, *policy, worker.clock()); !refreshed)
        return std::unexpected(pipe_failure(refreshed.error()));
    if (QM_TRY(safe_boundary(run))) return {};

    // Read after the refresh, so the counts and units include what recognition has just produced.
    materials::AnalysisCoverageSummary coverage;
    {
        auto conn = worker.pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto loaded = materials::load_analysis_coverage(conn->get(), run.job.data_space_id, run.job.id);
        if (!loaded) return std::unexpected(pipe_failure(loaded.error()));
        coverage = std::move(*loaded);
    }
    // Two questions in one pass: is a source view required at all, and is at least one readable.
    // With one completed view, one failed file and one excluded file, both are true and the run
    // goes on despite the failure.
    bool analysable = false, required_source_view = false;
    for (const auto& unit : coverage.units) {
        if (unit.kind != CoverageKind::source_view || !unit.required ||
            unit.state == materials::CoverageState::excluded)
            continue;
        required_source_view = true;
        // A prelink item has no source view id. It can make the material required but not
        // analysable, since there is no text behind it.
        if (unit.source_view_id &&
            (unit.state == materials::CoverageState::completed || unit.state == materials::CoverageState::partial))
            analysable = true;
    }
    // An index job ends here with its index closed and does not reach the model phase.
    if (analysable && material_index) {
        const AnalysisJobState outcome = QM_TRY(close_diligence_material_index(worker, run.job));
        return announce_outcome(run, outcome);
    }
    if (!analysable) {
        // Nothing is required because everything was excluded or does not apply. That is a result
        // and not a fault, so the job closes as partial. With no such units either, the run falls
        // through to the error below.
        if (!required_source_view && (coverage.excluded_count > 0 || coverage.not_applicable_count > 0)) {
            QM_TRY(close_without_analysable_material(worker, run.job));
            return announce_outcome(run, AnalysisJobState::partial);
        }
        // An index can still record which files failed or were read in part, so it is closed as
        // partial where an analysis job would end with an error.
        if (material_index && (coverage.failed_count > 0 || coverage.partial_count > 0)) {
            (void)QM_TRY(close_diligence_material_index(worker, run.job));
            return announce_outcome(run, AnalysisJobState::partial);
        }
        return std::unexpected(AnalysisWorkerError::source(
            "没有任何可分析材料完成 SourceView 准备（含部分读取），不能进入付费模型分析"));
    }
    // An earlier attempt may have committed its report without publishing it. Publishing that one
    // first saves a second model round for the same job.
    if (run.allow_reopen) {
        auto published = QM_TRY(recover_and_publish(run));
        if (published) return announce_outcome(run, *published);
    }
    if (!run.allow_reopen && !run.retry) QM_TRY(advance_phase(run, AnalysisPhase::analyzing));
    // The last chance to stop or pause before the model is called.
    if (QM_TRY(safe_boundary(run))) return {};
    return model_phase(run);
}

}  // namespace qm::analysis_worker
