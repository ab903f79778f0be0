// This installation's own place in a team: creating a team (this computer
// becomes its leader, alone in the first signed roster), changing the
// user's name and colour in the roster, which only the leader signs, and
// leaving the team.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "channels/team/team_sync.h"

namespace qm::collaboration::team {

inline constexpr std::string_view kLeaderTransferUnsupported = "本期暂不支持转让团队长（需先完成成员地址同步）";
inline constexpr auto kLeaveNoticeTimeLimit = std::chrono::seconds(5);

// Keys in the vault, then the device identity, membership, roster 1 and
// the leader's presence; the caller starts the transport.
std::expected<void, std::string> create_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                             std::string_view team_name, std::string_view display_name,
                                             std::string_view color);

// On the leader's computer the next roster is signed here; a member asks
// the leader's device, which must be online.
std::expected<void, std::string> update_my_team_profile(const TeamSyncDeps& deps, std::string_view display_name,
                                                        std::string_view color, const PostTeamRequest& post);

// The leader's device and where it was last reached; `offline_text` when
// there is no address for it, `no_roster_text` when no roster is stored.
std::expected<TeamPeer, std::string> team_leader_peer(const TeamSyncDeps& deps, const TeamMembership& membership,
                                                      std::string_view offline_text,
                                                      std::string_view no_roster_text = "缺少团队名册");

// A member tells the leader and then removes every trace of the team here
// (keys, rows); when the leader cannot be told, the membership stays as
// "leave_pending" with the channel stopped. A leader may leave only a team
// it is alone in.
std::expected<void, std::string> leave_team(const TeamSyncDeps& deps, const PostTeamRequest& post,
                                            const std::function<void()>& stop_channel);

}  // namespace qm::collaboration::team
