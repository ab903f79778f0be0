/*
 * Covers the path from the JSON answer to notice and award drafts: error texts, publication times,
 * detail addresses, regions and the counters. Single records are filled in by hand to vary one
 * field at a time, and the last test runs a whole parsed page through the list step with shared
 * state.
 */
#include "enforcement/bid_radar/gdggzy_source.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

constexpr const char* kRoot = "http://127.0.0.1:9";
constexpr const char* kRun = "2025-03-10T09:00:00+08:00";

BidRadarRunContext context() {
    BidRadarRunContext c;
    c.reference_time = kRun;
    // The key is the one take_gdggzy_list_record asks for when it builds addresses.
    c.site_roots["gdggzy"] = kRoot;
    return c;
}

TEST(GdggzySource, ResponseCodes) {
    const std::string name = "解析广东省公共资源交易平台页面失败：";
    struct Case {
        const char* body;
        std::optional<std::string> error;
    };
    // A missing errcode reads as -1. An empty errmsg still replaces the errcode text, which leaves
    // just the prefix.
    const Case cases[] = {
        {R"({"errcode":0,"data":{"pageData":[]}})", std::nullopt},
        {R"({"errcode":0,"data":{}})", name + "回包缺少 pageData"},
        {R"({"errcode":0,"data":null})", name + "回包缺少 pageData"},
        {R"({"errcode":0})", name + "回包缺少 pageData"},
        {R"({"data":{"pageData":[]}})", name + "errcode=-1"},
        {R"({"errcode":500,"errmsg":""})", name},
        {R"({"errcode":500})", name + "errcode=500"},
    };
    for (const Case& c : cases) {
        const auto r = parse_gdggzy_list_response(c.body);
        if (!c.error) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_TRUE(r->empty());
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text(), *c.error) << c.body;
        }
    }
    // A quoted number, a fraction and a number in a text field must each fail as a parse error and
    // not be converted.
    for (const char* bad : {R"({"errcode":"0"})", R"({"errcode":1.5})", R"({"errcode":0,"data":{"pageData":[{"noticeId":5}]}})"})
        EXPECT_EQ(parse_gdggzy_list_response(bad).error().kind, BidRadarError::Kind::Parse) << bad;
}

TEST(GdggzySource, PublishedTimeTable) {
    const auto ctx = context();
    struct Case {
        const char* date;
        std::string want;
    };
    // Missing parts count as zero and digits past the seconds are ignored. 202403012530000 has
    // hour 25, so only its day is kept. Dashes, 30 February and a seven-digit text fall back to
    // the run's time.
    const Case cases[] = {
        {"20240301", "2024-03-01T00:00:00+08:00"},
        {"2024030115", "2024-03-01T15:00:00+08:00"},
        {"202403011530", "2024-03-01T15:30:00+08:00"},
        {"20240301153045123", "2024-03-01T15:30:45+08:00"},
        {"202403012530000", "2024-03-01T00:00:00+08:00"},
        {"2024-03-01", kRun},
        {"20240230", kRun},
        {"2024030", kRun},
    };
    for (const Case& c : cases) {
        GdggzyRecord r;
        r.notice_title = "t";
        r.publish_date = c.date;
        // The title is the one field a draft requires, and it is set above, so the result can be
        // dereferenced.
        EXPECT_EQ(gdggzy_record_to_draft(r, "a", ctx)->published_at, c.want) << c.date;
    }
}

TEST(GdggzySource, DetailAddressAndRegion) {
    GdggzyRecord r;
    r.notice_id = "N1";
    r.trading_process = " 3111 ";
    r.notice_second_type = "R";
    r.project_type = "A01";
    r.project_code = "GD 01";
    r.site_code = "44 00";
    r.publish_date = "20240301";
    r.pub_service_plat = "广 ";
    r.notice_second_type_desc = "公告";
    const auto url = gdggzy_detail_url(r, kRoot);
    ASSERT_TRUE(url);
    // The process code and the platform name lose their outer spaces before they are used, while
    // the space inside the project code becomes %20.
    EXPECT_EQ(*url,
              "http://127.0.0.1:9/#/44/new/jygg/v3/R?noticeId=N1&projectCode=GD%2001&bizCode=3111&siteCode=44 00"
              "&publishDate=20240301&source=%E5%B9%BF&titleDetails=%E5%85%AC%E5%91%8A&classify=A01");
    // RR shows that classify depends on equality with R and not on a shared first letter.
    r.notice_second_type = "RR";
    EXPECT_TRUE(gdggzy_detail_url(r, kRoot)->ends_with("&classify="));
    // Without a notice id there is no address at all, and not one with an empty parameter.
    r.notice_id.reset();
    EXPECT_FALSE(gdggzy_detail_url(r, kRoot));

    const auto ctx = context();
    // An absent name and 省级 both mean the whole province, and a name that already carries 广东省 does
    // not get it twice.
    for (const auto& [name, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "广东省"}, {"省级", "广东省"}, {"广东省深圳市", "广东省深圳市"}, {"深圳市", "广东省深圳市"}}) {
        GdggzyRecord g;
        g.notice_title = "某项目";
        g.region_name = name;
        EXPECT_EQ(gdggzy_record_to_draft(g, "a", ctx)->region, want) << name.value_or("-");
    }
}

TEST(GdggzySource, RecordsAreSortedAndCounted) {
    // Record 1 comes twice under one address, 2 is an award, 3 names candidates, 4 has an unlisted
    // code and 5 has no title.
    auto records = parse_gdggzy_list_response(R"({"errcode":0,"data":{"pageData":[
        {"noticeId":"1","tradingProcess":" 3111 ","noticeSecondType":"A","noticeTitle":"某市法律顾问服务采购",
         "regionName":"广州市","publishDate":"20240301"},
        {"noticeId":"1","tradingProcess":"3111","noticeSecondType":"A","noticeTitle":"重复的地址",
         "regionName":"广州市","publishDate":"20240301"},
        {"noticeId":"2","tradingProcess":"3141","noticeSecondType":"A","noticeTitle":"法律服务中标结果"},
        {"noticeId":"3","tradingProcess":"3151","noticeSecondType":"A","noticeTitle":"法律服务中标候选人公示"},
        {"noticeId":"4","tradingProcess":"3112","noticeSecondType":"A","noticeTitle":"法律顾问"},
        {"noticeId":"5","tradingProcess":"3822","noticeSecondType":"A"}
    ]}})");
    ASSERT_TRUE(records) << records.error().text();
    const auto ctx = context();
    std::set<std::string> seen;
    SourceOutcome outcome;
    std::vector<BidNoticeDraft> notices;
    std::vector<BidAwardDraft> awards;
    for (const auto& r : *records) take_gdggzy_list_record(ctx, r, seen, outcome, notices, awards);
    EXPECT_EQ(outcome.scanned, 4u);  // 1, 2, 3, 5
    // Record 3 has an award code too, but its 候选人 title removes it before it can be counted.
    EXPECT_EQ(outcome.awards_scanned, 1u);
    EXPECT_EQ(outcome.keyword_matched, 1u);
    ASSERT_EQ(notices.size(), 1u);
    // The record says just 广州市; the province was put in front.
    EXPECT_EQ(notices[0].region, "广东省广州市");
    EXPECT_EQ(notices[0].published_at, "2024-03-01T00:00:00+08:00");
    ASSERT_EQ(awards.size(), 1u);
    EXPECT_EQ(awards[0].package_no, "1");
}

}  // namespace
}  // namespace qm::bid_radar
