// This installation's own place in a team: creating a team (this computer
// becomes its leader, alone in the first signed roster) and changing the
// user's name and colour in the roster, which only the leader signs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "collaboration/team/team_sync.h"

namespace qm::collaboration::team {

inline constexpr std::string_view kLeaderTransferUnsupported = "本期暂不支持转让团队长（需先完成成员地址同步）";

// Keys in the vault, then the device identity, membership, roster 1 and
// the leader's presence; the caller starts the transport.
std::expected<void, std::string> create_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                             std::string_view team_name, std::string_view display_name,
                                             std::string_view color);

// On the leader's computer the next roster is signed here; a member asks
// the leader's device, which must be online.
std::expected<void, std::string> update_my_team_profile(const TeamSyncDeps& deps, std::string_view display_name,
                                                        std::string_view color, const PostTeamRequest& post);

}  // namespace qm::collaboration::team
