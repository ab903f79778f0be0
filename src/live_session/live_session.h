// The live session bridge: a workbench turn becomes one durable agent run,
// driven on our agent runtime process, its activity and answer streamed to
// the pages as "workbench-event" payloads, and settled in the agent runtime
// store. The run hub is the one road into it: it starts host-prepared runs
// and carries the lawyer's pause, cancel, steer and resume to the run.
#pragma once

#include <cstdint>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_run/agent_run.h"
#include "agent_runtime/agent_runtime.h"
#include "agent_store/agent_store.h"
#include "agent_store/continuation_queue.h"
#include "agent_store/run_events.h"
#include "agent_store/runs.h"
#include "base/paths.h"
#include "core/json.h"
#include "db/database.h"
#include "host_tools/host_tools.h"
#include "run_control/run_control.h"
#include "settings/settings_record.h"

namespace qm::commands {
class EventHub;
class ManagedState;
}

namespace qm::live_session {

using core::Json;

// ---------------------------------------------------------------- errors

struct LiveSessionError {
    enum class Kind { Unavailable, InvalidInput, ProviderRejected, OperationFailed };
    Kind kind = Kind::Unavailable;
    std::string text_value;  // InvalidInput, OperationFailed; the provider message otherwise
    std::uint16_t status = 0;
    std::string provider_code;
    bool retryable = false;

    static LiveSessionError unavailable() { return {}; }
    static LiveSessionError of(Kind k, std::string t) {
        LiveSessionError e;
        e.kind = k;
        e.text_value = std::move(t);
        return e;
    }
    static LiveSessionError invalid_input(std::string t) { return of(Kind::InvalidInput, std::move(t)); }
    static LiveSessionError operation_failed(std::string t) { return of(Kind::OperationFailed, std::move(t)); }
    static LiveSessionError provider_rejected(std::uint16_t status, std::string code, std::string message,
                                              bool retryable) {
        return {Kind::ProviderRejected, std::move(message), status, std::move(code), retryable};
    }
    // "session runtime is unavailable", "invalid session input: …",
    // "provider rejected HTTP …" with the advice for the lawyer when there
    // is one, "session operation failed: …".
    std::string text() const;
    // A user stop travels as OperationFailed carrying one of these.
    bool is_user_pause() const;
    bool is_user_cancel() const;
};

template <class T>
using LiveResult = std::expected<T, LiveSessionError>;

inline constexpr std::string_view kUserPauseText = "用户暂停";
inline constexpr std::string_view kUserCancelText = "用户取消";

// ---------------------------------------------------------------- failure classes

// The stable class of a failed turn; its name is the reason code of logs
// and events.
enum class RunFailureClass : std::uint16_t {
    ProviderHttp = 0,
    ProviderQuotaExhausted = 1,
    RuntimeUnavailable = 2,
    ProviderConnectionFailed = 3,
    ProviderFirstEventTimeout = 4,
    ProviderCertificateFailed = 5,
    ModelOutputTruncated = 6,
    DuplicateCompactionBoundary = 7,
    RunSettlementStalled = 8,
    HostPersistenceFailed = 9,
    UserInputRequestPersistFailed = 10,
    TurnLimitFuse = 11,
    OverviewIdleSpin = 12,
    RepeatedToolCallFuse = 13,
    ToolFailureFuse = 14,
    RuntimeBlockedBySecurity = 15,
    RuntimeCredentialStale = 16,
    SessionStateInvalid = 17,
    EmptyFinalResponse = 18,
    SidecarExitZero = 19,
    SidecarUnexpectedExit = 20,
};
inline constexpr std::uint16_t kNoRunFailureClass = 65535;
// "provider_http_<value>" for ProviderHttp.
std::string run_failure_class_name(RunFailureClass c, std::uint16_t value = 0);

struct RunFailureClassification {
    RunFailureClass failure_class = RunFailureClass::RuntimeUnavailable;
    std::uint16_t value = 0;  // the HTTP status of ProviderHttp
    std::optional<std::string> tool_ref, first_reason;  // a tool failure fuse only
};
enum class ProviderFamily : std::uint8_t { Zhipu = 0, ChatGptSubscription = 1, Other = 2, Unspecified = 3 };
enum class ProviderPlanLimit { BalanceExhausted, PlanExpired, PlanUsageLimit, PlanModelExcluded, FairUseLimit, PlanKeyMismatch };

std::optional<std::pair<RunFailureClass, std::uint16_t>> classify_run_failure(const LiveSessionError& error);
std::optional<RunFailureClassification> classify_run_failure_with_details(const LiveSessionError& error);
bool is_provider_quota_exhausted(std::uint16_t status, std::string_view code, ProviderFamily family);
std::optional<ProviderPlanLimit> classify_provider_plan_code(std::string_view code, ProviderFamily family);
// The usage page of the ChatGPT subscription; a refusal whose message
// names it comes from that plan.
inline constexpr std::string_view kChatGptUsagePage = "https://chatgpt.com/codex/settings/usage";
// One Chinese sentence for a provider's refusal: what is wrong and what to
// do; none for a refusal without advice.
std::optional<std::string> provider_error_user_message(std::uint16_t status, std::string_view code,
                                                       ProviderFamily family);
struct ToolFuseDetails {
    std::optional<std::string> tool_ref, first_reason;
};
ToolFuseDetails parse_tool_fuse_details(std::string_view text);
bool is_valid_tool_ref(std::string_view text);
// Sanitised, at most 500 characters (then "…"); none for a blank text or a
// JSON object.
std::optional<std::string> excerpt_failure_reason(std::string_view text);
std::string format_run_failure_log_line(std::string_view run_id,
                                        std::optional<std::pair<RunFailureClass, std::uint16_t>> failure_class,
                                        std::uint64_t elapsed_ms, std::string_view detail);

// ---------------------------------------------------------------- the turn record

struct AssistantTurnCitation {
    std::string source_title, quote;
    std::optional<std::string> source_item_id;
    std::string citation_kind;  // "law" or "document"
};
struct AssistantTurnRecord {
    std::optional<std::uint64_t> input_tokens, output_tokens, elapsed_ms;
    std::vector<AssistantTurnCitation> citations;
    std::optional<std::string> model_id;
};
// One entry of the citation block that ends an answer.
struct AnswerCitation {
    std::string kind, title;  // kind "law" or "doc"
    std::optional<std::string> quote;
    bool verified = false;
    std::optional<std::string> match_mode;
};
// The names a workspace attachment or (with a case) a material of the case
// is known under: trimmed, at most 500 characters each, duplicates kept.
std::expected<std::vector<std::string>, std::string> load_reference_display_names(
    const db::V5Database& database, std::string_view reference_id, std::string_view data_space_id,
    const std::optional<std::string>& case_id);
// The entries of the citation block that ends an answer, in block order;
// the quote of a cited document is checked against what the run's reads
// returned of it.
std::vector<AnswerCitation> answer_citations_of(std::string_view answer,
                                               const std::vector<run_control::ToolExecutionRecord>& executions);
AssistantTurnCitation resolve_law_citation(std::string_view title, const AnswerCitation& entry,
                                           const std::vector<run_control::ToolExecutionRecord>& executions);
// The turn's citations: the answer's entries checked against the reads of
// the run, then every document the run read.
std::expected<std::vector<AssistantTurnCitation>, std::string> assemble_turn_citations(
    const db::V5Database& database, const std::vector<AnswerCitation>& answer,
    const std::vector<run_control::ToolExecutionRecord>& executions, std::string_view answer_text,
    std::string_view data_space_id, std::string_view session_id);

// The diagnostic "agent_step" event stored with a failed run:
// "run_failed:<reason code>", and for a tool failure fuse its tool and
// first reason.
agent_store::NewRunEvent build_run_failure_event(std::string_view session_id, const RunFailureClassification& c);

struct StartedRun {
    std::string run_id, session_id;
};

// ---------------------------------------------------------------- events

// The one road of run events to the pages.
class WorkbenchEventSink {
public:
    virtual ~WorkbenchEventSink() = default;
    // `event` is a WorkbenchEvent object tagged by `kind`.
    virtual std::expected<void, std::string> emit(const Json& event) = 0;
};

// Emits under "workbench-event" on the event hub (the process-wide one
// when none is given), which the window and the loopback stream follow.
std::shared_ptr<WorkbenchEventSink> event_hub_sink(commands::EventHub* hub = nullptr);
// Accepts every event and shows none of them: the sink of a background run
// that has no workbench.
std::shared_ptr<WorkbenchEventSink> discard_event_sink();

// The four keys every event of a run carries.
struct RunEventKeys {
    std::string run_id, session_id, request_id;
    std::int64_t run_epoch = 0;
};
Json run_state_event(const RunEventKeys& keys, std::string_view state, std::optional<std::int64_t> elapsed_ms = {},
                     std::optional<std::string> error = {});
Json assistant_delta_event(const RunEventKeys& keys, std::string_view message_id, std::string_view text);
Json control_ack_event(std::string_view run_id, std::string_view control, std::string_view state = "acknowledged");

// ---------------------------------------------------------------- the run request

// The run's identity fixed at preparation.
struct PreparedRunBinding {
    std::string run_id, session_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    std::int64_t run_epoch = 0, scope_revision = 0;
};
struct PreparedRunEpoch : PreparedRunBinding {
    std::int64_t starting_session_revision = 0;
};

// One entry of the turn's frozen skill set, in the snapshot's order.
struct FrozenLegalSkill {
    std::string skill_id, name, description, instructions;
    std::string version, content_sha256;
};

// Everything a turn needs, prepared by the host service that starts it.
struct LiveRunRequest {
    std::string data_space_id;
    std::string request_id;
    // The epoch this turn opens and the session revision it starts from.
    std::int64_t run_epoch = 1;
    std::int64_t session_revision = 0;
    agent_store::CapabilitySnapshot capability;
    agent_protocol::ExactRuntimeProvenance runtime_provenance;
    // The prepared id of that build; when set, the opening checks it.
    std::string runtime_provenance_id;
    std::string workspace_fingerprint, source_fingerprint;
    std::int64_t scope_revision = 0;
    // The prepared agent run: launch, credential, model, prompt and tools.
    // The bridge fills in its channels, controls and durable binding.
    agent_run::PiRunRequest run;
    std::string user_message;
    // The route and the runtime's unavailability found at preparation;
    // the turn is admitted on them before it starts.
    std::uint8_t route = 1;  // 2: the thin fallback
    std::optional<std::string> runtime_unavailable_reason;
    // The frozen legal skills of the run, the one the turn must be able to
    // read, and the case of the workspace (for the skills' gating).
    std::vector<FrozenLegalSkill> legal_skills;
    std::optional<std::string> required_legal_skill, case_id;
    bool host_write = false;  // the request is one durable host write
    // The prepared binding and epoch plan, which must agree.
    std::optional<PreparedRunBinding> prepared_binding;
    std::optional<PreparedRunEpoch> prepared_plan;
    // Replaces the model's answer when set; the run contract's task kind.
    std::optional<std::string> answer_override;
    std::uint8_t task_kind = 0;
    // A claimed follow-up or resume, applied when the epoch opens.
    std::optional<agent_store::ClaimedContinuation> continuation;
    bool host_owned = true;
    // The direct route's frozen context (route 2); none: the settings
    // file and the envelope's model.
    std::optional<agent_runtime::DirectTurnContext> direct;
    std::uint32_t direct_max_tokens = 8192;
    std::uint16_t direct_temperature_milli = 300;  // see `direct_chat_limits`
    // The title of the agent task the envelope's invocation names, for a
    // task that does not exist yet: the run's opening creates it. The
    // task runs while its runs do and settles with its last one.
    std::optional<std::string> task_title;
};

// The direct route's output limit and temperature in thousandths: those of
// the model's entry in the settings, else 8192 and 0.3.
struct DirectChatLimits {
    std::uint32_t max_tokens = 8192;
    std::uint16_t temperature_milli = 300;
};
DirectChatLimits direct_chat_limits(const settings::Settings& settings, std::string_view model_id);
// Clamped to 0..2, in thousandths rounded half away from zero.
std::uint16_t temperature_thousandths(float temperature);

// A resume or follow-up rebuilt from durable state; its `live_request` is a
// `LiveRunRequest`.
using RebuiltControlRequest = run_control::RebuiltControlRequest;
// The live run request a rebuilt request carries, or null.
std::shared_ptr<LiveRunRequest> live_request_of(const RebuiltControlRequest& request);

// ---------------------------------------------------------------- preparation

// The workspace, conversation and session a caller is bound to, and the
// workspace revision it read.
struct DurableSessionBinding {
    std::string workspace_id, conversation_id, session_id;
    std::uint64_t workspace_revision = 0;
};

// The user's own endpoint and model, for the direct route.
struct DirectModelConfig {
    std::string endpoint, model_id;
};

// The agent runtime as the installation holds it.
struct LocatedRuntime {
    std::string runtime_version, pi_sdk_version;
    std::uint32_t health_protocol_version = 0, projection_schema_version = 0;
    agent_protocol::ExactRuntimeProvenance exact;
};

// What preparation asks of the running program about its agent runtime.
class PreparationHost {
public:
    virtual ~PreparationHost() = default;
    virtual std::optional<std::filesystem::path> runtime_executable() = 0;
    // The health probe; a success fills the process-wide runtime cache, a
    // failure empties it.
    virtual std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path& program) = 0;
    virtual std::expected<LocatedRuntime, std::string> locate_runtime() = 0;
    virtual std::expected<agent_runtime::Catalog, std::string> fetch_catalog() = 0;
    virtual std::expected<agent_runtime::PiModelSelection, std::string> select_model(
        const settings::Settings& settings, const agent_runtime::Catalog& catalog, std::string_view direct_model_id) = 0;
};
// Over the installed runtime, its health probe and its catalog cache.
std::shared_ptr<PreparationHost> installed_preparation_host();

// Freezes a new sealed skill set of the data space; its id.
using SkillSetFreezer =
    std::function<std::expected<std::string, std::string>(const db::V5Database&, std::string_view data_space_id)>;
// A sealed snapshot of the enabled skills; with no skill library in the
// data space, a sealed snapshot without entries.
std::expected<std::string, std::string> freeze_enabled_skill_set(const db::V5Database& database,
                                                                 std::string_view data_space_id);

struct LiveSessionPreparationRequest {
    std::optional<std::string> skill_set_snapshot_id;
    DurableSessionBinding binding;
    db::V5Database database;
    settings::Settings settings;
    DirectModelConfig direct_model;
    std::vector<std::string> tool_names;
    std::shared_ptr<PreparationHost> host;  // none: the runtime cannot be found
    std::optional<agent_store::RuntimeRoute> route_override;
    SkillSetFreezer freeze_skill_set = freeze_enabled_skill_set;
    // The agent task the run is tracked under; it is named in the run's
    // invocation and kept in step with the run (see `LiveRunRequest`).
    std::optional<std::string> task_id;
};

enum class TextOnly { No, Yes, Undetermined };

struct RuntimeProvenanceReference {
    std::string runtime_provenance_id, runtime_version, pi_sdk_version, content_hash;
    Json exact_json;
    std::uint32_t runtime_health_protocol_version = 0, projection_schema_version = 0;
};


struct PreparedLiveSession {
    std::optional<std::uint64_t> max_output_tokens;
    agent_store::AgentRunEnvelope envelope;
    agent_store::CapabilitySnapshot capability_snapshot;
    RuntimeProvenanceReference runtime_provenance;
    PreparedRunBinding run_binding;
    PreparedRunEpoch run_epoch_plan;
    std::optional<std::string> runtime_unavailable_reason;  // "health" or "incompatible"
    agent_store::RuntimeRoute route = agent_store::RuntimeRoute::pi;
    TextOnly text_only = TextOnly::Undetermined;
    // Carried for the run request.
    std::string data_space_id, principal_id;
    std::optional<std::string> case_id;
    agent_protocol::ExactRuntimeProvenance exact_provenance;
    std::uint64_t context_window = 0;
};

// The host side of a turn before any agent work: checks the binding,
// makes sure the session exists, freezes skills, runtime, model and
// capabilities, and fixes the run's identity and its validated envelope.
LiveResult<PreparedLiveSession> prepare_live_session(LiveSessionPreparationRequest request);
// Moves the prepared values into the run request; the caller adds the
// agent run, the lawyer's message and any continuation.
void apply_prepared_session(LiveRunRequest& request, const PreparedLiveSession& prepared);

// The run loop's request for a prepared turn over the launcher's launch:
// the model, thinking level and runtime build are the ones preparation
// froze, never re-read from the settings. A launch of another model or
// build is refused.
std::expected<agent_run::PiRunRequest, std::string> prepared_pi_run_request(const PreparedLiveSession& prepared,
                                                                           const agent_runtime::PiRunLaunch& launch);
// The same over a launch prepared now from the settings in force and the
// program's credential broker (refused without one, or for a turn frozen
// to the thin fallback).
std::expected<agent_run::PiRunRequest, std::string> launch_prepared_pi_run(
    const std::shared_ptr<credentials::CredentialBroker>& broker, const PreparedLiveSession& prepared);

// The UUID-shaped id of a record whose identity is its content.
std::string stable_record_id(std::string_view kind, std::string_view key);

// ---------------------------------------------------------------- the answer

// A finding of the diligence evaluation gate for an answer, or none.
using DiligenceEvaluationGate = std::function<std::optional<std::string>(std::string_view answer)>;
// The answer the lawyer may rely on: a partly saved report correction, an
// override, unproven host operations, a verification claim without a
// working verification tool, and a diligence answer's quality note.
std::string compose_final_answer(std::string_view final_text,
                                 const std::vector<run_control::ToolExecutionRecord>& records,
                                 const std::optional<std::string>& override_text, std::uint8_t task_kind,
                                 const DiligenceEvaluationGate& diligence_gate = {});
std::optional<std::string> verification_claim_warning(std::string_view answer,
                                                      const std::vector<run_control::ToolExecutionRecord>& records);
std::string contract_quality_note(const std::vector<std::string>& findings);

// What a report correction turn really saved, from the tool's receipt.
std::string report_correction_outcome(const db::V5Database& database, std::string_view data_space_id,
                                      std::string_view run_id, std::string_view session_id, bool stopped);
// "本次报告修改未保存。" gets the reason and the next step.
std::string add_correction_guidance(std::string_view message, std::string_view final_text,
                                    const std::vector<run_control::ToolExecutionRecord>& records);

// Whether a run may start, and on which route (2: the thin fallback).
struct RunRefusal {
    std::string message;
    bool retryable = false, user_visible = true, replayed = false;
};
struct RuntimeAdmission {
    enum class Kind { StartPi, StartThinFallback, RefusePiUnreachable, RefuseFallbackUnsupported, RefuseRouteMismatch };
    Kind kind = Kind::StartPi;
    RunRefusal refusal;
};
RuntimeAdmission admit_runtime_route(std::uint8_t route, const std::optional<std::string>& runtime_reason,
                                     const agent_store::AgentRunEnvelope& envelope);
RunRefusal build_pi_unreachable_refusal(const std::optional<std::string>& reason);
std::string known_runtime_reason_code(std::string_view reason, std::string_view fallback);

// The installation's id: the one the running program holds, else the
// first principal's of the data space.
std::expected<std::optional<std::string>, std::string> resolve_installation_id(
    const db::V5Database& database, std::string_view data_space_id, const std::optional<std::string>& held);

// ---------------------------------------------------------------- legal skills

// The skills closed for a turn: by case scope, scenario (0 litigation,
// 1 criminal, 2 enforcement, 3 diligence, 4 consultation) and hearing binding.
std::vector<std::string> closed_turn_skills(bool case_scope, std::optional<std::uint8_t> scenario, bool hearing_bound);
// The frozen skills without the closed ones; unreadable facts close more.
std::vector<FrozenLegalSkill> gate_turn_skills(const db::V5Database& database, std::string_view data_space_id,
                                               std::string_view session_id, const std::optional<std::string>& case_id,
                                               std::vector<FrozenLegalSkill> skills);
std::expected<FrozenLegalSkill, std::string> find_frozen_legal_skill(const std::vector<FrozenLegalSkill>& skills,
                                                                     std::string_view name);
std::expected<std::string, std::string> render_legal_skill_catalog(const std::vector<FrozenLegalSkill>& skills,
                                                                   const std::optional<std::string>& requested);
struct LegalSkillCatalogResult {
    enum class Status { HostWriteRows, Appended, Skipped };
    Status status = Status::Skipped;
    std::size_t count = 0;
    std::vector<FrozenLegalSkill> rows;  // host-write rows only
};
// Installs `read_legal_skill` over the skills and appends the catalog to
// the run's prompt.
LiveResult<LegalSkillCatalogResult> append_legal_skill_catalog(bool host_write, const std::vector<FrozenLegalSkill>& skills,
                                                               const std::optional<std::string>& requested,
                                                               agent_run::PiRunRequest& run);
LiveResult<void> check_run_ledger_binding(const PreparedRunEpoch& plan, const PreparedRunBinding& binding);

// ---------------------------------------------------------------- the runtime port

struct SessionContextUsage {
    struct Usage {
        std::uint64_t input_tokens = 0, output_tokens = 0, context_window = 0;
    };
    std::optional<Usage> last_usage;
    std::uint64_t cumulative_input_tokens = 0, cumulative_output_tokens = 0, context_window = 0;
};

class LiveSessionRuntime {
public:
    virtual ~LiveSessionRuntime() = default;
    // Opens the run durably and returns once it is open (or failed).
    virtual LiveResult<StartedRun> start_live_turn(const agent_store::AgentRunEnvelope& envelope,
                                                   LiveRunRequest request) = 0;
    virtual LiveResult<void> steer_live_session(std::string_view session_id, std::string text) = 0;
    // Queues the request's message as the session's continuation, claims it,
    // checks it against the request's prepared binding and the session as
    // it stands, and opens the next epoch with it.
    virtual LiveResult<StartedRun> start_follow_up_turn(const agent_store::AgentRunEnvelope& envelope,
                                                        LiveRunRequest request) = 0;
    virtual LiveResult<void> pause_live_run(std::string_view run_id) = 0;
    virtual LiveResult<StartedRun> resume_live_run(RebuiltControlRequest request) = 0;
    virtual LiveResult<void> cancel_live_run(std::string_view run_id) = 0;
    virtual bool is_live_run(std::string_view run_id) = 0;
    virtual LiveResult<void> compact_live_session() = 0;
    virtual LiveResult<std::uint64_t> reserved_noop() { return 0; }
    virtual std::optional<SessionContextUsage> read_session_context_usage(std::string_view session_id) = 0;
    // The runs of this process that can still be stopped, by run id.
    virtual std::vector<std::string> live_run_ids() = 0;
    // Drives a host-prepared background run to its end on the request's own
    // event channel and controls and returns what the run loop returned.
    // The host keeps the run's durable record itself: nothing is written
    // here, and nothing is sent to the workbench.
    virtual LiveResult<agent_run::PiRunOutcome> run_headless_turn(agent_run::PiRunRequest request) {
        (void)request;
        return std::unexpected(LiveSessionError::unavailable());
    }
};

// ---------------------------------------------------------------- live projection

struct LiveProjectionKey {
    std::string data_space_id, workspace_id, principal_id, session_id, run_id, request_id;
    std::int64_t run_epoch = 0;
    auto operator<=>(const LiveProjectionKey&) const = default;
};
struct LiveProjectionEntry {
    std::string run_id, request_id;
    std::int64_t run_epoch = 0;
    std::vector<Json> activities, tool_states, deltas;
    std::uint64_t counter = 0;
    bool cleared = false, paused = false, evicted_older = false, live = true;
};
// The bounded registry of live runs the workbench screen reads: at most 32,
// the oldest evicted first. Runs without a workspace scope or epoch are
// never held.
class WorkbenchLiveProjection {
public:
    static constexpr std::size_t kCapacity = 32;
    bool register_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    bool mark_paused(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    bool remove_entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch);
    std::optional<LiveProjectionEntry> entry(const agent_store::AgentRunEnvelope& envelope, std::int64_t run_epoch) const;
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<LiveProjectionKey> age_;
    std::map<LiveProjectionKey, LiveProjectionEntry> entries_;
};

// The "context-usage" event of a session after a turn reported usage.
Json build_context_usage_event(std::string_view session_id, std::int64_t run_epoch, std::string_view request_id,
                               const SessionContextUsage& usage);
// Drops repeated user messages from the history a turn resends, and a
// trailing run equal to the current input.
void dedupe_resend_history(std::vector<agent_run::HistoryEntry>& history, std::optional<std::string_view> current_input);

// Records a plain assistant message into a live run's session.
class AssistantTurnRecorder {
public:
    virtual ~AssistantTurnRecorder() = default;
    virtual LiveResult<void> record_plain_assistant_message(std::string_view workspace_label,
                                                            std::string_view session_id, std::string_view text) = 0;
};

// ---------------------------------------------------------------- run controls

struct HostControlRequest {
    enum class Kind { Pause, Resume, Steer, FollowUp, Cancel };
    Kind kind = Kind::Pause;
    std::string run_id, session_id, text;
};
std::string_view host_control_kind_text(HostControlRequest::Kind kind);  // "pause", "follow-up", ...

using RunControlPort = run_control::RunControlPort;

// The run hub: the bridge, the event sink and the assistant recorder, with
// the dispatch of host-prepared runs and controls. Shared process-wide.
class WorkbenchRunHub final : public RunControlPort {
public:
    WorkbenchRunHub(std::shared_ptr<LiveSessionRuntime> runtime, std::shared_ptr<WorkbenchEventSink> sink,
                    std::shared_ptr<AssistantTurnRecorder> recorder = nullptr)
        : runtime_(std::move(runtime)), sink_(std::move(sink)), recorder_(std::move(recorder)) {}

    LiveSessionRuntime& runtime() const { return *runtime_; }
    WorkbenchEventSink& sink() const { return *sink_; }
    AssistantTurnRecorder* recorder() const { return recorder_.get(); }

    // Starts a host-prepared run; the start and a start failure are
    // announced as "run-state" events.
    LiveResult<StartedRun> dispatch_host_session_request(const agent_store::AgentRunEnvelope& envelope,
                                                         LiveRunRequest request);
    // Runs a host-prepared background run (no workbench turn) and awaits its
    // end: the outcome with its tool results, or the runtime's message, the
    // provider's refusal (HTTP status and code) or another failure; without
    // a runtime, "session runtime is unavailable". The request's events and
    // controls stay the caller's.
    LiveResult<agent_run::PiRunOutcome> dispatch_host_session_request(agent_run::PiRunRequest request);
    // Pause, steer and cancel; resume and follow-up need a rebuilt request.
    // A success is announced as "control-ack".
    std::expected<void, std::string> dispatch_host_control(const HostControlRequest& request);
    std::expected<StartedRun, std::string> dispatch_rebuilt_control(RebuiltControlRequest request);

    std::expected<void, std::string> pause(std::string_view run_id) override;
    std::expected<void, std::string> cancel(std::string_view run_id) override;
    std::expected<void, std::string> steer(std::string_view run_id, std::string_view session_id,
                                           std::string_view content) override;
    std::expected<void, std::string> resume(RebuiltControlRequest request) override;

private:
    std::shared_ptr<LiveSessionRuntime> runtime_;
    std::shared_ptr<WorkbenchEventSink> sink_;
    std::shared_ptr<AssistantTurnRecorder> recorder_;
};

// ---------------------------------------------------------------- the bridge

struct LiveSessionOptions {
    // How long a start waits for the run to be durably open; a turn that
    // never reports back fails the start instead of hanging it, and is
    // cancelled once it opens.
    std::chrono::milliseconds start_wait{30'000};
    // How long the end of the turn waits for the event pump to drain.
    std::chrono::milliseconds pump_wait{10'000};
    // The workbench's registry of live runs, when the workbench holds one.
    std::shared_ptr<WorkbenchLiveProjection> live_projection;
    // The credential vault's master key, which seals a follow-up's message
    // in the continuation queue.
    std::filesystem::path master_key_path;
};

// The only implementation of the runtime port.
std::shared_ptr<LiveSessionRuntime> make_live_session_bridge(db::V5Database database,
                                                             std::shared_ptr<WorkbenchEventSink> sink,
                                                             LiveSessionOptions options = {});

// The bridge's recorder of plain assistant messages into live runs.
std::shared_ptr<AssistantTurnRecorder> plain_message_recorder(const std::shared_ptr<LiveSessionRuntime>& bridge);

// ---------------------------------------------------------------- resume

// What the workbench resume service works with.
struct WorkbenchResumeContext {
    db::V5Database database;
    std::filesystem::path master_key_path;
    std::shared_ptr<PreparationHost> host;
    std::function<settings::Settings()> settings;
    std::vector<std::string> tool_names;
    // The run loop's request of the prepared next epoch (launch, credential,
    // model); its failure means the AI credential cannot be read.
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const PreparedLiveSession&)> build_run;
    // The lawyer's turn that the resumed run continues with.
    std::string resume_text = "继续";
    // The application's managed state, which the host tools of a resumed
    // case run reach (the recognition port of the visual annotation); null
    // outside the program. Never owned.
    const commands::ManagedState* application = nullptr;
};
// A paused run's validated facts become the resume request of the next
// epoch of its session, prepared, proven and claimed; or the sentence for
// the lawyer why it cannot go on.
run_control::RebuildAnswer rebuild_workbench_resume(const WorkbenchResumeContext& context,
                                                    const run_control::ResumeControlBasis& basis);
// The resume service over the installed runtime, the settings file and the
// credential broker.
run_control::RebuildResumeRequestFn workbench_resume_service(db::V5Database database,
                                                             std::filesystem::path master_key_path,
                                                             std::shared_ptr<credentials::CredentialBroker> broker,
                                                             const commands::ManagedState* application = nullptr);

// ---------------------------------------------------------------- the tools of a resumed case run

struct ResumeCaseToolInput {
    db::V5Database database;
    base::V5Paths paths;
    std::string data_space_id, case_id;
    // The run has a host tool scope of its own.
    bool run_tool_scope = false;
};
// The tools a scenario (0 litigation, 1 criminal, 2 enforcement,
// 3 diligence, 4 consultation) takes out of a resumed case run.
std::set<std::string> resume_case_tools_removed(std::uint8_t scenario, bool appeal_eligible);
// The host tools of a resumed run on a case workspace, in their order; a
// case no longer active or without exactly one active case workspace is
// refused.
LiveResult<host_tools::ToolSet> build_resume_case_tool_set(const ResumeCaseToolInput& input);

// The task center's reach of live runs, over the hub.
std::shared_ptr<run_control::TaskCenterRunControl> task_center_run_control(std::shared_ptr<WorkbenchRunHub> hub);

// ---------------------------------------------------------------- shutdown

// Cancels every running workbench run of the store through the hub, in
// order of run id, and waits until none of them is running any more (or
// `cancel` fires). The failure is "active_agent_run_query_failed" or
// "workbench_service_unavailable".
std::expected<void, std::string> cancel_workbench_runs_on_shutdown(const db::V5Database* database,
                                                                   WorkbenchRunHub* hub,
                                                                   const core::CancelToken& cancel);
// The interactive runs left "running", by run id.
std::expected<std::vector<std::string>, std::string> list_running_workbench_runs(const db::V5Database& database);

}  // namespace qm::live_session
