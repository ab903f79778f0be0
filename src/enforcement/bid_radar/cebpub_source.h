// 中国招标投标公共服务平台: the search form and its answers as notice and
// award drafts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/run_context.h"

namespace qm::bid_radar {

// Names the source in the errors that the list parser returns.
inline constexpr std::string_view kCebpubName = "中国招标投标公共服务平台";
// Passed to site_root under the key "cebpub"; a run context can hold another root for that key, as
// the tests do.
inline constexpr std::string_view kCebpubPublicRoot = "https://bulletin.cebpubservice.com";
// The business-detail pages live on a second host, keyed "cebpub-connect".
inline constexpr std::string_view kCebpubConnectPublicRoot = "https://connect.cebpubservice.com";

// Every field is optional text, as a row may omit any of them. Dates stay raw here and are
// interpreted only when a draft is built.
struct CebpubRecord {
    std::optional<std::string> business_id, tender_project_code, business_object_name, transaction_platf_name,
        region_name, industries_type, receive_time, bulletin_end_time, schema_version, row_guid, type;
};

// The 13 form fields in order; `today` is the local date ("YYYY-MM-DD") the
// 30-day window ends on.
std::vector<std::pair<std::string, std::string>> build_cebpub_search_form(std::string_view business_type,
                                                                          std::string_view word, std::uint32_t page,
                                                                          std::string_view today);
// Fails with a rate-limit error when the site asks for a captcha, otherwise with a parse error.
std::expected<std::vector<CebpubRecord>, BidRadarError> parse_cebpub_list_response(std::string_view body);
// Empty when the identifier that the record's type calls for is missing.
std::optional<std::string> cebpub_detail_url(const CebpubRecord& record, const BidRadarRunContext& context);
// Empty for a missing or empty value and for the 1970-01-01 placeholder.
std::optional<std::string> cebpub_date_or_none(const std::optional<std::string>& value);
bool is_cebpub_award_title(std::string_view title);
// Does no filtering by title beyond requiring one; the take functions do that.
std::optional<BidNoticeDraft> cebpub_record_to_draft(const CebpubRecord& record, std::string address,
                                                     const BidRadarRunContext& context);
// Pass the same seen set and outcome to both take functions, so that a record found by two
// searches is counted and handled once.
void take_cebpub_notice_record(const BidRadarRunContext& context, const CebpubRecord& record,
                               std::set<std::string>& seen, SourceOutcome& outcome,
                               std::vector<BidNoticeDraft>& notices);
// Appends at most one award for each call.
void take_cebpub_award_record(const BidRadarRunContext& context, const CebpubRecord& record,
                              std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
