// Whether a short text a model wrote for a deck (a title, a note point) is
// supported by the document it was made from: every figure, date and
// quantity in Chinese numerals occurs in the source, every clause with a
// negation or completion marker matches the source around the marker, and
// enough of its character pairs occur there. Plain string tests only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::export_design {

struct TextDate {
    int year = 0;
    int month = 0;
    std::optional<int> day;
};

bool is_grounded(std::string_view candidate, std::string_view source);
std::vector<std::string> retain_grounded(const std::vector<std::string>& texts, std::string_view source);

// Character ranges [begin, end) of the dates of a text, and their values.
std::vector<std::pair<size_t, size_t>> date_spans(std::u32string_view text);
std::vector<TextDate> extract_dates(std::string_view text);
std::u32string strip_thousands_separators(std::u32string_view text);
std::optional<std::pair<int, size_t>> parse_small_number(std::u32string_view text, size_t at);
std::optional<std::pair<size_t, std::u32string_view>> find_negation_marker(std::u32string_view clause);
bool is_cn_numeral_char(char32_t c);
bool is_separator_char(char32_t c);
std::u32string compact_for_compare(std::u32string_view text);

}  // namespace qm::export_design
