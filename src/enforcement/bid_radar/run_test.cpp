/*
 * Runs whole fetch rounds against fake sites and against a port where nothing listens, then checks
 * the outcomes, progress stages, stored rows and summary texts. The context builders set the
 * reference time, the subscribed regions and the site roots, and the round returns one outcome per
 * source. The checks pick sources by position, so they rest on the fixed order of the nine
 * outcomes that the first test pins down.
 */
#include "enforcement/bid_radar/run.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "enforcement/bid_radar/ccgp_browser.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/fake_tender_sites.h"
#include "fs_test_support.h"

namespace qm::bid_radar {
namespace {

// 全国公共资源交易平台 answers a full first page and then its rate-limit
// page; 法律招标网 and 中国电信阳光采购网 answer 503 to everything.
void fill_sites(testing::FakeTenderSites& sites) {
    std::vector<std::string> records;
    // Twenty records from one region, dated within days of the reference time. Only d0 is about
    // legal services, the others are furniture purchases, which is why the round scans 20 and
    // inserts 1.
    for (int i = 0; i < 20; ++i)
        records.push_back(testing::tender::ggzy_record(
            "d" + std::to_string(i), i == 0 ? std::string("某市司法局法律顾问服务") : "办公家具采购" + std::to_string(i),
            "交易公告", "北京市", "2025-03-05"));
    sites.ggzy.reply("1", testing::tender_json(testing::tender::ggzy_list(records)));
    sites.ggzy.reply("2", testing::tender_rate_limit_page());
    // Only the notice that is kept needs a detail page; the wrap-up reads the purchaser and the
    // budget from it.
    sites.ggzy.page("/information/deal/d0",
                    testing::tender_html("<p>采购人：某市司法局；</p><p>预算金额：30万元</p>"));
    sites.flzb.reply_to_others(testing::tender_unavailable());
    sites.chinatelecom.reply_to_others(testing::tender_unavailable());
}

BidRadarRunContext context_for(const testing::FakeTenderSites& sites) {
    BidRadarRunContext c;
    c.reference_time = "2025-03-10T09:00:00+08:00";
    c.settings.enabled = true;
    // With only 北京市 subscribed, the Shanghai, Jiangsu and Guangdong sources are not fetched.
    // ccgp_tools stays unset, so ccgp ends with its missing-browser failure.
    c.settings.regions = {"北京市"};
    c.site_roots = sites.site_roots();
    return c;
}

TEST(BidRadarRun, NineOutcomesInOrderWithTheirFailures) {
    testing::FakeTenderSites sites;
    fill_sites(sites);
    auto& database = db::testing::shared_business_database();
    const auto context = context_for(sites);
    std::vector<std::string> stages;
    const auto outcomes = run_bid_radar_fetch(
        database, context, "run-1", [&](const BidRadarProgress& p) { stages.push_back(p.stage + ":" + p.source_id); },
        BidRadarRunOptions{0.0, "2025-03-10"}, core::CancelToken::never());
    // Stops the test here on a wrong count, because the checks below index into the vector.
    ASSERT_EQ(outcomes.size(), 9u);
    const std::vector<std::string> order = {"ccgp",    "zcy-sh",  "jsggzy",       "flzb",  "cebpub",
                                            "ggzy",    "sinopec", "chinatelecom", "gdggzy"};
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(outcomes[i].source_id, order[i]);
    EXPECT_EQ(outcomes[0].failures, std::vector<std::string>{"未找到 Chrome 或 Edge，本轮跳过"});
    for (size_t i : {1, 2}) {
        EXPECT_EQ(outcomes[i].notes, std::vector<std::string>{"未订阅该地区，已跳过"});
        EXPECT_TRUE(outcomes[i].failures.empty());
    }
    // gdggzy is not asked either, as the hit count below shows, but its outcome carries neither a
    // note nor a failure.
    EXPECT_TRUE(outcomes[8].failures.empty() && outcomes[8].notes.empty());

    const SourceOutcome& ggzy = outcomes[5];
    EXPECT_TRUE(ggzy.rate_limited);
    EXPECT_EQ(ggzy.scanned, 20u);
    EXPECT_EQ(ggzy.inserted, 1u);
    ASSERT_EQ(ggzy.failures.size(), 1u);
    EXPECT_TRUE(ggzy.failures[0].starts_with("全国公共资源交易平台返回「您的访问过于频繁」，本轮已停止"))
        << ggzy.failures[0];
    // Page 2 is the rate-limit page, and no list page is asked for after it.
    EXPECT_EQ(sites.ggzy.requests(), (std::vector<std::string>{"1", "2"}));

    // 503 and the like: the source names its address and status.
    ASSERT_FALSE(outcomes[3].failures.empty());
    EXPECT_NE(outcomes[3].failures[0].find(sites.flzb.root() + "/ 返回 HTTP 503"), std::string::npos)
        << outcomes[3].failures[0];
    // chinatelecom stops after its second failure.
    EXPECT_EQ(outcomes[7].failures.size(), 2u);
    // No request reached the unsubscribed regional sites.
    EXPECT_EQ(sites.zcy.hits() + sites.jsggzy.hits() + sites.gdggzy.hits(), 0u);
    // One round start, two stages for each of nine sources and one round end make 20. The check
    // also guards the fixed indexes and the end() - 6 below.
    ASSERT_GE(stages.size(), 20u);
    EXPECT_EQ(stages.front(), "round_started:");
    EXPECT_EQ(stages[1], "started:ccgp");
    EXPECT_EQ(stages[2], "finished:ccgp");
    // After the nine sources: the two wrap-up passes, the kept notice of
    // ggzy completed from its detail page.
    const std::vector<std::string> tail(stages.end() - 6, stages.end());
    // Both wrap-up entries look alike because the step name is in source_name, which is not
    // recorded here.
    EXPECT_EQ(tail, (std::vector<std::string>{"finished:gdggzy", "wrapup_started:", "detail_started:ggzy",
                                              "detail_finished:ggzy", "wrapup_started:", "round_finished:"}));
    {
        // The inner block closes the statement and the connection handle before the second run
        // uses the database.
        auto conn = database.acquire();
        auto q = conn.value()->query(
            "SELECT purchaser_name, budget_amount_cents, details_checked_at FROM bid_notices WHERE source_id = 'ggzy'");
        ASSERT_TRUE(q && q->step().value_or(false));
        EXPECT_EQ(q->column_optional_text(0), "某市司法局");
        // 30万元 is 300,000 yuan, stored as 30,000,000 cents.
        EXPECT_EQ(q->column_optional_int64(1), 30'000'000);
        // The check time is the run's reference time, not the clock, so it can be compared
        // exactly.
        EXPECT_EQ(q->column_optional_text(2), context.reference_time);
    }

    // A second run finds the same notice already stored.
    const auto again = run_bid_radar_fetch(database, context, "run-2", {}, BidRadarRunOptions{0.0, "2025-03-10"},
                                           core::CancelToken::never());
    EXPECT_EQ(again[5].inserted, 0u);
    EXPECT_EQ(again[5].skipped_already_seen, 1u);

    // Summarizes the first run's outcomes, not those of the second, so one insertion is expected.
    const auto summary = summarize_run("a", "b", outcomes);
    EXPECT_EQ(summary.inserted, 1u);
    // The list pages that came back: ggzy's first, cebpub's two business
    // types and sinopec's four lists, all empty but answered; ggzy's one
    // detail page.
    EXPECT_EQ(outcomes[4].list_pages_fetched, 2u);
    EXPECT_EQ(outcomes[6].list_pages_fetched, 4u);
    // 1 + 2 + 4 = 7: pages answered with 503 and the rate-limit page are not counted.
    EXPECT_EQ(summary.list_pages_fetched, 7u);
    EXPECT_EQ(summary.detail_pages_fetched, 1u);
    EXPECT_TRUE(summary.rate_limited);
    EXPECT_EQ(summary.sources.size(), 9u);
    const std::string result = run_result_text(outcomes);
    EXPECT_NE(result.find("全国公共资源交易平台：新增 1，更新 0，已见 0（"), std::string::npos) << result;
    // A skipped source still gets its line, with zero counts and its note in the brackets.
    EXPECT_NE(result.find("上海政采云：新增 0，更新 0，已见 0（未订阅该地区，已跳过）"), std::string::npos) << result;
}

// A loopback address where nothing listens: every connection is refused,
// as with no network at all.
std::string closed_root() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() lets the system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads back the chosen port. The socket is closed without ever listening, which is what makes
    // connections fail at once.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    // sin_port is in network byte order and has to be converted before it is printed.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Every site at `root`, every region subscribed.
BidRadarRunContext offline_context(const std::string& root) {
    BidRadarRunContext context;
    context.reference_time = "2025-03-10T09:00:00+08:00";
    context.settings.enabled = true;
    context.settings.regions = {"北京市", "上海市", "江苏省", "广东省"};
    // Ten ids for nine sources, as cebpub-connect is an extra root and has no outcome of its own.
    // An id left out would fall back to its public site and take the test onto the real network.
    for (const char* id : {"ccgp", "zcy-sh", "jsggzy", "flzb", "cebpub", "cebpub-connect", "ggzy", "sinopec",
                           "chinatelecom", "gdggzy"})
        context.site_roots[id] = root;
    return context;
}

// With no site in reach, each source asks once, stops, and says it could
// not connect; the round's message counts them.
TEST(BidRadarRun, UnreachableSitesAreAskedOnceAndSaySo) {
    const std::string root = closed_root();
    const BidRadarRunContext context = offline_context(root);
    const auto outcomes = run_bid_radar_fetch(db::testing::shared_business_database(), context, "run-offline", {},
                                              BidRadarRunOptions{0.0, "2025-03-10"}, core::CancelToken::never());
    ASSERT_EQ(outcomes.size(), 9u);
    // Starts at 1 because ccgp has no browser tools here and fails for that reason, not for lack
    // of a connection.
    for (size_t i = 1; i < outcomes.size(); ++i) {
        const SourceOutcome& o = outcomes[i];
        ASSERT_EQ(o.failures.size(), 1u) << o.source_id << ": " << o.failures.back();
        // The failure names the address that was tried, so the user can see which site was out of
        // reach.
        EXPECT_NE(o.failures[0].find(root), std::string::npos) << o.failures[0];
        EXPECT_EQ(o.notes, std::vector<std::string>{std::string(kUnreachableNote)}) << o.source_id;
        EXPECT_EQ(o.list_pages_fetched, 0u);
    }
    const auto summary = summarize_run("a", "b", outcomes);
    // Eight of the nine: ccgp was never tried and is not counted as unreachable.
    EXPECT_NE(summary.message.find("8 个来源连不上"), std::string::npos) << summary.message;
    EXPECT_NE(run_result_text(outcomes).find(std::string(kUnreachableNote)), std::string::npos);
}

// 中国政府采购网, read in the browser, counts among the sites out of reach
// like the others, and is asked no more often than they are.
TEST(BidRadarRun, TheBrowserSiteCountsAmongTheUnreachable) {
    // Needs a real browser at this path; elsewhere the test is skipped rather than failed.
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
    const std::string root = closed_root();
    BidRadarRunContext context = offline_context(root);
    // Declared before the run and alive to the end of the test, since the browser tools are given
    // its path.
    qm::testing::TempDir work;
    context.ccgp_tools = CcgpBrowserTools{QM_RUNTIME_EXE, "/usr/bin/chromium", work.path(), true};
    const auto outcomes = run_bid_radar_fetch(db::testing::shared_business_database(), context, "run-offline-ccgp", {},
                                              BidRadarRunOptions{0.0, "2025-03-10"}, core::CancelToken::never());
    ASSERT_EQ(outcomes.size(), 9u);
    const SourceOutcome& ccgp = outcomes[0];
    // Exactly one failure shows that the browser site, too, gives up after its first failed
    // attempt.
    ASSERT_EQ(ccgp.failures.size(), 1u) << ccgp.failures.back();
    EXPECT_NE(ccgp.failures[0].find(root), std::string::npos) << ccgp.failures[0];
    EXPECT_EQ(ccgp.notes, std::vector<std::string>{std::string(kUnreachableNote)});
    EXPECT_EQ(ccgp.list_pages_fetched, 0u);
    const auto summary = summarize_run("a", "b", outcomes);
    // With the tools set, ccgp is tried as well, so the count rises from 8 to 9.
    EXPECT_NE(summary.message.find("9 个来源连不上"), std::string::npos) << summary.message;
}

// The page number is the last path segment: /1/ becomes /3/ for page 3 and stays as it is for page
// 1. An address without such a segment comes back unchanged, whatever page is asked for.
TEST(BidRadarRun, FlzbPageAddresses) {
    EXPECT_EQ(flzb_page_address("https://x/keyword/zhaobiao6642703/1/", 3), "https://x/keyword/zhaobiao6642703/3/");
    EXPECT_EQ(flzb_page_address("https://x/keyword/zhaobiao6642703/1/", 1), "https://x/keyword/zhaobiao6642703/1/");
    EXPECT_EQ(flzb_page_address("https://x/", 2), "https://x/");
}

}  // namespace
}  // namespace qm::bid_radar
