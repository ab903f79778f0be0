// The DevTools connection of a remote browser session: a WebSocket over TLS
// opened with the rendering service's API token, one command at a time
// matched to its answer by id, named events waited for, and the page-load
// events that arrive in between kept (at most 32) for a later wait. The
// page operations see only the three operations of `CdpTransport`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/json.h"

namespace qm::cloud_browser {

using core::Json;

enum class CdpError : std::uint8_t { Connect, Protocol, Timeout, Closed };

// One command of a batch; `limit` counts from the moment it is sent.
struct CdpCommand {
    std::string method;
    Json params;
    std::optional<std::string> session_id;
    std::chrono::milliseconds limit;
};

// The connection a session holds; another transport may stand in.
class CdpTransport {
public:
    virtual ~CdpTransport() = default;
    // Sends one command and returns its answer's "result".
    virtual std::expected<Json, CdpError> send_command(std::string_view method, const Json& params,
                                                       const std::optional<std::string>& session_id,
                                                       std::chrono::milliseconds limit,
                                                       const core::CancelToken& cancel) = 0;
    // Sends the commands in order without waiting for an answer in between
    // and returns their answers in the same order. The first failure ends
    // the wait: the commands not answered by then fail with it. This one
    // sends them one at a time; a connection may send them back to back.
    virtual std::vector<std::expected<Json, CdpError>> send_commands(const std::vector<CdpCommand>& commands,
                                                                     const core::CancelToken& cancel) {
        std::vector<std::expected<Json, CdpError>> out;
        for (const auto& c : commands) {
            if (!out.empty() && !out.back()) {
                out.push_back(std::unexpected(out.back().error()));
                continue;
            }
            out.push_back(send_command(c.method, c.params, c.session_id, c.limit, cancel));
        }
        return out;
    }
    // The whole message of the first event named `method` (buffered or next).
    virtual std::expected<Json, CdpError> wait_for_event(std::string_view method, std::chrono::milliseconds limit,
                                                         const core::CancelToken& cancel) = 0;
    // Sends a Close frame; never fails, never waits for the peer.
    virtual void close() = 0;
};

// The rendering provider's own domain, whose hosts the DevTools URLs of its
// sessions name.
inline constexpr std::string_view kDefaultDevtoolsDomain = "cloudflare.com";

// wss, no user or password, port none or 443, no fragment, and a host that
// is `domain` or ends with "." + `domain` (ASCII case aside).
bool is_allowed_devtools_url(std::string_view url, std::string_view domain = kDefaultDevtoolsDomain);

struct CdpConnectOptions {
    std::string devtools_domain = std::string(kDefaultDevtoolsDomain);
    // Hosts whose connections go to another address ("127.0.0.1:port"), so
    // that a stand-in can answer while the URL rules stay as they are.
    std::vector<std::pair<std::string, std::string>> connect_map;
    // A PEM file trusted besides the system's roots; empty: none.
    std::string extra_ca_file;
    std::chrono::milliseconds connect_limit{10'000};
};

// Opens the connection with "Authorization: Bearer <token>".
std::expected<std::shared_ptr<CdpTransport>, CdpError> connect_cdp(std::string_view url, std::string_view token,
                                                                   const CdpConnectOptions& options,
                                                                   const core::CancelToken& cancel);

// The command frame as it is sent: {"id","method","params"[,"sessionId"]}.
std::string cdp_command_text(std::uint64_t id, std::string_view method, const Json& params,
                             const std::optional<std::string>& session_id);

}  // namespace qm::cloud_browser
