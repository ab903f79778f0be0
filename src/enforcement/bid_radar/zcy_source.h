// 上海政采云: its search answers as notice and award drafts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"

namespace qm::bid_radar {

// Used as the platform name in the drafts and as the source name in read errors.
inline constexpr std::string_view kZcyName = "上海政采云";
// Default root for notice links; the run context may supply another one.
inline constexpr std::string_view kZcyPublicRoot = "https://www.zfcg.sh.gov.cn";

struct ZcyHit {
    Json article_id;  // a string or a number is used
    std::optional<std::string> title, path_name, district_name, gp_catalog_name;
    // Milliseconds since the Unix epoch: 1741017600000 is midnight of 2025-03-04 in Beijing.
    std::optional<std::int64_t> publish_date, bid_opening_time;
};

std::expected<std::vector<ZcyHit>, BidRadarError> read_zcy_list(std::string_view body);
std::optional<BidNoticeDraft> zcy_hit_to_draft(const ZcyHit& hit, std::string_view article_id,
                                               const BidRadarRunContext& context);
// Appends to the lists and counters passed in. `seen` must outlive the single call, or repeats are
// not noticed.
void admit_zcy_hit(const BidRadarRunContext& context, const ZcyHit& hit, std::set<std::string>& seen,
                   SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices, std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
