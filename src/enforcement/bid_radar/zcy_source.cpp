/*
 * Turns a JSON search answer of 上海政采云 into tender notices and award drafts. read_zcy_list decodes
 * the body into hits; admit_zcy_hit then takes them one at a time, skips repeats, sorts them by
 * path name, has zcy_hit_to_draft build a draft and passes it to the admission checks. Repeats are
 * recognised through the caller's `seen` set, so the same set must be handed in for all hits that
 * belong together. The counters and result lists are the caller's too and grow from call to call.
 */
#include "enforcement/bid_radar/zcy_source.h"

#include <algorithm>
#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {
namespace {

// The answer nests its records as hits.hits[]._source. Each level is optional, so a missing one
// decodes to nothing instead of failing the whole answer.
struct ZcyHitWrapper {
    std::optional<ZcyHit> source;
};
struct ZcyHits {
    std::optional<std::vector<ZcyHitWrapper>> hits;
};
struct ZcyResponse {
    std::optional<ZcyHits> hits;
};

}  // namespace
}  // namespace qm::bid_radar

template <>
struct qm::core::JsonRecord<qm::bid_radar::ZcyHit> {
    using H = qm::bid_radar::ZcyHit;
    static constexpr std::string_view name = "HitSource";
    // The record must come as an object with keys; a list of values by position is refused.
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // article_id is plain Json, not an optional, so it needs use_default for a hit without the key
    // to decode. The id then stays null and admit_zcy_hit skips the hit.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&H::article_id>("articleId", {.use_default = true}),
        json_field<&H::title>("title"),
        json_field<&H::path_name>("pathName"),
        json_field<&H::district_name>("districtName"),
        json_field<&H::gp_catalog_name>("gpCatalogName"),
        json_field<&H::publish_date>("publishDate"),
        json_field<&H::bid_opening_time>("bidOpeningTime"),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::ZcyHitWrapper> {
    using W = qm::bid_radar::ZcyHitWrapper;
    static constexpr std::string_view name = "Hit";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&W::source>("_source")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::ZcyHits> {
    using W = qm::bid_radar::ZcyHits;
    static constexpr std::string_view name = "Hits";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&W::hits>("hits")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::ZcyResponse> {
    using W = qm::bid_radar::ZcyResponse;
    static constexpr std::string_view name = "SearchResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&W::hits>("hits")};
};

namespace qm::bid_radar {

namespace {

// Path names are compared exactly, without trimming. A hit whose path is in neither table is
// counted as scanned and then dropped.
constexpr std::string_view kNoticePaths[] = {"公开招标公告", "竞争性磋商公告", "竞争性谈判公告", "询价公告",
                                             "单一来源公示", "采购意向",       "资格预审公告",   "更正公告"};
// Both bracket widths are listed because the comparison does not fold them.
constexpr std::string_view kAwardPaths[] = {"中标（成交）结果公告", "中标(成交)结果公告", "中标结果公告",
                                            "成交结果公告",         "中标公告",           "成交公告"};

template <size_t N>
bool one_of(std::string_view text, const std::string_view (&table)[N]) {
    return std::find(std::begin(table), std::end(table), text) != std::end(table);
}

// Gives the id as text for the `seen` set and the link. Blank strings and other kinds of value,
// such as true or null, give no id.
std::optional<std::string> article_id_text(const Json& id) {
    if (id.is_string()) {
        const std::string_view t = core::trim_unicode_whitespace(id.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    // The number 12345 dumps to the same text as the string "12345", so both forms count as one
    // article.
    if (id.is_number_integer() || id.is_number_unsigned() || id.is_number_float()) return id.dump();
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<ZcyHit>, BidRadarError> read_zcy_list(std::string_view body) {
    const std::string name(kZcyName);
    auto response = read_list_answer<ZcyResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    std::vector<ZcyHit> out;
    // An answer without hits is an empty list, not an error; an error means the body could not be
    // decoded.
    if (!response->hits || !response->hits->hits) return out;
    for (auto& wrapper : *response->hits->hits)
        if (wrapper.source) out.push_back(std::move(*wrapper.source));
    return out;
}

// Fails only on a missing or blank title; the other fields have a fallback or stay empty.
std::optional<BidNoticeDraft> zcy_hit_to_draft(const ZcyHit& hit, std::string_view article_id,
                                               const BidRadarRunContext& context) {
    const auto title = core::trimmed_or_none(hit.title);
    if (!title) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "zcy-sh";
    // The context can replace the public root, as the tests do. The link also goes into the hash
    // below.
    d.source_url = context.site_root("zcy-sh", kZcyPublicRoot) + "/site/detail?parentId=137052&articleId=" +
                   std::string(article_id);
    d.title = *title;
    const auto published = hit.publish_date ? format_millis_beijing(*hit.publish_date) : std::nullopt;
    // A missing or unusable publish date falls back to the run's time, because the deadline check
    // and the hash below both need a date.
    d.published_at = published ? *published : context.reference_time;
    if (hit.bid_opening_time) d.open_time = format_millis_beijing(*hit.bid_opening_time);
    // The bid opening serves as the deadline. An opening at 2025-03-04 00:00 gives a deadline of
    // 23:59:59 that day, while open_time keeps midnight.
    d.bid_deadline = normalize_deadline(d.open_time, d.published_at);
    d.category_raw = core::trimmed_or_none(hit.gp_catalog_name);
    if (d.category_raw) d.category_code = category_code_of_text(*d.category_raw);
    const auto district = core::trimmed_or_none(hit.district_name);
    // 徐汇区 becomes 上海市徐汇区, a district that already starts with 上海 is kept, and a missing one
    // becomes 上海市.
    d.region = !district ? std::string("上海市") : district->starts_with("上海") ? *district : "上海市" + *district;
    d.notice_type = core::trimmed_or_none(hit.path_name);
    d.platform_name = std::string(kZcyName);
    // Link, title and date must have their final values before this call, since the id is built
    // from the hash.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.id = "zcy-sh:" + d.raw_hash;
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void admit_zcy_hit(const BidRadarRunContext& context, const ZcyHit& hit, std::set<std::string>& seen,
                   SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices, std::vector<BidAwardDraft>& awards) {
    const auto article_id = article_id_text(hit.article_id);
    // The insert is also the test for a repeat. The id is recorded before the later checks, so a
    // second copy of a refused hit is skipped too.
    if (!article_id || !seen.insert(*article_id).second) return;
    // Counted before the path and title checks, so the figure includes hits that are dropped
    // below.
    ++outcome.scanned;
    const std::string path = hit.path_name.value_or("");
    const bool award = one_of(path, kAwardPaths);
    if (!award && !one_of(path, kNoticePaths)) return;
    auto draft = zcy_hit_to_draft(hit, *article_id, context);
    if (!draft) return;
    if (award) {
        // A notice of candidates can sit under an award path, but it does not name a final winner.
        if (draft->title.find("候选人") != std::string::npos) return;
        if (!admit_award_notice(context, *draft, outcome)) return;
        // A search hit carries neither winner nor amount, so the award starts with an empty part.
        awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
        return;
    }
    // Results are sometimes filed under a tender path; they are no longer open for bids.
    if (is_result_notice(draft->title)) return;
    // Built before the call because the draft is moved there. Arguments have no fixed order of
    // evaluation, so reading the title inside the call could find it already moved.
    std::string service_text = draft->title + " " + draft->category_raw.value_or("");
    admit_tender_notice(context, std::move(*draft), outcome, notices, std::move(service_text));
}

}  // namespace qm::bid_radar
