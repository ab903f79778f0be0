// The team channel's transport: the small HTTP server every member runs on
// the LAN (admission limits, the LAN-only source rule, a per-address rate
// limit, one bounded request per connection, the route table) and the
// client that posts one JSON body to another member and reads its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "channels/lan/connection_slots.h"

namespace qm::collaboration::team {

inline constexpr std::size_t kMaxTeamRequestBody = 1'048'576;
inline constexpr std::size_t kMaxTeamErrorChars = 512;

// An error text of the team channel as it is stored, logged and answered:
// its first 512 characters, then "…" when there were more.
std::string truncate_team_error_text(std::string_view text);
// Writes "[team] error=" and the cut text to the diagnostic log; returns the
// cut text, which the caller goes on with.
std::string log_team_error(std::string_view text);
inline constexpr std::size_t kMaxTeamReplyBody = 2'097'152;
inline constexpr std::size_t kMaxTeamReply = 2'162'688;

// --- client ---

struct TeamNodeReply {
    std::uint16_t status = 0;  // 0 when the status line cannot be read
    std::string body;
};

// The time left until a deadline, at most `most`, rounded up to the next
// millisecond: a request bounded by it never gives up before the deadline.
std::chrono::milliseconds team_time_left(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds most);

// One POST over a fresh connection; the whole exchange runs under the time
// limit ("连接团队节点超时"). Errors are logged as "[team] error=" lines.
std::expected<TeamNodeReply, std::string> post_to_team_node(std::chrono::milliseconds limit,
                                                            std::string_view peer_address, std::string_view path,
                                                            std::string_view body);
// Reads a reply that ends where the peer closed the connection.
std::expected<TeamNodeReply, std::string> parse_team_node_reply(std::string_view bytes);

// --- server ---

// A route's answer: a body answered with 200, or a failure status and text.
struct TeamRouteOutcome {
    std::uint16_t status = 200;
    std::string body_or_message;
    static TeamRouteOutcome ok(std::string body) { return {200, std::move(body)}; }
    static TeamRouteOutcome fail(std::uint16_t status, std::string message) { return {status, std::move(message)}; }
};

// Each handler is given the peer's address ("a.b.c.d:port") and the body.
using TeamRouteHandler = std::function<TeamRouteOutcome(const std::string& peer, const std::string& body)>;
struct TeamRoutes {
    TeamRouteHandler join;    // "/v1/team/join"
    TeamRouteHandler sync;    // "/v1/team/sync"
    TeamRouteHandler rotate;  // "/v1/team/rotate"
};

// Shared by every connection of one process: connection slots, open
// connections per address (an idle one gives way to a newcomer), and the
// admitted requests per address.
class TeamServerLimits {
public:
    static constexpr int kSlots = 32;
    static constexpr unsigned kPerAddress = 8;
    static constexpr std::size_t kRequestsPerMinute = 20;

    // A held slot and per-address count, released when dropped.
    using Admission = lan::ConnectionSlots::Admission;
    // `fd`: the accepted connection, which may be cut while it is idle.
    std::optional<Admission> try_admit(const std::string& ip, int fd = -1) { return slots_.try_admit(ip, fd); }

    // Records the request unless 20 were admitted in the 60 s before now.
    bool admit_request(const std::string& ip, std::chrono::steady_clock::time_point now);

private:
    lan::ConnectionSlots slots_{kSlots, kPerAddress};
    std::mutex rate_mu_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> history_;
};

// Handles one accepted connection (steps: LAN source, rate limit, head and
// body under their time limits, route, reply) and closes it.
// `slot`, when given, is marked working once the request has been read.
void serve_team_connection(int fd, const std::string& peer_ip, std::uint16_t peer_port, TeamServerLimits& limits,
                           const TeamRoutes& routes, TeamServerLimits::Admission* slot = nullptr);

// The listener: bound to one IPv4 address, preferring the given port and
// falling back to any free one; an accept thread hands each connection to
// a thread of its own.
class TeamServer {
public:
    // How the source address of an accepted connection is seen, given its
    // address and port; unset: as accepted. Tests stand LAN addresses in
    // for loopback.
    using SourceAddress = std::function<std::string(const std::string& address, std::uint16_t port)>;
    static std::expected<std::unique_ptr<TeamServer>, std::string> start(std::uint32_t ipv4_host_order,
                                                                         std::uint16_t preferred_port,
                                                                         std::shared_ptr<TeamServerLimits> limits,
                                                                         TeamRoutes routes,
                                                                         SourceAddress source_address = {});
    ~TeamServer();
    std::uint16_t port() const { return port_; }
    std::string address() const;  // "a.b.c.d:port"
    // Stops accepting; connections already being served finish on their own.
    // The accept loop ends at once (a refusal it is still writing is cut
    // off), so the wait for it is short.
    void stop();
    // False once the accept loop has ended, by a stop or by a failed accept.
    bool accepting() const { return !loop_ended_.load(); }

private:
    TeamServer() = default;
    void accept_loop();
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint32_t ipv4_ = 0;
    std::uint16_t port_ = 0;
    std::shared_ptr<TeamServerLimits> limits_;
    std::shared_ptr<const TeamRoutes> routes_;
    SourceAddress source_address_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loop_ended_{false};
    // The connection the accept loop is writing a refusal to, or -1.
    std::mutex refusing_mu_;
    int refusing_fd_ = -1;
    std::thread accept_thread_;
};

// The lowest LAN IPv4 address of this computer's interfaces, if any.
std::optional<std::uint32_t> lowest_lan_ipv4();

}  // namespace qm::collaboration::team
