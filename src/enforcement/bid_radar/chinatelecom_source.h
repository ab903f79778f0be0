// 中国电信阳光采购网: its list answers as notice and award drafts.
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

inline constexpr std::string_view kChinatelecomName = "中国电信阳光采购网";
inline constexpr std::string_view kChinatelecomPublicRoot = "https://caigou.chinatelecom.com.cn";
inline constexpr std::string_view kChinatelecomListPath = "/portal/base/announcementJoin/queryListNew";

// Text fields are optional so that an absent key stays distinct from an empty string.
struct ChinatelecomRecord {
    std::optional<std::string> id, doc_id, doc_title, doc_code, p_end_date, create_date, doc_type, doc_type_code,
        province_name, security_view_code;
    // Kept as raw JSON because the list gives this mark in several types: the tests feed a padded
    // string, a boolean and a fractional number.
    Json is_cancel;
};

// Fails as a whole or gives the whole page: one badly typed field refuses every record. The root
// is needed for the request address quoted in a rate limit error.
std::expected<std::vector<ChinatelecomRecord>, BidRadarError> read_chinatelecom_list(std::string_view body,
                                                                                     std::string_view site_root);
std::optional<std::string> chinatelecom_detail_url(const ChinatelecomRecord& record, std::string_view site_root);
std::optional<BidNoticeDraft> chinatelecom_record_to_draft(const ChinatelecomRecord& record, std::string address,
                                                           const BidRadarRunContext& context);
// The caller owns `seen` and the counters and passes the same ones for each record, so repeats are
// caught across calls.
void admit_chinatelecom_record(const BidRadarRunContext& context, const ChinatelecomRecord& record,
                               std::set<std::string>& seen, SourceOutcome& outcome,
                               std::vector<BidNoticeDraft>& notices, std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
