// The diligence tools as a workbench run offers them: the catalog's names,
// texts and schemas, bound to the run's project.
#pragma once

#include <memory>
#include <string>

#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct ToolFailure;

// A tool's failure as the workbench reports it: the agent's arguments and
// our faults by their kinds, any other refusal as "diligence_tool_refused".
host_tools::HostToolError diligence_host_tool_error(const ToolFailure& failure);

// Every built diligence tool the catalog describes, in catalog order. The
// section draft's body is `content_md` here.
host_tools::ToolSet diligence_workbench_tools(std::shared_ptr<const db::V5Database> database,
                                              std::string data_space_id, std::string project_id);

}  // namespace qm::diligence_agent
