/*
 * Turns an HTML list page into items and each item into a notice draft, using regular expressions
 * instead of a DOM. Parsing yields absolute, permitted, titled links, with a date where one can be
 * read; admission then drops addresses already seen, builds the draft and hands it to the shared
 * tender check. The run's reference time supplies the year of short dates and stands in for a
 * missing date. The seen set, counters and notice list belong to the caller and carry over from
 * item to item.
 */
#include "enforcement/bid_radar/flzb_source.h"

#include <fmt/format.h>

#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

std::string decode_flzb_entities(std::string_view raw) {
    std::string text(raw);
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},      {"&gt;", ">"},
        {"&quot;", "\""}, {"&#39;", "'"}, {"&ldquo;", "“"}, {"&rdquo;", "”"},
    };
    for (const auto& [from, to] : kEntities) text = core::replace_every(text, from, to);
    // Collapsing comes last so that blanks made from non-breaking space entities are folded as
    // well.
    return collapse_whitespace(text);
}

std::string strip_flzb_tags(std::string_view text) {
    return QM_REGEX("(?s)<[^>]*>", "flzb tag").replace_all(text, "");
}

bool flzb_path_allowed(std::string_view url) {
    // Lower-casing first makes the match independent of case: /Search1/ is refused just like
    // /search1/.
    const std::string lower = core::ascii_lower(url);
    return lower.find("/search1") == std::string::npos && lower.find("/industry/api") == std::string::npos;
}

// The keyword table is asked first, so a district such as 海淀区 gives 北京 with no province named.
// Otherwise the longest short name in the title wins, counted in characters and not bytes; the >=
// lets the later name win a tie.
std::optional<std::string> flzb_region_hint(std::string_view title) {
    if (auto province = match_region_keyword(title)) return province;
    std::string_view best;
    for (std::string_view name : province_short_names()) {
        if (title.find(name) != std::string_view::npos && core::count_scalars(name) >= core::count_scalars(best))
            best = name;
    }
    if (best.empty()) return std::nullopt;
    return std::string(best);
}

std::string flzb_notice_type(std::string_view title) {
    // 选任 is tested before 入库, and both are mere fallbacks: a type word that notice_type_of_title
    // recognises, such as 中标, still wins.
    const char* fallback = title.find("选任") != std::string_view::npos   ? "选任"
                           : title.find("入库") != std::string_view::npos ? "入库"
                                                                          : "招标公告";
    return notice_type_of_title(title, fallback);
}

// Tries a complete date first, then a bare month and day such as 3/5, which takes its year and
// offset from the reference time. Returns nothing when neither form fits or the day does not
// exist.
std::optional<std::string> parse_flzb_date(std::string_view raw, std::string_view reference_time) {
    const std::string_view text = core::trim_unicode_whitespace(raw);
    if (auto full = parse_notice_datetime(text)) return full;
    const auto m = QM_REGEX("^(\\d{1,2})[-/](\\d{1,2})$", "flzb month and day").find(text);
    if (!m) return std::nullopt;
    const auto reference = core::parse_rfc3339(reference_time);
    // The fixed positions used below need the 19 characters of YYYY-MM-DDTHH:MM:SS.
    if (!reference || reference_time.size() < 19) return std::nullopt;
    const int month = std::stoi(std::string(m->str(1)));
    const int day = std::stoi(std::string(m->str(2)));
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // The reference's own offset, as written after its seconds.
    std::string_view offset = reference_time.substr(19);
    if (const size_t sign = offset.find_first_of("+-Z"); sign != std::string_view::npos) offset = offset.substr(sign);
    const std::string zone = offset == "Z" ? std::string("+00:00") : std::string(offset);
    const int year = std::stoi(std::string(reference_time.substr(0, 4)));
    const auto at = [&](int y) -> std::optional<std::string> {
        const std::string date = fmt::format("{:04}-{:02}-{:02}", y, month, day);
        // Catches days the month lacks, such as 02-29 in 2025, which pass the 1 to 31 check above.
        if (!day_number_of(date)) return std::nullopt;
        return date + "T00:00:00" + zone;
    };
    // With a reference of 2025-01-02T10:00:00+08:00, 01-03 is 14 hours ahead and stays in 2025,
    // while 03-04 is two months ahead and becomes 2024-03-04.
    auto candidate = at(year);
    if (!candidate) return std::nullopt;
    // A date more than a day ahead is last year's.
    if (const auto when = core::parse_rfc3339(*candidate); when && *when > *reference + std::chrono::seconds(86'400))
        candidate = at(year - 1);
    return candidate;
}

std::expected<std::vector<FlzbListItem>, BidRadarError> parse_flzb_list_page(std::string_view page,
                                                                            std::string_view page_url,
                                                                            std::string_view reference_time) {
    // Checked before any link is read, so that a throttling page is reported as an error and not
    // as an empty list.
    if (page_is_rate_limited(page))
        return std::unexpected(BidRadarError::rate_limited(std::string(kFlzbName), std::string(page_url)));
    const auto& anchor_re = QM_REGEX("(?is)<a[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>", "flzb anchor");
    const auto& title_attr_re = QM_REGEX("(?is)\\btitle=\"([^\"]*)\"", "flzb title attribute");
    const auto& title_text_re = QM_REGEX(
        "(?is)<(?:span|div)[^>]*class=\"[^\"]*\\btitle-text\\b[^\"]*\"[^>]*>(.*?)</(?:span|div)>", "flzb title text");
    const auto& date_re =
        QM_REGEX("(?is)<(?:span|div)[^>]*class=\"[^\"]*\\bdate\\b[^\"]*\"[^>]*>(.*?)</(?:span|div)>", "flzb date");
    // Cuts the date out of surrounding words, because the month and day pattern in parse_flzb_date
    // has to match the whole text.
    const auto& date_text_re =
        QM_REGEX("\\d{4}[-/年]\\d{1,2}[-/月]\\d{1,2}日?|\\b\\d{1,2}-\\d{1,2}\\b", "flzb date text");
    std::vector<FlzbListItem> items;
    std::set<std::string> on_page;
    for (const auto& m : anchor_re.find_all(page)) {
        auto url = resolve_link(page_url, m.str(1));
        // Judged on the resolved address, so a relative link such as news-4.html is recognised
        // too.
        if (!url || url->find("/news-") == std::string::npos || !flzb_path_allowed(*url)) continue;
        if (!on_page.insert(*url).second) continue;
        std::string title;
        if (const auto t = title_attr_re.find(m.str(0)))
            title = std::string(core::trim_unicode_whitespace(decode_flzb_entities(t->str(1))));
        // A missing or blank title attribute falls back to the title-text element. Its tags are
        // stripped before entities are decoded, so a decoded angle bracket is not taken for
        // markup.
        if (title.empty()) {
            if (const auto t = title_text_re.find(m.str(2)))
                title = std::string(core::trim_unicode_whitespace(decode_flzb_entities(strip_flzb_tags(t->str(1)))));
        }
        if (title.empty()) continue;
        FlzbListItem item{std::move(title), std::move(*url), std::nullopt};
        if (const auto d = date_re.find(m.str(2))) {
            const std::string date_text = decode_flzb_entities(strip_flzb_tags(d->str(1)));
            // An unreadable date leaves published_at empty and keeps the item.
            if (const auto dt = date_text_re.find(date_text)) item.published_at = parse_flzb_date(dt->str(0), reference_time);
        }
        items.push_back(std::move(item));
    }
    return items;
}

BidNoticeDraft flzb_item_to_draft(const FlzbListItem& item, const BidRadarRunContext& context) {
    BidNoticeDraft d;
    d.source_id = "flzb";
    d.source_url = item.source_url;
    d.title = item.title;
    d.published_at = item.published_at ? *item.published_at : context.reference_time;
    // The hash reads the publication date and the id reads the hash, so these assignments have to
    // keep their order.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.id = "flzb:" + d.raw_hash;
    d.region = infer_notice_region(d.title, flzb_region_hint(d.title));
    d.notice_type = flzb_notice_type(d.title);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

void admit_flzb_item(const BidRadarRunContext& context, const FlzbListItem& item, std::set<std::string>& seen,
                     SourceOutcome& outcome, std::vector<BidNoticeDraft>& notices) {
    // Repeats leave before the counter, while result notices are counted and then dropped: one
    // tender listed twice plus one result gives scanned = 2.
    if (!seen.insert(item.source_url).second) return;
    ++outcome.scanned;
    BidNoticeDraft draft = flzb_item_to_draft(item, context);
    if (is_result_notice(draft.title)) return;
    admit_tender_notice(context, std::move(draft), outcome, notices);
}

}  // namespace qm::bid_radar
