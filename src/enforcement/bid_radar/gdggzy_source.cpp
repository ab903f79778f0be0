/*
 * Reads the platform's JSON search answer and sorts its records into open notices and awards.
 * Parsing gives either the whole record list or one error; each record is then classified, given a
 * detail address, checked against the seen set, drafted and passed to the admission step for its
 * kind. The address is the key for repeats as well as an input of the hash and id, so it is built
 * before the draft. The seen set, counters and output lists belong to the caller.
 */
#include "enforcement/bid_radar/gdggzy_source.h"

#include <fmt/format.h>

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

struct GdggzyData {
    std::optional<std::vector<GdggzyRecord>> page_data;
};
// Optional at each level so that a missing or null field can be told from an empty page.
struct GdggzyResponse {
    std::optional<std::int64_t> errcode;
    std::optional<std::string> errmsg;
    std::optional<GdggzyData> data;
};

}  // namespace
}  // namespace qm::bid_radar

// C++ wants these specialisations in a namespace that encloses qm::core, hence the break in
// qm::bid_radar. They also have to precede the parser below, which instantiates the JSON reader
// for them.
template <>
struct qm::core::JsonRecord<qm::bid_radar::GdggzyRecord> {
    using R = qm::bid_radar::GdggzyRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::notice_id>("noticeId"),
        json_field<&R::notice_second_type>("noticeSecondType"),
        json_field<&R::notice_second_type_desc>("noticeSecondTypeDesc"),
        json_field<&R::project_type>("projectType"),
        json_field<&R::site_code>("siteCode"),
        json_field<&R::region_name>("regionName"),
        json_field<&R::notice_title>("noticeTitle"),
        json_field<&R::project_owner>("projectOwner"),
        json_field<&R::project_code>("projectCode"),
        json_field<&R::publish_date>("publishDate"),
        json_field<&R::trading_process>("tradingProcess"),
        json_field<&R::dataset_name>("datasetName"),
        json_field<&R::pub_service_plat>("pubServicePlat"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::GdggzyData> {
    using D = qm::bid_radar::GdggzyData;
    static constexpr std::string_view name = "SearchData";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&D::page_data>("pageData")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::GdggzyResponse> {
    using S = qm::bid_radar::GdggzyResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::errcode>("errcode"),
        json_field<&S::errmsg>("errmsg"),
        json_field<&S::data>("data"),
    };
};

namespace qm::bid_radar {

namespace {

// Missing and blank values both become an empty string, so callers need just one test.
std::string part(const std::optional<std::string>& v) {
    return v ? std::string(core::trim_unicode_whitespace(*v)) : std::string();
}
std::optional<std::string> opt_part(const std::optional<std::string>& v) {
    std::string t = part(v);
    if (t.empty()) return std::nullopt;
    return t;
}

enum class Kind { Skip, Notice, Award };

// Spaces around the code are ignored. A missing or unlisted code is skipped, so a new code has to
// be added here before its records get through.
Kind kind_of(const GdggzyRecord& r) {
    const std::string code = part(r.trading_process);
    if (code == "3141" || code == "3151" || code == "3871") return Kind::Award;
    if (code == "3111" || code == "3822") return Kind::Notice;
    return Kind::Skip;
}

// A pair that is missing or cut to one digit counts as 00. The text must hold digits only, which
// published_of checks first.
int two_digits(std::string_view text, size_t at) {
    if (text.size() < at + 2) return 0;
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Reads YYYYMMDD with optional hour, minute and second and ignores further digits:
// 20240301153045123 gives 15:30:45. An impossible time such as hour 25 keeps the day at midnight;
// an impossible day gives nothing.
std::optional<std::string> published_of(const std::optional<std::string>& raw) {
    const std::string t = part(raw);
    if (t.size() < 8 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::string date = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
    if (!day_number_of(date)) return std::nullopt;
    const int h = two_digits(t, 8), m = two_digits(t, 10), s = two_digits(t, 12);
    if (h <= 23 && m <= 59 && s <= 59) return fmt::format("{}T{:02}:{:02}:{:02}+08:00", date, h, m, s);
    return date + "T00:00:00+08:00";
}

}  // namespace

std::expected<std::vector<GdggzyRecord>, BidRadarError> parse_gdggzy_list_response(std::string_view body) {
    const std::string name(kGdggzyName);
    auto response = read_list_answer<GdggzyResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // An answer without errcode counts as -1 and therefore as a failure.
    const std::int64_t code = response->errcode.value_or(-1);
    if (code != 0)
        return std::unexpected(
            BidRadarError::parse(name, response->errmsg ? *response->errmsg : fmt::format("errcode={}", code)));
    // An empty pageData array is a valid page; only its absence is an error.
    if (!response->data || !response->data->page_data)
        return std::unexpected(BidRadarError::parse(name, "回包缺少 pageData"));
    return std::move(*response->data->page_data);
}

// Works on the UTF-8 bytes and keeps just letters, digits and - . _ ~ as they are: 广 becomes
// %E5%B9%BF and a space becomes %20.
std::string percent_encode_component(std::string_view text) {
    std::string out;
    // unsigned char keeps bytes above 127 positive, as the two-digit hex format needs.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::optional<std::string> gdggzy_detail_url(const GdggzyRecord& r, std::string_view site_root) {
    const std::string id = part(r.notice_id), process = part(r.trading_process), second = part(r.notice_second_type);
    if (id.empty() || process.empty() || second.empty()) return std::nullopt;
    // classify is filled only when the second type is exactly R. This text goes into the seen set
    // and the hash, so a change to the template gives known notices a different hash.
    return fmt::format(
        "{}/#/44/new/jygg/v3/{}?noticeId={}&projectCode={}&bizCode={}&siteCode={}&publishDate={}&source={}"
        "&titleDetails={}&classify={}",
        site_root, second, id, percent_encode_component(part(r.project_code)), process, part(r.site_code),
        part(r.publish_date), percent_encode_component(part(r.pub_service_plat)),
        percent_encode_component(part(r.notice_second_type_desc)), second == "R" ? part(r.project_type) : "");
}

std::optional<BidNoticeDraft> gdggzy_record_to_draft(const GdggzyRecord& r, std::string address,
                                                     const BidRadarRunContext& context) {
    const auto title = opt_part(r.notice_title);
    if (!title) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "gdggzy";
    d.source_url = std::move(address);
    d.title = *title;
    // An unreadable date takes the run's time, and this has to be settled before the hash below
    // reads it.
    d.published_at = published_of(r.publish_date).value_or(context.reference_time);
    d.project_no = opt_part(r.project_code);
    d.notice_type = opt_part(r.dataset_name);
    d.purchaser_name = opt_part(r.project_owner);
    d.platform_name = opt_part(r.pub_service_plat);
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    const std::string region = part(r.region_name);
    // Blank and 省级 stand for the province as a whole. 广东省深圳市 is kept and 深圳市 becomes 广东省深圳市, so
    // the hint starts with the province in each case.
    const std::string hint = region.empty() || region == "省级"                       ? std::string("广东省")
                             : region.size() > 8 && region.starts_with("广东省") ? region
                                                                                 : "广东省" + region;
    d.region = infer_notice_region(d.title, hint);
    d.id = notice_dedupe_key("gdggzy", d.project_no, d.source_url, d.raw_hash);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void take_gdggzy_list_record(const BidRadarRunContext& context, const GdggzyRecord& r,
                             std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                             std::vector<BidAwardDraft>& awards) {
    const Kind kind = kind_of(r);
    if (kind == Kind::Skip) return;
    auto address = gdggzy_detail_url(r, context.site_root("gdggzy", kGdggzyPublicRoot));
    // insert copies the address, so moving it into the draft later leaves the set intact.
    if (!address || !seen.insert(*address).second) return;
    // Skipped codes, repeats and records without an address stay out of the count; an untitled
    // record is still in it.
    ++outcome.scanned;
    auto draft = gdggzy_record_to_draft(r, std::move(*address), context);
    if (!draft) return;
    if (kind == Kind::Award) {
        // 候选人 titles announce candidates and not a final winner, so they leave before the award
        // admission.
        if (draft->title.find("候选人") != std::string::npos) return;
        if (!admit_award_notice(context, *draft, outcome)) return;
        awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
        return;
    }
    // A result title under a notice code is dropped, not turned into an award.
    if (is_result_notice(draft->title)) return;
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

}  // namespace qm::bid_radar
