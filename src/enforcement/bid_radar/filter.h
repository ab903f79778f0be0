// The notice rules every list reader applies: the content hash, the region
// (from the place keyword table and the province list), the notice type and
// the legal-service tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bid_radar {

struct RegionKeyword {
    std::string_view keyword;
    std::string_view province;  // short name, "广东"
};
const std::vector<RegionKeyword>& region_keyword_table();
// The 31 short province names, in their fixed order.
const std::vector<std::string_view>& province_short_names();

std::string notice_raw_hash(std::string_view address, std::string_view title, std::string_view published_at,
                            std::optional<std::int64_t> budget_cents);

// The province of the earliest (then longest, then first listed) place
// keyword in the text.
std::optional<std::string> match_region_keyword(std::string_view text);
std::optional<std::string> normalize_province(std::string_view region);
// The places of a province's keyword rows ("北京" → 东城区, 西城区, …).
std::vector<std::string_view> province_places(std::string_view short_name);

// The region of a notice from its title and the site's region text: the
// site's text when it agrees with the title's province, else the title's.
std::optional<std::string> infer_notice_region(std::string_view title, const std::optional<std::string>& hint);
std::optional<std::string> resolve_notice_region(std::string_view title, const std::optional<std::string>& region);

bool is_result_notice(std::string_view title);
std::string notice_type_of_title(std::string_view title, std::string_view default_type);
std::string classify_legal_service(std::string_view text);

}  // namespace qm::bid_radar

namespace qm::bid_radar {

struct BidRadarSettings;

struct NoticeCandidate {
    std::optional<std::int64_t> budget_cents;
    std::string_view title;
    std::optional<std::string> category_raw;
    std::optional<std::string> category_code;
    std::optional<std::string> region;
};

// Either the reason a candidate is dropped or the legal-service words it
// matched.
struct NoticeFilterResult {
    std::optional<std::string> rejection;
    std::vector<std::string> keywords;
};

// Drops auctions, excluded words, budgets under the floor, unsubscribed
// regions and anything that is not a legal service.
NoticeFilterResult filter_notice(const NoticeCandidate& candidate, const BidRadarSettings& settings);

}  // namespace qm::bid_radar
