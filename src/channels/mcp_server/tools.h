// The fixed list of tools the MCP server offers outside agents: nine read
// tools answered here from the business database, five write tools that
// the running program carries out. Their order is the order of every list
// an agent sees.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::mcp_server {

// The 14 names in catalog order.
std::span<const std::string_view> mcp_tool_names();
// The 14 definitions ({annotations, description, inputSchema, name}), in
// catalog order; built afresh on each call.
std::vector<core::Json> mcp_tool_definitions();
// {"type":"string","minLength":1,"description":"list_cases 返回的 case_id"}.
core::Json mcp_case_id_property();
// Exact, case-sensitive comparisons.
bool is_mcp_tool_name(std::string_view name);
bool is_mcp_write_tool(std::string_view name);
// The keys of the tool's inputSchema properties, in ascending byte order
// (empty for a name outside the catalog).
std::vector<std::string> mcp_declared_keys(std::string_view name);

}  // namespace qm::mcp_server
