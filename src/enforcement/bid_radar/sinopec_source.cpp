/*
 * Decodes a JSON list answer into records and turns each record into a notice draft or an award
 * draft. parse_sinopec_list_response yields the records; the caller then sets list_label on each
 * and hands it to one of the two take functions. Both build the detail address first and use it as
 * the key in the caller's `seen` set, so one set has to be shared by the channels whose repeats
 * should count once. After counting, both build the draft with sinopec_record_to_draft and pass it
 * on to the shared admission step. Nothing here touches the network.
 */
#include "enforcement/bid_radar/sinopec_source.h"

#include <algorithm>
#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {
namespace {

// The list sits two levels deep, as "result" inside "result". Both levels are optional, so a
// missing or null one reads as no list rather than as a broken answer.
struct SinopecResult {
    std::optional<std::vector<SinopecRecord>> result;
};
struct SinopecResponse {
    std::optional<std::int64_t> status;
    std::optional<std::string> message;
    std::optional<SinopecResult> result;
};

}  // namespace
}  // namespace qm::bid_radar

// These specializations must stand before read_list_answer<SinopecResponse> is instantiated
// further down, which is why the namespace is closed here and reopened after them.
template <>
struct qm::core::JsonRecord<qm::bid_radar::SinopecCreateDate> {
    using C = qm::bid_radar::SinopecCreateDate;
    static constexpr std::string_view name = "CreateDate";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&C::time>("time")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::SinopecRecord> {
    using R = qm::bid_radar::SinopecRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // Only the members named here are read. A listed member given twice in one record fails the
    // whole answer, while a repeat of an unlisted one is ignored, so adding a line also widens
    // that check.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::title>("title"),
        json_field<&R::encrypted_id>("encryptedId"),
        json_field<&R::createdate>("createdate"),
        json_field<&R::type>("type"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::SinopecResult> {
    using S = qm::bid_radar::SinopecResult;
    static constexpr std::string_view name = "SearchResult";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&S::result>("result")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::SinopecResponse> {
    using S = qm::bid_radar::SinopecResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::status>("status"),
        json_field<&S::message>("message"),
        json_field<&S::result>("result"),
    };
};

namespace qm::bid_radar {

namespace {

// Matched by whole string. A notice whose final type is not listed is dropped, though it has
// already been counted as scanned.
constexpr std::string_view kNoticeTypes[] = {"招标公告", "资格预审公告", "采购公告", "更正公告", "询价公告", "单一来源"};

}  // namespace

std::expected<std::vector<SinopecRecord>, BidRadarError> parse_sinopec_list_response(std::string_view body) {
    const std::string name(kSinopecName);
    auto response = read_list_answer<SinopecResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // An absent status compares unequal to 200 and fails too. The fallback text stands in only for
    // an absent message: an empty one is kept, and the error then ends after its prefix.
    if (response->status != 200)
        return std::unexpected(BidRadarError::parse(name, response->message.value_or("未知错误")));
    // Success without a list is an empty page, not an error.
    if (!response->result || !response->result->result) return std::vector<SinopecRecord>{};
    return std::move(*response->result->result);
}

std::optional<std::string> sinopec_detail_url(std::string_view site_root, std::string_view encrypted_id,
                                              std::optional<std::int64_t> type) {
    const std::string id(core::trim_unicode_whitespace(encrypted_id));
    // An absent type is not equal to 2, so it passes here and, not being 1 either, takes the
    // bidNotice path below.
    if (id.empty() || type == 2) return std::nullopt;
    if (type == 1) return std::string(site_root) + "/f/supp/notice/viewArticle.do?id=" + id;
    return std::string(site_root) + "/f/supp/notice/bidNotice.do?id=" + id;
}

std::optional<BidNoticeDraft> sinopec_record_to_draft(const SinopecRecord& r, std::string address,
                                                      std::string notice_type, const BidRadarRunContext& context) {
    // A blank title is the only reason for no draft; topic and type are judged by the callers.
    const std::string title = core::trim_copy(r.title.value_or(""));
    if (title.empty()) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "sinopec";
    d.source_url = std::move(address);
    d.title = title;
    // The time is in milliseconds: 1740960000000 becomes 2025-03-03T08:00:00+08:00. When the date,
    // its time or a formatted result is absent, the run's reference time is used instead.
    const auto published = r.createdate && r.createdate->time ? format_millis_beijing(*r.createdate->time)
                                                               : std::nullopt;
    d.published_at = published ? *published : context.reference_time;
    // The hash reads the address, title and publication time from the draft, so those must be set
    // before this line; the id below is built from the hash.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.region = infer_notice_region(d.title, std::nullopt);
    d.id = "sinopec:" + d.raw_hash;
    d.notice_type = std::move(notice_type);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void take_sinopec_notice_record(const BidRadarRunContext& context, const SinopecRecord& r,
                                std::set<std::string>& seen, SourceOutcome& outcome,
                                std::vector<BidNoticeDraft>& notices) {
    const std::string id = core::trim_copy(r.encrypted_id.value_or(""));
    if (id.empty() || r.type == 2) return;
    auto address = sinopec_detail_url(context.site_root("sinopec", kSinopecPublicRoot), id, r.type);
    // The address is marked as seen before the title is looked at. A record dropped later for its
    // title therefore still blocks the same address from another channel, and the first channel's
    // label wins.
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    const std::string title = core::trim_copy(r.title.value_or(""));
    if (is_result_notice(title)) return;
    // The title can override the channel: "法律顾问服务更正" from the 资格预审公告 channel becomes 更正公告, while a
    // title without such a word keeps the label.
    std::string type = notice_type_of_title(title, r.list_label.value_or("招标公告"));
    if (std::find(std::begin(kNoticeTypes), std::end(kNoticeTypes), type) == std::end(kNoticeTypes)) return;
    auto draft = sinopec_record_to_draft(r, std::move(*address), std::move(type), context);
    if (!draft) return;
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

// Unlike the notice path, this one takes the channel label as the type unchanged and checks it
// against no list. Records of type 2 drop out uncounted because sinopec_detail_url gives them no
// address.
void take_sinopec_award_record(const BidRadarRunContext& context, const SinopecRecord& r,
                               std::set<std::string>& seen, SourceOutcome& outcome,
                               std::vector<BidAwardDraft>& awards) {
    const std::string id = core::trim_copy(r.encrypted_id.value_or(""));
    if (id.empty()) return;
    auto address = sinopec_detail_url(context.site_root("sinopec", kSinopecPublicRoot), id, r.type);
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    auto draft = sinopec_record_to_draft(r, std::move(*address), r.list_label.value_or("招标结果公告"), context);
    if (!draft) return;
    // A list of candidates names no winner yet. It stays in `scanned` but leaves before
    // admit_award_notice, so it does not reach awards_scanned.
    if (draft->title.find("候选人") != std::string::npos) return;
    if (!admit_award_notice(context, *draft, outcome)) return;
    awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
}

}  // namespace qm::bid_radar
