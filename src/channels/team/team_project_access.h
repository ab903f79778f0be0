// Who may see a team project on this installation and the project commands
// that run behind that guard: the member list as the front end shows it,
// and linking a local diligence case to a project a teammate announced.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_projects.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

struct TeamProjectMemberView {
    std::string member_id;
    std::string display_name;
    std::string color;  // "#6B7280" when the roster gives none
    std::string role;
    bool operator==(const TeamProjectMemberView&) const = default;
};
// [{"memberId", "displayName", "color", "role"}, …]
std::string team_project_members_json(const std::vector<TeamProjectMemberView>& members);

// Trimmed, 1 to 128 bytes; "项目成员标识无效".
std::expected<std::string, std::string> validate_project_member_id(std::string_view text);
// Trimmed, exactly "owner" or "member"; "项目成员角色无效".
std::expected<std::string, std::string> parse_project_member_role(std::string_view text);
// The owner entry of a list about to be stored; "项目名单必须包含负责人" without one.
std::expected<std::string, std::string> require_owner_in_member_list(const std::optional<std::string>& owner);
TeamProjectMemberView project_member_view(const TeamRosterMember& member, std::string role);
// None when the row's member is not on the roster.
std::optional<TeamProjectMemberView> project_member_view_from_row(const TeamProjectMemberRow& row,
                                                                  const TeamRoster& roster);
// Every roster member in roster order, "owner" for the owner, "member" for
// the others.
std::vector<TeamProjectMemberView> roster_member_views_with_owner(const TeamRoster& roster,
                                                                  const std::optional<std::string>& owner_member_id);

// The newest verified roster, or an empty roster of the local team when
// none is stored yet.
std::expected<TeamRoster, std::string> load_team_roster_or_empty(const db::V5Database& database,
                                                                 const TeamMembership& membership);

std::expected<std::vector<TeamProjectMemberView>, std::string> list_team_project_member_views(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id, const TeamRoster& roster);

// A project with a member list is seen by its listed members still on the
// roster; one without a list by every member of the roster.
std::expected<bool, std::string> can_see_team_project(db::Connection& conn, std::string_view team_id,
                                                      std::string_view team_project_id, std::string_view member_id,
                                                      const TeamRoster& roster);

// The projects the local member can see, in their given order.
std::expected<std::vector<TeamProjectLinkRow>, std::string> filter_visible_team_projects(
    db::Connection& conn, const TeamMembership& membership, const TeamRoster& roster,
    const std::vector<TeamProjectLinkRow>& projects);

// The guard of the project commands: "尚未加入团队", or "你不在这个项目的成员名单中".
std::expected<void, std::string> load_team_project_state(const db::V5Database& database, std::string_view team_id,
                                                         std::string_view team_project_id,
                                                         std::string_view member_id);

std::expected<std::vector<TeamProjectMemberView>, std::string> team_project_members(
    const db::V5Database& database, std::string_view team_project_id);

// Links the local case to a known, still unlinked team project and
// recomputes whether each received event's object exists in the case.
std::expected<TeamProjectLinkRow, std::string> link_diligence_project(const db::V5Database& database,
                                                                      std::string_view local_case_id,
                                                                      std::string_view team_project_id);

struct ProjectOwnerVersion {
    std::int64_t owner_seq = 1;
    std::string owner_member_id;
    std::string source_device_id = "seed";
    std::int64_t source_device_seq = 1;
    bool operator==(const ProjectOwnerVersion&) const = default;
};

// The newest owner version; without one, the first member row with role
// "owner" (else the fallback) as the seed version.
std::expected<ProjectOwnerVersion, std::string> load_current_project_owner(db::Connection& conn,
                                                                           std::string_view team_id,
                                                                           std::string_view team_project_id,
                                                                           std::string_view fallback_owner);

struct TeamProjectMemberSpec {
    std::string member_id;
    std::string role;
};

// The owner replaces the project's member list in one transaction; each
// addition and removal then goes to the team log under the owner's number.
std::expected<std::vector<TeamProjectMemberView>, std::string> set_team_project_members(
    const db::V5Database& database, std::string_view team_project_id,
    const std::vector<TeamProjectMemberSpec>& members);

// Hands the project to another member of the roster: the next owner
// version and the roles at once, then the transfer event for the team.
std::expected<std::vector<TeamProjectMemberView>, std::string> transfer_team_project_owner(
    const db::V5Database& database, std::string_view team_project_id, std::string_view to_member_id);

}  // namespace qm::collaboration::team

// The command's argument: {"memberId", "role"}.
template <>
struct qm::core::JsonRecord<qm::collaboration::team::TeamProjectMemberSpec> {
    static constexpr std::string_view name = "TeamProjectMemberSpec";
    static constexpr qm::core::JsonFieldInfo fields[] = {
        qm::core::json_field<&qm::collaboration::team::TeamProjectMemberSpec::member_id>("memberId"),
        qm::core::json_field<&qm::collaboration::team::TeamProjectMemberSpec::role>("role"),
    };
};
