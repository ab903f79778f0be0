// The radar's commands: settings, run status, the notice listing, facets
// and the user's flags.
#pragma once

#include "commands/command_table.h"

namespace qm::bid_radar {

// Asynchronous; state: the business database, BidRadarRunLock and
// BidRadarRunState.
void register_bid_radar_commands(commands::CommandTable& table);

}  // namespace qm::bid_radar
