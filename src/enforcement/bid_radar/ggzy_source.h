// 全国公共资源交易平台: its JSON list answers as notice and award drafts.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"

namespace qm::bid_radar {

inline constexpr std::string_view kGgzyName = "全国公共资源交易平台";
inline constexpr std::string_view kGgzyPublicRoot = "https://www.ggzy.gov.cn";
inline constexpr std::string_view kGgzyListPath = "/information/pubTradingInfo/getTradList";

struct GgzyRecord {
    std::optional<std::string> id, title, url, publish_time, deadline, information_type_text, province_text, city_text,
        tender_project_code, platform_name, source_name;
};

// The records of one answer, or the site's throttling (codes 800 and 829)
// or a parse failure.
std::expected<std::vector<GgzyRecord>, BidRadarError> parse_ggzy_list_response(std::string_view body,
                                                                               std::string_view site_root);

std::optional<std::string> resolve_ggzy_url(std::string_view site_root, std::string_view url);
std::optional<BidNoticeDraft> ggzy_record_to_draft(const GgzyRecord& record, std::string address,
                                                   const BidRadarRunContext& context);
// Sorts one record into the notice or award list, counting it on the way.
void take_ggzy_list_record(const BidRadarRunContext& context, const GgzyRecord& record, std::set<std::string>& seen,
                           SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                           std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
