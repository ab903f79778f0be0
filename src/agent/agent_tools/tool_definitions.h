// The definitions of a tool set as the runtime gets them, the check of a
// call's arguments against a tool's schema, and the short cache fingerprint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::agent_tools {

// {"name", "description", "parameters", "mutating"} of every tool, in order.
std::vector<core::Json> host_tool_specs(const host_tools::ToolSet& tools);
// Why the arguments do not fit the tool's input schema, or none.
std::optional<std::string> check_arguments_against_schema(const core::Json& schema, const core::Json& arguments);
// The function-calling definition of every tool, in order.
std::vector<core::Json> tool_definitions(const host_tools::ToolSet& tools);
// The first `min(12, size)` bytes of a prompt-prefix fingerprint.
std::string_view short_cache_fingerprint(std::string_view fingerprint);

}  // namespace qm::agent_tools
