// The team channel's life on this computer: one listener on the lowest LAN
// IPv4 address, served by the team server and announced over mDNS as an
// instance named by the team id's short hash (the team id itself is never
// announced), started when a command needs it and stopped when the member
// leaves; and the browse that lists announced teams nearby.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/lan/mdns.h"
#include "channels/team/team_node.h"
#include "channels/team/team_store.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

inline constexpr std::string_view kTeamServiceType = "_quillmark-team-v5._tcp";
// What stops the channel here is the network itself, not a permission of the
// program: no private or link-local address, the mDNS daemon or the firewall.
inline constexpr std::string_view kNoLanAddress =
    "没有可用的局域网地址：本机的网卡上没有 10.x、172.16–31.x、192.168.x 或 169.254.x 的地址。"
    "请先连上办公室的局域网（有线或 Wi-Fi）；连上后仍不行，请确认 avahi-daemon 服务正在运行、"
    "防火墙放行了局域网连接，再重试。";

// The first 8 bytes of the SHA-256 of the team id, as 16 hex digits.
std::string team_id_hash(std::string_view team_id);

struct DiscoveredTeam {
    std::string team_id_hash;
    std::string endpoint;  // a.b.c.d:port
    std::uint16_t protocol_version = 1;
    bool operator==(const DiscoveredTeam&) const = default;
};
// [{"teamIdHash":…,"endpoint":…,"protocolVersion":…}, …]
std::string discovered_teams_json(const std::vector<DiscoveredTeam>& teams);
// The browse results as teams: instances without "th" or with a "th"
// already listed are skipped; a missing or unreadable "v" reads as 1.
std::vector<DiscoveredTeam> teams_from_browse(const std::vector<lan::MdnsResolved>& resolved);

struct TeamNetContext {
    // A handle of its own: the start-up task reads it after start-up has
    // returned.
    db::V5Database database;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    std::string installation_id;
    std::shared_ptr<lan::MdnsBackend> mdns;
    // This computer's LAN IPv4 addresses, ascending.
    std::function<std::vector<std::uint32_t>()> lan_addresses;
    // The routes the server answers; filled by the team channel's handlers.
    std::function<TeamRoutes()> routes;
};

class TeamNetRuntime {
public:
    explicit TeamNetRuntime(TeamNetContext context);
    ~TeamNetRuntime();
    TeamNetRuntime(const TeamNetRuntime&) = delete;
    TeamNetRuntime& operator=(const TeamNetRuntime&) = delete;

    // Starts the transport unless it already runs; outside a team, and for a
    // membership whose leave is pending, it does nothing and succeeds.
    std::expected<void, std::string> ensure_transport();
    // Retires any earlier listener and starts a new one for the current
    // membership.
    std::expected<void, std::string> start_transport();
    void stop_transport();
    // At the end of the program: the transport stops, then what the event
    // log keeps in memory for the team the channel served is forgotten.
    void stop_on_shutdown();
    std::optional<std::string> listen_address() const;
    // A listener is held and its accept loop still runs.
    bool transport_running() const;

    // Called once at the end of start-up: brings the channel up for a
    // member, records a failure as the team's runtime issue and goes on.
    void start_in_background();
    // A start that failed, filed as the team's runtime issue under the kind
    // its text names (nothing is filed outside a team); returns the kind.
    std::string_view record_start_failure(const std::string& text);

    std::expected<std::vector<DiscoveredTeam>, std::string> discover(std::chrono::milliseconds duration);

    const TeamNetContext& context() const { return context_; }
    std::shared_ptr<TeamServerLimits> limits() const { return limits_; }

private:
    TeamNetContext context_;
    std::shared_ptr<TeamServerLimits> limits_ = std::make_shared<TeamServerLimits>();
    mutable std::mutex mu_;
    std::unique_ptr<TeamServer> server_;
    std::unique_ptr<lan::MdnsAnnouncement> announcement_;
    std::optional<std::string> listen_address_;
    std::string active_team_id_;  // the team of the last transport started
    std::string signer_file_;  // the database file this runtime signs events for

    void register_signer(const std::optional<TeamMembership>& membership);
};

// The kind of a runtime failure text, for the stored runtime issue.
std::string_view classify_team_runtime_error(std::string_view text);

}  // namespace qm::collaboration::team
