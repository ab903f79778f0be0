// The agent's tool of governed execution lead research: start the case's
// research or continue it on the subject the lawyer chose; the host decides
// whom to research, the agent only which of the two bound actions to run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/execution_leads/lead_research.h"
#include "models/host_tools/host_tools.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::execution_leads {

inline constexpr std::string_view kLeadResearchToolName = "run_execution_lead_research";

enum class LeadToolAction { start, resume };

// The tool's action of a governed action: start and resume for the lawyer's
// start and continue of the lead research; none for every other action.
std::optional<LeadToolAction> lead_tool_action_of(workbench_messages::WorkbenchGovernedAction action);

// What the tool copies from its run's scope.
struct LeadToolScope {
    bool case_scope = false;
    std::string case_file_id, data_space_id, principal_id, workspace_id, agent_run_id, session_id, request_id;
    std::optional<LeadToolAction> action;
};

struct LeadToolEnv {
    // The governed connector call of the run; absent: every capability is
    // refused as unregistered.
    LeadCapabilityCall capability;
    const core::Clock* clock = &core::system_clock_instance();
    std::function<void()> after_expansion;
    BeforeReportCommit before_report_commit;
};

std::unique_ptr<host_tools::HostTool> execution_lead_research_tool(LeadToolScope scope, LeadToolEnv env);

}  // namespace qm::execution_leads
