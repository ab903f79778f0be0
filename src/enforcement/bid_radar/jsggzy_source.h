// 江苏公共资源交易网: the full-text search request and its hits as notice
// and award drafts.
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

// Also appears in the parse error text, which the tests compare.
inline constexpr std::string_view kJsggzyName = "江苏公共资源交易网";
// No slash at the end: resolve_jsggzy_url appends site paths that begin with one.
inline constexpr std::string_view kJsggzyPublicRoot = "http://jsggzy.jszwfw.gov.cn";

// Values as the site sends them, untrimmed and possibly with markup. A new member also needs its
// entry in the JsonRecord table of the .cpp file.
struct JsggzyRecord {
    std::optional<std::string> title, titlenew, categoryname, categorynum, zhuanzainew, fieldvalue, infodatepx, linkurl,
        content;
};

Json jsggzy_list_request_body(std::string_view word, std::uint64_t offset);
std::expected<std::vector<JsggzyRecord>, BidRadarError> parse_jsggzy_list_response(std::string_view body);
// Gives nullopt for an absolute link on another host.
std::optional<std::string> resolve_jsggzy_url(std::string_view site_root, std::string_view link);
std::optional<BidNoticeDraft> jsggzy_record_to_draft(const JsggzyRecord& record, std::string address,
                                                     const BidRadarRunContext& context);
// Pass the same seen and outcome for all hits that are to be counted together; repeats are
// recognised only through seen.
void take_jsggzy_list_record(const BidRadarRunContext& context, const JsggzyRecord& record,
                             std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                             std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
