#include "collaboration/team/team_status.h"

#include "collaboration/lan/json_records.h"
#include "core/json_codec.h"
#include "core/utf8.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

template <>
struct qm::core::JsonRecord<t::TeamMemberEntry> {
    static constexpr std::string_view name = "TeamMemberEntry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamMemberEntry::member_id>("memberId"),
        json_field<&t::TeamMemberEntry::display_name>("displayName"),
        json_field<&t::TeamMemberEntry::color>("color"),
        json_field<&t::TeamMemberEntry::role>("role"),
        json_field<&t::TeamMemberEntry::last_seen_at>("lastSeenAt"),
        json_field<&t::TeamMemberEntry::is_self>("isSelf"),
    };
};

template <>
struct qm::core::JsonRecord<t::TeamRuntimeIssue> {
    static constexpr std::string_view name = "TeamRuntimeIssue";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamRuntimeIssue::kind>("kind"),
        json_field<&t::TeamRuntimeIssue::message>("message"),
    };
};

template <>
struct qm::core::JsonRecord<t::TeamStatus> {
    static constexpr std::string_view name = "TeamStatus";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::TeamStatus::configured>("configured"),
        json_field<&t::TeamStatus::team_id>("teamId"),
        json_field<&t::TeamStatus::team_name>("teamName"),
        json_field<&t::TeamStatus::role>("role"),
        json_field<&t::TeamStatus::local_member_id>("localMemberId"),
        json_field<&t::TeamStatus::local_display_name>("localDisplayName"),
        json_field<&t::TeamStatus::local_color>("localColor"),
        json_field<&t::TeamStatus::members>("members"),
        json_field<&t::TeamStatus::leave_pending>("leavePending"),
        json_field<&t::TeamStatus::runtime_issue>("runtimeIssue"),
        json_field<&t::TeamStatus::windows_network_hint>("windowsNetworkHint"),
        json_field<&t::TeamStatus::rotation_delivered>("rotationDelivered"),
        json_field<&t::TeamStatus::rotation_pending>("rotationPending"),
    };
};

template <>
struct qm::core::JsonRecord<t::IssuedJoinTicket> {
    static constexpr std::string_view name = "IssuedJoinTicket";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::IssuedJoinTicket::ticket>("ticket"),
        json_field<&t::IssuedJoinTicket::secret>("secret"),
        json_field<&t::IssuedJoinTicket::expires_at>("expiresAt"),
    };
};

template <>
struct qm::core::JsonRecord<t::DiscoveredTeam> {
    static constexpr std::string_view name = "DiscoveredTeam";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::DiscoveredTeam::team_id_hash>("teamIdHash"),
        json_field<&t::DiscoveredTeam::endpoint>("endpoint"),
        json_field<&t::DiscoveredTeam::protocol_version>("protocolVersion"),
    };
};

namespace qm::collaboration::team {

std::string team_status_json(const TeamStatus& status) { return core::encode_json_text(status); }
std::string team_members_json(const std::vector<TeamMemberEntry>& members) { return core::encode_json_text(members); }
std::string discovered_teams_json(const std::vector<DiscoveredTeam>& teams) { return core::encode_json_text(teams); }
std::string issued_join_ticket_json(const IssuedJoinTicket& ticket) { return core::encode_json_text(ticket); }

std::expected<DiscoveredTeam, std::string> read_discovered_team(std::string_view json) {
    return lan::read_json_record<DiscoveredTeam>(json);
}

}  // namespace qm::collaboration::team
