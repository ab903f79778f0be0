// 广东省公共资源交易平台: its search answers as notice and award drafts.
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

inline constexpr std::string_view kGdggzyName = "广东省公共资源交易平台";
inline constexpr std::string_view kGdggzyPublicRoot = "https://ygp.gdzwfw.gov.cn";

// One search result as sent, untrimmed, with each field possibly absent. publish_date is a run of
// digits, not an RFC 3339 time.
struct GdggzyRecord {
    std::optional<std::string> notice_id, notice_second_type, notice_second_type_desc, project_type, site_code,
        region_name, notice_title, project_owner, project_code, publish_date, trading_process, dataset_name,
        pub_service_plat;
};

// One wrongly typed field fails the whole answer, so a page is taken in full or not at all.
std::expected<std::vector<GdggzyRecord>, BidRadarError> parse_gdggzy_list_response(std::string_view body);
std::string percent_encode_component(std::string_view text);
// site_root is put in front as given and should have no trailing slash, as the template adds its
// own.
std::optional<std::string> gdggzy_detail_url(const GdggzyRecord& record, std::string_view site_root);
std::optional<BidNoticeDraft> gdggzy_record_to_draft(const GdggzyRecord& record, std::string address,
                                                     const BidRadarRunContext& context);
// seen has to be shared across pages. Repeated, untitled and unlisted records add to neither
// output list.
void take_gdggzy_list_record(const BidRadarRunContext& context, const GdggzyRecord& record,
                             std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                             std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
