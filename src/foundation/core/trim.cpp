/*
 * Takes characters or whole marks off the ends of a text by narrowing a view, so only trim_copy
 * allocates. The set-based trims decode one UTF-8 character at a time and stop at the first that
 * is invalid or outside the set. The mark-based ones share a loop that compares bytes and repeats
 * until a full pass takes nothing.
 */
#include "foundation/core/trim.h"

namespace qm::core {
namespace {

// Matches bytes of the form 10xxxxxx, 0x80 to 0xBF, which never start a character.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string_view take_marks(std::string_view text, std::initializer_list<std::string_view> marks, bool front,
                            bool back) {
    // Another pass is needed because taking one mark can uncover another tried earlier: with marks
    // "-" and "*", the start of "-*-x" loses "-" and "*" in the first pass and the last "-" in the
    // second.
    for (bool again = true; again && !text.empty();) {
        again = false;
        for (std::string_view mark : marks) {
            // An empty mark matches every text and removes nothing, so it would keep the loop
            // going forever.
            if (mark.empty()) continue;
            if (front && text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                again = true;
            }
            if (back && text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                again = true;
            }
        }
    }
    return text;
}

}  // namespace

bool is_ascii_whitespace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_space_tab_or_newline(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_space_or_tab(char32_t c) { return c == ' ' || c == '\t'; }

bool is_ascii_whitespace_or_ideographic_space(char32_t c) { return is_ascii_whitespace(c) || c == 0x3000; }

bool is_ascii_whitespace_nbsp_or_ideographic_space(char32_t c) {
    return is_ascii_whitespace(c) || c == 0xA0 || c == 0x3000;
}

std::string_view trim_start(std::string_view text, TrimSet set) {
    size_t i = 0;
    while (i < text.size()) {
        const Utf8Step s = decode_utf8_at(text, i);
        if (!s.valid || !set(s.scalar)) break;
        i += s.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text, TrimSet set) {
    size_t end = text.size();
    while (end > 0) {
        // The character that ends at `end` starts at most three
        // continuation bytes before its last byte.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
        // The decoded character must end exactly at `end`. In U+3000 followed by a stray 0x80, the
        // step back reaches offset 0, where the character ends at 3 rather than 4, so nothing is
        // taken.
        const Utf8Step s = decode_utf8_at(text, start);
        if (!s.valid || start + s.length != end || !set(s.scalar)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text, TrimSet set) { return trim_end(trim_start(text, set), set); }

// Trimming one end is enough: a text made only of characters in the set is used up from the start.
bool is_blank(std::string_view text, TrimSet set) { return trim_start(text, set).empty(); }

std::string trim_copy(std::string_view text, TrimSet set) { return std::string(trim(text, set)); }

// Each element is already a whole character, so no decoding or validity check is needed.
std::u32string_view trim(std::u32string_view text, TrimSet set) {
    while (!text.empty() && set(text.front())) text.remove_prefix(1);
    while (!text.empty() && set(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trim_chars(std::string_view text, std::initializer_list<std::string_view> marks) {
    return take_marks(text, marks, true, true);
}

std::string_view trim_chars_start(std::string_view text, std::initializer_list<std::string_view> marks) {
    return take_marks(text, marks, true, false);
}

std::string_view trim_chars_end(std::string_view text, std::initializer_list<std::string_view> marks) {
    return take_marks(text, marks, false, true);
}

}  // namespace qm::core
