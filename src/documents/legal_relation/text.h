// Text on the legal-relation picture without a font engine: widths
// estimated from the characters, and module names and notes broken into
// lines that keep words and numbers together, prefer breaks after
// separators and avoid a line that starts with closing punctuation or a
// last line of one character.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::legal_relation {

// The font size for each character from U+2E81 on, 0.55 of it for others.
double text_width(std::string_view text, double size);
// Never empty.
std::vector<std::string> wrap_text(std::string_view text, double size, double max_width);

struct NodeTextLines {
    std::vector<std::string> name;  // at size 14
    std::vector<std::string> note;  // at size 11; none for a missing or empty note
};
// Both wrapped to the box width less 12.
NodeTextLines wrap_node_text(std::string_view name, const std::optional<std::string>& note, double box_width);

// "&", "<" and ">" escaped; quotes left alone.
std::string escape_xml_text(std::string_view text);

// The characters of a text as separate UTF-8 strings.
std::vector<std::string> utf8_chars(std::string_view text);

}  // namespace qm::legal_relation
