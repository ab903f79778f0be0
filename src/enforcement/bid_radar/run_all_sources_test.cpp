// A fetch run against every tender site, each on its own loopback host that
// checks the site's paths, keys and Referers: what each walk asks, in which
// order, and where it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/bid_radar/commands.h"
#include "enforcement/bid_radar/run.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/fake_tender_sites.h"

namespace qm::bid_radar {
namespace {

using testing::FakeTenderSites;
using testing::tender_html;
using testing::tender_json;
using testing::TenderReply;
namespace tender = testing::tender;

// Passed as the last field of the list hits that are not legal services. In the first test such a
// hit sits between a legal notice and an award and must end up in neither stored count.
constexpr const char* kFurniture = "家具用具 A05000000";
// The registry's sources without ccgp, which has no loopback host here and is checked on its own.
// The loops over this list look hosts up by id, so an entry must match both a host id and a
// source_id of the outcomes.
constexpr const char* kHttpSources[] = {"zcy-sh", "jsggzy",  "flzb",         "cebpub",
                                        "ggzy",   "sinopec", "chinatelecom", "gdggzy"};

// Builds the context shared by these tests. The clock is pinned because the run writes
// reference_time into details_checked_at, and the first test compares that column as text. An
// empty region list leaves the regional sites in the run; a non-empty one restricts them.
BidRadarRunContext context_for(const FakeTenderSites& sites, std::vector<std::string> regions) {
    BidRadarRunContext c;
    c.reference_time = "2025-03-10T09:00:00+08:00";
    c.settings.enabled = true;
    c.settings.regions = std::move(regions);
    // The hosts as the program reads them from its setting.
    c.site_roots = parse_tender_site_map(sites.site_map_text());
    // Checks that parsing the setting text gives back exactly the hosts that are listening. If a
    // root were lost here, later expectations about requests would fail for a reason that has
    // nothing to do with the walks.
    EXPECT_EQ(c.site_roots, sites.site_roots());
    return c;
}

// Runs all nine sources against the shared database, with the pauses scaled to zero and the search
// windows counted back from 2025-03-10. Rows stay between two calls within a test, which the
// repeat run relies on.
std::vector<SourceOutcome> run(const FakeTenderSites& sites, const BidRadarRunContext& context,
                               std::vector<std::string>* stages = nullptr) {
    return run_bid_radar_fetch(
        db::testing::shared_business_database(), context, "run",
        [&](const BidRadarProgress& p) {
            // Each event becomes "stage:source", so events of the whole round, which carry no
            // source, read as "round_started:" with nothing after the colon. Callers that only
            // need the outcomes pass no vector.
            if (stages) stages->push_back(p.stage + ":" + p.source_id);
        },
        BidRadarRunOptions{0.0, "2025-03-10"}, core::CancelToken::never());
}

// Looks an outcome up by id instead of by position. The result refers into the given vector, so
// that vector must outlive it.
const SourceOutcome& outcome_of(const std::vector<SourceOutcome>& outcomes, std::string_view id) {
    for (const auto& o : outcomes)
        if (o.source_id == id) return o;
    // A static empty outcome gives the function something valid to refer to when the id is absent.
    // The test is marked failed but goes on, so the remaining sources are still reported.
    static const SourceOutcome none;
    ADD_FAILURE() << "no outcome for " << id;
    return none;
}

// Returns the first column of the first row, so the query should yield a single number. A query
// that can't be prepared or gives no row fails the test and returns -1, which no expected count
// equals.
std::int64_t count_rows(const std::string& sql) {
    auto conn = db::testing::shared_business_database().acquire();
    auto q = conn.value()->query(sql);
    if (!q || !q->step().value_or(false)) {
        ADD_FAILURE() << "no answer to " << sql;
        return -1;
    }
    return q->column_int64(0);
}

// The budget is given in units of 10,000 yuan while the database holds cents: 30 × 10,000 × 100 =
// 30,000,000, the budget_amount_cents expected after the detail pass.
std::string notice_page(const std::string& purchaser) {
    return "<html><body><p>采购人：" + purchaser +
           "</p><p>预算金额：30万元</p><p>投标截止时间：2025年3月28日 09:30</p></body></html>";
}
// The unit stands in the table header and the cell holds a bare 45, so the reader has to combine
// the two: 45 × 10,000 × 100 = 45,000,000 cents.
std::string award_page() {
    return "<html><body><table><tr><th>中标供应商名称</th><th>中标金额（万元）</th></tr>"
           "<tr><td>北京某某律师事务所</td><td>45</td></tr></table></body></html>";
}

// Every site answers one legal-service notice and, where the site has them,
// one award; the four sites with detail pages serve them.
void fill_sites(FakeTenderSites& s) {
    // Replies are keyed by what identifies a request at that site, here search word and page. The
    // second hit is office furniture and gets no detail page below; the first must be stored as a
    // notice and the third as an award.
    s.zcy.reply(
        "法律:1",
        tender_json(tender::zcy_list({tender::zcy_hit("1001", "某区司法局法律顾问服务"),
                                      tender::zcy_hit("1002", "办公家具采购", "公开招标公告", "徐汇区", kFurniture),
                                      tender::zcy_hit("1003", "某区法律服务项目中标公告", "中标公告")})));
    // This site wraps the notice's HTML in a JSON answer under result.data.content. The other
    // three sites with detail pages serve the HTML directly, so the same page texts can be used
    // for all four.
    const auto zcy_content = [](const std::string& html) {
        return tender_json(nlohmann::json{{"result", {{"data", {{"content", html}}}}}}.dump());
    };
    s.zcy.page("/portal/detail?articleId=1001", zcy_content(notice_page("某区司法局")));
    s.zcy.page("/portal/detail?articleId=1003", zcy_content(award_page()));

    // The number in this key is a record offset, not a page number, so the first page is 0 and the
    // one after it would be 50.
    s.jsggzy.reply("法律:0", tender_json(tender::jsggzy_list(
                                 {tender::jsggzy_record("/jyxx/1001.html", "某局法律顾问服务"),
                                  tender::jsggzy_record("/jyxx/1003.html", "法律服务项目中标公告", "中标公告")})));
    s.jsggzy.page("/jyxx/1001.html", tender_html(notice_page("某局")));
    s.jsggzy.page("/jyxx/1003.html", tender_html(award_page()));

    // Only the front page lists an entry. The five other lists answer with an empty page, and as
    // the single entry is a notice, this source is the one expected to store no award.
    s.flzb.reply("/", tender_html(tender::flzb_page(
                          {tender::flzb_entry("/news-1001.html", "某市司法局法律顾问服务", "2025年3月5日")})));

    // Two separate searches, keyed by announcement type: the first supplies the notice and the
    // second the award.
    s.cebpub.reply("招标公告", tender_json(tender::cebpub_list({tender::cebpub_record("c1", "某区法律顾问服务")})));
    s.cebpub.reply("中标公告",
                   tender_json(tender::cebpub_list({tender::cebpub_record("c2", "某区法律服务中标结果公告")})));

    // One list without search words, keyed by page number. Notice and award arrive on the same
    // page, so they have to be told apart record by record.
    s.ggzy.reply(
        "1", tender_json(tender::ggzy_list({tender::ggzy_record("g1", "某市司法局法律顾问服务"),
                                            tender::ggzy_record("g2", "法律顾问服务中标结果公告", "交易结果公示")})));
    s.ggzy.page("/information/deal/g1", tender_html(notice_page("某市司法局")));
    s.ggzy.page("/information/deal/g2", tender_html(award_page()));

    // Keyed by channel. The notice comes from channel 10 and the award from channel 50; channels
    // 20 and 110 are asked as well and answer with empty lists.
    s.sinopec.reply("10", tender_json(tender::sinopec_list({tender::sinopec_record("s1", "某分公司法律顾问服务")})));
    s.sinopec.reply("50", tender_json(tender::sinopec_list({tender::sinopec_record("s2", "法律服务项目中标结果")})));
    s.sinopec.page("/f/supp/notice/bidNotice.do?id=s1", tender_html(notice_page("某分公司")));
    s.sinopec.page("/f/supp/notice/bidNotice.do?id=s2", tender_html(award_page()));

    // Both records come back under the first search word. The three words after it get empty
    // answers, which still cost one request each.
    s.chinatelecom.reply(
        "律师:1",
        tender_json(tender::chinatelecom_list(
            {tender::chinatelecom_record("t1", "某省分公司常年法律顾问服务"),
             tender::chinatelecom_record("t2", "法律服务项目中标", "2025-03-05 10:00:00", "ResultAnnounc")})));

    s.gdggzy.reply(
        "律师:1",
        tender_json(tender::gdggzy_list({tender::gdggzy_record("d1", "某市法律顾问服务采购"),
                                         tender::gdggzy_record("d2", "法律服务中标结果", "20250305", "3141")})));
}

// Follows one complete round from the list requests through the events to the stored rows, then
// repeats it on the same database to show that a second round adds nothing.
TEST(BidRadarAllSources, EachSiteIsWalkedOnItsOwnHost) {
    FakeTenderSites sites;
    fill_sites(sites);
    const auto context = context_for(sites, {});
    std::vector<std::string> stages;
    const auto outcomes = run(sites, context, &stages);

    // A fatal check, because outcomes[0] is read below.
    ASSERT_EQ(outcomes.size(), 9u);
    std::vector<std::string> ids;
    for (const auto& o : outcomes) ids.push_back(o.source_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ccgp", "zcy-sh", "jsggzy", "flzb", "cebpub", "ggzy", "sinopec",
                                             "chinatelecom", "gdggzy"}));
    // ccgp is fetched through a browser. Without one its outcome carries this text as a failure,
    // and the run still goes on to the other eight sources.
    EXPECT_EQ(outcomes[0].failures, std::vector<std::string>{"未找到 Chrome 或 Edge，本轮跳过"});

    // The requests each site saw, in order: a short page ends a word (or
    // the walk, for ggzy), an empty flzb list moves on to the next list.
    const std::map<std::string, std::vector<std::string>> asked = {
        {"zcy-sh", {"法律:1", "律师:1"}},
        {"jsggzy", {"法律:0", "律师:0"}},
        {"flzb",
         {"/", "/keyword/zhaobiao6642703/1/", "/keyword/zhaobiao6942703/1/", "/keyword/zhaobiao6662703/1/",
          "/flgg-2703/010/1/", "/keyword/zhaobiao6652703/1/"}},
        {"cebpub", {"招标公告", "中标公告"}},
        {"ggzy", {"1"}},
        {"sinopec", {"10", "20", "110", "50"}},
        {"chinatelecom", {"律师:1", "诉讼:1", "仲裁:1", "法律:1"}},
        {"gdggzy", {"律师:1", "诉讼:1", "法律顾问:1", "法律服务:1"}},
    };
    // An empty refusal list means the host accepted the paths, keys and Referers it checks. The
    // request list is compared whole, so an extra, missing or reordered request fails too.
    for (const char* id : kHttpSources) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sites.host(id).refusals(), std::vector<std::string>{});
        EXPECT_EQ(sites.host(id).requests(), asked.at(id));
        const SourceOutcome& o = outcome_of(outcomes, id);
        EXPECT_EQ(o.failures, std::vector<std::string>{});
        EXPECT_FALSE(o.rate_limited);
        // Exactly one notice for each source, also for zcy-sh, whose page holds three hits: the
        // furniture is dropped and the award is counted on the next line.
        EXPECT_EQ(o.inserted, 1u);
        EXPECT_EQ(o.awards_inserted, std::string_view(id) == "flzb" ? 0u : 1u);
    }

    // Sources in order, then the notice pass over the four sites with detail
    // pages, then the award pass.
    std::vector<std::string> want = {"round_started:"};
    for (const std::string& id : ids) {
        want.push_back("started:" + id);
        want.push_back("finished:" + id);
    }
    // wrapup_started comes twice, once before the notice pass and once before the award pass. The
    // award pass reports no stages for single sites, so round_finished follows directly. In all
    // that makes 1 + 18 + 1 + 8 + 1 + 1 = 30 events.
    want.push_back("wrapup_started:");
    for (const char* id : {"zcy-sh", "jsggzy", "ggzy", "sinopec"}) {
        want.push_back(std::string("detail_started:") + id);
        want.push_back(std::string("detail_finished:") + id);
    }
    want.push_back("wrapup_started:");
    want.push_back("round_finished:");
    EXPECT_EQ(stages, want);

    // The detail pages completed the notices and the awards of those four.
    EXPECT_EQ(count_rows("SELECT count(*) FROM bid_notices WHERE source_id IN ('zcy-sh','jsggzy','ggzy','sinopec') "
                         "AND purchaser_name IS NOT NULL AND budget_amount_cents = 30000000 "
                         "AND details_checked_at = '2025-03-10T09:00:00+08:00'"),
              4);
    // The winner and the amount appear only on the award pages, so these four rows show that the
    // award pass fetched and read them.
    EXPECT_EQ(count_rows("SELECT count(*) FROM bid_awards WHERE source_id IN ('zcy-sh','jsggzy','ggzy','sinopec') "
                         "AND winner_name = '北京某某律师事务所' AND award_amount_cents = 45000000"),
              4);

    const std::int64_t notices = count_rows("SELECT count(*) FROM bid_notices");
    const std::int64_t awards = count_rows("SELECT count(*) FROM bid_awards");
    // Eight sources with one notice each, and one award from each of them except flzb. Both counts
    // span the whole table, so they hold only if the tables were empty when the test began.
    EXPECT_EQ(notices, 8);
    EXPECT_EQ(awards, 7);
    std::map<std::string, std::size_t> hits;
    // Taken before the second run, since the hosts go on counting across runs.
    for (const char* id : kHttpSources) hits[id] = sites.host(id).hits();

    // A second run: the same answers are all already seen, nothing new is
    // stored and no detail page is read again.
    const auto again = run(sites, context);
    for (const char* id : kHttpSources) {
        SCOPED_TRACE(id);
        const SourceOutcome& o = outcome_of(again, id);
        EXPECT_EQ(o.inserted, 0u);
        EXPECT_EQ(o.awards_inserted, 0u);
        // A lower bound only: the check does not fix how many of a site's records count as already
        // seen.
        EXPECT_GE(o.skipped_already_seen, 1u);
        EXPECT_EQ(o.failures, std::vector<std::string>{});
        // The second run costs each site as many hits as the first. Known records do not shorten
        // the list walk, and the context still has no last_run_at that could narrow it.
        EXPECT_EQ(sites.host(id).hits(), 2 * hits[id]);
    }
    EXPECT_EQ(count_rows("SELECT count(*) FROM bid_notices"), notices);
    EXPECT_EQ(count_rows("SELECT count(*) FROM bid_awards"), awards);
}

// With only 北京市 subscribed, the Shanghai, Jiangsu and Guangdong sites must receive no request,
// while the five nationwide sites served over HTTP are walked as usual.
TEST(BidRadarAllSources, UnsubscribedRegionalSitesAreNeverAsked) {
    FakeTenderSites sites;
    fill_sites(sites);
    const auto outcomes = run(sites, context_for(sites, {"北京市"}));
    for (const char* id : {"zcy-sh", "jsggzy"}) {
        // Skipping an unsubscribed region is recorded as a note of the source.
        EXPECT_EQ(outcome_of(outcomes, id).notes, std::vector<std::string>{"未订阅该地区，已跳过"}) << id;
        EXPECT_EQ(sites.host(id).hits(), 0u) << id;
    }
    // gdggzy is left out as well, but silently: unlike the other two it gets no note, so its
    // missing hits are the only sign.
    EXPECT_TRUE(outcome_of(outcomes, "gdggzy").notes.empty());
    EXPECT_EQ(sites.gdggzy.hits(), 0u);
    for (const char* id : {"flzb", "cebpub", "ggzy", "sinopec", "chinatelecom"})
        EXPECT_FALSE(sites.host(id).requests().empty()) << id;
}

// The detail passes through the run: at most 20 notices of a site, at most 10
// awards, and a rate limit on a detail page ends that site's pass.
TEST(BidRadarAllSources, DetailPassesTakeTheirShareOfEachSite) {
    FakeTenderSites sites;
    // 25 records are more than the 20 that the notice pass reads per site, yet still a short list
    // page, so the walk needs no second page under this word.
    sites.jsggzy.reply("法律:0", tender_json(tender::jsggzy_list(tender::many(25, [](int i) {
                           return tender::jsggzy_record("/jyxx/n" + std::to_string(i) + ".html",
                                                        "某局法律顾问服务" + std::to_string(i));
                       }))));
    for (int i = 0; i < 25; ++i)
        sites.jsggzy.page("/jyxx/n" + std::to_string(i) + ".html", tender_html(notice_page("某局")));

    // Newest first: g4, g3, then g2, whose page is the rate-limit answer.
    sites.ggzy.reply("1", tender_json(tender::ggzy_list(tender::many(5, [](int i) {
                         // The index becomes the seconds of the publishing time, so g4 at 10:00:04
                         // is the newest. Without distinct times the order of the detail requests
                         // would not be determined.
                         return tender::ggzy_record("g" + std::to_string(i),
                                                    "某市司法局法律顾问服务" + std::to_string(i), "交易公告", "北京市",
                                                    "2025-03-05 10:00:0" + std::to_string(i));
                     }))));
    for (int i = 0; i < 5; ++i)
        sites.ggzy.page("/information/deal/g" + std::to_string(i),
                        i == 2 ? testing::tender_rate_limit_page() : tender_html(notice_page("某市司法局")));

    // One notice and eleven awards, so that this site meets the limit of ten awards while its
    // notice is still read in the other pass.
    sites.sinopec.reply("10",
                        tender_json(tender::sinopec_list({tender::sinopec_record("s1", "某分公司法律顾问服务")})));
    sites.sinopec.page("/f/supp/notice/bidNotice.do?id=s1", tender_html(notice_page("某分公司")));
    sites.sinopec.reply("50", tender_json(tender::sinopec_list(tender::many(11, [](int i) {
                            return tender::sinopec_record("r" + std::to_string(i),
                                                          "法律服务项目中标结果" + std::to_string(i));
                        }))));
    // All eleven awards have a page, so the one left without a winner was held back by the limit
    // and not by a missing page.
    for (int i = 0; i < 11; ++i)
        sites.sinopec.page("/f/supp/notice/bidNotice.do?id=r" + std::to_string(i), tender_html(award_page()));

    // Calls the run directly and keeps the whole events, because the counters and the failure text
    // are checked below and the helper keeps only stage and source.
    std::vector<BidRadarProgress> events;
    const auto outcomes = run_bid_radar_fetch(
        db::testing::shared_business_database(), context_for(sites, {}), "run",
        [&](const BidRadarProgress& p) { events.push_back(p); }, BidRadarRunOptions{0.0, "2025-03-10"},
        core::CancelToken::never());
    // The limit applies to detail pages, not to storage: all 25 notices are stored from the list,
    // and 20 of them have their page fetched in this run.
    EXPECT_EQ(outcome_of(outcomes, "jsggzy").inserted, 25u);
    EXPECT_EQ(sites.jsggzy.page_requests().size(), 20u);
    EXPECT_EQ(outcome_of(outcomes, "jsggzy").failures, std::vector<std::string>{});

    EXPECT_EQ(sites.ggzy.page_requests(),
              (std::vector<std::string>{"/information/deal/g4", "/information/deal/g3", "/information/deal/g2"}));
    const SourceOutcome& ggzy = outcome_of(outcomes, "ggzy");
    // The list walk of this site went well. A rate limit met later, on a detail page, still marks
    // the source's outcome and adds a failure text that names the page.
    EXPECT_TRUE(ggzy.rate_limited);
    ASSERT_EQ(ggzy.failures.size(), 1u);
    EXPECT_NE(ggzy.failures[0].find("/information/deal/g2"), std::string::npos) << ggzy.failures[0];
    const auto finished = std::find_if(events.begin(), events.end(), [](const BidRadarProgress& p) {
        return p.stage == "detail_finished" && p.source_id == "ggzy";
    });
    // Must be fatal, as the iterator is dereferenced below.
    ASSERT_NE(finished, events.end());
    // ggzy comes third in the notice pass, after zcy-sh and jsggzy. Two notices were updated, g4
    // and g3; g2 got the rate-limit answer, and g1 and g0 were not asked for.
    EXPECT_EQ(finished->index, 3);
    EXPECT_EQ(finished->total, 5);
    EXPECT_EQ(finished->updated, 2);
    EXPECT_EQ(finished->failure, ggzy.failures[0]);
    // The pass goes on with the next site.
    EXPECT_TRUE(std::any_of(finished, events.end(), [](const BidRadarProgress& p) {
        return p.stage == "detail_finished" && p.source_id == "sinopec";
    }));

    // All eleven awards are stored from the list. Ten of them then get a winner from their pages,
    // so one row keeps winner_name null.
    EXPECT_EQ(outcome_of(outcomes, "sinopec").awards_inserted, 11u);
    EXPECT_EQ(sites.sinopec.page_requests().size(), 11u);  // its notice and ten awards
    EXPECT_EQ(count_rows("SELECT count(*) FROM bid_awards WHERE source_id = 'sinopec' AND winner_name IS NOT NULL"),
              10);
}

// One site's walk against answers set per request; every other request of
// that site gets `others` (an empty list unless given).
struct WalkCase {
    const char* name;
    const char* source;
    // Keyed as in fill_sites: word and page, word and offset, path, page number or channel,
    // depending on the site. An entry here wins over `others`.
    std::vector<std::pair<std::string, TenderReply>> replies;
    std::optional<TenderReply> others;
    // Copied into the settings before the run. It moves the date limit that flzb and chinatelecom
    // use to decide whether older pages are worth reading.
    std::optional<std::string> last_run_at;
    // The complete list of requests in order, so a case also fails when the walk asks for one page
    // too many.
    std::vector<std::string> asked;
    std::vector<std::string> failures;  // a fragment of each failure text, in order
    bool rate_limited = false;
    // Counts distinct records over the whole walk: four pages holding the same 50 records give 50,
    // not 200. Left unset, it is not checked.
    std::optional<std::size_t> scanned;
};

// Builds a page of n records whose titles name no legal service, so a case is about paging alone.
// Ids run from 0 to n-1 on every call, so serving one such page for several requests repeats the
// same records. Only chinatelecom, gdggzy and flzb use the date, each in its own format; a source
// not named in the branches gets an flzb page.
TenderReply office_items(const char* source, int n, const std::string& date = "") {
    const std::string s = source;
    const auto title = [](int i) { return "办公用品采购" + std::to_string(i); };
    if (s == "zcy-sh")
        return tender_json(tender::zcy_list(tender::many(n, [&](int i) {
            return tender::zcy_hit(std::to_string(i), title(i), "公开招标公告", "徐汇区", kFurniture);
        })));
    if (s == "jsggzy")
        return tender_json(tender::jsggzy_list(tender::many(
            n, [&](int i) { return tender::jsggzy_record("/jyxx/" + std::to_string(i) + ".html", title(i)); })));
    if (s == "ggzy")
        return tender_json(tender::ggzy_list(
            tender::many(n, [&](int i) { return tender::ggzy_record("o" + std::to_string(i), title(i)); })));
    if (s == "chinatelecom")
        return tender_json(tender::chinatelecom_list(tender::many(
            n, [&](int i) { return tender::chinatelecom_record("o" + std::to_string(i), title(i), date); })));
    if (s == "gdggzy")
        return tender_json(tender::gdggzy_list(
            tender::many(n, [&](int i) { return tender::gdggzy_record("o" + std::to_string(i), title(i), date); })));
    // flzb
    return tender_html(tender::flzb_page(tender::many(
        n, [&](int i) { return tender::flzb_entry("/news-" + std::to_string(i) + ".html", title(i), date); })));
}

TEST(BidRadarAllSources, WalksStopWhereTheirSitesSay) {
    const TenderReply rate = testing::tender_rate_limit_page();
    const TenderReply down = testing::tender_unavailable();
    // The longest flzb walk: the front page once, then five lists of three pages each, 16 requests
    // in all.
    const std::vector<std::string> flzb_all = {"/",
                                               "/keyword/zhaobiao6642703/1/",
                                               "/keyword/zhaobiao6642703/2/",
                                               "/keyword/zhaobiao6642703/3/",
                                               "/keyword/zhaobiao6942703/1/",
                                               "/keyword/zhaobiao6942703/2/",
                                               "/keyword/zhaobiao6942703/3/",
                                               "/keyword/zhaobiao6662703/1/",
                                               "/keyword/zhaobiao6662703/2/",
                                               "/keyword/zhaobiao6662703/3/",
                                               "/flgg-2703/010/1/",
                                               "/flgg-2703/010/2/",
                                               "/flgg-2703/010/3/",
                                               "/keyword/zhaobiao6652703/1/",
                                               "/keyword/zhaobiao6652703/2/",
                                               "/keyword/zhaobiao6652703/3/"};
    // The shortest walk without a failure: the front page and the first page of each list.
    const std::vector<std::string> flzb_firsts = {"/",
                                                  "/keyword/zhaobiao6642703/1/",
                                                  "/keyword/zhaobiao6942703/1/",
                                                  "/keyword/zhaobiao6662703/1/",
                                                  "/flgg-2703/010/1/",
                                                  "/keyword/zhaobiao6652703/1/"};
    // Sizes sit on both sides of each limit. A full page is 50 records for zcy-sh and jsggzy, 20
    // for ggzy and gdggzy, 10 for chinatelecom; a shorter one ends the word or the walk. With ten
    // requests and three pages a word, chinatelecom spends 3 + 3 + 3 and has one left for its
    // fourth word. Dates work alike: after a last run on 2025-03-09, chinatelecom's window opens
    // on 2025-03-06, so a full page from 2025-03-05 ends the word, though without a last run that
    // date leads on to further pages.
    const std::vector<WalkCase> cases = {
        {"zcy full first page leads to page 2",
         "zcy-sh",
         {{"法律:1", office_items("zcy-sh", 50)}},
         {},
         {},
         {"法律:1", "法律:2", "律师:1"},
         {},
         false,
         50},
        {"zcy page of 49 moves to the next word",
         "zcy-sh",
         {{"法律:1", office_items("zcy-sh", 49)}},
         {},
         {},
         {"法律:1", "律师:1"},
         {},
         false,
         49},
        {"zcy stops after four pages; repeated records count once",
         "zcy-sh",
         {},
         office_items("zcy-sh", 50),
         {},
         {"法律:1", "法律:2", "律师:1", "律师:2"},
         {},
         false,
         50},
        {"zcy 503 goes on with the next page",
         "zcy-sh",
         {{"法律:1", down}},
         {},
         {},
         {"法律:1", "法律:2", "律师:1"},
         {"/front/search/category 返回 HTTP 503"},
         false,
         0},
        {"zcy rate limit stops the walk",
         "zcy-sh",
         {{"法律:1", rate}},
         {},
         {},
         {"法律:1"},
         {"上海政采云返回「您的访问过于频繁」"},
         true,
         0},
        {"jsggzy pages by record offset",
         "jsggzy",
         {{"法律:0", office_items("jsggzy", 50)}},
         {},
         {},
         {"法律:0", "法律:50", "律师:0"},
         {},
         false,
         50},
        {"jsggzy stops after four pages",
         "jsggzy",
         {},
         office_items("jsggzy", 50),
         {},
         {"法律:0", "法律:50", "律师:0", "律师:50"},
         {},
         false,
         50},
        {"flzb without a last run reads every list to its last page",
         "flzb",
         {},
         office_items("flzb", 2, "2025年3月5日"),
         {},
         flzb_all,
         {},
         false,
         2},
        {"flzb ends a list on a page all older than the cutoff",
         "flzb",
         {},
         office_items("flzb", 2, "2025年3月1日"),
         "2025-03-09T09:00:00+08:00",
         flzb_firsts,
         {},
         false,
         2},
        {"flzb reads on while one entry is newer than the cutoff",
         "flzb",
         {{"/keyword/zhaobiao6642703/1/",
           tender_html(tender::flzb_page({tender::flzb_entry("/news-a.html", "办公用品采购a", "2025年3月1日"),
                                          tender::flzb_entry("/news-b.html", "办公用品采购b", "2025年3月8日")}))}},
         office_items("flzb", 1, "2025年3月1日"),
         "2025-03-09T09:00:00+08:00",
         {"/", "/keyword/zhaobiao6642703/1/", "/keyword/zhaobiao6642703/2/", "/keyword/zhaobiao6942703/1/",
          "/keyword/zhaobiao6662703/1/", "/flgg-2703/010/1/", "/keyword/zhaobiao6652703/1/"},
         {},
         false,
         3},
        {"flzb 503 moves on to the next list",
         "flzb",
         {{"/keyword/zhaobiao6642703/2/", down}},
         office_items("flzb", 1, "2025年3月5日"),
         {},
         [&] {
             auto a = flzb_all;
             // Index 3 is page 3 of the first keyword list. Page 2 answers 503, so the rest of
             // that list is dropped and the walk continues with the next one, leaving 15 requests.
             a.erase(a.begin() + 3);
             return a;
         }(),
         {"/keyword/zhaobiao6642703/2/ 返回 HTTP 503"},
         false,
         1},
        {"flzb rate limit stops the walk",
         "flzb",
         {{"/keyword/zhaobiao6642703/2/", rate}},
         office_items("flzb", 1, "2025年3月5日"),
         {},
         {"/", "/keyword/zhaobiao6642703/1/", "/keyword/zhaobiao6642703/2/"},
         {"法律招标网返回「您的访问过于频繁」"},
         true,
         1},
        {"cebpub captcha on the tender search still asks for awards",
         "cebpub",
         {{"招标公告", tender_json(R"({"success":false,"message":"请输入验证码"})")}},
         {},
         {},
         {"招标公告", "中标公告"},
         {"请输入验证码"},
         true,
         0},
        {"ggzy page of 19 ends the walk", "ggzy", {{"1", office_items("ggzy", 19)}}, {}, {}, {"1"}, {}, false, 19},
        {"ggzy full pages go on to page 4",
         "ggzy",
         {},
         office_items("ggzy", 20),
         {},
         {"1", "2", "3", "4"},
         {},
         false,
         20},
        {"ggzy rate limit on page 2 stops before page 3",
         "ggzy",
         {{"1", office_items("ggzy", 20)}, {"2", rate}},
         {},
         {},
         {"1", "2"},
         {"全国公共资源交易平台返回「您的访问过于频繁」"},
         true,
         20},
        {"ggzy answer over 4 MiB is refused, the next page still asked",
         "ggzy",
         {{"1", testing::tender_sized(4'194'305)}},
         {},
         {},
         {"1", "2"},
         {"/information/pubTradingInfo/getTradList 响应超过 4194304 字节安全上限"},
         false,
         0},
        {"sinopec rate limit skips the notice channels, not the results",
         "sinopec",
         {{"10", rate}},
         {},
         {},
         {"10", "50"},
         {"中石化物资采购平台返回「您的访问过于频繁」"},
         true,
         0},
        {"sinopec 503 goes on with the next channel",
         "sinopec",
         {{"10", down}},
         {},
         {},
         {"10", "20", "110", "50"},
         {"/f/supp/bid/queryBidNotices.do 返回 HTTP 503"},
         false,
         0},
        {"chinatelecom full page older than the window moves to the next word",
         "chinatelecom",
         {{"律师:1", office_items("chinatelecom", 10, "2025-02-01 10:00:00")}},
         {},
         {},
         {"律师:1", "诉讼:1", "仲裁:1", "法律:1"},
         {},
         false,
         10},
        {"chinatelecom full undated page goes on to the next page",
         "chinatelecom",
         {{"律师:1", office_items("chinatelecom", 10)}},
         {},
         {},
         {"律师:1", "律师:2", "诉讼:1", "仲裁:1", "法律:1"},
         {},
         false,
         10},
        {"chinatelecom stops after two failures",
         "chinatelecom",
         {{"律师:1", down}, {"诉讼:1", down}},
         {},
         {},
         {"律师:1", "诉讼:1"},
         {"返回 HTTP 503", "返回 HTTP 503"},
         false,
         0},
        {"chinatelecom sends at most ten requests",
         "chinatelecom",
         {},
         office_items("chinatelecom", 10, "2025-03-05 10:00:00"),
         {},
         {"律师:1", "律师:2", "律师:3", "诉讼:1", "诉讼:2", "诉讼:3", "仲裁:1", "仲裁:2", "仲裁:3", "法律:1"},
         {},
         false,
         10},
        {"chinatelecom window starts three days before the last run",
         "chinatelecom",
         {{"律师:1", office_items("chinatelecom", 10, "2025-03-05 10:00:00")}},
         {},
         "2025-03-09T09:00:00+08:00",
         {"律师:1", "诉讼:1", "仲裁:1", "法律:1"},
         {},
         false,
         10},
        {"gdggzy full page older than the window moves to the next word",
         "gdggzy",
         {{"律师:1", office_items("gdggzy", 20, "20250201")}},
         {},
         {},
         {"律师:1", "诉讼:1", "法律顾问:1", "法律服务:1"},
         {},
         false,
         20},
        {"gdggzy sends at most ten requests",
         "gdggzy",
         {},
         office_items("gdggzy", 20, "20250305"),
         {},
         {"律师:1", "律师:2", "律师:3", "诉讼:1", "诉讼:2", "诉讼:3", "法律顾问:1", "法律顾问:2", "法律顾问:3",
          "法律服务:1"},
         {},
         false,
         20},
        {"gdggzy rate limit stops the walk",
         "gdggzy",
         {{"律师:1", rate}},
         {},
         {},
         {"律师:1"},
         {"广东省公共资源交易平台返回「您的访问过于频繁」"},
         true,
         0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New hosts for each case, so request logs start empty and no reply carries over from the
        // case before.
        FakeTenderSites sites;
        auto& host = sites.host(c.source);
        for (const auto& [key, reply] : c.replies) host.reply(key, reply);
        // Replaces the empty list that the host otherwise gives to requests without a reply of
        // their own.
        if (c.others) host.reply_to_others(*c.others);
        auto context = context_for(sites, {});
        context.settings.last_run_at = c.last_run_at;
        // Runs all nine sources, although only the case's own site is examined; the others answer
        // with their defaults.
        const auto outcomes = run(sites, context);
        EXPECT_EQ(host.refusals(), std::vector<std::string>{});
        EXPECT_EQ(host.requests(), c.asked);
        const SourceOutcome& o = outcome_of(outcomes, c.source);
        // Not fatal, so the checks after it still run. The texts are printed because a bare
        // difference in size would not show which failure was unexpected.
        EXPECT_EQ(o.failures.size(), c.failures.size()) << ::testing::PrintToString(o.failures);
        // Fragments are matched by position, which makes sense only when both lists have the same
        // length; it also keeps the index within o.failures.
        if (o.failures.size() == c.failures.size())
            for (size_t i = 0; i < c.failures.size(); ++i)
                EXPECT_NE(o.failures[i].find(c.failures[i]), std::string::npos) << o.failures[i];
        EXPECT_EQ(o.rate_limited, c.rate_limited);
        if (c.scanned) EXPECT_EQ(o.scanned, *c.scanned);
    }
}

// Uses a real 200 ms delay, since the runs above scale the pauses to zero and could not tell a
// skipped pause from a kept one.
TEST(BidRadarAllSources, FirstRequestOfASourceGoesOutAtOnce) {
    RequestPacer pacer{std::chrono::milliseconds(200)};
    const auto t0 = std::chrono::steady_clock::now();
    // The first call only clears the pacer's flag and returns. Both waits must succeed, because a
    // cancelled one returns false without a full pause and the times would mean nothing.
    ASSERT_TRUE(pacer.wait(core::CancelToken::never()));
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pacer.wait(core::CancelToken::never()));
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, std::chrono::milliseconds(200));
    // Only a lower bound for the second wait, as a busy machine may stretch a sleep. The clock is
    // steady, so a change of the system time can't distort the difference.
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace qm::bid_radar
