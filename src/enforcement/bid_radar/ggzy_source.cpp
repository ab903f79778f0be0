/*
 * Reads the JSON search answer of this source and turns its records into notice and award drafts.
 * The answer's code decides between a record list, a rate-limit error and a parse error. Each
 * record then gets an address, passes the seen check, is sorted by its type label and, for notice
 * labels, by its title, and goes as a draft to the matching admission step. The caller keeps the
 * seen set, counters and output lists from one record to the next.
 */
#include "enforcement/bid_radar/ggzy_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/http.h"
#include "foundation/core/json_codec.h"

namespace qm::bid_radar {
namespace {

struct GgzyData {
    std::optional<std::vector<GgzyRecord>> records;
};
struct GgzyResponse {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<GgzyData> data;
};

}  // namespace
}  // namespace qm::bid_radar

// These mappings have to stand ahead of parse_ggzy_list_response, which makes the compiler
// instantiate the JSON reader for all three types.
template <>
struct qm::core::JsonRecord<qm::bid_radar::GgzyRecord> {
    using R = qm::bid_radar::GgzyRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::id>("id"),
        json_field<&R::title>("title"),
        json_field<&R::url>("url"),
        json_field<&R::publish_time>("publishTime"),
        json_field<&R::deadline>("deadline"),
        json_field<&R::information_type_text>("informationTypeText"),
        json_field<&R::province_text>("provinceText"),
        json_field<&R::city_text>("cityText"),
        json_field<&R::tender_project_code>("tenderProjectCode"),
        json_field<&R::platform_name>("platformName"),
        json_field<&R::source_name>("sourceName"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bid_radar::GgzyData> {
    using D = qm::bid_radar::GgzyData;
    static constexpr std::string_view name = "SearchData";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&D::records>("records")};
};

template <>
struct qm::core::JsonRecord<qm::bid_radar::GgzyResponse> {
    using S = qm::bid_radar::GgzyResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::code>("code"),
        json_field<&S::message>("message"),
        json_field<&S::data>("data"),
    };
};

namespace qm::bid_radar {

namespace {

// Labels are compared whole with informationTypeText. One that is in neither this table nor the
// next is dropped, so a new label has to be listed to get through.
constexpr std::string_view kAwardTypes[] = {"成交公示", "交易结果公示", "中标公告", "中标结果公示", "成交结果公示"};
constexpr std::string_view kNoticeTypes[] = {"招标/资审公告", "采购/资审公告",     "交易公告", "公告信息",
                                             "更正事项",      "招标/资审文件澄清", "变更公告"};
// Searched for anywhere inside provinceText, which may name a central body instead of a province.
constexpr std::string_view kCentralBodyWords[] = {"央企", "商务部", "财政部", "国资委", "自然资源"};

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
std::optional<std::string> nonempty(const std::optional<std::string>& v) {
    return present(v) ? v : std::nullopt;
}

// Taking the table by reference lets N be deduced, so tables of five and seven entries share one
// function.
template <size_t N>
bool one_of(std::string_view text, const std::string_view (&table)[N]) {
    return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

// 广东省 and 深圳市 join as 广东省深圳市, while a city that already begins with the province, such as 北京市
// under 北京市, is used alone. A central body is not a place, so just the city is left, or nothing.
std::optional<std::string> region_hint(const GgzyRecord& r) {
    const std::string province = r.province_text.value_or("");
    const std::string city = r.city_text.value_or("");
    if (province.empty() && city.empty()) return std::nullopt;
    if (province.empty()) return city;
    const bool central = std::any_of(std::begin(kCentralBodyWords), std::end(kCentralBodyWords),
                                     [&](std::string_view w) { return province.find(w) != std::string::npos; });
    if (central) return city.empty() ? std::nullopt : std::optional<std::string>(city);
    if (city.empty()) return province;
    if (city.starts_with(province)) return city;
    return province + city;
}

}  // namespace

std::expected<std::vector<GgzyRecord>, BidRadarError> parse_ggzy_list_response(std::string_view body,
                                                                               std::string_view site_root) {
    const std::string name(kGgzyName);
    auto response = read_list_answer<GgzyResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // A missing code becomes 0, which is not 200, so such an answer ends as a parse error.
    const std::int64_t code = response->code.value_or(0);
    const std::string message = response->message ? *response->message : fmt::format("code={}", code);
    if (code == 200) {
        // A successful answer without data or records counts as an empty page, unlike in the
        // gdggzy source, where it is an error.
        if (!response->data || !response->data->records) return std::vector<GgzyRecord>{};
        return std::move(*response->data->records);
    }
    // These two codes are kept apart from other failures so that the caller can recognise
    // throttling; the message names the list address and the site's own text.
    if (code == 800 || code == 829)
        return std::unexpected(
            BidRadarError::rate_limited(name, fmt::format("{}{}（{}）", site_root, kGgzyListPath, message)));
    return std::unexpected(BidRadarError::parse(name, message));
}

// Absolute addresses pass only if their host equals that of the site root; another host or an
// unreadable address gives nothing. Other values are hung on the root, with a slash added where
// they lack one: a/b.html becomes root/a/b.html.
std::optional<std::string> resolve_ggzy_url(std::string_view site_root, std::string_view url) {
    if (url.starts_with("http://") || url.starts_with("https://")) {
        const auto shape = core::parse_url_shape(url);
        const auto root = core::parse_url_shape(site_root);
        if (!shape || !root || shape->host != root->host) return std::nullopt;
        return std::string(url);
    }
    if (url.starts_with("/")) return std::string(site_root) + std::string(url);
    return std::string(site_root) + "/" + std::string(url);
}

std::optional<BidNoticeDraft> ggzy_record_to_draft(const GgzyRecord& r, std::string address,
                                                   const BidRadarRunContext& context) {
    // A draft needs a title; other missing fields just stay empty or get a fallback.
    if (!present(r.title)) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "ggzy";
    d.source_url = std::move(address);
    d.title = *r.title;
    const auto published = r.publish_time ? parse_notice_datetime(*r.publish_time) : std::nullopt;
    d.published_at = published ? *published : context.reference_time;
    // The deadline is normalised against the publication time, so published_at has to be set
    // first.
    if (r.deadline) d.bid_deadline = normalize_deadline(parse_notice_datetime(*r.deadline), d.published_at);
    d.project_no = nonempty(r.tender_project_code);
    d.notice_type = nonempty(r.information_type_text);
    // An empty platformName still wins over sourceName: the site sent one.
    d.platform_name = r.platform_name ? nonempty(r.platform_name) : nonempty(r.source_name);
    // Reads the address, title and publication time, so it follows them, and the id below takes
    // the hash in turn.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.region = infer_notice_region(d.title, region_hint(r));
    d.id = notice_dedupe_key("ggzy", d.project_no, d.source_url, d.raw_hash);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void take_ggzy_list_record(const BidRadarRunContext& context, const GgzyRecord& r, std::set<std::string>& seen,
                           SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                           std::vector<BidAwardDraft>& awards) {
    const std::string root = context.site_root("ggzy", kGgzyPublicRoot);
    std::optional<std::string> address;
    if (present(r.url)) address = resolve_ggzy_url(root, *r.url);
    // The fallback serves a record with no url as well as one whose url was refused for its host.
    if (!address && present(r.id)) address = root + "/information/deal/" + *r.id;
    if (!address) return;
    // The set keeps its own copy, which allows the address to be moved into the draft below.
    if (!seen.insert(*address).second) return;
    // Counted before the label is checked, so records with an unlisted label or no title are
    // included.
    ++outcome.scanned;
    const std::string type = r.information_type_text.value_or("");
    bool award = one_of(type, kAwardTypes);
    if (!award) {
        if (!one_of(type, kNoticeTypes)) return;
        // A result can be published under a notice label such as 公告信息; its title then moves it to
        // the awards.
        award = is_result_notice(r.title.value_or(""));
    }
    auto draft = ggzy_record_to_draft(r, std::move(*address), context);
    if (!draft) return;
    if (award) {
        // Candidate lists do not name a final winner, so they leave before the award admission.
        if (draft->title.find("候选人") != std::string::npos) return;
        if (!admit_award_notice(context, *draft, outcome)) return;
        // One award is built per admitted notice, from the list record alone and with an empty
        // AwardPart.
        awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
        return;
    }
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

}  // namespace qm::bid_radar
