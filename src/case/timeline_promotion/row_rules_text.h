// Character-level helpers shared by the row rules. The scanners work on
// Unicode scalar values, so positions count characters, not bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "case/timeline_promotion/timeline_promotion.h"
#include "foundation/core/trim.h"

namespace qm::timeline_promotion::detail {

using Chars = std::u32string;
using CharsView = std::u32string_view;

Chars to_chars(std::string_view text);
std::string to_utf8(CharsView chars);

inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_white(char32_t c);
bool is_clause_separator(char32_t c);
bool is_segment_separator(char32_t c);

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
template <class List>
bool contains_any(std::string_view text, const List& words) {
    for (std::string_view w : words)
        if (contains(text, w)) return true;
    return false;
}
inline bool ends_with(std::string_view text, std::string_view part) { return text.ends_with(part); }

// The trimmed text of an optional, empty when absent.
inline std::string_view trimmed(std::optional<std::string_view> text) {
    return text ? core::trim(*text) : std::string_view{};
}

// A written date at the first non-white character from `pos`, with its end.
std::optional<std::pair<CalendarDate, size_t>> parse_date_at(CharsView chars, size_t pos);
// A time expression anchored at `pos`: its half-open span.
std::optional<std::pair<size_t, size_t>> find_time_expression(CharsView chars, size_t pos);
// The HH:MM value of the characters of one span.
std::optional<std::string> parse_time_expression(CharsView span);
// End of the span and the clock time of the first labelled time without a date.
std::optional<std::pair<size_t, std::string>> find_labelled_time(CharsView chars);

// "%Y-%m-%d" over the whole text (strftime-style fields).
std::optional<CalendarDate> parse_iso_date(std::string_view text);
// A valid proleptic Gregorian date.
bool is_valid_date(int year, unsigned month, unsigned day);
// Whole days from `a` to `b`.
long days_between(const CalendarDate& a, const CalendarDate& b);

}  // namespace qm::timeline_promotion::detail
