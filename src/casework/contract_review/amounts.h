// Exact amounts for the contract checks: figures and Chinese capital
// numerals read into whole fen (signed 128-bit), quantities and rates kept
// as a 128-bit mantissa with a decimal scale, the rounding products of the
// price-table check and the display forms of the findings. Nothing here
// uses floating point; unreadable, approximate, negative or overflowing
// input gives nothing rather than a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::contract_review {

using Fen = __int128;

struct ScaledDecimal {
    __int128 mantissa = 0;
    std::uint32_t scale = 0;  // digits after the decimal point
    bool operator==(const ScaledDecimal&) const = default;
};

// An amount found in a paragraph's text, with its byte span there.
struct FigureAmount {
    Fen fen = 0;
    size_t start = 0;
    size_t end = 0;
};
struct CapitalAmount {
    Fen fen = 0;
    size_t start = 0;
    size_t end = 0;
};

// Full-width digits, %, comma, full stop and minus forms to ASCII.
std::string normalize_number_text(std::string_view text);
// One amount, quantity or price written in figures ("1,234.50元", "¥1,234.5",
// "人民币 12万元", "5千", "3台"); not "约5万元", "10%", "-3", "1,23", "USD 5".
std::optional<ScaledDecimal> parse_amount_text(std::string_view text);
std::optional<Fen> to_fen(const ScaledDecimal& value);
bool is_count_unit_start(std::string_view text);

std::optional<int> cn_digit_value(char32_t c);
std::optional<__int128> parse_cn_integer(std::string_view text);
// Reads one run of capital-amount characters (bytes [start, end) of
// `text`) and appends its amount, if it is one.
void parse_cn_upper_amount(std::string_view text, size_t start, size_t end, std::vector<CapitalAmount>& out);
// Byte length of the leading run of capital-amount characters.
size_t cn_upper_prefix_len(std::string_view text);
bool is_cn_upper_char(char32_t c);

std::vector<FigureAmount> find_figure_amounts(std::string_view text);
// Characters before byte `offset`.
size_t char_index_of(std::string_view text, size_t offset);

// round(a × b ÷ 10^scale), halves away from zero.
std::optional<__int128> mul_scaled_round(__int128 a, __int128 b, std::uint32_t scale);
// The tax contained in a tax-inclusive amount.
std::optional<Fen> tax_from_gross(Fen gross, __int128 rate_mantissa, std::uint32_t rate_scale);
// "13%", "13％", "百分之十三", "0.13" → 0.13; "免税" → 0.
std::optional<ScaledDecimal> parse_tax_rate(std::string_view text);

// 123456789 fen → "1,234,567.89"; −5 → "-0.05".
std::string format_fen(Fen fen);
// (1350, 2) → "13.5"; (13, 2) → "0.13".
std::string format_decimal(__int128 mantissa, std::uint32_t scale);
std::string int128_text(__int128 value);

// "+"/"-" and ASCII digits only.
std::optional<__int128> parse_signed_digits_i128(std::string_view text);

}  // namespace qm::contract_review
