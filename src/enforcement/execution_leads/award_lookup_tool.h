// The workbench agent's award lookup: one argument-less tool per case-bound
// run that runs the case's award lookup when the lawyer asks for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "models/host_tools/host_tools.h"

namespace qm::execution_leads {

std::unique_ptr<host_tools::HostTool> lookup_execution_award_tool(std::string data_space_id, std::string case_file_id);
// The tool's 23 lines, each ending in CR LF.
std::string_view lookup_execution_award_description();

}  // namespace qm::execution_leads
