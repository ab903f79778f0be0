/*
 * Looks up award and deal notices for each given enterprise, reads the winner from their detail
 * pages and stores the awards. One browser serves the whole search and loads the pages one after
 * another, each load preceded by a check that keeps the pause, the time limits and cancellation.
 * The stop reason in the outcome is the shared signal: once it is set no further page is loaded,
 * and what was gathered so far is still returned. An ordinary page failure costs only that
 * enterprise's search or that one notice, and the search goes on.
 */
#include "enforcement/bid_radar/ccgp_awards.h"

#include <fmt/format.h>

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "enforcement/bid_radar/ccgp_lists.h"
#include "enforcement/bid_radar/detail_pass.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/core/time.h"

namespace qm::bid_radar {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly.
unsigned month_days(int y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The stored row's winner, which an earlier read may have set.
BidAwardDraft stored_award(const db::V5Database& database, BidAwardDraft draft) {
    auto conn = database.acquire();
    // Without a connection the draft goes back with what the page gave, so the caller still has an
    // award to list.
    if (!conn) return draft;
    auto s = conn.value()->query("SELECT winner_name, winner_credit_code FROM bid_awards WHERE id = ?", draft.id);
    // A failed query or step counts as no row. When the row is there, both columns replace the
    // draft's values together, so name and code come from the same source.
    if (s && s->step().value_or(false)) {
        draft.winner_name = s->column_optional_text(0);
        draft.winner_credit_code = s->column_optional_text(1);
    }
    return draft;
}

}  // namespace

std::string_view award_search_stop_name(AwardSearchStopReason reason) {
    switch (reason) {
        case AwardSearchStopReason::None: return "None";
        case AwardSearchStopReason::RateLimited: return "RateLimited";
        case AwardSearchStopReason::Blocked: return "Blocked";
        case AwardSearchStopReason::TimedOut: return "TimedOut";
        case AwardSearchStopReason::Failed: return "Failed";
        case AwardSearchStopReason::Cancelled: return "Cancelled";
    }
    return "None";
}

std::string award_search_first_day(std::string_view started_at) {
    // A start time that does not parse gives way to the current time. search_enterprise_awards
    // does the same for the last day, so the two ends of the range stay a year apart.
    const auto at = core::parse_rfc3339(started_at);
    const auto utc = core::to_utc_civil(at ? *at : core::system_clock_instance().now());
    const int year = utc.year - 1;
    // For 29 February 2024 this is min(29, 28), and the search begins on 2023-02-28.
    const unsigned day = std::min(utc.day, month_days(year, utc.month));
    return fmt::format("{:04}-{:02}-{:02}", year, utc.month, day);
}

AwardSearchStopReason award_search_stop_of(const BidRadarError& error) {
    // Tested first, so an error of this kind is reported as RateLimited whatever its status or
    // text.
    if (error.kind == BidRadarError::Kind::RateLimited) return AwardSearchStopReason::RateLimited;
    if (error.http_status == 403 || looks_like_captcha(error.text())) return AwardSearchStopReason::Blocked;
    return AwardSearchStopReason::Failed;
}

std::expected<AwardSearchOutcome, std::string> search_enterprise_awards(
    const CcgpBrowserTools& tools, const db::V5Database& database, const std::vector<AwardSearchEnterprise>& enterprises,
    std::string_view started_at, const core::CancelToken& cancel, const AwardSearchProgress& progress,
    const AwardSearchOptions& options) {
    auto browser = start_ccgp_browser(tools);
    if (!browser) return std::unexpected(browser.error().text());
    const std::string root = options.site_root.empty() ? std::string(kCcgpSearchRoot) : options.site_root;
    const auto at = core::parse_rfc3339(started_at);
    const std::string to_day = core::to_utc_civil(at ? *at : core::system_clock_instance().now()).date_text();
    const std::string from_day = award_search_first_day(started_at);
    const auto run_start = std::chrono::steady_clock::now();
    AwardSearchOutcome out;
    bool first = true;
    std::chrono::steady_clock::time_point enterprise_start;
    // Why the search must stop before the next page, if it must.
    const auto wait = [&]() -> std::optional<AwardSearchStopReason> {
        // The very first page goes out at once. Each later one waits, including the first page of
        // the next enterprise, because the flag belongs to the whole search. An interrupted sleep
        // counts as cancelled.
        if (!first && !core::sleep_for(options.pause, cancel)) return AwardSearchStopReason::Cancelled;
        first = false;
        if (cancel.is_cancelled()) return AwardSearchStopReason::Cancelled;
        const auto now = std::chrono::steady_clock::now();
        // Both limits are looked at between pages only, so a load under way may run past them.
        // Either one ends the whole search, not just the current enterprise; the defaults are 1200
        // seconds in total and 240 per enterprise.
        if (now - run_start > options.total || now - enterprise_start > options.per_enterprise)
            return AwardSearchStopReason::TimedOut;
        return std::nullopt;
    };
    // A stop ends the loop early, so the outcome can hold fewer items than there are enterprises.
    // The enterprise being searched at that moment is still added with what it has, while one not
    // yet begun gets no item.
    for (std::size_t i = 0; i < enterprises.size() && out.stop == AwardSearchStopReason::None; ++i) {
        const AwardSearchEnterprise& who = enterprises[i];
        if (cancel.is_cancelled()) {
            out.stop = AwardSearchStopReason::Cancelled;
            break;
        }
        enterprise_start = std::chrono::steady_clock::now();
        if (progress) progress(i, "searching");
        DebtorAwardSearchResult item;
        item.identity_key = who.identity_key;
        std::vector<CcgpListEntry> entries;
        // Shared by both notice types, so a notice listed under both is loaded and stored once.
        std::set<std::string> seen;
        for (int type : {kCcgpAwardNotices, kCcgpDealNotices}) {
            if (auto stop = wait()) {
                out.stop = *stop;
                break;
            }
            auto page = ccgp_load_page(**browser, ccgp_search_url(root, who.name, type, 1, from_day, to_day), cancel);
            if (!page) {
                // Cancelling can itself make the load fail, so the token is asked before the error
                // is classified. Otherwise a cancelled search would leave a note about a failed
                // page.
                if (cancel.is_cancelled()) {
                    out.stop = AwardSearchStopReason::Cancelled;
                    break;
                }
                item.note = "搜索页没取到，这一家没查成";
                const auto stop = award_search_stop_of(page.error());
                // Rate limiting and a refusal concern the site, so they end the whole search. A
                // plain failure leaves the stop at None: entries already found under the first
                // notice type are still read below, and the next enterprise is tried.
                if (stop != AwardSearchStopReason::Failed) out.stop = stop;
                break;
            }
            // Keeps a page that shows no result list from passing as a search without hits.
            if (!ccgp_search_page_has_list(page->html)) {
                item.note = "候选人搜索页没能解析，这一家没查成";
                break;
            }
            for (auto& e : read_ccgp_search_page(page->html, page->url))
                if (seen.insert(e.url).second) entries.push_back(std::move(e));
        }
        // Counts the distinct notices before the detail limit applies: 25 entries with the default
        // limit of 10 give 25 here and at most 10 awards.
        item.search_results = entries.size();
        if (progress && !entries.empty() && out.stop == AwardSearchStopReason::None) progress(i, "details");
        for (std::size_t k = 0; k < entries.size() && k < options.details_per_enterprise; ++k) {
            if (out.stop != AwardSearchStopReason::None) break;
            if (auto stop = wait()) {
                out.stop = *stop;
                break;
            }
            const CcgpListEntry& e = entries[k];
            auto page = ccgp_load_page(**browser, e.url, cancel);
            if (!page) {
                if (cancel.is_cancelled()) {
                    out.stop = AwardSearchStopReason::Cancelled;
                } else if (auto stop = award_search_stop_of(page.error()); stop != AwardSearchStopReason::Failed) {
                    out.stop = stop;
                }
                // Enough for a stop as well, since the next round checks out.stop before it loads
                // anything.
                continue;
            }
            const AwardPage read = read_award_page(page->html);
            BidNoticeDraft notice =
                parse_ccgp_list_item(e, {}, "中标（成交）结果公告", {}, std::string(started_at));
            // Has to happen before award_from_notice, which builds the award from this notice.
            if (read.project_no) notice.project_no = normalize_for_match(*read.project_no);
            BidAwardDraft award = award_from_notice(notice, read.part, std::nullopt);
            // An award that could not be stored is left out of the list and its error becomes the
            // note; the remaining notices are still tried.
            if (auto stored = upsert_award_draft(database, award); !stored) {
                item.note = stored.error().text();
                continue;
            }
            item.awards.push_back(stored_award(database, std::move(award)));
        }
        out.items.push_back(std::move(item));
    }
    // The loop above leaves by break or continue, not by return, so each way out reaches this
    // call. A new early return would have to close the browser itself, or its process and work
    // folder stay behind.
    close_ccgp_browser(**browser);
    std::size_t found = 0;
    for (const auto& item : out.items) found += item.awards.size();
    base::append_diagnostic_log_line(fmt::format("[bid-radar] ccgp name lookup finished debtors={} searched={} awards={} stop={}",
                                                 enterprises.size(), out.items.size(), found,
                                                 award_search_stop_name(out.stop)));
    return out;
}

}  // namespace qm::bid_radar
