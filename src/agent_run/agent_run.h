// The run loop of one agent run: it starts one agent runtime process for a
// run request, writes the start frame and the credential, reads the
// runtime's lines until the run settles, answers the runtime's host tool
// calls, delegations, compactions and credential write-backs, enforces the
// liveness windows and the guards, and ends with an outcome or an error.
//
// The loop owns nothing outside the run: the process comes from a starter,
// tools from a dispatcher, the vault, the store and the trace from small
// interfaces the caller passes in.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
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
#include <utility>
#include <vector>

#include "agent_protocol/citation_quotes.h"
#include "agent_protocol/messages.h"
#include "agent_protocol/provenance.h"
#include "agent_protocol/request_checks.h"
#include "agent_protocol/requests.h"
#include "agent_protocol/runtime_records.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sync.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::agent_run {

using core::Json;
namespace ap = agent_protocol;

// ---------------------------------------------------------------- errors and outcome

struct AgentLlmError {
    enum class Kind { RuntimeUnavailable, Unreachable, ProviderRejected, StreamParse, Incomplete, Cancelled };
    Kind kind = Kind::RuntimeUnavailable;
    std::string message;  // all but ProviderRejected's code
    std::string code;     // ProviderRejected
    std::uint16_t status = 0;
    bool retryable = false;

    static AgentLlmError of(Kind kind, std::string m) {
        AgentLlmError e;
        e.kind = kind;
        e.message = std::move(m);
        return e;
    }
    static AgentLlmError runtime_unavailable(std::string m) { return of(Kind::RuntimeUnavailable, std::move(m)); }
    static AgentLlmError unreachable(std::string m) { return of(Kind::Unreachable, std::move(m)); }
    static AgentLlmError stream_parse(std::string m) { return of(Kind::StreamParse, std::move(m)); }
    static AgentLlmError incomplete(std::string m) { return of(Kind::Incomplete, std::move(m)); }
    static AgentLlmError cancelled() { return of(Kind::Cancelled, {}); }
    static AgentLlmError provider_rejected(std::string code, std::string message, std::uint16_t status,
                                           bool retryable) {
        return {Kind::ProviderRejected, std::move(message), std::move(code), status, retryable};
    }
    // "Agent Runtime 不可用:…", "LLM 不可达:…", "LLM Provider 拒绝 HTTP …",
    // "LLM 流式响应解析失败:…", "回答未完成:…", "用户取消".
    std::string text() const;
};

enum class RuntimeFailureCategory {
    authentication, quota, rate_limit, model_not_found, context_limit, provider_4xx, provider_5xx, dns, tls,
    timeout, connection_reset, runtime_unavailable, process_exit, protocol, tool, cancelled, execution,
    empty_response
};
// The trace's form ("provider4xx") and the activity label's ("provider_4xx").
std::string_view runtime_failure_category_trace_text(RuntimeFailureCategory category);
std::string_view runtime_failure_category_label(RuntimeFailureCategory category);

std::string sanitize_provider_error_code(std::uint16_t status, std::string_view code);
RuntimeFailureCategory classify_provider_error(std::uint16_t status, std::string_view code);
std::string failure_category_label(const std::optional<ap::PiProviderRejectionV1>& rejection, std::string_view code);
// The text of a runtime `error` without a provider rejection.
std::string runtime_error_text(std::string_view code, std::string_view message);
std::string agent_llm_error_user_message(const AgentLlmError& error);
std::string verification_error_user_message(const AgentLlmError& error);

// One finished host tool call as the run keeps it.
struct RunToolResult {
    std::string tool;
    std::string host_call_id;
    std::optional<std::string> error_message;
    Json arguments;
    std::optional<Json> details;
    std::int64_t started_at_ms = 0, finished_at_ms = 0;
    std::uint32_t credits_used = 0;
    bool kb_hit = false;
    bool success = false;
};

struct LastTurnFigures {
    std::uint32_t reply_chars = 0;
    std::uint32_t tool_calls = 0;
};
struct ReplyFailure {
    std::string code, message;
};
std::optional<ReplyFailure> final_reply_failure(bool allow_empty_reply, std::string_view reply,
                                                std::string_view stop_reason, bool question_pending);
std::optional<ReplyFailure> empty_final_response_failure(bool allow_empty_reply, std::string_view stop_reason,
                                                         bool question_pending,
                                                         const std::optional<LastTurnFigures>& last_turn,
                                                         const std::vector<RunToolResult>& tool_results);

// ---------------------------------------------------------------- ask-user cards

struct TrustedCaseOverviewConfirmationProposal { std::string field_name, candidate_option; };
struct TrustedExecutionLeadCandidateConfirmationProposal { std::string candidate_id, candidate_option; };
struct TrustedDiligenceProfileConfirmationProposal { std::string field; };
struct TrustedDiligenceKindProposal { std::string kind; };

struct AskQuestion {
    std::string question;
    std::vector<std::string> options;
    bool allow_input = false;
    bool multiple = false;
    std::optional<std::uint64_t> min_selections, max_selections;
    std::optional<TrustedCaseOverviewConfirmationProposal> trusted_confirmation;
    std::optional<TrustedExecutionLeadCandidateConfirmationProposal> trusted_execution_lead_confirmation;
    std::optional<TrustedDiligenceProfileConfirmationProposal> trusted_diligence_profile_confirmation;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_round_resolution;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_eval_angle;
    std::optional<TrustedDiligenceKindProposal> trusted_diligence_playbook_confirmation;
};
std::optional<std::string> ask_option_text(const Json& value);
std::optional<AskQuestion> parse_ask_question(const Json& value);
std::vector<AskQuestion> parse_ask_user_questions(const Json& args);

// ---------------------------------------------------------------- reply citations

// One element of a reply's citation list, from an object or a positional
// array; the error is the decoder's text.
std::expected<ap::Citation, std::string> decode_citation(const Json& value);

// ---------------------------------------------------------------- tool arguments, labels, frames

struct NormalizedToolArguments {
    Json arguments;  // an object
    bool validate_against_frozen_tool = false;
};
// The error is the text a response-parse failure carries.
std::expected<NormalizedToolArguments, std::string> normalize_tool_arguments(std::string_view tool,
                                                                             const Json& arguments);

// The conservative repair of a JSON text a model wrote.
enum class JsonRepairStage { Strict, ControlCharacters, TrailingCommas, BalancedDelimiters, ExcessClosers };
std::string_view json_repair_stage_name(JsonRepairStage stage);
struct RepairedJson {
    Json value;
    JsonRepairStage stage = JsonRepairStage::Strict;
};
std::expected<RepairedJson, std::string> repair_json_text(std::string_view text);

// The name a diagnostic line may show for a tool: the tool's own name when
// the system offers it, else a reference label.
std::string tool_label(std::string_view tool, const std::set<std::string, std::less<>>& run_tool_names);

class RecentFrameTypes {
 public:
    void remember(const std::optional<std::string>& type);
    std::string joined() const;  // oldest first, joined with ","
    const std::deque<std::string>& entries() const { return entries_; }

 private:
    std::deque<std::string> entries_;
};

// The runtime's id when it is safe to name the call by, else a digest form.
std::string host_call_id(std::string_view tool_call_id);

// ---------------------------------------------------------------- guards and fuses

struct RunGuardLimits {
    std::optional<std::uint32_t> max_model_turns = 64;
    std::optional<std::uint32_t> max_repeated_calls = 3;
    std::optional<std::uint32_t> max_consecutive_failures = 3;
    std::chrono::milliseconds handshake_timeout{20'000};
    std::chrono::milliseconds first_event_timeout{300'000};
    std::chrono::milliseconds inactivity_timeout{900'000};
    std::chrono::milliseconds total_timeout{7'200'000};
};
RunGuardLimits run_guard_limits(const std::optional<std::string>& provider_id);

struct GuardStop {
    enum class Kind { TurnLimit, RepeatedCall, ToolFailure };
    Kind kind = Kind::TurnLimit;
    std::uint32_t max = 0;
    std::string tool;  // RepeatedCall: the tool; ToolFailure: the tool_ref
    std::string reason_code, first_reason;
    std::uint32_t count = 0;
    std::string message() const;
    std::string_view failure_code() const;  // "turn_limit_fuse", ...
};

struct RunGuardState {
    std::optional<std::pair<std::string, std::array<std::uint8_t, 32>>> last_call;
    std::uint32_t repeat_count = 0;
    std::optional<std::pair<std::string, std::string>> last_failure;
    std::optional<std::string> first_reason;
    std::optional<std::uint32_t> last_failure_turn;
    std::uint32_t failure_count = 0;
    std::uint32_t same_turn_streak = 0;
    bool first_failure_noted = false;
    std::uint32_t model_turn = 0;
    RunGuardLimits limits;

    // One more `turn_start`; the turn-limit stop when it is exceeded.
    std::optional<GuardStop> note_turn_start();
    std::optional<GuardStop> check_repeated_call(std::string_view tool, const Json& arguments);
    std::optional<GuardStop> record_tool_failure(std::string_view tool_ref, std::string_view reason_code,
                                                 std::string_view reason);
    void reset_tool_failures();
    void clear_repeated_call();
};

bool has_earlier_deepseek_key_failure(std::string_view tool, const std::vector<RunToolResult>& results);
bool is_source_failure_code(std::string_view tool, std::string_view code);
bool is_connector_refusal_code(std::string_view code);
std::string failure_reason_text(std::string_view code, const std::optional<std::string>& message);
std::string clip_reason_text(std::string_view text);
bool content_reports_legal_data_unavailable(std::string_view content);

// ---------------------------------------------------------------- web research source stops

struct HostToolCallOutcome;

std::optional<std::string> web_source_of_tool(std::string_view tool);
std::string no_result_key(std::string_view tool, const Json& arguments);

struct WebSourceStops {
    std::map<std::string, std::string> stopped;
    std::map<std::string, std::uint8_t> transient_failures;
    std::set<std::string> no_result_keys;
    std::map<std::string, std::uint8_t> no_result_counts;

    std::optional<std::string> stopped_source_text(std::string_view tool) const;
    std::optional<std::string> same_query_retry_text(std::string_view tool, const Json& arguments) const;
    bool record_source_failure(std::string_view tool, const Json& arguments, std::string_view code,
                               std::string_view reason);
};
void mark_result_source_stopped(HostToolCallOutcome& outcome);

// ---------------------------------------------------------------- liveness

enum class LivenessPhase { Handshake, AwaitingFirstEvent, Active };
enum class LivenessVerdict { Continue, Cancelled, StartupTimedOut, Stalled, ExtremeDurationExceeded };

// All instants are durations since the run's start.
struct Liveness {
    LivenessPhase phase = LivenessPhase::Handshake;
    std::chrono::milliseconds phase_start{0};
    std::chrono::milliseconds last_activity{0};
    RunGuardLimits limits;
    bool cancelled = false;

    LivenessVerdict verdict(std::chrono::milliseconds elapsed) const;
    std::chrono::milliseconds remaining(std::chrono::milliseconds elapsed) const;
    void note_activity(std::chrono::milliseconds now);
    void note_refresh(std::chrono::milliseconds now) { last_activity = now; }
    void note_ready(std::chrono::milliseconds now);
};

// ---------------------------------------------------------------- case-overview steering

struct ReadSpan {
    std::string doc_id;
    std::uint64_t page_from = 0, page_to = 0, offset = 0, length = 0;
    auto operator<=>(const ReadSpan&) const = default;
};

struct SteeringDecision {
    enum class Kind { None, WrapUp, Fail };
    Kind kind = Kind::None;
    bool approaching_turn_limit = false;
    std::uint32_t remaining_turns = 0;
    std::uint32_t consecutive_idle_turns = 0;
    std::uint32_t idle_turns_after_wrap_up = 0;
    std::string text;
};

// The steering of a run with an explicit turn budget: it watches what the
// model reads and writes and, near the end of the budget or when the model
// only re-reads, tells it to finish, and stops a run that still idles.
struct CaseOverviewSteering {
    std::set<std::string> documents_read_through;
    std::set<ReadSpan> read_spans;
    std::set<std::pair<std::string, std::uint64_t>> search_hits;
    std::uint32_t turn_limit = 0;
    std::uint32_t turns_started = 0;
    std::uint32_t consecutive_idle_turns = 0;
    std::uint32_t idle_turns_after_wrap_up = 0;
    bool wrap_up_sent = false;
    bool wrap_up_for_idle_spin = false;
    bool report_written = false;
    bool projection_submitted = false;
    bool must_read_pending = false;
    bool other_tool_used = false;
    bool read_progress = false;
    bool final_tool_succeeded = false;
    bool idle_read = false;

    void begin_turn(std::uint32_t turns);
    void record_tool_result(std::string_view tool, const Json& arguments, std::string_view result, bool ok);
    SteeringDecision evaluate_turn();
    // The code and text that replace the turn-limit fuse's, when any.
    std::optional<std::pair<std::string, std::string>> turn_limit_replacement() const;
};

// ---------------------------------------------------------------- the runtime process

struct RuntimeLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    // Start from an empty environment and add no proxy variables.
    bool clean_environment = false;
};

struct LineRead {
    enum class Kind { Line, Eof, TimedOut, Interrupted, Error };
    Kind kind = Kind::Eof;
    std::string line;   // Line
    std::string error;  // Error: the system's text
};

// One started runtime process, as the loop drives it. Destroying it kills a
// child that still runs.
class RuntimeProcess {
 public:
    virtual ~RuntimeProcess() = default;
    virtual pid_t pid() const = 0;
    virtual bool has_stdin() const { return true; }
    virtual bool has_stdout() const { return true; }
    // Writes all of `bytes`; the error is the system's text.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> flush() { return {}; }
    virtual void close_stdin() = 0;
    // The next line of standard output without its line feed, waiting until
    // `deadline`; `interrupt` ends the wait early (Interrupted) without
    // losing output.
    virtual LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) = 0;
    // The last lines the process wrote to its standard error (scrubbed of
    // the run's secrets), waiting at most `wait` for the reader.
    virtual std::vector<std::string> stderr_tail(std::chrono::milliseconds wait) = 0;
    virtual void kill() = 0;
    // The exit once the process has ended before `deadline`.
    virtual std::optional<core::ExitStatus> wait(core::Deadline deadline) = 0;
};

class RuntimeStarter {
 public:
    virtual ~RuntimeStarter() = default;
    // The error is the text a start failure is described with.
    virtual std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) = 0;
};

// ---------------------------------------------------------------- host tools

struct HostToolCallOutcome {
    std::string tool_call_id;
    std::string tool;
    std::string content;
    std::optional<std::string> error_message;
    std::optional<std::string> error_code;
    Json arguments;
    std::optional<Json> details;
    struct Attachment {
        std::optional<std::string> bytes;
        std::string mime_type, sha256;
    };
    std::vector<Attachment> content_blocks;
    std::uint32_t credits_used = 0;
    bool success = false;
    bool kb_hit = false;
    std::int64_t started_at_ms = 0, finished_at_ms = 0;
};

// The run's frozen tools as the loop reaches them.
class HostToolDispatcher {
 public:
    virtual ~HostToolDispatcher() = default;
    virtual bool has_tool(std::string_view name) const = 0;
    virtual std::optional<std::string> activity_label(std::string_view tool, const Json& arguments) const = 0;
    // Nothing when the arguments fit the frozen tool's input schema, else the
    // refusal ("修复后的工具参数无法匹配本轮冻结 Tool，已拒绝执行" for a tool
    // the run does not hold).
    virtual std::optional<std::string> validate_arguments(std::string_view tool, const Json& arguments) const = 0;
    // Runs the call; `cancel` is set when the run is cancelled meanwhile.
    virtual HostToolCallOutcome dispatch(const core::CancelToken& cancel, std::string_view tool_call_id,
                                         std::string_view tool, const Json& arguments) = 0;
};

// A chat hook around every host tool call.
class ChatHook {
 public:
    virtual ~ChatHook() = default;
    // A text refuses the call.
    virtual std::optional<std::string> before_call(std::string_view tool, const Json& arguments) = 0;
    // Every dispatched call, failed ones included: its content, credits,
    // knowledge-base hit and success.
    virtual void after_call(std::string_view tool, const HostToolCallOutcome& outcome) = 0;
    // A completed run's token totals, as its outcome reports them.
    virtual void on_run_end(std::uint64_t /*input_tokens*/, std::uint64_t /*output_tokens*/) {}
};

// ---------------------------------------------------------------- trace, vault, store

struct RunFailureRecord {
    std::string code, message, stop_reason;
    std::vector<std::string> stderr_lines;
    std::optional<int> exit_code;
};

struct PiRunEvent;

// The run's trace; every operation is best effort.
class RunTraceRecorder {
 public:
    virtual ~RunTraceRecorder() = default;
    // The run's start frame, once it is built and checked; before it no
    // record is asked for.
    virtual void begin(const ap::PiStartRequest& /*frame*/) {}
    // Every event the run sends its caller, for the counters of the records.
    virtual void observe(const PiRunEvent&) {}
    virtual void record_run_failure(const RunFailureRecord&) {}
    virtual void record_provider_failure(const ap::PiProviderRejectionV1&, std::string_view /*message*/,
                                         std::string_view /*stop_reason*/) {}
    virtual void record_empty_final_response(std::string_view /*message*/, std::string_view /*stop_reason*/,
                                             const ap::PiUsage&) {}
    virtual void record_request_completed(std::string_view /*stop_reason*/, const ap::PiUsage&) {}
    virtual void note_runtime_versions(std::string_view /*sidecar*/, std::string_view /*sdk*/) {}
    virtual void record_turn_finished(std::uint32_t /*turn*/) {}
    virtual void record_retry_started(const ap::msg::RetryStarted&) {}
    virtual void record_retry_finished(const ap::msg::RetryFinished&) {}
    // The closing record of a run that ended without an explicit one.
    virtual void record_unclassified_early_return(const AgentLlmError&) {}
};

struct CredentialBinding {
    ap::PiCredentialBinding wire;
    std::string storage_provider_or_connector_id;
    std::optional<std::string> owner_scope;
    std::string kind = "pi_credential_bundle";
};

struct CommittedCredential {
    std::string credential_handle;
    std::int64_t revision = 0;
};

struct CredentialAuditEntry {
    std::string action, provider_id, credential_handle;
    std::optional<std::int64_t> previous_revision;
    std::int64_t revision = 0;
    std::string state, run_id;
};

// What the loop needs of the credential vault for a leased credential.
class RunCredentialVault {
 public:
    virtual ~RunCredentialVault() = default;
    // Looks the credential up, checks it against the binding, leases the
    // secret and builds the `credential_deliver` line (without its line
    // feed); the error is the text the run fails with.
    virtual std::expected<std::string, std::string> deliver_frame(const CredentialBinding& binding) = 0;
    // Saves a refreshed secret, compare-and-swap on the binding's revision.
    virtual std::expected<CommittedCredential, std::string> save_writeback(const CredentialBinding& binding,
                                                                           std::string_view secret) = 0;
    virtual std::expected<CommittedCredential, std::string> mark_valid(const CommittedCredential& committed) = 0;
    virtual void audit(const CredentialAuditEntry&) {}
};

// The vault of a leased credential over the credential broker; `audit`
// receives the audit entries (best effort).
std::shared_ptr<RunCredentialVault> broker_run_credential_vault(
    std::shared_ptr<const credentials::CredentialBroker> broker,
    std::function<void(const CredentialAuditEntry&)> audit = nullptr);

struct RunCredential {
    enum class Kind { Leased, Inline };
    Kind kind = Kind::Inline;
    std::optional<std::string> provider_id;
    std::string inline_payload;  // Inline: the PiCredential JSON
    // Leased
    std::shared_ptr<RunCredentialVault> vault;
    std::string credential_handle;
    std::int64_t revision = 0;
    std::string storage_provider_or_connector_id;
    std::optional<std::string> owner_scope;
    std::string credential_kind = "api_key";
};

struct CompactionCommit {
    std::string compaction_event_id, summary;
    std::uint64_t folded_through_revision = 0;
};
class HostProjectionCommitter {
 public:
    virtual ~HostProjectionCommitter() = default;
    virtual std::expected<void, AgentLlmError> commit_compaction(const CompactionCommit& commit) = 0;
};

struct DelegationError {
    enum class Kind { Database, Serialization, InvalidRequest, ParentNotFound, ExpandsParent, RuntimeValidation };
    Kind kind = Kind::InvalidRequest;
    std::string detail;
    std::string text() const;
};
struct AuthorizedChild {
    std::string parent_run_id, child_run_id, child_task_id, child_session_id, capability_snapshot_id;
};
struct RunIdentity {
    std::string run_id, session_id, capability_snapshot_id;
    std::uint64_t run_epoch = 0, session_revision = 0;
};
// The store's side of sub-agent delegation.
class DelegationAuthority {
 public:
    virtual ~DelegationAuthority() = default;
    virtual std::expected<AuthorizedChild, DelegationError> authorize_delegation(
        const RunIdentity& parent, const ap::msg::DelegationRequest& request) = 0;
    virtual std::expected<void, DelegationError> complete_delegation(std::string_view parent_run_id,
                                                                     std::string_view child_run_id, bool success) = 0;
};

// ---------------------------------------------------------------- events and controls

struct ActivityItem {
    enum class What { RunStarted, TurnStarted, TurnEnded, ToolCallStarted, ToolCallFinished, RunSettled, RuntimeError };
    What what = What::RunStarted;
    std::string source = "pi";
    std::uint32_t sequence = 0;
    std::uint32_t model_turn = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> category;
    std::string tool, host_call_id;
    std::optional<std::string> label;
};

struct PiRunEvent {
    enum class Kind { Activity, TextDelta, ReasoningDelta, Heartbeat, ToolProgress, QuestionCard, Usage };
    Kind kind = Kind::Activity;
    ActivityItem activity;
    std::string text;
    std::optional<RunToolResult> tool_result;
    std::vector<AskQuestion> questions;
    std::string model_id;
    std::uint64_t prompt_tokens = 0, completion_tokens = 0;
};
using RunEventChannel = core::Channel<PiRunEvent>;

// The caller's controls of a running loop. Destroying the controller
// cancels the run, as a dropped cancel sender does.
class RunControls {
 public:
    void cancel();
    void pause();
    void steer(std::string text);
    void close_steer();

    // The loop's side: the first pending input in the fixed order, else
    // None with the token that the next control will cancel.
    enum class Input { None, Cancel, Pause, Steer, SteerClosed };
    Input take(std::string& steer_text, bool pause_open, bool steer_open, core::CancelToken& wake);
    // Cancelled with the run; handed to host tool calls.
    core::CancelToken run_cancel_token() const;

 private:
    void wake_locked();
    mutable std::mutex mu_;
    bool cancelled_ = false;
    bool paused_ = false;
    bool steer_closed_ = false;
    std::deque<std::string> steers_;
    core::CancelToken wake_;
    core::CancelToken run_cancel_;
};
class RunController {
 public:
    RunController() : controls_(std::make_shared<RunControls>()) {}
    RunController(RunController&&) = default;
    RunController& operator=(RunController&&) = default;
    ~RunController() {
        if (controls_) controls_->cancel();
    }
    RunControls& operator*() const { return *controls_; }
    RunControls* operator->() const { return controls_.get(); }
    std::shared_ptr<RunControls> share() const { return controls_; }

 private:
    std::shared_ptr<RunControls> controls_;
};

// ---------------------------------------------------------------- the run request

struct DurableBinding {
    std::string run_id, session_id;
    std::uint64_t run_epoch = 1;
    std::uint64_t session_revision = 0;
    std::string capability_snapshot_id;
    std::string request_id, invocation_id;
    Json runtime_provenance;  // the provenance the run was admitted with
};

struct HistoryEntry {
    std::string role, content;
    std::uint64_t revision = 0;  // durable runs only
};

// Durations the Parts fix, kept here so tests can shorten them.
struct RunLoopTimings {
    std::chrono::milliseconds stop_grace{2000};
    std::chrono::milliseconds stderr_wait{200};
};

// Describes the custom provider's model of a run from the settings the run
// was started with (its caller supplies it); the error is the reason the
// run does not start.
class CustomModelDescriber {
public:
    virtual ~CustomModelDescriber() = default;
    virtual std::expected<void, std::string> describe(ap::PiModelRef& model,
                                                      const std::optional<std::vector<std::string>>& frozen_input) = 0;
};

// What the final reply's "doc" citations are graded against when the run
// settles: the run's source documents (id and text file), how a reply's
// citations block is cut off, and the compact form in which the model was
// shown a document. Nothing is graded without a splitter.
struct ReplyQuoteCheck {
    std::vector<ap::SourceDocument> documents;
    ap::CitationSplitter split = nullptr;
    std::string (*compact)(std::string_view) = nullptr;
};

struct PiRunRequest {
    // Channels to the caller.
    std::shared_ptr<RunEventChannel> events;
    std::shared_ptr<RunControls> controls;
    bool pause_enabled = true;

    std::optional<DurableBinding> binding;
    ap::ExactRuntimeProvenance runtime_provenance;
    RunCredential credential;
    RuntimeLaunch launch;
    // The network proxy's variables for the child (added unless the launch
    // sets them itself or asks for a clean environment).
    std::vector<std::pair<std::string, std::string>> proxy_environment;
    std::shared_ptr<RuntimeStarter> starter;

    // Start inputs.
    std::string operation{ap::kOperationStart};
    std::string system_prompt;
    std::vector<HistoryEntry> history;
    std::optional<std::string> user_message;
    std::optional<std::uint64_t> input_revision;
    std::optional<ap::PiCompactionSummary> compaction_summary;
    std::optional<ap::PiDelegationManifest> delegation_manifest;
    std::optional<ap::PiLayeredInput> layered_input;
    std::optional<ap::PiRequiredFinalTool> required_final_tool;
    std::vector<ap::PiToolDefinition> tools;
    std::optional<std::vector<ap::PiFrozenSkill>> skills;  // the resolved skill-set snapshot
    ap::PiModelRef model;
    // Used when the model's provider is the custom one.
    std::shared_ptr<CustomModelDescriber> custom_model;
    bool accepts_images = false;
    std::string catalog_id;  // for the capability id of an ad-hoc run
    // The agent provider the settings choose (`pi_provider_id`).
    std::optional<std::string> settings_provider_id;

    std::optional<std::uint32_t> explicit_turn_limit;
    bool allow_empty_reply = false;
    ReplyQuoteCheck reply_quotes;

    std::shared_ptr<HostToolDispatcher> dispatcher;
    std::vector<std::shared_ptr<ChatHook>> hooks;
    std::shared_ptr<RunTraceRecorder> trace;
    std::shared_ptr<HostProjectionCommitter> projection_committer;
    std::shared_ptr<DelegationAuthority> delegation;
    // Secrets to scrub from error texts and standard-error lines.
    std::vector<std::string> known_secrets;

    // Shortened by tests; the defaults are the fixed values.
    std::optional<RunGuardLimits> limits_override;
    RunLoopTimings timings;
};

struct PiRunOutcome {
    std::string reply;
    ap::PiUsage usage;
    std::uint64_t prompt_tokens = 0, completion_tokens = 0;
    std::string model_id;
    std::uint32_t model_turns = 0;
    std::vector<RunToolResult> tool_results;
    std::optional<std::vector<AskQuestion>> questions;
    // The reply's citations block, its document quotes graded
    // (`verify_level` "exact", "paraphrase" or "missing"; `verified` only
    // for "exact").
    std::vector<ap::Citation> citations;
    std::string system_prompt_fingerprint, tools_fingerprint, prefix_fingerprint;
};

// The limits of a request: the defaults for its settings' provider, with
// the explicit turn limit when it has one.
RunGuardLimits run_guard_limits_for_request(const PiRunRequest& request);

// The history rules of a start frame; nothing when consistent.
std::expected<void, std::string> check_start_history(const ap::StartRevisionInput& input);
void apply_custom_thinking_level(ap::PiModelRef& model, std::string_view level);
std::expected<void, std::string> refuse_layered_input_with_history(bool has_layered_input, bool has_history);
// The frozen inputs of a built start frame: its layered material rounds
// (when it carries them) against the run's snapshot and history, then each
// skill's frozen binding; the first refusal's text.
std::expected<void, std::string> check_frozen_start_inputs(const ap::PiStartRequest& frame);

// Writes one host request as one line and flushes it.
std::expected<void, AgentLlmError> write_sidecar_request_line(RuntimeProcess& process,
                                                              const ap::PiHostRequest& request);

// Drives one run to its end.
std::expected<PiRunOutcome, AgentLlmError> drive_pi_sidecar_run(PiRunRequest request);

}  // namespace qm::agent_run
