// UTF-8 text: validation, lossy repair, character counting and cutting,
// and trimming by the Unicode White_Space property.
//
// Invalid input is never an error here. Where bytes do not form valid UTF-8
// they are taken in "maximal subparts" (the Unicode recommendation, and what
// lossy conversions elsewhere do): each becomes one U+FFFD and counts as
// one character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

struct Utf8Step {
    char32_t scalar = 0;  // U+FFFD for an invalid subpart
    size_t length = 0;    // bytes taken, 1..4; 0 at the end of the text
    bool valid = false;
};

// Decodes the character that starts at byte `pos`.
Utf8Step decode_utf8_at(std::string_view text, size_t pos);
// Appends the UTF-8 encoding of a scalar value; surrogates and values
// above U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view text);
std::string to_valid_utf8_lossy(std::string_view text);
// Number of characters (Unicode scalar values; invalid subparts count one).
size_t count_scalars(std::string_view text);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t scalar);
std::string_view trim_unicode_whitespace(std::string_view text);
// True when the text is empty or holds only Unicode White_Space.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }
// The text in double quotes, with the quote, the backslash and control
// characters (U+0000..U+001F, U+007F..U+009F) escaped as Rust's debug form
// writes them ("\n", "\0", "\u{85}"); invalid bytes become U+FFFD.
std::string debug_quoted(std::string_view text);
// The same, but only line feed and tab keep their short escapes: every other
// control character, carriage return and NUL included, is written "\u{d}".
std::string brace_escaped_quoted(std::string_view text);
// A-Z to a-z; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);

// True when `pos` starts a character (or is the end).
bool is_char_boundary(std::string_view text, size_t pos);
// The longest prefix of at most `max_bytes` bytes that does not split a
// character.
std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);
// The first `n` characters (all of the text when it has fewer).
std::string_view prefix_scalars(std::string_view text, size_t n);
// Every occurrence of `from` (not empty) replaced by `to`, left to right;
// the text unchanged when `from` is empty.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to);
// "&", "<" and ">" as entities, for XML or SVG text; with `quote`, '"' as
// "&quot;" too, for a double-quoted attribute. Every other byte is kept.
std::string escape_xml(std::string_view text, bool quote = false);
// The lines of a text split at LF, a CR before it dropped; an empty text is
// one empty line, and a final LF leaves an empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// Byte offset of character number `n` (the text's size when it has fewer).
size_t byte_offset_of_scalar(std::string_view text, size_t n);

// Iterates characters: `for (Utf8Step s : Utf8Scalars(text)) ...`.
class Utf8Scalars {
public:
    explicit Utf8Scalars(std::string_view text) : text_(text) {}
    class iterator {
    public:
        iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) { load(); }
        const Utf8Step& operator*() const { return step_; }
        const Utf8Step* operator->() const { return &step_; }
        size_t offset() const { return pos_; }
        iterator& operator++() {
            pos_ += step_.length;
            load();
            return *this;
        }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }

    private:
        void load() { step_ = decode_utf8_at(text_, pos_); }
        std::string_view text_;
        size_t pos_;
        Utf8Step step_;
    };
    iterator begin() const { return iterator(text_, 0); }
    iterator end() const { return iterator(text_, text_.size()); }

private:
    std::string_view text_;
};

}  // namespace qm::core
