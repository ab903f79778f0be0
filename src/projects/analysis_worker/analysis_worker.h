// The analysis worker: the one background loop that takes durable analysis
// jobs of its three goals and runs each to an end state. Each dispatch cycle
// recovers orphaned jobs, applies the lawyer's resume and retry controls and
// starts at most one job, which then runs under a heartbeat and a supervisor
// that settles how it ended. The run of an initial case analysis recognises
// the case's materials through the recognition stage, refreshes the job's
// coverage, and hands the model phase to the case overview reporter; the
// report it commits is published behind the job's publication fence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "case/analysis_jobs/analysis_job.h"
#include "case/analysis_jobs/job_claim.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/local_identity.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/materials/coverage_units.h"
#include "case/materials/materialisation.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::recognition {
struct RecognitionServices;
}

namespace qm::analysis_worker {

using analysis_jobs::AnalysisJob;
using analysis_jobs::AnalysisJobState;
using materials::PipelineError;

// --- errors --------------------------------------------------------------------------

// The error of every stage of the worker, with its reason code and the
// sentence the lawyer is shown.
struct AnalysisWorkerError {
    enum class Kind {
        Pipeline,
        Database,
        SourcePreparation,
        ObservingNoProgress,
        OwnerCaseArchived,
        OwnerGoalMismatch,
        ProviderAuthority,
        CapabilityCompile,
        Execution,
        IncrementalExecution,
    };
    Kind kind = Kind::Execution;
    std::string detail;
    PipelineError pipeline;  // Pipeline only

    std::string text() const;
    std::string_view reason_code() const;

    static AnalysisWorkerError of(PipelineError e) { return {Kind::Pipeline, {}, std::move(e)}; }
    static AnalysisWorkerError database(std::string t) { return {Kind::Database, std::move(t), {}}; }
    static AnalysisWorkerError database(const db::DbError& e) { return database(e.text()); }
    static AnalysisWorkerError source(std::string t) { return {Kind::SourcePreparation, std::move(t), {}}; }
    static AnalysisWorkerError execution(std::string t) { return {Kind::Execution, std::move(t), {}}; }
    static AnalysisWorkerError incremental(std::string t) { return {Kind::IncrementalExecution, std::move(t), {}}; }
    static AnalysisWorkerError provider(std::string t) { return {Kind::ProviderAuthority, std::move(t), {}}; }
    static AnalysisWorkerError capability(std::string t) { return {Kind::CapabilityCompile, std::move(t), {}}; }
    static AnalysisWorkerError simple(Kind k) { return {k, {}, {}}; }
};

// The stop outcomes a boundary check hands back once it has ended the job.
inline constexpr std::string_view kJobCancelledOutcome = "analysis_job_cancelled";
inline constexpr std::string_view kOwnerCaseArchivedOutcome = "owner_case_archived";

// The friendly sentence for a failure that names a stale frozen model or
// catalog ("code=frozen_..."), with the code in full-width parentheses.
std::optional<std::string> frozen_authority_stale_message(std::string_view message);
// "observing", "extracting", "analyzing" for 0, 1, 2.
std::optional<std::string_view> analysis_phase_name(int code);
std::optional<std::string_view> analysis_phase_name(const std::optional<analysis_jobs::AnalysisPhase>& phase);

// --- small services ------------------------------------------------------------------

// "worker:initial-case-analysis:v1" and the two diligence workers; none for
// any other goal (matched byte for byte).
std::optional<std::string_view> worker_id_for_goal(std::string_view goal);
// None for a goal the worker does not serve.
std::optional<bool> goal_applies_to_case(std::string_view goal, std::string_view matter_kind,
                                         std::string_view scenario);

struct ProviderVerification {
    int state = 0;  // 2: verified
    bool verified = false;
    std::optional<core::SystemTime> expires_at;
};
bool is_verified_and_unexpired(const ProviderVerification& status, core::SystemTime now);

// Throttled "[initial-analysis]" failure line: the same reason and first
// message line under one label is written at most once in 600 seconds.
void log_worker_failure(std::string_view label, const AnalysisWorkerError& failure,
                        const core::Clock& clock = core::system_clock_instance());
// Forgets the throttle (tests).
void reset_worker_failure_log();

// --- the run frame -------------------------------------------------------------------

struct JobCapabilityBinding {
    std::string capability_snapshot_id, provider_id, model_id;
    std::optional<bool> supports_text_input, supports_image_input, supports_tool_calls, supports_strict_tool_sampling;
    uint64_t context_window_tokens = 0;
    std::string capability_catalog_revision;
};

struct AnalysisRunFrame {
    JobCapabilityBinding binding;
    // The provider's credential with its verification; none for the
    // deterministic material index and for a custom endpoint without key.
    std::optional<case_import::RunCredentialRecord> credential;
    std::optional<std::string> active_custom_profile_id;
    bool deterministic = false;
    bool provider_usable = false;
    int64_t next_checkpoint_sequence = 1;
};

// --- ports of the neighbouring stages ------------------------------------------------

struct RetryRequest {
    std::string reason_code;
    std::vector<std::string> unit_refs;
};

class AnalysisWorker;

// What a started job's run receives.
struct JobRunContext {
    AnalysisWorker* worker = nullptr;
    AnalysisJob job;
    AnalysisRunFrame frame;
    bool allow_reopen = false;
    std::optional<RetryRequest> retry;
    core::CancelToken cancel;
};

// One accessible material of the job's scan, as the inventory observed it.
struct MaterialRecord {
    std::string observation_id;
    std::string source_ref;
    std::optional<std::string> document_link_id;
    std::string relative_path;
    std::string file_name;
    std::string source_sha256;
    int64_t byte_size = 0;
    std::optional<std::string> modified_at;
};

enum class MaterialPathOutcome { Activated, NotApplicable, Excluded, Failed, CaseArchived };

// The material recognition stage, as the worker drives it.
class RecognitionStage {
public:
    virtual ~RecognitionStage() = default;
    // Recognises and materialises every material of the job; true when the
    // run is to end here (stopped, paused, or nothing to recognise).
    virtual std::expected<bool, AnalysisWorkerError> run_material_recognition_stage(const JobRunContext& run) = 0;
    // One material through the stage's per-material path (exclusion, skip
    // rules, recognition, materialisation); the stage records what is not
    // an activation as it records it for a whole scan.
    virtual std::expected<MaterialPathOutcome, AnalysisWorkerError> recognise_one_material(
        const JobRunContext& run, const MaterialRecord& material) = 0;
    // False when the stage can only run whole scans: a retry of single
    // materials is then refused before it touches the job.
    virtual bool recognises_single_materials() const { return true; }
};

// What the reporter commits: the receipt of one report version.
struct ReportWriteReceipt {
    std::string receipt_id, analysis_job_id, writer_run_id, writer_session_id;
    std::string catalog_id, catalog_manifest_sha256, report_head_id, report_version_id;
    int64_t report_version = 0;
    std::string workbench_document_id;
    int64_t workbench_document_version = 0;
    std::string body_sha256, coverage_sha256;
};

struct RoundDecision {
    enum class Kind { Full, Incremental, PathOnly };
    Kind kind = Kind::Full;
    std::optional<std::string> base_report_version_id;
};

// The case overview reporter, as the model phase drives it.
class CaseOverviewReporter {
public:
    virtual ~CaseOverviewReporter() = default;
    virtual std::expected<RoundDecision, AnalysisWorkerError> decide_case_overview_round(const JobRunContext& run) = 0;
    // In the caller's transaction: records that only paths changed and makes
    // the previous report current again; false when that cannot be proven.
    virtual std::expected<bool, std::string> restore_path_only_report_head(db::Connection& txn,
                                                                           const JobRunContext& run,
                                                                           const RoundDecision& decision) = 0;
    // Prepares and runs one round to its commit; stops early once `stop` is
    // cancelled. The error is the text the job's failure carries.
    virtual std::expected<ReportWriteReceipt, std::string> run_case_overview_round(const JobRunContext& run,
                                                                                 const RoundDecision& decision,
                                                                                 const core::CancelToken& stop) = 0;
};

// A committed report version as publication proves it against the case.
struct VerifiedReportVersion {
    std::string data_space_id, case_file_id, workspace_id, report_head_id;
    int64_t head_revision = 0;
    std::string report_version_id;
    int64_t report_version = 0;
    std::string origin_kind, catalog_id, catalog_manifest_sha256, workbench_document_id;
    int64_t workbench_document_version = 0;
    std::string declared_body_sha256, freshness_state;
    std::optional<std::string> stale_reason;
    // For a stale head: what changed, as the reader is told it.
    std::optional<std::string> stale_notice;
    std::string body, body_sha256;
};

struct ReportReadCoverage {
    int64_t deep_count = 0;
    std::string deep_item_refs_json, summary_item_refs_json, unread_item_refs_json, failed_item_refs_json;
    int64_t cumulative_input_tokens = 0;
};

// The material catalog and exclusion suggestion tables of a report body.
struct CatalogTableRow {
    std::string file_name;
    std::optional<std::string> display_name, category, stance;
    bool operator==(const CatalogTableRow&) const = default;
};
struct ExclusionSuggestionRow {
    std::string file_name;
    std::optional<std::string> reason;
    bool operator==(const ExclusionSuggestionRow&) const = default;
};
struct ReportCatalogTables {
    std::vector<CatalogTableRow> catalog_rows;
    std::vector<ExclusionSuggestionRow> exclusion_rows;
    uint64_t skipped_rows = 0;
    bool has_catalog_table = false, has_exclusion_table = false;
};
// A line, trimmed, that is exactly "## 七、可投影记录".
bool has_projectable_records_heading(std::string_view body);
// The rows (cells trimmed, empty ones absent) of the pipe table under
// `heading` whose header line is exactly `header_row`; none when absent.
std::optional<std::vector<std::vector<std::optional<std::string>>>> parse_report_markdown_table(
    std::string_view body, std::string_view heading, std::string_view header_row);
ReportCatalogTables parse_report_catalog_tables(std::string_view body);

// The report tables and the dashboard projection, owned by the reporter and
// the projection.
class ReportStore {
public:
    virtual ~ReportStore() = default;
    virtual std::expected<bool, AnalysisWorkerError> job_has_report_write_receipt(const AnalysisJob& job) = 0;
    // The receipt rebuilt from the database for a report the job committed
    // but never published; none when it committed none.
    virtual std::expected<std::optional<ReportWriteReceipt>, AnalysisWorkerError> recover_case_overview_report_receipt(
        const AnalysisJob& job) = 0;
    // In the publication's transaction: the receipt joined with its version,
    // head, document and read coverage, all still current; the error is
    // the publication's refusal.
    virtual std::expected<VerifiedReportVersion, AnalysisWorkerError> verify_report_receipt(
        db::Connection& txn, const AnalysisJob& job, const ReportWriteReceipt& receipt) = 0;
    virtual std::expected<std::optional<ReportReadCoverage>, AnalysisWorkerError> load_report_read_coverage(
        db::Connection& txn, const VerifiedReportVersion& version) = 0;
    virtual bool report_head_projected_at_version(const VerifiedReportVersion& version) = 0;
    // Projects the report into the dashboard; the error text is what the
    // job's pending row reports.
    virtual std::expected<void, std::string> project_report(const AnalysisJob& job,
                                                            const VerifiedReportVersion& version,
                                                            const core::CancelToken& stop,
                                                            core::Deadline deadline) = 0;
    // The material metadata and exclusion suggestions the report's tables
    // carry; nothing by default.
    virtual std::expected<void, std::string> apply_catalog_governance(const VerifiedReportVersion&,
                                                                      const ReportCatalogTables&) {
        return {};
    }
};

// The identity of a report's read coverage: SHA-256 over a fixed label, the
// four item-ref texts as stored (each with its length) and the token count.
std::string report_coverage_identity(std::string_view deep, std::string_view summary, std::string_view unread,
                                     std::string_view failed, uint64_t cumulative_input_tokens);
// How a dashboard refill that ran out of its time ends; no retry follows a
// text that holds its mark.
inline constexpr std::string_view kRefillOverTimeMark = "看板补填超过";
inline constexpr std::string_view kRefillOverTimeText = "看板补填超过 8 分钟，任务已停止";
static_assert(kRefillOverTimeText.starts_with(kRefillOverTimeMark));
bool is_refill_error_retryable(std::string_view text);

// --- the worker ----------------------------------------------------------------------

// --- index cards of due-diligence projects -----------------------------------------------

inline constexpr std::string_view kDeterministicIndexCardModel = "deterministic-material-index-v1";
inline constexpr std::size_t kIndexCardsPerCycle = 32;
inline constexpr std::size_t kIndexCardsAtOnce = 3;

// One card to enrich, with where its recognised text is.
struct IndexCardToEnrich {
    std::string card_id, data_space_id;
    std::optional<std::string> markdown_ref;
    std::string relative_path;
    std::optional<int64_t> page_count;
};

// Enriches one card (subject, type, key fields, importance, duplicate,
// confidence, summary) and writes it, or records its enrichment error on
// the card; answers the rows written or a database failure.
class DiligenceIndexCardPort {
public:
    virtual ~DiligenceIndexCardPort() = default;
    virtual std::expected<std::uint64_t, AnalysisWorkerError> enrich_diligence_index_card(
        db::Pool& pool, const IndexCardToEnrich& card) = 0;
};

std::expected<std::vector<IndexCardToEnrich>, AnalysisWorkerError> select_index_cards_to_enrich(
    db::Pool& pool, std::size_t limit = kIndexCardsPerCycle);
// One cycle: select, enrich three at a time, wait for all, log the first
// failure in the order they finished. Answers the number of cards selected.
std::size_t run_index_card_enrichment_cycle(db::Pool& pool, const std::shared_ptr<DiligenceIndexCardPort>& port,
                                            const core::Clock& clock);
// Cycles every `period` or when woken, until the token is cancelled. A
// wake-up raised during a cycle is not kept.
void run_index_card_enrichment(db::Pool& pool, std::shared_ptr<DiligenceIndexCardPort> port,
                               core::WakeSignal& wakeup, std::chrono::milliseconds period, const core::Clock& clock,
                               const core::CancelToken& token);

struct AnalysisWorkerOptions {
    std::chrono::milliseconds dispatch_period{15'000};
    std::chrono::milliseconds heartbeat_period{30'000};
    std::chrono::milliseconds heartbeat_retry{250};
    std::chrono::seconds orphan_cutoff{600};
    std::chrono::milliseconds model_phase_limit{1'800'000};
    std::chrono::milliseconds model_phase_tick{500};
    std::chrono::milliseconds refill_budget{480'000};
    // How long stop() waits for job runs to reach a boundary.
    std::chrono::milliseconds stop_wait{5'000};
    std::chrono::milliseconds index_card_period{15'000};
    // At most one progress notice of a job per this interval (0: each one
    // goes out); one held back goes out once the interval has passed.
    std::chrono::milliseconds progress_notice_interval{1'000};
};

// The rule of the progress notices: for each key, at most one per interval.
// A notice offered too early is held back and is due once the interval
// since the last one sent has passed; a later offer that may go takes it
// along.
class ProgressNoticeThrottle {
public:
    explicit ProgressNoticeThrottle(std::chrono::milliseconds interval) : interval_(interval) {}
    // True: send the notice now.
    bool offer(const std::string& key, core::SteadyTime now);
    // True: a held-back notice of the key is due now (and counts as sent).
    bool take_due(const std::string& key, core::SteadyTime now);
    void forget(const std::string& key);

private:
    struct Entry {
        core::SteadyTime last_sent{};
        bool held = false;
    };
    std::chrono::milliseconds interval_;
    std::map<std::string, Entry> entries_;
};

struct AnalysisWorkerServices {
    std::shared_ptr<db::V5Database> database;
    // The launcher's view: model choice, credentials of a run.
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime;
    std::shared_ptr<RecognitionStage> recognition;
    std::shared_ptr<CaseOverviewReporter> reporter;
    std::shared_ptr<ReportStore> reports;
    // The enrichment of diligence index cards (none: the side task is not started).
    std::shared_ptr<DiligenceIndexCardPort> index_cards;
    // The runs of the checklist matcher agent (none: a match job fails with
    // the agent unavailable).
    std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> diligence_matcher;
    // The recognised text that a source view's markdown_ref names, with its
    // empty table cells compacted; none when it cannot be read. A material
    // index round writes its rule-based cards from it.
    std::function<std::optional<std::string>(std::string_view markdown_ref)> read_recognised_text;
    // Queues a new material index round of a due-diligence project (its
    // rescan); true when a job was queued, the refusal text otherwise.
    std::function<std::expected<bool, std::string>(std::string_view data_space_id, std::string_view case_id)>
        start_diligence_index_round;
    // Events to the pages; none: no notices are sent.
    std::function<void(std::string_view name, const core::Json& payload)> emit;
    // Called inside the closing transaction of a material index round after
    // each card it writes, with the number written so far (tests stop the
    // process there).
    std::function<void(std::size_t cards_written)> after_index_card_write;
    const core::Clock* clock = &core::system_clock_instance();
    AnalysisWorkerOptions options;
};

enum class RecoveryMode { Startup, Dispatch };

class AnalysisWorker : public std::enable_shared_from_this<AnalysisWorker> {
public:
    explicit AnalysisWorker(AnalysisWorkerServices services);
    ~AnalysisWorker();

    // Starts the loop on a thread of its own; it ends when `stop` is
    // cancelled or stop() is called.
    std::expected<void, std::string> start(const core::CancelToken& stop = core::CancelToken::never());
    // Ends the loop and asks every job run it started to stop; waits for
    // them up to `stop_wait`.
    void stop();
    // The wake-up: one stored permit.
    void wake();
    // Wakes the index-card enrichment when it is waiting.
    void wake_index_cards();

    // One cycle: 0 or 1 started jobs.
    std::expected<int, AnalysisWorkerError> dispatch_cycle();
    std::expected<void, AnalysisWorkerError> recover_orphaned_analysis_jobs(RecoveryMode mode);
    std::expected<bool, AnalysisWorkerError> run_job_exclusively(std::string_view job_id,
                                                                std::string_view data_space_id, bool allow_reopen,
                                                                std::optional<RetryRequest> retry);
    // Waits until no job run of this worker is left (tests).
    void wait_for_idle();

    const AnalysisWorkerServices& services() const { return services_; }
    db::Pool& pool() const { return services_.database->pool(); }
    const core::Clock& clock() const { return *services_.clock; }
    std::set<std::string> active_job_ids() const;
    void release_job_slot(std::string_view job_id);
    // The "task-state" notice of a job (and the diligence notice).
    void emit_material_workbench_event(const AnalysisJob& job, workbench_events::WorkbenchRunState task_state);
    // "case-data-changed" of the job's case while the job runs, for the
    // pages that show its progress: a material started or ended, its phase
    // moved, the reporter read a material. Throttled per job by
    // `progress_notice_interval`; safe from any thread.
    void notify_case_progress(const AnalysisJob& job);
    // Sends a held-back progress notice of the job once it is due, and
    // notices a change of the material in work (its phase or engine).
    void flush_case_progress(const AnalysisJob& job);
    // Drops what the throttle keeps of the job (its run ended).
    void forget_case_progress(std::string_view job_id);

private:
    struct Impl;
    std::expected<bool, AnalysisWorkerError> start_analysis_job(std::string_view job_id,
                                                                std::string_view data_space_id, bool allow_reopen,
                                                                std::optional<RetryRequest> retry);
    void run_loop(core::CancelToken token);
    void emit_case_progress(const AnalysisJob& job);

    AnalysisWorkerServices services_;
    std::unique_ptr<Impl> impl_;
};

// --- steps of a run, shared by the stages --------------------------------------------

std::expected<JobCapabilityBinding, AnalysisWorkerError> load_job_capability_binding(
    db::Pool& pool, std::string_view job_id, std::string_view data_space_id);
std::expected<AnalysisRunFrame, AnalysisWorkerError> prepare_analysis_run_frame(AnalysisWorker& worker,
                                                                               const AnalysisJob& job);

std::expected<bool, AnalysisWorkerError> refresh_job_heartbeat(db::Pool& pool, std::string_view job_id,
                                                               const core::Clock& clock);

std::expected<void, AnalysisWorkerError> fail_running_job(AnalysisWorker& worker, std::string_view data_space_id,
                                                          std::string_view job_id, std::string_view reason_code,
                                                          std::string_view message);
void fail_running_job_with_error(AnalysisWorker& worker, std::string_view job_id, const AnalysisWorkerError& error);
std::expected<AnalysisJob, PipelineError> stop_job_for_archived_case(db::Connection& txn, const AnalysisJob& job,
                                                                    const core::Clock& clock);

std::expected<bool, AnalysisWorkerError> analysis_job_cancel_requested(db::Pool& pool, const AnalysisJob& job);
std::expected<void, AnalysisWorkerError> cancellation_check(AnalysisWorker& worker, const AnalysisJob& job);
std::expected<AnalysisJobState, AnalysisWorkerError> stop_job_keeping_report(AnalysisWorker& worker,
                                                                             const AnalysisJob& job);
std::expected<void, AnalysisWorkerError> stop_archived_case_job(AnalysisWorker& worker, const AnalysisJob& job);
// A job with nothing left to analyse (no material, or every one excluded or
// not applicable) ends partial with its fence closed and no failure row.
// Refused unless the job is running under its goal's worker.
std::expected<void, AnalysisWorkerError> close_without_analysable_material(AnalysisWorker& worker,
                                                                           const AnalysisJob& job);

// The end of a due-diligence material index round, in one write
// transaction: one rule-based card per recognised material (a card the
// lawyer locked is kept), the project's one-line summary, and the job
// ended succeeded, or partial when a material was read in part, failed or
// gave no card. Then the unread materials are recorded, the card
// enrichment is woken and a follow-up round is queued when forced
// re-recognition requests still wait.
std::expected<analysis_jobs::AnalysisJobState, AnalysisWorkerError> close_diligence_material_index(
    AnalysisWorker& worker, const AnalysisJob& job);
// The words of a recognised text joined by one space, at most 360 characters.
std::string diligence_card_excerpt(std::string_view text);
// For a material index job: each failed material without a source view in
// the project's list of unread materials (its failure text, or a default
// one), and rows whose material got a card or left the folder removed.
// Failures are only logged.
void record_diligence_unindexed_materials(AnalysisWorker& worker, const AnalysisJob& job);
// For a material index job: a new round when forced re-recognition
// requests of accessible materials are still claimable. Failures are only
// logged.
void start_forced_reocr_follow_up_round(AnalysisWorker& worker, const AnalysisJob& job);

// The coverage dimensions a run covers: in the order given, each once (a
// repeat keeps the place of its first occurrence), and never none.
class AnalysisPolicy {
public:
    static std::expected<AnalysisPolicy, PipelineError> make(std::vector<materials::CoverageKind> dimensions);
    const std::vector<materials::CoverageKind>& dimensions() const { return dimensions_; }

private:
    std::vector<materials::CoverageKind> dimensions_;
};

// Brings the job's coverage in line with the case's active source views, in
// one transaction: one item per view and dimension, stale marks on retired
// or changed views, and the prelink items of materials that now have a view
// removed. A material that failed in this job keeps its failed item. Refused
// (nothing written) unless the job is live with its fence open and no
// cancel request.
std::expected<void, PipelineError> refresh_source_view_coverage(db::Pool& pool, const AnalysisJob& job,
                                                                 const AnalysisPolicy& policy,
                                                                 const core::Clock& clock);
// The same for one material as soon as it is recognised, on the caller's
// transaction: its view's items are written and its prelink item removed, so
// its row reads its state before the rest of the stage ends. Writes nothing
// and answers false when the job no longer takes coverage (the refresh at
// the end of the stage decides then).
std::expected<bool, PipelineError> refresh_material_source_view_coverage(db::Connection& conn, const AnalysisJob& job,
                                                                          const AnalysisPolicy& policy,
                                                                          const core::Clock& clock,
                                                                          std::string_view relative_path);

std::expected<void, AnalysisWorkerError> run_initial_case_analysis(JobRunContext& run);

std::expected<AnalysisJobState, AnalysisWorkerError> publish_case_overview_report(AnalysisWorker& worker,
                                                                                  const AnalysisJob& job,
                                                                                  const ReportWriteReceipt& receipt);

// The material recognition stage over its services (the pipeline, the OCR
// route, the settings); each run gets this job's materialisation services.
std::shared_ptr<RecognitionStage> make_material_recognition_stage(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<const recognition::RecognitionServices> services);

// --- the materialisation's neighbours ------------------------------------------------

// The case domain's link service for the materialisation.
std::unique_ptr<materials::DocumentLinkService> make_case_document_link_service();
// The worker's steps that the materialisation calls: the cancel question
// and the workbench copy of a recognised text.
std::unique_ptr<materials::AnalysisServices> make_materialisation_analysis_services(
    std::shared_ptr<db::V5Database> database, AnalysisJob job, materials::MaterialPipelineManager* pipeline);

// A data space's execution principal, as stored.
using ExecutionPrincipal = db::LocalPrincipal;
// The data space's first execution principal (by creation time, then id),
// not necessarily its only one. A failed query or no principal is the
// database kind; a stored id or time that does not parse, the
// provider-authority kind with the parser's message.
std::expected<ExecutionPrincipal, materials::InitialAnalysisError> load_first_execution_principal(
    db::Pool& pool, std::string_view data_space_id);

// The recognition draft of a source view: a document "<file name>（识别稿）"
// in the case's newest live workspace, holding `text` as version 1 and
// written by the data space's first principal, mapped to the view in
// `material_workspace_documents`. A view that has its draft is left alone;
// nothing of a failed call remains.
std::expected<void, materials::InitialAnalysisError> ensure_material_workspace_document(
    materials::MaterialPipelineManager& pipeline, const AnalysisJob& job, std::string_view source_view_id,
    std::string_view source_sha256, std::string_view file_name, std::string_view text);

}  // namespace qm::analysis_worker
