// Text operations every Typst source of the program is written with: markup
// escaping of running text, string literals and font lists, and the display
// widths the plain PDF uses to choose its page orientation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::export_pdf {

// Running text as Typst markup that prints exactly the text: a backslash
// before each markup character (# $ * < > @ [ \ ] _ ` / ~) and before a
// "=" that starts a line, so "甲方//乙方" is not a comment and "= 合计" is not
// a heading.
std::string escape_typst_text(std::string_view text);

// The text as a double-quoted Typst string.
std::string typst_string_literal(std::string_view text);

// ("A", "B"): each name as a string literal; "()" for none.
std::string typst_font_tuple(const std::vector<std::string>& families);

// A show rule for a source's preamble: a long run without a break
// opportunity (an identity or account number, a reference, a web address)
// may break anywhere inside a table cell, so that it stays in its column.
// An empty box between its characters breaks the line and adds no text to
// what a reader copies.
inline constexpr std::string_view kTypstCellRunBreaks =
    "#show table.cell: it => {\n  show regex(\"[!-~]{10,}\"): run => run.text.clusters().join(box())\n  it\n}\n";

// One column per character, two for a wide (CJK, full-width) character.
std::size_t text_display_width(std::string_view text);
bool is_wide_character(char32_t c);

}  // namespace qm::export_pdf
