// Run control of workbench agent runs: the typed display of host tool calls,
// the live events the workbench shows while a run is under way, the tool
// receipts of a turn, the durable ledger of pause/cancel/steer/follow-up/resume
// requests with the ports through which they reach the run hub, the task
// center, and the admission checks of a run envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/run_events.h"
#include "agent/agent_store/session_projection.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"


namespace qm::commands {
class CommandTable;
}

namespace qm::run_control {

using core::Json;

// ---------------------------------------------------------------------------
// Field rules for shown values. Each yields a cleaned value or nothing.

std::optional<std::string> display_text(const Json* value);
std::optional<std::string> trimmed_text(std::string_view text, size_t max_chars);
std::optional<std::string> trimmed_text(const Json* value, size_t max_chars);
std::optional<std::string> redacted_text(const Json* value, size_t max_chars);
std::optional<std::string> redacted_display_text(const Json* value);
std::optional<std::string> display_code(const Json* value);
std::optional<std::string> legal_data_source_code(const Json* value);
bool display_slug(std::string_view text);
bool within_char_limit(std::string_view text, size_t max_chars);
bool safe_relative_path(std::string_view text, size_t max_chars);
bool public_http_url(std::string_view text);
std::optional<std::string> public_link_url(std::string_view tool, const Json* value);
std::string tool_display_name(std::string_view tool);
bool is_law_tool(std::string_view tool);
bool is_document_write_tool(std::string_view tool);
bool is_document_read_tool(std::string_view tool);
// The text of a run failure as the lawyer sees it.
std::string failure_display_text(std::string_view text);

// ---------------------------------------------------------------------------
// Typed tool display

struct ToolExecutionRecord {
    std::string tool_name;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> error;
    std::optional<Json> args;
    std::optional<Json> result;
    int64_t started_at_ms = 0;
    int64_t finished_at_ms = 0;
    uint32_t credits_used = 0;
    bool kb_hit = false;
    bool success = false;
};

using agent_store::ToolExecutionDisplay;

ToolExecutionDisplay build_tool_display(const ToolExecutionRecord& record);
// The display as a JSON object, keys in their fixed order.
Json tool_display_to_json(const ToolExecutionDisplay& display);
// The event form: findings replaced by their count.
ToolExecutionDisplay compact_tool_display(const ToolExecutionDisplay& display);

// The records of a preview, each from one entry of a tool's result; none
// for an entry that does not make one.
std::optional<agent_store::ToolExecutionKbHit> parse_kb_hit(const Json& entry);
std::optional<agent_store::ToolExecutionLawNameNote> parse_law_name_note(const Json& entry);
std::optional<agent_store::ToolExecutionLawHit> parse_unresolved_law(const Json& entry);
std::optional<agent_store::ToolExecutionDocumentRead> parse_document_read(std::string_view tool, const Json* citation);
std::optional<agent_store::DetailCitation> parse_detail_citation(const Json& entry);

// ---------------------------------------------------------------------------
// Live run events for the workbench

enum class ActivityScope { Run, Turn, Tool };
enum class ActivityPhase { Started, Completed, Failed, Cancelled };

struct LiveActivity {
    std::string origin;
    std::optional<std::string> tool, tool_call_id, detail;
    bool local_only_display = false;
    uint32_t sequence = 0;
    ActivityScope scope = ActivityScope::Run;
    ActivityPhase phase = ActivityPhase::Started;
};

namespace live {
struct Activity {
    LiveActivity activity;
};
struct TextDelta {
    std::string text;
};
struct Reasoning {
    std::string text;
};
struct ToolExecution {
    ToolExecutionRecord record;
};
struct Failure {
    std::string text;
};
// A variant of the run's stream that the workbench does not show.
struct Other {};
}  // namespace live

using LiveRunEvent = std::variant<live::Activity, live::TextDelta, live::Reasoning, live::ToolExecution,
                                  live::Failure, live::Other>;

// The payload of the "workbench-event" front-end event for one stream item,
// or nothing for an item the workbench does not show.
std::optional<Json> live_event_to_workbench_event(std::string_view run_id, std::string_view session_id,
                                                  uint64_t run_epoch, std::string_view request_id,
                                                  std::string_view message_id, const LiveRunEvent& event);

// ---------------------------------------------------------------------------
// Tool receipts and read citations

struct HostToolReceipt {
    std::string turn_id, tool_call_id, tool_name, outcome, result_sha256;
    ToolExecutionDisplay display;
};
Json host_tool_receipt_to_json(const HostToolReceipt& receipt);

std::vector<HostToolReceipt> build_tool_receipts(const std::vector<ToolExecutionRecord>& records);
// The receipts in the form the turn recorder hands to the store.
std::vector<agent_store::DeltaToolReceipt> to_delta_receipts(const std::vector<HostToolReceipt>& receipts);
std::string canonical_result_digest(const ToolExecutionRecord& record);
// Compact text, keys in byte order, shortest round-trip floats.
std::string canonical_json(const Json& value);
Json tool_executions_json(const std::vector<ToolExecutionRecord>& records);

struct ReadCitation {
    std::string document_link_id, title;
    std::optional<int64_t> source_view_revision;
    bool workspace_attachment = false;
    std::optional<std::string> excerpt;
};
std::optional<ReadCitation> read_citation_of_tool(const ToolExecutionRecord& record);
std::string pick_citation_quote(std::string_view read_text, std::string_view answer_text);

struct LawReference {
    std::string law, article;
    std::optional<std::string> version, regulation_id;
    bool non_current = false;
};
std::optional<LawReference> parse_law_reference(const Json& value);

// ---------------------------------------------------------------------------
// Control operations: request, outcome and ledger rules

enum class WorkbenchControlAction { pause, cancel, steer, follow_up, resume };
std::string_view control_action_text(WorkbenchControlAction action);
std::optional<WorkbenchControlAction> parse_control_action(std::string_view text);

struct WorkbenchControlInput {
    std::string workspace_id;
    int64_t expected_workspace_revision = 0;
    std::string session_id;
    std::string run_id;
    int64_t run_epoch = 0;
    std::string request_id;
    std::optional<std::string> task_id;
    WorkbenchControlAction action = WorkbenchControlAction::pause;
    std::optional<std::string> content;
};
// Decodes the front end's `input` object: exactly the nine keys, no repeats.
std::expected<WorkbenchControlInput, std::string> decode_control_input(const Json& value);

namespace outcome {
struct Accepted {
    WorkbenchControlAction action;
};
struct Rejected {
    std::string code;
};
struct Unavailable {
    WorkbenchControlAction action;
    std::string code;
    std::optional<std::string> reason;
};
struct Uncertain {
    WorkbenchControlAction action;
};
}  // namespace outcome
using WorkbenchControlOutcome =
    std::variant<outcome::Accepted, outcome::Rejected, outcome::Unavailable, outcome::Uncertain>;
Json control_outcome_to_json(const WorkbenchControlOutcome& outcome);

inline constexpr std::string_view kInputRejected = "workbench_control_input_rejected";
inline constexpr std::string_view kScopeRejected = "workbench_control_scope_rejected";
inline constexpr std::string_view kRevisionStale = "workbench_control_workspace_revision_stale";
inline constexpr std::string_view kIdentityRejected = "workbench_control_identity_rejected";
inline constexpr std::string_view kRequestConflict = "workbench_control_request_conflict";
inline constexpr std::string_view kC036Unavailable = "workbench_control_c036_unavailable";
inline constexpr std::string_view kDispatchUncertain = "workbench_control_dispatch_uncertain";
inline constexpr std::string_view kControlInternal = "workbench_control_internal";
inline constexpr std::string_view kHostUnavailable = "workbench_control_host_unavailable";

std::optional<std::string> check_control_input_shape(const WorkbenchControlInput& input);
bool check_resume_input(std::string_view request_id, const std::optional<std::string>& task_id);
std::string control_payload_sha256(const WorkbenchControlInput& input);
std::string control_content_sha256(const std::optional<std::string>& validated_content);

struct ControlOperationRow {
    std::string workspace_id;
    int64_t workspace_revision = 0;
    std::string session_id, run_id;
    int64_t run_epoch = 0;
    std::string principal_id, capability_snapshot_id, action, payload_sha256, state;
    std::optional<std::string> outcome_code;
};
bool control_row_matches_request(const ControlOperationRow& row, const WorkbenchControlInput& input,
                                 std::string_view payload_sha256);
std::expected<WorkbenchControlOutcome, std::string> replay_control_outcome(const ControlOperationRow& row,
                                                                            WorkbenchControlAction action);
std::string encode_unavailable_outcome_code(std::string_view code, const std::optional<std::string>& reason);
bool is_valid_outcome_reason(std::string_view text);
bool run_state_allows_action(WorkbenchControlAction action, std::string_view run_state);

// ---------------------------------------------------------------------------
// Ports through which a control reaches the running agent

// The facts of a validated resume, handed to the rebuilder.
struct ResumeControlBasis {
    std::string data_space_id, workspace_id;
    int64_t workspace_revision = 0;
    std::string scope_kind;
    std::optional<std::string> case_id;
    std::string conversation_id, session_id, run_id;
    int64_t run_epoch = 0;
    int64_t session_revision = 0;
    std::string capability_snapshot_id, runtime_provenance_id;
    int64_t scope_revision = 0;
    std::string workspace_fingerprint, source_fingerprint;
    std::string task_id;
};

// A complete resume request as the workbench resume service rebuilds it.
// The resumed run's identity is stated twice (by the rebuilder and by the
// validated envelope); the rebuilder checks that both statements agree. A
// continuation is a follow-up turn rather than the resume of a paused run.
struct RebuiltControlRequest {
    std::string run_id, session_id;
    std::string envelope_run_id, envelope_session_id;
    std::int64_t run_epoch = 0;
    bool continuation = false;
    agent_store::AgentRunEnvelope envelope;
    // The live run request that carries the turn on; its type belongs to the
    // live session bridge, which alone reads it.
    std::shared_ptr<void> live_request;
};

struct ResumedRunIdentity {
    std::string session_id, run_id;
    int64_t run_epoch = 0;
};

// Every operation may block; the control run calls it on a thread of its own
// and abandons it after its dispatch limit. The error text is not examined.
class WorkbenchControlPort {
public:
    virtual ~WorkbenchControlPort() = default;
    virtual std::expected<void, std::string> pause(std::string_view run_id) = 0;
    virtual std::expected<void, std::string> cancel(std::string_view run_id) = 0;
    virtual std::expected<void, std::string> steer(std::string_view run_id, std::string_view session_id,
                                                   std::string_view content) = 0;
    // A resume or a follow-up rebuilt from durable state.
    virtual std::expected<void, std::string> host_control(RebuiltControlRequest request) = 0;
};

struct NotRebuildable {
    std::optional<std::string> reason;
};
using RebuildAnswer = std::variant<RebuiltControlRequest, NotRebuildable>;

class ResumeRequestRebuilder {
public:
    virtual ~ResumeRequestRebuilder() = default;
    virtual RebuildAnswer rebuild(const ResumeControlBasis& basis) = 0;
};

// The request's identity slot, filled by the rebuilder, read by the control run.
struct IdentitySlot {
    std::mutex mutex;
    std::optional<ResumedRunIdentity> identity;
};

// Always answers not rebuildable, without a reason (no application context).
class AbsentResumeRebuilder final : public ResumeRequestRebuilder {
public:
    RebuildAnswer rebuild(const ResumeControlBasis&) override { return NotRebuildable{}; }
};

// What the application context brings: the workbench resume service.
using RebuildResumeRequestFn = std::function<RebuildAnswer(const ResumeControlBasis&)>;

// Rebuilds through the resume service, checks the resumed identity and puts it
// into the slot; every failure is "not rebuildable" without a reason.
class ContextResumeRebuilder final : public ResumeRequestRebuilder {
public:
    ContextResumeRebuilder(RebuildResumeRequestFn service, std::shared_ptr<IdentitySlot> slot)
        : service_(std::move(service)), slot_(std::move(slot)) {}
    RebuildAnswer rebuild(const ResumeControlBasis& basis) override;

private:
    RebuildResumeRequestFn service_;
    std::shared_ptr<IdentitySlot> slot_;
};
std::optional<ResumedRunIdentity> resumed_run_identity(const RebuiltControlRequest& request);

// ---------------------------------------------------------------------------
// Validation against the durable state, and the control run

struct ValidatedControl {
    std::string run_id, session_id, principal_id, capability_snapshot_id;
    std::optional<std::string> content;  // trimmed
    std::optional<ResumeControlBasis> resume_basis;
    int64_t workspace_revision = 0;
    WorkbenchControlAction action = WorkbenchControlAction::pause;
};
// A rejection code, or none for a database failure.
struct ValidationFailure {
    std::optional<std::string> code;
};
// Inside the caller's write transaction; writes nothing.
std::expected<ValidatedControl, ValidationFailure> validate_control_request(
    db::Connection& txn, std::string_view data_space_id, const WorkbenchControlInput& input,
    const core::Clock& clock = core::system_clock_instance());

struct ControlRunOptions {
    std::chrono::milliseconds dispatch_limit{1000};
    const core::Clock* clock = nullptr;  // the system clock when null
};
struct ControlRunResult {
    WorkbenchControlOutcome outcome;
    std::optional<ResumedRunIdentity> identity;
};
// What a caller with an application context brings for resume.
struct ApplicationContext {
    RebuildResumeRequestFn rebuild_resume_request;
};

// True when exactly one prepared row settled.
db::DbResult<bool> settle_control_operation(db::Connection& conn, std::string_view data_space_id,
                                            std::string_view request_id, std::string_view state,
                                            std::string_view outcome_code,
                                            const core::Clock& clock = core::system_clock_instance());
// The failure text is always "workbench_control_internal".
std::expected<WorkbenchControlOutcome, std::string> execute_control_operation(
    const WorkbenchControlInput& input, const db::V5Database& database, std::string_view data_space_id,
    WorkbenchControlPort& port, ResumeRequestRebuilder& rebuilder, const ControlRunOptions& options = {});
std::expected<ControlRunResult, std::string> run_workbench_control(const WorkbenchControlInput& input,
                                                                   const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   WorkbenchControlPort& port,
                                                                   const ApplicationContext* context,
                                                                   const ControlRunOptions& options = {});

// ---------------------------------------------------------------------------
// The task center

struct TaskCenterItem {
    std::string id;
    std::optional<std::string> run_id;
    std::string title, status, scope_kind, scope_label, source_label;
    Json location = Json::object();
    std::string created_at, updated_at;
    std::optional<std::string> summary, error;
    std::vector<std::string> available_actions;
    std::optional<int64_t> last_event_sequence;
    int64_t action_revision = 0;
    // A paused workbench run: the `workbench_control_run_scoped` input that
    // resumes it, less its request id, action and content; written only
    // when set.
    std::optional<Json> workbench_resume;
    // Kept for the actions, not written.
    std::optional<std::string> job_id, scope_case_id;
    int64_t task_revision = 0;
    bool delegated_child = false;
};
Json task_center_item_to_json(const TaskCenterItem& item);

// Undismissed cards of the data space, newest task first.
std::expected<std::vector<TaskCenterItem>, std::string> list_task_center_items(db::Pool& pool,
                                                                               std::string_view data_space_id);
// One card by task id, dismissed or not; none when the task is not the data
// space's or fails its owner scope.
std::expected<std::optional<TaskCenterItem>, std::string> load_task_center_item(db::Pool& pool,
                                                                                std::string_view data_space_id,
                                                                                std::string_view task_id);

// How the task center reaches live runs (an adapter over the run hub).
class TaskCenterRunPort {
public:
    virtual ~TaskCenterRunPort() = default;
    virtual std::expected<void, std::string> pause(std::string_view run_id) = 0;
    virtual std::expected<void, std::string> cancel(std::string_view run_id) = 0;
    // True when the live session runtime holds no live entry for the run.
    virtual bool has_no_live_run(std::string_view run_id) = 0;
};

struct TaskCenterActionRequest {
    std::string task_id, action;
    int64_t expected_revision = 0;
    std::string request_id;
};
struct TaskCenterAccepted {
    std::optional<TaskCenterItem> task;
    std::string request_id, task_id, action;
    int64_t expected_revision = 0;
    std::optional<std::string> operation_id;
};
struct TaskCenterRejected {
    std::string reason;
};
using TaskCenterActionOutcome = std::variant<TaskCenterAccepted, TaskCenterRejected>;
Json task_center_outcome_to_json(const TaskCenterActionOutcome& outcome);

// `runs` may be null when no run hub exists (run actions are then refused);
// `wake_analysis_worker` is called after an accepted resume.
std::expected<TaskCenterActionOutcome, std::string> perform_task_center_action(
    db::Pool& pool, std::string_view data_space_id, const TaskCenterActionRequest& request,
    TaskCenterRunPort* runs, const std::function<void()>& wake_analysis_worker,
    const core::Clock& clock = core::system_clock_instance());
// A detached delegated child run whose parent is gone is closed as cancelled.
std::expected<TaskCenterActionOutcome, std::string> close_leftover_delegated_run(
    db::Pool& pool, std::string_view data_space_id, const TaskCenterItem& card, const TaskCenterActionRequest& request,
    std::string_view refusal, TaskCenterRunPort& runs);

// What the command needs of the process: the run hub as a control port, and
// the application context for resume. Registered as managed state at setup.
struct RunControlServices {
    std::shared_ptr<WorkbenchControlPort> port;
    ApplicationContext context;
    std::shared_ptr<TaskCenterRunPort> task_runs;
    std::function<void()> wake_analysis_worker;
};

void register_run_control_commands(commands::CommandTable& table);

}  // namespace qm::run_control
