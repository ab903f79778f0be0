/*
 * Pins down the readers, the rounding arithmetic and the display forms with literal inputs and
 * results. A refusal shows as an empty optional or, for the capital-amount reader, as an output
 * vector that gains no entry. Decimal readings are compared as text through format_decimal, so a
 * fault in that formatter would also surface in the tables for amounts and tax rates.
 */
#include "casework/contract_review/amounts.h"

#include <gtest/gtest.h>

namespace qm::contract_review {
namespace {

// Compares by value, not by representation: format_decimal drops trailing zeros, so 1350 at scale
// 2 and 135 at scale 1 both become "13.5".
std::string decimal_text(const std::optional<ScaledDecimal>& v) {
    return v ? format_decimal(v->mantissa, v->scale) : "none";
}

// The near pairs mark the limits. "5千" multiplies to 5000, but "3千克" stays 3 because 千克 is a unit
// of weight. A comma must be followed by groups of exactly three digits, so "1,23" and "1,2345"
// are both refused.
TEST(AmountText, ReadsFiguresAndRefusesWhatIsNotAnExactAmount) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // format_decimal, or "none"
    } cases[] = {
        {"1,234.50元", "1234.5"}, {"¥1,234.5", "1234.5"}, {"人民币 12万元", "120000"}, {"5千", "5000"},
        {"3台", "3"}, {"100", "100"}, {"１２，３４５．６元", "12345.6"}, {"3千克", "3"}, {"2万件", "20000"},
        {"¥¥100", "100"}, {"RMB100元", "100"},
        {"约5万元", "none"}, {"10%", "none"}, {"-3", "none"}, {"1,23", "none"}, {"USD 5", "none"},
        {"12,34", "none"}, {"1,2345", "none"}, {"1.2.3", "none"}, {"2万美元", "none"}, {"50%", "none"},
        {"100余万", "none"}, {"1000左右", "none"}, {"", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_text(parse_amount_text(c.text)), c.expected) << c.text;
}

TEST(AmountText, RoundsToFenHalfAwayFromZero) {
    // 1.005 yuan is 100.5 fen, which goes up to 101; the negative twin goes to -101, where
    // rounding towards positive infinity would give -100.
    EXPECT_EQ(to_fen({1005, 3}), Fen(101));
    EXPECT_EQ(to_fen({-1005, 3}), Fen(-101));
    EXPECT_EQ(to_fen({12, 0}), Fen(1200));
    // The value is far below one fen, yet the scale of 23 gives nothing instead of zero.
    EXPECT_EQ(to_fen({1, 23}), std::nullopt);
}

// Shortened spoken forms are refused because their last digit lacks a unit: "一万五" gives nothing,
// while "一万五千" gives 15000. A leading 十 may stand alone for 10, but after 百 it needs its own
// digit, so "一百十" fails and "一百五十" reads as 150.
TEST(CapitalNumerals, ReadsIntegersByTheirSections) {
    struct Case {
        std::string_view text;
        std::optional<long long> value;
    } cases[] = {
        {"两千", 2000}, {"十", 10}, {"十五", 15}, {"百", 100}, {"一万五", std::nullopt}, {"一万五千", 15000},
        {"一万零五百", 10500}, {"一亿零五百万", 105000000}, {"亿", std::nullopt}, {"一百五", std::nullopt},
        {"一百零五", 105}, {"一百五十", 150}, {"三千二", std::nullopt}, {"一百十", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_cn_integer(c.text);
        if (c.value) {
            // Must be the fatal form, since the next line dereferences v.
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(static_cast<long long>(*v), *c.value) << c.text;
        } else {
            EXPECT_FALSE(v) << c.text;
        }
    }
}

// Expected values are in fen: 伍元零伍分 is 5 × 100 + 5 = 505. Zero is a real amount, so "零元" yields an
// entry, while "元整" has no digit and yields none. 拾 needs a digit before it here, unlike 十 in
// parse_cn_integer.
TEST(CapitalNumerals, ReadsAmountRuns) {
    struct Case {
        std::string_view run;
        std::optional<long long> fen;
    } cases[] = {
        {"壹万贰仟叁佰肆拾伍元陆角柒分", 1234567}, {"伍佰元整", 50000}, {"零元", 0}, {"元整", std::nullopt},
        {"叁元伍", std::nullopt}, {"伍角陆角", std::nullopt}, {"拾元", std::nullopt}, {"伍元零伍分", 505},
    };
    for (const auto& c : cases) {
        // The reader appends, so each case needs its own empty vector for the size checks to hold.
        std::vector<CapitalAmount> out;
        std::string text(c.run);
        parse_cn_upper_amount(text, 0, text.size(), out);
        if (c.fen) {
            ASSERT_EQ(out.size(), 1u) << c.run;
            EXPECT_EQ(static_cast<long long>(out[0].fen), *c.fen) << c.run;
        } else {
            EXPECT_TRUE(out.empty()) << c.run;
        }
    }
    // At most 40 characters in a run.
    auto zeros = [](int n) { std::string s; for (int i = 0; i < n; ++i) s += "零"; return s; };
    std::vector<CapitalAmount> out;
    // 38 zeros plus 壹元 make exactly 40 characters, and 39 make 41. The limit counts characters,
    // while the offsets passed below are bytes.
    std::string forty = zeros(38) + "壹元", forty_one = zeros(39) + "壹元";
    parse_cn_upper_amount(forty, 0, forty.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<long long>(out[0].fen), 100);
    // Appends to the same vector, so a size that is still 1 proves the longer run was refused.
    parse_cn_upper_amount(forty_one, 0, forty_one.size(), out);
    EXPECT_EQ(out.size(), 1u);
}

// A bare number is no amount: the 3 in 第3条 has neither a currency sign nor a money unit. The
// capital form in the brackets is not reported either, which leaves one match.
TEST(FigureAmounts, FindsAmountsWithUnitsOrSigns) {
    std::string text = "第3条 人民币10,000元（大写：壹万元整）";
    auto found = find_figure_amounts(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(static_cast<long long>(found[0].fen), 1000000);
    EXPECT_EQ(text.substr(found[0].start, 1), "1");
    // The span takes in the unit 元 but not the 人民币 in front.
    EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "10,000元");

    struct Case {
        std::string_view text;
        size_t count;
    } cases[] = {{"100元", 1}, {"¥100", 1}, {"12.5万元", 1}, {"10 万", 1}, {"第5条", 0}, {"2024年", 0}, {"100亿元", 0}};
    for (const auto& c : cases) EXPECT_EQ(find_figure_amounts(c.text).size(), c.count) << c.text;
}

TEST(TaxRates, ReadPercentFormsAsFractions) {
    for (std::string_view text : {"13%", "13％", "百分之十三", "0.13", "百分之13"})
        EXPECT_EQ(decimal_text(parse_tax_rate(text)), "0.13") << text;
    EXPECT_EQ(decimal_text(parse_tax_rate("免税")), "0");
    // Without a percent sign the number is taken as it stands, so "13" is thirteen, not 0.13.
    EXPECT_EQ(decimal_text(parse_tax_rate("13")), "13");
    EXPECT_EQ(decimal_text(parse_tax_rate("6.5%")), "0.065");
}

TEST(Arithmetic, RoundsProductsAndTaxes) {
    EXPECT_EQ(mul_scaled_round(100000, 13, 2), __int128(13000));
    // Computed as 100000 × 13 ÷ (100 + 13) = 11504.42…, rounded to 11504 fen.
    EXPECT_EQ(tax_from_gross(100000, 13, 2), __int128(11504));  // 1,000.00 × 0.13 ÷ 1.13
    EXPECT_EQ(mul_scaled_round(-5, 1, 1), __int128(-1));        // −0.5 rounds away from zero
    EXPECT_EQ(mul_scaled_round(1, 1, 21), std::nullopt);
    // 2^120 fits in a signed 128-bit integer, but the product 2^240 does not; overflow must give
    // nothing, not a wrapped number.
    __int128 huge = __int128(1) << 120;
    EXPECT_EQ(mul_scaled_round(huge, huge, 0), std::nullopt);
}

TEST(Display, FormatsFenAndDecimals) {
    EXPECT_EQ(format_fen(0), "0.00");
    EXPECT_EQ(format_fen(100), "1.00");
    EXPECT_EQ(format_fen(100000000), "1,000,000.00");
    EXPECT_EQ(format_fen(123456789), "1,234,567.89");
    // The whole part is zero, so the sign has to be written separately from it.
    EXPECT_EQ(format_fen(-5), "-0.05");
    EXPECT_EQ(format_decimal(1300, 2), "13");
    EXPECT_EQ(format_decimal(1350, 2), "13.5");
    EXPECT_EQ(format_decimal(13, 2), "0.13");
    EXPECT_EQ(format_decimal(-5, 3), "-0.005");
}

TEST(Digits, SignedDigitsOnly) {
    EXPECT_EQ(parse_signed_digits_i128("-42"), __int128(-42));
    EXPECT_EQ(parse_signed_digits_i128("+7"), __int128(7));
    EXPECT_EQ(parse_signed_digits_i128("-"), std::nullopt);
    // One stray character voids the whole text; the leading 1 is not returned.
    EXPECT_EQ(parse_signed_digits_i128("1a"), std::nullopt);
}

}  // namespace
}  // namespace qm::contract_review
