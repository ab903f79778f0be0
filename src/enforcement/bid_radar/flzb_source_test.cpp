/*
 * Checks the list parser, its date, region and type helpers, the admission step and link
 * resolution against fixed strings, with no network access. The shared run time lies in early
 * January, so that short dates on the page fall on both sides of the turn of the year.
 */
#include "enforcement/bid_radar/flzb_source.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/source_text.h"

namespace qm::bid_radar {
namespace {

constexpr const char* kPage = "http://127.0.0.1:9/keyword/zhaobiao6642703/1/";
constexpr const char* kRun = "2025-01-02T10:00:00+08:00";

// Nine anchors, three survivors: the repeat, the two barred paths in mixed case, the page without
// /news-, the bare fragment and the entry with no title are dropped.
TEST(FlzbSource, ListPageEntries) {
    const std::string page = R"(<html><body>
      <a href="/news-1.html" title="某市司法局法律顾问服务"><span class="date">2025年3月4日</span></a>
      <a href="/news-1.html" title="重复">x</a>
      <a href="/Search1/news-2.html" title="禁止路径">x</a>
      <a href="/INDUSTRY/API/news-3.html" title="禁止路径">x</a>
      <a href="/about.html" title="不是公告">x</a>
      <a href="news-4.html" title=""><div class="item title-text"><b>法律&amp;顾问</b></div>
         <span class="list date">03-04</span></a>
      <a href="#top" title="锚点">x</a>
      <a href="/news-5.html"><span class="date">13-01</span></a>
      <a href="/news-6.html" title="某项目"><span class="date">01-03</span></a>
    </body></html>)";
    const auto items = parse_flzb_list_page(page, kPage, kRun);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].source_url, "http://127.0.0.1:9/news-1.html");
    EXPECT_EQ((*items)[0].published_at, "2025-03-04T00:00:00+08:00");
    EXPECT_EQ((*items)[1].source_url, "http://127.0.0.1:9/keyword/zhaobiao6642703/1/news-4.html");
    EXPECT_EQ((*items)[1].title, "法律&顾问");
    // 03-04 would lie two months after the run, so it is read as a day of 2024.
    EXPECT_EQ((*items)[1].published_at, "2024-03-04T00:00:00+08:00");
    // Midnight of 01-03 is 14 hours after the run, within the one day allowed, so the year stays
    // 2025.
    EXPECT_EQ((*items)[2].published_at, "2025-01-03T00:00:00+08:00");

    const auto limited = parse_flzb_list_page("<p>您的访问过于频繁</p>", kPage, kRun);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, BidRadarError::Kind::RateLimited);
    // The page address is the whole message, which tells the caller which page was throttled.
    EXPECT_EQ(limited.error().message, kPage);
}

TEST(FlzbSource, DatesRegionsAndTypes) {
    // 2025 has no 29 February, and the date is refused instead of rolling over into March.
    EXPECT_EQ(parse_flzb_date("02-29", "2025-06-01T10:00:00+08:00"), std::nullopt);
    EXPECT_EQ(parse_flzb_date("13-01", kRun), std::nullopt);
    EXPECT_EQ(parse_flzb_date("3/5", "2025-06-01T10:00:00+08:00"), "2025-03-05T00:00:00+08:00");
    // Without a readable reference there is no year to borrow.
    EXPECT_EQ(parse_flzb_date("3/5", "garbage"), std::nullopt);
    EXPECT_EQ(flzb_region_hint("北京上海联合法律服务"), "上海");
    EXPECT_EQ(flzb_region_hint("黑龙江与北京"), "黑龙江");
    // No province is named here; the district alone leads to 北京.
    EXPECT_EQ(flzb_region_hint("海淀区法律顾问"), "北京");
    EXPECT_EQ(flzb_region_hint("法律顾问"), std::nullopt);
    EXPECT_EQ(flzb_notice_type("律师选任公告"), "选任");
    EXPECT_EQ(flzb_notice_type("律师库入库"), "入库");
    EXPECT_EQ(flzb_notice_type("法律顾问中标结果"), "成交");
    EXPECT_EQ(flzb_notice_type("法律顾问"), "招标公告");
    EXPECT_TRUE(flzb_path_allowed("https://x/news-1.html"));
    EXPECT_FALSE(flzb_path_allowed("https://x/SEARCH1?q"));
}

TEST(FlzbSource, EntriesAreCountedOncePerRun) {
    BidRadarRunContext ctx;
    ctx.reference_time = kRun;
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    const FlzbListItem a{"某市司法局法律顾问服务", "http://127.0.0.1:9/news-1.html", std::nullopt};
    const FlzbListItem result{"法律顾问中标结果", "http://127.0.0.1:9/news-2.html", std::nullopt};
    // The second copy stops at the seen set. The result notice raises scanned but does not reach
    // the tender check, hence 2 scanned and 1 matched.
    for (const auto& item : {a, a, result}) admit_flzb_item(ctx, item, seen, outcome, notices);
    EXPECT_EQ(outcome.scanned, 2u);
    EXPECT_EQ(outcome.keyword_matched, 1u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].published_at, kRun);
    EXPECT_EQ(notices[0].id, "flzb:" + notices[0].raw_hash);
    EXPECT_EQ(notices[0].legal_service_tag, "顾问");
}

// A relative target replaces the page's last segment and query, and // takes the page's scheme.
// One http host is raised to https, while b.test keeps its scheme.
TEST(ResolveLink, Table) {
    const char* page = "https://a.test/list/p/1.html?x=1";
    struct Case {
        const char* target;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"  ", std::nullopt},
        {"#x", std::nullopt},
        {"javascript:void(0)", std::nullopt},
        {"http://b.test/y", "http://b.test/y"},
        {"http://www.ccgp.gov.cn/cggg/t1_1.htm", "https://www.ccgp.gov.cn/cggg/t1_1.htm"},
        {"//c.test/z", "https://c.test/z"},
        {"/root.html", "https://a.test/root.html"},
        {"next.html", "https://a.test/list/p/next.html"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_link(page, c.target), c.want) << c.target;
}

}  // namespace
}  // namespace qm::bid_radar
