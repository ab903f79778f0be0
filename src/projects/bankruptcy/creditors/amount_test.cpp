/*
 * Runs parse_amount_cents over one table of texts, where each row expects whole cents, no amount
 * or an exact error message.
 */
#include "projects/bankruptcy/creditors/amount.h"

#include <gtest/gtest.h>

namespace qm::bankruptcy::creditors {
namespace {

// The messages are written out again here, so a changed wording in the parser fails the test.
constexpr std::string_view A = "金额格式无效，请核对金额格。";
constexpr std::string_view B = "金额超出可处理范围，请核对金额格。";

struct AmountCase {
    std::string_view text;
    std::optional<std::int64_t> cents;  // none with an empty error: no amount
    std::string_view error = {};
};

// Neighbouring rows often sit on both sides of a limit: 0.005 rounds up to 1 cent and 0.0049 down
// to 0, and half a cent more than the largest amount is out of range. Rows with no value and no
// error stand for blank or placeholder cells.
TEST(ParseAmountCents, EdgeTable) {
    const AmountCase cases[] = {
        {"1,234.56", 123456},
        {"¥1,234.5元", 123450},
        {"１２３．４５", 12345},
        {"1 234", 123400},
        {"￥\u3000８８\u00A0元", 8800},
        {"１，２３４", 123400},
        {"－５", -500},
        {"12.344", 1234},
        {"-12.345", -1235},
        {"0.005", 1},
        {"0.0049", 0},
        {"1.5e2", 15000},
        {"5e-3", 1},
        {"1E-3", 0},
        {"1e-10000", 0},
        {"1e10000", std::nullopt, B},
        {"1e10001", std::nullopt, A},
        {"1e", std::nullopt, A},
        {"1e+", std::nullopt, A},
        {"e5", std::nullopt, A},
        {"1e2e3", std::nullopt, A},
        {"1e99999999999", std::nullopt, A},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"- ", std::nullopt},
        {"/", std::nullopt},
        {"+", std::nullopt, A},
        {".", std::nullopt, A},
        {"--5", std::nullopt, A},
        {"+-5", std::nullopt, A},
        {"-+5", std::nullopt, A},
        {"1.2.3", std::nullopt, A},
        {"12,34", std::nullopt, A},
        {"1234,567", std::nullopt, A},
        {",123", std::nullopt, A},
        {"12a", std::nullopt, A},
        {"1.2a", std::nullopt, A},
        {"1,234,567.891", 123456789},
        {".5", 50},
        {"5.", 500},
        {"000.00", 0},
        {"-0", 0},
        {"0.00000000000000000000009", 0},
        {"99,999,999,999,999.99", 9'999'999'999'999'999},
        {"99,999,999,999,999.995", std::nullopt, B},
        {"100,000,000,000,000", std::nullopt, B},
        {"-99999999999999.99", -9'999'999'999'999'999},
    };
    for (const AmountCase& c : cases) {
        const AmountCents got = parse_amount_cents(c.text);
        // An expected error is settled first, because a row without cents would otherwise look the
        // same as one expecting no amount.
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        // Compares the optionals themselves, so an empty cell read as 0 cents fails.
        EXPECT_EQ(*got, c.cents) << c.text;
    }
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
