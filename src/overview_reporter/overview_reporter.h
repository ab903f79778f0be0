// The case overview reporter: freezes the material catalog a report may draw
// on, decides whether a round reads everything, only what changed, or
// nothing at all, binds the round to a headless reporter session, and runs
// the model phase of an initial case analysis for the analysis worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "agent_run/agent_run.h"
#include "agent_run/credential_vault.h"
#include "agent_run/events.h"
#include "agent_run/run_loop.h"
#include "agent_protocol/provenance.h"
#include "agent_protocol/runtime_records.h"
#include "agent_store/agent_store.h"
#include "agent_store/runs.h"
#include "analysis_jobs/analysis_job.h"
#include "analysis_jobs/job_admission.h"
#include "settings/settings_record.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/sync.h"
#include "core/time.h"
#include "agent_tools/case_run_tools.h"
#include "analysis_worker/analysis_worker.h"
#include "host_tools/host_tools.h"
#include "db/database.h"
#include "db/pool.h"
#include "overview_report/overview_report.h"

namespace qm::live_session {
class LiveSessionRuntime;
class WorkbenchEventSink;
}  // namespace qm::live_session

namespace qm::overview_reporter {

// --- errors --------------------------------------------------------------------------

struct AnalysisJobManagerError {
    enum class Kind {
        Database,
        Pipeline,
        Runtime,
        MissingCatalogProvenance,
        InvalidInput,
        Message,
        InvalidState,
        PublicationFenceClosed,
    };
    Kind kind = Kind::InvalidInput;
    std::string detail;

    std::string text() const;
    static AnalysisJobManagerError database(std::string t) { return {Kind::Database, std::move(t)}; }
    static AnalysisJobManagerError pipeline(std::string t) { return {Kind::Pipeline, std::move(t)}; }
    static AnalysisJobManagerError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
    static AnalysisJobManagerError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
    static AnalysisJobManagerError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static AnalysisJobManagerError invalid_state(std::string t) { return {Kind::InvalidState, std::move(t)}; }
    static AnalysisJobManagerError simple(Kind k) { return {k, {}}; }
};

template <typename T>
using ManagerResult = std::expected<T, AnalysisJobManagerError>;

// --- the frozen material catalog -----------------------------------------------------

// The frozen catalog's records are the report store's.
using overview_report::JobSourceSet;
using overview_report::JobSourceSetEntry;

// One observed file of a scan, with its status already decided.
struct CatalogCandidate {
    std::optional<int64_t> source_view_revision;
    std::string file_name, material_type_raw, source_sha256, access_state, processing_status;
    std::vector<std::string> page_content_sha256;
    std::optional<std::string> reason_code, source_view_id, content_version_id, text;
};

struct FrozenCatalogDraft {
    std::string source_set_id, source_manifest_sha256, catalog_manifest_sha256;
    std::vector<JobSourceSetEntry> entries;
};

// SHA-256 over `label`, one zero byte and `payload`, in lower-case hex.
std::string domain_sha256_hex(std::string_view label, std::string_view payload);
// SHA-256 over each part behind its big-endian 64-bit length, then the
// label the same way (the label last).
std::string length_prefixed_sha256_hex(const std::vector<std::string>& parts, std::string_view label);

ManagerResult<std::string> normalize_catalog_file_name(std::string_view text);
std::string normalize_catalog_code(std::string_view text);

// Pure: equal input gives byte-identical output.
ManagerResult<FrozenCatalogDraft> build_case_overview_catalog(std::string_view data_space_id,
                                                             std::string_view analysis_job_id,
                                                             std::string_view case_id,
                                                             std::string_view material_root_id,
                                                             const std::vector<CatalogCandidate>& candidates);

// Reads a source view's text file from the managed folder; the reference
// must stay inside it.
ManagerResult<std::string> read_source_view_text(const std::filesystem::path& source_views_dir,
                                                 std::string_view markdown_ref);

// Freezes (or finds already frozen) the catalog of a running job's scan.
ManagerResult<JobSourceSet> freeze_case_overview_material_catalog(db::Pool& pool,
                                                                  const std::filesystem::path& source_views_dir,
                                                                  std::string_view data_space_id,
                                                                  std::string_view analysis_job_id);
ManagerResult<std::optional<JobSourceSet>> load_case_overview_material_catalog(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view source_set_id);

// --- the round decision --------------------------------------------------------------

inline constexpr std::string_view kReporterAssistant = "quillmark.case-overview-reporter.v1";
inline constexpr std::string_view kCriminalReporterAssistant = "quillmark.case-overview-criminal-reporter.v1";
inline constexpr std::string_view kProjectionRefillAssistant = "quillmark.case-overview-projection-refill.v1";
inline constexpr std::string_view kProjectorAssistant = "quillmark.case-overview-projector.v1";

std::string_view case_overview_reporter_identity(const std::optional<std::string>& primary_classification);
std::string case_overview_material_identity(const std::optional<std::string>& source_view_id,
                                            std::optional<int64_t> source_view_revision,
                                            const std::optional<std::string>& content_version_id);

struct ChangeItem {
    std::string kind;
    std::optional<std::string> source_ref, relative_path, previous_relative_path;
};
struct MaterialChangeSummary {
    std::set<std::string> changed_source_refs, changed_relative_paths;
    bool has_missing = false;
};
MaterialChangeSummary summarize_material_changes(const std::vector<ChangeItem>& items);

struct ConsumableBaseReport {
    std::string report_head_id, report_version_id;
    int64_t report_version = 0;
    std::string body, body_sha256, catalog_id, catalog_manifest_sha256, created_at;
};

enum class Disposition { current_deep_read, inherited_deep, inherited_summary, inherited_unread, failed };
std::string_view to_text(Disposition d);

struct CatalogItemDisposition {
    std::string catalog_item_ref, file_name, content_identity;
    std::optional<std::string> source_ref, base_catalog_item_ref, base_content_identity;
    Disposition disposition = Disposition::current_deep_read;
};

struct IncrementalRoundPlan {
    ConsumableBaseReport base;
    std::string change_set_id, change_set_manifest_sha256;
    int64_t change_set_scan_generation = 0;
    std::vector<ChangeItem> change_items;
    std::vector<CatalogItemDisposition> dispositions;
};

struct OverviewRoundDecision {
    enum class Kind { Full, Incremental, NoModelCall };
    Kind kind = Kind::Full;
    std::string reason_code;  // none for an incremental round
    std::optional<IncrementalRoundPlan> plan;
};

// The base report's catalog and read coverage, as the decision compares them.
struct BaseReadCoverage {
    std::map<std::string, std::string> item_ref_by_identity;  // content identity -> base item ref
    std::set<std::string> deep, summary, unread;
};
// The per-entry part of the decision; an incremental result carries only
// the dispositions.
OverviewRoundDecision decide_dispositions(const JobSourceSet& current, const MaterialChangeSummary& changes,
                                          const BaseReadCoverage& base);
// Reads only; a failed read makes the round full (or skips the stance check).
OverviewRoundDecision decide_case_overview_round(db::Pool& pool, std::string_view data_space_id,
                                                 std::string_view case_id, const JobSourceSet& current);
// The reporter's tools: four in a full round, six in an incremental one.
std::vector<std::string> round_tool_grant(bool incremental);

// --- reporter sessions ---------------------------------------------------------------

struct ReporterSession {
    std::string session_id, data_space_id, analysis_job_id, catalog_id, case_file_id, material_root_id;
    std::string source_manifest_sha256, catalog_manifest_sha256;
};

ManagerResult<ReporterSession> ensure_reporter_session(db::Pool& pool, std::string_view data_space_id,
                                                       std::string_view analysis_job_id, std::string_view catalog_id);
using overview_report::JobSourceSetAuthorization;
using overview_report::ReporterRuntimeBinding;

// Proves from the database, every time, that the binding's session,
// catalog, job, agent session, model and a live case workspace still agree.
// Reads only.
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Pool& pool, std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& binding);
// The same check on the caller's connection (inside a commit's transaction).
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& binding);
// The check in the form the report store runs it.
overview_report::ReporterAuthorizer reporter_authorizer();
std::optional<std::string> interrupted_job_answer(std::string_view job_state,
                                                  const std::optional<std::string>& failure_reason_code);
ManagerResult<void> require_tool_capable_model(std::string_view model_capability_json);
bool is_case_overview_reporter_assistant(std::string_view assistant_id);

// --- the run request of a headless overview run ------------------------------------

// What a caller presents to run a reporter: exactly the binding's fields.
using ReporterRuntimeRequest = ReporterRuntimeBinding;

// The execution principal the agent runtime runs as.
struct RuntimePrincipal {
    std::string id, data_space_id;
};

// The authorization of either path (reporter or projector) in one form.
struct MaterialBackgroundAuthorization {
    std::string data_space_id, analysis_job_id, scope_kind, session_id, case_id, material_root_id, source_set_id,
        source_sha256, target_document_id, capability_snapshot_id, provider_id, model_id, skill_set_snapshot_id,
        catalog_revision, catalog_entry_sha256, input_tokenizer_id, input_tokenizer_version, input_tokenizer_sha256,
        input_token_safety_strategy;
    int64_t source_revision = 0, analysis_job_revision = 0;
    uint64_t context_window_tokens = 0, max_output_tokens = 0;
    bool supports_text_input = false, supports_image_input = false, supports_tool_calls = false,
         supports_strict_tool_sampling = false;
};

// The installed runtime build a run is pinned to.
struct RuntimeBuildReference {
    std::string runtime_id, runtime_version, pi_sdk_version;
    uint32_t protocol_version = 0, projection_schema_version = 0;
    core::Json provenance;
};

struct RunCapabilitySnapshot {
    std::string id, data_space_id;
    core::Json capabilities;
    agent_store::ModelCapabilitySnapshot model;
    std::string content_hash;
};

struct MaterialBackgroundRunRequest {
    agent_store::AgentRunEnvelope envelope;
    std::string run_id, session_id, capability_snapshot_id, runtime_id, workspace_binding_sha256,
        source_view_binding_sha256;
    int64_t run_epoch = 0, session_revision = 0, workspace_revision = 0;
    RunCapabilitySnapshot capability_snapshot;
    RuntimeBuildReference runtime_reference;
    // The path's authorization as it was proved for this request.
    JobSourceSetAuthorization authorization;
};

// Authorizes the binding (reporter or projector path), resolves the
// principal, the live case workspace, the capability snapshot and the
// runtime build, and assembles the validated run envelope. Reads only.
ManagerResult<MaterialBackgroundRunRequest> build_reporter_runtime_request(
    std::string_view runtime_message, std::string_view projection_message, db::Pool& pool,
    std::string_view data_space_id, const RuntimePrincipal& principal, const ReporterRuntimeBinding& binding,
    const agent_protocol::ExactRuntimeProvenance& runtime_provenance);
agent_store::RunEnvelopeRegistry& register_material_job(agent_store::RunEnvelopeRegistry& registry,
                                                        std::string_view material_job_id,
                                                        std::string_view data_space_id);
// "pi-runtime-" and the first 40 hex digits of the provenance's digest.
ManagerResult<RuntimeBuildReference> runtime_build_reference(const agent_protocol::ExactRuntimeProvenance& provenance);

// The projector's authority on one committed report version: its own
// immutable session row, never the reporter's catalog grant. Reads only.
ManagerResult<JobSourceSetAuthorization> authorize_projector_request(db::Pool& pool, std::string_view data_space_id,
                                                                     const ReporterRuntimeBinding& binding);
// A signed decimal 64-bit integer: one optional sign, then digits only.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

// --- the reporter's model ----------------------------------------------------------

// 64 lower-case hex digits over the record's compact JSON form.
std::string frozen_model_exact_hash(const analysis_jobs::FrozenPiCatalogModel& model);
// The rules a frozen record must keep; the error names the first broken one.
std::expected<void, std::string> check_frozen_model_rules(const analysis_jobs::FrozenPiCatalogModel& model);
bool frozen_model_matches(const analysis_jobs::FrozenPiCatalogModel& live, const JobSourceSetAuthorization& authorized);

struct CloudModelRoute {
    std::string model;
    double temperature = 0.3;
    uint64_t max_tokens = 0;
};
CloudModelRoute resolve_cloud_model_route(const settings::Settings& settings);

struct ReporterRunError {
    uint16_t status = 409;
    std::string code, message;
};
// Worth trying again later as it stands (the runtime, its catalog or its
// process was away), not a refusal.
bool is_transient(const ReporterRunError& e);
// The user-defined endpoint as the host records it.
struct CustomEndpointRecord {
    std::string display_name, model_id, base_url;
};
// The frozen record of the model the run will use, checked against the job's
// grant; the caller then compares it with the authorization.
std::expected<analysis_jobs::FrozenPiCatalogModel, ReporterRunError> check_live_catalog(
    std::string_view provider_id, std::string_view model_id,
    const std::vector<analysis_jobs::FrozenPiCatalogModel>& catalog, std::string_view catalog_revision,
    const analysis_worker::JobCapabilityBinding& grant, const settings::Settings& settings,
    const std::optional<CustomEndpointRecord>& custom_endpoint);

// What a run's model is checked against when it starts: the installed
// runtime's catalog frozen under that runtime's catalog revision by the same
// rules the import froze the job's model with (the user-defined endpoint's
// model among them when one is configured), the settings and the host's
// record of the endpoint.
struct LiveModelCatalog {
    std::vector<analysis_jobs::FrozenPiCatalogModel> models;
    std::string catalog_revision;
    settings::Settings settings;
    std::optional<CustomEndpointRecord> custom_endpoint;
};
using LiveModelCatalogLoader = std::function<std::expected<LiveModelCatalog, ReporterRunError>()>;
// The provider and model the current settings select against the live
// catalog must be the frozen ones. A selection that cannot be resolved is
// "custom_model_unselected" when the user-defined provider names no model,
// else "pi_selection_invalid" (status 400, the resolver's message).
std::expected<void, ReporterRunError> check_run_model_selection(const LiveModelCatalog& live,
                                                                const JobSourceSetAuthorization& authorized);
// The job's frozen model against the live state: the settings' selection
// (check_run_model_selection), the runtime's catalog revision, the live
// record (check_live_catalog) and its equality with the authorization,
// exact hash included. Returns the live record.
std::expected<analysis_jobs::FrozenPiCatalogModel, ReporterRunError> check_run_model(
    const LiveModelCatalog& live, const JobSourceSetAuthorization& authorized,
    const analysis_worker::JobCapabilityBinding& grant);
// The text a round's failure carries: the message, then "code=" and the
// reason code, which the worker's failure recording looks for.
std::string reporter_run_error_text(const ReporterRunError& e);

enum class ThinkingLevelSource { override_file, box_profile_default, policy_lowest };
std::string_view to_text(ThinkingLevelSource s);
struct ThinkingLevelChoice {
    std::optional<std::string> level;
    ThinkingLevelSource source = ThinkingLevelSource::policy_lowest;
};
// The level in `runtime/overview-thinking-level` of the data root: exactly
// "off", "low", "medium" or "high" once trimmed; anything else is none.
std::optional<std::string> read_thinking_level_override(const std::filesystem::path& runtime_dir);
ThinkingLevelChoice choose_thinking_level(const settings::Settings& settings, std::string_view provider_id,
                                          std::string_view model_id, const std::optional<std::string>& override_level,
                                          bool refill);
// The level the model gets: a named level clamped to what it supports, else
// its lowest.
std::string apply_thinking_level(const ThinkingLevelChoice& choice, const agent_protocol::PiModelSummary& model);

// --- the round as the worker drives it -----------------------------------------------

// Everything a round is prepared with.
struct PreparedRound {
    JobSourceSet catalog;
    ReporterSession session;
    std::string assistant_id;
    std::optional<std::string> workspace_id;
    OverviewRoundDecision decision;
    std::vector<std::string> tool_grant;
    std::string round_id;
    // A round's run must start before this instant.
    core::SystemTime expires_at{};
    // The runtime build the round's run goes to; set once its request is made.
    std::optional<agent_protocol::ExactRuntimeProvenance> runtime_provenance;
};

inline constexpr std::chrono::seconds kReporterRoundLifetime{3600};

ManagerResult<PreparedRound> prepare_case_overview_report_round(
    db::Pool& pool, const std::filesystem::path& source_views_dir, const analysis_worker::AnalysisJob& job,
    const core::Clock& clock = core::system_clock_instance());

// The typed execution grant of one reporter run: one exact entry per tool
// the round grants, each naming the run, the job and the catalog it is
// closed over, and the round's id as the reference the run starts with.
struct ReporterGrantEntry {
    enum class Kind { Exact, Scoped };
    Kind kind = Kind::Exact;
    bool exact = false;
    std::string tool, run_id, material_job_id, case_id, workspace_id, material_root_id, source_set_id,
        catalog_manifest_sha256, reference;
};
struct ReporterExecutionGrant {
    std::string capability_snapshot_id, run_id;
    core::SystemTime expires_at{};
    std::vector<ReporterGrantEntry> entries;
};
// The grant the worker derives from a prepared round for the run `binding`
// names, over the catalog `authorization` proved.
ReporterExecutionGrant reporter_execution_grant(const PreparedRound& round, const ReporterRuntimeBinding& binding,
                                                const JobSourceSetAuthorization& authorization);
// The grant must name the binding's capability snapshot and run, be
// unexpired at `now`, and every entry be exact and repeat the run, the job,
// the authorized case, workspace, root, catalog and manifest and
// `reference` ("Reporter typed ExecutionGrant 与 JobSourceSet 不闭合").
std::expected<void, std::string> check_reporter_execution_grant(const ReporterExecutionGrant& grant,
                                                                const ReporterRuntimeBinding& binding,
                                                                const JobSourceSetAuthorization& authorization,
                                                                std::string_view reference, core::SystemTime now);

// Runs the reporter's agent for a prepared round up to its commit; the
// error is the text the job's failure carries.
using ReporterRunner = std::function<std::expected<analysis_worker::ReportWriteReceipt, std::string>(
    const analysis_worker::JobRunContext&, const PreparedRound&, const core::CancelToken&)>;

struct ReporterServices {
    std::shared_ptr<db::V5Database> database;
    std::filesystem::path source_views_dir;
    // None: a round stops with "案件总览 Reporter 运行时不可用".
    ReporterRunner runner;
};

std::shared_ptr<analysis_worker::CaseOverviewReporter> make_case_overview_reporter(ReporterServices services);

// --- provider failure advice -------------------------------------------------------

enum class ProviderFamily { Zhipu, ChatGptSubscription, Other, Unknown };
ProviderFamily classify_provider_family(const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& custom_base_url);
// The Zhipu plan class 0..5 of a provider error code; none for other families.
std::optional<int> classify_zhipu_plan_code(std::string_view code, ProviderFamily family);
// What the user is told about a provider's refusal; none when there is no advice.
std::optional<std::string> provider_error_user_message(uint16_t status, std::string_view code, ProviderFamily family);
// How a headless run that the runtime ended with a failure is reported: a
// runtime process that died is transient (503), every other end 502; a
// provider's refusal is told as what to do about it, with the HTTP status.
// `provider_id` is the frozen provider, `custom_base_url` the user-defined
// endpoint's base URL.
// `text` is the failure's display text; a provider's refusal carries its
// HTTP status and error code (0 and empty otherwise).
ReporterRunError headless_run_failure(std::string_view text, uint16_t refusal_status, std::string_view refusal_code,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url);
ReporterRunError headless_run_failure(const agent_run::AgentLlmError& error,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url);

// --- the reporter's activity record -------------------------------------------------

// One activity as the case page shows it: controlled codes only.
struct ReporterActivity {
    std::string kind, status, summary_code;
    std::optional<std::string> tool_id;
    std::optional<int64_t> turn;
    std::optional<std::string> document_link_id;
    std::optional<int64_t> read_material_count, total_material_count;
    bool operator==(const ReporterActivity&) const = default;
};
// What the mapping reads of the round's front door.
struct ActivityFrontDoorView {
    std::function<std::optional<std::string>()> last_read_label;
    std::function<std::pair<size_t, size_t>()> counts;  // deep reads, catalog rows
};
// What the mapping carries from one event to the next.
struct ReporterActivityState {
    std::optional<int64_t> current_turn;
    std::map<std::string, bool> tool_success;  // host call id -> its result, until its finished activity
};

std::string_view tool_summary_code(std::string_view tool);
bool is_step_kind(std::string_view kind);
std::string classify_activity_write_error(std::string_view text);
// The activity of a run event; none for events that only feed counters.
std::optional<ReporterActivity> map_reporter_activity(const agent_run::PiRunEvent& event, ReporterActivityState& state,
                                                      const ActivityFrontDoorView& door);

struct ReporterActivityIdentity {
    std::string data_space_id, analysis_job_id, case_file_id, run_id, session_id;
};
// Where a run of the job continues: the stored sequences and counters.
struct ActivityStart {
    int64_t event_sequence = 0, step_sequence = 0, reasoning_chars = 0, output_chars = 0;
};
// The run's supervisor hears one byte per activity event (progress_code)
// and the start code from the run itself; its channel is bounded.
using SupervisorSender = core::Sender<uint8_t>;
inline constexpr uint8_t kSupervisorStartCode = 255;
// An event's progress code: waiting for the provider, a run's end 0,
// heartbeat 1, reasoning 2, output 3, a turn 5, waiting for input 6, a tool
// 9; none for events that are no activity (usage, a tool's result).
std::optional<uint8_t> progress_code(const agent_run::PiRunEvent& event);

// The error is the run's reason code.
std::expected<ActivityStart, std::string> load_activity_start(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view analysis_job_id);

// Turns the run's events into the job's activity rows on a thread of its
// own; writes only while the job and the run are running. A failed write
// never stops the run; the first one is logged. finish() closes the channel
// and waits until what was sent is written.
class ReporterActivityWriter {
public:
    // With a supervisor, each event's progress code is forwarded to it,
    // waiting for room; once the supervisor closed its channel the writer
    // stops at once and writes nothing more.
    ReporterActivityWriter(std::shared_ptr<const db::V5Database> database, ReporterActivityIdentity identity,
                           ActivityFrontDoorView door, std::shared_ptr<agent_run::RunEventChannel> events,
                           ActivityStart start, std::function<std::chrono::steady_clock::time_point()> now = {},
                           SupervisorSender supervisor = {});
    ~ReporterActivityWriter();
    ReporterActivityWriter(const ReporterActivityWriter&) = delete;
    ReporterActivityWriter& operator=(const ReporterActivityWriter&) = delete;
    void finish();

private:
    struct PendingWrite {
        bool step = false;
        ReporterActivity activity;
        bool new_phase = false;
        int64_t sequence = 0, reasoning_chars = 0, output_chars = 0;
        std::string at;
    };
    void loop();
    void handle(const agent_run::PiRunEvent& event);
    void enqueue(PendingWrite write);
    void write_loop();
    void upsert(const PendingWrite& write);
    void insert_step(const PendingWrite& write);
    void write_failed(bool step, const std::string& text);

    std::shared_ptr<const db::V5Database> database_;
    ReporterActivityIdentity identity_;
    ActivityFrontDoorView door_;
    std::shared_ptr<agent_run::RunEventChannel> events_;
    int64_t event_sequence_, step_sequence_, reasoning_chars_, output_chars_;
    std::function<std::chrono::steady_clock::time_point()> now_;
    ReporterActivityState state_;
    std::optional<ReporterActivity> last_;
    std::optional<std::chrono::steady_clock::time_point> last_delta_, last_beat_;
    bool logged_failure_ = false;
    SupervisorSender supervisor_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<PendingWrite> queue_;
    bool mapping_done_ = false;
    std::thread writes_, thread_;
};

// --- the headless run ----------------------------------------------------------------

// One tool call of the agent, as the exit gate sees it.
struct ToolCallRecord {
    std::string tool;
    bool success = false;
    std::optional<std::string> error;
};

// What the exit gate reads of the round's front door once the agent stopped.
struct ExitGateRound {
    std::string assistant_id;
    bool incremental = false;
    bool has_staged_projection = false;
    std::optional<std::string> last_projection_rejection;
    size_t deep_read_count = 0;
    bool read_previous_report = false, read_change_set = false;
    size_t unread_must_read_items = 0;
    // Whether this round's write receipt exists already.
    std::function<std::expected<bool, std::string>()> receipt_exists;
    // Moves the staged report out, leaving the slot empty.
    std::function<std::optional<std::string>()> take_staged_report;
    // Commits a staged report durably.
    std::function<std::expected<void, std::string>(const std::string& markdown)> commit;
};

// None when a write call succeeded; otherwise why no report came of them.
std::optional<std::string> find_write_tool_failure(const std::vector<ToolCallRecord>& records);
std::expected<void, std::string> run_case_overview_exit_gate(ExitGateRound& round,
                                                             const std::vector<ToolCallRecord>& records);

std::string reporter_system_prompt(std::string_view assistant_id);
// The task the agent receives: the frozen catalog and the round's mode.
std::string reporter_opening_brief(const PreparedRound& round);
// The three general reading tools of the case.
host_tools::ToolSet reporter_reading_tools(const agent_tools::CaseRunToolScope& scope);

struct RunCredentialPin {
    std::string handle;
    int64_t revision = 0;
};
// A request that leases a stored credential must lease the pinned one
// (409 frozen_credential_authority_changed); an inline credential (the
// local endpoint's placeholder) is not a stored one.
std::expected<void, ReporterRunError> check_run_credential(const agent_run::RunCredential& credential,
                                                           const std::optional<RunCredentialPin>& pinned);

// The round's tools (the reading tools and the report store's write tool)
// with the front door's side of the exit gate and the receipt it commits.
struct ReporterToolBox {
    host_tools::ToolSet tools;
    // None: the gate counts successful reads from the tool calls alone.
    std::function<ExitGateRound()> exit_gate;
    // The receipt of this run's own write, read back by the run's whole
    // identity; none while there is none.
    std::function<std::expected<std::optional<overview_report::VerifiedReportReceipt>, std::string>()> receipt;
    // The run's binding (the identity its receipt must carry); a box built
    // by hand leaves it empty and the round's identity stands in.
    ReporterRuntimeBinding binding;
    // Called once when the run has ended, with whether it produced its receipt.
    std::function<void(bool succeeded)> finish;
    // Present: the run's activity is recorded for the case page.
    std::optional<ReporterActivityIdentity> activity;
    ActivityFrontDoorView activity_door;
    // The user-defined endpoint's base URL as the run's model check saw it,
    // for telling a provider's refusal (headless_run_failure).
    std::optional<std::string> custom_base_url;
    // The materials the round still has to read (reporter_pending_materials);
    // the run's turn budget is made of it.
    uint64_t pending_materials = 0;
    // Called just before the run starts: the run's binding, its
    // authorization and its frozen credential must still be the ones the
    // tools were built on; the error is the run's failure text. None:
    // nothing to check again.
    std::function<std::expected<void, std::string>()> recheck;
    // The stored credential the job was admitted under; a run whose request
    // leases another one (or another revision) does not start.
    std::optional<RunCredentialPin> credential;
};

// How many materials a round's reporter still has to read: in an
// incremental round the catalog items marked for reading this round;
// otherwise the catalog entries naming a document whose original is
// unchanged and that was neither excluded nor failed.
uint64_t reporter_pending_materials(const overview_report::CaseOverviewFrontDoor& door);
// The turn budget of a reporter run: 4 per pending material plus 16,
// between 64 and 192.
uint32_t reporter_turn_budget(uint64_t pending_materials);
inline constexpr std::string_view kReporterFinalToolNudge =
    "你还没有调用 write_case_overview_report 提交案件总览。请立即用这个工具提交你已经写好的报告（按工具要求的格式），"
    "不要只在对话里输出，也不要重新分析。";
// The run's binding against the host's, field by field and the source-set
// ids in order (400 case_overview_runtime_binding_mismatch).
std::expected<void, ReporterRunError> check_run_binding(const ReporterRuntimeBinding& request,
                                                        const ReporterRuntimeBinding& host);
// The authorization read again against the one read at the start
// (409 case_overview_authorization_drift).
std::expected<void, ReporterRunError> check_authorization_drift(const JobSourceSetAuthorization& now,
                                                                const JobSourceSetAuthorization& at_start);
// The assistant must be one of the built-in agents
// (400 unknown_case_overview_assistant).
std::expected<void, ReporterRunError> check_run_assistant(std::string_view assistant_id);
// An analysis job manager's refusal as the run's error (409).
ReporterRunError map_manager_error(const AnalysisJobManagerError& e);
ReporterRunError map_manager_error(const overview_report::ReportError& e);
// The receipt of the run's write, asked for by the run's request: its
// binding must be the one the round's tools write under (400
// case_overview_receipt_binding_mismatch); the receipt is then verified
// against the database (map_manager_error for its refusals). None: the run
// has no current receipt.
std::expected<std::optional<overview_report::VerifiedReportReceipt>, ReporterRunError> request_case_overview_receipt(
    const overview_report::FrontDoorHostBinding& host, const ReporterRuntimeRequest& request);

// The user-defined endpoint on this machine or the local network (an http or
// https URL whose host is local) takes no credential.
bool custom_endpoint_needs_no_credential(std::string_view provider_id, std::string_view base_url);
// The credential a job was admitted under, as its run holds it: the worker's
// record of the credential (with its handle) and the activation the job's
// latest checkpoint froze (handle and revision).
struct FrozenCredentialAuthority {
    std::optional<case_import::RunCredentialRecord> record;
    std::optional<std::string> activation_handle;
    std::optional<int64_t> activation_revision;
};
// The frozen credential against what the credential store holds for its
// handle now: complete (all present, or none for an endpoint that takes no
// key: 409 frozen_credential_authority_incomplete), still known to the store
// (401 frozen_credential_unavailable) and unchanged: the same authority and
// slot, the same 16-byte handle, the same revision, valid with its secret
// and not expired (409 frozen_credential_authority_changed). Gives the
// store's record; none when the run needs no credential.
std::expected<std::optional<analysis_jobs::CredentialStatus>, ReporterRunError> check_frozen_credential(
    const FrozenCredentialAuthority& frozen, const analysis_jobs::CredentialLookup& store,
    std::string_view provider_id, std::string_view custom_base_url, core::SystemTime now);

// The agent runtime's state just before a run: "available", "missing",
// "unhealthy" or "incompatible", with the launcher's words.
struct ReporterRuntimeHealth {
    std::string status;
    std::optional<std::string> detail;
};
// The health handshake of the runtime a run will start (`program`, else the
// installed one, located); a failed handshake forgets the runtime version
// the catalog cache remembered.
ReporterRuntimeHealth check_reporter_runtime(const std::filesystem::path& program = {});
// Anything but "available" ends the run (503 case_overview_pi_runtime_unavailable).
std::expected<void, ReporterRunError> require_available_runtime(const ReporterRuntimeHealth& health);

// A failed read of where the job's activity continues (a reason code of
// load_activity_start) as the run's error (500).
ReporterRunError activity_load_failure(std::string_view reason_code);
// The run's start code on its supervisor's channel, waiting for room
// (499 case_overview_supervisor_closed once the channel is closed).
std::expected<void, ReporterRunError> send_supervisor_start(const SupervisorSender& supervisor);

// What a run's supervisor saw: the start code, and any progress (every code
// but the start, waiting for the provider or a run's end, and heartbeats).
struct SupervisionRecord {
    bool started = false, progressed = false;
};
// None when the run was seen starting and making progress; else why it
// cannot count.
std::optional<std::string> supervision_failure(const SupervisionRecord& record);
// A run's supervisor: a bounded channel read on a thread of its own into
// the record, so that no sender waits longer than one code's reading.
class ReporterSupervision {
public:
    static constexpr size_t kCapacity = 64;
    explicit ReporterSupervision(size_t capacity = kCapacity);
    ~ReporterSupervision();
    ReporterSupervision(const ReporterSupervision&) = delete;
    ReporterSupervision& operator=(const ReporterSupervision&) = delete;
    const SupervisorSender& sender() const { return sender_; }
    // Closes the channel, reads what is left and gives the record.
    SupervisionRecord finish();

private:
    SupervisorSender sender_;
    core::Receiver<uint8_t> receiver_;
    std::mutex mu_;
    SupervisionRecord record_;
    std::thread reader_;
};

struct RuntimeRunnerServices {
    std::shared_ptr<const db::V5Database> database;
    // The process, credential and model of the run (the job's own model).
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const analysis_worker::JobRunContext&,
                                                                        const PreparedRound&)>
        base_request;
    std::function<std::expected<ReporterToolBox, std::string>(const analysis_worker::JobRunContext&,
                                                               const PreparedRound&)>
        tools;
    // The agent runtime each run's own hub is built on, over that hub's event
    // sink; none: the live session bridge over `database`.
    std::function<std::shared_ptr<live_session::LiveSessionRuntime>(std::shared_ptr<live_session::WorkbenchEventSink>)>
        live_runtime;
    // The runtime's health before each run, given the program the run
    // starts; none: check_reporter_runtime when the run goes to the live
    // session bridge, no check when `live_runtime` supplies the runtime.
    std::function<ReporterRuntimeHealth(const std::filesystem::path&)> runtime_health;
};

ReporterRunner make_runtime_reporter_runner(RuntimeRunnerServices services);

// The reading budget of a round: (window / 100) × 90 characters.
uint64_t reporter_read_budget_chars(uint64_t budget_window_tokens);
// The window the budget is taken from: the frozen model's, and for the
// user-defined endpoint no more than its input budget. The source is the
// budget resolver's ("box_profile", "probed_margin", "fallback_unprobed");
// "catalog" for any other provider.
struct ReporterBudgetWindow {
    uint64_t tokens = 0;
    std::string source;
};
ReporterBudgetWindow reporter_budget_window(std::string_view provider_id, uint64_t context_window_tokens,
                                            const settings::Settings& settings);
// The authorization's model, field by field, against the job's frozen one
// (whose context window must be stated).
std::expected<void, std::string> check_reporter_capability(const JobSourceSetAuthorization& authorized,
                                                           const analysis_worker::JobCapabilityBinding& frozen);

// check_run_model over what `live_catalog` loads now, for the run's job;
// the error is the round's failure text ("code:message"). Gives what it
// loaded.
std::expected<LiveModelCatalog, std::string> check_live_run_model(const LiveModelCatalogLoader& live_catalog,
                                                     const JobSourceSetAuthorization& authorization,
                                                     const analysis_worker::JobRunContext& run);

// A round's tools as the report store builds them: starts the round's
// durable run (running, a material-background run of the job), proves its
// authorization, opens the front door over the case's reading tools and
// binds the exit gate, the receipt and the run's close to it.
std::expected<ReporterToolBox, std::string> open_reporter_round_tools(std::shared_ptr<const db::V5Database> database,
                                                                      const base::V5Paths& paths,
                                                                      const analysis_worker::JobRunContext& run,
                                                                      const PreparedRound& round,
                                                                      const LiveModelCatalogLoader& live_catalog);

// --- the projection refill's run ----------------------------------------------------

// What the refill's agent run needs of the worker.
struct RefillRunServices {
    std::shared_ptr<const db::V5Database> database;
    // The job's run frame: its capability binding and whether its provider
    // can still be used.
    std::function<std::expected<analysis_worker::AnalysisRunFrame, std::string>(const analysis_worker::AnalysisJob&)>
        frame;
    // The process, credential and model of the run (the job's own model).
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const analysis_worker::JobRunContext&)>
        base_request;
    // What the runtime offers now, which the job's frozen model is checked
    // against before the run starts.
    LiveModelCatalogLoader live_catalog;
    // Whether the lawyer asked to cancel the job.
    std::function<std::expected<bool, std::string>(const analysis_worker::AnalysisJob&)> cancel_requested;
    // The credential store the job was admitted against (none: a job with a
    // stored credential is refused).
    analysis_jobs::CredentialLookup credential_store;
    std::chrono::milliseconds tick{500};
};
// What the worker's runtime answers about a stored credential (none without
// a runtime registry).
analysis_jobs::CredentialLookup credential_store_of(std::shared_ptr<case_import::AnalysisRuntimeRegistry> registry);

// The board JSON the refill's agent submitted (checked by the submission
// tool) and the catalog's materials whose originals changed since the scan.
struct RefillSubmission {
    core::Json submission;
    std::vector<std::string> degraded_file_names;
};

std::string refill_system_prompt();
// One refill run for the job over the stored report: the agent reads the
// report from its brief and submits the board through
// `submit_case_overview_projection`. Stops at a cancel request of the job
// (asked at once and then every tick) or at `deadline`.
std::expected<RefillSubmission, std::string> run_overview_projection_refill_agent(const RefillRunServices& services,
                                                                                  const analysis_worker::AnalysisJob& job,
                                                                                  std::string report_markdown,
                                                                                  core::Deadline deadline);

// The launcher's request for the job's frozen provider and model.
// Its model gets the reporter's thinking level (a refill run never takes the
// box profile's default).
std::expected<agent_run::PiRunRequest, std::string> launcher_run_request(const analysis_worker::JobRunContext& run,
                                                                         bool refill = false);

}  // namespace qm::overview_reporter
