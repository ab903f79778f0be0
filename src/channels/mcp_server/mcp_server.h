// The program's MCP server for outside AI agents. Started with "--mcp" it
// answers JSON-RPC 2.0, one JSON text per line, on standard input and
// output; started with "--mcp-call" it runs one tool from the command line.
// Both read the business database directly and need no running program for
// the read tools; the composition hands in the case reads and the road to
// the running program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "channels/mcp_server/runtime.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::mcp_server {

// Serves until standard input ends (0) or standard output breaks (1).
int run_mcp_server_mode(McpRuntimeServices services);

// The line written for one response: compact, keys sorted at every level, LF.
std::string mcp_response_line(const core::Json& response);
// What one input line is answered with, or nothing.
std::optional<core::Json> answer_mcp_line(std::string_view line, const McpToolRunner& run_tool);

// ---------------------------------------------------------------- the one-shot call

struct CliConfig {
    std::string tool;
    core::Json arguments = core::Json::object();
};

struct CliParseOutcome {
    enum class Kind { Usage, TooMany, Stdin, Json, NotObject };
    Kind kind = Kind::Usage;
    std::string detail;  // the system's or the parser's error
};

// The values after "--mcp-call"; `read_stdin` gives all of standard input
// (or the reason it cannot be read as UTF-8 text) when the arguments are "-".
using StdinReader = std::function<std::expected<std::string, std::string>()>;
std::expected<CliConfig, CliParseOutcome> parse_mcp_call_arguments(std::span<const std::string> values,
                                                                   const StdinReader& read_stdin);
std::string mcp_call_usage_message(const CliParseOutcome& outcome);

// Exit codes: 0 success, 1 the tool reported an error (on standard output),
// 2 an unusable command line or an unknown tool (on standard error).
int run_mcp_call_mode(std::span<const std::string> values, McpRuntimeServices services);

// ---------------------------------------------------------------- connecting an agent

struct McpConnectInfo {
    std::string server_name;
    std::string executable_path;
    std::string command;
};

// The path as display text: a leading "\\?\" taken off, a "\\?\UNC\" path kept.
std::string display_path(const std::filesystem::path& path);
// "quillmark", or "quillmark-dev" for the dev variant.
std::string mcp_server_name(std::optional<base::AppVariant> variant);
// "claude mcp add <name> -- <quoted path> --mcp"; the path in double quotes,
// or in single quotes when it holds a character the shell would expand.
std::string mcp_connect_command(std::string_view server_name, std::string_view path);
std::expected<McpConnectInfo, std::string> get_mcp_connect_info();

void register_mcp_server_commands(commands::CommandTable& table);

}  // namespace qm::mcp_server
