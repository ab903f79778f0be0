// The award search by enterprise name on 中国政府采购网: award and deal
// notices of the last twelve months that name the enterprise, their winners
// read from the detail pages and stored as the radar's award records.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/ccgp_browser.h"
#include "enforcement/bid_radar/records.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

struct AwardSearchEnterprise {
    std::string identity_key;
    std::string name;
    std::optional<std::string> credit_code;
};

enum class AwardSearchStopReason { None, RateLimited, Blocked, TimedOut, Failed, Cancelled };
std::string_view award_search_stop_name(AwardSearchStopReason reason);
// Why a failed page stops the search: the site's rate-limit page, a refusal
// (HTTP 403 or a captcha), anything else a failure.
AwardSearchStopReason award_search_stop_of(const BidRadarError& error);

struct DebtorAwardSearchResult {
    std::string identity_key;
    // The stored award rows (id, winner and credit code as stored).
    std::vector<BidAwardDraft> awards;
    std::optional<std::string> note;
    std::uint64_t search_results = 0;
};

struct AwardSearchOutcome {
    std::vector<DebtorAwardSearchResult> items;
    AwardSearchStopReason stop = AwardSearchStopReason::None;
};

struct AwardSearchOptions {
    std::string site_root;  // empty: the public search host
    std::chrono::milliseconds pause{3000};
    std::chrono::seconds per_enterprise{240};
    std::chrono::seconds total{1200};
    std::size_t details_per_enterprise = 10;
};

// (enterprise index from 0, "searching" or "details")
using AwardSearchProgress = std::function<void(std::size_t index, std::string_view stage)>;

// The first day of the search: the UTC date of `started_at` a year earlier
// (the month's last day when that day does not exist).
std::string award_search_first_day(std::string_view started_at);

// Fails as a whole only when the browser cannot be started.
std::expected<AwardSearchOutcome, std::string> search_enterprise_awards(
    const CcgpBrowserTools& tools, const db::V5Database& database, const std::vector<AwardSearchEnterprise>& enterprises,
    std::string_view started_at, const core::CancelToken& cancel, const AwardSearchProgress& progress,
    const AwardSearchOptions& options = {});

}  // namespace qm::bid_radar
