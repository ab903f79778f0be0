// The lists of 中国政府采购网, read in the browser: its full-text search for
// tender notices and for award notices of the last days, the detail pages of
// what the filter keeps, stored like every other source's records.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/ccgp_browser.h"
#include "enforcement/bid_radar/ccgp_entry.h"
#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run.h"
#include "enforcement/bid_radar/run_context.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"

namespace qm::bid_radar {

inline constexpr std::string_view kCcgpSearchRoot = "https://search.ccgp.gov.cn";

// The entries of one search result page, in page order.
std::vector<CcgpListEntry> read_ccgp_search_page(std::string_view html, std::string_view page_url);
// Whether the page holds the result list at all (an empty list included).
bool ccgp_search_page_has_list(std::string_view html);
// The detail fields of a notice page (the generic extraction, the project
// number and the published time).
BidNoticeDetail read_ccgp_detail(std::string_view html);

// The search's notice kinds.
inline constexpr int kCcgpTenderNotices = 1;
inline constexpr int kCcgpAwardNotices = 7;
inline constexpr int kCcgpDealNotices = 11;
// "<root>/bxsearch?…": one page of the search for `word` among the notices
// of one kind. Dates are "YYYY-MM-DD".
std::string ccgp_search_url(std::string_view root, std::string_view word, int bid_type, int page,
                            std::string_view from_day, std::string_view to_day);

struct CcgpTimings {
    std::chrono::milliseconds page_pause{3000};
    std::chrono::milliseconds word_pause{5000};
    std::chrono::seconds budget{480};
};

// Fetches, reads, filters and stores; the summary's sources end with the
// ccgp outcome.
BidRadarRunSummary fetch_ccgp_lists(const CcgpTimings& timings, const db::V5Database& database,
                                    const BidRadarRunContext& context, CcgpBrowser& browser,
                                    const core::CancelToken& cancel);

}  // namespace qm::bid_radar
