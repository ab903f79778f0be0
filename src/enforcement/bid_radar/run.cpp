/*
 * Runs one round over the procurement sites, one after another in the order of bid_radar_sources.
 * For each site a walk function requests list pages through a shared Walk, which paces requests,
 * records failures and gathers drafts; the drafts are stored when the walk ends. One site, ccgp,
 * goes through a local browser instead. After the last source, two further passes work on notice
 * and award details, and both are left out once the run is cancelled. The closing functions turn
 * the outcomes into a summary and a result text.
 */
#include "enforcement/bid_radar/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "enforcement/bid_radar/ccgp_lists.h"
#include "enforcement/bid_radar/cebpub_source.h"
#include "enforcement/bid_radar/detail_pass.h"
#include "enforcement/bid_radar/chinatelecom_source.h"
#include "enforcement/bid_radar/flzb_source.h"
#include "enforcement/bid_radar/gdggzy_source.h"
#include "enforcement/bid_radar/ggzy_source.h"
#include "enforcement/bid_radar/jsggzy_source.h"
#include "enforcement/bid_radar/run_records.h"
#include "enforcement/bid_radar/sinopec_source.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "enforcement/bid_radar/zcy_source.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"

namespace qm::bid_radar {

namespace {

using std::chrono::seconds;

using Pacer = RequestPacer;

// The state of one source's walk. Most members are references to objects owned by
// run_bid_radar_fetch, so a Walk must not outlive the loop turn that made it. The set seen is
// handed to every admit or take call of the walk, so it spans words, pages and lists, but starts
// empty for each source.
struct Walk {
    const BidRadarRunContext& context;
    const core::HttpClient& client;
    std::string name;
    std::string root;
    SourceOutcome& outcome;
    std::vector<BidNoticeDraft>& notices;
    std::vector<BidAwardDraft>& awards;
    Pacer pacer;
    const core::CancelToken& cancel;
    const BidRadarRunOptions& options;
    std::set<std::string> seen;

    bool unreachable = false;

    // Records the failure; true when it was the site's rate limit or the
    // site could not be reached, which ends the source's walk.
    bool fail(const BidRadarError& e) {
        // The failure is recorded before the kind is looked at, so a rate limit or an unreachable
        // site also shows up among the failures.
        outcome.failures.push_back(e.text());
        if (e.kind == BidRadarError::Kind::RateLimited) {
            outcome.rate_limited = true;
            return true;
        }
        // The second test keeps the note to one per source. The flag is never cleared, so from
        // then on fail returns true for any error and next_request refuses.
        if (e.unreachable && !unreachable) {
            unreachable = true;
            outcome.notes.push_back(std::string(kUnreachableNote));
        }
        // False for an ordinary failure, which leaves it to the caller to go on with the next
        // page, word or list.
        return unreachable;
    }
    // The pause before the next request; false when the walk is to stop.
    bool next_request() { return !unreachable && pacer.wait(cancel); }
};

// A date given in the options wins over the clock, which fixes the day for a repeatable run;
// otherwise it is the local date, not UTC.
std::string today_of(const BidRadarRunOptions& options) {
    return options.today.empty() ? core::format_local_date(core::system_clock_instance().now()) : options.today;
}

// Asks for two words with two pages each, so at most four requests. A failed fetch or an
// unreadable page moves on to the next page of the same word, and a short page moves on to the
// next word.
void walk_zcy(Walk& w) {
    int succeeded = 0;
    for (std::string_view word : {"法律", "律师"}) {
        for (int page = 1; page <= 2; ++page) {
            if (succeeded > 3 || !w.next_request()) return;
            auto body = fetch_post_json_text(w.client, w.name, w.root + "/front/search/category", w.root + "/",
                                             "application/json",
                                             Json{{"pageNo", page},
                                                  {"pageSize", 50},
                                                  {"categoryCode", "ZcyAnnouncement"},
                                                  {"keyword", std::string(word)}},
                                             w.cancel);
            if (!body) {
                if (w.fail(body.error())) return;
                continue;
            }
            // The page counts as fetched once it has been answered, even if reading it then fails.
            ++w.outcome.list_pages_fetched;
            ++succeeded;
            auto hits = read_zcy_list(*body);
            if (!hits) {
                w.fail(hits.error());
                continue;
            }
            // A notice can turn up under both words; the shared seen set goes along with each hit
            // so that the second word is judged with knowledge of the first.
            for (const auto& h : *hits) admit_zcy_hit(w.context, h, w.seen, w.outcome, w.notices, w.awards);
            // The limit must equal the pageSize sent above. With 37 hits on page 1 there can be no
            // page 2, so the next word begins.
            if (hits->size() < 50) break;
        }
    }
}

// The same plan as walk_zcy, but pages count from zero because the request takes an offset: page 0
// asks from 0 and page 1 from 50. The factor 50 and the short-page test below must change
// together.
void walk_jsggzy(Walk& w) {
    int succeeded = 0;
    for (std::string_view word : {"法律", "律师"}) {
        for (int page = 0; page <= 1; ++page) {
            if (succeeded > 3 || !w.next_request()) return;
            auto body = fetch_post_json_text(
                w.client, w.name, w.root + "/inteligentsearch/rest/esinteligentsearch/getFullTextDataNew",
                w.root + "/jyxx/tradeInfonew.html", "application/json;charset=utf-8",
                jsggzy_list_request_body(word, static_cast<std::uint64_t>(page) * 50), w.cancel);
            if (!body) {
                if (w.fail(body.error())) return;
                continue;
            }
            ++w.outcome.list_pages_fetched;
            ++succeeded;
            auto records = parse_jsggzy_list_response(*body);
            if (!records) {
                w.fail(records.error());
                continue;
            }
            for (const auto& r : *records) take_jsggzy_list_record(w.context, r, w.seen, w.outcome, w.notices, w.awards);
            if (records->size() < 50) break;
        }
    }
}

// Walks the front page once and five lists up to three pages deep, at most 16 pages. It gathers no
// awards, only notices. Unlike the word searches, a failed fetch gives up the rest of that list
// instead of trying its next page.
void walk_flzb(Walk& w) {
    // Three days (259,200 seconds) before the last run, an overlap that catches notices listed
    // late. Without a last run, or with a time that cannot be parsed, there is no cutoff and only
    // empty pages, failures and the page counts end a list.
    std::optional<core::SystemTime> cutoff;
    if (w.context.settings.last_run_at)
        if (auto last = core::parse_rfc3339(*w.context.settings.last_run_at)) cutoff = *last - seconds(259'200);
    static constexpr std::string_view kLists[] = {"/",
                                                  "/keyword/zhaobiao6642703/1/",
                                                  "/keyword/zhaobiao6942703/1/",
                                                  "/keyword/zhaobiao6662703/1/",
                                                  "/flgg-2703/010/1/",
                                                  "/keyword/zhaobiao6652703/1/"};
    int succeeded = 0;
    for (std::string_view path : kLists) {
        const std::string list = w.root + std::string(path);
        const int pages = path == "/" ? 1 : 3;
        for (int page = 1; page <= pages; ++page) {
            if (succeeded > 15) return;
            const std::string address = flzb_page_address(list, page);
            // Checked before next_request, so a refused address costs neither a pause nor a
            // request. The refusal is listed as a failure and the walk goes on with the next list.
            if (!flzb_path_allowed(address)) {
                w.outcome.failures.push_back("拒绝抓取 robots 禁止路径：" + address);
                break;
            }
            if (!w.next_request()) return;
            auto body = fetch_get_text(w.client, w.name, address, w.root + "/", w.cancel);
            if (!body) {
                if (w.fail(body.error())) return;
                break;
            }
            ++w.outcome.list_pages_fetched;
            ++succeeded;
            auto items = parse_flzb_list_page(*body, address, w.context.reference_time);
            if (!items) {
                // The parser's own rate-limit answer ends this list only.
                w.outcome.failures.push_back(items.error().text());
                break;
            }
            // True only if the page has at least one dated item and every dated item lies before
            // the cutoff. With a cutoff of 5 May, items of 2 May, no date and 3 May give true;
            // adding one of 6 May gives false.
            bool older = false;
            if (cutoff) {
                bool dated = false;
                older = true;
                for (const auto& item : *items) {
                    if (!item.published_at) continue;
                    dated = true;
                    const auto at = core::parse_rfc3339(*item.published_at);
                    // A date that cannot be parsed counts as recent, and so does one exactly at
                    // the cutoff, so doubt leads to one more page rather than a missed notice.
                    if (!at || *at >= *cutoff) older = false;
                }
                // A page on which no item has a date must not pass for an old one.
                older = older && dated;
            }
            // The items are admitted before the list is ended, so those on the old page are still
            // looked at.
            for (const auto& item : *items) admit_flzb_item(w.context, item, w.seen, w.outcome, w.notices);
            if (items->empty() || older) break;
        }
    }
}

// Two requests, each for the first page only: tender notices, then awards. The date is taken once,
// so both forms carry the same day even if the round crosses midnight. If the site proves
// unreachable on the first request, next_request ends the loop before the second.
void walk_cebpub(Walk& w) {
    const std::string url = w.root + "/ctpsp_iiss/searchbusinesstypebeforedooraction/getStringMethod.do";
    const std::string referer = w.root + "/ctpsp_iiss/searchbusinesstypebeforedooraction/getSearch.do";
    const std::string today = today_of(w.options);
    for (bool award : {false, true}) {
        if (!w.next_request()) return;
        auto body = fetch_post_form_text(w.client, w.name, url, referer,
                                         build_cebpub_search_form(award ? "中标公告" : "招标公告", "法律", 1, today),
                                         w.cancel);
        if (!body) {
            w.fail(body.error());
            continue;
        }
        ++w.outcome.list_pages_fetched;
        auto records = parse_cebpub_list_response(*body);
        if (!records) {
            w.fail(records.error());
            continue;
        }
        for (const auto& r : *records) {
            if (award) {
                take_cebpub_award_record(w.context, r, w.seen, w.outcome, w.awards);
            } else {
                take_cebpub_notice_record(w.context, r, w.seen, w.outcome, w.notices);
            }
        }
    }
}

// One word over at most four pages. An unreadable page skips to the next one, unless fail reports
// a reason to stop.
void walk_ggzy(Walk& w) {
    for (int page = 1; page <= 4; ++page) {
        if (!w.next_request()) return;
        auto body = fetch_post_form_text(w.client, w.name, w.root + std::string(kGgzyListPath),
                                         w.root + "/deal/dealList.html",
                                         {{"FINDTXT", "法律"}, {"DEAL_TIME", "05"}, {"PAGENUMBER", std::to_string(page)}},
                                         w.cancel);
        if (!body) {
            if (w.fail(body.error())) return;
            continue;
        }
        ++w.outcome.list_pages_fetched;
        auto records = parse_ggzy_list_response(*body, w.root);
        if (!records) {
            if (w.fail(records.error())) return;
            continue;
        }
        for (const auto& r : *records) take_ggzy_list_record(w.context, r, w.seen, w.outcome, w.notices, w.awards);
        // With a single word there is nothing left to try after a short page, so this returns
        // where the walks over several words break.
        if (records->size() < 20) return;
    }
}

// Reads the first page of three notice lists, then of the results list. The path, referer and type
// code of each request come from its Channel; the search text is the same for all of them.
void walk_sinopec(Walk& w) {
    struct Channel {
        std::string_view path, referer, code, label;
    };
    static constexpr Channel kNotices[] = {
        {"/f/supp/bid/queryBidNotices.do", "/f/supp/bid/bidNoticeList.do?type=10", "10", "招标公告"},
        {"/f/supp/bid/queryBidNotices.do", "/f/supp/bid/bidNoticeList.do?type=10", "20", "资格预审公告"},
        {"/f/supp/bid/queryInquiryotices.do", "/f/supp/bid/inquiryNoticeList.do?type=110", "110", "采购公告"},
    };
    static constexpr Channel kResults{"/f/supp/bid/queryBidNotices.do", "/f/supp/bid/bidNoticeList.do?type=10", "50",
                                      "招标结果公告"};
    // JSON text placed inside a form field, not the body of the request, so it is encoded once
    // here and sent unchanged with each channel.
    const std::string param = core::to_json_text(Json{{"title", "法律"},
                                                      {"consigncode", ""},
                                                      {"prodcode", ""},
                                                      {"createtimeStart", ""},
                                                      {"createtimeEnd", ""},
                                                      {"opentimeStart", ""},
                                                      {"opentimeEnd", ""}});
    const auto fetch = [&](const Channel& c) {
        return fetch_post_form_text(w.client, w.name, w.root + std::string(c.path), w.root + std::string(c.referer),
                                    {{"pageNo", "1"}, {"type", std::string(c.code)}, {"paramJson", param}}, w.cancel);
    };
    int succeeded = 0;
    for (const Channel& c : kNotices) {
        if (succeeded > 3 || !w.next_request()) break;
        auto body = fetch(c);
        if (!body) {
            if (w.fail(body.error())) break;
            continue;
        }
        ++w.outcome.list_pages_fetched;
        ++succeeded;
        auto records = parse_sinopec_list_response(*body);
        if (!records) {
            w.fail(records.error());
            continue;
        }
        // Copied on purpose: the label comes from the channel that was asked and is written into
        // the record before it is judged.
        for (auto r : *records) {
            r.list_label = std::string(c.label);
            take_sinopec_notice_record(w.context, r, w.seen, w.outcome, w.notices);
        }
    }
    // When the loop above ended because the site is out of reach or the run was cancelled, this
    // returns at once without a request.
    if (!w.next_request()) return;
    auto body = fetch(kResults);
    if (!body) {
        w.fail(body.error());
        return;
    }
    ++w.outcome.list_pages_fetched;
    auto records = parse_sinopec_list_response(*body);
    if (!records) {
        w.fail(records.error());
        return;
    }
    for (auto r : *records) {
        r.list_label = std::string(kResults.label);
        take_sinopec_award_record(w.context, r, w.seen, w.outcome, w.awards);
    }
}

// The walk of chinatelecom and gdggzy: words, up to three pages each, at
// most ten requests and one failure, and no page past the date window.
template <typename Record, typename Read, typename Date, typename Take>
void walk_windowed(Walk& w, std::initializer_list<std::string_view> words, std::string_view path,
                   std::size_t full_page, const std::function<Json(std::string_view, int)>& body_of, Read read,
                   Date date_of, Take take) {
    // The oldest day of interest as a day number. If it has no value, the date test below never
    // ends a word and only short pages and the limits do.
    const auto window = day_number_of(list_date_window(w.context.settings.last_run_at, w.context.reference_time));
    int sent = 0, failed = 0;
    for (std::string_view word : words) {
        for (int page = 1; page <= 3; ++page) {
            // Both limits span all words. Four words of three full pages would make 12 requests,
            // but after nine for the first three words the fourth gets only its first page. The
            // walk stops once two requests or pages have failed.
            if (sent > 9 || failed > 1) return;
            ++sent;
            if (!w.next_request()) return;
            auto body = fetch_post_json_text(w.client, w.name, w.root + std::string(path), w.root + "/",
                                             "application/json;charset=UTF-8", body_of(word, page), w.cancel);
            if (!body) {
                if (w.fail(body.error())) return;
                ++failed;
                // A failure that does not end the walk drops the remaining pages of this word and
                // goes on with the next.
                break;
            }
            ++w.outcome.list_pages_fetched;
            auto records = read(*body);
            if (!records) {
                if (w.fail(records.error())) return;
                ++failed;
                break;
            }
            // The smallest day on the page, skipping records whose date cannot be read. It stays
            // unset if there are none, and the page then cannot end the word by its age.
            std::optional<std::int64_t> earliest;
            for (const Record& r : *records)
                if (auto d = date_of(r); d && (!earliest || *d < *earliest)) earliest = d;
            // Every record is taken, even those before the window; the window only decides whether
            // another page is asked for.
            for (const Record& r : *records) take(r);
            // One record before the window is enough to stop here, while walk_flzb needs every
            // dated item to be old. A page whose earliest day equals the window's still leads to
            // the next page.
            if (records->size() < full_page || (earliest && window && *earliest < *window)) break;
        }
    }
}

// Record cannot be deduced from the arguments, so it is named in the call. The full page of 10
// must match the pageSize in the body.
void walk_chinatelecom(Walk& w) {
    walk_windowed<ChinatelecomRecord>(
        w, {"律师", "诉讼", "仲裁", "法律"}, kChinatelecomListPath, 10,
        [](std::string_view word, int page) { return Json{{"pageNum", page}, {"pageSize", 10}, {"title", std::string(word)}}; },
        [&](std::string_view body) { return read_chinatelecom_list(body, w.root); },
        [](const ChinatelecomRecord& r) -> std::optional<std::int64_t> {
            // Only the first ten characters are read, which drops a time of day; a shorter value
            // counts as undated.
            if (!r.create_date || r.create_date->size() < 10) return std::nullopt;
            return day_number_of(r.create_date->substr(0, 10));
        },
        [&](const ChinatelecomRecord& r) { admit_chinatelecom_record(w.context, r, w.seen, w.outcome, w.notices, w.awards); });
}

// Here the full page is 20, again tied to the pageSize in the body.
void walk_gdggzy(Walk& w) {
    walk_windowed<GdggzyRecord>(
        w, {"律师", "诉讼", "法律顾问", "法律服务"}, "/ggzy-portal/search/v2/items", 20,
        [](std::string_view word, int page) {
            return Json{{"type", "trading-type"}, {"openConvert", false}, {"keyword", std::string(word)},
                        {"siteCode", "44"},       {"secondType", ""},     {"tradingProcess", ""},
                        {"thirdType", "[]"},      {"projectType", ""},    {"publishStartTime", ""},
                        {"publishEndTime", ""},   {"pageNo", page},       {"pageSize", 20}};
        },
        [](std::string_view body) { return parse_gdggzy_list_response(body); },
        [](const GdggzyRecord& r) -> std::optional<std::int64_t> {
            // The date is a run of digits, so the dashes are put in before conversion:
            // "20240315093000" becomes "2024-03-15". Fewer than eight characters counts as
            // undated.
            if (!r.publish_date || r.publish_date->size() < 8) return std::nullopt;
            const std::string& t = *r.publish_date;
            return day_number_of(t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2));
        },
        [&](const GdggzyRecord& r) { take_gdggzy_list_record(w.context, r, w.seen, w.outcome, w.notices, w.awards); });
}

// The browser step: without a local browser the site is skipped and the
// run goes on with the other sources.
SourceOutcome ccgp_outcome(const db::V5Database& database, const BidRadarRunContext& context,
                           const BidRadarRunOptions& options, const core::CancelToken& cancel) {
    if (!context.ccgp_tools) return failed_source_outcome("ccgp", "未找到 Chrome 或 Edge，本轮跳过");
    auto browser = start_ccgp_browser(*context.ccgp_tools);
    if (!browser) return failed_source_outcome("ccgp", browser.error().text());
    // Scales the pauses as the other sources' are: with pacer_scale 0.1, 3000 ms becomes 300 ms.
    // Fractions of a millisecond are cut off. The budget next to them is passed as it is.
    const auto scaled = [&](std::int64_t ms) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(ms) * options.pacer_scale));
    };
    CcgpTimings timings{scaled(3000), scaled(5000), options.ccgp_budget};
    BidRadarRunSummary summary = fetch_ccgp_lists(timings, database, context, **browser, cancel);
    close_ccgp_browser(**browser);
    SourceOutcome o;
    // Moving out the last element leaves it in the vector, so the emptiness test below still tells
    // the two cases apart.
    if (!summary.sources.empty()) o = std::move(summary.sources.back());
    // Set from the summary in both cases, replacing whatever the moved outcome held.
    o.list_pages_fetched = summary.list_pages_fetched;
    o.detail_pages_fetched = summary.detail_pages_fetched;
    if (!summary.sources.empty()) return o;
    // With no outcome in the summary, one is rebuilt from the totals so that the round still has
    // an entry for this source. Failures and notes stay empty.
    o.source_id = "ccgp";
    o.scanned = summary.scanned;
    o.region_matched = summary.region_matched;
    o.keyword_matched = summary.keyword_matched;
    o.inserted = summary.inserted;
    o.updated = summary.updated;
    o.skipped_already_seen = summary.skipped_already_seen;
    o.awards_inserted = summary.awards_inserted;
    o.rate_limited = summary.rate_limited;
    return o;
}

}  // namespace

// The default root that run_bid_radar_fetch offers to site_root. Any id not listed falls through
// to the gdggzy root, so a new source needs its own line here.
std::string_view source_public_root(std::string_view id) {
    if (id == "zcy-sh") return kZcyPublicRoot;
    if (id == "jsggzy") return kJsggzyPublicRoot;
    if (id == "flzb") return kFlzbPublicRoot;
    if (id == "cebpub") return kCebpubPublicRoot;
    if (id == "ggzy") return kGgzyPublicRoot;
    if (id == "sinopec") return kSinopecPublicRoot;
    if (id == "chinatelecom") return kChinatelecomPublicRoot;
    return kGdggzyPublicRoot;
}

// The order is the order of the run and of the progress index. Each id must match the tests in
// source_public_root and run_bid_radar_fetch. The vector is allocated once and never freed, so
// references to it stay valid until the program ends. The delay of ccgp is zero because
// ccgp_outcome sets its own timings.
const std::vector<BidRadarSourceInfo>& bid_radar_sources() {
    static const std::vector<BidRadarSourceInfo>* sources = new std::vector<BidRadarSourceInfo>{
        {"ccgp", "中国政府采购网", std::nullopt, seconds(0)},
        {"zcy-sh", kZcyName, "上海市", seconds(3)},
        {"jsggzy", kJsggzyName, "江苏省", seconds(3)},
        {"flzb", kFlzbName, std::nullopt, seconds(5)},
        {"cebpub", kCebpubName, std::nullopt, seconds(3)},
        {"ggzy", kGgzyName, std::nullopt, seconds(3)},
        {"sinopec", kSinopecName, std::nullopt, seconds(3)},
        {"chinatelecom", kChinatelecomName, std::nullopt, seconds(3)},
        {"gdggzy", kGdggzyName, "广东省", seconds(3)},
    };
    return *sources;
}

std::string flzb_page_address(std::string_view list_address, int page) {
    // Page 1 and addresses without the ending "/1/", such as the front page, come back unchanged.
    if (page < 2 || !list_address.ends_with("/1/")) return std::string(list_address);
    // Cuts the three characters "/1/" and appends the new number: "/flgg-2703/010/1/" with page 3
    // becomes "/flgg-2703/010/3/".
    return fmt::format("{}/{}/", list_address.substr(0, list_address.size() - 3), page);
}

// Returns one outcome per source, in source order, also for skipped and failed ones. Cancelling
// does not leave the loop: each remaining source still gets its outcome and its progress events,
// and the closing event is sent too.
std::vector<SourceOutcome> run_bid_radar_fetch(const db::V5Database& database, const BidRadarRunContext& context,
                                               std::string_view run_id, const BidRadarProgressSink& sink,
                                               const BidRadarRunOptions& options, const core::CancelToken& cancel) {
    const auto emit = [&](const BidRadarProgress& p) {
        if (sink) sink(p);
    };
    const auto& sources = bid_radar_sources();
    const auto total = static_cast<std::int64_t>(sources.size());
    emit(progress_round_started(run_id, total));
    std::vector<SourceOutcome> outcomes;
    outcomes.reserve(sources.size());
    std::int64_t index = 0;
    for (const BidRadarSourceInfo& source : sources) {
        ++index;
        const auto started = std::chrono::steady_clock::now();
        emit(progress_source_started(run_id, source.id, source.name, index, total));
        SourceOutcome outcome;
        outcome.source_id = std::string(source.id);
        // The branches run from cheapest to dearest: a site outside the subscription is settled
        // before an HTTP client is built. The gdggzy source is kept out of the general province
        // test because its own branch leaves an outcome with nothing but the id.
        if (source.id == "ccgp") {
            outcome = ccgp_outcome(database, context, options, cancel);
        } else if (auto skipped = source.id != "gdggzy" && source.province
                                      ? region_skip_outcome(source.id, *source.province, context.settings)
                                      : std::nullopt) {
            outcome = std::move(*skipped);
        } else if (source.id == "gdggzy" && !region_matches_subscription(std::string("广东省"), context.settings.regions)) {
            // Passed over without a note.
        } else if (auto client = build_source_http_client(source.name); !client) {
            outcome = failed_source_outcome(source.id, client.error().text());
        } else {
            std::vector<BidNoticeDraft> notices;
            std::vector<BidAwardDraft> awards;
            // The table's seconds become scaled milliseconds: 3 s with pacer_scale 0.5 gives 1500
            // ms.
            const auto delay = std::chrono::milliseconds(
                static_cast<std::int64_t>(static_cast<double>(source.pacer_delay.count()) * 1000 * options.pacer_scale));
            Walk walk{context, *client, std::string(source.name), context.site_root(source.id, source_public_root(source.id)),
                      outcome, notices, awards, Pacer{delay}, cancel, options, {}};
            if (source.id == "zcy-sh") walk_zcy(walk);
            if (source.id == "jsggzy") walk_jsggzy(walk);
            if (source.id == "flzb") walk_flzb(walk);
            if (source.id == "cebpub") walk_cebpub(walk);
            if (source.id == "ggzy") walk_ggzy(walk);
            if (source.id == "sinopec") walk_sinopec(walk);
            if (source.id == "chinatelecom") walk_chinatelecom(walk);
            if (source.id == "gdggzy") walk_gdggzy(walk);
            // Runs however the walk ended, so drafts gathered before a failure or a cancellation
            // are kept. The ccgp branch has no such step here; its counts come from the browser
            // fetch.
            store_notice_drafts(database, notices, outcome);
            if (source.id != "flzb") store_award_drafts(database, awards, outcome);
        }
        // Covers pauses and storing, but not the detail passes, which run after all sources.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        emit(progress_source_finished(run_id, source.id, source.name, index, total, outcome, elapsed));
        // Moved only after the finished event, which still reads the outcome.
        outcomes.push_back(std::move(outcome));
    }
    if (!cancel.is_cancelled()) {
        emit(progress_wrapup_started(run_id, "detail"));
        enrich_notice_details(database, context, outcomes, run_id, sink, options, cancel);
    }
    if (!cancel.is_cancelled()) {
        emit(progress_wrapup_started(run_id, "award"));
        enrich_award_details(database, context, outcomes, options, cancel);
    }
    emit(progress_round_finished(run_id, total));
    return outcomes;
}

// Expects the outcomes as the run returns them, after the detail passes. The counters are added up
// and one rate-limited source marks the whole run. Scanned awards have no total and remain visible
// only per source.
BidRadarRunSummary summarize_run(std::string started_at, std::string finished_at,
                                 const std::vector<SourceOutcome>& outcomes) {
    BidRadarRunSummary s;
    s.started_at = std::move(started_at);
    s.finished_at = std::move(finished_at);
    for (const SourceOutcome& o : outcomes) {
        s.scanned += o.scanned;
        s.region_matched += o.region_matched;
        s.keyword_matched += o.keyword_matched;
        s.inserted += o.inserted;
        s.updated += o.updated;
        s.skipped_already_seen += o.skipped_already_seen;
        s.awards_inserted += o.awards_inserted;
        s.list_pages_fetched += o.list_pages_fetched;
        s.detail_pages_fetched += o.detail_pages_fetched;
        s.candidates += o.keyword_matched;
        s.rate_limited = s.rate_limited || o.rate_limited;
    }
    s.sources = outcomes;
    s.message = fmt::format("本轮新增 {} 条，更新 {} 条，新增中标 {} 条", s.inserted, s.updated, s.awards_inserted);
    // Finds unreachable sources by comparing notes with the exact text that Walk::fail adds, so
    // both must use the same constant. Sources are counted, not notes.
    const auto unreachable = std::count_if(outcomes.begin(), outcomes.end(), [](const SourceOutcome& o) {
        return std::find(o.notes.begin(), o.notes.end(), kUnreachableNote) != o.notes.end();
    });
    if (unreachable > 0) s.message += fmt::format("；{} 个来源连不上（网络不通？）", unreachable);
    return s;
}

// One line per source, with failures before notes in one pair of brackets, as in "name：新增 2，更新
// 1，已见 4（failure；note）". The brackets are left out when there are neither.
std::string run_result_text(const std::vector<SourceOutcome>& outcomes) {
    std::string text;
    for (const SourceOutcome& o : outcomes) {
        // The id stands in when the source table has no matching entry.
        std::string_view name = o.source_id;
        for (const auto& s : bid_radar_sources())
            if (s.id == o.source_id) name = s.name;
        std::string line = fmt::format("{}：新增 {}，更新 {}，已见 {}", name, o.inserted, o.updated, o.skipped_already_seen);
        std::vector<std::string> parts = o.failures;
        parts.insert(parts.end(), o.notes.begin(), o.notes.end());
        if (!parts.empty()) line += "（" + fmt::format("{}", fmt::join(parts, "；")) + "）";
        if (!text.empty()) text += "\n";
        // Shortened line by line, so a long failure of one source does not use up the room of the
        // others.
        text += compact_failure_summary(line);
    }
    return text;
}

}  // namespace qm::bid_radar
