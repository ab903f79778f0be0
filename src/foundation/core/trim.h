// Trimming: the one family of functions that take characters off the ends
// of a text, with the rule of what counts as white space as a parameter.
//
// The rule is a `TrimSet`, a test on one character. What a person typed or
// pasted is trimmed by Unicode White_Space, the default (which also takes
// the ideographic space U+3000 of Chinese text and the no-break space); the
// narrower sets below are for texts whose own format says which blanks
// surround a value, and for the few places that must keep characters the
// default would take. A caller with a rule of its own passes its own test.
//
// Trims take whole characters: bytes that do not form valid UTF-8 are never
// taken and stop the trim, so a trimmed text never ends in a cut character.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/core/utf8.h"

namespace qm::core {

// True for the characters a trim takes.
using TrimSet = bool (*)(char32_t);

// is_unicode_whitespace (core/utf8.h) is the default set.

// Space, tab, LF, VT, FF and CR: C's isspace in the "C" locale.
bool is_ascii_whitespace(char32_t scalar);
// Space, tab, CR and LF.
bool is_space_tab_or_newline(char32_t scalar);
// Space and tab: the blanks inside a line.
bool is_space_or_tab(char32_t scalar);
// ASCII white space and the ideographic space U+3000.
bool is_ascii_whitespace_or_ideographic_space(char32_t scalar);
// ASCII white space, the no-break space U+00A0 and the ideographic space
// U+3000: what input methods leave around a pasted key.
bool is_ascii_whitespace_nbsp_or_ideographic_space(char32_t scalar);

// The text without the characters of `set` at both ends.
std::string_view trim(std::string_view text, TrimSet set = is_unicode_whitespace);
// Without them at the start only, or at the end only.
std::string_view trim_start(std::string_view text, TrimSet set = is_unicode_whitespace);
std::string_view trim_end(std::string_view text, TrimSet set = is_unicode_whitespace);
// True when nothing is left of the text once trimmed by `set`
// (is_blank(text) in core/utf8.h is the default set's).
bool is_blank(std::string_view text, TrimSet set);
// trim() as a string of its own.
std::string trim_copy(std::string_view text, TrimSet set = is_unicode_whitespace);
// The same for text already decoded to characters.
std::u32string_view trim(std::u32string_view text, TrimSet set = is_unicode_whitespace);

// The text without any of `marks` at both ends, taken again and again until
// no mark is left there. A mark is a whole text of its own (a full-width
// colon, a "|"), tried in the order given; empty marks are passed over.
std::string_view trim_chars(std::string_view text, std::initializer_list<std::string_view> marks);
// Without them at the start only, or at the end only.
std::string_view trim_chars_start(std::string_view text, std::initializer_list<std::string_view> marks);
std::string_view trim_chars_end(std::string_view text, std::initializer_list<std::string_view> marks);

}  // namespace qm::core
