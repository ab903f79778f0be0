// Exchanging a project's team events between two members: the cursors a
// puller sends, the batch a responder answers (its own device's events and
// the signed, chained events of others, round-robin over devices, bounded
// in count and bytes), and the puller's rounds that ingest the batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/team/team_events.h"
#include "channels/team/team_ingest.h"
#include "channels/team/team_store.h"
#include "foundation/db/database.h"

namespace qm::collaboration::team {

inline constexpr std::size_t kTeamSyncBatchLimit = 200;
inline constexpr std::size_t kTeamSyncReplyMaxBytes = 262'144;
// The responder's bound on the events array plus the object around it.
inline constexpr std::size_t kTeamSyncBatchTextMaxBytes = kTeamSyncReplyMaxBytes + 128;
inline constexpr int kTeamEventPullRoundsPerProject = 10;

struct TeamEventsBatch {
    std::vector<WireTeamEvent> events;
    bool has_more = false;
};

// The highest number held per (member, device) in the project, ordered by
// member then device.
std::expected<std::vector<EventCursor>, std::string> load_team_event_cursors(db::Pool& pool, std::string_view team_id,
                                                                             std::string_view team_project_id);

// The signed texts of a pull and of its answer.
std::string events_pull_digest(std::string_view team_project_id, const std::vector<EventCursor>& cursors);
// Compact JSON of {"events", "hasMore"}, every object's keys in byte order.
std::string events_batch_digest(const std::vector<WireTeamEvent>& events, bool has_more);

// The responder's answer to a pull of a linked project: refused 403
// "未关联该团队项目" for a project this computer does not hold, 400 when
// the events cannot be read.
std::expected<TeamEventsBatch, TeamRefusal> serve_team_events_pull(db::Pool& pool, std::string_view team_id,
                                                                   std::string_view local_device_id,
                                                                   std::string_view team_project_id,
                                                                   const std::vector<EventCursor>& after);

// One exchange's pull of a project's events from one peer: asks with the
// stored cursors, ingests each batch, and asks again while the peer holds
// more, at most ten rounds and never past the deadline. `ask` is the
// channel to the peer (cursors out, batch back, within the time limit); a
// failed ask ends the pull.
using AskTeamEvents = std::function<std::expected<TeamEventsBatch, std::string>(
    const std::vector<EventCursor>& after, std::chrono::milliseconds time_limit)>;
struct TeamPullTarget {
    std::string team_project_id;
    std::optional<std::string> local_case_id;
};
// How many pull rounds ran.
int pull_team_project_events(db::Pool& pool, const TeamRosterKeys& roster, std::string_view peer_device_id,
                             const TeamPullTarget& project, std::chrono::steady_clock::time_point deadline,
                             const AskTeamEvents& ask);

}  // namespace qm::collaboration::team
