/*
 * Pins the shared filter functions that the site sources lean on: finding a province or region in
 * a title, telling result notices from open ones, tagging the legal service and hashing a notice.
 * Many cases are about precedence, that is, which of two possible readings of a text wins.
 */
#include "enforcement/bid_radar/filter.h"

#include <gtest/gtest.h>

namespace qm::bid_radar {
namespace {

TEST(BidRadarFilter, TheKeywordTableHasEveryProvince) {
    // The exact size makes a dropped or added keyword show up here, so a change to the table has
    // to update this number.
    EXPECT_EQ(region_keyword_table().size(), 452u);
    for (std::string_view p : province_short_names()) EXPECT_FALSE(province_places(p).empty()) << p;
}

// Overlapping place names: 朝阳区 belongs to 北京 but 朝阳市 to 辽宁, and 海南藏族自治州 must give 青海 although it
// starts with the name of another province.
TEST(BidRadarFilter, RegionKeywordTable) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"北京朝阳区政府采购", "北京"},
        {"沈阳市和平区", "辽宁"},
        {"吉林市", "吉林"},
        {"朝阳市某局", "辽宁"},
        {"海南藏族自治州", "青海"},
        {"某某单位", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(match_region_keyword(c.text), c.want) << c.text;
}

TEST(BidRadarFilter, NormalizeProvince) {
    EXPECT_EQ(normalize_province("广西壮族自治区"), "广西");
    EXPECT_EQ(normalize_province("内蒙古自治区"), "内蒙古");
    EXPECT_EQ(normalize_province("北京市"), "北京");
    EXPECT_EQ(normalize_province(" 广东省深圳某地 "), "广东");
    EXPECT_EQ(normalize_province("省级"), std::nullopt);
}

// A hint that agrees with the title's province is kept as written, and one from another province
// loses to the title. With no place in the title, infer drops an unknown hint such as 某地, while
// resolve falls back to it, trimmed.
TEST(BidRadarFilter, NoticeRegion) {
    EXPECT_EQ(infer_notice_region("广州市某局法律顾问", std::nullopt), "广东广州市");
    EXPECT_EQ(infer_notice_region("广州市某局法律顾问", std::string("广东省广州市天河区")), "广东省广州市天河区");
    EXPECT_EQ(infer_notice_region("广州市某局法律顾问", std::string("北京市")), "广东广州市");
    EXPECT_EQ(infer_notice_region("某局法律顾问", std::string(" 北京市 ")), "北京市");
    EXPECT_EQ(infer_notice_region("某局法律顾问", std::string("某地")), std::nullopt);
    EXPECT_EQ(resolve_notice_region("某局法律顾问", std::string(" 某地 ")), "某地");
    EXPECT_EQ(resolve_notice_region("深圳市某局", std::string("广东省")), "广东省");
    EXPECT_EQ(resolve_notice_region("深圳市某局", std::string("上海市")), "广东深圳市");
    EXPECT_EQ(resolve_notice_region("某局", std::nullopt), std::nullopt);
}

TEST(BidRadarFilter, NoticeTypeAndLegalService) {
    EXPECT_TRUE(is_result_notice("某项目中标(成交)结果公告"));
    EXPECT_FALSE(is_result_notice("某项目招标公告"));
    // 更正 outranks 单一来源 when a title holds both; the second argument comes back only if no type
    // word is found.
    EXPECT_EQ(notice_type_of_title("某项目更正公告（单一来源）", "招标公告"), "更正公告");
    EXPECT_EQ(notice_type_of_title("某项目单一来源公示", "招标公告"), "单一来源");
    EXPECT_EQ(notice_type_of_title("某项目成交公告", "招标公告"), "成交");
    EXPECT_EQ(notice_type_of_title("某项目采购公告", "招标公告"), "招标公告");
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"某某招标代理机构选取", "其他"}, {"法律顾问及诉讼代理", "顾问"}, {"仲裁案件代理", "诉讼代理"},
        {"仲裁服务", "诉讼代理"},         {"公证服务采购", "司法辅助"},     {"破产管理人选聘", "破产选聘"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_legal_service(c.text), c.want) << c.text;
}

TEST(BidRadarFilter, RawHash) {
    const auto none = notice_raw_hash("u", "t", "p", std::nullopt);
    const auto zero = notice_raw_hash("u", "t", "p", 0);
    EXPECT_EQ(none.size(), 64u);
    // An absent fourth argument must not hash like 0, or the two notices could not be told apart.
    EXPECT_NE(none, zero);
    EXPECT_EQ(notice_raw_hash("u", "t", "p", -5), notice_raw_hash("u", "t", "p", -5));
}

}  // namespace
}  // namespace qm::bid_radar
