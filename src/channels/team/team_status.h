// The answers the team commands give the front end: the team's status, its
// members, an issued join ticket, and (also read back as an argument) a
// team found nearby. Compact JSON, camelCase keys in a fixed order; an
// absent optional text is written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_runtime.h"

namespace qm::collaboration::team {

// Where a connection fails on Linux it is mostly the mDNS daemon or the
// firewall; the key keeps its historical name.
inline constexpr std::string_view kNetworkHint =
    "需要系统的 avahi-daemon 正在运行；如启用了防火墙，请放行卷宗台的局域网连接。";

struct TeamMemberEntry {
    std::string member_id;
    std::string display_name;
    std::string color;
    std::string role;
    std::optional<std::string> last_seen_at;
    bool is_self = false;
    bool operator==(const TeamMemberEntry&) const = default;
};

struct TeamRuntimeIssue {
    std::string kind;
    std::string message;
    bool operator==(const TeamRuntimeIssue&) const = default;
};

struct TeamStatus {
    bool configured = false;
    std::optional<std::string> team_id;
    std::optional<std::string> team_name;
    std::optional<std::string> role;
    std::optional<std::string> local_member_id;
    std::optional<std::string> local_display_name;
    std::optional<std::string> local_color;
    std::vector<TeamMemberEntry> members;
    bool leave_pending = false;
    std::optional<TeamRuntimeIssue> runtime_issue;
    std::optional<std::string> windows_network_hint = std::string(kNetworkHint);
    std::uint32_t rotation_delivered = 0;
    std::uint32_t rotation_pending = 0;
};

struct IssuedJoinTicket {
    std::string ticket;
    std::string secret;
    std::string expires_at;
};

std::string team_status_json(const TeamStatus& status);

// This installation's team as the front end shows it: the membership, the
// members of the verified roster with their newest presence, the runtime
// issue, and the rotations still owed to devices of the roster.
std::expected<TeamStatus, std::string> load_team_runtime_status(const db::V5Database& database);
std::string team_members_json(const std::vector<TeamMemberEntry>& members);
std::string issued_join_ticket_json(const IssuedJoinTicket& ticket);
// All three keys required, other keys skipped.
std::expected<DiscoveredTeam, std::string> read_discovered_team(std::string_view json);

}  // namespace qm::collaboration::team
