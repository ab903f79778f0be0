// The team side of one local diligence project: its team project, the
// others it could join, the team's activity with each member's progress,
// refused events, the channel's state and the local plan's current node.
// Read only; the command around it starts the channel and a background
// round.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"

namespace qm::collaboration::team {

// What the team channel knows of its rounds on this computer.
struct TeamChannelStatus {
    std::optional<std::string> last_synced_at;
    std::int64_t unreachable_peer_count = 0;
};

// The local plan's current node, as the plan page shows it.
struct TeamPlanNodeState {
    std::optional<std::string> key;
    std::optional<std::string> title;
    bool overdue = false;
};
// Reads the plan of a case (none when it has no initialised plan or cannot
// be read); filled where the program is composed, since the plans live in a
// module this one does not build on.
using TeamPlanNodeReader = std::function<std::optional<TeamPlanNodeState>(
    const db::V5Database& database, std::string_view data_space_id, std::string_view project_id)>;
void set_team_plan_node_reader(TeamPlanNodeReader reader);

// The feed's items by author: the authors in the order of their newest item,
// each author's items in feed order.
struct TeamActivityGroup {
    std::string member_id;
    std::vector<const diligence::TeamActivityEntry*> items;
};
std::vector<TeamActivityGroup> group_activity_by_member(const std::vector<diligence::TeamActivityEntry>& activity);
// One author's entry: the newest item's name, colour and removal, the newest
// item naming a titled plan node ("未归属" when none), the newest time, the
// three newest items.
core::Json member_progress_entry(const TeamActivityGroup& group);
core::Json team_member_progress(const std::vector<diligence::TeamActivityEntry>& activity);

std::expected<std::string, std::string> team_diligence_overview(const db::V5Database& database,
                                                                std::string_view project_id,
                                                                const TeamChannelStatus& channel);

// One background round per project at a time; a new one may start as soon
// as the last one finished.
class TeamBackgroundSyncGate {
public:
    bool try_start(std::string_view key);
    void finish(std::string_view key);

private:
    std::mutex mu_;
    std::map<std::string, bool, std::less<>> running_;
};

}  // namespace qm::collaboration::team
