// What a fetch run hands to every source: the settings, the run's reference
// time and the hosts of the sites.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/bid_radar/ccgp_browser.h"
#include "enforcement/bid_radar/records.h"

namespace qm::bid_radar {

struct BidRadarRunContext {
    BidRadarSettings settings;
    // The run's start in local time with its offset: first-seen time of new
    // drafts, "today" of the date windows and the check time of the passes.
    std::string reference_time;
    // Site roots by source id ("https://host", no trailing "/"); a source
    // missing here uses its public site.
    std::map<std::string, std::string, std::less<>> site_roots;
    // The local browser and the runtime for 中国政府采购网; without them that
    // site is skipped.
    std::optional<CcgpBrowserTools> ccgp_tools;

    std::string site_root(std::string_view source_id, std::string_view public_root) const {
        const auto it = site_roots.find(source_id);
        return it == site_roots.end() ? std::string(public_root) : it->second;
    }
};

}  // namespace qm::bid_radar
