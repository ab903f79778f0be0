// Who may see a team project on this installation and the project commands
// that run behind that guard: the member list as the front end shows it,
// and linking a local diligence case to a project a teammate announced.
#pragma once

#include <expected>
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
