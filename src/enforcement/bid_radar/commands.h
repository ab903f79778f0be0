// The radar's commands: settings, run status, the notice listing, facets
// and the user's flags.
#pragma once

#include <functional>
#include <map>
#include <string_view>
#include <string>

#include "enforcement/bid_radar/ccgp_browser.h"
#include "enforcement/bid_radar/run.h"
#include "foundation/commands/command_table.h"

namespace qm::bid_radar {

// What the composition may set for the fetch runs: the pacing and the
// sites' roots by source id (the public sites when absent).
struct BidRadarRunSetup {
    BidRadarRunOptions options;
    std::map<std::string, std::string, std::less<>> site_roots;
    // Called with the run's start once its awards are stored: the award
    // clues of the lawyer's enforcement cases are matched there.
    std::function<void(std::string_view run_started_at)> after_run;
    // The local browser and runtime for 中国政府采购网, looked up at each
    // run; nothing when either is missing.
    std::function<std::optional<CcgpBrowserTools>()> ccgp_tools;
    // The hosts configured at the time of a run, over `site_roots`.
    std::function<std::map<std::string, std::string, std::less<>>()> site_map;
    // `site_roots` with the configured hosts laid over.
    std::map<std::string, std::string, std::less<>> roots() const;
};

// "ccgp=https://a,zcy-sh=http://b": the hosts by source id (blank and
// malformed pairs left out, a trailing "/" dropped).
std::map<std::string, std::string, std::less<>> parse_tender_site_map(std::string_view text);

// Asynchronous; state: the business database, BidRadarRunLock and
// BidRadarRunState.
void register_bid_radar_commands(commands::CommandTable& table);

}  // namespace qm::bid_radar
