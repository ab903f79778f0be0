// One fetch run over the nine tender sources, in their fixed order: each
// source's list walk, its records sorted by the source's reader, and what
// was kept stored.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

struct BidRadarSourceInfo {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> province;  // regional sources only
    std::chrono::seconds pacer_delay;
};
// The registry, in run order.
const std::vector<BidRadarSourceInfo>& bid_radar_sources();

// The pause before each request of a source (none before its first).
struct RequestPacer {
    std::chrono::milliseconds delay;
    bool first = true;
    // False when the run was cancelled during the pause.
    bool wait(const core::CancelToken& cancel) {
        if (first) {
            first = false;
            return !cancel.is_cancelled();
        }
        return core::sleep_for(delay, cancel);
    }
};

// The public site of a source ("https://host", no trailing "/").
std::string_view source_public_root(std::string_view source_id);

using BidRadarProgressSink = std::function<void(const BidRadarProgress&)>;

struct BidRadarRunOptions {
    // Multiplies every pacer delay; tests run with zero.
    double pacer_scale = 1.0;
    // Today's local date ("YYYY-MM-DD") for the search windows; empty: now.
    std::string today;
    // The time budgets of the browser fetches: 中国政府采购网's lists in a
    // run, and an award lookup per enterprise and as a whole.
    std::chrono::seconds ccgp_budget{480};
    std::chrono::seconds award_budget_per_enterprise{240};
    std::chrono::seconds award_budget_total{1200};
};

std::string flzb_page_address(std::string_view list_address, int page);

// Exactly nine outcomes, in registry order. Never fails as a whole: every
// problem of a source is a failure text or a note of that source.
std::vector<SourceOutcome> run_bid_radar_fetch(const db::V5Database& database, const BidRadarRunContext& context,
                                               std::string_view run_id, const BidRadarProgressSink& sink,
                                               const BidRadarRunOptions& options, const core::CancelToken& cancel);

// The whole run folded into its summary.
BidRadarRunSummary summarize_run(std::string started_at, std::string finished_at,
                                 const std::vector<SourceOutcome>& outcomes);
// One line per source, its failures compacted, for the settings row.
std::string run_result_text(const std::vector<SourceOutcome>& outcomes);

}  // namespace qm::bid_radar
