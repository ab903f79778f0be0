/*
 * Turns the loosely written texts of tender notices into values that can be stored and compared:
 * Beijing timestamps, whole cents, day numbers, and folded codes and names. Most parsers first
 * fold full-width characters, so their patterns need only the ASCII forms, and they answer nothing
 * when a text cannot be settled. The subscription checks lean the other way and let a notice
 * through when its region is unknown or too broad to judge. No state is kept between calls;
 * list_date_window alone may read the clock.
 */
#include "enforcement/bid_radar/text.h"

#include "enforcement/bid_radar/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "foundation/core/hash.h"
#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Touches only a to z. The bytes of multi-byte UTF-8 characters lie outside that range, so Chinese
// text passes through intact.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Gives 0 when the text does not start with a digit. Callers pass at most four digits, so the
// value cannot overflow.
int to_int(std::string_view digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Any white space out, as the name comparison ignores it.
std::string remove_whitespace(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length 0 still advances by one byte, otherwise the loop would never end.
        // Undecodable bytes are kept as they are.
        const size_t len = step.length == 0 ? 1 : step.length;
        if (!(step.valid && core::is_unicode_whitespace(step.scalar))) out.append(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// An empty needle is found in every text, so the subscription checks must rule out empty entries
// and regions before they call this.
bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// "广东省" or "广东": a province and no place within it.
bool names_only_a_province(std::string_view region) {
    std::string_view t = region;
    // The longer endings come first: 广西壮族自治区 must lose 壮族自治区 as a whole, since removing 自治区 first
    // would leave 广西壮族, which is no short name.
    for (std::string_view suffix : {"壮族自治区", "回族自治区", "维吾尔自治区", "自治区", "省", "市"}) {
        while (t.ends_with(suffix)) t.remove_suffix(suffix.size());
    }
    const auto& names = province_short_names();
    return std::find(names.begin(), names.end(), t) != names.end();
}

}  // namespace

std::string fold_half_width(std::string_view text) {
    std::string out;
    // Folding never lengthens the text, as a three-byte character becomes a single byte.
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        const size_t len = step.length == 0 ? 1 : step.length;
        if (step.valid && step.scalar >= 0xFF01 && step.scalar <= 0xFF5E) {
            // The two blocks run in parallel: U+FF21 less 0xFEE0 is 0x41, "A". The sign ￥ lies
            // outside the range and survives, which is why the amount functions look for it
            // separately.
            out.push_back(static_cast<char>(step.scalar - 0xFEE0));
        } else if (step.valid && step.scalar == 0x3000) {
            out.push_back(' ');
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

// Award ids contain this hash, so another length or another input would make stored awards look
// new on the next run.
std::string short_text_hash(std::string_view text) { return core::sha256_hex(text).substr(0, 12); }

// Reads only the first ten bytes and ignores any time or offset after them, so the day is the one
// written in the text, not the UTC day. "1970-01-02T00:00:00+08:00" gives 1.
std::optional<std::int64_t> day_number_of(std::string_view text) {
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int y = to_int(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(to_int(text.substr(5, 2)));
    const unsigned d = static_cast<unsigned>(to_int(text.substr(8, 2)));
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // Refuses dates that have the right shape but do not exist, such as 2025-02-30.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

std::string date_of_day_number(std::int64_t days) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::optional<std::string> parse_notice_datetime(std::string_view raw) {
    const std::string text = fold_half_width(raw);
    const auto& date_re = QM_REGEX("([0-9]{4})[年\\-/]([0-9]{1,2})[月\\-/]([0-9]{1,2})", "notice date");
    const auto& time_re = QM_REGEX(
        "^\\s*[日]?\\s*(上午|下午|晚上|中午)?\\s*([0-9]{1,2})(?:[:时点]([0-9]{1,2})(?:[:分]([0-9]{1,2}))?|[时点])",
        "notice time of day");
    // Goes on to the next match when month or day is out of range, so a number that merely looks
    // like a date does not hide a real one further on.
    for (const auto& m : date_re.find_all(text)) {
        const int year = to_int(m.str(1));
        const int month = to_int(m.str(2));
        const int day = to_int(m.str(3));
        if (month < 1 || month > 12 || day < 1 || day > 31) continue;
        int hour = 0, minute = 0, second = 0;
        // The pattern is anchored to the end of the date, so a time elsewhere in the text is not
        // picked up. For "2025年3月5日 下午3:30" the rest starts with 日, which the pattern skips, and
        // the result is 15:30.
        if (const auto t = time_re.find(std::string_view(text).substr(m.end))) {
            const int h = to_int(t->str(2));
            const int mi = t->matched(3) ? to_int(t->str(3)) : 0;
            const int s = t->matched(4) ? to_int(t->str(4)) : 0;
            // An impossible time is dropped as a whole, and the date is kept with midnight.
            if (h < 24 && mi < 60 && s < 60) {
                hour = h;
                minute = mi;
                second = s;
                // "下午3点" is 15:00.
                const std::string_view part = t->str(1);
                // The bound of 12 keeps "下午15:00" at 15 and "下午12点" at noon.
                if ((part == "下午" || part == "晚上") && hour < 12) hour += 12;
            }
        }
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", year, month, day, hour, minute, second);
    }
    return std::nullopt;
}

std::optional<std::string> normalize_deadline(const std::optional<std::string>& deadline, std::string_view reference) {
    if (!deadline || core::is_blank(*deadline)) return std::nullopt;
    const std::string& text = *deadline;
    if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
        to_int(std::string_view(text).substr(0, 4)) >= 2090)
        return std::nullopt;
    const auto at = core::parse_rfc3339(text);
    // A deadline that cannot be parsed is handed back as written, not dropped.
    if (!at) return text;
    // 94,694,400 seconds are 1,096 days of 86,400. A deadline exactly that far away stays, and an
    // unreadable reference switches the check off.
    if (const auto ref = core::parse_rfc3339(reference); ref && *at > *ref + std::chrono::seconds(94'694'400))
        return std::nullopt;
    // The ending is 15 bytes long. The new one no longer matches, so normalising a stored value
    // again changes nothing.
    if (ends_with(text, "T00:00:00+08:00")) return text.substr(0, text.size() - 15) + "T23:59:59+08:00";
    return text;
}

std::optional<std::int64_t> parse_amount_cents(std::string_view raw, bool lenient) {
    std::string text = fold_half_width(raw);
    text = core::replace_every(text, ",", "");
    text = core::replace_every(text, "，", "");
    text = core::replace_every(text, " ", "");
    const auto& number_re = QM_REGEX("([0-9]+(?:\\.[0-9]+)?)", "amount number");
    // Only the first number counts. In "共3项5万元" that is 3, followed by 项, so a strict call answers
    // nothing and does not go on to the 5.
    const auto m = number_re.find(text);
    if (!m) return std::nullopt;
    const std::string_view after = core::trim_start_unicode_whitespace(std::string_view(text).substr(m->end));
    const std::string_view before = core::trim_end_unicode_whitespace(std::string_view(text).substr(0, m->start));
    // Yuan per unit of the number. A unit behind it is tried before a currency sign in front, so
    // "￥5万" is 50,000 yuan.
    __int128 multiplier = 0;
    if (after.starts_with("万")) {
        multiplier = 10'000;
    } else if (after.starts_with("元")) {
        multiplier = 1;
    } else if (ends_with(before, "¥") || ends_with(before, "￥") || lenient) {
        multiplier = 1;
    } else {
        return std::nullopt;
    }
    // Exact decimal arithmetic: the digits as one integer and its scale.
    const std::string_view number = m->str(1);
    const size_t dot = number.find('.');
    const std::string_view whole = number.substr(0, dot);
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Leading zeros must not count towards the digit limit below. For a plain "0" the search finds
    // nothing, and min turns that into an empty text worth 0.
    const std::string_view whole_digits = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
    // Twenty digits times 1,000,000 stay below 10^26, well within 128 bits. Longer numbers are
    // answered with the largest 64-bit value.
    if (whole_digits.size() > 20) return kMax;
    __int128 cents = 0;
    for (char c : whole_digits) cents = cents * 10 + (c - '0');
    cents *= multiplier * 100;
    // The fraction, rounded half up to whole cents: keep up to 9 digits.
    __int128 frac_value = 0, scale = 1;
    for (size_t i = 0; i < frac.size() && i < 9; ++i) {
        frac_value = frac_value * 10 + (frac[i] - '0');
        scale *= 10;
    }
    // For "12.5万" the whole part gives 12,000,000 cents and the fraction 5 × 10,000 × 100 / 10 =
    // 500,000, together 12,500,000. For "0.005元" it is 500 / 1,000, and the half rounds up to one
    // cent.
    const __int128 frac_cents_scaled = frac_value * multiplier * 100;
    cents += frac_cents_scaled / scale;
    if ((frac_cents_scaled % scale) * 2 >= scale) cents += 1;
    if (cents > kMax) return kMax;
    return static_cast<std::int64_t>(cents);
}

std::string list_date_window(const std::optional<std::string>& last_run_at, std::string_view reference) {
    std::optional<std::int64_t> ref_day;
    // The full parse only proves the reference readable; the day is then taken from its text, in
    // the offset it was written with.
    if (core::parse_rfc3339(reference)) ref_day = day_number_of(reference);
    if (!ref_day) ref_day = day_number_of(core::format_local_date(core::system_clock_instance().now()));
    std::optional<std::int64_t> last_day;
    if (last_run_at && core::parse_rfc3339(*last_run_at)) last_day = day_number_of(*last_run_at);
    if (!last_day) return date_of_day_number(*ref_day - 7);
    // With reference 2025-03-10, a last run on 2025-03-09 gives 2025-03-06, while one on
    // 2025-01-01 is held to 2025-02-08. Notices the overlap brings back are passed over by the
    // store when unchanged.
    return date_of_day_number(std::max(*last_day - 3, *ref_day - 30));
}

bool region_matches_subscription(const std::optional<std::string>& region, const std::vector<std::string>& regions) {
    if (!region || core::is_blank(*region) || regions.empty()) return true;
    std::string r(core::trim_unicode_whitespace(*region));
    // "朝阳区" is read as its province.
    if (auto province = match_region_keyword(r)) r = std::move(*province);
    return std::any_of(regions.begin(), regions.end(), [&](const std::string& entry) {
        // Tested both ways because either side may be the longer form: 广东 lies in 广东省, and 广东广州市
        // contains 广东.
        return !entry.empty() && (contains(entry, r) || contains(r, entry));
    });
}

bool city_matches_subscription(const std::optional<std::string>& region, const std::vector<std::string>& cities) {
    if (!region || core::is_blank(*region)) return true;
    std::vector<std::string_view> entries;
    for (const std::string& c : cities) {
        const std::string_view t = core::trim_unicode_whitespace(c);
        // Blank entries are left out, so a list made only of blanks counts as no city filter.
        if (!t.empty()) entries.push_back(t);
    }
    if (entries.empty()) return true;
    const std::string_view r = core::trim_unicode_whitespace(*region);
    if (r == "省级") return true;
    // A region without a city cannot be ruled out: 广东 passes for a subscription to 广州市, while
    // 广东深圳市 is refused by the comparison below.
    if (names_only_a_province(r)) return true;
    return std::any_of(entries.begin(), entries.end(),
                       [&](std::string_view entry) { return contains(entry, r) || contains(r, entry); });
}

std::optional<std::string> category_code_of_text(std::string_view text) {
    for (size_t at = text.find('C'); at != std::string_view::npos; at = text.find('C', at + 1)) {
        // Near the end of the text substr returns fewer than eight characters, hence the length
        // test. In "CC12345678" the first C fails and the search resumes at the second.
        const std::string_view digits = text.substr(at + 1, 8);
        if (digits.size() == 8 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "C" + std::string(digits);
    }
    return std::nullopt;
}

bool looks_like_category_code(std::string_view raw) {
    const std::string_view text = core::trim_unicode_whitespace(raw);
    if (text.size() < 6 || text.size() > 16) return false;
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.') {
            return false;
        }
    }
    // Without this, a text of dots alone would pass.
    return digit;
}

std::optional<std::string> clean_award_value(std::string_view raw) {
    std::string_view text = core::trim_unicode_whitespace(raw);
    // Removing one mark can bare another, so the passes repeat until nothing changes: "甲所/-" loses
    // "-" in the first pass and "/" in the second. A text of marks alone ends up empty.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view tail : {"/", "-", "—"}) {
            if (ends_with(text, tail)) {
                text = core::trim_end_unicode_whitespace(text.substr(0, text.size() - tail.size()));
                changed = true;
            }
        }
    }
    // Compares the whole value after the marks are gone, so "无/" is nothing while "详见附件" stays.
    if (text.empty() || text == "无" || text == "暂无" || text == "详见" || text == "不适用") return std::nullopt;
    return std::string(text);
}

std::optional<std::int64_t> parse_award_amount(std::string_view raw) {
    std::string text = core::replace_every(raw, ",", "");
    text = core::replace_every(text, "¥", "");
    text = core::replace_every(text, "￥", "");
    // Anchored at both ends, so words around the number refuse the value. The unit is optional: a
    // bare "3000" passes and the lenient call reads it as yuan.
    const auto& re = QM_REGEX("^[0-9]+(?:\\.[0-9]+)?(?:万)?元?$", "award amount");
    if (!re.find(text)) return std::nullopt;
    return parse_amount_cents(text, true);
}

std::optional<std::string> normalize_credit_code(std::string_view code) {
    const std::string folded = ascii_upper(remove_whitespace(fold_half_width(code)));
    // Checks length and characters only. Folding, white space removal and upper-casing come first,
    // so differently typed forms of one code compare equal.
    if (folded.size() != 18 || !std::all_of(folded.begin(), folded.end(), is_ascii_alnum)) return std::nullopt;
    return folded;
}

std::string normalize_party_name(std::string_view name) {
    // Folding already turns （）, ， and ； into ASCII, so the lists below mainly bring the remaining
    // bracket styles and end marks into line.
    std::string text = remove_whitespace(fold_half_width(name));
    for (std::string_view open : {"[", "【", "〔"}) text = core::replace_every(text, open, "(");
    for (std::string_view close : {"]", "】", "〕"}) text = core::replace_every(text, close, ")");
    // Must run before the former-name step, which needs the closing bracket at the very end:
    // "甲公司(原乙公司)。" first loses its full stop and then becomes 甲公司.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view tail : {"。", "，", ",", ";", "；", ".", "、"}) {
            if (ends_with(text, tail)) {
                text.resize(text.size() - tail.size());
                changed = true;
            }
        }
    }
    // "某公司(原某某公司)" is compared without its former name.
    if (ends_with(text, ")")) {
        const size_t at = text.rfind("(原");
        // The test for a position above 0 keeps a name that consists only of such a bracket from
        // becoming empty.
        if (at != std::string::npos && at > 0) text.resize(at);
    }
    return ascii_upper(text);
}

AwardPartyMatch match_award_party(std::string_view party_name, const std::optional<std::string>& party_credit_code,
                                  std::string_view winner_name, const std::optional<std::string>& winner_credit_code) {
    const auto a = party_credit_code ? normalize_credit_code(*party_credit_code) : std::nullopt;
    const auto b = winner_credit_code ? normalize_credit_code(*winner_credit_code) : std::nullopt;
    // Two valid codes decide alone: different codes mean different parties even under the same
    // name. If either is missing or malformed, the names are compared.
    if (a && b) return *a == *b ? AwardPartyMatch::SameByCreditCode : AwardPartyMatch::Different;
    const std::string x = normalize_party_name(party_name);
    const std::string y = normalize_party_name(winner_name);
    // The minimum counts characters, not bytes. It also keeps two empty names from matching, and
    // 甲公司 with three characters is never enough.
    return x == y && core::count_scalars(x) >= 4 ? AwardPartyMatch::SameByName : AwardPartyMatch::Different;
}

}  // namespace qm::bid_radar
