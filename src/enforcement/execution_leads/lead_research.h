// Governed execution lead research of an enforcement case: one run seeds a
// root per debtor, identifies the enterprise roots through the enterprise
// search, expands confirmed enterprises through their aggregation summary
// (findings and related enterprises one level down), expands only the
// high-value first level on its own, and keeps everything else deferred for
// the lawyer. Also the run's view, its Markdown report with the save receipt,
// and the outcome of a workbench-started run.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "enforcement/execution_leads/lead_decisions.h"
#include "enforcement/execution_leads/lead_receipts.h"
#include "models/host_tools/host_tools.h"

namespace qm::commands {
class EventHub;
}

namespace qm::execution_leads {

enum class ExecutionLeadRunState { AwaitingIdentityConfirmation, Running, Partial, Completed, Failed, Cancelled };
std::string_view run_state_text(ExecutionLeadRunState s);
std::optional<ExecutionLeadRunState> run_state_from_text(std::string_view text);
// "AwaitingIdentityConfirmation", ... as the report header prints them.
std::string_view run_state_name(ExecutionLeadRunState s);

// The end state a research writes: a run the lawyer (or a newer start)
// cancelled meanwhile stays cancelled.
std::expected<void, ExecutionLeadError> set_lead_run_end_state(const db::V5Database& database,
                                                               std::string_view run_id, std::string_view data_space_id,
                                                               ExecutionLeadRunState state, const core::Clock& clock);

// The two enterprise questions, asked under the run's scope.
class ExecutionLeadGateway {
public:
    virtual ~ExecutionLeadGateway() = default;
    virtual GatewayOutcome search_enterprises(std::string_view display_name) = 0;
    virtual GatewayOutcome summarize_enterprise(std::string_view external_entity_id) = 0;
};

// A governed connector tool call: the answer text or the tool's error. A
// refusal of the guard is a text.
using LeadCapabilityCall =
    std::function<std::expected<host_tools::ToolResult<host_tools::ToolOutput>, std::string>(
        std::string_view tool_name, const core::Json& arguments, const host_tools::ToolCallContext& call)>;
// The gateway over governed connector calls made within `call` (which must
// outlive it); each answer is classified.
std::shared_ptr<ExecutionLeadGateway> connector_lead_gateway(LeadCapabilityCall call,
                                                             const host_tools::ToolCallContext& context,
                                                             const core::Clock& clock = core::system_clock_instance());
// The arguments of the two connector tools.
core::Json search_arguments(std::string_view display_name);
core::Json summary_arguments(std::string_view external_entity_id);

struct ExecutionLeadDispatchContext {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, principal_id, workspace_id, source_agent_run_id, source_session_id, request_id;
    std::shared_ptr<ExecutionLeadGateway> gateway;
    commands::EventHub* events = nullptr;
    const core::Clock* clock = &core::system_clock_instance();
    // Called after each subject's expansion has been written; tests stop the
    // process there.
    std::function<void()> after_expansion;
};

template <typename T>
using LeadResult = std::expected<T, ExecutionLeadError>;

std::expected<void, ExecutionLeadError> set_lead_run_state(const db::V5Database& database, std::string_view run_id,
                                                           std::string_view data_space_id, ExecutionLeadRunState state,
                                                           const core::Clock& clock = core::system_clock_instance(),
                                                           bool keep_cancelled = false);
void announce_execution_change(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id);

std::expected<void, ExecutionLeadError> record_lead_observation(const ExecutionLeadDispatchContext& ctx,
                                                                std::string_view case_file_id, std::string_view run_id,
                                                                std::string_view subject_id,
                                                                const GatewayOutcome& outcome);
std::expected<void, ExecutionLeadError> confirm_lead_root_subject(const ExecutionLeadDispatchContext& ctx,
                                                                  std::string_view subject_id, std::string_view run_id,
                                                                  std::string_view external_entity_id,
                                                                  const std::optional<std::string>& source_reference);
void fail_lead_run(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id, std::string_view run_id,
                   std::string_view message);
LeadResult<std::optional<ExecutionLeadGatewayReceipt>> find_recent_lead_observation(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view identity_key, std::string_view capability, const core::Clock& clock);

// ---------------------------------------------------------------- the run

LeadResult<core::Json> start_execution_lead_research(const ExecutionLeadDispatchContext& ctx,
                                                     std::string_view case_file_id);
struct LeadSubjectRef {
    std::string id, identity_key, display_name, external_entity_id;
    int depth = 0;
};
// Whether the expansion failed (a recorded capability failure).
LeadResult<bool> expand_lead_subject(const ExecutionLeadDispatchContext& ctx, std::string_view case_file_id,
                                     std::string_view run_id, const LeadSubjectRef& subject);
std::expected<void, ExecutionLeadError> release_expired_lead_leases(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    std::string_view workspace_id,
                                                                    std::string_view source_session_id,
                                                                    std::string_view principal_id,
                                                                    const core::Clock& clock);
LeadResult<bool> lead_dispatch_scope_is_current(const ExecutionLeadDispatchContext& ctx,
                                                std::string_view case_file_id);

// The continue: consumes the lawyer's pending receipt for this request and
// expands that one subject. The run concerned is named on failure too.
struct ContinueOutcome {
    std::optional<std::string> run_id, case_file_id;
    LeadResult<core::Json> view;
};
ContinueOutcome continue_execution_lead_research(const ExecutionLeadDispatchContext& ctx);

// ---------------------------------------------------------------- the view

// The view of one run (its keys in their fixed order).
LeadResult<core::Json> load_execution_lead_research_view(const db::V5Database& database, std::string_view run_id,
                                                         std::string_view data_space_id,
                                                         std::string_view case_file_id);
// The case's latest run's view, or null when it has none.
LeadResult<core::Json> list_execution_lead_research(const db::V5Database& database, std::string_view data_space_id,
                                                    std::string_view case_file_id);

// ---------------------------------------------------------------- the report

std::string render_execution_lead_report(const core::Json& view);
core::Json execution_lead_report_rows(const core::Json* view);

// Called inside the save's transaction just before it commits; tests stop
// the process there.
using BeforeReportCommit = std::function<void()>;
// {"receiptId", "documentId", "version", "documentRevision", "runRevision",
// "requestId"}; failures are the tool's own errors.
host_tools::ToolResult<core::Json> save_execution_lead_report(const ExecutionLeadDispatchContext& writer,
                                                              const core::Json& view, std::string_view action_request_id,
                                                              std::string_view body,
                                                              const BeforeReportCommit& before_commit = {});

struct OutcomeQuery {
    std::string case_file_id, workspace_id, session_id, source_agent_run_id;
};
LeadResult<core::Json> read_execution_lead_research_outcome(const db::V5Database& database,
                                                            std::string_view data_space_id,
                                                            std::string_view principal_id, const OutcomeQuery& query);

// Where one run of the case was started, as the outcome read takes it:
// {"workspaceId", "sessionId", "sourceAgentRunId"}; null when the case has no
// run of that id in the data space. The 线索 page asks it for the run it
// shows, then reads that run's outcome.
LeadResult<core::Json> read_execution_lead_research_source(const db::V5Database& database,
                                                           std::string_view data_space_id,
                                                           std::string_view case_file_id, std::string_view run_id);

}  // namespace qm::execution_leads
