// The agent runtime store: durable agent runs with their capability
// snapshots and skill-set references, run events, sessions and tasks,
// sub-agent delegation, the continuation queue, the ask-user requests, the
// built-in agents and the start-up reconciliation of runs left open by a
// previous process.
//
// Unless an operation says that it opens its own write transaction, it
// runs on the connection or the open "BEGIN IMMEDIATE" transaction of its
// caller and never commits or rolls back, so the caller's writes and the
// store's commit or roll back together.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_protocol/agent_protocol.h"
#include "case_domain/agent_records.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/json.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/pool.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::agent_store {

using case_domain::AgentRunEnvelope;
using core::Json;

// ---------------------------------------------------------------------------
// The repository error

struct RuntimeRepositoryError {
    enum class Kind {
        Database,
        Serialization,
        NotFound,
        InvalidSnapshot,
        ImmutableSnapshotConflict,
        Conflict,
        TerminalTask,
        InvalidTaskTransition,
        InvalidTask,
        InvalidSession,
        InvalidRunEvent,
        CrossScope,
        Corrupt,
    };
    Kind kind = Kind::Database;
    std::string detail;  // the carried text, where the variant has one
    int64_t expected = 0, actual = 0;

    static RuntimeRepositoryError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static RuntimeRepositoryError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
    static RuntimeRepositoryError invalid_snapshot(std::string t) { return {Kind::InvalidSnapshot, std::move(t)}; }
    static RuntimeRepositoryError invalid_run_event(std::string t) { return {Kind::InvalidRunEvent, std::move(t)}; }
    static RuntimeRepositoryError corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
    static RuntimeRepositoryError conflict(int64_t expected, int64_t actual) {
        return {Kind::Conflict, {}, expected, actual};
    }
    static RuntimeRepositoryError of(Kind k) { return {k, {}}; }
    std::string text() const;
};

template <class T>
using RepoResult = std::expected<T, RuntimeRepositoryError>;

// ---------------------------------------------------------------------------
// Capability snapshots

enum class ImageCapability { supported, unsupported, unknown };

struct ModelCapabilitySnapshot {
    std::string provider_id;
    std::string model_id;
    bool supports_text = true;
    bool supports_images = false;
    ImageCapability image_capability = ImageCapability::unknown;
    bool supports_tools = false;
    bool supports_strict_schema = false;
    uint64_t context_window_tokens = 0;
};

// The compact stored form, eight keys in field order.
std::string model_capability_to_json(const ModelCapabilitySnapshot& m);
// Every key required but `image_capability` (absent: unknown).
std::expected<ModelCapabilitySnapshot, std::string> parse_model_capability(std::string_view text);

struct CapabilitySnapshot {
    std::string id;
    std::string data_space_id;
    std::vector<std::string> capabilities;  // sorted by bytes, no duplicates
    ModelCapabilitySnapshot model;
    std::string content_hash;
};

RepoResult<std::string> capability_content_hash(std::string_view data_space_id,
                                                const std::vector<std::string>& capabilities,
                                                const ModelCapabilitySnapshot& model);
RepoResult<CapabilitySnapshot> build_capability_snapshot(std::string id, std::string data_space_id,
                                                         std::vector<std::string> capabilities,
                                                         ModelCapabilitySnapshot model);
RepoResult<void> ensure_capability_snapshot(db::Connection& txn, const CapabilitySnapshot& snapshot);

// ---------------------------------------------------------------------------
// The content digest of a sealed skill set without entries.
inline constexpr std::string_view kEmptySkillSetDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Skill-set verification of a run: the snapshot exists in the data space, is
// sealed, holds exactly its entry count, every entry's content hash is its
// registry revision's, and its digest is that of its entries. A caller may
// pass its own check instead. The error is the skill library's display text.
using SkillSetVerifier = std::function<std::expected<void, std::string>(
    db::Connection&, std::string_view data_space_id, std::string_view skill_set_snapshot_id)>;
std::expected<void, std::string> verify_sealed_skill_set_snapshot(db::Connection& conn, std::string_view data_space_id,
                                                                  std::string_view skill_set_snapshot_id);

// ---------------------------------------------------------------------------
// Runs

// The data space of the envelope's scope.
std::string envelope_data_space(const AgentRunEnvelope& e);
// The compact JSON of the envelope, fourteen keys, absent values as null.
std::string run_envelope_to_json(const AgentRunEnvelope& e);
// The lower-case hexadecimal SHA-256 of that JSON: what a continuation
// records as the envelope it was validated against.
std::string envelope_fingerprint(const AgentRunEnvelope& e);

// Creates an `accepted` run with its snapshot, skill-set reference and its
// accepted event, inside the caller's write transaction.
RepoResult<void> create_agent_run(db::Connection& txn, const AgentRunEnvelope& envelope,
                                  const CapabilitySnapshot& snapshot, const SkillSetVerifier& verify = {});

// The compare-and-set of a run's state: the run moves to `to` only from one
// of `from`. False when no row changed (a lost race).
RepoResult<bool> transition_agent_run(db::Connection& conn, std::string_view run_id,
                                      std::initializer_list<std::string_view> from, std::string_view to);

// ---------------------------------------------------------------------------
// Run events

enum class RunEventPersistence { durable, diagnostic };

struct DeliveryGateFindingDisplay {
    std::string code, detail;
};
struct DeliveryGateTraceSummary {
    uint32_t finding_count = 0;
};
struct ToolExecutionArgs {
    std::optional<int64_t> iteration;
    std::optional<std::string> outcome, query, keyword, site, region, effect_level, fgmc, ftnum, url, proxy,
        document_id, title, law_name, article_number;
    std::optional<std::vector<std::string>> citations;
    std::optional<std::string> from, to;
    std::optional<std::vector<std::string>> articles;
    std::optional<std::string> relative_path, as_of_date;
};
struct ToolExecutionDisplay {
    ToolExecutionArgs args;
    bool kb_hit = false;
    uint32_t credits_used = 0;
    bool success = false;
    std::optional<std::string> error_short;
    std::optional<Json> result_preview;  // the preview record of its owner, kept as written
    std::vector<DeliveryGateFindingDisplay> delivery_gate_findings;
    std::optional<DeliveryGateTraceSummary> delivery_gate_trace;
    int64_t started_at_ms = 0, finished_at_ms = 0;
};
struct ToolExecutionPublicLink {
    std::string title, url;
    std::optional<std::string> snippet, published_at;
};
Json tool_public_link_to_json(const ToolExecutionPublicLink& link);
// The copy shown without its gate findings.
ToolExecutionDisplay summarize_tool_display(const ToolExecutionDisplay& display);

namespace payload {
struct Accepted {};
struct Reasoning {
    std::string phase;
};
struct Retry {
    uint32_t attempt = 0;
    std::string reason_code;
};
struct Heartbeat {};
struct Turn {
    std::string phase;
};
struct AgentStep {
    std::string step_kind;
    std::optional<std::string> first_tool, first_reason;
};
struct Compaction {
    int64_t source_revision = 0, target_revision = 0;
};
struct ControlAck {
    std::string control, outcome;
};
struct ToolExecution {
    std::string tool_name, outcome;
    std::optional<ToolExecutionDisplay> display;
};
}  // namespace payload

using RunEventPayload = std::variant<payload::Accepted, payload::Reasoning, payload::Retry, payload::Heartbeat,
                                     payload::Turn, payload::AgentStep, payload::Compaction, payload::ControlAck,
                                     payload::ToolExecution>;

std::string_view run_event_type(const RunEventPayload& p);
Json run_event_payload_to_json(const RunEventPayload& p);

struct NewRunEvent {
    RunEventPayload payload;
    std::string session_id;
    std::optional<std::string> turn_id, tool_call_id;
    RunEventPersistence persistence = RunEventPersistence::durable;
};
struct StoredRunEvent {
    std::string run_id;
    int64_t sequence = 0;
    int64_t schema_version = 1;
    std::string event_type;
    RunEventPersistence persistence = RunEventPersistence::durable;
    std::string session_id;
    std::optional<std::string> turn_id, tool_call_id;
    RunEventPayload payload;
    std::string occurred_at;
};

NewRunEvent tool_execution_event(std::string session_id, std::string turn_id, std::string tool_call_id,
                                 std::string tool_name, std::string outcome);
NewRunEvent tool_execution_event_with_display(std::string session_id, std::string turn_id, std::string tool_call_id,
                                              std::string tool_name, std::string outcome,
                                              ToolExecutionDisplay display);
RepoResult<void> validate_run_event(const NewRunEvent& event);
RepoResult<StoredRunEvent> append_run_event(db::Connection& conn, std::string_view run_id, const NewRunEvent& event);

// ---------------------------------------------------------------------------
// Sessions and tasks

enum class AgentTaskState { pending, running, completed, failed, cancelled };
std::string_view task_state_text(AgentTaskState s);
std::optional<AgentTaskState> parse_task_state(std::string_view text);

struct NewAgentTask {
    std::string id, data_space_id;
    std::optional<std::string> parent_task_id;
    std::string title;
};
struct AgentTask {
    std::string id, data_space_id;
    std::optional<std::string> parent_task_id;
    std::string title;
    AgentTaskState state = AgentTaskState::pending;
    int64_t revision = 0;
    std::string created_at, updated_at;
};
struct NewAgentSession {
    std::string id, data_space_id;
    std::optional<std::string> conversation_id;
};

RepoResult<void> create_agent_session(db::Connection& conn, const NewAgentSession& session);
RepoResult<AgentTask> create_agent_task(db::Connection& conn, const NewAgentTask& task);
RepoResult<AgentTask> read_agent_task(db::Connection& conn, std::string_view task_id);
struct TaskStateRevision {
    std::string state;
    int64_t revision = 0;
};
// None when the task does not exist.
RepoResult<std::optional<TaskStateRevision>> read_agent_task_state(db::Connection& conn, std::string_view task_id);
RepoResult<AgentTask> transition_agent_task(db::Connection& conn, std::string_view task_id, int64_t expected_revision,
                                            AgentTaskState target);

// ---------------------------------------------------------------------------
// Run envelope validation

struct RunEnvelopeRegistry {
    struct Case {
        std::string workspace_id, data_space_id;
    };
    struct Session {
        std::string data_space_id;
        std::optional<std::string> conversation_id;
    };
    struct Capability {
        std::string data_space_id;
        bool usable_discrete_credit_connector = false;
    };
    struct Run {
        std::string data_space_id;
        std::optional<std::string> credit_policy_id;
    };
    struct CreditDerivation {
        std::string parent_run_id, parent_policy_id;
        bool within_parent_policy = false;
    };
    std::map<std::string, std::string> principals, workspaces;
    std::map<std::string, Case> cases;
    std::set<std::string> modules;
    std::map<std::string, Session> sessions;
    std::map<std::string, Capability> capability_snapshots;
    std::map<std::string, std::string> skill_set_snapshots, credit_policies, tasks, material_jobs;
    std::map<std::string, Run> runs;
    std::map<std::string, std::string> capability_derivations;  // derivation id -> parent run id
    std::map<std::string, CreditDerivation> credit_derivations;
};

enum class RunEnvelopeRejection : int {
    RunIdentityMissing = 0,
    RuntimeNotSelected,
    RuntimeSelectionIncomplete,
    PrincipalNotRegistered,
    ScopeDataSpaceMismatch,
    ScopeAssistantMismatch,
    WorkspaceNotRegistered,
    CaseNotRegistered,
    ModuleNotRegistered,
    SessionNotRegistered,
    InteractiveRequiresConversation,
    SessionConversationMismatch,
    BackgroundCannotBindConversation,
    TaskNotRegistered,
    MaterialJobRequired,
    MaterialJobNotRegistered,
    CapabilitySnapshotMissing,
    SkillSetSnapshotMissing,
    CreditPolicyNotRegistered,
    CreditPolicyWithoutConnector,
    DelegatedParentInvalid,
    DelegatedCreditMismatch,
    DelegatedCreditExpands,
};
std::string_view run_envelope_rejection_text(RunEnvelopeRejection r);

// An envelope before validation: the runtime may still be unselected.
struct RunEnvelopeCandidate {
    AgentRunEnvelope envelope;  // its `runtime` is read only when `runtime_selected`
    bool runtime_selected = true;
};
std::expected<AgentRunEnvelope, RunEnvelopeRejection> validate_run_envelope(const RunEnvelopeCandidate& candidate,
                                                                            const RunEnvelopeRegistry& registry);

// ---------------------------------------------------------------------------
// Start-up reconciliation

// Fails every run left `accepted` or `running`; marks the half-done connector
// calls of the independent agents `unknown`. Returns the number failed.
RepoResult<uint64_t> reconcile_live_runs(const db::V5Database& database);

// ---------------------------------------------------------------------------
// Sub-agent delegation

struct DelegationError {
    enum class Kind { Database, Serialization, RequestInvalid, ParentNotFound, CapabilityExpands, RuntimeValidationFailed };
    Kind kind = Kind::Database;
    std::string detail;
    static DelegationError database(const db::DbError& e) { return {Kind::Database, e.text()}; }
    static DelegationError request_invalid(std::string t) { return {Kind::RequestInvalid, std::move(t)}; }
    static DelegationError runtime(std::string t) { return {Kind::RuntimeValidationFailed, std::move(t)}; }
    std::string text() const;
};

struct DelegationStartRequest {
    std::string request_id, delegation_id, parent_run_id, agent, task;
    std::vector<std::string> requested_capabilities;
    uint32_t depth = 1, manifest_max_depth = 1;
};
struct DelegatedChildRun {
    std::string request_id, delegation_id, parent_run_id, task_id, session_id, run_id, capability_snapshot_id,
        skill_set_snapshot_id;
};

std::expected<DelegatedChildRun, DelegationError> start_delegated_child_run(db::Pool& pool,
                                                                            const DelegationStartRequest& request,
                                                                            const SkillSetVerifier& verify = {});
std::expected<void, DelegationError> complete_delegated_child_run(db::Pool& pool, std::string_view child_run_id,
                                                                  std::string_view parent_run_id, bool completed);

enum class DelegatedCloseMode { cancel, fail };
std::expected<void, DelegationError> close_delegated_child_run(db::Connection& txn, std::string_view child_run_id,
                                                               const AgentRunEnvelope& envelope,
                                                               DelegatedCloseMode mode);
std::expected<uint64_t, DelegationError> close_delegated_children_of_parent(db::Connection& txn,
                                                                            std::string_view parent_run_id,
                                                                            DelegatedCloseMode mode);
struct InflightDelegatedRun {
    std::string id, envelope_json, state;
};
db::DbResult<std::vector<InflightDelegatedRun>> list_inflight_delegated_runs(db::Connection& conn);
// Fails every delegated run left open; returns the number closed.
std::expected<uint64_t, DelegationError> reconcile_delegated_runs(db::Pool& pool);

// ---------------------------------------------------------------------------
// Continuation queue

struct ContinuationError {
    enum class Kind { Database, Serialization, InputInvalid, EncryptionFailed, ClaimLost, MasterKeyUnavailable };
    Kind kind = Kind::Database;
    std::string detail;
    std::string text() const;
};

struct ContinuationContext {
    db::Pool* pool = nullptr;
    std::array<uint8_t, 32> key{};
    std::string reference_time;  // RFC 3339, when the context was prepared
};
// Reads the local master key of the credential vault at `master_key_path`,
// made first (as the vault makes it) when no credential was saved yet.
std::expected<ContinuationContext, ContinuationError> prepare_continuation_context(
    db::Pool& pool, const std::filesystem::path& master_key_path);

enum class ContinuationKind { follow_up, resume };

struct ClaimedContinuation {
    std::string id;
    ContinuationKind kind = ContinuationKind::follow_up;
    std::string claim_token;
    int64_t claim_revision = 0;
    std::string requested_run_id, session_id;
    int64_t expected_session_revision = 0, expected_next_run_epoch = 0;
    std::string validated_envelope_ref;
    std::string content;
};

std::expected<std::string, ContinuationError> enqueue_continuation(
    const ContinuationContext& ctx, const AgentRunEnvelope& validated_envelope, std::string_view body,
    std::optional<std::string> task_id, int64_t expected_session_revision, int64_t expected_next_run_epoch,
    ContinuationKind kind);
std::expected<ClaimedContinuation, ContinuationError> claim_continuation(const ContinuationContext& ctx,
                                                                         std::string_view id);
// Marks a claimed entry applied; false when the claim was taken over.
db::DbResult<bool> mark_continuation_applied(db::Connection& conn, const ClaimedContinuation& claim);

// ---------------------------------------------------------------------------
// Ask-user requests

struct UserInputRequest {
    std::string request_id;
    int64_t revision = 0;
    std::string state, workspace_id, session_id, run_id;
    int64_t run_epoch = 0;
    std::string deadline_at;
    Json questions;
};
struct BegunUserInputRequest {
    UserInputRequest request;
    bool second_ask_ignored = false;
};
struct UserInputRequestScope {
    std::string data_space_id, workspace_id, session_id, run_id;
    int64_t run_epoch = 0;
};

// The questions' compact JSON (keys of each object in ascending order), or
// the refusal text.
std::expected<std::string, std::string> encode_ask_user_questions(const Json& questions);

// The closing keys of a phone card, formed with the revision the card was
// published with.
std::string ask_user_timeout_delivery_key(std::string_view request_id, int64_t request_revision);
std::string ask_user_superseded_delivery_key(std::string_view request_id, int64_t request_revision);
// Closes the phone card of each (request id, state) that has one: the remote
// task's waiting result becomes final and the card's terminal update is
// queued. Failures are logged; a request never sent to the phone is left alone.
void close_remote_ask_user_cards(const db::V5Database& database, std::string_view data_space_id,
                                 const std::vector<std::pair<std::string, std::string>>& closed);

std::expected<BegunUserInputRequest, std::string> begin_user_input_request(const db::V5Database& database,
                                                                           const UserInputRequestScope& scope,
                                                                           const Json& questions);
std::expected<std::optional<UserInputRequest>, std::string> load_open_user_input_request(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id);
db::DbResult<bool> finish_claimed_user_input_request(db::Connection& conn, std::string_view request_id,
                                                     std::string_view data_space_id, int64_t revision,
                                                     std::string_view answer_operation_request_id, bool answered);
struct AnsweredAskUserRequest {
    std::string request_id, answer, message_ref;
    Json questions;
};
std::expected<std::vector<AnsweredAskUserRequest>, std::string> list_answered_ask_user_requests(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id, std::string_view session_id);

// One question as the agent asked it. The two trusted proposals mark it as
// the confirmation of a case-overview value or of an execution lead; the
// diligence ones are carried as their owners wrote them.
struct TrustedCaseOverviewConfirmationProposal {
    std::string field_name, candidate_option;
};
struct TrustedExecutionLeadCandidateConfirmationProposal {
    std::string candidate_id, candidate_option;
};
struct AskQuestion {
    std::string question;
    std::vector<std::string> options;
    bool allow_input = false, multiple = false;
    std::optional<uint64_t> min_selections, max_selections;
    std::optional<TrustedCaseOverviewConfirmationProposal> trusted_confirmation;
    std::optional<TrustedExecutionLeadCandidateConfirmationProposal> trusted_execution_lead_confirmation;
    std::optional<Json> trusted_diligence_profile_confirmation, trusted_diligence_round_resolution,
        trusted_diligence_eval_angle, trusted_diligence_playbook_confirmation;
};
// The question's fields in their declared order, absent optional ones left out.
Json ask_question_to_json(const AskQuestion& q);
// The (field, candidate) a single trusted case-overview question confirms,
// both trimmed, when the question can confirm it.
std::optional<std::pair<std::string, std::string>> extract_overview_confirmation_proposal(
    const std::vector<AskQuestion>& questions);

// Records an ask of a run and binds its trusted confirmations. The
// "user-input-required" event for the front end; none when a different
// second question of the run was ignored; or the failure's text.
std::expected<std::optional<Json>, std::string> handle_ask_user_event(const db::V5Database& database,
                                                                      const UserInputRequestScope& scope,
                                                                      const std::vector<AskQuestion>& questions,
                                                                      std::string_view runtime_request_id);

// The answer of the pending-inputs command: every open, unexpired question
// of the data space.
std::expected<Json, std::string> list_pending_user_inputs(db::Pool& pool, std::string_view data_space_id);

// ---------------------------------------------------------------------------
// Session projection: the binding of an event or a read to its run epoch,
// the checks of untrusted text, and the projection store's error.

struct PiSessionProjectionError {
    enum class Kind { Database, Serialization, InvalidRuntimeProvenance, InvalidInput, Stale, ReplayConflict,
                      RevisionConflict, BoundaryExists, NotFound };
    Kind kind = Kind::Database;
    std::string detail;
    int64_t expected = 0, actual = 0;
    std::string text() const;
};

struct ProjectionBinding {
    std::string run_id, session_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    int64_t run_epoch = 0, session_revision = 0, scope_revision = 0;
};

// Well formed, the session's latest epoch, and equal to that epoch's row.
std::expected<void, PiSessionProjectionError> verify_projection_binding(db::Connection& conn,
                                                                        const ProjectionBinding& binding);
std::expected<void, PiSessionProjectionError> check_session_revision(db::Connection& conn,
                                                                     const ProjectionBinding& binding);
bool is_safe_identifier(std::string_view text);
bool is_safe_summary_text(std::string_view text);
std::string cap_summary_text(std::string_view text);

struct DeltaMessage {
    std::string role, content;
};
struct DeltaToolReceipt {
    std::string turn_id, tool_call_id, tool_name, outcome, result_sha256;
    std::optional<ToolExecutionDisplay> display;
};
struct DeltaArtifactRef {
    std::string artifact_id;
    int64_t artifact_version = 0;
    std::string content_sha256;
};
struct ProjectionDelta {
    std::string event_id;
    std::optional<DeltaMessage> message;
    std::vector<DeltaToolReceipt> tool_receipts;
    std::vector<DeltaArtifactRef> artifact_refs;
};
struct ProjectionCommit {
    bool replayed = false;
    int64_t committed_revision = 0;
};
struct SnapshotCapabilities {
    bool readable = false;
    std::set<std::string> names;
    bool grants(std::string_view tool) const;
};

std::expected<void, PiSessionProjectionError> validate_projection_delta(const ProjectionDelta& delta);
db::DbResult<SnapshotCapabilities> load_snapshot_capabilities(db::Connection& conn, std::string_view snapshot_id);
// Applies one projection-delta event exactly once, inside the caller's
// write transaction; the binding's `session_revision` is its base.
std::expected<ProjectionCommit, PiSessionProjectionError> apply_projection_delta(db::Connection& txn,
                                                                                 const ProjectionBinding& binding,
                                                                                 const ProjectionDelta& delta);
// The session view at the binding's `session_revision`, as compact JSON's value.
std::expected<Json, PiSessionProjectionError> load_session_projection(db::Connection& conn,
                                                                     const ProjectionBinding& binding);
// Stores the view `document` of the session at `at.session_revision`, with
// its hash, as produced by the event (`cause_event_id` on `cause_base_revision`).
std::expected<void, PiSessionProjectionError> insert_session_projection(db::Connection& txn, const ProjectionBinding& at,
                                                                        const Json& document, int64_t cause_base_revision,
                                                                        std::string_view cause_event_id);

// A compaction the runtime reports: a summary that folds the session's
// messages up to `folded_through_revision`.
struct CompactionProposal {
    std::string event_id, summary;
    int64_t folded_through_revision = 0;
    int32_t summary_schema_version = 1;
};
enum class CommitOutcomeKind { committed, replayed, boundary_not_advanced };
struct CommitOutcome {
    CommitOutcomeKind kind = CommitOutcomeKind::committed;
    int64_t revision = 0;
};
// The hash that identifies the proposal in its receipt (the summary as received).
std::expected<std::string, PiSessionProjectionError> compaction_payload_hash(const CompactionProposal& proposal);
// Applies a compaction exactly once, inside the caller's write transaction;
// the expectation's `session_revision` is its base.
std::expected<CommitOutcome, PiSessionProjectionError> commit_compaction(db::Connection& txn,
                                                                         const ProjectionBinding& expectation,
                                                                         const CompactionProposal& proposal);

// The store's side of one live session: its expectation, kept under the
// session's lock and moved on after each commit.
struct LiveProjectionSession {
    LiveProjectionSession(db::V5Database db, ProjectionBinding e, bool scoped = false)
        : database(std::move(db)), expectation(std::move(e)), scoped_history(scoped) {}
    std::mutex mu;
    db::V5Database database;
    ProjectionBinding expectation;  // guarded by `mu`
    // The history is kept by the runtime alone: nothing is written here.
    bool scoped_history = false;
};
// Commits a compaction the live session's runtime reported, in a write
// transaction of its own; the new (or unchanged) session revision, or the
// failure's text.
std::expected<uint64_t, std::string> commit_live_compaction(LiveProjectionSession& session, std::string_view event_id,
                                                            std::string_view summary, uint64_t folded_through);
// The conversation handed to a resumed run, or the refusal.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> bound_resume_history(
    const std::vector<std::pair<std::string, std::string>>& messages);

// ---------------------------------------------------------------------------
// Legal-context checkpoints: the summary a session carries across a pause.

struct StableContextRef {
    std::string kind;  // "message", "tool_receipt" or "artifact"
    std::string id;
    std::optional<std::string> run_id;
    std::optional<int64_t> run_epoch, run_event_sequence;
    std::optional<std::string> turn_id;
    std::optional<int64_t> version;
    std::string fingerprint;
};
struct CheckpointItem {
    std::string id, text;
    std::vector<StableContextRef> refs;
};
struct CheckpointConflict {
    std::string id, description;
    std::vector<StableContextRef> refs;
};
struct PendingActionRef {
    std::string task_id, action_kind;
};
struct LegalContextCheckpoint {
    uint32_t schema_version = 1;
    std::string objective;
    std::vector<CheckpointItem> confirmed_items, unresolved_items;
    std::vector<CheckpointConflict> conflicts;
    std::vector<StableContextRef> stable_refs;
    std::optional<std::string> pi_activity_event_ref;
    std::vector<PendingActionRef> pending_actions;
    int64_t scope_revision = 0;
    std::string runtime_provenance_id, capability_snapshot_id;
};

enum class CheckpointRejection { UnsupportedSchema, BindingMismatch, NoPersistableActivity, UnsafeContent };
std::string_view checkpoint_rejection_text(CheckpointRejection r);

struct CheckpointError {
    enum class Kind { Database, Serialization, Validation, BindingFailed, RevisionConflict, StableReferenceStale,
                      NotFound, Corrupt };
    Kind kind = Kind::Database;
    std::string detail;
    CheckpointRejection rejection = CheckpointRejection::UnsafeContent;
    int64_t expected = 0, actual = 0;
    std::string text() const;
};

std::string legal_context_checkpoint_to_json(const LegalContextCheckpoint& c);
std::expected<LegalContextCheckpoint, std::string> parse_legal_context_checkpoint(std::string_view text);
std::size_t checkpoint_text_chars(const LegalContextCheckpoint& c);
std::expected<void, CheckpointRejection> validate_legal_context_checkpoint(const LegalContextCheckpoint& c,
                                                                           std::string_view runtime_provenance_id,
                                                                           std::string_view capability_snapshot_id,
                                                                           int64_t scope_revision);
std::expected<void, CheckpointError> verify_checkpoint_stable_refs(db::Connection& conn, std::string_view session_id,
                                                                   const LegalContextCheckpoint& c);

struct CommittedCheckpoint {
    LegalContextCheckpoint checkpoint;
    int64_t checkpoint_revision = 0, session_revision = 0;
};
// The one writer: moves the head by compare-and-set from `expected_revision`
// (0: the session has none) inside the caller's write transaction.
std::expected<CommittedCheckpoint, CheckpointError> commit_legal_context_checkpoint(
    db::Connection& txn, const ProjectionBinding& binding, int64_t expected_revision,
    const LegalContextCheckpoint& checkpoint);
// The newest checkpoint of the session, proven intact and still bound to
// the live session (`session_revision` of the expectation: its base).
std::expected<CommittedCheckpoint, CheckpointError> load_latest_legal_context_checkpoint(
    db::Connection& conn, const ProjectionBinding& expectation);

// ---------------------------------------------------------------------------
// Resuming a paused run in a new epoch of its session.

// Run, session and epoch form one paused source: the run and the session
// paused, the epoch the session's latest, and the session's head checkpoint
// written in that epoch at the session's current revision.
db::DbResult<bool> is_paused_resume_source(db::Connection& conn, std::string_view run_id, std::string_view session_id,
                                           int64_t run_epoch);

// The durable identity of a paused workbench run, as the workbench's resume
// flow builds it. The flow's own identifiers and counter are only checked
// for their bounds here.
struct DurableResumeIdentity {
    std::string session_id, run_id, capability_snapshot_id, runtime_provenance_id, workspace_fingerprint,
        source_fingerprint;
    std::array<std::string, 4> flow_identifiers;
    int64_t run_epoch = 0, session_revision = 0, scope_revision = 0, flow_counter = 0;
};
std::expected<void, std::string> check_resume_identity(const DurableResumeIdentity& identity);

struct WorkbenchResumeSource {
    ProjectionBinding expectation;
    CommittedCheckpoint checkpoint;
    Json projection;
    std::vector<std::pair<std::string, std::string>> history;  // role, content
};
struct ResumeSourceError {
    enum class Kind { Refused, Database };
    Kind kind = Kind::Refused;
    std::string text;
};
// Everything the workbench needs to continue a paused run, proven intact;
// reads only.
std::expected<WorkbenchResumeSource, ResumeSourceError> load_workbench_resume_source(const db::V5Database& database,
                                                                                     const DurableResumeIdentity& identity);

// What the live session bridge asks for when it resumes from a checkpoint.
struct LiveResumeRequest {
    std::string data_space_id, session_id, task_id;
    AgentRunEnvelope validated_envelope;  // its run id is the resumed run's
    std::string turn;                     // the resumed turn, the continuation's body
    int64_t expected_next_run_epoch = 0;
    ProjectionBinding expectation;        // the live session's, at its base revision
    int64_t checkpoint_revision = 0;
};
// The store's part of a live resume: proves the paused source against the
// live session, then queues the resumption and claims it for the bridge,
// which opens the new epoch with it. The failure's text.
std::expected<ClaimedContinuation, std::string> claim_live_resume(const db::V5Database& database,
                                                                  const std::filesystem::path& master_key_path,
                                                                  const LiveResumeRequest& request);

// ---------------------------------------------------------------------------
// Runtime provenance: the declared origin of the agent runtime build, as
// `runtime-release.json` beside the runtime holds it.

// The record and its decode, checks and stored value are the protocol's.
using agent_protocol::ExactRuntimeProvenance;
using agent_protocol::PackageProvenance;
using agent_protocol::RuntimeProvenanceError;
using agent_protocol::VendoredFileProvenance;
using agent_protocol::VendoredJsProvenance;
using agent_protocol::exact_runtime_provenance_to_json;
using agent_protocol::parse_exact_runtime_provenance;
using agent_protocol::validate_exact_runtime_provenance;

enum class RuntimeRoute { none, pi, fallback_direct };
RuntimeRoute parse_runtime_route(std::optional<std::string_view> text);

// ---------------------------------------------------------------------------
// Small helpers of the turn-building code

struct HistoryItem {
    std::string role, content;
};
std::vector<bool> resend_history_mask(const std::vector<HistoryItem>& history,
                                      std::optional<std::string_view> new_message);

// The task body of the direct route of a turn: moves the route's events,
// unchanged and in order, into the turn's channel; ends when the route's
// channel is closed and empty, or when the turn no longer listens.
template <class Event>
void forward_direct_events(core::Receiver<Event> from, core::Sender<Event> to,
                           const core::CancelToken& cancel = core::CancelToken::never()) {
    while (true) {
        auto event = from.recv(cancel);
        if (!event) return;
        if (!to.send(std::move(*event), cancel)) return;
    }
}

// ---------------------------------------------------------------------------
// Built-in agents

struct BuiltinAgentDefinition {
    std::string id;
    std::vector<std::string> tools;
    std::string output_kind, final_tool, system_prompt;
};
std::vector<BuiltinAgentDefinition> builtin_agent_catalog();
std::optional<BuiltinAgentDefinition> find_builtin_agent(std::string_view id);
std::optional<std::string> fenced_prompt_block(std::string_view text);
std::string execution_report_methodology_prompt();

// ---------------------------------------------------------------------------

void register_agent_store_commands(commands::CommandTable& table);

}  // namespace qm::agent_store
