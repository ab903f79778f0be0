/*
 * Builds the search request for 江苏公共资源交易网 and turns the hits of its answer into notice and award
 * drafts. An answer is decoded through the JsonRecord tables below into JsggzyRecord values, and
 * take_jsggzy_list_record then handles them one at a time: it resolves the address, drops repeats
 * through the caller's seen set, sorts by category and builds a draft. Tender notices and awards
 * part there, awards being read further from the hit's content. The caller keeps seen, the outcome
 * and both lists across calls.
 */
#include "enforcement/bid_radar/jsggzy_source.h"

#include <algorithm>
#include <utility>

#include "enforcement/bid_radar/award_text.h"
#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/http.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {
namespace {

// Optional, so that a null or missing list can be told from a malformed one; the same holds for
// result below.
struct JsggzyResult {
    std::optional<std::vector<JsggzyRecord>> records;
};
struct JsggzyResponse {
    std::optional<JsggzyResult> result;
};

}  // namespace
}  // namespace qm::bid_radar

// These specializations belong to qm::core, so bid_radar is closed around them. They must stand
// before parse_jsggzy_list_response, the first use that needs them. A member of JsggzyRecord is
// filled from the answer only if it is listed here under its JSON key.
template <>
struct qm::core::JsonRecord<qm::bid_radar::JsggzyRecord> {
    using R = qm::bid_radar::JsggzyRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::title>("title"),           json_field<&R::titlenew>("titlenew"),
        json_field<&R::categoryname>("categoryname"), json_field<&R::categorynum>("categorynum"),
        json_field<&R::zhuanzainew>("zhuanzainew"), json_field<&R::fieldvalue>("fieldvalue"),
        json_field<&R::infodatepx>("infodatepx"), json_field<&R::linkurl>("linkurl"),
        json_field<&R::content>("content"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::JsggzyResult> {
    using S = qm::bid_radar::JsggzyResult;
    static constexpr std::string_view name = "SearchResult";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&S::records>("records")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::JsggzyResponse> {
    using S = qm::bid_radar::JsggzyResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&S::result>("result")};
};

namespace qm::bid_radar {

namespace {

// Compared with the raw categoryname, character for character. A category in neither table is
// counted as scanned and then dropped.
constexpr std::string_view kAwardCategories[] = {"成交公告", "中标结果公告", "中标公告", "成交结果公告"};
constexpr std::string_view kNoticeCategories[] = {"采购公告", "招标公告", "更正公告",
                                                  "采购意向", "招标计划/招标计划变更公告", "资格预审公告"};

// The trimmed text, or nullopt when the value is missing or blank, so callers can treat " " like
// an absent field.
std::optional<std::string> usable(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

template <size_t N>
bool one_of(std::string_view text, const std::string_view (&table)[N]) {
    return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

}  // namespace

Json jsggzy_list_request_body(std::string_view word, std::uint64_t offset) {
    // The keys in the site's order; the values are the site's own.
    Json body = Json::object();
    body["token"] = "";
    // Passed on as given: an offset of 50 is sent as 50, not turned into a page number.
    body["pn"] = offset;
    body["rn"] = 50;
    body["sdt"] = "";
    body["edt"] = "";
    body["wd"] = std::string(word);
    body["inc_wd"] = "";
    body["exc_wd"] = "";
    body["fields"] = "title";
    body["cnum"] = "001";
    // JSON text inside a string, not a nested object.
    body["sort"] = R"({"infodatepx":"0"})";
    body["ssort"] = "title";
    body["cl"] = 200;
    body["terminal"] = "";
    // Sent as an explicit null; the key stays in the body, unlike a field left out.
    body["condition"] = nullptr;
    body["time"] = nullptr;
    body["highlights"] = "title";
    body["statistics"] = nullptr;
    body["unionCondition"] = nullptr;
    body["accuracy"] = "";
    body["noParticiple"] = "0";
    body["searchRange"] = nullptr;
    body["isBusiness"] = "1";
    return body;
}

std::expected<std::vector<JsggzyRecord>, BidRadarError> parse_jsggzy_list_response(std::string_view body) {
    const std::string name(kJsggzyName);
    auto response = read_list_answer<JsggzyResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    // No result or no list means no hits, so it is an empty success and not an error.
    if (!response->result || !response->result->records) return std::vector<JsggzyRecord>{};
    return std::move(*response->result->records);
}

std::optional<std::string> resolve_jsggzy_url(std::string_view site_root, std::string_view link) {
    if (!link.starts_with("http://") && !link.starts_with("https://")) return std::string(site_root) + std::string(link);
    const auto shape = core::parse_url_shape(link);
    const auto root = core::parse_url_shape(site_root);
    // An absolute link must be on the root's host. The scheme is not compared, so an https link
    // under an http root is kept unchanged.
    if (!shape || !root || shape->host != root->host) return std::nullopt;
    return std::string(link);
}

std::optional<BidNoticeDraft> jsggzy_record_to_draft(const JsggzyRecord& r, std::string address,
                                                     const BidRadarRunContext& context) {
    std::optional<std::string> title = usable(r.titlenew);
    // titlenew is taken as plain text; title may carry markup such as <font color='red'>法律</font>,
    // so its tags are stripped first. With neither usable there is no draft.
    if (!title && r.title) title = usable(strip_tags_and_entities(*r.title));
    if (!title) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "jsggzy";
    d.source_url = std::move(address);
    d.title = *title;
    const auto published = r.infodatepx ? parse_notice_datetime(*r.infodatepx) : std::nullopt;
    // A missing or unreadable date falls back to the run's own time, so published_at is always
    // filled.
    d.published_at = published ? *published : context.reference_time;
    const auto place = usable(r.fieldvalue);
    // The province is put in front only where it is missing: 南京市 becomes 江苏省南京市, 江苏省南京市 stays, and
    // a blank place gives 江苏省 alone.
    d.region = !place ? std::string("江苏省") : place->starts_with("江苏") ? *place : "江苏省" + *place;
    if (const auto num = usable(r.categorynum)) {
        // 002.001 goes to category_code, while 12345 does not have the form of a code and is kept
        // in category_raw.
        if (looks_like_category_code(*num)) {
            d.category_code = num;
        } else {
            d.category_raw = num;
        }
    }
    d.notice_type = usable(r.categoryname);
    d.platform_name = usable(r.zhuanzainew);
    // Hashes the address, title and date just set, so it has to come after them; the id is built
    // from it in turn.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.id = "jsggzy:" + d.raw_hash;
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

// Appends at most one notice, or one or more awards, for a hit; a hit that is turned away leaves
// only its counts behind.
void take_jsggzy_list_record(const BidRadarRunContext& context, const JsggzyRecord& r,
                             std::set<std::string>& seen, SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices,
                             std::vector<BidAwardDraft>& awards) {
    const auto link = usable(r.linkurl);
    if (!link) return;
    auto address = resolve_jsggzy_url(context.site_root("jsggzy", kJsggzyPublicRoot), *link);
    // The resolved address is the key for repeats, so two spellings of one link count once. It is
    // recorded before the category is looked at, and a later hit with the same address is dropped
    // even if this one is not used.
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    const std::string category = r.categoryname.value_or("");
    const bool award = one_of(category, kAwardCategories);
    if (!award && !one_of(category, kNoticeCategories)) return;
    auto draft = jsggzy_record_to_draft(r, std::move(*address), context);
    if (!draft) return;
    if (award) {
        // Candidates are not yet winners; leaving here keeps them out of the award counts as well.
        if (draft->title.find("候选人") != std::string::npos) return;
        if (!admit_award_notice(context, *draft, outcome)) return;
        const std::string content = r.content.value_or("");
        // The content is read only after admission, and the project number is searched in text
        // without tags. The summary below keeps the content with its markup.
        draft->project_no = find_project_number(strip_tags_and_entities(content));
        const std::optional<std::string> summary =
            core::is_blank(content) ? std::nullopt : std::optional<std::string>(content);
        auto parts = parse_award_text(content);
        // An award whose text yields no parts is still recorded once, with an empty part.
        if (parts.empty()) parts.push_back(AwardPart{});
        for (const AwardPart& part : parts) awards.push_back(award_from_notice(*draft, part, summary));
        return;
    }
    // A result can be filed under a tender category, as with 法律顾问中标结果 under 招标公告; its title keeps
    // it out of the notices.
    if (is_result_notice(draft->title)) return;
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

}  // namespace qm::bid_radar
