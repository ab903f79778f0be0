// Joining a LAN team: the leader's short-lived join tickets, the leader's
// side of the join handshake (the ticket checked, the new member and device
// signed into the next roster, a pairwise key agreed, the group key sealed
// in the reply) and the joiner's side, which checks the leader against the
// ticket and records the membership, or leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "channels/team/team_status.h"
#include "channels/team/team_sync.h"

namespace qm::collaboration::team {

inline constexpr auto kJoinTicketLifetime = std::chrono::seconds(600);
inline constexpr std::int64_t kJoinTicketAttemptLimit = 5;
inline constexpr auto kJoinHandshakeTimeLimit = std::chrono::seconds(5);
inline constexpr std::string_view kJoinTicketSpent = "这张入队票已失效，请让团队长重新出一张";

// A new ticket of this leader for the listener's address ("a.b.c.d:port",
// none while the channel does not listen).
std::expected<IssuedJoinTicket, std::string> issue_team_join_ticket(const TeamSyncDeps& deps,
                                                                    const std::optional<std::string>& listen_address);

// The handler of POST "/v1/team/join" on the leader's computer; `peer` is
// "a.b.c.d:port".
TeamRouteOutcome approve_team_join(const TeamSyncDeps& deps, const std::string& peer, const std::string& body);

struct TeamJoinRequest {
    std::string ticket_or_secret;
    std::string display_name;
    std::string color;
    // The endpoint of a team found nearby; then the text may be the bare
    // secret.
    std::optional<std::string> discovered_endpoint;
};

struct TeamJoinHooks {
    PostTeamRequest post;
    // Brings the channel up for the new membership.
    std::function<std::expected<void, std::string>()> start_transport;
    // One sync round; its outcome does not matter to the join.
    std::function<void()> run_round;
};

// The joiner's side; on success the membership is active and the channel
// runs.
std::expected<void, std::string> join_team(const TeamSyncDeps& deps, std::string_view installation_id,
                                           const TeamJoinRequest& request, const TeamJoinHooks& hooks);

}  // namespace qm::collaboration::team
