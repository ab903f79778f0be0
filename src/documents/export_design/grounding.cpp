/*
 * Decides whether a candidate text is backed by a source text, by looking for the candidate's
 * concrete claims in the source. Figures, dates, Chinese numerals with units, negated clauses and
 * the overall overlap of character pairs are checked in turn, and one failure rejects the
 * candidate. The checks work on UTF-32 text, so positions count code points and not bytes. They
 * first bring both sides to a common form, through ASCII digits, removed thousands separators or
 * folded punctuation, and then compare literally.
 */
#include "documents/export_design/grounding.h"

#include <unordered_set>

#include "foundation/core/scalars.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::export_design {
namespace {

// Knows ASCII digits only, so the date and figure scans pass their text through ascii_digits
// first.
bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Replaces full-width digits one for one; the length stays the same, so positions found in the
// result also fit the input.
std::u32string ascii_digits(std::u32string text) {
    for (char32_t& c : text)
        if (c >= U'０' && c <= U'９') c = U'0' + (c - U'０');
    return text;
}

bool contains(std::u32string_view hay, std::u32string_view needle) { return hay.find(needle) != hay.npos; }

bool in(char32_t c, std::u32string_view set) { return set.find(c) != set.npos; }

// Finds dates made of a year from 1900 to 2100, a month and an optional day, and returns each with
// its start. When spans is given, it also receives the half-open range of each date. The text must
// already have ASCII digits.
std::vector<std::pair<size_t, TextDate>> scan_dates(std::u32string_view t, std::vector<std::pair<size_t, size_t>>* spans) {
    std::vector<std::pair<size_t, TextDate>> out;
    size_t i = 0;
    // A separator has to follow the four digits, so the loop stops while t[i + 4] is still in
    // range.
    while (i + 4 < t.size()) {
        if (!(digit(t[i]) && digit(t[i + 1]) && digit(t[i + 2]) && digit(t[i + 3]))) {
            ++i;
            continue;
        }
        const int year = (t[i] - U'0') * 1000 + (t[i + 1] - U'0') * 100 + (t[i + 2] - U'0') * 10 + (t[i + 3] - U'0');
        if (year < 1900 || year > 2100) {
            ++i;
            continue;
        }
        const char32_t sep = t[i + 4];
        // Zero means that no date was found; a real end is at least 6, after four digits, a
        // separator and a month digit.
        size_t end = 0;
        TextDate date{year, 0, std::nullopt};
        if (sep == U'年') {
            auto month = parse_small_number(t, i + 5);
            // The month counts only with 月 behind it, while the day and its 日 are optional:
            // "2024年5月" ends at 7 and "2024年5月12日" at 10.
            if (month && month->second < t.size() && t[month->second] == U'月') {
                date.month = month->first;
                end = month->second + 1;
                if (auto day = parse_small_number(t, end)) {
                    date.day = day->first;
                    end = day->second;
                    if (end < t.size() && t[end] == U'日') ++end;
                }
            }
        } else if (sep == U'-' || sep == U'.' || sep == U'/') {
            if (auto month = parse_small_number(t, i + 5)) {
                date.month = month->first;
                end = month->second;
                // A day is read only after the same separator, so "2024-05/12" gives May 2024
                // without a day and ends at 7.
                if (end < t.size() && t[end] == sep) {
                    if (auto day = parse_small_number(t, end + 1)) {
                        date.day = day->first;
                        end = day->second;
                    }
                }
            }
        }
        if (end == 0) {
            ++i;
            continue;
        }
        out.emplace_back(i, date);
        if (spans) spans->emplace_back(i, end);
        // Going on behind the date keeps the spans in ascending order and free of overlaps.
        i = end;
    }
    return out;
}

bool in_spans(const std::vector<std::pair<size_t, size_t>>& spans, size_t at) {
    for (const auto& [b, e] : spans)
        if (at >= b && at < e) return true;
    return false;
}

// A short number right after one of these characters is taken as a numbering, such as 第3 or 表12,
// and not as a figure to look up.
bool label_char(char32_t c) { return in(c, U"第表图页步条项点类个份"); }

// Looks up each figure of the candidate in the source as a whole number. Dates are left to
// dates_grounded: they are skipped in the candidate and blanked in the source, so a plain "2024"
// is not backed by the year of a date.
bool figures_grounded(std::u32string_view candidate_in, std::u32string_view source_in) {
    std::u32string source = ascii_digits(std::u32string(source_in));
    for (const auto& [b, e] : date_spans(source))
        for (size_t k = b; k < e; ++k) source[k] = U' ';
    source = strip_thousands_separators(source);
    const std::u32string c = ascii_digits(std::u32string(candidate_in));
    const auto own_dates = date_spans(c);
    size_t i = 0;
    while (i < c.size()) {
        if (!digit(c[i]) || in_spans(own_dates, i)) {
            ++i;
            continue;
        }
        size_t run_end = i;
        while (run_end < c.size() && digit(c[run_end])) ++run_end;
        // Section, table and item numbers.
        if (run_end - i <= 2) {
            size_t p = i;
            while (p > 0 && core::is_unicode_whitespace(c[p - 1])) --p;
            if (p > 0 && label_char(c[p - 1])) {
                i = run_end;
                continue;
            }
        }
        // Fractions and dimensions.
        size_t q = run_end;
        while (q < c.size() && core::is_unicode_whitespace(c[q])) ++q;
        // Two numbers joined by one of these signs, such as 3/4 or 210×297, are passed over
        // without a lookup. If no digit follows the sign, the number is checked as an ordinary
        // figure.
        if (q < c.size() && in(c[q], U"/／*xX×")) {
            size_t r = q + 1;
            while (r < c.size() && core::is_unicode_whitespace(c[r])) ++r;
            if (r < c.size() && digit(c[r])) {
                while (r < c.size() && digit(c[r])) ++r;
                if (r >= c.size()) return true;
                i = r;
                continue;
            }
        }
        // The figure: digits, separators before a digit, at most one point.
        size_t end = i;
        bool point = false;
        while (end < c.size()) {
            if (digit(c[end])) {
                ++end;
            } else if ((c[end] == U',' || c[end] == U'，') && end + 1 < c.size() && digit(c[end + 1])) {
                ++end;
            } else if (c[end] == U'.' && !point && end + 1 < c.size() && digit(c[end + 1])) {
                point = true;
                ++end;
            } else {
                break;
            }
        }
        const std::u32string figure = strip_thousands_separators(c.substr(i, end - i));
        bool found = false;
        for (size_t at = source.find(figure); at != std::u32string::npos; at = source.find(figure, at + 1)) {
            // A hit inside a longer number does not count: 200 is not backed by 1200 or by 200.5.
            // The search then tries the next occurrence.
            const bool before = at > 0 && (digit(source[at - 1]) || source[at - 1] == U'.');
            const size_t after_at = at + figure.size();
            const bool after = after_at < source.size() && (digit(source[after_at]) || source[after_at] == U'.');
            if (!before && !after) {
                found = true;
                break;
            }
        }
        if (!found) return false;
        i = end;
    }
    return true;
}

// A candidate date without a day is backed by any source date in that month, but one with a day
// needs the same day. So 2024年5月 is backed by 2024-05-12, and not the other way round. A candidate
// without dates passes.
bool dates_grounded(std::string_view candidate, std::string_view source) {
    const auto wanted = extract_dates(candidate);
    if (wanted.empty()) return true;
    const auto have = extract_dates(source);
    for (const TextDate& d : wanted) {
        bool ok = false;
        for (const TextDate& s : have)
            if (s.year == d.year && s.month == d.month && (!d.day || s.day == d.day)) ok = true;
        if (!ok) return false;
    }
    return true;
}

// Runs of two or more numeral characters must appear in the source together with the unit behind
// them. Since 万 is itself a numeral character, 三百万元 is the run 三百万 with the unit 元. Single
// characters and runs without a listed unit are not checked.
bool numerals_grounded(std::u32string_view candidate, std::u32string_view source) {
    const std::u32string c = compact_for_compare(candidate), s = compact_for_compare(source);
    static const std::u32string_view units[] = {U"万元", U"个月", U"元", U"%", U"％", U"年", U"月",
                                                U"日",   U"倍",   U"天", U"人", U"家", U"份", U"项"};
    size_t i = 0;
    while (i < c.size()) {
        if (!is_cn_numeral_char(c[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < c.size() && is_cn_numeral_char(c[end])) ++end;
        if (end - i >= 2) {
            for (std::u32string_view unit : units) {
                if (std::u32string_view(c).substr(end).starts_with(unit)) {
                    if (!contains(s, c.substr(i, end - i) + std::u32string(unit))) return false;
                    break;
                }
            }
        }
        i = end;
    }
    return true;
}

// Splits the candidate into clauses and requires each one with a marker to appear in the source,
// either whole or at least with the five characters around its first marker.
bool negations_grounded(std::u32string_view candidate, std::u32string_view source) {
    const std::u32string s = compact_for_compare(source);
    std::vector<std::u32string> clauses;
    std::u32string cur;
    for (char32_t ch : candidate) {
        if (in(ch, U"！，；？,;\n、。")) {
            clauses.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(ch);
        }
    }
    // The last clause has no closing punctuation to push it.
    clauses.push_back(cur);
    for (const std::u32string& raw : clauses) {
        const std::u32string clause(core::trim(raw));
        if (clause.empty() || !find_negation_marker(clause)) continue;
        const std::u32string trimmed(core::trim(clause, is_separator_char));
        const std::u32string whole = compact_for_compare(trimmed);
        // An empty string would be found in any source, hence the test for emptiness.
        if (!whole.empty() && contains(s, whole)) continue;
        const auto marker = find_negation_marker(trimmed);
        if (!marker) return false;
        size_t b = marker->first, e = marker->first + marker->second.size();
        // Widens the range by one character to the left and one to the right in turn until it
        // holds five or the clause ends. In 被告尚未支付货款 the marker covers 2 to 4, and the range grows
        // to 0 to 5, 被告尚未支.
        while (e - b <= 4) {
            bool moved = false;
            if (b > 0) {
                --b;
                moved = true;
            }
            if (e - b < 5 && e < trimmed.size()) {
                ++e;
                moved = true;
            }
            if (!moved) break;
        }
        const std::u32string window = compact_for_compare(std::u32string_view(trimmed).substr(b, e - b));
        // Fewer than five characters are too little evidence, so a very short clause passes only
        // by the whole match above.
        if (window.size() >= 5 && contains(s, window)) continue;
        return false;
    }
    return true;
}

// Requires at least 35% of the candidate's adjacent character pairs to occur somewhere in the
// source. With 11 characters there are 10 pairs: 4 hits pass and 3 fail.
bool overlap_grounded(std::u32string_view candidate, std::u32string_view source) {
    const std::u32string c = compact_for_compare(candidate), s = compact_for_compare(source);
    // Without a pair there is nothing to measure, and the division below would have a zero or
    // wrapped divisor.
    if (c.size() < 2) return true;
    std::unordered_set<uint64_t> pairs;
    // Two 32-bit code points are packed into one 64-bit key, the first in the upper half, so the
    // order within a pair matters.
    for (size_t i = 0; i + 1 < s.size(); ++i) pairs.insert((uint64_t(s[i]) << 32) | s[i + 1]);
    size_t hits = 0;
    for (size_t i = 0; i + 1 < c.size(); ++i)
        if (pairs.contains((uint64_t(c[i]) << 32) | c[i + 1])) ++hits;
    return static_cast<double>(hits) / static_cast<double>(c.size() - 1) >= 0.35;
}

}  // namespace

// 年, 月, 倍 and ％ belong to the set as well, so 二〇二四年五月 forms a single run.
bool is_cn_numeral_char(char32_t c) { return in(c, U"〇一二三四五六七八九十百千万亿零两％年月倍"); }

bool is_separator_char(char32_t c) {
    if (c < 128) {
        if (c == ' ' || (c >= 9 && c <= 13)) return true;
        return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    }
    return in(c, U"×！％（），：；？—‘’“”…、。《》【】") || core::is_unicode_whitespace(c);
}

// Drops whitespace and folds Chinese quotes, commas, brackets, colons and semicolons to ASCII, so
// typing habits do not decide a match. Positions shift, so the result serves for searching and not
// for indexing into the input.
std::u32string compact_for_compare(std::u32string_view text) {
    std::u32string out;
    for (char32_t c : text) {
        if (core::is_unicode_whitespace(c)) continue;
        switch (c) {
            case U'“': case U'”': out.push_back(U'"'); break;
            case U'‘': case U'’': out.push_back(U'\''); break;
            case U'、': case U'，': out.push_back(U','); break;
            case U'（': out.push_back(U'('); break;
            case U'）': out.push_back(U')'); break;
            case U'：': out.push_back(U':'); break;
            case U'；': out.push_back(U';'); break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Drops a comma only between a digit and exactly three digits: "1,234,567" becomes "1234567",
// while "12,34" and "1,2345" stay. The neighbours are read from the input, so one removal does not
// affect the next test.
std::u32string strip_thousands_separators(std::u32string_view t) {
    std::u32string out;
    for (size_t i = 0; i < t.size(); ++i) {
        const char32_t c = t[i];
        const bool separator = (c == U',' || c == U'，') && i > 0 && digit(t[i - 1]) && i + 3 < t.size() &&
                               digit(t[i + 1]) && digit(t[i + 2]) && digit(t[i + 3]) &&
                               !(i + 4 < t.size() && digit(t[i + 4]));
        if (!separator) out.push_back(c);
    }
    return out;
}

// Reads one or two digits and returns the value with the position behind them. A start at or past
// the end gives nullopt, so callers need no bounds check of their own.
std::optional<std::pair<int, size_t>> parse_small_number(std::u32string_view t, size_t at) {
    if (at >= t.size() || !digit(t[at])) return std::nullopt;
    if (at + 1 < t.size() && digit(t[at + 1])) return std::pair<int, size_t>{(t[at] - U'0') * 10 + (t[at + 1] - U'0'), at + 2};
    return std::pair<int, size_t>{t[at] - U'0', at + 1};
}

// Returns the earliest marker. At the same position the table order decides, so 已经 has to stay
// ahead of 已. The returned view points into the static table and not into the clause.
std::optional<std::pair<size_t, std::u32string_view>> find_negation_marker(std::u32string_view clause) {
    static const std::u32string_view markers[] = {U"尚未", U"没有", U"已经", U"未", U"不", U"无", U"非", U"否", U"已"};
    for (size_t i = 0; i < clause.size(); ++i)
        for (std::u32string_view m : markers)
            if (clause.substr(i).starts_with(m)) return std::pair<size_t, std::u32string_view>{i, m};
    return std::nullopt;
}

std::vector<std::pair<size_t, size_t>> date_spans(std::u32string_view text) {
    std::vector<std::pair<size_t, size_t>> spans;
    const std::u32string t = ascii_digits(std::u32string(text));
    scan_dates(t, &spans);
    return spans;
}

std::vector<TextDate> extract_dates(std::string_view text) {
    const std::u32string t = ascii_digits(core::to_scalars(text));
    std::vector<TextDate> out;
    for (auto& [at, date] : scan_dates(t, nullptr)) out.push_back(date);
    return out;
}

// The checks stop at the first failure. The date check takes the UTF-8 strings because
// extract_dates does its own decoding.
bool is_grounded(std::string_view candidate, std::string_view source) {
    const std::u32string c = core::to_scalars(candidate), s = core::to_scalars(source);
    return figures_grounded(c, s) && dates_grounded(candidate, source) && numerals_grounded(c, s) &&
           negations_grounded(c, s) && overlap_grounded(c, s);
}

// Keeps the order and any duplicates of the input.
std::vector<std::string> retain_grounded(const std::vector<std::string>& texts, std::string_view source) {
    std::vector<std::string> out;
    for (const auto& t : texts)
        if (is_grounded(t, source)) out.push_back(t);
    return out;
}

}  // namespace qm::export_design
