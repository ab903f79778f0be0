// The local channel between an MCP process and the running program, as both
// ends see it: where the socket and the token live, the one-line framing of
// one exchange, and the request and response records. The program's end
// takes the writes; the MCP process's end (`make_app_bridge_caller`) hands
// them over and reads the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "channels/mcp_server/runtime.h"

namespace qm::mcp_server {

// The JSON of one line, the line feed not counted.
inline constexpr std::size_t kBridgeLineLimit = 1'048'576;
inline constexpr std::uint32_t kBridgeProtocolVersion = 1;

// "quillmark-<stable|dev>-<first 12 hex of SHA-256 of the v5 folder's path>.sock".
std::string format_mcp_bridge_socket_name(const base::V5Paths& paths);
std::filesystem::path mcp_bridge_run_dir(const base::V5Paths& paths);
std::filesystem::path mcp_bridge_token_path(const base::V5Paths& paths);
std::filesystem::path mcp_bridge_socket_path(const base::V5Paths& paths);

struct BridgeRequest {
    std::uint32_t v = kBridgeProtocolVersion;
    std::string token;
    std::string op;
    core::Json args = nullptr;
};

struct BridgeResponse {
    bool ok = false;
    std::optional<core::Json> result;
    std::optional<std::string> code;
    std::optional<std::string> error;
};

// Compact JSON, keys in the order v, token, op, args (without a line feed).
std::string encode_bridge_request(const BridgeRequest& request);
// The object form or the array form [v, token, op, args]; nothing when the
// line is not a request (a missing key, a repeated key, a wrong type).
std::optional<BridgeRequest> parse_bridge_request(std::string_view line);
// Keys in the order ok, result, code, error, each only when present.
std::string encode_bridge_response(const BridgeResponse& response);
std::optional<BridgeResponse> parse_bridge_response(std::string_view line);

// Reading one line from a stream socket within `deadline`.
enum class LineReadFailure { TimedOut, ReadFailed, Incomplete, TooLong };
std::expected<std::string, LineReadFailure> read_bridge_line(int fd, std::chrono::steady_clock::time_point deadline,
                                                             std::size_t limit = kBridgeLineLimit);

// The MCP process's end: every call looks up the variant, the data folder,
// the token and the socket afresh, so a restarted program is found again.
AppBridgeCaller make_app_bridge_caller();
// The same over a given layout (tests).
AppBridgeCaller make_app_bridge_caller(base::V5Paths paths);

}  // namespace qm::mcp_server
