// The definitions of the question and task-plan tools the runtime offers.
#pragma once

#include "models/agent_protocol/requests.h"

namespace qm::agent_protocol {

// The declarations of the question and task-plan tools.
PiToolDefinition ask_user_tool_definition();
PiToolDefinition update_task_plan_tool_definition();

}  // namespace qm::agent_protocol
