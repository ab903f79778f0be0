// 中石化物资采购平台: its channel lists as notice and award drafts.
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

inline constexpr std::string_view kSinopecName = "中石化物资采购平台";
inline constexpr std::string_view kSinopecPublicRoot = "https://ec.sinopec.com";

struct SinopecCreateDate {
    // Milliseconds since the Unix epoch, shown in Beijing time once in a draft.
    std::optional<std::int64_t> time;
};

// Each field may be absent without failing the page; the take functions decide what a gap means. A
// value of the wrong JSON kind is different: a type of "1" in quotes fails the whole answer.
struct SinopecRecord {
    std::optional<std::string> title, encrypted_id;
    std::optional<SinopecCreateDate> createdate;
    std::optional<std::int64_t> type;
    // The channel the record came from; set by the run, not read from the answer.
    std::optional<std::string> list_label;
};

std::expected<std::vector<SinopecRecord>, BidRadarError> parse_sinopec_list_response(std::string_view body);
// Gives no address for a blank id or for type 2. The id is trimmed first, so " e1 " and "e1" lead
// to the same address and count as one record.
std::optional<std::string> sinopec_detail_url(std::string_view site_root, std::string_view encrypted_id,
                                              std::optional<std::int64_t> type);
std::optional<BidNoticeDraft> sinopec_record_to_draft(const SinopecRecord& record, std::string address,
                                                      std::string notice_type, const BidRadarRunContext& context);
// Adds to `seen`, `outcome` and `notices` without clearing them, so results build up across calls.
void take_sinopec_notice_record(const BidRadarRunContext& context, const SinopecRecord& record,
                                std::set<std::string>& seen, SourceOutcome& outcome,
                                std::vector<BidNoticeDraft>& notices);
void take_sinopec_award_record(const BidRadarRunContext& context, const SinopecRecord& record,
                               std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidAwardDraft>& awards);

}  // namespace qm::bid_radar
