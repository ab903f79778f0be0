/*
 * Builds the search form for one list query and turns its JSON answer into tender or award drafts.
 * build_cebpub_search_form supplies the fields, parse_cebpub_list_response turns the body into
 * records, and each record then goes to take_cebpub_notice_record or take_cebpub_award_record.
 * Both of these derive the detail address first, use it as the key in the caller's seen set, count
 * the record as scanned, and only after that drop records by title. Records that remain become
 * drafts through cebpub_record_to_draft and then face the shared admission step.
 */
#include "enforcement/bid_radar/cebpub_source.h"

#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {
namespace {

// The list is optional so that an answer without it still decodes; the parser reads that as an
// empty page.
struct CebpubObject {
    std::optional<std::vector<CebpubRecord>> returnlist;
};
struct CebpubResponse {
    // An absent success stays distinct from an explicit false, and the parser relies on that
    // difference.
    std::optional<bool> success;
    std::optional<std::string> message;
    std::optional<CebpubObject> object;
};

}  // namespace
}  // namespace qm::bid_radar

// The specializations name a template in qm::core, so they cannot sit inside qm::bid_radar, which
// is why that namespace is closed above and reopened below. They must also come before the parser
// first uses these types.
template <>
struct qm::core::JsonRecord<qm::bid_radar::CebpubRecord> {
    using R = qm::bid_radar::CebpubRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::business_id>("businessId"),
        json_field<&R::tender_project_code>("tenderProjectCode"),
        json_field<&R::business_object_name>("businessObjectName"),
        json_field<&R::transaction_platf_name>("transactionPlatfName"),
        json_field<&R::region_name>("regionName"),
        json_field<&R::industries_type>("industriesType"),
        json_field<&R::receive_time>("receiveTime"),
        json_field<&R::bulletin_end_time>("bulletinEndTime"),
        json_field<&R::schema_version>("schemaVersion"),
        json_field<&R::row_guid>("rowGuid"),
        json_field<&R::type>("type"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::CebpubObject> {
    using O = qm::bid_radar::CebpubObject;
    static constexpr std::string_view name = "SearchObject";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&O::returnlist>("returnlist")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::CebpubResponse> {
    using S = qm::bid_radar::CebpubResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::success>("success"),
        json_field<&S::message>("message"),
        json_field<&S::object>("object"),
    };
};

namespace qm::bid_radar {

namespace {

// Nothing is trimmed, so a value of only spaces still counts as present.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
// Keeps empty strings from the site out of the draft's optional fields.
std::optional<std::string> nonempty(const std::optional<std::string>& v) { return present(v) ? v : std::nullopt; }

// Walks the text one code point at a time so that non-ASCII spaces go too: "广东省 广州市" becomes
// "广东省广州市".
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of zero length would leave pos where it is and loop forever, so at least one byte
        // is consumed.
        const size_t len = step.length == 0 ? 1 : step.length;
        // Bytes that do not decode are copied unchanged; only a validly decoded space is dropped.
        if (!(step.valid && core::is_unicode_whitespace(step.scalar))) out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> build_cebpub_search_form(std::string_view business_type,
                                                                          std::string_view word, std::uint32_t page,
                                                                          std::string_view today) {
    // Going through day numbers carries the 30-day step over month and year ends: for 2025-03-07,
    // seven days back is 28 February and 23 more give 2025-02-05. If today cannot be read as a
    // date, both ends of the window carry its text unchanged.
    const auto day = day_number_of(today);
    const std::string stop = day ? date_of_day_number(*day) : std::string(today);
    const std::string start = day ? date_of_day_number(*day - 30) : std::string(today);
    // The order is part of the contract, and the test reads fields by index. Unused filters are
    // still sent, as empty strings.
    return {{"searchName", std::string(word)},
            {"searchArea", ""},
            {"searchIndustry", ""},
            {"centerPlat", ""},
            {"businessType", std::string(business_type)},
            {"searchTimeStart", ""},
            {"searchTimeStop", ""},
            {"timeTypeParam", ""},
            {"bulletinIssnTime", ""},
            {"bulletinIssnTimeStart", start},
            {"bulletinIssnTimeStop", stop},
            {"pageNo", std::to_string(page)},
            {"row", "5000"}};
}

// A missing list gives an empty vector, while a refusal by the site or an unreadable body gives an
// error, so callers can tell "no results" from "failed".
std::expected<std::vector<CebpubRecord>, BidRadarError> parse_cebpub_list_response(std::string_view body) {
    const std::string name(kCebpubName);
    auto response = read_list_answer<CebpubResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // Comparing the optional with false makes a missing success count as success; only an explicit
    // false goes on to the error handling.
    if (response->success != false) {
        if (!response->object || !response->object->returnlist) return std::vector<CebpubRecord>{};
        return std::move(*response->object->returnlist);
    }
    // The fallback text covers a missing message only; an empty message is passed on as empty.
    const std::string message = response->message.value_or("未知错误");
    // A captcha page is the site's way of saying "too many requests".
    if (message.find("验证码") != std::string::npos || message.find("v-token") != std::string::npos)
        return std::unexpected(BidRadarError::rate_limited(name, message));
    return std::unexpected(BidRadarError::parse(name, message));
}

std::optional<std::string> cebpub_detail_url(const CebpubRecord& r, const BidRadarRunContext& context) {
    // The comparison is exact, so "10" takes the other branch. A type "1" record without row_guid
    // gets no address, even if it has a business_id.
    if (r.type && *r.type == "1") {
        if (!present(r.row_guid)) return std::nullopt;
        return context.site_root("cebpub-connect", kCebpubConnectPublicRoot) +
               "/PSPFrame/infobasemis/socialpublic/publicyewu/Frame_yewuDetail?rowguid=" + *r.row_guid;
    }
    if (!present(r.business_id)) return std::nullopt;
    std::string url = context.site_root("cebpub", kCebpubPublicRoot) +
                      "/ctpsp_iiss/searchbusinesstypebeforedooraction/showDetails.do?businessId=" + *r.business_id +
                      "&businessKeyWord=tenderBulletin";
    // An empty version is left out, since the address is also the duplicate key and must be built
    // the same way each time.
    if (present(r.schema_version)) url += "&schemaVersion=" + *r.schema_version;
    return url;
}

std::optional<std::string> cebpub_date_or_none(const std::optional<std::string>& value) {
    // The site's 1970-01-01 stands for "no date", so it must not reach the draft as a real
    // publication time or deadline.
    if (!present(value) || *value == "1970-01-01") return std::nullopt;
    return parse_notice_datetime(*value);
}

bool is_cebpub_award_title(std::string_view title) {
    // Exclusions are tested first because such titles can also hold an award word: "法律服务中标候选人公示"
    // contains "中标" but names only candidates.
    for (std::string_view no : {"候选人", "终止", "废标"})
        if (title.find(no) != std::string_view::npos) return false;
    for (std::string_view yes : {"中标", "成交", "结果"})
        if (title.find(yes) != std::string_view::npos) return true;
    return false;
}

// A record without a title gives no draft. The address is passed in, already built and checked for
// duplicates by the caller.
std::optional<BidNoticeDraft> cebpub_record_to_draft(const CebpubRecord& r, std::string address,
                                                     const BidRadarRunContext& context) {
    if (!present(r.business_object_name)) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "cebpub";
    d.source_url = std::move(address);
    d.title = *r.business_object_name;
    // Set before the deadline and the hash, which both take it as input. An undated record gets
    // the run's reference time.
    d.published_at = cebpub_date_or_none(r.receive_time).value_or(context.reference_time);
    d.bid_deadline = normalize_deadline(cebpub_date_or_none(r.bulletin_end_time), d.published_at);
    d.project_no = nonempty(r.tender_project_code);
    d.category_raw = nonempty(r.industries_type);
    d.platform_name = nonempty(r.transaction_platf_name);
    // The hash needs source_url, title and published_at filled in, and the id below needs this
    // hash and project_no, so these steps must keep their order.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    // Spaces between province and city are removed before the region is resolved.
    const std::optional<std::string> region_text =
        present(r.region_name) ? std::optional<std::string>(without_whitespace(*r.region_name)) : std::nullopt;
    d.region = resolve_notice_region(d.title, region_text);
    d.notice_type = notice_type_of_title(d.title, "招标公告");
    d.id = notice_dedupe_key("cebpub", d.project_no, d.source_url, d.raw_hash);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void take_cebpub_notice_record(const BidRadarRunContext& context, const CebpubRecord& r,
                               std::set<std::string>& seen, SourceOutcome& outcome,
                               std::vector<BidNoticeDraft>& notices) {
    auto address = cebpub_detail_url(r, context);
    // The address is copied into seen, which leaves the original free to be moved into the draft.
    // A record with no address or a repeated one is not counted as scanned.
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    // Result titles are dropped after counting, so they still show in scanned, and their addresses
    // stay in seen.
    if (is_result_notice(r.business_object_name.value_or(""))) return;
    auto draft = cebpub_record_to_draft(r, std::move(*address), context);
    if (!draft) return;
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

void take_cebpub_award_record(const BidRadarRunContext& context, const CebpubRecord& r,
                              std::set<std::string>& seen, SourceOutcome& outcome,
                              std::vector<BidAwardDraft>& awards) {
    auto address = cebpub_detail_url(r, context);
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    auto draft = cebpub_record_to_draft(r, std::move(*address), context);
    // The title test runs before admission, so candidate lists and terminated tenders never reach
    // admit_award_notice.
    if (!draft || !is_cebpub_award_title(draft->title)) return;
    if (!admit_award_notice(context, *draft, outcome)) return;
    // The list row carries no winner or amount, so the award is built from the notice with a
    // default AwardPart.
    awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
}

}  // namespace qm::bid_radar
