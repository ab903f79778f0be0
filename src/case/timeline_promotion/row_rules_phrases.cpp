// Reading dates, clock times and places out of the short Chinese texts of
// court papers (2024年3月5日, 下午2点30分, 14：30, 应到时间…), and turning a
// date-and-time text into the stored time of a schedule event.
#include <array>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/timeline_promotion/row_rules_text.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::timeline_promotion {

using namespace detail;

namespace detail {

// Turns bytes into one element per code point, so that positions and lengths in the parsers count
// characters: 2024年3月5日 is 15 bytes but 9 elements. The byte count is enough room, as no character
// takes less than one byte.
Chars to_chars(std::string_view text) {
    Chars out;
    out.reserve(text.size());
    for (const core::Utf8Step s : core::Utf8Scalars(text)) out.push_back(s.scalar);
    return out;
}

// Three bytes per character covers the Chinese text handled here; a four-byte character merely
// makes the string grow.
std::string to_utf8(CharsView chars) {
    std::string out;
    out.reserve(chars.size() * 3);
    for (char32_t c : chars) core::append_utf8(out, c);
    return out;
}

bool is_white(char32_t c) { return core::is_unicode_whitespace(c); }

// The wider of the two separator sets: it also holds colons and white space. It bridges the gap
// between a daytime word and its digits and trims the ends of cleaned texts.
bool is_clause_separator(char32_t c) {
    switch (c) {
        case U',': case U':': case U';': case U'，': case U'：': case U'；': case U'、': case U'。':
            return true;
        default:
            return is_white(c);
    }
}

bool is_segment_separator(char32_t c) {
    switch (c) {
        case U',': case U';': case U'、': case U'。': case U'，': case U'；':
            return true;
        default:
            return false;
    }
}

// ok() knows month lengths and leap years, so 2024-02-30 fails. The month is also checked as a
// plain number because date::month keeps only one byte, in which 257 would turn into 1. The
// parsers here pass at most two digits.
bool is_valid_date(int year, unsigned month, unsigned day) {
    return date::year_month_day{date::year{year}, date::month{month}, date::day{day}}.ok() && month >= 1 &&
           month <= 12 && day >= 1;
}

// Signed count from a to b, negative when b is earlier: 2024-03-05 to 2025-03-04 gives 364. Both
// dates must already be valid, since the conversion to sys_days has no defined result for a day
// such as 30 February.
long days_between(const CalendarDate& a, const CalendarDate& b) {
    const auto da = date::sys_days{date::year{a.year} / date::month{a.month} / date::day{a.day}};
    const auto db = date::sys_days{date::year{b.year} / date::month{b.month} / date::day{b.day}};
    return static_cast<long>((db - da).count());
}

}  // namespace detail

// Zero padding gives a form that parse_iso_date and the dash branch of parse_date_at both read
// back, for years of four digits.
std::string CalendarDate::text() const {
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

namespace {

// Every entry must be exactly two characters long: time_of_day_word_at compares two-character
// slices and find_time_expression steps over a word by adding 2.
constexpr std::array<std::u32string_view, 10> kTimeOfDayWords = {
    U"上午", U"下午", U"晚上", U"晚间", U"凌晨", U"早上", U"早晨", U"中午", U"傍晚", U"夜里"};
// The words that move hours 1 to 11 into the second half of the day in parse_time_expression. The
// other daytime words only widen the matched phrase.
constexpr std::array<std::u32string_view, 4> kAfternoonWords = {U"下午", U"晚上", U"傍晚", U"晚间"};
constexpr std::array<std::u32string_view, 4> kTimeLabels = {U"应到时间", U"到庭时间", U"开庭时间", U"庭审时间"};

bool is_colon(char32_t c) { return c == U':' || c == U'：'; }

// The bounds test comes first because substr throws when pos lies beyond the end; pos equal to the
// size is fine and gives an empty view.
bool starts_at(CharsView chars, size_t pos, CharsView word) {
    return pos <= chars.size() && chars.substr(pos).starts_with(word);
}

size_t skip_whitespace(CharsView chars, size_t pos) {
    while (pos < chars.size() && is_white(chars[pos])) ++pos;
    return pos;
}

size_t digit_run_end(CharsView chars, size_t pos) {
    while (pos < chars.size() && is_ascii_digit(chars[pos])) ++pos;
    return pos;
}

// The value of a digit run; runs too long for any hour or minute count as
// "large" so that range checks refuse them.
unsigned run_value(CharsView chars, size_t from, size_t to) {
    unsigned v = 0;
    for (size_t i = from; i < to; ++i) {
        v = v * 10 + static_cast<unsigned>(chars[i] - U'0');
        // Stopping here keeps v at or below 100000 before the next multiplication, so a long case
        // number cannot wrap around into a small, plausible hour.
        if (v > 100000) return 100000;
    }
    return v;
}

// Looks at exactly n characters and not at what follows them, so callers that must refuse a longer
// run, such as the minutes in 14:305, test the next character themselves.
std::optional<unsigned> read_fixed_digits(CharsView chars, size_t pos, size_t n) {
    if (pos + n > chars.size()) return std::nullopt;
    for (size_t i = pos; i < pos + n; ++i)
        if (!is_ascii_digit(chars[i])) return std::nullopt;
    return run_value(chars, pos, pos + n);
}

// Prefers two digits and leaves a third one unread. Callers then fail on the separator they
// expect: in 2024年123月 the month reads as 12 and the 3 is not 月.
std::optional<std::pair<unsigned, size_t>> read_one_or_two_digits(CharsView chars, size_t pos) {
    if (pos + 1 < chars.size() && is_ascii_digit(chars[pos]) && is_ascii_digit(chars[pos + 1]))
        return std::pair{run_value(chars, pos, pos + 2), pos + 2};
    if (pos < chars.size() && is_ascii_digit(chars[pos])) return std::pair{run_value(chars, pos, pos + 1), pos + 1};
    return std::nullopt;
}

bool time_of_day_word_at(CharsView chars, size_t pos) {
    if (pos + 2 > chars.size()) return false;
    for (auto w : kTimeOfDayWords)
        if (chars.substr(pos, 2) == w) return true;
    return false;
}

// End of a clock-time phrase that starts exactly at `pos`.
std::optional<size_t> match_clock_time(CharsView chars, size_t pos) {
    if (pos >= chars.size() || !is_ascii_digit(chars[pos])) return std::nullopt;
    // The whole run counts as the hour, so 25:00 is refused at its first digit. A caller that
    // advances one character at a time then matches 5:00 from the second digit.
    const size_t run_end = digit_run_end(chars, pos);
    if (run_end >= chars.size()) return std::nullopt;
    const unsigned hour = run_value(chars, pos, run_end);
    const char32_t after = chars[run_end];
    if (is_colon(after)) {
        const auto minute = read_fixed_digits(chars, run_end + 1, 2);
        // run_end + 3 is the character just after the two minute digits. A digit there means the
        // number is longer than a minute, as in 14:305, and the phrase is refused.
        const bool third_digit = run_end + 3 < chars.size() && is_ascii_digit(chars[run_end + 3]);
        if (minute && !third_digit && hour <= 24 && *minute < 60) return run_end + 3;
        return std::nullopt;
    }
    if (after != U'点' && after != U'时') return std::nullopt;
    if (hour > 24) return std::nullopt;
    size_t q = run_end + 1;
    if (q < chars.size() && chars[q] == U'钟') ++q;
    // These words close the phrase, so digits after them are not taken as minutes. Only 半 changes
    // the value, which parse_time_expression works out later.
    if (q < chars.size() && (chars[q] == U'半' || chars[q] == U'正' || chars[q] == U'整')) return q + 1;
    if (q < chars.size() && is_ascii_digit(chars[q])) {
        const size_t m_end = digit_run_end(chars, q);
        // A minute out of range refuses the whole phrase instead of falling back to the bare hour:
        // 9点60分 is not read as nine o'clock.
        if (run_value(chars, q, m_end) >= 60) return std::nullopt;
        q = m_end;
        if (q < chars.size() && chars[q] == U'分') ++q;
    }
    return q;
}

std::string hh_mm(unsigned hour, unsigned minute) { return fmt::format("{:02}:{:02}", hour, minute); }

}  // namespace

namespace detail {

// Reads a date at pos after optional white space and returns it with the index just past it. That
// index counts from the start of chars, not from pos, so callers can go on reading there: two
// spaces followed by 2024-03-05 give 12.
std::optional<std::pair<CalendarDate, size_t>> parse_date_at(CharsView chars, size_t pos) {
    size_t p = skip_whitespace(chars, pos);
    const auto year = read_fixed_digits(chars, p, 4);
    if (!year) return std::nullopt;
    p += 4;
    if (p >= chars.size()) return std::nullopt;
    unsigned month = 0, day = 0;
    if (chars[p] == U'年') {
        const auto m = read_one_or_two_digits(chars, p + 1);
        if (!m) return std::nullopt;
        p = m->second;
        if (p >= chars.size() || chars[p] != U'月') return std::nullopt;
        const auto d = read_one_or_two_digits(chars, p + 1);
        if (!d) return std::nullopt;
        p = d->second;
        // 日 may be missing, so 2024年12月1 is a date; when present it is consumed, so that the text
        // after the date does not begin with it.
        if (p < chars.size() && chars[p] == U'日') ++p;
        month = m->first;
        day = d->first;
    } else if (chars[p] == U'-') {
        const auto m = read_fixed_digits(chars, p + 1, 2);
        // Having two digits after the first dash only proves that p + 2 exists, hence the bounds
        // test before the second dash is read.
        if (!m || p + 3 >= chars.size() || chars[p + 3] != U'-') return std::nullopt;
        const auto d = read_fixed_digits(chars, p + 4, 2);
        if (!d) return std::nullopt;
        // p still stands on the first dash, and -03-05 is six characters long.
        p += 6;
        month = *m;
        day = *d;
    } else {
        return std::nullopt;
    }
    // Both written forms meet here, so an impossible day such as 2024年2月30日 is refused however it
    // was written.
    if (!is_valid_date(static_cast<int>(*year), month, day)) return std::nullopt;
    return std::pair{CalendarDate{static_cast<int>(*year), month, day}, p};
}

// Returns the half-open range of a time phrase together with its daytime word. If pos is on such a
// word, the clock time must follow it, with separators allowed between, as in 上午，9:30. If pos is
// on a digit, the range is extended backwards over a preceding word, so the returned start can be
// smaller than pos.
std::optional<std::pair<size_t, size_t>> find_time_expression(CharsView chars, size_t pos) {
    if (time_of_day_word_at(chars, pos)) {
        size_t q = pos + 2;
        while (q < chars.size() && is_clause_separator(chars[q])) ++q;
        if (const auto end = match_clock_time(chars, q)) return std::pair{pos, *end};
        // A daytime word without a clock time yields nothing here; searching callers move on by
        // one character and can still find a later phrase.
        return std::nullopt;
    }
    const auto end = match_clock_time(chars, pos);
    if (!end) return std::nullopt;
    size_t start = pos;
    size_t q = pos;
    while (q > 0 && is_clause_separator(chars[q - 1])) --q;
    // q - 1 is the first other character before the phrase.
    if (q >= 2 && time_of_day_word_at(chars, q - 2)) start = q - 2;
    return std::pair{start, *end};
}

// Turns a range found by find_time_expression into HH:MM. For 晚上8点半 the word sets the afternoon
// flag, the first digit run gives 8, 半 gives 30 minutes, and the shift makes it 20:30.
std::optional<std::string> parse_time_expression(CharsView span) {
    bool afternoon = false;
    for (auto w : kAfternoonWords)
        if (span.find(w) != CharsView::npos) afternoon = true;
    size_t p = 0;
    while (p < span.size() && !is_ascii_digit(span[p])) ++p;
    if (p >= span.size()) return std::nullopt;
    const size_t run_end = digit_run_end(span, p);
    unsigned hour = run_value(span, p, run_end);
    if (hour > 24 || run_end >= span.size()) return std::nullopt;
    unsigned minute = 0;
    const char32_t after = span[run_end];
    if (is_colon(after)) {
        const auto m = read_fixed_digits(span, run_end + 1, 2);
        if (!m || (run_end + 3 < span.size() && is_ascii_digit(span[run_end + 3])) || *m >= 60)
            return std::nullopt;
        minute = *m;
    } else if (after == U'点' || after == U'时') {
        size_t q = run_end + 1;
        if (q < span.size() && span[q] == U'钟') ++q;
        // 正 and 整 need no branch, because the minute is already 0.
        if (q < span.size() && span[q] == U'半') {
            minute = 30;
        } else if (q < span.size() && is_ascii_digit(span[q])) {
            minute = run_value(span, q, digit_run_end(span, q));
            if (minute >= 60) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // 12 stays as it is, so 下午12点 is 12:00, and hours from 13 up are already in 24-hour form:
    // 下午14点 must not become 26.
    if (afternoon && hour >= 1 && hour <= 11) hour += 12;
    // 24 is accepted on input but written as 00, since parse_date_time_text takes hours only up to
    // 23.
    if (hour == 24) hour = 0;
    return hh_mm(hour, minute);
}

// Finds the first label followed directly by a clock time and returns the index after the time
// with its value. In 开庭时间为下午2点 the label ends at 4, 为 is skipped, and the phrase from 5 to 9 gives
// 14:00. A label that fails one of the tests is passed over and the search goes on.
std::optional<std::pair<size_t, std::string>> find_labelled_time(CharsView chars) {
    for (size_t pos = 0; pos < chars.size(); ++pos) {
        for (auto label : kTimeLabels) {
            if (!starts_at(chars, pos, label)) continue;
            size_t b = pos + label.size();
            while (b < chars.size() &&
                   (is_white(chars[b]) || is_colon(chars[b]) || chars[b] == U'为' || chars[b] == U'是'))
                ++b;
            // A date after the label rules this match out; for 应到时间 that form is read by
            // appearance_date_time.
            if (parse_date_at(chars, b)) continue;
            const auto span = find_time_expression(chars, b);
            // The phrase has to begin right at b, because find_time_expression can reach back to a
            // word in front of the position it was given.
            if (!span || span->first != b) continue;
            if (auto value = parse_time_expression(chars.substr(span->first, span->second - span->first)))
                return std::pair{span->second, std::move(*value)};
        }
    }
    return std::nullopt;
}

// The date must be the whole text, with no white space around it. Unlike the dash form in
// parse_date_at, single-digit months and days are accepted, so 2024-3-5 is 5 March.
std::optional<CalendarDate> parse_iso_date(std::string_view text) {
    // strftime-style fields: %Y four digits, %m and %d one or two digits.
    const Chars c = to_chars(text);
    size_t p = 0;
    const auto year = read_fixed_digits(c, 0, 4);
    if (!year) return std::nullopt;
    p = 4;
    if (p >= c.size() || c[p] != U'-') return std::nullopt;
    const auto m = read_one_or_two_digits(c, p + 1);
    if (!m) return std::nullopt;
    p = m->second;
    if (p >= c.size() || c[p] != U'-') return std::nullopt;
    const auto d = read_one_or_two_digits(c, p + 1);
    // Anything left after the day refuses the text, which is how parse_date_lenient tells a bare
    // date from a date with a time.
    if (!d || d->second != c.size()) return std::nullopt;
    if (!is_valid_date(static_cast<int>(*year), m->first, d->first)) return std::nullopt;
    return CalendarDate{static_cast<int>(*year), m->first, d->first};
}

}  // namespace detail

// ---------------------------------------------------------------------------

std::optional<CalendarDate> parse_written_date(std::string_view text) {
    // The date only has to begin the text; whatever comes after it is ignored.
    const auto found = parse_date_at(to_chars(text), 0);
    if (!found) return std::nullopt;
    return found->first;
}

// Two passes, so a colon time wins over a 点 time that stands earlier: 上午9点，14:30 gives 14:30. The
// second pass runs only if the first found nothing, and absent text gives no time.
std::optional<std::string> extract_clock_time(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const Chars c = to_chars(*text);
    // Pass 1: the colon form anywhere; only 下午 turns it into the afternoon.
    for (size_t i = 0; i < c.size();) {
        if (!is_ascii_digit(c[i])) {
            ++i;
            continue;
        }
        const size_t run_end = digit_run_end(c, i);
        if (run_end < c.size() && is_colon(c[run_end])) {
            const auto minute = read_fixed_digits(c, run_end + 1, 2);
            const bool third = run_end + 3 < c.size() && is_ascii_digit(c[run_end + 3]);
            unsigned hour = run_value(c, i, run_end);
            if (minute && !third && hour <= 24 && *minute < 60) {
                // The search covers all text before the digits, not just the neighbouring word, so
                // 请于下午到庭，3:30开始 gives 15:30.
                if (hour >= 1 && hour <= 11 && CharsView(c).substr(0, i).find(U"下午") != CharsView::npos) hour += 12;
                if (hour == 24) hour = 0;
                return hh_mm(hour, *minute);
            }
        }
        // Jumping over the entire run keeps this pass from matching the tail of a longer number;
        // 25:00 is left to the second pass.
        i = run_end;
    }
    // Pass 2: the first time expression with a value.
    for (size_t i = 0; i < c.size();) {
        const auto span = find_time_expression(c, i);
        if (!span) {
            ++i;
            continue;
        }
        if (auto value = parse_time_expression(CharsView(c).substr(span->first, span->second - span->first)))
            return value;
        // Taking at least i + 1 guarantees progress, so the loop ends whatever range came back.
        i = std::max(span->second, i + 1);
    }
    return std::nullopt;
}

// Same search as find_labelled_time, without the position. The result owns its string, so it
// outlives the temporary characters.
std::optional<std::string> labelled_time(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto found = find_labelled_time(to_chars(*text));
    if (!found) return std::nullopt;
    return std::move(found->second);
}

// Needs the literal 应到时间 with at most white space before the date, so a colon in between gives
// nothing. Only the first occurrence of the label is looked at. A date without a time is still a
// result.
std::optional<DateAndTime> appearance_date_time(std::optional<std::string_view> detail) {
    if (!detail) return std::nullopt;
    const Chars c = to_chars(*detail);
    const size_t label = c.find(U"应到时间");
    if (label == Chars::npos) return std::nullopt;
    const auto date = parse_date_at(c, label + 4);
    if (!date) return std::nullopt;
    const std::string rest = to_utf8(CharsView(c).substr(date->second));
    // Text after the date is tried first, so its time wins. Only then is the whole detail
    // searched, which lets 上午9点集合，应到时间2024年3月5日 still give 09:00.
    std::optional<std::string> time = extract_clock_time(core::trim(rest));
    if (!time) time = extract_clock_time(*detail);
    return DateAndTime{date->first, std::move(time)};
}

// Accepts a date only if it directly follows open and is directly followed by close, with white
// space allowed around it. Each failed occurrence of open moves the search on: in 自即日起，自
// 2024-03-05 起 the second 自 succeeds.
std::optional<CalendarDate> find_date_between(std::string_view text, std::string_view open, std::string_view close) {
    const Chars c = to_chars(text);
    const Chars o = to_chars(open);
    const Chars e = to_chars(close);
    // An empty marker would match at any position and make the test for it meaningless, so it
    // gives no date.
    if (o.empty() || e.empty()) return std::nullopt;
    for (size_t at = c.find(o); at != Chars::npos; at = c.find(o, at + 1)) {
        const auto date = parse_date_at(c, at + o.size());
        if (!date) continue;
        const size_t after = skip_whitespace(c, date->second);
        if (starts_at(c, after, e)) return date->first;
    }
    return std::nullopt;
}

// Splits at the first plain space and requires both halves to be fully used. Seconds are optional
// and become 0; a T between date and time is refused because there is no space.
std::optional<StrictDateTime> parse_date_time_text(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto date = parse_iso_date(text.substr(0, space));
    if (!date) return std::nullopt;
    const Chars t = to_chars(text.substr(space + 1));
    // "%H:%M:%S", then "%H:%M"; each field one or two digits.
    unsigned fields[3] = {0, 0, 0};
    size_t p = 0;
    size_t n = 0;
    while (n < 3) {
        const auto f = read_one_or_two_digits(t, p);
        if (!f) return std::nullopt;
        fields[n++] = f->first;
        p = f->second;
        if (p == t.size()) break;
        // Reaching this line means text is left over. It must be a colon that opens another field,
        // so anything after the seconds is refused; a trailing colon as in 09:30: fails on the
        // next read.
        if (t[p] != U':' || n == 3) return std::nullopt;
        ++p;
    }
    // A lone hour such as 2024-03-05 09 ends the loop with n at 1 and is refused here.
    if (n < 2 || p != t.size()) return std::nullopt;
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
    return StrictDateTime{*date, fields[0], fields[1], fields[2]};
}

std::optional<CalendarDate> parse_date_lenient(std::string_view text) {
    if (auto d = parse_iso_date(text)) return d;
    if (auto dt = parse_date_time_text(text)) return dt->date;
    return std::nullopt;
}

// Midnight counts as no clock time: 2024-03-05 00:00:00 parses but gives false. Trimming is done
// here because the strict parser allows no outer white space.
bool has_clock_time(std::optional<std::string_view> text) {
    if (!text) return false;
    const auto dt = parse_date_time_text(core::trim(*text));
    return dt && (dt->hour != 0 || dt->minute != 0 || dt->second != 0);
}

// ---------------------------------------------------------------------------
// Cleaning and places

std::string strip_address_clauses(std::string_view text) {
    // One of these words right before 地址 protects the clause: 住所地址：… stays in the text. They are
    // matched as two-character slices.
    static constexpr std::array<std::u32string_view, 6> kLabelled = {U"住所", U"送达", U"通讯",
                                                                     U"户籍", U"联系", U"注册"};
    auto is_terminator = [](char32_t c) {
        return c == U'\n' || c == U',' || c == U';' || c == U'。' || c == U'，' || c == U'；';
    };
    Chars c = to_chars(text);
    bool changed = false;
    // Positions are stale after an erase, so the search starts again from the front, until a full
    // pass removes nothing.
    for (bool removed = true; removed;) {
        removed = false;
        for (size_t at = c.find(U"地址"); at != Chars::npos; at = c.find(U"地址", at + 1)) {
            if (at + 2 >= c.size() || !is_colon(c[at + 2])) continue;
            bool labelled = false;
            if (at >= 2)
                for (auto w : kLabelled)
                    if (CharsView(c).substr(at - 2, 2) == w) labelled = true;
            if (labelled) continue;
            size_t end = at + 3;
            while (end < c.size() && !is_terminator(c[end])) ++end;
            const std::string value = to_utf8(CharsView(c).substr(at + 3, end - at - 3));
            // The length is counted in characters after trimming. An empty value or one of more
            // than 60 characters is not treated as an address, and the text is left alone.
            const size_t length = core::count_scalars(core::trim(value));
            if (length < 1 || length > 60) continue;
            // The terminator goes with the clause, so 开庭地址：某区某路2号。 leaves just 开庭. A clause that
            // runs to the end of the text has none to remove.
            c.erase(at, (end < c.size() ? end + 1 : end) - at);
            removed = changed = true;
            break;
        }
    }
    // Untouched text is returned from the original bytes and not rebuilt from characters.
    return changed ? to_utf8(c) : std::string(text);
}

std::string clean_event_text(std::string_view text) {
    const Chars c = to_chars(text);
    // Book titles go with their marks; a segment separator ends an open one.
    Chars kept;
    bool in_title = false;
    for (char32_t ch : c) {
        if (in_title) {
            // The closing mark is dropped only while a title is open; a stray 》 elsewhere is kept
            // as ordinary text.
            if (ch == U'》') {
                in_title = false;
            } else if (is_segment_separator(ch)) {
                in_title = false;
                kept.push_back(ch);
            }
            continue;
        }
        if (ch == U'《') {
            in_title = true;
            continue;
        }
        kept.push_back(ch);
    }
    // Segments that name a file are dropped with their separator.
    static constexpr std::array<std::string_view, 10> kExtensions = {".pdf", ".doc", ".ofd", ".jpg", ".jpeg",
                                                                      ".png", ".heic", ".tif", ".txt", ".md"};
    std::string out;
    size_t start = 0;
    // The extra round at i equal to the size handles the last segment, which has no separator
    // behind it.
    for (size_t i = 0; i <= kept.size(); ++i) {
        if (i < kept.size() && !is_segment_separator(kept[i])) continue;
        const size_t end = i < kept.size() ? i + 1 : i;
        const std::string segment = to_utf8(CharsView(kept).substr(start, end - start));
        // Lower-casing first makes .JPG match. The extension may stand anywhere in the segment,
        // and the separator is inside the segment, so both go together: 见起诉状.pdf，第三法庭 leaves 第三法庭.
        if (!contains_any(core::ascii_lower(segment), kExtensions)) out += segment;
        start = end;
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    const Chars c = to_chars(text);
    Chars out;
    bool in_white = false;
    for (char32_t ch : c) {
        if (is_white(ch)) {
            if (!in_white) out.push_back(U' ');
            in_white = true;
            continue;
        }
        in_white = false;
        out.push_back(ch);
    }
    // The ends lose punctuation as well as spaces, which clears what removed phrases leave behind,
    // such as the comma after a cut-out time.
    size_t b = 0, e = out.size();
    while (b < e && is_clause_separator(out[b])) ++b;
    while (e > b && is_clause_separator(out[e - 1])) --e;
    return to_utf8(CharsView(out).substr(b, e - b));
}

std::string join_title_detail(std::string_view title, std::optional<std::string_view> detail) {
    const std::string_view d = trimmed(detail);
    if (d.empty()) return std::string(title);
    return fmt::format("{} {}", title, d);
}

// Reduces a note to what may name a place. Address clauses, book titles and file names go first,
// then everything up to and including a labelled time, then other time phrases, and at the end a
// dated 应到时间. 开庭时间为下午2点，地点：本院第三法庭 ends as 地点：本院第三法庭.
std::optional<std::string> extract_venue_text(std::optional<std::string_view> text) {
    const std::string_view t = trimmed(text);
    if (t.empty()) return std::nullopt;
    Chars c = to_chars(clean_event_text(strip_address_clauses(t)));
    if (const auto labelled = find_labelled_time(c))
        c = to_chars(collapse_whitespace(to_utf8(CharsView(c).substr(labelled->first))));
    // Phrases are marked first and removed afterwards, so that the indices from
    // find_time_expression stay valid during the scan.
    std::vector<bool> marked(c.size(), false);
    for (size_t i = 0; i < c.size();) {
        const auto span = find_time_expression(c, i);
        if (!span) {
            ++i;
            continue;
        }
        for (size_t k = span->first; k < span->second; ++k) marked[k] = true;
        i = std::max(span->second, i + 1);
    }
    Chars rest;
    for (size_t k = 0; k < c.size(); ++k)
        if (!marked[k]) rest.push_back(c[k]);
    std::string result = collapse_whitespace(to_utf8(rest));
    const Chars r = to_chars(result);
    // This comes after the time phrases are gone: 应到时间2024年3月5日上午9点 应到处所第一法庭 has already lost
    // 上午9点, and cutting after the date leaves 应到处所第一法庭.
    if (const size_t label = r.find(U"应到时间"); label != Chars::npos)
        if (const auto date = parse_date_at(r, label + 4))
            result = collapse_whitespace(to_utf8(CharsView(r).substr(date->second)));
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<std::string> extract_venue(std::optional<std::string_view> text) {
    auto v = extract_venue_text(text);
    if (!v) return std::nullopt;
    // Text with 庭 belongs to extract_courtroom, so for the same note at most one of the two
    // functions gives a value.
    if (contains(*v, "庭")) return std::nullopt;
    if (contains(*v, "院") || contains(*v, "厅") || contains(*v, "楼")) return v;
    return std::nullopt;
}

std::optional<std::string> extract_courtroom(std::optional<std::string_view> text) {
    auto v = extract_venue_text(text);
    if (v && contains(*v, "庭")) return v;
    return std::nullopt;
}

// Without a labelled time the cleaned detail is shown in full, unlabelled times included. With
// one, only the venue text is added, so 开庭时间：下午3点 leaves the bare title.
std::string compose_event_title(std::string_view base_title, std::optional<std::string_view> detail) {
    const std::string d0 = strip_address_clauses(detail.value_or(std::string_view{}));
    if (!find_labelled_time(to_chars(d0))) {
        const std::string d = collapse_whitespace(clean_event_text(d0));
        if (d.empty()) return std::string(base_title);
        if (contains(d, "庭") || contains(d, "法")) return fmt::format("{}（{}）", base_title, d);
        return fmt::format("{}：{}", base_title, d);
    }
    if (const auto v = extract_venue_text(d0)) return fmt::format("{}（{}）", base_title, *v);
    return std::string(base_title);
}

// ---------------------------------------------------------------------------
// Stored times

namespace {

constexpr std::string_view kShanghai = "Asia/Shanghai";

// locate_zone throws for an unknown zone or an unreadable time zone database; a null pointer lets
// callers report that as an ordinary failure.
const date::time_zone* locate(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (...) {
        return nullptr;
    }
}

// The two causes are kept apart because build_schedule_temporal words them differently, while
// temporal_from_time_text treats them alike.
enum class TemporalFailure { no_date, zone_unavailable };

std::expected<ScheduleTemporal, TemporalFailure> shanghai_temporal(std::string_view time_text) {
    const auto day = parse_date_lenient(time_text);
    if (!day) return std::unexpected(TemporalFailure::no_date);
    const date::time_zone* zone = locate(kShanghai);
    if (!zone) return std::unexpected(TemporalFailure::zone_unavailable);
    if (const auto dt = parse_date_time_text(time_text)) {
        const auto local = date::local_days{date::year{dt->date.year} / date::month{dt->date.month} /
                                            date::day{dt->date.day}} +
                           std::chrono::hours{dt->hour} + std::chrono::minutes{dt->minute} +
                           std::chrono::seconds{dt->second};
        const date::local_info info = zone->get_info(local);
        if (info.result != date::local_info::nonexistent) {
            // Of a time that occurs twice, the earlier instant.
            const auto utc = date::sys_seconds{local.time_since_epoch() - info.first.offset};
            return ScheduleDateTime{
                core::format_rfc3339(
                    core::SystemTime{std::chrono::duration_cast<core::SystemTime::duration>(utc.time_since_epoch())},
                    core::Rfc3339Digits::Seconds, true),
                std::string(kShanghai)};
        }
    }
    // Reached when there is no time, and also when the clock skipped the given local time; in both
    // cases the date alone is kept.
    return ScheduleDateOnly{day->text(), std::string(kShanghai)};
}

}  // namespace

// Has no failure result: text that cannot be converted, or a missing time zone, is kept word for
// word as an unknown time.
ScheduleTemporal temporal_from_time_text(std::string_view time_text) {
    auto t = shanghai_temporal(time_text);
    if (t) return std::move(*t);
    return ScheduleUnknown{std::string(time_text)};
}

std::expected<ScheduleTemporal, std::string> build_schedule_temporal(std::string_view time_text) {
    auto t = shanghai_temporal(time_text);
    if (t) return std::move(*t);
    if (t.error() == TemporalFailure::zone_unavailable)
        return std::unexpected(fmt::format("invalid timezone: {}", kShanghai));
    return std::unexpected(fmt::format("invalid time text: {}", time_text));
}

// Text that is already a full date and time is returned as it is. Otherwise the time is added
// unless the text contains it, so 2024-03-05 09:30 左右 does not get a second 09:30.
std::string append_clock_time(std::string_view date_text, std::optional<std::string_view> detail) {
    if (parse_date_time_text(date_text)) return std::string(date_text);
    const auto t = extract_clock_time(detail);
    if (!t || contains(date_text, *t)) return std::string(date_text);
    return fmt::format("{} {}", date_text, *t);
}

// Both date and time come from the zone's clock, so the date can differ from the one in the UTC
// text: 2024-03-04T16:30:00Z is 00:30 on 5 March in Shanghai. Seconds are dropped.
std::optional<HearingSlot> utc_to_local_date_time(std::string_view rfc3339, std::string_view zone) {
    const auto instant = core::parse_rfc3339(rfc3339);
    if (!instant) return std::nullopt;
    const auto local = core::to_zone(*instant, zone);
    if (!local) return std::nullopt;
    return HearingSlot{local->date_text(), hh_mm(local->hour, local->minute)};
}

std::optional<HearingSlot> temporal_local_date_time(std::optional<std::string_view> precision,
                                                    std::optional<std::string_view> starts_at_utc,
                                                    std::optional<std::string_view> local_date,
                                                    std::optional<std::string_view> timezone) {
    // The stored date is passed on without being checked. Each precision needs its own field, and
    // an absent precision matches neither, so there is no fallback from one form to the other.
    if (precision == "date_only" && local_date) return HearingSlot{std::string(*local_date), std::nullopt};
    if (precision == "date_time" && starts_at_utc) return utc_to_local_date_time(*starts_at_utc, timezone.value_or(kShanghai));
    return std::nullopt;
}

std::optional<HearingSlot> temporal_json_local_date_time(std::string_view temporal_json) {
    const auto value = core::parse_json(temporal_json);
    if (!value || !value->is_object()) return std::nullopt;
    // A key that is missing or holds something other than a string counts as absent. The views
    // point into value, which must live until the call below has copied what it needs.
    auto field = [&](const char* key) -> std::optional<std::string_view> {
        const auto it = value->find(key);
        if (it == value->end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };
    return temporal_local_date_time(field("temporalPrecision"), field("startsAtUtc"), field("localDate"),
                                    field("timezone"));
}

}  // namespace qm::timeline_promotion
