// Team projects on this installation: the link of a team project to a local
// diligence case, the project's member list, its first owner version and
// review mode, and sharing a local case with the team.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"

namespace qm::collaboration::team {

// The refusals of a share or link whose id names a case of this computer
// that is not a diligence project.
inline constexpr std::string_view kLitigationCaseNotShared = "诉讼案件不能作为团队项目共享。";
inline constexpr std::string_view kConsultationCaseNotShared = "咨询案件不能作为团队项目共享。";

// Control and invisible characters removed, trimmed, 1 to 80 characters,
// no "/" or "\": "团队项目名称长度无效", "团队项目名称含有非法字符".
std::expected<std::string, std::string> normalize_team_project_name(std::string_view name);
// Trimmed, 32 to 40 bytes of hex digits and '-'; else "团队项目标识无效".
std::expected<std::string, std::string> parse_team_project_id(std::string_view id);

// Only a diligence project goes to the team: an id naming a litigation or
// consultation case here is refused; an id that is no case here stays free
// text. `prefix` starts the text of a failed read.
std::expected<void, std::string> check_case_may_join_team(db::Connection& c, std::string_view case_id,
                                                          std::string_view prefix);

struct TeamProjectLinkRow {
    std::string team_project_id;
    std::string display_name;
    std::optional<std::string> local_case_id;
    std::string created_by_member_id;
    std::string created_at;
    bool linked = false;
    bool operator==(const TeamProjectLinkRow&) const = default;
};
// {"teamProjectId", "displayName", "localCaseId", "createdByMemberId",
// "createdAt", "linked"} in that order.
std::string team_project_link_json(const TeamProjectLinkRow& row);

struct TeamProjectMemberRow {
    std::string member_id;
    std::string role;
    std::string added_by_member_id;
    std::string added_at;
    bool operator==(const TeamProjectMemberRow&) const = default;
};

// Each runs on the caller's connection (the pool's or a write transaction's).
std::expected<std::optional<TeamProjectLinkRow>, std::string> load_team_project(db::Connection& conn,
                                                                                std::string_view team_id,
                                                                                std::string_view team_project_id);
// Whether the team's project is known here (linked to a local case or not);
// what a peer's pull is checked against.
std::expected<bool, std::string> team_project_link_exists(db::Connection& conn, std::string_view team_id,
                                                          std::string_view team_project_id);
// The team's projects known here, newest first, then by id.
std::expected<std::vector<TeamProjectLinkRow>, std::string> list_team_project_links(db::Connection& conn,
                                                                                  std::string_view team_id);
std::expected<std::vector<TeamProjectMemberRow>, std::string> list_team_project_member_rows(
    db::Connection& conn, std::string_view team_id, std::string_view team_project_id);
std::expected<std::int64_t, std::string> count_team_project_members(db::Connection& conn, std::string_view team_id,
                                                                    std::string_view team_project_id);
// A member already listed keeps role, adder and time.
std::expected<void, std::string> insert_team_project_member(db::Connection& conn, std::string_view team_id,
                                                            std::string_view team_project_id,
                                                            std::string_view member_id, std::string_view role,
                                                            std::string_view added_by, std::string_view added_at);
// Version 1 of the project's owner chain; an existing version 1 stays.
std::expected<void, std::string> seed_team_project_owner_version(db::Connection& conn, std::string_view team_id,
                                                                 std::string_view team_project_id,
                                                                 std::string_view owner_member_id,
                                                                 std::string_view recorded_at);
// A project without member rows gets the sharer as its owner (member row
// and owner version 1); one with any member row is left alone.
std::expected<void, std::string> ensure_team_project_owner(db::Connection& conn, std::string_view team_id,
                                                           std::string_view team_project_id,
                                                           std::string_view member_id, std::string_view at);
// The initial review mode "self" under owner version 1; an existing row stays.
std::expected<void, std::string> seed_project_review_mode(db::Connection& conn, std::string_view team_id,
                                                          std::string_view team_project_id,
                                                          std::string_view set_by_member_id, std::string_view at);

// Shares a local diligence case with the team: a new team project linked
// to it, this member its owner, review mode "self", all in one write
// transaction. A case already linked answers its project unchanged; an id
// of a litigation case is refused before anything is written.
std::expected<TeamProjectLinkRow, std::string> share_team_project(db::Pool& pool, std::string_view project_id,
                                                                  std::string_view display_name);

// A teammate's announcement of a team project: a project not known yet is
// recorded unlinked, with the creator as its owner and review mode "self"
// (at most 20 unlinked projects per creator: "未关联团队项目过多"); one the
// same creator announced before only takes the new name.
std::expected<void, std::string> record_team_project_announcement(db::Pool& pool, std::string_view team_id,
                                                                  std::string_view creator_member_id,
                                                                  std::string_view team_project_id,
                                                                  std::string_view display_name);
// The same, as a received message: a refusal is logged and counted against
// the project (when its id is one), never the message's failure.
void receive_team_project_announcement(db::Pool& pool, std::string_view team_id, std::string_view creator_member_id,
                                       std::string_view team_project_id, std::string_view display_name);

// Detaches the local case from its team project on this installation; the
// project stays known, unlinked. None when the case was not linked (or the
// project row is gone).
std::expected<std::optional<TeamProjectLinkRow>, std::string> unlink_team_project(db::Pool& pool,
                                                                                  std::string_view project_id);

}  // namespace qm::collaboration::team
