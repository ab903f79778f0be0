/*
 * Reads sums of money and tax rates from contract text, computes with them exactly and formats
 * them again. Values stay in 128-bit integers, either as whole fen or as a mantissa with a decimal
 * scale, so no floating point rounding enters. find_figure_amounts and parse_cn_upper_amount find
 * amounts and keep byte offsets into the original text; parse_amount_text and parse_cn_integer
 * turn the words into numbers, and to_fen brings a decimal to fen. Text that is ambiguous or badly
 * formed gives no value instead of a guess.
 */
#include "casework/contract_review/amounts.h"

#include <algorithm>

#include "foundation/core/scalars.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace {

using i128 = __int128;

// 10^38 is the largest power that fits in a signed 128-bit integer; from n = 39 on the result is
// nullopt.
std::optional<i128> pow10(std::uint32_t n) {
    i128 v = 1;
    for (std::uint32_t i = 0; i < n; ++i)
        if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    return v;
}

i128 abs128(i128 v) { return v < 0 ? -v : v; }

// n ÷ d (d > 0), halves away from zero.
i128 div_round(i128 n, i128 d) {
    // Division truncates towards zero and the remainder takes the sign of n. For -5 ÷ 2 that gives
    // q = -2 and r = 1, and the half moves q to -3.
    i128 q = n / d;
    i128 r = abs128(n % d);
    // Same as 2r >= d, but written so that doubling r cannot overflow.
    if (r >= d - r) q += n < 0 ? -1 : 1;
    return q;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_any_digit(char32_t c) { return is_ascii_digit(c) || (c >= U'０' && c <= U'９'); }

// A length of 0 tells the caller that nothing could be decoded, and scanning loops must stop on it
// or they would never advance.
char32_t scalar_at(std::string_view text, size_t pos, size_t* len = nullptr) {
    auto step = core::decode_utf8_at(text, pos);
    if (len) *len = step.length;
    return step.length ? step.scalar : 0;
}

// The characters that may form a run of capital amount text. The everyday digits 一 to 九 are
// absent, so an ordinary number word ends the run; 两 is the exception.
constexpr std::u32string_view kCnUpperChars = U"零〇壹贰叁肆伍陆柒捌玖拾十佰百仟千万亿元圆角分整正两";
// Used to demand at least one digit in a run, which keeps out text such as 拾元 that has units only.
constexpr std::u32string_view kCnDigitChars = U"零〇壹贰叁肆伍陆柒捌玖一二三四五六七八九两";

std::optional<int> cn_unit_value(char32_t c) {
    switch (c) {
        case U'十': case U'拾': return 10;
        case U'百': case U'佰': return 100;
        case U'千': case U'仟': return 1000;
        default: return std::nullopt;
    }
}

// A number below 万, read character by character.
std::optional<i128> parse_cn_section(std::u32string_view text) {
    // Units must fall from left to right, and each takes the digit before it: 叁仟零贰拾伍 gives 3000,
    // then 20, then the last digit 5, so 3025.
    i128 total = 0;
    int last_unit = 0;
    int pending = -1;  // the digit waiting for its unit, -1 for none
    bool zero_seen = false;
    bool follows = false;
    for (char32_t c : text) {
        if (auto unit = cn_unit_value(c)) {
            // Refuses a repeated or rising unit, such as 十百.
            if (last_unit && *unit >= last_unit) return std::nullopt;
            int multiplicand;
            // Only the first unit may lack a digit, so 十五 reads as 10 + 5, while 一百十 is refused.
            if (pending >= 0) multiplicand = pending;
            else if (!last_unit) multiplicand = 1;
            else return std::nullopt;
            total += static_cast<i128>(multiplicand) * *unit;
            pending = -1;
            zero_seen = false;
            follows = false;
            last_unit = *unit;
            continue;
        }
        auto digit = cn_digit_value(c);
        if (!digit) return std::nullopt;
        if (*digit == 0) {
            // A zero directly after another digit, as in 二零, is a row of digits and not a number
            // with units.
            if (pending >= 0) return std::nullopt;
            zero_seen = true;
            continue;
        }
        if (pending >= 0) return std::nullopt;
        pending = *digit;
        // Marks a digit that comes right after 百 or 千 with no zero between. It is harmless if a
        // unit follows, which clears the mark.
        follows = (last_unit == 100 || last_unit == 1000) && !zero_seen;
    }
    // 一千二 may be meant as 1200 or as 1002, so it is refused. 一千零二 is clear and gives 1002.
    if (pending >= 0 && follows) return std::nullopt;
    return total + (pending >= 0 ? pending : 0);
}

// Splits at the first 万 and reads both sides as sections below it. A second 万 ends up in the lower
// part, where it is neither unit nor digit, and refuses the text.
std::optional<i128> parse_cn_wan(std::u32string_view text) {
    auto wan = text.find(U'万');
    if (wan == std::u32string_view::npos) return parse_cn_section(text);
    if (wan == 0) return std::nullopt;
    auto high = parse_cn_section(text.substr(0, wan));
    if (!high) return std::nullopt;
    std::u32string_view low_text = text.substr(wan + 1);
    i128 low = 0;
    if (!low_text.empty()) {
        // The lower part needs a leading zero or a unit of its own. 三万五 could mean 35,000 and is
        // refused, while 三万零五 gives 30005 and 三万五百 gives 30500.
        bool ok = low_text.front() == U'零' || low_text.front() == U'〇' ||
                  low_text.find_first_of(U"〇零十拾百佰千仟万亿") != std::u32string_view::npos;
        if (!ok) return std::nullopt;
        auto l = parse_cn_section(low_text);
        if (!l) return std::nullopt;
        low = *l;
    }
    i128 v;
    if (__builtin_mul_overflow(*high, 10000, &v) || __builtin_add_overflow(v, low, &v)) return std::nullopt;
    return v;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

}  // namespace

std::string int128_text(i128 value) {
    if (value == 0) return "0";
    bool negative = value < 0;
    std::string digits;
    // Works on the negative side so that the smallest value has no overflow.
    i128 v = negative ? value : -value;
    while (v != 0) {
        // The remainder is zero or negative here, so it is subtracted: for 123, v is -123, the
        // remainder is -3 and the digit is '3'. The digits arrive last one first, hence the
        // reverse below.
        digits.push_back(static_cast<char>('0' - static_cast<int>(v % 10)));
        v /= 10;
    }
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Maps full-width digits and signs to ASCII and leaves other characters as they are. A mapped
// character takes fewer bytes, so offsets into the result do not fit the original text.
std::string normalize_number_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (auto s : core::Utf8Scalars(text)) {
        char32_t c = s.scalar;
        if (c >= U'０' && c <= U'９') out.push_back(static_cast<char>('0' + (c - U'０')));
        else if (c == U'％') out.push_back('%');
        else if (c == U'，') out.push_back(',');
        else if (c == U'．') out.push_back('.');
        else if (c == U'\u2212' || c == U'\uFF0D') out.push_back('-');
        else core::append_utf8(out, c);
    }
    return out;
}

// Tests the first character only. Empty text counts as a match, so a number with nothing after it
// is accepted.
bool is_count_unit_start(std::string_view text) {
    if (text.empty()) return true;
    char32_t c = scalar_at(text, 0);
    return std::u32string_view(U"个人件份克只台吨天套年张批日月次箱米组项").find(c) != std::u32string_view::npos;
}

// Gives the value as mantissa and scale, with the multiplier worked into the mantissa: 1.5万元 has
// digits 15 and scale 1, and becomes 150000 with scale 1, which is 15000.
std::optional<ScaledDecimal> parse_amount_text(std::string_view raw) {
    std::string normalized = normalize_number_text(core::trim_unicode_whitespace(raw));
    std::string_view text = normalized;
    if (text.empty()) return std::nullopt;
    // A percentage is not an amount, and 约, 左右 and 余 mark a sum as approximate, so such text has
    // no exact value.
    if (text.find('%') != std::string_view::npos || text.find("约") != std::string_view::npos ||
        text.find("左右") != std::string_view::npos || text.find("余") != std::string_view::npos)
        return std::nullopt;
    // Currency signs are removed in a loop, so a doubled sign does no harm. The currency words
    // after it are each removed at most once.
    for (;;) {
        if (text.starts_with("$")) text.remove_prefix(1);
        else if (text.starts_with("¥")) text.remove_prefix(std::string_view("¥").size());
        else if (text.starts_with("€")) text.remove_prefix(std::string_view("€").size());
        else if (text.starts_with("￥")) text.remove_prefix(std::string_view("￥").size());
        else break;
    }
    if (text.starts_with("人民币")) text.remove_prefix(std::string_view("人民币").size());
    if (text.starts_with("RMB")) text.remove_prefix(3);
    if (text.starts_with("rmb")) text.remove_prefix(3);
    // Negative amounts are not read. The test runs after the currency marks are gone, so it also
    // catches ¥-5.
    if (text.starts_with('-')) return std::nullopt;
    text = core::trim_start_unicode_whitespace(text);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;

    i128 mantissa = 0;
    std::uint32_t digits = 0;
    std::uint32_t fraction = 0;
    bool in_fraction = false;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            mantissa = mantissa * 10 + (c - '0');  // at most 30 digits: no overflow
            ++digits;
            if (in_fraction) ++fraction;
            if (digits > 30) return std::nullopt;
            ++i;
        } else if (c == ',') {
            // A thousands separator: exactly three digits, then no digit.
            for (size_t k = 1; k <= 3; ++k)
                if (i + k >= text.size() || text[i + k] < '0' || text[i + k] > '9') return std::nullopt;
            // A fourth digit after the comma means it is not a thousands separator: 1,234 passes
            // and 1,2345 is refused.
            if (i + 4 < text.size() && text[i + 4] >= '0' && text[i + 4] <= '9') return std::nullopt;
            ++i;
        } else if (c == '.' && !in_fraction) {
            in_fraction = true;
            ++i;
        } else {
            // A second point also ends the number. It then starts the suffix, matches no branch
            // there and refuses the text.
            break;
        }
    }
    if (digits == 0 || fraction > 18) return std::nullopt;
    std::string_view suffix = core::trim_start_unicode_whitespace(text.substr(i));
    i128 multiplier;
    auto after = [&](std::string_view prefix) { return suffix.substr(prefix.size()); };
    // The order of the branches matters from here on, since several prefixes overlap and the first
    // match wins.
    if (suffix.starts_with("万元")) {
        multiplier = 10000;
    } else if (suffix == "万") {
        multiplier = 10000;
    } else if (suffix.starts_with("万")) {
        // After 万 only a counted thing may follow, as in 3万件, which gives 30000. Other words
        // refuse the text.
        if (!is_count_unit_start(after("万"))) return std::nullopt;
        multiplier = 10000;
    } else if (starts_with_any(suffix, {"千克", "千米", "千瓦", "千卡", "千焦", "千升"})) {
        // These are units of measure in which 千 belongs to the name. They must come before the 千
        // branch: 克 and 米 are also count units, so 5千克 would otherwise become 5000.
        multiplier = 1;
    } else if (suffix.starts_with("千元") || suffix == "千") {
        multiplier = 1000;
    } else if (suffix.starts_with("千")) {
        if (!is_count_unit_start(after("千"))) return std::nullopt;
        multiplier = 1000;
    } else if (suffix.empty() || suffix.starts_with("元") || suffix.starts_with("圆")) {
        multiplier = 1;
    } else if (is_count_unit_start(suffix)) {
        multiplier = 1;
    } else {
        return std::nullopt;
    }
    if (__builtin_mul_overflow(mantissa, multiplier, &mantissa)) return std::nullopt;
    return ScaledDecimal{mantissa, fraction};
}

// Below two decimals the mantissa is scaled up exactly: 15 with scale 1 becomes 150 fen. From two
// on it is divided and rounded, so 1.005, held as 1005 with scale 3, becomes 101 fen.
std::optional<Fen> to_fen(const ScaledDecimal& value) {
    if (value.scale < 2) {
        auto factor = pow10(2 - value.scale);
        i128 out;
        if (!factor || __builtin_mul_overflow(value.mantissa, *factor, &out)) return std::nullopt;
        return out;
    }
    if (value.scale > 22) return std::nullopt;
    auto divisor = pow10(value.scale - 2);
    if (!divisor) return std::nullopt;
    return div_round(value.mantissa, *divisor);
}

// Knows everyday and capital forms alike. Units give nullopt, which is how the section parser
// tells a stray 万 or 亿 from a digit.
std::optional<int> cn_digit_value(char32_t c) {
    switch (c) {
        case U'零': case U'〇': return 0;
        case U'一': case U'壹': return 1;
        case U'二': case U'贰': case U'两': return 2;
        case U'三': case U'叁': return 3;
        case U'四': case U'肆': return 4;
        case U'五': case U'伍': return 5;
        case U'六': case U'陆': return 6;
        case U'七': case U'柒': return 7;
        case U'八': case U'捌': return 8;
        case U'九': case U'玖': return 9;
        default: return std::nullopt;
    }
}

// Splits at the first 亿 and lets parse_cn_wan read both sides. 一亿二千万 gives 1 and 20,000,000, so
// 120,000,000. A second 亿 falls into the lower part and refuses the text.
std::optional<i128> parse_cn_integer(std::string_view text) {
    std::u32string chars = core::to_scalars(text);
    std::u32string_view view = chars;
    auto yi = view.find(U'亿');
    if (yi == std::u32string_view::npos) return parse_cn_wan(view);
    if (yi == 0) return std::nullopt;
    auto high = parse_cn_wan(view.substr(0, yi));
    if (!high) return std::nullopt;
    i128 low = 0;
    if (yi + 1 < view.size()) {
        auto l = parse_cn_wan(view.substr(yi + 1));
        if (!l) return std::nullopt;
        low = *l;
    }
    i128 v;
    if (__builtin_mul_overflow(*high, static_cast<i128>(100000000), &v) || __builtin_add_overflow(v, low, &v))
        return std::nullopt;
    return v;
}

bool is_cn_upper_char(char32_t c) { return kCnUpperChars.find(c) != std::u32string_view::npos; }

// Returns a length in bytes, which falls between characters. Invalid UTF-8 ends the run just like
// a foreign character.
size_t cn_upper_prefix_len(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        auto step = core::decode_utf8_at(text, pos);
        if (!step.valid || !is_cn_upper_char(step.scalar)) break;
        pos += step.length;
    }
    return pos;
}

// Reads text from start up to but not including end as one capital amount, and adds at most one
// entry to out. On any refusal out stays unchanged, because the entry is added in the last step.
void parse_cn_upper_amount(std::string_view text, size_t start, size_t end, std::vector<CapitalAmount>& out) {
    std::string_view run = text.substr(start, end - start);
    if (run.find("元") == std::string_view::npos && run.find("圆") == std::string_view::npos) return;
    std::u32string chars = core::to_scalars(core::trim_unicode_whitespace(run));
    if (chars.find_first_of(kCnDigitChars) == std::u32string::npos) return;
    if (chars.empty() || chars.size() > 40) return;
    auto yuan = chars.find_first_of(U"元圆");
    // Something must stand before 元. An empty integer part would otherwise read as 0.
    if (yuan == 0 || yuan == std::u32string::npos) return;
    std::string integer_text;
    for (char32_t c : std::u32string_view(chars).substr(0, yuan)) core::append_utf8(integer_text, c);
    auto integer = parse_cn_integer(integer_text);
    if (!integer) return;
    i128 fen;
    if (__builtin_mul_overflow(*integer, 100, &fen)) return;
    std::u32string_view rest = std::u32string_view(chars).substr(yuan + 1);
    rest = core::trim(rest);
    // With nothing, 整 or 正 after 元 the sum is whole. Otherwise the rest is read as digits, each
    // claimed by the 角 or 分 that follows it.
    if (!rest.empty() && rest != U"整" && rest != U"正") {
        int pending = -1;  // -1: no digit waiting
        bool jiao = false, fen_seen = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            char32_t c = rest[i];
            if (auto d = cn_digit_value(c)) {
                // A waiting zero may be replaced by the next digit, because 零 often only fills the
                // gap: 壹佰元零伍分 gives 10000 + 5 = 10005 fen.
                if (pending > 0) return;
                pending = *d;
            } else if (c == U'角') {
                // 角 may come once, with a digit, and not after 分.
                if (pending < 0 || jiao || fen_seen) return;
                fen += pending * 10;
                jiao = true;
                pending = -1;
            } else if (c == U'分') {
                if (pending < 0 || fen_seen) return;
                fen += pending;
                fen_seen = true;
                pending = -1;
            } else if (c == U'整' || c == U'正') {
                // The closing word is valid only as the last character and with no digit still
                // waiting for its unit.
                if (pending >= 0 || i + 1 != rest.size()) return;
            } else {
                return;
            }
        }
        // A digit without 角 or 分, as in 壹元伍, has no clear value.
        if (pending >= 0) return;
    }
    // The offsets are those of the run as passed in, including any blanks that were trimmed for
    // reading.
    out.push_back(CapitalAmount{fen, start, end});
}

// Scans once from left to right. A number counts as money only if a currency sign stands directly
// before it or 万, 元 or 圆 follows it; a bare number is skipped. Offsets are in bytes, with end just
// past the amount.
std::vector<FigureAmount> find_figure_amounts(std::string_view text) {
    std::vector<FigureAmount> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        char32_t c = scalar_at(text, pos, &len);
        // Nothing could be decoded, so pos could not move on; leaving the loop avoids repeating
        // forever.
        if (len == 0) break;
        size_t start = pos;
        size_t number = pos;
        bool is_signed = false;
        if (c == U'¥' || c == U'￥') {
            size_t next_len = 0;
            char32_t next = scalar_at(text, pos + len, &next_len);
            if (!next_len || !is_any_digit(next)) {
                pos += len;
                continue;
            }
            // This means that a currency sign was seen, not that the number has a plus or minus.
            // The amount starts at the sign and the digits after it.
            is_signed = true;
            number = pos + len;
        } else if (!is_any_digit(c)) {
            pos += len;
            continue;
        }
        // The number: digits, separators followed by a digit, one point.
        size_t i = number;
        bool point = false;
        while (i < text.size()) {
            size_t l = 0;
            char32_t d = scalar_at(text, i, &l);
            if (!l) break;
            if (is_any_digit(d)) {
                i += l;
            } else if (d == U',' || d == U'，') {
                size_t nl = 0;
                char32_t next = scalar_at(text, i + l, &nl);
                // A comma not followed by a digit is punctuation and stays outside the number.
                if (!nl || !is_any_digit(next)) break;
                i += l;
            } else if ((d == U'.' || d == U'．') && !point) {
                point = true;
                i += l;
            } else {
                break;
            }
        }
        size_t number_end = i;
        size_t j = i;
        while (j < text.size()) {
            size_t l = 0;
            char32_t w = scalar_at(text, j, &l);
            if (!l || !core::is_unicode_whitespace(w)) break;
            j += l;
        }
        std::string_view after = text.substr(j);
        size_t end;
        // 万元 is tried before 万, or the 元 would be left out of the range. The 3 below is the byte
        // length of 万, 元 or 圆 in UTF-8.
        if (after.starts_with("万元")) end = j + std::string_view("万元").size();
        else if (after.starts_with("万") || after.starts_with("元") || after.starts_with("圆")) end = j + 3;
        else if (is_signed) end = j;
        else {
            pos = number_end;
            continue;
        }
        // The slice is parsed again under stricter rules, so 1,2345元 is found here but yields no
        // entry. The scan goes on after it either way.
        auto value = parse_amount_text(text.substr(start, end - start));
        std::optional<Fen> fen = value ? to_fen(*value) : std::nullopt;
        if (fen) out.push_back(FigureAmount{*fen, start, end});
        pos = end;
    }
    return out;
}

// Turns a byte offset into a count of characters. An offset past the end is cut to the text's
// length and gives the total.
size_t char_index_of(std::string_view text, size_t offset) {
    return core::count_scalars(text.substr(0, std::min(offset, text.size())));
}

// Computes a × b ÷ 10^scale and rounds once, at the end. An amount of 10000 fen at 13 with scale 2
// gives 1300. A product beyond 128 bits gives nullopt.
std::optional<i128> mul_scaled_round(i128 a, i128 b, std::uint32_t scale) {
    if (scale > 20) return std::nullopt;
    i128 product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    auto divisor = pow10(scale);
    if (!divisor) return std::nullopt;
    return div_round(product, *divisor);
}

// The tax contained in a gross sum is gross × rate ÷ (1 + rate), with both parts scaled by
// 10^scale. For 11300 fen at 13 with scale 2 that is 146900 ÷ 113 = 1300.
std::optional<Fen> tax_from_gross(Fen gross, i128 rate, std::uint32_t scale) {
    if (scale > 20) return std::nullopt;
    i128 product;
    if (__builtin_mul_overflow(gross, rate, &product)) return std::nullopt;
    auto base = pow10(scale);
    i128 divisor;
    // div_round needs a positive divisor, which a rate of minus 100 percent or lower would not
    // give.
    if (!base || __builtin_add_overflow(*base, rate, &divisor) || divisor <= 0) return std::nullopt;
    return div_round(product, divisor);
}

// The result is a fraction and not a percentage: both 13% and 0.13 give 13 with scale 2.
std::optional<ScaledDecimal> parse_tax_rate(std::string_view raw) {
    std::string normalized = normalize_number_text(core::trim_unicode_whitespace(raw));
    std::string_view text = normalized;
    if (text == "零" || text == "免税" || text == "不征税") return ScaledDecimal{0, 2};
    auto percent = [](std::optional<ScaledDecimal> v) -> std::optional<ScaledDecimal> {
        if (!v) return std::nullopt;
        // Raising the scale by 2 divides by 100 without touching the digits, so nothing is
        // rounded.
        v->scale += 2;
        return v;
    };
    if (text.starts_with("百分之")) {
        std::string_view rest = text.substr(std::string_view("百分之").size());
        // Number words are tried first. 百分之6.5 fails there and is read as figures: 65 with scale
        // 1, then scale 3.
        if (auto n = parse_cn_integer(rest)) return ScaledDecimal{*n, 2};
        return percent(parse_amount_text(rest));
    }
    // The sign has to be cut off, because parse_amount_text refuses text that contains one. The
    // full-width form is already ASCII at this point.
    if (text.ends_with('%')) return percent(parse_amount_text(text.substr(0, text.size() - 1)));
    return parse_amount_text(text);
}

std::string format_fen(Fen fen) {
    bool negative = fen < 0;
    std::string digits = int128_text(negative ? -fen : fen);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    // Padding to three digits leaves at least one before the point: 5 becomes 005 and prints as
    // 0.05.
    std::string yuan = digits.substr(0, digits.size() - 2);
    std::string grouped;
    for (size_t i = 0; i < yuan.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three, except at the
        // front: 1234567 becomes 1,234,567.
        if (i > 0 && (yuan.size() - i) % 3 == 0) grouped.push_back(',');
        grouped.push_back(yuan[i]);
    }
    return (negative ? "-" : "") + grouped + "." + digits.substr(digits.size() - 2);
}

std::string format_decimal(i128 mantissa, std::uint32_t scale) {
    if (scale == 0 || scale > 20) return int128_text(mantissa);
    bool negative = mantissa < 0;
    std::string digits = int128_text(negative ? -mantissa : mantissa);
    while (digits.size() <= scale) digits.insert(digits.begin(), '0');
    // The padding guarantees a digit before the point, so 5 with scale 2 gives 0.05.
    std::string out = digits.substr(0, digits.size() - scale) + "." + digits.substr(digits.size() - scale);
    while (out.ends_with('0')) out.pop_back();
    // The zeros removed above stop at the point, so 100.00 becomes "100." and loses only the point
    // here, keeping its whole zeros.
    if (out.ends_with('.')) out.pop_back();
    return (negative ? "-" : "") + out;
}

// Takes an optional sign and then ASCII digits only; blanks, separators and full-width digits give
// nullopt.
std::optional<i128> parse_signed_digits_i128(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Tested after the sign is removed, so a lone sign is refused like empty text.
    if (text.empty()) return std::nullopt;
    i128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace qm::contract_review
