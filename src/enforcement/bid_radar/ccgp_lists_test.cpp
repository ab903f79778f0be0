#include "enforcement/bid_radar/ccgp_lists.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enforcement/bid_radar/ccgp_awards.h"
#include "enforcement/bid_radar/store.h"
#include "foundation/db/business_db_test_support.h"
#include "fakes/fake_tender_sites.h"

namespace qm::bid_radar {
namespace {

namespace fs = std::filesystem;

using testing::FakeCcgpSite;
using testing::ccgp_result_item;
using testing::ccgp_result_page;

TEST(CcgpLists, SearchPageEntries) {
    const auto entries = read_ccgp_search_page(
        ccgp_result_page(ccgp_result_item("/cggg/a/t20250307_1.htm", "某&amp;法律服务项目", "公开招标公告", "江苏") +
                    "<li>no link</li>"),
        "https://search.ccgp.gov.cn/bxsearch?x=1");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "某&法律服务项目");
    EXPECT_EQ(entries[0].url, "https://search.ccgp.gov.cn/cggg/a/t20250307_1.htm");
    EXPECT_EQ(entries[0].published_at, "2025-03-08T10:21:33+08:00");
    EXPECT_EQ(entries[0].purchaser, "某市司法局");
    EXPECT_EQ(entries[0].agency, "某招标有限公司");
    EXPECT_EQ(entries[0].notice_type, "公开招标公告");
    EXPECT_EQ(entries[0].region, "江苏");
    EXPECT_TRUE(read_ccgp_search_page("<html>没有结果</html>", "https://x/").empty());
    EXPECT_EQ(ccgp_search_url("https://s", "法律", kCcgpAwardNotices, 2, "2025-03-01", "2025-03-10"),
              "https://s/bxsearch?searchtype=1&page_index=2&bidSort=0&buyerName=&projectId=&pinMu=0&bidType=7"
              "&dbselect=bidx&kw=%E6%B3%95%E5%BE%8B&start_time=2025:03:01&end_time=2025:03:10&timeType=6"
              "&displayZone=&zoneId=&pppStatus=0&agentName=");
}

// Processes whose command line names the folder (a browser left behind).
size_t processes_naming(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process may end between the listing and the read (ESRCH): it names nothing.
        std::string cmdline;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        n += cmdline.find(folder) != std::string::npos;
    }
    return n;
}

class CcgpInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no Chromium on this machine";
        base_ = fs::temp_directory_path() / ("qm-ccgp-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        tools_ = CcgpBrowserTools{QM_RUNTIME_EXE, "/usr/bin/chromium", base_, true};
        context_.reference_time = "2025-03-10T09:00:00+08:00";
        context_.settings.enabled = true;
        context_.site_roots["ccgp"] = site_.root();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    FakeCcgpSite site_;
    fs::path base_;
    CcgpBrowserTools tools_;
    BidRadarRunContext context_;
    db::V5Database db_ = db::testing::shared_business_database();
    const CcgpTimings timings_{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(120)};
};

TEST_F(CcgpInBrowser, ListsAndDetailPagesAreReadAndStored) {
    auto browser = start_ccgp_browser(tools_);
    ASSERT_TRUE(browser) << browser.error().text();
    const fs::path work = (*browser)->work_folder;
    EXPECT_TRUE(fs::exists(work / "bid-radar" / "ccgp_fetch.js"));
    EXPECT_TRUE(fs::exists(work / "enforcement-lookup" / "cdp_page.js"));
    const auto summary = fetch_ccgp_lists(timings_, db_, context_, **browser, core::CancelToken::never());
    close_ccgp_browser(**browser);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(processes_naming(work.string()), 0u);

    ASSERT_EQ(summary.sources.size(), 1u);
    const SourceOutcome& o = summary.sources[0];
    EXPECT_EQ(o.source_id, "ccgp");
    EXPECT_TRUE(o.failures.empty()) << o.failures.front();
    EXPECT_EQ(o.inserted, 1u);
    EXPECT_EQ(o.awards_inserted, 1u);
    EXPECT_EQ(summary.list_pages_fetched, 4u);
    EXPECT_EQ(summary.detail_pages_fetched, 2u);

    auto conn = db_.acquire();
    auto n = conn.value()->query(
        "SELECT title, budget_amount_cents, bid_deadline, purchaser_name, project_no FROM bid_notices "
        "WHERE source_id = 'ccgp'");
    ASSERT_TRUE(n && n->step().value_or(false));
    EXPECT_EQ(n->column_text(0), "某市司法局法律顾问服务项目公开招标公告");
    EXPECT_EQ(n->column_optional_int64(1), 50'000'000);
    EXPECT_EQ(n->column_optional_text(2), "2025-03-28T09:30:00+08:00");
    EXPECT_EQ(n->column_optional_text(3), "某市司法局");
    EXPECT_EQ(n->column_optional_text(4), "BJ-2025-001");
    n->reset();
    auto a = conn.value()->query("SELECT winner_name, award_amount_cents, notice_id FROM bid_awards WHERE source_id = 'ccgp'");
    ASSERT_TRUE(a && a->step().value_or(false));
    EXPECT_EQ(a->column_optional_text(0), "北京某某律师事务所");
    EXPECT_EQ(a->column_optional_int64(1), 45'000'000);
    EXPECT_TRUE(a->column_optional_text(2).has_value());
}

TEST_F(CcgpInBrowser, TheRateLimitPageStopsTheSite) {
    site_.rate_limit_awards_ = true;
    auto browser = start_ccgp_browser(tools_);
    ASSERT_TRUE(browser) << browser.error().text();
    const auto summary = fetch_ccgp_lists(timings_, db_, context_, **browser, core::CancelToken::never());
    close_ccgp_browser(**browser);
    const SourceOutcome& o = summary.sources.at(0);
    EXPECT_TRUE(o.rate_limited);
    ASSERT_EQ(o.failures.size(), 1u);
    EXPECT_TRUE(o.failures[0].starts_with("中国政府采购网返回「您的访问过于频繁」，本轮已停止")) << o.failures[0];
    // No second award search and no detail page after the stop.
    const auto searches = site_.searches();
    EXPECT_EQ(std::count_if(searches.begin(), searches.end(), [](const std::string& s) { return s.starts_with("7:"); }),
              1);
    EXPECT_EQ(summary.detail_pages_fetched, 0u);
    EXPECT_EQ(o.inserted, 1u);
}

TEST_F(CcgpInBrowser, AwardSearchByEnterpriseName) {
    const std::vector<AwardSearchEnterprise> who = {{"e1", "北京某某律师事务所", std::nullopt},
                                                    {"e2", "另一家咨询公司", std::nullopt}};
    AwardSearchOptions options;
    options.site_root = site_.root();
    options.pause = std::chrono::milliseconds(0);
    std::vector<std::string> stages;
    auto found = search_enterprise_awards(
        tools_, db_, who, "2025-03-10T01:00:00+08:00", core::CancelToken::never(),
        [&](std::size_t i, std::string_view stage) { stages.push_back(std::to_string(i) + ":" + std::string(stage)); },
        options);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->stop, AwardSearchStopReason::None);
    ASSERT_EQ(found->items.size(), 2u);
    EXPECT_EQ(found->items[0].identity_key, "e1");
    EXPECT_EQ(found->items[0].search_results, 1u);
    ASSERT_EQ(found->items[0].awards.size(), 1u);
    EXPECT_EQ(found->items[0].awards[0].winner_name, "北京某某律师事务所");
    EXPECT_TRUE(found->items[1].awards.empty());
    EXPECT_EQ(stages, (std::vector<std::string>{"0:searching", "0:details", "1:searching"}));
    // The twelve months before the start's UTC date.
    const auto searches = site_.searches();
    EXPECT_EQ(searches.size(), 4u);

    // Cancelled once the second enterprise starts: the first is kept.
    core::CancelToken cancel;
    auto cancelled = search_enterprise_awards(
        tools_, db_, who, "2025-03-10T01:00:00+08:00", cancel,
        [&](std::size_t i, std::string_view) {
            if (i == 1) cancel.cancel();
        },
        options);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->stop, AwardSearchStopReason::Cancelled);
    EXPECT_EQ(cancelled->items.size(), 2u);
    EXPECT_EQ(cancelled->items[0].awards.size(), 1u);
}

TEST(CcgpAwardSearch, AFailedPageStopsByItsStatusNotItsWording) {
    using R = AwardSearchStopReason;
    auto with_status = [](std::string message, int status) {
        auto e = BidRadarError::fetch("中国政府采购网", std::move(message));
        e.http_status = status;
        return e;
    };
    const struct {
        BidRadarError error;
        R stop;
    } cases[] = {
        {with_status("https://search.ccgp.gov.cn/bxsearch 返回 HTTP 403", 403), R::Blocked},
        {with_status("https://search.ccgp.gov.cn/bxsearch 返回 HTTP 500", 500), R::Failed},
        // Worded like a refusal, but no status came back.
        {BidRadarError::fetch("中国政府采购网", "https://search.ccgp.gov.cn/?kw=HTTP 403：页面没有打开"), R::Failed},
        {BidRadarError::fetch("中国政府采购网", "https://search.ccgp.gov.cn/：请完成人机验证"), R::Blocked},
        {BidRadarError::rate_limited("中国政府采购网", "https://search.ccgp.gov.cn/"), R::RateLimited},
    };
    for (const auto& c : cases) EXPECT_EQ(award_search_stop_of(c.error), c.stop) << c.error.text();
}

TEST(CcgpAwardSearch, FirstDayIsAYearBeforeTheUtcDate) {
    EXPECT_EQ(award_search_first_day("2025-03-10T01:00:00+08:00"), "2024-03-09");
    EXPECT_EQ(award_search_first_day("2024-02-29T12:00:00+00:00"), "2023-02-28");
}

TEST(CcgpBrowserStart, AMissingRuntimeLeavesNoFolder) {
    const fs::path base = fs::temp_directory_path() / ("qm-ccgp-missing-" + std::to_string(::getpid()));
    auto browser = start_ccgp_browser(CcgpBrowserTools{"/nonexistent/runtime", "/usr/bin/chromium", base, true});
    ASSERT_FALSE(browser);
    EXPECT_TRUE(browser.error().text().starts_with("抓取中国政府采购网失败：无法启动浏览器：")) << browser.error().text();
    EXPECT_TRUE(fs::is_empty(base));
    std::error_code ec;
    fs::remove_all(base, ec);
}

TEST(CcgpBrowserStart, LeftoverWorkFoldersAreClearedAndNothingElse) {
    const fs::path root = fs::temp_directory_path() / ("qm-ccgp-leftover-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path base = root / "bid-radar";
    const fs::path outside = root / "outside";
    fs::create_directories(base);
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "x";
    const auto folder = [&](const fs::path& p) {
        fs::create_directories(p / "ccgp-profile");
        std::ofstream(p / "ccgp-profile" / "Cookies") << "x";
    };
    const std::string a = "ccgp-0f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string b = "ccgp-1f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b";
    folder(base / a);
    // A leftover holding a link: the link goes, what it points at stays.
    folder(base / b);
    fs::create_directory_symlink(outside, base / b / "linked");
    struct Kept {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Kept> kept = {
        {"ccgp-notes", folder},
        {"ccgp-0F8E2C1A-4B3D-4E5F-8A9B-0C1D2E3F4A5B", folder},
        {"ccgp-2f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5", folder},
        {"xccgp-3f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b", folder},
        {"ccgp-4f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b", [](const fs::path& p) { std::ofstream(p) << "a file"; }},
        {"ccgp-5f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b",
         [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }},
    };
    for (const Kept& k : kept) k.make(base / k.name);

    clear_leftover_ccgp_folders(base);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / a)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / b)));
    for (const Kept& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(base / k.name))) << k.name;
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A work folder that is itself a link is left as it is, and a missing
    // one is no error.
    const fs::path linked_base = root / "linked-base";
    fs::create_directory_symlink(outside, linked_base);
    folder(outside / a);
    clear_leftover_ccgp_folders(linked_base);
    EXPECT_TRUE(fs::exists(outside / a / "ccgp-profile" / "Cookies"));
    clear_leftover_ccgp_folders(root / "missing");
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace qm::bid_radar
