#include "app/independent_tools_wiring.h"

#include "app/mcp_wiring.h"
#include "commands/command_table.h"
#include "independent_pi/case_tools.h"
#include "independent_pi/turn.h"

namespace qm::app {

std::shared_ptr<independent_pi::IndependentToolArms> independent_tool_arms(const commands::ManagedState& state) {
    auto arms = std::make_shared<independent_pi::IndependentToolArms>();

    auto cases = std::make_shared<independent_pi::IndependentCaseToolSources>();
    cases->home_projection = state.shared<case_reads::HomeCaseProjectionSource>();
    if (const auto* overview = state.get<case_reads::OverviewReads>()) cases->overview = *overview;
    cases->case_detail = state.shared<case_reads::CaseDetailSource>();
    cases->report_head = state.shared<case_reads::CaseOverviewReportHeadSource>();
    cases->documents = read_only_case_document_tools();
    independent_pi::register_case_tool_arms(*arms, cases);

    return arms;
}

void wire_independent_host_tools(commands::ManagedState& state) {
    std::shared_ptr<const independent_pi::IndependentToolArms> arms = independent_tool_arms(state);
    state.manage(std::const_pointer_cast<independent_pi::IndependentToolArms>(arms));
    state.manage(independent_pi::make_independent_host_tools(arms, &state));
}

}  // namespace qm::app
