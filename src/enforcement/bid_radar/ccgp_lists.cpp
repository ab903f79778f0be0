#include "enforcement/bid_radar/ccgp_lists.h"

#include <fmt/format.h>

#include <set>

#include "enforcement/bid_radar/detail_fields.h"
#include "enforcement/bid_radar/detail_pass.h"
#include "enforcement/bid_radar/detail_readers.h"
#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/run_records.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

std::optional<std::string> after_prefix(std::string_view piece, std::string_view prefix) {
    const size_t at = piece.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string value(core::trim_unicode_whitespace(piece.substr(at + prefix.size())));
    if (value.empty()) return std::nullopt;
    return value;
}

std::string url_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

const core::Regex& result_list_pattern() {
    return QM_REGEX("(?is)<ul[^>]*class=\"[^\"]*vT-srch-result-list-bid[^\"]*\"[^>]*>(.*?)</ul>",
                    "ccgp result list");
}

constexpr size_t kFullPage = 20;
constexpr size_t kNoticeDetails = 20;
constexpr size_t kAwardDetails = 10;

}  // namespace

std::vector<CcgpListEntry> read_ccgp_search_page(std::string_view html, std::string_view page_url) {
    std::vector<CcgpListEntry> entries;
    const auto list = result_list_pattern().find(html);
    if (!list) return entries;
    for (const auto& li : QM_REGEX("(?is)<li\\b[^>]*>(.*?)</li>", "ccgp result item").find_all(list->str(1))) {
        const std::string_view item = li.str(1);
        const auto anchor = QM_REGEX("(?is)<a[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>", "ccgp result link").find(item);
        if (!anchor) continue;
        CcgpListEntry e;
        e.title = strip_tags_and_entities(anchor->str(2));
        auto url = resolve_link(page_url, anchor->str(1));
        if (e.title.empty() || !url) continue;
        e.url = std::move(*url);
        if (const auto span = QM_REGEX("(?is)<span[^>]*>(.*)</span>", "ccgp result facts").find(item)) {
            const std::string_view facts = span->str(1);
            if (const auto strong = QM_REGEX("(?is)<strong[^>]*>(.*?)</strong>", "ccgp result type").find(facts)) {
                std::string type = strip_tags_and_entities(strong->str(1));
                if (!type.empty()) e.notice_type = std::move(type);
            }
            const std::string plain = html_to_plain_text(facts);
            std::vector<std::string> pieces;
            for (size_t start = 0;;) {
                const size_t bar = plain.find('|', start);
                pieces.emplace_back(core::trim_unicode_whitespace(std::string_view(plain).substr(
                    start, bar == std::string::npos ? std::string::npos : bar - start)));
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            if (!pieces.empty()) {
                // "2024.03.15 10:21:33"
                e.published_at = parse_notice_datetime(core::replace_every(pieces[0], ".", "-"));
            }
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (auto v = after_prefix(pieces[i], "采购人：")) e.purchaser = v;
                if (auto v = after_prefix(pieces[i], "代理机构：")) {
                    // The type stands after the agency on the same line.
                    if (e.notice_type) {
                        const size_t at = v->find(*e.notice_type);
                        if (at != std::string::npos) *v = std::string(core::trim_unicode_whitespace(v->substr(0, at)));
                    }
                    if (!v->empty()) e.agency = v;
                }
                if (e.notice_type && i + 1 < pieces.size() && pieces[i].find(*e.notice_type) != std::string::npos &&
                    !pieces[i + 1].empty())
                    e.region = pieces[i + 1];
            }
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

bool ccgp_search_page_has_list(std::string_view html) { return result_list_pattern().find(html).has_value(); }

BidNoticeDetail read_ccgp_detail(std::string_view html) {
    // The national template: numbered sections as on 全国公共资源交易平台.
    BidNoticeDetail d = read_ggzy_detail(html);
    d.project_no = extract_labeled_value(html, "项目编号");
    if (!d.project_no) d.project_no = find_project_number(html_to_plain_text(html));
    if (auto published = span_value_after_key(html, "pubTime")) d.published_at = parse_notice_datetime(*published);
    return d;
}

std::string ccgp_search_url(std::string_view root, std::string_view word, int bid_type, int page,
                            std::string_view from_day, std::string_view to_day) {
    const auto day = [](std::string_view d) { return core::replace_every(d, "-", ":"); };
    return fmt::format(
        "{}/bxsearch?searchtype=1&page_index={}&bidSort=0&buyerName=&projectId=&pinMu=0&bidType={}&dbselect=bidx"
        "&kw={}&start_time={}&end_time={}&timeType=6&displayZone=&zoneId=&pppStatus=0&agentName=",
        root, page, bid_type, url_encode(word), day(from_day), day(to_day));
}

BidRadarRunSummary fetch_ccgp_lists(const CcgpTimings& timings, const db::V5Database& database,
                                    const BidRadarRunContext& context, CcgpBrowser& browser,
                                    const core::CancelToken& cancel) {
    const auto started = std::chrono::steady_clock::now();
    SourceOutcome outcome;
    outcome.source_id = "ccgp";
    BidRadarRunSummary summary;
    summary.started_at = context.reference_time;
    const std::string root = context.site_root("ccgp", kCcgpSearchRoot);
    const std::string from_day = list_date_window(context.settings.last_run_at, context.reference_time);
    const std::string to_day = context.reference_time.substr(0, 10);

    bool first = true;
    bool stopped = false;
    // False when the run is over: cancelled, out of time, or stopped by the site.
    const auto pause = [&](std::chrono::milliseconds ms) {
        if (stopped) return false;
        if (!first && !core::sleep_for(ms, cancel)) return false;
        first = false;
        if (cancel.is_cancelled()) return false;
        if (std::chrono::steady_clock::now() - started > timings.budget) {
            outcome.notes.push_back("本轮抓取已用完时间，剩余页面下次再抓");
            stopped = true;
            return false;
        }
        return true;
    };
    const auto load = [&](const std::string& url) -> std::optional<CcgpPage> {
        auto page = ccgp_load_page(browser, url, cancel);
        if (page) return std::move(*page);
        outcome.failures.push_back(page.error().text());
        if (page.error().kind == BidRadarError::Kind::RateLimited || looks_like_captcha(page.error().text())) {
            outcome.rate_limited = true;
            stopped = true;
        } else if (page.error().unreachable) {
            // Out of reach: asked once, like the other sites.
            outcome.notes.push_back(std::string(kUnreachableNote));
            stopped = true;
        }
        return std::nullopt;
    };

    struct KeptNotice {
        CcgpListEntry entry;
        size_t index;
    };
    std::vector<BidNoticeDraft> notices;
    std::vector<KeptNotice> kept_notices;
    std::vector<std::pair<CcgpListEntry, BidNoticeDraft>> kept_awards;
    std::set<std::string> seen;
    for (bool awards : {false, true}) {
        const std::string_view default_type = awards ? "中标（成交）结果公告" : "公开招标公告";
        bool new_word = true;
        for (std::string_view word : {"法律", "律师"}) {
            for (int page_no = 1; page_no <= 2; ++page_no) {
                if (!pause(new_word ? timings.word_pause : timings.page_pause)) break;
                new_word = false;
                const std::string url = ccgp_search_url(root, word, awards ? kCcgpAwardNotices : kCcgpTenderNotices, page_no, from_day, to_day);
                auto page = load(url);
                if (!page) break;
                ++summary.list_pages_fetched;
                const auto entries = read_ccgp_search_page(page->html, page->url.empty() ? url : page->url);
                for (const CcgpListEntry& e : entries) {
                    if (!seen.insert(e.url).second) continue;
                    BidNoticeDraft draft = parse_ccgp_list_item(e, {}, default_type, {}, context.reference_time);
                    if (awards) {
                        if (admit_award_notice(context, draft, outcome)) kept_awards.emplace_back(e, std::move(draft));
                    } else if (!is_result_notice(e.title)) {
                        const size_t before = notices.size();
                        admit_tender_notice(context, std::move(draft), outcome, notices);
                        if (notices.size() > before) kept_notices.push_back({e, before});
                    }
                }
                if (entries.size() < kFullPage) break;
            }
            new_word = true;
            if (stopped) break;
        }
        if (stopped) break;
    }

    // The detail pages of what was kept: the budget, the deadline and the
    // purchaser of a notice, the winner of an award.
    for (size_t i = 0; i < kept_notices.size() && i < kNoticeDetails; ++i) {
        if (!pause(timings.page_pause)) break;
        auto page = load(kept_notices[i].entry.url);
        if (!page) continue;
        ++summary.detail_pages_fetched;
        BidNoticeDraft& draft = notices[kept_notices[i].index];
        BidNoticeDraft full = parse_ccgp_list_item(kept_notices[i].entry, read_ccgp_detail(page->html),
                                                   draft.notice_type.value_or("公开招标公告"), draft.matched_keywords,
                                                   context.reference_time);
        draft = std::move(full);
    }
    std::vector<BidAwardDraft> awards;
    for (size_t i = 0; i < kept_awards.size(); ++i) {
        AwardPage read;
        if (i < kAwardDetails && pause(timings.page_pause)) {
            if (auto page = load(kept_awards[i].first.url)) {
                ++summary.detail_pages_fetched;
                read = read_award_page(page->html);
            }
        }
        BidNoticeDraft& notice = kept_awards[i].second;
        if (!notice.project_no && read.project_no) notice.project_no = normalize_for_match(*read.project_no);
        awards.push_back(award_from_notice(notice, read.part, std::nullopt));
    }
    store_notice_drafts(database, notices, outcome);
    store_award_drafts(database, awards, outcome);

    summary.scanned = outcome.scanned;
    summary.region_matched = outcome.region_matched;
    summary.keyword_matched = outcome.keyword_matched;
    summary.candidates = outcome.keyword_matched;
    summary.inserted = outcome.inserted;
    summary.updated = outcome.updated;
    summary.skipped_already_seen = outcome.skipped_already_seen;
    summary.awards_inserted = outcome.awards_inserted;
    summary.rate_limited = outcome.rate_limited;
    summary.sources.push_back(std::move(outcome));
    return summary;
}

}  // namespace qm::bid_radar
