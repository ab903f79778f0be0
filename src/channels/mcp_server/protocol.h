// One JSON-RPC 2.0 message of an MCP client: its shape checked, the four
// methods answered (ping, initialize, tools/list, tools/call), every
// protocol fault turned into an error response with a Chinese message. No
// state is kept between messages: "initialize" may come at any time, more
// than once, or never.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::mcp_server {

// The answer of one tool that exists: the whole text for the agent and
// whether it reports a failure.
struct McpToolOutput {
    std::string text;
    bool is_error = false;
};

// Runs one tool; nothing when the name is not in the catalog.
using McpToolRunner = std::function<std::optional<McpToolOutput>(std::string_view name, const core::Json& arguments)>;

// The supported protocol versions, the first being the default.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The fixed text of "instructions" in the initialize result.
extern const std::string_view kMcpServerInstructions;

core::Json mcp_result_response(const core::Json& id, core::Json result);
core::Json mcp_error_response(const core::Json& id, std::int64_t code, std::string_view message);
core::Json mcp_initialize_result(const core::Json& params);

// One response, or nothing for a notification or a client's response.
std::optional<core::Json> handle_mcp_message(const core::Json& message, const McpToolRunner& run_tool);

}  // namespace qm::mcp_server
