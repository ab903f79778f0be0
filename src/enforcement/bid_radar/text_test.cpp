/*
 * Pins the text rules of the bid radar: dates, deadlines, money, the list window, subscriptions,
 * category codes, award parties and hashes. The larger groups are tables of input and expected
 * result, walked by one loop that prints the input on failure, so a broken row names itself.
 * Reference times are passed in as fixed strings, which keeps the results independent of the day
 * the tests run. The tests share no state and can run in any order.
 */
#include "enforcement/bid_radar/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::bid_radar {
namespace {

TEST(BidRadarText, NoticeDatetimeTable) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // Full-width digits, slashes, colons and spaces read like their half-width forms. 下午 adds
    // twelve hours, so 3点 gives 15:00, and a date without a time becomes midnight. Results carry
    // the +08:00 offset whatever the input looked like.
    const Case cases[] = {
        {"发布时间：2025-03-04 09:30", "2025-03-04T09:30:00+08:00"},
        {"2025年3月4日上午9时30分", "2025-03-04T09:30:00+08:00"},
        {"2025年3月4日下午3点", "2025-03-04T15:00:00+08:00"},
        {"２０２５／０３／０４　１０：０５：０９", "2025-03-04T10:05:09+08:00"},
        {"2025/3/4", "2025-03-04T00:00:00+08:00"},
        // An impossible month is passed over for the next date.
        {"编号 2025-13-01，截止 2025-04-02 17:00", "2025-04-02T17:00:00+08:00"},
        // A time that cannot be one leaves midnight.
        {"2025-03-04 25:00", "2025-03-04T00:00:00+08:00"},
        {"没有日期", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_notice_datetime(c.text), c.want) << c.text;
}

TEST(BidRadarText, NormalizeDeadlineTable) {
    // Counting 1,096 days from 2025-03-01 gives 2028-03-01, since that span includes 29 February
    // 2028. The 2028-03-02 rows therefore lie one day past the limit.
    const std::string ref = "2025-03-01T10:00:00+08:00";
    struct Case {
        std::optional<std::string> deadline;
        std::string reference;
        std::optional<std::string> want;
    };
    // Midnight is what a date without a time parses to, so such a deadline is moved to 23:59:59 of
    // its day, while 09:30 stays. 2099-12-31 counts as no deadline, and text that is not a date
    // passes through. With an unreadable reference the distance cannot be measured, so the
    // deadline is kept.
    const Case cases[] = {
        {std::nullopt, ref, std::nullopt},
        {"  ", ref, std::nullopt},
        {"2099-12-31T00:00:00+08:00", ref, std::nullopt},
        {"2025-03-20T00:00:00+08:00", ref, "2025-03-20T23:59:59+08:00"},
        {"2025-03-20T09:30:00+08:00", ref, "2025-03-20T09:30:00+08:00"},
        {"详见公告", ref, "详见公告"},
        // More than 1,096 days after the notice: a typing error of the site.
        {"2028-03-02T10:00:00+08:00", ref, std::nullopt},
        {"2028-03-02T10:00:00+08:00", "unreadable", "2028-03-02T10:00:00+08:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_deadline(c.deadline, c.reference), c.want) << c.deadline.value_or("(none)");
}

TEST(BidRadarText, AmountCentsTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // Results are in cents: 12.5万元 is 125,000 yuan, or 12,500,000 cents. Half a cent rounds up, so
    // 0.005 yuan gives 1. A figure too large for 64 bits stops at the maximum instead of wrapping.
    const Case cases[] = {
        {"预算金额：12.5万元", 12'500'000},
        {"1,234.56元", 123'456},
        {"￥3,000", 300'000},
        {"¥ 0.005", 1},
        {"３万", 3'000'000},
        {"3000", std::nullopt},
        {"无", std::nullopt},
        {"99999999999999999999999万元", std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_amount_cents(c.text, false), c.want) << c.text;
    // The flag decides what a bare number means: refused with false, as in the table, and read as
    // yuan with true.
    EXPECT_EQ(parse_amount_cents("3000", true), 300'000);
}

TEST(BidRadarText, AwardAmountAndValues) {
    // 1,200.5万元 is 12,005,000 yuan, hence 1,200,500,000 cents.
    EXPECT_EQ(parse_award_amount("1,200.5万元"), 1'200'500'000);
    EXPECT_EQ(parse_award_amount("￥800"), 80'000);
    // An approximate figure is not taken as the award amount.
    EXPECT_EQ(parse_award_amount("约800元"), std::nullopt);
    // Separators left at the end are cut off with the blanks; a value that is just a placeholder
    // or a dash counts as missing.
    EXPECT_EQ(clean_award_value("  某某律师事务所 / "), "某某律师事务所");
    EXPECT_EQ(clean_award_value("暂无"), std::nullopt);
    EXPECT_EQ(clean_award_value(" —"), std::nullopt);
}

TEST(BidRadarText, ListDateWindow) {
    const std::string ref = "2025-03-31T08:00:00+08:00";
    // Without an earlier run the window opens seven days back, from 03-31 to 03-24.
    EXPECT_EQ(list_date_window(std::nullopt, ref), "2025-03-24");
    // After a recent run it opens three days before that run, so the two windows overlap.
    EXPECT_EQ(list_date_window("2025-03-30T10:00:00+08:00", ref), "2025-03-27");
    // A long pause: at most thirty days back.
    EXPECT_EQ(list_date_window("2024-12-01T10:00:00+08:00", ref), "2025-03-01");
    // An unreadable last run is treated like none at all.
    EXPECT_EQ(list_date_window("garbage", ref), "2025-03-24");
}

TEST(BidRadarText, SubscriptionChecks) {
    const std::vector<std::string> provinces = {"北京市", "广东省"};
    // A notice without a region, or a subscription without provinces, passes: the filter rejects a
    // place only when it is known and not subscribed.
    EXPECT_TRUE(region_matches_subscription(std::nullopt, provinces));
    EXPECT_TRUE(region_matches_subscription(" ", provinces));
    EXPECT_TRUE(region_matches_subscription("上海市", {}));
    EXPECT_TRUE(region_matches_subscription("北京", provinces));
    EXPECT_TRUE(region_matches_subscription("广东省广州市", provinces));
    EXPECT_FALSE(region_matches_subscription("上海市", provinces));
    // A place is read as its province.
    EXPECT_TRUE(region_matches_subscription("海淀区", provinces));
    EXPECT_FALSE(region_matches_subscription("徐汇区", provinces));

    // Entries are trimmed and blank ones ignored, so this list means 广州 alone.
    const std::vector<std::string> cities = {" 广州 ", ""};
    // A region that names no city, such as a bare province or 省级, cannot be ruled out by city and
    // passes.
    EXPECT_TRUE(city_matches_subscription("广东省", cities));
    EXPECT_TRUE(city_matches_subscription("省级", cities));
    EXPECT_TRUE(city_matches_subscription("广东省广州市", cities));
    EXPECT_FALSE(city_matches_subscription("广东省深圳市", cities));
    // A list of blanks alone sets no limit.
    EXPECT_TRUE(city_matches_subscription("广东省深圳市", {" "}));
}

TEST(BidRadarText, CategoryCode) {
    // Digits with optional dots pass after trimming. A leading letter fails, and so do dots
    // without a digit.
    EXPECT_TRUE(looks_like_category_code(" 2301.01 "));
    EXPECT_FALSE(looks_like_category_code("C2301.01"));
    EXPECT_FALSE(looks_like_category_code("C2301"));
    EXPECT_TRUE(looks_like_category_code("230101"));
    EXPECT_FALSE(looks_like_category_code("......"));
    EXPECT_FALSE(looks_like_category_code(""));
}

TEST(BidRadarText, AwardPartyMatchTable) {
    struct Case {
        const char* name;
        std::optional<std::string> code;
        const char* winner;
        std::optional<std::string> winner_code;
        AwardPartyMatch want;
    };
    constexpr auto by_code = AwardPartyMatch::SameByCreditCode;
    constexpr auto by_name = AwardPartyMatch::SameByName;
    constexpr auto different = AwardPartyMatch::Different;
    // Codes are compared after folding width and letter case, which makes the first row equal. For
    // names, bracket style, blanks, a closing full stop and a bracketed former name do not count,
    // but a branch office is a different party.
    const Case cases[] = {
        // Equal valid codes decide, whatever the names say.
        {"甲公司", "91110000ABCDEFGH1X", "完全不同的名字", "９１１１００００ａｂｃｄｅｆｇｈ１ｘ", by_code},
        // Two valid codes that differ decide too, even over equal names.
        {"某某科技有限公司", "91110000ABCDEFGH1X", "某某科技有限公司", "91110000ABCDEFGH2X", different},
        // An invalid or missing code falls back to the names.
        {"某某科技有限公司", "123", "某某科技有限公司", "91110000ABCDEFGH2X", by_name},
        {"某某科技有限公司", "91110000ABCDEFGH1X", "某某科技有限公司", std::nullopt, by_name},
        {"某某科技【北京】有限公司。", std::nullopt, "某某科技(北京) 有限公司", std::nullopt, by_name},
        {"某某科技有限公司", std::nullopt, "某某科技有限公司(原某某网络有限公司)", std::nullopt, by_name},
        {"某某科技有限公司", std::nullopt, "某某科技有限公司北京分公司", std::nullopt, different},
        // Short names never match: abbreviations are too loose.
        {"某某所", std::nullopt, "某某所", std::nullopt, different},
        {"abcd有限公司", std::nullopt, "ABCD有限公司", std::nullopt, by_name},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_award_party(c.name, c.code, c.winner, c.winner_code), c.want) << c.name << " / " << c.winner;
}

TEST(BidRadarText, ShortHashAndFold) {
    // The hash is the first twelve hex digits of SHA-256.
    EXPECT_EQ(short_text_hash("abc"), "ba7816bf8f01");
    EXPECT_EQ(fold_half_width("ＡＢ１　："), "AB1 :");
}

}  // namespace
}  // namespace qm::bid_radar
