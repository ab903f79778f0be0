// A new group key for the team after a roster change: the leader hands it
// to each device over the pairwise key it shares with that device, signed
// and bound to the new roster, and keeps a pending row for every device
// that has not yet answered with its signed receipt; the receiving side of
// "/v1/team/rotate"; and removing a member, which is such a change.
#pragma once

#include <cstdint>
#include <functional>
#include <expected>
#include <string>
#include <string_view>

#include "channels/team/team_sync.h"

namespace qm::collaboration::team {

inline constexpr auto kRotationTimeLimit = std::chrono::seconds(5);

struct GroupKeyRotation {
    std::string_view target_device_id;
    std::string_view group_key;  // the new key's bytes
    const Ed25519SignedRoster& signed_roster;
    std::int64_t group_epoch = 0;
    std::uint64_t roster_seq = 0;
};

// One delivery and its checked receipt; the target's pending rows go only
// once the receipt verifies.
std::expected<void, std::string> deliver_group_key_rotation(const TeamSyncDeps& deps,
                                                            const TeamMembership& membership,
                                                            const GroupKeyRotation& rotation,
                                                            const PostTeamRequest& post);

// The handler of POST "/v1/team/rotate".
TeamRouteOutcome answer_team_rotate_request(const TeamSyncDeps& deps, const std::string& body);

// The leader's retry of every rotation still owed, with the current key,
// epoch and roster; the number delivered. Outside the leader's role it
// does nothing.
std::expected<std::uint32_t, std::string> deliver_pending_team_rotations(const TeamSyncDeps& deps,
                                                                         const PostTeamRequest& post);

// Signs a roster without the member, moves the team to a new group key of
// the next epoch, delivers it to every remaining device (a pending row for
// each one not reached) and forgets the removed devices. Returns the number
// of devices that took the new key.
// Stops inside a removal, for tests that kill the process there.
struct TeamRemovalHooks {
    std::function<void()> after_key_stored;  // new key in the vault, nothing committed
    std::function<void()> after_commit;      // roster, key and epoch committed, nothing delivered
};
std::expected<std::uint32_t, std::string> remove_team_member(const TeamSyncDeps& deps, std::string_view member_id,
                                                             const PostTeamRequest& post,
                                                             const TeamRemovalHooks& hooks = {});

// What a crash inside a removal or a rotation may leave behind: on the
// leader's computer the pairwise keys, counters and addresses of devices
// the roster no longer lists; on every computer the team's vault keys that
// no row refers to any more. Run at start, and after each removal and round.
std::expected<void, std::string> clear_stale_team_keys(const TeamSyncDeps& deps);

}  // namespace qm::collaboration::team
