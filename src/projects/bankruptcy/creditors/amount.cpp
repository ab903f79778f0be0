/*
 * Turns amount text into whole cents with integer digit arithmetic, never passing through floating
 * point. The text is first normalized, then split into exponent, sign, integer part and fraction;
 * the joined digits and the exponent tell how many digits stand at or above the cent, and the next
 * one decides the rounding. Malformed text and amounts out of range are reported with different
 * messages, while a blank or placeholder cell is a success without a value.
 */
#include "projects/bankruptcy/creditors/amount.h"

#include <limits>

#include "foundation/core/utf8.h"

namespace qm::bankruptcy::creditors {

namespace {

constexpr std::string_view kBadAmount = "金额格式无效，请核对金额格。";
constexpr std::string_view kAmountTooLarge = "金额超出可处理范围，请核对金额格。";
// An exponent beyond this counts as malformed, not as too large: "1e10000" gives the range message
// and "1e10001" the format message.
constexpr std::int64_t kMaxExponent = 10'000;
// The digit count of kMaxAmountCents. Longer amounts are refused before any digit is added up,
// which keeps the sum far inside 64 bits.
constexpr std::int64_t kMaxCentDigits = 16;

AmountCents bad() { return std::unexpected(std::string(kBadAmount)); }
AmountCents too_large() { return std::unexpected(std::string(kAmountTooLarge)); }

// True for empty text; callers that need at least one digit check for that themselves.
bool all_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal integer with at most one sign that fits 32 bits.
std::optional<std::int64_t> exponent_of(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !all_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
        // Checked at each digit, so a long run of digits cannot overflow. The extra one lets
        // 2147483648 through for the negative case; the check after the sign refuses it when
        // positive.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return value;
}

// The integer part without its commas, or none when it is malformed.
std::optional<std::string> integer_digits(std::string_view part) {
    // Without commas any length is accepted, even none, so that ".5" can have an empty integer
    // part.
    if (part.find(',') == std::string_view::npos) {
        if (!all_digits(part)) return std::nullopt;
        return std::string(part);
    }
    std::string out;
    bool first = true;
    while (true) {
        const auto comma = part.find(',');
        const std::string_view group = part.substr(0, comma);
        // Once there is a comma the grouping must be exact: one to three digits first, then groups
        // of three. "1,234" passes; "12,34" and "1234,567" do not.
        const bool size_ok = first ? (!group.empty() && group.size() <= 3) : group.size() == 3;
        if (!size_ok || !all_digits(group)) return std::nullopt;
        out += group;
        first = false;
        if (comma == std::string_view::npos) break;
        part.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

std::string normalize_amount_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        const std::string_view raw = text.substr(pos, step.length);
        pos += step.length;
        // Undecodable bytes are kept, so the parser refuses the text instead of reading an amount
        // with something silently left out.
        if (!step.valid) {
            out += raw;
            continue;
        }
        const char32_t c = step.scalar;
        if (core::is_unicode_whitespace(c) || c == U'\u00A5' || c == U'\uFFE5' || c == U'\u5143') continue;
        if (c >= U'\uFF10' && c <= U'\uFF19') {
            out += static_cast<char>('0' + (c - U'\uFF10'));
        } else if (c >= U'\uFF0B' && c <= U'\uFF0E') {
            out += static_cast<char>('+' + (c - U'\uFF0B'));  // + , - . are consecutive in ASCII too
        } else {
            out += raw;
        }
    }
    return out;
}

AmountCents parse_amount_cents(std::string_view input) {
    const std::string text = normalize_amount_text(input);
    // Tested after normalizing, so "- " also means no amount.
    if (text.empty() || text == "-" || text == "/") return std::optional<std::int64_t>();

    std::string_view mantissa = text;
    std::int64_t exponent = 0;
    const auto marker = text.find_first_of("eE");
    if (marker != std::string::npos) {
        if (text.find_first_of("eE", marker + 1) != std::string::npos) return bad();
        const auto e = exponent_of(std::string_view(text).substr(marker + 1));
        if (!e || *e > kMaxExponent || *e < -kMaxExponent) return bad();
        exponent = *e;
        mantissa = std::string_view(text).substr(0, marker);
    }

    const bool negative = mantissa.starts_with('-');
    // Only one sign is taken off. A second one, as in "--5", stays in the integer part and fails
    // the digit check.
    if (mantissa.starts_with('-') || mantissa.starts_with('+')) mantissa.remove_prefix(1);

    std::string_view integer_part = mantissa, fraction_part;
    const auto point = mantissa.find('.');
    if (point != std::string_view::npos) {
        integer_part = mantissa.substr(0, point);
        fraction_part = mantissa.substr(point + 1);
        if (fraction_part.find('.') != std::string_view::npos) return bad();
    }
    if (!all_digits(fraction_part)) return bad();
    const auto whole = integer_digits(integer_part);
    if (!whole) return bad();

    const std::string all = *whole + std::string(fraction_part);
    // No digit at all, as in "+", "." or "e5".
    if (all.empty()) return bad();
    const auto first_significant = all.find_first_not_of('0');
    // Zero whatever its sign or exponent; beyond this point there is a first significant digit to
    // look at.
    if (first_significant == std::string::npos) return std::optional<std::int64_t>(0);
    const std::string_view digits = std::string_view(all).substr(first_significant);

    const auto n = static_cast<std::int64_t>(digits.size());
    const auto f = static_cast<std::int64_t>(fraction_part.size());
    // For "1.5e2" the digits are "15", so n is 2, f is 1 and k is 2 + 2 - 1 + 2 = 5: both digits
    // are taken and three zeros follow, giving 15000 cents.
    const std::int64_t k = n + exponent - f + 2;  // digits at or above the cent
    std::int64_t cents = 0;
    if (k < 0) {
        cents = 0;
    } else if (k == 0) {
        // The first digit stands just below the cent: "0.005" has n 1 and f 3, so k is 0 and the 5
        // rounds up to 1. With k below zero the amount is under a tenth of a cent.
        cents = digits[0] >= '5' ? 1 : 0;
    } else if (k > kMaxCentDigits) {
        return too_large();
    } else {
        const std::int64_t taken = std::min(n, k);
        for (std::int64_t i = 0; i < taken; ++i) cents = cents * 10 + (digits[static_cast<std::size_t>(i)] - '0');
        for (std::int64_t i = n; i < k; ++i) cents *= 10;
        // The first dropped digit settles the rounding. "-12.345" has k 4: 1234, then a 5, makes
        // 1235. The sign is put on afterwards, so halves go away from zero.
        if (k < n && digits[static_cast<std::size_t>(k)] >= '5') cents += 1;
        // Rounding can carry a 16-digit amount past the limit, as 99,999,999,999,999.995 does, so
        // the digit count alone is not enough.
        if (cents > kMaxAmountCents) return too_large();
    }
    return std::optional<std::int64_t>(negative ? -cents : cents);
}

}  // namespace qm::bankruptcy::creditors
