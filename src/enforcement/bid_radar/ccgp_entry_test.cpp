#include "enforcement/bid_radar/ccgp_entry.h"

#include <gtest/gtest.h>

#include "enforcement/bid_radar/filter.h"

namespace qm::bid_radar {
namespace {

constexpr const char* kRun = "2024-03-20T09:00:00+08:00";

CcgpListEntry entry(std::string url = "https://www.ccgp.gov.cn/cggg/t20240315_2191.htm") {
    CcgpListEntry e;
    e.title = "某局法律顾问服务采购公告";
    e.url = std::move(url);
    return e;
}

TEST(CcgpEntry, PublishedTimeFallsBackToTheAddress) {
    const auto n = parse_ccgp_list_item(entry(), {}, "公开招标", {"法律顾问"}, kRun);
    EXPECT_EQ(n.published_at, "2024-03-15T00:00:00+08:00");
    EXPECT_EQ(n.source_id, "ccgp");
    EXPECT_EQ(n.first_seen_at, kRun);
    EXPECT_EQ(n.matched_keywords, std::vector<std::string>{"法律顾问"});
    EXPECT_EQ(n.notice_type, "公开招标");
    EXPECT_EQ(n.legal_service_tag, "顾问");
    const auto no_date = parse_ccgp_list_item(entry("https://www.ccgp.gov.cn/cggg/a.htm"), {}, "公开招标", {}, kRun);
    EXPECT_EQ(no_date.published_at, kRun);
}

TEST(CcgpEntry, ProjectNumberAndId) {
    BidNoticeDetail d;
    d.project_no = "（ＺＪ-2024）号";
    const auto n = parse_ccgp_list_item(entry(), d, "公开招标", {}, kRun);
    EXPECT_EQ(n.project_no, "ZJ-2024号");
    EXPECT_TRUE(n.id.starts_with("ccgp:ZJ-2024号:"));
    d.project_no = " 【】 ";
    const auto bare = parse_ccgp_list_item(entry(), d, "公开招标", {}, kRun);
    EXPECT_FALSE(bare.project_no);
    EXPECT_EQ(bare.id, "ccgp:" + bare.raw_hash);
    BidNoticeDetail budget;
    budget.budget_amount_cents = 100;
    EXPECT_NE(parse_ccgp_list_item(entry(), budget, "公开招标", {}, kRun).raw_hash,
              parse_ccgp_list_item(entry(), {}, "公开招标", {}, kRun).raw_hash);
}

TEST(CcgpEntry, RegionTable) {
    struct Case {
        std::optional<std::string> detail, list, want;
    };
    const Case cases[] = {
        {"朝阳区", "江苏", "朝阳区"},
        {"开发区", "江苏", "江苏 开发区"},
        {"江苏南京", "江苏", "江苏南京"},
        {std::nullopt, " 江苏 ", "江苏"},
        {"开发区", std::nullopt, "开发区"},
        {"开发区", "某地", "开发区"},
        {" ", "", std::nullopt},
    };
    for (const Case& c : cases) {
        CcgpListEntry e = entry();
        e.region = c.list;
        BidNoticeDetail d;
        d.region = c.detail;
        EXPECT_EQ(ccgp_item_region(e, d), c.want) << c.detail.value_or("-") << " / " << c.list.value_or("-");
    }
}

TEST(CcgpEntry, ResultNoticesKeepTheirTypeText) {
    CcgpListEntry e = entry();
    e.title = "某项目中标(成交)结果公告";
    e.notice_type = " 中标公告 ";
    EXPECT_EQ(parse_ccgp_list_item(e, {}, "中标（成交）结果公告", {}, kRun).notice_type, "中标公告");
    e.notice_type.reset();
    EXPECT_EQ(parse_ccgp_list_item(e, {}, "中标（成交）结果公告", {}, kRun).notice_type, "中标（成交）结果公告");
    e.title = "某项目更正公告";
    EXPECT_EQ(parse_ccgp_list_item(e, {}, "公开招标", {}, kRun).notice_type, "更正公告");
}

TEST(NoticeFilter, Table) {
    BidRadarSettings s;
    s.regions = {"北京市"};
    s.exclude_keywords = {"物业"};
    s.min_budget_cents = 1'000'000;
    struct Case {
        std::optional<std::int64_t> budget;
        const char* title;
        std::optional<std::string> region;
        std::optional<std::string> rejection;
        std::vector<std::string> keywords;
    };
    const Case cases[] = {
        {std::nullopt, "某局常年法律顾问服务", "北京市", std::nullopt, {"法律顾问"}},
        {std::nullopt, "某局诉讼代理律师服务", "海淀区", std::nullopt, {"律师", "诉讼"}},
        {std::nullopt, "某法院司法拍卖法律服务", "北京市", "拍卖公告", {}},
        {std::nullopt, "物业法律顾问", "北京市", "含排除词：物业", {}},
        {500, "法律顾问", "北京市", "预算低于下限", {}},
        {std::nullopt, "法律顾问", "上海市", "不在订阅地区", {}},
        {std::nullopt, "办公家具采购", "北京市", "与法律服务无关", {}},
    };
    for (const Case& c : cases) {
        const auto r = filter_notice({c.budget, c.title, std::nullopt, std::nullopt, c.region}, s);
        EXPECT_EQ(r.rejection, c.rejection) << c.title;
        if (!c.rejection) EXPECT_EQ(r.keywords, c.keywords) << c.title;
    }
}

}  // namespace
}  // namespace qm::bid_radar
