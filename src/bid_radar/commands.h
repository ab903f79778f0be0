// The radar's commands: settings, run status, the notice listing, facets
// and the user's flags.
#pragma once

#include <map>
#include <string>

#include "bid_radar/run.h"
#include "commands/command_table.h"

namespace qm::bid_radar {

// What the composition may set for the fetch runs: the pacing and the
// sites' roots by source id (the public sites when absent).
struct BidRadarRunSetup {
    BidRadarRunOptions options;
    std::map<std::string, std::string, std::less<>> site_roots;
};

// Asynchronous; state: the business database, BidRadarRunLock and
// BidRadarRunState.
void register_bid_radar_commands(commands::CommandTable& table);

}  // namespace qm::bid_radar
