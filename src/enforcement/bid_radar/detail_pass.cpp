/*
 * Fills gaps in stored notices and awards by fetching the detail page of each candidate row. Both
 * passes take the same path: read candidates from the database, group them by site, walk
 * kDetailSources in order, cut the site's list to its cap, then pace, fetch, read and update one
 * row at a time. Failures, page counts and rate-limit flags land in the caller's outcomes, which
 * must already hold an entry for a site or its news is dropped. The notice pass also reports
 * progress per site, while the award pass ends by linking changed awards to notices.
 */
#include "enforcement/bid_radar/detail_pass.h"

#include <chrono>
#include <map>

#include "enforcement/bid_radar/award_text.h"
#include "enforcement/bid_radar/detail_fields.h"
#include "enforcement/bid_radar/detail_readers.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

struct DetailSource {
    std::string_view id;
    std::string_view name;
};

// The order here is the order in which the sites are visited and their events go out. Candidates
// of a source id that is not listed are grouped but never fetched. A new site also needs a branch
// in read_detail, whose last line reads any other id as sinopec.
constexpr DetailSource kDetailSources[] = {
    {"zcy-sh", "上海政采云"},
    {"jsggzy", "江苏公共资源交易网"},
    {"ggzy", "全国公共资源交易平台"},
    {"sinopec", "中石化物资采购平台"},
};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Gap between two requests: 3000 ms times the scale, cut to whole milliseconds, so 0.5 gives 1500
// ms and 0.0, as the tests pass, gives no gap.
std::chrono::milliseconds pass_delay(const BidRadarRunOptions& options) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(3000 * options.pacer_scale));
}

// What one detail request hands on: the answer, or for zcy-sh the content
// text inside it.
std::expected<std::string, BidRadarError> fetch_detail(const core::HttpClient& client, const BidRadarRunContext& context,
                                                       const DetailSource& source, std::string_view address,
                                                       const core::CancelToken& cancel) {
    const std::string name(source.name);
    const std::string root = context.site_root(source.id, source_public_root(source.id));
    // The stored address only supplies the article id; the request goes to another path under
    // root, built by zcy_detail_url. An address without an id fails here as a parse error and no
    // request is sent.
    if (source.id == "zcy-sh") {
        const auto url = zcy_detail_url(address, root);
        if (!url) return std::unexpected(BidRadarError::parse(name, "详情页缺少 articleId"));
        auto answer = fetch_get_text(client, name, *url, root + "/", cancel);
        if (!answer) return answer;
        return zcy_detail_content(*answer);
    }
    if (source.id == "jsggzy") {
        // The site's list page is served over plain HTTP.
        std::string referer = root;
        if (referer.starts_with("https://")) referer = "http://" + referer.substr(8);
        return fetch_get_text(client, name, address, referer + "/jyxx/tradeInfonew.html", cancel);
    }
    // Only the request changes: /deal/html/a/19 is fetched as /deal/html/b/19, while the row keeps
    // its stored address and id.
    if (source.id == "ggzy")
        return fetch_get_text(client, name, core::replace_every(address, "/deal/html/a/", "/deal/html/b/"),
                              root + "/deal/dealList.html", cancel);
    return fetch_get_text(client, name, address, root + "/", cancel);
}

BidNoticeDetail read_detail(std::string_view source_id, std::string_view body) {
    if (source_id == "zcy-sh") return read_zcy_detail(body);
    if (source_id == "jsggzy") return read_jsggzy_detail(body);
    if (source_id == "ggzy") return read_ggzy_detail(body);
    return read_sinopec_detail(body);
}

// Rows keep their incoming order inside each group, and the passes depend on it: cutting a group
// to its cap keeps its first rows. std::less<> lets find take a string_view without building a
// string.
std::map<std::string, std::vector<DetailCandidate>, std::less<>> by_source(std::vector<DetailCandidate> rows) {
    std::map<std::string, std::vector<DetailCandidate>, std::less<>> groups;
    for (auto& row : rows) groups[row.source_id].push_back(std::move(row));
    return groups;
}

}  // namespace

BidRadarProgress progress_detail_started(std::string_view run_id, std::string_view source_id,
                                         std::string_view source_name, std::int64_t total) {
    BidRadarProgress p;
    p.run_id = std::string(run_id);
    p.source_id = std::string(source_id);
    p.source_name = std::string(source_name);
    p.stage = "detail_started";
    p.total = total;
    return p;
}

// Builds on the started event so that both carry the same run, site and total. The update count
// goes into inserted as well as updated.
BidRadarProgress progress_detail_finished(std::string_view run_id, std::string_view source_id,
                                          std::string_view source_name, std::int64_t index, std::int64_t total,
                                          std::int64_t updated, std::optional<std::string> failure,
                                          std::int64_t elapsed_ms) {
    BidRadarProgress p = progress_detail_started(run_id, source_id, source_name, total);
    p.stage = "detail_finished";
    p.index = index;
    p.inserted = updated;
    p.updated = updated;
    p.failure = std::move(failure);
    p.elapsed_ms = elapsed_ms;
    return p;
}

// Adds to the first outcome with this id; without one the text is dropped silently.
void push_source_failure(std::vector<SourceOutcome>& outcomes, std::string_view source_id, std::string text) {
    for (SourceOutcome& o : outcomes)
        if (o.source_id == source_id) {
            o.failures.push_back(std::move(text));
            return;
        }
}

namespace {

// A detail page that came back, in its site's outcome.
void count_detail_page(std::vector<SourceOutcome>& outcomes, std::string_view source_id) {
    for (SourceOutcome& o : outcomes)
        if (o.source_id == source_id) ++o.detail_pages_fetched;
}

}  // namespace

void mark_source_rate_limited(std::vector<SourceOutcome>& outcomes, std::string_view source_id) {
    for (SourceOutcome& o : outcomes)
        if (o.source_id == source_id) o.rate_limited = true;
}

// Serves the notice pass when it breaks down before its first request. Each listed site gets the
// same failure, even one without candidates, and a finished event with zero counts that no started
// event came before.
void fail_detail_sources(std::vector<SourceOutcome>& outcomes, std::string_view run_id,
                         const BidRadarProgressSink& sink, const std::string& text) {
    for (const DetailSource& s : kDetailSources) {
        push_source_failure(outcomes, s.id, text);
        if (sink) sink(progress_detail_finished(run_id, s.id, s.name, 0, 0, 0, text, 0));
    }
}

// The Chinese words are tried on the text as it is; only the two Latin marks need lower case. The
// loop changes A to Z alone, so the bytes of multi-byte UTF-8 characters stay intact.
bool looks_like_captcha(std::string_view text) {
    if (contains(text, "验证码") || contains(text, "人机验证")) return true;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return contains(lower, "v-token") || contains(lower, "vaptcha");
}

bool page_announces_changed_deadline(std::string_view page) {
    return find_changed_deadline(detail_html_to_text(page), std::nullopt).has_value();
}

// Only the first part is handed on, so a page with several packages gives the values of the first.
// One filled field is enough to accept it: a part with an amount but no winner is returned without
// trying the labels.
AwardPage read_award_page(std::string_view page) {
    const std::string plain = html_to_plain_text(page);
    AwardPage out;
    out.project_no = find_project_number(plain);
    auto parts = parse_award_tables(page);
    if (parts.empty()) parts = parse_award_text(page);
    if (!parts.empty()) {
        const AwardPart& first = parts.front();
        if (first.award_amount_cents || first.winner_name || first.winner_credit_code) {
            out.part = first;
            return out;
        }
    }
    AwardPart fallback;
    fallback.package_no = "1";
    for (std::string_view label :
         {"中标人", "成交人", "中标单位", "成交单位", "中标供应商", "成交供应商", "中标（成交）供应商"}) {
        if (auto v = text_after_label(plain, label, 60)) {
            fallback.winner_name = std::move(v);
            break;
        }
    }
    // Stricter than the winner loop, which takes the first label with any text: a text that does
    // not read as an amount sends this one on to the next label.
    for (std::string_view label : {"成交价格", "中标价格", "成交金额", "中标金额", "中标（成交）金额", "中标总价"}) {
        if (auto v = text_after_label(plain, label, 24))
            if (auto cents = parse_award_amount(*v)) {
                fallback.award_amount_cents = cents;
                break;
            }
    }
    // The label values replace the blank first part as a whole. If the labels gave nothing either,
    // that part is still kept for whatever else it holds.
    if (fallback.winner_name || fallback.award_amount_cents) {
        out.part = std::move(fallback);
    } else if (!parts.empty()) {
        out.part = parts.front();
    }
    return out;
}

void enrich_notice_details(const db::V5Database& database, const BidRadarRunContext& context,
                           std::vector<SourceOutcome>& outcomes, std::string_view run_id,
                           const BidRadarProgressSink& sink, const BidRadarRunOptions& options,
                           const core::CancelToken& cancel) {
    auto rows = notice_detail_candidates(database);
    if (!rows) return fail_detail_sources(outcomes, run_id, sink, rows.error().text());
    if (rows->empty()) return;
    auto groups = by_source(std::move(*rows));
    auto client = build_source_http_client("招标雷达详情");
    if (!client) return fail_detail_sources(outcomes, run_id, sink, client.error().text());
    // One pacer serves the whole loop, so the gap also holds between the last page of one site and
    // the first of the next.
    RequestPacer pacer{pass_delay(options)};
    for (const DetailSource& source : kDetailSources) {
        auto it = groups.find(source.id);
        if (it == groups.end()) continue;
        std::vector<DetailCandidate>& kept = it->second;
        const size_t limit = source.id == "ggzy" ? 40 : 20;
        if (kept.size() > limit) kept.resize(limit);
        const auto total = static_cast<std::int64_t>(kept.size());
        if (sink) sink(progress_detail_started(run_id, source.id, source.name, total));
        const auto started = std::chrono::steady_clock::now();
        std::int64_t processed = 0, updated = 0;
        std::optional<std::string> first_failure;
        const auto fail = [&](std::string text) {
            if (!first_failure) first_failure = text;
            push_source_failure(outcomes, source.id, std::move(text));
        };
        for (const DetailCandidate& notice : kept) {
            if (!pacer.wait(cancel)) break;
            ++processed;
            auto body = fetch_detail(*client, context, source, notice.source_url, cancel);
            if (!body) {
                const std::string text = body.error().text();
                // Each of these answers means that the site wants a pause or a person, so its
                // remaining pages are left alone. The last two words are tested in this pass only;
                // the award pass goes on after them.
                const bool stop = body.error().kind == BidRadarError::Kind::RateLimited || looks_like_captcha(text) ||
                                  contains(text, "人工验证") || contains(text, "manual_timeout");
                fail(text);
                if (stop) {
                    mark_source_rate_limited(outcomes, source.id);
                    break;
                }
                // The site is out of reach: its other pages would wait for nothing.
                if (body.error().unreachable) break;
                // A failed page skips the update, so its row is not marked as checked.
                continue;
            }
            count_detail_page(outcomes, source.id);
            const BidNoticeDetail detail = read_detail(source.id, *body);
            const bool changed_deadline = page_announces_changed_deadline(*body);
            auto result = update_notice_details(database, notice.id, context.reference_time, detail, changed_deadline);
            // A failed write is recorded but does not stop the site. A false result means that the
            // row gained nothing from the page, so it counts as processed and not as updated.
            if (!result) {
                fail(result.error().text());
            } else if (*result) {
                ++updated;
            }
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (sink)
            sink(progress_detail_finished(run_id, source.id, source.name, processed, total, updated, first_failure,
                                          elapsed));
        // Comes after the finished event, so a cancelled site still closes the event it opened.
        if (cancel.is_cancelled()) return;
    }
}

void enrich_award_details(const db::V5Database& database, const BidRadarRunContext& context,
                          std::vector<SourceOutcome>& outcomes, const BidRadarRunOptions& options,
                          const core::CancelToken& cancel) {
    const auto fail_all = [&](const std::string& text) {
        for (const DetailSource& s : kDetailSources) push_source_failure(outcomes, s.id, text);
    };
    auto rows = award_detail_candidates(database);
    if (!rows) return fail_all(rows.error().text());
    if (rows->empty()) return;
    auto groups = by_source(std::move(*rows));
    auto client = build_source_http_client("招标雷达中标详情");
    if (!client) return fail_all(client.error().text());
    // The pacer below is new and knows nothing of requests sent by an earlier pass, so one full
    // gap is kept before the first award page.
    if (!core::sleep_for(pass_delay(options), cancel)) return;
    RequestPacer pacer{pass_delay(options)};
    std::vector<std::string_view> to_link;
    for (const DetailSource& source : kDetailSources) {
        auto it = groups.find(source.id);
        if (it == groups.end()) continue;
        std::vector<DetailCandidate>& kept = it->second;
        if (kept.size() > 10) kept.resize(10);
        for (const DetailCandidate& award : kept) {
            // Unlike the break in the notice pass, a cancel here leaves the function at once, so
            // the linking step at the end does not run.
            if (!pacer.wait(cancel)) return;
            auto body = fetch_detail(*client, context, source, award.source_url, cancel);
            if (!body) {
                const std::string text = body.error().text();
                push_source_failure(outcomes, source.id, text);
                if (body.error().kind == BidRadarError::Kind::RateLimited || looks_like_captcha(text)) {
                    mark_source_rate_limited(outcomes, source.id);
                    break;
                }
                if (body.error().unreachable) break;
                continue;
            }
            count_detail_page(outcomes, source.id);
            const AwardPage page = read_award_page(*body);
            AwardDetailFields fields{page.part.winner_name, page.part.winner_credit_code,
                                     page.part.award_amount_cents, page.project_no};
            auto result = update_award_details(database, award.id, context.reference_time, fields);
            if (!result) {
                push_source_failure(outcomes, source.id, result.error().text());
            } else if (*result && std::find(to_link.begin(), to_link.end(), source.id) == to_link.end()) {
                to_link.push_back(source.id);
            }
        }
    }
    // Linking waits until the pages are done and runs once for each site with at least one changed
    // award, even if a rate limit stopped that site after the change.
    for (std::string_view id : to_link)
        if (auto linked = link_awards_to_notices(database, id); !linked)
            push_source_failure(outcomes, id, linked.error().text());
}

}  // namespace qm::bid_radar
