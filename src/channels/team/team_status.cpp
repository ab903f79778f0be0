/*
 * Assembles the team status from the database and converts the team records to JSON. The
 * JsonRecord specializations map members to their JSON names, and the small functions below them
 * hand the records to the shared codec. load_team_runtime_status starts from the membership, adds
 * the roster with each member's last presence, then the stored runtime issue and the number of
 * devices still owed a rotation. A read that fails ends it with an error, so a caller never
 * receives a half-filled status. It works from stored state alone and does not ask the runtime
 * whether the channel is up.
 */
#include "channels/team/team_status.h"

#include <set>

#include "channels/lan/json_records.h"
#include "channels/team/team_roster.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace t = qm::collaboration::team;
using qm::core::json_field;

// The strings are the names readers of the JSON depend on; a C++ member can be renamed freely as
// long as its string stays. The specializations must come before the functions that encode these
// types.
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

// members and runtimeIssue hold records of their own, which are encoded through the two
// specializations above.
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

// The encoded text contains the ticket's secret in readable form, so the result of
// issued_join_ticket_json must not be logged.
template <>
struct qm::core::JsonRecord<t::IssuedJoinTicket> {
    static constexpr std::string_view name = "IssuedJoinTicket";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&t::IssuedJoinTicket::ticket>("ticket"),
        json_field<&t::IssuedJoinTicket::secret>("secret"),
        json_field<&t::IssuedJoinTicket::expires_at>("expiresAt"),
    };
};

// This mapping serves both directions: discovered_teams_json writes with it and
// read_discovered_team reads with it, so a changed name affects both.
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

// Takes a single object, not the array that discovered_teams_json writes.
std::expected<DiscoveredTeam, std::string> read_discovered_team(std::string_view json) {
    return lan::read_json_record<DiscoveredTeam>(json);
}

std::expected<TeamStatus, std::string> load_team_runtime_status(const db::V5Database& database) {
    TeamStatus status;
    auto loaded = load_team_membership(database);
    if (!loaded) return std::unexpected(loaded.error());
    // Having no team is a normal answer, not an error: the caller gets the status as
    // default-built.
    if (!*loaded) return status;
    const TeamMembership& m = **loaded;
    status.configured = true;
    status.team_id = m.team_id;
    status.team_name = m.team_name;
    status.role = std::string(team_role_name(m.role));
    status.local_member_id = m.local_member_id;
    status.local_display_name = m.display_name;
    status.local_color = m.color;
    // A pending leave only sets this flag; the roster, the issue and the rotations are still
    // filled in below.
    status.leave_pending = m.lifecycle_state == "leave_pending";
    auto roster = load_verified_team_roster(database, m);
    if (!roster) return std::unexpected(roster.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected("读取团队运行状态失败: " + conn.error().text());
    // An absent roster is not an error: the member list stays empty and no rotation is counted,
    // while the other fields keep their values.
    if (*roster) {
        constexpr std::string_view presence_prefix = "读取在线时间失败: ";
        for (const auto& member : (*roster)->members) {
            TeamMemberEntry entry{member.member_id, member.display_name, member.color,
                                  member.role == TeamRosterRole::leader ? "leader" : "member", std::nullopt,
                                  member.member_id == m.local_member_id};
            // The maximum covers all presence rows of the member, so the latest one counts when
            // there are several.
            auto st = (*conn)->query(
                "SELECT max(last_seen_at) FROM premium_team_presence WHERE team_id = ?1 AND member_id = ?2",
                m.team_id, member.member_id);
            if (!st) return std::unexpected(std::string(presence_prefix) + st.error().text());
            auto row = st->step();
            if (!row) return std::unexpected(std::string(presence_prefix) + row.error().text());
            // An aggregate without GROUP BY returns one row even when nothing matches, with NULL
            // as its value. The NULL check is therefore what leaves last_seen_at unset for a
            // member never seen.
            if (*row && !st->column_is_null(0)) entry.last_seen_at = st->column_text(0);
            status.members.push_back(std::move(entry));
        }
    }
    constexpr std::string_view state_prefix = "读取团队运行状态失败: ";
    auto st = (*conn)->query(
        "SELECT last_error_kind, last_error_message FROM premium_team_runtime_state WHERE team_id = ?1", m.team_id);
    if (!st) return std::unexpected(std::string(state_prefix) + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(std::string(state_prefix) + row.error().text());
    // An issue is shown only when both kind and message are present. A row can exist without an
    // issue, because it also holds the listen port and a successful start clears the error.
    if (*row && !st->column_is_null(0) && !st->column_is_null(1))
        status.runtime_issue = TeamRuntimeIssue{st->column_text(0), st->column_text(1)};
    // Ends this read before load_team_pending_rotation goes to the database again.
    st->reset();
    auto pending = load_team_pending_rotation(database, m.team_id);
    if (!pending) return std::unexpected(pending.error());
    // Counts devices, not entries: the set keeps one id per device, and devices no longer in the
    // roster are left out. Two entries for one listed device and one for a removed device give 1.
    std::set<std::string> owed;
    for (const auto& p : *pending)
        if (*roster && find_team_member_device(**roster, p.target_device_id)) owed.insert(p.target_device_id);
    status.rotation_pending = static_cast<std::uint32_t>(owed.size());
    return status;
}

}  // namespace qm::collaboration::team
