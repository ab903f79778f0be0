/*
 * Checks how search answers of 上海政采云 are decoded and sorted, using JSON written in the tests
 * instead of a live site. The main test sends nine hits through read_zcy_list and admit_zcy_hit
 * with one shared `seen` set, then checks the counters and the two drafts that remain. The others
 * cover empty or malformed answers and the region built from a district.
 */
#include "enforcement/bid_radar/zcy_source.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    // Replaces the public root, so the expected link below shows that the override is used.
    c.site_roots["zcy-sh"] = "http://127.0.0.1:9";
    return c;
}

TEST(ZcySource, AnswersThatHoldNothing) {
    // The nesting stops one level later in each body, and none of them is an error.
    for (const char* body : {"{}", R"({"hits":null})", R"({"hits":{}})", R"({"hits":{"hits":[]}})"}) {
        auto r = read_zcy_list(body);
        ASSERT_TRUE(r) << body;
        EXPECT_TRUE(r->empty()) << body;
    }
    auto some = read_zcy_list(R"({"hits":{"hits":[{"_source":null},{},{"_source":{"title":"t"}}]}})");
    ASSERT_TRUE(some);
    // The null and the missing _source are passed over; only the third entry is a hit.
    EXPECT_EQ(some->size(), 1u);
    // One field of the wrong type, a string where a number belongs, fails the whole answer and not
    // just its hit.
    auto bad = read_zcy_list(R"({"hits":{"hits":[{"_source":{"publishDate":"2025"}}]}})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, BidRadarError::Kind::Parse);
    EXPECT_TRUE(bad.error().text().starts_with("解析上海政采云页面失败：")) << bad.error().text();
}

TEST(ZcySource, HitsAreSortedAndCounted) {
    // 1741017600000 is 2025-03-04 00:00 Beijing time.
    auto hits = read_zcy_list(R"({"hits":{"hits":[
        {"_source":{"articleId":12345,"title":" 某区法律顾问服务 ","pathName":"公开招标公告","districtName":"徐汇区",
                    "gpCatalogName":"法律服务 C23010000","publishDate":1740960000000,"bidOpeningTime":1741017600000}},
        {"_source":{"articleId":"12345","title":"重复","pathName":"公开招标公告"}},
        {"_source":{"articleId":"  ","title":"空编号","pathName":"公开招标公告"}},
        {"_source":{"articleId":true,"title":"布尔编号","pathName":"公开招标公告"}},
        {"_source":{"articleId":"a1","title":"法律服务中标公告","pathName":"中标公告","districtName":"上海市浦东新区"}},
        {"_source":{"articleId":"a2","title":"法律服务中标候选人公示","pathName":"中标公告"}},
        {"_source":{"articleId":"x1","title":"法律顾问","pathName":"结果公告"}},
        {"_source":{"articleId":"x2","title":"法律顾问","pathName":" 公开招标公告"}},
        {"_source":{"articleId":"x3","title":"法律顾问结果公告","pathName":"公开招标公告"}}
    ]}})");
    ASSERT_TRUE(hits) << hits.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    for (const auto& h : *hits) admit_zcy_hit(ctx, h, seen, outcome, notices, awards);
    // Three of the nine are not counted: the second 12345, the blank id and the boolean id.
    EXPECT_EQ(outcome.scanned, 6u);  // 12345, a1, a2, x1, x2, x3
    // Only a1 gets as far as the award check; a2 is dropped earlier because its title names
    // candidates.
    EXPECT_EQ(outcome.awards_scanned, 1u);
    // Only 12345 reaches the tender check. The path of x1 is in neither table, the leading blank
    // in x2 spoils the exact match, and the title of x3 announces a result.
    EXPECT_EQ(outcome.keyword_matched, 1u);
    ASSERT_EQ(notices.size(), 1u);
    const auto& n = notices[0];
    EXPECT_EQ(n.source_url, "http://127.0.0.1:9/site/detail?parentId=137052&articleId=12345");
    EXPECT_EQ(n.title, "某区法律顾问服务");
    // 1740960000000 lies sixteen hours before the midnight named above.
    EXPECT_EQ(n.published_at, "2025-03-03T08:00:00+08:00");
    EXPECT_EQ(n.open_time, "2025-03-04T00:00:00+08:00");
    // An opening at midnight gives the whole day as deadline.
    EXPECT_EQ(n.bid_deadline, "2025-03-04T23:59:59+08:00");
    EXPECT_EQ(n.region, "上海市徐汇区");
    EXPECT_EQ(n.category_code, "C23010000");
    EXPECT_EQ(n.id, "zcy-sh:" + n.raw_hash);
    EXPECT_EQ(n.platform_name, "上海政采云");
    EXPECT_EQ(n.legal_service_tag, "顾问");
    ASSERT_EQ(awards.size(), 1u);
    EXPECT_EQ(awards[0].region, "上海市浦东新区");
    // a1 has no publish date, so the run's time takes its place.
    EXPECT_EQ(awards[0].award_date, kRun);
}

TEST(ZcySource, RegionOfTheDistrict) {
    const auto ctx = context();
    for (const auto& [district, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "上海市"}, {" ", "上海市"}, {"上海市徐汇区", "上海市徐汇区"}, {"徐汇区", "上海市徐汇区"}}) {
        ZcyHit h;
        h.title = "t";
        h.district_name = district;
        EXPECT_EQ(zcy_hit_to_draft(h, "1", ctx)->region, want);
    }
}

}  // namespace
}  // namespace qm::bid_radar
