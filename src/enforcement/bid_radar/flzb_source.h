// 法律招标网: its HTML list pages as notice drafts. The site has no data
// interface and publishes notices only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"

namespace qm::bid_radar {

inline constexpr std::string_view kFlzbName = "法律招标网";
inline constexpr std::string_view kFlzbPublicRoot = "https://www.falvzhaobiao.com";

// One titled link from a list page. source_url is absolute and has passed the path check;
// published_at is empty when the entry shows no readable date.
struct FlzbListItem {
    std::string title;
    std::string source_url;
    std::optional<std::string> published_at;
};

// page_url is the base for relative links and the message of a rate-limit error; reference_time
// completes dates that show only month and day. A page without matching links gives an empty list,
// not an error.
std::expected<std::vector<FlzbListItem>, BidRadarError> parse_flzb_list_page(std::string_view page,
                                                                            std::string_view page_url,
                                                                            std::string_view reference_time);
// seen has to outlive the single page, since it keeps an address listed on two pages from being
// counted twice.
void admit_flzb_item(const BidRadarRunContext& context, const FlzbListItem& item, std::set<std::string>& seen,
                     SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices);
BidNoticeDraft flzb_item_to_draft(const FlzbListItem& item, const BidRadarRunContext& context);
// False for the paths the site's robots rules forbid.
bool flzb_path_allowed(std::string_view url);
std::optional<std::string> flzb_region_hint(std::string_view title);
std::string flzb_notice_type(std::string_view title);
// A month and day form comes back as midnight in the offset of reference_time.
std::optional<std::string> parse_flzb_date(std::string_view text, std::string_view reference_time);
std::string decode_flzb_entities(std::string_view text);
std::string strip_flzb_tags(std::string_view text);

}  // namespace qm::bid_radar
