// The host's tools a native run may be given, as the runtime offers them to
// its model: one table for the program (which answers the calls) and the
// runtime (which describes them).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "models/agent_protocol/requests.h"

namespace qm::agent_protocol {

const std::vector<PiToolDefinition>& native_host_tool_definitions();
const PiToolDefinition* find_native_host_tool(std::string_view name);

}  // namespace qm::agent_protocol
