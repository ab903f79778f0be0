// The running program's end of the local channel: it owns the socket of its
// data folder, draws a new token at every start, and answers one request per
// connection (line limit, protocol version, token, the user's write switch)
// for at most 16 connections at once. Only the program writes on an outside
// agent's behalf.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "models/connectors/mcp_switches.h"
#include "foundation/core/json.h"
#include "channels/mcp_server/bridge.h"

namespace qm::db {
class V5Database;
}
namespace qm::commands {
class EventHub;
}

namespace qm::mcp_server {

// A failed operation as the channel answers it.
struct BridgeFailure {
    std::string code;
    std::string error;
};

struct BridgeHostServices {
    base::V5Paths paths;
    std::shared_ptr<db::V5Database> database;
    connectors::McpSwitch read_enabled;
    connectors::McpSwitch write_enabled;
    // Counts a telemetry feature key.
    std::function<void(std::string_view)> count_feature;
    // The program's import and analysis side; without it nothing is queued.
    std::shared_ptr<case_import::CaseImportServices> case_import;
    // Where the case-data notices go; none: no notice.
    commands::EventHub* events = nullptr;
    // The knowledge-base folders an import must stay out of, read per call.
    std::function<std::vector<std::string>()> knowledge_base_paths;
    // Whether the colleagues' folder "所内协同" is in use, asked per call.
    std::function<bool()> firm_collab_in_use;
    // How long a connection may take to send its request line.
    std::chrono::milliseconds request_wait{std::chrono::seconds(30)};
    // How long an answer may take to be written before the host gives up.
    std::chrono::milliseconds answer_write_wait{std::chrono::seconds(30)};
};

// The answer to one request whose version and token were accepted.
BridgeResponse dispatch_bridge_op(const BridgeHostServices& services, std::string_view op, const core::Json& args);

// The arguments of a write operation checked against its record: exactly the
// known keys, strings (expected_revision a signed 64-bit integer); the
// decoding error's text otherwise.
std::expected<core::Json, std::string> decode_bridge_params(std::string_view op, const core::Json& args);

// Length first, then every byte, without stopping at the first difference.
bool bridge_tokens_equal(std::string_view a, std::string_view b);

class BridgeHost;

// Prepares the run folder, takes the data folder's channel (refused while
// another program holds it), writes the new token and starts accepting on
// the shared pool. The failure is the text after "本机通道没有启动：".
std::expected<std::shared_ptr<BridgeHost>, std::string> open_mcp_bridge_host(BridgeHostServices services);

// Started once by the program's setup: a failure is one log line and the
// program goes on without the channel.
void start_mcp_bridge_host(BridgeHostServices services);

}  // namespace qm::mcp_server
