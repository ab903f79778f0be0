// The execution pages as a desk of the run assembly: a turn on one of the
// five pages passes the execution gates, takes the execution tools of its
// kind, carries the host's execution contract in place of the case context
// and, for a report run, must end by saving its report. The governed
// actions of the execution pages take their user turn text, case skill and
// the lead research tool from here.
#pragma once

#include <memory>
#include <string_view>

#include "assembly/run_contract/desk_providers.h"
#include "enforcement/execution_report/execution_context.h"

namespace qm::execution_report {

inline constexpr std::string_view kExecutionDeskName = "execution";

std::shared_ptr<const run_contract::DeskProvider> execution_desk(ExecutionWorkspacePorts ports);
// Registers the desk under its name, in place of one registered before.
void register_execution_desk(run_contract::DeskProviders& desks, ExecutionWorkspacePorts ports);

}  // namespace qm::execution_report
