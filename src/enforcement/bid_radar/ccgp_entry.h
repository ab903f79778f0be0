// One entry of a 中国政府采购网 result or channel list, with what its detail
// page said, as a notice draft.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"

namespace qm::bid_radar {

struct CcgpListEntry {
    std::string title;
    std::string url;
    std::optional<std::string> published_at;
    std::optional<std::string> region;
    std::optional<std::string> purchaser;
    std::optional<std::string> agency;
    std::optional<std::string> notice_type;
};

BidNoticeDraft parse_ccgp_list_item(const CcgpListEntry& entry, const BidNoticeDetail& detail,
                                    std::string_view default_type, std::vector<std::string> matched_keywords,
                                    std::string_view run_time);
std::optional<std::string> ccgp_item_region(const CcgpListEntry& entry, const BidNoticeDetail& detail);
// "…/t20240315_2191.htm" → "2024-03-15T00:00:00+08:00".
std::optional<std::string> date_from_ccgp_url(std::string_view url);

}  // namespace qm::bid_radar
