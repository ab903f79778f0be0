// The team board: one entry per team project this member sees, with its
// owner, members, review mode, task counts and newest activity. Read only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_roster.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {

// The title of a diligence plan node by its exact key; none for any other.
std::optional<std::string> plan_node_title(std::string_view node_key);

// Every member's name and colour in the newest stored roster version that
// lists them; empty when the versions cannot be read.
std::unordered_map<std::string, diligence::TeamMemberLook> load_roster_member_history(db::Pool& pool,
                                                                                    std::string_view team_id);

// The activity item of each event row, in the same order; authors no longer
// on the roster are named from the roster history.
std::vector<diligence::TeamActivityEntry> team_activity_items(
    const TeamRoster& roster, const std::unordered_map<std::string, diligence::TeamMemberLook>& history,
    const std::vector<TeamEventRow>& events);

// The owner shown for a project: its "owner" row, else its creator (named
// as in the member list, or "项目负责人").
std::pair<std::string, std::string> project_owner_entry(const TeamProjectLinkRow& project,
                                                        const std::vector<TeamProjectMemberView>& members);
// Without a member list of its own a project shows the whole roster, the
// creator as "owner".
std::vector<TeamProjectMemberView> project_member_entries(const TeamRoster& roster, const TeamProjectLinkRow& project,
                                                          std::vector<TeamProjectMemberView> members, bool own_list);

// {"projects": [...]} as the front end shows the board.
std::expected<std::string, std::string> team_board_overview(const db::V5Database& database,
                                                            const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::collaboration::team
