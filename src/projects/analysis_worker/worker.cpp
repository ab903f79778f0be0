// The worker loop: the dispatch cycle, orphan recovery, the start of one job
// with its heartbeat and supervisor, the lawyer's resume and retry controls,
// and the run frame a job starts under.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "case/analysis_jobs/job_admission.h"
#include "case/analysis_jobs/job_claim_stop.h"
#include "case/analysis_jobs/job_control_worker.h"
#include "projects/analysis_worker/worker_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "case/materials/coverage_units.h"
#include "case/recognition/recognition.h"

namespace qm::analysis_worker {

using namespace detail;
using analysis_jobs::AnalysisJobState;

namespace {

// The order is relied on: start_analysis_job picks its required services by index, and the queries
// below bind the three goals to three placeholders in turn.
constexpr std::string_view kGoals[3] = {"initial_case_analysis", "diligence_material_index_v1",
                                        "diligence_checklist_match_v1"};

// Goal, provider and model must match together. An index job bound to another provider or model
// takes the ordinary credential path.
bool is_deterministic_index(const AnalysisJob& job, const JobCapabilityBinding& binding) {
    return job.goal == "diligence_material_index_v1" && binding.provider_id == "quillmark-host" &&
           binding.model_id == "deterministic-material-index-v1";
}

}  // namespace

// --- the run frame ---------------------------------------------------------------------

std::expected<JobCapabilityBinding, AnalysisWorkerError> load_job_capability_binding(
    db::Pool& pool, std::string_view job_id, std::string_view data_space_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    auto stmt = conn->get().prepare(
        "SELECT capability_snapshot_id, provider_id, model_id, "
        "json_extract(capability_catalog_entry_json, '$.supports_text_input'), "
        "json_extract(capability_catalog_entry_json, '$.supports_image_input'), "
        "json_extract(capability_catalog_entry_json, '$.supports_tool_calls'), "
        "json_extract(capability_catalog_entry_json, '$.supports_strict_tool_sampling'), "
        "context_window_tokens, capability_catalog_revision FROM analysis_jobs WHERE id = ? AND data_space_id = ?");
    if (!stmt) return std::unexpected(db_failure(stmt.error()));
    if (auto b = stmt->bind(1, job_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto b = stmt->bind(2, data_space_id); !b) return std::unexpected(db_failure(b.error()));
    if (auto row = stmt->step_row(); !row) return std::unexpected(db_failure(row.error()));
    JobCapabilityBinding b;
    // A NULL text column is read as an empty string, so later code sees one form of "not set".
    b.capability_snapshot_id = stmt->column_optional_text(0).value_or("");
    b.provider_id = stmt->column_optional_text(1).value_or("");
    b.model_id = stmt->column_optional_text(2).value_or("");
    // json_extract gives NULL for a key the catalog entry lacks. That stays nullopt, so "not
    // stated" remains distinct from a stated false.
    auto flag = [&](int i) -> std::optional<bool> {
        if (stmt->column_is_null(i)) return std::nullopt;
        return stmt->column_int64(i) != 0;
    };
    b.supports_text_input = flag(3);
    b.supports_image_input = flag(4);
    b.supports_tool_calls = flag(5);
    b.supports_strict_tool_sampling = flag(6);
    const int64_t window = stmt->column_optional_int64(7).value_or(0);
    // Checked before the cast, because -1 as an unsigned 64-bit number would become
    // 18446744073709551615 tokens. A NULL window has already become 0 and passes.
    if (window < 0) return std::unexpected(AnalysisWorkerError::capability("context window 无效"));
    b.context_window_tokens = static_cast<uint64_t>(window);
    b.capability_catalog_revision = stmt->column_optional_text(8).value_or("");
    return b;
}

std::expected<AnalysisRunFrame, AnalysisWorkerError> prepare_analysis_run_frame(AnalysisWorker& worker,
                                                                               const AnalysisJob& job) {
    AnalysisRunFrame frame;
    frame.binding = QM_TRY(load_job_capability_binding(worker.pool(), job.id, job.data_space_id));
    // This index asks no model, so neither the runtime nor a credential is read and the job can
    // start where no provider is set up.
    if (is_deterministic_index(job, frame.binding)) {
        frame.deterministic = true;
        frame.provider_usable = true;
    } else {
        // The registry itself may be absent, or present with no runtime in it; both end in the
        // same provider error.
        auto access = worker.services().runtime ? worker.services().runtime->get() : nullptr;
        if (!access) return std::unexpected(AnalysisWorkerError::provider(std::string(case_import::kRuntimeMissingText)));
        auto choice = access->read_model_choice();
        if (!choice) return std::unexpected(AnalysisWorkerError::provider(choice.error()));
        frame.active_custom_profile_id = choice->active_custom_profile_id;
        // Resolved for the provider stored with the job, not for whatever the current model choice
        // would pick; the choice contributes its custom profile id.
        auto credential = access->resolve_run_credential(frame.binding.provider_id, frame.active_custom_profile_id);
        if (!credential) return std::unexpected(AnalysisWorkerError::provider(credential.error()));
        if (credential->record) {
            ProviderVerification v;
            v.state = credential->record->verified ? 2 : 0;
            v.verified = credential->record->verified;
            v.expires_at = credential->record->expires_at;
            // Expiry is judged against the worker's clock at this moment. An expired record still
            // goes into the frame, but with provider_usable false, which keeps start_analysis_job
            // from claiming the job before admission.
            frame.provider_usable = is_verified_and_unexpired(v, worker.clock().now());
            frame.credential = credential->record;
        } else {
            // With no stored record the provider is usable just when it needs no key.
            frame.provider_usable = credential->needs_no_key;
        }
    }
    auto conn = worker.pool().acquire();
    if (!conn) return std::unexpected(db_failure(conn.error()));
    // Numbering continues across runs of the same job. With no checkpoints the query gives 0 + 1 =
    // 1; with a highest sequence of 4 it gives 5.
    auto next = query_int(conn->get(),
                          "SELECT COALESCE(MAX(sequence), 0) + 1 FROM analysis_checkpoints "
                          "WHERE data_space_id = ? AND analysis_job_id = ?",
                          job.data_space_id, job.id);
    if (!next) return std::unexpected(db_failure(next.error()));
    frame.next_checkpoint_sequence = next->value_or(1);
    return frame;
}

// --- the worker ----------------------------------------------------------------------

struct AnalysisWorker::Impl {
    // The state shared by the loop thread, the pool tasks and outside callers. progress_mu,
    // slots_mu and runs_mu guard separate groups of fields and are taken one at a time here, so
    // there is no lock order to keep.
    explicit Impl(std::chrono::milliseconds progress_interval) : progress(progress_interval) {}
    core::WakeSignal wakeup;
    // The progress notices of the running jobs, and the material in work
    // each job's last notice was about.
    std::mutex progress_mu;
    ProgressNoticeThrottle progress;
    // Keyed by job id; the value is the last text from live_preparation_key, compared on each
    // flush.
    std::map<std::string, std::string> progress_seen;
    mutable std::mutex slots_mu;
    // Jobs that hold the right to run. Both places that insert do so after finding the set empty
    // under slots_mu, so it holds at most one id.
    std::set<std::string> active_job_ids;
    std::mutex runs_mu;
    std::condition_variable runs_cv;
    // Runs whose supervisor has not finished its cleanup. This is separate from the slots: a slot
    // can be released while its run is still ending, and shutdown must wait for the run.
    int running_runs = 0;
    core::CancelToken stop_token;
    std::optional<core::NamedThread> thread;
    core::WakeSignal index_card_wakeup;
    // Started by run_loop on the loop thread, so stop() touches it after joining that thread.
    std::optional<core::NamedThread> index_card_thread;
};

// The progress interval is read from services_, since the parameter has been moved from by then.
// services_ must therefore be initialised before impl_.
AnalysisWorker::AnalysisWorker(AnalysisWorkerServices services)
    : services_(std::move(services)), impl_(std::make_unique<Impl>(services_.options.progress_notice_interval)) {}

// The loop and index card threads hold a plain this pointer and must be joined before the members
// go. The tasks of a run hold a shared pointer, so the destructor is not reached while one of them
// still owns the worker.
AnalysisWorker::~AnalysisWorker() { stop(); }

void AnalysisWorker::wake() { impl_->wakeup.notify(); }

void AnalysisWorker::wake_index_cards() { impl_->index_card_wakeup.notify(); }

// Returns a copy, so callers can query the database for the ids without holding the lock. The set
// may have changed by the time they act on it.
std::set<std::string> AnalysisWorker::active_job_ids() const {
    std::lock_guard<std::mutex> g(impl_->slots_mu);
    return impl_->active_job_ids;
}

void AnalysisWorker::release_job_slot(std::string_view job_id) {
    std::lock_guard<std::mutex> g(impl_->slots_mu);
    // Erasing an absent id does nothing, so a recognition hook may release the slot early and the
    // supervisor may release it again at the end.
    impl_->active_job_ids.erase(std::string(job_id));
}

namespace {
// The notice that the job's case (or due-diligence project) has new
// processing results to read.
core::Json processing_changed(const AnalysisJob& job) {
    return workbench_events::workbench_event_json(
        workbench_events::CaseDataChangedEvent{job.owner_id, std::nullopt, "processing"});
}
}  // namespace

void AnalysisWorker::emit_material_workbench_event(const AnalysisJob& job,
                                                   workbench_events::WorkbenchRunState task_state) {
    if (!services_.emit) return;
    try {
        // The two due-diligence goals first tell the project page to read its data again, then
        // send the task state that other jobs send alone.
        if (job.goal == "diligence_material_index_v1" || job.goal == "diligence_checklist_match_v1")
            services_.emit(workbench_events::kWorkbenchEventName, processing_changed(job));
        services_.emit(workbench_events::kWorkbenchEventName,
                       workbench_events::workbench_event_json(
                           workbench_events::TaskStateEvent{job.agent_task_id, task_state}));
    } catch (...) {
        // A failed notice never changes what was committed.
    }
}

// Decides whether a notice may go out now. With an interval of 1000 ms, an offer at 0 is sent and
// one at 300 is held; take_due refuses at 600 and releases the held notice at 1000. Several offers
// inside one interval merge into a single later notice.
bool ProgressNoticeThrottle::offer(const std::string& key, core::SteadyTime now) {
    auto [it, fresh] = entries_.try_emplace(key);
    Entry& e = it->second;
    // A new entry needs its own test because its last_sent has not been set by a notice. An
    // interval of zero or less turns throttling off and lets each offer through.
    if (fresh || interval_.count() <= 0 || now - e.last_sent >= interval_) {
        e.last_sent = now;
        e.held = false;
        return true;
    }
    e.held = true;
    return false;
}

// Sends nothing unless an earlier offer was held, so a quiet job produces no notices. Sending
// starts a new interval, just as in offer.
bool ProgressNoticeThrottle::take_due(const std::string& key, core::SteadyTime now) {
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.held || now - it->second.last_sent < interval_) return false;
    it->second.last_sent = now;
    it->second.held = false;
    return true;
}

// The next offer for this key counts as new and passes at once.
void ProgressNoticeThrottle::forget(const std::string& key) { entries_.erase(key); }

namespace {

// What of the material in work a page shows: a change of it is news.
std::string live_preparation_key(std::string_view job_id) {
    // An empty key means that no source preparation is live for the job. The parts are joined by
    // line breaks so that a change in one of them changes the whole text.
    auto live = recognition::read_live_source_preparation(job_id);
    if (!live) return {};
    return fmt::format("{}\n{}\n{}\n{}", live->file_name, live->backend_label,
                       recognition::material_progress_phase_name(live->phase), live->additional_count);
}

}  // namespace

void AnalysisWorker::notify_case_progress(const AnalysisJob& job) {
    bool send = false;
    {
        std::lock_guard<std::mutex> g(impl_->progress_mu);
        // The decision is made under the lock and the notice is sent after it is released, so a
        // slow receiver does not hold up other jobs' progress calls.
        send = impl_->progress.offer(job.id, clock().steady_now());
    }
    if (send) emit_case_progress(job);
}

void AnalysisWorker::flush_case_progress(const AnalysisJob& job) {
    const std::string live = live_preparation_key(job.id);
    bool send = false;
    {
        std::lock_guard<std::mutex> g(impl_->progress_mu);
        // A job's first flush creates an empty string here. That equals the key for "nothing
        // live", so the first tick of an idle job is not mistaken for a change.
        std::string& seen = impl_->progress_seen[job.id];
        const auto now = clock().steady_now();
        if (seen != live) {
            // Recorded even when offer holds the notice back. The following ticks then see an
            // unchanged key and take the other branch, where take_due sends the held notice once
            // its interval has passed.
            seen = live;
            send = impl_->progress.offer(job.id, now);
        } else {
            send = impl_->progress.take_due(job.id, now);
        }
    }
    if (send) emit_case_progress(job);
}

// The supervisor calls this after the progress ticker has ended; a later tick would create the
// entries again.
void AnalysisWorker::forget_case_progress(std::string_view job_id) {
    std::lock_guard<std::mutex> g(impl_->progress_mu);
    impl_->progress.forget(std::string(job_id));
    impl_->progress_seen.erase(std::string(job_id));
}

void AnalysisWorker::emit_case_progress(const AnalysisJob& job) {
    if (!services_.emit) return;
    try {
        services_.emit(workbench_events::kWorkbenchEventName, processing_changed(job));
    } catch (...) {
        // A notice that cannot be sent changes nothing that was written.
    }
}

std::expected<void, std::string> AnalysisWorker::start(const core::CancelToken& stop) {
    // A second start is refused while the first thread object exists. The thread is stored after a
    // successful spawn, so a start that failed can be tried again.
    if (impl_->thread) return std::unexpected(std::string("分析后台任务已经在运行"));
    // A child token lets stop() cancel this worker's work without cancelling the token the caller
    // handed in.
    impl_->stop_token = stop.child();
    auto thread = core::spawn_named_thread("analysis-worker", [this, token = impl_->stop_token] { run_loop(token); });
    if (!thread) return std::unexpected("分析后台任务无法启动: " + thread.error().text());
    impl_->thread = std::move(*thread);
    return {};
}

void AnalysisWorker::stop() {
    // Cancelled before the signals are raised, so that a thread woken by them sees the stop and
    // does not go back to waiting.
    impl_->stop_token.cancel();
    impl_->wakeup.notify();
    impl_->index_card_wakeup.notify();
    if (impl_->thread) {
        if (impl_->thread->joinable()) impl_->thread->join();
        impl_->thread.reset();
    }
    // This must follow the join above: the loop thread is the one that creates the index card
    // thread, and once it has ended the field can no longer change.
    if (impl_->index_card_thread) {
        if (impl_->index_card_thread->joinable()) impl_->index_card_thread->join();
        impl_->index_card_thread.reset();
    }
    // A run in the middle of a step ends at its next boundary; the stop does
    // not hold the program's shutdown for longer than its bound.
    std::unique_lock<std::mutex> lk(impl_->runs_mu);
    // Runs that are still busy when the bound expires continue on the pool; their tasks keep the
    // worker alive through their shared pointers.
    impl_->runs_cv.wait_for(lk, services_.options.stop_wait, [this] { return impl_->running_runs == 0; });
}

// Waits without a bound. A run is counted before dispatch_cycle returns, so a caller that waits
// straight after a successful start cannot slip past it.
void AnalysisWorker::wait_for_idle() {
    std::unique_lock<std::mutex> lk(impl_->runs_mu);
    impl_->runs_cv.wait(lk, [this] { return impl_->running_runs == 0; });
}

void AnalysisWorker::run_loop(core::CancelToken token) {
    // Done once before the first dispatch cycle, since jobs left running by an earlier process
    // would make that cycle start nothing. A failure is logged and the loop still begins.
    db::run_in_startup_lane([this] {
        if (auto r = recover_orphaned_analysis_jobs(RecoveryMode::Startup); !r)
            log_worker_failure("orphan_recovery", r.error(), clock());
    });
    // Index card enrichment runs beside the dispatch loop, and just when its service is present.
    // If its thread cannot start, that is logged and dispatching goes on without it.
    if (services_.index_cards && !impl_->index_card_thread) {
        auto side = core::spawn_named_thread("index-card-enrichment", [this, token] {
            run_index_card_enrichment(pool(), services_.index_cards, impl_->index_card_wakeup,
                                      services_.options.index_card_period, clock(), token);
        });
        if (side) {
            impl_->index_card_thread = std::move(*side);
        } else {
            log_worker_failure("diligence_index_card_enrichment", AnalysisWorkerError::execution(side.error().text()),
                               clock());
        }
    }
    // A cycle runs before the first wait, so queued jobs do not sit through a whole period at
    // start. A failed cycle is logged and tried again after the next wake or period.
    while (!token.is_cancelled()) {
        if (auto r = dispatch_cycle(); !r) log_worker_failure("dispatch_cycle", r.error(), clock());
        // A stop that came during the cycle ends the loop without another wait.
        if (token.is_cancelled()) break;
        (void)impl_->wakeup.wait_for(services_.options.dispatch_period, token);
    }
}

// --- orphan recovery -------------------------------------------------------------------

std::expected<void, AnalysisWorkerError> AnalysisWorker::recover_orphaned_analysis_jobs(RecoveryMode mode) {
    // A snapshot taken before the query; Startup mode compares the running rows with it.
    const std::set<std::string> active = active_job_ids();
    const std::string cutoff =
        core::format_rfc3339(clock().now() - services_.options.orphan_cutoff, core::Rfc3339Digits::Auto);
    struct Row {
        std::string data_space_id, id, goal;
        bool stale = false, no_heartbeat = false;
    };
    // Rows are gathered first and the connection is given back, because failing a job below needs
    // the pool again.
    std::vector<Row> rows;
    {
        auto conn = pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // Times are compared through julianday, not as text, because the number of fraction digits
        // can differ. With a ten-minute cutoff at 12:00, a last heartbeat at 11:49 is stale and
        // one at 11:51 is not. Without a heartbeat updated_at is used, and a time that cannot be
        // read counts as stale.
        auto stmt = conn->get().prepare(
            "SELECT data_space_id, id, goal, COALESCE( julianday(COALESCE(heartbeat_at, updated_at)) <= julianday(?), 1 ), "
            "heartbeat_at IS NULL FROM analysis_jobs WHERE goal IN (?, ?, ?) AND state = 'running'");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto b = stmt->bind(1, cutoff); !b) return std::unexpected(db_failure(b.error()));
        for (int i = 0; i < 3; ++i)
            if (auto b = stmt->bind(i + 2, kGoals[i]); !b) return std::unexpected(db_failure(b.error()));
        while (true) {
            auto step = stmt->step();
            if (!step) return std::unexpected(db_failure(step.error()));
            if (!*step) break;
            rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                            stmt->column_int64(3) != 0, stmt->column_int64(4) != 0});
        }
    }
    for (const Row& row : rows) {
        // At startup a running job without a slot here is an orphan even if its heartbeat is
        // recent. During dispatch a stale time is required, which leaves alone a job whose
        // heartbeat is still being refreshed.
        const bool chosen = mode == RecoveryMode::Startup ? (row.stale || !active.contains(row.id)) : row.stale;
        if (!chosen) continue;
        // A job that has no heartbeat can be stale by its updated_at, but no heartbeat of its own
        // ran out. It is reported as interrupted by a restart.
        const bool heartbeat_stale = row.stale && !row.no_heartbeat;
        const std::string_view code = heartbeat_stale ? "analysis_heartbeat_stale" : "worker_restart_interrupted";
        const std::string_view message = heartbeat_stale ? "初次分析心跳已超过 10 分钟，任务已停止，请重试。"
                                                         : "上次初次分析进程已中断，请重试。";
        auto failed = fail_running_job(*this, row.data_space_id, row.id, code, message);
        if (failed) {
            // The failed job may still hold a slot, which would keep the next job from starting.
            // The wake lets the loop look again without waiting for its period.
            release_job_slot(row.id);
            wake();
            continue;
        }
        // The job could not be failed and stays running, which holds back the whole queue in
        // dispatch_cycle. A failure row is written so that the blockage can be seen.
        auto conn = pool().acquire();
        if (!conn) {
            log_worker_failure("orphan_recovery_blocker", db_failure(conn.error()), clock());
            continue;
        }
        // The SELECT yields no row when the job has left running or this revision already has the
        // blocker. Repeated cycles over one stuck job therefore leave one row, not one per cycle.
        auto inserted = conn->get().execute(
            "INSERT INTO analysis_job_failures( id, data_space_id, analysis_job_id, job_revision, phase, reason_code, "
            "message, created_at ) SELECT ?, job.data_space_id, job.id, job.revision, job.phase, "
            "'orphan_recovery_blocked', "
            "'材料分析状态无法自动恢复，后续案件已暂停调度。请重试；持续出现时请反馈诊断信息。', ? "
            "FROM analysis_jobs job WHERE job.id = ? AND job.data_space_id = ? AND job.state = 'running' "
            "AND NOT EXISTS( SELECT 1 FROM analysis_job_failures existing "
            "WHERE existing.analysis_job_id = job.id AND existing.data_space_id = job.data_space_id "
            "AND existing.job_revision = job.revision AND existing.reason_code = 'orphan_recovery_blocked' )",
            core::new_uuid_v4(), now_text(clock()), row.id, row.data_space_id);
        // The original failure is logged just when a new row was inserted, which keeps the log
        // from filling with the same job.
        if (!inserted)
            log_worker_failure("orphan_recovery_blocker", db_failure(inserted.error()), clock());
        else if (*inserted > 0)
            log_worker_failure("orphan_recovery_job", failed.error(), clock());
    }
    return {};
}

// --- the control hooks -------------------------------------------------------------------

namespace {

// Carries out the resume and retry controls that dispatch_cycle passes on. Both methods return
// true when no run was started and false when one was.
class ControlHooks final : public analysis_jobs::JobControlDispatcher {
public:
    explicit ControlHooks(AnalysisWorker& worker) : worker_(worker) {}

    bool resume(const analysis_jobs::AnalysisJobControlOperation& control) override {
        // The true argument allows a paused, partial or failed job to start again; there is no
        // retry request, so the run is not limited to named units.
        auto started = worker_.run_job_exclusively(control.analysis_job_id, control.data_space_id, true, std::nullopt);
        return !started || !*started;
    }

    // The request is checked as a whole before anything starts: one duplicate or outdated unit
    // turns down the entire retry and leaves the job as it was.
    bool retry_failures(const analysis_jobs::AnalysisJobControlOperation& control) override {
        if (!control.reason_code || control.unit_refs.empty()) return true;
        const auto& stage = worker_.services().recognition;
        // Asked before the database is read, because a retry needs a stage that can take materials
        // one by one.
        if (!stage || !stage->recognises_single_materials()) return true;
        std::set<std::string> seen;
        for (const auto& ref : control.unit_refs)
            if (!seen.insert(ref).second) return true;
        if (!refs_still_failed(control)) return true;
        // Copies the code and the refs, since the run goes on after the control operation has been
        // handled.
        RetryRequest retry{*control.reason_code, control.unit_refs};
        auto started = worker_.run_job_exclusively(control.analysis_job_id, control.data_space_id, true, std::move(retry));
        return !started || !*started;
    }

private:
    // Each retried unit is still the failure the control names.
    bool refs_still_failed(const analysis_jobs::AnalysisJobControlOperation& control) {
        auto conn_r = worker_.pool().acquire();
        // A database failure here and below counts as "not confirmed", so the retry does not start
        // on unproven state.
        if (!conn_r) return false;
        db::Connection& conn = conn_r->get();
        std::string goal;
        {
            auto stmt = conn.prepare("SELECT goal FROM analysis_jobs WHERE id=? AND data_space_id=?");
            if (!stmt || !stmt->bind(1, control.analysis_job_id) || !stmt->bind(2, control.data_space_id)) return false;
            auto row = stmt->step();
            if (!row || !*row) return false;
            // The goal decides where a unit's state is kept: the match ledger for checklist
            // matching, coverage items for the other goals.
            goal = stmt->column_text(0);
        }
        for (const auto& ref : control.unit_refs) {
            if (goal == "diligence_checklist_match_v1") {
                // The prefix has 12 characters, which is why the query below takes substr(12):
                // "unit:ledger:ab7" gives the ledger id "ab7".
                if (!ref.starts_with("unit:ledger:")) return false;
                auto n = query_int(conn,
                                   "SELECT COUNT(*) FROM diligence_match_ledger ledger JOIN diligence_match_batches batch "
                                   "ON batch.id = ledger.batch_id AND batch.data_space_id = ledger.data_space_id "
                                   "AND batch.case_id = ledger.case_id WHERE batch.analysis_job_id = ? "
                                   "AND ledger.data_space_id = ? AND ledger.id = ? AND batch.state = 'partial' "
                                   "AND ledger.state = 'retryable_failed' AND ledger.reason_code = ?",
                                   control.analysis_job_id, control.data_space_id, ref.substr(12), *control.reason_code);
                // Exactly one ledger row must match, in a partial batch of this job, still
                // retryable and with the same reason code.
                if (!n || n->value_or(0) != 1) return false;
                continue;
            }
            auto stmt = conn.prepare(
                "SELECT state, reason_code, coverage_kind, source_view_id FROM coverage_items "
                "WHERE data_space_id = ? AND analysis_job_id = ? AND unit_ref = ?");
            if (!stmt || !stmt->bind(1, control.data_space_id) || !stmt->bind(2, control.analysis_job_id) ||
                !stmt->bind(3, ref))
                return false;
            auto row = stmt->step();
            if (!row || !*row) return false;
            // retry_failures has made sure that a reason code is set, so a NULL code in the row
            // does not match. A unit that has since failed for another reason is refused too.
            if (stmt->column_text(0) != "failed" || stmt->column_optional_text(1) != control.reason_code) return false;
            if (stmt->column_text(2) == "source_view") {
                // A source view unit qualifies while no view is stored for it, and its ref must
                // have the form that names a material before it is linked.
                if (stmt->column_optional_text(3).value_or("") != "") return false;
                auto parsed = materials::parse_prelink_unit_ref(ref);
                if (!parsed || !*parsed) return false;
            }
        }
        return true;
    }

private:
    AnalysisWorker& worker_;
};

}  // namespace

// --- the dispatch cycle ----------------------------------------------------------------

std::expected<int, AnalysisWorkerError> AnalysisWorker::dispatch_cycle() {
    // 1. Prune slots whose job no longer runs under its worker.
    {
        // Slots live in memory and job states in the database, so they can drift apart. The ids
        // are copied first, which keeps the lock free during the queries.
        const std::set<std::string> ids = active_job_ids();
        std::vector<std::string> stale;
        if (!ids.empty()) {
            auto conn = pool().acquire();
            if (!conn) return std::unexpected(db_failure(conn.error()));
            for (const auto& id : ids) {
                auto stmt = conn->get().prepare("SELECT goal, state, active_worker_id FROM analysis_jobs WHERE id = ?");
                if (!stmt) return std::unexpected(db_failure(stmt.error()));
                if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_failure(b.error()));
                auto row = stmt->step();
                if (!row) return std::unexpected(db_failure(row.error()));
                // Stays false when the job's row is gone, so its slot is dropped as well.
                bool keep = false;
                if (*row) {
                    const auto owner = worker_id_for_goal(stmt->column_text(0));
                    // Running is not enough: the row must also name the worker that this goal
                    // belongs to, or the slot no longer stands for our run.
                    keep = stmt->column_text(1) == "running" && owner &&
                           stmt->column_optional_text(2) == std::optional<std::string>(std::string(*owner));
                }
                if (!keep) stale.push_back(id);
            }
        }
        if (!stale.empty()) {
            {
                std::lock_guard<std::mutex> g(impl_->slots_mu);
                for (const auto& id : stale) impl_->active_job_ids.erase(id);
            }
            wake();
        }
    }
    // 2. Orphans.
    QM_TRY(recover_orphaned_analysis_jobs(RecoveryMode::Dispatch));
    // 3. Nothing starts, and no control applies, while a job of the goals runs.
    {
        // Asked after recovery, which has by then failed the stale jobs it could. The query covers
        // all data spaces, so one running job holds back starts and controls everywhere.
        auto running = query_flag(pool(),
                                  "SELECT EXISTS( SELECT 1 FROM analysis_jobs WHERE goal IN (?, ?, ?) AND state = 'running' )",
                                  kGoals[0], kGoals[1], kGoals[2]);
        if (!running) return std::unexpected(db_failure(running.error()));
        if (*running) return 0;
    }
    // 4. Candidates, oldest first.
    struct Candidate {
        std::string data_space_id, id, state, goal;
    };
    // Read completely before anything starts, since starting a job takes connections of its own.
    // The state kept here may be outdated by the time it is used; start_analysis_job loads the job
    // again.
    std::vector<Candidate> candidates;
    {
        auto conn = pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto stmt = conn->get().prepare(
            "SELECT data_space_id, id, state, goal FROM analysis_jobs WHERE goal IN (?, ?, ?) "
            "AND state IN ('queued', 'awaiting_provider', 'paused', 'partial', 'failed') ORDER BY created_at, id");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        for (int i = 0; i < 3; ++i)
            if (auto b = stmt->bind(i + 1, kGoals[i]); !b) return std::unexpected(db_failure(b.error()));
        while (true) {
            auto step = stmt->step();
            if (!step) return std::unexpected(db_failure(step.error()));
            if (!*step) break;
            candidates.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
        }
    }
    // 5. At most one start.
    ControlHooks hooks(*this);
    for (const auto& c : candidates) {
        const auto owner = worker_id_for_goal(c.goal);
        if (!owner) {
            log_worker_failure("dispatch_cycle", AnalysisWorkerError::execution("analysis goal 未注册 worker"), clock());
            continue;
        }
        (void)analysis_jobs::claim_and_dispatch_job_control(pool(), c.data_space_id, c.id, std::string(*owner), hooks,
                                                            clock());
        // Such jobs are in the list so that the control call above can reach them. They start
        // again through a resume or retry control, not by waiting in the queue.
        if (c.state == "paused" || c.state == "partial" || c.state == "failed") continue;
        {
            std::lock_guard<std::mutex> g(impl_->slots_mu);
            // The test and the insert share one lock, so two starters cannot both find the set
            // empty. If a control has just started a run, the remaining candidates still get their
            // controls looked at but do not start.
            if (!impl_->active_job_ids.empty()) continue;
            impl_->active_job_ids.insert(c.id);
        }
        auto started = start_analysis_job(c.id, c.data_space_id, false, std::nullopt);
        // The slot is kept here, because the supervisor of the started run releases it.
        if (started && *started) return 1;
        // An error fails this job, while a plain false leaves its state alone. In both cases the
        // slot is released and the next candidate gets its turn.
        if (!started) fail_running_job_with_error(*this, c.id, started.error());
        release_job_slot(c.id);
        if (!started) log_worker_failure("dispatch_cycle", started.error(), clock());
    }
    // A run started through a control hook is not counted, so 0 does not mean that the worker is
    // idle.
    return 0;
}

std::expected<bool, AnalysisWorkerError> AnalysisWorker::run_job_exclusively(std::string_view job_id,
                                                                            std::string_view data_space_id,
                                                                            bool allow_reopen,
                                                                            std::optional<RetryRequest> retry) {
    {
        // The same slot rule as in dispatch_cycle, for starts that come from a control. False
        // means that another job holds the slot and nothing was touched.
        std::lock_guard<std::mutex> g(impl_->slots_mu);
        if (!impl_->active_job_ids.empty()) return false;
        impl_->active_job_ids.insert(std::string(job_id));
    }
    auto started = start_analysis_job(job_id, data_space_id, allow_reopen, std::move(retry));
    if (!started) fail_running_job_with_error(*this, job_id, started.error());
    // After a successful start the slot belongs to the supervisor; otherwise it would stay taken
    // with no run behind it.
    if (!started || !*started) release_job_slot(job_id);
    return started;
}

// --- starting one job --------------------------------------------------------------------

std::expected<bool, AnalysisWorkerError> AnalysisWorker::start_analysis_job(std::string_view job_id,
                                                                           std::string_view data_space_id,
                                                                           bool allow_reopen,
                                                                           std::optional<RetryRequest> retry) {
    // Loaded afresh, so the decisions below rest on the current state and revision and not on the
    // list the caller read earlier.
    AnalysisJob job = QM_TRY(load_job(pool(), job_id, data_space_id));
    // Partial and failed jobs can be reopened by a control. Other terminal states end here even
    // when reopening is allowed.
    if (analysis_jobs::is_terminal(job.state) &&
        !(allow_reopen && (job.state == AnalysisJobState::partial || job.state == AnalysisJobState::failed)))
        return false;
    const auto owner = worker_id_for_goal(job.goal);
    if (!owner) return false;
    const std::string worker_id(*owner);
    // A job waits, untouched, until the stages that run it are in place: a
    // run started without them could only end failed.
    if (!services_.recognition) return false;
    // Initial analysis needs both its reporter and its report store, and matching needs its
    // matcher. The index goal needs nothing beyond recognition.
    if (job.goal == kGoals[0] && (!services_.reporter || !services_.reports)) return false;
    if (job.goal == kGoals[2] && !services_.diligence_matcher) return false;

    // The owning case must be live and of a kind the goal serves.
    bool applies = false;
    {
        auto conn = pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // No row comes back for an archived case or a missing one. Together with a case of the
        // wrong kind they leave applies false, and the branch below sorts out which it was.
        auto stmt = conn->get().prepare(
            "SELECT matter_kind, scenario FROM case_files WHERE id = ? AND data_space_id = ? AND archived_at IS NULL");
        if (!stmt) return std::unexpected(db_failure(stmt.error()));
        if (auto b = stmt->bind(1, job.owner_id); !b) return std::unexpected(db_failure(b.error()));
        if (auto b = stmt->bind(2, job.data_space_id); !b) return std::unexpected(db_failure(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        if (*row)
            applies = goal_applies_to_case(job.goal, stmt->column_optional_text(0).value_or(""),
                                           stmt->column_optional_text(1).value_or(""))
                          .value_or(false);
    }
    if (!applies) {
        if (job.owner_kind == "case_file") {
            bool archived = false;
            {
                auto conn = pool().acquire();
                if (!conn) return std::unexpected(db_failure(conn.error()));
                auto a = case_is_archived(conn->get(), job);
                if (!a) return std::unexpected(db_failure(a.error()));
                archived = *a;
            }
            if (archived) {
                // The write lock is taken before the job is read, so its state cannot change
                // between the check and the stop.
                auto txn = db::begin_immediate_transaction(pool());
                if (!txn) return std::unexpected(db_failure(txn.error()));
                auto current = analysis_jobs::load_analysis_job(txn->conn(), job.id, job.data_space_id);
                if (!current) return std::unexpected(pipe_failure(current.error()));
                // A job that has already ended is left as it is; the transaction then has nothing
                // to commit.
                if (!analysis_jobs::is_terminal(current->state)) {
                    auto stopped = stop_job_for_archived_case(txn->conn(), *current, clock());
                    if (!stopped) return std::unexpected(pipe_failure(stopped.error()));
                    if (auto c = txn->commit(); !c) return std::unexpected(db_failure(c.error()));
                    // Sent after the commit, so a page that reads the job on this notice finds the
                    // stopped state.
                    emit_material_workbench_event(*stopped, workbench_events::WorkbenchRunState::cancelled);
                }
                log_worker_failure("dispatch_cycle", AnalysisWorkerError::simple(AnalysisWorkerError::Kind::OwnerCaseArchived),
                                   clock());
                // False and not an error, because an error would make the caller try to fail a job
                // that has just been settled.
                return false;
            }
        }
        const auto mismatch = AnalysisWorkerError::simple(AnalysisWorkerError::Kind::OwnerGoalMismatch);
        AnalysisJob current = QM_TRY(load_job(pool(), job.id, job.data_space_id));
        if (!analysis_jobs::is_terminal(current.state)) {
            // A job that is still waiting is claimed first, so that the failure below is recorded
            // on a running job under this worker.
            if (current.state != AnalysisJobState::running) {
                auto claimed = analysis_jobs::claim_analysis_job(pool(), current.id, current.data_space_id,
                                                                 current.revision, worker_id,
                                                                 analysis_jobs::AnalysisPhase::observing, clock());
                if (!claimed) return std::unexpected(pipe_failure(claimed.error()));
            }
            QM_TRY(fail_running_job(*this, current.data_space_id, current.id, mismatch.reason_code(), mismatch.text()));
        }
        log_worker_failure("dispatch_cycle", mismatch, clock());
        return false;
    }

    AnalysisRunFrame frame = QM_TRY(prepare_analysis_run_frame(*this, job));
    // A credential with an empty handle is incomplete. No credential at all counts as complete,
    // which covers the deterministic index and providers that need no key.
    const bool binding_complete = !frame.credential || !frame.credential->handle.empty();
    // Claiming moves a waiting job to running under its worker. With an expired credential a
    // queued job is not claimed here; it goes on to admission with provider_ready false. Reopened
    // partial and failed jobs also pass on unclaimed, with resume_allowed set.
    if (frame.provider_usable && binding_complete &&
        (job.state == AnalysisJobState::queued || job.state == AnalysisJobState::awaiting_provider ||
         (job.state == AnalysisJobState::paused && allow_reopen))) {
        auto claimed = analysis_jobs::claim_analysis_job(pool(), job.id, job.data_space_id, job.revision, worker_id,
                                                         analysis_jobs::AnalysisPhase::observing, clock());
        if (!claimed) return std::unexpected(pipe_failure(claimed.error()));
        // The claimed copy carries the revision that admission is asked to expect further down.
        job = std::move(*claimed);
    } else if (job.state == AnalysisJobState::paused && !allow_reopen) {
        return false;
    }
    // COALESCE keeps the first start time when a job is resumed. The worker id in the condition
    // keeps the stamp off a job that another worker holds.
    if (job.state == AnalysisJobState::running) {
        auto conn = pool().acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        auto stamped = conn->get().execute(
            "UPDATE analysis_jobs SET processing_started_at = COALESCE(processing_started_at, ?) "
            "WHERE id = ? AND data_space_id = ? AND state = 'running' AND active_worker_id = ?",
            now_text(clock()), job.id, job.data_space_id, worker_id);
        if (!stamped) return std::unexpected(db_failure(stamped.error()));
    }

    // Admission under the frozen capability and the credential that serves it.
    analysis_jobs::AnalysisJobScheduleRequest request;
    request.job_id = job.id;
    request.data_space_id = job.data_space_id;
    request.worker_id = worker_id;
    // Ties admission to the job as it was last seen here, including a claim made just above.
    request.expected_job_revision = job.revision;
    request.resume_allowed = allow_reopen;
    auto& a = request.activation;
    a.provider_id = frame.binding.provider_id;
    a.model_id = frame.binding.model_id;
    a.capability_snapshot_id = frame.binding.capability_snapshot_id;
    a.provider_ready = frame.provider_usable;
    // The activation revision is at least 1: without a credential it is 1, and a credential
    // revision of 0 gives max(0, 1) = 1, while credential_revision below keeps the 0.
    a.activation_revision = frame.credential ? std::max<int64_t>(frame.credential->revision, 1) : 1;
    if (frame.credential) {
        a.credential_authority = frame.credential->authority;
        a.credential_authority_ref = frame.credential->authority_ref;
        a.credential_handle = frame.credential->handle;
        a.credential_revision = frame.credential->revision;
    }
    analysis_jobs::CredentialLookup lookup;
    if (auto access = services_.runtime ? services_.runtime->get() : nullptr) lookup = access->credential_broker();
    // Without a broker the lookup answers "no such credential", so admission has a function it can
    // call in either case.
    if (!lookup)
        lookup = [](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
            return std::optional<analysis_jobs::CredentialStatus>();
        };
    auto admitted = analysis_jobs::admit_analysis_job_run(request, pool(), lookup, clock());
    if (!admitted) {
        // Pipeline failures keep their own error; other refusals are reported as a provider
        // problem.
        if (admitted.error().pipeline) return std::unexpected(pipe_failure(*admitted.error().pipeline));
        return std::unexpected(AnalysisWorkerError::provider(admitted.error().text()));
    }
    // The job did not start, and the notice depends on why. A cancelled job sends its task state,
    // a deferred one sends nothing, and other outcomes tell a due-diligence page to read its data
    // again.
    if (admitted->disposition != analysis_jobs::AdmissionDisposition::started) {
        if (admitted->disposition == analysis_jobs::AdmissionDisposition::cancelled)
            emit_material_workbench_event(admitted->job, workbench_events::WorkbenchRunState::cancelled);
        else if (admitted->disposition != analysis_jobs::AdmissionDisposition::deferred &&
                 (job.goal == kGoals[1] || job.goal == kGoals[2]) && services_.emit)
            services_.emit(workbench_events::kWorkbenchEventName, processing_changed(job));
        return false;
    }
    // From here on the admitted copy counts; the heartbeat, the run and the supervisor are all set
    // up from it.
    job = std::move(admitted->job);
    // A first heartbeat is written before the tasks are submitted, so the job does not look
    // abandoned while they wait for a thread.
    QM_TRY(refresh_job_heartbeat(pool(), job.id, clock()));
    emit_material_workbench_event(job, workbench_events::WorkbenchRunState::running);

    // The heartbeat, the run and its supervisor.
    {
        // Counted before the run is submitted, so wait_for_idle and stop() cannot see zero between
        // the start and the supervisor's work.
        std::lock_guard<std::mutex> g(impl_->runs_mu);
        ++impl_->running_runs;
    }
    // The tasks outlive this call, so each holds a shared pointer that keeps the worker and its
    // pool access alive.
    auto self = shared_from_this();
    auto& pool_threads = core::WorkerPool::shared();
    auto heartbeat = pool_threads.submit(
        [self, job_id = job.id](const core::CancelToken& token) {
            const auto& o = self->services_.options;
            while (!token.is_cancelled()) {
                // A failed refresh is tried up to three times with a short pause. After the third
                // failure it is logged, and the next round follows after the normal period, so a
                // brief database fault does not end the heartbeat.
                for (int attempt = 1; attempt <= 3; ++attempt) {
                    auto r = refresh_job_heartbeat(self->pool(), job_id, self->clock());
                    // An answer of false, as opposed to an error, means there is no heartbeat left
                    // to keep for this job, and the task ends.
                    if (r && !*r) return;
                    if (r) break;
                    if (attempt == 3) {
                        log_worker_failure("heartbeat_refresh", r.error(), self->clock());
                        break;
                    }
                    // Nobody notifies this local signal; it serves as a sleep that a cancel can
                    // cut short.
                    core::WakeSignal pause;
                    (void)pause.wait_for(o.heartbeat_retry, token);
                }
                core::WakeSignal tick;
                (void)tick.wait_for(o.heartbeat_period, token);
            }
        },
        impl_->stop_token);
    // While the job runs, a held-back progress notice goes out once due,
    // and so does a move of the material in work (its phase, its engine).
    core::TaskHandle<void> progress_ticker;
    if (services_.options.progress_notice_interval.count() > 0)
        progress_ticker = pool_threads.submit(
            [self, job](const core::CancelToken& token) {
                while (!token.is_cancelled()) {
                    core::WakeSignal tick;
                    (void)tick.wait_for(self->services_.options.progress_notice_interval, token);
                    // Asked again because the wait also ends on a cancel, and a job that is
                    // finishing should not send another notice from here.
                    if (!token.is_cancelled()) self->flush_case_progress(job);
                }
            },
            impl_->stop_token);
    // Shared by the run and its supervisor, so it stays valid until the later of them is done. The
    // plain worker pointer inside it relies on the supervisor's self.
    auto context = std::make_shared<JobRunContext>();
    context->worker = this;
    context->job = job;
    context->frame = std::move(frame);
    context->allow_reopen = allow_reopen;
    context->retry = std::move(retry);
    // The run sees a worker stop through this token and can end at its next boundary.
    context->cancel = impl_->stop_token.child();
    auto run = pool_threads.submit([context] { return run_initial_case_analysis(*context); });
    // The supervisor owns the end of the run: it waits, settles a failure in the database, stops
    // the helper tasks and then gives back the slot.
    pool_threads.spawn([self, job_id = job.id, run = std::move(run), heartbeat = std::move(heartbeat),
                        progress_ticker = std::move(progress_ticker), context]() mutable {
        // Two layers of failure: the outer one means the task itself broke off, the inner one is
        // the error the run returned. Both lead to the same settling below.
        auto ended = run.wait();
        std::optional<AnalysisWorkerError> run_error;
        if (!ended) {
            run_error = AnalysisWorkerError::execution("worker task aborted: " + ended.error().text());
        } else if (!*ended) {
            run_error = ended->error();
        }
        if (run_error) {
            // A stop that was asked for wins over the run's own error.
            enum class Settled { NotHandled, Handled, Failed } settled = Settled::NotHandled;
            std::optional<AnalysisWorkerError> settle_error;
            auto job = load_job(self->pool(), job_id, context->job.data_space_id);
            // The stop is settled here just while the job is still running under its own worker;
            // otherwise somebody else has already decided its state.
            if (job && job->state == AnalysisJobState::running && job->active_worker_id &&
                worker_id_for_goal(job->goal) &&
                *job->active_worker_id == std::string(*worker_id_for_goal(job->goal))) {
                auto requested = analysis_job_cancel_requested(self->pool(), *job);
                if (requested && *requested) {
                    // The answer decides how a requested stop ends: with a written report the job
                    // is closed as partial and the report kept, without one it is cancelled. Where
                    // no report store exists, there is no report to keep.
                    auto receipt = self->services_.reports ? self->services_.reports->job_has_report_write_receipt(*job)
                                                           : std::expected<bool, AnalysisWorkerError>(false);
                    if (receipt && *receipt) {
                        auto kept = stop_job_keeping_report(*self, *job);
                        if (kept) {
                            auto after = load_job(self->pool(), job_id, job->data_space_id);
                            if (after) self->emit_material_workbench_event(*after, TaskState::partial);
                            settled = Settled::Handled;
                        } else {
                            auto after = load_job(self->pool(), job_id, job->data_space_id);
                            // The stop could not be written, but the job has left running by
                            // another path. That counts as settled, so no failure is recorded over
                            // it.
                            if (after && after->state != AnalysisJobState::running) {
                                settled = Settled::Handled;
                            } else {
                                settled = Settled::Failed;
                                settle_error = kept.error();
                            }
                        }
                    } else {
                        // Bound to the revision and worker just read, so a job that has changed in
                        // between is not cancelled on old knowledge.
                        auto stopped = analysis_jobs::cancel_analysis_job_at_revision(
                            self->pool(), job->data_space_id, job->id, job->revision, job->active_worker_id,
                            std::nullopt, self->clock());
                        if (stopped) {
                            self->emit_material_workbench_event(stopped->job, TaskState::cancelled);
                            settled = Settled::Handled;
                        } else {
                            settled = Settled::Failed;
                            settle_error = AnalysisWorkerError::execution(stopped.error().text());
                        }
                    }
                }
            }
            if (settled == Settled::Failed) fail_running_job_with_error(*self, job_id, *settle_error);
            if (settled == Settled::NotHandled) fail_running_job_with_error(*self, job_id, *run_error);
        }
        // Cancelled after the settling, so the job keeps a fresh heartbeat until its final state
        // is written and recovery does not take it for an orphan.
        heartbeat.cancel();
        (void)heartbeat.wait();
        // The handle is valid just when a progress interval was set.
        if (progress_ticker.valid()) {
            progress_ticker.cancel();
            (void)progress_ticker.wait();
        }
        // The ticker has ended by now, so nothing brings these entries back.
        self->forget_case_progress(job_id);
        // The slot is free before the loop is woken, so the cycle that follows can start the next
        // job at once.
        self->release_job_slot(job_id);
        self->wake();
        {
            std::lock_guard<std::mutex> g(self->impl_->runs_mu);
            // The last step of the cleanup: whoever waits for zero finds the slot released and the
            // helper tasks ended. The change is made under runs_mu so that a waiter cannot miss it
            // between its test and its sleep.
            --self->impl_->running_runs;
        }
        self->impl_->runs_cv.notify_all();
    });
    // True passes the slot to the supervisor, so the caller must not release it. It says that the
    // run was launched, not how it will end.
    return true;
}

}  // namespace qm::analysis_worker
